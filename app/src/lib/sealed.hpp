// The token key and sealed values. Session tokens and named secrets reach the disk only sealed:
// AES-256-GCM under one 32-byte key, stored as nonce(12) | ciphertext | tag(16), and as text in
// canonical padded standard base64.
//
// The key lives in the Secret Service; only where the desktop has none, in "token.key" in the
// data folder (0600). A new key is made only when the store answers a definite "not found":
// any other failure to read leaves the stored key alone and fails the operation that needed
// it (a later one tries again), since a new key would make every sealed value unreadable.
//
// The store is asked on a worker thread of its own: a locked keyring may wait for an unlock
// prompt without end, and the commands that need the key run on the GUI thread. A caller waits
// at most a short time for the answer; a lookup still running after that goes on by itself
// (the prompt stays up for the user) and settles the key for the calls after it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyring.hpp"

namespace quendra::lib {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr std::string_view kKeyFileName = "token.key";

// Fills `out` from the system's secure random source.
bool random_bytes(std::span<std::uint8_t> out);

// Standard base64 with "=" padding; reading accepts only the canonical form.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// How long a caller waits for a lookup of the key store, counted from the lookup's start.
inline constexpr std::chrono::milliseconds kKeyWait{2000};

class TokenKey {
  public:
    // `data_dir` is asked for the folder of "token.key" when the file is needed.
    TokenKey(std::unique_ptr<platform::KeyStore> store,
             std::function<std::filesystem::path()> data_dir,
             std::chrono::milliseconds wait = kKeyWait);
    ~TokenKey();
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;

    // The key, found or made on first use. Once found, made or known to be impossible, the
    // outcome holds for the process; a store that failed to answer, or has not answered within
    // the wait, gives nothing now and is asked again by a later call.
    std::optional<Key> get();
    // True once the process is known to have no key at all (no store and no usable key file);
    // false while the store merely has not answered.
    bool missing_for_good();

    // Sealed bytes, or nothing without a key or a nonce.
    std::optional<Bytes> seal(std::span<const std::uint8_t> plain);
    // The plaintext, or nothing for input under 28 bytes, without a key, or a bad tag.
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed);

    // Text forms: the sealed UTF-8 bytes of `plain` in base64, and back (nothing unless the
    // base64, the tag and the UTF-8 all check out).
    std::optional<std::string> seal_text(std::string_view plain);
    std::optional<std::string> open_text(std::string_view sealed_text);

  private:
    // Shared with the lookup's worker thread, which may outlive this object while the store
    // waits for a prompt.
    struct State;
    std::shared_ptr<State> s_;
    std::chrono::milliseconds wait_;
};

// The process's token key: the session's Secret Service and the data folder.
TokenKey& token_key();

}  // namespace quendra::lib
