// Hosting: the chat servers this program runs on the user's computer. The HostManager keeps
// the registry (hosts.json in the data folder) and one live Host per entry; each host has a
// folder with its server.toml and relay.json. A hosted server is the server library started
// in-process by the hosted-server task, which restarts it when the server asks and shuts it
// down in a fixed order when it is stopped.
//
// Locks: the live list, then a host's status lock, then its relay file lock; the registry lock
// is never held together with another. A host's server slot is the only asynchronous lock
// besides the manager's edit lock (create, configuration save and reset).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config.hpp"
#include "core/sync.hpp"
#include "host/reach.hpp"
#include "hub/state.hpp"

namespace quendra::host {

// A command's failure: one German text.
template <class T>
using Outcome = std::expected<T, std::string>;

// ---- Registry (hosts.json)

struct HostEntry {
    std::string id;
    std::string name;
    std::string dir;  // relative to the data folder ("server", "servers/<id>")
    bool autostart = false;
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

struct Registry {
    std::vector<HostEntry> hosts;
    std::uint32_t rev = 0;
};

// Strict: one object, no key twice, exact types, nothing after it. The text says why not.
Outcome<Registry> parse_registry(std::string_view text);
// The pretty form with two-space indents and no line break at the end.
std::string render_registry(const Registry& registry);

// ---- Per-host files

struct RelaySettings {
    bool enabled = true;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> turn_port;
    friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

// A host's relay.json, read and written under one lock and replaced atomically. A missing
// file reads as the defaults (relay on); a damaged one is moved aside as relay.json.broken
// and replaced by a file with the relay off, so a torn write never switches the relay on.
class RelayFile {
  public:
    explicit RelayFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
    RelaySettings read();
    // Errors are dropped: the settings are advisory for the next start.
    void write(const RelaySettings& settings);
    // Read, change and write under one hold of the lock; answers what was written.
    RelaySettings update(const std::function<void(RelaySettings&)>& edit);
    // Sets the server tunnel's (`server`) or the TURN tunnel's stored public port (none:
    // removes it) under the lock; false when the file could not be written.
    bool update_port(bool server, std::optional<std::uint16_t> port);
    std::filesystem::path path() const { return dir_ / "relay.json"; }

  private:
    RelaySettings read_locked();
    bool write_locked(const RelaySettings& settings);
    std::mutex mu_;
    std::filesystem::path dir_;
};

Outcome<RelaySettings> parse_relay_settings(std::string_view text);
std::string render_relay_settings(const RelaySettings& settings);

// server.toml of the host folder (defaults when missing), with the user's texts on failure.
Outcome<kestrum::config::Config> load_server_config(const std::filesystem::path& dir);
// Creates the folder, validates and writes server.toml through server.toml.tmp. With
// `force_turn` the configuration is validated as a start with the relay on uses it.
Outcome<void> save_server_config(const std::filesystem::path& dir,
                                 const kestrum::config::Config& config, bool force_turn = false);

// Whether other computers may reach a server bound to `bind`: anything but an address of
// 127.0.0.0/8, ::1 or ::ffff:127.x.y.z (texts that are not addresses count as exposed).
bool is_exposed_bind(std::string_view bind);

// ---- Live hosts

struct LiveStatus {
    bool running = false;
    bool exposed = false;
    std::optional<std::string> address;
    std::optional<std::string> fingerprint;
    std::optional<std::string> setup_code;
    std::optional<std::string> error;
};

struct ServerHandle;  // the stop sender and the task of a hosted server (host.cpp)

class Host {
  public:
    Host(std::string id, std::filesystem::path dir);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string id;
    const std::filesystem::path dir;

    mutable std::mutex status_mu;
    LiveStatus status;                                    // guarded by status_mu
    std::optional<kestrum::config::Config> running_with;  // guarded by status_mu
    std::shared_ptr<ReachSession> reach;                  // guarded by status_mu

    const std::shared_ptr<RelayFile> relay_file;

    kestrum::AsyncMutex slot_mu;
    std::unique_ptr<ServerHandle> slot;  // guarded by slot_mu
};

std::shared_ptr<Host> new_host(std::string id, std::filesystem::path dir);

// What may vary between this program and its tests.
struct Options {
    kestrum::Runtime runtime;
    std::shared_ptr<Reachability> reach = no_reachability();
    // This computer's LAN IPv4 address; none without a route.
    std::function<std::optional<std::string>()> lan_ip;
    // Nanoseconds since the Unix epoch (negative before it), for new host ids.
    std::function<std::int64_t()> now_ns;
};

class HostManager {
  public:
    HostManager(std::filesystem::path data_dir, Registry registry,
                std::vector<std::shared_ptr<Host>> hosts, Options options);

    const std::filesystem::path data_dir;
    const Options options;

    mutable std::mutex registry_mu;
    Registry registry;  // guarded by registry_mu; equals hosts.json after every save

    mutable std::mutex hosts_mu;
    std::vector<std::shared_ptr<Host>> hosts;  // guarded by hosts_mu; registry order

    // Serialises creation, configuration save and reset: two of them cannot choose the same
    // id, folder or ports. A removal holds it too, so no save writes into a deleted folder.
    kestrum::AsyncMutex edit_mu;
    // Serialises the writes of hosts.json (file work only; taken before registry_mu).
    std::mutex save_mu;

