// The real-server fixture for black-box tests: start_server on 127.0.0.1 with TLS in a temp
// folder, users and sessions written straight into its database, and clients that talk to it
// as the world does: a Beast WebSocket client over TLS whose every wait has a time limit, a
// blocking HTTPS client, curl and the sqlite3 shell.
//
//   TestServer server;                           // or TestServer server(adjust_config)
//   auto alice = server.add_user("alice");       // {id, name, token}; access cache reloaded
//   WsClient c(server.port());
//   ASSERT_TRUE(c.connect().upgraded);
//   auto hello = c.auth(alice.token);            // the answer to "auth"
//   c.send(R"({"id":2,"op":"ping"})");
//   auto answer = c.receive_json();
//   auto reply = https_request(server.port(), verb::get, "/api/v1/info");
//   auto got = server.curl("'" + server.url("/") + "'");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "net_helpers.hpp"
#include "server.hpp"
#include "storage/auth.hpp"
#include "store_fixture.hpp"
#include "test_util.hpp"

namespace kestrum::testing {

namespace ws_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
}  // namespace ws_client_detail

struct TestUser {
    std::int64_t id = 0;
    std::string name;
    std::string token;  // a live session of the user
};

// The session time limits of the test server: real auth and idle limits, a short writer wait
// so that ended sessions unregister quickly.
inline SessionTimings fast_timings() {
    SessionTimings t;
    t.writer_wait = std::chrono::milliseconds(100);
    return t;
}

// What one curl call gave: status, header block (as sent) and body.
struct CurlResult {
    int status = 0;
    std::string headers;
    std::string body;
};

