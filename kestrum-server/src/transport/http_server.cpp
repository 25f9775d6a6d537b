#include "transport/http_server.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/log_buffer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace kestrum::http_server {

namespace beast = boost::beast;
using serve::BodyPlan;
using serve::BodyReader;
using serve::make_response;
using serve::Reply;
using serve::Request;
using serve::RequestHead;
using serve::Response;
using serve::StreamedReply;
using serve::StreamHandler;
using serve::StreamRequest;
using serve::Upgrade;
using serve::Upgraded;
using serve::UpgradeHandler;
using TlsStream = tls::TlsStream;

namespace {

constexpr std::string_view kTarget = "kestrum_server::http";
// A streamed reply sends its chunks in writes of up to this many bytes.
constexpr std::uint64_t kStreamGather = 512 * 1024;

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer;
}

// The answer to a request that could not be read; none when the connection just broke.
std::optional<http::status> refusal_for(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return http::status::request_header_fields_too_large;
    }
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (is_parse_error(ec)) return http::status::bad_request;
    return std::nullopt;
}

// Hands what `buffer` holds to the parser and drops what it used. A field too long for the
// parser's own tables (Beast throws for one of 64 KiB) counts as a header over the limit.
// Beast applies its header limit to each call alone and keeps the fields parsed by earlier
// calls, so with `header_left` (the header bytes still allowed) the limit shrinks by what
// each call used until the header is done: a header fed in small pieces stays bounded too.
template <class Parser>
error_code feed(Parser& parser, beast::flat_buffer& buffer, std::uint32_t* header_left) {
    error_code ec;
    try {
        const bool in_header = !parser.is_header_done();
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (header_left && in_header && !parser.is_header_done() && used > 0) {
            if (used >= *header_left) return http::error::header_limit;
            *header_left -= static_cast<std::uint32_t>(used);
            parser.header_limit(*header_left);
        }
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    }
    return ec;
}

// One step of reading a request: parses what the buffer holds and says whether more bytes
// are needed. Done (no error, false) once `done(parser)` holds or the parser wants a body
// buffer; an error ends the request.
template <class Parser, class Done>
error_code parse_step(Parser& parser, beast::flat_buffer& buffer, Done done, bool& want_more,
                      std::uint32_t* header_left = nullptr) {
    want_more = false;
    while (!done(parser)) {
        if (buffer.size() == 0) {
            want_more = true;
            return {};
        }
        const auto before = buffer.size();
        auto ec = feed(parser, buffer, header_left);
        if (ec == http::error::need_more || (!ec && buffer.size() == before)) {
            // The bytes held are not enough; held bytes are bounded by the buffer's size.
            if (buffer.size() >= buffer.max_size()) return http::error::buffer_overflow;
            want_more = true;
            return {};
        }
        if (ec) return ec;
    }
    return {};
}

bool header_done(const http::basic_parser<true>& p) {
    return p.is_header_done();
}
bool message_done(const http::basic_parser<true>& p) {
    return p.is_done();
}

// Reads from the stream until `done(parser)` (or an error); the buffer's size bounds what is
// held unparsed. With `idle`, each read must bring a byte within it (else the stream's own
// deadline applies). With `header_left`, the header as a whole is held to it (see feed).
template <class S, class Parser, class Done>
asio::awaitable<error_code> read_until_done(
    S& s, beast::flat_buffer& buffer, Parser& parser, Done done,
    std::optional<std::chrono::milliseconds> idle = std::nullopt,
    std::uint32_t* header_left = nullptr) {
    for (;;) {
        bool want_more = false;
        auto ec = parse_step(parser, buffer, done, want_more, header_left);
        if (ec || !want_more) co_return ec;
        if (idle) beast::get_lowest_layer(s).expires_after(*idle);
        const std::size_t room = buffer.max_size() - buffer.size();
        auto n = co_await s.async_read_some(buffer.prepare(std::min<std::size_t>(room, 65536)),
                                            asio::redirect_error(use_awaitable, ec));
        buffer.commit(n);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            error_code eof_ec;
            parser.put_eof(eof_ec);
            if (eof_ec) co_return eof_ec;
            co_return parser.is_done() ? error_code{} : error_code(http::error::partial_message);
        }
        if (ec) co_return ec;
    }
}

