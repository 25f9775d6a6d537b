// The TURN relay against coturn's turnserver: the same turnutils_uclient load (UDP, then TCP)
// against each, on one host address in a network namespace pair, printed as a ratio of the
// wall-clock times. A peer (turnutils_peer) inside the namespace echoes what is relayed; the
// relay refuses loopback peers, so it cannot live on 127.0.0.1.
//
//   turn_ratio [--tiny] [--clients N] [--messages N] [--size BYTES]
//
// Needs root for `ip netns`; exits 77 (skipped) without it or without coturn's tools.

#include "media/media.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace kestrum;

namespace {

struct Shell {
    std::string output;
    int status = -1;
};

// Blocks until the command closes its output and ends. The status stays -1 when popen fails or the
// shell is killed by a signal.
Shell sh(const std::string& command) {
    Shell r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Returns without waiting for the child. A failed fork gives -1, which stop() ignores. The
// pointers in args stay valid up to the exec because the child has its own copy of argv.
pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The servers' own output would otherwise mix with the printed figures.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// A port free for UDP and TCP on the address a moment ago.
std::uint16_t free_port(const std::string& ip) {
    asio::io_context io;
    for (;;) {
        // Port 0 lets the kernel choose a free TCP port, and the UDP bind then tries the same
        // number. If UDP has it in use, the loop asks for another. Both sockets close on return,
        // so the server can bind the port.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address(ip), 0});
        auto port = a.local_endpoint().port();
        boost::system::error_code ec;
        asio::ip::udp::socket u(io);
        u.open(asio::ip::udp::v4(), ec);
        u.bind({asio::ip::make_address(ip), port}, ec);
        if (!ec) return port;
    }
}

// The guard matters because kill with -1 would signal every process the caller is allowed to
// reach. Resetting pid makes a second call do nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Tries up to 300 times with 10 ms between, so about 3 s plus the time the command itself takes.
bool wait_for(const std::string& command, const std::string& needle) {
    for (int i = 0; i < 300; ++i) {
        if (sh(command).output.find(needle) != std::string::npos) return true;
        ::usleep(10000);
    }
    return false;
}

struct Run {
    double seconds = 0;
    long sent = 0, received = 0;
    std::string output;
};

// The time covers the whole client process, including its start. If the summary line is missing,
// for instance after the 300 s timeout, sent and received stay 0.
Run uclient(const std::string& args) {
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    r.output = sh("timeout 300 turnutils_uclient " + args).output;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    if (std::regex_search(
            r.output, m,
            std::regex(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))"))) {
        r.sent = std::stol(m[1]);
        r.received = std::stol(m[2]);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 20, messages = 200, size = 200;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        // Options apply in order: "--tiny --clients 5" gives 5 clients with 10 messages each,
        // while the reverse order gives 2 clients.
        if (a == "--tiny") {
            clients = 2;
            messages = 10;
        } else if (a == "--clients") {
            clients = next();
        } else if (a == "--messages") {
            messages = next();
        } else if (a == "--size") {
            size = next();
        }
    }
    if (sh("command -v turnutils_uclient turnserver turnutils_peer").status != 0) {
        std::printf("skipped: coturn's tools are not installed\n");
        return 77;
    }
    const auto id = std::to_string(::getpid());
    // Linux limits interface names to 15 characters, so the prefixes are short enough to leave
    // room for the process id.
    const std::string ns = "qbench" + id, host_if = "qbh" + id, peer_if = "qbp" + id;
    const std::string net = "10.251." + std::to_string(::getpid() % 250) + ".";
    const std::string host_ip = net + "1", peer_ip = net + "2";
    const std::string in = "ip netns exec " + ns + " ";
    if (sh("ip netns add " + ns).status != 0) {
        std::printf("skipped: ip netns is not permitted\n");
        return 77;
    }
    int rc = 1;
    pid_t peer = -1, coturn = -1;
    {
        // The peer end gets its address only after the move, because an interface loses its
        // addresses when it changes namespace. From then on it can be configured only from inside.
        bool ok =
            sh("ip link add " + host_if + " type veth peer name " + peer_if + " && ip link set " +
               peer_if + " netns " + ns + " && ip addr add " + host_ip + "/24 dev " + host_if +
               " && ip link set " + host_if + " up && " + in + "ip addr add " + peer_ip +
               "/24 dev " + peer_if + " && " + in + "ip link set " + peer_if + " up")
                .status == 0;
        peer = spawn({"ip", "netns", "exec", ns, "turnutils_peer", "-L", peer_ip, "-p", "3480"});
        // Waits until the peer's socket shows up in the namespace, so that no load is sent before
        // it listens. After an earlier failure the wait is skipped.
        ok = ok && wait_for(in + "ss -Huan sport = :3480", peer_ip);

        const std::string secret(64, 'b');
        const std::uint16_t ours_port = free_port(host_ip);
        const std::uint16_t theirs_port = free_port(host_ip);

        asio::io_context io;
        // Without the guard, run() would return as soon as no work is pending and the threads
        // would end before the relay is used.
        auto work = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        // hardware_concurrency may return 0, and the maximum still gives two threads.
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            threads.emplace_back([&] { io.run(); });
        }
        media::MediaSettings m;
        m.stun_enabled = false;
        m.turn_enabled = true;
        m.udp_port = ours_port;
        // This range and coturn's 51000 to 51999 do not overlap, because both relays allocate
        // ports on the same host address.
        m.relay_port_min = 50000;
        m.relay_port_max = 50999;
        auto started = media::start(io.get_executor(), m, secret, asio::ip::make_address(host_ip));
        ok = ok && started && started->has_value();

        coturn = spawn({"turnserver", "-n", "--listening-ip=" + host_ip,
                        "--listening-port=" + std::to_string(theirs_port), "--relay-ip=" + host_ip,
                        "--min-port=51000", "--max-port=51999", "--use-auth-secret",
                        "--static-auth-secret=" + secret, "--realm=ombrisa", "--no-cli", "--no-tls",
                        "--no-dtls", "--no-tcp-relay", "--log-file=stdout"});
        ok = ok && wait_for("ss -Huan sport = :" + std::to_string(theirs_port), host_ip);

        if (ok) {
            std::printf(
                "load: %d clients x %d messages of %d bytes, channels, RTP and RTCP pairs, peer "
                "%s\n",
                clients, messages, size, peer_ip.c_str());
            double ours_total = 0, theirs_total = 0;
            bool lossless = true;
            for (const char* transport : {"udp", "tcp"}) {
                auto args = [&](std::uint16_t port) {
                    return std::string(std::strcmp(transport, "tcp") == 0 ? "-t " : "") + "-W " +
                           secret + " -e " + peer_ip + " -r 3480 -p " + std::to_string(port) +
                           " -m " + std::to_string(clients) + " -n " + std::to_string(messages) +
                           " -l " + std::to_string(size) + " -z 1 " + host_ip;
                };
                // The two servers are loaded one after the other, so they do not compete for the
                // processor during a measurement.
                auto ours = uclient(args(ours_port));
                auto theirs = uclient(args(theirs_port));
                ours_total += ours.seconds;
                theirs_total += theirs.seconds;
                // Only our relay decides the exit code; coturn's losses are just printed. The test
                // for sent > 0 keeps a run without a summary, 0 of 0, from passing as lossless.
                lossless = lossless && ours.sent > 0 && ours.received == ours.sent;
                std::printf(
                    "%s: ours %.2f s (%ld/%ld received), coturn %.2f s (%ld/%ld), "
                    "ratio %.2f\n",
                    transport, ours.seconds, ours.received, ours.sent, theirs.seconds,
                    theirs.received, theirs.sent, ours.seconds / theirs.seconds);
            }
            // A ratio of sums, so the slower transport weighs more. With 2 s and 4 s against 1 s
            // and 4 s it is 6 / 5 = 1.20, not the mean 1.50 of the single ratios.
            std::printf("TURN time ratio (ours / coturn): %.2f\n", ours_total / theirs_total);
            rc = lossless ? 0 : 1;
            if (!lossless) std::printf("our relay lost messages\n");
        } else {
            std::printf("set-up failed\n");
        }
        // The stop coroutine runs on the io threads while this thread waits for its future, so it
        // has to finish before the guard is released and the threads are joined.
        if (started && started->has_value()) {
            asio::co_spawn(io, media::stop(std::move(**started)), asio::use_future).get();
        }
        work.reset();
        for (auto& t : threads) t.join();
    }
    // Both children end before the network is taken down, since a process still inside would keep
    // the namespace alive. Deleting the host end of a veth pair removes the other end too.
    stop(coturn);
    stop(peer);
    sh("ip link del " + host_if);
    sh("ip netns del " + ns);
    return rc;
}
