/*
 * Opens listening TCP sockets and works out which local IPv4 address outgoing traffic would use.
 * bind_listener chooses between an IPv6 socket that also takes IPv4 and a plain one; both routes
 * create a descriptor, set its options before binding, and end in bind_and_listen, where a
 * ListenSocket takes ownership. Until that hand-over the creating function closes the descriptor
 * itself when a step fails. Failures come back as error codes built from errno, or as an empty
 * optional from the address detection.
 */
#include "transport/listener.hpp"

#include "core/log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrum::listener {

namespace {

namespace ip = boost::asio::ip;

// Call this directly after the failing call, since a later one, even a close, may overwrite errno.
// The system category lets callers compare the result with std::errc values.
std::error_code last_error() {
    return {errno, std::system_category()};
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Fills a sockaddr for ip:port; returns its length.
socklen_t to_sockaddr(const ip::address& addr, std::uint16_t port, sockaddr_storage& ss) {
    // Clears the fields not set below, such as the IPv6 flow label.
    std::memset(&ss, 0, sizeof ss);
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        // The port needs network byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90. The
        // address bytes from to_bytes are already in that order and are copied as they are.
        sin->sin_port = htons(port);
        auto bytes = addr.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    auto v6 = addr.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    // A link-local IPv6 address is ambiguous without its scope, which names the interface.
    sin6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    return sizeof(sockaddr_in6);
}

// Reverses to_sockaddr; a family other than IPv4 or IPv6 gives nullopt.
std::optional<ip::tcp::endpoint> from_sockaddr(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, b.size());
        return ip::tcp::endpoint(ip::address_v4(b), ntohs(sin->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, b.size());
        return ip::tcp::endpoint(ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
    }
    return std::nullopt;
}

std::error_code set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return last_error();
    return {};
}

// Binds and listens on a socket already created; closes it on failure.
std::expected<ListenSocket, std::error_code> bind_and_listen(int fd, const sockaddr_storage& ss,
                                                             socklen_t len, int backlog) {
    // Owns fd from here on, so callers must not close it after a failure. On the early returns
    // last_error() runs before the destructor closes the socket, which keeps the bind or listen
    // error intact.
    ListenSocket sock(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return std::unexpected(last_error());
    }
    if (::listen(fd, backlog) != 0) return std::unexpected(last_error());
    return sock;
}

// [::]:port accepting IPv4 as mapped addresses.
std::expected<ListenSocket, std::error_code> bind_dual_stack(std::uint16_t port) {
    // SOCK_CLOEXEC here; broken pipes never raise SIGPIPE because every send on accepted
    // sockets uses MSG_NOSIGNAL (Asio does so on Linux).
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    // Set explicitly because the default is a system setting, and before bind because it cannot be
    // changed afterwards.
    if (auto ec = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
        close_fd(fd);
        return std::unexpected(ec);
    }
    // Without it our own connections in TIME_WAIT block a restart on the same port.
    if (auto ec = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        close_fd(fd);
        return std::unexpected(ec);
    }
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(ip::address_v6::any(), port, ss);
    return bind_and_listen(fd, ss, len, 1024);
}

std::expected<ListenSocket, std::error_code> bind_plain(const ip::address& addr,
                                                        std::uint16_t port) {
    // The family must match the structure to_sockaddr fills for the same address.
    int fd = ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    if (auto ec = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        close_fd(fd);
        return std::unexpected(ec);
    }
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, port, ss);
    return bind_and_listen(fd, ss, len, 128);
}

}  // namespace

ListenSocket::~ListenSocket() {
    close();
}

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
    // Without this check a self-assignment would close the very descriptor it is meant to keep.
    if (this != &o) {
        close();
        fd_ = o.release();
    }
    return *this;
}

void ListenSocket::close() {
    close_fd(fd_);
    // Makes a repeated close harmless; the old number may by then belong to another open file.
    fd_ = -1;
}

std::error_code ListenSocket::set_nonblocking() {
    // Reads the current flags first so that adding O_NONBLOCK leaves the others set.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return last_error();
    if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

// Asks the kernel, so a socket bound to port 0 reports the port it was actually given.
std::expected<ip::tcp::endpoint, std::error_code> ListenSocket::local_endpoint() const {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::unexpected(last_error());
    }
    auto ep = from_sockaddr(ss);
    if (!ep) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return *ep;
}

std::expected<ListenSocket, std::error_code> bind_listener(const ip::address& addr,
                                                           std::uint16_t port) {
    if (addr.is_v4() && addr.to_v4() == ip::address_v4::any()) {
        auto dual = bind_dual_stack(port);
        if (dual) return dual;
        // A taken port is final: falling back could succeed on IPv4 alone while another socket
        // holds the IPv6 side. Other errors go on to the plain bind, whose own result is then
        // returned.
        if (dual.error() == std::errc::address_in_use) return dual;
        log::warn("kestrum_server", "IPv6 nicht verfügbar – nur IPv4",
                  {{"error", dual.error().message()}});
    }
    return bind_plain(addr, port);
}

std::optional<ip::address> detect_lan_ip() {
    // Connecting a UDP socket sends no packet; it only makes the kernel choose a route and a
    // source address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<ip::address> result;
    sockaddr_storage any;
    socklen_t any_len = to_sockaddr(ip::address_v4::any(), 0, any);
    sockaddr_storage target;
    // A documentation-range address on the discard port: the connect only picks the route.
    socklen_t target_len = to_sockaddr(ip::make_address_v4("192.0.2.1"), 9, target);
    sockaddr_storage local;
    socklen_t local_len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), target_len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
        if (auto ep = from_sockaddr(local)) result = ep->address();
    }
    close_fd(fd);
    return result;
}

}  // namespace kestrum::listener
