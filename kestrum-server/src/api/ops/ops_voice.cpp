/*
 * Keeps at most one voice seat per user in a shared roster and answers the requests that take,
 * change, use or end one. A join binds the seat to a connection. When that connection goes, the
 * seat is marked and a delayed task removes it, unless a new join has bound it again. The roster
 * lock guards seats, turn times and pending tasks, and no coroutine waits while holding it. Rights
 * are therefore checked outside the lock, and the operations that change flags look at the seat's
 * channel again before writing. At shutdown the roster is closed and the pending tasks are
 * cancelled.
 */
#include "api/ops/ops_voice.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "api/hello.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/audit.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_voice {

namespace asio = boost::asio;

// Judges the form of the text and looks nothing up in a list: valid UTF-8 within both limits, no
// control characters, no white space and at least one code point beyond ASCII. A plain "1" fails,
// but the digit inside a keycap emoji passes because of the marks that follow it.
bool valid_emoji(std::string_view text) {
    if (text.empty() || text.size() > kMaxEmojiBytes) return false;
    std::size_t chars = 0;
    bool beyond_ascii = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = utf8::decode_at(text, i);
        // Steps by the decoded length, so the count below is of code points, not bytes. An emoji
        // joined from several parts counts each part and each joiner.
        i += d.len;
        if (d.cp == utf8::kInvalid) return false;
        // Refuses the control characters of both ranges, 0 to 31 and 127 to 159.
        if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return false;
        if (text::is_white_space(d.cp)) return false;
        if (d.cp > 0x7F) beyond_ascii = true;
        // Counts before comparing, so a text of exactly kMaxEmojiChars code points still passes.
        if (++chars > kMaxEmojiChars) return false;
    }
    return beyond_ascii;
}

// Returns copies, so the list can be used after the roster lock is given up. The caller holds that
// lock during the call.
std::vector<VoiceState> channel_participants(
    const std::unordered_map<std::int64_t, VoiceState>& participants, std::int64_t channel_id) {
    std::vector<VoiceState> out;
    for (const auto& [user, seat] : participants) {
        if (seat.channel_id == channel_id) out.push_back(seat);
    }
    // The map has no order of its own; sorting by joining time puts the longest seated first.
    std::stable_sort(out.begin(), out.end(), [](const VoiceState& a, const VoiceState& b) {
        return a.joined_at < b.joined_at;
    });
    return out;
}

// Starts the grace period of a seat whose connection has ended. The seat stays in the roster and
// still counts towards the channel's limits until the task removes it.
void detach_connection(ServerState& state, std::int64_t user_id, std::uint64_t conn_id) {
    auto& roster = *state.voice;
    {
        std::lock_guard lock(roster.mu);
        auto it = roster.participants.find(user_id);
        // A seat that has moved on to another connection is left alone: if it was bound to 7 and
        // then taken back by 9, the end of 7 changes nothing.
        if (it == roster.participants.end() || it->second.conn != conn_id) return;
        // Zero marks a seat without a connection. release_seat_after_grace looks for it, and
        // rtc_signal refuses to send to it.
        it->second.conn = 0;
        if (roster.closed) return;
    }
    // The task keeps the state alive until it has run; every live state is shared-owned.
    auto shared = state.weak_from_this().lock();
    // Without a shared owner there is no state left for a task to hold, so none is started.
    if (!shared) return;
    // Spawned outside the roster lock: the task's first step takes that lock.
    auto release =
        task::spawn(state.runtime.executor, release_seat_after_grace(std::move(shared), user_id));
    std::lock_guard lock(roster.mu);
    // cancel_releases has already taken the list by then, so a handle added now would be neither
    // cancelled nor joined there.
    if (roster.closed) {
        release.cancel();  // the shutdown passed in between
        return;
    }
    // Finished tasks are dropped on each new entry, which keeps the list from growing with every
    // disconnect.
    std::erase_if(roster.releases, [](const task::Handle& h) { return h.done(); });
    roster.releases.push_back(std::move(release));
}

// Closing the roster and taking the list happen under one lock, so detach_connection either got
// its handle in before or sees closed and cancels the task itself.
asio::awaitable<void> cancel_releases(ServerState& state) {
    std::vector<task::Handle> pending;
    {
        std::lock_guard lock(state.voice->mu);
        state.voice->closed = true;
        pending.swap(state.voice->releases);
    }
    // All are cancelled before the first is awaited, so the waits end together. The joins run
    // without the lock, because a task may still need it to finish.
    for (const auto& h : pending) h.cancel();
    for (const auto& h : pending) {
        auto joining = h.join();
        co_await std::move(joining);
    }
}

