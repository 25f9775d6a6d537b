/*
 * Encodes and decodes STUN messages as byte sequences. parse() checks the framing once and yields
 * a Message, whose attribute offsets integrity_ok() later uses to recompute the MAC; Builder
 * appends attributes to a growing buffer and rewrites the header length after each one. Both
 * directions share the HMAC and CRC helpers, which hash a copy with a chosen length in its header.
 * On output the integrity attribute goes before the fingerprint and the fingerprint goes last, or
 * parse() would refuse the result.
 */
#include "media/stun_msg.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace kestrum::media::stun {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegritySize = 20;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// HMAC-SHA1 of `data` whose header length field reads `length` instead of its own value.
std::array<std::uint8_t, kIntegritySize> hmac_with_length(std::span<const std::uint8_t> data,
                                                          std::size_t length,
                                                          std::span<const std::uint8_t> key) {
    // Bytes 2 and 3 are overwritten, so this works on a copy and leaves the caller's message as it
    // is. `data` needs at least 4 bytes.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    copy[2] = static_cast<std::uint8_t>(length >> 8);
    copy[3] = static_cast<std::uint8_t>(length);
    std::array<std::uint8_t, kIntegritySize> mac{};
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac.data(),
         &n);
    return mac;
}

// CRC counterpart of hmac_with_length(): the length passed in has to count the FINGERPRINT
// attribute itself, although `data` ends just before it.
std::uint32_t fingerprint_with_length(std::span<const std::uint8_t> data, std::size_t length) {
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    copy[2] = static_cast<std::uint8_t>(length >> 8);
    copy[3] = static_cast<std::uint8_t>(length);
    return crc32(copy) ^ kFingerprintXor;
}

}  // namespace

// The two class bits sit between the method bits, at bits 4 and 8, so the method is split into
// runs of 4, 3 and 5 bits. Allocate (0x003) with class Error (3) gives 0x003 | 0x010 | 0x100 =
// 0x113.
std::uint16_t message_type(std::uint16_t m, Class cls) {
    auto c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                      ((c & 1) << 4) | ((c & 2) << 7));
}

std::uint16_t method_of(std::uint16_t t) {
    return static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

// Bits 4 and 8 come down to bits 0 and 1: for 0x113 the first term gives 1 and the second 2, so
// the result is 3, Error.
Class class_of(std::uint16_t t) {
    return static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
}

// The first match wins, so a later duplicate is ignored. The pointer refers into `attrs` and lasts
// only while that vector is unchanged. After parse() a FINGERPRINT is not found here, since it is
// recorded in has_fingerprint alone.
const Attribute* Message::find(std::uint16_t attr_type) const {
    for (const auto& a : attrs) {
        if (a.type == attr_type) return &a;
    }
    return nullptr;
}

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize || (bytes[0] & 0xC0) != 0) return std::nullopt;
    if (be32(&bytes[4]) != kMagicCookie) return std::nullopt;
    std::size_t length = be16(&bytes[2]);
    // The length leaves out the 20-byte header. The exact match means that one buffer holds one
    // message, with no bytes left over.
    if (length % 4 != 0 || length + kHeaderSize != bytes.size()) return std::nullopt;
    Message m;
    m.type = be16(&bytes[0]);
    std::copy(bytes.begin() + 8, bytes.begin() + 20, m.txid.begin());
    m.bytes = bytes;
    bool after_integrity = false;
    std::size_t pos = kHeaderSize;
    while (pos < bytes.size()) {
        // Passing this test also keeps the subtraction in the padding check below from wrapping
        // under zero.
        if (bytes.size() - pos < 4) return std::nullopt;
        std::uint16_t type = be16(&bytes[pos]);
        std::size_t len = be16(&bytes[pos + 2]);
        // `len` counts only the real bytes: a length of 5 occupies 8 bytes in the message, while
        // the attribute's span keeps 5.
        std::size_t padded = (len + 3) & ~std::size_t{3};
        if (bytes.size() - pos - 4 < padded) return std::nullopt;
        Attribute a{type, bytes.subspan(pos + 4, len), pos};
        if (type == attr::kFingerprint) {
            if (len != 4 || pos + 8 != bytes.size()) return std::nullopt;
            // The received length already includes this last attribute, so it goes in unchanged
            // while the CRC covers only the bytes before `pos`.
            if (be32(a.value.data()) != fingerprint_with_length(bytes.first(pos), length)) {
                return std::nullopt;
            }
            m.has_fingerprint = true;
        } else if (!after_integrity) {
            // The flag is set before the push below, so MESSAGE-INTEGRITY itself still enters the
            // list and only what follows it is skipped. The size check lets integrity_ok() compare
            // 20 bytes without testing again.
            if (type == attr::kMessageIntegrity) {
                if (len != kIntegritySize) return std::nullopt;
                after_integrity = true;
            }
            m.attrs.push_back(a);
        }
        pos += 4 + padded;
    }
    return m;
}

// The 24 below is the attribute's 4-byte header plus its MAC. With MESSAGE-INTEGRITY at offset 40,
// the hash covers 40 bytes while the length field reads 44, which leaves out a FINGERPRINT that
// follows.
bool integrity_ok(const Message& m, std::span<const std::uint8_t> key) {
    const Attribute* mi = m.find(attr::kMessageIntegrity);
    if (!mi) return false;
    // The length field counts up to and including MESSAGE-INTEGRITY.
    auto mac = hmac_with_length(m.bytes.first(mi->offset), mi->offset + 24 - kHeaderSize, key);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of the MAC matched.
    return CRYPTO_memcmp(mac.data(), mi->value.data(), kIntegritySize) == 0;
}

