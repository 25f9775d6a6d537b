/*
 * Exercises the SQLite layer: units of work run on shared connections, the statement and
 * transaction wrappers, the clock and random helpers, and the schema with its migrations.
 * Concurrency tests build a Db from a connection and a thread pool, spawn coroutines on an
 * io_context and collect the answers through futures; run() drives that on the calling thread,
 * while the batch tests keep a second thread inside io.run(). To get a predictable batch they
 * first occupy the connection with hold_until_waiting, which lets go once the expected number of
 * units is queued. Stored data is largely checked past the wrappers, through value() on SQLite's C
 * API or through shell() on the file. Migration tests start from files that build_fixture brings
 * to an older version and fills with matching rows.
 */
#include "storage/db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_util.hpp"

namespace kestrum::db {
namespace {

using testing::TempDir;

// Runs an awaitable to its end on the tests' own io_context and returns its value. The context
// outlives every test: a pool thread may still be inside its post() to it when the awaitable ends.
template <class T>
T run(asio::awaitable<T> aw) {
    // Being a static inside a template, there is one context per result type T. Calls with the
    // same T reuse it, so they must not overlap.
    static asio::io_context io;
    // run() leaves the context stopped once it is out of work. Without the restart, a second call
    // with the same T would return from io.run() at once and then block in fut.get() for good.
    io.restart();
    // The spawned coroutine counts as outstanding work even while it is suspended on a pool
    // thread, so io.run() returns after the awaitable has ended and the future is ready. An
    // exception that escapes the awaitable is rethrown by get().
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

// Opens a bare connection without the migrations and settings that open() applies, for tests that
// bring their own tables. NOMUTEX switches off SQLite's own lock on the connection, so whoever
// uses it from several threads has to serialise the calls, which is just what the Db tests check.
Sql open_plain(const TempDir& dir) {
    auto c = Sql::open_raw(dir / "kestrum.db",
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // EXPECT records a failed open but does not stop the test, as ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// ---- db::call ----

TEST(DbCall, UnitsNeverOverlap) {
    TempDir dir;
    // Four threads, so that units could really run side by side if Db did not keep them apart. The
    // pool is declared before db and so destroyed after it, because db holds its executor.
    asio::thread_pool pool(4);
    Db db(open_plain(dir), pool.get_executor());
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));

    // Each unit reads, yields the CPU, then writes back: interleaving would lose increments
    // and show more than one unit inside at a time.
    std::atomic<int> inside{0};
    // Highest number of units seen inside at the same moment; 1 at the end means there was no
    // overlap.
    std::atomic<int> max_inside{0};
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("INSERT INTO t VALUES (0)"); }));
    // The counter starts at 0 and each call adds 1, so any lost update leaves the total below 40.
    constexpr int kCalls = 40;
    asio::io_context io;
    std::vector<std::future<Result<void>>> futs;
    for (int i = 0; i < kCalls; ++i) {
        futs.push_back(asio::co_spawn(
            io,
            call(db,
                 [&](Sql& c) -> Result<void> {
                     // The pre-increment counts this unit too, so a unit that is alone gets 1.
                     int now = ++inside;
                     int seen = max_inside.load();
                     // Raises the maximum without a lock. A failed exchange reloads `seen`, and
                     // the loop ends once `now` is no longer larger. With the maximum at 1 and now
                     // = 2, the exchange stores 2; if another thread stored 3 first, seen becomes
                     // 3 and the loop stops.
                     while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                     }
                     auto row = TRY(c.query_row("SELECT v FROM t"));
                     auto v = TRY(row->int64(0));
                     std::this_thread::yield();
                     // Widens the gap between read and write, so that overlapping units would very
                     // likely read the same value and overwrite each other's result.
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                     TRY(c.execute("UPDATE t SET v = ?1", v + 1));
                     // Must come last, after the write, or a second unit could enter while the
                     // first still works and the count would miss it.
                     --inside;
                     return {};
                 }),
            asio::use_future));
    }
    // The calls are merely queued until here. run() returns when all the coroutines have ended, so
    // the lambdas may refer to locals of the test and the futures below are ready.
    io.run();
    for (auto& f : futs) EXPECT_TRUE(f.get().has_value());
    EXPECT_EQ(max_inside.load(), 1);
    auto total = db.with_connection([](Sql& c) -> Result<std::int64_t> {
        auto row = TRY(c.query_row("SELECT v FROM t"));
        return row->int64(0);
    });
    // This is the second, independent proof: max_inside watches the overlap itself, the stored
    // total shows its effect on the data.
    EXPECT_EQ(total, kCalls);
}

