// One WebSocket session: authentication with the first frame, registration in the hub, the
// hello, the request loop with its limits, the writer and the end sequence.
//
// Everything of a session (the session itself, its read, the writer and the kick watcher)
// runs on the connection's strand. A frame is read only when the session asks for the next
// one, and everything the session waits for arrives as an event on one queue, so a wait that
// ends (idle limit, kick) never cancels a read: a cancelled Beast read would fail the stream
// and take the close frame the writer still has to send with it. Only at the very end, once
// the socket is closed, are the read and the writer cancelled, and the session returns after
// both have ended: the connection's stream is freed as soon as it returns.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/wake.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "transport/connection.hpp"
#include "transport/ws.hpp"

namespace kestrum::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using asio::use_awaitable;

constexpr std::string_view kTarget = hub::kLogTarget;
constexpr std::string_view kAuthRequired = "Anmeldung erforderlich";
constexpr std::string_view kSessionInvalid = "Sitzung ungültig oder abgelaufen";
// Bounds the close handshake (and the upgrade answer) of a client that stops answering.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// The layer between the WebSocket stream and the socket (or TLS stream) that gathers writes:
// whatever is appended while a write is on its way goes out together in the next one, so many
// queued frames cost one TLS write and one `send`. Beast's own writes (pongs, the close frame,
// the frames of the authentication phase) pass through it and complete once they are written;
// the writer appends whole frames of its own and flushes. Everything runs on the connection's
// strand.
template <class S>
class WriteBatch {
  public:
    using executor_type = typename S::executor_type;
    using next_layer_type = S;

    explicit WriteBatch(S& next) : layer_(next) {}

