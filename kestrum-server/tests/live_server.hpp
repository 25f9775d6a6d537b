// A real server for integration tests: started with start_server in a temp folder on
// 127.0.0.1 with TLS, plus a blocking HTTPS client and a curl wrapper to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "net_helpers.hpp"
#include "server.hpp"
#include "test_util.hpp"

namespace kestrum::testing {

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short free_loopback_port() {
    // Port 0 lets the kernel choose. The acceptor closes on return, so another process can take
    // the port before the caller binds it; LiveServer retries for that case.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(0)});
    return a.local_endpoint().port();
}

// Owns what a running server needs. Members are destroyed in reverse order of declaration,
// running_ first and dir_ last, so the temp folder outlives the runtime and the pool that work in
// it. Keep that order when adding members.
class LiveServer {
  public:
    // `tweak` adjusts the configuration before the start (the port is chosen afterwards).
    explicit LiveServer(std::function<void(config::Config&)> tweak = {}) : pool_(4) {
        // Only a Bind error leads to another attempt, with a newly picked port. Other errors
        // record a test failure and end the constructor. After five Bind errors running_ stays
        // empty with no failure recorded, so ok() is what tells a test whether there is a server.
        for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
            config::Config cfg = config::default_config();
            cfg.bind = "127.0.0.1";
            cfg.media.stun_enabled = false;
            cfg.media.turn_enabled = false;
            // Runs once per attempt, on a fresh configuration, so it may be called up to five
            // times. It can override the settings above, but a port it sets is replaced on the
            // next line.
            if (tweak) tweak(cfg);
            cfg.port = free_loopback_port();
            kestrum::Runtime rt{runtime_.executor(), pool_.executor()};
            auto started =
                runtime_.await(start_server(cfg, dir_.path(), rt), std::chrono::seconds(20));
            if (started) {
                running_ = std::move(*started);
            } else if (started.error().kind != StartError::Kind::Bind) {
                ADD_FAILURE() << "start failed: " << started.error().text;
                return;
            }
        }
    }
    ~LiveServer() {
        // The shutdown is awaited while the runtime and the pool are both still running. Only
        // afterwards does join wait for the work left on the pool.
        if (running_) runtime_.await(shutdown(std::move(*running_)), std::chrono::seconds(10));
        pool_.join();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    bool ok() const { return running_.has_value(); }
    // Dereferences running_, as state(), running() and url() do, so ok() has to be true first.
    unsigned short port() const { return running_->local_addr.port(); }
    ServerState& state() { return *running_->state; }
    const RunningServer& running() const { return *running_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path db_file() const { return dir_.path() / "kestrum.db"; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }
    Runtime& runtime() { return runtime_; }

    // One SQL text through the sqlite3 shell on the server's file (rows as "a|b" lines).
    std::string sql(const std::string& query) const {
        // The query sits inside double quotes on a shell line, so SQL strings in it take single
        // quotes, as in name = 'anna'.
        return run_command("sqlite3 -batch '" + db_file().string() + "' \"" + query + "\"");
    }

  private:
    TempDir dir_;
    Runtime runtime_;
    boost::asio::thread_pool pool_;
    std::optional<RunningServer> running_;
};

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;

    // The lookup is exact, so name has to be lower case. For a repeated header one of its values
    // is returned; the map holds them all. An empty string can mean a missing or an empty header,
    // which has() tells apart.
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
    // insert adds a field where set would replace it, so a name given twice is sent twice and a
    // Host from the caller goes out beside the default one.
    for (const auto& [k, v] : headers) req.insert(k, v);
    // An empty POST goes through prepare_payload too, which gives it a Content-Length of 0. Other
    // methods without a body get no such header.
    if (!body.empty() || method == bhttp::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit for a response body is lower than this; a body above 16 MiB makes the
    // read throw.
    parser.body_limit(16 * 1024 * 1024);
    // A HEAD reply may announce a Content-Length but carries no body. Without skip the read would
    // wait for bytes that never come.
    if (method == bhttp::verb::head) parser.skip(true);
    bhttp::read(s, buf, parser);
    auto res = parser.release();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string name(f.name_string());
        // tolower is undefined for negative values, hence the step through unsigned char.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.headers.emplace(std::move(name), std::string(f.value()));
    }
    out.body = res.body();
    beast::error_code ec;
    beast::get_lowest_layer(s).close();
    return out;
}

}  // namespace kestrum::testing
