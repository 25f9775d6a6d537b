/*
 * Hashes and checks passwords with Argon2 and keeps login sessions in the database. A stored
 * password is a PHC string: parse_phc turns it into a PhcHash, compute runs Argon2 with those
 * settings, and format_phc writes a new hash back as text. The *_task functions for passwords move
 * this costly work to the blocking pool, while those for sessions run through db::call. A session
 * token goes to the client as text, and its SHA-256 from hash_token is the key under which
 * insert_session, lookup_session and delete_session find the row.
 */
#include "storage/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "storage/db.hpp"

namespace kestrum::auth {
namespace {

constexpr std::size_t kMaxKeyId = 8;
constexpr std::size_t kMaxData = 32;
constexpr std::size_t kMinOutput = 10;
// Also the size of the stack buffer in verify_password, so parse_phc must refuse longer outputs.
constexpr std::size_t kMaxOutput = 64;
constexpr std::size_t kMaxSaltChars = 64;

// A decimal u32 without sign or leading zeros.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
    // The largest u32, 4294967295, has 10 digits. A larger 10-digit number such as 4294967296
    // passes this line and is refused by from_chars as out of range.
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece. The
// result therefore has at least one element, which lets parse_phc read fields[0] without a check.
// The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Accepts the settings in any order, each at most once; an unknown name, an empty item or a
// repeated one fails the whole field. Settings that are absent keep the defaults of PhcHash. On
// failure `h` may be half filled, so the caller has to discard it.
bool parse_params(std::string_view field, PhcHash& h) {
    bool seen_m = false, seen_t = false, seen_p = false, seen_k = false, seen_d = false;
    for (std::string_view item : split(field, ',')) {
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string_view name = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        auto number = [&](bool& seen, std::uint32_t& out) {
            if (seen) return false;
            seen = true;
            auto v = parse_decimal(value);
            if (!v) return false;
            out = *v;
            return true;
        };
        // The size limit applies to the decoded bytes, not to the base64 text.
        auto bytes = [&](bool& seen, std::vector<std::uint8_t>& out, std::size_t max) {
            if (seen) return false;
            seen = true;
            auto v = b64_decode(value);
            if (!v || v->size() > max) return false;
            out = std::move(*v);
            return true;
        };
        bool ok = name == "m"       ? number(seen_m, h.m_cost)
                  : name == "t"     ? number(seen_t, h.t_cost)
                  : name == "p"     ? number(seen_p, h.lanes)
                  : name == "keyid" ? bytes(seen_k, h.keyid, kMaxKeyId)
                  : name == "data"  ? bytes(seen_d, h.data, kMaxData)
                                    : false;
        if (!ok) return false;
    }
    return true;
}

// Runs Argon2 with the settings of `h` (its hash field gives only the output length).
int compute(const PhcHash& h, std::string_view password, std::uint8_t* out, std::size_t outlen) {
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = static_cast<std::uint32_t>(outlen);
    // The Argon2 context takes non-const pointers, hence the casts. With the default flags the
    // library does not clear the password buffer, so the caller's bytes stay as they are.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(h.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(h.salt.size());
    ctx.ad = h.data.empty() ? nullptr : const_cast<std::uint8_t*>(h.data.data());
    ctx.adlen = static_cast<std::uint32_t>(h.data.size());
    ctx.t_cost = h.t_cost;
    ctx.m_cost = h.m_cost;
    ctx.lanes = h.lanes;
    ctx.threads = 1;  // lanes are computed in turn on the calling (pool) thread
    ctx.version = h.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // Compares the full size_t length, because the 32-bit pwdlen above would already have been cut
    // off for a longer password.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
    return argon2_ctx(&ctx, h.type);
}

const char* type_name(argon2_type t) {
    switch (t) {
        case Argon2_d:
            return "argon2d";
        case Argon2_i:
            return "argon2i";
        case Argon2_id:
            return "argon2id";
    }
    // Reached only for a value outside the enum; it satisfies the compiler's need for a return on
    // every path.
    return "argon2id";
}

}  // namespace

std::string b64_encode(const std::uint8_t* data, std::size_t n) {
    return base64::encode_unpadded({data, n});
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    return base64::decode_unpadded(text);
}

// Walks the "$"-separated fields with the index `i`, which moves past the optional version and
// settings only when they are present. For "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" it ends at 3
// with five fields, leaving the two that must remain.
std::optional<PhcHash> parse_phc(std::string_view text) {
    if (text.empty() || text[0] != '$') return std::nullopt;
    auto fields = split(text.substr(1), '$');
    PhcHash h;
    std::size_t i = 0;
    std::string_view id = fields[i++];
    if (id == "argon2id") {
        h.type = Argon2_id;
    } else if (id == "argon2i") {
        h.type = Argon2_i;
    } else if (id == "argon2d") {
        h.type = Argon2_d;
    } else {
        return std::nullopt;
    }
    if (i < fields.size() && fields[i].starts_with("v=")) {
        auto v = parse_decimal(fields[i].substr(2));
        // The two constants are 16 and 19 in decimal, which is how the text form writes them.
        if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
        h.version = *v;
        ++i;
    }
    // The "=" tells settings from a salt: unpadded base64 never contains that character.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        if (!parse_params(fields[i], h)) return std::nullopt;
        ++i;
    }
    // Exactly the salt and the output remain.
    if (fields.size() - i != 2) return std::nullopt;
    // Checked on the text, so an oversized salt is refused before it is decoded.
    if (fields[i].size() > kMaxSaltChars) return std::nullopt;
    auto salt = b64_decode(fields[i]);
    auto hash = b64_decode(fields[i + 1]);
    if (!salt || !hash) return std::nullopt;
    if (salt->size() < ARGON2_MIN_SALT_LENGTH) return std::nullopt;
    if (hash->size() < kMinOutput || hash->size() > kMaxOutput) return std::nullopt;
    // Argon2 needs at least 8 KiB of memory per lane: with p=4, m=32 passes and m=31 is refused.
    // Lanes are checked first, so the product is formed from a value within the library's range.
    if (h.t_cost < ARGON2_MIN_TIME || h.lanes < ARGON2_MIN_LANES || h.lanes > ARGON2_MAX_LANES ||
        h.m_cost < 8 * static_cast<std::uint64_t>(h.lanes)) {
        return std::nullopt;
    }
    h.salt = std::move(*salt);
    h.hash = std::move(*hash);
    return h;
}

