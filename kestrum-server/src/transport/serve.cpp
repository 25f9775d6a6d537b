#include "transport/serve.hpp"

#include "core/error.hpp"
#include "core/log.hpp"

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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <limits>
#include <unordered_map>

namespace kestrum::serve {

namespace {

constexpr std::string_view kTarget = "kestrum_server::http";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// A streamed reply sends its chunks in writes of up to this many bytes.
constexpr std::uint64_t kStreamGather = 256 * 1024;

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view path_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

asio::awaitable<Reply> route_request(std::shared_ptr<const void> keep, const Handler* handler,
                                     Request& req, const tcp::endpoint& peer) {
    (void)keep;  // holds the tables (and so `handler`) for the whole call
    co_return co_await (*handler)(req, peer);
}

// The path segments of a path without its leading '/'.
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.starts_with('/')) return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_param(std::string_view seg) {
    return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

asio::awaitable<Reply> not_found_handler(Request&, const tcp::endpoint&) {
    co_return make_response(http::status::not_found);
}

asio::awaitable<Reply> websocket_placeholder(Request& req, const tcp::endpoint&) {
    if (auto refusal = check_upgrade(req)) co_return std::move(*refusal);
    // Upgrades are served once the WebSocket layer is in place.
    co_return make_response(http::status::not_found);
}

}  // namespace

Response* head_of(Reply& reply) {
    if (auto* r = std::get_if<Response>(&reply)) return r;
    if (auto* r = std::get_if<StreamedReply>(&reply)) return &r->head;
    return nullptr;
}

bool path_matches(std::string_view pattern, std::string_view path) {
    if (pattern.find('{') == std::string_view::npos) return pattern == path;
    auto want = segments_of(pattern);
    auto have = segments_of(path);
    if (want.size() != have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (is_param(want[i])) {
            if (have[i].empty()) return false;
        } else if (want[i] != have[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> path_segment(std::string_view target, std::size_t index) {
    auto segs = segments_of(path_of(target));
    if (index >= segs.size()) return std::nullopt;
    return segs[index];
}

Response make_response(http::status status, std::string body, std::string_view content_type) {
    Response res{status, 11};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

// ---- Router ----

Router::Router() : tables_(std::make_shared<Tables>()) {
    tables_->fallback = not_found_handler;
}

Router& Router::route(std::string path, Handler handler) {
    auto& es = tables_->entries;
    auto it = std::find_if(es.begin(), es.end(),
                           [&](const Entry& e) { return !e.method && e.path == path; });
    if (it != es.end()) {
        it->handler = std::move(handler);
    } else {
        es.push_back({std::nullopt, std::move(path), std::move(handler)});
    }
    return *this;
}

Router& Router::route(http::verb method, std::string path, Handler handler) {
    auto& es = tables_->entries;
    auto it = std::find_if(es.begin(), es.end(),
                           [&](const Entry& e) { return e.method == method && e.path == path; });
    if (it != es.end()) {
        it->handler = std::move(handler);
    } else {
        es.push_back({method, std::move(path), std::move(handler)});
    }
    return *this;
}

Router& Router::stream_route(http::verb method, std::string path, StreamHandler handler) {
    auto& es = tables_->streams;
    auto it = std::find_if(es.begin(), es.end(), [&](const StreamEntry& e) {
        return e.method == method && e.path == path;
    });
    if (it != es.end()) {
        it->handler = std::move(handler);
    } else {
        es.push_back({method, std::move(path), std::move(handler)});
    }
    return *this;
}

Router& Router::fallback(Handler handler) {
    tables_->fallback = std::move(handler);
    return *this;
}

App Router::app() const {
    std::shared_ptr<const Tables> t = tables_;
    auto call = [t](Request& req, const tcp::endpoint& peer) -> asio::awaitable<Reply> {
        auto path = path_of(req.target());
        const Handler* any = nullptr;
        for (const auto& e : t->entries) {
            if (!path_matches(e.path, path)) continue;
            if (e.method == req.method()) return route_request(t, &e.handler, req, peer);
            if (!e.method && !any) any = &e.handler;
        }
        return route_request(t, any ? any : &t->fallback, req, peer);
    };
    auto lookup = [t](const RequestHead& head) -> StreamHandler {
        auto path = path_of(head.target());
        for (const auto& e : t->streams) {
            if (e.method == head.method() && path_matches(e.path, path)) {
                // The copy keeps the tables alive for the call.
                return [t, h = &e.handler](StreamRequest r) { return (*h)(r); };
            }
        }
        return {};
    };
    return App(std::move(call), std::move(lookup));
}

std::optional<Response> check_upgrade(const Request& req) {
    auto refuse = [](http::status st, std::string_view text) {
        return make_response(st, std::string(text), kTextPlain);
    };
    if (req.method() != http::verb::get) {
        return refuse(http::status::method_not_allowed, "Request method must be `GET`");
    }
    bool connection_upgrade = false;
    for (auto it = req.find(http::field::connection);
         it != req.end() && it->name() == http::field::connection; ++it) {
        for (auto token : http::token_list{it->value()}) {
            if (iequals(token, "upgrade")) connection_upgrade = true;
        }
    }
    if (!connection_upgrade) {
        return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
    auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end() || !iequals(upgrade->value(), "websocket")) {
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
    if (req.find(http::field::sec_websocket_key) == req.end()) {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end() || version->value() != "13") {
        return refuse(http::status::bad_request,
                      "`Sec-WebSocket-Version` header did not include '13'");
    }
    // Only an HTTP/1.1 connection can be switched to another protocol.
    if (req.version() < 11) {
        return refuse(http::status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

Router base_router() {
    Router r;
    r.route("/api/v1/ws", websocket_placeholder);
    return r;
}

// ---- TLS configuration ----

namespace {

struct PemBlock {
    std::string label;
    std::string der;
};

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> b64_decode(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    int pad = 0;
    std::size_t chars = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            ++chars;
            continue;
        }
        int v = b64_value(c);
        if (v < 0 || pad > 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        ++chars;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (chars % 4 != 0 || pad > 2) return std::nullopt;
    return out;
}

// Every BEGIN/END block of a PEM text; text outside blocks is ignored. None when a block is
// malformed (no END, a different END label, bad base64).
std::optional<std::vector<PemBlock>> parse_pem(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::optional<PemBlock> open;
    std::string body;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        auto delimited = [&](std::string_view kind) -> std::optional<std::string_view> {
            if (line.starts_with(kind) && line.ends_with("-----") &&
                line.size() >= kind.size() + 5) {
                return line.substr(kind.size(), line.size() - kind.size() - 5);
            }
            return std::nullopt;
        };
        if (!open) {
            if (auto label = delimited("-----BEGIN ")) {
                open = PemBlock{std::string(*label), {}};
                body.clear();
            }
            continue;
        }
        if (auto label = delimited("-----END ")) {
            if (*label != open->label) return std::nullopt;
            auto der = b64_decode(body);
            if (!der || der->empty()) return std::nullopt;
            open->der = std::move(*der);
            blocks.push_back(std::move(*open));
            open.reset();
            continue;
        }
        body.append(line);
    }
    if (open) return std::nullopt;
    return blocks;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr decode_key(const PemBlock& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    long len = static_cast<long>(b.der.size());
    if (b.label == "RSA PRIVATE KEY")
        return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (b.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (!info) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS configuration refused";
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "TLS configuration refused";
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
    static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kProtos, sizeof kProtos, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    // A client that offers only other protocols gets no_application_protocol (RFC 7301).
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    std::string_view cert_pem, std::string_view key_pem) {
    auto cert_blocks = parse_pem(cert_pem);
    if (!cert_blocks) return std::unexpected("failed to parse certificate");
    std::vector<X509Ptr> chain;
    for (const auto& b : *cert_blocks) {
        if (b.label != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        if (!x) {
            ERR_clear_error();
            return std::unexpected("failed to parse certificate");
        }
        chain.push_back(std::move(x));
    }

    auto key_blocks = parse_pem(key_pem);
    if (!key_blocks) return std::unexpected("failed to parse PEM");
    const PemBlock* key_block = nullptr;
    for (const auto& b : *key_blocks) {
        if (!is_private_key_label(b.label)) continue;
        if (key_block) {
            return std::unexpected(
                "The private key file containsed multiple keys (it must only contain one)");
        }
        key_block = &b;
    }
    if (!key_block) return std::unexpected("The private key file contained no keys");
    PkeyPtr key = decode_key(*key_block);
    if (!key) {
        ERR_clear_error();
        return std::unexpected("unknown or invalid key format");
    }

    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX* native = ctx->native_handle();
        ERR_clear_error();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        if (!chain.empty()) {
            if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
                return std::unexpected(openssl_error_text());
            }
            for (std::size_t i = 1; i < chain.size(); ++i) {
                if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
                    return std::unexpected(openssl_error_text());
                }
            }
        }
        if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
            SSL_CTX_check_private_key(native) != 1) {
            return std::unexpected(openssl_error_text());
        }
        SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
        // An idle connection keeps no TLS read or write buffer (about 34 KiB together).
        SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
        return ctx;
    } catch (const std::exception& e) {
        ERR_clear_error();
        return std::unexpected(std::string(e.what()));
    }
}

// ---- Server ----

struct Server::Conn {
    enum class Phase { Handshake, Idle, Busy, Upgraded, Closing };

    Conn(asio::any_io_executor e, tcp::endpoint p, Stream s)
        : ex(std::move(e)), peer(p), stream(std::move(s)) {}

    // The connection's strand: everything below is used only there.
    asio::any_io_executor ex;
    tcp::endpoint peer;
    Stream stream;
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
    Impl(asio::any_io_executor ex, App a, std::shared_ptr<asio::ssl::context> t, Options o)
        : base_ex(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand),
          app(std::move(a)),
          tls(std::move(t)),
          opts(o) {}

    asio::any_io_executor base_ex;
    asio::any_io_executor strand;  // the acceptor, the connection table and the waiters
    tcp::acceptor acceptor;
    App app;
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
    template <class S>
    static asio::awaitable<void> serve_stream(Impl& I, Conn& c, S& s);
    static asio::awaitable<void> shutdown_on_strand(std::shared_ptr<Server> self,
                                                    std::chrono::milliseconds grace);
};

Server::Server(asio::any_io_executor ex, App app, std::shared_ptr<asio::ssl::context> tls,
               Options options)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(app), std::move(tls), options)) {}

Server::~Server() = default;

std::expected<std::shared_ptr<Server>, std::error_code> Server::create(
    asio::any_io_executor ex, listener::ListenSocket listener, App app,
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
            asio::make_strand(I.base_ex), asio::redirect_error(use_awaitable, ec));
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
        auto conn = I.tls ? std::make_shared<Conn>(
                                ex, peer, Stream(std::in_place_index<1>, std::move(sock), *I.tls))
                          : std::make_shared<Conn>(ex, peer,
                                                   Stream(std::in_place_index<0>, std::move(sock)));
        auto id = I.next_id++;
        I.conns.emplace(id, conn);
        ++I.count;
        // The completion handler keeps the connection (and so the signal behind the slot)
        // alive until the coroutine machinery is done with it, then drops the table entry.
        asio::co_spawn(
            ex, session(self, conn),
            asio::bind_cancellation_slot(conn->cancel.slot(), [self, id, conn](std::exception_ptr) {
                asio::post(self->impl_->strand, [self, id] {
                    Impl& impl = *self->impl_;
                    impl.conns.erase(id);
                    --impl.count;
                    impl.notify();
                });
            }));
    }
    boost::system::error_code ignored;
    I.acceptor.close(ignored);
    co_await I.wait_until([&] { return I.conns.empty() || I.gave_up; }, std::nullopt);
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
    Impl& I = *self->impl_;
    try {
        if (c->stream.index() == 1) {
            co_await serve_stream(I, *c, std::get<1>(c->stream));
        } else {
            co_await serve_stream(I, *c, std::get<0>(c->stream));
        }
        if (c->upgrade) {
            auto& up = *c->upgrade;
            auto run = up.run(Upgraded{c->stream, up.request, up.buffer, c->peer});
            co_await std::move(run);
        }
    } catch (const std::exception& e) {
        if (!c->force_closed) log::debug(kTarget, "connection ended", {{"error", e.what()}});
    }
    c->close();
}

namespace {

template <class S>
asio::awaitable<void> write_refusal(S& s, http::status status) {
    Response res = make_response(status);
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
}

bool is_http_parse_error(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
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
        boost::system::error_code ec;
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
            low.expires_after(idle_);
            co_await http::async_read(s_, buffer_, p_, asio::redirect_error(use_awaitable, ec));
            low.expires_never();
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(std::error_code(ec));
            std::size_t n = chunk_.size() - p_.get().body().size;
            if (n > 0) co_return std::string_view(chunk_.data(), n);
        }
        co_return std::string_view{};
    }

  private:
    S& s_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& p_;
    std::chrono::milliseconds idle_;
    bool want_continue_;
    std::array<char, 16384> chunk_{};
};

bool wants_continue(const RequestHead& head) {
    auto it = head.find(http::field::expect);
    return head.version() >= 11 && it != head.end() && iequals(it->value(), "100-continue");
}

// Sends the header of a streamed reply, then its chunks up to the length. False when the
// connection has to be dropped (a write failed or the source ended early or failed).
template <class S>
asio::awaitable<bool> write_streamed(S& s, StreamedReply& reply, unsigned version, bool keep,
                                     bool header_only) {
    http::response<http::empty_body> res{std::move(reply.head.base())};
    res.version(version);
    res.keep_alive(keep);
    res.content_length(reply.length);
    http::response_serializer<http::empty_body> ser{res};
    boost::system::error_code ec;
    co_await http::async_write_header(s, ser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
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
            co_await asio::async_write(s, buffers, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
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
    while (total < 64u * 1024 * 1024) {
        buffer.clear();
        auto n = co_await s.async_read_some(buffer.prepare(16384),
                                            asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    low.expires_never();
}

}  // namespace

template <class S>
asio::awaitable<void> Server::Impl::serve_stream(Impl& I, Conn& c, S& s) {
    constexpr bool kTls = std::is_same_v<S, beast::ssl_stream<beast::tcp_stream>>;
    auto& low = beast::get_lowest_layer(s);
    boost::system::error_code ec;
    if constexpr (kTls) {
        low.expires_after(I.opts.handshake_timeout);
        co_await s.async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
        if (I.stopping) co_return;
        c.phase = Conn::Phase::Idle;
        // Between requests the connection may stay idle for the idle limit; once a request's
        // first byte is in, its header has to be complete within the header limit.
        if (buffer.size() == 0) {
            low.expires_after(I.opts.idle_timeout);
            auto n = co_await s.async_read_some(buffer.prepare(4096),
                                                asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        http::request_parser<http::empty_body> head_parser;
        // Body limits are applied once the route is known (below).
        head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        low.expires_after(I.opts.header_timeout);
        co_await http::async_read_header(s, buffer, head_parser,
                                         asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_refusal(s, http::status::request_header_fields_too_large);
            } else if (is_http_parse_error(ec)) {
                co_await write_refusal(s, http::status::bad_request);
            }
            co_return;
        }
        c.phase = Conn::Phase::Busy;
        low.expires_never();

        const unsigned version = head_parser.get().version();
        const bool request_keep_alive = head_parser.get().keep_alive();
        const bool header_only = head_parser.get().method() == http::verb::head;
        bool body_done = true;
        Request req;
        std::optional<Reply> reply;
        StreamHandler streamed;
        try {
            streamed = I.app.streamed(head_parser.get());
        } catch (const std::exception& e) {
            log::error(kTarget, "request handler failed", {{"error", e.what()}});
            co_return;
        }
        if (streamed) {
            http::request_parser<http::buffer_body> body_parser(std::move(head_parser));
            body_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            RequestHead head{body_parser.get().base()};
            ConnBodyReader<S> reader(s, buffer, body_parser, I.opts.body_idle_timeout,
                                     wants_continue(head) && !body_parser.is_done());
            try {
                StreamRequest sreq{head, reader, c.peer};
                reply.emplace(co_await streamed(sreq));
            } catch (const std::exception& e) {
                if (c.force_closed) co_return;
                log::error(kTarget, "request handler failed", {{"error", e.what()}});
            }
            body_done = body_parser.is_done();
            // An upgrade needs a request read the usual way.
            if (reply && std::holds_alternative<Upgrade>(*reply)) co_return;
        } else {
            http::request_parser<http::string_body> parser(std::move(head_parser));
            parser.body_limit(I.opts.body_limit);
            // The header parser accepted any declared length; the limit for bodies read
            // whole applies here (chunked bodies are checked while they are read).
            if (auto declared = parser.content_length();
                declared && *declared > I.opts.body_limit) {
                co_await write_refusal(s, http::status::payload_too_large);
                co_return;
            }
            if (!parser.is_done()) {
                co_await http::async_read(s, buffer, parser,
                                          asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    if (ec == http::error::body_limit) {
                        co_await write_refusal(s, http::status::payload_too_large);
                    } else if (is_http_parse_error(ec)) {
                        co_await write_refusal(s, http::status::bad_request);
                    }
                    co_return;
                }
            }
            req = parser.release();
            try {
                reply.emplace(co_await I.app(req, c.peer));
            } catch (const std::exception& e) {
                if (c.force_closed) co_return;
                log::error(kTarget, "request handler failed", {{"error", e.what()}});
            }
        }
        if (!reply) {
            reply.emplace(make_response(http::status::internal_server_error,
                                        error::http_body(error::internal()), "application/json"));
        }

        if (auto* up = std::get_if<Upgrade>(&*reply)) {
            if (I.stopping || !up->run) co_return;
            c.phase = Conn::Phase::Upgraded;
            c.upgrade = std::make_unique<Conn::PendingUpgrade>(
                Conn::PendingUpgrade{std::move(up->run), std::move(req), std::move(buffer)});
            co_return;
        }

        const bool keep = request_keep_alive && body_done && !I.stopping &&
                          (std::holds_alternative<StreamedReply>(*reply) ||
                           std::get<Response>(*reply).keep_alive());
        if (auto* sr = std::get_if<StreamedReply>(&*reply)) {
            if (!co_await write_streamed(s, *sr, version, keep, header_only)) co_return;
        } else {
            Response& res = std::get<Response>(*reply);
            res.version(version);
            res.keep_alive(keep);
            res.prepare_payload();
            co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
        if (!keep) {
            c.phase = Conn::Phase::Closing;
            if constexpr (kTls) {
                if (!body_done) co_await drain_input(s, buffer);
                low.expires_after(I.opts.handshake_timeout);
                co_await s.async_shutdown(asio::redirect_error(use_awaitable, ec));
            } else {
                low.socket().shutdown(tcp::socket::shutdown_send, ec);
                if (!body_done) co_await drain_input(s, buffer);
            }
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
        // Connections between requests close now; one that is answering closes after it.
        for (auto& [id, c] : I.conns) {
            asio::post(c->ex, [c] {
                if (c->phase != Conn::Phase::Busy && c->phase != Conn::Phase::Upgraded) c->close();
            });
        }
    }
    co_await I.wait_until([&] { return I.conns.empty(); }, deadline);
    if (!I.conns.empty()) {
        for (auto& [id, c] : I.conns) {
            asio::post(c->ex, [c] {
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

}  // namespace kestrum::serve
