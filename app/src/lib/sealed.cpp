/*
 * Encrypts and decrypts values with AES-256-GCM through OpenSSL, and finds or makes the key they
 * need. The text calls wrap seal() and open(), which both ask get() for the key. get() runs
 * State::lookup() on a detached thread, which asks the key store and may turn to
 * State::from_file(). Callers and that thread share one State: its mutex guards the outcome, and
 * its condition variable announces the end of a lookup. Once an outcome is settled, no further
 * lookup starts.
 */
#include "lib/sealed.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "lib/files.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;
namespace log = kestrum::log;

namespace {

constexpr std::string_view kTarget = "ombrisa_lib";

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    // Freeing a null context is a no-op, so a failed allocation needs no special case here; the
    // users test p themselves.
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// GCM ciphertext is as long as its plaintext, so the output size is known up front. 5 plain bytes
// give 33: nonce at 0-11, ciphertext at 12-16, tag at 17-32.
std::optional<Bytes> gcm_seal(const Key& key, std::span<const std::uint8_t> plain) {
    Bytes out(kNonceSize + plain.size() + kTagSize);
    // Each call draws a new nonce straight into the output, because repeating one under the same
    // key breaks GCM. 12 bytes is OpenSSL's default nonce length for GCM, so none is set below.
    if (!random_bytes(std::span(out.data(), kNonceSize))) return std::nullopt;
    CipherCtx ctx;
    int len = 0;
    // The first failed step ends the chain. The order matters: the tag can be read only after the
    // final call.
    if (!ctx.p ||
        EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.p, out.data() + kNonceSize, &len, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.p, out.data() + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out.data() + kNonceSize + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The caller must pass at least kSealOverhead bytes, or the subtraction below wraps around; open()
// checks this.
std::optional<Bytes> gcm_open(const Key& key, std::span<const std::uint8_t> sealed) {
    const std::size_t body = sealed.size() - kSealOverhead;
    Bytes out(body);
    // Copied because the OpenSSL control call takes a non-const pointer, while the input is const.
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    CipherCtx ctx;
    int len = 0;
    // The update writes plaintext before it is authenticated. The tag is compared only in the
    // final call, so `out` must not leave this function unless that succeeds.
    if (!ctx.p ||
        EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_DecryptUpdate(ctx.p, out.data(), &len, sealed.data() + kNonceSize,
                          static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.p, out.data() + len, &len) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<Key> fresh_key() {
    Key k;
    if (!random_bytes(k)) return std::nullopt;
    return k;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
    // getentropy gives at most 256 bytes per call.
    for (std::size_t off = 0; off < out.size(); off += 256) {
        // For 600 bytes the calls ask for 256, 256 and 88. After a failure the buffer may be
        // partly filled and must not be used.
        std::size_t n = std::min<std::size_t>(256, out.size() - off);
        if (::getentropy(out.data() + off, n) != 0) return false;
    }
    return true;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // An empty plaintext seals to 28 bytes, which encode to 38 characters and are padded to 40.
    std::string s = kestrum::base64::encode_unpadded(bytes);
    while (s.size() % 4 != 0) s.push_back('=');
    return s;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Counting stops at two, the most that valid text can have. In "Q===" the third "=" stays in
    // the body, where the unpadded reader refuses it.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    auto body = text.substr(0, text.size() - pad);
    // The padding must be exactly what the unpadded length needs; the strict unpadded reader
    // refuses stray "=" and non-zero leftover bits.
    if ((4 - body.size() % 4) % 4 != pad) return std::nullopt;
    return kestrum::base64::decode_unpadded(body);
}

// What a lookup found: settled outcomes hold for the process, an unsettled one is asked again.
struct Outcome {
    // Settled without a key means this process has none, which missing_for_good() reports;
    // unsettled comes with no key.
    bool settled = false;
    std::optional<Key> key;
};

struct TokenKey::State {
    // Used without the mutex: `running` allows one lookup at a time, and only the lookup touches
    // the store.
    std::unique_ptr<platform::KeyStore> store;
    std::function<fs::path()> data_dir;

    std::mutex mu;  // guards the fields below, never held across a store call
    std::condition_variable done;
    Outcome outcome;
    bool running = false;  // a lookup is on its worker thread
    std::chrono::steady_clock::time_point started;
    // A counter and not a flag, so a waiter still sees that its lookup ended even if another has
    // started before it wakes.
    std::uint64_t finished = 0;  // lookups ended so far
    std::atomic<bool> warned_file = false;

    Outcome from_file();
    Outcome lookup();
};

namespace {

std::optional<Key> key_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Key k;
    std::memcpy(k.data(), bytes.data(), 32);
    return k;
}

std::optional<Key> key_of(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    return key_of(
        std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
}

}  // namespace

// A file of exactly 32 bytes is the key. A missing file, or one of another length, gets a new key.
Outcome TokenKey::State::from_file() {
    const auto path = data_dir() / kKeyFileName;
    int err = 0;
    auto content = read_file(path, &err);
    std::optional<Key> key = key_of(content);
    if (!key) {
        // An existing key file that cannot be read now is not replaced.
        if (!content && err != ENOENT && err != ENOTDIR) return {};
        auto k = fresh_key();
        if (!k) return {true, std::nullopt};
        std::string_view bytes(reinterpret_cast<const char*>(k->data()), k->size());
        // A key that could not be written is not used: values sealed under it could not be opened
        // after the process ends.
        if (!write_file_atomic(path, with_suffix(path, ".tmp"), bytes, 0600)) {
            return {true, std::nullopt};
        }
        key = *k;
    }
    if (!warned_file.exchange(true)) {
        log::warn(kTarget, "no Secret Service; the token key is kept in a file",
                  {{"path", path.string()}});
    }
    return {true, key};
}

// Runs on the worker thread without the mutex, since the store may block for long.
Outcome TokenKey::State::lookup() {
    auto read = store->read();
    using Status = platform::KeyRead::Status;
    switch (read.status) {
        case Status::Found:
            if (auto k = key_of(read.bytes)) return {true, k};
            [[fallthrough]];  // an item of the wrong length is replaced
        case Status::NotFound: {
            std::string error;
            // A key file from a run without a Secret Service still seals values: it moves
            // into the store instead of being replaced by a new key; while the store refuses
            // it, it stays the key in its file.
            if (read.status == Status::NotFound) {
                if (auto k = key_of(read_file(data_dir() / kKeyFileName))) {
                    if (store->write(*k, error)) return {true, k};
                    return from_file();
                }
            }
            // A new key the store refuses is dropped; from_file() then uses the key in the file or
            // makes its own.
            if (auto k = fresh_key()) {
                if (store->write(*k, error)) return {true, k};
            }
            return from_file();
        }
        case Status::Unavailable:
            return from_file();
        case Status::Error:
            log::warn(kTarget, "the Secret Service did not answer; the token key is not available",
                      {{"error", read.error}});
            // Unsettled, so the next get() starts another lookup.
            return {};
    }
    return {};
}

TokenKey::TokenKey(std::unique_ptr<platform::KeyStore> store, std::function<fs::path()> data_dir,
                   std::chrono::milliseconds wait)
    : s_(std::make_shared<State>()), wait_(wait) {
    s_->store = std::move(store);
    s_->data_dir = std::move(data_dir);
}

TokenKey::~TokenKey() = default;

std::optional<Key> TokenKey::get() {
    std::unique_lock lock(s_->mu);
    if (s_->outcome.settled) return s_->outcome.key;
    if (!s_->running) {
        // Set under the lock before the thread starts, so callers arriving meanwhile join this
        // lookup.
        s_->running = true;
        s_->started = std::chrono::steady_clock::now();
        // The thread holds its own reference to State, and takes the lock only to publish the
        // result.
        std::thread([s = s_] {
            Outcome o = s->lookup();
            std::lock_guard l(s->mu);
            s->outcome = o;
            s->running = false;
            ++s->finished;
            s->done.notify_all();
        }).detach();
    }
    // Wait for the lookup that runs now, but never past its deadline: a store that hangs
    // costs the first caller the wait and later callers nothing.
    const auto seen = s_->finished;
    // With a wait of 2000 ms, a caller arriving 500 ms after the start waits at most 1500 ms more,
    // and one arriving at 3000 ms returns at once. The lock has been held since `running` was
    // checked, so the end of the lookup cannot slip in before `seen` is read.
    s_->done.wait_until(lock, s_->started + wait_, [&] { return s_->finished != seen; });
    if (s_->finished == seen) return std::nullopt;
    return s_->outcome.key;
}

// Starts no lookup itself, so it is false until a get() has led to a settled outcome.
bool TokenKey::missing_for_good() {
    std::lock_guard lock(s_->mu);
    return s_->outcome.settled && !s_->outcome.key;
}

std::optional<Bytes> TokenKey::seal(std::span<const std::uint8_t> plain) {
    auto key = get();
    if (!key) return std::nullopt;
    return gcm_seal(*key, plain);
}

std::optional<Bytes> TokenKey::open(std::span<const std::uint8_t> sealed) {
    // Tested before get(), so short input never starts a lookup. Exactly 28 bytes can be valid:
    // they hold an empty plaintext.
    if (sealed.size() < kSealOverhead) return std::nullopt;
    auto key = get();
    if (!key) return std::nullopt;
    return gcm_open(*key, sealed);
}

std::optional<std::string> TokenKey::seal_text(std::string_view plain) {
    auto sealed =
        seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    if (!sealed) return std::nullopt;
    return base64_encode(*sealed);
}

std::optional<std::string> TokenKey::open_text(std::string_view sealed_text) {
    auto bytes = base64_decode(sealed_text);
    if (!bytes) return std::nullopt;
    auto plain = open(*bytes);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // A good tag proves the bytes were sealed under this key, not that they are text, as seal()
    // takes any bytes.
    if (!kestrum::utf8::valid(text)) return std::nullopt;
    return text;
}

TokenKey& token_key() {
    // Built on the first call, which C++ makes thread-safe for a local static. The folder is not
    // asked for until a lookup needs the key file.
    static TokenKey key(platform::secret_service_key_store(), [] { return data_dir(); });
    return key;
}

}  // namespace quendra::lib
