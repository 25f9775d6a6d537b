// A real server for black-box tests: start_server on 127.0.0.1 with TLS in a temp folder,
// users and sessions written straight into its database, and a Beast WebSocket client over TLS
// whose every wait has a time limit.
//
//   TestServer server;                           // or TestServer server(adjust_config)
//   auto alice = server.add_user("alice");       // {id, name, token}; access cache reloaded
//   WsClient c(server.port());
//   ASSERT_TRUE(c.connect().upgraded);
//   auto hello = c.auth(alice.token);            // the answer to "auth"
//   c.send(R"({"id":2,"op":"ping"})");
//   auto answer = c.receive_json();
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config.hpp"
#include "net_helpers.hpp"
#include "server.hpp"
#include "storage/auth.hpp"
#include "test_util.hpp"
#include "transport/listener.hpp"

namespace kestrum::testing {

namespace ws_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
}  // namespace ws_client_detail

// Seeded role ids of a new database.
inline constexpr std::int64_t kSeedMemberRole = 3;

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

class TestServer {
  public:
    // `adjust` may change the configuration before the start (limits, for instance).
    explicit TestServer(std::function<void(config::Config&)> adjust = {},
                        SessionTimings timings = fast_timings())
        : pool_(2) {
        for (int attempt = 0;; ++attempt) {
            auto cfg = config::default_config();
            cfg.bind = "127.0.0.1";
            cfg.port = free_port();
            cfg.media.stun_enabled = false;
            cfg.media.turn_enabled = false;
            if (adjust) adjust(cfg);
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
        server_->state->session_timings = timings;
    }
    ~TestServer() {
        try {
            stop();
        } catch (...) {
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

    // After stop(): lets go of the stopped server's state (tests that watch it end).
    void drop_state() { state_after_stop_.reset(); }

    ServerState& state() { return server_ ? *server_->state : *state_after_stop_; }
    std::shared_ptr<ServerState> state_ptr() {
        return server_ ? server_->state : state_after_stop_;
    }
    unsigned short port() const { return port_; }
    // Connections the HTTP server still holds (an upgraded one until its session has ended).
    std::size_t http_connections() const {
        return server_ ? server_->http_handle->connection_count() : 0;
    }
    const TempDir& dir() const { return dir_; }
    testing::Runtime& runtime() { return rt_; }

    // Runs `f(Sql&)` on the server's database connection (under its mutex).
    template <class F>
    auto with_db(F&& f) {
        return state().db.with_connection([&](db::Sql& c) { return f(c); });
    }

    // An active user (default member role) with one live session.
    TestUser add_user(const std::string& name, const std::string& status = "active",
                      std::int64_t role = kSeedMemberRole) {
        auto id = with_db([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute(
                "INSERT INTO users (username, password_hash, status, created_at) VALUES (?1, "
                "'hash-' || ?1, ?2, 1)",
                name, status));
            auto uid = c.last_insert_rowid();
            if (role) {
                TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", uid,
                              role));
            }
            return uid;
        });
        if (!id) throw std::runtime_error("add_user failed: " + id.error().message);
        reload_access();
        return {*id, name, add_session(*id)};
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

  private:
    unsigned short free_port() {
        auto l = listener::bind_listener(boost::asio::ip::make_address("127.0.0.1"), 0);
        if (!l) throw std::runtime_error("no free port");
        auto ep = l->local_endpoint();
        if (!ep) throw std::runtime_error("no free port");
        port_ = ep->port();
        return port_;
    }

    TempDir dir_;
    boost::asio::thread_pool pool_;
    testing::Runtime rt_;
    std::optional<RunningServer> server_;
    std::shared_ptr<ServerState> state_after_stop_;
    unsigned short port_ = 0;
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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            auto r = receive(left);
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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            auto r = receive(left);
            if (r.kind != Received::Kind::Text && r.kind != Received::Kind::Binary) return r;
        }
    }
    bool open() const { return d_->open_; }
    // The TCP socket (socket options, for instance).
    ws_client_detail::asio::ip::tcp::socket& socket() {
        return ws_client_detail::beast::get_lowest_layer(*d_->ws_).socket();
    }

  private:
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
