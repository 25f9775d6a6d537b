/*
 * Decodes the text one code point at a time and returns false at the first broken rule, so only
 * text that passes them all reaches the final test.
 */
#include "ops_voice.hpp"

#include "text.hpp"
#include "utf8.hpp"

namespace kestrum::ops_voice {

bool valid_emoji(std::string_view text) {
    if (text.empty() || text.size() > kMaxEmojiBytes) return false;
    std::size_t chars = 0;
    bool beyond_ascii = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = utf8::decode_at(text, i);
        i += d.len;
        if (d.cp == utf8::kInvalid) return false;
        if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return false;
        if (text::is_white_space(d.cp)) return false;
        // A plain digit never sets this, so "7" alone fails.
        if (d.cp > 0x7F) beyond_ascii = true;
        if (++chars > kMaxEmojiChars) return false;
    }
    return beyond_ascii;
}

}  // namespace kestrum::ops_voice
