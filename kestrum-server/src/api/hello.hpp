// The client's starting view and the JSON builders shared by the WebSocket session, the HTTP
// routes and the operation handlers: the hello answered to "auth" (its stored parts loaded in
// one unit of work, the rest assembled from memory under the access cache's read lock), the
// server information, guild, channel, user and member objects, the visible voice seats, the
// ICE object with its time-limited TURN credential, and the presence and voice-seat hooks of
// the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "hub/voice.hpp"
#include "storage/access.hpp"
#include "storage/store.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::hello {

namespace asio = boost::asio;

inline constexpr int kProtocolVersion = 1;
inline constexpr int kMaxMessageLen = 4000;
// Seconds a TURN user name stays valid.
inline constexpr std::int64_t kTurnCredentialTtl = 43200;

// The stored parts of the hello, all read in one unit of work.
struct ReadyState {
    std::vector<Role> roles;
    std::vector<Category> categories;
    std::vector<Channel> channels;    // not direct conversations
    std::vector<UserRecord> members;  // active users by username
    std::vector<DmSummary> dms;
    std::map<std::int64_t, std::int64_t> read_states;     // channel -> last read id
    std::map<std::int64_t, std::int64_t> mention_counts;  // channel -> unread mentions
    std::vector<RelationshipRow> relationships;
    bool read_receipts = true;
};

// The nine queries of the hello, in order, on one connection; the first failure ends it.
Result<ReadyState> build_ready_state(db::Sql& c, std::int64_t user_id);
// The hello object from the loaded parts and memory; holds the access cache's read lock
// throughout and takes the hub's, the roster's, the settings' and the TURN address's locks
// one at a time inside it.
nlohmann::json assemble_hello(const ServerState& state, const UserRecord& user,
                              const ReadyState& ready);
// The hello: the whole starting view of `user` on connection `conn_id`.
asio::awaitable<Result<nlohmann::json>> build_hello(ServerState& state, const UserRecord& user,
                                                    std::uint64_t conn_id);

// The guild object of one user: roles, the categories and channels it sees, its server-wide
// permissions and whether it is an active owner. The caller holds the cache's read lock.
nlohmann::json guild_json(const AccessCache& cache, std::int64_t user_id,
                          const std::vector<Role>& roles, const std::vector<Category>& categories,
                          const std::vector<Channel>& channels);
// The channel object with "perms", or none when the user may not view the channel.
std::optional<nlohmann::json> channel_json(const AccessCache& cache, std::int64_t user_id,
                                           const Channel& channel);
// Whether a category is listed: always for users who may create or manage channels, else only
// when one of the visible channel objects belongs to it.
bool category_visible(bool may_manage_channels, const nlohmann::json& visible_channels,
                      const Category& category);

// The server information object (also GET /api/v1/info and "server.updated").
nlohmann::json server_info(const ServerState& state);
// The user object (login, registration, profile changes): the record unchanged.
nlohmann::json user_json(const UserRecord& user);
// The member object: the public profile with the shown presence, the cached roles and the
// timeout when one runs now. The caller holds the access cache's read lock (`cache` is its
// view); takes the hub's read lock inside it.
nlohmann::json member_json(const ServerState& state, const AccessCache& cache,
                           const UserRecord& user);

// Copies of the seats whose channel the user may view. The caller holds the cache's read lock
// and then the roster's lock.
std::vector<VoiceState> visible_voice_participants(
    const std::unordered_map<std::int64_t, VoiceState>& participants, const AccessCache& cache,
    std::int64_t user_id);
// The seat objects, in list order.
nlohmann::json voice_participants_json(const std::vector<VoiceState>& seats);
// {"servers","stun_port","turn"}: the configured ICE servers, the STUN port when STUN or TURN
// runs, and with TURN a credential valid for 12 hours. Never fails; what cannot be made is
// null.
nlohmann::json ice_json(const ServerState& state);

// Session hooks: after the hello of a user's first connection was queued, after the last
// connection of a user went, and when a connection ends (frees its voice seat for the grace).
void on_first_connection(ServerState& state, std::int64_t user_id);
void on_last_disconnect(ServerState& state, std::int64_t user_id);
void detach_voice_seat(ServerState& state, std::int64_t user_id, std::uint64_t conn_id);

// Sends every connected user its own guild object as "guild.sync"; roles, categories and
// channels are loaded in one unit of work first (its error is returned, nothing is sent).
asio::awaitable<Result<void>> broadcast_guild_sync(ServerState& state);
}  // namespace kestrum::hello
