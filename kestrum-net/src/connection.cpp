#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>
#include <vector>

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
    // Counted from now until the first arm: a failure before it is not an idle timeout.
    t.armed_at = std::chrono::steady_clock::now();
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

namespace {

using Endpoints = std::vector<tcp::endpoint>;
using Resolved = std::pair<boost::system::error_code, Endpoints>;

// One name lookup and its time limit, both on one strand. The system's lookup cannot be
// stopped once it runs: past the limit it is left to finish on its own, and nobody waits.
struct Lookup {
    explicit Lookup(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)), resolver(strand), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::optional<Resolved> result;
};

// Runs on the lookup's strand, as does the resolver's handler.
asio::awaitable<Resolved> wait_lookup(std::shared_ptr<Lookup> l, std::string host, std::string port,
                                      std::chrono::steady_clock::time_point by) {
    l->timer.expires_at(by);
    l->resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                              [l](boost::system::error_code ec, tcp::resolver::results_type r) {
                                  l->result = Resolved{ec, Endpoints(r.begin(), r.end())};
                                  l->timer.cancel();
                              });
    co_await l->timer.async_wait(use_tuple);
    if (!l->result) co_return Resolved{asio::error::timed_out, {}};
    co_return std::move(*l->result);
}

// The endpoints of host:port by `by`. An IP literal needs no lookup, so it never queues behind
// a slow lookup of another name on the runtime's resolver thread.
asio::awaitable<Resolved> resolve_by(asio::any_io_executor ex, const std::string& host,
                                     const std::string& port,
                                     std::chrono::steady_clock::time_point by) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    unsigned number = 0;
    const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!ec && perr == std::errc() && end == port.data() + port.size() && number <= 65535) {
        co_return Resolved{{}, Endpoints{tcp::endpoint(ip, static_cast<unsigned short>(number))}};
    }
    auto l = std::make_shared<Lookup>(ex);
    auto strand = l->strand;
    // Formed apart from the co_await (g++ 12 destroys a co_await expression's temporaries twice).
    auto lookup = asio::co_spawn(strand, wait_lookup(std::move(l), host, port, by), use_tuple);
    auto [ex_ptr, resolved] = co_await std::move(lookup);
    if (ex_ptr) co_return Resolved{asio::error::operation_aborted, {}};
    co_return std::move(resolved);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> open_connection(
    const PinnedClient& client, Timing timing, std::string url) {
    auto ex = co_await asio::this_coro::executor;
    auto fail = [&](boost::system::error_code ec) {
        return std::unexpected(timing.fail(Failure::at(Failure::Stage::Send, url, ec)));
    };
    // The connect limit covers the name lookup, the TCP connect and the TLS handshake, but
    // never runs past the request's own deadline.
    const auto connect_by = std::chrono::steady_clock::now() + client.limits.connect;
    const auto expiry = timing.idle || connect_by < timing.deadline ? connect_by : timing.deadline;
    auto resolving = resolve_by(ex, client.host, client.port, expiry);
    auto [rec, endpoints] = co_await std::move(resolving);
    if (rec) {
        Failure f = Failure::at(Failure::Stage::Send, url, rec);
        f.deadline = rec == asio::error::timed_out;
        co_return std::unexpected(std::move(f));
    }

    auto conn = std::make_unique<Connection>();
    if (client.tls) {
        conn->tls.emplace(ex, client.tls_config->context);
    } else {
        conn->plain.emplace(ex);
    }
    auto& lowest = conn->lowest();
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
        lowest.expires_at(expiry);
        auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hec) {
            Failure f = Failure::at(Failure::Stage::Send, url, hec);
            f.deadline = std::chrono::steady_clock::now() >= expiry;
            f.verdict = conn->verdict;
            co_return std::unexpected(std::move(f));
        }
        forget_verdict(conn->tls->native_handle());
    }
    co_return conn;
}

}  // namespace kestrum::net