namespace {

asio::awaitable<bool> default_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple turns a cancelled timer into an error code instead of an exception, and the
    // function then answers false.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

// Waits for kSeatGrace and then removes the seat only if it still has no connection. The shared
// pointer keeps the state alive across the wait.
asio::awaitable<void> release_seat_after_grace(std::shared_ptr<ServerState> state,
                                               std::int64_t user_id) {
    VoiceSleep sleep;
    {
        std::lock_guard lock(state->voice->mu);
        // Copied under the lock so that the wait itself runs without it. An empty function selects
        // default_sleep.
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
        // A wait that ends in an exception counts as cancelled, and the seat stays.
        waited = false;
    }
    if (!waited) co_return;
    std::optional<VoiceState> removed;
    {
        std::lock_guard lock(state->voice->mu);
        auto& seats = state->voice->participants;
        // The seat is looked up anew, because during the wait the user may have left or a join may
        // have bound a connection again.
        if (auto it = seats.find(user_id); it != seats.end() && it->second.conn == 0) {
            removed = it->second;
            seats.erase(it);
        }
    }
    if (!removed) co_return;
    log::debug(kLogTarget, "voice seat released after disconnect", {{"user", user_id}});
    // Sent from the copy after the lock is released; true announces the seat as ended.
    voice::broadcast_voice_state(*state, *removed, true);
}

// ---------------------------------------------------------------------------------------
// Operations

namespace {

using nlohmann::json;

// The two switches count only for a new seat. A join to the channel the user already sits in
// ignores them.
struct JoinReq {
    std::int64_t channel_id = 0;
    std::optional<bool> muted;
    std::optional<bool> deafened;

    static constexpr std::string_view json_name = "JoinReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 1;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &JoinReq::channel_id),
                          json_in::field("muted", &JoinReq::muted),
                          json_in::field("deafened", &JoinReq::deafened)};
    }
};

// A switch that is not sent leaves its flag as it is, so a client can change one without knowing
// the others.
struct UpdateReq {
    std::optional<bool> hand;
    std::optional<bool> muted;
    std::optional<bool> deafened;
    std::optional<bool> video;
    std::optional<bool> screen;

    static constexpr std::string_view json_name = "UpdateReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 0;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("hand", &UpdateReq::hand),
                          json_in::field("muted", &UpdateReq::muted),
                          json_in::field("deafened", &UpdateReq::deafened),
                          json_in::field("video", &UpdateReq::video),
                          json_in::field("screen", &UpdateReq::screen)};
    }
};

// False and absent differ: false clears the moderator's flag, absent leaves it alone.
struct ModerateReq {
    std::int64_t user_id = 0;
    std::optional<bool> mute;
    std::optional<bool> deafen;

    static constexpr std::string_view json_name = "ModerateReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 1;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &ModerateReq::user_id),
                          json_in::field("mute", &ModerateReq::mute),
                          json_in::field("deafen", &ModerateReq::deafen)};
    }
};

// Without a channel_id the target is only put out of its present channel.
struct MoveReq {
    std::int64_t user_id = 0;
    std::optional<std::int64_t> channel_id;

    static constexpr std::string_view json_name = "MoveReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 1;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &MoveReq::user_id),
                          json_in::field("channel_id", &MoveReq::channel_id)};
    }
};

struct SoundReq {
    std::string sound;

    static constexpr std::string_view json_name = "SoundReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("sound", &SoundReq::sound)};
    }
};

struct ReactReq {
    std::string emoji;

    static constexpr std::string_view json_name = "ReactReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("emoji", &ReactReq::emoji)};
    }
};

struct SignalReq {
    std::int64_t to = 0;
    json data;  // any value, null included; passed on as written (see rtc_signal)

    static constexpr std::string_view json_name = "SignalReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("to", &SignalReq::to),
                          json_in::field("data", &SignalReq::data)};
    }
};

ApiError no_seat() {
    return error::not_found("Sprachverbindung");
}
ApiError no_participant() {
    return error::not_found("Teilnehmer");
}

// The seat's channel, or none without a seat.
std::optional<std::int64_t> seat_channel(VoiceRoster& roster, std::int64_t user) {
    // The answer is a copy that can be out of date once the lock is released. update and moderate
    // therefore compare the channel again before they write.
    std::lock_guard lock(roster.mu);
    auto it = roster.participants.find(user);
    if (it == roster.participants.end()) return std::nullopt;
    return it->second.channel_id;
}

