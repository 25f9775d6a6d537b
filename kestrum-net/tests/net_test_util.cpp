/*
 * Backs the networking tests with real resources: runtime threads, temp folders, child processes,
 * openssl certificates and free ports. Classes take their resource in the constructor and give it
 * back in the destructor, so a test that leaves early still cleans up. The certificate helpers
 * write files into a folder the caller owns and run openssl through sh, while Child starts its
 * program without a shell and reads its output through a pipe.
 */
#include "net_test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrum::net::test {

namespace fs = std::filesystem;

// The work guard keeps run() from returning while nothing is queued, so the threads stay ready
// between two coroutines.
Runtime::Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    // Stopping drops handlers still queued, so a coroutine that hangs cannot hold up the joins.
    // The threads must be joined before the members go, as they use io_ and destroying a joinable
    // std::thread ends the process.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    files_.join();
}

TempDir::TempDir() {
    std::random_device rd;
    // Process id plus a random number keeps test processes running side by side out of each
    // other's folders.
    path = fs::temp_directory_path() /
           ("kestrum-net-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path, ec);
}

std::string sh(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    // A command ended by a signal gives -1. If popen fails, status is left as it was, so callers
    // preset it to a failing value.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the dup2 copy on its standard
    // output loses that flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawnp wants mutable char pointers, so they point into this copy, which must stay
    // unchanged until the call returns.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    // SIGTERM is followed by a blocking wait, which reaps the child and leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is searched before the clock is checked, so a line already read is
        // returned even with no time left. With "ab\ncd" pending, the call returns "ab" and keeps
        // "cd".
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string l = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return l;
        }
        // The remaining time is worked out anew for each read, so output arriving in small pieces
        // cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Child::wait_for(const std::string& needle,
                                           std::chrono::milliseconds limit) {
    // One deadline covers all lines read. Lines without the needle are consumed and not seen by
    // later calls.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto l = line(left);
        if (!l) return std::nullopt;
        if (l->find(needle) != std::string::npos) return l;
    }
}

CertFiles self_signed(const fs::path& dir, const std::string& name, const std::string& san) {
    CertFiles f{dir / (name + ".crt"), dir / (name + ".key")};
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
       name + " -addext subjectAltName=" + san + " -keyout " + f.key.string() + " -out " +
       f.cert.string() + " 2>/dev/null");
    return f;
}

CaFiles ca_signed(const fs::path& dir, const std::string& san) {
    CaFiles c;
    c.ca_cert = dir / "ca.crt";
    const auto ca_key = dir / "ca.key";
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
       "-subj /CN=Test-CA -addext basicConstraints=critical,CA:TRUE -addext "
       "keyUsage=critical,keyCertSign -keyout " +
       ca_key.string() + " -out " + c.ca_cert.string() + " 2>/dev/null");
    c.server = {dir / "leaf.crt", dir / "leaf.key"};
    const auto csr = dir / "leaf.csr";
    const auto ext = dir / "leaf.ext";
    // The temporary stream closes at the end of this statement, so the extensions are on disk
    // before openssl signs with them.
    std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf -keyout " +
       c.server.key.string() + " -out " + csr.string() + " 2>/dev/null");
    sh("openssl x509 -req -in " + csr.string() + " -CA " + c.ca_cert.string() + " -CAkey " +
       ca_key.string() + " -CAcreateserial -days 30 -extfile " + ext.string() + " -out " +
       c.server.cert.string() + " 2>/dev/null");
    return c;
}

std::string openssl_fingerprint(const fs::path& cert) {
    const std::string out = sh("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
    const auto eq = out.find('=');
    std::string hex;
    // Starts after '=' because the label before it also holds hex digits. "Fingerprint=AB:0C"
    // becomes "AB0C"; empty output gives an empty string.
    for (char c : out.substr(eq == std::string::npos ? 0 : eq + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
    }
    return hex;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace kestrum::net::test
