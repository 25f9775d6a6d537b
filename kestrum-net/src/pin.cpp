/*
 * Decides during the TLS handshake whether a server's certificate is accepted, by its fingerprint
 * when a pin is set and by the Web PKI otherwise. make_tls_config installs verify_certificate on a
 * context shared by connections; prepare_connection then ties one SSL to its own Verdict before
 * the handshake, and forget_verdict cuts that tie. The callback reports in two places: the Verdict
 * of that connection, and the verifier's mutex-guarded slot that last_seen reads.
 */
#include "pin.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ip/address.hpp>

namespace kestrum::net {

// The Debian bundle as text, generated at build time.
extern const char* const kBuiltinRootsPem;

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Stops at the first read that fails and returns the certificates before it, so text without any
// gives an empty list. The error queue is per thread and SSL_get_error consults it: a leftover
// entry could make a later TLS call look failed.
std::vector<X509Ptr> parse_pem_certs(std::string_view pem) {
    std::vector<X509Ptr> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the end of the text leaves a "no start line" entry behind
    return out;
}

// Parsed once, shared by every client; never freed.
const std::vector<X509Ptr>& builtin_roots() {
    static const std::vector<X509Ptr> roots = parse_pem_certs(kBuiltinRootsPem);
    return roots;
}

// One process-wide slot number for the Verdict pointer on an SSL; storing and reading must both go
// through it. The static makes the first call reserve it exactly once.
int verdict_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces OpenSSL's chain verification; handshake signatures are still checked by OpenSSL.
int verify_certificate(X509_STORE_CTX* store_ctx, void* arg) {
    auto* verifier = static_cast<PinVerifier*>(arg);
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* verdict = ssl ? static_cast<Verdict*>(SSL_get_ex_data(ssl, verdict_index())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (!leaf) return 0;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
    // hashing.
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len <= 0) return 0;
    std::string fp = der_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    {
        // Stored before the decision, so a rejected certificate can be looked up too. The lock is
        // needed because handshakes sharing this verifier may run on different threads.
        std::lock_guard lock(verifier->seen->mutex);
        verifier->seen->value = fp;
    }
    Verdict::Kind decision;
    // With a pin the fingerprint alone decides; chain, dates and host name are not consulted.
    // Without one, X509_verify_cert must be called here because this callback has taken its place.
    if (verifier->pin) {
        decision = *verifier->pin == fp ? Verdict::Kind::Accepted : Verdict::Kind::Mismatch;
    } else {
        decision =
            X509_verify_cert(store_ctx) == 1 ? Verdict::Kind::Accepted : Verdict::Kind::Untrusted;
    }
    if (verdict) {
        verdict->kind = decision;
        verdict->fingerprint = std::move(fp);
    }
    if (decision == Verdict::Kind::Accepted) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
    }
    // A pin mismatch leaves no error of its own, so one is set to give the failed handshake a
    // reason; a chain error already recorded is kept.
    if (X509_STORE_CTX_get_error(store_ctx) == X509_V_OK) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return 0;
}

}  // namespace

std::optional<std::string> last_seen(SeenSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.value;
}

// Yields 64 upper-case hex digits without separators, so byte 0x3F becomes "3F". Pins are compared
// as exact strings and must have this same form.
std::string der_fingerprint(std::span<const std::uint8_t> der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Only the first certificate in the text counts; the result is empty when none can be read.
std::string pem_fingerprint(std::string_view pem) {
    auto certs = parse_pem_certs(pem);
    if (certs.empty()) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(certs.front().get(), &der);
    if (len <= 0) return {};
    std::string fp = der_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    return fp;
}

NetResult<std::shared_ptr<TlsConfig>> make_tls_config(std::shared_ptr<PinVerifier> verifier,
                                                      std::string_view extra_roots_pem) {
    auto config = std::make_shared<TlsConfig>();
    config->verifier = std::move(verifier);
    SSL_CTX* ctx = config->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(NetError::connect("TLS-Versionen konnten nicht gesetzt werden"));
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(NetError::connect("Zertifikatsspeicher fehlt"));
    // Adding takes the store's own reference, so the shared built-in roots stay with their vector
    // and the extra ones may be freed after their loop.
    for (const auto& root : builtin_roots()) X509_STORE_add_cert(store, root.get());
    for (const auto& root : parse_pem_certs(extra_roots_pem)) {
        X509_STORE_add_cert(store, root.get());
    }
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
    // Without SSL_VERIFY_PEER a client handshake would go on even after the callback returned 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The context keeps a bare pointer to the verifier; the config owns it and so must outlive the
    // handshakes made from it.
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, config->verifier.get());
    return config;
}

// The verdict must stay at its address until forget_verdict is called, since the callback writes
// through this pointer. On false the connection is not fully set up.
bool prepare_connection(SSL* ssl, const std::string& host, Verdict* verdict) {
    if (SSL_set_ex_data(ssl, verdict_index(), verdict) != 1) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) {
        // An IP literal: no SNI, and the Web-PKI check compares the IP.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    // The first call sends the name so the server can choose its certificate; the second sets the
    // name the Web-PKI check compares.
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

// Afterwards the callback finds null: it still decides, but records no Verdict.
void forget_verdict(SSL* ssl) {
    SSL_set_ex_data(ssl, verdict_index(), nullptr);
}

}  // namespace kestrum::net