// Acting on somebody else's seat needs a target that is no owner and ranks below the actor.
Result<void> check_rank(const AccessCache& cache, std::int64_t actor, std::int64_t target) {
    // Acting on oneself needs no rank, so even an owner, whom nobody else may moderate, passes
    // here.
    if (actor == target) return {};
    if (perms::is_owner(cache, target) || !perms::outranks(cache, actor, target)) {
        return std::unexpected(error::make(ErrorKind::PermissionDenied, perms::kModerationDenied));
    }
    return {};
}

std::string user_target(std::int64_t id) {
    return "user:" + std::to_string(id);
}

// The audit detail's form of an optional value: None, or Some(value).
template <class T>
std::string option_text(const std::optional<T>& v) {
    // For a mute without a deafen value, moderate writes "mute:Some(true) deafen:None".
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>) {
        return *v ? "Some(true)" : "Some(false)";
    } else {
        return "Some(" + std::to_string(*v) + ")";
    }
}

// The time of the user's last accepted sound or reaction is `last`: a new one closer than
// `spacing` is refused, any other becomes the last. The caller holds the roster lock.
Result<void> take_turn(std::unordered_map<std::int64_t, std::int64_t>& last, std::int64_t user,
                       std::int64_t now, std::int64_t spacing) {
    // A user without an entry always passes. With a spacing of 500 and a last time of 1000, a try
    // at 1400 is refused and one at 1500 accepted. A refusal does not move the time, so repeated
    // tries do not lengthen the wait.
    auto it = last.find(user);
    if (it != last.end() && now - it->second < spacing) {
        return std::unexpected(ratelimit::rate_limited());
    }
    last[user] = now;
    return {};
}

// Checks only the shape, one to kMaxSoundName characters of a to z and "_". The name is passed on
// without being looked up.
bool valid_sound_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxSoundName) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
}

}  // namespace

Answer join(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<JoinReq>(d));
    ServerState& state = *conn.state;
    const std::int64_t user = conn.user_id;
    // These defaults describe a channel that is not in the cache. The values are copied out so
    // that the cache guard is released before the roster lock is taken.
    Perms in_channel = 0;
    Perms server_wide = 0;
    bool allows_voice = false;
    std::int64_t user_limit = 0;
    {
        auto cache = state.access.read();
        if (auto it = cache->channels.find(req.channel_id); it != cache->channels.end()) {
            allows_voice = it->second.allows_voice;
            user_limit = it->second.user_limit;
        }
        in_channel = perms::channel_perms(*cache, user, req.channel_id);
        server_wide = perms::server_perms(*cache, user);
    }
    // An unknown channel gives no permissions at all, so it reads as one the caller cannot see.
    if (!(in_channel & perms::VIEW_CHANNEL)) co_return std::unexpected(error::not_found("Kanal"));
    // Only a caller who can see the channel learns that entering is denied; the kind of channel is
    // judged last.
    if (!(in_channel & perms::CONNECT)) co_return std::unexpected(error::permission_denied());
    if (!allows_voice) co_return std::unexpected(error::validation("Kein Sprachkanal"));
    // A missing SPEAK right does not refuse the join: the user gets a seat that is muted and
    // marked as suppressed.
    const bool lacks_speak = !(in_channel & perms::SPEAK);

    auto& roster = *state.voice;
    // old_seat is filled only on a change of channel and seats only when the user's own seat is
    // taken back; the code after the lock tells the cases apart by them.
    std::optional<VoiceState> old_seat;
    VoiceState seat;
    std::optional<std::vector<VoiceState>> seats;
    {
        std::lock_guard lock(roster.mu);
        auto& all = roster.participants;
        auto mine = all.find(user);
        if (mine != all.end() && mine->second.channel_id == req.channel_id) {
            // Taking one's own seat back: no limits, no switches, the seat stays as it is.
            mine->second.conn = conn.conn_id;
            // A release task still waiting on this seat now finds a connection and leaves it in
            // place.
            seat = mine->second;
            seats = channel_participants(all, req.channel_id);
        } else {
            // Seats without a connection count until they are released.
            const auto count = static_cast<std::uint64_t>(std::count_if(
                all.begin(), all.end(),
                [&](const auto& entry) { return entry.second.channel_id == req.channel_id; }));
            const std::uint64_t most = state.config.media.max_voice_participants;
            if (count >= most) {
                co_return std::unexpected(
                    error::make(ErrorKind::VoiceFull,
                                "Sprachkanal ist voll (" + std::to_string(most) + " Teilnehmer)"));
            }
            // A user_limit of 0 means none, and the server-wide MOVE_MEMBERS right passes it, but
            // not the general maximum. With a limit of 5, a maximum of 25 and 5 seats taken, an
            // ordinary user is refused and a mover gets in; at 25 both are refused.
            if (user_limit > 0 && !(server_wide & perms::MOVE_MEMBERS) &&
                count >= static_cast<std::uint64_t>(user_limit)) {
                co_return std::unexpected(
                    error::make(ErrorKind::VoiceFull,
                                "Sprachkanal ist voll (Limit " + std::to_string(user_limit) + ")"));
            }
            // The old seat goes only after both limits have passed, so a refused change leaves the
            // user where they were.
            if (mine != all.end()) {
                old_seat = mine->second;
                all.erase(mine);
            }
            seat.user_id = user;
            seat.channel_id = req.channel_id;
            seat.conn = conn.conn_id;
            seat.joined_at = db::now_ms();
            seat.muted = req.muted.value_or(false) || lacks_speak;
            seat.deafened = req.deafened.value_or(false);
            seat.suppressed = lacks_speak;
            all[user] = seat;
        }
    }
    // The end of the old seat is announced before the new one, so clients do not see the user in
    // two channels.
    if (old_seat) voice::broadcast_voice_state(state, *old_seat, true);
    voice::broadcast_voice_state(state, seat, false);
    // For a new seat the list is read after the announcement, so it can already hold users who
    // joined in between.
    if (!seats) {
        std::lock_guard lock(roster.mu);
        seats = channel_participants(roster.participants, req.channel_id);
    }
    co_return json{{"channel_id", req.channel_id},
                   {"ice", hello::ice_json(state)},
                   {"participants", hello::voice_participants_json(*seats)},
                   {"self", voice::voice_state_json(seat)}};
}

