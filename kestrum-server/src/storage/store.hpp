// The records that many operations load (users, roles, categories, channels), the row readers
// that map query rows onto them, the shared loaders, and the audit log writer. Everything here
// runs on a connection inside a unit of work.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace kestrum {

// The account states stored in users.status.
enum class UserStatus : std::uint8_t { Active, Pending, Banned, Deleted };

// "active", "pending", "banned", "deleted".
std::string_view user_status_text(UserStatus status);
std::optional<UserStatus> parse_user_status(std::string_view text);

struct UserRecord {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::optional<std::string> avatar;
    std::string status_text;
    bool is_owner = false;
    UserStatus status = UserStatus::Active;
    std::string presence;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> timeout_until;
    std::string bio;
    std::string banner;

    friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

struct Role {
    std::int64_t id = 0;
    std::string name;
    std::int64_t permissions = 0;
    std::int64_t position = 0;  // higher ranks higher
    std::string color;          // may be empty
    bool is_default = false;

    friend bool operator==(const Role&, const Role&) = default;
};

struct Category {
    std::int64_t id = 0;
    std::string name;
    std::int64_t position = 0;

    friend bool operator==(const Category&, const Category&) = default;
};

struct Channel {
    std::int64_t id = 0;
    std::string kind;  // "text", "voice" or "dm"
    std::string name;
    std::string topic;
    std::optional<std::int64_t> category_id;
    std::int64_t position = 0;
    std::optional<std::int64_t> last_message_id;  // newest message at load time
    std::int64_t slowmode = 0;
    std::int64_t user_limit = 0;

    friend bool operator==(const Channel&, const Channel&) = default;
};

// One direct conversation of a user, as the starting view lists it.
struct DmSummary {
    std::int64_t channel_id = 0;
    std::int64_t user_id = 0;  // the other member; the user itself when alone in it
    std::optional<std::int64_t> last_message_id;
    bool archived = false;
    bool pinned = false;
    std::int64_t cleared_before = 0;
    // The other member's read position (0 when none) when both members share read
    // receipts; none otherwise and in a conversation with oneself.
    std::optional<std::int64_t> peer_read;

    friend bool operator==(const DmSummary&, const DmSummary&) = default;
};

// One relationship row of a user: the target and the stored kind.
struct RelationshipRow {
    std::int64_t target_id = 0;
    std::string kind;  // "friend", "outgoing", "incoming" or "blocked"

    friend bool operator==(const RelationshipRow&, const RelationshipRow&) = default;
};

namespace store {

// The column list every query that loads users selects, in the order read_user_row expects.
inline constexpr std::string_view kUserColumns =
    "id, username, display_name, avatar, status_text, is_owner, status, presence, created_at, "
    "timeout_until, bio, banner";

// The channel selection: nine columns in the order read_channel_row expects.
inline constexpr std::string_view kChannelSelect =
    "SELECT c.id, c.kind, c.name, c.topic, c.category_id, c.position,\n"
    "    (SELECT max(m.id) FROM messages m WHERE m.channel_id = c.id), c.slowmode, c.user_limit "
    "FROM channels c";

// Maps a row in the order of kUserColumns; a column of another type is a database error.
Result<UserRecord> read_user_row(const db::Stmt& row);
// Maps a row of the nine channel columns.
Result<Channel> read_channel_row(const db::Stmt& row);

// A user of any status (tombstones included); absent when no row has the id.
Result<std::optional<UserRecord>> load_user(db::Sql& c, std::int64_t id);
// All users with the given status text, ordered by username.
Result<std::vector<UserRecord>> list_users_by_status(db::Sql& c, std::string_view status);

// The storage in use: the sum of the sizes of all attachment rows, bound or not (0 without
// rows).
Result<std::int64_t> attachment_storage_bytes(db::Sql& c);

// All categories ordered by position, then id.
Result<std::vector<Category>> load_categories(db::Sql& c);
// All channels except DM channels, ordered by position, then id.
Result<std::vector<Channel>> load_channels(db::Sql& c);
// One channel of any kind by id; absent when there is none.
Result<std::optional<Channel>> load_channel(db::Sql& c, std::int64_t id);
// One role by id (from store::load_roles); absent when there is none.
Result<std::optional<Role>> load_role(db::Sql& c, std::int64_t id);

// The user's direct conversations: one row per other member, then the conversations in which
// the user is alone. Not sorted.
Result<std::vector<DmSummary>> load_dm_list(db::Sql& c, std::int64_t user_id);
// The user's read positions: channel id -> last read message id.
Result<std::map<std::int64_t, std::int64_t>> load_read_states(db::Sql& c, std::int64_t user_id);
// The user's unread mentions per channel (above the read position; every channel, also ones
// the user can no longer view).
Result<std::map<std::int64_t, std::int64_t>> load_mention_counts(db::Sql& c, std::int64_t user_id);
// The user's relationship rows, not sorted.
Result<std::vector<RelationshipRow>> load_relationships(db::Sql& c, std::int64_t user_id);

// Appends one audit row stamped with db::now_ms. A failure is logged (ERROR "failed to write
// audit log") and otherwise ignored: the caller's operation goes on as if it had succeeded.
void write_audit(db::Sql& c, std::int64_t actor_id, std::string_view action,
                 std::string_view target, std::string_view detail);

// The ids of the roles every new member gets (is_default=1).
Result<std::vector<std::int64_t>> default_role_ids(db::Sql& c);
// Gives the user each role; roles the user already holds are left as they are.
Result<void> add_user_roles(db::Sql& c, std::int64_t user_id,
                            const std::vector<std::int64_t>& role_ids);

// What deleting an account leaves to remove on disk.
struct DeletedAccount {
    std::optional<std::string> avatar;     // the image name the row held
    std::vector<std::string> attachments;  // ids of the deleted attachment rows
};
// Turns the user into a tombstone in one transaction: sessions, roles, relationships, read
// states and end-to-end keys go (with `delete_messages` also the messages and their
// attachments); the row keeps its id and loses its name, password, profile texts and owner
// flag. When the user is an owner and no other active owner remains, nothing changes and the
// answer is CONFLICT.
Result<DeletedAccount> delete_account(db::Sql& c, std::int64_t user_id, bool delete_messages);

// The user's read-receipt switch; true also when there is no such user.
Result<bool> read_receipts_enabled(db::Sql& c, std::int64_t user);

// Every role, highest position first, ties by id.
Result<std::vector<Role>> load_roles(db::Sql& c);
// The number of active owners.
Result<std::int64_t> count_active_owners(db::Sql& c);
// Inserts one invite stamped with db::now_ms; uses keeps its default 0. An existing code is
// a database error.
Result<void> insert_invite(db::Sql& c, std::string_view code,
                           std::optional<std::int64_t> created_by,
                           std::optional<std::int64_t> expires_at,
                           std::optional<std::int64_t> max_uses,
                           std::optional<std::int64_t> role_id, bool owner_setup);

// One user of any status by id, loaded in a unit of work of its own; absent when no row has
// the id. What a missing user means is the caller's decision.
boost::asio::awaitable<Result<std::optional<UserRecord>>> load_user_task(const db::Db& db,
                                                                         std::int64_t id);

}  // namespace store
}  // namespace kestrum
