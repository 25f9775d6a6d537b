// The process's log buffer: its bound, its level filter, the separation of instances, the
// rendering of events, the capture from the logging pipeline and the instance tag that
// tagged executors and the blocking pool carry through a server's work.
#include "core/log_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using logbuf::LogEntry;

// Fixes the target and by default the timestamp, so entries made from the same arguments compare
// equal.
LogEntry entry(std::string level, std::string message, std::int64_t ts = 1) {
    return {std::move(level), "kestrum_server::test", std::move(message), ts};
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
}

// Of the numbers 0 to 1004 the oldest five, 0 to 4, are pushed out, which leaves 5 to 1004. A
// limit of 3 picks the newest three but still returns them in the order they were appended.
TEST(LogBuffer, KeepsTheNewestThousandAndAnswersOldestFirst) {
    logbuf::LogBuffer buffer;
    for (int i = 0; i < 1005; ++i) buffer.append("a", entry("INFO", std::to_string(i)));
    EXPECT_EQ(buffer.size(), 1000u);
    // The limit of 2000 lies above the buffer's bound, so it is the bound and not the limit that
    // cuts the result to 1000.
    auto all = buffer.collect_entries("a", std::nullopt, 2000);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().message, "5");
    EXPECT_EQ(all.back().message, "1004");
    EXPECT_EQ(messages(buffer.collect_entries("a", std::nullopt, 3)),
              (std::vector<std::string>{"1002", "1003", "1004"}));
    EXPECT_TRUE(buffer.collect_entries("a", std::nullopt, 0).empty());
}

TEST(LogBuffer, OneInstanceNeverReadsAnothersEntries) {
    logbuf::LogBuffer buffer;
    buffer.append("/srv/one", entry("INFO", "one-1"));
    buffer.append(logbuf::kShellTag, entry("INFO", "shell-1"));
    buffer.append("/srv/two", entry("ERROR", "two-1"));
    buffer.append("/srv/one", entry("WARN", "one-2"));
    // This tag begins with /srv/one but is another instance. Its entry stays out of the result
    // below, so tags are compared whole and not by prefix.
    buffer.append("/srv/one/sub", entry("WARN", "sub-1"));
    EXPECT_EQ(messages(buffer.collect_entries("/srv/one", std::nullopt, 10)),
              (std::vector<std::string>{"one-1", "one-2"}));
    EXPECT_EQ(messages(buffer.collect_entries("/srv/two", std::nullopt, 10)),
              (std::vector<std::string>{"two-1"}));
    EXPECT_EQ(messages(buffer.collect_entries(logbuf::kShellTag, std::nullopt, 10)),
              (std::vector<std::string>{"shell-1"}));
    // The limit counts only the instance's own entries.
    for (int i = 0; i < 5; ++i) buffer.append("/srv/two", entry("INFO", "noise"));
    // The newest entries in the buffer now belong to /srv/two. If the limit were applied before
    // the tag, this call would return nothing.
    EXPECT_EQ(messages(buffer.collect_entries("/srv/one", std::nullopt, 1)),
              (std::vector<std::string>{"one-2"}));
}

TEST(LogBuffer, LevelTextsRank) {
    // Names match in any letter case and rank from 0 for trace to 4 for error. Single digits run
    // the other way, so a digit d from 1 to 5 has rank 5 - d: "2" gives 3, the same as warn. Other
    // texts have no rank, including "0", a name with a leading space and a number of two digits.
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"trace", 0},    {"DEBUG", 1}, {"Info", 2},   {"wArN", 3}, {"ERROR", 4}, {"1", 4},
        {"2", 3},        {"3", 2},     {"4", 1},      {"5", 0},    {"0", {}},    {"6", {}},
        {"warning", {}}, {"", {}},     {" warn", {}}, {"12", {}},
    };
    for (auto [text, rank] : cases) EXPECT_EQ(logbuf::level_rank(text), rank) << text;
}

TEST(LogBuffer, LevelFilterPassesTheLevelAndMoreSevere) {
    logbuf::LogBuffer buffer;
    // NOTICE is none of the five known names. The table below expects it under each filter, so an
    // entry whose level cannot be ranked is kept and not dropped.
    for (auto level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "NOTICE"}) {
        buffer.append("a", entry(level, level));
    }
    const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
        {std::nullopt, {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "NOTICE"}},
        {"warn", {"WARN", "ERROR", "NOTICE"}},
        {"WARN", {"WARN", "ERROR", "NOTICE"}},
        {"2", {"WARN", "ERROR", "NOTICE"}},
        {"error", {"ERROR", "NOTICE"}},
        {"5", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "NOTICE"}},
        {"wran", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "NOTICE"}},
    };
    for (const auto& [level, expected] : cases) {
        // A misspelt level such as wran has no rank, which is the same as giving no level at all:
        // the filter is off and all six entries come back.
        auto rank = level ? logbuf::level_rank(*level) : std::nullopt;
        EXPECT_EQ(messages(buffer.collect_entries("a", rank, 100)), expected)
            << level.value_or("(none)");
    }
}

