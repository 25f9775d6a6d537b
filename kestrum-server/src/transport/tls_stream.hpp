// The server side of a TLS connection over a beast::tcp_stream, for Beast's HTTP and WebSocket
// code (an AsyncStream with async handshake and shutdown, and the WebSocket teardown).
//
// Unlike Asio's ssl::stream it holds no fixed buffers: OpenSSL talks to a BIO of our own that
// reads from a ciphertext buffer allocated while bytes arrive and writes into one that lives
// until it is sent, and OpenSSL frees its record buffers between records
// (SSL_MODE_RELEASE_BUFFERS). A connection waiting for its next byte holds only a few bytes of
// read space. Every wait goes through the tcp_stream, so its expiry bounds handshakes, reads,
// writes and shutdowns as before; a large write becomes many records sent together.
//
// One read and one write may be in progress at a time (as for Asio's stream); an operation
// that needs the other direction (a handshake, an alert sent while reading, the shutdown)
// waits its turn for it. Every operation runs on the stream's executor (the connection's
// strand).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

typedef struct ssl_st SSL;

namespace kestrum::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

class TlsStream {
  public:
    using next_layer_type = beast::tcp_stream;
    using executor_type = beast::tcp_stream::executor_type;

    // A server-side stream on an accepted socket; the context must outlive the stream.
    TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream& next_layer() { return next_; }
    const beast::tcp_stream& next_layer() const { return next_; }
    SSL* native_handle() { return ssl_; }

    // Bytes of ciphertext buffered by the stream itself (for tests of the idle footprint).
    std::size_t buffered_capacity() const { return in_.cap + out_.cap + sending_.cap; }
    // Whether a read can complete without new bytes from the socket: received ciphertext or
    // decrypted bytes not yet taken, or the end of the transport seen.
    bool has_buffered_input() const;
    // Frees the ciphertext input buffer if it holds nothing (before a wait for the socket
    // that does not go through a read).
    void release_idle_input() {
        if (in_.held() == 0) in_.release();
    }