std::string format_phc(const PhcHash& h) {
    std::string out = "$";
    out += type_name(h.type);
    out += "$v=" + std::to_string(h.version);
    out += "$m=" + std::to_string(h.m_cost) + ",t=" + std::to_string(h.t_cost) +
           ",p=" + std::to_string(h.lanes);
    // Optional fields are written only when filled, in the order keyid, data, which parse_phc
    // reads back.
    if (!h.keyid.empty()) out += ",keyid=" + b64_encode(h.keyid.data(), h.keyid.size());
    if (!h.data.empty()) out += ",data=" + b64_encode(h.data.data(), h.data.size());
    out += "$" + b64_encode(h.salt.data(), h.salt.size());
    out += "$" + b64_encode(h.hash.data(), h.hash.size());
    return out;
}

Result<std::string> hash_password_with_salt(std::string_view password,
                                            const std::vector<std::uint8_t>& salt) {
    PhcHash h;  // the defaults are the parameters of a new hash
    h.salt = salt;
    // The size set here is the output length that Argon2 is asked for. A salt below the library's
    // minimum of 8 bytes makes compute fail and ends in the INTERNAL answer.
    h.hash.resize(kOutputLen);
    int rc = compute(h, password, h.hash.data(), h.hash.size());
    if (rc != ARGON2_OK) {
        log::error(kTarget, "password hashing failed", {{"error", argon2_error_message(rc)}});
        return std::unexpected(error::internal());
    }
    return format_phc(h);
}