// An exception inside a unit has to stay inside the call: the caller gets the generic internal
// error, the log gets the exception's text, and the connection goes back without an open
// transaction.
TEST(DbCall, ThrowingUnitIsLoggedOnceAndRolledBack) {
    TempDir dir;
    asio::thread_pool pool(2);
    Db db(open_plain(dir), pool.get_executor());
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));
    // Installed after the table is created and before the call, so it collects what the two calls
    // below log.
    log::ScopedCapture cap;

    auto r = run(call(db, [](Sql& c) -> Result<int> {
        auto tx = TRY(Transaction::begin(c));
        TRY(c.execute("INSERT INTO t VALUES (1)"));
        // Unwinding destroys `tx`, whose destructor rolls the insert back before the next unit
        // gets the connection.
        throw std::runtime_error("boom");
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    auto events = cap.find("database task panicked", "kestrum_server::db");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    // The exception's own text is found in the log event, while the returned error equals the
    // plain internal one and so does not carry it.
    EXPECT_EQ(log::field(events[0], "error"), "boom");

    // The handle stays usable and the failed unit's transaction is gone.
    auto next = run(call(db, [](Sql& c) -> Result<std::int64_t> {
        // Checked apart from the row count: an open transaction on this same connection would
        // block later units from beginning their own, whatever the count says.
        if (c.in_transaction()) return std::unexpected(error::internal());
        auto row = TRY(c.query_row("SELECT count(*) FROM t"));
        return row->int64(0);
    }));
    // The connection sees its own uncommitted rows, so a transaction left open would give 1 here.
    // Zero means that it was rolled back.
    EXPECT_EQ(next, 0);
    // Still one event over both calls: the successful second unit logged no panic.
    EXPECT_EQ(cap.find("database task panicked").size(), 1u);
}

// A closed database must refuse work with an error and leave the unit's code untouched, so a
// caller may safely hold references that the unit would have used.
TEST(DbCall, ClosedHandleAnswersWithoutRunningTheUnit) {
    TempDir dir;
    asio::thread_pool pool(1);
    Db db(open_plain(dir), pool.get_executor());
    // A copy shares the connection state with its source. The test closes one and uses the other,
    // which shows that close() affects both handles.
    Db copy = db;
    EXPECT_TRUE(copy.is_open());
    db.close();
    EXPECT_FALSE(copy.is_open());
    log::ScopedCapture cap;
    bool ran = false;
    auto r = run(call(copy, [&](Sql&) -> Result<int> {
        ran = true;
        return 1;
    }));
    EXPECT_FALSE(ran);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::make(ErrorKind::Internal, "Datenbank ist geschlossen"));
    // Work on a closed handle is an ordinary answer to the caller, not a fault, so nothing at all
    // is logged.
    EXPECT_TRUE(cap.sink().events().empty());
    copy.close();  // a second close does nothing
}

// An error that a unit returns is part of its normal result. It reaches the caller with its kind
// and message intact and, unlike a thrown exception, is not reported as a panic.
TEST(DbCall, ReturnedErrorPassesThroughUnchanged) {
    TempDir dir;
    asio::thread_pool pool(1);
    Db db(open_plain(dir), pool.get_executor());
    log::ScopedCapture cap;
    auto r = run(
        call(db, [](Sql&) -> Result<void> { return std::unexpected(error::not_found("Kanal")); }));
    EXPECT_EQ(r, std::unexpected(error::not_found("Kanal")));
    EXPECT_TRUE(cap.find("database task panicked").empty());
}

// ---- statements, reads and transactions ----

// Any one value of the first column of the first row as text ("NULL" for NULL), straight
// through SQLite's own API so the tests do not depend on the readers they check.
std::string value(Sql& c, const std::string& sql) {
    // Stays null when preparation fails, so the early return below has nothing to finalize.
    sqlite3_stmt* s = nullptr;
    // The length -1 makes SQLite read up to the terminating zero, and just the first statement of
    // the text is compiled. A failure marks the test as failed and returns a marker, so the
    // comparison in the caller fails with readable output.
    if (sqlite3_prepare_v2(c.raw(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(c.raw());
        return "<error>";
    }
    // Lets callers tell a query without rows from one that returned an empty string or NULL.
    std::string out = "<no row>";
    if (sqlite3_step(s) == SQLITE_ROW) {
        // The type is read before the text, because sqlite3_column_text may convert the value in
        // place. For NULL it returns a null pointer, from which a std::string must not be built.
        out = sqlite3_column_type(s, 0) == SQLITE_NULL
                  ? "NULL"
                  : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    // Finalizing comes after the copy into `out`, since the text belongs to the statement.
    // Skipping it would keep the statement, and with it a read transaction, open on the connection
    // under test.
    sqlite3_finalize(s);
    return out;
}

// Output of the real sqlite3 shell for one statement on `file`.
std::string shell(const std::filesystem::path& file, const std::string& sql) {
    // The shell ends its output with a newline; trimming it lets tests compare with the bare
    // value. A statement that prints nothing gives an empty string.
    auto out = testing::sqlite_shell(file, sql);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---- grouped units and the read-only connection ----

// A server-style file (WAL, full schema) with a table t of unique values.
Db open_wal(const TempDir& dir, asio::thread_pool& pool) {
    // Goes through the real open(), so the connection has WAL mode and the full schema. The UNIQUE
    // column gives tests a simple way to make one write fail: insert a value twice.
    auto opened = open(dir / "kestrum.db");
    EXPECT_TRUE(opened.has_value());
    // The connection moves into the Db, which owns it from here on; `opened` is left with a
    // moved-from one.
    Db db(std::move(opened->conn), pool.get_executor());
    EXPECT_TRUE(
        db.with_connection([](Sql& c) { return c.exec("CREATE TABLE t (v INTEGER UNIQUE)"); }));
    return db;
}

// SQLite calls this just before a commit takes effect. Returning 0 lets it proceed, whereas any
// other value would turn the commit into a rollback. The counter is atomic because commits happen
// on pool threads while the test reads it.
int commit_hook(void* count) {
    ++*static_cast<std::atomic<int>*>(count);
    return 0;
}

// Counts the commits of the database's writing connection in `commits`.
Result<void> count_commits(Db& db, std::atomic<int>& commits) {
    return db.with_connection([&](Sql& c) -> Result<void> {
        // A connection holds one commit hook, so a second registration would replace the first.
        // SQLite keeps the bare pointer, so `commits` must stay alive for as long as this
        // connection commits. Commits made before this call are not counted.
        sqlite3_commit_hook(c.raw(), commit_hook, &commits);
        return {};
    });
}

// Waits up to five seconds for `pred`.
template <class P>
bool eventually(P pred) {
    // The steady clock does not jump when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so one that already holds succeeds even when
    // the thread was held up for longer than five seconds. `pred` runs repeatedly on the calling
    // thread and must be cheap and free of side effects.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A plain unit that holds the connection until `units` grouped units wait, so they form one
// batch; returns once it holds the connection.
std::future<Result<bool>> hold_until_waiting(Db& db, asio::io_context& io, std::size_t units) {
    // The flag is shared with the unit, not referenced: if the wait below times out, this function
    // returns while the unit may still have to set it.
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto blocker = asio::co_spawn(io,
                                  call(db,
                                       [&db, holding, units](Sql&) -> Result<bool> {
                                           *holding = true;
                                           // `waiting` is also changed by the callers that queue
                                           // units, so it is read under group_mu. The test is for
                                           // equality: queueing more than `units` before a poll
                                           // sees the exact number would run into the timeout and
                                           // make the answer false.
                                           return eventually([&] {
                                               std::lock_guard l(db.shared()->group_mu);
                                               return db.shared()->waiting.size() == units;
                                           });
                                       }),
                                  asio::use_future);
    // Waits until the connection is really taken. Otherwise the first grouped unit could start a
    // batch of its own before the others arrive. Another thread must already be running `io`, or
    // the blocker would not start and this wait would fail after five seconds.
    EXPECT_TRUE(eventually([&] { return holding->load(); }));
    return blocker;
}

// Eight queued units form one batch with a single commit. Two of them fail in different ways, and
// the test checks that their writes vanish, that the other six stay, and that after steps run in
// queue order once the data is visible to others.
TEST(DbGrouped, WaitingUnitsShareOneCommitAndAFailureRollsBackAlone) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db = open_wal(dir, pool);
    std::atomic<int> commits{0};
    // The hook is set after open_wal, so neither the migrations nor the creation of the table
    // count as commits.
    ASSERT_TRUE(count_commits(db, commits));
    constexpr int kUnits = 8;
    asio::io_context io;
    // Keeps io.run() in the runner thread from returning while nothing is spawned yet. Without the
    // guard the thread could end before the first coroutine is queued.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto blocker = hold_until_waiting(db, io, kUnits);
    std::mutex mu;
    std::vector<int> announced;
    std::vector<bool> visible_when_announced;
    std::vector<std::future<Result<int>>> answers;
    for (int i = 0; i < kUnits; ++i) {
        auto work = [i](Sql& c) -> Result<int> {
            // Unit 2 breaks the unique constraint; unit 5 writes inside its own transaction
            // guard and then refuses.
            if (i == 5) {
                // The unit already runs inside the batch's transaction, so this one is nested.
                // Returning the error drops it uncommitted, and 500 must not reach the file.
                auto tx = TRY(Transaction::begin(c));
                TRY(c.execute("INSERT INTO t VALUES (?1)", 500));
                return std::unexpected(error::validation("abgelehnt"));
            }
            // Unit 2 inserts 1, the value that unit 1 wrote just before it in the same batch. The
            // clash therefore comes from an uncommitted row, and undoing unit 2 must not take unit
            // 1's row along.
            TRY(c.execute("INSERT INTO t VALUES (?1)", i == 2 ? 1 : i));
            return i;
        };
        // The file path is copied into the closure as `file`; the remaining locals are referenced,
        // which holds because the test waits for all the answers before it leaves.
        auto after = [&, i, file = dir / "kestrum.db"](int v) {
            // Another connection already sees the row: the commit came first.
            auto other = Sql::open_raw(file, SQLITE_OPEN_READONLY);
            // If the second connection cannot be opened, `seen` stays empty and the unit is
            // recorded as not visible, so the failure shows up in the comparison below.
            std::string seen =
                other ? value(*other, "SELECT count(*) FROM t WHERE v = " + std::to_string(v)) : "";
            std::lock_guard l(mu);
            // Both vectors grow under the same lock, so equal positions in them belong to the same
            // unit.
            announced.push_back(i);
            visible_when_announced.push_back(seen == "1");
        };
        answers.push_back(asio::co_spawn(io, call_grouped(db, std::move(work), std::move(after)),
                                         asio::use_future));
    }
    // True means that the blocker saw exactly eight units waiting. A false answer, after its
    // timeout, would make the commit count below meaningless.
    EXPECT_EQ(blocker.get(), true);
    for (int i = 0; i < kUnits; ++i) {
        auto r = answers[static_cast<std::size_t>(i)].get();
        if (i == 2) {
            // The constraint failure comes back as the generic internal error, while unit 5's own
            // validation error below comes back as it was returned.
            EXPECT_EQ(r, std::unexpected(error::internal()));
        } else if (i == 5) {
            EXPECT_EQ(r, std::unexpected(error::validation("abgelehnt")));
        } else {
            EXPECT_EQ(r, i);
        }
    }
    // Dropping the guard lets io.run() finish. After the join no other thread touches `io`.
    guard.reset();
    runner.join();
    EXPECT_EQ(commits.load(), 1);
    // Units 2 and 5 failed, so their after steps must not run. The others appear in the order in
    // which they were queued.
    EXPECT_EQ(announced, (std::vector<int>{0, 1, 3, 4, 6, 7}));
    EXPECT_EQ(visible_when_announced, std::vector<bool>(6, true));
    // Read by another program from the file. The single 1 is unit 1's, the missing 2 and 5 are the
    // failed units, and 500 would betray a nested write that survived.
    EXPECT_EQ(shell(dir / "kestrum.db", "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"),
              "0,1,3,4,6,7");
}

// What the after steps of one group share; its end is recorded.
struct SharedByGroup {
    // Counts destroyed objects over all instances, so a test can see both that the shared object
    // ended and that there was just one.
    static inline std::atomic<int> ended{0};
    int steps = 0;
    // Runs when the group's scope is torn down; the test relies on this happening before the
    // callers are answered.
    ~SharedByGroup() { ++ended; }
};

// After steps may share an object through their GroupScope. Six units in one batch must all get
// the same one, and it must be destroyed before any of the six coroutines continues.
TEST(DbGrouped, AfterStepsOfAGroupShareOneScopeThatEndsBeforeAnyCallerResumes) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db = open_wal(dir, pool);
    constexpr int kUnits = 6;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // The counter is static and keeps its value when the test is repeated in one process.
    SharedByGroup::ended = 0;
    auto blocker = hold_until_waiting(db, io, kUnits);
    std::mutex mu;
    // Collects addresses: a single entry at the end means that all steps were given the same
    // object.
    std::set<SharedByGroup*> seen;
    std::vector<int> steps_seen;
    // A coroutine lambda reads its captures through the closure object, not from its own frame.
    // `unit` must therefore outlive the coroutines it starts, which holds because the futures are
    // awaited further down in this scope.
    auto unit = [&](int v) -> asio::awaitable<int> {
        auto work = [v](Sql& c) -> Result<int> {
            TRY(c.execute("INSERT INTO t VALUES (?1)", v));
            return v;
        };
        auto after = [&](int, GroupScope& group) {
            // The first call within a group creates the object and later calls in that group
            // return it. Holding the reference past the step would be wrong, as the object ends
            // with the group.
            auto& shared = group.shared<SharedByGroup>();
            std::lock_guard l(mu);
            seen.insert(&shared);
            // With one shared object the recorded numbers run 1, 2, 3 up to 6. An object per unit
            // would give six times 1.
            steps_seen.push_back(++shared.steps);
        };
        auto r = co_await call_grouped(db, std::move(work), std::move(after));
        // The scope ended before this caller was answered.
        if (!r || SharedByGroup::ended.load() != 1) co_return -1;
        // The unit answers its own value when all went well and -1 otherwise, so the comparison
        // below reports both a failed write and a scope that ended too late or more than once.
        co_return *r;
    };
    std::vector<std::future<int>> answers;
    for (int v = 0; v < kUnits; ++v)
        answers.push_back(asio::co_spawn(io, unit(v), asio::use_future));
    EXPECT_EQ(blocker.get(), true);
    for (int v = 0; v < kUnits; ++v) EXPECT_EQ(answers[static_cast<std::size_t>(v)].get(), v);
    guard.reset();
    runner.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(steps_seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(SharedByGroup::ended.load(), 1);
}

// Covers the two ways in which a grouped unit gets no normal answer: it throws, or the handle is
// closed. In both cases the after step must stay silent, and after the exception the next group
// must work as usual.
TEST(DbGrouped, ThrowingUnitAndClosedHandleAnswerWithoutHarm) {
    TempDir dir;
    asio::thread_pool pool(2);
    Db db = open_wal(dir, pool);
    log::ScopedCapture cap;
    bool announced = false;
    auto thrown = run(call_grouped(
        db,
        [](Sql& c) -> Result<int> {
            // Written before the throw, so that there is something to undo; the count read through
            // the shell below must be 0.
            TRY(c.execute("INSERT INTO t VALUES (9)"));
            throw std::runtime_error("boom");
        },
        [&](int) { announced = true; }));
    EXPECT_EQ(thrown, std::unexpected(error::internal()));
    EXPECT_FALSE(announced);
    EXPECT_EQ(cap.find("database task panicked", "kestrum_server::db").size(), 1u);
    // This unit opens no transaction itself, so "tx" shows that the group provides one, and that
    // the failed unit before it did not leave the connection in a state where a new group cannot
    // begin.
    auto next = run(call_grouped(
        db, [](Sql& c) -> Result<std::string> { return c.in_transaction() ? "tx" : "none"; },
        [](const std::string&) {}));
    EXPECT_EQ(next, "tx");
    EXPECT_EQ(shell(dir / "kestrum.db", "SELECT count(*) FROM t"), "0");

    // `announced` is still false at this point, so the last check covers the refused call as well
    // as the thrown one.
    db.close();
    auto closed = run(call_grouped(
        db, [](Sql&) -> Result<int> { return 1; }, [&](int) { announced = true; }));
    EXPECT_EQ(closed,
              std::unexpected(error::make(ErrorKind::Internal, "Datenbank ist geschlossen")));
    EXPECT_FALSE(announced);
}

// Reads have a connection of their own and, thanks to WAL, neither block the writer nor wait for
// it. The test keeps a read open across a complete write, then checks visibility, the refusal of
// writes and the closed handle.
TEST(DbRead, ReadsRunBesideTheWriterAndSeeItsCommits) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db = open_wal(dir, pool);
    asio::io_context io;
    std::atomic<bool> read_started{false};
    std::atomic<bool> written{false};
    // The read holds its connection open until the write is answered; a read on the writer's
    // connection would wait out its five seconds and report false.
    auto read = asio::co_spawn(io,
                               read_call(db,
                                         [&](Sql& c) -> Result<bool> {
                                             auto st = TRY(c.prepare("SELECT count(*) FROM t"));
                                             // The first step makes SQLite take a read snapshot,
                                             // and the live statement `st` holds it until the
                                             // lambda returns. Preparing alone would not start a
                                             // read.
                                             TRY(st.step());
                                             read_started = true;
                                             return eventually([&] { return written.load(); });
                                         }),
                               asio::use_future);
    std::thread runner([&] { io.run(); });
    // Makes sure that the read is in progress before the write is sent; otherwise the write could
    // simply finish first and prove nothing.
    ASSERT_TRUE(eventually([&] { return read_started.load(); }));
    // The runner thread is busy with `io`, so the write gets a context that this thread can run to
    // its end.
    asio::io_context io2;
    auto write = asio::co_spawn(
        io2,
        call_grouped(
            db, [](Sql& c) { return c.execute("INSERT INTO t VALUES (1)"); }, [](std::int64_t) {}),
        asio::use_future);
    io2.run();
    // execute answers the number of changed rows, here the one inserted.
    EXPECT_EQ(write.get(), 1);
    // Releases the read. It answers true if this happens within its five seconds, which means that
    // the write finished while the read was open.
    written = true;
    EXPECT_EQ(read.get(), true);
    runner.join();

    // A read after the answer sees the row; the read-only connection refuses writes.
    auto count = run(read_call(db, [](Sql& c) -> Result<std::int64_t> {
        auto row = TRY(c.query_row("SELECT count(*) FROM t"));
        return row->int64(0);
    }));
    EXPECT_EQ(count, 1);
    auto refused = run(read_call(db, [](Sql& c) { return c.execute("INSERT INTO t VALUES (2)"); }));
    EXPECT_FALSE(refused.has_value());
    // Closing must reach the read path too, not just the writing connection.
    db.close();
    auto closed = run(read_call(db, [](Sql&) -> Result<int> { return 1; }));
    EXPECT_EQ(closed,
              std::unexpected(error::make(ErrorKind::Internal, "Datenbank ist geschlossen")));
}

// Committing and announcing are separate stages. While the after step of the first group is held
// up, later groups may commit, yet their after steps and answers have to wait for their turn.
TEST(DbGrouped, NextGroupCommitsWhileAnEarlierOneIsAnnouncedAndOrderHolds) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db = open_wal(dir, pool);
    std::atomic<int> commits{0};
    ASSERT_TRUE(count_commits(db, commits));
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::mutex mu;
    std::vector<int> announced;
    // Opened by the test once all three commits have been seen.
    std::atomic<bool> release{false};
    auto unit = [&](int v) {
        auto work = [v](Sql& c) -> Result<int> {
            TRY(c.execute("INSERT INTO t VALUES (?1)", v));
            return v;
        };
        // The first announcement holds its task until the later groups have committed.
        auto after = [&](int got) {
            if (got == 0) {
                // Occupies a pool thread until released, which is one reason for giving the pool
                // more than one thread.
                EXPECT_TRUE(eventually([&] { return release.load(); }));
            }
            // The lock is taken after the wait. Holding it during the wait would block the other
            // after steps here and hide a wrong order, as they could not record themselves ahead
            // of 0.
            std::lock_guard l(mu);
            announced.push_back(got);
        };
        // Starts the unit and returns without waiting; the caller decides when the next one is
        // queued.
        return asio::co_spawn(io, call_grouped(db, std::move(work), std::move(after)),
                              asio::use_future);
    };
    std::vector<std::future<Result<int>>> answers;
    // One unit at a time: the loop waits for commit v + 1 before it queues the next, so unit 1 is
    // queued after the first commit and must itself produce the second. Queued together, they
    // could share a commit.
    for (int v : {0, 1, 2}) {
        answers.push_back(unit(v));
        // Each unit commits in a group of its own although no earlier one is announced yet.
        ASSERT_TRUE(eventually([&] { return commits.load() == v + 1; }));
    }
    for (auto& a : answers) {
        // A wait of zero seconds just polls. Units 1 and 2 are committed by now, but must not be
        // answered while the first announcement is still running.
        EXPECT_NE(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    release = true;
    for (int v : {0, 1, 2}) EXPECT_EQ(answers[static_cast<std::size_t>(v)].get(), v);
    guard.reset();
    runner.join();
    EXPECT_EQ(announced, (std::vector<int>{0, 1, 2}));
}

// Runs the works as one grouped transaction (they all wait before it starts) and returns their
// answers and the values whose after steps ran, in order.
struct GroupOutcome {
    // One entry per work, in the order given, whether it succeeded or failed.
    std::vector<Result<int>> answers;
    std::vector<int> announced;
};
// Runs `works` as a single batch by the same blocking method as above. The works are taken by
// value because they are moved into the calls, and they must not depend on a thread, as they run
// on the pool.
GroupOutcome run_one_group(Db& db, std::vector<std::function<Result<int>(Sql&)>> works) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto blocker = hold_until_waiting(db, io, works.size());
    std::mutex mu;
    GroupOutcome out;
    std::vector<std::future<Result<int>>> futures;
    for (auto& work : works) {
        // Writes into `out`, which is safe as long as this function waits for all the futures and
        // joins the runner before it returns.
        auto after = [&](int v) {
            std::lock_guard l(mu);
            out.announced.push_back(v);
        };
        futures.push_back(
            asio::co_spawn(io, call_grouped(db, std::move(work), after), asio::use_future));
    }
    // Confirms that the whole set was waiting when the batch began, so callers may count one
    // commit per call of this function.
    EXPECT_EQ(blocker.get(), true);
    for (auto& f : futures) out.answers.push_back(f.get());
    guard.reset();
    runner.join();
    return out;
}

// Follows single units through several batches: how often each one runs, what it answers, which
// after steps run and what is left in the table. Commits are counted through the whole test, with
// one added per batch.
TEST(DbGrouped, UnitsRunOnceWhenAllSucceedAndFailuresKeepTheirOwnOutcome) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db = open_wal(dir, pool);
    std::atomic<int> commits{0};
    ASSERT_TRUE(count_commits(db, commits));
    log::ScopedCapture cap;
    // One slot for each unit position. Four are used in the first batch and the fifth stays 0,
    // which is why the expected list ends in 0.
    std::vector<int> runs(5, 0);
    // A unit that counts its runs, writes `v` and answers it.
    auto plain = [&runs](int i, int v) {
        // `i` and `v` are parameters of the outer lambda and are copied, since the unit runs long
        // after that lambda has returned. `runs` belongs to the test and is referenced.
        return [&runs, i, v](Sql& c) -> Result<int> {
            // Counted before the write, so that a run which then fails is counted too.
            ++runs[static_cast<std::size_t>(i)];
            TRY(c.execute("INSERT INTO t VALUES (?1)", v));
            return v;
        };
    };

    // Every unit succeeds, nested transactions committed: each runs once, one commit.
    auto all = run_one_group(db, {plain(0, 1), plain(1, 2),
                                  [&](Sql& c) -> Result<int> {
                                      ++runs[2];
                                      auto tx = TRY(Transaction::begin(c));
                                      TRY(c.execute("INSERT INTO t VALUES (3)"));
                                      // Committing the nested transaction must not commit the
                                      // batch: the count below stays at 1 for all four units.
                                      TRY(tx.commit());
                                      return 3;
                                  },
                                  plain(3, 4)});
    EXPECT_EQ(all.answers, (std::vector<Result<int>>{1, 2, 3, 4}));
    EXPECT_EQ(all.announced, (std::vector<int>{1, 2, 3, 4}));
    // Guards against a scheme that runs units a second time: with no failure, a unit's side
    // effects outside the database happen once.
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1, 0}));
    EXPECT_EQ(commits.load(), 1);

    // Each of the next groups has one unit that does not simply succeed, the others write.
    struct Case {
        // A label for the failure output, the unusual unit, and the answer it must give.
        const char* what;
        std::function<Result<int>(Sql&)> odd;
        Result<int> answer;
    };
    const Case cases[] = {
        // Its nested transaction rolls back while the unit succeeds: its other writes stay.
        {"nested rollback",
         [](Sql& c) -> Result<int> {
             TRY(c.execute("INSERT INTO t VALUES (20)"));
             {
                 // The extra block ends before the count below, so `tx` is dropped uncommitted and
                 // 21 is undone while the unit is still running. The 20 written before it must
                 // survive.
                 auto tx = TRY(Transaction::begin(c));
                 TRY(c.execute("INSERT INTO t VALUES (21)"));
             }
             // The dropped nested writes are gone already inside the unit.
             auto row = TRY(c.query_row("SELECT count(*) FROM t WHERE v = 21"));
             // Answers 20 if the nested row is gone and -1 if it can still be seen, which turns
             // the check inside the unit into a comparison of answers.
             return TRY(row->int64(0)) == 0 ? 20 : -1;
         },
         20},
        // It writes inside a committed nested transaction, then fails: all its writes go.
        {"nested commit, then failure",
         [](Sql& c) -> Result<int> {
             auto tx = TRY(Transaction::begin(c));
             TRY(c.execute("INSERT INTO t VALUES (50)"));
             // After this the nested transaction is finished, yet 50 still depends on the unit as
             // a whole. The error that follows has to remove it all the same.
             TRY(tx.commit());
             return std::unexpected(error::validation("abgelehnt"));
         },
         std::unexpected(error::validation("abgelehnt"))},
    };
    // Each case writes base and base + 1, that is 100 and 101, then 200 and 201. The step of 100
    // keeps the cases from clashing in the UNIQUE column.
    int base = 100;
    for (const auto& k : cases) {
        auto group = run_one_group(db, {plain(0, base), k.odd, plain(2, base + 1)});
        std::vector<Result<int>> want{base, k.answer, base + 1};
        EXPECT_EQ(group.answers, want) << k.what;
        std::vector<int> announced{base};
        // A successful odd unit is announced between its neighbours, a failed one leaves no trace:
        // {100, 20, 101} for the first case and {200, 201} for the second.
        if (k.answer) announced.push_back(*k.answer);
        announced.push_back(base + 1);
        EXPECT_EQ(group.announced, announced) << k.what;
        base += 100;
    }
    // One commit from the first batch and one from each of the two cases. A nested commit or a
    // failed unit adds none.
    EXPECT_EQ(commits.load(), 3);

    // A unit that throws is logged once and runs once; the others commit.
    std::fill(runs.begin(), runs.end(), 0);
    auto thrown = run_one_group(db, {plain(0, 60),
                                     [&](Sql& c) -> Result<int> {
                                         ++runs[1];
                                         TRY(c.execute("INSERT INTO t VALUES (70)"));
                                         throw std::runtime_error("boom");
                                     },
                                     plain(2, 80)});
    EXPECT_EQ(thrown.answers,
              (std::vector<Result<int>>{60, std::unexpected(error::internal()), 80}));
    EXPECT_EQ(thrown.announced, (std::vector<int>{60, 80}));
    // The unit that threw is not tried again, neither alone nor with the rest.
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(cap.find("database task panicked", "kestrum_server::db").size(), 1u);
    EXPECT_EQ(commits.load(), 4);
    // The sum of all batches. Missing are 21 (nested rollback), 50 (failure after a nested commit)
    // and 70 (exception).
    EXPECT_EQ(shell(dir / "kestrum.db", "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"),
              "1,2,3,4,20,60,80,100,101,200,201");
}