    std::filesystem::path registry_path() const { return data_dir / "hosts.json"; }
    std::vector<HostEntry> entries() const;
};

// Reads hosts.json (taking over the older single-server layout and raising revision 0 to 1)
// and builds one Host per entry. Never fails: a damaged file is kept as hosts.json.broken and
// the registry starts empty.
std::shared_ptr<HostManager> load_manager(const std::filesystem::path& data_dir, Options options);
// The defaults of this program: no reachability, the system's LAN address and clock.
Options default_options(kestrum::Runtime runtime);

Outcome<void> save_registry(HostManager& manager);
Outcome<std::shared_ptr<Host>> find_host(const HostManager& manager, std::string_view id);

inline constexpr std::string_view kNotFound = "Server nicht gefunden";

// ---- The hosted-server task

// Starts the host's server unless it runs, and waits for its first start to end.
boost::asio::awaitable<Outcome<void>> start_host(std::shared_ptr<Host> host,
                                                 const HostManager& manager);
// Stops the host's server and waits for its task to end. Never fails.
boost::asio::awaitable<void> stop_host(std::shared_ptr<Host> host);
// Stops every live host, one after another in list order.
boost::asio::awaitable<void> stop_all_hosts(std::shared_ptr<HostManager> manager);

// ---- Status

struct HostStatus {
    std::string id;
    std::string name;
    bool autostart = false;
    LiveStatus live;
    std::string data_dir;
    bool exposed = false;
    std::optional<std::string> lan_ip;
    std::uint16_t port = 0;
    std::uint16_t udp_port = 0;
    bool tls = false;
    std::string public_host;
    std::optional<UpnpStatus> upnp;
    bool relay_enabled = true;
    std::optional<RelayStatus> relay;
    // While running: server.toml was changed since the start; a restart applies it.
    bool restart_needed = false;
};

HostStatus build_status(const Host& host, const HostEntry& entry, const HostManager& manager);
Outcome<HostStatus> get_status(const HostManager& manager, std::string_view id);
// Compact JSON, keys in the record's order.
std::string render_status(const HostStatus& status);

// ---- Ports

struct PortLists {
    std::vector<std::uint16_t> tcp;
    std::vector<std::uint16_t> udp;
};
// The ports the other live hosts' server.toml name (defaults for a missing file).
PortLists ports_in_use(const HostManager& manager, std::optional<std::string_view> excluded);
// The first index n (ports 7878+n, 3478+n) neither claimed by another host nor in use here.
Outcome<unsigned> pick_free_ports(const HostManager& manager,
                                  std::optional<std::string_view> excluded, std::string_view bind);
std::optional<std::string> check_port_conflicts(const HostManager& manager, std::string_view id,
                                                const kestrum::config::Config& config);
// Sets port, udp_port and the relay port range of index n.
void apply_port_index(kestrum::config::Config& config, unsigned n);

// ---- Command bodies (answers are compact JSON texts)

Outcome<std::string> host_list(const HostManager& manager);
Outcome<std::string> host_status(const HostManager& manager, std::string_view id);
boost::asio::awaitable<Outcome<std::string>> host_create(std::shared_ptr<HostManager> manager,
                                                         std::string name, bool exposed);
boost::asio::awaitable<Outcome<std::string>> host_start(std::shared_ptr<HostManager> manager,
                                                        std::string id);
boost::asio::awaitable<Outcome<std::string>> host_stop(std::shared_ptr<HostManager> manager,
                                                       std::string id);
boost::asio::awaitable<Outcome<std::string>> host_restart(std::shared_ptr<HostManager> manager,
                                                          std::string id);
boost::asio::awaitable<Outcome<std::string>> host_set_relay(std::shared_ptr<HostManager> manager,
                                                            std::string id, bool enabled);
boost::asio::awaitable<Outcome<std::string>> host_remove(std::shared_ptr<HostManager> manager,
                                                         std::string id, bool delete_data);
Outcome<std::string> host_rename(HostManager& manager, std::string_view id, std::string_view name);
Outcome<std::string> host_set_autostart(HostManager& manager, std::string_view id, bool autostart);
Outcome<std::string> host_setup_done(const HostManager& manager, std::string_view id);
Outcome<std::string> host_config(const HostManager& manager, std::string_view id);
// `config` was read already; a reader failure is the caller's "invalid args" answer.
boost::asio::awaitable<Outcome<std::string>> host_config_save(std::shared_ptr<HostManager> manager,
                                                              std::string id,
                                                              kestrum::config::Config config);
boost::asio::awaitable<Outcome<std::string>> host_config_reset(std::shared_ptr<HostManager> manager,
                                                               std::string id);

// The configuration object of host_config: compact, members in declared order.
std::string render_config(const kestrum::config::Config& config);
// Trimmed of white space and cut to 64 characters.
std::string cut_name(std::string_view name);
// Whether `path` lies strictly inside `folder` once both are resolved.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---- Autostart

// Waits the given time (the tests' clock returns at once).
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
Sleep steady_sleep();
// Starts the hosts marked for autostart in up to four passes (waits 0, 3, 8, 20 s), retrying
// only the ones that failed.
boost::asio::awaitable<void> autostart_hosts(std::shared_ptr<HostManager> manager, Sleep sleep);

}  // namespace quendra::host
