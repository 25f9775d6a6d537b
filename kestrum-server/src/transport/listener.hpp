// The TCP listening socket of the HTTP and WebSocket server, and the machine's LAN address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace kestrum::listener {

// An owned listening socket descriptor; closed on destruction unless released.
class ListenSocket {
  public:
    ListenSocket() = default;
    explicit ListenSocket(int fd) : fd_(fd) {}
    ~ListenSocket();
    ListenSocket(ListenSocket&& o) noexcept : fd_(o.release()) {}
    ListenSocket& operator=(ListenSocket&& o) noexcept;
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    int native() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

    std::error_code set_nonblocking();
    // The address actually bound, with the port.
    std::expected<boost::asio::ip::tcp::endpoint, std::error_code> local_endpoint() const;

  private:
    int fd_ = -1;
};

// Opens, binds and listens (blocking mode, close-on-exec). 0.0.0.0 is first tried as a
// dual-stack [::] socket (IPV6_V6ONLY off, SO_REUSEADDR, backlog 1024); "address in use" is
// returned at once, any other failure logs a WARN and falls back to plain IPv4. Every other
// address gets one socket of its family with SO_REUSEADDR and backlog 128.
std::expected<ListenSocket, std::error_code> bind_listener(const boost::asio::ip::address& ip,
                                                           std::uint16_t port);

// The local IPv4 address of the route towards the outside (a UDP connect, nothing sent);
// none when there is no such route.
std::optional<boost::asio::ip::address> detect_lan_ip();

}  // namespace kestrum::listener