// Ignores the request's data and answers with the same empty object whether or not there was a
// seat.
Answer leave(ws::Connection& conn, json) {
    voice::force_leave(*conn.state, conn.user_id);
    co_return json::object();
}

Answer update(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UpdateReq>(d));
    ServerState& state = *conn.state;
    const std::int64_t user = conn.user_id;
    auto& roster = *state.voice;
    auto channel = seat_channel(roster, user);
    if (!channel) co_return std::unexpected(no_seat());
    // The right is needed only to switch video or screen on. Switching off asks for nothing, so a
    // user who has lost the right can still stop.
    if (req.video.value_or(false)) {
        CO_TRY(perms::require_channel(state.access, user, *channel, perms::VIDEO));
    }
    if (req.screen.value_or(false)) {
        CO_TRY(perms::require_channel(state.access, user, *channel, perms::SCREEN_SHARE));
    }
    Perms in_channel = 0;
    {
        auto cache = state.access.read();
        in_channel = perms::channel_perms(*cache, user, *channel);
    }
    const bool lacks_speak = !(in_channel & perms::SPEAK);
    // Filled under the lock, so the broadcast and the answer show the same state even if the seat
    // changes again straight after.
    VoiceState seat;
    {
        std::lock_guard lock(roster.mu);
        // A seat taken meanwhile in another channel is a new seat the rights above did not
        // cover (a join from the user's other connection): the seat looked at is gone.
        auto it = roster.participants.find(user);
        if (it == roster.participants.end() || it->second.channel_id != *channel) {
            co_return std::unexpected(no_seat());
        }
        VoiceState& s = it->second;
        // Nobody unmutes or undeafens past a moderator's flag.
        if (req.muted) s.muted = *req.muted || lacks_speak || s.server_muted;
        // A false takes effect only without the moderator's flag: while server_deafened is set,
        // deafened stays true.
        if (req.deafened) s.deafened = *req.deafened || s.server_deafened;
        if (req.video) s.video = *req.video;
        if (req.screen) s.screen = *req.screen;
        if (req.hand) {
            // A raised hand keeps its first time: the clients order hands by it.
            if (!*req.hand) {
                // Lowering the hand forgets its time, so raising it again puts the user at the end
                // of the order.
                s.hand.reset();
            } else if (!s.hand) {
                s.hand = db::now_ms();
            }
        }
        // Set on every update, whatever was sent, so a SPEAK right changed since the join reaches
        // the seat here.
        s.suppressed = lacks_speak;
        seat = s;
    }
    voice::broadcast_voice_state(state, seat, false);
    co_return voice::voice_state_json(seat);
}

