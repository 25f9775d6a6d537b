/*
 * Connects one benchmark client to the server, ends it on demand and interprets frames by plain
 * text matching. open_client brings up TCP, TLS and WebSocket in that order, sends the auth
 * request and uses classify to find its reply among the incoming frames. The reads underneath go
 * through ArrivalStream, which turns kernel stamps into now_ns() times. Opening and dropping share
 * the dropped flag and rely on running on the same strand.
 */
#include "ws_client.hpp"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace kestrum::bench {

namespace websocket = beast::websocket;
using asio::use_awaitable;

// The first call fixes the zero point, so values compare only within one process.
std::int64_t now_ns() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
        .count();
}

void ArrivalStream::stamp_arrivals() {
    const int on = 1;
    // Refused, reads report no arrival and the caller counts its own read instead.
    (void)::setsockopt(next_.socket().native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::size_t ArrivalStream::read_now(const asio::mutable_buffer* first, std::size_t count,
                                    boost::system::error_code& ec) {
    // count must not exceed 16; ReadOp stops collecting at the same number.
    iovec iov[16];
    for (std::size_t i = 0; i < count; ++i) iov[i] = {first[i].data(), first[i].size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r;
    do {
        // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. ReadOp takes
        // would_block as its cue to wait for readability.
        r = ::recvmsg(next_.socket().native_handle(), &m, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        ec = errno == EAGAIN || errno == EWOULDBLOCK
                 ? boost::system::error_code(asio::error::would_block)
                 : boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
    // ReadOp passes only non-empty buffers, so 0 bytes means that the server closed its side and
    // not that the read was empty.
    if (r == 0) {
        ec = asio::error::eof;
        return 0;
    }
    ec = {};
    // Bytes without a stamp (the kernel starts stamping a moment after the first socket asks)
    // leave the arrival unknown rather than that of earlier bytes.
    arrival_ns_ = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{}, now{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The stamp is wall-clock time; its age moves it onto this process's steady clock.
        const std::int64_t age =
            (now.tv_sec - stamp.tv_sec) * 1'000'000'000LL + (now.tv_nsec - stamp.tv_nsec);
        // With a stamp of 10.999999000 s and a clock of 11.000002000 s, the age is 1000000000 +
        // (2000 - 999999000) = 3000 ns. A wall clock set back in between would give a negative
        // age, and the clamp keeps the arrival from lying in the future.
        arrival_ns_ = now_ns() - std::max<std::int64_t>(age, 0);
    }
    return static_cast<std::size_t>(r);
}

void teardown(beast::role_type role, ArrivalStream& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

asio::awaitable<std::string> open_client(Client& c, tcp::endpoint server, std::string token) {
    // Runs on the client's strand: a drop either came first or closes what this starts.
    if (c.dropped) co_return "Verbindung abgebrochen";
    boost::system::error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(c.ws);
    tcp_layer.expires_after(std::chrono::seconds(30));
    co_await tcp_layer.async_connect(server, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return "Verbindung fehlgeschlagen: " + ec.message();
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    c.ws.next_layer().next_layer().stamp_arrivals();
    co_await c.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return "TLS-Handshake fehlgeschlagen: " + ec.message();
    // The stream's 30 s limit is lifted before the WebSocket layer gets its own timeouts, because
    // Beast expects only one of the two to be active.
    tcp_layer.expires_never();
    c.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    c.ws.read_message_max(16 * 1024 * 1024);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    websocket::response_type upgrade;
    co_await c.ws.async_handshake(upgrade, host, "/api/v1/ws",
                                  asio::redirect_error(use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
        co_return std::string(kNoEndpoint) + " (Antwort " + std::to_string(upgrade.result_int()) +
            " auf GET /api/v1/ws)";
    }
    if (ec) co_return "WebSocket-Handshake fehlgeschlagen: " + ec.message();
    c.ws.text(true);
    const std::string auth = R"({"id":1,"op":"auth","d":{"token":")" + token + R"("}})";
    co_await c.ws.async_write(asio::buffer(auth), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return "Anmeldung nicht gesendet: " + ec.message();
    for (;;) {
        c.buffer.clear();
        co_await c.ws.async_read(c.buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return "keine Antwort auf die Anmeldung: " + ec.message();
        auto text = beast::buffers_to_string(c.buffer.data());
        auto info = classify(text);
        // Events can arrive before the answer, so reading goes on until the reply that carries the
        // id 1 sent above.
        if (info.kind != FrameInfo::Kind::Reply || !info.has_re || info.re != 1) continue;
        // Emptied so that the next reader of this client does not find the auth reply in front of
        // its first frame. The rejection text below uses the copy in text.
        c.buffer.clear();
        if (!info.ok) co_return "Anmeldung abgelehnt: " + text.substr(0, 200);
        co_return std::string{};
    }
}

void drop_client(Client& c) {
    // Posting to the stream's executor keeps the flag and the close from racing with the client's
    // other work on the strand. The client is captured by reference and must live until the
    // handler has run.
    asio::post(c.ws.get_executor(), [&c] {
        c.dropped = true;
        c.pacer.cancel();
        boost::system::error_code ec;
        beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(c.ws).socket().close(ec);
    });
}

// Relies on the server's compact key order: "ev" first in an event, "ok" directly before a closing
// "re" in a reply. Any other shape stays Other. The event name is a view into the frame and is
// valid only as long as the frame's text.
FrameInfo classify(std::string_view f) {
    FrameInfo info;
    constexpr std::string_view ev = R"({"ev":")";
    if (f.starts_with(ev)) {
        auto end = f.find('"', ev.size());
        if (end == std::string_view::npos) return info;
        info.kind = FrameInfo::Kind::Event;
        info.event = f.substr(ev.size(), end - ev.size());
        return info;
    }
    // A reply ends with ,"ok":true,"re":N} or ,"ok":false,"re":null}.
    auto re = f.rfind(R"("re":)");
    if (re == std::string_view::npos || !f.ends_with('}')) return info;
    auto before = f.substr(0, re);
    if (before.ends_with(R"("ok":true,)")) {
        info.ok = true;
    } else if (!before.ends_with(R"("ok":false,)")) {
        return info;
    }
    info.kind = FrameInfo::Kind::Reply;
    // For a frame ending in "re":7} this skips the five characters of the key and drops the brace,
    // leaving 7. With null nothing parses, so has_re stays false and re stays 0.
    auto num = f.substr(re + 5, f.size() - 1 - (re + 5));
    auto [p, e] = std::from_chars(num.data(), num.data() + num.size(), info.re);
    info.has_re = e == std::errc{} && p == num.data() + num.size();
    return info;
}

std::optional<std::string_view> nonce_of(std::string_view f) {
    constexpr std::string_view key = R"("nonce":")";
    // "nonce":"a1" yields a1, as a view into the frame. The key includes the opening quote of the
    // value, so a null nonce does not match.
    auto at = f.rfind(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + key.size();
    auto end = f.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return f.substr(start, end - start);
}

}  // namespace kestrum::bench