    executor_type get_executor() { return layer_.get_executor(); }
    S& next_layer() { return layer_; }
    const S& next_layer() const { return layer_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return layer_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // Appends the bytes and completes with their count once they are on the socket.
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto h, const Buffers& b) {
                const std::size_t n = asio::buffer_size(b);
                if (!failed_) {
                    const std::size_t at = pending_.size();
                    pending_.resize(at + n);
                    asio::buffer_copy(asio::buffer(pending_.data() + at, n), b);
                }
                flush_then(std::move(h), n);
            },
            handler, buffers);
    }

    // The bytes not yet handed to a write.
    std::string& pending() { return pending_; }
    bool failed() const { return static_cast<bool>(failed_); }
    // Gives the storage of both buffers back while nothing is appended or being written: a
    // connection whose outbox ran dry keeps no write buffer (between writes of a burst they
    // keep up to kKeep).
    void release_idle() {
        if (writing_ || !pending_.empty()) return;
        std::string().swap(pending_);
        std::string().swap(in_flight_);
    }

    // Runs `done(ec, now)` once everything appended so far is written (or the stream has
    // failed): `now` is false when it runs inside the call that started the write, true from
    // the write's completion on the strand.
    using Waiter = std::move_only_function<void(error_code, bool now)>;

    // The writer's flush: true when everything appended so far is written (or the stream has
    // failed) by the time it returns, as it is when the socket takes it at once; otherwise the
    // waiter `make()` returns runs once it is, and nothing waits on the heap until then.
    template <class Make>
    bool flush_now(Make make) {
        if (failed_) return true;
        if (!writing_) {
            if (pending_.empty()) return true;
            if (start()) {
                written(failed_, false);
                return true;
            }
            current_.push_back(make());
            return false;
        }
        enqueue(make());
        return false;
    }

    // Completes once everything appended so far is written (or the stream has failed).
    template <class Handler>
    auto async_flush(Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code)>(
            [this](auto h) {
                auto hex = asio::get_associated_executor(h, get_executor());
                wait(
                    hex, [h = std::move(h)](error_code ec, std::size_t) mutable { h(ec); }, 0);
            },
            handler);
    }

  private:
    template <class H>
    void flush_then(H h, std::size_t n) {
        auto hex = asio::get_associated_executor(h, get_executor());
        wait(
            hex, [h = std::move(h)](error_code ec, std::size_t count) mutable { h(ec, count); }, n);
    }

    // Queues `done(ec, n)` behind the bytes appended so far and starts a write if none runs;
    // `done` runs on `ex`, the executor of the handler it completes. Inside an initiation the
    // handler must not run before its initiating call returns, so it is posted there; from a
    // write's completion on the strand a handler bound to the same strand runs at once.
    template <class Ex, class Done>
    void wait(Ex ex, Done done, std::size_t n) {
        enqueue([ex, done = std::move(done), n](error_code ec, bool now) mutable {
            auto run = [done = std::move(done), ec, n]() mutable { done(ec, ec ? 0 : n); };
            if (now) {
                asio::dispatch(ex, std::move(run));
            } else {
                asio::post(ex, std::move(run));
            }
        });
    }

    void enqueue(Waiter w) {
        if (failed_) return w(failed_, false);
        if (pending_.empty()) {
            if (!writing_) return w({}, false);
            return current_.push_back(std::move(w));
        }
        queued_.push_back(std::move(w));
        if (!writing_) start_async();
    }

    // The completion of the batch's write. It continues the work that started the write (a
    // writer resumed by a fan-out, one after another on one thread), so a write that completes
    // at once is finished by that same thread after its current work instead of waking another.
    struct Written {
        WriteBatch* self;
        void operator()(error_code ec, std::size_t) const { self->written(ec, true); }
        friend bool asio_handler_is_continuation(Written*) { return true; }
    };

    // Starts the write of everything pending. Over a stream that can write without waiting it
    // is tried at once: true when it is all on the socket (or failed), and nothing is pending
    // then; the waiters it took still have to be completed by the caller (`written`).
    bool start() {
        writing_ = true;
        in_flight_.swap(pending_);
        current_.swap(queued_);
        std::size_t taken = 0;
        if constexpr (tls::WritesWithoutWaiting<S>) {
            error_code ec;
            taken = layer_.try_write(asio::buffer(in_flight_), ec);
            if (ec) {
                failed_ = ec;
                return true;
            }
            if (taken == in_flight_.size()) {
                if (!layer_.output_pending()) return true;
                // The socket took part of the records: the rest goes out with the next write.
                layer_.async_write_some(asio::const_buffer(), Written{this});
                return false;
            }
        }
        asio::async_write(next_layer(), asio::buffer(in_flight_) + taken, Written{this});
        return false;
    }

    // Starts the next write, completing at once one that needs no wait.
    void start_async() {
        if (start()) written(failed_, false);
    }

    // Completes the write that ended (`now`: from its completion on the strand, else inside the
    // call that started it). The state is brought up to date first (the next write started if
    // bytes wait, and completed here too if it is done at once): a handler run here may append
    // and flush again, or end the session, so nothing of `this` is touched after the first one.
    void written(error_code ec, bool now) {
        std::vector<std::pair<Waiter, error_code>> done;
        for (;;) {
            writing_ = false;
            for (auto& w : current_) done.emplace_back(std::move(w), ec);
            current_.clear();
            in_flight_.clear();
            // An idle connection keeps no large buffer.
            if (in_flight_.capacity() > kKeep) std::string().swap(in_flight_);
            if (ec) {
                failed_ = ec;
                pending_.clear();
                std::string().swap(pending_);
            }
            if (ec || pending_.empty()) {
                for (auto& w : queued_) done.emplace_back(std::move(w), ec);
                queued_.clear();
                if (pending_.capacity() > kKeep) std::string().swap(pending_);
                break;
            }
            if (!start()) break;
            ec = failed_;
        }
        for (auto& [w, wec] : done) w(wec, now);
    }

    static constexpr std::size_t kKeep = 4096;
    S& layer_;
    std::string pending_;
    std::string in_flight_;
    std::vector<Waiter> current_;  // complete when the write in flight ends
    std::vector<Waiter> queued_;   // complete when the next write ends
    bool writing_ = false;
    error_code failed_;
};

// A read's completion handler that lets `watch` look at the bytes read first. Asio finds the
// wrapped handler's executor and cancellation slot through it (the associator below).
template <class Watch, class H, class Buffers>
struct SeenBytes {
    H handler;
    Watch* watch;
    Buffers buffers;
    void operator()(error_code ec, std::size_t n) {
        watch->take(buffers, n);
        std::move(handler)(ec, n);
    }
};

// The layer between the WebSocket stream and the write batch that follows the frames the
// client sends (their headers only), to tell whether the WebSocket stream can hold bytes it
// has not handed out yet: it has none once every frame received belongs to a message it has
// completed. Only then may the session wait for the socket instead of keeping a read pending.
template <class S>
class FrameWatch {
  public:
    using executor_type = typename S::executor_type;
    using next_layer_type = S;

    explicit FrameWatch(S& next) : layer_(next) {}

    executor_type get_executor() { return layer_.get_executor(); }
    S& next_layer() { return layer_; }
    const S& next_layer() const { return layer_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto h, const Buffers& b) {
                layer_.async_read_some(
                    b, SeenBytes<FrameWatch, decltype(h), Buffers>{std::move(h), this, b});
            },
            handler, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return layer_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // True when no byte received is left unread above this layer, given that the stream has
    // completed `messages` messages.
    bool drained(std::uint64_t messages) const {
        return header_len_ == 0 && payload_left_ == 0 && messages == messages_ &&
               !frame_after_message_;
    }

  private:
    template <class, class, class>
    friend struct SeenBytes;

