/*
 * Prepares a data folder and runs a real server on it as a child process for the benchmarks. The
 * folder is seeded directly through the storage layer, and the database is closed again before a
 * server is started on it. Starting writes the configuration for a free loopback port, forks the
 * binary and waits for its start line on a pipe; after that a drain thread reads the pipe.
 * Stopping ends the child first, then joins the thread and closes the pipe, and may be repeated.
 * Memory and CPU figures are read from /proc while the child's pid is held.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "storage/auth.hpp"
#include "storage/db.hpp"
#include "storage/seed.hpp"
#include "storage/settings.hpp"

extern char** environ;

namespace kestrum::bench {

namespace fs = std::filesystem;

// Success is an empty error in the result. Tokens may already be listed when a later step fails,
// so check the error before using them.
SeedResult seed_data_folder(const fs::path& data_dir, std::size_t users) {
    SeedResult out;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) {
        out.error = "Datenordner konnte nicht angelegt werden: " + ec.message();
        return out;
    }
    // Access for the owner only (0700); a failure here does not stop the seeding.
    fs::permissions(data_dir, fs::perms::owner_all, ec);
    auto opened = db::open(data_dir / "kestrum.db");
    if (!opened) {
        out.error = "Datenbank konnte nicht geöffnet werden: " + opened.error().message;
        return out;
    }
    const bool created_new = opened->created_new();
    // The database works on this pool's executor, so each way out closes the database first and
    // joins the pool after it.
    boost::asio::thread_pool pool(1);
    db::Db database(std::move(opened->conn), pool.get_executor());
    auto seeded = seed::seed(database, created_new);
    if (!seeded) {
        out.error = "Grundinhalt konnte nicht angelegt werden: " + seeded.error().message;
        database.close();
        pool.join();
        return out;
    }
    // Each TRY leaves the lambda with the error, which with_connection hands back for the message
    // at the end.
    auto add = [&](db::Sql& c) -> Result<void> {
        auto role = TRY(c.query_row("SELECT id FROM roles WHERE name='Mitglied'"));
        auto channel = TRY(c.query_row(
            "SELECT id FROM channels WHERE kind='text' AND name='allgemein' ORDER BY id LIMIT 1"));
        if (!role || !channel) {
            return std::unexpected(
                error::make(ErrorKind::Internal, "Rolle Mitglied oder Kanal allgemein fehlt"));
        }
        const std::int64_t role_id = TRY(role->int64(0));
        out.users.channel_id = TRY(channel->int64(0));
        // One transaction covers the users, their sessions and the settings. The commit comes
        // last, so an earlier error leaves without committing.
        auto tx = TRY(db::Transaction::begin(c));
        const std::int64_t now = db::now_ms();
        for (std::size_t i = 0; i < users; ++i) {
            char name[32];
            // Zero-padded, so user 7 is bench000007.
            std::snprintf(name, sizeof name, "bench%06zu", i);
            TRY(c.execute(
                "INSERT INTO users (username, password_hash, status, created_at) VALUES (?1, "
                "'x', 'active', ?2)",
                std::string_view(name), now));
            // Read at once, because the next insert may change the connection's last rowid.
            const std::int64_t user = c.last_insert_rowid();
            TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", user,
                          role_id));
            // The database gets only the hash; the plain token exists just in the result. Tokens
            // are added in creation order, so tokens[i] belongs to user i.
            std::string token = auth::new_session_token();
            const auto hash = auth::hash_token(token);
            TRY(auth::insert_session(c, user, hash, "bench"));
            out.users.tokens.push_back(std::move(token));
        }
        // Room for the 100 MiB download file.
        auto settings = TRY(settings::load_settings(c));
        settings.max_upload_mb = 1024;
        settings.max_storage_mb = 4096;
        TRY(settings::save_settings(c, settings));
        TRY(tx.commit());
        return {};
    };
    auto added = database.with_connection(add);
    database.close();
    pool.join();
    if (!added) out.error = "Benutzer konnten nicht angelegt werden: " + added.error().message;
    return out;
}

// Builds the whole configuration text. std::fixed stays in effect for the rest of the stream, so a
// floating-point limit of 1000000 is written as 1000000.000000 rather than 1e+06.
std::string server_toml(std::uint16_t port, const BenchLimits& l) {
    std::ostringstream s;
    s << "bind = \"127.0.0.1\"\nport = " << port << "\npublic_host = \"\"\n\n"
      << "[tls]\nenabled = true\n\n"
      << "[media]\nstun_enabled = false\nturn_enabled = false\n\n"
      << "[limits]\n"
      << "max_connections = " << l.max_connections << "\n"
      << "max_connections_per_ip = " << l.max_connections_per_ip << "\n"
      << std::fixed << "ops_per_sec = " << l.ops_per_sec << "\n"
      << "ops_burst = " << l.ops_burst << "\n"
      << "messages_per_sec = " << l.messages_per_sec << "\n"
      << "messages_burst = " << l.messages_burst << "\n"
      << "auth_per_min = " << l.auth_per_min << "\n"
      << "auth_burst = " << l.auth_burst << "\n\n"
      << "[log]\nlevel = \"warn\"\n";
    return s.str();
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. Returns 0
// if any step fails.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Resident memory in KiB, from a line such as "VmRSS:   20480 kB". A process that is gone has no
// such file, so the loop finds nothing and the result is empty.
std::optional<std::uint64_t> rss_kib_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream v(line.substr(6));
            std::uint64_t kib = 0;
            if (v >> kib) return kib;
        }
    }
    return std::nullopt;
}

std::optional<double> cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields counted here start after its ")".
    const auto close = text.rfind(')');
    // The search runs from the end because the name itself may contain a ")".
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

// stop() sets the pid to -1, so a stopped server gives no figure instead of that of a process that
// reuses its pid.
std::optional<double> ServerProcess::cpu_seconds() const {
    if (pid_ <= 0) return std::nullopt;
    return cpu_seconds_of(pid_);
}

namespace {

// A file that can't be opened gives an empty text.
std::string tail_of(const fs::path& file, std::size_t max_bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > max_bytes) text = text.substr(text.size() - max_bytes);
    return text;
}

}  // namespace

ServerProcess::~ServerProcess() {
    stop();
}

// Returns an empty string on success, otherwise the error of the last attempt.
std::string ServerProcess::start(const fs::path& binary, const fs::path& data_dir,
                                 const BenchLimits& limits) {
    // The port is free when picked but not held until the server binds it; one taken in
    // between (by a client's connection of another test, say) is picked anew.
    std::string error;
    for (int attempt = 0; attempt < 4; ++attempt) {
        error = start_once(binary, data_dir, limits);
        // The phrase is looked for in the server's own output and log, which start_once puts into
        // its error. Success and any other failure end the loop at once.
        if (error.find("(wird er bereits verwendet?)") == std::string::npos) break;
    }
    return error;
}

// One attempt. An empty result means the child runs and its pipe is being drained; a failure after
// the fork has already cleaned up through stop().
std::string ServerProcess::start_once(const fs::path& binary, const fs::path& data_dir,
                                      const BenchLimits& limits) {
    port_ = free_port();
    if (port_ == 0) return "kein freier Port auf 127.0.0.1";
    {
        std::ofstream toml(data_dir / "server.toml", std::ios::trunc);
        toml << server_toml(port_, limits);
        if (!toml) return "server.toml konnte nicht geschrieben werden";
    }
    log_file_ = data_dir / "server.log";
    int pipe_fds[2];
    // Both ends close on exec, so the server keeps only the copy that dup2 makes as its stdout.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    // These strings are made before the fork because allocating in the child is not
    // async-signal-safe. argv points into them.
    std::string bin = binary.string();
    std::string dir = data_dir.string();
    std::string log_path = log_file_.string();
    char* argv[] = {bin.data(), dir.data(), nullptr};
    const pid_t parent = ::getpid();
    // fork and exec rather than posix_spawn: the child must ask for its parent-death signal.
    // Between the two only async-signal-safe calls.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come, and the changed
        // parent pid shows it. On Linux the signal follows the forking thread, so that thread must
        // live as long as the server.
        if (::getppid() != parent) ::_exit(127);
        int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0 ||
            ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::execve(bin.c_str(), argv, environ);
        ::_exit(127);
    }
    // Saved before close can overwrite it. The parent must give up its write end, or reading would
    // never reach the end of the pipe once the child exits.
    const int spawn_errno = errno;
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return "Server konnte nicht gestartet werden: " + bin + ": " + std::strerror(spawn_errno);
    }
    // From here on stop() is responsible for the child and the read end.
    pid_ = pid;
    out_fd_ = pipe_fds[0];

    // Wait for "Quendra-Server läuft: https://127.0.0.1:PORT".
    std::string seen;
    // One deadline for the whole wait: each poll gets only the time left, so steady output can't
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (!started) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // Zero means that the child closed its stdout, usually by exiting, so waiting on is
        // pointless.
        if (n <= 0) break;
        // Output is collected because the start line may arrive split over several reads.
        seen.append(buf, static_cast<std::size_t>(n));
        started = seen.find("Quendra-Server läuft: https://127.0.0.1:" + std::to_string(port_)) !=
                  std::string::npos;
    }
    if (!started) {
        // Stopping first reaps the child, so the message can give its exit code and the log has
        // its last lines.
        auto status = stop();
        return "Server meldete keinen Start (" + status.text + "); Ausgabe: " + seen +
               "\nProtokoll: " + log_tail();
    }
    // Later output is read and dropped, so the server never blocks on a full pipe.
    int fd = out_fd_;
    // Takes the descriptor by value and so touches no member. It ends when the child's exit closes
    // the pipe.
    drain_ = std::thread([fd] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    return {};
}

// Asks with SIGTERM, polls 2,000 times 10 ms apart, about 20 s, and then uses SIGKILL. Clean means
// exit code 0, or that there was no child to stop.
StopStatus ServerProcess::stop() {
    StopStatus status{true, "nicht gestartet"};
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int wstatus = 0;
        bool reaped = false;
        for (int i = 0; i < 2000 && !reaped; ++i) {
            pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
            if (r == pid_) {
                reaped = true;
            } else {
                ::usleep(10000);
            }
        }
        status.clean = false;
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wstatus, 0);
            status.text = "nach 20 s noch nicht beendet, mit SIGKILL gestoppt";
        } else if (WIFEXITED(wstatus)) {
            status.clean = WEXITSTATUS(wstatus) == 0;
            status.text = "Exit-Code " + std::to_string(WEXITSTATUS(wstatus));
        } else if (WIFSIGNALED(wstatus)) {
            status.text = "Signal " + std::to_string(WTERMSIG(wstatus));
        }
        // Once reaped, the pid may be given to another process, so it must not be signalled or
        // measured again.
        pid_ = -1;
    }
    // The join comes before the close: a closed descriptor number could be reused while the thread
    // still reads from it.
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    return status;
}

// Still works after stop(), as the path is kept; before the first start it is empty.
std::string ServerProcess::log_tail(std::size_t max_bytes) const {
    return log_file_.empty() ? std::string() : tail_of(log_file_, max_bytes);
}

std::optional<std::uint64_t> ServerProcess::rss_kib() const {
    if (pid_ <= 0) return std::nullopt;
    return rss_kib_of(pid_);
}

}  // namespace kestrum::bench
