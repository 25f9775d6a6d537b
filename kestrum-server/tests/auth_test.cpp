/*
 * Checks password hashing, the strict text form of stored hashes, the password rules, session
 * tokens and session rows. Hashes are compared with two outside references: the argon2 command,
 * run through argon2_cmd, and libargon2 called directly. Tests of altered hashes start from a text
 * that verifies and edit it with replace, so a single change decides the result. The session tests
 * share a fixture holding a real database and the clock value now_; they insert a session, move
 * now_, look the session up and read the row back. The coroutine tests drive an io_context on the
 * test's own thread, so io.run() has to finish before the future is read and the pool joined.
 */
#include "storage/auth.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"
#include "test_util.hpp"

extern char** environ;

namespace kestrum::auth {
namespace {

using kestrum::testing::read_file;
using kestrum::testing::TempDir;
using kestrum::testing::write_file;

// Runs Debian's `argon2` command with raw argv bytes (salts need not be text) and the
// password on standard input; returns its standard output without the final line feed.
std::string argon2_cmd(const std::string& password, const std::vector<std::string>& args) {
    // Input and output go through files, not pipes, so the child cannot block on a full pipe while
    // this process sits in waitpid. The output is read after the child has ended and is therefore
    // complete.
    TempDir tmp;
    write_file(tmp / "in", password);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (tmp / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> all{"argon2"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, so that vector must not change between this
    // loop and the spawn. The child sees each argument only up to its first NUL byte.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "argon2 command missing";
    // Without a child there is nothing to wait for, so the caller gets an empty string beside the
    // recorded failure. EXPECT is used throughout because the ASSERT macros return without a
    // value, which a function returning a string does not allow.
    if (rc != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string out = read_file(tmp / "out");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Changes the first occurrence only; the parameter fields stand before salt and output, so an edit
// such as "p=1" lands there. A missing pattern is recorded as a failure, as the unchanged text
// would otherwise test nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << s;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(Auth, NewHashForm) {
    auto a = hash_password("correct horse battery");
    auto b = hash_password("correct horse battery");
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Without padding, 22 characters carry the 16 salt bytes and 43 characters the 32 output
    // bytes. The settings are spelled out here, so a change of the defaults for new hashes has to
    // be made in this pattern too.
    const std::regex form(
        R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    // The sum is 10 for "$argon2id$", 4 for "v=19", 1 for "$", 15 for the parameters, 1 for "$",
    // 22 for the salt, 1 for "$" and 43 for the output: 97.
    EXPECT_EQ(a->size(), 97u);
    EXPECT_NE(*a, *b);  // fresh salts
    EXPECT_TRUE(verify_password("correct horse battery", *a));
    EXPECT_TRUE(verify_password("correct horse battery", *b));
    EXPECT_FALSE(verify_password("correct horse battery ", *a));
    EXPECT_FALSE(verify_password("", *a));
}

// The password starts and ends with a blank and holds a letter outside ASCII, so trimming or
// re-encoding it on either side would make the two results differ.
TEST(Auth, CrossCheckWithArgon2Command) {
    // Our hash, recomputed by the command from the same salt, is the same text.
    const std::string password = " Pässwort mit Leerzeichen ";
    std::string ours;
    std::vector<std::uint8_t> salt;
    // A zero turns up among 16 random bytes in about 6 of 100 draws, so 50 draws in a row with one
    // are practically impossible. If it did happen, `ours` would stay empty and the assertion
    // after the loop would stop the test.
    for (int i = 0; i < 50; ++i) {
        auto h = hash_password(password);
        ASSERT_TRUE(h.has_value());
        auto parsed = parse_phc(*h);
        ASSERT_TRUE(parsed.has_value()) << *h;
        // An argument cannot hold a NUL byte; draw again in that rare case.
        if (std::find(parsed->salt.begin(), parsed->salt.end(), 0) == parsed->salt.end()) {
            ours = *h;
            salt = parsed->salt;
            break;
        }
    }
    ASSERT_FALSE(ours.empty());
    std::string salt_arg(salt.begin(), salt.end());
    // The command takes its memory in KiB with -k, so 19456 corresponds to m=19456, and -e makes
    // it print the encoded hash alone. Comparing whole strings covers the field order and the
    // base64 form as well as the output bytes.
    EXPECT_EQ(argon2_cmd(password,
                         {salt_arg, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"}),
              ours);
    // The command's hash verifies here.
    std::string theirs = argon2_cmd(password, {"eineSalzprobe16b", "-id", "-t", "2", "-k", "19456",
                                               "-p", "1", "-l", "32", "-e"});
    EXPECT_TRUE(verify_password(password, theirs)) << theirs;
    EXPECT_FALSE(verify_password("Pässwort mit Leerzeichen", theirs));
    // This is the same salt the command was given as text, now passed as 16 bytes. With password,
    // salt and settings equal, the two texts must agree to the last character.
    auto same = hash_password_with_salt(
        password, std::vector<std::uint8_t>{'e', 'i', 'n', 'e', 'S', 'a', 'l', 'z', 'p', 'r', 'o',
                                            'b', 'e', '1', '6', 'b'});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, theirs);
}

// The rows mix the three Argon2 types, both versions, one to four lanes and output lengths from 10
// to 64 bytes, which are the shortest and longest accepted: the damaged hashes further down are
// refused at 9 and 65 bytes. None of them uses the settings of new hashes, so verification has to
// take its settings from the text.
TEST(Auth, HashesWithOtherSettingsVerify) {
    const std::vector<std::vector<std::string>> settings = {
        {"-i", "-t", "3", "-k", "4096", "-p", "1", "-l", "32"},
        {"-d", "-t", "1", "-k", "64", "-p", "2", "-l", "10"},
        {"-id", "-t", "1", "-k", "256", "-p", "4", "-l", "64"},
        {"-id", "-v", "10", "-t", "2", "-k", "128", "-p", "1", "-l", "16"},
        {"-i", "-v", "10", "-t", "1", "-k", "64", "-p", "1", "-l", "24"},
        {"-id", "-t", "1", "-k", "64", "-p", "1", "-l", "33"},
    };
    for (const auto& s : settings) {
        std::vector<std::string> args{"saltsaltsalt"};
        args.insert(args.end(), s.begin(), s.end());
        args.push_back("-e");
        std::string h = argon2_cmd("geheim123", args);
        SCOPED_TRACE(h);
        EXPECT_TRUE(verify_password("geheim123", h));
        // The password differs in its last character only. This shows that the hash is really
        // recomputed and that a well-formed text alone is not enough.
        EXPECT_FALSE(verify_password("geheim124", h));
    }
}

TEST(Auth, AbsentVersionAndParameters) {
    // These are the settings hash_password writes. Dropping a field from this text can only verify
    // if an absent field falls back to the same value, for example t to 2.
    const std::string full = argon2_cmd(
        "pw-abcdefgh", {"saltsaltsalt", "-id", "-t", "2", "-k", "19456", "-p", "1", "-e"});
    // The command reads -v as hexadecimal, so "10" is version 16 and appears as "v=16" in the
    // text. Once that field is gone the hash is recomputed as version 19 and no longer matches.
    const std::string v16 =
        argon2_cmd("pw-abcdefgh", {"saltsaltsalt", "-id", "-v", "10", "-t", "1", "-k", "64", "-e"});
    struct Case {
        std::string text;
        bool ok;
    };
    // Parameters may come in another order, and a key id is accepted without affecting the result.
    // Rows that change t or the type still parse, but they lead to a different output and so fail
    // at the comparison.
    const Case cases[] = {
        {full, true},
        {replace(full, "$v=19", ""), true},                  // absent version means 19
        {replace(full, "$m=19456,t=2,p=1", ""), true},       // all defaults
        {replace(full, "$v=19$m=19456,t=2,p=1", ""), true},  // neither
        {replace(full, ",p=1", ""), true},                   // one missing
        {replace(full, "m=19456,t=2,p=1", "p=1,t=2,m=19456"), true},
        {replace(full, "m=19456,t=2,p=1", "m=19456,t=2,p=1,keyid=AAECAw"), true},
        {replace(full, "t=2", "t=3"), false},
        {replace(full, "$argon2id$", "$argon2i$"), false},
        {v16, true},
        {replace(v16, "$v=16", ""), false},  // computed as version 19
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(verify_password("pw-abcdefgh", c.text), c.ok);
    }
}

// The argon2 command has no option for associated data, which is why the expected output is
// computed here through the library's context interface.
TEST(Auth, AssociatedDataIsHonoured) {
    // Reference value straight from libargon2 with associated data.
    std::string salt = "0123456789abcdef";
    std::string ad = "context-data";
    std::string pw = "password";
    std::vector<std::uint8_t> out(20);
    // Zeroing the context leaves the secret empty, selects the library's own memory allocation and
    // sets no flags. With no flags the library does not wipe the password buffer, and pw is needed
    // again for the checks below.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 20;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(pw.data());
    ctx.pwdlen = pw.size();
    ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = salt.size();
    ctx.ad = reinterpret_cast<std::uint8_t*>(ad.data());
    ctx.adlen = ad.size();
    ctx.t_cost = 1;
    ctx.m_cost = 64;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    auto b64 = [](const std::string& s) {
        return b64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::string hash_b64 = b64_encode(out.data(), out.size());
    // keyid stands before data because format_phc has to reproduce this text exactly at the end of
    // the test. The value a2V5 decodes to the three bytes "key".
    std::string with =
        "$argon2id$v=19$m=64,t=1,p=1,keyid=a2V5,data=" + b64(ad) + "$" + b64(salt) + "$" + hash_b64;
    EXPECT_TRUE(verify_password(pw, with));
    // Associated data goes into the computation, so leaving it out gives another output. The key
    // id is only a label: replacing it, here with the encoding of "other", still verifies.
    EXPECT_FALSE(verify_password(pw, replace(with, ",data=" + b64(ad), "")));
    EXPECT_TRUE(verify_password(pw, replace(with, "keyid=a2V5", "keyid=b3RoZXI")));
    // The formatter writes the same text back.
    auto parsed = parse_phc(with);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(format_phc(*parsed), with);
}

TEST(Auth, DamagedHashesVerifyFalse) {
    const std::string good =
        argon2_cmd("pw-abcdefgh", {"saltsaltsalt", "-id", "-t", "1", "-k", "64", "-p", "1", "-e"});
    // The undamaged text must verify first. Otherwise the refusals below could come from the
    // starting hash and not from the damage done to it.
    ASSERT_TRUE(verify_password("pw-abcdefgh", good));
    // The 43 output characters end in a group of three, whose last character has two unused bits.
    // The changed character is the first of that group, where all six bits are data, so the text
    // still decodes and is refused only because the output differs.
    std::string flipped = good;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    // The password is the right one for each entry, so the refusal has to come from the text. Two
    // numbers sit just past a limit: 4294967296 is 2^32 and no longer fits 32 bits, and 16777216
    // is 2^24, one more than the lanes Argon2 allows. The last three entries are well-formed
    // hashes of other schemes or look like them, and they too give false and not an error.
    const std::vector<std::string> bad = {
        "",
        "argon2id",
        "$",
        "$argon2id",
        "$argon2id$v=19$m=64,t=1,p=1",
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0",  // no output
        good + "$",
        good + "$extra",
        flipped,
        replace(good, "$argon2id$", "$argon2x$"),
        replace(good, "$argon2id$", "$ARGON2ID$"),
        replace(good, "$v=19$", "$v=18$"),
        replace(good, "$v=19$", "$v=019$"),
        replace(good, "$v=19$", "$v=$"),
        replace(good, "m=64", "m=064"),
        replace(good, "m=64", "m=abc"),
        replace(good, "m=64", "m=+64"),
        replace(good, "m=64", "m=4294967296"),
        replace(good, "m=64", "m=4"),  // below 8 KiB per lane
        replace(good, "t=1", "t=0"),
        replace(good, "p=1", "p=0"),
        replace(good, "p=1", "p=16777216"),
        replace(good, "p=1", "p=1,m=64"),                             // duplicate
        replace(good, "p=1", "p=1,x=1"),                              // unknown
        replace(good, "p=1", "p=1,"),                                 // empty item
        replace(good, "p=1", "p=1,keyid=AAECAwQFBgcI"),               // 9-byte key id
        replace(good, "p=1", "p=1,data=" + std::string(44, 'A')),     // 33 bytes
        replace(good, "m=64,t=1,p=1", ""),                            // empty parameter field
        replace(good, "$c2FsdHNhbHRzYWx0$", "$c2FsdA$"),              // 4-byte salt
        replace(good, "$c2FsdHNhbHRzYWx0$", "$c2FsdHNhbHRzYWx0==$"),  // padding
        replace(good, "$c2FsdHNhbHRzYWx0$", "$c2FsdHNhbHRzYWx0*$"),
        replace(good, "$c2FsdHNhbHRzYWx0$", "$c2FsdHNhbHRzYWx1$"),               // stray low bits
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAAA",             // 9-byte output
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0$" + std::string(87, 'A'),  // 65 bytes
        "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",
        "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
        "{SSHA}abcdef",
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(verify_password("pw-abcdefgh", b));
    }
}

TEST(Auth, B64IsStrictAndUnpadded) {
    // Lengths 0 to 7 cover each remainder modulo 3 at least twice, and so each size the final
    // group can have.
    for (std::size_t n = 0; n <= 7; ++n) {
        std::vector<std::uint8_t> data(n);
        // The values start at 240 and wrap past 255: for i = 3 the sum is 261, which the cast cuts
        // to 5. High and low bytes are thus both covered.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
        std::string text = b64_encode(data.data(), n);
        // This is the unpadded length, rounded up: 5 bytes give 22 / 3 = 7 characters, and 0 bytes
        // give 2 / 3 = 0.
        EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = b64_decode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, data);
    }
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(b64_encode(hello, 5), "aGVsbG8");
    EXPECT_FALSE(b64_decode("aGVsbG8=").has_value());
    // Seven characters hold 42 bits, two more than the 5 bytes need. "8" has the value 60 and
    // leaves those two bits zero; "9" is 61 and sets the lowest one. Refusing it keeps one text
    // per byte sequence.
    EXPECT_FALSE(b64_decode("aGVsbG9").has_value());  // non-zero leftover bits
    EXPECT_FALSE(b64_decode("aGVsb").has_value());    // length 1 mod 4
    EXPECT_FALSE(b64_decode("aGV-bG8").has_value());  // URL-safe alphabet is foreign here
}

TEST(Auth, PasswordRules) {
    struct Case {
        std::string password;
        const char* error;  // nullptr: accepted
    };
    // The minimum of 8 counts code points and the maximum of 256 counts bytes. The last row has
    // only 253 code points but 257 bytes and is refused. The literals with hex escapes are split
    // because an escape takes in every hex digit that follows, so "\x91abcde" would be read as one
    // number. The messages are compared as C strings, so both constants must end in a NUL.
    const Case cases[] = {
        {"", kPasswordTooShort.data()},
        {"1234567", kPasswordTooShort.data()},
        {"12345678", nullptr},
        {"        ", nullptr},                  // blanks count, nothing is trimmed
        {"ääääääö", kPasswordTooShort.data()},  // 7 characters in 14 bytes
        {"äääääääß", nullptr},                  // 8 characters
        {"\xF0\x9F\x94\x91"
         "\xF0\x9F\x94\x91"
         "abcde",
         kPasswordTooShort.data()},  // 7 code points
        {std::string(256, 'a'), nullptr},
        {std::string(257, 'a'), kPasswordTooLong.data()},
        {std::string(86, 'a') + std::string(57, '\0') + "\xE2\x82\xAC" + std::string(110, 'b'),
         nullptr},  // 256 bytes exactly
        {std::string(128, 'a') + std::string(43, 'x') + "\xE2\x82\xAC\xE2\x82\xAC" +
             std::string(80, 'c'),
         kPasswordTooLong.data()},  // 257 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        auto r = check_password_rules(c.password);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ErrorKind::Validation);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Auth, TasksRunOnThePool) {
    asio::thread_pool pool(2);
    asio::io_context io;
    std::thread::id io_thread;
    auto body = [&]() -> asio::awaitable<void> {
        // The coroutine runs on the thread that calls io.run(), which is the test's own. Its id is
        // kept to show that awaiting work on the pool does not leave the coroutine on a pool
        // thread.
        io_thread = std::this_thread::get_id();
        auto h = co_await hash_password_task(pool.get_executor(), "ein langes Passwort");
        EXPECT_EQ(std::this_thread::get_id(), io_thread);  // resumed on the caller's executor
        // The ASSERT macros expand to a plain return, which a coroutine may not contain. The check
        // is therefore an EXPECT followed by co_return, before *h is read.
        EXPECT_TRUE(h.has_value());
        if (!h) co_return;
        EXPECT_TRUE(co_await verify_password_task(pool.get_executor(), "ein langes Passwort", *h));
        EXPECT_FALSE(co_await verify_password_task(pool.get_executor(), "falsch", *h));
        // A stored text that cannot be parsed counts as a wrong password; the task gives false and
        // does not throw.
        EXPECT_FALSE(co_await verify_password_task(pool.get_executor(), "x", "kaputt"));
        // The decoy never matches, and a second use reuses the one hash.
        EXPECT_FALSE(co_await verify_decoy_task(pool.get_executor(), "irgendwas"));
        EXPECT_FALSE(co_await verify_decoy_task(pool.get_executor(), ""));
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
    };
    auto done = asio::co_spawn(io, body, asio::use_future);
    // run() returns once the coroutine has finished. Only then can get() deliver, and it rethrows
    // an exception that left the coroutine. Calling get() first would block this thread for good,
    // since no other thread runs io.
    io.run();
    done.get();
    pool.join();
}

TEST(Auth, HashingFailureIsLoggedAndInternal) {
    // The capture has to exist before the failing call. The caller receives just the general
    // internal error, while the cause is found in the "error" field of the log event.
    log::ScopedCapture cap;
    // A salt below libargon2's minimum makes the computation fail.
    auto r = hash_password_with_salt("irrelevant", std::vector<std::uint8_t>(4, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    auto ev = cap.find("password hashing failed", "kestrum_server::auth");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(log::field(ev[0], "error").has_value());
}

TEST(Auth, SessionTokenForm) {
    const std::regex form("^[A-Za-z0-9_-]{43}$");
    std::string a = new_session_token();
    std::string b = new_session_token();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
    // The hash is SHA-256 of the token's text, compared with the openssl command.
    TempDir tmp;
    write_file(tmp / "t", a);
    // With -r the command prints the digest first and the file name after it, so the first 64
    // characters of the line are the 32 digest bytes in lower-case hex.
    FILE* p = ::popen(("openssl dgst -sha256 -hex -r '" + (tmp / "t").string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    TokenHash h = hash_token(a);
    std::string hex;
    for (auto byte : h) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    EXPECT_EQ(hex, std::string(buf, 64));
    // 30 days of 86,400,000 ms are 2,592,000,000 ms, which is more than a signed 32-bit number can
    // hold.
    EXPECT_EQ(session_lifetime_ms(30), 2592000000u);
}

// A real database file with users of every status and a test clock.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock reads now_ at each call, so a test moves time by assigning to now_. The lambda
        // holds a pointer to this fixture, which is why TearDown has to remove it before the
        // fixture is gone.
        db::set_clock_for_testing([this] { return now_; });
        auto opened = db::open(tmp_ / "kestrum.db");
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        c_ = std::move(opened->conn);
        // The status is also the user name, as ?1 is used for both columns. ids_ can therefore be
        // asked by status, and a lookup of the active user returns the name "active".
        for (const char* status : {"active", "pending", "banned", "deleted"}) {
            ASSERT_TRUE(
                c_.execute("INSERT INTO users (username, password_hash, status, created_at) "
                           "VALUES (?1, 'x', ?1, 5)",
                           status));
            ids_[status] = c_.last_insert_rowid();
        }
    }
    void TearDown() override { db::set_clock_for_testing({}); }

    // (created_at, last_seen, device) of a row, or nullopt.
    std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> row(const TokenHash& h) {
        auto r = c_.query_row(
            "SELECT created_at, last_seen, device FROM sessions WHERE "
            "token_hash = ?1",
            db::Blob{h.data(), h.size()});
        EXPECT_TRUE(r.has_value());
        // r is the outcome of the query and *r the row, which may be missing. Both cases end as
        // nullopt, but only a failed query is recorded as a test failure.
        if (!r || !*r) return std::nullopt;
        return std::tuple{*(*r)->int64(0), *(*r)->int64(1), *(*r)->text(2)};
    }

    TempDir tmp_;
    db::Sql c_;
    std::int64_t now_ = 1'700'000'000'000;
    std::map<std::string, std::int64_t> ids_;
};

TEST_F(SessionTest, InsertAndSlidingLookup) {
    const std::string token = new_session_token();
    const TokenHash h = hash_token(token);
    ASSERT_TRUE(insert_session(c_, ids_["active"], h, "Laptop"));
    EXPECT_EQ(row(h), std::tuple(now_, now_, std::string("Laptop")));

    const std::uint64_t life = session_lifetime_ms(30);
    const std::int64_t start = now_;
    struct Step {
        std::int64_t at;  // the lookup's clock
        bool found;
        std::int64_t seen;  // last_seen afterwards
    };
    // The steps act on one session and build on each other. The second lookup comes life - 1 ms
    // after the first and moves last_seen to start + life + 999. The third comes exactly life ms
    // after that and is refused, and because a refused lookup leaves last_seen alone, the fourth
    // is refused as well.
    const Step steps[] = {
        {start + 1000, true, start + 1000},  // slides
        {start + 1000 + static_cast<std::int64_t>(life) - 1, true,
         start + static_cast<std::int64_t>(life) + 999},  // one ms inside
        {start + 999 + 2 * static_cast<std::int64_t>(life), false,
         start + static_cast<std::int64_t>(life) + 999},  // exactly at the cutoff
        {start + 2000 + 3 * static_cast<std::int64_t>(life), false,
         start + static_cast<std::int64_t>(life) + 999},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        now_ = s.at;
        auto r = lookup_session(c_, h, life);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_EQ(r->has_value(), s.found);
        if (s.found) {
            EXPECT_EQ((*r)->id, ids_["active"]);
            EXPECT_EQ((*r)->username, "active");
        }
        auto got = row(h);
        ASSERT_TRUE(got.has_value());  // an expired row stays
        EXPECT_EQ(std::get<0>(*got), start);
        EXPECT_EQ(std::get<1>(*got), s.seen);
    }
}

TEST_F(SessionTest, ExpiryBoundary) {
    const std::uint64_t life = session_lifetime_ms(30);
    struct Case {
        std::int64_t age;  // now - last_seen
        bool valid;
    };
    const Case cases[] = {
        {static_cast<std::int64_t>(life), false},
        {static_cast<std::int64_t>(life) - 1, true},
        {static_cast<std::int64_t>(life) + 1, false},
        {0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        const TokenHash h = hash_token(new_session_token());
        // Each case starts again from the same time with a new token, since the previous case
        // moved the clock and its row is still in the table. A session is valid while its age is
        // less than life, and last_seen moves only then.
        now_ = 1'700'000'000'000;
        ASSERT_TRUE(insert_session(c_, ids_["active"], h, ""));
        now_ += c.age;
        auto r = lookup_session(c_, h, life);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->has_value(), c.valid);
        EXPECT_EQ(std::get<1>(*row(h)), c.valid ? now_ : 1'700'000'000'000);
    }
}

TEST_F(SessionTest, OnlyActiveUsersAndTheTextHash) {
    const std::uint64_t life = session_lifetime_ms(1);
    for (const char* status : {"pending", "banned", "deleted"}) {
        SCOPED_TRACE(status);
        const TokenHash h = hash_token(new_session_token());
        ASSERT_TRUE(insert_session(c_, ids_[status], h, "phone"));
        // The clock moves between insert and lookup, so a lookup that touched last_seen would be
        // visible. Inserting does not look at the user's status; the lookup is what filters it.
        now_ += 10;
        auto r = lookup_session(c_, h, life);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(std::get<1>(*row(h)), now_ - 10);  // row left in place, untouched
    }
    // Hashing the decoded 32 bytes instead of the text finds nothing.
    const std::string token = new_session_token();
    ASSERT_TRUE(insert_session(c_, ids_["active"], hash_token(token), ""));
    std::string std_b64 = token;
    // Tokens use the URL-safe alphabet, which b64_decode refuses, so "-" and "_" are mapped to "+"
    // and "/" first. The 43 characters then decode to 32 bytes.
    for (char& ch : std_b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    auto raw = b64_decode(std_b64);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);
    TokenHash raw_hash =
        hash_token(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    auto miss = lookup_session(c_, raw_hash, life);
    ASSERT_TRUE(miss.has_value());
    EXPECT_FALSE(miss->has_value());
    auto hit = lookup_session(c_, hash_token(token), life);
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(hit->has_value());
}

TEST_F(SessionTest, ErrorsAndTasks) {
    // A duplicate key and an unknown user are database errors, answered INTERNAL.
    const TokenHash h = hash_token(new_session_token());
    ASSERT_TRUE(insert_session(c_, ids_["active"], h, ""));
    {
        log::ScopedCapture cap;
        auto dup = insert_session(c_, ids_["active"], h, "");
        ASSERT_FALSE(dup.has_value());
        EXPECT_EQ(dup.error(), error::internal());
        EXPECT_EQ(cap.find("database error").size(), 1u);
    }
    // The tasks run the same work through db::call on the pool.
    asio::thread_pool pool(1);
    // The connection moves into the handle, so the fixture's c_, and row() which reads through it,
    // must not be used from here on.
    db::Db handle(std::move(c_), pool.get_executor());
    asio::io_context io;
    const TokenHash h2 = hash_token(new_session_token());
    const std::int64_t uid = ids_["active"];
    auto body = [&]() -> asio::awaitable<void> {
        auto ins = co_await insert_session_task(handle, uid, h2, "Tablet");
        EXPECT_TRUE(ins.has_value());
        // The pool's thread reads now_ through the test clock. Changing it here does not race with
        // that, because the insert has been awaited and no other database work has been started.
        now_ += 5;
        auto found = co_await session_lookup_task(handle, h2, session_lifetime_ms(30));
        EXPECT_TRUE(found.has_value() && found->has_value() && (*found)->id == uid);
        auto none = co_await session_lookup_task(handle, hash_token("nope"), 1000);
        // An unknown token is a successful lookup without a user. A closed database, tested next,
        // is an error, so callers can tell the two apart.
        EXPECT_TRUE(none.has_value() && !none->has_value());
        handle.close();
        auto closed = co_await session_lookup_task(handle, h2, 1000);
        EXPECT_FALSE(closed.has_value());
        if (!closed) {
            EXPECT_EQ(closed.error().message, "Datenbank ist geschlossen");
        }
    };
    auto done = asio::co_spawn(io, body, asio::use_future);
    io.run();
    done.get();
    pool.join();
}

}  // namespace
}  // namespace kestrum::auth
