/*
 * Runs the current test binary again through a shell in fresh mount and network namespaces, and
 * hands back what it printed and how it exited. The marker variable set on that command line is
 * how the child knows it is the inner run.
 */
#include "silent_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrum::bench {

bool in_silent_dns_namespace(const char* marker) {
    return std::getenv(marker) != nullptr;
}

Rerun rerun_with_silent_dns(const char* marker, const std::string& gtest_filter, int timeout_s) {
    Rerun out;
    char tmpl[] = "/tmp/silent-dns-XXXXXX";
    if (!::mkdtemp(tmpl)) return out;
    const std::filesystem::path dir = tmpl;
    const auto conf = dir / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:" << timeout_s << " attempts:1\n";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = "unshare -m -n sh -c 'mount --bind " + conf.string() +
                            " /etc/resolv.conf && ip link set lo up && exec env " + marker + "=1 " +
                            self.string() + " --gtest_filter=" + gtest_filter + "' 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
        const int rc = ::pclose(p);
        out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return out;
}

int bind_silent_name_server() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Ports belong to the network namespace, so 53 is free in the re-run even when the host has
    // its own resolver there.
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kestrum::bench