// While an answer is written, each step of the socket must take bytes within `idle`: a slow
// reader keeps its answer coming, one that stopped reading is cut off instead of holding its
// connection for good. Over TLS the stream's own socket writes get the same limit, since one
// write of it sends a whole batch of records. Ends with no expiry.
template <class S>
class SendDeadline {
  public:
    SendDeadline(S& s, std::chrono::milliseconds idle) : s_(s), idle_(idle) {
        if constexpr (std::is_same_v<S, TlsStream>) s_.limit_send_steps(idle_);
    }
    ~SendDeadline() {
        if constexpr (std::is_same_v<S, TlsStream>) s_.limit_send_steps({});
        beast::get_lowest_layer(s_).expires_never();
    }
    SendDeadline(const SendDeadline&) = delete;
    SendDeadline& operator=(const SendDeadline&) = delete;
    // Before each write of the stream.
    void arm() { beast::get_lowest_layer(s_).expires_after(idle_); }

  private:
    S& s_;
    std::chrono::milliseconds idle_;
};

// Writes a message through its serializer until `done(sr)`, under a SendDeadline.
template <class S, class Serializer, class Done>
asio::awaitable<error_code> write_serialized(S& s, Serializer& sr, Done done,
                                             std::chrono::milliseconds idle) {
    SendDeadline deadline(s, idle);
    error_code ec;
    while (!done(sr)) {
        deadline.arm();
        co_await http::async_write_some(s, sr, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    co_return ec;
}

template <class S, class Message>
asio::awaitable<error_code> write_message(S& s, Message& msg, std::chrono::milliseconds idle) {
    http::serializer<Message::is_request::value, typename Message::body_type,
                     typename Message::fields_type>
        sr{msg};
    co_return co_await write_serialized(
        s, sr, [](auto& x) { return x.is_done(); }, idle);
}

asio::awaitable<void> write_refusal_to(auto& s, http::status status,
                                       std::chrono::milliseconds idle) {
    Response res = make_response(status);
    res.keep_alive(false);
    res.prepare_payload();
    co_await write_message(s, res, idle);
}

// The body of a header-first request, read through its buffer_body parser in chunks.
template <class S>
class ConnBodyReader final : public BodyReader {
  public:
    ConnBodyReader(S& s, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& p,
                   std::chrono::milliseconds idle, bool want_continue)
        : s_(s), buffer_(buffer), p_(p), idle_(idle), want_continue_(want_continue) {}

    asio::awaitable<std::expected<std::string_view, std::error_code>> next() override {
        auto& low = beast::get_lowest_layer(s_);
        error_code ec;
        if (want_continue_) {
            want_continue_ = false;
            http::response<http::empty_body> cont{http::status::continue_, 11};
            low.expires_after(idle_);
            co_await http::async_write(s_, cont, asio::redirect_error(use_awaitable, ec));
            low.expires_never();
            if (ec) co_return std::unexpected(std::error_code(ec));
        }
        while (!p_.is_done()) {
            p_.get().body().data = chunk_.data();
            p_.get().body().size = chunk_.size();
            // Each read of the socket gets the idle limit of its own: a steady slow sender
            // fills the piece over any time, one that stopped sending fails within the limit.
            ec = co_await read_until_done(s_, buffer_, p_, message_done, idle_);
            low.expires_never();
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                failure_ = ec;
                co_return std::unexpected(std::error_code(ec));
            }
            std::size_t n = chunk_.size() - p_.get().body().size;
            if (n > 0) co_return std::string_view(chunk_.data(), n);
        }
        co_return std::string_view{};
    }

    // Why the last read failed, if it did.
    const error_code& failure() const { return failure_; }

  private:
    S& s_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& p_;
    std::chrono::milliseconds idle_;
    bool want_continue_;
    error_code failure_;
    std::array<char, 16384> chunk_{};
};

bool wants_continue(const RequestHead& head) {
    auto it = head.find(http::field::expect);
    return head.version() >= 11 && it != head.end() && iequals(it->value(), "100-continue");
}

Response too_large_answer(const BodyPlan& plan) {
    return plan.too_large ? plan.too_large() : make_response(http::status::payload_too_large);
}

// Writes all of the buffers, under a SendDeadline. Over a stream that can write without
// waiting (TLS), what the socket takes at once is sent right here and only a full socket makes
// the coroutine wait: a write that completes at once is otherwise posted, which wakes another
// thread that then takes the connection over (a large download hopped between all threads,
// batch by batch).
template <class S, class Buffers>
asio::awaitable<error_code> write_all(S& s, const Buffers& buffers,
                                      std::chrono::milliseconds idle) {
    SendDeadline deadline(s, idle);
    error_code ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    if constexpr (tls::WritesWithoutWaiting<S>) {
        while (beast::buffer_bytes(rest) > 0 || s.output_pending()) {
            const std::size_t n = s.output_pending() ? 0 : s.try_write(rest, ec);
            if (ec) break;
            rest.consume(n);
            if (n > 0 && !s.output_pending()) continue;
            // The socket is full, or another operation writes: this write waits its turn,
            // sends the records left over first and takes more of the rest.
            deadline.arm();
            const std::size_t m =
                co_await s.async_write_some(rest, asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            rest.consume(m);
        }
    } else {
        while (beast::buffer_bytes(rest) > 0) {
            deadline.arm();
            const std::size_t m =
                co_await s.async_write_some(rest, asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            rest.consume(m);
        }
    }
    co_return ec;
}

// Sends the header of a streamed reply, then its chunks up to the length. False when the
// connection has to be dropped (a write failed or the source ended early or failed).
template <class S>
asio::awaitable<bool> write_streamed(S& s, StreamedReply& reply, unsigned version, bool keep,
                                     bool header_only, std::chrono::milliseconds idle) {
    http::response<http::empty_body> res{std::move(reply.head.base())};
    res.version(version);
    res.keep_alive(keep);
    res.content_length(reply.length);
    http::response_serializer<http::empty_body> ser{res};
    ser.split(true);
    if (co_await write_serialized(
            s, ser, [](auto& x) { return x.is_header_done(); }, idle)) {
        co_return false;
    }
    if (header_only) co_return true;
    if (!reply.next) co_return reply.length == 0;
    // Chunks go out together, up to kStreamGather bytes per write.
    std::uint64_t sent = 0;
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    while (sent < reply.length) {
        batch.clear();
        buffers.clear();
        std::uint64_t gathered = 0;
        bool failed = false;
        while (sent + gathered < reply.length && gathered < kStreamGather) {
            auto chunk = co_await reply.next();
            if (!chunk || chunk->empty()) {
                failed = true;
                break;
            }
            const auto n = std::min<std::uint64_t>(chunk->size(), reply.length - sent - gathered);
            chunk->resize(static_cast<std::size_t>(n));
            gathered += n;
            batch.push_back(std::move(*chunk));
        }
        for (const auto& c : batch) buffers.push_back(asio::buffer(c));
        if (!buffers.empty()) {
            if (co_await write_all(s, buffers, idle)) co_return false;
            if (reply.recycle) {
                for (auto& c : batch) reply.recycle(std::move(c));
            }
        }
        if (failed) co_return false;
        sent += gathered;
    }
    co_return true;
}

// After answering a request whose body was left unread: read and drop what the client still
// sends for a moment, so that closing does not reset the connection before the answer is
// read.
template <class S>
asio::awaitable<void> drain_input(S& s, beast::flat_buffer& buffer) {
    auto& low = beast::get_lowest_layer(s);
    low.expires_after(std::chrono::seconds(2));
    std::size_t total = 0;
    boost::system::error_code ec;
    std::array<char, 16384> sink;
    buffer.clear();
    while (total < 64u * 1024 * 1024) {
        auto n =
            co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    low.expires_never();
}

}  // namespace

std::optional<http::status> check_framing(const RequestHead& head) {
    auto fields = head.equal_range(http::field::transfer_encoding);
    if (fields.first == fields.second) return std::nullopt;
    std::size_t chunked = 0;
    bool any = false;
    for (auto it = fields.first; it != fields.second; ++it) {
        for (auto coding : http::token_list{it->value()}) {
            any = true;
            if (!iequals(coding, "chunked")) return http::status::not_implemented;
            ++chunked;
        }
    }
    if (!any || chunked != 1) return http::status::bad_request;
    return std::nullopt;
}

http::status read_request(std::string_view bytes, const serve::App& app, const Options& options,
                          std::size_t piece) {
    piece = std::max<std::size_t>(piece, 1);
    beast::flat_buffer buffer(options.header_limit);
    // Feeds the parser piece by piece as the connection's reads would.
    auto read = [&](auto& parser, auto done, std::uint32_t* header_left = nullptr) -> error_code {
        for (;;) {
            bool want_more = false;
            auto ec = parse_step(parser, buffer, done, want_more, header_left);
            if (ec || !want_more) return ec;
            if (bytes.empty()) {
                if (!parser.got_some()) return http::error::end_of_stream;
                parser.put_eof(ec);
                if (ec) return ec;
                return parser.is_done() ? error_code{} : error_code(http::error::partial_message);
            }
            const std::size_t n =
                std::min({piece, bytes.size(), buffer.max_size() - buffer.size()});
            auto dst = buffer.prepare(n);
            std::memcpy(dst.data(), bytes.data(), n);
            buffer.commit(n);
            bytes.remove_prefix(n);
        }
    };
    auto status_of = [](const error_code& ec) {
        return refusal_for(ec).value_or(http::status::bad_request);
    };
    http::request_parser<http::empty_body> head_parser;
    auto header_left = static_cast<std::uint32_t>(options.header_limit);
    head_parser.header_limit(header_left);
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (auto ec = read(head_parser, header_done, &header_left)) return status_of(ec);
    if (auto refusal = check_framing(head_parser.get())) return *refusal;
    BodyPlan plan = app.plan(head_parser.get());
    if (plan.streamed) {
        http::request_parser<http::buffer_body> parser(std::move(head_parser));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        std::array<char, 16384> chunk{};
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto ec = read(parser, message_done);
            if (ec && ec != http::error::need_buffer) return status_of(ec);
        }
        return http::status::ok;
    }
    http::request_parser<http::string_body> parser(std::move(head_parser));
    const std::size_t limit = plan.limit.value_or(options.body_limit);
    parser.body_limit(limit);
    if (auto declared = parser.content_length(); declared && *declared > limit) {
        return too_large_answer(plan).result();
    }
    if (auto ec = read(parser, message_done)) {
        if (ec == http::error::body_limit) return too_large_answer(plan).result();
        return status_of(ec);
    }
    return http::status::ok;
}

// ---- Server ----

struct Server::Conn {
    enum class Phase { Handshake, Idle, Busy, Upgraded, Closing };

    template <std::size_t I, class... Args>
    Conn(tcp::endpoint p, std::in_place_index_t<I> which, Args&&... args)
        : peer(p), stream(which, std::forward<Args>(args)...) {}

    // The connection's strand, the one its socket was accepted on (it never changes, so the
    // server's strand may ask for it too). Everything below is used only there.
    asio::any_io_executor executor() {
        return std::visit([](auto& s) -> asio::any_io_executor { return s.get_executor(); },
                          stream);
    }

    tcp::endpoint peer;
    serve::Stream stream;
    Phase phase = Phase::Handshake;
    bool force_closed = false;
    asio::cancellation_signal cancel;
    // An accepted upgrade, run once the HTTP loop (and its large coroutine frame) is gone.
    struct PendingUpgrade {
        UpgradeHandler run;
        Request request;
        beast::flat_buffer buffer;
    };
    std::unique_ptr<PendingUpgrade> upgrade;

    void close() {
        std::visit([](auto& s) { beast::get_lowest_layer(s).close(); }, stream);
    }
};

struct Server::Impl {
    Impl(asio::any_io_executor ex, serve::App a, std::shared_ptr<asio::ssl::context> t, Options o)
        : base_ex(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand),
          trim_timer(strand),
          app(std::move(a)),
          tls(std::move(t)),
          opts(o) {}

    asio::any_io_executor base_ex;
    asio::any_io_executor strand;  // the acceptor, the connection table and the waiters
    tcp::acceptor acceptor;
    // Gives the heap's free pages back after a burst of accepts (below).
    asio::steady_timer trim_timer;
    std::uint64_t accepted = 0;
    std::uint64_t accepted_at_trim = 0;
    bool trim_armed = false;
    serve::App app;
    std::shared_ptr<asio::ssl::context> tls;
    Options opts;

    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
    std::uint64_t next_id = 1;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> stopping{false};
    bool gave_up = false;
    std::vector<asio::steady_timer*> waiters;

    void notify() {
        for (auto* t : waiters) t->cancel();
    }

    // On `strand`: until pred() holds or the deadline passes.
    template <class Pred>
    asio::awaitable<void> wait_until(Pred pred, std::optional<Clock::time_point> deadline) {
        asio::steady_timer timer(strand);
        while (!pred()) {
            if (deadline && Clock::now() >= *deadline) break;
            timer.expires_at(deadline.value_or(Clock::time_point::max()));
            waiters.push_back(&timer);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            std::erase(waiters, &timer);
        }
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self);
    static asio::awaitable<void> session(std::shared_ptr<Server> self, std::shared_ptr<Conn> c);
    static void arm_trim(std::shared_ptr<Server> self, std::uint64_t seen);
    static void run_upgrade(std::shared_ptr<Server> self, std::uint64_t id,
                            std::shared_ptr<Conn> c);
    static void ended(Conn& c, const std::string& failure);
    static void forget(std::shared_ptr<Server> self, std::uint64_t id);
    template <class S>
    static asio::awaitable<void> serve_stream(Impl& I, Conn& c, S& s);
    template <class S>
    static asio::awaitable<void> refuse(Impl& I, Conn& c, S& s, beast::flat_buffer& buffer,
                                        http::status status);
    static asio::awaitable<void> shutdown_on_strand(std::shared_ptr<Server> self,
                                                    std::chrono::milliseconds grace);
};

Server::Server(asio::any_io_executor ex, serve::App app, std::shared_ptr<asio::ssl::context> tls,
               Options options)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(app), std::move(tls), options)) {}

