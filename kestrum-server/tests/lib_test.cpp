// Start-up, shutdown and restart of whole servers from a temp folder, and the headless program.
#include "server.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "net_helpers.hpp"
#include "storage/db.hpp"
#include "storage/startup_files.hpp"
#include "test_util.hpp"
#include "transport/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <thread>

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;
using testing::free_media_port;
using testing::RawClient;
using testing::run_command;
using testing::tcp_free;
using testing::TempDir;
using testing::udp_free;
using namespace std::chrono_literals;

// The German texts below are compared with what the server logs, so a change of wording or version
// there needs the same change here.
constexpr std::string_view kStarted = "Quendra-Server 1.0.2 gestartet";
constexpr std::string_view kMediaFailed =
    "STUN/TURN konnte nicht gestartet werden; Sprachverbindungen über NAT sind eingeschränkt";
// This is only the stem of the warning. The full text goes on with the bind address and the
// registration mode, so the loopback cases look for the stem inside each message.
constexpr std::string_view kExposed = "Server ist im Netzwerk erreichbar";
constexpr std::string_view kRestored = "Datenbank aus Sicherung wiederhergestellt";

// A loopback server configuration without media services.
config::Config test_config(const std::string& bind = "127.0.0.1") {
    // TLS stays as the defaults have it, which is on: tests that speak plain HTTP switch it off
    // themselves. The port comes from a fresh probe on each call, so two configurations in one
    // test do not share a fixed number.
    auto c = config::default_config();
    c.bind = bind;
    c.port = free_media_port();
    c.media.stun_enabled = false;
    c.media.turn_enabled = false;
    return c;
}

// The Asio runtime of the tests plus the blocking pool the server needs. The pool is made
// first, so the runtime's threads (which post to it) are joined before it goes.
struct Env {
    asio::thread_pool pool{2};
    testing::Runtime rt;
    // The body runs before any member is destroyed, so blocking work already queued finishes while
    // the runtime can still take its results. After that rt goes first and pool last, the reverse
    // of their declaration.
    ~Env() { pool.join(); }
    Runtime runtime() { return {rt.executor(), pool.get_executor()}; }

    // Blocks the test thread while the start runs on the runtime, with a limit of 10 seconds. The
    // configuration is taken by value, so a caller can still read its own copy, for example for
    // the port.
    std::expected<RunningServer, StartError> start(config::Config c, const fs::path& dir) {
        return rt.await(start_server(std::move(c), dir, runtime()), 10s);
    }
    // Takes the running server over. A test that wants to look at the state after the stop must
    // copy started->state beforehand.
    void stop(RunningServer r) { rt.await(shutdown(std::move(r)), 10s); }
};

// The placeholder keeps a missing field apart from an empty one and shows up readably in a failed
// comparison.
std::string field_of(const log::Event& e, std::string_view name) {
    return std::string(log::field(e, name).value_or("<none>"));
}

// Whether `text` shows up in the message or any field of any captured event.
bool logged_anywhere(const log::CaptureSink& sink, const std::string& text) {
    for (const auto& e : sink.events()) {
        if (e.message.find(text) != std::string::npos) return true;
        for (const auto& f : e.fields) {
            if (f.value.find(text) != std::string::npos) return true;
        }
    }
    return false;
}

// A file that is missing gives 0, so a comparison with 0600 or 0700 fails for it as well. The mask
// drops the file type bits: a regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Status code and body of one curl request.
std::pair<std::string, std::string> curl(const std::string& url) {
    // The -w option makes curl print a newline and the status after the body, so the last newline
    // is the border even when the body has newlines itself. "text\n400" becomes {"400", "text"}.
    // The -k option is needed because the server's generated certificate has no known issuer.
    auto out = run_command("curl -s -k --max-time 5 -w '\\n%{http_code}' '" + url + "'");
    auto nl = out.rfind('\n');
    // Without any newline the raw output takes the place of the status, so the failed comparison
    // shows it.
    if (nl == std::string::npos) return {out, ""};
    return {out.substr(nl + 1), out.substr(0, nl)};
}

