/*
 * Moves the client configuration between its JSON file and memory, with tokens in plain text in
 * memory and sealed on disk. Loading checks the encoding, parses, reads the fields and then opens
 * the sealed tokens; saving seals the tokens of a copy, turns it into text and replaces the file.
 * A save refuses to run when it would lose a stored token only because the key is not available at
 * the moment. The pending warning is separate from both paths, and the mutex covers nothing else.
 */
#include "store/config_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "lib/files.hpp"

namespace quendra::store {
namespace fs = std::filesystem;
using kestrum::json_in::detail::describe_value;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "ombrisa_lib::store";

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

// A member read by its kind; absent members keep the default, so `out` is left alone.
struct Reader {
    // Borrowed, so the value must outlive the reader. The methods return false with `error` set,
    // which lets callers chain them with || and report the first failure.
    const json& obj;
    std::string error;

    const json* find(std::string_view key) {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    // A null is refused here even for an optional member; only optional_text() treats null like a
    // missing one.
    bool text(std::string_view key, std::string& out, bool required) {
        const json* v = find(key);
        if (!v) {
            if (required) error = "missing field `" + std::string(key) + "`";
            return !required;
        }
        if (!v->is_string()) return fail(invalid_type(*v, "a string"));
        out = v->get<std::string>();
        return true;
    }
    bool optional_text(std::string_view key, std::optional<std::string>& out) {
        const json* v = find(key);
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return fail(invalid_type(*v, "a string"));
        out = v->get<std::string>();
        return true;
    }
    bool flag(std::string_view key, bool& out) {
        const json* v = find(key);
        if (!v) return true;
        if (!v->is_boolean()) return fail(invalid_type(*v, "a boolean"));
        out = v->get<bool>();
        return true;
    }
    bool fail(std::string e) {
        error = std::move(e);
        return false;
    }
};

std::expected<SavedServer, std::string> read_server(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SavedServer"));
    SavedServer s;
    Reader r{v, {}};
    // The chain stops at the first failure, so its order decides which error is reported: with a
    // numeric id and no address, the text is about the id.
    if (!r.text("id", s.id, true) || !r.text("address", s.address, true) ||
        !r.optional_text("fingerprint", s.fingerprint) || !r.text("name", s.name, false) ||
        !r.text("username", s.username, false) || !r.optional_text("token", s.token) ||
        !r.optional_text("token_enc", s.token_enc) || !r.flag("hosted", s.hosted) ||
        !r.optional_text("host_id", s.host_id)) {
        return std::unexpected(r.error);
    }
    return s;
}

ordered_json server_json(const SavedServer& s) {
    ordered_json o = ordered_json::object();
    o["id"] = s.id;
    o["address"] = s.address;
    // Written as null when empty, while the other optional members are left out. The reader takes
    // both forms as empty.
    o["fingerprint"] = s.fingerprint ? ordered_json(*s.fingerprint) : ordered_json(nullptr);
    o["name"] = s.name;
    o["username"] = s.username;
    // Present only while the token is in plain text. save() clears it before writing, but
    // to_json() on a loaded configuration does include it.
    if (s.token) o["token"] = *s.token;
    if (s.token_enc) o["token_enc"] = *s.token_enc;
    o["hosted"] = s.hosted;
    if (s.host_id) o["host_id"] = *s.host_id;
    return o;
}

ClientConfig defaults() {
    return ClientConfig{};
}

// Whether the file holds a sealed token for one of `ids`: a load while the key store had not
// answered gave those servers no token, and writing them so would drop the token for good.
bool file_has_token_for(const fs::path& path, const std::vector<std::string>& ids) {
    auto text = lib::read_file(path);
    // A file that cannot be read, decoded or parsed counts as holding no token, so it does not
    // block the save.
    if (!text || !kestrum::utf8::valid(*text)) return false;
    auto v = kestrum::json_in::parse(*text);
    if (!v) return false;
    auto old = read_client_config(*v);
    if (!old) return false;
    for (const auto& s : old->servers) {
        // Servers are matched by id alone, so a changed address or name still finds the stored
        // token.
        if (s.token_enc && std::find(ids.begin(), ids.end(), s.id) != ids.end()) return true;
    }
    return false;
}

}  // namespace

std::expected<ClientConfig, std::string> read_client_config(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ClientConfig"));
    ClientConfig c;
    Reader r{v, {}};
    if (const json* servers = r.find("servers")) {
        if (!servers->is_array()) return std::unexpected(invalid_type(*servers, "a sequence"));
        for (const auto& item : *servers) {
            auto s = read_server(item);
            // One bad server fails the whole configuration instead of being skipped, as the next
            // save would otherwise drop it.
            if (!s) return std::unexpected(s.error());
            c.servers.push_back(std::move(*s));
        }
    }
    // Any JSON type is taken as it is, since the settings are not interpreted here.
    if (const json* settings = r.find("settings")) c.settings = *settings;
    if (!r.flag("host_autostart", c.host_autostart) ||
        !r.flag("hosts_autostart", c.hosts_autostart) ||
        !r.flag("minimize_to_tray", c.minimize_to_tray)) {
        return std::unexpected(r.error);
    }
    return c;
}

ordered_json to_json(const ClientConfig& c) {
    ordered_json o = ordered_json::object();
    ordered_json servers = ordered_json::array();
    for (const auto& s : c.servers) servers.push_back(server_json(s));
    o["servers"] = std::move(servers);
    // nlohmann::json iterates its objects in key order, which the copy keeps.
    o["settings"] = ordered_json(c.settings);
    o["host_autostart"] = c.host_autostart;
    o["hosts_autostart"] = c.hosts_autostart;
    o["minimize_to_tray"] = c.minimize_to_tray;
    return o;
}

// The strings must be valid UTF-8, because dump() throws on anything else.
std::string to_file_text(const ClientConfig& c) {
    return to_json(c).dump(2);
}

ConfigStore::ConfigStore(fs::path path, lib::TokenKey& key) : path_(std::move(path)), key_(key) {}

Loaded ConfigStore::load() {
    auto text = lib::read_file(path_);
    // Missing and unreadable are treated alike: no warning, and nothing is moved aside.
    if (!text) return {defaults(), std::nullopt};
    std::expected<ClientConfig, std::string> parsed;
    if (!kestrum::utf8::valid(*text)) {
        parsed = std::unexpected(std::string("the file is not UTF-8"));
    } else if (auto v = kestrum::json_in::parse(*text); !v) {
        parsed = std::unexpected(v.error());
    } else {
        parsed = read_client_config(*v);
    }
    if (!parsed) {
        const auto broken = lib::with_suffix(path_, ".broken");
        std::rename(path_.c_str(), broken.c_str());
        kestrum::log::error(kTarget, "client config damaged, reset to defaults",
                            {{"error", parsed.error()}});
        auto c = defaults();
        // The struct starts with this set to true, so the reset has to clear it explicitly. The
        // path for a missing file keeps true.
        c.hosts_autostart = false;
        return {std::move(c), "Die Konfiguration war beschädigt und wurde zurückgesetzt (Kopie: " +
                                  fs::absolute(broken).string() + ")."};
    }
    for (auto& s : parsed->servers) {
        // The sealed form is dropped even when it does not open. Such a server then has no token
        // at all, which is the case save() checks against the file.
        auto sealed = std::move(s.token_enc);
        s.token_enc.reset();
        if (sealed) {
            // A plain `token` found in the file stays if there is no sealed one to replace it, and
            // the next save seals it.
            if (auto opened = key_.open_text(*sealed)) s.token = std::move(*opened);
        }
    }
    return {std::move(*parsed), std::nullopt};
}

std::expected<void, std::string> ConfigStore::save(const ClientConfig& config) {
    ClientConfig copy = config;
    std::vector<std::string> tokenless;
    for (auto& s : copy.servers) {
        // A moved-from optional still holds a value, hence the reset. An incoming token_enc is
        // dropped as well, so only text sealed in this call is written.
        auto token = std::move(s.token);
        s.token.reset();
        s.token_enc.reset();
        if (!token) {
            tokenless.push_back(s.id);
            continue;
        }
        s.token_enc = key_.seal_text(*token);
        // Only a process that can have no key at all leaves tokens out. While the keyring is
        // locked or has not answered yet, writing would drop the token for good, so the old
        // file stays as it is and the user learns why.
        if (!s.token_enc && !key_.missing_for_good()) {
            return std::unexpected(std::string(kKeyUnavailable));
        }
    }
    // The same holds for a token the load could not open: the key is asked only when the file
    // has one.
    if (!tokenless.empty() && file_has_token_for(path_, tokenless) && !key_.get() &&
        !key_.missing_for_good()) {
        return std::unexpected(std::string(kKeyUnavailable));
    }
    const auto text = to_file_text(copy);
    // Mode 0600 limits the file to its owner. The temporary file sits next to the target.
    auto written = lib::write_file_atomic(path_, lib::with_suffix(path_, ".tmp"), text, 0600);
    if (!written) {
        const auto& f = written.error();
        // Only a failure at the temporary file gets the German lead-in; later steps report the
        // bare system text.
        if (f.step == lib::WriteFailure::Step::Temp) {
            return std::unexpected("Konfiguration konnte nicht gespeichert werden: " +
                                   lib::os_error_text(f.err));
        }
        return std::unexpected(lib::os_error_text(f.err));
    }
    return {};
}

void ConfigStore::keep_warning(std::optional<std::string> warning) {
    // An empty warning does not erase one still waiting, while a new one replaces it.
    if (!warning) return;
    std::lock_guard lock(mu_);
    pending_ = std::move(warning);
}

std::optional<std::string> ConfigStore::take_warning() {
    std::lock_guard lock(mu_);
    auto w = std::move(pending_);
    // Moving out leaves the optional engaged, so without the reset the next caller would get an
    // emptied text instead of nothing.
    pending_.reset();
    return w;
}

}  // namespace quendra::store
