// The embedded client runs under its own policy: a small loopback server hands out the table's
// files with the headers the shell sends, and headless Chromium loads each page. Chromium
// reports every policy violation on its console; two control cases with a broken policy show
// that such a report would be seen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "config/context.hpp"
#include "config_test_util.hpp"

using namespace quendra::lib;
using quendra::test::run_command;
using quendra::test::shell_quoted;
using quendra::test::slurp;
using quendra::test::TempDir;

namespace {

// What the server answers for a path: the body and the policy header, if any.
using Responder = std::function<std::optional<ServedAsset>(std::string_view path)>;

// One connection at a time, "Connection: close"; enough for one page load.
class LoopbackServer {
  public:
    explicit LoopbackServer(Responder respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    unsigned port() const { return port_; }

  private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find_first_of("?#"));
        std::optional<ServedAsset> a = respond_(path);
        std::string head;
        if (!a) {
            head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, head);
            return;
        }
        head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(a->mime) +
               "\r\nContent-Length: " + std::to_string(a->body.size()) + "\r\n";
        if (a->policy) head += "Content-Security-Policy: " + *a->policy + "\r\n";
        head += "Connection: close\r\n\r\n";
        send_all(c, head);
        send_all(c, a->body);
    }

    static void send_all(int c, std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    Responder respond_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Load {
    std::string dom;
    std::string console;
};

// One page in headless Chromium with a fresh profile; the DOM after the scripts ran and the
// browser's log, which carries the console messages.
Load load_page(const std::string& url) {
    TempDir profile;
    std::string cmd =
        "timeout 60 chromium --headless --disable-gpu --no-first-run "
        "--disable-background-networking --disable-component-update "
        "--disable-sync --disable-default-apps --enable-logging=stderr --v=0 "
        "--virtual-time-budget=3000 --user-data-dir=" +
        shell_quoted(profile.path());
    if (::getuid() == 0) cmd += " --no-sandbox";
    const auto log = profile.path() / "console.log";
    cmd += " --dump-dom '" + url + "' 2>" + shell_quoted(log);
    Load out;
    out.dom = run_command(cmd);
    out.console = slurp(log);
    return out;
}

bool has_violation(const Load& l) {
    return l.console.find("violates the following Content Security Policy") != std::string::npos;
}

std::string replace(std::string s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(ClientUnderItsPolicy, HeadlessChromiumReportsNoViolation) {
    if (run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium on PATH";
    auto built = generate_context();
    ASSERT_TRUE(built) << built.error();
    const BuiltinContext& ctx = *built;
    if (!ctx.assets.client_present()) GTEST_SKIP() << "built without a web client";

    enum class Policy { shell, no_scripts, other_nonce };
    struct Case {
        std::string_view page;
        Policy policy;
        bool violation;
        std::string_view ran;  // in the DOM once the page's scripts ran
    } cases[] = {
        {"/index.html", Policy::shell, false, "<div id=\"app\"><"},
        {"/", Policy::shell, false, "<div id=\"app\"><"},
        {"/ink.html", Policy::shell, false, "<canvas id=\"ink\" width="},
        // Controls: a policy the page breaks is reported.
        {"/index.html", Policy::no_scripts, true, ""},
        {"/ink.html", Policy::other_nonce, true, "<canvas id=\"ink\" width="},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](std::string_view path) {
            auto a = ctx.serve(path);
            if (!a || !a->policy || c.policy == Policy::shell) return a;
            if (c.policy == Policy::no_scripts)
                a->policy = replace(*a->policy, "script-src 'self'", "script-src 'none'");
            else
                a->policy = ctx.serve(path)->policy;  // the nonce of another load
            return a;
        });
        ASSERT_NE(server.port(), 0u);
        Load l =
            load_page("http://127.0.0.1:" + std::to_string(server.port()) + std::string(c.page));
        EXPECT_EQ(has_violation(l), c.violation) << c.page << "\n" << l.console;
        if (!c.ran.empty())
            EXPECT_NE(l.dom.find(c.ran), std::string::npos) << c.page << "\n" << l.dom;
        else
            EXPECT_NE(l.dom.find("<div id=\"app\"></div>"), std::string::npos) << l.dom;
    }
}

}  // namespace