    // The TLS handshake as the server. Fails with the handshake's error, the transport's, or
    // beast::error::timeout when the tcp_stream's expiry passes.
    template <class Token>
    auto async_handshake(Token&& token) {
        return start(Handshake{}, std::forward<Token>(token));
    }
    // The same with Asio's handshake type; only the server side is supported.
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
        return start(Handshake{}, std::forward<Token>(token));
    }

    // Sends close_notify and waits for the peer's (as Asio's stream does).
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start(Shutdown{}, std::forward<Token>(token));
    }

    // Reads decrypted bytes into the first non-empty buffer. A close_notify from the peer ends
    // the stream with asio::error::eof, a transport that ends without one with
    // asio::ssl::error::stream_truncated.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        for (auto b : beast::buffers_range_ref(buffers)) {
            if (b.size() > 0) return start(Read{b.data(), b.size()}, std::forward<Token>(token));
        }
        return start(Read{nullptr, 0}, std::forward<Token>(token));
    }

    // Encrypts up to write_batch() bytes of the buffers and completes once their records are on
    // the socket: they go out in slices of write_slice() bytes of whole records, encrypting
    // ahead while the socket drains. Small pieces are joined into full records.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return start(Write<Buffers>(buffers), std::forward<Token>(token));
    }

    // The same without waiting, for a caller on the stream's executor whose write is likely to
    // fit the socket: encrypts up to write_slice() bytes and hands their records to the socket
    // as far as it takes them. Returns the plaintext taken; records the socket did not take
    // stay in the stream (output_pending()), and the next async_write_some sends them first
    // (one with no bytes only sends them). Takes nothing, without an error, while another
    // operation is writing; `ec` is set when the stream cannot write any more.
    template <class Buffers>
    std::size_t try_write(const Buffers& buffers, error_code& ec) {
        ec = broken_;
        if (ec || write_gate_.busy || out_.held() > 0) return 0;
        Write<Buffers> w(buffers);
        const Step r = w.perform(*this);
        if (!r.ec && out_.held() > 0 && !send_now(ec)) broken_ = ec;
        if (r.ec) ec = r.ec;
        if (out_.held() == 0) out_.release();
        return ec ? 0 : w.done;
    }
    // Whether records made by try_write wait for the socket.
    bool output_pending() const { return out_.held() > 0; }

    // With a nonzero limit, every socket write of the stream's own sends sets the tcp_stream's
    // expiry to this anew, so a deadline holds per step of the socket rather than for the
    // whole batch of records a write sends (zero: the caller's expiry stands).
    void limit_send_steps(std::chrono::milliseconds step) { send_step_ = step; }

    // Plaintext taken by one write at most.
    static std::size_t write_batch();
    // Plaintext of a full record.
    static constexpr std::size_t kRecordPlain = 16 * 1024;
    // Plaintext encrypted per step of a large write, and the ciphertext encrypted ahead while
    // the socket is full.
    static std::size_t write_slice();
    static std::size_t write_ahead();

  private:
    // A byte buffer that is freed, not kept, once its bytes are used.
    struct Bytes {
        std::unique_ptr<unsigned char[]> data;
        std::size_t pos = 0;   // first unread byte
        std::size_t size = 0;  // end of the bytes held
        std::size_t cap = 0;
        std::size_t held() const { return size - pos; }
        void reserve(std::size_t n);  // room for n more bytes after `size`
        void append(const void* p, std::size_t n);
        void release();
    };

    // What an operation needs next: nothing (its result is ready), ciphertext from the peer, or
    // another step once what it produced is on its way (a large write, slice by slice).
    enum class Want { Done, Input, More };
    struct Step {
        Want want = Want::Done;
        error_code ec;
        std::size_t n = 0;
    };

    // kBytes: completes with a byte count too; kWrites: fails once an earlier send failed.
    struct Handshake {
        static constexpr bool kBytes = false;
        static constexpr bool kWrites = true;
        Step perform(TlsStream& s);
    };
    struct Shutdown {
        static constexpr bool kBytes = false;
        static constexpr bool kWrites = true;
        Step perform(TlsStream& s);
    };
    struct Read {
        static constexpr bool kBytes = true;
        static constexpr bool kWrites = false;
        void* data;
        std::size_t size;
        Step perform(TlsStream& s);
    };
    template <class Buffers>
    struct Write {
        static constexpr bool kBytes = true;
        static constexpr bool kWrites = true;
        explicit Write(const Buffers& b) : rest(b) {}
        beast::buffers_suffix<Buffers> rest;  // plaintext not encrypted yet
        std::size_t total = 0;                // plaintext this write takes
        std::size_t done = 0;                 // plaintext encrypted so far
        bool sized = false;
        // Encrypts the next slice. Slices keep the socket fed while the rest is encrypted, and
        // the ciphertext of one slice stays in the cache until it is sent.
        Step perform(TlsStream& s) {
            if (!sized) {
                sized = true;
                for (auto b : beast::buffers_range_ref(rest)) {
                    total += b.size();
                    if (total >= write_batch()) break;
                }
                total = std::min(total, write_batch());
            }
            const std::size_t slice = std::min(total - done, write_slice());
            if (slice == 0) return {Want::Done, {}, done};
            s.expect_output(slice);
            // Pieces smaller than a record are gathered first, so that each becomes part of a
            // full record instead of a record of its own.
            std::array<unsigned char, kRecordPlain> stage;
            std::size_t staged = 0;
            std::size_t taken = 0;
            error_code ec;
            for (auto b : beast::buffers_range_ref(rest)) {
                auto* p = static_cast<const unsigned char*>(b.data());
                std::size_t n = std::min(b.size(), slice - taken);
                taken += n;
                while (n > 0) {
                    const std::size_t whole = n / kRecordPlain * kRecordPlain;
                    if (staged == 0 && whole > 0) {
                        if (!s.encrypt(p, whole, ec)) return {Want::Done, ec, 0};
                        p += whole;
                        n -= whole;
                        continue;
                    }
                    const std::size_t take = std::min(n, stage.size() - staged);
                    std::memcpy(stage.data() + staged, p, take);
                    staged += take;
                    p += take;
                    n -= take;
                    if (staged == stage.size()) {
                        if (!s.encrypt(stage.data(), staged, ec)) return {Want::Done, ec, 0};
                        staged = 0;
                    }
                }
                if (taken >= slice) break;
            }
            if (staged > 0 && !s.encrypt(stage.data(), staged, ec)) return {Want::Done, ec, 0};
            rest.consume(slice);
            done += slice;
            return {done < total ? Want::More : Want::Done, {}, done};
        }
    };

    // One direction of the transport, taken by one operation at a time. The timer an
    // operation waits on for it is made by the first one that has to wait (a handshake,
    // shutdown or alert meeting an operation in the other direction), then kept: most
    // connections never need one.
    struct Gate {
        bool busy = false;
        bool waiting = false;
        std::unique_ptr<asio::steady_timer> timer;
    };

    // The loop every operation runs: perform the TLS step, send what it produced, bring in
    // ciphertext while it wants some, complete with its result.
    template <class Action>
    struct Op {
        enum class State { Run, GateWait, Sent, Received, Posted };
        Op(TlsStream* stream, Action a) : s(stream), action(std::move(a)) {}
        TlsStream* s;
        Action action;
        State state = State::Run;
        Gate* holding = nullptr;  // the gate this operation holds, if any
        bool stepped = false;     // `result` is the current step's outcome
        bool suspended = false;   // an asynchronous wait has happened
        Step result;

        template <class Self>
        void step(Self& self, error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case State::Run:
                    break;
                case State::GateWait:
                    if (self.cancelled() != asio::cancellation_type::none) {
                        return finish(self, asio::error::operation_aborted, 0);
                    }
                    break;
                case State::Sent:
                    s->sending_.release();
                    if (ec) {
                        // Records that did not go out leave the stream unusable for writing.
                        s->broken_ = ec;
                        return finish(self, ec, 0);
                    }
                    break;
                case State::Received:
                    if (n > 0) s->in_.append(s->small_.data(), n);
                    // A full header: the rest of the record is likely there already.
                    s->drained_ = n < s->small_.size();
                    leave();
                    if (ec == asio::error::eof) {
                        s->eof_ = true;
                    } else if (ec) {
                        return finish(self, ec, 0);
                    }
                    break;
                case State::Posted:
                    return complete(self, result.ec, result.n);
            }
            state = State::Run;
            for (;;) {
                if (!stepped) {
                    result = action.perform(*s);
                    stepped = true;
                }
                if (s->out_.held() > 0 || (Action::kWrites && s->broken_)) {
                    // A read leaves its records (an alert) to the operation sending now: that
                    // one sends what is queued before it lets go, and the read need not wait
                    // for a peer that takes our bytes slowly.
                    const bool leave_to_sender =
                        !Action::kWrites && s->write_gate_.busy && holding != &s->write_gate_;
                    if (!leave_to_sender) {
                        if (!enter(self, s->write_gate_)) return;
                        // Another operation's send failed: these records cannot follow it.
                        if (s->broken_) return finish(self, s->broken_, 0);
                        error_code sec;
                        if (!s->send_now(sec)) {
                            s->broken_ = sec;
                            return finish(self, sec, 0);
                        }
                        if (s->out_.held() > 0) {
                            // The socket is full: encrypt ahead while it drains, up to a
                            // limit, then wait until it has taken everything.
                            if (result.want == Want::More && s->out_.held() < write_ahead()) {
                                stepped = false;
                                continue;
                            }
                            std::swap(s->out_, s->sending_);
                            state = State::Sent;
                            suspended = true;
                            asio::async_write(s->next_,
                                              asio::buffer(s->sending_.data.get() + s->sending_.pos,
                                                           s->sending_.held()),
                                              SendSteps{s}, std::move(self));
                            return;
                        }
                    }
                }
                if (result.want == Want::More) {
                    stepped = false;
                    continue;
                }
                leave();
                if (result.want == Want::Done) return finish(self, result.ec, result.n);
                // OpenSSL saw the end of the transport already; it cannot want more.
                if (s->eof_) return finish(self, asio::ssl::error::stream_truncated, 0);
                // More ciphertext: what the socket holds now, else a wait for the next bytes
                // into a few bytes of space. Behind another reader the step is performed again
                // once the input side is free: that reader may have taken what it waits for.
                stepped = false;
                if (!enter(self, s->read_gate_)) return;
                if (!s->drained_) {
                    error_code rec;
                    if (s->receive_now(rec)) {
                        leave();
                        continue;
                    }
                    if (rec == asio::error::eof) {
                        leave();
                        s->eof_ = true;
                        continue;
                    }
                    if (rec != asio::error::would_block) {
                        leave();
                        return finish(self, rec, 0);
                    }
                }
                // The socket had nothing the last time it was asked: the read waits for the
                // reactor, whose own first attempt sees what came since. While it waits the
                // connection holds no read space of its own.
                if (s->in_.held() == 0) s->in_.release();
                state = State::Received;
                suspended = true;
                s->next_.async_read_some(asio::buffer(s->small_), std::move(self));
                return;
            }
        }

        // Takes the gate, or waits for it (false: the operation is suspended).
        template <class Self>
        bool enter(Self& self, Gate& g) {
            if (holding == &g) return true;
            if (!g.busy) {
                g.busy = true;
                holding = &g;
                return true;
            }
            g.waiting = true;
            state = State::GateWait;
            suspended = true;
            if (!g.timer) g.timer = std::make_unique<asio::steady_timer>(s->get_executor());
            g.timer->expires_at(asio::steady_timer::time_point::max());
            g.timer->async_wait(std::move(self));
            return false;
        }
        void leave() {
            if (!holding) return;
            holding->busy = false;
            if (holding->waiting) {
                holding->waiting = false;
                holding->timer->cancel();
            }
            holding = nullptr;
        }

        template <class Self>
        static void complete(Self& self, error_code ec, std::size_t n) {
            if constexpr (Action::kBytes) {
                self.complete(ec, n);
            } else {
                self.complete(ec);
            }
        }

        template <class Self>
        void finish(Self& self, error_code ec, std::size_t n) {
            leave();
            if (s->out_.held() == 0) s->out_.release();
            if (suspended) return complete(self, ec, n);
            // Never complete inside the initiating call.
            result.ec = ec;
            result.n = n;
            state = State::Posted;
            asio::post(s->next_.get_executor(), std::move(self));
        }
    };

    template <class Action>
    Op<Action> start_op(Action a) {
        return Op<Action>(this, std::move(a));
    }

    template <class Action, class Token>
    auto start(Action a, Token&& token) {
        using Signature =
            std::conditional_t<Action::kBytes, void(error_code, std::size_t), void(error_code)>;
        return asio::async_compose<Token, Signature>(
            [op = start_op(std::move(a))](auto& self, error_code ec = {},
                                          std::size_t n = 0) mutable { op.step(self, ec, n); },
            token, next_);
    }

    // The completion condition of a send: the whole rest in each write_some (asio's own
    // conditions stop at 64 KiB, one hand-off per 64 KiB of a large send). Asio asks it before
    // every write_some, which is where a step limit sets the expiry anew.
    struct SendSteps {
        TlsStream* s;
        std::size_t operator()(const error_code& ec, std::size_t) const {
            if (ec) return 0;
            if (s->send_step_.count() > 0) s->next_.expires_after(s->send_step_);
            return SIZE_MAX;
        }
    };

    // Reads what the socket holds into the input buffer without waiting; false when nothing
    // came (`ec` says why: would_block, eof or a failure).
    bool receive_now(error_code& ec);
    // Hands the output buffer to the socket as far as it takes it without waiting; false when
    // the socket failed (`ec`).
    bool send_now(error_code& ec);
    // The error of a failed TLS call, as Asio's stream reports it.
    error_code failure(int ret);
    // Makes room for the records of `plain` bytes in the output buffer.
    void expect_output(std::size_t plain);
    // Encrypts the bytes into records appended to the output buffer.
    bool encrypt(const void* data, std::size_t n, error_code& ec);

    friend struct BioAccess;

    beast::tcp_stream next_;
    SSL* ssl_ = nullptr;
    Bytes in_;       // received ciphertext not yet taken by OpenSSL
    Bytes out_;      // ciphertext produced, not yet sent
    Bytes sending_;  // ciphertext on its way to the socket
    Gate read_gate_;
    Gate write_gate_;
    bool eof_ = false;  // the peer closed its side of the transport
    // The socket had no more bytes the last time it was read: the next read waits for the
    // reactor instead of asking the socket first.
    bool drained_ = true;
    error_code broken_;  // a send failed: what every later write fails with
    std::chrono::milliseconds send_step_{0};
    // Read space while no bytes flow: a TLS record header.
    std::array<unsigned char, 5> small_{};
};

// A stream that can also write without waiting, as TlsStream does (try_write, with the records
// a full socket did not take left for the next write).
template <class S>
concept WritesWithoutWaiting = requires(S& s, error_code& ec) {
    s.try_write(asio::const_buffer(), ec);
    s.output_pending();
};

// The WebSocket close handshake's teardown: the TLS shutdown, then the TCP one.
void teardown(beast::role_type role, TlsStream& stream, error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
    struct State {
        TlsStream& s;
        beast::role_type role;
        int stage = 0;
        error_code first;
    };
    asio::async_compose<Handler, void(error_code)>(
        [st = State{stream, role, 0, {}}](auto& self, error_code ec = {}) mutable {
            switch (st.stage++) {
                case 0:
                    return st.s.async_shutdown(std::move(self));
                case 1: {
                    st.first = ec;
                    using beast::websocket::async_teardown;
                    return async_teardown(st.role, st.s.next_layer(), std::move(self));
                }
                default:
                    return self.complete(st.first ? st.first : ec);
            }
        },
        handler, stream.next_layer());
}

}  // namespace kestrum::tls
