// Acknowledged messages survive a SIGKILL of the server: senders keep requests in flight, the
// headless program is killed, started again on the same folder, and the file is checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "server_fixture.hpp"
#include "storage/auth.hpp"
#include "storage/db.hpp"
#include "storage/seed.hpp"
#include "test_util.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the server inherits the
// test's environment.
extern char** environ;

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kGeneral = 1;  // the seeded text channel

// Creates the folder's database as a first start would and adds one member with a session per
// token returned.
std::vector<std::string> seed_senders(const fs::path& dir, int count) {
    // Runs before the server starts and closes the database again at the end. After a failure the
    // list may be short, which the caller notices by comparing its size with the count.
    std::vector<std::string> tokens;
    auto opened = db::open(dir / "kestrum.db");
    if (!opened) {
        ADD_FAILURE() << opened.error().message;
        return tokens;
    }
    // Read before the connection is moved out of the opened result.
    const bool created_new = opened->created_new();
    asio::thread_pool pool(1);
    db::Db database(std::move(opened->conn), pool.get_executor());
    auto seeded = seed::seed(database, created_new);
    EXPECT_TRUE(seeded) << (seeded ? "" : seeded.error().message);
    auto added = database.with_connection([&](db::Sql& c) -> Result<void> {
        for (int i = 0; i < count; ++i) {
            TRY(
                c.execute("INSERT INTO users (username, password_hash, status, created_at) VALUES "
                          "(?1, 'x', 'active', 1)",
                          "sender" + std::to_string(i)));
            // Has to be read before the next insert, which can change the connection's last row
            // id.
            const auto user = c.last_insert_rowid();
            TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", user,
                          testing::kMemberRole));
            auto token = auth::new_session_token();
            // The database gets only the hash, while the plain token goes back to the caller for
            // signing in over the WebSocket.
            TRY(auth::insert_session(c, user, auth::hash_token(token), "crash test"));
            tokens.push_back(std::move(token));
        }
        return {};
    });
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    // The database is closed while the pool still exists, and join then waits for the pool's
    // remaining work, so nothing here still uses the file when the server opens it.
    database.close();
    pool.join();
    return tokens;
}

