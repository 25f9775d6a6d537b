// Voice and relay operations. For now: the emoji check that voice reactions and message
// reactions share.
#pragma once

#include <string_view>

namespace kestrum::ops_voice {

inline constexpr std::size_t kMaxEmojiBytes = 32;
inline constexpr std::size_t kMaxEmojiChars = 8;

// True for 1 to 32 bytes of well-formed UTF-8 with at most 8 characters, at least one above
// U+007F, and neither white space nor a control character among them.
bool valid_emoji(std::string_view text);

}  // namespace kestrum::ops_voice