    // Looks at the first `n` bytes of what a read brought.
    template <class Buffers>
    void take(const Buffers& buffers, std::size_t n) {
        for (auto b : beast::buffers_range_ref(buffers)) {
            const auto* p = static_cast<const unsigned char*>(b.data());
            const std::size_t len = std::min(n, b.size());
            feed(p, len);
            n -= len;
            if (n == 0) break;
        }
    }

    void feed(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (payload_left_ > 0) {
                const auto skip =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
                payload_left_ -= skip;
                p += skip;
                n -= skip;
                if (payload_left_ == 0) frame_done();
                continue;
            }
            header_[header_len_++] = *p++;
            --n;
            if (header_len_ < 2) continue;
            const std::size_t len7 = header_[1] & 0x7F;
            const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
            const std::size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
            if (header_len_ < need) continue;
            std::uint64_t payload = len7;
            if (ext > 0) {
                payload = 0;
                for (std::size_t i = 0; i < ext; ++i) payload = (payload << 8) | header_[2 + i];
            }
            fin_ = (header_[0] & 0x80) != 0;
            opcode_ = header_[0] & 0x0F;
            header_len_ = 0;
            payload_left_ = payload;
            if (payload_left_ == 0) frame_done();
        }
    }

    // The stream completes a message with its final data frame; a control frame or a first
    // piece of a message behind it waits for the next read.
    void frame_done() {
        if (opcode_ < 8 && fin_) {
            ++messages_;
            frame_after_message_ = false;
        } else {
            frame_after_message_ = true;
        }
    }

    S& layer_;
    std::array<unsigned char, 14> header_{};
    std::size_t header_len_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t messages_ = 0;  // complete messages received
    bool frame_after_message_ = false;
    bool fin_ = false;
    unsigned opcode_ = 0;
};

// The close handshake's teardown of the session's own layers goes to the layer below.
template <class L>
concept SessionLayer = requires {
    typename L::next_layer_type;
}
&&(std::same_as<L, WriteBatch<typename L::next_layer_type>> ||
   std::same_as<L, FrameWatch<typename L::next_layer_type>>);
template <SessionLayer L>
void teardown(beast::role_type role, L& stream, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}
template <SessionLayer L, class Handler>
void async_teardown(beast::role_type role, L& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace
}  // namespace kestrum::ws

template <template <class, class> class Associator, class Watch, class H, class Buffers,
          class Default>
struct boost::asio::associator<Associator, kestrum::ws::SeenBytes<Watch, H, Buffers>, Default>
    : Associator<H, Default> {
    using Seen = kestrum::ws::SeenBytes<Watch, H, Buffers>;
    static typename Associator<H, Default>::type get(const Seen& s) noexcept {
        return Associator<H, Default>::get(s.handler);
    }
    static auto get(const Seen& s, const Default& d) noexcept
        -> decltype(Associator<H, Default>::get(s.handler, d)) {
        return Associator<H, Default>::get(s.handler, d);
    }
};

namespace kestrum::ws {
namespace {

// Appends one unmasked final text frame (a server's frame) holding `payload`.
void append_text_frame(std::string& out, std::string_view payload) {
    const std::size_t n = payload.size();
    char header[10];
    std::size_t len = 0;
    header[len++] = static_cast<char>(0x81);  // FIN, text
    if (n < 126) {
        header[len++] = static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        header[len++] = 126;
        header[len++] = static_cast<char>((n >> 8) & 0xFF);
        header[len++] = static_cast<char>(n & 0xFF);
    } else {
        header[len++] = 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            header[len++] = static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
        }
    }
    out.append(header, len);
    out.append(payload);
}

// What the session waits for.
struct Inbound {
    enum class Kind { Text, Binary, Control, Failed, Timeout, Kick };
    Kind kind = Kind::Failed;
    std::string text;  // Text
};

using Clock = std::chrono::steady_clock;

template <class S>
class Writer;

// The state the session's tasks share; lives until the last of them is done. The session's
// coroutine is the only one that waits on it, on one timer (`wake`) for every deadline it
// has (first frame, idle limit, the writer's grace, the reader's end); the reader is a
// pending read, not a task of its own, and the events are a queue that is empty (and holds
// no memory) while the connection is idle.
template <class S>
struct Shared {
    Shared(S& stream, asio::any_io_executor ex) : batch_layer(stream), ws(batch_layer), wake(ex) {}

    // Queues an event for the session. Activity (a ping or pong) is queued once until the
    // session has taken it.
    void push(Inbound ev) {
        if (ev.kind == Inbound::Kind::Control && !events.empty() &&
            events.back().kind == Inbound::Kind::Control) {
            return;
        }
        events.push_back(std::move(ev));
        wake.notify();
    }
    // Moves the oldest event into `out`; false when there is none.
    bool pop(Inbound& out) {
        if (events.empty()) return false;
        out = std::move(events.front());
        events.erase(events.begin());
        if (events.empty()) std::vector<Inbound>().swap(events);
        return true;
    }

