/*
 * Supplies the certificate and key a TLS server runs with and turns them into a ready Asio SSL
 * context. Material comes either from two configured paths or from a "tls" folder under the data
 * directory, where a self-signed pair is generated unless both files are already present. The PEM
 * text then goes through the block reader twice: once to fingerprint the first certificate, and
 * again when the context is built. Failures come back as values in std::expected; the context
 * builder also catches exceptions and converts them. OpenSSL's error queue is shared state between
 * the helpers, so they clear it around their calls.
 */
#include "transport/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/base64.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"

namespace kestrum::tls {
namespace {

namespace fs = std::filesystem;

// Makes an OpenSSL free function part of the deleter's type, so the unique_ptr aliases below store
// no function pointer and need no deleter argument. unique_ptr skips the deleter when it holds
// null.
template <auto Fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using AsnIntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

ApiError fail(std::string_view text) {
    return error::make(ErrorKind::Internal, text);
}
ApiError os_error(int err) {
    return fail(std::error_code(err, std::system_category()).message());
}

// The text of OpenSSL's most recent error, or `fallback` when its queue is empty.
std::string openssl_error(std::string_view fallback) {
    unsigned long e = ERR_peek_last_error();
    // The newest entry is peeked and then the whole queue dropped, so a later failure cannot
    // report this one again.
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(e);
    if (reason) return reason;
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    return buf.data();
}
// Empties the OpenSSL error queue through openssl_error. `what` names the failed step and shows up
// only when OpenSSL left no error of its own: with an empty queue, "Seriennummer" gives
// "Zertifikat konnte nicht erzeugt werden: Seriennummer".
ApiError generator_error(std::string_view what) {
    return fail("Zertifikat konnte nicht erzeugt werden: " + openssl_error(what));
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied before
// the BIO is freed. The length is passed explicitly because the buffer is not null-terminated.
std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Only a regular file: a named pipe or a device would block the start or never end.
Result<std::string> read_whole(const fs::path& p) {
    auto read = file_read::read_regular(p);
    if (!read) {
        // Error value 0 stands for "not a regular file"; other values are treated as errno codes
        // and become the system's message.
        return std::unexpected(read.error() == 0 ? fail(kNotRegularFileMessage)
                                                 : os_error(read.error()));
    }
    return std::move(*read);
}

// A rename or unlink is only certain to survive a crash once the folder holding the entry has been
// synced, which is why this follows both.
Result<void> fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    int rc = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error(err));
    return {};
}

// Writes `content` to a fresh owner-only temp file next to `target`, fsyncs it, renames it
// over `target` and fsyncs the folder; a reader sees the old file or the whole new one.
Result<void> write_file_atomic(const fs::path& target, std::string_view content) {
    // The temp file shares the target's folder because rename() works only within one filesystem.
    const fs::path dir = target.parent_path();
    std::array<std::uint8_t, 8> rnd{};
    fs::path tmp;
    int fd = -1;
    // O_EXCL makes open() fail if the name is taken, so an existing file is never reused. Only
    // EEXIST leads to another attempt with new random bytes; after 16 collisions the caller gets
    // EEXIST.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
        std::string name = "." + target.filename().string() + ".tmp-";
        for (auto b : rnd) {
            static constexpr char kHex[] = "0123456789abcdef";
            // Two hex digits per byte, high half first: 0x3f adds "3" then "f", so 8 bytes give a
            // 16-character suffix.
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
        tmp = dir / name;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    // Cleanup for failures while the descriptor is still open. `err` is taken by value, so the
    // caller's errno is captured before close() and unlink() can change it.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    };
    std::size_t off = 0;
    // write() may accept only part of the data. If 400 of 1000 bytes went out, the next call
    // starts at offset 400 with 600 left; an interrupted call is repeated from the same offset.
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    // Must come before the rename: otherwise a crash could leave the target name pointing at data
    // that never reached the disk.
    if (::fsync(fd) != 0) return abandon(errno);
    // `abandon` is not used from here on, since it would close the descriptor a second time and
    // could hit one that another thread has just been given.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    // An error from this last step reaches the caller although the target already has its new
    // content.
    return fsync_dir(dir);
}

// mkdir -p where every folder this call creates is owner-only.
Result<void> create_private_dirs(const fs::path& dir) {
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        // Tries to create first and inspects only on EEXIST, so a folder made by another process
        // in between is no problem. For "/data/tls" the loop visits "/", "/data" and "/data/tls".
        // Folders that already exist keep their permissions.
        if (::mkdir(cur.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return std::unexpected(os_error(errno));
        struct stat st {};
        // stat() follows symbolic links, so a link to a folder is accepted, while a regular file
        // in the path ends in ENOTDIR.
        if (::stat(cur.c_str(), &st) != 0) return std::unexpected(os_error(errno));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    }
    return {};
}

// Missing file: false. Present: true. Any other failure of the status query: the error.
Result<bool> file_exists(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno));
}

// An IP entry's octets when `name` is an IPv4 dotted-decimal or IPv6 text literal.
std::optional<std::vector<std::uint8_t>> ip_literal(const std::string& name) {
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET, name.c_str(), buf.data()) == 1) {
        return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
    }
    if (inet_pton(AF_INET6, name.c_str(), buf.data()) == 1) {
        return std::vector<std::uint8_t>(buf.begin(), buf.end());
    }
    return std::nullopt;
}

