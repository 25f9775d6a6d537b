// The registry file, the per-host files and the manager's loading.
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_in.hpp"
#include "core/log.hpp"
#include "host/host.hpp"
#include "host/internal.hpp"
#include "lib/files.hpp"
#include "transport/listener.hpp"

namespace quendra::host {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string wrong(std::string_view what) {
    return "invalid " + std::string(what);
}

// Null means that the key is absent. A key holding JSON null still yields a pointer, so callers
// have to check the type themselves. The pointer refers into the object and is valid no longer
// than it.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The whole content of a regular file (a pipe or a device is neither waited for nor read).
// `err` gets the system's error number (0 for a file that is not a regular one).
Outcome<std::string> read_regular_file(const fs::path& path, int* err = nullptr) {
    int e = 0;
    auto text = lib::read_file(path, &e);
    if (text) return std::move(*text);
    if (err) *err = e;
    return std::unexpected(e == 0 ? std::string("die Datei ist keine reguläre Datei")
                                  : lib::os_error_text(e));
}

}  // namespace

// ---- hosts.json

Outcome<Registry> parse_registry(std::string_view text) {
    // The first bad field ends the parse with its message, so a partly filled registry is never
    // returned. Unknown keys are ignored, and repeated ids are not checked here.
    auto parsed = kestrum::json_in::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    const json& v = *parsed;
    if (!v.is_object()) return std::unexpected(wrong("registry"));
    Registry out;
    const json* hosts = member(v, "hosts");
    if (!hosts) return std::unexpected("missing field `hosts`");
    if (!hosts->is_array()) return std::unexpected(wrong("hosts"));
    // The range is checked before the cast because a wrapped value would change meaning:
    // 4294967296 would become 0, and load_manager treats revision 0 as a registry still to be
    // upgraded. A negative or fractional number fails the unsigned test.
    if (const json* rev = member(v, "rev")) {
        if (!rev->is_number_unsigned() ||
            rev->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(wrong("rev"));
        }
        out.rev = static_cast<std::uint32_t>(rev->get<std::uint64_t>());
    }
    for (const auto& e : *hosts) {
        if (!e.is_object()) return std::unexpected(wrong("entry"));
        HostEntry entry;
        // Each required key is paired with the field it fills, so the three strings share one
        // check. An empty string is accepted, as the entry load_manager makes for the server
        // folder has an empty name.
        for (auto [key, field] : {std::pair{"id", &entry.id}, std::pair{"name", &entry.name},
                                  std::pair{"dir", &entry.dir}}) {
            const json* m = member(e, key);
            if (!m) return std::unexpected("missing field `" + std::string(key) + "`");
            if (!m->is_string()) return std::unexpected(wrong(key));
            *field = m->get<std::string>();
        }
        if (const json* a = member(e, "autostart")) {
            if (!a->is_boolean()) return std::unexpected(wrong("autostart"));
            entry.autostart = a->get<bool>();
        }
        out.hosts.push_back(std::move(entry));
    }
    return out;
}

std::string render_registry(const Registry& registry) {
    ordered_json hosts = ordered_json::array();
    for (const auto& e : registry.hosts) {
        ordered_json o;
        o["id"] = e.id;
        o["name"] = e.name;
        o["dir"] = e.dir;
        o["autostart"] = e.autostart;
        hosts.push_back(std::move(o));
    }
    ordered_json top;
    top["hosts"] = std::move(hosts);
    top["rev"] = registry.rev;
    // The replace handler writes U+FFFD for invalid UTF-8 in a name or path. With the default
    // handler, dump would throw and the registry could not be saved.
    return top.dump(2, ' ', false, json::error_handler_t::replace);
}

// ---- relay.json

Outcome<RelaySettings> parse_relay_settings(std::string_view text) {
    auto parsed = kestrum::json_in::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    const json& v = *parsed;
    if (!v.is_object()) return std::unexpected(wrong("relay settings"));
    RelaySettings out;
    if (const json* e = member(v, "enabled")) {
        if (!e->is_boolean()) return std::unexpected(wrong("enabled"));
        out.enabled = e->get<bool>();
    }
    // A null port counts the same as a missing one, since render_relay_settings writes null for an
    // unset port. The limit keeps the cast below from wrapping: 65535 passes, while 65536 would
    // turn into 0 and is rejected.
    for (auto [key, field] :
         {std::pair{"port", &out.port}, std::pair{"turn_port", &out.turn_port}}) {
        const json* p = member(v, key);
        if (!p || p->is_null()) continue;
        if (!p->is_number_unsigned() || p->get<std::uint64_t>() > 65535) {
            return std::unexpected(wrong(key));
        }
        *field = static_cast<std::uint16_t>(p->get<std::uint64_t>());
    }
    return out;
}

std::string render_relay_settings(const RelaySettings& s) {
    ordered_json o;
    o["enabled"] = s.enabled;
    o["port"] = s.port ? ordered_json(*s.port) : ordered_json(nullptr);
    o["turn_port"] = s.turn_port ? ordered_json(*s.turn_port) : ordered_json(nullptr);
    return o.dump(2);
}