TEST(LogBuffer, RendersTheMessageThenTheFieldsInOrder) {
    auto event = [](std::string message, log::Fields fields) {
        return log::Event{log::Level::Info, "t", std::move(message), std::move(fields), 0, ""};
    };
    EXPECT_EQ(logbuf::render_fields(event("just this", {})), "just this");
    EXPECT_EQ(logbuf::render_fields(event("backup created", {{"name", "kestrum-20260101-120000.db"},
                                                             {"size", std::int64_t{40960}}})),
              "backup created name=kestrum-20260101-120000.db size=40960");
    // The separating space is written even after an empty message, hence the leading blank in the
    // expected text.
    EXPECT_EQ(logbuf::render_fields(event("", {{"ok", true}, {"n", -3}})), " ok=true n=-3");
}

TEST(LogBuffer, CapturesWhatPassesTheFilterUnderTheThreadsTag) {
    logbuf::install_capture();
    logbuf::install_capture();  // once per process: no second copy of each event
    // The capture writes to one buffer for the whole process, which other tests fill as well. A
    // tag used nowhere else keeps the count below exact.
    const std::string tag = "/capture-test/server";
    {
        log::InstanceScope scope(tag);
        log::info("kestrum_server::test", "captured", {{"user", 7}});
        log::debug("kestrum_server::test", "below the default filter");
        {
            // The inner scope replaces the thread's tag until it ends, then the outer tag is back,
            // so the error logged after it belongs to the server again.
            log::InstanceScope inner(logbuf::kShellTag);
            log::warn("quendra::shell", "the shell's own");
        }
        log::error("kestrum_server::test", "after the inner scope");
    }
    auto mine = logbuf::init_buffer()->collect_entries(tag, std::nullopt, 100);
    // Four events were logged under the two scopes, but the debug event fails the default filter
    // and the warning went to the shell's tag.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].level, "INFO");
    EXPECT_EQ(mine[0].target, "kestrum_server::test");
    EXPECT_EQ(mine[0].message, "captured user=7");
    // The bound is a moment in September 2020 in milliseconds since 1970, so a timestamp in
    // seconds, around 1.7 billion today, would fail.
    EXPECT_GT(mine[0].ts, 1'600'000'000'000);
    EXPECT_EQ(mine[1].message, "after the inner scope");
    // Other code may have logged under the shell's tag before, so only the newest entry is
    // compared.
    auto shell = logbuf::init_buffer()->collect_entries(logbuf::kShellTag, std::nullopt, 1000);
    ASSERT_FALSE(shell.empty());
    EXPECT_EQ(shell.back().message, "the shell's own");
    EXPECT_EQ(log::current_instance(), logbuf::kShellTag);
}

TEST(LogBuffer, TheShellAppendsItsOwnEvents) {
    // The free function writes to the same process buffer that init_buffer returns, and a limit of
    // 1 then fetches just this entry.
    logbuf::append(logbuf::kShellTag, entry("INFO", "shell says hello", 42));
    auto shell = logbuf::init_buffer()->collect_entries(logbuf::kShellTag, std::nullopt, 1);
    ASSERT_EQ(shell.size(), 1u);
    // Compares whole entries: the timestamp 42 given by the caller is kept and not replaced by the
    // current time.
    EXPECT_EQ(shell[0], entry("INFO", "shell says hello", 42));
}

TEST(LogBuffer, ServerTagIsTheAbsoluteDataFolder) {
    auto abs = std::filesystem::absolute("data-x").lexically_normal().string();
    EXPECT_EQ(logbuf::server_tag("data-x"), abs);
    // Both spellings end in a slash on purpose of the comparison: lexically_normal removes the
    // leading "./" but keeps a trailing slash.
    EXPECT_EQ(logbuf::server_tag("./data-x/"), logbuf::server_tag("data-x/"));
    EXPECT_NE(logbuf::server_tag("data-x"), logbuf::kShellTag);
}