    WriteBatch<S>& batch() { return batch_layer; }
    // Whether a read can complete from bytes already received; if not, the transport's read
    // space is given back for the wait.
    bool input_buffered() {
        if (!ws.next_layer().drained(messages_read)) return true;
        if constexpr (requires(S & s) { s.has_buffered_input(); }) {
            auto& transport = batch_layer.next_layer();
            if (transport.has_buffered_input()) return true;
            transport.release_idle_input();
        }
        return false;
    }

    WriteBatch<S> batch_layer;
    // Without permessage-deflate, which the server never offers.
    websocket::stream<FrameWatch<WriteBatch<S>>, false> ws;
    std::vector<Inbound> events;  // a few at most: one frame is read at a time
    Wake<> wake;
    beast::flat_buffer frame;  // the frame being read; emptied once it is taken
    std::uint64_t messages_read = 0;
    bool reading = false;      // a read (or the wait for its first bytes) is in progress
    bool read_failed = false;  // the reader has ended for good
    bool stopping = false;
    bool writer_done = false;
    std::weak_ptr<Writer<S>> writer;  // set while the writer runs
    // Cancels the read at the end (the signal outlives it).
    asio::cancellation_signal reader_cancel;
};

// The next event, or Timeout once `deadline` passes; Failed when the session is cancelled.
template <class S>
asio::awaitable<Inbound> next_event(Shared<S>& sh, Clock::time_point deadline) {
    for (;;) {
        if (Inbound ev; sh.pop(ev)) co_return ev;
        auto r = sh.wake.check(deadline);
        if (!r) {
            auto [ec] = co_await sh.wake.sleep_until(deadline);
            r = sh.wake.woke(ec);
        }
        if (!r || *r == WakeResult::Notified) continue;
        co_return *r == WakeResult::Deadline ? Inbound{Inbound::Kind::Timeout, {}} : Inbound{};
    }
}

// Waits until `done` holds or the deadline passes (or the wait is cancelled, if
// `cancellable`); true when it holds.
template <class S, class Done>
asio::awaitable<bool> wait_for_state(Shared<S>& sh, Done done, Clock::time_point deadline,
                                     bool cancellable) {
    while (!done()) {
        auto r = co_await sh.wake.wait_until(deadline);
        if (r == WakeResult::Deadline || (r == WakeResult::Cancelled && cancellable)) break;
    }
    co_return done();
}

template <class S>
void read_failed(Shared<S>& sh) {
    sh.reading = false;
    sh.read_failed = true;
    sh.push({Inbound::Kind::Failed, {}});
}

// Reads one message; the result arrives as an event.
template <class S>
void start_read(const std::shared_ptr<Shared<S>>& sh) {
    sh->ws.async_read(
        sh->frame,
        asio::bind_cancellation_slot(sh->reader_cancel.slot(), [sh](error_code ec, std::size_t) {
            if (ec) return read_failed(*sh);
            sh->reading = false;
            ++sh->messages_read;
            if (sh->ws.got_text()) {
                sh->push({Inbound::Kind::Text, beast::buffers_to_string(sh->frame.data())});
            } else {
                sh->push({Inbound::Kind::Binary, {}});
            }
            // An idle connection keeps no read buffer.
            sh->frame = beast::flat_buffer();
        }));
}

// Reads the next message, once the session asks for it: the result arrives as an event. A
// failed read ends reading for good. With nothing received and not yet read, the connection
// first waits for the socket to become readable: a pending WebSocket read holds a few KiB of
// operation state through every layer down to the socket, this wait a few bytes.
template <class S>
void read_next(const std::shared_ptr<Shared<S>>& sh) {
    if (sh->reading || sh->read_failed || sh->stopping) return;
    sh->reading = true;
    if (sh->input_buffered()) return start_read(sh);
    beast::get_lowest_layer(sh->ws).socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_cancellation_slot(sh->reader_cancel.slot(), [sh](error_code ec) {
            if (ec) return read_failed(*sh);
            start_read(sh);
        }));
}

// A batch stops taking queued frames at this size; the rest go in the next write.
constexpr std::size_t kBatchBytes = 256 * 1024;

// Drains the outbox onto the socket: text frames until a close item, a write failure or the
// end of the queue. Every frame queued by the time a write starts goes out in that write, each
// as one whole WebSocket frame; the next items are taken once that write is done. It runs from
// plain handlers on the connection's strand: a producer's wake-up drains right where it runs
// when the strand is free, and a frame costs no coroutine frame or handler on the heap.
template <class S>
class Writer : public std::enable_shared_from_this<Writer<S>> {
  public:
    Writer(std::shared_ptr<Shared<S>> sh, hub::OutboxReceiver rx, asio::any_io_executor ex)
        : sh_(std::move(sh)), rx_(std::move(rx)), ex_(std::move(ex)) {}

    // Everything below runs on the strand.
    void start() { drain(); }
    // Ends the writer at its next step: at once when it waits for items; a write or close in
    // progress ends when the transport is closed.
    void cancel() {
        stopping_ = true;
        rx_.cancel_wait();
    }
    bool ended() const { return ended_; }

  private:
    void drain() {
        if (ended_) return;
        auto& batch = sh_->batch();
        for (;;) {
            if (stopping_) return finish();
            auto item = rx_.try_receive();
            if (!item) {
                auto self = this->shared_from_this();
                if (!batch.pending().empty()) {
                    if (!flush_here()) return;
                    // Written at once. While a fan-out that queues frames here goes on, the
                    // writer waits for its end, which wakes it once for all of them.
                    if (rx_.wait_gathering(
                            ex_, [self](bool woken) { woken ? self->drain() : self->finish(); })) {
                        return;
                    }
                    continue;
                }
                // The outbox ran dry: a connection waiting for its next item holds no write
                // buffer.
                batch.release_idle();
                if (rx_.wait(ex_, [self](bool woken) { woken ? self->drain() : self->finish(); })) {
                    return;
                }
                // An item arrived meanwhile, or every producer is gone.
                item = rx_.try_receive();
                if (!item) return finish();
            }
            if (auto* text = std::get_if<hub::Text>(&*item)) {
                // After a close frame (the client's, answered by Beast) nothing more goes out.
                if (!sh_->ws.is_open() || batch.failed()) return finish();
                append_text_frame(batch.pending(), *text->frame);
                if (batch.pending().size() >= kBatchBytes && !flush_here()) return;
                continue;
            }
            close_ = std::move(std::get<hub::Close>(*item));
            if (!flush_here()) return;
        }
    }

    // A flush from the drain loop: true when the loop goes on (written at once, no close
    // item), false when the writer is resumed later or has ended.
    bool flush_here() {
        if (!flush()) return false;
        if (sh_->batch().failed()) {
            finish();
            return false;
        }
        return after_flush();
    }

    // Writes what the batch holds; true when it is written (or failed) at once, when the
    // writer goes on right here, else the write's completion resumes it.
    bool flush() {
        return sh_->batch().flush_now([this] {
            return [self = this->shared_from_this()](error_code ec, bool now) {
                if (now) return self->flushed(ec);
                asio::post(self->ex_, [self, ec] { self->flushed(ec); });
            };
        });
    }

    void flushed(error_code ec) {
        if (ec) return finish();
        if (after_flush()) drain();
    }

    // What follows a completed flush: the close handshake after a close item (false: it
    // ends the writer), else the next items (true).
    bool after_flush() {
        if (close_) {
            websocket::close_reason reason(static_cast<websocket::close_code>(close_->code),
                                           close_->reason);
            close_.reset();
            auto self = this->shared_from_this();
            sh_->ws.async_close(reason, [self](error_code) { self->finish(); });
            return false;
        }
        return true;
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        rx_ = hub::OutboxReceiver{};  // producers see the queue closed
        sh_->writer_done = true;
        sh_->wake.notify();
    }

    std::shared_ptr<Shared<S>> sh_;
    hub::OutboxReceiver rx_;
    asio::any_io_executor ex_;
    std::optional<hub::Close> close_;
    bool stopping_ = false;
    bool ended_ = false;
};

// Starts the writer on the strand; it sets `writer_done` (and wakes the session) once it has
// ended. The writer is no task of its own: its handlers keep it alive while it runs.
template <class S>
void start_writer(asio::any_io_executor ex, const std::shared_ptr<Shared<S>>& sh,
                  hub::OutboxReceiver rx) {
    auto writer = std::make_shared<Writer<S>>(sh, std::move(rx), ex);
    sh->writer = writer;
    asio::post(ex, [writer] { writer->start(); });
}

// Turns the hub's kick into an event of the session (a kick after the session has gone is
// dropped).
template <class S>
void watch_kick(asio::any_io_executor ex, std::weak_ptr<Shared<S>> weak, hub::KickSignal& kick) {
    kick.watch(ex, [weak] {
        if (auto sh = weak.lock()) sh->push({Inbound::Kind::Kick, {}});
    });
}

// Writes one frame straight to the socket (the authentication phase has no outbox).
template <class S>
asio::awaitable<void> write_now(Shared<S>& sh, const frames::Frame& frame) {
    error_code ec;
    co_await sh.ws.async_write(asio::buffer(*frame), asio::redirect_error(use_awaitable, ec));
}