Key long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
    std::string text;
    text.reserve(username.size() + realm.size() + password.size() + 2);
    text.append(username).append(":").append(realm).append(":").append(password);
    Key key{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), key.data(), &n, EVP_md5(), nullptr);
    return key;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // Built on the first call, and the language makes that initialisation thread-safe. Each entry
    // holds the result of eight bitwise steps, so the loop below handles a whole byte with one
    // lookup.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::optional<Endpoint> decode_xor_address(std::span<const std::uint8_t> value, const TxId& txid) {
    if (value.size() < 4) return std::nullopt;
    std::uint8_t family = value[1];
    // The port is masked with the upper half of the cookie: 3478 (0x0D96) travels as 0x2C84.
    auto port = static_cast<std::uint16_t>(be16(&value[2]) ^ (kMagicCookie >> 16));
    // The mask is the cookie followed by the transaction id. IPv4 uses only the cookie part, but
    // an IPv6 address decodes correctly only with the id of its own message.
    std::array<std::uint8_t, 16> pad{};
    pad[0] = 0x21;
    pad[1] = 0x12;
    pad[2] = 0xA4;
    pad[3] = 0x42;
    std::copy(txid.begin(), txid.end(), pad.begin() + 4);
    if (family == 1 && value.size() == 8) {
        boost::asio::ip::address_v4::bytes_type b{};
        for (int i = 0; i < 4; ++i) b[i] = value[4 + i] ^ pad[i];
        return Endpoint(boost::asio::ip::address_v4(b), port);
    }
    if (family == 2 && value.size() == 20) {
        boost::asio::ip::address_v6::bytes_type b{};
        for (int i = 0; i < 16; ++i) b[i] = value[4 + i] ^ pad[i];
        return Endpoint(boost::asio::ip::address_v6(b), port);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> encode_xor_address(const Endpoint& ep, const TxId& txid) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
    std::copy(txid.begin(), txid.end(), pad.begin() + 4);
    auto ip = ep.address();
    out.push_back(0);
    out.push_back(ip.is_v4() ? 1 : 2);
    put16(out, static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16)));
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        for (int i = 0; i < 4; ++i) out.push_back(b[i] ^ pad[i]);
    } else {
        auto b = ip.to_v6().to_bytes();
        for (int i = 0; i < 16; ++i) out.push_back(b[i] ^ pad[i]);
    }
    return out;
}

Builder::Builder(std::uint16_t type, const TxId& txid) : txid_(txid) {
    out_.reserve(128);
    put16(out_, type);
    // Placeholder that set_length() fills after each add(); a message without attributes keeps the
    // correct 0.
    put16(out_, 0);
    put32(out_, kMagicCookie);
    out_.insert(out_.end(), txid.begin(), txid.end());
}

void Builder::set_length(std::size_t body) {
    out_[2] = static_cast<std::uint8_t>(body >> 8);
    out_[3] = static_cast<std::uint8_t>(body);
}

// The length field stores the unpadded size: a 5-byte value takes 4 + 5 + 3 = 12 bytes but records
// 5. Padding by the total size works because the header itself is a multiple of 4.
Builder& Builder::add(std::uint16_t attr_type, std::span<const std::uint8_t> value) {
    put16(out_, attr_type);
    put16(out_, static_cast<std::uint16_t>(value.size()));
    out_.insert(out_.end(), value.begin(), value.end());
    while (out_.size() % 4 != 0) out_.push_back(0);
    set_length(out_.size() - kHeaderSize);
    return *this;
}

Builder& Builder::add(std::uint16_t attr_type, std::string_view text) {
    return add(attr_type,
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Builder& Builder::add_u32(std::uint16_t attr_type, std::uint32_t value) {
    std::vector<std::uint8_t> v;
    put32(v, value);
    return add(attr_type, v);
}

Builder& Builder::add_xor_address(std::uint16_t attr_type, const Endpoint& ep) {
    return add(attr_type, encode_xor_address(ep, txid_));
}

// The code is stored as its hundreds and the rest, one byte each: 438 becomes 4 and 38.
Builder& Builder::add_error(int code, std::string_view reason) {
    std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100),
                                static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return add(attr::kErrorCode, v);
}

// The MAC is taken before the attribute is appended, yet with the length the message will have
// afterwards: 40 bytes are hashed with length 40 + 24 - 20 = 44, the value add() then writes into
// the header.
Builder& Builder::add_integrity(std::span<const std::uint8_t> key) {
    auto mac = hmac_with_length(out_, out_.size() + 24 - kHeaderSize, key);
    return add(attr::kMessageIntegrity, mac);
}

// The 8 is the attribute header plus the CRC. Anything added afterwards would invalidate the
// checksum and its place at the end.
Builder& Builder::add_fingerprint() {
    std::uint32_t fp = fingerprint_with_length(out_, out_.size() + 8 - kHeaderSize);
    return add_u32(attr::kFingerprint, fp);
}

}  // namespace kestrum::media::stun