Result<std::string> hash_password(std::string_view password) {
    return hash_password_with_salt(password, db::random_bytes(kSaltLen));
}

namespace {
std::atomic<std::uint64_t> g_verifications{0};
}  // namespace

std::uint64_t verification_count() {
    return g_verifications.load();
}

bool verify_password(std::string_view password, std::string_view stored) {
    auto h = parse_phc(stored);
    if (!h) return false;
    // Counted after parsing and before computing: a malformed `stored` adds nothing, while a run
    // that Argon2 rejects still counts.
    g_verifications.fetch_add(1);
    std::array<std::uint8_t, kMaxOutput> out{};
    if (compute(*h, password, out.data(), h->hash.size()) != ARGON2_OK) return false;
    // Compares only the stored output's length; the rest of the 64-byte buffer is unused. The time
    // taken does not depend on where the first difference lies, as it could with memcmp.
    bool equal = CRYPTO_memcmp(out.data(), h->hash.data(), h->hash.size()) == 0;
    OPENSSL_cleanse(out.data(), out.size());
    return equal;
}

asio::awaitable<Result<std::string>> hash_password_task(asio::thread_pool::executor_type pool,
                                                        std::string password) {
    auto work = [pw = std::move(password)] { return hash_password(pw); };
    // The answer for a task that ends abnormally, so the awaiting request gets an error value
    // instead of an exception from the hashing.
    Result<std::string> on_throw = std::unexpected(error::internal());
    auto pending = pool::run(pool, std::move(work), std::move(on_throw), kTarget,
                             "password hashing task failed");
    co_return co_await std::move(pending);
}

asio::awaitable<bool> verify_password_task(asio::thread_pool::executor_type pool,
                                           std::string password, std::string stored) {
    // A failed verification counts as a wrong password.
    auto work = [pw = std::move(password), st = std::move(stored)] {
        return verify_password(pw, st);
    };
    co_return co_await pool::run(pool, std::move(work), false, kTarget,
                                 "password verification task failed");
}

namespace {

// Made on first use, on a pool thread, of a random password nobody knows.
const std::string& decoy_hash() {
    static std::once_flag once;
    static std::string hash;
    // Callers that arrive together on first use wait here until the one hash is made and then
    // share it. As this blocks for a full Argon2 run, it belongs on the pool.
    std::call_once(once, [] {
        auto r = hash_password(db::random_hex(32));
        if (r) hash = std::move(*r);
    });
    return hash;
}

}  // namespace

asio::awaitable<bool> verify_decoy_task(asio::thread_pool::executor_type pool,
                                        std::string password) {
    auto work = [pw = std::move(password)] {
        verify_password(pw, decoy_hash());
        // The result is dropped on purpose: only the time spent matters, and even a chance match
        // must not log anyone in.
        return false;
    };
    co_return co_await pool::run(pool, std::move(work), false, kTarget,
                                 "password verification task failed");
}

Result<void> check_password_rules(std::string_view password) {
    std::size_t chars = 0;
    for (unsigned char c : password) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "ä" is two bytes
        // (C3 A4) but one character, so eight of them pass with 16 bytes.
        if ((c & 0xC0) != 0x80) ++chars;
    }
    if (chars < 8) return std::unexpected(error::validation(kPasswordTooShort));
    // This limit is in bytes: 64 emoji of four bytes each make exactly 256 and pass, 65 make 260
    // and fail.
    if (password.size() > 256) return std::unexpected(error::validation(kPasswordTooLong));
    return {};
}

