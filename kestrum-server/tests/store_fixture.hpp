// The storage fixture: a real database file in a temp folder, SQL run directly, the sqlite3
// shell asked about the file, and the one builder of user rows every fixture uses. It stays
// apart from the state fixture because storage functions need only a connection: no server
// state, no io_context, no hub.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "storage/access.hpp"
#include "storage/db.hpp"
#include "storage/seed.hpp"
#include "test_util.hpp"

namespace kestrum::testing {

inline std::filesystem::path db_path(const TempDir& dir) {
    return dir / "kestrum.db";
}

// Opens (creating when missing) kestrum.db in the folder; fails the test on an error.
inline db::Opened open_db(const TempDir& dir) {
    auto opened = db::open(db_path(dir));
    if (!opened) {
        std::fprintf(stderr, "db::open failed: %s\n", opened.error().message.c_str());
        std::abort();
    }
    return std::move(*opened);
}

// A fresh database file, opened and migrated but not seeded, for tests that write every row
// themselves.
struct OpenedDb : ::testing::Test {
    TempDir dir;
    db::Opened opened = open_db(dir);
    db::Sql& c = opened.conn;
};

// Runs statements and fails the test on an error.
inline void exec_ok(db::Sql& c, const std::string& sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << c.error_text();
}

// Restores the system clock when a test ends.
struct ClockGuard {
    explicit ClockGuard(std::int64_t start) : now(start) {
        db::set_clock_for_testing([this] { return now; });
    }
    ~ClockGuard() { db::set_clock_for_testing({}); }
    std::int64_t now;
};

// Ids of the seeded content.
inline constexpr std::int64_t kAdminRole = 1;
inline constexpr std::int64_t kModeratorRole = 2;
inline constexpr std::int64_t kMemberRole = 3;
inline constexpr std::int64_t kGuestRole = 4;
inline constexpr std::int64_t kGeneralChannel = 1;  // text channel "allgemein"

// A user row as the tests write it; the password hash is "hash-" and the name.
struct NewUser {
    std::string name;
    std::int64_t role = kMemberRole;  // 0: no role
    std::string status = "active";
    bool owner = false;
};

// Writes the user and its role; returns the new id.
inline Result<std::int64_t> insert_user(db::Sql& c, const NewUser& u) {
    TRY(c.execute(
        "INSERT INTO users (username, password_hash, status, is_owner, created_at) VALUES (?1, "
        "'hash-' || ?1, ?2, ?3, 1)",
        u.name, u.status, u.owner));
    auto id = c.last_insert_rowid();
    if (u.role) {
        TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", id, u.role));
    }
    return id;
}

// The seeded database with row builders for the messaging tests: users with roles,
// direct-message channels, message rows written directly, and the access cache loaded from
// the file.
struct ChatDb {
    ChatDb() : pool(2) {
        auto opened = open_db(dir);
        const bool created = opened.created_new();
        db = db::Db(std::move(opened.conn), pool.get_executor());
        auto seeded = seed::seed(db, created);
        if (!seeded) std::abort();
    }
    ~ChatDb() {
        db.close();
        pool.join();
    }

    // Runs `f(Sql&)` on the connection; the result's error fails the test.
    template <class F>
    auto with(F&& f) {
        return db.with_connection([&](db::Sql& c) { return f(c); });
    }
    void exec(const std::string& sql) {
        auto r = db.with_connection([&](db::Sql& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << sql;
    }
    // The user's clear mark in a direct-message channel: messages up to `before` are hidden.
    void set_clear_mark(std::int64_t channel, std::int64_t user, std::int64_t before) {
        exec("UPDATE dm_members SET cleared_before=" + std::to_string(before) +
             " WHERE channel_id=" + std::to_string(channel) +
             " AND user_id=" + std::to_string(user));
    }
    // A user with the given status and role (0: none); returns the id.
    std::int64_t add_user(const std::string& name, std::int64_t role = kMemberRole,
                          const std::string& status = "active") {
        auto r = db.with_connection([&](db::Sql& c) {
            return insert_user(c, {.name = name, .role = role, .status = status});
        });
        if (!r) std::abort();
        return *r;
    }
    // A role "Leser" that may only read; returns its id.
    std::int64_t add_reader_role() {
        exec(
            "INSERT INTO roles (name, permissions, position, color, is_default) VALUES ('Leser', "
            "1, 5, '', 0)");
        return std::stoll(shell("SELECT max(id) FROM roles"));
    }
    // A direct-message channel of the given members (one member: a conversation with oneself).
    std::int64_t add_dm(std::int64_t a, std::int64_t b) {
        auto r = db.with_connection([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute("INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', 1)"));
            auto id = c.last_insert_rowid();
            TRY(c.execute("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2)", id, a));
            if (b != a) {
                TRY(c.execute("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2)", id,
                              b));
            }
            return id;
        });
        if (!r) std::abort();
        return *r;
    }
    std::int64_t add_text_channel(const std::string& name, std::int64_t slowmode = 0) {
        auto r = db.with_connection([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute(
                "INSERT INTO channels (kind, name, slowmode, created_at) VALUES ('text', ?1, ?2, "
                "1)",
                name, slowmode));
            return c.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }
    std::int64_t add_message(std::int64_t channel, std::int64_t author, const std::string& content,
                             std::optional<std::int64_t> reply_to = std::nullopt,
                             std::int64_t created_at = 1000) {
        auto r = db.with_connection([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute(
                "INSERT INTO messages (channel_id, author_id, content, reply_to, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                channel, author, content, reply_to, created_at));
            return c.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }
    AccessCache load_cache() {
        auto r = db.with_connection([](db::Sql& c) { return access::load_access_cache(c); });
        if (!r) std::abort();
        return std::move(*r);
    }
    std::string shell(const std::string& sql) { return sqlite_shell(db_path(dir), sql); }

    TempDir dir;  // first: outlives the handle
    boost::asio::thread_pool pool;
    db::Db db;
};

// Counts the statements a connection starts while it lives (trigger sub-statements excluded).
class StatementCounter {
  public:
    explicit StatementCounter(db::Sql& c) : c_(c.raw()) {
        sqlite3_trace_v2(c_, SQLITE_TRACE_STMT, &StatementCounter::on_trace, this);
    }
    ~StatementCounter() { sqlite3_trace_v2(c_, 0, nullptr, nullptr); }
    int count() const { return count_; }
    const std::vector<std::string>& texts() const { return texts_; }

  private:
    static int on_trace(unsigned, void* ctx, void*, void* x) {
        auto* self = static_cast<StatementCounter*>(ctx);
        std::string text = static_cast<const char*>(x);
        if (text.starts_with("--")) return 0;
        ++self->count_;
        self->texts_.push_back(std::move(text));
        return 0;
    }
    sqlite3* c_;
    int count_ = 0;
    std::vector<std::string> texts_;
};

}  // namespace kestrum::testing
