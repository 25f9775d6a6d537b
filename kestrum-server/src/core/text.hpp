// The checker every stored free text passes (messages, topics, reasons, profile texts, device
// names): uniform line breaks, white space trimmed at both ends, a length limit counted in
// code points, and no control characters (tab and line feed only where several lines are
// allowed). Nothing else about the text is changed.
//
// Input is expected to be valid UTF-8 (requests are checked before they get here). Other input
// is handled without failing: a byte that does not start a well-formed sequence counts as one
// character of its own, is neither white space nor a control character, and stays unchanged.
//
// Stateless, no logging; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrum::text {

// The characters with the Unicode White_Space property (tab to CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The text without white space at both ends.
std::string_view trim_white_space(std::string_view text);
// C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F).
bool is_control(char32_t c);

// The text with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Whether `text` begins with `prefix` when A-Z count as a-z.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
// The value of a hexadecimal digit (either case), -1 for any other byte.
int hex_digit_value(char c);

// The cleaned text, or VALIDATION "{field}: höchstens {max_chars} Zeichen" when it holds more
// than max_chars code points, or VALIDATION "{field}: enthält unzulässige Steuerzeichen" when
// it holds a control character the field does not allow. The length check comes first.
Result<std::string> clean_text(std::string_view text, std::size_t max_chars, bool allow_newlines,
                               std::string_view field);

}  // namespace kestrum::text
