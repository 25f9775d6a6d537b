// Helpers for the media tests: a blocking STUN/TURN client over UDP or framed TCP, a network
// namespace with a peer address that is not loopback, and running coturn's command-line tools.
#pragma once

#include "media/stun_msg.hpp"
#include "media/turn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::testing {

namespace stun = media::stun;
using Bytes = std::vector<std::uint8_t>;

// A colon in the text selects IPv6. ip has to be a numeric address, not a host name. len receives
// the size of the structure for that family, which connect, bind and sendto expect in place of the
// size of sockaddr_storage.
inline sockaddr_storage sockaddr_of(const std::string& ip, unsigned short port, socklen_t& len) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

inline stun::TxId random_txid() {
    // Seeded once and shared by all callers without a lock, so it is for use from one thread at a
    // time.
    static std::mt19937 rng{std::random_device{}()};
    stun::TxId t{};
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    return t;
}

// The error code of a reply (0 for a success, -1 when it is neither).
inline int reply_code(const Bytes& reply) {
    auto m = stun::parse(reply);
    if (!m) return -1;
    if (m->cls() == stun::Class::Success) return 0;
    if (m->cls() != stun::Class::Error) return -1;
    const auto* e = m->find(stun::attr::kErrorCode);
    if (!e || e->value.size() < 4) return -1;
    // The third byte of the value holds the hundreds and the fourth the rest: bytes 0, 0, 4, 1
    // give 4 * 100 + 1 = 401.
    return e->value[2] * 100 + e->value[3];
}

inline std::optional<stun::Endpoint> reply_address(const Bytes& reply, std::uint16_t type) {
    auto m = stun::parse(reply);
    if (!m) return std::nullopt;
    const auto* a = m->find(type);
    if (!a) return std::nullopt;
    // The transaction ID is needed because an IPv6 address is XORed with it as well as with the
    // magic cookie.
    return stun::decode_xor_address(a->value, m->txid);
}

// A blocking client of the relay: requests with the long-term credential (answering the 401
// challenge and a stale nonce once), indications, ChannelData, and the messages that arrive.
class TurnClient {
  public:
    TurnClient(const std::string& ip, unsigned short port, bool tcp) : tcp_(tcp) {
        socklen_t len = 0;
        auto ss = sockaddr_of(ip, port, len);
        fd_ = ::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        // For UDP too, connect fixes the remote address: send needs no destination and datagrams
        // from other senders are not delivered. The descriptor is closed by hand on failure
        // because the destructor does not run when a constructor throws.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~TurnClient() { close(); }
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless, such as the one from the destructor after a test has
        // closed the client itself.
        fd_ = -1;
    }
    int fd() const { return fd_; }

    void set_credentials(std::string username, std::string password) {
        username_ = std::move(username);
        password_ = std::move(password);
    }