struct Authenticated {
    SignedIn user;
    std::optional<std::uint64_t> auth_id;
    std::string token;                   // kept until the hello, for a second sign-in
    std::uint64_t revocations_seen = 0;  // the hub's count before the sign-in
};

// The authentication phase. On failure the answer (if any) and the close 4001 are written.
template <class S>
asio::awaitable<std::optional<Authenticated>> authenticate(ServerState& state, const Api& api,
                                                           const std::shared_ptr<Shared<S>>& sh,
                                                           const SessionTimings& timings) {
    read_next(sh);
    auto ev = co_await next_event(*sh, Clock::now() + timings.auth_wait);

    std::optional<Authenticated> out;
    std::optional<frames::Frame> answer;
    if (ev.kind == Inbound::Kind::Text) {
        if (auto req = api.read_request(ev.text)) {
            if (req->op != "auth") {
                answer = frames::error_reply(req->id, ErrorKind::Unauthorized, kAuthRequired);
            } else if (auto token = api.read_token(req->d, req->d_fault); !token) {
                answer = frames::reply_frame(req->id, std::unexpected(token.error()));
            } else {
                const std::uint64_t revocations = state.hub.revocations();
                auto lookup = api.sign_in(state, *token);
                auto found = co_await std::move(lookup);
                if (!found) {
                    // A busy or closing database must not sign the client out.
                    answer =
                        frames::error_reply(req->id, ErrorKind::Internal, error::kInternalMessage);
                } else if (!*found) {
                    answer = frames::error_reply(req->id, ErrorKind::Unauthorized, kSessionInvalid);
                } else {
                    out =
                        Authenticated{std::move(**found), req->id, std::move(*token), revocations};
                }
            }
        }
    }
    if (out) co_return out;
    if (answer) co_await write_now(*sh, *answer);
    error_code ec;
    websocket::close_reason reason(
        static_cast<websocket::close_code>(frames::closing::kUnauthorized.code),
        frames::closing::kUnauthorized.reason);
    co_await sh->ws.async_close(reason, asio::redirect_error(use_awaitable, ec));
    co_return std::nullopt;
}

// Stops the session's tasks that use the socket and waits until none of them does; the
// writer gets `writer_grace` to finish what it is writing before the transport is closed.
// Closing the transport ends a read or write in progress, the cancellation any other wait
// (the writer's wait for its next item, whoever still holds a producer handle); only then is
// it safe to return, since the stream goes away with the session.
template <class S>
asio::awaitable<void> stop_tasks(Shared<S>& sh, bool writer_started,
                                 std::chrono::milliseconds writer_grace) {
    sh.stopping = true;
    auto writer_done = [&sh] { return sh.writer_done; };
    if (writer_started) {
        co_await wait_for_state(sh, writer_done, Clock::now() + writer_grace, true);
    }
    error_code ec;
    beast::get_lowest_layer(sh.ws).socket().close(ec);
    sh.reader_cancel.emit(asio::cancellation_type::terminal);
    if (auto writer = sh.writer.lock()) writer->cancel();
    co_await wait_for_state(
        sh, [&sh] { return !sh.reading; }, Clock::time_point::max(), false);
    if (writer_started) co_await wait_for_state(sh, writer_done, Clock::time_point::max(), false);
}

enum class Outcome { Continue, Leave };

// One text frame of the request loop.
asio::awaitable<Outcome> handle_frame(const Api& api, Connection& conn,
                                      const hub::OutboxSender& outbox, const std::string& text) {
    auto req = api.read_request(text);
    if (!req) {
        ++conn.violations;
        outbox.put(hub::Text{
            frames::error_reply(std::nullopt, ErrorKind::BadRequest, frames::kInvalidJsonMessage)});
        co_return conn.violations >= kParseViolationLimit ? Outcome::Leave : Outcome::Continue;
    }
    if (!ratelimit::take(conn.ops_bucket)) {
        ++conn.violations;
        outbox.put(hub::Text{
            frames::error_reply(req->id, ErrorKind::RateLimited, ratelimit::kRateLimitedMessage)});
        if (conn.violations < kFloodViolationLimit) co_return Outcome::Continue;
        log::warn(kTarget, "disconnecting client for flooding",
                  {{"user", conn.username}, {"ip", conn.ip.to_string()}});
        outbox.put(hub::Close{frames::closing::kRateLimited.code,
                              std::string(frames::closing::kRateLimited.reason)});
        co_return Outcome::Leave;
    }
    Result<nlohmann::json> result;
    bool threw = false;
    try {
        // The request's d is moved into the call before the await (no temporary spans it).
        conn.d_text = req->d_text;  // `text` outlives the call
        conn.request_id = req->id;
        conn.answers = &outbox;
        auto call = api.dispatch(conn, req->op, std::move(req->d), req->d_fault);
        result = co_await std::move(call);
    } catch (const std::exception& e) {
        // A handler that throws must not end the session without its end sequence.
        log::error(kTarget, "operation failed", {{"op", req->op}, {"error", e.what()}});
        threw = true;
    }
    conn.d_text = {};
    conn.request_id.reset();
    conn.answers = nullptr;
    const bool answered = std::exchange(conn.answered, false);
    if (threw) result = std::unexpected(error::internal());
    if (!result && result.error().kind == ErrorKind::PermissionDenied) {
        log::debug(kTarget, "permission denied", {{"user", conn.username}, {"op", req->op}});
    }
    if (req->id && !answered) outbox.put(hub::Text{frames::reply_frame(req->id, result)});
    co_return Outcome::Continue;
}

