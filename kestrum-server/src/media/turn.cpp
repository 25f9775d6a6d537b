/*
 * Runs a TURN relay on one client transport. run() receives packets one at a time and hands them
 * to handle(), which forwards ChannelData and Send indications to peers and answers requests,
 * while one relay_loop() per allocation carries peer traffic back. Allocations hold the
 * permissions and channels and are swept every five seconds. They have no lock, so the coroutines
 * need an executor that runs them one after another; the reservation table, which servers can
 * share, has a mutex. Passwords and nonces are recomputed for each check rather than stored.
 */
#include "media/turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

namespace kestrum::media {

using asio::ip::udp;
namespace attr = stun::attr;
namespace method = stun::method;

namespace {

std::atomic<std::int64_t> g_clock_offset{0};  // seconds; moved only by tests

constexpr std::uint8_t kTransportUdp = 17;
constexpr std::uint16_t kChannelMin = 0x4000;
// RFC 8656 narrows channels to 0x4FFF; clients of RFC 5766 still pick up to 0x7FFE, and the
// framing tells ChannelData apart by the first byte alone, so the wider range is served.
constexpr std::uint16_t kChannelMax = 0x7FFE;

// Attributes this relay understands; any other comprehension-required one (type below
// 0x8000) in a request is answered with 420.
bool known_attribute(std::uint16_t t) {
    switch (t) {
        case attr::kMappedAddress:
        case attr::kUsername:
        case attr::kMessageIntegrity:
        case attr::kErrorCode:
        case attr::kUnknownAttributes:
        case attr::kChannelNumber:
        case attr::kLifetime:
        case attr::kXorPeerAddress:
        case attr::kData:
        case attr::kRealm:
        case attr::kNonce:
        case attr::kXorRelayedAddress:
        case attr::kRequestedAddressFamily:
        case attr::kEvenPort:
        case attr::kRequestedTransport:
        case attr::kDontFragment:
        case attr::kXorMappedAddress:
        case attr::kReservationToken:
            return true;
        default:
            return t >= 0x8000;
    }
}

// The view borrows the message's bytes, so it is valid only while the receive buffer behind them
// is.
std::string_view text_of(const stun::Attribute& a) {
    return {reinterpret_cast<const char*>(a.value.data()), a.value.size()};
}

// Two lower-case digits per byte, high half first. nonce_fresh() compares this text directly, so
// the digit case is part of the nonce format.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<std::uint8_t, 20> mac{};
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &n);
    return mac;
}

// An endpoint as seen by the relay's rules: IPv4-mapped addresses as IPv4.
stun::Endpoint plain(const stun::Endpoint& ep) {
    // A socket bound to an IPv6 address reports IPv4 peers in mapped form. Without this step the
    // same peer would have two keys in the permission and channel maps, and a packet from it would
    // miss the entry made by the request.
    auto ip = ep.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), ep.port()};
    }
    return ep;
}

std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::span<const std::uint8_t> data,
                                       bool pad) {
    std::vector<std::uint8_t> out;
    // The header is 4 bytes and the padding at most 3, so the buffer never has to grow.
    out.reserve(4 + data.size() + 3);
    out.push_back(static_cast<std::uint8_t>(channel >> 8));
    out.push_back(static_cast<std::uint8_t>(channel));
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The length field above keeps the unpadded size, so the receiver can tell data from padding:
    // 5 bytes of data give length 5 and 12 bytes in all. Datagrams need no padding because the
    // packet itself marks the end.
    if (pad) {
        while (out.size() % 4 != 0) out.push_back(0);
    }
    return out;
}

}  // namespace

// Wall-clock time, used for what is written into nonces and usernames and so has to mean the same
// outside this process.
std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() +
           g_clock_offset.load();
}

// Time for allocations, permissions, channels and reservations. The steady clock keeps their
// lifetimes intact when the system time is set.
std::chrono::steady_clock::time_point mono_now() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(g_clock_offset.load());
}

// Both clocks above read this offset and so move together. The asio timers do not read it, so the
// sweeper still wakes at its real interval.
void advance_clock_for_testing(std::chrono::seconds by) {
    g_clock_offset += by.count();
}

bool peer_allowed(const asio::ip::address& address) {
    // Mapped addresses are reduced first; otherwise an IPv4 loopback address in IPv6 form would
    // skip the IPv4 rules.
    auto ip = plain(stun::Endpoint(address, 0)).address();
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        if (b[0] == 0 || b[0] == 127) return false;                          // this host
        if (b[0] == 169 && b[1] == 254) return false;                        // link-local
        if (b[0] >= 224 && b[0] <= 239) return false;                        // multicast
        return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // broadcast
    }
    auto v6 = ip.to_v6();
    return !(v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_multicast());
}

