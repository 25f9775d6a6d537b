// A kestrum-server child process for the benchmarks: a fresh data folder with generous limits,
// users and live sessions written into its database before the start, the start itself, the
// server's resident memory, and the stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::bench {

// The [limits] written into every benchmark server.toml, so that rate limits do not cap the
// figures.
struct BenchLimits {
    std::uint64_t max_connections = 100000;
    std::uint64_t max_connections_per_ip = 100000;
    double ops_per_sec = 1e6;
    double ops_burst = 1e6;
    double messages_per_sec = 1e6;
    double messages_burst = 1e6;
    double auth_per_min = 1e7;
    double auth_burst = 1e6;
};

struct SeededUsers {
    std::vector<std::string> tokens;  // one live session token per user, in user order
    std::int64_t channel_id = 0;      // the seeded text channel "allgemein"
};

// Creates the database of `data_dir` as the server would, then `users` members with one
// session each. Empty `error` on success.
struct SeedResult {
    SeededUsers users;
    std::string error;
};
SeedResult seed_data_folder(const std::filesystem::path& data_dir, std::size_t users);

// server.toml for loopback on `port`, TLS on (self-signed), STUN off, log level warn.
std::string server_toml(std::uint16_t port, const BenchLimits& limits);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// How a server process ended: `clean` only for exit code 0.
struct StopStatus {
    bool clean = false;
    std::string text;  // "Exit-Code 0", "Signal 6", ...
};

class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Writes server.toml and starts `binary data_dir`; waits (at most 60 s) for its start line.
    // Empty text on success, else what went wrong (with the end of the server's log). The
    // server gets SIGTERM when the calling thread ends, so it never outlives a crashed loadgen
    // (call from the main thread).
    std::string start(const std::filesystem::path& binary, const std::filesystem::path& data_dir,
                      const BenchLimits& limits);
    // SIGTERM and wait (at most 20 s, then SIGKILL, which is not clean). A server that ended
    // by itself meanwhile is reaped with its own status. Not running: clean, "nicht gestartet".
    StopStatus stop();
    // The last `max_bytes` of the server's standard error.
    std::string log_tail(std::size_t max_bytes = 2000) const;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // VmRSS of the process in KiB, nullopt when it cannot be read.
    std::optional<std::uint64_t> rss_kib() const;
    // User plus system CPU seconds the server has used so far.
    std::optional<double> cpu_seconds() const;

  private:
    std::string start_once(const std::filesystem::path& binary,
                           const std::filesystem::path& data_dir, const BenchLimits& limits);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int out_fd_ = -1;
    std::thread drain_;
    std::filesystem::path log_file_;
};

// VmRSS of any process in KiB.
std::optional<std::uint64_t> rss_kib_of(pid_t pid);
// User plus system CPU seconds of a process (from /proc/PID/stat).
std::optional<double> cpu_seconds_of(pid_t pid);

}  // namespace kestrum::bench
