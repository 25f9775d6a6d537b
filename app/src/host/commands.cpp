// The bodies of the host commands.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "host/host.hpp"
#include "host/internal.hpp"
#include "lib/files.hpp"

namespace quendra::host {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kNameChars = 64;

// The common reply of the commands that change a server's state: the status is read anew after the
// operation, so the caller sees its result.
Outcome<std::string> status_reply(const HostManager& manager, std::string_view id) {
    auto s = get_status(manager, id);
    if (!s) return std::unexpected(s.error());
    return render_status(*s);
}

// The time-based id: "s" and the low 48 bits of the nanosecond clock in hex.
std::string time_id(std::int64_t ns) {
    // A negative clock has no useful low bits, so it gets the fixed id "s0".
    if (ns < 0) return "s0";
    char buf[32];
    // At most 12 hex digits follow the "s", for example 255 gives "sff". The 48 bits wrap after
    // about 78 hours, so an id can come up again and host_create has to test each candidate.
    std::snprintf(
        buf, sizeof buf, "s%llx",
        static_cast<unsigned long long>(static_cast<std::uint64_t>(ns) & 0xFFFF'FFFF'FFFFull));
    return buf;
}

// Compares whole path components, so "servers/../x" matches but a folder named "..x" does not.
bool has_dot_dot(const fs::path& p) {
    for (const auto& c : p) {
        if (c == "..") return true;
    }
    return false;
}

}  // namespace

// Trimming comes before cutting, so leading white space does not use up the limit. A name of white
// space alone becomes empty and is not refused here.
std::string cut_name(std::string_view name) {
    return std::string(kestrum::utf8::prefix(kestrum::text::trim_white_space(name), kNameChars));
}

// Both paths are canonicalised first, so symbolic links in their existing parts are resolved
// before the comparison. An error on either side counts as not inside.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    std::vector<fs::path> pp(p.begin(), p.end());
    std::vector<fs::path> fp(f.begin(), f.end());
    while (!pp.empty() && pp.back().empty()) pp.pop_back();
    while (!fp.empty() && fp.back().empty()) fp.pop_back();
    // Equal paths are refused, so the folder itself never counts as inside. Comparing by component
    // keeps "/data-old/x" out of "/data", which a comparison of text prefixes would let through.
    if (pp.size() <= fp.size()) return false;
    return std::equal(fp.begin(), fp.end(), pp.begin());
}

// ---- Synchronous commands

Outcome<std::string> host_list(const HostManager& manager) {
    std::string out = "[";
    bool first = true;
    for (const auto& entry : manager.entries()) {
        auto host = find_host(manager, entry.id);
        // A host can be removed between reading the entries and this lookup; it is then left out
        // of the list. The comma therefore depends on what was written and not on the position.
        if (!host) continue;
        if (!first) out += ',';
        first = false;
        out += render_status(build_status(**host, entry, manager));
    }
    return out + "]";
}

Outcome<std::string> host_status(const HostManager& manager, std::string_view id) {
    return status_reply(manager, id);
}

Outcome<std::string> host_rename(HostManager& manager, std::string_view id, std::string_view name) {
    const auto cut = cut_name(name);
    {
        // The lock covers only the search and the change, and is released before save_registry
        // runs. A failed save is reported while the new name stays in memory.
        std::lock_guard lock(manager.registry_mu);
        auto it = std::find_if(manager.registry.hosts.begin(), manager.registry.hosts.end(),
                               [&](const HostEntry& e) { return e.id == id; });
        if (it == manager.registry.hosts.end()) return std::unexpected(std::string(kNotFound));
        it->name = cut;
    }
    if (auto saved = save_registry(manager); !saved) return std::unexpected(saved.error());
    return "null";
}

Outcome<std::string> host_set_autostart(HostManager& manager, std::string_view id, bool autostart) {
    {
        std::lock_guard lock(manager.registry_mu);
        auto it = std::find_if(manager.registry.hosts.begin(), manager.registry.hosts.end(),
                               [&](const HostEntry& e) { return e.id == id; });
        if (it == manager.registry.hosts.end()) return std::unexpected(std::string(kNotFound));
        // Only the mark changes; no server is started or stopped here. autostart_hosts reads the
        // marks once, when it begins.
        it->autostart = autostart;
    }
    if (auto saved = save_registry(manager); !saved) return std::unexpected(saved.error());
    return "null";
}

