// The people operations a user runs in their own name: profile, presence, member lookup and
// password change; relationships and blocks; direct-message conversations; peer signalling;
// account deletion. No permission bit is needed: each acts on the caller's own account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_social {

namespace asio = boost::asio;
using Answer = asio::awaitable<Result<nlohmann::json>>;

// ---- profiles and presence

// user.update: display name, status text, bio and banner of the caller; answers the user JSON.
Answer update_profile(ws::Connection& conn, nlohmann::json d);
// user.presence: "online", "idle", "dnd" or "invisible" ("idle" is never stored).
Answer set_presence(ws::Connection& conn, nlohmann::json d);
// user.get: the member records of the first 100 ids, in request order.
Answer get_users(ws::Connection& conn, nlohmann::json d);

// The empty text, or one or two "#rrggbb" colours joined by ",", nothing trimmed.
bool valid_banner(std::string_view banner);
// "member.updated" with the record's member JSON to every open connection.
void broadcast_member_updated(ServerState& state, const UserRecord& user);

// ---- password

// user.password: checks the rules, proves the current password, stores the new hash and ends
// every other session of the account (their open connections are closed).
Answer change_password(ws::Connection& conn, nlohmann::json d);
// The stored PHC string of the user; a missing row is a database error.
asio::awaitable<Result<std::string>> load_password_hash_task(const db::Db& db,
                                                             std::int64_t user_id);

// ---- account deletion

// user.delete_account: after the owner rule and the password, the account becomes a tombstone,
// its files go, everyone is told "member.removed" and its connections are closed (4003).
Answer delete_account(ws::Connection& conn, nlohmann::json d);

// ---- end-to-end keys

// e2e.publish: stores a public key under its id (an id already held is kept unchanged) and
// keeps the caller's 20 newest; tells everyone "e2e.key" when one was added.
Answer publish_e2e_key(ws::Connection& conn, nlohmann::json d);
// e2e.keys: the keys of 1 to 50 users, in request order, each user's newest first.
Answer get_e2e_keys(ws::Connection& conn, nlohmann::json d);

// ---- relationships and blocks

// relationship.request, .remove, .block and .unblock; each tells the caller the kind that
// remains towards the other user, and the other user when their row changed.
Answer request_relationship(ws::Connection& conn, nlohmann::json d);
Answer remove_relationship(ws::Connection& conn, nlohmann::json d);
Answer block_user(ws::Connection& conn, nlohmann::json d);
Answer unblock_user(ws::Connection& conn, nlohmann::json d);
// dm.open: the conversation with another user or with oneself, created on first use.
Answer open_dm(ws::Connection& conn, nlohmann::json d);
// p2p.signal: relays any JSON value of at most 64 KiB to every connection of another user.
Answer p2p_signal(ws::Connection& conn, nlohmann::json d);

// The caller's own account, looked at inside a writing unit: one deleted since its request
// came (its connections are closed only after the deletion) is NOT_FOUND "Benutzer".
Result<void> require_not_deleted(db::Sql& c, std::int64_t user);

// Another, active user: VALIDATION "Das bist du selbst" for the caller's own id (no database
// work), NOT_FOUND "Benutzer nicht gefunden" for a missing or inactive one.
asio::awaitable<Result<UserRecord>> load_target_user(const ws::Connection& conn,
                                                     std::int64_t user_id);
// The caller's kind towards the target ("friend", "outgoing", "incoming", "blocked"), if any.
Result<std::optional<std::string>> relationship_kind(db::Sql& c, std::int64_t user,
                                                     std::int64_t target);
// Writes (upserts) or, without a kind, deletes the user's row towards the target.
Result<void> set_relationship(db::Sql& c, std::int64_t user, std::int64_t target,
                              const std::optional<std::string>& kind);
// "relationship.update" {kind, user_id} to every connection of the recipient.
void send_relationship_update(ServerState& state, std::int64_t recipient, std::int64_t other,
                              const std::optional<std::string>& kind);

// Inside an open unit of work: whether a or b has blocked the other.
Result<bool> is_blocked(db::Sql& c, std::int64_t a, std::int64_t b);
// The same as a unit of work of its own.
asio::awaitable<Result<bool>> is_blocked_task(const db::Db& db, std::int64_t a, std::int64_t b);

}  // namespace kestrum::ops_social
