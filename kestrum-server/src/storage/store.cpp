/*
 * Reads users, roles, categories, channels, conversations and per-user rows over a connection and
 * turns them into plain records. The list loaders prepare a statement, step through it and map
 * columns by position, so a select list and the code reading it must change together; users and
 * channels each share one column list and one row reader. TRY hands the first database failure to
 * the caller, so a list is returned complete or not at all. The audit writer differs: it drives
 * SQLite itself and logs a failure instead of returning it. Functions that take a connection open
 * no transaction themselves, so writes that must succeed together need one from the caller.
 */
#include "storage/store.hpp"

#include <array>
#include <string>

#include "core/log.hpp"

namespace kestrum {

namespace {

// The order must match the enumerators of UserStatus, because both conversions below use the array
// index as the enum value: Banned is 2 and finds "banned". A new status needs its text at the same
// position here.
constexpr std::array<std::string_view, 4> kStatusTexts = {"active", "pending", "banned", "deleted"};

}  // namespace

// The value indexes the array unchecked, so it must be one of the declared enumerators and not a
// number cast from elsewhere.
std::string_view user_status_text(UserStatus status) {
    return kStatusTexts[static_cast<std::size_t>(status)];
}

// The match is exact, including case: "banned" is found at index 2 and becomes Banned, while
// "Banned" or an empty text gives nullopt. read_user_row relies on that to reject a row whose
// status it does not know.
std::optional<UserStatus> parse_user_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<UserStatus>(i);
    }
    return std::nullopt;
}