// The statement stands in double quotes for the shell: it may hold single quotes, but a double
// quote, a dollar sign or a backtick would be taken by the shell. Error output is merged in, so a
// failing statement shows its message in the comparison.
std::string sqlite(const fs::path& file, const std::string& sql) {
    auto out = run_command("sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Only the newlines at the end are gone; several result rows stay separated by newlines.
    return out;
}

// Runs a SQL statement on the server's database after the shutdown (expects the closed answer).
Result<int> probe_db(testing::Runtime& rt, const db::Db& handle) {
    // TRY leaves the lambda with the error of a failed statement, so the value 1 stands for a
    // statement that ran.
    auto work = [](db::Sql& c) -> Result<int> {
        TRY(c.exec("SELECT 1"));
        return 1;
    };
    // The coroutine uses its closure's captures by reference. The closure is a temporary that
    // lives to the end of this statement, and await blocks inside the statement, so the captures
    // outlast the coroutine.
    return rt.await([&]() -> asio::awaitable<Result<int>> {
        auto r = co_await db::call(handle, std::move(work));
        co_return r;
    }());
}

// Body of the 400 answer when the WebSocket path is asked for without an upgrade. It is the same
// over TLS, over plain HTTP and from the headless program.
const std::string kWsRefusal = "Connection header did not include 'upgrade'";

// ---- one full start, serve and stop ------------------------------------------------------------

TEST(LibTest, StartServesOverTlsAndShutdownFreesEverything) {
    TempDir dir;
    Env env;
    // The capture must stand before the start, or the lines logged during the start would be
    // missed.
    log::ScopedCapture cap;
    auto cfg = test_config();
    // The upload limiter ignores the limits section; the auth limiter follows it.
    cfg.limits.auth_per_min = 12;
    // Both values differ from what the upload limiter is expected to hold, so a mix-up of the two
    // limiters would show below.
    cfg.limits.auth_burst = 3;
    const auto port = cfg.port;
    auto started = env.start(cfg, dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().text;
    // This copy outlives the move of the running server into stop, and the closed database is
    // probed through it at the end.
    auto state = started->state;

    // The started line with address, TLS flag and fingerprint.
    ASSERT_TRUE(started->fingerprint.has_value());
    const std::string fp = *started->fingerprint;
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(state->fingerprint, fp);
    EXPECT_EQ(started->local_addr.port(), port);
    auto lines = cap.find(kStarted, "kestrum_server");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(field_of(lines[0], "addr"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(field_of(lines[0], "tls"), "true");
    EXPECT_EQ(field_of(lines[0], "fingerprint"), fp);
    EXPECT_TRUE(cap.find(kExposed).empty());
    EXPECT_FALSE(started->media.has_value());
    EXPECT_FALSE(state->turn_public.has_value());
    // The TURN secret is there even though TURN is off in this configuration.
    EXPECT_EQ(state->turn_secret.size(), 64u);
    // The limiter counts per second while the setting counts per minute: 12 per minute is a rate
    // of 0.2.
    EXPECT_DOUBLE_EQ(state->auth_limiter.rate(), 12.0 / 60.0);
    EXPECT_DOUBLE_EQ(state->auth_limiter.burst(), 3.0);
    EXPECT_DOUBLE_EQ(state->upload_limiter.rate(), 1.0);
    EXPECT_DOUBLE_EQ(state->upload_limiter.burst(), 30.0);
    EXPECT_FALSE(state->restart->value());

    // openssl sees the generated certificate and ALPN http/1.1.
    const std::string connect =
        "echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -servername localhost -alpn http/1.1";
    // The empty input from echo ends s_client after the handshake, and timeout bounds it if the
    // server does not answer. Error output is merged in because the checks search everything
    // openssl prints.
    auto handshake = run_command(connect + " 2>&1");
    EXPECT_NE(handshake.find("ALPN protocol: http/1.1"), std::string::npos) << handshake;
    // Here the error output is dropped, so that x509 reads just the certificate from the pipe.
    auto seen = run_command(connect + " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    auto eq = seen.find('=');
    ASSERT_NE(eq, std::string::npos) << seen;
    std::string seen_fp;
    // openssl prints pairs of upper-case hex digits with colons between them, such as AB:CD.
    // Keeping the hex digits gives ABCD, and the 32 bytes of SHA-256 give the 64 characters
    // checked above. The comparison is case-sensitive, so the server's form must be upper case
    // too.
    for (char ch : seen.substr(eq + 1)) {
        // The cast is needed because isxdigit is undefined for negative char values.
        if (std::isxdigit(static_cast<unsigned char>(ch))) seen_fp += ch;
    }
    EXPECT_EQ(seen_fp, fp);
    auto cert_file = dir / "tls/cert.pem";
    // s_client prints the server's certificate as PEM. The first 100 characters cover the BEGIN
    // line and a little more than one line of base64, which ties the served certificate to the
    // file on disk.
    EXPECT_NE(handshake.find(testing::read_file(cert_file).substr(0, 100)), std::string::npos);

    // A plain GET of the WebSocket path is refused.
    auto [status, body] = curl("https://127.0.0.1:" + std::to_string(port) + "/api/v1/ws");
    EXPECT_EQ(status, "400");
    EXPECT_EQ(body, kWsRefusal);
    EXPECT_EQ(curl("https://127.0.0.1:" + std::to_string(port) + "/nope").first, "404");

    // Folders and the set-up code file as ruled; the code itself is in no log line.
    for (const char* d : {"uploads", "uploads/avatars", "backups"}) {
        EXPECT_EQ(mode_of(dir / d), 0700u) << d;
    }
    ASSERT_TRUE(started->setup_code.has_value());
    const std::string code = *started->setup_code;
    // Twelve characters, and the file adds one newline to them.
    EXPECT_EQ(code.size(), 12u);
    auto setup_file = dir / "setup-code.txt";
    EXPECT_EQ(testing::read_file(setup_file), code + "\n");
    EXPECT_EQ(mode_of(setup_file), 0600u);
    // The operator learns the code through a warning that names the file; the code itself has to
    // stay out of that line.
    bool names_file = false;
    for (const auto& e : cap.sink().events()) {
        if (e.level == log::Level::Warn && e.message.find(setup_file.string()) != std::string::npos)
            names_file = true;
    }
    EXPECT_TRUE(names_file);

    // Shutdown: WAL empty or gone, ports free, database calls answer "closed".
    env.stop(std::move(*started));
    EXPECT_EQ(cap.find("shutting down", "kestrum_server").size(), 1u);
    EXPECT_EQ(cap.find("server stopped", "kestrum_server").size(), 1u);
    // With the error code argument file_size does not throw. It is asked only when the file
    // exists, since a missing -wal is as good as an empty one.
    std::error_code ec;
    auto wal = dir / "kestrum.db-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
    EXPECT_TRUE(tcp_free("127.0.0.1", port));
    EXPECT_FALSE(state->db.is_open());
    // The probe needs the runtime after the server has stopped, which works because env and not
    // the server owns it.
    auto probe = probe_db(env.rt, state->db);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message, "Datenbank ist geschlossen");
    // Searched only after the stop, so the lines logged during shutdown are covered as well.
    EXPECT_FALSE(logged_anywhere(cap.sink(), code));
    // The database file itself is sound after the stop.
    EXPECT_EQ(sqlite(dir / "kestrum.db", "PRAGMA quick_check"), "ok");
}

// ---- restart, exposure -------------------------------------------------------------------------

TEST(LibTest, RestartWithOpenClientBindsAgainAtOnceAndExposureWarnsOnlyOffLoopback) {
    struct Case {
        std::string bind;
        std::string client_ip;
        std::string exposure;  // empty: no warning
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", ""},
        {"127.0.0.2", "127.0.0.2", ""},
        {"0.0.0.0", "127.0.0.1",
         "Server ist im Netzwerk erreichbar (0.0.0.0). Registrierung: Invite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        TempDir dir;
        Env env;
        auto cfg = test_config(c.bind);
        // The client below writes plain HTTP text to the socket, which a TLS port would not
        // understand.
        cfg.tls.enabled = false;
        // The second round starts on the same port and folder right after the first stop. The old
        // connection may still be in TIME_WAIT, a state in which a bind without address reuse
        // fails.
        for (int round = 0; round < 2; ++round) {
            log::ScopedCapture cap;
            auto started = env.start(cfg, dir.path());
            ASSERT_TRUE(started.has_value()) << round << ": " << started.error().text;
            auto warns =
                cap.find(c.exposure.empty() ? std::string(kExposed) : c.exposure, "kestrum_server");
            if (c.exposure.empty()) {
                // For loopback any message with the stem counts, whatever address it names, so an
                // exact lookup would not be enough.
                for (const auto& e : cap.sink().events()) {
                    EXPECT_EQ(e.message.find(kExposed), std::string::npos) << e.message;
                }
            } else {
                ASSERT_EQ(warns.size(), 1u);
                EXPECT_EQ(warns[0].level, log::Level::Warn);
            }
            // A kept-alive client connection is open while the server stops.
            RawClient client(c.client_ip, cfg.port);
            ASSERT_TRUE(client.connected());
            // HTTP/1.1 keeps the connection open after the answer unless one side asks to close
            // it. Reading the 404 first proves that the server is already handling this connection
            // and that it is not just waiting in the backlog.
            client.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_NE(client.read_until("\r\n\r\n").find("404"), std::string::npos);
            env.stop(std::move(*started));
            // The stop has to close idle connections itself; the client does nothing to end its
            // side.
            EXPECT_TRUE(client.wait_closed());
        }
    }
}

// ---- start failures ----------------------------------------------------------------------------

TEST(LibTest, PortInUseGivesTheExactBindText) {
    TempDir dir;
    Env env;
    auto cfg = test_config();
    // The test takes the port first and keeps it until the end, so the server's own bind must
    // fail.
    auto holder = listener::bind_listener(make_address("127.0.0.1"), cfg.port);
    ASSERT_TRUE(holder.has_value());
    auto started = env.start(cfg, dir.path());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StartError::Kind::Bind);
    // The system's error text sits in the middle, so this comparison also pins the wording for an
    // address in use.
    EXPECT_EQ(started.error().text, "Port " + std::to_string(cfg.port) +
                                        " auf 127.0.0.1 konnte nicht geöffnet werden: Address "
                                        "already in use (wird er bereits verwendet?)");
}

TEST(LibTest, UdpPortInUseLogsTheMediaErrorAndStartsWithoutMedia) {
    TempDir dir;
    Env env;
    // Both rounds share the folder but pick new ports. The second one shows that the same settings
    // do give a media service once the UDP port is free.
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken);
        log::ScopedCapture cap;
        auto cfg = test_config();
        cfg.media.stun_enabled = true;
        cfg.media.udp_port = free_media_port();
        asio::io_context ioc;
        // The socket stays unopened when the port is not to be taken; closing it later then does
        // nothing.
        asio::ip::udp::socket holder(ioc);
        if (taken) {
            holder.open(asio::ip::udp::v4());
            holder.bind({make_address("127.0.0.1"), cfg.media.udp_port});
        }
        auto started = env.start(cfg, dir.path());
        ASSERT_TRUE(started.has_value()) << started.error().text;
        auto errors = cap.find(kMediaFailed, "kestrum_server");
        EXPECT_EQ(cap.find(kStarted).size(), 1u);
        // A media port in use is not a start failure: the server runs on without media and logs
        // one error with the port and the cause.
        if (taken) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].level, log::Level::Error);
            EXPECT_EQ(field_of(errors[0], "port"), std::to_string(cfg.media.udp_port));
            EXPECT_EQ(field_of(errors[0], "error"), "Address already in use");
            EXPECT_FALSE(started->media.has_value());
        } else {
            EXPECT_TRUE(errors.empty());
            ASSERT_TRUE(started->media.has_value());
            // With STUN on and TURN off the media variant must hold the plain STUN service.
            EXPECT_TRUE(std::holds_alternative<media::StunService>(*started->media));
            // Trying the port from outside shows that the service really holds the socket, not
            // just that an object exists.
            EXPECT_FALSE(udp_free("127.0.0.1", cfg.media.udp_port));
        }
        env.stop(std::move(*started));
        // The test's own socket must be gone before the check, or it would be the one that keeps
        // the port taken.
        holder.close();
        EXPECT_TRUE(udp_free("127.0.0.1", cfg.media.udp_port));
    }
}