// In WAL mode commits go to a separate log first. The test writes a large amount, then watches the
// database file itself grow although the test sends nothing more, and finally checks that the
// writer still works and that closing leaves no log content behind.
TEST(DbCheckpoint, LogIsCopiedBackBesideTheWriter) {
    TempDir dir;
    asio::thread_pool pool(2);
    Db db = open_wal(dir, pool);
    const auto file = dir / "kestrum.db";
    // Taken after the schema has been created, so the growth below is measured from a real
    // starting size.
    const auto before = std::filesystem::file_size(file);
    // About 1,500 pages in the log, past the length at which a checkpoint starts.
    auto written = run(call(db, [](Sql& c) -> Result<void> {
        // One transaction for all the rows, so the log grows by one large commit and not by 1500
        // small ones.
        auto tx = TRY(Transaction::begin(c));
        TRY(c.exec("CREATE TABLE blobs (b BLOB)"));
        for (int i = 0; i < 1500; ++i) {
            TRY(c.execute("INSERT INTO blobs VALUES (randomblob(4000))"));
        }
        return tx.commit();
    }));
    ASSERT_TRUE(written.has_value());
    // The pages reach the database file itself without any further write or a close.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        // 1500 rows of 4000 bytes make 6,000,000 bytes of content, so the file can exceed this
        // mark only when the blobs themselves have arrived in it.
        return std::filesystem::file_size(file, ec) > before + 1500 * 4000;
    }));
    // The connection must still accept a write after its log was copied back.
    auto more = run(call(db, [](Sql& c) { return c.execute("INSERT INTO t VALUES (1)"); }));
    EXPECT_TRUE(more.has_value());
    db.close();
    EXPECT_EQ(shell(file, "SELECT count(*) FROM blobs"), "1500");
    EXPECT_EQ(shell(file, "SELECT count(*) FROM t"), "1");
    // Either the log file is gone or it is empty. The existence test comes first because this
    // overload of file_size throws for a missing file.
    EXPECT_FALSE(std::filesystem::exists(dir / "kestrum.db-wal") &&
                 std::filesystem::file_size(dir / "kestrum.db-wal") > 0);
}