Server::~Server() = default;

std::expected<std::shared_ptr<Server>, std::error_code> Server::create(
    asio::any_io_executor ex, listener::ListenSocket listener, serve::App app,
    std::shared_ptr<asio::ssl::context> tls, Options options) {
    auto local = listener.local_endpoint();
    if (!local) return std::unexpected(local.error());
    if (auto ec = listener.set_nonblocking()) return std::unexpected(ec);
    std::shared_ptr<Server> server(
        new Server(std::move(ex), std::move(app), std::move(tls), options));
    boost::system::error_code bec;
    server->impl_->acceptor.assign(local->protocol(), listener.native(), bec);
    if (bec) return std::unexpected(std::error_code(bec.value(), std::system_category()));
    listener.release();
    server->local_ = *local;
    return server;
}

std::size_t Server::connection_count() const {
    return impl_->count.load();
}

asio::awaitable<void> Server::run() {
    co_await asio::co_spawn(impl_->strand, Impl::accept_loop(shared_from_this()), use_awaitable);
}

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds grace) {
    co_await asio::co_spawn(impl_->strand, Impl::shutdown_on_strand(shared_from_this(), grace),
                            use_awaitable);
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Server> self) {
    Impl& I = *self->impl_;
    while (!I.stopping) {
        boost::system::error_code ec;
        tcp::socket sock = co_await I.acceptor.async_accept(
            logbuf::make_strand(I.base_ex), asio::redirect_error(use_awaitable, ec));
        if (I.stopping || !I.acceptor.is_open() || ec == asio::error::operation_aborted) break;
        if (ec) {
            // Out of descriptors or memory: wait a little instead of spinning.
            log::warn(kTarget, "accept failed", {{"error", ec.message()}});
            co_await I.wait_until([&] { return I.stopping.load(); },
                                  Clock::now() + std::chrono::milliseconds(100));
            continue;
        }
        auto peer = sock.remote_endpoint(ec);
        if (ec) continue;  // the client is gone already
        // Answers and events are small writes in a row; without this the second one waits
        // for the peer's delayed acknowledgement.
        sock.set_option(tcp::no_delay(true), ec);
        auto ex = sock.get_executor();
        auto conn =
            I.tls ? std::make_shared<Conn>(peer, std::in_place_index<1>, std::move(sock), *I.tls)
                  : std::make_shared<Conn>(peer, std::in_place_index<0>, std::move(sock));
        auto id = I.next_id++;
        I.conns.emplace(id, conn);
        ++I.count;
        ++I.accepted;
        if (!std::exchange(I.trim_armed, true)) arm_trim(self, I.accepted);
        // The completion handler keeps the connection (and so the signal behind the slot)
        // alive until the coroutine machinery is done with it; then the upgrade runs as a
        // task of its own, or the table entry goes.
        asio::co_spawn(
            ex, session(self, conn),
            asio::bind_cancellation_slot(conn->cancel.slot(), [self, id, conn](std::exception_ptr) {
                if (conn->upgrade) return run_upgrade(self, id, conn);
                forget(self, id);
            }));
    }
    boost::system::error_code ignored;
    I.acceptor.close(ignored);
    co_await I.wait_until([&] { return I.conns.empty() || I.gave_up; }, std::nullopt);
}

// A TLS handshake leaves tens of KiB freed in the heap, spread between the connections'
// long-lived objects, and the allocator keeps those pages: a burst of thousands of connections
// would keep about a KiB each of free heap. Once a burst of at least kTrimAfterAccepts
// connections is followed by kTrimQuiet without a new one, the free pages go back to the
// system, once per burst (a trickle of connections never trims). On the server's strand.
constexpr std::uint64_t kTrimAfterAccepts = 64;
constexpr auto kTrimQuiet = std::chrono::milliseconds(250);

void Server::Impl::arm_trim(std::shared_ptr<Server> self, std::uint64_t seen) {
    Impl& I = *self->impl_;
    I.trim_timer.expires_after(kTrimQuiet);
    I.trim_timer.async_wait([self, seen](const error_code& ec) {
        Impl& impl = *self->impl_;
        if (ec || impl.stopping) {
            impl.trim_armed = false;
            return;
        }
        if (impl.accepted != seen) return arm_trim(self, impl.accepted);
        impl.trim_armed = false;
        if (impl.accepted - impl.accepted_at_trim < kTrimAfterAccepts) return;
        impl.accepted_at_trim = impl.accepted;
        const auto t0 = Clock::now();
        ::malloc_trim(0);
        log::debug(
            kTarget, "free heap pages returned",
            {{"connections", impl.conns.size()},
             {"ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()}});
    });
}

// The edge of one connection's work: whatever escapes it is logged and ends this connection
// only, never the runtime thread (and with it every server of the process).
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
    Impl& I = *self->impl_;
    std::string failure;
    try {
        if (c->stream.index() == 1) {
            co_await serve_stream(I, *c, std::get<1>(c->stream));
        } else {
            co_await serve_stream(I, *c, std::get<0>(c->stream));
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (failure.empty() && c->upgrade) co_return;  // the upgrade's task takes over
    c->upgrade.reset();
    ended(*c, failure);
}

// Runs an accepted upgrade as a task of its own on the connection's strand, so that no frame
// of the HTTP loop stays while the upgraded connection lives.
void Server::Impl::run_upgrade(std::shared_ptr<Server> self, std::uint64_t id,
                               std::shared_ptr<Conn> c) {
    auto& up = *c->upgrade;
    std::optional<asio::awaitable<void>> run;
    try {
        run.emplace(up.run(Upgraded{c->stream, up.request, up.buffer, c->peer}));
    } catch (const std::exception& e) {
        ended(*c, e.what());
        return forget(self, id);
    }
    // The handler's frame holds what it needs; the handler itself is not called again.
    up.run = nullptr;
    asio::co_spawn(
        c->executor(), std::move(*run),
        asio::bind_cancellation_slot(c->cancel.slot(), [self, id, c](std::exception_ptr e) {
            std::string failure;
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    failure = x.what();
                } catch (...) {
                    failure = "unknown exception";
                }
            }
            ended(*c, failure);
            forget(self, id);
        }));
}

// A connection's work has ended, with `failure` when something escaped it.
void Server::Impl::ended(Conn& c, const std::string& failure) {
    // A forced close makes the work in progress fail; that is the shutdown, not a fault.
    if (!failure.empty() && !c.force_closed) {
        log::error(kTarget, "connection failed",
                   {{"error", failure}, {"peer", c.peer.address().to_string()}});
    }
    c.close();
}

// Drops the connection's table entry.
void Server::Impl::forget(std::shared_ptr<Server> self, std::uint64_t id) {
    asio::post(self->impl_->strand, [self, id] {
        Impl& impl = *self->impl_;
        impl.conns.erase(id);
        --impl.count;
        impl.notify();
    });
}

// Ends the connection after its last answer: the TLS close or the TCP half-close, draining
// first what the client still sends of a request left unread.
template <class S>
asio::awaitable<void> close_after_answer(S& s, beast::flat_buffer& buffer, bool drain,
                                         std::chrono::milliseconds tls_close_limit) {
    auto& low = beast::get_lowest_layer(s);
    error_code ec;
    if constexpr (std::is_same_v<S, TlsStream>) {
        if (drain) co_await drain_input(s, buffer);
        low.expires_after(tls_close_limit);
        co_await s.async_shutdown(asio::redirect_error(use_awaitable, ec));
    } else {
        low.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (drain) co_await drain_input(s, buffer);
    }
}

// Answers a request that cannot be read (or served) with an empty refusal and closes.
template <class S>
asio::awaitable<void> Server::Impl::refuse(Impl& I, Conn& c, S& s, beast::flat_buffer& buffer,
                                           http::status status) {
    c.phase = Conn::Phase::Closing;
    co_await write_refusal_to(s, status, I.opts.write_idle_timeout);
    co_await close_after_answer(s, buffer, true, I.opts.handshake_timeout);
}

template <class S>
asio::awaitable<void> Server::Impl::serve_stream(Impl& I, Conn& c, S& s) {
    constexpr bool kTls = std::is_same_v<S, TlsStream>;
    auto& low = beast::get_lowest_layer(s);
    error_code ec;
    if constexpr (kTls) {
        low.expires_after(I.opts.handshake_timeout);
        co_await s.async_handshake(asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
    }
    // Never holds more than the header limit of unparsed request bytes.
    beast::flat_buffer buffer(I.opts.header_limit);
    for (;;) {
        if (I.stopping) co_return;
        c.phase = Conn::Phase::Idle;
        // Between requests the connection may stay idle for the idle limit; once a request's
        // first byte is in, its header has to be complete within the header limit.
        if (buffer.size() == 0) {
            low.expires_after(I.opts.idle_timeout);
            auto n = co_await s.async_read_some(buffer.prepare(buffer.max_size()),
                                                asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        http::request_parser<http::empty_body> head_parser;
        auto header_left = static_cast<std::uint32_t>(I.opts.header_limit);
        head_parser.header_limit(header_left);
        // Body limits are applied once the route is known (below).
        head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        low.expires_after(I.opts.header_timeout);
        ec = co_await read_until_done(s, buffer, head_parser, header_done, std::nullopt,
                                      &header_left);
        if (ec) {
            if (auto status = refusal_for(ec)) co_await refuse(I, c, s, buffer, *status);
            co_return;
        }
        c.phase = Conn::Phase::Busy;
        low.expires_never();
        if (auto status = check_framing(head_parser.get())) {
            co_await refuse(I, c, s, buffer, *status);
            co_return;
        }

        const unsigned version = head_parser.get().version();
        const bool request_keep_alive = head_parser.get().keep_alive();
        const bool header_only = head_parser.get().method() == http::verb::head;
        bool body_done = true;
        // A handler that threw leaves the connection in a state nobody knows: it closes.
        bool handler_failed = false;
        Request req;
        std::optional<Reply> reply;
        BodyPlan plan = I.app.plan(head_parser.get());
        if (plan.streamed) {
            http::request_parser<http::buffer_body> body_parser(std::move(head_parser));
            body_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            RequestHead head{body_parser.get().base()};
            ConnBodyReader<S> reader(s, buffer, body_parser, I.opts.body_idle_timeout,
                                     wants_continue(head) && !body_parser.is_done());
            try {
                StreamRequest sreq{head, reader, c.peer};
                reply.emplace(co_await plan.streamed(sreq));
            } catch (const std::exception& e) {
                if (c.force_closed) co_return;
                log::error(kTarget, "request handler failed", {{"error", e.what()}});
                handler_failed = true;
            }
            body_done = body_parser.is_done();
            // A body the server itself refused to read further gets that refusal, whatever the
            // handler made of the failed read.
            if (auto status = refusal_for(reader.failure());
                status && *status == http::status::request_header_fields_too_large) {
                co_await refuse(I, c, s, buffer, *status);
                co_return;
            }
            // An upgrade needs a request read the usual way.
            if (reply && std::holds_alternative<Upgrade>(*reply)) co_return;
        } else {
            http::request_parser<http::string_body> parser(std::move(head_parser));
            const std::size_t limit = plan.limit.value_or(I.opts.body_limit);
            parser.body_limit(limit);
            // The header parser accepted any declared length; the route's limit for bodies
            // read whole applies here, before the body is read (chunked bodies are checked
            // while they are read).
            if (auto declared = parser.content_length(); declared && *declared > limit) {
                reply.emplace(too_large_answer(plan));
                body_done = false;
            } else {
                if (!parser.is_done()) {
                    ec = co_await read_until_done(s, buffer, parser, message_done,
                                                  I.opts.body_idle_timeout);
                    low.expires_never();
                    if (ec == http::error::body_limit) {
                        reply.emplace(too_large_answer(plan));
                        body_done = false;
                    } else if (ec) {
                        if (auto status = refusal_for(ec))
                            co_await refuse(I, c, s, buffer, *status);
                        co_return;
                    }
                }
            }
            if (!reply) {
                req = parser.release();
                try {
                    reply.emplace(co_await I.app(req, c.peer));
                } catch (const std::exception& e) {
                    if (c.force_closed) co_return;
                    log::error(kTarget, "request handler failed", {{"error", e.what()}});
                    handler_failed = true;
                }
            }
        }
        if (!reply) {
            reply.emplace(make_response(http::status::internal_server_error,
                                        error::http_body(error::internal()), "application/json"));
        }

        if (auto* up = std::get_if<Upgrade>(&*reply)) {
            if (I.stopping || !up->run) co_return;
            c.phase = Conn::Phase::Upgraded;
            // A long-lived upgraded connection keeps no empty read buffer of the header limit.
            if (buffer.size() == 0) buffer.shrink_to_fit();
            c.upgrade = std::make_unique<Conn::PendingUpgrade>(
                Conn::PendingUpgrade{std::move(up->run), std::move(req), std::move(buffer)});
            co_return;
        }

        const bool keep = request_keep_alive && body_done && !handler_failed && !I.stopping &&
                          (std::holds_alternative<StreamedReply>(*reply) ||
                           std::get<Response>(*reply).keep_alive());
        if (auto* sr = std::get_if<StreamedReply>(&*reply)) {
            if (!co_await write_streamed(s, *sr, version, keep, header_only,
                                         I.opts.write_idle_timeout)) {
                co_return;
            }
        } else {
            Response& res = std::get<Response>(*reply);
            res.version(version);
            res.keep_alive(keep);
            res.prepare_payload();
            // A HEAD answer is the header of the GET answer alone, its length included.
            if (header_only) res.body().clear();
            if (co_await write_message(s, res, I.opts.write_idle_timeout)) co_return;
        }
        if (!keep) {
            c.phase = Conn::Phase::Closing;
            co_await close_after_answer(s, buffer, !body_done, I.opts.handshake_timeout);
            co_return;
        }
    }
}

asio::awaitable<void> Server::Impl::shutdown_on_strand(std::shared_ptr<Server> self,
                                                       std::chrono::milliseconds grace) {
    Impl& I = *self->impl_;
    const auto deadline = Clock::now() + grace;
    if (!I.stopping.exchange(true)) {
        boost::system::error_code ignored;
        I.acceptor.close(ignored);
        I.trim_timer.cancel();
        // Connections between requests close now; one that is answering closes after it.
        for (auto& [id, c] : I.conns) {
            asio::post(c->executor(), [c] {
                if (c->phase != Conn::Phase::Busy && c->phase != Conn::Phase::Upgraded) c->close();
            });
        }
    }
    co_await I.wait_until([&] { return I.conns.empty(); }, deadline);
    if (!I.conns.empty()) {
        for (auto& [id, c] : I.conns) {
            asio::post(c->executor(), [c] {
                c->force_closed = true;
                c->close();
                c->cancel.emit(asio::cancellation_type::terminal);
            });
        }
        // A handler that ignores both the closed socket and the cancellation must not hang
        // the shutdown.
        co_await I.wait_until([&] { return I.conns.empty(); },
                              Clock::now() + std::chrono::seconds(1));
        if (!I.conns.empty()) {
            log::warn(kTarget, "connections still open after shutdown",
                      {{"count", I.conns.size()}});
        }
    }
    I.gave_up = true;
    I.notify();
}

}  // namespace kestrum::http_server