// Both members hold the PEM text itself, not file paths, so cases can join or swap them freely.
struct Pem {
    std::string cert;
    std::string key;
};

// Makes a self-signed P-256 certificate and writes its key without a passphrase. The paths go to
// the shell unquoted, so the name must hold no blanks or shell characters.
Pem make_pair(const TempDir& dir, const std::string& name) {
    auto cert = (dir / (name + "-cert.pem")).string();
    auto key = (dir / (name + "-key.pem")).string();
    run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
        " -out " + cert + " -days 2 -subj /CN=localhost 2>/dev/null");
    return {testing::read_file(cert), testing::read_file(key)};
}

TEST(LibTest, FailingStartAfterBindReleasesItsPorts) {
    // The pairs are made in a folder of their own, and only the files a case needs are written
    // into the server's data folder.
    TempDir keys;
    Pem a = make_pair(keys, "a");
    Pem b = make_pair(keys, "b");
    struct Case {
        const char* name;
        // Key b is well-formed but does not belong to the certificate of a, so reading it works
        // and only the match of the two fails. The certificate text used as a key in the last case
        // is valid PEM without a key in it.
        std::string key;     // paired with a's certificate
        std::string detail;  // empty: the TLS layer's own text
    };
    const Case cases[] = {
        {"foreign key", b.key, ""},
        {"two keys", a.key + b.key,
         "The private key file containsed multiple keys (it must only contain one)"},
        {"no key", a.cert, "The private key file contained no keys"},
    };
    TempDir dir;
    Env env;
    auto cfg = test_config();
    // STUN is switched on so that a UDP port is at stake besides the TCP one.
    cfg.media.stun_enabled = true;
    cfg.media.udp_port = free_media_port();
    testing::write_file(dir / "cert.pem", a.cert);
    cfg.tls.cert_path = (dir / "cert.pem").string();
    cfg.tls.key_path = (dir / "key.pem").string();
    const std::string prefix = "TLS-Zertifikat konnte nicht geladen werden: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        // Only the key file changes between the cases; the certificate and both configured paths
        // stay the same.
        testing::write_file(dir / "key.pem", c.key);
        auto started = env.start(cfg, dir.path());
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, StartError::Kind::Tls);
        if (c.detail.empty()) {
            EXPECT_TRUE(started.error().text.starts_with(prefix)) << started.error().text;
            // The wording after the prefix belongs to the TLS layer, so the test asks only that
            // some reason follows.
            EXPECT_GT(started.error().text.size(), prefix.size());
        } else {
            EXPECT_EQ(started.error().text, prefix + c.detail);
        }
        // Nothing of the failed start is left bound, and the start logged nothing about it.
        EXPECT_TRUE(tcp_free("127.0.0.1", cfg.port));
        EXPECT_TRUE(udp_free("127.0.0.1", cfg.media.udp_port));
        EXPECT_TRUE(cap.find(kStarted).empty());
    }
    // A second start on the same ports succeeds.
    cfg.tls.cert_path.clear();
    // With both paths empty the start no longer depends on key.pem, which still holds the wrong
    // content of the last case.
    cfg.tls.key_path.clear();
    auto started = env.start(cfg, dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_TRUE(started->media.has_value());
    env.stop(std::move(*started));
}

