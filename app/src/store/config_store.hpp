// The client configuration "client.json": the web client's saved servers (session tokens only
// sealed, as "token_enc"), its free-form settings and three switches. No copy is kept in
// memory: every load reads the file, every save replaces it whole through "client.json.tmp".
// A damaged file (not UTF-8, not JSON, a duplicate key, a wrong type, a server without id or
// address) is moved to "client.json.broken" and the defaults take its place.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sealed.hpp"

namespace quendra::store {

struct SavedServer {
    std::string id;
    std::string address;
    std::optional<std::string> fingerprint;
    std::string name;
    std::string username;
    std::optional<std::string> token;
    std::optional<std::string> token_enc;
    bool hosted = false;
    std::optional<std::string> host_id;
};

struct ClientConfig {
    std::vector<SavedServer> servers;
    nlohmann::json settings;  // null when missing; objects keep sorted keys
    bool host_autostart = false;
    bool hosts_autostart = true;
    bool minimize_to_tray = true;
};

// Reads a configuration value with the file's rules; the error is the reader's description
// ("missing field `id`", "invalid type: integer `5`, expected a string").
std::expected<ClientConfig, std::string> read_client_config(const nlohmann::json& v);
// The JSON value in declared member order.
nlohmann::ordered_json to_json(const ClientConfig& c);
// The file form: two-space indentation, ": ", no line break at the end.
std::string to_file_text(const ClientConfig& c);

// The failure of a save whose tokens cannot be sealed yet (the keyring is locked).
inline constexpr std::string_view kKeyUnavailable =
    "Konfiguration konnte nicht gespeichert werden: Schlüssel konnte nicht geschützt werden";

struct Loaded {
    ClientConfig config;
    std::optional<std::string> warning;
};

class ConfigStore {
  public:
    ConfigStore(std::filesystem::path path, lib::TokenKey& key);

    const std::filesystem::path& path() const { return path_; }

    // Never fails: a missing or unreadable file gives the defaults; a damaged one is moved
    // aside, logged, and gives the defaults with hosts_autostart false and the warning.
    Loaded load();
    // Seals the tokens and replaces the file. A token is left out only when the process has
    // no key at all; while the key store has not answered, the save fails with
    // kKeyUnavailable and the file is untouched, also when the file holds a sealed token for a
    // server given without one. The error is the German text for the user.
    std::expected<void, std::string> save(const ClientConfig& config);

    // The warning of a load whose caller does not show it (the start-up), handed out once by
    // take_warning() to the next caller that does.
    void keep_warning(std::optional<std::string> warning);
    std::optional<std::string> take_warning();

  private:
    std::filesystem::path path_;
    lib::TokenKey& key_;
    std::mutex mu_;  // guards pending_ only
    std::optional<std::string> pending_;
};

}  // namespace quendra::store
