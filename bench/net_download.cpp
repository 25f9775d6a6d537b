// Download throughput through kestrum-net against curl: one file of random bytes uploaded to a
// real kestrum-server, then fetched (best of three each) by net_download into a file and by
// curl into /dev/null; MiB/s of both and their ratio.
//   net_download [--bytes N] [--server PATH]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "server_process.hpp"
#include "transfer.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kestrum;

namespace {

// The steady clock keeps a change of the system time from distorting a measured span.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen gives an
// empty string, so callers judge success by parsing the text.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t bytes = 64u << 20;
    fs::path server_bin = "kestrum-server";
    // Options are read in name and value pairs, so a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--bytes")) bytes = std::stoull(argv[i + 1]);
        if (!std::strcmp(argv[i], "--server")) server_bin = argv[i + 1];
    }
    const fs::path work =
        fs::temp_directory_path() / ("net-download-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // Declared before the server, so it is destroyed after it: on early returns too, the server
    // has stopped before its folder is removed. The error_code form keeps the destructor from
    // throwing.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{work};
    const fs::path file = work / "bench.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // The fixed seed gives the same file content on each run.
        std::mt19937_64 rng(42);
        // 16,384 words of 8 bytes make a block of 128 KiB, so the default 64 MiB takes 512 rounds.
        std::vector<std::uint64_t> block(1 << 14);
        for (std::size_t left = bytes; left > 0;) {
            for (auto& w : block) w = rng();
            // The last write is cut to what is left: 200,000 bytes are written as 131,072 and then
            // 68,928.
            const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<long>(n));
            left -= n;
        }
    }
    // Must come before the server starts, since seeding opens the database itself and closes it
    // again. One user is asked for, which gives the one token read below.
    auto seeded = bench::seed_data_folder(work / "data", 1);
    if (!seeded.error.empty()) {
        std::fprintf(stderr, "%s\n", seeded.error.c_str());
        return 1;
    }
    bench::ServerProcess server;
    if (auto err = server.start(server_bin, work / "data", bench::BenchLimits{}); !err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const std::string token = seeded.users.tokens.at(0);
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string answer =
        shell("curl -k -s -H 'Authorization: Bearer " + token +
              "' -H 'Content-Type: application/octet-stream' --data-binary @" + file.string() +
              " '" + base + "/api/v1/files?channel_id=" + std::to_string(seeded.users.channel_id) +
              "&filename=bench.bin'");
    // With exceptions off, bad or empty output parses to a discarded value, which is not an object
    // and so ends in the error below.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("id")) {
        std::fprintf(stderr, "upload failed: %s\n", answer.substr(0, 300).c_str());
        return 1;
    }
    const std::string path = "/api/v1/files/" + parsed["id"].get<std::string>();

    asio::io_context io;
    // Keeps io.run() from returning while no download is pending, before the first round and
    // between rounds.
    auto guard = asio::make_work_guard(io);
    asio::thread_pool files(2);
    std::thread runner([&] { io.run(); });
    net::NetState state;
    // Pinned to the server's own certificate, as the shell would be.
    std::ifstream cert_in(work / "data" / "tls" / "cert.pem");
    const std::string pin = net::pem_fingerprint(
        std::string(std::istreambuf_iterator<char>(cert_in), std::istreambuf_iterator<char>()));
    double net_best = 0, curl_best = 0;
    std::string error;
    // The coroutine runs on the runner thread while this one blocks in get(), so the rounds never
    // overlap. An error ends this loop and also skips the curl rounds.
    for (int i = 0; i < 3 && error.empty(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto done =
            asio::co_spawn(io,
                           net::net_download(state, "127.0.0.1:" + std::to_string(server.port()),
                                             pin, path, token, (work / "out.bin").string(), "b",
                                             nullptr, files.get_executor()),
                           asio::use_future)
                .get();
        // Taken before the checks, so their cost is not counted.
        const double s = seconds_since(start);
        // The order matters: the status is read only if there is one, and the file size only after
        // a 200. A short file counts as a failure.
        if (!done || *done != 200 || fs::file_size(work / "out.bin") != bytes) {
            error = done ? "status " + std::to_string(*done) : net::to_json(done.error());
            break;
        }
        // 64 MiB in 0.5 s gives 128 MiB/s.
        net_best = std::max(net_best, static_cast<double>(bytes) / (1 << 20) / s);
    }
    // Without the guard run() can return, which the join waits for. This comes before any return,
    // as destroying a joinable thread would terminate the program.
    guard.reset();
    runner.join();
    files.join();
    for (int i = 0; i < 3 && error.empty(); ++i) {
        const std::string out = shell(
            "curl -k -s -o /dev/null -w '%{http_code} %{speed_download}' -H 'Authorization: "
            "Bearer " +
            token + "' '" + base + path + "'");
        int code = 0;
        double speed = 0;
        // The format above prints, say, "200 134217728"; the speed is in bytes per second, here
        // 128 MiB/s. Empty output fails the count of two.
        if (std::sscanf(out.c_str(), "%d %lf", &code, &speed) != 2 || code != 200) {
            error = "curl: " + out;
            break;
        }
        curl_best = std::max(curl_best, speed / (1 << 20));
    }
    server.stop();
    if (!error.empty()) {
        std::fprintf(stderr, "net_download: %s\n", error.c_str());
        return 1;
    }
    std::printf("net_download %zu bytes: kestrum-net %.1f MiB/s, curl %.1f MiB/s, ratio %.2f\n",
                bytes, net_best, curl_best, curl_best > 0 ? net_best / curl_best : 0.0);
    return 0;
}