TEST(LibTest, TwoValidationFaultsGiveOneTextAndLeaveTheFolderUntouched) {
    TempDir dir;
    Env env;
    auto cfg = test_config();
    cfg.port = 0;
    cfg.log.level = "loud";
    // This folder does not exist yet. A start that prepared its folder before checking the
    // configuration would create it and be caught below.
    auto data = dir / "data";
    auto started = env.start(cfg, data);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StartError::Kind::InvalidConfig);
    // Both faults come in one text, joined by a semicolon, so the operator can mend them in one
    // go.
    EXPECT_EQ(started.error().text,
              "Ungültige Konfiguration: port: darf nicht 0 sein; log.level: erlaubt sind error, "
              "warn, info, debug, trace");
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LibTest, NewerSchemaFailsTheStartAndLeavesTheFile) {
    TempDir dir;
    Env env;
    // Setting the version makes sqlite3 create the file. Seven is one above the highest schema the
    // server supports, and the next line reads it back to prove that the set-up took effect.
    sqlite(dir / "kestrum.db", "PRAGMA user_version = 7;");
    ASSERT_EQ(sqlite(dir / "kestrum.db", "PRAGMA user_version"), "7");
    auto cfg = test_config();
    auto started = env.start(cfg, dir.path());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StartError::Kind::Database);
    EXPECT_EQ(started.error().text,
              "Datenbank konnte nicht geöffnet werden: Datenbank stammt aus einer neueren Version "
              "(Schema 7, unterstützt 6)");
    // Still 7 after the refusal: a start that rewrote the version would damage a database that
    // belongs to a newer server.
    EXPECT_EQ(sqlite(dir / "kestrum.db", "PRAGMA user_version"), "7");
    EXPECT_TRUE(tcp_free("127.0.0.1", cfg.port));
}

