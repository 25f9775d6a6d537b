// Housekeeping passes on a real database file under the test clock: what goes and what stays,
// the purge in batches, the files removed with their rows, the log lines and the schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "state_fixture.hpp"
#include "storage/housekeeping.hpp"
#include "test_util.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using housekeeping::Inputs;
using housekeeping::Report;
using testing::s;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMinute = 60'000;
// Far enough from zero that the oldest time derived from it, 40 days back, is still positive (day
// 360 in milliseconds).
constexpr std::int64_t kNow = 400 * kDay;
// The first value is in milliseconds, the second in whole days. A second value of 0 switches the
// message purge off, while the 30 days of the first still end old sessions.
constexpr Inputs kNoRetention{30 * kDay, 0};
constexpr Inputs kThirtyDays{30 * kDay, 30};

// The callers pass characters that are lower-case hex digits, so the result has the shape of a
// real attachment id, for example 32 times 'a'.
std::string id_of(char c) {
    return std::string(32, c);
}

// Members are initialised in order: the base sets up the database, then the clock is fixed at
// kNow, and after that the user row is added. The helpers write rows directly by SQL so that a
// test can choose timestamps the normal code paths would not give.
struct Housekeeping : testing::TestState {
    testing::ClockGuard clock{kNow};
    std::int64_t user = add_user("anna");

    fs::path uploads() const { return dir.path() / "uploads"; }
    // Runs one pass to its end and hands back its report. The directory the pass works on has to
    // be the one uploads() names, since the tests create and look up their files there.
    Result<Report> pass(Inputs in) { return run(housekeeping::run_once(db, state->uploads(), in)); }
    // The number is pasted behind a 0 to form a one-byte blob literal, so it must be a single
    // digit: 2 gives X'02', which hex() prints as "02", while 10 would give an odd number of hex
    // digits and an SQL error.
    void session(int n, std::int64_t last_seen) {
        exec("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (X'0" +
             std::to_string(n) + "', " + s(user) + ", 0, " + s(last_seen) + ")");
    }
    // Expiry and maximum are passed as SQL text rather than numbers, so that "NULL" can stand for
    // no limit.
    void invite(const std::string& code, const std::string& expires, const std::string& max_uses,
                int uses, int owner_setup = 0) {
        exec(
            "INSERT INTO invites (code, created_at, expires_at, max_uses, uses, owner_setup) "
            "VALUES ('" +
            code + "', 0, " + expires + ", " + max_uses + ", " + std::to_string(uses) + ", " +
            std::to_string(owner_setup) + ")");
    }
    // An attachment row (bound when `message` is given) with its stored file.
    void attachment(const std::string& id, std::int64_t created_at, std::string message = "NULL") {
        // The message id is SQL text as well, with NULL for an unbound upload. The recorded size
        // of 1 matches the single byte written to the file below.
        exec(
            "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, "
            "mime, created_at) VALUES ('" +
            id + "', " + message + ", 1, " + s(user) + ", 'a.txt', 1, 'text/plain', " +
            s(created_at) + ")");
        testing::write_file(uploads() / id, "x");
    }
    std::string messages() { return query("SELECT content FROM messages ORDER BY id"); }
    // The sqlite3 shell's output without its final line break.
    std::string query(const std::string& sql) {
        std::string out = shell(sql);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST(Housekeeping, APassRemovesExactlyWhatHasExpired) {
    Housekeeping t;
    fs::create_directories(t.uploads());
    // The check on the remaining codes lists the whole table, so it has to start empty.
    t.exec("DELETE FROM invites");
    t.session(1, kNow - 31 * kDay);  // goes
    t.session(2, kNow - 29 * kDay);  // stays
    const std::string now = s(kNow);
    t.invite("EXPIRED", s(kNow - 1), "NULL", 0);                // goes
    t.invite("USEDUP", "NULL", "3", 3);                         // goes
    t.invite("ATNOW", now, "3", 2);                             // stays: not yet before now
    t.invite("OPEN", "NULL", "NULL", 50);                       // stays: no limit at all
    // This invite is both expired and used up (1 of 1), so the owner_setup flag is the one thing
    // that can keep it.
    t.invite("SETUP", s(kNow - 1), "1", 1, /*owner_setup=*/1);  // stays: the owner set-up one
    t.attachment(id_of('a'), kNow - 61 * kMinute);              // unbound, old: goes
    t.attachment(id_of('b'), kNow - 59 * kMinute);              // unbound, young: stays
    const auto old_msg =
        t.add_message(testing::kGeneralChannel, t.user, "alt", {}, kNow - 31 * kDay);
    const auto young_msg =
        t.add_message(testing::kGeneralChannel, t.user, "jung", {}, kNow - 29 * kDay);
    // Bound to a message, this attachment is not subject to the limit of about an hour that
    // removes unbound ones. It survives the first pass although it is 31 days old, and goes in the
    // second together with its message.
    t.attachment(id_of('c'), kNow - 31 * kDay, s(old_msg));    // goes with its message
    t.attachment(id_of('d'), kNow - 29 * kDay, s(young_msg));  // stays
    // Five rows more than the 10000 that a pass leaves in the audit log.
    t.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10005) "
        "INSERT INTO audit_log (ts, action) SELECT i, 'x' FROM n");
    // Read back instead of assumed, because the table may hold rows from the set-up. Of
    // consecutive ids the newest 10000 start at the maximum minus 9999: with a maximum of 10005
    // that is 6.
    const std::int64_t max_audit = std::stoll(t.query("SELECT max(id) FROM audit_log"));

