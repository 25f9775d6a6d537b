/*
 * Keeps named values as sealed text in one JSON file and opens a value only when it is asked for.
 * Both reading and changing start from load(): get() opens the one entry it needs, while set()
 * changes one entry and writes the whole map back. The other entries pass through still sealed, so
 * changing one does not need the others opened. A damaged file yields an empty map with a flag,
 * and set() must move that file away before it writes.
 */
#include "store/secrets.hpp"

#include <cstdio>

#include "core/json_in.hpp"
#include "core/log.hpp"
#include "lib/files.hpp"

namespace quendra::store {
namespace fs = std::filesystem;

bool is_valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxSecretName) return false;
    // Plain range checks do not depend on the locale. A letter such as "ä" fails at its first
    // byte.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Secrets::Secrets(std::function<fs::path()> dir, lib::TokenKey& key)
    : dir_(std::move(dir)), key_(key) {}

fs::path Secrets::path() const {
    return dir_() / "secrets.json";
}

SecretMap Secrets::load() const {
    SecretMap m;
    int err = 0;
    auto text = lib::read_file(path(), &err);
    if (!text) {
        // Missing is empty; anything else that keeps us from reading is treated as damaged
        // only when the file is there.
        m.damaged = err != ENOENT && err != ENOTDIR;
        return m;
    }
    auto v = kestrum::json_in::parse(*text);
    if (!v || !v->is_object()) {
        m.damaged = true;
        return m;
    }
    for (const auto& [name, value] : v->items()) {
        if (!value.is_string()) {
            // One entry that is not a text discards them all, so a partial map is never taken for
            // the whole file.
            m.entries.clear();
            m.damaged = true;
            return m;
        }
        m.entries.emplace(name, value.get<std::string>());
    }
    return m;
}

std::optional<std::string> Secrets::get(std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::nullopt;
    auto m = load();
    auto it = m.entries.find(std::string(name));
    if (it == m.entries.end()) return std::nullopt;
    return key_.open_text(it->second);
}

std::expected<void, std::string> Secrets::set(std::string_view name,
                                              const std::optional<std::string>& value) {
    // The limit counts the bytes of the plain value before sealing: 16384 passes, 16385 does not.
    if (!is_valid_secret_name(name) || (value && value->size() > kMaxSecretValue)) {
        return std::unexpected(std::string("Ungültiger Eintrag"));
    }
    auto m = load();
    if (!value) {
        // Removing an unknown name is no error, and the file is still rewritten.
        m.entries.erase(std::string(name));
    } else {
        auto sealed = key_.seal_text(*value);
        // Returns before the file is touched, so a failed sealing leaves even a damaged file in
        // place.
        if (!sealed) return std::unexpected(std::string("Schlüssel konnte nicht geschützt werden"));
        m.entries[std::string(name)] = std::move(*sealed);
    }
    const auto file = path();
    if (m.damaged) {
        const auto broken = lib::with_suffix(file, ".broken");
        // ENOENT means the file has gone since the load, so there is nothing left to keep and the
        // write may go on.
        if (std::rename(file.c_str(), broken.c_str()) != 0 && errno != ENOENT) {
            // Writing now would overwrite the damaged file: refuse instead.
            return std::unexpected(lib::os_error_text(errno));
        }
        kestrum::log::error("ombrisa_lib::store", "secrets file damaged, moved aside",
                            {{"path", broken.string()}});
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m.entries) out[k] = v;
    auto written = lib::write_file_atomic(file, lib::with_suffix(file, ".tmp"), out.dump(2), 0600);
    if (!written) return std::unexpected(lib::os_error_text(written.error().err));
    return {};
}

}  // namespace quendra::store
