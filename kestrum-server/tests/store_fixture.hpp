// Helpers for tests that work on a real database file: opening it in a temp folder, running
// SQL directly, and asking the sqlite3 shell about the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/db.hpp"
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

}  // namespace kestrum::testing