std::optional<std::string> turn_password(std::string_view secret, std::string_view username,
                                         std::int64_t now) {
    // The username is the expiry time in decimal seconds. With at most 18 digits it stays below
    // 10^18 and fits a signed 64-bit number, so the conversion below cannot overflow.
    if (username.empty() || username.size() > 18) return std::nullopt;
    if (!std::all_of(username.begin(), username.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t expires = 0;
    std::from_chars(username.data(), username.data() + username.size(), expires);
    // The expiry second itself still counts as valid.
    if (expires < now) return std::nullopt;
    // The password is the Base64 text of an HMAC over the username, keyed with the secret, so
    // whoever holds the secret can issue credentials without telling the relay.
    auto mac = hmac_sha1(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), username);
    // Base64 turns 20 bytes into 28 characters, and EVP_EncodeBlock adds a terminating zero, hence
    // 29. The returned count leaves that zero out.
    std::array<unsigned char, 29> text{};
    int n = EVP_EncodeBlock(text.data(), mac.data(), static_cast<int>(mac.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

std::expected<void, std::string> check_relay_config(const TurnRelayConfig& cfg) {
    if (cfg.relay_ip.is_unspecified()) {
        return std::unexpected("keine nutzbare Relay-Adresse gefunden (relay_ip setzen)");
    }
    // Port 0 is refused because binding to it lets the system choose a port, which could lie
    // outside the range. A range of one port is accepted, but it has no room for a port pair.
    if (cfg.relay_port_min == 0 || cfg.relay_port_min > cfg.relay_port_max) {
        return std::unexpected("ungültiger Relay-Portbereich");
    }
    // A relay socket on :: reaches IPv4 peers through mapped addresses; otherwise the relay
    // sockets must speak the family that clients are told about.
    bool dual = cfg.bind_ip.is_v6() && cfg.bind_ip.is_unspecified();
    // An IPv4 relay_ip with a bind address of :: passes, while the same relay_ip with a specific
    // IPv6 bind address is refused.
    if (!dual && cfg.relay_ip.is_v4() != cfg.bind_ip.is_v4()) {
        return std::unexpected("relay_ip und bind-Adresse haben verschiedene Adressfamilien");
    }
    return {};
}

// ---- reservations ------------------------------------------------------------------------

RelayReservations::Token RelayReservations::put(int fd,
                                                std::chrono::steady_clock::time_point expires) {
    // The table owns `fd` from here on, until take() hands it out or expire() or clear() closes
    // it.
    Token token{};
    std::lock_guard lock(mu_);
    // A token already in use is drawn again, since overwriting its entry would lose the descriptor
    // stored there.
    do {
        RAND_bytes(token.data(), static_cast<int>(token.size()));
    } while (held_.contains(token));
    held_[token] = Held{fd, expires};
    return token;
}

// A token works once: the entry is erased before its expiry is looked at. On success the caller
// owns the descriptor; an unknown or expired token gives nullopt, and in the expired case the
// descriptor is closed here.
std::optional<int> RelayReservations::take(const Token& token,
                                           std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = held_.find(token);
    if (it == held_.end()) return std::nullopt;
    auto held = it->second;
    held_.erase(it);
    if (now >= held.expires) {
        ::close(held.fd);
        return std::nullopt;
    }
    return held.fd;
}

void RelayReservations::expire(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
        if (now >= it->second.expires) {
            ::close(it->second.fd);
            // erase() returns the next entry, so the iterator must not be advanced as well.
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

void RelayReservations::clear() {
    std::lock_guard lock(mu_);
    for (auto& [token, held] : held_) ::close(held.fd);
    held_.clear();
}

std::size_t RelayReservations::size() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

// ---- UDP transport ------------------------------------------------------------------------

asio::awaitable<std::expected<Received, std::string>> UdpTransport::recv_from(
    std::span<std::uint8_t> buf) {
    udp::endpoint from;
    // as_tuple returns errors as values instead of throwing, which leaves it to run() whether to
    // retry or stop.
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return Received{n, from};
}

asio::awaitable<std::expected<std::size_t, std::string>> UdpTransport::send_to(
    std::span<const std::uint8_t> bytes, const stun::Endpoint& target) {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), target,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return n;
}

// Closing the socket also completes a receive still pending on it with an error. The result of the
// close is dropped because nothing could be done about it here.
asio::awaitable<void> UdpTransport::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
}

// ---- the server ---------------------------------------------------------------------------

std::expected<std::shared_ptr<TurnServer>, std::string> TurnServer::create(
    TurnRelayConfig cfg, std::shared_ptr<Transport> transport,
    std::shared_ptr<RelayReservations> reservations) {
    // Checked before construction, so a TurnServer obtained here has a usable address and port
    // range.
    if (auto ok = check_relay_config(cfg); !ok) return std::unexpected(ok.error());
    // With a table passed in, a token issued by one server can be redeemed at another that shares
    // it; without one the server gets its own.
    if (!reservations) reservations = std::make_shared<RelayReservations>();
    return std::make_shared<TurnServer>(std::move(cfg), std::move(transport),
                                        std::move(reservations));
}

TurnServer::TurnServer(TurnRelayConfig cfg, std::shared_ptr<Transport> transport,
                       std::shared_ptr<RelayReservations> reservations)
    : cfg_(std::move(cfg)),
      transport_(std::move(transport)),
      reservations_(std::move(reservations)) {
    // The key is drawn anew for each server object, so a nonce from another instance fails the
    // check and the client is sent a fresh one.
    RAND_bytes(nonce_key_.data(), static_cast<int>(nonce_key_.size()));
    // This generator picks relay ports and the transaction ids of Data indications. It is seeded
    // from the system's random source so that runs do not repeat the same sequence.
    std::array<unsigned int, 4> seed{};
    RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed);
    std::seed_seq seq(seed.begin(), seed.end());
    rng_.seed(seq);
}

asio::awaitable<void> TurnServer::run() {
    // Cancellation is polled around the receive instead of thrown, so that it leads to the closing
    // steps below.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    // Used as an event rather than a clock: it never runs out by itself, and loop_ended() cancels
    // it to wake the wait at the end.
    loops_done_.emplace(ex, asio::steady_timer::time_point::max());
    // Relay sockets and their loops take their executor from this timer, so it must exist before
    // the first packet is handled.
    sweep_timer_.emplace(ex);
    // Counted before the spawn, so that the loop's end is never subtracted ahead of its start. The
    // completion handler runs even if the loop throws, and its `self` keeps the server alive until
    // then.
    ++loops_;
    asio::co_spawn(ex, sweeper(), [self](std::exception_ptr) { self->loop_ended(); });
    if (idle_limit_.count() > 0 && on_idle_) {
        idle_timer_.emplace(ex);
        ++loops_;
        asio::co_spawn(ex, idle_watch(), [self](std::exception_ptr) { self->loop_ended(); });
    }

    // One buffer serves every packet. Parsed messages point into it, which works because handle()
    // is awaited to its end before the next receive overwrites it.
    std::vector<std::uint8_t> buf(kReceiveSize);
    asio::steady_timer pause(ex);
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            break;
        }
        auto got = co_await transport_->recv_from(buf);
        // Tested again because a cancelled receive comes back as an ordinary error and would
        // otherwise be taken for a socket failure and retried.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            break;
        }
        if (!got) {
            // A broken stream cannot recover, so its session ends here.
            if (transport_->stream()) break;
            // A failing UDP socket is retried after a pause instead of spinning.
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        co_await handle(std::span(buf.data(), got->size), got->from);
    }

    // Closing: every relay socket, the transport, then wait for the loops to notice.
    co_await asio::this_coro::reset_cancellation_state();
    // Set before the timers are cancelled: the sweeper and the idle watch wake up, see the flag
    // and leave.
    closing_ = true;
    for (auto& [client, a] : allocations_) {
        // The flag comes before the close, so relay_loop() finds it set when its receive fails.
        // Each loop holds its own reference, so clearing the map does not free an allocation still
        // in use.
        a->closed = true;
        boost::system::error_code ignored;
        a->relay.close(ignored);
    }
    allocations_.clear();
    sweep_timer_->cancel();
    if (idle_timer_) idle_timer_->cancel();
    co_await transport_->close();
    // The count is tested before waiting, so loops that have already ended cause no wait. The
    // timer is set to its far end again in case a wake-up came while loops were still running.
    while (loops_ > 0) {
        co_await loops_done_->async_wait(asio::as_tuple(asio::use_awaitable));
        loops_done_->expires_at(asio::steady_timer::time_point::max());
    }
}

// The parameter lives in the coroutine frame and holds the server for the whole run, starting
// before run() takes its own reference.
asio::awaitable<void> run_turn_server(std::shared_ptr<TurnServer> server) {
    co_await server->run();
}

// Only the last loop to end wakes run(), which counts on the sweeper, the idle watch and every
// relay loop being gone.
void TurnServer::loop_ended() {
    if (--loops_ == 0 && loops_done_) loops_done_->cancel();
}

// The interval limits how long an expired allocation keeps its socket and port, not how long it
// works, since packets are checked against the expiry times themselves.
asio::awaitable<void> TurnServer::sweeper() {
    while (!closing_) {
        sweep_timer_->expires_after(std::chrono::seconds(5));
        co_await sweep_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        if (closing_) break;
        expire(mono_now());
    }
}

// Must be called before run(), which decides once, at its start, whether to launch the idle watch.
void TurnServer::set_idle_limit(std::chrono::milliseconds limit, std::function<void()> on_idle) {
    idle_limit_ = limit;
    on_idle_ = std::move(on_idle);
}

asio::awaitable<void> TurnServer::idle_watch() {
    while (!closing_) {
        // Without an allocation the limit runs from now; with one the watch only waits to be
        // woken by allocations_changed().
        if (allocations_.empty()) {
            idle_timer_->expires_after(idle_limit_);
        } else {
            idle_timer_->expires_at(asio::steady_timer::time_point::max());
        }
        // An error means the timer was cancelled: allocations_changed() or closing woke the watch,
        // and the loop starts over with a full limit or an endless wait. Without an error the
        // limit has passed.
        auto [ec] = co_await idle_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        if (closing_) break;
        // The map is tested again because an allocation may have arrived after the timer ran out
        // but before this coroutine resumed. The callback runs at most once per run.
        if (!ec && allocations_.empty()) {
            on_idle_();
            break;
        }
    }
}

// The timer exists only when an idle limit is in force. Cancelling it merely makes idle_watch()
// look at the map again.
void TurnServer::allocations_changed() {
    if (idle_timer_) idle_timer_->cancel();
}

void TurnServer::expire(TimePoint now) {
    reservations_->expire(now);
    for (auto it = allocations_.begin(); it != allocations_.end();) {
        auto& a = *it->second;
        if (now >= a.expires) {
            // Marks the end for relay_loop(), which holds its own reference and leaves once the
            // close below ends its receive.
            a.closed = true;
            boost::system::error_code ignored;
            a.relay.close(ignored);
            it = allocations_.erase(it);
            allocations_changed();
            continue;
        }
        std::erase_if(a.permissions, [&](const auto& p) { return now >= p.second; });
        for (auto c = a.channels.begin(); c != a.channels.end();) {
            if (now >= c->second.expires) {
                // Both directions of a binding go together, and this one first, because the peer
                // is read from the entry that the next line erases.
                a.channel_of.erase(c->second.peer);
                c = a.channels.erase(c);
            } else {
                ++c;
            }
        }
        ++it;
    }
}

// Expiry is tested here too because the sweeper can be seconds late. The shared pointer lets a
// caller wait on a send while the allocation is removed from the map.
std::shared_ptr<TurnServer::Allocation> TurnServer::allocation_of(const stun::Endpoint& client) {
    auto it = allocations_.find(client);
    if (it == allocations_.end()) return nullptr;
    if (mono_now() >= it->second->expires) {
        remove_allocation(client);
        return nullptr;
    }
    return it->second;
}

void TurnServer::remove_allocation(const stun::Endpoint& client) {
    auto it = allocations_.find(client);
    if (it == allocations_.end()) return;
    it->second->closed = true;
    boost::system::error_code ignored;
    it->second->relay.close(ignored);
    allocations_.erase(it);
    allocations_changed();
}

// Reverse of plain() for sending: an IPv6 socket does not take an IPv4 endpoint, so the address
// goes back to its mapped form.
stun::Endpoint TurnServer::to_socket_form(const stun::Endpoint& peer) const {
    if (cfg_.bind_ip.is_v6() && peer.address().is_v4()) {
        return {asio::ip::make_address_v6(asio::ip::v4_mapped, peer.address().to_v4()),
                peer.port()};
    }
    return peer;
}

asio::awaitable<void> TurnServer::handle(std::span<const std::uint8_t> data,
                                         const stun::Endpoint& from) {
    // STUN messages begin with two zero bits, so their first byte is below 0x40 and the ranges
    // cannot overlap. The size test makes sure that on_channel_data() can read its 4-byte header.
    if (data.size() >= 4 && data[0] >= 0x40 && data[0] <= 0x7F) {
        co_await on_channel_data(data, from);
        co_return;
    }
    auto m = stun::parse(data);
    // Malformed input is dropped without a reply.
    if (!m) co_return;
    if (m->cls() == stun::Class::Indication) {
        // Indications are never answered, so other methods are simply ignored.
        if (m->method() == method::kSend) co_await on_send(*m, from);
        co_return;
    }
    if (m->cls() != stun::Class::Request) co_return;

    Reply reply;
    // Binding is answered without credentials or an allocation; it tells the client which address
    // its packet came from.
    if (m->method() == method::kBinding) {
        stun::Builder b(stun::message_type(method::kBinding, stun::Class::Success), m->txid);
        b.add_xor_address(attr::kXorMappedAddress, from);
        reply = finish(b, *m, nullptr);
    } else if (m->method() == method::kAllocate || m->method() == method::kRefresh ||
               m->method() == method::kCreatePermission || m->method() == method::kChannelBind) {
        // Collected as 16-bit types, high byte first, which is the value format of
        // UNKNOWN-ATTRIBUTES. This comes before authentication, so the reply carries no integrity.
        std::vector<std::uint8_t> unknown;
        for (const auto& a : m->attrs) {
            if (!known_attribute(a.type)) {
                unknown.push_back(static_cast<std::uint8_t>(a.type >> 8));
                unknown.push_back(static_cast<std::uint8_t>(a.type));
            }
        }
        if (!unknown.empty()) {
            stun::Builder b(stun::message_type(m->method(), stun::Class::Error), m->txid);
            b.add_error(420, "Unknown Attribute").add(attr::kUnknownAttributes, unknown);
            reply = finish(b, *m, nullptr);
        } else {
            // Expired entries have to go first: on_allocate() and on_channel_bind() look into the
            // maps without comparing times, and a leftover would cause a false mismatch or a
            // refused binding.
            expire(mono_now());
            auto auth = authenticate(*m, from);
            if (auto* r = std::get_if<Reply>(&auth)) {
                reply = std::move(*r);
            } else {
                const auto& ok = std::get<Auth>(auth);
                switch (m->method()) {
                    case method::kAllocate:
                        reply = on_allocate(*m, from, ok);
                        break;
                    case method::kRefresh:
                        reply = on_refresh(*m, from, ok);
                        break;
                    case method::kCreatePermission:
                        reply = on_create_permission(*m, from, ok);
                        break;
                    default:
                        reply = on_channel_bind(*m, from, ok);
                        break;
                }
            }
        }
    } else {
        reply = error(*m, 400, "Bad Request");
    }
    // The outcome of the send is ignored; a client that misses a reply repeats its request.
    co_await transport_->send_to(reply, from);
}

// ---- replies ------------------------------------------------------------------------------

TurnServer::Reply TurnServer::finish(stun::Builder& b, const stun::Message& m,
                                     const stun::Key* key) {
    // Integrity comes first because the fingerprint covers it and must be the last attribute. A
    // fingerprint is sent only to clients that used one. The builder is empty after take().
    if (key) b.add_integrity(*key);
    if (m.has_fingerprint) b.add_fingerprint();
    return b.take();
}

// A null key gives a reply without MESSAGE-INTEGRITY, for failures found before the client has
// proved its credentials.
TurnServer::Reply TurnServer::error(const stun::Message& m, int code, std::string_view reason,
                                    const stun::Key* key) {
    stun::Builder b(stun::message_type(m.method(), stun::Class::Error), m.txid);
    b.add_error(code, reason);
    return finish(b, m, key);
}

// Gives the client the realm and nonce it needs to sign its next attempt, so it also serves as the
// normal answer to a first request without credentials.
TurnServer::Reply TurnServer::challenge(const stun::Message& m, int code, std::string_view reason,
                                        const stun::Endpoint& from) {
    stun::Builder b(stun::message_type(m.method(), stun::Class::Error), m.txid);
    b.add_error(code, reason)
        .add(attr::kRealm, kRealm)
        .add(attr::kNonce, make_nonce(from, unix_now() + kNonceLifetime.count()));
    return finish(b, m, nullptr);
}

// A nonce the server can check without remembering it: its expiry and a MAC over the expiry
// and the client's address.
std::string TurnServer::make_nonce(const stun::Endpoint& from, std::int64_t expires) {
    // Sixteen hex digits and the terminating zero. The fixed width lets nonce_fresh() cut the text
    // by position: an expiry of 255 is written as 00000000000000ff.
    char head[17];
    std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(expires));
    std::string data =
        std::string(head) + "|" + from.address().to_string() + "|" + std::to_string(from.port());
    auto mac = hmac_sha1(nonce_key_, data);
    // The first 8 bytes of the MAC make 16 more digits, so a nonce has 32 characters.
    return std::string(head) + hex(std::span(mac.data(), 8));
}

