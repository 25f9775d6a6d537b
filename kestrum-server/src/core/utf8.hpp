// UTF-8 helpers for texts that come from the database or from requests: stepping through code
// points, checking well-formedness and cutting after a number of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::utf8 {

// Marks a byte that does not start a well-formed sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;      // kInvalid for a malformed sequence
    std::size_t len;  // bytes consumed; 1 for a malformed sequence
};

// The code point starting at byte i (i < s.size()). Overlong forms, surrogates and values
// above U+10FFFF are malformed.
Decoded decode_at(std::string_view s, std::size_t i);
// Whether the whole text is well-formed UTF-8.
bool valid(std::string_view s);
// The first max_chars code points (a malformed byte counts as one).
std::string_view prefix(std::string_view s, std::size_t max_chars);
// The number of code points (a malformed byte counts as one).
std::size_t count(std::string_view s);
// The text with every malformed byte replaced by U+FFFD.
std::string replace_invalid(std::string_view s);

}  // namespace kestrum::utf8
