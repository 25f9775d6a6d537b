/*
 * Turns voice seats into JSON announcements and removes a seat on the server's behalf. A removal
 * copies the seat under the roster lock, erases it, and broadcasts the copy once the lock is
 * released.
 */
#include "hub/voice.hpp"

#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"

namespace kestrum::voice {

nlohmann::json voice_state_json(const VoiceState& seat) {
    // A lowered hand is written as null, so the key is present either way.
    nlohmann::json hand = nullptr;
    if (seat.hand) hand = *seat.hand;
    return nlohmann::json{
        {"user_id", seat.user_id},
        {"channel_id", seat.channel_id},
        {"muted", seat.muted},
        {"deafened", seat.deafened},
        {"video", seat.video},
        {"screen", seat.screen},
        {"suppressed", seat.suppressed},
        {"server_muted", seat.server_muted},
        {"server_deafened", seat.server_deafened},
        {"hand", std::move(hand)},
        {"joined_at", seat.joined_at},
    };
}

void broadcast_voice_state(const ServerState& state, const VoiceState& seat, bool left) {
    auto payload = voice_state_json(seat);
    payload["left"] = left;
    auto frame = hub::event_frame(frames::ev::kVoiceState, payload);
    hub::broadcast_to_channel(state.hub, state.access, seat.channel_id, frame);
}

void force_leave(ServerState& state, std::int64_t user_id) {
    // The copy outlives the lock scope below. Broadcasting uses the access cache, whose lock must
    // come before the roster's, so announcing inside that scope would break the lock order. An
    // empty value means the user had no seat.
    std::optional<VoiceState> removed;
    {
        std::lock_guard lock(state.voice->mu);
        auto& seats = state.voice->participants;
        if (auto it = seats.find(user_id); it != seats.end()) {
            removed = it->second;
            seats.erase(it);
        }
    }
    if (removed) broadcast_voice_state(state, *removed, true);
}

}  // namespace kestrum::voice