// Covers the three ways a transaction guard can end: dropped without a commit, committed, and
// dropped after the work ended the transaction by itself.
TEST(DbSql, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    Sql c = open_plain(dir);
    ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 1));
        EXPECT_TRUE(c.in_transaction());
    }  // dropped without commit
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(value(c, "SELECT count(*) FROM t"), "0");
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 2));
        // After a commit the guard's destructor has nothing left to undo; the value 2 must still
        // be there after the block.
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(value(c, "SELECT group_concat(v) FROM t"), "2");
    {
        // The work ended the transaction itself: the guard leaves the connection alone.
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        // From here on there is no transaction, so the insert of 3 commits on its own. The guard
        // must notice that when it is dropped; the final count of 2 stands for the rows 2 and 3.
        ASSERT_TRUE(c.exec("ROLLBACK"));
        ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 3));
    }
    EXPECT_EQ(value(c, "SELECT count(*) FROM t"), "2");
}

// Column readers accept a value just when its stored type fits and do not use SQLite's silent
// conversions. Reading 1.5 as an integer is an error, not 1. The opt_ readers accept NULL in
// addition.
TEST(DbSql, StrictColumnReads) {
    TempDir dir;
    Sql c = open_plain(dir);
    auto row = c.query_row("SELECT 7, 1.5, 'txt', x'0102', NULL, x''");
    // Two layers: the outer one holds a database error, the inner one is empty when the query gave
    // no row.
    ASSERT_TRUE(row && *row);
    // A reference into `row`, which therefore has to live as long as `s` is used.
    Stmt& s = **row;
    // Columns: 0 INTEGER, 1 REAL, 2 TEXT, 3 BLOB, 4 NULL, 5 empty BLOB.
    struct Case {
        const char* reader;
        int col;
        bool ok;
    };
    // Besides wrong types, the table asks for columns 6 and -1, which lie just outside the valid
    // range of 0 to 5 and must give an error, not a NULL.
    const Case cases[] = {
        {"int64", 0, true},      {"int64", 1, false},    {"int64", 2, false},
        {"int64", 4, false},     {"opt_int64", 0, true}, {"opt_int64", 4, true},
        {"opt_int64", 2, false}, {"real", 1, true},      {"real", 0, false},
        {"text", 2, true},       {"text", 0, false},     {"text", 3, false},
        {"text", 4, false},      {"opt_text", 4, true},  {"opt_text", 2, true},
        {"opt_text", 0, false},  {"blob", 3, true},      {"blob", 5, true},
        {"blob", 2, false},      {"blob", 4, false},     {"boolean", 0, true},
        {"boolean", 2, false},   {"int64", 6, false},    {"text", -1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.reader) + " col " + std::to_string(k.col));
        // A new capture for each case, so the count below belongs to this one read.
        log::ScopedCapture cap;
        std::string r = k.reader;
        // Picks the reader by name. The last branch takes any name not listed before it, so a
        // mistyped name in the table would silently test boolean.
        bool ok = r == "int64"       ? s.int64(k.col).has_value()
                  : r == "opt_int64" ? s.opt_int64(k.col).has_value()
                  : r == "real"      ? s.real(k.col).has_value()
                  : r == "text"      ? s.text(k.col).has_value()
                  : r == "opt_text"  ? s.opt_text(k.col).has_value()
                  : r == "blob"      ? s.blob(k.col).has_value()
                                     : s.boolean(k.col).has_value();
        EXPECT_EQ(ok, k.ok);
        // A refused read is logged once by the reader itself; a permitted one logs nothing.
        EXPECT_EQ(cap.find("database error", "kestrum_server::error").size(), k.ok ? 0u : 1u);
    }
    EXPECT_EQ(s.int64(0), 7);
    EXPECT_EQ(s.real(1), 1.5);
    EXPECT_EQ(s.text(2), "txt");
    EXPECT_EQ(s.blob(3), (std::vector<std::uint8_t>{1, 2}));
    // NULL is a successful read that holds an empty optional, which differs from a failed read.
    EXPECT_EQ(s.opt_int64(4).value(), std::optional<std::int64_t>{});
    EXPECT_EQ(s.opt_text(2).value(), std::optional<std::string>{"txt"});
    // A blob of length zero is a value of its own and must not be mistaken for NULL, although
    // SQLite returns a null pointer for its data.
    EXPECT_EQ(s.blob(5), std::vector<std::uint8_t>{});
    EXPECT_EQ(s.boolean(0), true);
    EXPECT_TRUE(s.is_null(4));
    EXPECT_EQ(s.column_count(), 6);
}

// Statements are kept for reuse under their SQL text. One that is in use must not be handed out
// again, and one that comes back must show neither its old position nor its old bindings.
TEST(DbSql, CachedStatementsComeBackResetAndNeverShared) {
    TempDir dir;
    Sql c = open_plain(dir);
    ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    constexpr std::string_view kSelect = "SELECT v, ?1 FROM t ORDER BY v";
    // Kept for comparing identities; it is not used to access the statement after `a` has gone.
    sqlite3_stmt* first_raw = nullptr;
    {
        auto a = c.prepare(kSelect);
        ASSERT_TRUE(a);
        first_raw = a->raw();
        ASSERT_TRUE(a->bind_all(std::string("x")));
        ASSERT_EQ(a->step(), true);
        ASSERT_EQ(a->step(), true);  // left on its second row
        // The same text while the first is held: a statement of its own.
        auto b = c.prepare(kSelect);
        ASSERT_TRUE(b);
        EXPECT_NE(b->raw(), first_raw);
        ASSERT_EQ(b->step(), true);
        // `a` stands on its second row by now, so reading 1 here shows that `b` has a position of
        // its own.
        EXPECT_EQ(b->int64(0), 1);
    }
    // Taken again: one of the two, from its first row, with no binding left over.
    auto again = c.prepare(kSelect);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->step(), true);
    EXPECT_EQ(again->int64(0), 1);
    // Column 1 echoes the parameter. Resetting a statement in SQLite keeps its bindings, so
    // without an explicit clearing this would still give "x".
    EXPECT_TRUE(again->is_null(1));
    // A statement that failed comes back usable.
    {
        auto bad = c.prepare("INSERT INTO t VALUES (?1)");
        ASSERT_TRUE(bad);
        // INTEGER columns in SQLite accept any type, and text that does not look like a number
        // stays text. The trigger created next sees the type 'text' and aborts the insert.
        ASSERT_TRUE(bad->bind_all(std::string("not a number")));
        ASSERT_TRUE(
            c.exec("CREATE TRIGGER only_ints BEFORE INSERT ON t WHEN typeof(new.v) != "
                   "'integer' BEGIN SELECT RAISE(ABORT, 'no'); END"));
        EXPECT_FALSE(bad->step().has_value());
    }
    // Same SQL text as the failed statement, so this is the case in which a statement with a
    // failed step behind it would be taken up again. The integer passes the trigger and one row is
    // inserted.
    EXPECT_EQ(c.execute("INSERT INTO t VALUES (?1)", 4), 1);
    EXPECT_EQ(value(c, "SELECT count(*) FROM t"), "4");
    // Statements still held when the connection goes finalize themselves.
    auto held = c.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(held);
    // Drops the connection while `held` is still alive. `held` is destroyed afterwards, at the end
    // of the test, and must cope with its connection being gone.
    c = Sql();
}