// Appends one subjectAltName entry, typed as IP or DNS depending on ip_literal. Ownership moves in
// two steps: the set0 call gives the string to `gn`, and the push gives `gn` to `names`. Until
// each step has succeeded, the error paths must free the object by hand.
Result<void> add_general_name(GENERAL_NAMES* names, const std::string& name) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) return std::unexpected(generator_error("out of memory"));
    if (auto ip = ip_literal(name)) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        if (!os || !ASN1_OCTET_STRING_set(os, ip->data(), static_cast<int>(ip->size()))) {
            ASN1_OCTET_STRING_free(os);
            GENERAL_NAME_free(gn);
            return std::unexpected(generator_error("IP-Adresse"));
        }
        GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    } else {
        // A DNS entry is an IA5String, which holds 7-bit characters only. "ä" in UTF-8 starts with
        // 0xC3 and is refused here. The loop variable is unsigned because plain char may be
        // signed, and then no value would reach 0x80.
        for (unsigned char ch : name) {
            if (ch >= 0x80) {
                GENERAL_NAME_free(gn);
                return std::unexpected(
                    fail("Zertifikat konnte nicht erzeugt werden: der DNS-Name \"" + name +
                         "\" enthält Zeichen außerhalb von ASCII"));
            }
        }
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        if (!s || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
            ASN1_IA5STRING_free(s);
            GENERAL_NAME_free(gn);
            return std::unexpected(generator_error("DNS-Name"));
        }
        GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    }
    if (!sk_GENERAL_NAME_push(names, gn)) {
        GENERAL_NAME_free(gn);
        return std::unexpected(generator_error("out of memory"));
    }
    return {};
}

// `text` has the form YYYYMMDDHHMMSSZ. The set1 setters copy the time, so the local object can be
// freed on return.
Result<void> set_time(X509* x, const char* text, bool not_before) {
    AsnTimePtr t(ASN1_TIME_new());
    // Picks UTCTime up to 2049 and GeneralizedTime from 2050 on.
    if (!t || !ASN1_TIME_set_string_X509(t.get(), text)) {
        return std::unexpected(generator_error("Gültigkeit"));
    }
    int ok = not_before ? X509_set1_notBefore(x, t.get()) : X509_set1_notAfter(x, t.get());
    if (!ok) return std::unexpected(generator_error("Gültigkeit"));
    return {};
}

}  // namespace

// SHA-256 gives 32 bytes, written as 64 uppercase hex digits without separators; a byte 0xA7
// becomes "A7".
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

// Hashes the first CERTIFICATE block and skips blocks with other labels, such as a key placed
// ahead of it. Reading stops there, so a broken block further down does not matter here, though it
// makes make_tls_context fail. The hash covers the decoded DER, so line wrapping in the PEM has no
// effect on it.
Result<std::string> cert_fingerprint(std::string_view pem) {
    std::string_view rest = pem;
    for (;;) {
        auto block = next_pem_block(rest);
        if (!block) {
            return std::unexpected(fail(std::string(kInvalidCertificatePrefix) + block.error()));
        }
        if (!*block) return std::unexpected(fail(kNoCertificateMessage));
        const auto& b = **block;
        if (b.label != "CERTIFICATE") continue;
        return der_fingerprint({reinterpret_cast<const std::uint8_t*>(b.der.data()), b.der.size()});
    }
}

