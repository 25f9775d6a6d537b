// Helpers for the network tests: free loopback ports, raw blocking clients, an Asio runtime on
// background threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "transport/listener.hpp"

namespace kestrum::testing {

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short free_loopback_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(0)});
    return a.local_endpoint().port();
}

// Whether a UDP socket can bind ip:port right now.
inline bool udp_free(const std::string& ip, unsigned short port) {
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket s(ioc);
    boost::system::error_code ec;
    boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address(ip), port);
    s.open(ep.protocol(), ec);
    if (!ec) s.bind(ep, ec);
    return !ec;
}

// Whether the server's listener could bind ip:port right now.
inline bool tcp_free(const std::string& ip, unsigned short port) {
    return listener::bind_listener(boost::asio::ip::make_address(ip), port).has_value();
}

// A port free for TCP on 127.0.0.1 and for UDP on 127.0.0.1 and 0.0.0.0: the media services
// take the UDP port and the TURN TCP listener the same number.
inline unsigned short free_media_port() {
    for (int i = 0; i < 50; ++i) {
        auto l = listener::bind_listener(boost::asio::ip::make_address("127.0.0.1"), 0);
        if (!l) continue;
        auto ep = l->local_endpoint();
        if (!ep) continue;
        auto port = ep->port();
        l->close();
        if (udp_free("127.0.0.1", port) && udp_free("0.0.0.0", port)) return port;
    }
    throw std::runtime_error("no free port");
}

// An io_context run by two threads for the lifetime of the object.
class Runtime {
  public:
    Runtime() : work_(boost::asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

    // Runs the coroutine on the runtime and waits for it (at most `limit`).
    template <class T>
    T await(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(5)) {
        auto f = boost::asio::co_spawn(ioc_, std::move(a), boost::asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return f.get();
    }

  private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A blocking TCP client with a receive time limit.
class RawClient {
  public:
    RawClient(const std::string& ip, unsigned short port, int recv_timeout_ms = 3000) {
        bool v6 = ip.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        connected_ = rc == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until `marker` has been seen (or the peer closed / the time limit hit).
    std::string read_until(const std::string& marker) {
        while (buf_.find(marker) == std::string::npos) {
            if (!read_some()) break;
        }
        auto pos = buf_.find(marker);
        if (pos == std::string::npos) return std::exchange(buf_, {});
        std::string out = buf_.substr(0, pos + marker.size());
        buf_.erase(0, pos + marker.size());
        return out;
    }
    // True when the peer closed the connection (end of stream or reset) within the limit.
    bool wait_closed() {
        for (;;) {
            char c[512];
            auto n = ::recv(fd_, c, sizeof c, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

  private:
    bool read_some() {
        char c[4096];
        auto n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return false;
        buf_.append(c, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

}  // namespace kestrum::testing
