/*
 * Maps SQLite rows to user, channel, category and role records, and writes invite and audit rows.
 * The user and channel loaders append a WHERE tail to a shared column list, run it on the caller's
 * connection and hand rows to a reader that picks columns by index, so a list and its reader must
 * change together. Errors travel up through TRY, and one bad row fails a whole load. The audit
 * writer differs: it drives SQLite itself and reports failure only to the log.
 */
#include "store.hpp"

#include <array>
#include <string>

#include "log.hpp"

namespace kestrum {

namespace {

// Indexed by the numeric value of UserStatus, so the order must follow the enum: Banned is 2 and
// gives "banned". Queries in this namespace compare users.status with the same texts.
constexpr std::array<std::string_view, 4> kStatusTexts = {"active", "pending", "banned", "deleted"};

}  // namespace

std::string_view user_status_text(UserStatus status) {
    return kStatusTexts[static_cast<std::size_t>(status)];
}

// The match is exact and case-sensitive: "pending" is found at index 1 and becomes Pending, while
// "Pending" gives nullopt.
std::optional<UserStatus> parse_user_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<UserStatus>(i);
    }
    return std::nullopt;
}

namespace store {

namespace {

constexpr std::string_view kTarget = "kestrum_server::store";

// The tail must start with a space, because the text before it ends in "users".
std::string user_select(std::string_view tail) {
    std::string sql = "SELECT ";
    sql += kUserColumns;
    sql += " FROM users";
    sql += tail;
    return sql;
}

// The tail may use the alias c, which kChannelSelect gives to the channels table.
std::string channel_select(std::string_view tail) {
    std::string sql(kChannelSelect);
    sql += tail;
    return sql;
}

}  // namespace

Result<UserRecord> read_user_row(const db::Stmt& row) {
    UserRecord u;
    u.id = TRY(row.int64(0));
    u.username = TRY(row.text(1));
    u.display_name = TRY(row.text(2));
    u.avatar = TRY(row.opt_text(3));
    u.status_text = TRY(row.text(4));
    u.is_owner = TRY(row.boolean(5));
    // Column 6 is the account state and has to parse; column 4, stored above in u.status_text, is
    // a different column and is kept as it is.
    auto status_text = TRY(row.text(6));
    auto status = parse_user_status(status_text);
    // An unknown text fails the row; otherwise the record would keep its default status, Active.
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
    // max() over no messages is NULL, so a channel without messages needs the optional read.
    ch.last_message_id = TRY(row.opt_int64(6));
    ch.slowmode = TRY(row.int64(7));
    ch.user_limit = TRY(row.int64(8));
    return ch;
}

Result<std::optional<UserRecord>> load_user(db::Sql& c, std::int64_t id) {
    auto row = TRY(c.query_row(user_select(" WHERE id=?1"), id));
    // A missing row is a success holding an empty optional; an error means the query or the
    // mapping failed.
    if (!row) return std::optional<UserRecord>{};
    return std::optional<UserRecord>{TRY(read_user_row(*row))};
}

Result<std::vector<UserRecord>> list_users_by_status(db::Sql& c, std::string_view status) {
    auto st = TRY(c.prepare(user_select(" WHERE status=?1 ORDER BY username")));
    TRY(st.bind_all(status));
    std::vector<UserRecord> out;
    while (TRY(st.step())) out.push_back(TRY(read_user_row(st)));
    return out;
}

Result<std::int64_t> attachment_storage_bytes(db::Sql& c) {
    // sum() over no rows is NULL, and coalesce turns that into 0 so that the plain int64 read
    // works.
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
    // DM channels are filtered out here only; load_channel finds them by id.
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
    // Starts null so that the finalize after a failed prepare is a harmless no-op.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, kSql.data(), static_cast<int>(kSql.size()), &st, nullptr) !=
        SQLITE_OK) {
        fail(sqlite3_errmsg(raw));
        sqlite3_finalize(st);
        return;
    }
    auto bind_text = [&](int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the views need not
        // outlive it.
        return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // The first failing bind leaves its code in rc and skips the remaining binds and the step.
    int rc = sqlite3_bind_int64(st, 1, db::now_ms());
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, actor_id);
    if (rc == SQLITE_OK) rc = bind_text(3, action);
    if (rc == SQLITE_OK) rc = bind_text(4, target);
    if (rc == SQLITE_OK) rc = bind_text(5, detail);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    // A finished INSERT steps to SQLITE_DONE, so this one test catches bind and step failures
    // alike. The message is read before the finalize, as later calls on the connection may replace
    // it.
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(raw));
    sqlite3_finalize(st);
}

}  // namespace store

namespace db {

Result<std::vector<Role>> load_roles(Sql& c) {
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

Result<std::int64_t> count_active_owners(Sql& c) {
    // Owners in another state, such as banned, are not counted.
    auto row = TRY(c.query_row("SELECT count(*) FROM users WHERE is_owner=1 AND status='active'"));
    if (!row) return std::int64_t{0};
    return row->int64(0);
}

Result<void> insert_invite(Sql& c, std::string_view code, std::optional<std::int64_t> created_by,
                           std::optional<std::int64_t> expires_at,
                           std::optional<std::int64_t> max_uses,
                           std::optional<std::int64_t> role_id, bool owner_setup) {
    // Arguments are matched to ?1 to ?7 by position, with the creation time third, between
    // created_by and expires_at.
    TRY(c.execute(
        "INSERT INTO invites (code, created_by, created_at, expires_at, max_uses, role_id, "
        "owner_setup)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        code, created_by, now_ms(), expires_at, max_uses, role_id, owner_setup));
    return {};
}

}  // namespace db
}  // namespace kestrum