// Tags seen by work of two servers interleaved on one multi-threaded runtime: each piece of
// work sees its own server's tag, resumed coroutines and pool work included, and a thread
// goes back to the shell's tag between pieces.
TEST(LogBuffer, TaggedExecutorsCarryTheirTagThroughWork) {
    asio::io_context io(2);
    asio::thread_pool pool(2);
    auto a = logbuf::tagged(io.get_executor(), "/srv/a");
    auto b = logbuf::tagged(io.get_executor(), "/srv/b");

    // Guards wrong, which both threads that run io may write to.
    std::mutex mu;
    std::vector<std::string> wrong;
    // Mismatches are collected here and reported once at the end, after all threads have finished.
    auto expect_tag = [&](const std::string& want, const std::string& where) {
        if (log::current_instance() != want) {
            std::lock_guard lock(mu);
            wrong.push_back(where + ": " + log::current_instance());
        }
    };
    // The captures live in the worker object and not in the coroutine frame, so worker has to stay
    // in scope until both run calls have returned. want is a parameter by value and is copied into
    // each frame.
    auto worker = [&](std::string want) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 20; ++i) {
            expect_tag(want, "before a wait");
            // A timer that is already due still completes through the executor, so the coroutine
            // suspends and may resume on the other thread.
            asio::steady_timer t(ex, std::chrono::milliseconds(0));
            co_await t.async_wait(asio::use_awaitable);
            expect_tag(want, "after a wait");
            auto on_pool = pool::run(
                pool.get_executor(), [&] { return log::current_instance(); }, std::string(), "t",
                "failed");
            auto seen = co_await std::move(on_pool);
            if (seen != want) expect_tag(want, "on the pool saw " + seen);
            expect_tag(want, "after the pool");
        }
    };
    // The coroutines and the posts below are queued before any thread runs io, so they start to
    // interleave only once run is called. Two of the three workers belong to b, which puts several
    // pieces of one server's work next to a's.
    auto fa = asio::co_spawn(asio::make_strand(a), worker("/srv/a"), asio::use_future);
    auto fb = asio::co_spawn(b, worker("/srv/b"), asio::use_future);
    // A connection's strand over the tagged executor carries the tag too.
    auto fc = asio::co_spawn(logbuf::make_strand(b), worker("/srv/b"), asio::use_future);
    // Work of b dispatched from inside a's work runs inline under b's tag, then a's returns.
    asio::post(a, [&] {
        asio::dispatch(b, [&] { expect_tag("/srv/b", "nested dispatch"); });
        expect_tag("/srv/a", "after the nested dispatch");
    });
    asio::post(io.get_executor(), [&] { expect_tag(logbuf::kShellTag, "untagged work"); });
    // This thread and other both run io. Each run call returns once the coroutines and the posted
    // work are done, so no separate stop is needed.
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    // The futures are ready by now; get rethrows an exception that ended a worker, which would
    // otherwise go unnoticed.
    fa.get();
    fb.get();
    fc.get();
    pool.join();
    // The streamed text is evaluated only when the check fails, so front is not called on an empty
    // vector.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // This thread ran tagged work itself, so the check shows that the tag was put back afterwards.
    EXPECT_EQ(log::current_instance(), logbuf::kShellTag);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Work counted on a tagged executor (and on a connection strand over it) keeps the runtime
// running until its last copy is gone; strand_base finds the executor under such a strand.
TEST(LogBuffer, TaggedExecutorsCountOutstandingWork) {
    asio::io_context io;
    auto tagged = logbuf::tagged(io.get_executor(), "/srv/w");
    auto strand = logbuf::make_strand(tagged);
    EXPECT_TRUE(logbuf::strand_base(strand) == tagged);
    // An executor that is not wrapped in a strand comes back as it is.
    EXPECT_TRUE(logbuf::strand_base(tagged) == tagged);

    // Asks for an executor that counts as outstanding work for as long as it exists, without a
    // handler being queued. The optional allows it to be dropped at a chosen moment.
    std::optional<asio::any_io_executor> work =
        asio::prefer(strand, asio::execution::outstanding_work.tracked);
    auto copy = *work;  // copies count as work of their own
    std::string seen;
    asio::post(strand, [&] { seen = log::current_instance(); });
    // poll runs what is ready and returns. run would block here, because the tracked work keeps
    // the context from running out.
    io.poll();
    EXPECT_EQ(seen, "/srv/w");
    // Drops one of two holders. If it were the last, the next poll would find no work and stop the
    // context.
    work.reset();
    io.poll();
    EXPECT_FALSE(io.stopped());  // `copy` still counts
    copy = tagged;               // an untracked executor: the last work is gone
    io.poll();
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace kestrum