Result<GeneratedPair> generate_self_signed(std::string_view public_host) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    // The three loopback names are always in the certificate; comparing against them avoids a
    // duplicate entry. The comparison is exact, so a different spelling of the same name is added
    // as a fourth one.
    if (!public_host.empty() && public_host != "localhost" && public_host != "127.0.0.1" &&
        public_host != "::1") {
        names.emplace_back(public_host);
    }
    // Drops errors left by earlier OpenSSL work on this thread, which generator_error would
    // otherwise report as the cause of a failure here.
    ERR_clear_error();

    GenNamesPtr san(sk_GENERAL_NAME_new_null());
    if (!san) return std::unexpected(generator_error("out of memory"));
    for (const auto& n : names) TRY(add_general_name(san.get(), n));

    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(generator_error("Schlüsselerzeugung"));

    // An uncompressed P-256 point is 65 bytes: the marker 0x04, then 32 bytes each for X and Y.
    // The check below rejects other encodings, so the serial is hashed over exactly this form.
    std::array<unsigned char, 65> point{};
    std::size_t point_len = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                         point.data(), point.size(), &point_len) ||
        point_len != 65 || point[0] != 0x04) {
        return std::unexpected(generator_error("öffentlicher Schlüssel"));
    }

    // Serial: the first 20 bytes of SHA-256 over the public point, top bit cleared.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    EVP_Digest(point.data(), point.size(), md.data(), &md_len, EVP_sha256(), nullptr);
    // DER integers are signed, so a set top bit would need an extra leading zero byte and push the
    // serial to 21 bytes, past the 20 that X.509 allows. A first byte of 0x9C becomes 0x1C.
    md[0] &= 0x7F;
    BnPtr serial_bn(BN_bin2bn(md.data(), 20, nullptr));
    AsnIntPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
    if (!serial) return std::unexpected(generator_error("Seriennummer"));

    X509Ptr x(X509_new());
    if (!x || !X509_set_version(x.get(), X509_VERSION_3) ||
        !X509_set_serialNumber(x.get(), serial.get())) {
        return std::unexpected(generator_error("Zertifikat"));
    }
    NamePtr subject(X509_NAME_new());
    // The same name serves as subject and issuer, as a self-signed certificate requires. X509
    // copies it both times, so `subject` stays owned here.
    if (!subject ||
        !X509_NAME_add_entry_by_txt(
            subject.get(), "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(kGeneratedCommonName.data()),
            static_cast<int>(kGeneratedCommonName.size()), -1, 0) ||
        !X509_set_subject_name(x.get(), subject.get()) ||
        !X509_set_issuer_name(x.get(), subject.get())) {
        return std::unexpected(generator_error("Name"));
    }
    // Fixed dates make the validity independent of the host's clock at generation. The 1975 start
    // is stored as UTCTime and the 4096 end as GeneralizedTime.
    TRY(set_time(x.get(), "19750101000000Z", true));
    TRY(set_time(x.get(), "40960101000000Z", false));
    if (!X509_set_pubkey(x.get(), key.get())) {
        return std::unexpected(generator_error("öffentlicher Schlüssel"));
    }
    if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT)) {
        return std::unexpected(generator_error("subjectAltName"));
    }
    // The signature covers the fields set above, so anything added to the certificate must be set
    // before this call.
    if (!X509_sign(x.get(), key.get(), EVP_sha256())) {
        return std::unexpected(generator_error("Signatur"));
    }

    GeneratedPair out;
    // Passing a null pointer makes i2d_X509 allocate the buffer itself, which is why it is
    // released with OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    int der_len = i2d_X509(x.get(), &der);
    if (der_len <= 0) return std::unexpected(generator_error("DER"));
    out.cert_der.assign(der, der + der_len);
    OPENSSL_free(der);

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written as an unencrypted "PRIVATE KEY"
    // block, the PKCS#8 form that decode_key reads back.
    if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), x.get()) ||
        !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                  nullptr)) {
        return std::unexpected(generator_error("PEM"));
    }
    out.cert_pem = bio_text(cert_bio.get());
    out.key_pem = bio_text(key_bio.get());
    return out;
}

