#include "api/ops/ops_voice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

TEST(ValidEmoji, Table) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"😀", true},          {"👍🏽", true},  {"❤️", true},  // with a variation selector
        {"ä", true},                          // one character above U+007F is enough
        {"a😀", true},                         // ASCII beside it is allowed
        {"😀\u200b", true},                    // zero width space is no White_Space
        {"😀😀😀😀😀😀😀😀", true},                   // 8 characters, 32 bytes
        {"ääääääää", true},                   // 8 characters
        {"", false},          {":)", false},  // only ASCII
        {"<3", false},        {"😀 ", false},       {"😀\t", false},
        {"😀\u00a0", false},   {"😀\u0085", false},  {"😀\u2003", false},
        {"😀\u3000", false},   {"😀\u2028", false},  {"😀\x01", false},
        {"\x7f😀", false},     {"😀\u009f", false},  {"😀😀😀😀😀😀😀😀😀", false},  // 9 characters, 36 bytes
        {"äääääääää", false},                                             // 9 characters, 18 bytes
        {"äääääääa", true},   {"\xff\xfe", false},                        // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_voice::valid_emoji(c.text), c.valid) << c.text;
    }
}

}  // namespace
}  // namespace kestrum
