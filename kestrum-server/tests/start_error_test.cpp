// A start on a database that cannot be opened: the start error names the cause in SQLite's words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "core/config.hpp"
#include "net_helpers.hpp"
#include "server.hpp"
#include "server_fixture.hpp"
#include "storage/db.hpp"
#include "test_util.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The full error text is this prefix followed directly by SQLite's message; both tests build their
// expectation from it.
constexpr std::string_view kPrefix = "Datenbank konnte nicht geöffnet werden: ";

// Used both as an in-process config and, written as TOML, by the real program. The port is picked
// at each call, and STUN and TURN are off, so neither media service is asked for.
config::Config loopback_config() {
    auto c = config::default_config();
    c.bind = "127.0.0.1";
    c.port = testing::free_loopback_port();
    c.media.stun_enabled = false;
    c.media.turn_enabled = false;
    return c;
}

struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // makes the data folder's kestrum.db
    const char* cause;                             // SQLite's own text
    bool untouched;                                // the file stays byte for byte
};

// The headless test takes entry 0 and expects its cause, so the garbage case must stay first.
const Case kCases[] = {
    {"garbage",
     [](const fs::path& file) {
         // The file must have content, because SQLite treats an empty file as a new database. This
         // one has 26 + 4096 = 4122 bytes and lacks the SQLite header.
         testing::write_file(file, "Dies ist keine Datenbank.\n" + std::string(4096, '#'));
     },
     "file is not a database", true},
    {"failed migration",
     [](const fs::path& file) {
         // Version 0, yet a table of the first migration is already there.
         testing::sqlite_shell(file, "CREATE TABLE users (id INTEGER PRIMARY KEY);");
     },
     "table users already exists", false},
    {"read-only",
     [](const fs::path& file) {
         // A valid database has to exist before the write permission goes, so that opening gets as
         // far as the first write.
         testing::sqlite_shell(file, "CREATE TABLE t (v);");
         fs::permissions(file, fs::perms::owner_read);
     },
     "attempt to write a readonly database", true},
};

bool writable_anyway(const Case& k, const fs::path& file) {
    // Root may write a file without write permission.
    return std::string_view(k.what) == "read-only" && ::access(file.c_str(), W_OK) == 0;
}

TEST(StartError, DatabaseOpenFailureNamesTheCause) {
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const auto file = dir / "kestrum.db";
        k.prepare(file);
        // Needs the prepared file, since access() looks at its actual permissions.
        if (writable_anyway(k, file)) continue;
        // Taken after prepare and before the start, so a difference later can only come from the
        // start attempt.
        const std::string before = testing::read_file(file);
        asio::thread_pool pool(2);  // outlives the runtime's threads, which post to it
        testing::Runtime rt;
        auto cfg = loopback_config();
        auto started = rt.await(start_server(cfg, dir.path(), {rt.executor(), pool.get_executor()}),
                                std::chrono::seconds(10));
        // Waits for the pool's remaining work before the file is read again below.
        pool.join();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, StartError::Kind::Database);
        EXPECT_EQ(started.error().text, std::string(kPrefix) + k.cause);
        // The failed migration is left out of the byte comparison; there only the error is
        // checked.
        if (k.untouched) {
            // Compares inside EXPECT_TRUE so that a failure does not print thousands of bytes.
            EXPECT_TRUE(testing::read_file(file) == before);
        }
    }
}

TEST(StartError, HeadlessProgramPrintsTheCause) {
    TempDir dir;
    testing::write_file(dir / "server.toml", config::write_toml(loopback_config()));
    kCases[0].prepare(dir / "kestrum.db");
    // Joins stderr to stdout and appends the exit status as text, so one string carries both the
    // message and the code. The single quotes keep paths with spaces whole.
    const std::string out = testing::run_command(std::string("'") + QUENDRA_SERVER_BINARY + "' '" +
                                                 dir.path().string() + "' 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find(std::string(kPrefix) + "file is not a database"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrum
