/*
 * Forwards connections from a relay server to a local address. TunnelClient::connect opens the
 * control connection and exchanges the hello, then serve reads announcements and starts one
 * detached forward coroutine for each, which joins two new sockets with a pair of pumps. These
 * coroutines share a Forwarded with the client, which counts them and can close their sockets;
 * closing is how they are made to end. Waits for the network go through within, apart from sends
 * and the pumped bytes, which have no time limit.
 */
#include "reach/relay_client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

namespace quendra::reach {

using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxFrame = 256;

// The sockets of one tunnel's forwarded connections, closed together when the tunnel ends,
// and how many connections are being forwarded.
struct Forwarded {
    std::mutex mu;
    bool closed = false;
    std::size_t active = 0;
    // Weak, because the forwarding coroutines own their sockets; the list exists only to close
    // them early.
    std::vector<std::weak_ptr<tcp::socket>> sockets;

    // Counts one more forwarded connection; false at the limit or after the end.
    bool begin() {
        // Limit and count are handled under one lock, so two callers cannot both take the last
        // place. Each true result must be matched by one done().
        std::lock_guard lock(mu);
        if (closed || active >= kMaxForwarded) return false;
        ++active;
        return true;
    }
    void done() {
        std::lock_guard lock(mu);
        --active;
    }

    // False when the tunnel has already ended (the socket is closed at once).
    bool add(const std::shared_ptr<tcp::socket>& s) {
        // The same lock covers close_all, so a socket is either in the list when that runs or sees
        // `closed` here; none slips through between the two.
        std::lock_guard lock(mu);
        if (closed) {
            boost::system::error_code ec;
            s->close(ec);
            return false;
        }
        // Drops entries of finished connections, so the list does not grow with every connection a
        // long tunnel has carried.
        std::erase_if(sockets, [](auto& w) { return w.expired(); });
        sockets.push_back(s);
        return true;
    }
    void close_all() {
        std::lock_guard lock(mu);
        closed = true;
        for (auto& w : sockets)
            if (auto s = w.lock()) {
                boost::system::error_code ec;
                s->close(ec);
            }
        sockets.clear();
    }
};

// One NUL-terminated message on a stream, with what was read past it kept for the next.
struct Framed {
    explicit Framed(std::shared_ptr<tcp::socket> s) : sock(std::move(s)) {}
    std::shared_ptr<tcp::socket> sock;
    // Must outlive a single recv: one read may bring the end of one message and the start of the
    // next.
    std::string pending;

    asio::awaitable<boost::system::error_code> send(const Json& msg) {
        // Held in the coroutine's frame until the write completes, as the buffer only refers to
        // it. {"Hello":0} goes out as 11 characters and the NUL, 12 bytes.
        auto text = msg.dump();
        text.push_back('\0');
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(text),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    // A message; none at a clean end of the stream; an error text otherwise.
    asio::awaitable<std::expected<std::optional<Json>, std::string>> recv() {
        // The extra byte leaves room for the NUL after a text of 256 bytes. A buffer that is full
        // without a NUL ends the read with not_found.
        auto [ec, n] =
            co_await asio::async_read_until(*sock, asio::dynamic_buffer(pending, kMaxFrame + 1),
                                            '\0', asio::as_tuple(asio::use_awaitable));
        // Only an end between messages is clean; with part of a message in `pending` it becomes
        // "unexpected EOF" below.
        if (ec == asio::error::eof && pending.empty()) co_return std::optional<Json>();
        if (ec == asio::error::not_found) co_return std::unexpected("frame exceeds max length");
        if (ec) co_return std::unexpected(ec == asio::error::eof ? "unexpected EOF" : ec.message());
        // `n` counts the NUL. For a quoted "Heartbeat" it is 12: the frame takes 11 characters, 12
        // are erased, and what follows stays for the next call.
        auto frame = pending.substr(0, n - 1);
        pending.erase(0, n);
        // With exceptions switched off, bad JSON comes back as a discarded value.
        auto msg = Json::parse(frame, nullptr, false);
        if (msg.is_discarded()) co_return std::unexpected("invalid message from server");
        co_return std::optional<Json>(std::move(msg));
    }
};

// Runs `op` with a time limit; none when the limit ran out first.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever side finishes first cancels the other, and the wait goes on until the loser has
    // ended too. So `op` must react to cancellation, or the limit would not hold.
    auto r = co_await (std::move(op) || std::move(expiry));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
}

asio::awaitable<boost::system::error_code> connect_to(tcp::socket& sock, const std::string& host,
                                                      std::uint16_t port) {
    // The system's lookup cannot be stopped once it runs: it reports through a channel, so a
    // time limit or a cancel ends the wait at once and the late answer is dropped.
    using Results = tcp::resolver::results_type;
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, Results)>;
    // Room for one result lets the handler deliver without anyone waiting. Its captures keep
    // channel and resolver alive if the caller has left.
    auto ch = std::make_shared<Channel>(sock.get_executor(), 1);
    auto resolver = std::make_shared<tcp::resolver>(sock.get_executor());
    resolver->async_resolve(host, std::to_string(port),
                            [ch, resolver](boost::system::error_code ec, Results r) {
                                ch->try_send(ec, std::move(r));
                            });
    auto [rec, results] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] =
        co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    co_return cec;
}