// A non-empty `cert_path` means both configured files are read and nothing is generated. Otherwise
// the stored pair is used if both files exist, and a lone file counts as no pair. `public_host`
// matters only during generation: changing it later does not alter a pair already on disk.
Result<TlsMaterial> load_or_create(std::string_view cert_path, std::string_view key_path,
                                   const fs::path& data_dir, std::string_view public_host) {
    if (!cert_path.empty()) {
        TlsMaterial m;
        m.cert_pem = TRY(read_whole(fs::path(cert_path)));
        m.key_pem = TRY(read_whole(fs::path(key_path)));
        m.fingerprint = TRY(cert_fingerprint(m.cert_pem));
        return m;
    }

    const fs::path dir = data_dir / "tls";
    const fs::path cert_file = dir / "cert.pem";
    const fs::path key_file = dir / "key.pem";
    // On a first start the folder itself is missing, which also reports ENOENT and so counts as
    // false. Other errors, such as denied access, stop here instead of leading to a new pair.
    bool have_cert = TRY(file_exists(cert_file));
    bool have_key = TRY(file_exists(key_file));
    if (have_cert && have_key) {
        TlsMaterial m;
        m.cert_pem = TRY(read_whole(cert_file));
        m.key_pem = TRY(read_whole(key_file));
        m.fingerprint = TRY(cert_fingerprint(m.cert_pem));
        return m;
    }

    // Generated before anything touches the disk, so a failure leaves no file behind.
    GeneratedPair pair = TRY(generate_self_signed(public_host));
    TRY(create_private_dirs(dir));
    // Key first, and a stale certificate goes before it: a crash in between leaves a key
    // without certificate (which regenerates), never a certificate with a foreign key.
    if (have_cert) {
        // ENOENT is fine: the file vanished after the check above, which is the state wanted here.
        if (::unlink(cert_file.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno));
        }
        TRY(fsync_dir(dir));
    }
    TRY(write_file_atomic(key_file, pair.key_pem));
    TRY(write_file_atomic(cert_file, pair.cert_pem));
    // The fingerprint comes straight from the DER, which the moves leave untouched. It equals what
    // cert_fingerprint computes from cert.pem on the next start, because the PEM wraps the same
    // bytes.
    TlsMaterial m{std::move(pair.cert_pem), std::move(pair.key_pem),
                  der_fingerprint(pair.cert_der)};
    log::info(kTarget, "generated self-signed TLS certificate", {{"fingerprint", m.fingerprint}});
    return m;
}

// ---- PEM reading ----

std::expected<std::optional<PemBlock>, std::string> next_pem_block(std::string_view& rest) {
    std::optional<PemBlock> open;
    std::string body;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        // Returns the label between `kind` and the closing dashes. "-----BEGIN CERTIFICATE-----"
        // has 27 characters; minus 11 for the prefix and 5 for the dashes, 11 remain for
        // "CERTIFICATE". The length test keeps that subtraction from wrapping around.
        auto delimited = [&](std::string_view kind) -> std::optional<std::string_view> {
            if (line.starts_with(kind) && line.ends_with("-----") &&
                line.size() >= kind.size() + 5) {
                return line.substr(kind.size(), line.size() - kind.size() - 5);
            }
            return std::nullopt;
        };
        if (!open) {
            if (auto label = delimited("-----BEGIN ")) {
                open = PemBlock{std::string(*label), {}};
            } else if (line.starts_with("-----BEGIN ")) {
                // A cut-off BEGIN line is a broken block, not text around the blocks.
                return std::unexpected("ungültige BEGIN-Zeile \"" + std::string(line) + "\"");
            }
            continue;
        }
        if (auto label = delimited("-----END ")) {
            if (*label != open->label) {
                return std::unexpected("Block \"" + open->label + "\" endet mit END \"" +
                                       std::string(*label) + "\"");
            }
            auto der = base64::decode_padded(body);
            if (!der) {
                return std::unexpected("Block \"" + open->label + "\" ist kein gültiges Base64");
            }
            if (der->empty()) return std::unexpected("Block \"" + open->label + "\" ist leer");
            open->der = std::move(*der);
            return open;
        }
        // Lines are joined without their breaks, so the decoder sees one continuous Base64 run.
        // Whatever stands between BEGIN and END lands here, even a second BEGIN line.
        body.append(line);
    }
    // The text ran out before an END line, so a truncated file is an error and not simply the end
    // of the blocks.
    if (open) return std::unexpected("Block \"" + open->label + "\" ist nicht abgeschlossen");
    return std::optional<PemBlock>{};
}