bool TurnServer::nonce_fresh(std::string_view nonce, const stun::Endpoint& from) {
    // This has to come first, because the code below reads 16 and then 32 characters without
    // looking at the size.
    if (nonce.size() != 32) return false;
    unsigned long long expires = 0;
    auto [end, ec] = std::from_chars(nonce.data(), nonce.data() + 16, expires, 16);
    // from_chars stops at the first character that is not a hex digit, so the end position shows
    // whether all 16 were used.
    if (ec != std::errc{} || end != nonce.data() + 16) return false;
    auto expected = make_nonce(from, static_cast<std::int64_t>(expires));
    // The nonce is made again from the expiry it claims and the sender's address, so a changed
    // expiry or another address or port gives different text. Only after this match is the expiry
    // believed.
    if (CRYPTO_memcmp(expected.data(), nonce.data(), 32) != 0) return false;
    return static_cast<std::int64_t>(expires) >= unix_now();
}

std::variant<TurnServer::Auth, TurnServer::Reply> TurnServer::authenticate(
    const stun::Message& m, const stun::Endpoint& from) {
    const auto* mi = m.find(attr::kMessageIntegrity);
    // The checks go from what can be answered cheaply to the MAC. A message without integrity is
    // the usual first attempt and gets a challenge, while integrity without its companion
    // attributes is a malformed request.
    if (!mi) return challenge(m, 401, "Unauthorized", from);
    const auto* user = m.find(attr::kUsername);
    const auto* realm = m.find(attr::kRealm);
    const auto* nonce = m.find(attr::kNonce);
    if (!user || !realm || !nonce) return error(m, 400, "Bad Request");
    // Tested before the credentials, so a client with an old nonce learns that it can retry with
    // the new one and need not doubt its password.
    if (!nonce_fresh(text_of(*nonce), from)) return challenge(m, 438, "Stale Nonce", from);
    if (text_of(*realm) != kRealm) return challenge(m, 401, "Unauthorized", from);
    auto password = turn_password(cfg_.secret, text_of(*user), unix_now());
    if (!password) return challenge(m, 401, "Unauthorized", from);
    // The key is built from the password the relay derives itself, so a match of the MAC proves
    // that the client had it. The same key then signs the reply.
    Auth ok{std::string(text_of(*user)), stun::long_term_key(text_of(*user), kRealm, *password)};
    if (!stun::integrity_ok(m, ok.key)) return challenge(m, 401, "Unauthorized", from);
    return ok;
}

