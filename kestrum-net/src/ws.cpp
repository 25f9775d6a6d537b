/*
 * Opens WebSocket connections, runs each with one reading and one writing coroutine, and reports
 * messages and the end as JSON through a sink. ws_open connects, upgrades, registers a queue under
 * the id and starts both loops on one strand. ws_send and ws_close work from outside: they find
 * the queue under sockets_mutex, push to it and wake the writer. The queue, with its own mutex, is
 * what the callers share with the connection. Whichever loop notices the end first calls end(),
 * which stops the other.
 */
#include "ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "connection.hpp"

namespace kestrum::net {

namespace websocket = beast::websocket;
// Errors come back as values, so that the loops can tell a close, a lost connection and other
// failures apart.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The replace handler turns invalid UTF-8, for instance in a close reason, into replacement
// characters where the default would throw.
std::string to_json(const WsEvent& e) {
    const auto text = [](const std::string& s) {
        return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (e.kind == WsEvent::Kind::Message)
        return "{\"kind\":\"message\",\"data\":" + text(e.data) + "}";
    return "{\"kind\":\"close\",\"code\":" + std::to_string(e.code) +
           ",\"reason\":" + text(e.reason) + "}";
}

// An item without text asks the writer to close. False means that the item was not queued, because
// the connection has ended or the queue is full.
bool WsQueue::push(WsOutbound item) {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex);
        if (receiver_gone || items.size() >= kMaxQueuedItems) return false;
        items.push_back(std::move(item));
        // Copied under the lock and called after it, so the callback runs without the queue's
        // mutex. It is empty until start_task sets it; earlier items wait, since the writer looks
        // at the queue before it sleeps.
        w = wake;
    }
    if (w) w();
    return true;
}

// Items already queued are still sent: the writer looks at sender_gone only once the queue is
// empty.
void WsQueue::release_sender() {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex);
        sender_gone = true;
        w = wake;
    }
    if (w) w();
}

namespace {

// One open connection, used only on its strand by its reader and writer.
template <class Stream>
struct WsConn {
    WsConn(Stream s, asio::strand<asio::any_io_executor> strand, std::shared_ptr<WsQueue> q,
           EventSink sk, std::shared_ptr<TlsConfig> tls)
        : tls_config(std::move(tls)),
          ws(std::move(s)),
          wake_timer(strand),
          queue(std::move(q)),
          sink(std::move(sk)) {}

    // The TLS configuration whose verifier the socket's SSL object calls back into; it must
    // outlive the socket even when the client cache has let go of the client.
    std::shared_ptr<TlsConfig> tls_config;
    // Declared after tls_config and so destroyed before it, which the lifetime rule above depends
    // on. Keep this order.
    Stream ws;
    // Serves as a signal, not a clock: the writer waits on it without a deadline, and cancelling
    // it wakes the writer.
    asio::steady_timer wake_timer;
    std::shared_ptr<WsQueue> queue;
    EventSink sink;
    beast::flat_buffer buffer;
    bool closing = false;  // the writer sends our close frame; the reader leaves the end to it
    bool ended = false;

    // Reports the end once, then lets go of the queue, the socket and the sink.
    void end(std::uint16_t code, std::string reason) {
        // Both loops may arrive here for the same end, for instance when closing the socket makes
        // a pending operation fail; the first code and reason stand.
        if (ended) return;
        ended = true;
        // The queue refuses pushes before the close event goes out, so a send made after the
        // web client saw the event always fails.
        {
            std::lock_guard lock(queue->mutex);
            queue->receiver_gone = true;
            queue->items.clear();
            queue->wake = nullptr;
        }
        if (sink) sink(to_json(WsEvent{WsEvent::Kind::Close, {}, code, std::move(reason)}));
        boost::system::error_code ignored;
        // Makes a read or write still pending in the other loop complete, whereupon that loop sees
        // ended and returns. The timer's cancel does the same for a sleeping writer.
        beast::get_lowest_layer(ws).socket().close(ignored);
        wake_timer.cancel();
        sink = nullptr;
    }
};

// stream_truncated is the TLS counterpart of a bare end of file: the peer closed TCP without a TLS
// shutdown.
bool lost_connection(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<void> read_loop(std::shared_ptr<WsConn<Stream>> c) {
    for (;;) {
        auto [ec, n] = co_await c->ws.async_read(c->buffer, use_tuple);
        (void)n;
        // Comes before any look at ec, because an error caused by our own closing must not be
        // reported as a lost connection.
        if (c->ended || c->closing) co_return;
        if (ec == websocket::error::closed) {
            const auto& r = c->ws.reason();
            // RFC 6455 reserves 1005 for a close frame without a status code and 1006 for an end
            // without a close frame; neither is sent on the wire.
            if (r.code == websocket::close_code::none) {
                c->end(1005, "");
            } else {
                c->end(static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str()));
            }
            co_return;
        }
        if (lost_connection(ec)) {
            c->end(1006, "connection lost");
            co_return;
        }
        if (ec) {
            c->end(1006, ec.message());
            co_return;
        }
        if (c->ws.got_text()) {
            std::string text = beast::buffers_to_string(c->buffer.data());
            // async_read appends to the buffer, so without this the next message would begin with
            // the previous one.
            c->buffer.consume(c->buffer.size());
            // A sink that returns false can take no more events, so the connection is ended
            // instead of being read on for nobody.
            if (!c->sink(to_json(WsEvent{WsEvent::Kind::Message, std::move(text), 0, {}}))) {
                c->end(1001, "ui gone");
                co_return;
            }
        } else {
            c->buffer.consume(c->buffer.size());  // binary messages are not reported
        }
    }
}

// Sends one item at a time, since Beast allows a single pending write per stream; the queue holds
// whatever arrives meanwhile.
template <class Stream>
asio::awaitable<void> write_loop(std::shared_ptr<WsConn<Stream>> c) {
    for (;;) {
        if (c->ended) co_return;
        std::optional<WsOutbound> item;
        bool queue_ended = false;
        {
            std::lock_guard lock(c->queue->mutex);
            if (!c->queue->items.empty()) {
                item = std::move(c->queue->items.front());
                c->queue->items.pop_front();
            } else if (c->queue->sender_gone) {
                queue_ended = true;
            }
        }
        if (!item && !queue_ended) {
            // Woken by a push or the sender's release (both post a cancel to this strand).
            c->wake_timer.expires_at(asio::steady_timer::time_point::max());
            // No wake-up is lost: there is no suspension between the look at the queue and this
            // wait, and the cancel is posted to the same strand, so it runs after the wait has
            // begun. A needless wake-up just repeats the check.
            co_await c->wake_timer.async_wait(use_tuple);
            continue;
        }
        // Items queued behind a close request are not sent.
        if (queue_ended || !item->has_value()) {
            c->closing = true;
            // A close frame without a status code; the peer gets a few seconds to answer. The
            // stream's expiry does not reach the read already pending, so the WebSocket's own
            // close timer bounds the wait: when it runs out the socket is closed.
            beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(5));
            websocket::stream_base::timeout t{};
            t.handshake_timeout = std::chrono::seconds(5);
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            c->ws.set_option(t);
            co_await c->ws.async_close(websocket::close_reason{}, use_tuple);
            // Reports 1000 whatever async_close returned, as the end was asked for on this side.
            c->end(1000, "closed");
            co_return;
        }
        // The text lives in item, within the coroutine frame, so the buffer stays valid until the
        // write completes.
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(**item), use_tuple);
        (void)n;
        // The reader may have ended the connection during the write, and has then already reported
        // why.
        if (c->ended) co_return;
        if (ec) {
            c->end(1006, "send failed");
            co_return;
        }
    }
}

template <class Stream>
void start_task(Stream ws, asio::strand<asio::any_io_executor> strand,
                std::shared_ptr<WsQueue> queue, EventSink sink,
                std::shared_ptr<TlsConfig> tls_config) {
    auto c = std::make_shared<WsConn<Stream>>(std::move(ws), strand, queue, std::move(sink),
                                              std::move(tls_config));
    std::weak_ptr<WsConn<Stream>> weak = c;
    {
        std::lock_guard lock(queue->mutex);
        // Holds the connection weakly: the connection owns the queue and the queue owns this
        // callback, so a shared pointer would form a cycle that end() alone could break.
        queue->wake = [strand, weak] {
            asio::post(strand, [weak] {
                if (auto conn = weak.lock()) conn->wake_timer.cancel();
            });
        };
    }
    // Each loop holds its own shared pointer, so the connection is destroyed once both have
    // returned.
    asio::co_spawn(strand, read_loop(c), asio::detached);
    asio::co_spawn(strand, write_loop(c), asio::detached);
}

// Registers the queue under id: ended entries go, a reused id closes the old connection.
void register_queue(NetState& state, const std::string& id, std::shared_ptr<WsQueue> queue) {
    // Lock order: sockets_mutex, then a WsQueue's mutex.
    std::lock_guard lock(state.sockets_mutex);
    std::erase_if(state.sockets, [&](const auto& entry) {
        // The entry with the same id is left for the replacement below, which also has to close
        // its connection.
        if (entry.first == id) return false;
        std::lock_guard qlock(entry.second->mutex);
        return entry.second->receiver_gone;
    });
    auto [it, inserted] = state.sockets.try_emplace(id, queue);
    if (!inserted) {
        auto old = std::exchange(it->second, std::move(queue));
        old->push(std::nullopt);
        // Should a full queue have refused the close request, the release still makes the old
        // writer close after sending what is queued.
        old->release_sender();
    }
}

