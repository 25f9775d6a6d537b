/*
 * Converts between bytes and Base64 text. Both decoders collect 6 bits per character in an
 * accumulator and emit a byte as soon as 8 are there; they differ in how they treat padding, white
 * space and left-over bits. Bad input gives an empty optional, not a partial result.
 */
#include "core/base64.hpp"

namespace kestrum::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value 0 to 63, or -1 for any other character, "=" included.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    std::string out;
    // The exact text length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
    out.reserve((n * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over fills two characters; the low 4 bits of the second are zero, as
    // decode_unpadded demands.
    if (n - i == 1) {
        std::uint32_t v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text) {
    // A single left-over character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps just the bits not yet emitted, so acc holds exactly the remainder at the end.
            acc &= (1u << bits) - 1;
        }
    }
    // "QQ" decodes to the byte 0x41 with 0000 left over; "QR" leaves 0001 and is refused, since it
    // would be a second text for the same byte.
    if (acc != 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_padded(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    std::size_t chars = 0;
    for (char c : text) {
        if (is_space(c)) continue;
        ++chars;
        if (c == '=') {
            ++pad;
            continue;
        }
        int v = value_of(c);
        // Nothing but padding may follow padding.
        if (v < 0 || pad > 0) return std::nullopt;
        // At most 6 bits are pending before a character is added, so 24 bits are ample and old
        // ones drop off.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // chars counts "=" but not white space. "QQ==" passes, "QQ=" fails on the count and "Q===" on
    // the three pads.
    if (chars % 4 != 0 || pad > 2) return std::nullopt;
    return out;
}

}  // namespace kestrum::base64