class TestServer {
  public:
    // `adjust` may change the configuration before the start (limits, for instance); the port
    // is chosen afterwards.
    explicit TestServer(std::function<void(config::Config&)> adjust = {},
                        SessionTimings timings = fast_timings())
        : pool_(4), adjust_(std::move(adjust)), timings_(timings) {
        start();
    }
    ~TestServer() {
        try {
            stop();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "shutdown: " << e.what();
        }
        pool_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The orderly shutdown (close 1012 to every client, database closed); once.
    void stop() {
        if (!server_) return;
        auto running = std::move(*server_);
        server_.reset();
        state_after_stop_ = running.state;
        rt_.await(shutdown(std::move(running)), std::chrono::seconds(15));
    }

    // Starts the server on its folder (again, after stop()), on a port free a moment ago.
    void start() {
        for (int attempt = 0;; ++attempt) {
            auto cfg = config::default_config();
            cfg.bind = "127.0.0.1";
            cfg.media.stun_enabled = false;
            cfg.media.turn_enabled = false;
            if (adjust_) adjust_(cfg);
            // The configuration refuses port 0: take one that was free a moment ago and try
            // again when another process took it meanwhile.
            port_ = free_loopback_port();
            cfg.port = port_;
            auto started =
                rt_.await(start_server(cfg, dir_.path(),
                                       kestrum::Runtime{rt_.executor(), pool_.get_executor()}),
                          std::chrono::seconds(30));
            if (started) {
                server_ = std::move(*started);
                break;
            }
            if (started.error().kind != StartError::Kind::Bind || attempt == 4) {
                throw std::runtime_error("start failed: " + started.error().text);
            }
        }
        server_->state->session_timings = timings_;
    }
    // The orderly shutdown, then a new start on the same folder.
    void restart() {
        stop();
        drop_state();
        start();
    }

    // After stop(): lets go of the stopped server's state (tests that watch it end).
    void drop_state() { state_after_stop_.reset(); }

    bool ok() const { return server_.has_value(); }
    const RunningServer& running() const { return *server_; }
    ServerState& state() { return server_ ? *server_->state : *state_after_stop_; }
    std::shared_ptr<ServerState> state_ptr() {
        return server_ ? server_->state : state_after_stop_;
    }
    unsigned short port() const { return port_; }
    // Connections the HTTP server still holds (an upgraded one until its session has ended).
    std::size_t http_connections() const {
        return server_ ? server_->http_handle->connection_count() : 0;
    }
    testing::Runtime& runtime() { return rt_; }

    // The data folder and what lies in it.
    const TempDir& dir() const { return dir_; }
    const std::filesystem::path& data() const { return dir_.path(); }
    std::filesystem::path db_file() const { return dir_ / "kestrum.db"; }
    std::filesystem::path uploads() const { return dir_ / "uploads"; }
    std::filesystem::path avatars() const { return uploads() / "avatars"; }
    // A folder beside the data folder for request bodies and curl's output.
    const TempDir& work() const { return work_; }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Runs `f(Sql&)` on the server's database connection (under its mutex).
    template <class F>
    auto with_db(F&& f) {
        return state().db.with_connection([&](db::Sql& c) { return f(c); });
    }
    // One SQL text through the sqlite3 shell on the server's file (rows as "a|b" lines).
    std::string sql(const std::string& query) const { return sqlite_shell(db_file(), query); }
    // The first column of the first row: -1 when there is no row, -2 when it is NULL.
    std::int64_t scalar(const std::string& query) {
        auto r = with_db([&](db::Sql& c) -> Result<std::int64_t> {
            auto row = TRY(c.query_row(query));
            if (!row) return std::int64_t{-1};
            if (row->is_null(0)) return std::int64_t{-2};
            return TRY(row->int64(0));
        });
        if (!r) throw std::runtime_error("scalar failed: " + r.error().message);
        return *r;
    }

    // A user (default: active, member role) with one live session; the access cache is
    // reloaded.
    TestUser add_user(const NewUser& user) {
        auto id = with_db([&](db::Sql& c) { return insert_user(c, user); });
        if (!id) throw std::runtime_error("add_user failed: " + id.error().message);
        reload_access();
        return {*id, user.name, add_session(*id)};
    }
    TestUser add_user(const std::string& name, const std::string& status = "active",
                      std::int64_t role = kMemberRole) {
        return add_user({.name = name, .role = role, .status = status});
    }
    // Rebuilds the server's access cache after direct changes of users, roles or channels.
    void reload_access() {
        auto r = rt_.await(lib::reload_access_cache(state()));
        if (!r) throw std::runtime_error("access reload failed: " + r.error().message);
    }
    // A new session of the user; returns its token.
    std::string add_session(std::int64_t user_id) {
        auto token = auth::new_session_token();
        auto hash = auth::hash_token(token);
        auto r = with_db(
            [&](db::Sql& c) { return auth::insert_session(c, user_id, hash, "test device"); });
        if (!r) throw std::runtime_error("add_session failed: " + r.error().message);
        return token;
    }
    // Changes the server settings as an administrator would.
    void set_settings(const std::function<void(ServerSettings&)>& edit) {
        auto r = rt_.await(lib::update_settings(state(), edit));
        if (!r) throw std::runtime_error("settings update failed: " + r.error().message);
    }

    // One curl request over HTTPS (certificate not checked); `args` go in as they are (quote
    // them for the shell).
    CurlResult curl(const std::string& args) {
        auto hdr = (work_ / "curl-headers").string();
        auto body = (work_ / "curl-body").string();
        std::remove(hdr.c_str());
        std::remove(body.c_str());
        auto code = run_command("curl -k -s --max-time 20 -D " + hdr + " -o " + body +
                                " -w '%{http_code}' " + args);
        CurlResult out;
        out.status = std::atoi(code.c_str());
        std::error_code ec;
        if (std::filesystem::exists(hdr, ec)) out.headers = read_file(hdr);
        if (std::filesystem::exists(body, ec)) out.body = read_file(body);
        return out;
    }

  private:
    TempDir dir_;
    TempDir work_;
    boost::asio::thread_pool pool_;
    testing::Runtime rt_;
    std::optional<RunningServer> server_;
    std::shared_ptr<ServerState> state_after_stop_;
    unsigned short port_ = 0;
    std::function<void(config::Config&)> adjust_;
    SessionTimings timings_;
};

// A WebSocket client over TLS (certificate not verified). Single-threaded: its own
// io_context runs only inside its calls, so a client that is not called reads nothing.
class WsClient {
  public:
    struct Handshake {
        bool upgraded = false;
        int status = 0;    // HTTP status of the answer (101 when upgraded)
        std::string body;  // refusal body
        boost::system::error_code ec;
    };
    struct Received {
        enum class Kind { Text, Binary, Closed, Error, Timeout };
        Kind kind = Kind::Timeout;
        std::string text;
        std::uint16_t close_code = 0;  // Closed: the server's close frame
        std::string close_reason;
        boost::system::error_code ec;  // Error
    };

