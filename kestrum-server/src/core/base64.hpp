// Base64 with the standard alphabet (RFC 4648, "+" and "/"): the unpadded strict form of
// password hashes and session tokens, and the padded form inside PEM blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::base64 {

// Without "=" padding.
std::string encode_unpadded(std::span<const std::uint8_t> bytes);

// Strict unpadded text: only alphabet characters, no padding, a length that is not 1 mod 4,
// and zero bits left over, so every byte string has exactly one text.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text);

// The body of a PEM block: white space anywhere is skipped; the characters count a multiple of
// four with at most two "=" at the end.
std::optional<std::string> decode_padded(std::string_view text);

}  // namespace kestrum::base64
