/*
 * Each function steps through the text with decode_at, which yields a code point and its length,
 * or kInvalid with length 1 for a bad byte. The length is never 0, so every loop ends, and after a
 * malformed byte decoding resumes at the very next one.
 */
#include "core/utf8.hpp"

namespace kestrum::utf8 {

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits give the length, its low bits start the value: C3 A9 gives len 2
    // and cp 3, then (3 << 6) | 0x29 = 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    // Cannot wrap, as i < s.size(); a sequence cut off by the end of the text is malformed.
    if (s.size() - i < len) return {kInvalid, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, len};
}

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (d.cp == kInvalid) return false;
        i += d.len;
    }
    return true;
}

std::string_view prefix(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode_at(s, i).len;
    return s.substr(0, i);
}

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
    return n;
}

std::string replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (d.cp == kInvalid) {
            // Three bytes for one, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s, i, d.len);
        }
        i += d.len;
    }
    return out;
}

}  // namespace kestrum::utf8
