// The certificate pin verifier of every client TLS configuration. With a pin it accepts exactly
// the certificate of that SHA-256 fingerprint (no chain, name or date check); without one it
// verifies against the built-in root table (Debian's ca-certificates, parsed once). Either way
// the presented fingerprint is written to the client's shared "seen" slot before deciding and
// to the connection's own Verdict, from which failures are classified.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kestrum::net {

inline constexpr std::string_view kMarkerUntrusted = "kestrum:untrusted";
inline constexpr std::string_view kMarkerMismatch = "kestrum:pin-mismatch";

// The last fingerprint a client's verifier was shown; absent until the first handshake.
struct SeenSlot {
    std::mutex mutex;
    std::optional<std::string> value;
};
std::optional<std::string> last_seen(SeenSlot& slot);

struct PinVerifier {
    std::optional<std::string> pin;  // normalised; its length is not checked
    std::shared_ptr<SeenSlot> seen;
};

// SHA-256 of DER bytes as 64 upper-case hex digits.
std::string der_fingerprint(std::span<const std::uint8_t> der);
// The fingerprint of the first certificate of a PEM text; empty when there is none.
std::string pem_fingerprint(std::string_view pem);

// A TLS client configuration over the built-in roots plus `extra_roots_pem` (a test seam),
// TLS 1.2 and 1.3, no ALPN, no client certificate, `verifier` as the only trust decision.
// The verifier must outlive the context (the context holds it through the shared pointer
// returned alongside).
struct TlsConfig {
    std::shared_ptr<PinVerifier> verifier;
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};
NetResult<std::shared_ptr<TlsConfig>> make_tls_config(std::shared_ptr<PinVerifier> verifier,
                                                      std::string_view extra_roots_pem);

// Prepares one connection's SSL object: SNI for names (not for IP literals), the name or IP
// the Web-PKI check expects, and the verdict the verifier writes for this connection. The
// verdict must live until the handshake has ended.
bool prepare_connection(SSL* ssl, const std::string& host, Verdict* verdict);
// After the handshake: later checks on this connection (a renegotiation) write no verdict.
void forget_verdict(SSL* ssl);

}  // namespace kestrum::net