TEST(LibTest, TlsOffWarnsAndServesPlainHttp) {
    TempDir dir;
    Env env;
    log::ScopedCapture cap;
    auto cfg = test_config();
    cfg.tls.enabled = false;
    auto started = env.start(cfg, dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().text;
    auto warn = cap.find(
        "TLS ist deaktiviert – nur hinter einem TLS-Reverse-Proxy oder zum Testen verwenden",
        "kestrum_server");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    auto lines = cap.find(kStarted);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field_of(lines[0], "tls"), "false");
    // The log line writes a dash for the missing fingerprint, while the state and the result hold
    // an empty optional.
    EXPECT_EQ(field_of(lines[0], "fingerprint"), "-");
    EXPECT_FALSE(started->fingerprint.has_value());
    EXPECT_FALSE(started->state->fingerprint.has_value());
    // Without TLS no certificate is generated, so its folder is not made either.
    EXPECT_FALSE(fs::exists(dir / "tls"));
    auto [status, body] = curl("http://127.0.0.1:" + std::to_string(cfg.port) + "/api/v1/ws");
    EXPECT_EQ(status, "400");
    EXPECT_EQ(body, kWsRefusal);
    env.stop(std::move(*started));
}

// ---- set-up code -------------------------------------------------------------------------------

TEST(LibTest, SetupCodeFileIsPrivateAndTheCodeNeverLogged) {
    // When setup-code.txt cannot be written (a folder stands there) the failure is logged and
    // no line claims the file.
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        TempDir dir;
        Env env;
        log::ScopedCapture cap;
        auto file = dir / "setup-code.txt";
        // A file cannot take the place of a folder, so publishing the code fails at its final
        // path.
        if (blocked) fs::create_directory(file);
        auto started = env.start(test_config(), dir.path());
        // The start succeeds in both cases. A code that cannot be written is a logged error, and
        // the code is still handed back in the result.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        ASSERT_TRUE(started->setup_code.has_value());
        const std::string code = *started->setup_code;
        if (blocked) {
            EXPECT_TRUE(fs::is_directory(file));
            bool error_logged = false;
            // Two things are checked in one pass: an error must mention the set-up code, and no
            // warning may point to a file that was not written.
            for (const auto& e : cap.sink().events()) {
                if (e.level == log::Level::Error &&
                    e.message.find("Einrichtungscode") != std::string::npos)
                    error_logged = true;
                if (e.level == log::Level::Warn) {
                    EXPECT_EQ(e.message.find(file.string()), std::string::npos) << e.message;
                }
            }
            EXPECT_TRUE(error_logged);
        } else {
            EXPECT_EQ(testing::read_file(file), code + "\n");
            EXPECT_EQ(mode_of(file), 0600u);
        }
        // The name of the temporary file is checked in both cases, so a failed publish has to
        // clean up after itself too.
        EXPECT_FALSE(fs::exists(dir / "setup-code.txt.tmp"));
        env.stop(std::move(*started));
        EXPECT_FALSE(logged_anywhere(cap.sink(), code));
    }
    // Without a code the file goes.
    TempDir dir;
    testing::write_file(dir / "setup-code.txt", "OLDCODE\n");
    // Called directly without a server: an empty optional means there is no open set-up, and an
    // old file must not go on offering its code.
    startup_files::publish_setup_code(dir.path(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "setup-code.txt"));
}

// ---- staged restore ----------------------------------------------------------------------------