// Checks how C++ values arrive as SQLite types, then runs through failures, each of which has to
// give an error and exactly one log event.
TEST(DbSql, BindingAndStatementErrors) {
    TempDir dir;
    Sql c = open_plain(dir);
    ASSERT_TRUE(c.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB, r REAL)"));
    std::optional<std::int64_t> none;
    const std::uint8_t bytes[] = {0, 255};
    ASSERT_EQ(c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", "a", none, Blob{bytes, 2}, 0.25),
              1);
    // The blob with a null pointer and length 0 must be stored as an empty BLOB. SQLite's bind
    // call on its own turns a null pointer into NULL, so the binding has to treat this case
    // separately.
    ASSERT_EQ(c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::string("b"),
                        std::optional<std::int64_t>{5}, Blob{nullptr, 0}, Null{}),
              1);
    EXPECT_EQ(value(c, "SELECT typeof(n) || typeof(b) || typeof(r) FROM t WHERE k = 'a'"),
              "nullblobreal");
    EXPECT_EQ(value(c, "SELECT typeof(b) || length(b) FROM t WHERE k = 'b'"), "blob0");
    // An empty text stays an empty TEXT, also from a view that points nowhere.
    ASSERT_EQ(c.execute("INSERT INTO t (k) VALUES (?1)", std::string_view{}), 1);
    // The type is checked along with the value, since a text stored as NULL would not match k = ''
    // and a blob would differ in type.
    EXPECT_EQ(value(c, "SELECT count(*) FROM t WHERE k = '' AND typeof(k) = 'text'"), "1");
    auto none_row = c.query_row("SELECT n FROM t WHERE k = ?1", "zzz");
    ASSERT_TRUE(none_row);
    EXPECT_FALSE(none_row->has_value());  // "no rows" is its own outcome, not an error

    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"too few parameters", [&] { return c.execute("SELECT ?1, ?2", 1).has_value(); }},
        {"too many parameters", [&] { return c.execute("SELECT ?1", 1, 2).has_value(); }},
        {"unique violation",
         [&] { return c.execute("INSERT INTO t (k) VALUES ('a')").has_value(); }},
        {"syntax error", [&] { return c.prepare("SELEKT 1").has_value(); }},
        {"two statements", [&] { return c.prepare("SELECT 1; SELECT 2").has_value(); }},
        {"no statement", [&] { return c.prepare("  -- nothing").has_value(); }},
        {"bad exec", [&] { return c.exec("DROP TABLE missing").has_value(); }},
    };
    // The unique violation relies on the row 'a' inserted above. Mismatched parameter counts are
    // refused too, although SQLite itself would treat a missing parameter as NULL.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        log::ScopedCapture cap;
        EXPECT_FALSE(k.run());
        EXPECT_EQ(cap.find("database error", "kestrum_server::error").size(), 1u);
    }
    // A trailing semicolon is one statement.
    EXPECT_TRUE(c.prepare("SELECT 1;").has_value());
    // The client side of a database failure carries nothing of SQLite's text.
    log::ScopedCapture cap;
    auto r = c.execute("INSERT INTO t (k) VALUES ('a')");
    // Two audiences: the returned error is the plain internal one, while the log event below names
    // the constraint.
    EXPECT_EQ(r, std::unexpected(error::internal()));
    auto events = cap.find("database error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(log::field(events[0], "error")->find("UNIQUE constraint failed"), std::string::npos);
}

// ---- clock and random helpers ----

