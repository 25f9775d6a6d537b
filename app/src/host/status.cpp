// The host status record and its JSON form.
#include <nlohmann/json.hpp>

#include "host/host.hpp"
#include "host/internal.hpp"

namespace quendra::host {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json opt(const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
}

}  // namespace

HostStatus build_status(const Host& host, const HostEntry& entry, const HostManager& manager) {
    HostStatus out;
    // Held for the whole build, so the live state, the running configuration and the session
    // belong to the same moment. RelayFile's mutex is taken inside this lock, so an edit passed to
    // RelayFile::update must not take the status lock, or the two could deadlock.
    std::lock_guard lock(host.status_mu);
    auto saved = load_server_config(host.dir);
    out.id = host.id;
    out.name = entry.name;
    out.autostart = entry.autostart;
    out.live = host.status;
    out.data_dir = host.dir.string();
    const bool running = host.status.running;
    // While running, the record shows what the server runs with; the file may be newer.
    const kestrum::config::Config* config = saved ? &*saved : nullptr;
    // If the server runs on port 7000 and the file now says 7001, the record shows 7000 and
    // restart_needed is true. An unreadable file leaves restart_needed false, as there is nothing
    // to compare.
    if (running && host.running_with) {
        config = &*host.running_with;
        out.restart_needed = saved && *saved != *host.running_with;
    }
    if (running) {
        out.exposed = host.status.exposed;
    } else {
        out.exposed = config && is_exposed_bind(config->bind);
    }
    if (manager.options.lan_ip) out.lan_ip = manager.options.lan_ip();
    // With the host stopped and its file unreadable there is no configuration, and these fields
    // keep their defaults.
    if (config) {
        out.port = config->port;
        out.udp_port = config->media.udp_port;
        out.tls = config->tls.enabled;
        out.public_host = config->public_host;
    }
    // Comes from the file even while running, so it may differ from what the current run was
    // started with.
    out.relay_enabled = host.relay_file->read().enabled;
    if (running && host.reach) {
        out.upnp = host.reach->upnp();
        out.relay = host.reach->relay();
    }
    return out;
}

Outcome<HostStatus> get_status(const HostManager& manager, std::string_view id) {
    auto host = find_host(manager, id);
    if (!host) return std::unexpected(host.error());
    std::optional<HostEntry> entry;
    {
        // Taken after find_host has released the host list's lock, so the two are not nested. The
        // entry is copied, which lets build_status do its file reads without blocking the
        // registry.
        std::lock_guard lock(manager.registry_mu);
        for (const auto& e : manager.registry.hosts) {
            if (e.id == id) {
                entry = e;
                break;
            }
        }
    }
    if (!entry) return std::unexpected(std::string(kNotFound));
    return build_status(**host, *entry, manager);
}

std::string render_status(const HostStatus& s) {
    ordered_json o;
    o["id"] = s.id;
    o["name"] = s.name;
    o["autostart"] = s.autostart;
    o["running"] = s.live.running;
    o["address"] = opt(s.live.address);
    o["fingerprint"] = opt(s.live.fingerprint);
    o["setup_code"] = opt(s.live.setup_code);
    o["error"] = opt(s.live.error);
    o["data_dir"] = s.data_dir;
    o["exposed"] = s.exposed;
    o["lan_ip"] = opt(s.lan_ip);
    o["port"] = s.port;
    o["udp_port"] = s.udp_port;
    o["tls"] = s.tls;
    o["public_host"] = s.public_host;
    // Absent values are written as null instead of being left out, so the set of keys is the same
    // for every host.
    o["upnp"] = s.upnp ? reach::to_json(*s.upnp) : ordered_json(nullptr);
    o["relay_enabled"] = s.relay_enabled;
    o["relay"] = s.relay ? reach::to_json(*s.relay) : ordered_json(nullptr);
    o["restart_needed"] = s.restart_needed;
    // Compact output on a single line; invalid UTF-8, for example in a path, is replaced rather
    // than making dump throw.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quendra::host