namespace store {

namespace {

constexpr std::string_view kTarget = "kestrum_server::store";

// The tail is appended directly after the table name, so it has to begin with a space, as in "
// WHERE id=?1".
std::string user_select(std::string_view tail) {
    std::string sql = "SELECT ";
    sql += kUserColumns;
    sql += " FROM users";
    sql += tail;
    return sql;
}

// The shared selection names the channels table c and has a subquery on messages, so tails qualify
// their columns, as in c.id, and begin with a space.
std::string channel_select(std::string_view tail) {
    std::string sql(kChannelSelect);
    sql += tail;
    return sql;
}

// The conversations of ?1: the first half gives one row per other member with the user's own
// flags; the second half adds the conversations that have the user as their only member.
constexpr std::string_view kDmListSql =
    "SELECT x.channel_id, y.user_id, (SELECT max(m.id) FROM messages m WHERE m.channel_id = "
    "x.channel_id),\n"
    "                x.archived, x.pinned, x.cleared_before,\n"
    "                CASE WHEN ux.read_receipts = 1 AND uy.read_receipts = 1\n"
    "                     THEN coalesce((SELECT rs.last_read_id FROM read_states rs WHERE "
    "rs.user_id = y.user_id AND rs.channel_id = x.channel_id), 0) END\n"
    "         FROM dm_members x JOIN dm_members y ON x.channel_id = y.channel_id AND y.user_id "
    "!= x.user_id\n"
    "         JOIN users ux ON ux.id = x.user_id JOIN users uy ON uy.id = y.user_id\n"
    "         WHERE x.user_id = ?1\n"
    "         UNION ALL\n"
    "         SELECT d.channel_id, ?1, (SELECT max(m.id) FROM messages m WHERE m.channel_id = "
    "d.channel_id),\n"
    "                d.archived, d.pinned, d.cleared_before, NULL\n"
    "         FROM dm_members d\n"
    "         WHERE d.user_id = ?1 AND d.channel_id IN (SELECT channel_id FROM dm_members GROUP "
    "BY channel_id HAVING count(*) = 1)";
// Pins the exact length of the query text: an edit that changes its length, even by one space,
// stops the build until this number is changed too.
static_assert(kDmListSql.size() == 928);

// A mention counts while its message lies above the read position of its channel.
constexpr std::string_view kMentionCountsSql =
    "SELECT mn.channel_id, count(*) FROM mentions mn\n"
    "         LEFT JOIN read_states rs ON rs.user_id = mn.user_id AND rs.channel_id = "
    "mn.channel_id\n"
    "         WHERE mn.user_id = ?1 AND mn.message_id > coalesce(rs.last_read_id, 0)\n"
    "         GROUP BY mn.channel_id";

// The query must take the user id as its only parameter and yield two integers per row, key first.
// If a key came twice, the later row would overwrite the earlier one, so callers pass queries with
// one row per channel.
Result<std::map<std::int64_t, std::int64_t>> load_pairs(db::Sql& c, std::string_view sql,
                                                        std::int64_t user_id) {
    auto st = TRY(c.prepare(sql));
    TRY(st.bind_all(user_id));
    std::map<std::int64_t, std::int64_t> out;
    while (TRY(st.step())) out[TRY(st.int64(0))] = TRY(st.int64(1));
    return out;
}

}  // namespace

// For user 5, a conversation with user 7 yields one row with user_id 7. One with users 7 and 9
// yields two rows with the same channel_id, so channel_id alone does not identify an entry. A
// conversation holding only user 5 comes from the second half of the query, with user_id 5.
Result<std::vector<DmSummary>> load_dm_list(db::Sql& c, std::int64_t user_id) {
    auto st = TRY(c.prepare(kDmListSql));
    TRY(st.bind_all(user_id));
    std::vector<DmSummary> out;
    while (TRY(st.step())) {
        DmSummary d;
        d.channel_id = TRY(st.int64(0));
        d.user_id = TRY(st.int64(1));
        // Optional because max() over a conversation without messages is NULL.
        d.last_message_id = TRY(st.opt_int64(2));
        d.archived = TRY(st.int64(3)) != 0;
        d.pinned = TRY(st.int64(4)) != 0;
        d.cleared_before = TRY(st.int64(5));
        // The CASE has no ELSE, so the column is NULL as soon as either member has receipts off.
        // That differs from 0, which means both share receipts but the other member has no read
        // position yet.
        d.peer_read = TRY(st.opt_int64(6));
        out.push_back(d);
    }
    return out;
}

// A channel without a stored read position has no entry in the map.
Result<std::map<std::int64_t, std::int64_t>> load_read_states(db::Sql& c, std::int64_t user_id) {
    return load_pairs(c, "SELECT channel_id, last_read_id FROM read_states WHERE user_id=?1",
                      user_id);
}

// With a read position of 40 and mentions in messages 38, 41 and 45, the channel counts 2. Without
// a read position the threshold is 0. Channels with no unread mention have no entry, because GROUP
// BY produces no row for them.
Result<std::map<std::int64_t, std::int64_t>> load_mention_counts(db::Sql& c, std::int64_t user_id) {
    return load_pairs(c, kMentionCountsSql, user_id);
}

// Only rows stored under this user are read; a row that merely names the user as target is not
// included.
Result<std::vector<RelationshipRow>> load_relationships(db::Sql& c, std::int64_t user_id) {
    auto st = TRY(c.prepare("SELECT target_id, kind FROM relationships WHERE user_id=?1"));
    TRY(st.bind_all(user_id));
    std::vector<RelationshipRow> out;
    while (TRY(st.step())) {
        RelationshipRow r;
        r.target_id = TRY(st.int64(0));
        r.kind = TRY(st.text(1));
        out.push_back(std::move(r));
    }
    return out;
}

// The indexes follow kUserColumns, so inserting a column in the middle of that list shifts every
// later index here.
Result<UserRecord> read_user_row(const db::Stmt& row) {
    UserRecord u;
    u.id = TRY(row.int64(0));
    u.username = TRY(row.text(1));
    u.display_name = TRY(row.text(2));
    u.avatar = TRY(row.opt_text(3));
    u.status_text = TRY(row.text(4));
    u.is_owner = TRY(row.boolean(5));
    auto status_text = TRY(row.text(6));
    auto status = parse_user_status(status_text);
    // An unknown status is an error rather than a default, so an account is not taken for Active
    // by accident. In list_users_by_status one such row fails the whole list.
    if (!status) {
        return std::unexpected(error::from_db_error("unknown user status '" + status_text + "'"));
    }
    u.status = *status;
    u.presence = TRY(row.text(7));
    u.created_at = TRY(row.int64(8));
    u.timeout_until = TRY(row.opt_int64(9));
    u.bio = TRY(row.text(10));
    u.banner = TRY(row.text(11));
    return u;
}

Result<Channel> read_channel_row(const db::Stmt& row) {
    Channel ch;
    ch.id = TRY(row.int64(0));
    ch.kind = TRY(row.text(1));
    ch.name = TRY(row.text(2));
    ch.topic = TRY(row.text(3));
    ch.category_id = TRY(row.opt_int64(4));
    ch.position = TRY(row.int64(5));
    // Filled by the subquery for the newest message, hence empty for a channel without messages.
    ch.last_message_id = TRY(row.opt_int64(6));
    ch.slowmode = TRY(row.int64(7));
    ch.user_limit = TRY(row.int64(8));
    return ch;
}

// The two layers answer different questions: the Result carries a database failure, the inner
// optional says whether the row exists.
Result<std::optional<UserRecord>> load_user(db::Sql& c, std::int64_t id) {
    auto row = TRY(c.query_row(user_select(" WHERE id=?1"), id));
    if (!row) return std::optional<UserRecord>{};
    return std::optional<UserRecord>{TRY(read_user_row(*row))};
}

// The text goes to SQL unparsed, so a status that no row has gives an empty list, not an error.
Result<std::vector<UserRecord>> list_users_by_status(db::Sql& c, std::string_view status) {
    auto st = TRY(c.prepare(user_select(" WHERE status=?1 ORDER BY username")));
    TRY(st.bind_all(status));
    std::vector<UserRecord> out;
    while (TRY(st.step())) out.push_back(TRY(read_user_row(st)));
    return out;
}

Result<std::int64_t> attachment_storage_bytes(db::Sql& c) {
    // sum() over no rows is NULL, which coalesce turns into 0 so that the integer read below
    // succeeds.
    auto row = TRY(c.query_row("SELECT coalesce(sum(size), 0) FROM attachments"));
    if (!row) return std::int64_t{0};
    return TRY(row->int64(0));
}

Result<std::vector<Category>> load_categories(db::Sql& c) {
    auto st = TRY(c.prepare("SELECT id, name, position FROM categories ORDER BY position, id"));
    std::vector<Category> out;
    while (TRY(st.step())) {
        Category cat;
        cat.id = TRY(st.int64(0));
        cat.name = TRY(st.text(1));
        cat.position = TRY(st.int64(2));
        out.push_back(std::move(cat));
    }
    return out;
}

Result<std::vector<Channel>> load_channels(db::Sql& c) {
    auto st = TRY(c.prepare(channel_select(" WHERE c.kind != 'dm' ORDER BY c.position, c.id")));
    std::vector<Channel> out;
    while (TRY(st.step())) out.push_back(TRY(read_channel_row(st)));
    return out;
}

Result<std::optional<Channel>> load_channel(db::Sql& c, std::int64_t id) {
    auto row = TRY(c.query_row(channel_select(" WHERE c.id=?1"), id));
    if (!row) return std::optional<Channel>{};
    return std::optional<Channel>{TRY(read_channel_row(*row))};
}

Result<std::vector<std::int64_t>> default_role_ids(db::Sql& c) {
    auto st = TRY(c.prepare("SELECT id FROM roles WHERE is_default=1"));
    std::vector<std::int64_t> out;
    while (TRY(st.step())) out.push_back(TRY(st.int64(0)));
    return out;
}

// Stops at the first failing insert and leaves the earlier ones in place unless the caller's
// transaction rolls them back. OR IGNORE skips a duplicate but does not hide a foreign key
// violation.
Result<void> add_user_roles(db::Sql& c, std::int64_t user_id,
                            const std::vector<std::int64_t>& role_ids) {
    for (std::int64_t role : role_ids) {
        TRY(c.execute("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?1, ?2)",
                      user_id, role));
    }
    return {};
}

void write_audit(db::Sql& c, std::int64_t actor_id, std::string_view action,
                 std::string_view target, std::string_view detail) {
    // Driven through SQLite directly so that a failure is logged once, with SQLite's own text,
    // instead of also passing through the generic database error path.
    static constexpr std::string_view kSql =
        "INSERT INTO audit_log (ts, actor_id, action, target, detail) VALUES (?1, ?2, ?3, ?4, ?5)";
    sqlite3* raw = c.raw();
    auto fail = [&](std::string_view text) {
        log::error(kTarget, "failed to write audit log", {{"error", text}});
    };
    if (!raw) {
        fail("no connection");
        return;
    }
    sqlite3_stmt* st = nullptr;
    // The length is passed explicitly, so SQLite does not have to search for a terminator.
    if (sqlite3_prepare_v2(raw, kSql.data(), static_cast<int>(kSql.size()), &st, nullptr) !=
        SQLITE_OK) {
        fail(sqlite3_errmsg(raw));
        sqlite3_finalize(st);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the view need not outlive
    // this call.
    auto bind_text = [&](int i, std::string_view v) {
        // A null pointer would bind NULL and break the NOT NULL columns; empty stays ''.
        return sqlite3_bind_text(st, i, v.data() ? v.data() : "", static_cast<int>(v.size()),
                                 SQLITE_TRANSIENT);
    };
    // Each later step runs only while rc is still SQLITE_OK, so the first failure skips the rest
    // and its code reaches the check below. An INSERT that succeeds ends with SQLITE_DONE, which
    // is why that is the only value accepted there.
    int rc = sqlite3_bind_int64(st, 1, db::now_ms());
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, actor_id);
    if (rc == SQLITE_OK) rc = bind_text(3, action);
    if (rc == SQLITE_OK) rc = bind_text(4, target);
    if (rc == SQLITE_OK) rc = bind_text(5, detail);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    // The message is read before the statement is finalized, since a later SQLite call on the
    // connection may replace it.
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(raw));
    sqlite3_finalize(st);
}