// Clears the code in the host's live status only; nothing is written to disk. Clearing a code that
// is already gone is harmless, so the call can be repeated.
Outcome<std::string> host_setup_done(const HostManager& manager, std::string_view id) {
    auto host = find_host(manager, id);
    if (!host) return std::unexpected(host.error());
    std::lock_guard lock((*host)->status_mu);
    (*host)->status.setup_code.reset();
    return "null";
}

std::string render_config(const kestrum::config::Config& c) {
    // The ordered type keeps the keys in the order they are assigned below, where plain json would
    // sort them by name.
    ordered_json o;
    o["bind"] = c.bind;
    o["port"] = c.port;
    o["public_host"] = c.public_host;
    ordered_json tls;
    tls["enabled"] = c.tls.enabled;
    tls["cert_path"] = c.tls.cert_path;
    tls["key_path"] = c.tls.key_path;
    o["tls"] = std::move(tls);
    ordered_json media;
    media["stun_enabled"] = c.media.stun_enabled;
    media["turn_enabled"] = c.media.turn_enabled;
    media["udp_port"] = c.media.udp_port;
    media["relay_ip"] = c.media.relay_ip;
    media["relay_port_min"] = c.media.relay_port_min;
    media["relay_port_max"] = c.media.relay_port_max;
    ordered_json ice = ordered_json::array();
    for (const auto& s : c.media.ice_servers) {
        ordered_json e;
        e["urls"] = s.urls;
        // An absent user name or credential leaves its key out altogether instead of writing null.
        if (s.username) e["username"] = *s.username;
        if (s.credential) e["credential"] = *s.credential;
        ice.push_back(std::move(e));
    }
    media["ice_servers"] = std::move(ice);
    media["max_voice_participants"] = c.media.max_voice_participants;
    o["media"] = std::move(media);
    ordered_json limits;
    limits["max_connections"] = c.limits.max_connections;
    limits["max_connections_per_ip"] = c.limits.max_connections_per_ip;
    // nlohmann writes doubles shortest round-trip, whole numbers with ".0".
    limits["ops_per_sec"] = c.limits.ops_per_sec;
    limits["ops_burst"] = c.limits.ops_burst;
    limits["messages_per_sec"] = c.limits.messages_per_sec;
    limits["messages_burst"] = c.limits.messages_burst;
    limits["auth_per_min"] = c.limits.auth_per_min;
    limits["auth_burst"] = c.limits.auth_burst;
    limits["session_days"] = c.limits.session_days;
    o["limits"] = std::move(limits);
    ordered_json log;
    log["level"] = c.log.level;
    log["max_files"] = c.log.max_files;
    o["log"] = std::move(log);
    // Compact output on one line. Bytes that are not valid UTF-8 become the replacement character;
    // with the default handler dump would throw.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Outcome<std::string> host_config(const HostManager& manager, std::string_view id) {
    auto host = find_host(manager, id);
    if (!host) return std::unexpected(host.error());
    // Loaded from the host's folder on every call, so after a save this shows the new settings
    // even while a running server still works with those it started with.
    auto config = load_server_config((*host)->dir);
    if (!config) return std::unexpected(config.error());
    return render_config(*config);
}

// ---- Task commands

asio::awaitable<Outcome<std::string>> host_start(std::shared_ptr<HostManager> manager,
                                                 std::string id) {
    // The manager and the id are parameters held by value, so they stay alive in the coroutine
    // while it is suspended in the start.
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    auto starting = start_host(*host, *manager);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    co_return status_reply(*manager, id);
}

asio::awaitable<Outcome<std::string>> host_stop(std::shared_ptr<HostManager> manager,
                                                std::string id) {
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    auto stopping = stop_host(*host);
    co_await std::move(stopping);
    co_return status_reply(*manager, id);
}

asio::awaitable<Outcome<std::string>> host_restart(std::shared_ptr<HostManager> manager,
                                                   std::string id) {
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    auto stopping = stop_host(*host);
    co_await std::move(stopping);
    auto starting = start_host(*host, *manager);
    // If the start fails, the server stays stopped and the caller gets the start's error instead
    // of a status.
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    co_return status_reply(*manager, id);
}

