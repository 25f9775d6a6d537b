// The records that many operations load (users, roles, categories, channels), the row readers
// that map query rows onto them, the shared loaders, and the audit log writer. Everything here
// runs on a connection inside a unit of work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"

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

// Appends one audit row stamped with db::now_ms. A failure is logged (ERROR "failed to write
// audit log") and otherwise ignored: the caller's operation goes on as if it had succeeded.
void write_audit(db::Sql& c, std::int64_t actor_id, std::string_view action,
                 std::string_view target, std::string_view detail);

}  // namespace store

namespace db {

// Every role, highest position first, ties by id.
Result<std::vector<Role>> load_roles(Sql& c);
// The number of active owners.
Result<std::int64_t> count_active_owners(Sql& c);
// Inserts one invite stamped with db::now_ms; uses keeps its default 0. An existing code is
// a database error.
Result<void> insert_invite(Sql& c, std::string_view code, std::optional<std::int64_t> created_by,
                           std::optional<std::int64_t> expires_at,
                           std::optional<std::int64_t> max_uses,
                           std::optional<std::int64_t> role_id, bool owner_setup);

}  // namespace db
}  // namespace kestrum
