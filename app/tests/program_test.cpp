// The program `quendra` itself: it starts headless, logs its start with the background flag,
// and ends with status 0 on SIGTERM after writing out its log. Its runtime outlives a handler
// that throws.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/files.hpp"
#include "lib/logging.hpp"
#include "lib/run.hpp"
#include "shell_test_util.hpp"

// Passed to posix_spawn, so the child gets this process's environment as it stands at the spawn,
// with QUENDRA_LOG already removed.
extern char** environ;

namespace quendra::test {
namespace {
namespace fs = std::filesystem;

// Checks the condition before the deadline, so it runs at least once, and a condition that came
// true during the last sleep still counts.
bool poll_until(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Program, StartsHeadlessAndStopsOnSigterm) {
    constexpr std::string_view kAutostartOff =
        "INFO ombrisa_lib: Server-Autostart ist in den Einstellungen abgeschaltet";
    struct Case {
        std::optional<std::string> client_json;  // none: no file
        bool autostart_off;                      // the start says autostart is switched off
    };
    // A missing file must not produce the autostart message, while a file that does not parse must
    // produce the same one as an explicit false.
    for (const Case& c : {Case{std::nullopt, false}, Case{R"({"hosts_autostart":false})", true},
                          Case{"{broken", true}}) {
        SCOPED_TRACE(c.client_json.value_or("(no client.json)"));
        TempHome home;
        ::unsetenv("QUENDRA_LOG");
        if (c.client_json) {
            const auto file = home.data() / "client.json";
            ASSERT_TRUE(
                lib::write_file_atomic(file, lib::with_suffix(file, ".tmp"), *c.client_json, 0600));
        }
        std::vector<std::string> args = {QUENDRA_PROGRAM, "--background"};
        // The pointers lead into the strings of `args`, which therefore must stay unchanged until
        // the spawn. The null pointer ends the list, as exec requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

        const auto log =
            home.data() / "logs" / lib::log_file_name(std::chrono::system_clock::now());
        // Reads the log afresh on each call and counts occurrences that do not overlap. A log that
        // can't be read yet counts as 0, so polling can begin before the program has created it.
        auto count = [&](std::string_view text) {
            auto content = lib::read_file(log);
            std::size_t n = 0;
            for (auto at = content ? content->find(text) : std::string::npos;
                 at != std::string::npos; at = content->find(text, at + text.size())) {
                ++n;
            }
            return n;
        };
        auto contains = [&](std::string_view text) { return count(text) > 0; };
        bool started =
            poll_until([&] { return contains("Quendra starting version=1.0.2 background=true"); });
        // The autostart decision is logged before the program waits for its signal.
        const bool decided =
            !c.autostart_off || poll_until([&] { return contains(kAutostartOff); });
        ::kill(pid, SIGTERM);
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That
        // call also reaps it, so `status` is valid from then on.
        bool ended = poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // The fatal assertions wait until the child is reaped: they leave the test function at
        // once, and an earlier one would leave the process running.
        ASSERT_TRUE(started);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(decided);
        // Death by a signal fails here too, so the program has to handle SIGTERM and return 0 by
        // itself.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(contains("INFO ombrisa_lib: Quendra stopping"));
        EXPECT_EQ(count(kAutostartOff), c.autostart_off ? 1u : 0u);
        if (!c.client_json) {
            EXPECT_FALSE(fs::exists(home.data() / "client.json"));  // loading creates nothing
        }
    }
}

// Every runtime thread meets a throwing handler; each logs it and goes on with the next one,
// so the hosted servers on that runtime keep running.
TEST(Program, RuntimeThreadsOutliveAThrowingHandler) {
    struct Failures : kestrum::log::Sink {
        void write(const kestrum::log::Event& e) override {
            if (e.message != "runtime handler failed") return;
            // Handlers can fail on several runtime threads at once, so the list needs the lock.
            std::lock_guard lock(mu);
            errors.emplace_back(kestrum::log::field(e, "error").value_or(""));
        }
        std::mutex mu;
        std::vector<std::string> errors;
    };
    TempHome home;
    auto failures = std::make_shared<Failures>();
    kestrum::log::add_sink(failures);
    constexpr unsigned kThreads = 2;
    {
        lib::Core core(true, kThreads);
        // Four throws for two threads: if a throw cost a thread, two would use up both and the
        // remaining handlers would never run.
        for (unsigned i = 0; i < 2 * kThreads; ++i) {
            boost::asio::post(core.runtime(), [] { throw std::runtime_error("kaputt"); });
        }
        std::promise<void> ran;
        // Queued behind the throwing handlers; the promise is fulfilled only if a thread is still
        // there to run it.
        boost::asio::post(core.runtime(), [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // The core is gone by the end of the block above, so the list is read without its lock.
    kestrum::log::remove_sink(failures);
    EXPECT_EQ(failures->errors, std::vector<std::string>(2 * kThreads, "kaputt"));
}

}  // namespace
}  // namespace quendra::test
