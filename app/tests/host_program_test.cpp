// The program with a hosted server: it starts the hosts marked for autostart and shuts every
// hosted server down in order before it ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "host_fixture.hpp"
#include "lib/files.hpp"
#include "lib/logging.hpp"

// Runs the built program as a child process on a temporary data folder and judges it from outside,
// by its HTTPS answer, exit status, log file and the database files it leaves. The setup must be
// on disk before the spawn, because the child reads it as it starts. The child is reaped before
// the assertions on its behaviour, so a failed check does not leave it running.
extern char** environ;

namespace quendra::test {
namespace {
namespace fs = std::filesystem;

// Tests the condition before the deadline, so it runs at least once; a slow call can carry the
// wait past ten seconds.
bool poll_until(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(HostProgram, AutostartsItsHostAndStopsItOnSigterm) {
    TempHome home;
    auto config = kestrum::config::default_config();
    config.media.stun_enabled = false;
    ASSERT_TRUE(host::save_server_config(home.data() / "server", config));
    spit(home.data() / "hosts.json",
         R"({"hosts":[{"id":"main","name":"","dir":"server","autostart":true}],"rev":1})");

    std::vector<std::string> args = {QUENDRA_PROGRAM};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const auto log = home.data() / "logs" / lib::log_file_name(std::chrono::system_clock::now());
    auto contains = [&](std::string_view text) {
        auto content = lib::read_file(log);
        return content && content->find(text) != std::string::npos;
    };
    auto info = [] {
        return kestrum::testing::run_command(
            "curl -sk --max-time 2 -o /dev/null -w '%{http_code}' "
            "https://127.0.0.1:7878/api/v1/info");
    };
    const bool serving = poll_until([&] { return info() == "200"; });
    ::kill(pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it is reaped; the poll
    // stops there, so the status is collected once.
    const bool ended = poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(serving);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(contains("Server automatisch gestartet host=main"));
    EXPECT_TRUE(contains("server stopped"));
    std::error_code ec;
    // A missing file sets ec and passes; a write-ahead log that remains must be empty.
    auto wal = fs::file_size(home.data() / "server" / "kestrum.db-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << wal;
    EXPECT_NE(info(), "200");
}

}  // namespace
}  // namespace quendra::test