std::optional<udp::socket> TurnServer::open_relay_socket(bool even,
                                                         std::optional<udp::socket>* pair) {
    // Any failure, such as a port already in use, gives nullopt, and the half-opened socket closes
    // when it goes out of scope.
    auto bind = [&](std::uint16_t port) -> std::optional<udp::socket> {
        udp::socket s(sweep_timer_->get_executor());
        boost::system::error_code ec;
        udp::endpoint ep(cfg_.bind_ip, port);
        s.open(ep.protocol(), ec);
        if (!ec) s.bind(ep, ec);
        if (ec) return std::nullopt;
        return s;
    };
    // The highest port the choice may take: with a pair, its odd neighbour must fit too.
    unsigned top = cfg_.relay_port_max;
    if (pair) {
        // A range of one port has no second one to reserve. With 50000 to 50001 the top becomes
        // 50000, leaving a single possible pair.
        if (top == cfg_.relay_port_min) return std::nullopt;
        --top;
    }
    std::uniform_int_distribution<unsigned> pick(cfg_.relay_port_min, top);
    // Drawing at random with a fixed number of tries keeps the search short when the range is
    // crowded, at the price that it may fail while a port is still free.
    for (int i = 0; i < kRelayPortAttempts; ++i) {
        auto port = static_cast<std::uint16_t>(pick(rng_));
        // An odd draw moves to an even neighbour within the range. For a pair from 50000 to 50005
        // the top is 50004, so 50003 becomes 50004 and 50005 is its partner. For a single port,
        // 50005 is the top itself and goes down to 50004.
        if (even && port % 2 != 0) {
            if (port < top) {
                ++port;
            } else if (port > cfg_.relay_port_min) {
                --port;
            } else {
                continue;
            }
        }
        auto s = bind(port);
        if (!s) continue;
        if (!pair) return s;
        auto next = bind(static_cast<std::uint16_t>(port + 1));
        // The first socket closes as `s` leaves scope, so no half of a pair stays bound when the
        // neighbour is taken.
        if (!next) continue;
        *pair = std::move(next);
        return s;
    }
    return std::nullopt;
}