// Loads all roles and searches them, so the cost grows with the number of roles; callers needing
// several should use load_roles once.
Result<std::optional<Role>> load_role(db::Sql& c, std::int64_t id) {
    auto roles = TRY(store::load_roles(c));
    for (auto& r : roles) {
        if (r.id == id) return std::optional<Role>(std::move(r));
    }
    return std::optional<Role>{};
}

Result<bool> read_receipts_enabled(db::Sql& c, std::int64_t user) {
    auto row = TRY(c.query_row("SELECT read_receipts FROM users WHERE id=?1", user));
    if (!row) return true;
    return TRY(row->int64(0)) != 0;
}

Result<std::vector<Role>> load_roles(db::Sql& c) {
    // Roles 1 and 3 at position 5 and role 2 at position 9 come back as 2, 1, 3.
    auto st =
        TRY(c.prepare("SELECT id, name, permissions, position, color, is_default FROM roles "
                      "ORDER BY position DESC, id"));
    std::vector<Role> out;
    while (TRY(st.step())) {
        Role r;
        r.id = TRY(st.int64(0));
        r.name = TRY(st.text(1));
        r.permissions = TRY(st.int64(2));
        r.position = TRY(st.int64(3));
        r.color = TRY(st.text(4));
        r.is_default = TRY(st.boolean(5));
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::int64_t> count_active_owners(db::Sql& c) {
    // Both conditions matter: an owner whose status is pending or banned is not counted.
    auto row = TRY(c.query_row("SELECT count(*) FROM users WHERE is_owner=1 AND status='active'"));
    if (!row) return std::int64_t{0};
    return row->int64(0);
}

Result<void> insert_invite(db::Sql& c, std::string_view code,
                           std::optional<std::int64_t> created_by,
                           std::optional<std::int64_t> expires_at,
                           std::optional<std::int64_t> max_uses,
                           std::optional<std::int64_t> role_id, bool owner_setup) {
    // The values are bound by position, and four of them share one optional integer type, so
    // swapping two would still compile.
    TRY(c.execute(
        "INSERT INTO invites (code, created_by, created_at, expires_at, max_uses, role_id, "
        "owner_setup)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        code, created_by, db::now_ms(), expires_at, max_uses, role_id, owner_setup));
    return {};
}

boost::asio::awaitable<Result<std::optional<UserRecord>>> load_user_task(const db::Db& db,
                                                                         std::int64_t id) {
    // The id is captured by value and so does not depend on the caller's variable across the
    // suspension, whereas db is a reference and must stay alive until the awaited call finishes.
    co_return co_await call(db, [id](db::Sql& c) { return store::load_user(c, id); });
}

}  // namespace store
}  // namespace kestrum
