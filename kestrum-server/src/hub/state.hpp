// The shared state of one running server, and the few operations on it that every layer above
// uses (settings snapshot and change, access-cache reload). Several servers can run side by side
// in one process: nothing here is global.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/ratelimit.hpp"
#include "core/sync.hpp"
#include "core/task.hpp"
#include "hub/hub.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"
#include "storage/files.hpp"
#include "storage/settings.hpp"

namespace kestrum {

namespace asio = boost::asio;

inline constexpr std::string_view kServerVersion = "1.0.2";

// Where a server runs: the runtime's executor and the blocking pool for database, file,
// hashing and certificate work.
struct Runtime {
    asio::any_io_executor executor;
    asio::thread_pool::executor_type pool;
};

// A watched boolean with a version: send() replaces the value and wakes every receiver; a
// receiver counts the value current when it subscribed as seen.
class RestartSignal : public std::enable_shared_from_this<RestartSignal> {
  public:
    class Receiver {
      public:
        // Completes at the next send after the last one this receiver has seen; false when
        // the wait was cancelled.
        asio::awaitable<bool> changed();
        bool value() const { return signal_->value(); }

      private:
        friend class RestartSignal;
        std::shared_ptr<RestartSignal> signal_;
        std::shared_ptr<hub::KickSignal> wake_;
        std::uint64_t seen_ = 0;
    };

    static std::shared_ptr<RestartSignal> create() {
        return std::shared_ptr<RestartSignal>(new RestartSignal());
    }
    void send(bool value);
    bool value() const;
    std::uint64_t version() const;
    Receiver subscribe(asio::any_io_executor ex);

  private:
    RestartSignal() = default;
    mutable std::mutex mu_;
    bool value_ = false;
    std::uint64_t version_ = 0;
    std::vector<std::weak_ptr<hub::KickSignal>> waiters_;
};

// The time limits of a WebSocket session; the state holds one set that the transport reads.
struct SessionTimings {
    std::chrono::milliseconds auth_wait{std::chrono::seconds(10)};   // first frame
    std::chrono::milliseconds idle_limit{std::chrono::seconds(75)};  // between inbound frames
    std::chrono::milliseconds writer_wait{std::chrono::seconds(2)};  // writer at the end
};

// The voice seats of a server (filled in by the voice module).
struct VoiceRoster;  // voice.hpp
// The time of each user's last accepted message per slow-mode channel.
struct SlowModeMap {
    std::mutex mu;
    std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, std::int64_t>> last;
};
// Pending device-link codes: code to user and expiry.
struct LinkCodes {
    struct Entry {
        std::int64_t user_id = 0;
        std::int64_t expires_at = 0;  // ms; expired from this instant on
    };
    std::mutex mu;
    std::unordered_map<std::string, Entry> codes;  // guarded by mu; never stored
};

// Waits the given time: true when it has passed, false when the wait was cancelled.
using TimerSleep = std::function<asio::awaitable<bool>(std::chrono::milliseconds)>;

// The tasks that announce the end of members' timeouts: at most one per member, so that a new
// timeout replaces the earlier task and the shutdown can cancel them all. The lock is taken
// last, after every other lock, and held only to read or swap entries.
struct TimeoutTimers {
    std::mutex mu;
    std::unordered_map<std::int64_t, task::Handle> tasks;  // guarded by mu; user -> end task
    TimerSleep sleep;     // guarded by mu; empty: a steady timer on the runtime (tests replace it)
    bool closed = false;  // guarded by mu; once set, no task starts
};

// Everything one running server shares among its tasks. Never replaced while it runs; the
// parts that change carry their own locks. Lock order: access, then hub, then voice.
// Always owned by a shared pointer (tasks that outlive a request keep it alive).
struct ServerState : std::enable_shared_from_this<ServerState> {
    config::Config config;
    std::filesystem::path data_dir;
    db::Db db;
    Runtime runtime;

    mutable WriterPreferringMutex settings_mu;
    ServerSettings settings;  // guarded by settings_mu
    // Serialises the writers of the settings: held from taking the copy to replacing the
    // record (lib::update_settings), so two changes cannot undo each other. Taken before
    // settings_mu, never while holding it.
    AsyncMutex settings_write;

    AccessCacheCell access;
    Hub hub;
    std::shared_ptr<VoiceRoster> voice;
    TimeoutTimers timeout_timers;
    SlowModeMap slow_mode;
    ratelimit::RateLimiter auth_limiter;
    ratelimit::RateLimiter upload_limiter;
    std::string turn_secret;

    // What of the voice media services runs; set by the start before clients connect.
    struct MediaStatus {
        bool udp = false;       // the STUN responder or the UDP TURN relay on media.udp_port
        bool turn = false;      // the TURN relay
        bool turn_tcp = false;  // TURN also over TCP on media.udp_port
    } media_status;

    mutable WriterPreferringMutex turn_public_mu;
    std::optional<std::string> turn_public;  // guarded by turn_public_mu; only the tunnel writes

    std::optional<std::string> fingerprint;
    std::chrono::steady_clock::time_point started_at;
    LinkCodes link_codes;

    // The order of the guild lists sent to everyone: each broadcast numbers its load inside its
    // unit of work, and one loaded before the last one sent is not sent (it would undo a newer
    // change on the clients).
    struct GuildSyncOrder {
        std::atomic<std::uint64_t> loaded{0};
        std::mutex mu;
        std::uint64_t sent = 0;  // guarded by mu
    } guild_sync_order;
    std::shared_ptr<RestartSignal> restart;

    SessionTimings session_timings;  // set before clients connect (tests shorten it)

    // The instance tag of the server's log events (logbuf::server_tag of the data folder).
    std::string log_tag;

    // Bytes of the storage limit held by attachment uploads still being received.
    struct HeldUploads {
        std::mutex mu;
        std::uint64_t bytes = 0;  // guarded by mu
    } held_uploads;

    std::mutex cpu_sample_mu;
    std::optional<std::pair<std::chrono::steady_clock::time_point, double>> cpu_sample;

    // Where the server's uploads live and where their file work runs.
    files::Uploads uploads() const { return {data_dir, runtime.pool}; }

    ServerState(config::Config cfg, std::filesystem::path dir, db::Db database, Runtime rt,
                ServerSettings s, AccessCache cache, std::string secret,
                std::optional<std::string> fp, std::shared_ptr<RestartSignal> restart_signal);
};

namespace lib {
// A copy of the current settings, taken under the read lock.
ServerSettings settings_snapshot(const ServerState& state);
// Replaces the settings under the write lock.
void replace_settings(ServerState& state, ServerSettings settings);
// A settings change: the record before and the record stored.
struct SettingsChange {
    ServerSettings before;
    ServerSettings after;
};
// Changes the settings under `settings_write`: takes a copy, lets `edit` change it, stores it
// (settings::save_settings in a unit of work) and replaces the in-memory record. A failed save
// leaves the in-memory settings unchanged and is the answer.
asio::awaitable<Result<SettingsChange>> update_settings(ServerState& state,
                                                        std::function<void(ServerSettings&)> edit);
// Rebuilds the access cache in a unit of work and installs it unless a newer one is installed.
asio::awaitable<Result<void>> reload_access_cache(ServerState& state);
}  // namespace lib

}  // namespace kestrum