std::variant<stun::Endpoint, TurnServer::Reply> TurnServer::peer_of(const stun::Message& m,
                                                                    const stun::Key* key) {
    const auto* p = m.find(attr::kXorPeerAddress);
    if (!p) return error(m, 400, "Bad Request", key);
    auto peer = stun::decode_xor_address(p->value, m.txid);
    if (!peer) return error(m, 400, "Bad Request", key);
    // Reduced before the family and address rules, so that a mapped IPv4 peer is judged and stored
    // as IPv4.
    auto ep = plain(*peer);
    if (ep.address().is_v4() != cfg_.relay_ip.is_v4()) {
        return error(m, 443, "Peer Address Family Mismatch", key);
    }
    if (!peer_allowed(ep.address())) return error(m, 403, "Forbidden", key);
    return ep;
}

namespace {

// The lifetime a request asks for, within the relay's bounds; 0 stays 0 (delete).
std::chrono::seconds lifetime_of(const stun::Message& m) {
    const auto* l = m.find(attr::kLifetime);
    // A malformed LIFETIME is treated like a missing one rather than as an error.
    if (!l || l->value.size() != 4) return kDefaultLifetime;
    std::chrono::seconds asked(stun::be32(l->value.data()));
    if (asked.count() == 0) return asked;
    // A shorter request is raised to the default and a longer one cut to the maximum; the reply
    // tells the client which value applies.
    return std::clamp(asked, kDefaultLifetime, kMaxLifetime);
}

// The address family a request names (1 IPv4, 2 IPv6), or 0 when it names none, -1 when the
// attribute is malformed or names another family.
int family_of(const stun::Message& m) {
    const auto* f = m.find(attr::kRequestedAddressFamily);
    if (!f) return 0;
    if (f->value.size() != 4 || (f->value[0] != 1 && f->value[0] != 2)) return -1;
    return f->value[0];
}

}  // namespace

