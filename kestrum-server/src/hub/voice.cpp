#include "hub/voice.hpp"

#include "api/ops/ops_voice.hpp"
#include "hub/state.hpp"

namespace kestrum::voice {

void force_leave(ServerState& state, std::int64_t user_id) {
    std::optional<VoiceState> removed;
    {
        std::lock_guard lock(state.voice->mu);
        auto& seats = state.voice->participants;
        if (auto it = seats.find(user_id); it != seats.end()) {
            removed = it->second;
            seats.erase(it);
        }
    }
    if (removed) ops_voice::broadcast_voice_state(state, *removed, true);
}

}  // namespace kestrum::voice
