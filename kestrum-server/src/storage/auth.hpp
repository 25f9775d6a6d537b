// Credentials: Argon2id password hashes in PHC string form, the password rules, the tasks
// that run the costly hashing on the blocking pool, and session tokens with their lookup.
#pragma once

#include <argon2.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"

namespace kestrum::auth {

namespace asio = boost::asio;

inline constexpr std::string_view kTarget = "kestrum_server::auth";

// Parameters of every new hash: Argon2id v19, 19456 KiB, 2 passes, 1 lane, 32-byte output,
// 16-byte salt.
inline constexpr std::uint32_t kMemoryKib = 19456;
inline constexpr std::uint32_t kPasses = 2;
inline constexpr std::uint32_t kLanes = 1;
inline constexpr std::size_t kOutputLen = 32;
inline constexpr std::size_t kSaltLen = 16;

// One parsed PHC string "$<alg>[$v=<n>][$m=..,t=..,p=..[,keyid=..][,data=..]]$<salt>$<hash>".
struct PhcHash {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_13;
    std::uint32_t m_cost = kMemoryKib;
    std::uint32_t t_cost = kPasses;
    std::uint32_t lanes = kLanes;
    std::vector<std::uint8_t> keyid;  // at most 8 bytes; identifies a key, not hashed
    std::vector<std::uint8_t> data;   // at most 32 bytes; the associated data
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;  // 10 to 64 bytes
};

// The PHC B64 alphabet: standard base64 without "=" padding. Decoding is strict (no
// padding, no stray bits, no other characters).
std::string b64_encode(const std::uint8_t* data, std::size_t n);
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

// Nullopt for anything that is not a well-formed Argon2 PHC string within the limits above.
std::optional<PhcHash> parse_phc(std::string_view text);
// The text form, fields in the fixed order; the version is always written.
std::string format_phc(const PhcHash& h);

// A new hash of the password's bytes exactly as given, with a fresh salt. Costly (19 MiB):
// call it on the blocking pool. An Argon2 failure is logged and answered INTERNAL.
Result<std::string> hash_password(std::string_view password);
// The same with a given salt (tests compare it with other implementations).
Result<std::string> hash_password_with_salt(std::string_view password,
                                            const std::vector<std::uint8_t>& salt);
// Whether `password` matches `stored`, computed with the stored settings and compared in
// constant time. Every problem with `stored` is false; never logs.
bool verify_password(std::string_view password, std::string_view stored);

// How many Argon2 verifications this process has computed (tests count them).
std::uint64_t verification_count();

// The two run as one task on `pool`; the caller resumes on its own executor. A verification
// task that ends abnormally counts as a mismatch, a hashing task as INTERNAL.
asio::awaitable<Result<std::string>> hash_password_task(asio::thread_pool::executor_type pool,
                                                        std::string password);
asio::awaitable<bool> verify_password_task(asio::thread_pool::executor_type pool,
                                           std::string password, std::string stored);

// The login's decoy for unknown user names: verifies `password` against a hash made once per
// process (lazily, on the pool, of a random password), so that such a login costs as much
// as one for a known name. Always false.
asio::awaitable<bool> verify_decoy_task(asio::thread_pool::executor_type pool,
                                        std::string password);

inline constexpr std::string_view kPasswordTooShort =
    "Passwort muss mindestens 8 Zeichen lang sein";
inline constexpr std::string_view kPasswordTooLong = "Passwort ist zu lang";
// Fewer than 8 code points: VALIDATION "Passwort muss mindestens 8 Zeichen lang sein";
// otherwise more than 256 bytes: VALIDATION "Passwort ist zu lang". Nothing is trimmed.
Result<void> check_password_rules(std::string_view password);

// Session tokens: 32 random bytes as 43 characters of unpadded URL-safe base64. The server
// keeps only the token hash, SHA-256 of the token's text, as the sessions row key.
inline constexpr std::size_t kTokenChars = 43;
using TokenHash = std::array<std::uint8_t, 32>;

std::string new_session_token();
TokenHash hash_token(std::string_view token);
// limits.session_days in milliseconds.
constexpr std::uint64_t session_lifetime_ms(std::uint32_t session_days) {
    return static_cast<std::uint64_t>(session_days) * 86400000u;
}

// A new sessions row with created_at = last_seen = db::now_ms().
Result<void> insert_session(db::Sql& c, std::int64_t user_id, std::span<const std::uint8_t> hash,
                            std::string_view device);
asio::awaitable<Result<void>> insert_session_task(const db::Db& db, std::int64_t user_id,
                                                  TokenHash hash, std::string device);

// Deletes the session of that token hash; a missing row is no error.
Result<void> delete_session(db::Sql& c, std::span<const std::uint8_t> hash);
asio::awaitable<Result<void>> delete_session_task(const db::Db& db, std::vector<std::uint8_t> hash);

// The active user of a session whose last_seen lies strictly after now - lifetime; moves
// last_seen to now. Unknown, expired and non-active all give nullopt and write nothing.
Result<std::optional<UserRecord>> lookup_session(db::Sql& c, std::span<const std::uint8_t> hash,
                                                 std::uint64_t lifetime_ms);
asio::awaitable<Result<std::optional<UserRecord>>> session_lookup_task(const db::Db& db,
                                                                       TokenHash hash,
                                                                       std::uint64_t lifetime_ms);

}  // namespace kestrum::auth