std::string new_session_token() {
    static constexpr std::string_view kUrlAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto bytes = db::random_bytes(32);
    // 32 bytes are 256 bits; at 6 bits per character that gives 43 characters without padding.
    std::string out = b64_encode(bytes.data(), bytes.size());
    for (char& ch : out) {
        // The two alphabets differ only at positions 62 and 63, so exchanging "+" for "-" and "/"
        // for "_" is enough.
        if (ch == '+') ch = kUrlAlphabet[62];
        if (ch == '/') ch = kUrlAlphabet[63];
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

// Hashes the token's characters, not the 32 bytes they encode. There is no salt: the same token
// must give the same key each time for the row to be found.
TokenHash hash_token(std::string_view token) {
    TokenHash out{};
    unsigned int len = 0;
    EVP_Digest(token.data(), token.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

Result<void> insert_session(db::Sql& c, std::int64_t user_id, std::span<const std::uint8_t> hash,
                            std::string_view device) {
    std::int64_t now = db::now_ms();
    // ?3 is bound once and used twice, so both times are equal and a new session counts as just
    // seen.
    TRY(
        c.execute("INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) "
                  "VALUES (?1, ?2, ?3, ?3, ?4)",
                  db::Blob{hash.data(), hash.size()}, user_id, now, device));
    return {};
}

// The coroutine holds `db` only by reference, so the caller must keep it alive until the task has
// finished; hash and device are held by value.
asio::awaitable<Result<void>> insert_session_task(const db::Db& db, std::int64_t user_id,
                                                  TokenHash hash, std::string device) {
    // A named unit, not a temporary inside the co_await: g++ 12 destroys such temporaries
    // twice.
    auto work = [user_id, hash, device = std::move(device)](db::Sql& c) {
        return insert_session(c, user_id, hash, device);
    };
    auto r = co_await db::call(db, std::move(work));
    co_return r;
}

Result<std::optional<UserRecord>> lookup_session(db::Sql& c, std::span<const std::uint8_t> hash,
                                                 std::uint64_t lifetime_ms) {
    const std::int64_t now = db::now_ms();
    // now - lifetime, held at the smallest value instead of wrapping around.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Unsigned arithmetic avoids signed overflow. With now=1000 and a lifetime of 400 the cutoff
    // is 600: last_seen 600 has expired, 601 is still valid. A lifetime of 5000 gives -4000. Only
    // a lifetime larger than the distance from now down to the smallest int64 is clamped.
    const std::int64_t cutoff =
        lifetime_ms > static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(kMin)
            ? kMin
            : static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - lifetime_ms);
    const db::Blob key{hash.data(), hash.size()};
    auto row = TRY(c.query_row(
        "SELECT s.user_id FROM sessions s JOIN users u ON u.id = s.user_id\n"
        "             WHERE s.token_hash = ?1 AND s.last_seen > ?2 AND u.status = 'active'",
        key, cutoff));
    if (!row) return std::optional<UserRecord>{};
    const std::int64_t user_id = TRY(row->int64(0));
    // The row is released before the table it came from is updated; user_id was copied out first.
    row.reset();
    // Each successful lookup restarts the lifetime, so a session expires after a period without
    // use and not at a fixed age.
    TRY(c.execute("UPDATE sessions SET last_seen=?2 WHERE token_hash=?1", key, now));
    return store::load_user(c, user_id);
}

asio::awaitable<Result<std::optional<UserRecord>>> session_lookup_task(const db::Db& db,
                                                                       TokenHash hash,
                                                                       std::uint64_t lifetime_ms) {
    auto work = [hash, lifetime_ms](db::Sql& c) { return lookup_session(c, hash, lifetime_ms); };
    auto r = co_await db::call(db, std::move(work));
    co_return r;
}

Result<void> delete_session(db::Sql& c, std::span<const std::uint8_t> hash) {
    TRY(c.execute("DELETE FROM sessions WHERE token_hash=?1", db::Blob{hash.data(), hash.size()}));
    return {};
}

// Takes the hash as a vector and moves it into the unit of work, so nothing refers to the caller's
// buffer while the database runs.
asio::awaitable<Result<void>> delete_session_task(const db::Db& db,
                                                  std::vector<std::uint8_t> hash) {
    auto work = [hash = std::move(hash)](db::Sql& c) { return delete_session(c, hash); };
    auto r = co_await db::call(db, std::move(work));
    co_return r;
}

}  // namespace kestrum::auth