// Reading can also write: read_locked replaces a damaged file. That is why even this call needs
// the mutex, and why the functions ending in _locked expect their caller to hold it.
RelaySettings RelayFile::read() {
    std::lock_guard lock(mu_);
    return read_locked();
}

void RelayFile::write(const RelaySettings& settings) {
    std::lock_guard lock(mu_);
    write_locked(settings);
}

// The mutex stays held from the read to the write, so no other change through this object can slip
// in between and be lost. For the same reason the edit callback must not call back into this
// RelayFile. The returned settings are the edited ones, whether or not the write succeeded.
RelaySettings RelayFile::update(const std::function<void(RelaySettings&)>& edit) {
    std::lock_guard lock(mu_);
    auto s = read_locked();
    edit(s);
    write_locked(s);
    return s;
}

RelaySettings RelayFile::read_locked() {
    int err = 0;
    auto text = read_regular_file(path(), &err);
    if (!text) {
        // A file that does not exist yet is the normal first state and gives the default settings,
        // unlike the failures below.
        if (err == ENOENT) return {};
        // Unreadable for another reason (a pipe or device included, which is never waited
        // for): the relay stays off rather than on.
        return RelaySettings{false, std::nullopt, std::nullopt};
    }
    if (auto s = parse_relay_settings(*text)) return *s;
    kestrum::log::warn(kTarget, "relay.json beschädigt, Relay ausgeschaltet",
                       {{"path", path().string()}});
    // The damaged file is moved aside before the new one is written; in the reverse order the
    // fresh file would be the one moved. Writing the disabled settings at once lets the next read
    // find a valid file instead of reporting the damage again. A failed rename is ignored, and the
    // write then goes to the same path.
    std::error_code ec;
    fs::rename(path(), lib::with_suffix(path(), ".broken"), ec);
    RelaySettings off{false, std::nullopt, std::nullopt};
    write_locked(off);
    return off;
}

bool RelayFile::write_locked(const RelaySettings& settings) {
    // Into an existing folder only: a removed host does not get its folder back.
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) return false;
    // The text goes to a temporary file beside the target and replaces it in one step, so a reader
    // of relay.json does not meet half-written JSON. False tells the caller that the settings were
    // not stored.
    return lib::write_file_atomic(path(), lib::with_suffix(path(), ".tmp"),
                                  render_relay_settings(settings), 0666)
        .has_value();
}

// Changes one port and keeps the other fields as they are on disk. Since read and write share one
// lock, the server and TURN tunnels can store their ports at the same time without undoing each
// other's change. An empty port clears the remembered one.
bool RelayFile::update_port(bool server, std::optional<std::uint16_t> port) {
    std::lock_guard lock(mu_);
    auto s = read_locked();
    (server ? s.port : s.turn_port) = port;
    return write_locked(s);
}

// ---- server.toml

Outcome<kestrum::config::Config> load_server_config(const fs::path& dir) {
    auto loaded = kestrum::config::load(dir / "server.toml");
    if (!loaded) return std::unexpected(loaded.error().text());
    return *loaded;
}

Outcome<void> save_server_config(const fs::path& dir, const kestrum::config::Config& config,
                                 bool force_turn) {
    if (auto made = lib::create_dirs(dir); !made) {
        return std::unexpected(lib::os_error_text(made.error()));
    }
    // Validation runs on a copy with TURN switched on, matching what run_hosted_server starts when
    // the relay is enabled. The file still receives the caller's own TURN setting, so the forced
    // value does not become permanent.
    auto as_started = config;
    if (force_turn) as_started.media.turn_enabled = true;
    // All messages are reported together, joined as "a; b", and nothing is written when there is
    // at least one.
    if (auto messages = kestrum::config::validate(as_started); !messages.empty()) {
        std::string joined;
        for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
        return std::unexpected("Ungültige Konfiguration: " + joined);
    }
    const auto path = dir / "server.toml";
    auto written = lib::write_file_atomic(path, dir / "server.toml.tmp",
                                          kestrum::config::write_toml(config), 0666);
    if (!written) {
        return std::unexpected("Konfigurationsdatei konnte nicht geschrieben werden: " +
                               lib::os_error_text(written.error().err));
    }
    return {};
}

bool is_exposed_bind(std::string_view bind) {
    const std::string text(bind);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] != 127;
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(std::begin(buf), std::end(buf), std::begin(kLoopback))) return false;
        // An IPv4-mapped address has the fixed 12-byte prefix followed by the IPv4 bytes, so byte
        // 12 is the first number of the embedded address.
        if (std::equal(std::begin(kMapped), std::end(kMapped), buf) && buf[12] == 127) {
            return false;
        }
    }
    return true;
}

// ---- Hosts and the manager

Host::Host(std::string i, fs::path d)
    : id(std::move(i)), dir(std::move(d)), relay_file(std::make_shared<RelayFile>(dir)) {}