// A database file made by a real start and stop of a server, with a marker table.
void make_server_db(Env& env, const fs::path& file, const std::string& marker) {
    // The server runs in a throw-away folder and only the main file is copied out. That is enough
    // because the stop and the closing sqlite3 call leave nothing in the write-ahead log. The
    // marker row later tells which database a server ended up with. A failed ASSERT leaves this
    // helper only, and the calling test goes on.
    TempDir tmp;
    auto started = env.start(test_config(), tmp.path());
    ASSERT_TRUE(started.has_value()) << started.error().text;
    env.stop(std::move(*started));
    auto db = tmp / "kestrum.db";
    sqlite(db, "CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES('" + marker + "');");
    fs::copy_file(db, file, fs::copy_options::overwrite_existing);
}

// Leaves `dir`/kestrum.db with a -wal that holds a committed row the main file lacks, the way
// a server killed without a checkpoint leaves it.
void make_live_db_with_wal(Env& env, const fs::path& dir, const std::string& marker) {
    // The live file is made first, then changed in a second folder, so the open connection does
    // not touch the target folder. That folder is declared outside the inner block and thus goes
    // after the connection has closed.
    make_server_db(env, dir / "kestrum.db", "live");
    TempDir tmp;
    fs::copy_file(dir / "kestrum.db", tmp / "kestrum.db");
    {
        auto c = db::Sql::open_raw(tmp / "kestrum.db", SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(c.has_value());
        // Automatic checkpoints are off, so SQLite does not move the new row into the main file by
        // itself.
        ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                            "INSERT INTO marker VALUES('" +
                            marker + "');")
                        .has_value());
        // Copy while the connection is open: the row lives only in the -wal.
        for (const char* f : {"kestrum.db", "kestrum.db-wal", "kestrum.db-shm"}) {
            // Closing the last connection would checkpoint the log and delete it, so the three
            // files are copied while c is still open.
            fs::copy_file(tmp / f, dir / f, fs::copy_options::overwrite_existing);
        }
    }
    ASSERT_GT(fs::file_size(dir / "kestrum.db-wal"), 0u);
}

TEST(LibTest, RestorePendingWithoutLiveDatabaseBecomesTheDatabase) {
    TempDir tmp;
    Env env;
    // A folder name that needs escaping in a SQLite URI.
    const fs::path dir = tmp / "data dir?#%";
    // In a URI a question mark starts the query, a hash the fragment and a percent sign an escape.
    // Unescaped, the path would end at "data dir".
    fs::create_directory(dir);
    make_server_db(env, dir / "restore-pending.db", "pending");
    // Stale write-ahead files of a database that is gone.
    testing::write_file(dir / "kestrum.db-wal", "stale");
    // SQLite finds these files by name alone, so left in place they would be taken as belonging to
    // the restored database.
    testing::write_file(dir / "kestrum.db-shm", "stale");
    // The capture starts after the helper's own server has come and gone, so only lines of the
    // restoring start are counted.
    log::ScopedCapture cap;
    auto started = env.start(test_config(), dir);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    auto warns = cap.find(kRestored, "kestrum_server::maintenance");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    env.stop(std::move(*started));
    // With no live database there is nothing to set aside, and the pending file has become the
    // database, so neither name may remain.
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        EXPECT_EQ(name.find("before-restore"), std::string::npos) << name;
        EXPECT_FALSE(name.starts_with("restore-pending")) << name;
    }
    EXPECT_EQ(sqlite(dir / "kestrum.db", "SELECT v FROM marker"), "pending");
}

TEST(LibTest, RestoreOverLiveDatabaseSetsItAsideWithItsWal) {
    TempDir dir;
    Env env;
    // The live side has one row in the main file and one only in the -wal. Setting aside the main
    // file alone would lose the second.
    make_live_db_with_wal(env, dir.path(), "only-in-wal");
    make_server_db(env, dir / "restore-pending.db", "pending");
    // 2024-01-02 03:04:05 UTC.
    db::set_clock_for_testing([] { return std::int64_t{1704164645000}; });
    log::ScopedCapture cap;
    auto started = env.start(test_config(), dir.path());
    // The clock setting outlasts the start, so it is put back before the ASSERT, which could leave
    // the test early and let the fixed time reach later tests.
    db::set_clock_for_testing({});
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_EQ(cap.find(kRestored, "kestrum_server::maintenance").size(), 1u);
    env.stop(std::move(*started));

    // The suffix is the fixed clock in UTC: 2024-01-02 03:04:05 becomes 20240102-030405.
    auto aside = dir / "kestrum.db.before-restore-20240102-030405";
    ASSERT_TRUE(fs::exists(aside));
    // SQLite looks for the log under the database name plus "-wal", so both files must get the
    // same new stem. This is checked before sqlite3 opens the copy, because closing it can fold
    // the log in and remove it.
    EXPECT_TRUE(fs::exists(aside.string() + "-wal"));
    // The set-aside copy together with its -wal still holds the committed row.
    EXPECT_EQ(sqlite(aside, "SELECT group_concat(v) FROM marker"), "live,only-in-wal");
    EXPECT_EQ(sqlite(dir / "kestrum.db", "SELECT v FROM marker"), "pending");
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("restore-pending"))
            << e.path().filename();
    }
}

