#include "transport/tls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "test_util.hpp"

namespace kestrum::tls {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::read_file;
using kestrum::testing::TempDir;
using kestrum::testing::write_file;

struct Run {
    int status;
    std::string out;
};
// Runs a shell command, standard error folded into the output.
Run run(const std::string& cmd) {
    std::string full = cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return {-1, {}};
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
std::string hex_upper(const unsigned char* d, std::size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}
std::string strip_leading_zeros(std::string s) {
    s.erase(0, s.find_first_not_of('0'));
    return s;
}
// The line after "X509v3 Subject Alternative Name:" in `openssl x509 -text`.
std::string san_line(const std::string& text) {
    auto at = text.find("X509v3 Subject Alternative Name:");
    if (at == std::string::npos) return {};
    auto start = text.find('\n', at) + 1;
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    line.erase(0, line.find_first_not_of(' '));
    return line;
}
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Tls, DerFingerprintIsUpperHexSha256) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(der_fingerprint(abc),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(der_fingerprint({}),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(Tls, GeneratedCertificateAsOpensslSeesIt) {
    TempDir tmp;
    const fs::path data = tmp / "data";  // not there yet: created with the tls folder
    log::ScopedCapture cap;
    auto m = load_or_create("", "", data, "");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    const fs::path cert = data / "tls" / "cert.pem";
    const fs::path key = data / "tls" / "key.pem";

    EXPECT_EQ(read_file(cert), m->cert_pem);
    EXPECT_EQ(read_file(key), m->key_pem);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(cert), 0600u);
    EXPECT_EQ(mode_of(data / "tls"), 0700u);
    EXPECT_TRUE(m->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(m->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    // No temp files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "tls"), fs::directory_iterator{}), 2);

    auto events = cap.find("generated self-signed TLS certificate", "kestrum_server::tls");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(log::field(events[0], "fingerprint"), m->fingerprint);

    auto fp = run("openssl x509 -in " + q(cert) + " -noout -fingerprint -sha256");
    ASSERT_EQ(fp.status, 0) << fp.out;
    std::string expected = fp.out.substr(fp.out.find('=') + 1);
    std::erase(expected, ':');
    std::erase(expected, '\n');
    EXPECT_EQ(m->fingerprint, expected);
    EXPECT_EQ(m->fingerprint.size(), 64u);

    auto text = run("openssl x509 -in " + q(cert) + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.out;
    const std::string& t = text.out;
    EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos) << t;
    EXPECT_EQ(count(t, "Signature Algorithm: ecdsa-with-SHA256"), 2u) << t;
    EXPECT_NE(t.find("Issuer: CN = Quendra self-signed (generated)"), std::string::npos) << t;
    EXPECT_NE(t.find("Subject: CN = Quendra self-signed (generated)"), std::string::npos) << t;
    EXPECT_NE(t.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << t;
    EXPECT_NE(t.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << t;
    EXPECT_NE(t.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos) << t;
    EXPECT_NE(t.find("Public-Key: (256 bit)"), std::string::npos) << t;
    EXPECT_NE(t.find("ASN1 OID: prime256v1"), std::string::npos) << t;
    // subjectAltName is the only extension, and not critical.
    EXPECT_EQ(count(t, "X509v3 "), 2u) << t;  // the "extensions:" heading and the SAN
    EXPECT_EQ(t.find("critical"), std::string::npos) << t;
    EXPECT_EQ(san_line(t), "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1");

    // The two time encodings RFC 5280 asks for, and exactly one common-name attribute.
    auto asn = run("openssl asn1parse -in " + q(cert));
    ASSERT_EQ(asn.status, 0) << asn.out;
    EXPECT_NE(asn.out.find("UTCTIME           :750101000000Z"), std::string::npos) << asn.out;
    EXPECT_NE(asn.out.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn.out;
    EXPECT_EQ(count(asn.out, ":commonName"), 2u) << asn.out;  // subject and issuer

    // Self-signed: the signature verifies with its own key.
    auto verify =
        run("openssl verify -check_ss_sig -partial_chain -CAfile " + q(cert) + " " + q(cert));
    EXPECT_EQ(verify.status, 0) << verify.out;

    // Serial: the first 20 bytes of SHA-256 over the public point, top bit cleared.
    const fs::path spki = tmp / "pub.der";
    auto pub = run("openssl pkey -in " + q(key) + " -pubout -outform DER -out " + q(spki));
    ASSERT_EQ(pub.status, 0) << pub.out;
    std::string spki_der = read_file(spki);
    ASSERT_GE(spki_der.size(), 65u);
    std::string point = spki_der.substr(spki_der.size() - 65);
    ASSERT_EQ(point[0], '\x04');
    std::array<unsigned char, 32> md{};
    unsigned int md_len = 0;
    EVP_Digest(point.data(), point.size(), md.data(), &md_len, EVP_sha256(), nullptr);
    md[0] &= 0x7F;
    auto serial = run("openssl x509 -in " + q(cert) + " -noout -serial");
    ASSERT_EQ(serial.status, 0);
    std::string got = serial.out.substr(serial.out.find('=') + 1);
    std::erase(got, '\n');
    EXPECT_EQ(strip_leading_zeros(got), strip_leading_zeros(hex_upper(md.data(), 20)));
    EXPECT_EQ(t.find("(Negative)"), std::string::npos);

    // The key: unencrypted PKCS#8 (version 0, id-ecPublicKey, prime256v1) that openssl reads.
    auto pkey = run("openssl pkey -in " + q(key) + " -noout -text");
    ASSERT_EQ(pkey.status, 0) << pkey.out;
    EXPECT_NE(pkey.out.find("Private-Key: (256 bit)"), std::string::npos) << pkey.out;
    EXPECT_NE(pkey.out.find("pub:"), std::string::npos) << pkey.out;
    auto key_asn = run("openssl asn1parse -in " + q(key));
    ASSERT_EQ(key_asn.status, 0) << key_asn.out;
    EXPECT_NE(key_asn.out.find("INTEGER           :00"), std::string::npos) << key_asn.out;
    EXPECT_NE(key_asn.out.find(":id-ecPublicKey"), std::string::npos) << key_asn.out;
    EXPECT_NE(key_asn.out.find(":prime256v1"), std::string::npos) << key_asn.out;
    // The certificate and the key belong together.
    auto cert_pub = run("openssl x509 -in " + q(cert) + " -noout -pubkey");
    auto key_pub = run("openssl pkey -in " + q(key) + " -pubout");
    EXPECT_EQ(cert_pub.out, key_pub.out);
}

struct SanCase {
    const char* public_host;
    const char* san;
};
const SanCase kSanCases[] = {
    {"", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
    {"chat.example.org",
     "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:chat.example.org"},
    {"203.0.113.9",
     "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:203.0.113.9"},
    {"2001:db8::5",
     "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
     "IP Address:2001:DB8:0:0:0:0:0:5"},
    {"127.0.0.1", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
    {"localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
    // Not a dotted-decimal literal: a DNS name.
    {"10.1", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:10.1"},
};

TEST(Tls, SubjectAltNamesByPublicHost) {
    TempDir tmp;
    for (const auto& c : kSanCases) {
        SCOPED_TRACE(c.public_host);
        auto pair = generate_self_signed(c.public_host);
        ASSERT_TRUE(pair.has_value()) << pair.error().message;
        const fs::path f = tmp / "c.pem";
        write_file(f, pair->cert_pem);
        auto text = run("openssl x509 -in " + q(f) + " -noout -text");
        ASSERT_EQ(text.status, 0) << text.out;
        EXPECT_EQ(san_line(text.out), c.san);
    }
}

TEST(Tls, SecondCallReusesThePair) {
    TempDir tmp;
    auto first = load_or_create("", "", tmp.path(), "");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    log::ScopedCapture cap;
    // A changed public_host does not touch an existing pair.
    auto second = load_or_create("", "", tmp.path(), "chat.example.org");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->cert_pem, first->cert_pem);
    EXPECT_EQ(second->key_pem, first->key_pem);
    EXPECT_TRUE(cap.sink().events().empty());
}

TEST(Tls, MissingKeyRegeneratesBoth) {
    TempDir tmp;
    auto first = load_or_create("", "", tmp.path(), "");
    ASSERT_TRUE(first.has_value());
    fs::remove(tmp / "tls" / "key.pem");
    log::ScopedCapture cap;
    auto second = load_or_create("", "", tmp.path(), "");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_NE(second->fingerprint, first->fingerprint);
    EXPECT_EQ(read_file(tmp / "tls" / "cert.pem"), second->cert_pem);
    EXPECT_EQ(read_file(tmp / "tls" / "key.pem"), second->key_pem);
    EXPECT_EQ(cap.find("generated self-signed TLS certificate").size(), 1u);
}

TEST(Tls, StatusErrorOtherThanMissingDoesNotRegenerate) {
    TempDir tmp;
    // "tls" is a file, so looking up tls/cert.pem fails with "not a directory".
    write_file(tmp / "tls", "not a folder");
    log::ScopedCapture cap;
    auto m = load_or_create("", "", tmp.path(), "");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, std::error_code(ENOTDIR, std::system_category()).message());
    EXPECT_EQ(read_file(tmp / "tls"), "not a folder");
    EXPECT_TRUE(cap.find("generated self-signed TLS certificate").empty());
}

TEST(Tls, NonAsciiPublicHostWritesNothing) {
    TempDir tmp;
    auto m = load_or_create("", "", tmp.path(), "bücher.example");
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message.find("ASCII"), std::string::npos) << m.error().message;
    EXPECT_FALSE(fs::exists(tmp / "tls" / "cert.pem"));
    EXPECT_FALSE(fs::exists(tmp / "tls" / "key.pem"));
}

TEST(Tls, ConfiguredPair) {
    TempDir tmp;
    auto gen = generate_self_signed("");
    ASSERT_TRUE(gen.has_value());
    // A key block before the certificate is skipped.
    write_file(tmp / "chain.pem", gen->key_pem + "some text\n" + gen->cert_pem);
    write_file(tmp / "key.pem", "any key text");
    const fs::path data = tmp / "data";
    auto m = load_or_create((tmp / "chain.pem").string(), (tmp / "key.pem").string(), data, "");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->fingerprint, der_fingerprint(gen->cert_der));
    EXPECT_EQ(m->key_pem, "any key text");
    EXPECT_FALSE(fs::exists(data));

    // Missing files: the certificate's file error, nothing generated.
    auto missing =
        load_or_create((tmp / "nope.pem").string(), (tmp / "nokey.pem").string(), data, "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, std::error_code(ENOENT, std::system_category()).message());
    EXPECT_FALSE(fs::exists(data));
    auto missing_key =
        load_or_create((tmp / "chain.pem").string(), (tmp / "nokey.pem").string(), data, "");
    ASSERT_FALSE(missing_key.has_value());
    EXPECT_FALSE(fs::exists(data));
}

// A named pipe where a certificate or key is expected (a path typed into the settings, or a
// file of the own pair) ends the call with an error instead of waiting for a writer forever.
TEST(Tls, NamedPipeInsteadOfAFileIsAnError) {
    auto gen = generate_self_signed("");
    ASSERT_TRUE(gen.has_value());
    struct Case {
        const char* name;
        const char* pipe;  // these three relative to the temp folder
        const char* cert;  // empty: the own pair
        const char* key;
    };
    const Case cases[] = {
        {"configured certificate", "cert.fifo", "cert.fifo", "key.pem"},
        {"configured key", "key.fifo", "cert.pem", "key.fifo"},
        {"own certificate", "data/tls/cert.pem", "", ""},
        {"own key", "data/tls/key.pem", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "data" / "tls");
        write_file(tmp / "cert.pem", gen->cert_pem);
        write_file(tmp / "key.pem", gen->key_pem);
        write_file(tmp / "data" / "tls" / "cert.pem", gen->cert_pem);
        write_file(tmp / "data" / "tls" / "key.pem", gen->key_pem);
        const fs::path pipe = tmp / c.pipe;
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        auto in_tmp = [&](std::string_view rel) {
            return rel.empty() ? std::string() : (tmp / std::string(rel)).string();
        };
        const std::string cert = in_tmp(c.cert);
        const std::string key = in_tmp(c.key);
        auto loading = std::async(std::launch::async,
                                  [&] { return load_or_create(cert, key, tmp / "data", ""); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Hand the waiting reader an end of file so that the test can end.
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "load_or_create waits on the named pipe";
        }
        auto m = loading.get();
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message, "keine reguläre Datei");
        // Nothing was generated over the pipe.
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
}

TEST(Tls, PemReaderCases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> blocks;  // label, DER bytes
        std::string error;  // non-empty: the reader fails with this text
    };
    const Case cases[] = {
        {"two blocks, text around them",
         "intro\n-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\nmid\n-----BEGIN B C-----\nAAEC\n"
         "-----END B C-----\n",
         {{"A", "hello"}, {"B C", std::string("\0\1\2", 3)}},
         ""},
        {"CRLF lines and inner white space",
         "-----BEGIN A-----\r\naG Vs\tbA==\r\n-----END A-----\r\n",
         {{"A", "hell"}},
         ""},
        {"no final line feed", "-----BEGIN A-----\naGk=\n-----END A-----", {{"A", "hi"}}, ""},
        {"nothing but text", "hello\n", {}, ""},
        {"never closed", "-----BEGIN A-----\naGk=\n", {}, "Block \"A\" ist nicht abgeschlossen"},
        {"END of another label",
         "-----BEGIN A-----\naGk=\n-----END B-----\n",
         {},
         "Block \"A\" endet mit END \"B\""},
        {"bad base64",
         "-----BEGIN A-----\n!!!!\n-----END A-----\n",
         {},
         "Block \"A\" ist kein gültiges Base64"},
        {"data after padding",
         "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n",
         {},
         "Block \"A\" ist kein gültiges Base64"},
        {"length not a multiple of four",
         "-----BEGIN A-----\naGk\n-----END A-----\n",
         {},
         "Block \"A\" ist kein gültiges Base64"},
        {"empty body", "-----BEGIN A-----\n-----END A-----\n", {}, "Block \"A\" ist leer"},
        {"BEGIN line without its closing dashes",
         "-----BEGIN A\naGk=\n-----END A-----\n",
         {},
         "ungültige BEGIN-Zeile \"-----BEGIN A\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_pem(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), c.blocks.size());
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ((*r)[i].label, c.blocks[i].first);
            EXPECT_EQ((*r)[i].der, c.blocks[i].second);
        }
    }
    // A certificate after a malformed key block is never reached: the reader stops there.
    auto fp = cert_fingerprint("-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n");
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(fp.error().message,
              "Zertifikat ungültig: Block \"PRIVATE KEY\" ist kein gültiges Base64");
}

TEST(Tls, CertFingerprintCases) {
    auto gen = generate_self_signed("");
    ASSERT_TRUE(gen.has_value());
    auto gen2 = generate_self_signed("");
    ASSERT_TRUE(gen2.has_value());
    const std::string body = gen->cert_pem.substr(28, 64);  // first base64 line

    struct Case {
        const char* name;
        std::string pem;
        std::string fingerprint;  // empty: an error starting with `error`
        std::string error;
    };
    const Case cases[] = {
        {"single", gen->cert_pem, der_fingerprint(gen->cert_der), ""},
        {"chain takes the first", gen->cert_pem + gen2->cert_pem, der_fingerprint(gen->cert_der),
         ""},
        {"content not parsed", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n",
         der_fingerprint(std::vector<std::uint8_t>{0, 1, 2}), ""},
        {"only a key", gen->key_pem, "", "Zertifikatsdatei enthält kein Zertifikat"},
        {"empty", "", "", "Zertifikatsdatei enthält kein Zertifikat"},
        {"plain text", "hello\n", "", "Zertifikatsdatei enthält kein Zertifikat"},
        {"never closed", "-----BEGIN CERTIFICATE-----\n" + body + "\n", "",
         "Zertifikat ungültig: "},
        {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "",
         "Zertifikat ungültig: "},
        {"bad begin line", "-----BEGIN CERTIFICATE\n" + body + "\n-----END CERTIFICATE-----\n", "",
         "Zertifikat ungültig: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cert_fingerprint(c.pem);
        if (!c.fingerprint.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, c.fingerprint);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
            if (c.error.ends_with(": ")) {
                EXPECT_GT(r.error().message.size(), c.error.size());
            }
        }
    }
}

struct Pem {
    std::string cert;
    std::string key;
};

void run_cmd(const std::string& cmd) {
    auto r = run(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
}

// A self-signed P-256 certificate made by the openssl command.
Pem make_cert(const TempDir& dir, const std::string& name) {
    auto cert = (dir / (name + "-cert.pem")).string();
    auto key = (dir / (name + "-key.pem")).string();
    run_cmd(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        key + " -out " + cert + " -days 2 -subj /CN=localhost");
    return {read_file(cert), read_file(key)};
}

TEST(Tls, ServerContextFromPemTexts) {
    TempDir dir;
    Pem ec = make_cert(dir, "ec");
    Pem other = make_cert(dir, "other");
    auto rsa_cert = (dir / "rsa-cert.pem").string();
    auto rsa_key8 = (dir / "rsa-key8.pem").string();
    auto rsa_key1 = (dir / "rsa-key1.pem").string();
    auto sec1 = (dir / "sec1.pem").string();
    run_cmd("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + rsa_key8 + " -out " + rsa_cert +
            " -days 2 -subj /CN=localhost 2>/dev/null");
    run_cmd("openssl rsa -in " + rsa_key8 + " -traditional -out " + rsa_key1 + " 2>/dev/null");
    run_cmd("openssl ec -in " + dir.path().string() + "/ec-key.pem -out " + sec1 + " 2>/dev/null");
    Pem rsa{read_file(rsa_cert), read_file(rsa_key1)};
    std::string sec1_key = read_file(sec1);
    ASSERT_NE(ec.key.find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(rsa.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(sec1_key.find("BEGIN EC PRIVATE KEY"), std::string::npos);

    const std::string ec_params =
        "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    const std::string bad_b64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string not_der =
        "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    const std::string unterminated_key = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n";
    const std::string junk_key =
        "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"pkcs8 key", ec.cert, ec.key, ""},
        {"sec1 key with parameters block", ec.cert, ec_params + sec1_key, ""},
        {"pkcs1 key", rsa.cert, rsa.key, ""},
        {"chain of two and a combined key file", ec.cert + rsa.cert, "text\n" + ec.cert + ec.key,
         ""},
        {"unterminated certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n", ec.key,
         "failed to parse certificate"},
        {"certificate with bad base64", bad_b64, ec.key, "failed to parse certificate"},
        {"certificate that is no DER", not_der, ec.key, "failed to parse certificate"},
        {"unterminated key block", ec.cert, unterminated_key, "failed to parse PEM"},
        {"mismatched END label", ec.cert,
         "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END EC PRIVATE KEY-----\n",
         "failed to parse PEM"},
        {"empty key text", ec.cert, "", "The private key file contained no keys"},
        {"key text with only a certificate", ec.cert, ec.cert,
         "The private key file contained no keys"},
        {"two keys", ec.cert, ec.key + other.key,
         "The private key file containsed multiple keys (it must only contain one)"},
        {"key that is no DER", ec.cert, junk_key, "unknown or invalid key format"},
        {"key of another certificate", ec.cert, other.key, "key values mismatch"},
        {"no certificate at all", "nothing here", ec.key, "no certificate assigned"},
    };
    for (const auto& c : cases) {
        auto ctx = make_tls_context(c.cert, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(ctx.has_value()) << c.name << ": " << (ctx ? "" : ctx.error());
        } else {
            ASSERT_FALSE(ctx.has_value()) << c.name;
            EXPECT_EQ(ctx.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrum::tls
