/*
 * Assembles the JSON view a client starts with, along with the smaller objects it is made of.
 * build_hello loads the stored parts through the database, then assemble_hello joins them with
 * live data from the hub, the voice roster, the settings and the media status. What a user may see
 * is decided while building, by asking the access cache for permissions, so guild objects differ
 * from user to user. broadcast_guild_sync reuses the same guild builder to refresh everyone
 * connected. Locks are taken in a fixed order, the access cache before the hub or the roster, and
 * new code must keep to it.
 */
#include "api/hello.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/forms.hpp"
#include "api/ops/ops_read.hpp"
#include "api/ops/ops_voice.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/perms.hpp"

namespace kestrum::hello {

using json = nlohmann::json;

namespace {

// Both overloads turn an absent value into null, so the key stays in the object and clients need
// not tell missing from empty.
json optional_json(const std::optional<std::int64_t>& v) {
    if (v) return *v;
    return nullptr;
}

json optional_json(const std::optional<std::string>& v) {
    if (v) return *v;
    return nullptr;
}

// A map with integer keys as an object keyed by the decimal ids.
json id_map_json(const std::map<std::int64_t, std::int64_t>& m) {
    // JSON keys are strings, so {7: 120} becomes {"7": 120}. Starting from object() makes an empty
    // map come out as {} and not as null.
    json out = json::object();
    for (const auto& [id, value] : m) out[std::to_string(id)] = value;
    return out;
}

// The user name states its own expiry and the credential signs it, so whoever holds the secret can
// check a pair by computing the HMAC again, with no list of issued credentials.
struct TurnCredential {
    std::string username;    // the expiry in Unix seconds, decimal
    std::string credential;  // base64(HMAC-SHA1(secret text, username))
};

// The relay's time-limited credential; none before the epoch or when HMAC fails. A clock
// reading 0 counts as before the epoch: that is what db::now_ms answers then.
std::optional<TurnCredential> turn_credential(std::string_view secret, std::int64_t now_ms) {
    if (now_ms <= 0) return std::nullopt;
    TurnCredential out;
    // The division drops the milliseconds before the lifetime is added: 1700000000999 gives
    // 1700000000, plus 43200 makes "1700043200".
    out.username = std::to_string(now_ms / 1000 + kTurnCredentialTtl);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // HMAC returns null on failure, and an SHA-1 digest has 20 bytes. Checking both means the
    // fixed-size text buffer below is never filled from a digest of another length.
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(),
              digest.data(), &len) ||
        len != 20) {
        return std::nullopt;
    }
    std::array<unsigned char, 29> text{};  // 4 * ceil(20 / 3) + NUL
    // EVP_EncodeBlock writes a closing NUL but does not count it: 20 bytes make 7 groups of 4, so
    // n is 28 while 29 bytes are written. Assigning exactly n characters keeps the NUL out of the
    // credential.
    int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(len));
    if (n != 28) return std::nullopt;
    out.credential.assign(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// ---- stored parts -------------------------------------------------------------------------

Result<ReadyState> build_ready_state(db::Sql& c, std::int64_t user_id) {
    // Each TRY leaves at once with the error, so a caller gets either a fully filled state or none
    // of it.
    ReadyState r;
    r.roles = TRY(store::load_roles(c));
    r.categories = TRY(store::load_categories(c));
    r.channels = TRY(store::load_channels(c));
    // This is the only status filter on the way to the hello: assemble_hello turns each record of
    // this list into a member object without checking again.
    r.members = TRY(store::list_users_by_status(c, "active"));
    r.dms = TRY(store::load_dm_list(c, user_id));
    r.read_states = TRY(store::load_read_states(c, user_id));
    r.mention_counts = TRY(store::load_mention_counts(c, user_id));
    r.relationships = TRY(store::load_relationships(c, user_id));
    r.read_receipts = TRY(store::read_receipts_enabled(c, user_id));
    return r;
}

// ---- builders ------------------------------------------------------------------------------

std::optional<json> channel_json(const AccessCache& cache, std::int64_t user_id,
                                 const Channel& channel) {
    // The mask that decides visibility is also sent as "perms", so the object belongs to this one
    // user and must not be reused for another.
    Perms p = perms::channel_perms(cache, user_id, channel.id);
    if ((p & perms::VIEW_CHANNEL) == 0) return std::nullopt;
    json out = forms::serialize_channel(channel);
    out["perms"] = p;
    return out;
}

// Works on the channel objects already filtered for the user, not on the stored channels, so a
// category whose channels are all hidden does not give away its name. An empty category is
// therefore listed only for those who may create or manage channels.
bool category_visible(bool may_manage_channels, const json& visible_channels,
                      const Category& category) {
    if (may_manage_channels) return true;
    for (const auto& ch : visible_channels) {
        auto it = ch.find("category_id");
        // A channel outside any category has null here, and reading null as an integer would
        // throw, hence the type test first. With visible channels in null and 5, category 5 is
        // listed and category 6 is not.
        if (it != ch.end() && it->is_number_integer() && it->get<std::int64_t>() == category.id) {
            return true;
        }
    }
    return false;
}

json guild_json(const AccessCache& cache, std::int64_t user_id, const std::vector<Role>& roles,
                const std::vector<Category>& categories, const std::vector<Channel>& channels) {
    const Perms server = perms::server_perms(cache, user_id);
    json channel_list = json::array();
    // Channels come before categories because category_visible needs the finished list of visible
    // channels.
    for (const auto& ch : channels) {
        if (auto obj = channel_json(cache, user_id, ch)) channel_list.push_back(std::move(*obj));
    }
    // Either of the two bits is enough, and they are taken from the server-wide mask, not from a
    // channel's.
    const bool may_manage = (server & (perms::CREATE_CHANNELS | perms::MANAGE_CHANNELS)) != 0;
    json category_list = json::array();
    for (const auto& cat : categories) {
        if (!category_visible(may_manage, channel_list, cat)) continue;
        category_list.push_back({{"id", cat.id}, {"name", cat.name}, {"position", cat.position}});
    }
    json role_list = json::array();
    for (const auto& role : roles) role_list.push_back(forms::serialize_role(role));
    return json{
        {"roles", std::move(role_list)},
        {"categories", std::move(category_list)},
        {"channels", std::move(channel_list)},
        {"perms", server},
        {"is_owner", perms::is_owner(cache, user_id)},
    };
}

json server_info(const ServerState& state) {
    // One snapshot serves all the settings below, so name, icon and upload limits belong together
    // even if an administrator saves changes meanwhile.
    auto settings = lib::settings_snapshot(state);
    return json{
        {"description", settings.description},
        {"icon", optional_json(settings.icon)},
        {"max_message_len", kMaxMessageLen},
        {"max_upload_mb", settings.max_upload_mb},
        {"max_voice_participants", state.config.media.max_voice_participants},
        {"name", settings.name},
        {"protocol", kProtocolVersion},
        {"registration_mode", forms::registration_mode_value(settings.registration_mode)},
        {"uploads_enabled", settings.uploads_enabled},
        {"version", std::string(kServerVersion)},
    };
}

// timeout_until is the stored value, even when that moment has passed, whereas member_json reports
// only a timeout that is still running. Likewise presence_pref is the user's choice, not what
// others are shown.
json user_json(const UserRecord& user) {
    return json{
        {"avatar", optional_json(user.avatar)},
        {"banner", user.banner},
        {"bio", user.bio},
        {"created_at", user.created_at},
        {"display_name", user.display_name},
        {"id", user.id},
        {"is_owner", user.is_owner},
        {"presence_pref", user.presence},
        {"status", std::string(user_status_text(user.status))},
        {"status_text", user.status_text},
        {"timeout_until", optional_json(user.timeout_until)},
        {"username", user.username},
    };
}

json member_json(const ServerState& state, const AccessCache& cache, const UserRecord& user) {
    // Roles come from the access cache because the user record passed in is not consulted for
    // them. They are copied into a vector below, which becomes a JSON array, [] for a member
    // without roles.
    auto roles = perms::member_roles(cache, user.id);
    return json{
        {"avatar", optional_json(user.avatar)},
        {"banner", user.banner},
        {"bio", user.bio},
        {"display_name", user.display_name},
        {"id", user.id},
        {"is_owner", user.is_owner},
        {"presence", hub::effective_presence(state.hub, user.id)},
        {"roles", json(std::vector<std::int64_t>(roles.begin(), roles.end()))},
        {"status", std::string(user_status_text(user.status))},
        {"status_text", user.status_text},
        {"timeout_until", optional_json(perms::timeout_active(cache, user.id))},
        {"username", user.username},
    };
}

std::vector<VoiceState> visible_voice_participants(
    const std::unordered_map<std::int64_t, VoiceState>& participants, const AccessCache& cache,
    std::int64_t user_id) {
    // One clock reading for the whole loop, so all seats are judged at the same instant.
    const std::int64_t now = db::now_ms();
    // Holds copies, so the caller can release the roster's lock before turning them into JSON.
    // They follow the hash map's iteration order, which is unspecified, so clients must not rely
    // on it.
    std::vector<VoiceState> out;
    for (const auto& [user, seat] : participants) {
        if (perms::channel_perms(cache, user_id, seat.channel_id, now) & perms::VIEW_CHANNEL) {
            out.push_back(seat);
        }
    }
    return out;
}

json voice_participants_json(const std::vector<VoiceState>& seats) {
    json out = json::array();
    for (const auto& seat : seats) out.push_back(voice::voice_state_json(seat));
    return out;
}

json ice_json(const ServerState& state) {
    const auto& media = state.config.media;
    json servers = json::array();
    for (const auto& s : media.ice_servers) {
        // Unlike most optional values here, a missing username or credential leaves its key out
        // instead of sending null.
        json entry = {{"urls", s.urls}};
        if (s.username) entry["username"] = *s.username;
        if (s.credential) entry["credential"] = *s.credential;
        servers.push_back(std::move(entry));
    }
    // What runs, not what the configuration asked for: a media start may have failed.
    const auto& runs = state.media_status;
    // STUN and TURN are reported separately but share media.udp_port. If no TURN credential can be
    // made, "turn" stays null while the STUN port is still sent.
    json stun_port = nullptr;
    if (runs.udp) stun_port = media.udp_port;
    json turn = nullptr;
    if (runs.turn) {
        if (auto cred = turn_credential(state.turn_secret, db::now_ms())) {
            std::optional<std::string> public_addr;
            {
                // The lock covers only the copy of the address; the object is built after it is
                // released.
                std::shared_lock lock(state.turn_public_mu);
                public_addr = state.turn_public;
            }
            turn = json{{"credential", cred->credential},
                        {"port", media.udp_port},
                        {"public", optional_json(public_addr)},
                        {"tcp", runs.turn_tcp},
                        {"username", cred->username}};
        }
    }
    return json{{"servers", std::move(servers)}, {"stun_port", stun_port}, {"turn", turn}};
}

// ---- the hello -----------------------------------------------------------------------------

json assemble_hello(const ServerState& state, const UserRecord& user, const ReadyState& ready) {
    auto cache = state.access.read();  // held until the hello is built
    json guild = guild_json(*cache, user.id, ready.roles, ready.categories, ready.channels);
    json members = json::array();
    for (const auto& m : ready.members) members.push_back(member_json(state, *cache, m));
    std::vector<VoiceState> seats;
    {
        std::lock_guard lock(state.voice->mu);  // access cache first, roster second
        seats = visible_voice_participants(state.voice->participants, *cache, user.id);
    }
    // "presence" repeats the stored choice that user_json already put under presence_pref. The
    // user's own entry in the member list shows the hub's effective presence instead, so the two
    // can differ.
    json me = user_json(user);
    me["presence"] = user.presence;
    me["read_receipts"] = ready.read_receipts;

    json dms = json::array();
    for (const auto& d : ready.dms) {
        dms.push_back({{"archived", d.archived},
                       {"channel_id", d.channel_id},
                       {"cleared_before", d.cleared_before},
                       {"last_message_id", optional_json(d.last_message_id)},
                       {"peer_read", optional_json(d.peer_read)},
                       {"pinned", d.pinned},
                       {"user_id", d.user_id}});
    }
    json relationships = json::array();
    for (const auto& r : ready.relationships) {
        relationships.push_back({{"kind", r.kind}, {"user_id", r.target_id}});
    }
    // The order written here does not reach the client, because nlohmann::json sorts its keys.
    // server_info and ice_json take their own short locks while the cache's read lock is still
    // held.
    return json{
        {"protocol", kProtocolVersion},
        {"me", std::move(me)},
        {"server", server_info(state)},
        {"guild", std::move(guild)},
        {"members", std::move(members)},
        {"dms", std::move(dms)},
        {"read_states", id_map_json(ready.read_states)},
        {"mention_counts", id_map_json(ready.mention_counts)},
        {"relationships", std::move(relationships)},
        {"voice", voice_participants_json(seats)},
        {"ice", ice_json(state)},
    };
}

// state and user are held by reference across the wait for the database, so the caller must keep
// both alive until the coroutine has finished.
asio::awaitable<Result<json>> build_hello(ServerState& state, const UserRecord& user,
                                          std::uint64_t conn_id) {
    (void)conn_id;  // the hello is the same on every connection of the user
    // The id is copied so that the work handed to the database holds a plain value and no
    // reference to the user record.
    const std::int64_t user_id = user.id;
    auto work = [user_id](db::Sql& c) { return build_ready_state(c, user_id); };
    CO_TRY_AWAIT(ready, db::call(state.db, std::move(work)));
    // The user record is not loaded again: "me" shows the caller's copy, while "members" comes
    // from the fresh read, so a profile change in between can make them differ.
    co_return assemble_hello(state, user, *ready);
}

// ---- session hooks -------------------------------------------------------------------------

void on_first_connection(ServerState& state, std::int64_t user_id) {
    hub::broadcast_presence(state.hub, user_id);
}

// Makes the same call as the first connection does. No online or offline flag is passed, only the
// user id.
void on_last_disconnect(ServerState& state, std::int64_t user_id) {
    hub::broadcast_presence(state.hub, user_id);
}

void detach_voice_seat(ServerState& state, std::int64_t user_id, std::uint64_t conn_id) {
    ops_voice::detach_connection(state, user_id, conn_id);
}

// Numbers each load so that overlapping broadcasts cannot leave clients with older lists. The
// database wait comes before any lock; after it the order mutex is held to the end, across all the
// sends.
asio::awaitable<Result<void>> broadcast_guild_sync(ServerState& state) {
    struct Lists {
        std::vector<Role> roles;
        std::vector<Category> categories;
        std::vector<Channel> channels;
        std::uint64_t order = 0;
    };
    auto load = [&order = state.guild_sync_order](db::Sql& c) -> Result<Lists> {
        Lists l;
        l.roles = TRY(store::load_roles(c));
        l.categories = TRY(store::load_categories(c));
        l.channels = TRY(store::load_channels(c));
        // Drawn inside the unit of work, right after the reads, so that it ranks the load and not
        // the moment at which the coroutine happens to resume.
        l.order = ++order.loaded;
        return l;
    };
    CO_TRY_AWAIT(lists, db::call(state.db, std::move(load)));

    // Sends of two broadcasts never interleave, and a newer one sent already wins.
    std::lock_guard order_lock(state.guild_sync_order.mu);
    // Suppose loads 7 and 8 overlap and 8 is sent first: 7 then finds sent at 8 and stops. That
    // counts as success, since the newer lists have already gone out.
    if (lists->order < state.guild_sync_order.sent) co_return Result<void>{};
    // The mutex has to be released by the thread that locked it, so no co_await may be added
    // between taking it and the end of the function.
    state.guild_sync_order.sent = lists->order;

    std::vector<std::int64_t> users;
    {
        // Only the ids are copied, and the hub's lock is dropped before the access cache is
        // locked. Keeping it would reverse the lock order and could deadlock against a thread that
        // holds the cache and waits for the hub. A user who connects after this copy is not
        // reached by the loop below.
        auto maps = state.hub.read();
        users.reserve(maps->users.size());
        for (const auto& [user, ids] : maps->users) users.push_back(user);
    }
    auto cache = state.access.read();  // lock order: access cache, then the hub inside sends
    // The lists are shared, but the guild object is built anew for each user because channels,
    // categories and "perms" depend on who receives it.
    for (std::int64_t user : users) {
        auto guild =
            hello::guild_json(*cache, user, lists->roles, lists->categories, lists->channels);
        hub::send_to_user(state.hub, user, hub::event_frame(frames::ev::kGuildSync, guild));
    }
    co_return Result<void>{};
}

}  // namespace kestrum::hello
