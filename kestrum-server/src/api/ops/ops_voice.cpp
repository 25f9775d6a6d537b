#include "api/ops/ops_voice.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/log.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"

namespace kestrum::ops_voice {

namespace asio = boost::asio;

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
        if (d.cp > 0x7F) beyond_ascii = true;
        if (++chars > kMaxEmojiChars) return false;
    }
    return beyond_ascii;
}

std::vector<VoiceState> channel_participants(
    const std::unordered_map<std::int64_t, VoiceState>& participants, std::int64_t channel_id) {
    std::vector<VoiceState> out;
    for (const auto& [user, seat] : participants) {
        if (seat.channel_id == channel_id) out.push_back(seat);
    }
    std::stable_sort(out.begin(), out.end(), [](const VoiceState& a, const VoiceState& b) {
        return a.joined_at < b.joined_at;
    });
    return out;
}

void detach_connection(ServerState& state, std::int64_t user_id, std::uint64_t conn_id) {
    auto& roster = *state.voice;
    {
        std::lock_guard lock(roster.mu);
        auto it = roster.participants.find(user_id);
        if (it == roster.participants.end() || it->second.conn != conn_id) return;
        it->second.conn = 0;
        if (roster.closed) return;
    }
    // The task keeps the state alive until it has run; every live state is shared-owned.
    auto shared = state.weak_from_this().lock();
    if (!shared) return;
    // Spawned outside the roster lock: the task's first step takes that lock.
    auto release =
        task::spawn(state.runtime.executor, release_seat_after_grace(std::move(shared), user_id));
    std::lock_guard lock(roster.mu);
    if (roster.closed) {
        release.cancel();  // the shutdown passed in between
        return;
    }
    std::erase_if(roster.releases, [](const task::Handle& h) { return h.done(); });
    roster.releases.push_back(std::move(release));
}

asio::awaitable<void> cancel_releases(ServerState& state) {
    std::vector<task::Handle> pending;
    {
        std::lock_guard lock(state.voice->mu);
        state.voice->closed = true;
        pending.swap(state.voice->releases);
    }
    for (const auto& h : pending) h.cancel();
    for (const auto& h : pending) {
        auto joining = h.join();
        co_await std::move(joining);
    }
}

namespace {

asio::awaitable<bool> default_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

asio::awaitable<void> release_seat_after_grace(std::shared_ptr<ServerState> state,
                                               std::int64_t user_id) {
    VoiceSleep sleep;
    {
        std::lock_guard lock(state->voice->mu);
        sleep = state->voice->sleep;
    }
    // A cancelled wait (the server is stopping) releases nothing.
    bool waited = false;
    try {
        if (sleep) {
            auto wait = sleep(kSeatGrace);
            waited = co_await std::move(wait);
        } else {
            waited = co_await default_sleep(kSeatGrace);
        }
    } catch (const std::exception&) {
        waited = false;
    }
    if (!waited) co_return;
    std::optional<VoiceState> removed;
    {
        std::lock_guard lock(state->voice->mu);
        auto& seats = state->voice->participants;
        if (auto it = seats.find(user_id); it != seats.end() && it->second.conn == 0) {
            removed = it->second;
            seats.erase(it);
        }
    }
    if (!removed) co_return;
    log::debug(kLogTarget, "voice seat released after disconnect", {{"user", user_id}});
    voice::broadcast_voice_state(*state, *removed, true);
}

}  // namespace kestrum::ops_voice