TurnServer::Reply TurnServer::on_allocate(const stun::Message& m, const stun::Endpoint& from,
                                          const Auth& auth) {
    if (auto it = allocations_.find(from); it != allocations_.end()) {
        // A retransmitted Allocate gets the same answer; another one is a mismatch.
        if (it->second->txid == m.txid) return it->second->response;
        return error(m, 437, "Allocation Mismatch", &auth.key);
    }
    const auto* transport = m.find(attr::kRequestedTransport);
    if (!transport || transport->value.size() != 4) return error(m, 400, "Bad Request", &auth.key);
    if (transport->value[0] != kTransportUdp) {
        return error(m, 442, "Unsupported Transport Protocol", &auth.key);
    }
    const auto* even_port = m.find(attr::kEvenPort);
    int family = family_of(m);
    if (family != 0 && m.find(attr::kReservationToken)) {
        return error(m, 400, "Bad Request", &auth.key);
    }
    // An allocation serves only the family of relay_ip: with an IPv4 relay_ip, family 1 passes and
    // family 2 is refused.
    if (family == -1 || (family != 0 && (family == 1) != cfg_.relay_ip.is_v4())) {
        return error(m, 440, "Address Family not Supported", &auth.key);
    }
    const auto* token = m.find(attr::kReservationToken);
    // A token stands for a port already chosen, so asking for an even one contradicts it. The size
    // is checked before the bytes are copied below.
    if (token && (even_port || token->value.size() != 8)) {
        return error(m, 400, "Bad Request", &auth.key);
    }
    // The top bit of EVEN-PORT asks for the next higher port to be held back as well; without it
    // only the even port is opened.
    bool reserve = even_port && !even_port->value.empty() && (even_port->value[0] & 0x80);
    std::optional<udp::socket> socket;
    std::optional<udp::socket> reserved;
    if (token) {
        RelayReservations::Token t{};
        std::copy(token->value.begin(), token->value.end(), t.begin());
        // This uses up the token and passes the descriptor to this function, which hands it to
        // `socket` two lines below so that it is closed on any later failure.
        auto fd = reservations_->take(t, mono_now());
        if (!fd) return error(m, 508, "Insufficient Capacity", &auth.key);
        // Adopts the descriptor that open_relay_socket() bound earlier, so the protocol has to
        // follow the family of bind_ip, as it did there.
        socket.emplace(sweep_timer_->get_executor(), cfg_.bind_ip.is_v4() ? udp::v4() : udp::v6(),
                       *fd);
    } else {
        socket = open_relay_socket(even_port != nullptr, reserve ? &reserved : nullptr);
    }
    if (!socket) return error(m, 508, "Insufficient Capacity", &auth.key);
    if (m.find(attr::kDontFragment) && cfg_.bind_ip.is_v4()) {
        // IP_PMTUDISC_DO makes the kernel set the don't-fragment bit on what this socket sends and
        // refuse packets that are too large for the path.
        int pmtu = IP_PMTUDISC_DO;
        ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    }
    auto lifetime = lifetime_of(m);
    // Zero means deletion in a Refresh, but there is nothing to delete here, so the default
    // applies.
    if (lifetime.count() == 0) lifetime = kDefaultLifetime;

    auto a = std::make_shared<Allocation>(std::move(*socket));
    a->client = from;
    boost::system::error_code ec;
    // Clients are told relay_ip, which may differ from the address the socket is bound to; the
    // port is the one actually bound.
    a->relayed = stun::Endpoint(cfg_.relay_ip, a->relay.local_endpoint(ec).port());
    a->username = auth.username;
    a->expires = mono_now() + lifetime;
    // Kept together with the response so that a repeated request can be recognised and answered
    // with the same bytes, without opening a second socket.
    a->txid = m.txid;
    stun::Builder b(stun::message_type(method::kAllocate, stun::Class::Success), m.txid);
    b.add_xor_address(attr::kXorRelayedAddress, a->relayed)
        .add_u32(attr::kLifetime, static_cast<std::uint32_t>(lifetime.count()))
        .add_xor_address(attr::kXorMappedAddress, from);
    if (reserved) {
        // release() gives up the descriptor without closing it, and the table owns it from here.
        // If the Allocate fails before this point, the reserved socket closes by itself.
        auto t = reservations_->put(reserved->release(), mono_now() + kReservationLifetime);
        b.add(attr::kReservationToken, t);
    }
    a->response = finish(b, m, &auth.key);
    allocations_.emplace(from, a);
    allocations_changed();

    // Counted before the spawn, as in run(), which waits for this loop when closing. The loop
    // receives its own reference to the allocation.
    ++loops_;
    auto self = shared_from_this();
    asio::co_spawn(sweep_timer_->get_executor(), relay_loop(a),
                   [self](std::exception_ptr) { self->loop_ended(); });
    return a->response;
}