Answer moderate(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ModerateReq>(d));
    ServerState& state = *conn.state;
    // Checked before the lookup, so that nobody without the right learns who sits where.
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MUTE_MEMBERS));
    auto& roster = *state.voice;
    auto channel = seat_channel(roster, req.user_id);
    if (!channel) co_return std::unexpected(no_participant());
    // The right held server-wide is checked again for the target's channel, which can have
    // permissions of its own.
    CO_TRY(perms::require_channel(state.access, conn.user_id, *channel, perms::MUTE_MEMBERS));
    {
        // The guard covers only the rank check and is released before the roster lock is taken.
        auto cache = state.access.read();
        CO_TRY(check_rank(*cache, conn.user_id, req.user_id));
    }
    VoiceState seat;
    {
        std::lock_guard lock(roster.mu);
        // A seat taken meanwhile in another channel was not checked above.
        auto it = roster.participants.find(req.user_id);
        if (it == roster.participants.end() || it->second.channel_id != *channel) {
            co_return std::unexpected(no_participant());
        }
        VoiceState& s = it->second;
        // Clearing a moderator's flag leaves the user's own switch on.
        if (req.mute) {
            // server_muted is the moderator's flag and muted the user's switch. Setting the first
            // also sets the second; while the first stands, update does not let the user unmute.
            s.server_muted = *req.mute;
            if (*req.mute) s.muted = true;
        }
        if (req.deafen) {
            s.server_deafened = *req.deafen;
            if (*req.deafen) s.deafened = true;
        }
        seat = s;
    }
    // Recorded only after the flags have changed, so a refused attempt leaves no entry.
    audit::record(state.db, state.runtime.executor, {conn.user_id, conn.username}, "voice.moderate",
                  user_target(req.user_id),
                  "mute:" + option_text(req.mute) + " deafen:" + option_text(req.deafen));
    voice::broadcast_voice_state(state, seat, false);
    co_return voice::voice_state_json(seat);
}

// Does not seat the target in the new channel. It tells the target's clients where to go and ends
// the present seat; a new one comes only from a join, which checks rights and limits itself.
Answer move_member(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<MoveReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MOVE_MEMBERS));
    auto source = seat_channel(*state.voice, req.user_id);
    if (!source) co_return std::unexpected(no_participant());
    {
        auto cache = state.access.read();
        CO_TRY(check_rank(*cache, conn.user_id, req.user_id));
        if (req.channel_id) {
            auto it = cache->channels.find(*req.channel_id);
            // The CONNECT right asked for is the target's, not the mover's. The order matters: the
            // test for end() comes before the entry is read. Direct-message channels and the
            // channel the target already sits in are refused.
            const bool reachable =
                it != cache->channels.end() && it->second.allows_voice && !it->second.is_dm &&
                (perms::channel_perms(*cache, req.user_id, *req.channel_id) & perms::CONNECT) &&
                *req.channel_id != *source;
            if (!reachable) {
                co_return std::unexpected(
                    error::validation("Zielkanal ist kein erreichbarer Sprachkanal"));
            }
        }
    }
    // Stays null when no channel was given, so the event always has a channel_id member.
    json destination = nullptr;
    if (req.channel_id) destination = *req.channel_id;
    // The target's clients learn of the move before the channel sees the seat end.
    hub::send_to_user(state.hub, req.user_id,
                      hub::event_frame(frames::ev::kVoiceMoved,
                                       json{{"by", conn.user_id}, {"channel_id", destination}}));
    voice::force_leave(state, req.user_id);
    // The source is written plainly and the destination in option form: "3 -> Some(7)" for a move,
    // "3 -> None" for a removal.
    audit::record(state.db, state.runtime.executor, {conn.user_id, conn.username}, "voice.move",
                  user_target(req.user_id),
                  std::to_string(*source) + " -> " + option_text(req.channel_id));
    co_return json::object();
}