template <class Stream>
asio::awaitable<std::expected<void, Failure>> upgrade(Stream& ws, const PinnedClient& client,
                                                      const Timing& timing) {
    auto& lowest = beast::get_lowest_layer(ws);
    timing.arm(lowest);
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, client.authority, "/api/v1/ws", use_tuple);
    if (!ec) {
        // The opening's deadline must not carry over, or it would cut off the open connection
        // later.
        lowest.expires_never();
        co_return std::expected<void, Failure>{};
    }
    Failure f = timing.fail(Failure::at(Failure::Stage::Open, {}, ec));
    // The server answered, but not with a switch to WebSocket; its status says more than the error
    // code, for example "HTTP error: 401 Unauthorized".
    if (ec == websocket::error::upgrade_declined) {
        f.text = "HTTP error: " + std::to_string(answer.result_int()) + " " +
                 std::string(answer.reason());
    } else {
        f.text = ec.message();
    }
    co_return std::unexpected(std::move(f));
}

asio::awaitable<NetResult<void>> ws_open_steps(NetState& state, std::string id, std::string address,
                                               std::optional<std::string> fingerprint,
                                               EventSink sink) {
    auto client = get_client(state, address, fingerprint);
    if (!client) co_return std::unexpected(client.error());
    const std::string url =
        std::string(client->tls ? "wss" : "ws") + "://" + client->authority + "/api/v1/ws";
    const Timing timing = Timing::fixed(client->limits.ws_open);
    // The opening's own limit covers the lookup, the connect and the TLS handshake too: the
    // connect limit of the client's requests plays no part in it.
    PinnedClient opening = *client;
    // Changed in a copy, while errors are still classified with the client as it was looked up.
    opening.limits.connect = client->limits.ws_open;
    auto opened = co_await open_connection(opening, timing, url);
    if (!opened) {
        Failure f = opened.error();
        f.stage = Failure::Stage::Open;
        f.text = f.ec.message();
        co_return std::unexpected(classify_error(*client, f));
    }
    Connection& conn = **opened;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto queue = std::make_shared<WsQueue>();
    // Without an idle timeout a silent connection stays open. The handshake needs no timeout here
    // because upgrade arms the stream's own timer; write_loop sets one again for the closing.
    auto setup = [](auto& ws) {
        ws.read_message_max(kMaxIncomingMessage);
        ws.auto_fragment(false);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
    };
    if (conn.tls) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(*conn.tls));
        setup(ws);
        auto up = co_await upgrade(ws, *client, timing);
        if (!up) {
            up.error().verdict = conn.verdict;
            co_return std::unexpected(classify_error(*client, up.error()));
        }
        // Registered after the upgrade, so a failed opening leaves a connection already under this
        // id alone, and before the loops start, so the id can be used by the time the first event
        // goes out.
        register_queue(state, id, queue);
        start_task(std::move(ws), strand, queue, std::move(sink), client->tls_config);
    } else {
        websocket::stream<beast::tcp_stream> ws(std::move(*conn.plain));
        setup(ws);
        auto up = co_await upgrade(ws, *client, timing);
        if (!up) co_return std::unexpected(classify_error(*client, up.error()));
        register_queue(state, id, queue);
        start_task(std::move(ws), strand, queue, std::move(sink), nullptr);
    }
    co_return NetResult<void>{};
}

}  // namespace

asio::awaitable<NetResult<void>> ws_open(NetState& state, std::string id, std::string address,
                                         std::optional<std::string> fingerprint, EventSink sink) {
    auto ex = co_await asio::this_coro::executor;
    auto running = on_own_strand(ex, ws_open_steps(state, std::move(id), std::move(address),
                                                   std::move(fingerprint), std::move(sink)));
    co_return co_await std::move(running);
}

// An unknown id is reported before the size is looked at. Holding sockets_mutex during the push
// follows the lock order above and stays brief, since the wake callback just posts to the strand.
std::expected<void, std::string> ws_send(NetState& state, std::string_view id, std::string text) {
    std::lock_guard lock(state.sockets_mutex);
    auto it = state.sockets.find(std::string(id));
    if (it == state.sockets.end()) return std::unexpected(std::string(kNotConnected));
    if (text.size() > kMaxOutgoingText) {
        return std::unexpected(std::string(kTextTooLarge) + " (höchstens " +
                               std::to_string(kMaxOutgoingText) + " Bytes)");
    }
    if (!it->second->push(std::move(text))) return std::unexpected(std::string(kNotConnected));
    return {};
}

// Returns before the connection has closed; the loops own the queue as well, so they go on to the
// close event after the entry is erased. An unknown id is ignored.
void ws_close(NetState& state, std::string_view id) {
    std::lock_guard lock(state.sockets_mutex);
    auto it = state.sockets.find(std::string(id));
    if (it == state.sockets.end()) return;
    it->second->push(std::nullopt);
    it->second->release_sender();
    state.sockets.erase(it);
}

}  // namespace kestrum::net