TurnServer::Reply TurnServer::on_refresh(const stun::Message& m, const stun::Endpoint& from,
                                         const Auth& auth) {
    auto a = allocation_of(from);
    if (!a) return error(m, 437, "Allocation Mismatch", &auth.key);
    // Only the user who created the allocation may change it, even when another valid user sends
    // from the same address.
    if (a->username != auth.username) return error(m, 441, "Wrong Credentials", &auth.key);
    int family = family_of(m);
    if (family == -1 || (family != 0 && (family == 1) != cfg_.relay_ip.is_v4())) {
        return error(m, 443, "Peer Address Family Mismatch", &auth.key);
    }
    auto lifetime = lifetime_of(m);
    // The socket closes at once and the reply reports a lifetime of 0. Otherwise the new lifetime
    // counts from now and is not added to what remained.
    if (lifetime.count() == 0) {
        remove_allocation(from);
    } else {
        a->expires = mono_now() + lifetime;
    }
    stun::Builder b(stun::message_type(method::kRefresh, stun::Class::Success), m.txid);
    b.add_u32(attr::kLifetime, static_cast<std::uint32_t>(lifetime.count()));
    return finish(b, m, &auth.key);
}

TurnServer::Reply TurnServer::on_create_permission(const stun::Message& m,
                                                   const stun::Endpoint& from, const Auth& auth) {
    auto a = allocation_of(from);
    if (!a) return error(m, 437, "Allocation Mismatch", &auth.key);
    if (a->username != auth.username) return error(m, 441, "Wrong Credentials", &auth.key);
    // Every XOR-PEER-ADDRESS is checked before any permission is installed.
    std::vector<asio::ip::address> peers;
    // Walks the list itself because find() returns only the first match and a request may name
    // several peers.
    for (const auto& at : m.attrs) {
        if (at.type != attr::kXorPeerAddress) continue;
        auto peer = stun::decode_xor_address(at.value, m.txid);
        if (!peer) return error(m, 400, "Bad Request", &auth.key);
        auto ip = plain(*peer).address();
        if (ip.is_v4() != cfg_.relay_ip.is_v4()) {
            return error(m, 443, "Peer Address Family Mismatch", &auth.key);
        }
        if (!peer_allowed(ip)) return error(m, 403, "Forbidden", &auth.key);
        peers.push_back(ip);
    }
    if (peers.empty()) return error(m, 400, "Bad Request", &auth.key);
    auto until = mono_now() + kPermissionLifetime;
    // Permissions are keyed by address without the port, so they cover all ports of a peer. An
    // existing entry is simply extended.
    for (const auto& ip : peers) a->permissions[ip] = until;
    stun::Builder b(stun::message_type(method::kCreatePermission, stun::Class::Success), m.txid);
    return finish(b, m, &auth.key);
}

TurnServer::Reply TurnServer::on_channel_bind(const stun::Message& m, const stun::Endpoint& from,
                                              const Auth& auth) {
    auto a = allocation_of(from);
    if (!a) return error(m, 437, "Allocation Mismatch", &auth.key);
    if (a->username != auth.username) return error(m, 441, "Wrong Credentials", &auth.key);
    const auto* number = m.find(attr::kChannelNumber);
    // The number takes the first two of the four bytes; the other two are not looked at.
    if (!number || number->value.size() != 4) return error(m, 400, "Bad Request", &auth.key);
    std::uint16_t channel = stun::be16(number->value.data());
    if (channel < kChannelMin || channel > kChannelMax) {
        return error(m, 400, "Bad Request", &auth.key);
    }
    auto got = peer_of(m, &auth.key);
    if (auto* r = std::get_if<Reply>(&got)) return std::move(*r);
    auto peer = std::get<stun::Endpoint>(got);
    // A channel stays with its peer and a peer with its channel while the binding lives.
    if (auto c = a->channels.find(channel); c != a->channels.end() && c->second.peer != peer) {
        return error(m, 400, "Bad Request", &auth.key);
    }
    // Reverse check: if a peer holds 0x4001, a request for 0x4002 is refused. The same pair again
    // passes both tests and renews the binding.
    if (auto p = a->channel_of.find(peer); p != a->channel_of.end() && p->second != channel) {
        return error(m, 400, "Bad Request", &auth.key);
    }
    auto now = mono_now();
    // The two maps must change together: on_channel_data() goes from channel to peer, relay_loop()
    // from peer to channel.
    a->channels[channel] = Channel{peer, now + kChannelLifetime};
    a->channel_of[peer] = channel;
    // relay_loop() asks for a permission even when a channel is bound, so without this entry the
    // peer's packets would be dropped.
    a->permissions[peer.address()] = now + kPermissionLifetime;
    stun::Builder b(stun::message_type(method::kChannelBind, stun::Class::Success), m.txid);
    return finish(b, m, &auth.key);
}

