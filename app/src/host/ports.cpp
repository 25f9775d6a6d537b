// Port pairs of hosted servers: the ones other hosts claim and the ones free on this computer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/host.hpp"

namespace quendra::host {

namespace {

constexpr unsigned kPairs = 200;
constexpr std::string_view kNoPorts = "Keine freien Ports gefunden";

// Binds (and for TCP listens on) ip:port and closes at once. False only when the port is in
// use or not allowed; an address this computer lacks (or no IPv6) counts as free.
bool probe(std::string_view ip, std::uint16_t port, bool tcp) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const std::string text(ip);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return true;
    }
    int fd = ::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // TCP with address reuse, as a server binds; UDP without it, since on Linux it lets two
    // sockets share a port and the probe would pass a port in use.
    if (tcp) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc == 0 && tcp) rc = ::listen(fd, 1);
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return !(err == EADDRINUSE || err == EACCES);
}

bool free_everywhere(std::string_view bind, std::uint16_t port, bool tcp) {
    for (std::string_view ip : {bind, std::string_view("0.0.0.0"), std::string_view("::")}) {
        if (!probe(ip, port, tcp)) return false;
    }
    return true;
}

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void apply_port_index(kestrum::config::Config& config, unsigned n) {
    config.port = static_cast<std::uint16_t>(7878 + n);
    config.media.udp_port = static_cast<std::uint16_t>(3478 + n);
    config.media.relay_port_min = static_cast<std::uint16_t>(49160 + 50 * n);
    config.media.relay_port_max = static_cast<std::uint16_t>(49200 + 50 * n);
}

PortLists ports_in_use(const HostManager& manager, std::optional<std::string_view> excluded) {
    PortLists out;
    std::lock_guard lock(manager.hosts_mu);
    for (const auto& h : manager.hosts) {
        if (excluded && h->id == *excluded) continue;
        auto config = load_server_config(h->dir);
        if (!config) continue;
        out.tcp.push_back(config->port);
        out.udp.push_back(config->media.udp_port);
    }
    return out;
}

Outcome<unsigned> pick_free_ports(const HostManager& manager,
                                  std::optional<std::string_view> excluded, std::string_view bind) {
    const auto claimed = ports_in_use(manager, excluded);
    for (unsigned n = 0; n < kPairs; ++n) {
        const auto tcp = static_cast<std::uint16_t>(7878 + n);
        const auto udp = static_cast<std::uint16_t>(3478 + n);
        if (contains(claimed.tcp, tcp) || contains(claimed.udp, udp)) continue;
        if (!free_everywhere(bind, tcp, true)) continue;
        if (!free_everywhere(bind, udp, false)) continue;
        return n;
    }
    return std::unexpected(std::string(kNoPorts));
}

std::optional<std::string> check_port_conflicts(const HostManager& manager, std::string_view id,
                                                const kestrum::config::Config& config) {
    const auto claimed = ports_in_use(manager, id);
    if (contains(claimed.tcp, config.port)) {
        return "TCP-Port " + std::to_string(config.port) +
               " wird bereits von einem anderen deiner Server verwendet";
    }
    if ((config.media.stun_enabled || config.media.turn_enabled) &&
        contains(claimed.udp, config.media.udp_port)) {
        return "UDP-Port " + std::to_string(config.media.udp_port) +
               " wird bereits von einem anderen deiner Server verwendet";
    }
    return std::nullopt;
}

}  // namespace quendra::host