    // Temporary uploads by their real modification time.
    const auto file_now = fs::file_time_type::clock::now();
    // File times come from the file system clock, which the test clock does not move, so these
    // ages count from the real present and not from kNow.
    const std::pair<std::string, fs::file_time_type> temps[] = {
        {"tmp-" + id_of('e'), file_now - std::chrono::hours(2)},     // goes
        {"tmp-" + id_of('f'), file_now - std::chrono::minutes(30)},  // stays
        {"tmp-" + id_of('9'), file_now + std::chrono::hours(5)},     // future: age 0, stays
        {"keep-" + id_of('8'), file_now - std::chrono::hours(5)},    // no "tmp-": stays
    };
    for (const auto& [name, when] : temps) {
        testing::write_file(t.uploads() / name, "x");
        fs::last_write_time(t.uploads() / name, when);
    }

    // Without retention no message goes.
    log::ScopedCapture cap;
    auto first = t.pass(kNoRetention);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->sessions, 1);
    EXPECT_EQ(first->invites, 2);
    // The report names uploads that had a row. The temporary file removed in the same pass is
    // checked on disk further down but is not counted here or in the log line.
    EXPECT_EQ(first->stale_uploads, std::vector<std::string>{id_of('a')});
    EXPECT_EQ(first->purged_messages, 0);
    EXPECT_EQ(t.query("SELECT hex(token_hash) FROM sessions"), "02");
    EXPECT_EQ(t.query("SELECT code FROM invites ORDER BY code"), "ATNOW\nOPEN\nSETUP");
    EXPECT_EQ(t.query("SELECT id FROM attachments ORDER BY id"),
              id_of('b') + "\n" + id_of('c') + "\n" + id_of('d'));
    EXPECT_EQ(t.messages(), "alt\njung");
    // The sqlite3 shell separates columns with '|', so count and lowest id are compared as one
    // string.
    EXPECT_EQ(t.query("SELECT count(*), min(id) FROM audit_log"), "10000|" + s(max_audit - 9999));
    EXPECT_FALSE(fs::exists(t.uploads() / id_of('a')));
    EXPECT_FALSE(fs::exists(t.uploads() / ("tmp-" + id_of('e'))));
    for (const char* kept :
         {"tmp-ffffffffffffffffffffffffffffffff", "tmp-99999999999999999999999999999999",
          "keep-88888888888888888888888888888888"}) {
        EXPECT_TRUE(fs::exists(t.uploads() / kept)) << kept;
    }
    auto logged = cap.find("housekeeping", "kestrum_server::maintenance");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    // Compared as an ordered list, so a reordered field fails the test as much as a wrong value.
    // The zero for purged messages is logged too.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : logged[0].fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"sessions", "1"},
                                                                        {"invites", "2"},
                                                                        {"stale_uploads", "1"},
                                                                        {"purged_messages", "0"}}));

    // With 30 days the 31-day-old message goes with its attachment row and file.
    auto second = t.pass(kThirtyDays);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->purged_messages, 1);
    EXPECT_EQ(second->purged_uploads, std::vector<std::string>{id_of('c')});
    EXPECT_EQ(t.messages(), "jung");
    EXPECT_EQ(t.query("SELECT id FROM attachments ORDER BY id"), id_of('b') + "\n" + id_of('d'));
    EXPECT_FALSE(fs::exists(t.uploads() / id_of('c')));
    EXPECT_TRUE(fs::exists(t.uploads() / id_of('d')));
    // The full-text index is separate from the messages table, and a row left in it would still be
    // found by a search.
    EXPECT_EQ(t.query("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alt'"), "0");

    // A pass that removes nothing logs nothing.
    auto third = t.pass(kThirtyDays);
    ASSERT_TRUE(third);
    // The capture has been running since before the first pass, so the two lines are those of the
    // first and second pass.
    EXPECT_EQ(cap.find("housekeeping", "kestrum_server::maintenance").size(), 2u);
}