// ---- relaying -----------------------------------------------------------------------------

asio::awaitable<void> TurnServer::on_send(const stun::Message& m, const stun::Endpoint& from) {
    // A request would get 420 here, but an indication has no reply, so this and each later failure
    // just drops the data.
    for (const auto& a : m.attrs) {
        if (!known_attribute(a.type)) co_return;
    }
    auto a = allocation_of(from);
    if (!a) co_return;
    const auto* p = m.find(attr::kXorPeerAddress);
    const auto* d = m.find(attr::kData);
    if (!p || !d) co_return;
    auto peer = stun::decode_xor_address(p->value, m.txid);
    if (!peer) co_return;
    auto ep = plain(*peer);
    if (ep.address().is_v4() != cfg_.relay_ip.is_v4() || !peer_allowed(ep.address())) co_return;
    auto perm = a->permissions.find(ep.address());
    // The time is compared here because an expired permission stays in the map until the next
    // sweep.
    if (perm == a->permissions.end() || mono_now() >= perm->second) co_return;
    // The data still lies in the receive buffer of run(), which stays untouched until this send
    // completes. A send error is discarded.
    co_await a->relay.async_send_to(asio::buffer(d->value.data(), d->value.size()),
                                    to_socket_form(ep), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> TurnServer::on_channel_data(std::span<const std::uint8_t> data,
                                                  const stun::Endpoint& from) {
    std::uint16_t channel = stun::be16(data.data());
    std::size_t len = stun::be16(data.data() + 2);
    // A shorter length is fine, since the rest is padding: 12 bytes with length 5 forward the 5
    // bytes after the header. A longer one would read past the packet.
    if (len > data.size() - 4) co_return;
    auto a = allocation_of(from);
    if (!a) co_return;
    auto c = a->channels.find(channel);
    if (c == a->channels.end() || mono_now() >= c->second.expires) co_return;
    co_await a->relay.async_send_to(asio::buffer(data.data() + 4, len),
                                    to_socket_form(c->second.peer),
                                    asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> TurnServer::relay_loop(std::shared_ptr<Allocation> a) {
    auto self = shared_from_this();
    // Large enough for the biggest UDP datagram, so nothing is cut off.
    std::vector<std::uint8_t> buf(65536);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await a->relay.async_receive_from(asio::buffer(buf), sender,
                                                            asio::as_tuple(asio::use_awaitable));
        // Whoever removes an allocation sets the flag and then closes the socket, which ends the
        // receive above. This test comes before the error test, or the loop would retry on a
        // closed socket forever.
        if (a->closed || !a->relay.is_open()) break;
        if (ec) continue;  // e.g. an ICMP error reported for an earlier send
        auto now = mono_now();
        if (now >= a->expires) continue;  // the sweeper closes it
        // The maps hold addresses in this form, so the sender has to be converted before either
        // lookup.
        auto peer = plain(sender);
        auto perm = a->permissions.find(peer.address());
        if (perm == a->permissions.end() || now >= perm->second) continue;
        std::span<const std::uint8_t> payload(buf.data(), n);
        std::vector<std::uint8_t> out;
        // Looked up by address and port, while the permission above needs only the address. A
        // permitted peer sending from another port therefore reaches the client as a Data
        // indication.
        auto bound = a->channel_of.find(peer);
        // The time is tested as well, so an expired binding falls back to a Data indication until
        // the sweep removes it. The index finds an existing entry because the two maps are kept in
        // step.
        if (bound != a->channel_of.end() && now < a->channels[bound->second].expires) {
            out = channel_data(bound->second, payload, transport_->stream());
        } else {
            // Nothing answers an indication, so the id is not remembered; it only has to differ
            // from one message to the next.
            stun::TxId txid{};
            for (auto& b : txid) b = static_cast<std::uint8_t>(byte(rng_));
            stun::Builder b(stun::message_type(method::kData, stun::Class::Indication), txid);
            b.add_xor_address(attr::kXorPeerAddress, peer).add(attr::kData, payload);
            out = b.take();
            // An IPv6 datagram above 65,504 bytes does not fit the 16-bit message length with
            // its peer address: dropped, or a client over TCP would lose the framing.
            if (out.size() - stun::kHeaderSize > 0xFFFF) continue;
        }
        // Awaited before the next receive, so packets of one allocation keep their order. Other
        // relay loops and handle() may be sending at the same time, so a transport has to accept
        // overlapping calls.
        co_await transport_->send_to(out, a->client);
    }
}

}  // namespace kestrum::media
