// Where the token key lives: the desktop's Secret Service (through libsecret), one item with
// the attributes service "Quendra" and account "token-key" whose secret is the 32 key bytes.
// Behind an interface so that tests can put a key store that fails in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quendra::platform {

struct KeyRead {
    enum class Status {
        Found,        // bytes holds the stored secret
        NotFound,     // the store answered that it holds no such item
        Unavailable,  // no key store on this desktop (no session bus, no Secret Service)
        Error,        // the store is there but did not answer (locked, denied, timed out)
    } status;
    std::vector<std::uint8_t> bytes;
    std::string error;  // for Error and Unavailable; never holds the secret
};

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    virtual KeyRead read() = 0;
    // Creates or replaces the item; false with a description in `error` when refused.
    virtual bool write(std::span<const std::uint8_t> bytes, std::string& error) = 0;
};

inline constexpr const char* kKeyService = "Quendra";
inline constexpr const char* kKeyAccount = "token-key";

// The Secret Service of the user's session.
std::unique_ptr<KeyStore> secret_service_key_store();

}  // namespace quendra::platform