TEST(LibTest, DamagedPendingFileIsRefusedAndTheLiveDatabaseKept) {
    struct Case {
        const char* name;
        bool garbage_header;  // else a valid header with overwritten pages
    };
    for (const Case& c : {Case{"not a database", true}, Case{"broken pages", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Env env;
        make_server_db(env, dir / "kestrum.db", "live");
        auto pending = dir / "restore-pending.db";
        make_server_db(env, pending, "pending");
        std::string bytes = testing::read_file(pending);
        // More than two pages of 4096 bytes, so there is content behind page 1 to overwrite.
        ASSERT_GT(bytes.size(), 8192u);
        // The first 100 bytes are the SQLite file header, so without them the file is no database
        // at all. In the other case page 1 survives with header and schema, and only a check of
        // the content finds the damage. The noise is the low byte of i * 7: 0 at offset 4096, 7 at
        // 4097.
        if (c.garbage_header) {
            bytes.replace(0, 100, std::string(100, 'x'));
        } else {
            // Page 1 stays; everything after it is noise.
            for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        }
        testing::write_file(pending, bytes);
        auto live_before = testing::read_file(dir / "kestrum.db");

        log::ScopedCapture cap;
        auto started = env.start(test_config(), dir.path());
        // A refused restore does not stop the server; it goes on with the live database.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        EXPECT_TRUE(cap.find(kRestored).empty());
        bool error_logged = false;
        for (const auto& e : cap.sink().events()) {
            if (e.level == log::Level::Error && e.target == "kestrum_server::maintenance")
                error_logged = true;
        }
        EXPECT_TRUE(error_logged);
        env.stop(std::move(*started));
        // The refused file stays byte for byte as it was, so the operator can still examine it.
        EXPECT_EQ(testing::read_file(pending), bytes);
        EXPECT_EQ(sqlite(dir / "kestrum.db", "SELECT v FROM marker"), "live");
        // The live database must not have been moved aside before the pending file was checked.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(e.path().filename().string().find("before-restore"), std::string::npos);
        }
        (void)live_before;
    }
}

// ---- restart signal ----------------------------------------------------------------------------

using namespace asio::experimental::awaitable_operators;

// True when the receiver sees a change within `limit`.
asio::awaitable<bool> changes_within(RestartSignal::Receiver& r, std::chrono::milliseconds limit) {
    // The time runs from here, where the timer is built, not from the wait. The receiver is taken
    // by reference and has to outlive the coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // as_tuple turns a cancelled wait into an ordinary result, so the timer does not throw when
    // the change comes first.
    auto timeout = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = r.changed() || std::move(timeout);
    // The operator finishes with the first side that completes and cancels the other. Index 0
    // means that changed() won, and its own value must be true as well.
    auto which = co_await std::move(race);
    co_return which.index() == 0 && std::get<0>(which);
}

TEST(LibTest, RestartSignalSemantics) {
    testing::Runtime rt;
    auto signal = RestartSignal::create();
    EXPECT_FALSE(signal->value());
    // A send without receivers succeeds and changes the value; a later receiver does not see
    // it as a change.
    signal->send(true);
    EXPECT_TRUE(signal->value());
    // Both receivers subscribe after the first send, so they start with the value true but with no
    // change waiting.
    auto first = signal->subscribe(rt.executor());
    auto second = signal->subscribe(rt.executor());
    EXPECT_FALSE(rt.await(changes_within(first, 50ms)));

    // One send wakes every receiver.
    auto wait_both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        // The second receiver is asked only after the first is done. It still gets true, because a
        // change that arrived in between stays marked as unseen for it.
        auto a = co_await changes_within(first, 3000ms);
        auto b = co_await changes_within(second, 3000ms);
        co_return std::pair{a, b};
    };
    auto pending = asio::co_spawn(rt.executor(), wait_both(), asio::use_future);
    // The value was already true, so what counts as a change is the send and not a different
    // value.
    signal->send(true);
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::pair(true, true));
    // Seen once: no second change without a new send.
    EXPECT_FALSE(rt.await(changes_within(first, 50ms)));
    // The value stays readable after the change has been seen.
    EXPECT_TRUE(first.value());
    // Each start makes a new signal that starts false.
    EXPECT_FALSE(RestartSignal::create()->value());
}

TEST(LibTest, LoopbackBindTexts) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},        {"0.0.0.0", false},
        {"::", false},       {"10.0.0.1", false},   {"128.0.0.1", false}, {"localhost", false},
    };
    for (auto [text, local] : cases) EXPECT_EQ(lib::is_loopback_bind(text), local) << text;
}

// ---- the headless program ----------------------------------------------------------------------

