/*
 * Checks and tidies free text, with small ASCII and hexadecimal helpers beside it. clean_text()
 * unifies line breaks first, trims the result, then walks it once by code point to count
 * characters and look for control characters. That order matters: a CR LF pair counts as one
 * character, and white space at the ends neither uses up the limit nor triggers a refusal.
 */
#include "core/text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace kestrum::text {
namespace {

using utf8::decode_at;
using utf8::Decoded;
using utf8::kInvalid;

// CR LF becomes LF, then every remaining CR becomes LF. CR and LF bytes never occur inside a
// multi-byte sequence, so this works on bytes.
std::string normalise_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            // Skips the CR of a pair so that only one LF is written: CR LF CR becomes two line
            // feeds.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back('\n');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result points into `s` and is valid only as long as the text behind it. The scan runs
// forward over the whole text, because characters vary in byte length and are decoded from their
// first byte.
std::string_view trim_white_space(std::string_view s) {
    // The first and the end of the last character that is not white space.
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_at(s, i);
        if (!is_white_space(d.cp)) {
            // begin == s.size() means that no visible character has been seen yet. For " a b "
            // begin stops at 1 while end moves from 2 to 4, which keeps the inner space.
            if (begin == s.size()) begin = i;
            end = i + d.len;
        }
        i += d.len;
    }
    // Text of nothing but white space leaves begin at the size and end at 0, as does empty text.
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

namespace {
// Works on plain ranges and not on the C locale, so bytes of multi-byte characters pass through
// unchanged.
char ascii_lower_char(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower_char(c);
    return out;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower_char(text[i]) != ascii_lower_char(prefix[i])) return false;
    }
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Letters continue after the ten digits: 'b' gives 1 + 10 = 11.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> clean_text(std::string_view text, std::size_t max_chars, bool allow_newlines,
                               std::string_view field) {
    // Must outlive `trimmed`, which is a view into it; the return at the end therefore makes a
    // copy.
    const std::string unified = normalise_line_breaks(text);
    const std::string_view trimmed = trim_white_space(unified);
    // Empty text, or text of white space alone, is a success with an empty string; a field that
    // needs content must check for that itself.
    if (trimmed.empty()) return std::string();

    std::size_t count = 0;
    bool forbidden_control = false;
    for (std::size_t i = 0; i < trimmed.size();) {
        const Decoded d = decode_at(trimmed, i);
        ++count;
        // An undecodable byte is counted above but kept out of the control character test.
        if (d.cp != kInvalid && is_control(d.cp)) {
            const bool allowed = allow_newlines && (d.cp == U'\t' || d.cp == U'\n');
            // Only noted here, since returning at once would let this error win over the length
            // error.
            if (!allowed) forbidden_control = true;
        }
        i += d.len;
    }
    if (count > max_chars) {
        return std::unexpected(error::validation(std::string(field) + ": höchstens " +
                                                 std::to_string(max_chars) + " Zeichen"));
    }
    if (forbidden_control) {
        return std::unexpected(
            error::validation(std::string(field) + ": enthält unzulässige Steuerzeichen"));
    }
    return std::string(trimmed);
}

}  // namespace kestrum::text