// Sets the WebSocket stream up and answers the upgrade request; false when the client went
// away before the hand-over. Nothing reads the request afterwards: its header fields go.
template <class S>
asio::awaitable<bool> open_websocket(const std::shared_ptr<Shared<S>>& sh,
                                     serve::Request& request) {
    sh->ws.read_message_max(kMaxMessage);
    sh->ws.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    sh->ws.text(true);
    // A large answer goes out as one frame, not in Beast's 4 KiB pieces.
    sh->ws.auto_fragment(false);
    Shared<S>* raw = sh.get();  // the stream is a member: the callback cannot outlive it
    sh->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) raw->push({Inbound::Kind::Control, {}});
    });
    error_code ec;
    co_await sh->ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
    request = {};
    co_return !ec;
}

// A registered connection: what the session keeps from its registration to its end. The
// signed-in user's record is kept only until the hello is built.
struct Live {
    Connection conn;
    hub::Outbox outbox;
    std::shared_ptr<hub::KickSignal> kick;
    bool first = false;  // the user's first open connection
    std::unique_ptr<Authenticated> authed;
};

// Authentication, then registration in the hub, into `live`; it stays empty when the client
// was refused (its answer and close are written).
template <class S>
asio::awaitable<void> admit(std::optional<Live>& live, const std::shared_ptr<ServerState>& state,
                            const Api& api, const std::shared_ptr<Shared<S>>& sh,
                            asio::ip::address ip, const SessionTimings& timings) {
    auto ex = co_await asio::this_coro::executor;
    auto authed = co_await authenticate(*state, api, sh, timings);
    if (!authed) co_return;
    Live fresh;
    const SignedIn& user = authed->user;
    Connection& conn = fresh.conn;
    conn.username = user.username;
    conn.token_hash = user.token_hash;
    const auto& limits = state->config.limits;
    conn.ops_bucket = ratelimit::TokenBucket::full(limits.ops_per_sec, limits.ops_burst);
    conn.message_bucket =
        ratelimit::TokenBucket::full(limits.messages_per_sec, limits.messages_burst);
    conn.state = state;
    conn.user_id = user.user_id;
    conn.ip = ip;
    fresh.outbox = hub::make_outbox(ex);
    fresh.kick = std::make_shared<hub::KickSignal>();
    std::string presence = user.presence;
    fresh.authed = std::make_unique<Authenticated>(std::move(*authed));
    // Registered last: from here on the end sequence has to run.
    live.emplace(std::move(fresh));
    auto reg = hub::register_conn(state->hub, live->conn.user_id, ip, live->conn.token_hash,
                                  live->outbox.sender, live->kick, std::move(presence));
    live->conn.conn_id = reg.conn_id;
    live->first = reg.first;
    log::debug(kTarget, "connected",
               {{"user", live->conn.username}, {"ip", ip.to_string()}, {"conn_id", reg.conn_id}});
}

// Queues the answer to "auth" (the hello, or its error); true when the hello was built.
asio::awaitable<bool> send_hello(ServerState& state, const Api& api, Live& live) {
    const Authenticated& authed = *live.authed;
    if (state.hub.revocations() != authed.revocations_seen) {
        // Connections were closed between the sign-in and the registration; this one may have
        // been among them: its session is looked up again.
        auto lookup = api.sign_in(state, authed.token);
        auto again = co_await std::move(lookup);
        if (!again || !*again) {
            // Out of the hub first, so nothing more is queued; what was queued while it was
            // registered is dropped: a closed session gets no event.
            hub::unregister_conn(state.hub, live.conn.conn_id);
            while (live.outbox.receiver.try_receive()) {
            }
            live.outbox.sender.put(hub::Text{
                again
                    ? frames::error_reply(authed.auth_id, ErrorKind::Unauthorized, kSessionInvalid)
                    : frames::error_reply(authed.auth_id, ErrorKind::Internal,
                                          error::kInternalMessage)});
            live.outbox.sender.put(hub::Close{frames::closing::kUnauthorized.code,
                                              std::string(frames::closing::kUnauthorized.reason)});
            live.authed.reset();
            co_return false;
        }
    }
    auto building = api.hello(state, authed.user, live.conn.conn_id);
    auto hello = co_await std::move(building);
    const bool ok = hello.has_value();
    live.outbox.sender.put(hub::Text{frames::reply_frame(authed.auth_id, hello)});
    if (ok && live.first) api.first_connection(state, live.conn.user_id);
    live.authed.reset();
    co_return ok;
}

