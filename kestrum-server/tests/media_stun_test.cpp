/*
 * Checks the STUN message code and the Binding responder against three kinds of input: published
 * sample messages, messages built here and read back, and datagrams sent over loopback. The
 * samples tie the parser to outside data, so the build test can use that parser as its judge. The
 * answer logic is first called directly with a datagram and a sender address, which allows a
 * comparison byte by byte. The responder tests then run it on a bound socket that is moved into
 * it, and end it by cancelling and awaiting the join.
 */
#include "media/stun.hpp"
#include "media/stun_msg.hpp"

#include "media_helpers.hpp"
#include "net_helpers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include <sstream>

namespace kestrum::media {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using kestrum::testing::Bytes;
using kestrum::testing::Runtime;

// Reads tokens separated by any whitespace, so the line breaks and indentation of the raw strings
// do no harm. Each token must be one byte in hex: std::stoul throws on text that is not a number,
// and the cast would cut a value above FF down to its low byte.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// RFC 5769's sample messages (section 2), byte for byte.
const Bytes kSampleRequest = hex(R"(
    00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 10 53 54 55 4e
    20 74 65 73 74 20 63 6c 69 65 6e 74 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1
    51 26 3b 36 00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20 00 08 00 14 9a ea a7 0c
    bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2 80 28 00 04 e5 7a 3b cf)");
const Bytes kSampleIpv4Response = hex(R"(
    01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74
    20 76 65 63 74 6f 72 20 00 20 00 08 00 01 a1 47 e1 12 a6 43 00 08 00 14 2b 91 f5 99
    fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7 80 28 00 04 c0 7d 4c 96)");
const Bytes kSampleIpv6Response = hex(R"(
    01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74
    20 76 65 63 74 6f 72 20 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5
    be d2 b9 d9 00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)");
const Bytes kSampleLongTermRequest = hex(R"(
    00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e 00 06 00 12 e3 83 9e e3
    83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00 00 15 00 1c 66 2f 2f 34 39 39 6b 39
    35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41 00 14 00 0b 65 78 61 6d
    70 6c 65 2e 6f 72 67 00 00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2
    8c a8 96 66)");

// Returns a view, not a copy, so the text must outlive the span. The callers pass string literals,
// which live as long as the program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MediaStun, Rfc5769SampleMessages) {
    const auto short_term = bytes_of("VOkJxbRl1RmTxUk/WvJxBt");
    struct Case {
        const char* name;
        const Bytes* bytes;
        const char* mapped;  // empty: a request
    };
    const Case cases[] = {
        {"request", &kSampleRequest, ""},
        {"IPv4 response", &kSampleIpv4Response, "192.0.2.1:32853"},
        {"IPv6 response", &kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const auto& c : cases) {
        auto m = stun::parse(*c.bytes);
        ASSERT_TRUE(m) << c.name;
        EXPECT_TRUE(m->has_fingerprint) << c.name;
        EXPECT_TRUE(stun::integrity_ok(*m, short_term)) << c.name;
        EXPECT_FALSE(stun::integrity_ok(*m, bytes_of("other"))) << c.name;
        // The request has no address to compare, so only its type is checked and the address steps
        // are skipped.
        if (std::string(c.mapped).empty()) {
            EXPECT_EQ(m->type, 0x0001);
            continue;
        }
        auto a = m->find(stun::attr::kXorMappedAddress);
        ASSERT_TRUE(a) << c.name;
        auto ep = stun::decode_xor_address(a->value, m->txid);
        ASSERT_TRUE(ep) << c.name;
        std::ostringstream text;
        text << *ep;
        EXPECT_EQ(text.str(), c.mapped) << c.name;
        // Encoding the address again gives the RFC's bytes.
        EXPECT_EQ(stun::encode_xor_address(*ep, m->txid), Bytes(a->value.begin(), a->value.end()));
    }
    // Long-term credentials: the key is MD5(username ":" realm ":" password).
    auto lt = stun::parse(kSampleLongTermRequest);
    ASSERT_TRUE(lt);
    auto user = lt->find(stun::attr::kUsername);
    std::string username(user->value.begin(), user->value.end());
    EXPECT_EQ(username, "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");
    EXPECT_TRUE(stun::integrity_ok(*lt, stun::long_term_key(username, "example.org", "TheMatrIX")));
    // This password differs only in letter case, which must already give another key.
    EXPECT_FALSE(
        stun::integrity_ok(*lt, stun::long_term_key(username, "example.org", "thematrix")));

    // A flipped bit anywhere breaks the FINGERPRINT, which makes the message unreadable.
    for (std::size_t i = 20; i < kSampleRequest.size() - 4; i += 7) {
        // Each round damages a fresh copy, so the errors do not add up. The positions start at 20,
        // just behind the header, and go in steps of 7 up to 97 of the 108 bytes. The last four
        // bytes, the fingerprint value itself, are left out.
        auto broken = kSampleRequest;
        broken[i] ^= 0x01;
        EXPECT_FALSE(stun::parse(broken)) << i;
    }
}

TEST(MediaStun, BuiltMessagesReadBack) {
    // What the builder writes, the parser (checked against the RFC above) accepts: attribute
    // padding, the length field, MESSAGE-INTEGRITY before FINGERPRINT.
    auto key = stun::long_term_key("1800000000", "ombrisa", "pw");
    stun::TxId txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Lengths 0 to 4 cover every remainder modulo 4: "a" needs three padding bytes, "ab" two,
    // "abc" one, "" and "abcd" none. The value read back must have its original length, without
    // the padding.
    for (std::string name : {"", "a", "ab", "abc", "abcd"}) {
        stun::Builder b(stun::message_type(stun::method::kAllocate, stun::Class::Request), txid);
        // The order matters: the integrity value covers the attributes before it, and the
        // fingerprint has to come last because it covers the whole message in front of it.
        b.add(stun::attr::kUsername, name).add_integrity(key).add_fingerprint();
        auto bytes = b.take();
        EXPECT_EQ(bytes.size() % 4, 0u);
        auto m = stun::parse(bytes);
        ASSERT_TRUE(m) << name;
        EXPECT_TRUE(m->has_fingerprint);
        EXPECT_TRUE(stun::integrity_ok(*m, key));
        EXPECT_EQ(m->method(), stun::method::kAllocate);
        EXPECT_EQ(m->cls(), stun::Class::Request);
        auto u = m->find(stun::attr::kUsername);
        EXPECT_EQ(std::string(u->value.begin(), u->value.end()), name);
    }
    // Method and class survive the type encoding for every class.
    for (auto cls : {stun::Class::Request, stun::Class::Indication, stun::Class::Success,
                     stun::Class::Error}) {
        // In the message type the two class bits (0x0010 and 0x0100) sit between the method bits.
        // The small methods fit below the first class bit, while 0xABC has bits in all three
        // method groups and so shows whether they are split and joined correctly.
        for (std::uint16_t method : {0x001, 0x003, 0x009, 0xABC}) {
            auto t = stun::message_type(method, cls);
            EXPECT_EQ(stun::method_of(t), method);
            EXPECT_EQ(stun::class_of(t), cls);
        }
    }
    // Worked values: Success adds 0x0100 to method 1, Error adds 0x0110 to method 3, Indication
    // adds 0x0010 to method 7.
    EXPECT_EQ(stun::message_type(stun::method::kBinding, stun::Class::Success), 0x0101);
    EXPECT_EQ(stun::message_type(stun::method::kAllocate, stun::Class::Error), 0x0113);
    EXPECT_EQ(stun::message_type(stun::method::kData, stun::Class::Indication), 0x0017);
}

TEST(MediaStun, WhichDatagramsAreAnswered) {
    const udp::endpoint sender(make_address("203.0.113.7"), 50000);
    // Builds a datagram of the given size from filler bytes and writes the header fields only if
    // they fit. Without the cookie flag the filler stays in the cookie's place.
    auto request = [](std::uint8_t b0, std::uint8_t b1, bool cookie, std::size_t size) {
        Bytes d(size, 0x5A);
        if (size >= 2) {
            d[0] = b0;
            d[1] = b1;
        }
        if (size >= 8 && cookie) {
            d[4] = 0x21;
            d[5] = 0x12;
            d[6] = 0xA4;
            d[7] = 0x42;
        }
        // The length field is zero whatever the size. The 64-byte case therefore carries 44 bytes
        // its header does not mention, and an answer is still expected.
        if (size >= 4) d[2] = d[3] = 0;
        return d;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        bool answered;
    };
    // An answer needs at least 20 bytes, the magic cookie and exactly the type of a Binding
    // request. Other classes and methods get silence, as do types with a top bit set.
    const Case cases[] = {
        {"19 bytes", request(0, 1, true, 19), false},
        {"20-byte Binding request", request(0, 1, true, 20), true},
        {"length field disagrees", request(0, 1, true, 64), true},
        {"no magic cookie (classic STUN)", request(0, 1, false, 20), false},
        {"Binding indication", request(0x00, 0x11, true, 20), false},
        {"Binding success", request(0x01, 0x01, true, 20), false},
        {"Binding error", request(0x01, 0x11, true, 20), false},
        {"Allocate request", request(0x00, 0x03, true, 20), false},
        {"top bits set", request(0x40, 0x01, true, 20), false},
        {"ChannelData", request(0x40, 0x00, true, 40), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binding_answer(c.datagram, sender).has_value(), c.answered) << c.name;
    }
    // The worked example: 203.0.113.7:50000.
    auto req = request(0, 1, true, 20);
    // Gives each transaction id byte its own index as value (8 to 19), so a shifted or swapped
    // copy in the answer would show.
    for (int i = 8; i < 20; ++i) req[i] = static_cast<std::uint8_t>(i);
    auto answer = binding_answer(req, sender).value();
    Bytes expected = hex("01 01 00 0C 21 12 A4 42");
    expected.insert(expected.end(), req.begin() + 8, req.begin() + 20);
    // The port 50000 is 0xC350, and XOR with the cookie's upper half 0x2112 gives E242. The
    // address bytes CB 00 71 07 XOR 21 12 A4 42 give EA 12 D5 45. With the 4-byte attribute header
    // this makes the 12 bytes (0C) stated in the message length.
    auto attr = hex("00 20 00 08 00 01 E2 42 EA 12 D5 45");
    expected.insert(expected.end(), attr.begin(), attr.end());
    EXPECT_EQ(answer, expected);
    // IPv6: 44 bytes, family 2, the address XOR cookie and transaction id.
    const udp::endpoint v6(make_address("2001:db8::7"), 50000);
    auto a6 = binding_answer(req, v6).value();
    ASSERT_EQ(a6.size(), 44u);
    // The length is 4 bytes of attribute header plus 20 of value (family and port 4, address 16).
    // With the 20-byte message header that makes 44.
    EXPECT_EQ(a6[3], 24);
    EXPECT_EQ(Bytes(a6.begin() + 20, a6.begin() + 26), hex("00 20 00 14 00 02"));
    stun::TxId txid{};
    std::copy(req.begin() + 8, req.begin() + 20, txid.begin());
    // Offset 24 skips the message header and the attribute header, leaving the bare value.
    // Decoding needs the transaction id because an IPv6 address is XORed with it too.
    EXPECT_EQ(stun::decode_xor_address(std::span(a6).subspan(24), txid), v6);
    // Another transaction id changes only those bytes (and, for IPv6, the address).
    auto other = req;
    // Byte 19 is the last one of the transaction id. An IPv4 address is XORed with the cookie
    // alone, so the rest of the answer must stay the same.
    other[19] ^= 0xFF;
    auto answer2 = binding_answer(other, sender).value();
    for (std::size_t i = 0; i < answer.size(); ++i) {
        if (i != 19) {
            EXPECT_EQ(answer[i], answer2[i]) << i;
        }
    }
}

// The responder on a real socket: coturn's client reads its mapped address from it, garbage
// gets no answer, an IPv6 sender a 44-byte answer, and a cancel frees the port.
TEST(MediaStun, ResponderOnLoopback) {
    Runtime rt;
    auto port = testing::free_media_port();
    udp::socket sock(rt.executor(), udp::endpoint(make_address("127.0.0.1"), port));
    auto handle = spawn_stun_responder(std::move(sock));

    auto r =
        testing::shell("timeout 10 turnutils_stunclient -p " + std::to_string(port) + " 127.0.0.1");
    EXPECT_NE(r.output.find("127.0.0.1:"), std::string::npos) << r.output;

    testing::TurnClient client("127.0.0.1", port, false);
    // Sizes run from 20 to 69 bytes, so length alone rules none of them out. Every datagram
    // repeats a single byte value and thus can never contain the cookie 21 12 A4 42.
    for (int i = 0; i < 200; ++i) client.send_raw(Bytes(20 + i % 50, static_cast<std::uint8_t>(i)));
    EXPECT_FALSE(client.receive(200));
    // A valid request after the garbage shows that the responder is still running. Its answer has
    // 20 header bytes and a 12-byte IPv4 address attribute.
    auto reply = client.request(stun::method::kBinding, {}, false);
    EXPECT_EQ(reply.size(), 32u);
    EXPECT_EQ(testing::reply_address(reply, stun::attr::kXorMappedAddress)->address().to_string(),
              "127.0.0.1");

    handle.cancel();
    // The port may only be checked once the join has completed, since cancel alone does not say
    // that the socket is closed.
    rt.await(handle.join());
    EXPECT_TRUE(testing::udp_free("127.0.0.1", port));
}

TEST(MediaStun, ResponderAnswersIpv6) {
    Runtime rt;
    auto port = testing::free_media_port();
    boost::system::error_code ec;
    udp::socket sock(rt.executor());
    // Opening and binding report through the error code instead of throwing, so a machine without
    // IPv6 loopback skips the test rather than failing it.
    sock.open(udp::v6(), ec);
    if (!ec) sock.bind(udp::endpoint(make_address("::1"), port), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    auto handle = spawn_stun_responder(std::move(sock));
    testing::TurnClient client("::1", port, false);
    auto reply = client.request(stun::method::kBinding, {}, false);
    EXPECT_EQ(reply.size(), 44u);
    EXPECT_EQ(testing::reply_address(reply, stun::attr::kXorMappedAddress)->address().to_string(),
              "::1");
    handle.cancel();
    rt.await(handle.join());
}

}  // namespace
}  // namespace kestrum::media