// `text` is a by-value view that serves as the cursor. One malformed block discards the whole
// result, while text without blocks gives an empty vector.
std::expected<std::vector<PemBlock>, std::string> read_pem(std::string_view text) {
    std::vector<PemBlock> blocks;
    for (;;) {
        auto block = next_pem_block(text);
        if (!block) return std::unexpected(std::move(block.error()));
        if (!*block) return blocks;
        blocks.push_back(std::move(**block));
    }
}

// ---- TLS server configuration ----

namespace {

// The label picks the format: two traditional ones by key type, and PKCS#8 for the rest, which
// after the caller's is_private_key_label filter means "PRIVATE KEY". d2i functions advance the
// pointer they are given, hence the local `p`. Returns null when decoding fails.
PkeyPtr decode_key(const PemBlock& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    long len = static_cast<long>(b.der.size());
    if (b.label == "RSA PRIVATE KEY")
        return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (b.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (!info) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    // EVP_PKCS82PKEY builds a separate key and does not take over `info`, so it is freed whether
    // or not the conversion worked.
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

// Blocks with other labels are passed over, so an "EC PARAMETERS" block ahead of the key does no
// harm, and a file holding only an "ENCRYPTED PRIVATE KEY" counts as having no key.
bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Takes the oldest queued error, unlike openssl_error, which takes the newest. This relies on the
// queue having been cleared before the calls being reported on.
std::string context_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS configuration refused";
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "TLS configuration refused";
}

// OpenSSL calls this only when the client sends an ALPN list; clients without one connect without
// a negotiated protocol.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
    // ALPN wire format: a length byte, here 8, followed by that many characters. Static storage
    // matters because `*out` may point into this array after the callback returns.
    static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kProtos, sizeof kProtos, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    // A client that offers only other protocols gets no_application_protocol (RFC 7301).
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

// Both PEM texts are parsed and the key decoded before a context exists. The first certificate
// becomes the server's own and the others its chain, so the file must list the server certificate
// first. Exactly one private key is required.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    std::string_view cert_pem, std::string_view key_pem) {
    namespace ssl = boost::asio::ssl;
    auto cert_blocks = read_pem(cert_pem);
    if (!cert_blocks) return std::unexpected("failed to parse certificate");
    std::vector<X509Ptr> chain;
    for (const auto& b : *cert_blocks) {
        if (b.label != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        if (!x) {
            ERR_clear_error();
            return std::unexpected("failed to parse certificate");
        }
        chain.push_back(std::move(x));
    }

    auto key_blocks = read_pem(key_pem);
    if (!key_blocks) return std::unexpected("failed to parse PEM");
    const PemBlock* key_block = nullptr;
    for (const auto& b : *key_blocks) {
        if (!is_private_key_label(b.label)) continue;
        if (key_block) {
            return std::unexpected(
                "The private key file containsed multiple keys (it must only contain one)");
        }
        key_block = &b;
    }
    if (!key_block) return std::unexpected("The private key file contained no keys");
    PkeyPtr key = decode_key(*key_block);
    if (!key) {
        ERR_clear_error();
        return std::unexpected("unknown or invalid key format");
    }

    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX* native = ctx->native_handle();
        ERR_clear_error();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        // Without certificates this is skipped, and SSL_CTX_check_private_key below then fails
        // because none is assigned, so an empty chain still ends in an error.
        if (!chain.empty()) {
            if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
                return std::unexpected(context_error_text());
            }
            for (std::size_t i = 1; i < chain.size(); ++i) {
                // The add1 variant takes its own reference, so `chain` can release its
                // certificates when this function returns.
                if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
                    return std::unexpected(context_error_text());
                }
            }
        }
        // Comes after the certificate because the check compares the key with the one already
        // installed; a key from another pair is refused here rather than at the first handshake.
        if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
            SSL_CTX_check_private_key(native) != 1) {
            return std::unexpected(context_error_text());
        }
        SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
        // An idle connection keeps no TLS read or write buffer (about 34 KiB together).
        SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
        return ctx;
    } catch (const std::exception& e) {
        // The context constructor reports OpenSSL's refusal by throwing.
        ERR_clear_error();
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kestrum::tls