// The end sequence of a registered connection: the writer gets its time to send what is
// queued, then the hub lets go of the connection.
template <class S>
asio::awaitable<void> leave(ServerState& state, const Api& api, Shared<S>& sh, Live& live,
                            const SessionTimings& timings, bool writer_started) {
    live.outbox.sender = hub::OutboxSender{};
    if (writer_started) {
        co_await wait_for_state(
            sh, [&sh] { return sh.writer_done; }, Clock::now() + timings.writer_wait, true);
    }
    const Connection& conn = live.conn;
    auto gone = hub::unregister_conn(state.hub, conn.conn_id);
    if (gone.found) {
        api.connection_ended(state, conn.user_id, conn.conn_id);
        if (gone.last) api.last_disconnect(state, conn.user_id);
    }
    log::debug(kTarget, "disconnected", {{"user", conn.username}, {"conn_id", conn.conn_id}});
    live.kick->unwatch();
}

template <class S>
asio::awaitable<void> run_session(std::shared_ptr<ServerState> state,
                                  std::shared_ptr<const Api> api, S& stream,
                                  serve::Request& request, asio::ip::address ip) {
    // The server's forced close cancels once; the end sequence below must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The session runs on its stream's strand; the executor is asked of the stream when needed
    // instead of being kept in this long-lived frame.
    auto sh = std::make_shared<Shared<S>>(stream, stream.get_executor());
    if (!co_await open_websocket(sh, request)) co_return;  // the client went away before it
    // Admission, hello and end are coroutines of their own and the request loop is written out
    // here, so that an idle connection keeps this one frame.
    const SessionTimings timings = state->session_timings;
    bool writer_started = false;
    std::exception_ptr failure;
    std::optional<Live> live;
    try {
        // Filled in place: a returned Live would be a second copy in this frame.
        co_await admit(live, state, *api, sh, ip, timings);
        if (live) {
            const bool hello_ok = co_await send_hello(*state, *api, *live);
            start_writer(stream.get_executor(), sh, std::move(live->outbox.receiver));
            writer_started = true;
            watch_kick(stream.get_executor(), std::weak_ptr<Shared<S>>(sh), *live->kick);
            for (bool serving = hello_ok; serving;) {
                auto deadline = Clock::now() + timings.idle_limit;
                read_next(sh);
                Inbound ev;
                for (;;) {
                    if (sh->pop(ev)) {
                        // A ping or pong inside the pending read counts as activity.
                        if (ev.kind != Inbound::Kind::Control) break;
                        deadline = Clock::now() + timings.idle_limit;
                        continue;
                    }
                    auto r = sh->wake.check(deadline);
                    if (!r) {
                        auto [woke] = co_await sh->wake.sleep_until(deadline);
                        r = sh->wake.woke(woke);
                    }
                    if (!r || *r == WakeResult::Notified) continue;
                    ev.kind =
                        *r == WakeResult::Deadline ? Inbound::Kind::Timeout : Inbound::Kind::Failed;
                    break;
                }
                switch (ev.kind) {
                    case Inbound::Kind::Binary:
                        break;
                    case Inbound::Kind::Text:
                        serving = co_await handle_frame(*api, live->conn, live->outbox.sender,
                                                        ev.text) == Outcome::Continue;
                        break;
                    default:  // kick, idle limit, close, end or failure of the socket
                        serving = false;
                }
            }
        }
    } catch (...) {
        // Whatever went wrong, the tasks must end before the stream goes away.
        failure = std::current_exception();
    }
    // A failure while registered still runs the end sequence, so the hub lets go.
    if (live) {
        try {
            co_await leave(*state, *api, *sh, *live, timings, writer_started);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    co_await stop_tasks(*sh, writer_started, timings.writer_wait);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Not a coroutine: the session's own coroutine is all that stays while the connection lives.
asio::awaitable<void> handle_session(std::shared_ptr<ServerState> state,
                                     std::shared_ptr<const Api> api, serve::Upgraded up) {
    auto ip = up.peer.address();
    if (auto* tls = std::get_if<1>(&up.stream)) {
        return run_session(std::move(state), std::move(api), *tls, up.request, ip);
    }
    return run_session(std::move(state), std::move(api), std::get<0>(up.stream), up.request, ip);
}

}  // namespace kestrum::ws
