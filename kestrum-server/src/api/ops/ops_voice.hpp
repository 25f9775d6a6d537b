// Voice and relay operations. For now: voice seat events and the seat's life after its
// connection ends (the seat object, the "voice.state" announcement, a channel's seat list,
// the hand-over on disconnect with its 20-second grace before the seat is released), and the
// emoji check that voice reactions and message reactions share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/voice.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_voice {

inline constexpr std::string_view kLogTarget = "kestrum_server::ops_voice";
// How long a seat without a connection is kept for its user to take it back.
inline constexpr std::chrono::milliseconds kSeatGrace{20'000};

inline constexpr std::size_t kMaxEmojiBytes = 32;
inline constexpr std::size_t kMaxEmojiChars = 8;

// True for 1 to 32 bytes of well-formed UTF-8 with at most 8 characters, at least one above
// U+007F, and neither white space nor a control character among them.
bool valid_emoji(std::string_view text);

// The seats of one channel, by joined_at ascending (stable); seats without a connection
// included. The caller holds the roster lock.
std::vector<VoiceState> channel_participants(
    const std::unordered_map<std::int64_t, VoiceState>& participants, std::int64_t channel_id);
// A connection ended: when it held the user's seat, the seat loses its connection (nothing is
// announced) and a release task starts. A seat held by another connection is left alone.
void detach_connection(ServerState& state, std::int64_t user_id, std::uint64_t conn_id);
// Waits kSeatGrace, then removes the user's seat if it still has no connection, logs DEBUG
// "voice seat released after disconnect" and announces it with "left" true. The task does not
// know which disconnect started it: a seat that was taken back and lost again is released by
// the first task that wakes.
boost::asio::awaitable<void> release_seat_after_grace(std::shared_ptr<ServerState> state,
                                                      std::int64_t user_id);
// The shutdown's step for voice: no release starts any more, and the pending ones end without
// releasing anything (their seats go with the server state). Returns once they have ended.
boost::asio::awaitable<void> cancel_releases(ServerState& state);

}  // namespace kestrum::ops_voice