// The headless program run on a data folder, its standard output and error in files there.
class Program {
  public:
    // The child gets the data folder as its single argument and writes descriptors 1 and 2 to
    // files that the test can read while it runs. If the spawn fails pid_ stays 0, so callers
    // check spawned() before they signal or wait.
    explicit Program(const fs::path& dir)
        : out_((dir / "stdout.txt").string()), err_((dir / "stderr.txt").string()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // argv needs writable characters, hence the two local strings; they have to last only
        // until posix_spawn returns.
        std::string bin = QUENDRA_SERVER_BINARY;
        std::string data = dir.string();
        char* argv[] = {bin.data(), data.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // A test left early by an ASSERT must not leave the program running. Once the exit has
        // been collected the process id may belong to someone else, so nothing is sent then.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool spawned() const { return pid_ > 0; }
    std::string out() const { return testing::read_file(out_); }
    std::string err() const { return testing::read_file(err_); }

    // Polls until standard output holds `text` or the program ended.
    bool wait_printed(const std::string& text, std::chrono::seconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out().find(text) == std::string::npos) {
            // exit_code(0ms) polls once. It returns an optional, so an exit code of 0 counts as
            // ended too.
            if (std::chrono::steady_clock::now() >= deadline || exit_code(0ms)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The exit code once the program ended within `limit` (-1 for a death by signal).
    std::optional<int> exit_code(std::chrono::milliseconds limit = 10000ms) {
        // The system hands out an exit status once only, so it is kept here and later calls return
        // the stored value.
        if (exited_) return code_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // WNOHANG gives 0 while the program runs. The poll comes before the look at the
            // deadline, so even a limit of 0 tries once.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    // To be used only while the program is spawned and not yet collected: process id 0 would
    // signal the test's own process group.
    void signal(int sig) { ::kill(pid_, sig); }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = 0;
    bool exited_ = false;
    int code_ = 0;
};

TEST(LibTest, HeadlessProgramServesAndStopsOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        auto cfg = test_config();
        // The program reads its settings from this file in the data folder, which is how it gets
        // the free port.
        testing::write_file(dir / "server.toml", config::write_toml(cfg));
        Program program(dir.path());
        ASSERT_TRUE(program.spawned());
        const std::string url = "https://127.0.0.1:" + std::to_string(cfg.port);
        // The ready line is awaited before the request and the signal, so both meet a server that
        // is up.
        ASSERT_TRUE(program.wait_printed("läuft")) << program.out() << program.err();
        const std::string printed = program.out();
        EXPECT_NE(printed.find("läuft: " + url), std::string::npos) << printed;
        EXPECT_NE(printed.find((dir / "setup-code.txt").string()), std::string::npos) << printed;
        EXPECT_NE(printed.find("Fingerabdruck"), std::string::npos) << printed;

        auto [status, body] = curl(url + "/api/v1/ws");
        EXPECT_EQ(status, "400");
        EXPECT_EQ(body, kWsRefusal);

        program.signal(sig);
        // A clean stop is asked for: a death by the signal would give -1, and a program still
        // running after 10 seconds gives an empty optional, which is not equal to 0 either.
        EXPECT_EQ(program.exit_code(), 0);
        // Read after the exit, so the lines of the shutdown are included.
        const std::string logged = program.err();
        EXPECT_NE(logged.find("server stopped"), std::string::npos) << logged;
        EXPECT_NE(logged.find(std::string(kStarted)), std::string::npos) << logged;
        // The set-up code is only in its file, not in what the program printed or logged.
        auto code = testing::read_file(dir / "setup-code.txt");
        // Twelve characters and the newline. The newline is cut off next, because a search with it
        // could miss the code in the middle of a line.
        ASSERT_EQ(code.size(), 13u);
        code.pop_back();
        EXPECT_EQ(printed.find(code), std::string::npos);
        EXPECT_EQ(logged.find(code), std::string::npos);
        EXPECT_TRUE(tcp_free("127.0.0.1", cfg.port));
        auto wal = dir / "kestrum.db-wal";
        EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    }
}

TEST(LibTest, HeadlessProgramReportsAFailedStart) {
    TempDir dir;
    auto cfg = test_config();
    testing::write_file(dir / "server.toml", config::write_toml(cfg));
    // The port is held by the test process, so the program fails in its bind and ends by itself
    // without a signal.
    auto holder = listener::bind_listener(make_address("127.0.0.1"), cfg.port);
    ASSERT_TRUE(holder.has_value());
    Program program(dir.path());
    ASSERT_TRUE(program.spawned());
    EXPECT_EQ(program.exit_code(), 1);
    // The program puts its own words before the start error's text. The comparison stops before
    // the system's error message.
    EXPECT_NE(program.err().find("Server konnte nicht gestartet werden: Port " +
                                 std::to_string(cfg.port) +
                                 " auf 127.0.0.1 konnte nicht geöffnet werden"),
              std::string::npos)
        << program.err();
    // A failed start must not print the ready line, since whoever waits for it would take the
    // server as running.
    EXPECT_EQ(program.out().find("läuft"), std::string::npos);
}

}  // namespace
}  // namespace kestrum