// The headless program on a data folder: its start line awaited on standard output, its log in
// the folder's program.log.
class Program {
  public:
    // Failures are not reported here: they leave out_ or pid_ at -1, or a pipe that soon ends, and
    // wait_serving then returns false.
    explicit Program(const fs::path& dir) {
        int fds[2];
        // With O_CLOEXEC the child does not keep the pipe's own descriptors. The copy made by
        // adddup2 lacks the flag, so standard output stays open in the child.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string log = (dir / "program.log").string();
        // Appending keeps the first run's log when the second run starts on the same folder.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // argv needs writable char pointers, hence the local strings, which live until the spawn
        // call has returned.
        std::string bin = QUENDRA_SERVER_BINARY;
        std::string folder = dir.string();
        char* argv[] = {bin.data(), folder.data(), nullptr};
        if (::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The writing end was closed just before, so a read reports end of file once the program
        // is gone instead of blocking.
        out_ = fds[0];
    }
    // Also covers a test that leaves early through an ASSERT: no server process and no zombie
    // stays behind.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // True once the program printed that it serves.
    bool wait_serving(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches everything collected so far, because one read may end in the middle of the word
        // or of the two-byte ä.
        while (printed_.find("läuft") == std::string::npos) {
            // The deadline is fixed and the rest is computed anew each round: after 5 s of 20 the
            // next poll waits 15 s at most.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // Zero means that the program closed its output, normally by exiting, so waiting
            // longer is pointless.
            if (n <= 0) return false;
            printed_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends `sig` and reaps the program; the wait status.
    int end_with(int sig) {
        // Also keeps -1 away from kill, which would take it as every process the test may signal.
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The id is free for reuse once reaped, so the destructor must not signal it again.
        pid_ = -1;
        return status;
    }
    const std::string& printed() const { return printed_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string printed_;
};

// What the senders saw: acknowledged message ids with their texts, and how many requests were
// still unanswered when their connection ended.
struct Ledger {
    // Guards the fields below while senders run; after joining them the test reads without it.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::int64_t, std::string> acked;
    std::size_t refused = 0;
    std::size_t unanswered = 0;
    std::vector<std::string> problems;
};

// Keeps `window` message.send requests in flight until the connection ends.
void send_until_cut(unsigned short port, const std::string& token, int sender, Ledger& ledger) {
    constexpr std::size_t kWindow = 16;
    testing::WsClient c(port);
    // Takes the mutex itself, so it must not be called while the lock is held. The notification
    // ends the main thread's wait early.
    auto record_problem = [&](std::string what) {
        std::lock_guard l(ledger.mu);
        ledger.problems.push_back("sender " + std::to_string(sender) + ": " + std::move(what));
        ledger.cv.notify_all();
    };
    if (!c.connect().upgraded) return record_problem("no upgrade");
    auto hello = c.auth(token);
    if (!hello.is_object() || hello["ok"] != true) return record_problem("auth refused");
    std::map<std::uint64_t, std::string> pending;  // request id -> content
    std::uint64_t next = 2;
    for (;;) {
        // Each answer frees one place and the next round fills it, so the kill meets up to 16 open
        // requests per sender.
        while (pending.size() < kWindow) {
            const std::string content =
                "crash " + std::to_string(sender) + "/" + std::to_string(next);
            c.send_json({{"id", next},
                         {"op", "message.send"},
                         {"d", {{"channel_id", kGeneral}, {"content", content}}}});
            pending.emplace(next++, content);
        }
        auto r = c.receive(5s);
        // Silence on a living connection is a problem, while any other non-text result is the
        // expected end after the kill.
        if (r.kind == testing::WsClient::Received::Kind::Timeout) {
            return record_problem("no answer within 5 s");
        }
        if (r.kind != testing::WsClient::Received::Kind::Text) break;  // the server is gone
        auto j = json::parse(r.text, nullptr, false);
        // Senders also receive events, which carry no "re", and these are skipped.
        if (!j.is_object() || !j.contains("re") || !j["re"].is_number_unsigned()) continue;
        auto it = pending.find(j["re"].get<std::uint64_t>());
        if (it == pending.end()) continue;
        std::lock_guard l(ledger.mu);
        if (j["ok"] == true) {
            // Records the text that was sent, not one from the answer, so the later comparison is
            // with the sender's own knowledge.
            ledger.acked.emplace(j["d"]["id"].get<std::int64_t>(), it->second);
            ledger.cv.notify_all();
        } else {
            ++ledger.refused;
        }
        pending.erase(it);
    }
    std::lock_guard l(ledger.mu);
    // These requests may or may not have been stored; no promise was given for them.
    ledger.unanswered += pending.size();
}

TEST(CrashDurability, AcknowledgedMessagesSurviveSigkill) {
    constexpr int kSenders = 4;
    constexpr std::size_t kAckedBeforeKill = 400;
    testing::TempDir dir;
    auto cfg = config::default_config();
    cfg.bind = "127.0.0.1";
    cfg.port = testing::free_loopback_port();
    cfg.media.stun_enabled = false;
    cfg.media.turn_enabled = false;
    // The limits are raised far beyond the load, since a refused message would fail the test.
    cfg.limits.messages_per_sec = cfg.limits.ops_per_sec = 1e6;
    cfg.limits.messages_burst = cfg.limits.ops_burst = 1e6;
    testing::write_file(dir / "server.toml", config::write_toml(cfg));
    const auto tokens = seed_senders(dir.path(), kSenders);
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kSenders));

    Ledger ledger;
    {
        Program first(dir.path());
        ASSERT_TRUE(first.wait_serving())
            << first.printed() << testing::read_file(dir / "program.log");
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back(send_until_cut, cfg.port, tokens[static_cast<std::size_t>(s)], s,
                                 std::ref(ledger));
        }
        {
            // The block releases the mutex before the senders are joined; they need it to write
            // their last entries.
            std::unique_lock l(ledger.mu);
            ledger.cv.wait_for(l, 20s, [&] {
                return ledger.acked.size() >= kAckedBeforeKill || !ledger.problems.empty();
            });
        }
        const int status = first.end_with(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Joined before the ASSERTs below, because destroying a joinable thread ends the whole
        // test program.
        for (auto& t : senders) t.join();
    }
    ASSERT_TRUE(ledger.problems.empty()) << ledger.problems.front();
    // Also catches a wait that ran out after 20 s with too few acknowledgements.
    ASSERT_GE(ledger.acked.size(), kAckedBeforeKill);
    EXPECT_EQ(ledger.refused, 0u);
    // The kill came while requests were on their way.
    EXPECT_GT(ledger.unanswered, 0u);

    Program second(dir.path());
    ASSERT_TRUE(second.wait_serving())
        << second.printed() << testing::read_file(dir / "program.log");
    const auto file = dir / "kestrum.db";
    EXPECT_EQ(testing::sqlite_shell(file, "PRAGMA integrity_check;"), "ok\n");
    const std::string stored = testing::sqlite_shell(
        file, "SELECT id || '|' || content FROM messages WHERE channel_id = 1 ORDER BY id;");
    std::map<std::int64_t, std::string> rows;
    std::istringstream lines(stored);
    for (std::string line; std::getline(lines, line);) {
        auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        // Splits at the first bar, so 17|crash 0/2 becomes id 17 with the text "crash 0/2".
        rows.emplace(std::stoll(line.substr(0, bar)), line.substr(bar + 1));
    }
    std::size_t lost = 0;
    // Checks in one direction only: rows without an acknowledgement are allowed, as the kill may
    // fall between storing and answering.
    for (const auto& [id, content] : ledger.acked) {
        auto it = rows.find(id);
        if (it == rows.end() || it->second != content) {
            // Prints the first five losses, while the counter goes on for the total.
            if (lost++ < 5) ADD_FAILURE() << "acknowledged message " << id << " lost: " << content;
        }
    }
    EXPECT_EQ(lost, 0u) << "of " << ledger.acked.size() << " acknowledged";
    // The restarted server stops cleanly and leaves a sound file.
    const int status = second.end_with(SIGTERM);
    // end_with returns after the process has been reaped, so the last integrity check sees the
    // file as the shutdown left it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::sqlite_shell(file, "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace kestrum
