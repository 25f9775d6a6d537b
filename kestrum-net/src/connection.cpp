#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::net {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Timing Timing::fixed(std::chrono::milliseconds limit) {
    return Timing{std::chrono::steady_clock::now() + limit, std::nullopt};
}

Timing Timing::idle_limit(std::chrono::milliseconds limit) {
    return Timing{{}, limit};
}

void Timing::arm(beast::tcp_stream& s) const {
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
        Failure f;
        f.stage = Failure::Stage::Send;
        f.url = url;
        f.ec = ec;
        return std::unexpected(std::move(f));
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
    lowest.expires_at(timing.idle || connect_by < timing.deadline ? connect_by : timing.deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec) co_return fail(cec);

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