// Connects with the network limit; false on failure or timeout.
asio::awaitable<bool> connect_within(const std::shared_ptr<tcp::socket>& sock,
                                     const std::string& host, std::uint16_t port,
                                     std::chrono::milliseconds limit) {
    auto op = connect_to(*sock, host, port);
    auto r = co_await within(limit, std::move(op));
    // True needs both a result in time and an empty error code; a set code converts to true, hence
    // the negation.
    co_return r && !*r;
}

// Copies one direction until it ends. The whole chunk is written before the next read, so a slow
// receiver holds back the sender and at most 16384 bytes are in hand.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    boost::system::error_code ec;
    for (;;) {
        auto [rec, n] =
            co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) {
            ec = rec;
            break;
        }
        auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)w;
        if (wec) {
            ec = wec;
            break;
        }
    }
    boost::system::error_code ig;
    // An end of stream closes only the sending side of `to`, so the opposite pump can still
    // deliver, say, the reply to a finished request. After other errors both sockets close, which
    // ends the opposite pump as well.
    if (ec == asio::error::eof) {
        to->shutdown(tcp::socket::shutdown_send, ig);
    } else {
        from->close(ig);
        to->close(ig);
    }
}

// Takes up one announced connection, counted in `live` by the caller: a new connection to the
// relay that accepts `id`, a connection to the local target, and the bytes between the two.
asio::awaitable<void> forward(TunnelTarget target, TunnelTimeouts timeouts, std::string id,
                              std::shared_ptr<Forwarded> live) {
    // Gives back the place taken by begin() on every way out, early returns included. The
    // reference holds because the `live` parameter outlives this local.
    struct Done {
        Forwarded& live;
        ~Done() { live.done(); }
    } done{*live};
    auto ex = co_await asio::this_coro::executor;
    auto remote = std::make_shared<tcp::socket>(ex);
    auto local = std::make_shared<tcp::socket>(ex);
    if (!live->add(remote) || !live->add(local)) co_return;
    if (!co_await connect_within(remote, target.relay_host, target.control_port, timeouts.network))
        co_return;
    // Used only to send: after the accept message the connection carries raw bytes, and a recv
    // here could swallow some of them into `pending`.
    Framed framed(remote);
    Json accept;
    accept["Accept"] = id;
    if (co_await framed.send(accept)) co_return;
    if (!co_await connect_within(local, target.local_host, target.local_port, timeouts.network)) {
        boost::system::error_code ig;
        remote->close(ig);
        co_return;
    }
    auto up = pump(remote, local);
    auto down = pump(local, remote);
    // Runs both directions at once and returns when both have ended, not at the first half-close.
    co_await (std::move(up) && std::move(down));
}

}  // namespace

struct TunnelClient::Impl {
    TunnelTarget target;
    TunnelTimeouts timeouts;
    Framed control;
    std::shared_ptr<Forwarded> live = std::make_shared<Forwarded>();
};