asio::awaitable<Outcome<std::string>> host_set_relay(std::shared_ptr<HostManager> manager,
                                                     std::string id, bool enabled) {
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    bool running = false;
    {
        // Under the server slot: a start in progress has read the old setting already and
        // would leave it running with that one; after the start the server counts as running.
        auto slot = co_await (*host)->slot_mu.lock();
        (*host)->relay_file->update([enabled](RelaySettings& s) { s.enabled = enabled; });
        // status_mu is an ordinary mutex, so it is held only for this read and never across a
        // co_await. The result is carried out of the block in `running`.
        std::lock_guard lock((*host)->status_mu);
        running = (*host)->status.running;
    }
    // The slot has been released by now. The restart's own start needs it, so restarting inside
    // the block above would wait for itself. A stopped server just picks up the new setting at its
    // next start.
    if (running) {
        auto restarting = host_restart(manager, id);
        auto restarted = co_await std::move(restarting);
        if (!restarted) co_return std::unexpected(restarted.error());
    }
    co_return status_reply(*manager, id);
}

asio::awaitable<Outcome<std::string>> host_remove(std::shared_ptr<HostManager> manager,
                                                  std::string id, bool delete_data) {
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    auto stopping = stop_host(*host);
    co_await std::move(stopping);
    // A configuration save or reset in progress would write into the folder after it is
    // deleted; one that starts later no longer finds the host.
    auto editing = co_await manager->edit_mu.lock();
    // The folder texts are collected before the entries are erased, because the check for ".."
    // further down looks at them as registered as well as at the host's resolved folder.
    std::vector<std::string> dirs;
    {
        std::lock_guard lock(manager->registry_mu);
        auto& list = manager->registry.hosts;
        for (const auto& e : list) {
            if (e.id == id) dirs.push_back(e.dir);
        }
        std::erase_if(list, [&](const HostEntry& e) { return e.id == id; });
    }
    {
        std::lock_guard lock(manager->hosts_mu);
        // The host leaves both lists, the saved registry and the live hosts, each under its own
        // lock, and the two locks are never held together.
        std::erase_if(manager->hosts, [&](const auto& h) { return h->id == id; });
    }
    // A start that took the slot between the stop and the removal from the list is ended.
    auto stopping_again = stop_host(*host);
    co_await std::move(stopping_again);
    // The registry is saved before any data is deleted, so a failed save returns with the folder
    // still in place.
    if (auto saved = save_registry(*manager); !saved) co_return std::unexpected(saved.error());
    if (delete_data) {
        const fs::path folder = (*host)->dir;
        // Only a folder strictly inside the data folder, named without "..".
        bool dotted = has_dot_dot(folder);
        for (const auto& d : dirs) dotted = dotted || has_dot_dot(fs::path(d));
        // A folder that does not pass is left where it is, and the command still succeeds, since
        // the host is already out of the registry.
        if (!dotted && strictly_inside(folder, manager->data_dir)) {
            std::error_code ec;
            // A folder that no longer exists is not an error for remove_all.
            fs::remove_all(folder, ec);
            if (ec) {
                co_return std::unexpected(lib::os_error_text(ec.value()));
            }
        }
    }
    co_return "null";
}