Host::~Host() = default;

std::shared_ptr<Host> new_host(std::string id, fs::path dir) {
    return std::make_shared<Host>(std::move(id), std::move(dir));
}

HostManager::HostManager(fs::path dir, Registry reg, std::vector<std::shared_ptr<Host>> list,
                         Options opts)
    : data_dir(std::move(dir)),
      options(std::move(opts)),
      registry(std::move(reg)),
      hosts(std::move(list)) {}

std::vector<HostEntry> HostManager::entries() const {
    std::lock_guard lock(registry_mu);
    return registry.hosts;
}

// A relative entry is resolved against the data folder, so "server" under /data becomes
// /data/server and moves along with that folder. An absolute entry is used unchanged.
fs::path host_dir(const fs::path& data_dir, const std::string& entry_dir) {
    fs::path d(entry_dir);
    return d.is_absolute() ? d : data_dir / d;
}

std::shared_ptr<HostManager> load_manager(const fs::path& data_dir, Options options) {
    const auto path = data_dir / "hosts.json";
    Registry registry;
    std::error_code ec;
    // The link itself is checked, not its target. A dangling hosts.json link therefore counts as
    // present, fails to be read and is set aside, rather than being taken for a first start.
    const bool missing = !fs::exists(fs::symlink_status(path, ec));
    if (!missing) {
        auto text = read_regular_file(path);
        auto parsed =
            text ? parse_registry(*text) : Outcome<Registry>(std::unexpected(text.error()));
        if (parsed) {
            registry = std::move(*parsed);
        } else {
            // Damaged or unreadable: kept for recovery before the empty registry is saved.
            fs::rename(path, lib::with_suffix(path, ".broken"), ec);
            kestrum::log::warn(kTarget,
                               "hosts.json beschädigt, als hosts.json.broken beiseitegelegt",
                               {{"error", parsed.error()}});
        }
    } else if (fs::exists(data_dir / "server" / "server.toml", ec) ||
               fs::exists(data_dir / "server" / "kestrum.db", ec)) {
        // Without a registry, an existing server folder is adopted as host "main", so its data
        // stays in place. The autostart value given here is overwritten below if the revision is
        // 0.
        registry.hosts.push_back({"main", "", "server", false});
    }
    // Remembered because the upgrade below changes the revision, and the decision to save at the
    // end needs the value as it was read.
    const std::uint32_t rev_read = registry.rev;
    // Revision 0 switches autostart on for every host once. Storing revision 1 stops this from
    // repeating, so a host whose autostart is later turned off keeps that choice on the next load.
    if (registry.rev == 0) {
        for (auto& e : registry.hosts) e.autostart = true;
        registry.rev = 1;
    }
    std::vector<std::shared_ptr<Host>> hosts;
    // The hosts are built while the registry is still intact; the next statement moves it into the
    // manager.
    for (const auto& e : registry.hosts) hosts.push_back(new_host(e.id, host_dir(data_dir, e.dir)));
    auto manager = std::make_shared<HostManager>(data_dir, std::move(registry), std::move(hosts),
                                                 std::move(options));
    // A failed save does not stop loading, since the manager already holds the result in memory.
    // The next load then finds the old state and repeats the same steps.
    if (rev_read == 0 || missing) (void)save_registry(*manager);
    return manager;
}

Options default_options(kestrum::Runtime runtime) {
    // The default reachability does nothing, so a caller that wants the router mapping or the
    // tunnels has to replace it in the returned options.
    Options o{std::move(runtime), no_reachability(), {}, {}};
    o.lan_ip = []() -> std::optional<std::string> {
        auto ip = kestrum::listener::detect_lan_ip();
        if (!ip) return std::nullopt;
        return ip->to_string();
    };
    o.now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return o;
}

Outcome<void> save_registry(HostManager& manager) {
    // The save lock covers both the copy and the write, so two saves cannot finish in the wrong
    // order and leave the older registry on disk, nor share the temporary file. The registry lock
    // is held just for the copy, which keeps readers from waiting on the disk. Callers must not
    // already hold either lock.
    std::lock_guard saving(manager.save_mu);
    Registry copy;
    {
        std::lock_guard lock(manager.registry_mu);
        copy = manager.registry;
    }
    const auto path = manager.registry_path();
    auto written = lib::write_file_atomic(path, manager.data_dir / "hosts.json.tmp",
                                          render_registry(copy), 0666);
    if (!written) return std::unexpected(lib::os_error_text(written.error().err));
    return {};
}

Outcome<std::shared_ptr<Host>> find_host(const HostManager& manager, std::string_view id) {
    // The result shares ownership, so the host stays alive after the lock is released even if it
    // is taken out of the list meanwhile. A caller that needs it to be still listed must look
    // again, as start_host does.
    std::lock_guard lock(manager.hosts_mu);
    for (const auto& h : manager.hosts) {
        if (h->id == id) return h;
    }
    return std::unexpected(std::string(kNotFound));
}

}  // namespace quendra::host