Answer play_sound(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<SoundReq>(d));
    if (!valid_sound_name(req.sound)) {
        co_return std::unexpected(error::validation("Unbekannter Sound"));
    }
    ServerState& state = *conn.state;
    auto& roster = *state.voice;
    std::int64_t channel = 0;
    {
        std::lock_guard lock(roster.mu);
        auto it = roster.participants.find(conn.user_id);
        if (it == roster.participants.end()) co_return std::unexpected(no_seat());
        // A moderator's mute or a missing SPEAK right blocks sounds; the user's own mute switch
        // does not.
        if (it->second.suppressed || it->second.server_muted) {
            co_return std::unexpected(error::permission_denied());
        }
        // Comes after the checks on the seat, so a caller refused by those does not use up a turn.
        // Looking up and writing the time under one lock keeps two requests at once from both
        // passing.
        CO_TRY(take_turn(roster.last_sound, conn.user_id, db::now_ms(), kSoundSpacingMs));
        channel = it->second.channel_id;
    }
    // A refusal here keeps the time taken above.
    CO_TRY(perms::require_channel(state.access, conn.user_id, channel, perms::SPEAK));
    hub::broadcast_to_channel(
        state.hub, state.access, channel,
        hub::event_frame(
            frames::ev::kVoiceSound,
            json{{"channel_id", channel}, {"sound", req.sound}, {"user_id", conn.user_id}}));
    co_return json::object();
}

// Works like play_sound but asks for no SPEAK right and looks at no mute flag, so listeners can
// react too. Reactions have their own times, and a sound does not delay one.
Answer react(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ReactReq>(d));
    if (!valid_emoji(req.emoji)) co_return std::unexpected(error::validation("Ungültiges Emoji"));
    ServerState& state = *conn.state;
    auto& roster = *state.voice;
    std::int64_t channel = 0;
    {
        std::lock_guard lock(roster.mu);
        auto it = roster.participants.find(conn.user_id);
        if (it == roster.participants.end()) co_return std::unexpected(no_seat());
        CO_TRY(take_turn(roster.last_reaction, conn.user_id, db::now_ms(), kReactionSpacingMs));
        channel = it->second.channel_id;
    }
    hub::broadcast_to_channel(
        state.hub, state.access, channel,
        hub::event_frame(
            frames::ev::kVoiceReaction,
            json{{"channel_id", channel}, {"emoji", req.emoji}, {"user_id", conn.user_id}}));
    co_return json::object();
}

// Passes a signal to the one connection that holds the other user's seat, not to all connections
// of that user as p2p_signal does.
Answer rtc_signal(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<SignalReq>(d));
    ServerState& state = *conn.state;
    std::uint64_t target_conn = 0;
    {
        auto& roster = *state.voice;
        std::lock_guard lock(roster.mu);
        auto& all = roster.participants;
        auto mine = all.find(conn.user_id);
        if (mine == all.end()) co_return std::unexpected(no_seat());
        auto theirs = all.find(req.to);
        // A user without a seat and one in another channel get the same answer.
        if (theirs == all.end() || theirs->second.channel_id != mine->second.channel_id) {
            co_return std::unexpected(no_participant());
        }
        target_conn = theirs->second.conn;
    }
    // The seat is in its grace period: it still exists, but there is no connection to send to.
    if (target_conn == 0) {
        co_return std::unexpected(
            error::make(ErrorKind::NotFound, "Teilnehmer ist kurzzeitig nicht verbunden"));
    }
    // The data goes on exactly as the client wrote it; only without the request's text (a
    // handler called directly) is it written from the value read.
    std::string data;
    if (auto raw = json_in::member_text(conn.d_text, "data", 1)) {
        data = *raw;
    } else {
        // The replace handler writes a substitute for invalid UTF-8, where dump would otherwise
        // throw.
        data = req.data.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const std::string from = std::to_string(conn.user_id);
    std::string text;
    // The fixed pieces below take 31 bytes, which leaves 9 of the 40 for the event name. A longer
    // name would only make the string grow once more.
    text.reserve(data.size() + from.size() + 40);
    // The frame is put together by hand so that data keeps the client's own spelling, which
    // parsing and writing it again could change. data must therefore be one complete JSON value.
    // The sender's id comes from the connection, never from the request.
    text += R"({"ev":")";
    text += frames::ev::kRtcSignal;
    text += R"(","d":{"data":)";
    text += data;
    text += R"(,"from":)";
    text += from;
    text += "}}";
    auto frame = std::make_shared<const std::string>(std::move(text));
    {
        auto maps = state.hub.read();
        // The connection can have closed since the roster was read. The signal is then dropped,
        // and the caller still gets the empty object.
        if (auto it = maps->conns.find(target_conn); it != maps->conns.end()) {
            hub::send_to_conn(it->second, frame);
        }
    }
    co_return json::object();
}

}  // namespace kestrum::ops_voice
