// STUN messages (RFC 8489) as the responder and the TURN relay read and write them: the
// header, the attribute list, the XOR address form, MESSAGE-INTEGRITY (HMAC-SHA1 with a
// long-term key) and FINGERPRINT (CRC-32 xor 0x5354554e). Pure functions over bytes.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::media::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using TxId = std::array<std::uint8_t, 12>;
using Key = std::array<std::uint8_t, 16>;  // MD5(username ":" realm ":" password)

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace attr

// The 14-bit message type of a method and class, and the two parts of a type.
std::uint16_t message_type(std::uint16_t method, Class cls);
std::uint16_t method_of(std::uint16_t type);
Class class_of(std::uint16_t type);

struct Attribute {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
    std::size_t offset = 0;  // where the attribute's header starts in the message
};

// A parsed message; its spans point into the bytes given to parse().
struct Message {
    std::uint16_t type = 0;
    TxId txid{};
    std::vector<Attribute> attrs;  // up to MESSAGE-INTEGRITY and FINGERPRINT, in order
    std::span<const std::uint8_t> bytes;
    bool has_fingerprint = false;

    std::uint16_t method() const { return method_of(type); }
    Class cls() const { return class_of(type); }
    const Attribute* find(std::uint16_t attr_type) const;
};

// A whole STUN message: top bits zero, the magic cookie, a length that matches the bytes and
// is a multiple of 4, well-formed attributes. Attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are dropped (RFC 8489 14.5); a FINGERPRINT must be last and correct.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// Whether the message carries a MESSAGE-INTEGRITY that `key` produces.
bool integrity_ok(const Message& m, std::span<const std::uint8_t> key);

// The long-term credential key.
Key long_term_key(std::string_view username, std::string_view realm, std::string_view password);

// CRC-32 (ISO-HDLC, as zlib computes it).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// (XOR-)address attribute values, family 1 (IPv4) or 2 (IPv6).
std::optional<Endpoint> decode_xor_address(std::span<const std::uint8_t> value, const TxId& txid);
std::vector<std::uint8_t> encode_xor_address(const Endpoint& ep, const TxId& txid);

// Builds one message attribute by attribute; the length field follows the attributes.
class Builder {
  public:
    Builder(std::uint16_t type, const TxId& txid);
    Builder& add(std::uint16_t attr_type, std::span<const std::uint8_t> value);
    Builder& add(std::uint16_t attr_type, std::string_view text);
    Builder& add_u32(std::uint16_t attr_type, std::uint32_t value);
    Builder& add_xor_address(std::uint16_t attr_type, const Endpoint& ep);
    Builder& add_error(int code, std::string_view reason);
    // MESSAGE-INTEGRITY over everything added so far.
    Builder& add_integrity(std::span<const std::uint8_t> key);
    Builder& add_fingerprint();
    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    void set_length(std::size_t body);
    TxId txid_;
    std::vector<std::uint8_t> out_;
};

// Big-endian reads.
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

}  // namespace kestrum::media::stun