TunnelClient::TunnelClient(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), remote_port_(port) {}

TunnelClient::~TunnelClient() {
    // Detached forwards may outlive the client, as they share ownership of `live`; closing their
    // sockets makes them finish.
    impl_->live->close_all();
    boost::system::error_code ig;
    impl_->control.sock->close(ig);
}

asio::awaitable<std::expected<std::unique_ptr<TunnelClient>, std::string>> TunnelClient::connect(
    TunnelTarget target, std::uint16_t requested, TunnelTimeouts timeouts) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(ex);
    auto where = target.relay_host + ":" + std::to_string(target.control_port);
    if (!co_await connect_within(sock, target.relay_host, target.control_port, timeouts.network))
        co_return std::unexpected("could not connect to " + where);
    // The Framed moves into the client along with its `pending`, so an announcement that arrives
    // together with the hello is kept for serve().
    auto impl = std::make_unique<Impl>(Impl{target, timeouts, Framed(sock)});
    Json hello;
    hello["Hello"] = requested;
    if (co_await impl->control.send(hello))
        co_return std::unexpected("could not connect to " + where);
    auto first = impl->control.recv();
    auto answer = co_await within(timeouts.network, std::move(first));
    // Three layers are unwrapped in turn: no value for a timeout, an error text for a failed read,
    // and an empty optional for a clean end, which counts as a failure this early.
    if (!answer) co_return std::unexpected("timed out waiting for initial message");
    if (!*answer) co_return std::unexpected(answer->error());
    if (!**answer) co_return std::unexpected("unexpected EOF");
    const Json& msg = ***answer;
    if (msg.is_object() && msg.size() == 1) {
        // The object's own iterator: items() yields proxies that end with their expression.
        const auto first_item = msg.begin();
        const std::string& key = first_item.key();
        const Json& value = first_item.value();
        // The range is checked on 64 bits before narrowing, since 65536 would otherwise turn into
        // port 0. Negative numbers and fractions fail the unsigned test.
        if (key == "Hello" && value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
            auto port = static_cast<std::uint16_t>(value.get<std::uint64_t>());
            co_return std::unique_ptr<TunnelClient>(new TunnelClient(std::move(impl), port));
        }
        if (key == "Error" && value.is_string())
            co_return std::unexpected("server error: " + value.get<std::string>());
        if (key == "Challenge")
            co_return std::unexpected(
                "server requires authentication, but no client secret was provided");
    }
    co_return std::unexpected("unexpected initial non-hello message");
}

asio::awaitable<std::optional<std::string>> TunnelClient::serve() {
    auto ex = co_await asio::this_coro::executor;
    // Also covers a cancelled or throwing serve(), so forwards do not run on without their control
    // connection.
    struct CloseAtEnd {
        Forwarded& live;
        ~CloseAtEnd() { live.close_all(); }
    } close_at_end{*impl_->live};
    for (;;) {
        auto next = impl_->control.recv();
        // The limit starts afresh with each message, so it bounds silence and not the tunnel's
        // lifetime. Messages that are otherwise ignored count too.
        auto got = co_await within(impl_->timeouts.idle, std::move(next));
        if (!got) co_return "heartbeat timed out";
        if (!*got) co_return got->error();
        if (!**got) co_return std::nullopt;
        const Json& msg = ***got;
        if (msg.is_object() && msg.size() == 1 && msg.contains("Connection") &&
            msg["Connection"].is_string()) {
            // At the limit the announcement stays unanswered.
            if (!impl_->live->begin()) continue;
            // Detached, so the loop keeps reading while connections run. Target, limits and id are
            // copied into the coroutine, because `msg` ends with this pass and the client may go
            // first.
            asio::co_spawn(ex,
                           forward(impl_->target, impl_->timeouts,
                                   msg["Connection"].get<std::string>(), impl_->live),
                           asio::detached);
        }
        // Heartbeats, and stray hellos, challenges or errors, change nothing.
    }
}

}  // namespace quendra::reach
