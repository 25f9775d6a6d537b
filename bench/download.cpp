#include "download.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "server_process.hpp"

extern char** environ;

namespace kestrum::bench {

namespace fs = std::filesystem;

namespace {

// Runs argv without a shell and returns its standard output; `status` gets the exit code.
std::string run(const std::vector<std::string>& args, int& status) {
    status = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    ::close(fds[0]);
    return out;
}

bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// MiB/s of one fetch of `url` (curl's own average speed), 0 on failure.
double fetch_once(const std::string& url, const std::string& bearer, std::size_t bytes,
                  std::string& error) {
    std::vector<std::string> args = {"curl",
                                     "-k",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code} %{size_download} %{speed_download}"};
    if (!bearer.empty()) {
        args.push_back("-H");
        args.push_back("Authorization: Bearer " + bearer);
    }
    args.push_back(url);
    int status = 0;
    auto out = run(args, status);
    int code = 0;
    double size = 0, speed = 0;
    if (status != 0 || std::sscanf(out.c_str(), "%d %lf %lf", &code, &size, &speed) != 3 ||
        code != 200 || static_cast<std::size_t>(size) != bytes) {
        error = "Abruf von " + url + " fehlgeschlagen (curl " + std::to_string(status) + ": " +
                out + ")";
        return 0;
    }
    return speed / (1024.0 * 1024.0);
}

// `openssl s_server -WWW` serving the folder `www` with a fresh self-signed certificate;
// its process and address, or an error.
struct SServer {
    pid_t pid = -1;
    std::string accept;
    std::string error;
};

SServer start_s_server(const fs::path& work, const fs::path& www) {
    SServer s;
    int status = 0;
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", (work / "key.pem").string(),
         "-out", (work / "cert.pem").string()},
        status);
    if (status != 0) {
        s.error = "openssl req konnte kein Zertifikat erzeugen";
        return s;
    }
    const std::uint16_t port = free_port();
    const std::string dir = www.string();
    const std::string cert = (work / "cert.pem").string();
    const std::string key = (work / "key.pem").string();
    s.accept = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-WWW", "-accept",
                                     s.accept,  "-cert",    cert,     "-key", key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&s.pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        s.pid = -1;
        s.error = "openssl s_server konnte nicht gestartet werden";
        return s;
    }
    for (int i = 0; i < 500 && !port_open(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
}

constexpr int kFetches = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

DownloadFigures measure_download(const DownloadOptions& o) {
    DownloadFigures f;
    std::error_code ec;
    fs::remove_all(o.work, ec);
    fs::create_directories(o.work / "www", ec);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{o.work};
    // Random bytes, so nothing on the way can compress them.
    const fs::path file = o.work / "www" / "bench.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 14);
        std::size_t left = o.bytes;
        while (left > 0) {
            for (auto& w : block) w = rng();
            std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<long>(n));
            left -= n;
        }
        if (!out) {
            f.error = "Testdatei konnte nicht geschrieben werden";
            return f;
        }
    }

    // kestrum-server: upload through the files route, then fetch it back.
    const fs::path data = o.work / "data";
    auto seeded = seed_data_folder(data, 1);
    if (!seeded.error.empty()) {
        f.error = seeded.error;
        return f;
    }
    const std::string token = seeded.users.tokens.at(0);
    {
        ServerProcess server;
        auto err = server.start(o.server, data, BenchLimits{});
        if (!err.empty()) {
            f.error = err;
            return f;
        }
        const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
        const std::string upload_url =
            base + "/api/v1/files?channel_id=" + std::to_string(seeded.users.channel_id) +
            "&filename=bench.bin";
        // A one-byte upload first: a server without the files route answers 404 (a large body
        // may be refused before routing).
        auto upload = [&](const fs::path& body, std::string& code) {
            int status = 0;
            auto answer = run(
                {"curl", "-k", "-s", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
                 "-H", "Content-Type: application/octet-stream", "--data-binary",
                 "@" + body.string(), upload_url},
                status);
            auto nl = answer.rfind('\n');
            code = status != 0 || nl == std::string::npos ? "curl " + std::to_string(status)
                                                          : answer.substr(nl + 1);
            return nl == std::string::npos ? answer : answer.substr(0, nl);
        };
        const fs::path probe = o.work / "probe.bin";
        std::ofstream(probe, std::ios::binary) << 'x';
        std::string code;
        upload(probe, code);
        if (code != "200") {
            // 404/405: no such route; 500 is the answer of a route that is not built yet.
            f.skipped = "keine nutzbare Dateiroute (POST /api/v1/files mit 1 Byte: " + code + ")";
            return f;
        }
        auto answer = upload(file, code);
        if (code != "200") {
            f.error = "Hochladen fehlgeschlagen (" + code + "): " + answer.substr(0, 300);
            return f;
        }
        auto parsed = nlohmann::json::parse(answer, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string()) {
            f.error = "Antwort des Hochladens ohne id: " + answer.substr(0, 300);
            return f;
        }
        // The reference serves the same file from the same disk. The fetches alternate, so
        // both servers meet the same moments of the machine. Each figure is the median of five:
        // both are bound by the client's one core, whose speed moves by up to a half from one fetch
        // to the next here, and the best of three compared the luckiest fetch of each.
        SServer reference = start_s_server(o.work, o.work / "www");
        if (!reference.error.empty()) {
            f.error = reference.error;
            return f;
        }
        struct StopReference {
            pid_t pid;
            ~StopReference() {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        } stop_reference{reference.pid};
        // Both fetches are the same request but for the port: the same path (a link in the
        // reference's folder to the file our server stored, so both read the same pages) and
        // the same header. The client's memory layout follows its request, and on some CPUs the
        // speed of its copies follows that layout (here a longer path and one header more
        // placed its TLS buffer 4 KiB-aliased to its copy target, and that copy took about ten
        // times as long).
        const std::string id = parsed["id"].get<std::string>();
        const std::string path = "/api/v1/files/" + id;
        std::error_code link_error;
        const fs::path stored = data / "uploads" / id;
        fs::create_directories(o.work / "www" / "api" / "v1" / "files", link_error);
        if (!link_error) {
            fs::create_hard_link(fs::exists(stored, link_error) ? stored : file,
                                 o.work / "www" / path.substr(1), link_error);
        }
        if (link_error) {
            f.error = "Verweis auf die Testdatei fehlgeschlagen: " + link_error.message();
            return f;
        }
        const std::string own_url = base + path;
        const std::string reference_url = "https://" + reference.accept + path;
        for (int i = 0; i < kFetches && f.error.empty(); ++i) {
            f.server_fetches.push_back(fetch_once(own_url, token, o.bytes, f.error));
            if (!f.error.empty()) break;
            f.openssl_fetches.push_back(fetch_once(reference_url, token, o.bytes, f.error));
        }
        if (!f.error.empty()) return f;
        f.server_mib_per_sec = median(f.server_fetches);
        f.openssl_mib_per_sec = median(f.openssl_fetches);
        auto stopped = server.stop();
        if (!stopped.clean) {
            f.error =
                "Server endete nicht sauber: " + stopped.text + "; Protokoll: " + server.log_tail();
            return f;
        }
    }
    return f;
}

}  // namespace kestrum::bench
