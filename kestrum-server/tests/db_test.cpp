#include "db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_util.hpp"

namespace kestrum::db {
namespace {

using testing::TempDir;

// Runs an awaitable to its end on a private io_context and returns its value.
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

Sql open_plain(const TempDir& dir) {
    auto c = Sql::open_raw(dir / "kestrum.db",
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// ---- db::call ----

TEST(DbCall, UnitsNeverOverlap) {
    TempDir dir;
    asio::thread_pool pool(4);
    Db db(open_plain(dir), pool.get_executor());
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));

    // Each unit reads, yields the CPU, then writes back: interleaving would lose increments
    // and show more than one unit inside at a time.
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("INSERT INTO t VALUES (0)"); }));
    constexpr int kCalls = 40;
    asio::io_context io;
    std::vector<std::future<Result<void>>> futs;
    for (int i = 0; i < kCalls; ++i) {
        futs.push_back(asio::co_spawn(
            io,
            call(db,
                 [&](Sql& c) -> Result<void> {
                     int now = ++inside;
                     int seen = max_inside.load();
                     while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                     }
                     auto row = TRY(c.query_row("SELECT v FROM t"));
                     auto v = TRY(row->int64(0));
                     std::this_thread::yield();
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                     TRY(c.execute("UPDATE t SET v = ?1", v + 1));
                     --inside;
                     return {};
                 }),
            asio::use_future));
    }
    io.run();
    for (auto& f : futs) EXPECT_TRUE(f.get().has_value());
    EXPECT_EQ(max_inside.load(), 1);
    auto total = db.with_connection([](Sql& c) -> Result<std::int64_t> {
        auto row = TRY(c.query_row("SELECT v FROM t"));
        return row->int64(0);
    });
    EXPECT_EQ(total, kCalls);
}

TEST(DbCall, ThrowingUnitIsLoggedOnceAndRolledBack) {
    TempDir dir;
    asio::thread_pool pool(2);
    Db db(open_plain(dir), pool.get_executor());
    ASSERT_TRUE(db.with_connection([](Sql& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));
    log::ScopedCapture cap;

    auto r = run(call(db, [](Sql& c) -> Result<int> {
        auto tx = TRY(Transaction::begin(c));
        TRY(c.execute("INSERT INTO t VALUES (1)"));
        throw std::runtime_error("boom");
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    auto events = cap.find("database task panicked", "kestrum_server::db");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(log::field(events[0], "error"), "boom");

    // The handle stays usable and the failed unit's transaction is gone.
    auto next = run(call(db, [](Sql& c) -> Result<std::int64_t> {
        if (c.in_transaction()) return std::unexpected(error::internal());
        auto row = TRY(c.query_row("SELECT count(*) FROM t"));
        return row->int64(0);
    }));
    EXPECT_EQ(next, 0);
    EXPECT_EQ(cap.find("database task panicked").size(), 1u);
}

TEST(DbCall, ClosedHandleAnswersWithoutRunningTheUnit) {
    TempDir dir;
    asio::thread_pool pool(1);
    Db db(open_plain(dir), pool.get_executor());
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
    EXPECT_TRUE(cap.sink().events().empty());
    copy.close();  // a second close does nothing
}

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

}  // namespace
}  // namespace kestrum::db