TEST(DbHelpers, RandomCodeAndHex) {
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::set<char> seen;
    // Includes 0, which must give an empty code and not an error.
    for (std::size_t n : {0u, 1u, 8u, 12u, 20u}) {
        auto code = random_code(n);
        EXPECT_EQ(code.size(), n);
        for (char ch : code) {
            EXPECT_NE(alphabet.find(ch), std::string::npos) << ch;
        }
    }
    // 4000 characters in total, about 125 for each of the 32 if they are evenly spread. That a
    // character is missing by chance is practically impossible.
    for (int i = 0; i < 200; ++i) {
        for (char ch : random_code(20)) seen.insert(ch);
    }
    EXPECT_EQ(seen.size(), 32u);  // every character of the alphabet turns up
    for (std::size_t n : {0u, 8u, 16u, 32u}) {
        auto hex = random_hex(n);
        // Two hex digits per byte: 8 bytes give 16 characters, and 0 bytes give an empty string.
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(random_hex(32), random_hex(32));
    EXPECT_EQ(random_bytes(100).size(), 100u);
}

// Tests replace the clock through a hook. now_ms() still applies its lower limit of 0 to what the
// hook returns, so a clock set before 1970 does not give negative times.
TEST(DbHelpers, ClockHook) {
    const std::int64_t before = now_ms();
    EXPECT_GT(before, 1600000000000);  // the system clock, after 2020
    struct Case {
        std::int64_t clock;
        std::int64_t expect;
    };
    for (auto k : {Case{-1, 0}, Case{-86400000, 0}, Case{0, 0}, Case{1234, 1234}}) {
        // The value is copied into the hook, because `k` ends with each pass of the loop.
        set_clock_for_testing([v = k.clock] { return v; });
        EXPECT_EQ(now_ms(), k.expect) << k.clock;
    }
    // An empty function brings back the system clock. The hook outlives the test, so leaving it
    // set would give later tests a frozen time.
    set_clock_for_testing({});
    EXPECT_GE(now_ms(), before);
}

// ---- schema and migrations ----

std::vector<std::string> migrated_versions(const log::ScopedCapture& cap) {
    // Collects the versions in the order they were logged, so comparing with versions_from checks
    // the order of the migrations as well as their number.
    std::vector<std::string> out;
    for (const auto& e : cap.find("database migrated", "kestrum_server::db")) {
        EXPECT_EQ(e.level, log::Level::Info);
        // A missing field becomes "?", which matches no version and lets the comparison fail
        // visibly.
        out.emplace_back(log::field(e, "version").value_or("?"));
    }
    return out;
}

// Every version from `first` up to the current one: with a current version of 6, versions_from(5)
// gives "5" and "6", and versions_from(7) gives an empty list, meaning that nothing was migrated.
std::vector<std::string> versions_from(int first) {
    std::vector<std::string> out;
    for (int v = first; v <= kSchemaVersion; ++v) out.push_back(std::to_string(v));
    return out;
}

// A file that does not exist yet runs through all the migrations from version 0. The result is
// compared object by object, and a second open must find nothing to do.
TEST(DbSchema, MissingFileBecomesCurrentSchema) {
    TempDir dir;
    const auto file = dir / "kestrum.db";
    log::ScopedCapture cap;
    {
        auto opened = open(file);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->previous_version, 0);
        EXPECT_TRUE(opened->created_new());
        Sql& c = opened->conn;
        // The connection settings.
        EXPECT_EQ(value(c, "PRAGMA journal_mode"), "wal");
        // SQLite reports the setting as a number; 1 stands for NORMAL.
        EXPECT_EQ(value(c, "PRAGMA synchronous"), "1");
        EXPECT_EQ(value(c, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(value(c, "PRAGMA busy_timeout"), "5000");
        // A negative size is counted in KiB, not in pages, so this is about 4 MB whatever the page
        // size.
        EXPECT_EQ(value(c, "PRAGMA cache_size"), "-4000");
    }
    EXPECT_EQ(migrated_versions(cap), versions_from(1));

    // The connection has been closed by the end of the block, so these queries read what is really
    // in the file. The journal mode is stored there as well, unlike the other settings checked
    // above.
    EXPECT_EQ(shell(file, "PRAGMA user_version"), "6");
    EXPECT_EQ(shell(file, "PRAGMA journal_mode"), "wal");
    // Automatic indexes are left out because SQLite names them itself. The messages_fts_ tables
    // are created by FTS5 for its virtual table and belong to the expected list.
    EXPECT_EQ(shell(file,
                    "SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM "
                    "sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name)"),
              "index attachments_message, index dm_members_user, index mentions_user, "
              "index messages_author, index messages_channel, index messages_pinned, "
              "index reactions_message, index sessions_user, "
              "table attachments, table audit_log, table categories, table channel_overrides, "
              "table channels, table dm_members, table e2e_keys, table invites, "
              "table mentions, table messages, table messages_fts, table messages_fts_config, "
              "table messages_fts_data, table messages_fts_docsize, table messages_fts_idx, "
              "table poll_votes, table polls, table reactions, table read_states, "
              "table relationships, table roles, table sessions, table settings, "
              "table user_roles, table users, "
              "trigger messages_ad, trigger messages_ai, trigger messages_au");
    // The index reads its text from messages and stores no copy, with id as the link. It does not
    // follow changes by itself, which is what the three triggers are for.
    EXPECT_EQ(shell(file, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'"),
              "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', "
              "content_rowid='id')");

    // A second open runs no migration.
    cap.sink().clear();
    auto again = open(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->previous_version, 6);
    EXPECT_FALSE(again->created_new());
    EXPECT_TRUE(migrated_versions(cap).empty());
}

// Columns as "name type notnull default pk", foreign keys as "from>table.to on_delete".
TEST(DbSchema, TablesColumnsKeysAndIndexes) {
    TempDir dir;
    auto opened = open(dir / "kestrum.db");
    ASSERT_TRUE(opened);
    Sql& c = opened->conn;
    // One expected table in the notation described above. For example "username TEXT 1 - 0" is a
    // NOT NULL column without a default that is not part of the key; "role_id INTEGER 1 - 2" is
    // the second column of a combined key.
    struct Table {
        const char* name;
        const char* columns;
        const char* fks;
    };
    const Table tables[] = {
        {"users",
         "id INTEGER 0 - 1, username TEXT 1 - 0, display_name TEXT 1 '' 0, "
         "password_hash TEXT 1 - 0, status TEXT 1 'active' 0, is_owner INTEGER 1 0 0, "
         "avatar TEXT 0 - 0, status_text TEXT 1 '' 0, presence TEXT 1 'online' 0, "
         "created_at INTEGER 1 - 0, timeout_until INTEGER 0 - 0, bio TEXT 1 '' 0, "
         "banner TEXT 1 '' 0, read_receipts INTEGER 1 1 0",
         "-"},
        {"sessions",
         "token_hash BLOB 0 - 1, user_id INTEGER 1 - 0, created_at INTEGER 1 - 0, "
         "last_seen INTEGER 1 - 0, device TEXT 1 '' 0",
         "user_id>users.id CASCADE"},
        {"roles",
         "id INTEGER 0 - 1, name TEXT 1 - 0, permissions INTEGER 1 - 0, position INTEGER 1 - 0, "
         "color TEXT 1 '' 0, is_default INTEGER 1 0 0",
         "-"},
        {"user_roles", "user_id INTEGER 1 - 1, role_id INTEGER 1 - 2",
         "role_id>roles.id CASCADE, user_id>users.id CASCADE"},
        {"categories", "id INTEGER 0 - 1, name TEXT 1 - 0, position INTEGER 1 0 0", "-"},
        {"channels",
         "id INTEGER 0 - 1, kind TEXT 1 - 0, name TEXT 1 - 0, topic TEXT 1 '' 0, "
         "category_id INTEGER 0 - 0, position INTEGER 1 0 0, created_at INTEGER 1 - 0, "
         "slowmode INTEGER 1 0 0, user_limit INTEGER 1 0 0",
         "category_id>categories.id SET NULL"},
        {"channel_overrides",
         "channel_id INTEGER 1 - 1, role_id INTEGER 1 - 2, allow INTEGER 1 0 0, "
         "deny INTEGER 1 0 0",
         "channel_id>channels.id CASCADE, role_id>roles.id CASCADE"},
        {"dm_members",
         "channel_id INTEGER 1 - 1, user_id INTEGER 1 - 2, archived INTEGER 1 0 0, "
         "pinned INTEGER 1 0 0, cleared_before INTEGER 1 0 0",
         "channel_id>channels.id CASCADE, user_id>users.id CASCADE"},
        {"messages",
         "id INTEGER 0 - 1, channel_id INTEGER 1 - 0, author_id INTEGER 1 - 0, "
         "content TEXT 1 - 0, reply_to INTEGER 0 - 0, created_at INTEGER 1 - 0, "
         "edited_at INTEGER 0 - 0, pinned_at INTEGER 0 - 0, forwarded_from INTEGER 0 - 0",
         "author_id>users.id NO ACTION, channel_id>channels.id CASCADE"},
        {"mentions", "message_id INTEGER 1 - 1, user_id INTEGER 1 - 2, channel_id INTEGER 1 - 0",
         "message_id>messages.id CASCADE"},
        {"attachments",
         "id TEXT 0 - 1, message_id INTEGER 0 - 0, channel_id INTEGER 1 - 0, "
         "uploader_id INTEGER 1 - 0, filename TEXT 1 - 0, size INTEGER 1 - 0, mime TEXT 1 - 0, "
         "created_at INTEGER 1 - 0",
         "message_id>messages.id SET NULL"},
        {"invites",
         "code TEXT 0 - 1, created_by INTEGER 0 - 0, created_at INTEGER 1 - 0, "
         "expires_at INTEGER 0 - 0, max_uses INTEGER 0 - 0, uses INTEGER 1 0 0, "
         "role_id INTEGER 0 - 0, owner_setup INTEGER 1 0 0",
         "role_id>roles.id SET NULL"},
        {"read_states",
         "user_id INTEGER 1 - 1, channel_id INTEGER 1 - 2, last_read_id INTEGER 1 - 0",
         "channel_id>channels.id CASCADE, user_id>users.id CASCADE"},
        {"relationships", "user_id INTEGER 1 - 1, target_id INTEGER 1 - 2, kind TEXT 1 - 0",
         "target_id>users.id CASCADE, user_id>users.id CASCADE"},
        {"settings", "key TEXT 0 - 1, value TEXT 1 - 0", "-"},
        {"audit_log",
         "id INTEGER 0 - 1, ts INTEGER 1 - 0, actor_id INTEGER 0 - 0, action TEXT 1 - 0, "
         "target TEXT 1 '' 0, detail TEXT 1 '' 0",
         "-"},
        {"reactions",
         "message_id INTEGER 1 - 1, user_id INTEGER 1 - 2, emoji TEXT 1 - 3, "
         "created_at INTEGER 1 - 0",
         "message_id>messages.id CASCADE, user_id>users.id CASCADE"},
        {"polls",
         "message_id INTEGER 0 - 1, question TEXT 1 - 0, options TEXT 1 - 0, "
         "multi INTEGER 1 0 0, ends_at INTEGER 0 - 0",
         "message_id>messages.id CASCADE"},
        {"poll_votes", "message_id INTEGER 1 - 1, user_id INTEGER 1 - 2, option INTEGER 1 - 3",
         "message_id>polls.message_id CASCADE, user_id>users.id CASCADE"},
        {"e2e_keys",
         "user_id INTEGER 1 - 1, kid TEXT 1 - 2, public_key TEXT 1 - 0, created_at INTEGER 1 - 0",
         "user_id>users.id CASCADE"},
    };
    // Catches a table that was added to the schema but not to the list; the loop below would not
    // notice it.
    EXPECT_EQ(value(c,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                    "LIKE 'messages_fts%'"),
              std::to_string(std::size(tables)));
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        std::string name = t.name;
        // A missing default is NULL, and joining NULL with text gives NULL, which group_concat
        // would skip. ifnull turns it into "-", so the column is not lost from the result.
        EXPECT_EQ(value(c,
                        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' "
                        "|| ifnull(dflt_value, '-') || ' ' || pk, ', ') FROM "
                        "pragma_table_info('" +
                            name + "')"),
                  t.columns);
        // Sorted by the finished text, so the expected strings do not depend on the order in which
        // SQLite lists the keys.
        EXPECT_EQ(value(c,
                        "SELECT ifnull(group_concat(f, ', '), '-') FROM (SELECT \"from\" || "
                        "'>' || \"table\" || '.' || \"to\" || ' ' || on_delete AS f FROM "
                        "pragma_foreign_key_list('" +
                            name + "') ORDER BY f)"),
                  t.fks);
    }
    // Indexes: table(columns), " partial" for a WHERE clause.
    const std::map<std::string, std::string> indexes = {
        {"sessions_user", "sessions(user_id)"},
        {"dm_members_user", "dm_members(user_id)"},
        {"messages_channel", "messages(channel_id,id)"},
        {"messages_author", "messages(author_id)"},
        {"messages_pinned", "messages(channel_id,pinned_at) partial"},
        {"mentions_user", "mentions(user_id,channel_id,message_id)"},
        {"attachments_message", "attachments(message_id)"},
        {"reactions_message", "reactions(message_id)"},
    };
    // Indexes that SQLite creates for keys and UNIQUE have no SQL text and are not counted.
    EXPECT_EQ(value(c,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                    "NULL"),
              std::to_string(indexes.size()));
    for (const auto& [name, want] : indexes) {
        SCOPED_TRACE(name);
        // Puts the description together from three queries, for example "messages" +
        // "(channel_id,pinned_at)" + " partial". The columns are sorted by their position in the
        // index, because that order decides which queries can use it.
        std::string got =
            value(c, "SELECT tbl_name FROM sqlite_master WHERE name = '" + name + "'") + "(" +
            value(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('" +
                         name + "') ORDER BY seqno)") +
            ")" +
            (value(c,
                   "SELECT instr(sql, 'WHERE pinned_at IS NOT NULL') > 0 FROM sqlite_master "
                   "WHERE name = '" +
                       name + "'") == "1"
                 ? " partial"
                 : "");
        EXPECT_EQ(got, want);
    }
}

// Checks what the declared columns alone do not show: defaults, case-insensitive names, permitted
// values, foreign keys and the triggers of the full-text index.
TEST(DbSchema, ConstraintsAndFullTextIndex) {
    TempDir dir;
    auto opened = open(dir / "kestrum.db");
    ASSERT_TRUE(opened);
    Sql& c = opened->conn;
    ASSERT_TRUE(c.exec(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'Anna', 'h', 1);"
        "INSERT INTO channels (id, kind, name, created_at) VALUES (1, 'text', 'a', 1);"));
    // The leading bar comes from display_name, whose default is an empty string.
    EXPECT_EQ(value(c,
                    "SELECT display_name || '|' || status || '|' || is_owner || '|' || "
                    "presence || '|' || read_receipts FROM users"),
              "|active|0|online|1");
    struct Case {
        const char* sql;
        bool ok;
    };
    // The cases run in order on one database and build on each other. The accepted user 'b' gets
    // id 2, which the relationship (1, 2) needs for its foreign key. 'enemy' comes after it and so
    // fails for its kind alone.
    const Case cases[] = {
        {"INSERT INTO users (username, password_hash, created_at) VALUES ('anna', 'h', 1)", false},
        {"INSERT INTO users (username, password_hash, created_at) VALUES ('ANNA', 'h', 1)", false},
        {"INSERT INTO users (username, password_hash, created_at, status) VALUES ('b', 'h', 1, "
         "'gone')",
         false},
        {"INSERT INTO users (username, password_hash, created_at, status) VALUES ('b', 'h', 1, "
         "'pending')",
         true},
        {"INSERT INTO channels (kind, name, created_at) VALUES ('forum', 'x', 1)", false},
        {"INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', 1)", true},
        {"INSERT INTO relationships VALUES (1, 2, 'enemy')", false},
        {"INSERT INTO relationships VALUES (1, 2, 'blocked')", true},
        {"INSERT INTO messages (channel_id, author_id, content, created_at) VALUES (1, 99, 'x', "
         "1)",
         false},                                           // unknown author
        {"INSERT INTO user_roles VALUES (1, 42)", false},  // unknown role
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        log::ScopedCapture cap;
        EXPECT_EQ(c.execute(k.sql).has_value(), k.ok);
    }

    // The full-text index follows inserts, content edits and deletes.
    ASSERT_TRUE(
        c.execute("INSERT INTO messages (id, channel_id, author_id, content, created_at) "
                  "VALUES (10, 1, 1, 'hallo welt', 1)"));
    // Completed with a quoted search word by each check below. "-" means that no message matched.
    const std::string match =
        "SELECT ifnull(group_concat(rowid), '-') FROM messages_fts WHERE "
        "messages_fts MATCH ";
    EXPECT_EQ(value(c, match + "'welt'"), "10");
    ASSERT_TRUE(c.execute("UPDATE messages SET content = 'guten morgen' WHERE id = 10"));
    // The old word must be gone: the update has to remove the previous text from the index as well
    // as add the new one.
    EXPECT_EQ(value(c, match + "'welt'"), "-");
    EXPECT_EQ(value(c, match + "'morgen'"), "10");
    // Changes a column that is not indexed. The message must still be found, and just once.
    ASSERT_TRUE(c.execute("UPDATE messages SET edited_at = 5 WHERE id = 10"));
    EXPECT_EQ(value(c, match + "'morgen'"), "10");
    ASSERT_TRUE(c.execute("DELETE FROM messages WHERE id = 10"));
    EXPECT_EQ(value(c, match + "'morgen'"), "-");
    // FTS5 keeps one row here for each indexed document, so 0 shows that the entry was removed and
    // not merely that the search found nothing.
    EXPECT_EQ(value(c, "SELECT count(*) FROM messages_fts_docsize"), "0");
}

// Rows valid at schema version `v`, as an older server would have stored them.
void insert_fixture_rows(Sql& c, int v) {
    // A table unknown to the schema. It is created at any version, and the migrations have to
    // leave it and its row alone.
    ASSERT_TRUE(c.exec("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('behalten');"));
    // At version 0 none of the schema's tables exist, so there is nothing more to fill.
    if (v < 1) return;
    // The rows fit version 1 and must be accepted at all later versions too. Tables that gain
    // columns later, such as users, channels, messages and dm_members, therefore name their
    // columns; the others are filled by position. Changing a row here affects the counts in the
    // migration and cascade tests.
    ASSERT_TRUE(c.exec(R"sql(
INSERT INTO users (id, username, password_hash, created_at) VALUES
    (1, 'anna', 'h1', 1), (2, 'bert', 'h2', 1), (3, 'cora', 'h3', 1);
INSERT INTO sessions VALUES (x'01', 1, 1, 1, 'laptop'), (x'02', 2, 1, 1, '');
INSERT INTO roles VALUES (1, 'Moderator', 2048, 30, '', 0), (2, 'Admin', 1073743872, 40, '', 0),
    (3, 'Mitglied', 971, 20, '', 1);
INSERT INTO user_roles VALUES (1, 1), (2, 1), (2, 3), (3, 3);
INSERT INTO categories VALUES (1, 'Text', 0);
INSERT INTO channels (id, kind, name, topic, category_id, position, created_at) VALUES
    (1, 'text', 'allgemein', 'Thema', 1, 0, 1), (2, 'voice', 'Allgemein', '', 1, 1, 1),
    (3, 'dm', '', '', NULL, 0, 1);
INSERT INTO channel_overrides VALUES (1, 1, 1, 2), (1, 3, 0, 2);
INSERT INTO dm_members (channel_id, user_id) VALUES (3, 1), (3, 2);
INSERT INTO messages (id, channel_id, author_id, content, reply_to, created_at) VALUES
    (1, 1, 1, 'hallo welt', NULL, 1), (2, 1, 1, 'zweite nachricht', 1, 2), (3, 3, 1, 'privat', NULL, 3);
INSERT INTO mentions VALUES (1, 2, 1);
INSERT INTO attachments VALUES ('a1', 1, 1, 1, 'f.txt', 3, 'text/plain', 1);
INSERT INTO invites VALUES ('CODE1', 1, 1, NULL, NULL, 0, 1, 0);
INSERT INTO read_states VALUES (1, 1, 1), (2, 1, 2);
INSERT INTO relationships VALUES (1, 2, 'friend'), (2, 1, 'friend'), (2, 3, 'blocked');
INSERT INTO settings VALUES ('server', '{}');
INSERT INTO audit_log VALUES (1, 1, 1, 'test', '', '');
)sql"));
    // This block and the ones below write to tables and columns that exist from the given version
    // on, and they add up: a file at version 3 gets the rows for 1, 2 and 3.
    if (v >= 2) {
        ASSERT_TRUE(
            c.exec("INSERT INTO reactions VALUES (1, 2, 'x', 1), (2, 2, 'y', 1);"
                   "UPDATE messages SET pinned_at = 5 WHERE id = 1;"));
    }
    if (v >= 3) {
        // The poll belongs to message 2 of the base rows, whose removal the cascade test later
        // uses.
        ASSERT_TRUE(
            c.exec("INSERT INTO polls VALUES (2, 'Frage?', '[\"a\",\"b\"]', 0, NULL);"
                   "INSERT INTO poll_votes VALUES (2, 2, 0), (2, 1, 1);"
                   "UPDATE users SET timeout_until = 99 WHERE id = 3;"
                   "UPDATE channels SET slowmode = 5 WHERE id = 1;"));
    }
    if (v >= 4) {
        ASSERT_TRUE(c.exec("UPDATE users SET bio = 'hi' WHERE id = 1;"));
    }
    if (v >= 5) {
        ASSERT_TRUE(c.exec("INSERT INTO e2e_keys VALUES (2, 'k1', 'pk', 1);"));
    }
    if (v >= 6) {
        ASSERT_TRUE(c.exec("UPDATE dm_members SET archived = 1 WHERE user_id = 2;"));
    }
}

// Builds a file at version `v` and closes it by letting the connection go out of scope. ASSERT
// leaves just this function, so a caller carries on after a failure here and fails at its own
// checks.
void build_fixture(const std::filesystem::path& file, int v) {
    auto c = Sql::open_raw(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    ASSERT_TRUE(migrate_to(*c, v));
    // Makes sure that migrate_to stopped where it was asked to; otherwise the test would start
    // from the wrong version without noticing.
    ASSERT_EQ(value(*c, "PRAGMA user_version"), std::to_string(v));
    insert_fixture_rows(*c, v);
}

// Each older version is filled, opened and compared with the rows it had. Expected values depend
// on `v`, because data that could not be stored at that version must show up as the default of the
// column added later.
TEST(DbSchema, OlderFilesMigrateWithTheirData) {
    for (int v : {0, 1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE("from version " + std::to_string(v));
        TempDir dir;
        const auto file = dir / "kestrum.db";
        // Rows are stored after the file has reached version `v`. From version 3 on, role 1 is
        // thus inserted after the step that widens permissions and keeps 2048, while older files
        // have it converted by open().
        build_fixture(file, v);
        log::ScopedCapture cap;
        auto opened = open(file);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->previous_version, v);
        // A file at version 4 logs 5 and 6; one at version 6 logs nothing.
        EXPECT_EQ(migrated_versions(cap), versions_from(v + 1));
        Sql& c = opened->conn;
        EXPECT_EQ(value(c, "PRAGMA user_version"), "6");
        EXPECT_EQ(value(c, "SELECT x FROM notes"), "behalten");
        // A file without a version has the notes table and no users, so the comparison of rows
        // below does not apply.
        if (v == 0) {
            EXPECT_EQ(value(c, "SELECT count(*) FROM users"), "0");
            continue;
        }
        // Base rows are the same from version 1 on. The last four tables have rows only if the
        // fixture's version already knew them, and otherwise exist empty.
        const std::pair<const char*, int> counts[] = {
            {"users", 3},
            {"sessions", 2},
            {"roles", 3},
            {"user_roles", 4},
            {"categories", 1},
            {"channels", 3},
            {"channel_overrides", 2},
            {"dm_members", 2},
            {"messages", 3},
            {"mentions", 1},
            {"attachments", 1},
            {"invites", 1},
            {"read_states", 2},
            {"relationships", 3},
            {"settings", 1},
            {"audit_log", 1},
            {"reactions", v >= 2 ? 2 : 0},
            {"polls", v >= 3 ? 1 : 0},
            {"poll_votes", v >= 3 ? 2 : 0},
            {"e2e_keys", v >= 5 ? 1 : 0},
        };
        for (auto [table, n] : counts) {
            EXPECT_EQ(value(c, std::string("SELECT count(*) FROM ") + table), std::to_string(n))
                << table;
        }
        // Migration 3 widens ban-holding roles once, never administrators or other roles.
        EXPECT_EQ(value(c,
                        "SELECT group_concat(permissions) FROM (SELECT permissions FROM roles "
                        "ORDER BY id)"),
                  std::string(v < 3 ? "493568" : "2048") + ",1073743872,971");
        // Columns added later carry their defaults; values stored before stay.
        EXPECT_EQ(value(c,
                        "SELECT group_concat(username || ':' || bio || ':' || banner || ':' || "
                        "read_receipts || ':' || ifnull(timeout_until, '-'), ' ') FROM users"),
                  std::string("anna:") + (v >= 4 ? "hi" : "") +
                      "::1:- bert:::1:- cora:::1:" + (v >= 3 ? "99" : "-"));
        // Each member gives three digits. User 2 was archived in a version 6 fixture, hence "100";
        // otherwise all three columns have their default 0.
        EXPECT_EQ(value(c,
                        "SELECT group_concat(archived || pinned || cleared_before) FROM "
                        "(SELECT * FROM dm_members ORDER BY user_id)"),
                  std::string("000,") + (v >= 6 ? "100" : "000"));
        EXPECT_EQ(value(c,
                        "SELECT slowmode || ':' || user_limit || ':' || topic FROM channels "
                        "WHERE id = 1"),
                  std::string(v >= 3 ? "5" : "0") + ":0:Thema");
        EXPECT_EQ(value(c,
                        "SELECT ifnull(pinned_at, '-') || ':' || ifnull(forwarded_from, '-') "
                        "FROM messages WHERE id = 1"),
                  std::string(v >= 2 ? "5" : "-") + ":-");
        // Searching after the migrations shows that the index built at version 1 survived the
        // later changes to messages.
        EXPECT_EQ(value(c, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'welt'"), "1");
    }
}

// A file from a newer program must not be touched, since this code does not know what its tables
// mean. The test compares the file byte for byte.
TEST(DbSchema, NewerFileIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const auto file = dir / "kestrum.db";
    // Written by the shell with a version one above the supported one, the smallest value that has
    // to be refused.
    ASSERT_EQ(shell(file, "CREATE TABLE x (a); INSERT INTO x VALUES (1); PRAGMA user_version = 7;"),
              "");
    const std::string before = testing::read_file(file);
    ASSERT_FALSE(before.empty());
    log::ScopedCapture cap;
    auto opened = open(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              error::make(ErrorKind::Internal,
                          "Datenbank stammt aus einer neueren Version (Schema 7, unterstützt 6)"));
    EXPECT_TRUE(migrated_versions(cap).empty());
    // Switching to WAL alone would change the file's header, so equality also shows that the
    // version is checked before the journal mode is set.
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "kestrum.db-wal"));

    // The same refusal through migrate on an open connection.
    auto c = Sql::open_raw(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c);
    EXPECT_EQ(migrate(*c).error().message,
              "Datenbank stammt aus einer neueren Version (Schema 7, unterstützt 6)");
    // An explicit target within the supported range does not get round the check either.
    EXPECT_FALSE(migrate_to(*c, 6));
    // Closes the connection before the file is read again, so anything written at closing would be
    // noticed too.
    c = Sql();
    EXPECT_EQ(testing::read_file(file), before);
}

// A negative user_version names no step of the schema: refused, the file left as it was.
TEST(DbSchema, NegativeVersionIsRefusedAndLeftUnchanged) {
    // A comparison with the newest version alone would let negative numbers pass as very old
    // files.
    for (int v : {-1, -5}) {
        SCOPED_TRACE("version " + std::to_string(v));
        TempDir dir;
        const auto file = dir / "kestrum.db";
        ASSERT_EQ(
            shell(file, "CREATE TABLE x (a); INSERT INTO x VALUES (1); PRAGMA user_version = " +
                            std::to_string(v) + ";"),
            "");
        const std::string before = testing::read_file(file);
        log::ScopedCapture cap;
        auto opened = open(file);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(),
                  error::make(ErrorKind::Internal, "Datenbank hat eine ungültige Schemaversion (" +
                                                       std::to_string(v) + ")"));
        EXPECT_TRUE(migrated_versions(cap).empty());
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not the binary
        // content of both files.
        EXPECT_TRUE(testing::read_file(file) == before) << "the file was changed";
        EXPECT_FALSE(std::filesystem::exists(dir / "kestrum.db-wal"));

        auto c = Sql::open_raw(file, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(c);
        EXPECT_FALSE(migrate(*c));
        EXPECT_FALSE(migrate_to(*c, 6));
        c = Sql();
        EXPECT_TRUE(testing::read_file(file) == before) << "the file was changed";
    }
}

// Each migration step is a transaction together with its version number. The fixtures contain an
// object that makes one step fail, and the file must then stand exactly where the last completed
// step left it.
TEST(DbSchema, FailedMigrationLeavesThePreviousVersion) {
    struct Case {
        const char* what;
        // Version of the fixture; the step that fails is the next one.
        int start;
        const char* sabotage;   // run on the fixture before opening
        const char* untouched;  // query that must still give `untouched_value`
        const char* untouched_value;
        const char* reason;  // SQLite's text, the message of the failure
    };
    const Case cases[] = {
        // Migration 5 meets a table it would create.
        {"existing e2e_keys", 4, "CREATE TABLE e2e_keys (other TEXT)",
         "SELECT group_concat(name) FROM pragma_table_info('e2e_keys')", "other",
         "table e2e_keys already exists"},
        // Migration 6 fails at its last statement; its first three must not survive.
        {"existing read_receipts", 5, "ALTER TABLE users ADD COLUMN read_receipts INTEGER",
         "SELECT count(*) FROM pragma_table_info('dm_members') WHERE name = 'archived'", "0",
         "duplicate column name: read_receipts"},
        // Migration 2 fails after creating reactions.
        {"existing messages_pinned", 1, "CREATE INDEX messages_pinned ON users(id)",
         "SELECT count(*) FROM sqlite_master WHERE name = 'reactions'", "0",
         "index messages_pinned already exists"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const auto file = dir / "kestrum.db";
        // Filled with data first, so the test can also check that existing rows survive the
        // failure.
        build_fixture(file, k.start);
        {
            auto c = Sql::open_raw(file, SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->exec(k.sabotage));
        }
        log::ScopedCapture cap;
        auto opened = open(file);
        ASSERT_FALSE(opened);
        // Unlike ordinary statement errors, a failed open passes SQLite's text on to its caller.
        EXPECT_EQ(opened.error(), error::make(ErrorKind::Internal, k.reason));
        EXPECT_EQ(cap.find("database error", "kestrum_server::error").size(), 1u);
        // In these three cases the failing step is the first to run, so no migration is reported
        // as done.
        EXPECT_TRUE(migrated_versions(cap).empty());
        EXPECT_EQ(shell(file, "PRAGMA user_version"), std::to_string(k.start));
        EXPECT_EQ(shell(file, k.untouched), k.untouched_value);
        EXPECT_EQ(shell(file, "SELECT count(*) FROM users"), "3");
    }
    // Steps committed before the failing one stay applied.
    TempDir dir;
    const auto file = dir / "kestrum.db";
    // Starting at 3, step 4 succeeds and step 5 meets the existing table. The file must stop at 4,
    // neither going back to 3 nor reaching 6.
    build_fixture(file, 3);
    {
        auto c = Sql::open_raw(file, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE e2e_keys (other TEXT)"));
    }
    log::ScopedCapture cap;
    EXPECT_FALSE(open(file));
    EXPECT_EQ(migrated_versions(cap), std::vector<std::string>{"4"});
    EXPECT_EQ(shell(file, "PRAGMA user_version"), "4");
    // The empty value comes from the default of the column that step 4 added, which shows that its
    // change was kept.
    EXPECT_EQ(shell(file, "SELECT bio FROM users WHERE id = 2"), "");
}

// When the file cannot be used at all, the caller and the log both have to receive SQLite's
// reason, once each.
TEST(DbSchema, FailedOpenCarriesSqliteText) {
    struct Case {
        const char* what;
        // Puts the unusable thing in place of the database before it is opened.
        std::function<void(const std::filesystem::path&)> prepare;
        const char* reason;
    };
    const Case cases[] = {
        {"garbage",
         [](const auto& file) {
             // Longer than a database header and without its signature, so SQLite rejects the
             // content and does not treat the file as empty and new.
             testing::write_file(file, std::string(8192, 'x') + "kein SQLite hier");
         },
         "file is not a database"},
        {"a folder in its place", [](const auto& file) { std::filesystem::create_directory(file); },
         "unable to open database file"},
        {"read-only",
         [](const auto& file) {
             build_fixture(file, 6);
             // The file is complete and at the current version, so its permissions are the one
             // thing that stands in the way.
             std::filesystem::permissions(file, std::filesystem::perms::owner_read);
         },
         "attempt to write a readonly database"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const auto file = dir / "kestrum.db";
        k.prepare(file);
        // access() asks whether this process may write in spite of the file mode. If so, the open
        // would succeed and the case could not be tested.
        if (std::string_view(k.what) == "read-only" && ::access(file.c_str(), W_OK) == 0) {
            continue;  // root may write any file
        }
        log::ScopedCapture cap;
        auto opened = open(file);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), error::make(ErrorKind::Internal, k.reason));
        auto logged = cap.find("database error", "kestrum_server::error");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(log::field(logged[0], "error"), k.reason);
    }
}

// Closing tries to empty the write-ahead log. If another connection prevents that, the data is
// still in the log, so it is worth a debug line and neither a warning nor an error.
TEST(DbSchema, FailedCheckpointAtCloseIsOnlyADebugLine) {
    TempDir dir;
    const auto file = dir / "kestrum.db";
    auto opened = open(file);
    ASSERT_TRUE(opened);
    asio::thread_pool pool(1);
    Db db(std::move(opened->conn), pool.get_executor());
    ASSERT_TRUE(db.with_connection([](Sql& c) -> Result<void> {
        TRY(c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
        // No waiting for the reader below: the checkpoint fails at once.
        sqlite3_busy_timeout(c.raw(), 0);
        return {};
    }));
    // A reader in another connection keeps the write-ahead log from being truncated.
    auto reader = Sql::open_raw(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(reader);
    // BEGIN alone does not lock anything; the query that follows takes the read snapshot. The open
    // transaction and the live `row` hold it until they are released further down.
    ASSERT_TRUE(reader->exec("BEGIN"));
    auto row = reader->query_row("SELECT count(*) FROM t");
    ASSERT_TRUE(row && *row);

    // Lets debug events through, so the expected line can reach the capture.
    log::set_filter(*log::Filter::parse("debug"));
    log::ScopedCapture cap;
    db.close();
    // The filter applies beyond this test, so it is set back before the checks.
    log::set_filter(log::Filter::default_filter());
    EXPECT_FALSE(db.is_open());
    std::size_t debug_lines = 0;
    for (const auto& e : cap.sink().events()) {
        EXPECT_NE(e.level, log::Level::Error) << e.message;
        EXPECT_NE(e.level, log::Level::Warn) << e.message;
        if (e.level == log::Level::Debug && e.message == "checkpoint failed") ++debug_lines;
    }
    EXPECT_EQ(debug_lines, 1u);
    // Nothing was lost: the committed row is read back through the log on the next open.
    row = std::nullopt;
    *reader = Sql();
    // The shell opens the file anew and finds the row, whether it is still in the log or has been
    // copied back since.
    EXPECT_EQ(shell(file, "SELECT v FROM t"), "1");
    pool.join();
}

// ---- cascades ----

TEST(DbSchema, DeleteCascadesAsDeclared) {
    // One deletion, whether it is permitted, and the queries that describe the state afterwards.
    struct Case {
        const char* what;
        const char* action;
        bool ok;
        std::vector<std::pair<const char*, const char*>> expect;  // query -> value
    };
    // The expected numbers follow from the fixture rows. User 2 takes part in all three
    // relationships, so none is left. Deleting channel 1 removes messages 1 and 2 and keeps 3, and
    // the poll on message 2 goes with it through two levels. reply_to has no foreign key, so
    // message 2 still names the deleted message 1.
    const Case cases[] = {
        {"user without messages",
         "DELETE FROM users WHERE id = 2",
         true,
         {{"SELECT count(*) FROM sessions WHERE user_id = 2", "0"},
          {"SELECT count(*) FROM sessions", "1"},
          {"SELECT count(*) FROM user_roles WHERE user_id = 2", "0"},
          {"SELECT count(*) FROM user_roles", "2"},
          {"SELECT count(*) FROM dm_members", "1"},
          {"SELECT count(*) FROM read_states", "1"},
          {"SELECT count(*) FROM relationships", "0"},  // both directions and its own block
          {"SELECT count(*) FROM reactions", "0"},
          {"SELECT count(*) FROM poll_votes", "1"},
          {"SELECT count(*) FROM e2e_keys", "0"},
          {"SELECT count(*) FROM mentions", "1"},  // mentions carry no foreign key to users
          {"SELECT count(*) FROM messages", "3"}}},
        {"user still author of messages",
         "DELETE FROM users WHERE id = 1",
         false,
         {{"SELECT count(*) FROM users", "3"},
          {"SELECT count(*) FROM sessions", "2"},
          {"SELECT count(*) FROM relationships", "3"}}},
        {"role",
         "DELETE FROM roles WHERE id = 1",
         true,
         {{"SELECT count(*) FROM user_roles", "2"},
          {"SELECT count(*) FROM channel_overrides", "1"},
          {"SELECT ifnull(role_id, 'NULL') FROM invites WHERE code = 'CODE1'", "NULL"},
          {"SELECT count(*) FROM users", "3"}}},
        {"category",
         "DELETE FROM categories WHERE id = 1",
         true,
         {{"SELECT count(*) FROM channels", "3"},
          {"SELECT count(*) FROM channels WHERE category_id IS NULL", "3"}}},
        {"message",
         "DELETE FROM messages WHERE id = 1",
         true,
         {{"SELECT count(*) FROM mentions", "0"},
          {"SELECT count(*) FROM reactions WHERE message_id = 1", "0"},
          {"SELECT count(*) FROM reactions", "1"},
          {"SELECT ifnull(message_id, 'NULL') FROM attachments WHERE id = 'a1'", "NULL"},
          {"SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'welt'", "0"},
          {"SELECT reply_to FROM messages WHERE id = 2", "1"}}},
        {"poll message",
         "DELETE FROM messages WHERE id = 2",
         true,
         {{"SELECT count(*) FROM polls", "0"}, {"SELECT count(*) FROM poll_votes", "0"}}},
        {"channel",
         "DELETE FROM channels WHERE id = 1",
         true,
         {{"SELECT count(*) FROM messages", "1"},
          {"SELECT count(*) FROM channel_overrides", "0"},
          {"SELECT count(*) FROM read_states", "0"},
          {"SELECT count(*) FROM polls", "0"},
          {"SELECT ifnull(message_id, 'NULL') FROM attachments WHERE id = 'a1'", "NULL"},
          {"SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'nachricht'", "0"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new file for each case, so no deletion influences the numbers of the next.
        TempDir dir;
        const auto file = dir / "kestrum.db";
        build_fixture(file, kSchemaVersion);
        // Uses open() and not open_raw, because SQLite enforces foreign keys only on connections
        // where they have been switched on.
        auto opened = open(file);
        ASSERT_TRUE(opened);
        Sql& c = opened->conn;
        log::ScopedCapture cap;
        EXPECT_EQ(c.execute(k.action).has_value(), k.ok);
        // Also checked for the refused deletion: the author of messages stays, and so do the
        // sessions and relationships that would have been removed along with the user.
        for (const auto& [query, want] : k.expect) EXPECT_EQ(value(c, query), want) << query;
    }
}

}  // namespace
}  // namespace kestrum::db
