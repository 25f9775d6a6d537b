#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::net {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Timing Timing::fixed(std::chrono::milliseconds limit) {
    Timing t;
    t.deadline = std::chrono::steady_clock::now() + limit;
    return t;
}

Timing Timing::idle_limit(std::chrono::milliseconds limit) {
    Timing t;
    t.idle = limit;
    return t;
}

bool Timing::expired() const {
    const auto now = std::chrono::steady_clock::now();
    return idle ? now - armed_at >= *idle : now >= deadline;
}

Failure Timing::fail(Failure f) const {
    f.deadline = f.deadline || (f.ec && expired());
    return f;
}

void Timing::arm(beast::tcp_stream& s) const {
    armed_at = std::chrono::steady_clock::now();
    if (idle) {
        s.expires_after(*idle);
    } else {
        s.expires_at(deadline);
    }
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> open_connection(
    const PinnedClient& client, Timing timing, std::string url) {
    auto ex = co_await asio::this_coro::executor;
    auto fail = [&](boost::system::error_code ec) {
        return std::unexpected(timing.fail(Failure::at(Failure::Stage::Send, url, ec)));
    };
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(
        client.host, client.port, tcp::resolver::numeric_service, use_tuple);
    if (rec) co_return fail(rec);

    auto conn = std::make_unique<Connection>();
    if (client.tls) {
        conn->tls.emplace(ex, client.tls_config->context);
    } else {
        conn->plain.emplace(ex);
    }
    auto& lowest = conn->lowest();
    // The connect limit, but never past the request's own deadline.
    const auto connect_by = std::chrono::steady_clock::now() + client.limits.connect;
    const auto expiry = timing.idle || connect_by < timing.deadline ? connect_by : timing.deadline;
    lowest.expires_at(expiry);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec) {
        Failure f = Failure::at(Failure::Stage::Send, url, cec);
        f.deadline = std::chrono::steady_clock::now() >= expiry;
        co_return std::unexpected(std::move(f));
    }

    if (conn->tls) {
        if (!prepare_connection(conn->tls->native_handle(), client.host, &conn->verdict)) {
            co_return fail(asio::error::invalid_argument);
        }
        timing.arm(lowest);
        auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hec) {
            auto f = fail(hec);
            f.error().verdict = conn->verdict;
            co_return f;
        }
        forget_verdict(conn->tls->native_handle());
    }
    co_return conn;
}

}  // namespace kestrum::net
