#include "lib/sealed.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::optional<Bytes> gcm_seal(const Key& key, std::span<const std::uint8_t> plain) {
    Bytes out(kNonceSize + plain.size() + kTagSize);
    if (!random_bytes(std::span(out.data(), kNonceSize))) return std::nullopt;
    CipherCtx ctx;
    int len = 0;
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

std::optional<Bytes> gcm_open(const Key& key, std::span<const std::uint8_t> sealed) {
    const std::size_t body = sealed.size() - kSealOverhead;
    Bytes out(body);
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    CipherCtx ctx;
    int len = 0;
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
        std::size_t n = std::min<std::size_t>(256, out.size() - off);
        if (::getentropy(out.data() + off, n) != 0) return false;
    }
    return true;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string s = kestrum::base64::encode_unpadded(bytes);
    while (s.size() % 4 != 0) s.push_back('=');
    return s;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    auto body = text.substr(0, text.size() - pad);
    // The padding must be exactly what the unpadded length needs; the strict unpadded reader
    // refuses stray "=" and non-zero leftover bits.
    if ((4 - body.size() % 4) % 4 != pad) return std::nullopt;
    return kestrum::base64::decode_unpadded(body);
}

TokenKey::TokenKey(std::unique_ptr<platform::KeyStore> store, std::function<fs::path()> data_dir)
    : store_(std::move(store)), data_dir_(std::move(data_dir)) {}

std::optional<Key> TokenKey::from_file() {
    const auto dir = data_dir_();
    const auto path = dir / kKeyFileName;
    int err = 0;
    auto content = read_file(path, &err);
    if (content && content->size() == 32) {
        Key k;
        std::memcpy(k.data(), content->data(), 32);
        settled_ = true;
        key_ = k;
    } else if (!content && err != ENOENT && err != ENOTDIR) {
        // An existing key file that cannot be read now is not replaced.
        return std::nullopt;
    } else {
        auto k = fresh_key();
        settled_ = true;
        if (!k) return std::nullopt;
        std::string_view bytes(reinterpret_cast<const char*>(k->data()), k->size());
        if (!write_file_atomic(path, with_suffix(path, ".tmp"), bytes, 0600)) return std::nullopt;
        key_ = *k;
    }
    if (!warned_file_) {
        warned_file_ = true;
        log::warn(kTarget, "no Secret Service; the token key is kept in a file",
                  {{"path", path.string()}});
    }
    return key_;
}

std::optional<Key> TokenKey::get() {
    std::lock_guard lock(mu_);
    if (settled_) return key_;
    auto read = store_->read();
    using Status = platform::KeyRead::Status;
    switch (read.status) {
        case Status::Found:
            if (read.bytes.size() == 32) {
                Key k;
                std::memcpy(k.data(), read.bytes.data(), 32);
                settled_ = true;
                key_ = k;
                return key_;
            }
            [[fallthrough]];  // an item of the wrong length is replaced
        case Status::NotFound: {
            // A key file from a run without a Secret Service still seals values: it moves
            // into the store instead of being replaced by a new key.
            if (read.status == Status::NotFound) {
                auto content = read_file(data_dir_() / kKeyFileName);
                if (content && content->size() == 32) {
                    Key k;
                    std::memcpy(k.data(), content->data(), 32);
                    std::string error;
                    if (store_->write(k, error)) {
                        settled_ = true;
                        key_ = k;
                        return key_;
                    }
                }
            }
            if (auto k = fresh_key()) {
                std::string error;
                if (store_->write(*k, error)) {
                    settled_ = true;
                    key_ = *k;
                    return key_;
                }
            }
            return from_file();
        }
        case Status::Unavailable:
            return from_file();
        case Status::Error:
            log::warn(kTarget, "the Secret Service did not answer; the token key is not available",
                      {{"error", read.error}});
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Bytes> TokenKey::seal(std::span<const std::uint8_t> plain) {
    auto key = get();
    if (!key) return std::nullopt;
    return gcm_seal(*key, plain);
}

std::optional<Bytes> TokenKey::open(std::span<const std::uint8_t> sealed) {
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
    if (!kestrum::utf8::valid(text)) return std::nullopt;
    return text;
}

TokenKey& token_key() {
    static TokenKey key(platform::secret_service_key_store(), [] { return data_dir(); });
    return key;
}

}  // namespace quendra::lib
