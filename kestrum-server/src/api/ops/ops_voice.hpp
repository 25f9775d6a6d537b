// Voice operations: taking, leaving and changing a seat; moderators' mutes and moves;
// sounds, reactions and the relay of WebRTC signalling between seats. Also the seat's life
// after its connection ends (the hand-over on disconnect with its 20-second grace before the
// seat is released), a channel's seat list, and the emoji check that voice reactions and
// message reactions share.
//
// Every operation reads the permissions it needs from the access cache and releases it before
// it locks the roster; events go out after the roster is unlocked. A failure changes nothing
// and sends nothing (a sound refused for lack of SPEAK still counts as the last sound).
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

#include "core/error.hpp"
#include "hub/voice.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_voice {

inline constexpr std::string_view kLogTarget = "kestrum_server::ops_voice";
// How long a seat without a connection is kept for its user to take it back.
inline constexpr std::chrono::milliseconds kSeatGrace{20'000};

inline constexpr std::size_t kMaxEmojiBytes = 32;
inline constexpr std::size_t kMaxEmojiChars = 8;
inline constexpr std::size_t kMaxSoundName = 24;
// A user's sounds and reactions are at least this far apart.
inline constexpr std::int64_t kSoundSpacingMs = 300;
inline constexpr std::int64_t kReactionSpacingMs = 600;

using Answer = boost::asio::awaitable<Result<nlohmann::json>>;

// "voice.join" {channel_id, muted?, deafened?}: CONNECT in a channel that is not a text
// channel; the limits (media.max_voice_participants for everybody, the channel's user_limit
// unless the caller holds MOVE_MEMBERS) are counted and the seat inserted under one lock. A
// seat elsewhere ends first; a seat in this channel is only bound to this connection.
// Answers {channel_id, ice, participants, self}.
Answer join(ws::Connection& conn, nlohmann::json d);
// "voice.leave": ends the caller's seat, if any. Answers {}.
Answer leave(ws::Connection& conn, nlohmann::json d);
// "voice.update" {hand?, muted?, deafened?, video?, screen?}: turning video or screen sharing
// on needs VIDEO or SCREEN_SHARE; nobody unmutes or undeafens past a moderator's flag.
// Answers the seat.
Answer update(ws::Connection& conn, nlohmann::json d);
// "voice.moderate" {user_id, mute?, deafen?}: MUTE_MEMBERS server-wide before the target's
// seat is looked up, then in the target's channel, and the rank rule. Audited; answers the
// target's seat.
Answer moderate(ws::Connection& conn, nlohmann::json d);
// "voice.move" {user_id, channel_id?}: MOVE_MEMBERS server-wide, the rank rule and a
// reachable destination; tells the target's clients "voice.moved", then ends the seat.
// Audited; answers {}.
Answer move_member(ws::Connection& conn, nlohmann::json d);
// "voice.sound" {sound}: a name of [a-z_], 1 to 24 bytes, from a seat that is neither
// suppressed nor server-muted, at most one per kSoundSpacingMs. Answers {}.
Answer play_sound(ws::Connection& conn, nlohmann::json d);
// "voice.react" {emoji}: a valid emoji from any seat, at most one per kReactionSpacingMs.
// Answers {}.
Answer react(ws::Connection& conn, nlohmann::json d);
// "rtc.signal" {to, data}: passes `data` exactly as the client wrote it to the one
// connection that holds the addressed seat in the caller's channel. Answers {}, also when
// that connection has just gone.
Answer rtc_signal(ws::Connection& conn, nlohmann::json d);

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
