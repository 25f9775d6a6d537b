// The server's TLS material: either the certificate and key files the configuration names, or
// the server's own self-signed P-256 pair in <data>/tls (made on first need), plus the
// certificate's SHA-256 fingerprint that clients pin; the PEM reader; and the TLS server
// configuration built from the material.
//
// Failures carry the text the start-up shows after its own prefix (ErrorKind Internal).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kestrum::tls {

struct TlsMaterial {
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;  // 64 upper-case hex digits
};

inline constexpr std::string_view kTarget = "kestrum_server::tls";
inline constexpr std::string_view kNoCertificateMessage =
    "Zertifikatsdatei enthält kein Zertifikat";
inline constexpr std::string_view kInvalidCertificatePrefix = "Zertifikat ungültig: ";
// A configured or own file that is a named pipe, a device or a socket.
inline constexpr std::string_view kNotRegularFileMessage = "keine reguläre Datei";
// The common name of the generated certificate.
inline constexpr std::string_view kGeneratedCommonName = "Quendra self-signed (generated)";

// `cert_path`/`key_path` are the configured files (both empty: use the own pair). A configured
// pair is read as it is, relative paths against the working directory. The own pair lives in
// <data_dir>/tls/{cert.pem,key.pem}; it is reused when both files exist and generated when
// either is missing. Any other file error ends the call, so a pinned fingerprint never changes
// by accident. Blocking; runs on the caller's thread.
Result<TlsMaterial> load_or_create(std::string_view cert_path, std::string_view key_path,
                                   const std::filesystem::path& data_dir,
                                   std::string_view public_host);

// The fingerprint of the first CERTIFICATE block of a PEM text; other blocks are skipped and
// the certificate itself is not parsed.
Result<std::string> cert_fingerprint(std::string_view pem);
// SHA-256 over the DER bytes as upper-case hex.
std::string der_fingerprint(std::span<const std::uint8_t> der);

// One BEGIN/END block of a PEM text: its label and the DER bytes of its base64 body.
struct PemBlock {
    std::string label;
    std::string der;
};

// The next block of a PEM text; `rest` moves past it. Text outside blocks is skipped; none at
// the end of the text. The error (German) describes a malformed block: one never closed, an
// END line of another label, a body that is empty or no base64, a BEGIN line cut off.
std::expected<std::optional<PemBlock>, std::string> next_pem_block(std::string_view& rest);
// Every block of a PEM text, in order; fails on the first malformed one.
std::expected<std::vector<PemBlock>, std::string> read_pem(std::string_view text);

// The TLS server configuration from PEM texts: every CERTIFICATE block is the chain, in order;
// exactly one private key among the PKCS#1, PKCS#8 and SEC1 blocks of the key text; ALPN
// selects only "http/1.1". The error is the text the start-up reports.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    std::string_view cert_pem, std::string_view key_pem);

// The generated pair, as PEM texts (exposed for tests of the certificate's content).
struct GeneratedPair {
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> cert_der;
};
// Names: "localhost", "127.0.0.1", "::1", then `public_host` unless empty or one of those.
Result<GeneratedPair> generate_self_signed(std::string_view public_host);

}  // namespace kestrum::tls
