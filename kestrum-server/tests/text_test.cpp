/*
 * Checks clean_text with a table of inputs, then with other field names and limits, then with
 * malformed UTF-8. Each table row becomes a test of its own and expects either a cleaned text or
 * an exact error message. The expected messages contain the field name and the limit, so they must
 * agree with the arguments the tests pass.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace kestrum::text {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Contains the limit 32 and the field name that the table test passes, so a row expecting this
// message needs max_chars 32.
const std::string kLong = "Anzeigename: höchstens 32 Zeichen";
const std::string kControl = "Anzeigename: enthält unzulässige Steuerzeichen";

struct Case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    std::string input;
    // Counts code points, not bytes: 32 emoji take 128 bytes and still fit a limit of 32.
    std::size_t max_chars;
    bool multiline;
    std::string want;   // the cleaned text when `error` is empty
    std::string error;  // the expected VALIDATION message
};

// The rows pin the order of the steps. White space at the ends goes first, so line breaks there
// pass even in single-line mode and 3 + 32 + 3 characters fit a limit of 32. A CRLF counts as one
// character: 15 + 1 + 16 = 32. Length is judged before control characters. Literals such as
// "a\x7f" "b" are split because b is a hex digit and would otherwise join the escape.
const Case kCases[] = {
    {"blanks_and_breaks_only", " \r\n\t \n ", 32, true, "", ""},
    {"empty", "", 32, false, "", ""},
    {"only_nel_nbsp_ideographic", "\u0085\u00a0\u3000\u2028", 32, false, "", ""},
    {"trim_blanks", "  hallo  ", 32, false, "hallo", ""},
    {"crlf_to_lf", "a\r\nb", 32, true, "a\nb", ""},
    {"lone_cr_to_lf", "a\rb", 32, true, "a\nb", ""},
    {"lone_cr_refused_single_line", "a\rb", 32, false, "", kControl},
    {"lf_cr_lf", "a\n\r\nb", 32, true, "a\n\nb", ""},
    {"lf_inside_single_line", "a\nb", 32, false, "", kControl},
    {"lf_at_ends_trimmed", "\n\nab\r\n", 32, false, "ab", ""},
    {"tab_inside_single_line", "a\tb", 32, false, "", kControl},
    {"tab_inside_multiline", "a\tb", 32, true, "a\tb", ""},
    {"nel_inside_multiline", "a\u0085b", 32, true, "", kControl},
    {"nel_at_ends_trimmed", "\u0085ab\u0085", 32, false, "ab", ""},
    {"nbsp_inside_kept", "\u00a0a\u00a0b\u00a0", 32, false, "a\u00a0b", ""},
    {"other_white_space_trimmed", "\u1680\u2000\u200a\u2029\u202f\u205f\u3000x\v\f", 32, false, "x",
     ""},
    {"zero_width_space_not_trimmed", "\u200bx\u200b", 32, false, "\u200bx\u200b", ""},
    {"format_and_private_use_pass", "a\u200e\u202e\ue000b", 32, false, "a\u200e\u202e\ue000b", ""},
    {"nul_refused_multiline", std::string("a\0b", 3), 32, true, "", kControl},
    {"del_refused",
     "a\x7f"
     "b",
     32, true, "", kControl},
    {"c1_refused", "a\u0080b", 32, true, "", kControl},
    {"c1_end_refused", "a\u009fb", 32, true, "", kControl},
    {"escape_refused",
     "a\x1b"
     "b",
     32, true, "", kControl},
    {"limit_ascii", repeat("x", 32), 32, false, repeat("x", 32), ""},
    {"limit_plus_one_ascii", repeat("x", 33), 32, false, "", kLong},
    {"limit_two_byte", repeat("ä", 32), 32, false, repeat("ä", 32), ""},
    {"limit_plus_one_two_byte", repeat("ä", 33), 32, false, "", kLong},
    {"limit_three_byte", repeat("€", 32), 32, false, repeat("€", 32), ""},
    {"limit_emoji", repeat("\U0001F600", 32), 32, false, repeat("\U0001F600", 32), ""},
    {"limit_plus_one_emoji", repeat("\U0001F600", 33), 32, false, "", kLong},
    {"trimmed_space_not_counted", "   " + repeat("x", 32) + "   ", 32, false, repeat("x", 32), ""},
    {"crlf_counts_once", repeat("x", 15) + "\r\n" + repeat("y", 16), 32, true,
     repeat("x", 15) + "\n" + repeat("y", 16), ""},
    {"length_before_control", repeat("x", 40) + std::string("\0", 1), 32, false, "", kLong},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; it
// makes a parameter print as its name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CleanText : public ::testing::TestWithParam<Case> {};

TEST_P(CleanText, Case) {
    const Case& c = GetParam();
    auto r = clean_text(c.input, c.max_chars, c.multiline, "Anzeigename");
    // An empty error marks a row that must succeed, even when the wanted text is empty too.
    if (c.error.empty()) {
        // The streamed part is evaluated only when the assertion fails, so the error is not
        // touched on success.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// Names the tests after their rows instead of by index, as in Table/CleanText.Case/limit_ascii.
INSTANTIATE_TEST_SUITE_P(Table, CleanText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CleanTextMessages, NamesFieldAndLimit) {
    std::string big = repeat("x", 5000);
    // The NUL sits within the first 4000 characters, so a scan that stopped at the first problem
    // would report the control character. The length message must win all the same.
    big[2500] = '\0';
    auto r = clean_text(big, 4000, true, "Nachricht");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Nachricht: höchstens 4000 Zeichen");

    // A control character that is not white space is refused at the end of the text too, not
    // trimmed away.
    auto c = clean_text("a\x01", 300, false, "Frage");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Frage: enthält unzulässige Steuerzeichen");
}

// Malformed input: every byte that does not start a well-formed sequence is one character,
// kept as it is; nothing crashes.
TEST(CleanTextMalformed, InvalidBytesCountAsOneCharacterEach) {
    // The truncated rows are beginnings of valid sequences, such as the first two bytes of a
    // three-byte one. In the row with the line break, the stray lead byte must not swallow the CR,
    // or the CRLF would not become a single LF. The last row shows that trimming still works next
    // to an invalid byte.
    const std::pair<std::string, std::string> cases[] = {
        {"\xff", "\xff"},
        {"\xc3", "\xc3"},
        {"\xe2\x82", "\xe2\x82"},
        {"\xf0\x9f\x98", "\xf0\x9f\x98"},
        {"\xc0\xaf", "\xc0\xaf"},                  // overlong
        {"\xed\xa0\x80", "\xed\xa0\x80"},          // surrogate
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},  // above U+10FFFF
        {"\x80\x80", "\x80\x80"},
        {"a\xc3\r\n\xe2"
         "b",
         "a\xc3\n\xe2"
         "b"},
        {" \xff ", "\xff"},
    };
    for (const auto& [in, want] : cases) {
        // Multiline is on for the row with a line break inside, and the limit of 100 is far above
        // every input, so length plays no part.
        auto r = clean_text(in, 100, true, "Nachricht");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, want);
    }
    // Three invalid bytes fit a limit of 3 and not of 2.
    EXPECT_TRUE(clean_text("\xff\xfe\x80", 3, false, "Gerät"));
    auto r = clean_text("\xff\xfe\x80", 2, false, "Gerät");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Gerät: höchstens 2 Zeichen");
    // A truncated sequence at the end is kept, the blank before it is not trimmed away.
    EXPECT_EQ(*clean_text(" a \xe2\x82", 10, false, "Gerät"), "a \xe2\x82");
}

}  // namespace
}  // namespace kestrum::text