    void send_raw(const Bytes& bytes) {
        // MSG_NOSIGNAL turns a connection closed by the other side into an error; otherwise
        // SIGPIPE could end the test process.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
            throw std::runtime_error("send failed");
        }
    }

    // The next message (a queued one first), or none within the limit (or at end of stream).
    std::optional<Bytes> receive(int timeout_ms = 3000) {
        if (!queue_.empty()) {
            auto m = std::move(queue_.front());
            queue_.pop_front();
            return m;
        }
        return read_one(timeout_ms);
    }

    // A request; `attrs` adds the method's attributes. With `auth`, the credential is added
    // and a 401 or 438 challenge is answered once with its realm and nonce.
    Bytes request(std::uint16_t method, const std::function<void(stun::Builder&)>& attrs = {},
                  bool auth = true) {
        // With no nonce known yet, the first attempt goes out without a credential; the 401 reply
        // supplies realm and nonce, and the second attempt is signed. Later calls sign at once
        // with the stored nonce, and a 438 reply replaces it. A challenge to the second attempt is
        // returned to the caller, so a rejected password ends as a 401 and not in a loop.
        for (int attempt = 0;; ++attempt) {
            // Each attempt gets its own transaction ID, so a late copy of the first reply cannot
            // be taken for the answer to the second.
            auto txid = random_txid();
            stun::Builder b(stun::message_type(method, stun::Class::Request), txid);
            if (attrs) attrs(b);
            if (auth && !nonce_.empty()) {
                b.add(stun::attr::kUsername, username_)
                    .add(stun::attr::kRealm, realm_)
                    .add(stun::attr::kNonce, nonce_);
                auto key = stun::long_term_key(username_, realm_, password_);
                // Has to come last: the integrity value covers the message up to this point, so
                // the credential and the method's attributes must already be in it.
                b.add_integrity(key);
            }
            send_raw(b.bytes());
            auto reply = await_reply(txid);
            int code = reply_code(reply);
            if (auth && attempt == 0 && (code == 401 || code == 438)) {
                auto m = stun::parse(reply);
                const auto* realm = m->find(stun::attr::kRealm);
                const auto* nonce = m->find(stun::attr::kNonce);
                if (realm && nonce) {
                    realm_.assign(realm->value.begin(), realm->value.end());
                    nonce_.assign(nonce->value.begin(), nonce->value.end());
                    continue;
                }
            }
            return reply;
        }
    }

    Bytes allocate(const std::function<void(stun::Builder&)>& more = {}) {
        return request(stun::method::kAllocate, [&](stun::Builder& b) {
            // The protocol number fills the top byte of the 32-bit value, here 17 for UDP; the
            // three bytes below it are reserved and stay zero.
            b.add_u32(stun::attr::kRequestedTransport, 17u << 24);
            if (more) more(b);
        });
    }
    Bytes create_permission(const stun::Endpoint& peer) {
        return request(stun::method::kCreatePermission, [&](stun::Builder& b) {
            b.add_xor_address(stun::attr::kXorPeerAddress, peer);
        });
    }
    Bytes channel_bind(std::uint16_t channel, const stun::Endpoint& peer) {
        return request(stun::method::kChannelBind, [&](stun::Builder& b) {
            // The channel number takes the upper 16 bits and the lower 16 are reserved: channel
            // 0x4000 is sent as 0x40000000.
            b.add_u32(stun::attr::kChannelNumber, std::uint32_t{channel} << 16)
                .add_xor_address(stun::attr::kXorPeerAddress, peer);
        });
    }
    // In TURN a lifetime of 0 asks the relay to delete the allocation.
    Bytes refresh(std::uint32_t lifetime) {
        return request(stun::method::kRefresh,
                       [&](stun::Builder& b) { b.add_u32(stun::attr::kLifetime, lifetime); });
    }
    // Indications get no reply in STUN, so this returns after sending and does not wait. They
    // carry no credential either.
    void send_indication(const stun::Endpoint& peer, const Bytes& data) {
        stun::Builder b(stun::message_type(stun::method::kSend, stun::Class::Indication),
                        random_txid());
        b.add_xor_address(stun::attr::kXorPeerAddress, peer).add(stun::attr::kData, data);
        send_raw(b.bytes());
    }
    void send_channel_data(std::uint16_t channel, const Bytes& data) {
        // The four header bytes are the channel and the data length, both high byte first. The
        // length leaves out the padding added below: over TCP, 5 data bytes make 9 bytes, padded
        // to 12, while the length field still says 5.
        Bytes out{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                  static_cast<std::uint8_t>(data.size() >> 8),
                  static_cast<std::uint8_t>(data.size())};
        out.insert(out.end(), data.begin(), data.end());
        if (tcp_) {
            while (out.size() % 4 != 0) out.push_back(0);
        }
        send_raw(out);
    }

  private:
    Bytes await_reply(const stun::TxId& txid) {
        for (;;) {
            // Reads from the socket and not through receive(), which would hand back the messages
            // queued below again and again. The three seconds apply to each message, not to the
            // whole wait.
            auto m = read_one(3000);
            if (!m) throw std::runtime_error("no reply");
            // The transaction ID is bytes 8 to 19 of the 20-byte STUN header, and the size check
            // keeps the comparison inside shorter messages. Whatever does not match, such as
            // relayed data arriving before the reply, is queued for receive().
            if (m->size() >= 20 && std::equal(txid.begin(), txid.end(), m->begin() + 8)) return *m;
            queue_.push_back(std::move(*m));
        }
    }

    bool wait_readable(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        // A closed connection also counts as readable; the recv that follows then reports the end
        // of the stream.
        return ::poll(&p, 1, timeout_ms) > 0;
    }

    // TCP may deliver a message in pieces, so this reads until n bytes are there. The timeout
    // starts anew for each piece. Bytes already read are lost when it fails, which leaves the
    // stream in the middle of a frame.
    bool read_exact(std::uint8_t* out, std::size_t n, int timeout_ms) {
        std::size_t got = 0;
        while (got < n) {
            if (!wait_readable(timeout_ms)) return false;
            auto r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    std::optional<Bytes> read_one(int timeout_ms) {
        if (!tcp_) {
            if (!wait_readable(timeout_ms)) return std::nullopt;
            // Larger than any UDP payload, so recv cannot cut a datagram short.
            Bytes buf(65536);
            auto r = ::recv(fd_, buf.data(), buf.size(), 0);
            if (r < 0) return std::nullopt;
            // An empty datagram gives an empty message, which differs from the nullopt of a
            // timeout.
            buf.resize(static_cast<std::size_t>(r));
            return buf;
        }
        Bytes head(4);
        if (!read_exact(head.data(), 4, timeout_ms)) return std::nullopt;
        // STUN and ChannelData both keep their length in bytes 2 and 3, high byte first, so four
        // bytes are enough to find the end of either frame.
        std::size_t len = (head[2] << 8) | head[3];
        // A first byte below 64 has its top two bits clear, which marks STUN: 16 more header bytes
        // and then len bytes follow. Otherwise it is ChannelData, whose data is padded to a
        // multiple of four, so a length of 5 means 8 bytes to read.
        std::size_t rest = head[0] < 64 ? 16 + len : ((len + 3) & ~std::size_t{3});
        head.resize(4 + rest);
        if (!read_exact(head.data() + 4, rest, timeout_ms)) return std::nullopt;
        // Cuts the padding off, so that callers see the same bytes as over UDP: with a length of 5
        // the result has 9 bytes, not 12.
        if (head[0] >= 64) head.resize(4 + len);
        return head;
    }

    int fd_ = -1;
    bool tcp_;
    std::string username_, password_, realm_, nonce_;
    // Messages that arrived while a request waited for its reply, oldest first.
    std::deque<Bytes> queue_;
};

// A time-limited credential as the ICE information hands it out.
struct Credential {
    std::string username;
    std::string password;
};
// The expiry time serves as the username and the password is computed over it, so another time
// needs another password. value() throws when no password could be made.
inline Credential credential(const std::string& secret, std::int64_t expires) {
    auto name = std::to_string(expires);
    return {name, media::turn_password(secret, name, 0).value()};
}

// Runs a shell command and returns its output (stdout and stderr) and exit status.
struct CommandResult {
    std::string output;
    int status = -1;
};
inline CommandResult shell(const std::string& command) {
    CommandResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    // A command ended by a signal gives -1, the same as a failed popen, so a status of 0 stands
    // only for a normal successful exit.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A network namespace joined to this one by a veth pair: host_ip here, peer_ip inside. Lets a
// relay reach a peer that is not loopback without touching any real interface. Removed again
// by the destructor.
class PeerNamespace {
  public:
    PeerNamespace() {
        // Names and addresses come from the process ID, so test processes running side by side
        // rarely collide. For ID 12345 the network is 10.249.95: 12345 / 250 is 49, which gives
        // 200 + 49, and 12345 % 250 is 95.
        auto id = static_cast<unsigned>(::getpid());
        name_ = "qmed" + std::to_string(id);
        host_if_ = "qh" + std::to_string(id);
        peer_if_ = "qp" + std::to_string(id);
        std::string net =
            "10." + std::to_string(200 + (id / 250) % 50) + "." + std::to_string(id % 250) + ".";
        host_ip_ = net + "1";
        peer_ip_ = net + "2";
        const std::string in = "ip netns exec " + name_ + " ";
        ok_ = shell("ip netns add " + name_).status == 0;
        if (!ok_) return;
        // The peer end is moved into the namespace before it gets its address, because the move
        // clears addresses; after it, the interface can only be configured from inside. The &&
        // chain stops at the first step that fails.
        ok_ = shell("ip link add " + host_if_ + " type veth peer name " + peer_if_ +
                    " && ip link set " + peer_if_ + " netns " + name_ + " && ip addr add " +
                    host_ip_ + "/24 dev " + host_if_ + " && ip link set " + host_if_ + " up && " +
                    in + "ip addr add " + peer_ip_ + "/24 dev " + peer_if_ + " && " + in +
                    "ip link set " + peer_if_ + " up && " + in + "ip link set lo up")
                  .status == 0;
        if (!ok_) return;
        // IPv6 beside it, on unique local addresses (no duplicate detection, so usable at once).
        char v6[64];
        // The two halves of the process ID fill two address groups: ID 70000 is 0x11170 and gives
        // fd51:7e57:1:1170::.
        std::snprintf(v6, sizeof v6, "fd51:7e57:%x:%x::", (id >> 16) & 0xffff, id & 0xffff);
        host_ip6_ = std::string(v6) + "1";
        peer_ip6_ = std::string(v6) + "2";
        // A failure here clears only ok6_, so tests that need just IPv4 can still run.
        ok6_ = shell("ip -6 addr add " + host_ip6_ + "/64 dev " + host_if_ + " nodad && " + in +
                     "ip -6 addr add " + peer_ip6_ + "/64 dev " + peer_if_ + " nodad")
                   .status == 0;
    }
    // The peer is stopped first because a process inside keeps the namespace alive after its name
    // is gone. Deleting the host end removes the other end of the pair as well. Results are
    // ignored, so a setup that was only partly built is cleaned up too.
    ~PeerNamespace() {
        stop_peer();
        shell("ip link del " + host_if_);
        shell("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& host_ip() const { return host_ip_; }
    const std::string& peer_ip() const { return peer_ip_; }
    // Whether the pair also has IPv6 addresses, and which.
    bool ok6() const { return ok6_; }
    const std::string& host_ip6() const { return host_ip6_; }
    const std::string& peer_ip6() const { return peer_ip6_; }

    // Sends one UDP datagram from ip:port inside the namespace to `to`; false when it was not
    // sent. Everything the child needs is made before the fork.
    bool send_from_peer(const std::string& ip, unsigned short port, const Bytes& data,
                        const std::string& to_ip, unsigned short to_port) {
        socklen_t from_len = 0, to_len = 0;
        auto from = sockaddr_of(ip, port, from_len);
        auto to = sockaddr_of(to_ip, to_port, to_len);
        const std::string ns_path = "/var/run/netns/" + name_;
        // setns would move the calling thread into the other namespace, so a child does the
        // sending and the test process stays where it is.
        pid_t pid = ::fork();
        if (pid == 0) {
            int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
            // The codes 2, 3 and 4 name the failed step, but the parent reports them all as false.
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(2);
            int fd = ::socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
                ::_exit(3);
            }
            auto n =
                ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
            ::_exit(n == static_cast<ssize_t>(data.size()) ? 0 : 4);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // turnutils_peer inside the namespace: echoes every UDP datagram on peer_ip:port.
    bool start_echo_peer(unsigned short port) {
        // execlp replaces the child with ip, which in turn replaces itself with turnutils_peer, so
        // this process ID is the one stop_peer has to signal.
        peer_pid_ = ::fork();
        if (peer_pid_ == 0) {
            std::string p = std::to_string(port);
            ::execlp("ip", "ip", "netns", "exec", name_.c_str(), "turnutils_peer", "-L",
                     peer_ip_.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once its socket is bound.
        for (int i = 0; i < 200; ++i) {
            auto r = shell("ip netns exec " + name_ +
                           " ss -Hun state all sport = :" + std::to_string(port));
            // Up to 200 checks with a pause of 10 ms between them, so at least two seconds before
            // giving up. After a false result the child may still exist; stop_peer or the
            // destructor ends it.
            if (r.output.find(peer_ip_) != std::string::npos) return true;
            ::usleep(10000);
        }
        return false;
    }
    void stop_peer() {
        // Also covers a failed fork, which leaves -1 here: kill with -1 would signal each process
        // this one may signal.
        if (peer_pid_ <= 0) return;
        ::kill(peer_pid_, SIGTERM);
        ::waitpid(peer_pid_, nullptr, 0);
        // Marks the child as reaped, so the call from the destructor does nothing after an
        // explicit stop and cannot hit a reused process ID.
        peer_pid_ = -1;
    }

  private:
    std::string name_, host_if_, peer_if_, host_ip_, peer_ip_, host_ip6_, peer_ip6_;
    bool ok_ = false;
    bool ok6_ = false;
    pid_t peer_pid_ = -1;
};

// The UDP and TCP sockets of this process on a port, as `ss` lists them.
inline std::string own_sockets_on(unsigned short port) {
    auto r = shell("ss -Htuanp '( sport = :" + std::to_string(port) + " )'");
    std::string mine;
    // The comma ends the number, so process 123 does not match the lines of process 1234.
    std::string tag = "pid=" + std::to_string(::getpid()) + ",";
    std::size_t start = 0;
    while (start < r.output.size()) {
        auto end = r.output.find('\n', start);
        // Lets a last line without a line break count as well.
        if (end == std::string::npos) end = r.output.size();
        auto line = r.output.substr(start, end - start);
        if (line.find(tag) != std::string::npos) mine += line + "\n";
        start = end + 1;
    }
    return mine;
}

}  // namespace kestrum::testing
