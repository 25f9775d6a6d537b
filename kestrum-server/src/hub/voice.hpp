// The voice seats of a server: one seat per user (a VoiceState), all of them in the
// VoiceRoster behind one plain mutex, the seat object with its "voice.state" announcement, and
// the way a seat ends from outside the user's own voice operations (force_leave).
//
// Lock order: the access cache's read lock is taken before the roster's lock, never after.
// The roster lock is held only for short synchronous sections, never across a wait, a
// database call or a send: take a copy of the seat under it and announce after unlocking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"

namespace kestrum {

struct ServerState;

// One user's seat in a voice channel or a direct-message call.
struct VoiceState {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    bool muted = false;
    bool deafened = false;
    bool video = false;
    bool screen = false;
    bool suppressed = false;  // the user lacks SPEAK in the channel
    bool server_muted = false;
    bool server_deafened = false;
    std::optional<std::int64_t> hand;  // ms when the hand went up; none while it is down
    std::int64_t joined_at = 0;        // ms
    std::uint64_t conn = 0;            // the holding connection; 0 while none holds it

    friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

// Waits the given time: true when it has passed, false when the wait was cancelled. Tests
// replace it to run a grace period without waiting.
using VoiceSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;

struct VoiceRoster {
    std::mutex mu;
    // All guarded by mu.
    std::unordered_map<std::int64_t, VoiceState> participants;     // user -> seat
    std::unordered_map<std::int64_t, std::int64_t> last_sound;     // user -> ms, never pruned
    std::unordered_map<std::int64_t, std::int64_t> last_reaction;  // user -> ms, never pruned
    VoiceSleep sleep;  // empty: a steady timer on the runtime
    // The pending seat releases, so that the shutdown can cancel them instead of keeping the
    // stopped server's state alive until they wake. Once `closed`, no release starts.
    std::vector<task::Handle> releases;
    bool closed = false;
};

namespace voice {

// The seat object (keys sorted; the connection id is not written).
nlohmann::json voice_state_json(const VoiceState& seat);
// "voice.state" (the seat object plus "left") to every viewer of the seat's channel, the
// seat's own user included. Call it with a copy of the seat, never with the roster locked.
void broadcast_voice_state(const ServerState& state, const VoiceState& seat, bool left);

// Ends the user's seat wherever it is and announces it with "left" true; without a seat
// nothing is sent.
void force_leave(ServerState& state, std::int64_t user_id);

}  // namespace voice
}  // namespace kestrum