asio::awaitable<Outcome<std::string>> host_create(std::shared_ptr<HostManager> manager,
                                                  std::string name, bool exposed) {
    // Held until the command ends, the start included, so two creations cannot pick the same ports
    // or id, and no configuration save runs in between.
    auto guard = co_await manager->edit_mu.lock();
    const auto cut = cut_name(name);
    const std::string bind = exposed ? "0.0.0.0" : "127.0.0.1";
    auto n = pick_free_ports(*manager, std::nullopt, bind);
    if (!n) co_return std::unexpected(n.error());

    bool empty = false;
    {
        std::lock_guard lock(manager->registry_mu);
        empty = manager->registry.hosts.empty();
    }
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link named "server" counts as an
    // existing folder and the id "main" is not used.
    const bool server_folder = fs::exists(fs::symlink_status(manager->data_dir / "server", ec));
    std::string id = "main";
    if (!empty || server_folder) {
        // Two creations within one clock tick would share an id; the edit lock makes the
        // second one see the first.
        // A clock before the epoch counts from 0 ("s0"), so the next id taken is still moved on.
        // The folder of a host removed without its data counts as taken as well: a new host
        // moving in would overwrite its server.toml and serve its old database.
        std::int64_t ns = std::max<std::int64_t>(0, manager->options.now_ns());
        // A candidate is taken when a host has the id or when anything exists at its folder's
        // path. If "s5" is taken, the loop below goes on to "s6".
        auto taken = [&](const std::string& candidate) {
            std::error_code exists_ec;
            return find_host(*manager, candidate).has_value() ||
                   fs::exists(fs::symlink_status(
                       host_dir(manager->data_dir, "servers/" + candidate), exists_ec));
        };
        id = time_id(ns);
        while (taken(id)) id = time_id(++ns);
    }
    // The path is relative to the data folder, for example "servers/s1a", and is registered in
    // that form; host_dir resolves it for the live host.
    const std::string dir = id == "main" ? "server" : "servers/" + id;

    auto config = kestrum::config::default_config();
    config.bind = bind;
    apply_port_index(config, *n);
    if (exposed && manager->options.lan_ip) {
        // Without a LAN address the default public_host stays, and the creation goes on.
        if (auto ip = manager->options.lan_ip()) config.public_host = *ip;
    }
    auto host = new_host(id, host_dir(manager->data_dir, dir));
    // The configuration is written before the host is registered, so a failed write returns with
    // both lists unchanged.
    if (auto saved = save_server_config(host->dir, config); !saved) {
        co_return std::unexpected(saved.error());
    }
    {
        std::lock_guard lock(manager->registry_mu);
        // The last value marks the new host for autostart.
        manager->registry.hosts.push_back({id, cut, dir, true});
    }
    {
        std::lock_guard lock(manager->hosts_mu);
        manager->hosts.push_back(host);
    }
    if (auto saved = save_registry(*manager); !saved) co_return std::unexpected(saved.error());
    auto again = find_host(*manager, id);
    if (!again) co_return std::unexpected(again.error());
    auto starting = start_host(*again, *manager);
    auto started = co_await std::move(starting);
    // A failed start does not undo the creation: the host stays registered with its configuration
    // and can be started later through host_start.
    if (!started) co_return std::unexpected(started.error());
    co_return status_reply(*manager, id);
}

asio::awaitable<Outcome<std::string>> host_config_save(std::shared_ptr<HostManager> manager,
                                                       std::string id,
                                                       kestrum::config::Config config) {
    // The conflict check and the write share one hold of the edit lock, so no other creation, save
    // or reset can take the ports in between. A running server is not restarted by this command.
    auto guard = co_await manager->edit_mu.lock();
    if (auto conflict = check_port_conflicts(*manager, id, config)) {
        co_return std::unexpected(*conflict);
    }
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    // Checked as the next start uses it: an exposed host with the relay on runs TURN.
    const bool force_turn = is_exposed_bind(config.bind) && (*host)->relay_file->read().enabled;
    if (auto saved = save_server_config((*host)->dir, config, force_turn); !saved) {
        co_return std::unexpected(saved.error());
    }
    co_return "null";
}

asio::awaitable<Outcome<std::string>> host_config_reset(std::shared_ptr<HostManager> manager,
                                                        std::string id) {
    auto guard = co_await manager->edit_mu.lock();
    auto host = find_host(*manager, id);
    if (!host) co_return std::unexpected(host.error());
    // The ports are chosen first: without a free pair the old file stays where it is.
    auto config = kestrum::config::default_config();
    // The default ports are kept when nothing conflicts with them; only otherwise is another index
    // picked and applied.
    if (check_port_conflicts(*manager, id, config)) {
        auto n = pick_free_ports(*manager, id, "127.0.0.1");
        if (!n) co_return std::unexpected(n.error());
        apply_port_index(config, *n);
    }
    const auto path = (*host)->dir / "server.toml";
    std::error_code ec;
    // The old file is moved aside under a ".broken" name, replacing one left by an earlier reset.
    // A host without a file skips this and simply gets a new one.
    if (fs::exists(path, ec)) fs::rename(path, lib::with_suffix(path, ".broken"), ec);
    if (auto saved = save_server_config((*host)->dir, config); !saved) {
        co_return std::unexpected(saved.error());
    }
    co_return "null";
}

}  // namespace quendra::host