    explicit WsClient(unsigned short port, std::string host = "127.0.0.1")
        : d_(std::make_unique<Data>()) {
        d_->port_ = port;
        d_->host_ = std::move(host);
        d_->ssl_.set_verify_mode(ws_client_detail::asio::ssl::verify_none);
        d_->ws_.emplace(d_->ioc_, d_->ssl_);
    }
    WsClient(WsClient&&) noexcept = default;
    WsClient& operator=(WsClient&&) noexcept = default;

    // TCP connect, TLS handshake and WebSocket upgrade of `target`.
    Handshake connect(const std::string& target = "/api/v1/ws") {
        namespace asio = ws_client_detail::asio;
        namespace beast = ws_client_detail::beast;
        Handshake out;
        auto& tcp = beast::get_lowest_layer(*d_->ws_);
        bool done = false;
        tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(d_->host_), d_->port_),
                          [&](boost::system::error_code ec) {
                              out.ec = ec;
                              done = true;
                          });
        if (!run_until([&] { return done; }) || out.ec) return out;
        done = false;
        d_->ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              [&](boost::system::error_code ec) {
                                                  out.ec = ec;
                                                  done = true;
                                              });
        if (!run_until([&] { return done; }) || out.ec) return out;
        done = false;
        d_->ws_->async_handshake(d_->res_, d_->host_, target, [&](boost::system::error_code ec) {
            out.ec = ec;
            done = true;
        });
        if (!run_until([&] { return done; })) return out;
        out.status = static_cast<int>(d_->res_.result_int());
        out.body = d_->res_.body();
        out.upgraded = !out.ec;
        d_->open_ = out.upgraded;
        return out;
    }

    void send(const std::string& text) { write(text, true); }
    void send_binary(const std::string& data) { write(data, false); }
    // One text message written as `pieces` frames.
    void send_fragmented(const std::string& text, std::size_t pieces) {
        d_->ws_->text(true);
        std::size_t step = (text.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < text.size(); at += step) {
            auto n = std::min(step, text.size() - at);
            bool done = false;
            d_->ws_->async_write_some(at + n == text.size(),
                                      ws_client_detail::asio::buffer(text.data() + at, n),
                                      [&](boost::system::error_code, std::size_t) { done = true; });
            run_until([&] { return done; });
        }
    }
    // The client's own close (1000) with the close handshake.
    void close() {
        bool done = false;
        d_->ws_->async_close(ws_client_detail::websocket::close_code::normal,
                             [&](boost::system::error_code) { done = true; });
        run_until([&] { return done; });
        d_->open_ = false;
    }
    void ping() {
        bool done = false;
        d_->ws_->async_ping({}, [&](boost::system::error_code) { done = true; });
        run_until([&] { return done; });
    }
    void send_json(const nlohmann::json& j) { send(j.dump()); }
    // Frames (opcode, final, payload) written as the client's masked frames in one TLS write,
    // so that the server receives them together.
    struct RawFrame {
        std::uint8_t opcode = 1;
        bool fin = true;
        std::string payload;
    };
    void send_together(const std::vector<RawFrame>& frames) {
        std::string out;
        for (const auto& f : frames) {
            const std::size_t n = f.payload.size();
            out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.opcode));
            if (n < 126) {
                out.push_back(static_cast<char>(0x80 | n));
            } else {
                out.push_back(static_cast<char>(0x80 | 126));
                out.push_back(static_cast<char>((n >> 8) & 0xFF));
                out.push_back(static_cast<char>(n & 0xFF));
            }
            const char key[4] = {0x11, 0x22, 0x33, 0x44};
            out.append(key, 4);
            for (std::size_t i = 0; i < n; ++i) out.push_back(f.payload[i] ^ key[i % 4]);
        }
        bool done = false;
        ws_client_detail::asio::async_write(
            d_->ws_->next_layer(), ws_client_detail::asio::buffer(out),
            [&](boost::system::error_code, std::size_t) { done = true; });
        run_until([&] { return done; });
    }

    // The next inbound message, close or failure; Timeout when nothing came within `limit`
    // (the read stays pending, so the client remains usable).
    Received receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (d_->inbox_.empty()) {
            start_read();
            run_until([&] { return !d_->inbox_.empty(); }, limit);
        }
        if (d_->inbox_.empty()) return {};
        auto r = std::move(d_->inbox_.front());
        d_->inbox_.pop_front();
        return r;
    }
    // The next text message as JSON; a non-text outcome fails the test (null is returned).
    nlohmann::json receive_json(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto r = receive(limit);
        EXPECT_EQ(r.kind, Received::Kind::Text)
            << "close " << r.close_code << " " << r.close_reason << " / " << r.ec.message();
        if (r.kind != Received::Kind::Text) return nullptr;
        return nlohmann::json::parse(r.text, nullptr, false);
    }
    // The next message that is not an event (a text with an "ev" key); events on the way are
    // kept in `events` when given. Timeout when none came within `limit`.
    Received receive_skipping_events(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                     std::vector<nlohmann::json>* events = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto r = receive_before(deadline);
            if (r.kind == Received::Kind::Text) {
                auto j = nlohmann::json::parse(r.text, nullptr, false);
                if (j.is_object() && j.contains("ev")) {
                    if (events) events->push_back(std::move(j));
                    continue;
                }
            }
            return r;
        }
    }
    // The next answer (events skipped) as JSON; a non-text outcome fails the test.
    nlohmann::json receive_answer(std::vector<nlohmann::json>* events = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto r = receive_skipping_events(limit, events);
        EXPECT_EQ(r.kind, Received::Kind::Text)
            << "close " << r.close_code << " " << r.close_reason << " / " << r.ec.message();
        if (r.kind != Received::Kind::Text) return nullptr;
        return nlohmann::json::parse(r.text, nullptr, false);
    }
    // Sends "auth" with the token (object form) and returns the answer.
    nlohmann::json auth(const std::string& token, std::uint64_t id = 1) {
        send_json({{"id", id}, {"op", "auth"}, {"d", {{"token", token}}}});
        return receive_answer();
    }
    // Waits until the server ends the connection: the close frame or the failure.
    Received wait_end(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto r = receive_before(deadline);
            if (r.kind != Received::Kind::Text && r.kind != Received::Kind::Binary) return r;
        }
    }
    bool open() const { return d_->open_; }
    // Counts into `*count` every TLS record of application data the client reads from now on.
    void count_received_records(std::size_t* count) {
        SSL* ssl = d_->ws_->next_layer().native_handle();
        SSL_set_msg_callback_arg(ssl, count);
        SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf,
                                     size_t len, SSL*, void* arg) {
            const auto* header = static_cast<const unsigned char*>(buf);
            if (!write_p && content_type == SSL3_RT_HEADER && len >= 1 &&
                header[0] == SSL3_RT_APPLICATION_DATA) {
                ++*static_cast<std::size_t*>(arg);
            }
        });
    }
    // The TCP socket (socket options, for instance).
    ws_client_detail::asio::ip::tcp::socket& socket() {
        return ws_client_detail::beast::get_lowest_layer(*d_->ws_).socket();
    }

  private:
    // The next message that comes before `deadline`; Timeout once it has passed.
    Received receive_before(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        return receive(left);
    }
    template <class Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            d_->ioc_.restart();
            d_->ioc_.run_one_for(deadline - now);
        }
        return true;
    }
    void write(const std::string& data, bool text) {
        d_->ws_->text(text);
        bool done = false;
        d_->ws_->async_write(ws_client_detail::asio::buffer(data),
                             [&](boost::system::error_code, std::size_t) { done = true; });
        run_until([&] { return done; });
    }
    void start_read() {
        if (d_->reading_ || !d_->open_) return;
        d_->reading_ = true;
        d_->ws_->async_read(d_->buf_, [d = d_.get()](boost::system::error_code ec, std::size_t) {
            namespace websocket = ws_client_detail::websocket;
            d->reading_ = false;
            Received r;
            if (!ec) {
                r.kind = d->ws_->got_text() ? Received::Kind::Text : Received::Kind::Binary;
                r.text = ws_client_detail::beast::buffers_to_string(d->buf_.data());
                d->buf_.consume(d->buf_.size());
            } else if (ec == websocket::error::closed) {
                r.kind = Received::Kind::Closed;
                r.close_code = static_cast<std::uint16_t>(d->ws_->reason().code);
                r.close_reason = std::string(d->ws_->reason().reason.c_str());
                d->open_ = false;
            } else {
                r.kind = Received::Kind::Error;
                r.ec = ec;
                d->open_ = false;
            }
            d->inbox_.push_back(std::move(r));
        });
    }

    using Stream = ws_client_detail::websocket::stream<
        ws_client_detail::beast::ssl_stream<ws_client_detail::beast::tcp_stream>>;

    struct Data {
        unsigned short port_ = 0;
        std::string host_;
        ws_client_detail::asio::io_context ioc_;
        ws_client_detail::asio::ssl::context ssl_{ws_client_detail::asio::ssl::context::tls_client};
        std::optional<Stream> ws_;
        ws_client_detail::websocket::response_type res_;
        ws_client_detail::beast::flat_buffer buf_;
        bool reading_ = false;
        bool open_ = false;
        std::deque<Received> inbox_;
    };
    std::unique_ptr<Data> d_;
};

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// One request on a new TLS connection (certificate not checked). Header values go out as
// given, byte for byte.
inline HttpReply https_request(
    unsigned short port, boost::beast::http::verb method, const std::string& target,
    const std::string& body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), port});
    s.handshake(asio::ssl::stream_base::client);
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    if (!body.empty() || method == bhttp::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    if (method == bhttp::verb::head) parser.skip(true);
    bhttp::read(s, buf, parser);
    auto res = parser.release();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.headers.emplace(std::move(name), std::string(f.value()));
    }
    out.body = res.body();
    beast::error_code ec;
    beast::get_lowest_layer(s).close();
    return out;
}

// Every file name in a folder (not recursive).
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A client connected and authenticated with the token; `hello` receives the hello ("d" of the
// answer to "auth").
inline WsClient authed(TestServer& server, const std::string& token,
                       nlohmann::json* hello = nullptr) {
    WsClient c(server.port());
    auto hs = c.connect();
    EXPECT_TRUE(hs.upgraded) << hs.status << " " << hs.ec.message();
    auto answer = c.auth(token);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (hello) *hello = answer["d"];
    return c;
}
inline WsClient authed(TestServer& server, const TestUser& user, nlohmann::json* hello = nullptr) {
    return authed(server, user.token, hello);
}

// Polls `pred` every few milliseconds for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrum::testing