TEST(Housekeeping, OldMessagesGoInBatchesUntilNoneIsLeft) {
    Housekeeping t;
    // Two full batches and a partial one: a purge that stopped after one batch, or that dropped
    // the remainder, would leave messages behind.
    const std::int64_t total = 2 * housekeeping::kPurgeBatch + 7;
    // Creation times start 40 days back and rise by one millisecond per row, which keeps them well
    // past the 30-day limit.
    t.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + s(total) +
           ") INSERT INTO messages (channel_id, author_id, content, created_at) SELECT 1, " +
           s(t.user) + ", 'alt ' || i, " + s(kNow - 40 * kDay) + " + i FROM n");
    t.add_message(testing::kGeneralChannel, t.user, "jung", {}, kNow - kDay);
    auto r = t.pass(kThirtyDays);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->purged_messages, total);
    EXPECT_EQ(t.messages(), "jung");
    EXPECT_EQ(t.query("PRAGMA integrity_check"), "ok");
}

TEST(Housekeeping, ScheduleKeepsItsGridAndOutlivesFailedPasses) {
    Housekeeping t;
    db::Db closed = t.db;
    closed.close();  // every pass fails with "Datenbank ist geschlossen"
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> dues;
    // Three waits end at once (as passes that fell behind would), the fourth is cancelled.
    housekeeping::WaitUntil wait =
        [&dues](std::chrono::steady_clock::time_point due) -> boost::asio::awaitable<bool> {
        dues.push_back(due);
        // The new entry is already counted, so calls one to three return true and the fourth
        // returns false, which ends the schedule.
        co_return dues.size() <= 3;
    };
    int reads = 0;
    auto inputs = [&reads] {
        ++reads;
        return kNoRetention;
    };
    log::ScopedCapture cap;
    t.run(housekeeping::run_housekeeping(closed, t.state->uploads(), inputs, start, wait));
    using std::chrono::seconds;
    // The first pass is due 60 seconds after the start and the following ones 3600 seconds apart:
    // 60, 3660, 7260, 10860. Because the waits here return at once, due times counted from the end
    // of a wait would differ from this grid.
    EXPECT_EQ(dues, (std::vector<std::chrono::steady_clock::time_point>{
                        start + seconds(60), start + seconds(3660), start + seconds(7260),
                        start + seconds(10860)}));
    // The inputs are fetched anew for each pass, after its wait, so the cancelled fourth wait
    // reads nothing.
    EXPECT_EQ(reads, 3);
    auto failed = cap.find("housekeeping failed", "kestrum_server::maintenance");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(log::field(failed[0], "error").value_or(""), "Internal: Datenbank ist geschlossen");
}

}  // namespace
}  // namespace kestrum
