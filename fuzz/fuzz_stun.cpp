// The STUN message reader of the responder and the TURN relay. Besides not crashing: what
// parse() accepts lies inside the input and rebuilds attribute by attribute to a message that
// reads back the same; a rebuilt message signed with a key passes the integrity check with that
// key only; an XOR address that decodes encodes back to its bytes; the Binding answer to the
// input reads back with the sender's address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "media/stun.hpp"
#include "media/stun_msg.hpp"

namespace {

namespace stun = kestrum::media::stun;

void check(bool ok, const char* what, std::size_t size) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_stun: %s for input of %zu bytes\n", what, size);
    std::abort();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

const stun::Key& key_a() {
    static const stun::Key k = stun::long_term_key("1700000000:alice", "ombrisa", "secret");
    return k;
}
const stun::Key& key_b() {
    static const stun::Key k = stun::long_term_key("1700000000:alice", "ombrisa", "other");
    return k;
}

void check_xor_address(const stun::Attribute& a, const stun::TxId& txid, std::size_t size) {
    auto ep = stun::decode_xor_address(a.value, txid);
    if (!ep) return;
    const auto again = stun::encode_xor_address(*ep, txid);
    // The first byte is reserved: ignored when reading, zero when writing.
    check(again.size() == a.value.size() && again[0] == 0 &&
              same_bytes(std::span(again).subspan(1), a.value.subspan(1)),
          "XOR address does not encode back to its bytes", size);
}

void check_message(const stun::Message& m, std::span<const std::uint8_t> input) {
    const std::size_t size = input.size();
    check(m.bytes.data() == input.data() && m.bytes.size() == input.size(),
          "message bytes are not the input", size);
    check(stun::message_type(m.method(), m.cls()) == m.type,
          "method and class do not make the type again", size);
    bool integrity_seen = false;
    for (const auto& a : m.attrs) {
        check(a.value.data() >= input.data() &&
                  a.value.data() + a.value.size() <= input.data() + input.size(),
              "attribute value outside the input", size);
        check(a.offset + 4 + a.value.size() <= size, "attribute offset past the end", size);
        check(!integrity_seen, "attribute kept after MESSAGE-INTEGRITY", size);
        if (a.type == stun::attr::kMessageIntegrity) integrity_seen = true;
        check_xor_address(a, m.txid, size);
    }
    (void)stun::integrity_ok(m, key_a());

    // The same attributes (up to MESSAGE-INTEGRITY) written again read back the same.
    stun::Builder b(m.type, m.txid);
    std::vector<const stun::Attribute*> kept;
    for (const auto& a : m.attrs) {
        if (a.type == stun::attr::kMessageIntegrity) break;
        b.add(a.type, a.value);
        kept.push_back(&a);
    }
    const std::vector<std::uint8_t> plain = b.bytes();
    auto reread = stun::parse(plain);
    check(reread.has_value(), "rebuilt message refused", size);
    check(reread->type == m.type && reread->txid == m.txid, "rebuilt header differs", size);
    check(reread->attrs.size() == kept.size(), "rebuilt attribute count differs", size);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        check(reread->attrs[i].type == kept[i]->type &&
                  same_bytes(reread->attrs[i].value, kept[i]->value),
              "rebuilt attribute differs", size);
    }
    check(!stun::integrity_ok(*reread, key_a()), "integrity passes without the attribute", size);

    // Signed and fingerprinted: passes with its own key only (when the two still fit the
    // length field).
    if (plain.size() - stun::kHeaderSize + 24 + 8 > 0xFFFF) return;
    b.add_integrity(key_a()).add_fingerprint();
    const std::vector<std::uint8_t> signed_bytes = b.bytes();
    auto sig = stun::parse(signed_bytes);
    check(sig.has_value(), "signed message refused", size);
    check(sig->has_fingerprint, "fingerprint not seen", size);
    check(stun::integrity_ok(*sig, key_a()), "integrity fails with its key", size);
    check(!stun::integrity_ok(*sig, key_b()), "integrity passes with another key", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past it is a sanitizer report.
    const std::vector<std::uint8_t> input(data, data + size);
    const std::span<const std::uint8_t> bytes(input);
    if (auto m = stun::parse(bytes)) check_message(*m, bytes);

    // The responder's answer to the input from a fixed sender.
    const stun::Endpoint sender(boost::asio::ip::make_address_v4("198.51.100.7"), 40000);
    if (auto answer = kestrum::media::binding_answer(bytes, sender)) {
        auto m = stun::parse(*answer);
        check(m.has_value(), "Binding answer refused", size);
        check(m->cls() == stun::Class::Success && m->method() == stun::method::kBinding,
              "Binding answer of another type", size);
        const auto* mapped = m->find(stun::attr::kXorMappedAddress);
        check(mapped != nullptr, "Binding answer without XOR-MAPPED-ADDRESS", size);
        auto ep = stun::decode_xor_address(mapped->value, m->txid);
        check(ep && *ep == sender, "Binding answer maps another address", size);
        check(std::equal(m->txid.begin(), m->txid.end(), input.begin() + 8),
              "Binding answer with another transaction id", size);
    }
    return 0;
}
