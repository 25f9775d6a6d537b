// Named secrets of the web client in "secrets.json": {name: sealed text}. Every call reads the
// file; every accepted change rewrites it whole through "secrets.json.tmp". A damaged file
// reads as empty and is moved to "secrets.json.broken" before the next write, so it is never
// overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sealed.hpp"

namespace quendra::store {

inline constexpr std::size_t kMaxSecretName = 120;
inline constexpr std::size_t kMaxSecretValue = 16384;

// 1 to 120 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_secret_name(std::string_view name);

struct SecretMap {
    std::map<std::string, std::string> entries;  // name -> sealed text
    bool damaged = false;  // the file is there but is not a JSON object of texts
};

class Secrets {
  public:
    // `dir` is asked for the data folder on every call.
    Secrets(std::function<std::filesystem::path()> dir, lib::TokenKey& key);

    std::filesystem::path path() const;
    SecretMap load() const;
    // The text, or nothing for an invalid name, a missing entry or one that does not open.
    std::optional<std::string> get(std::string_view name) const;
    // Stores the value, or removes the name without one. The error is the German text.
    std::expected<void, std::string> set(std::string_view name,
                                         const std::optional<std::string>& value);

  private:
    std::function<std::filesystem::path()> dir_;
    lib::TokenKey& key_;
};

}  // namespace quendra::store
