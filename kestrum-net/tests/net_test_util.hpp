// Helpers of the client networking tests: a runtime with a blocking pool, temp folders, child
// processes (openssl, python3, node) with their output read line by line under a time limit.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::net::test {

namespace asio = boost::asio;

// Two runtime threads and a blocking pool, like the shell's.
class Runtime {
  public:
    Runtime();
    ~Runtime();
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor files() { return files_.get_executor(); }
    // Runs the coroutine on the runtime and waits for it (at most 30 s, then the test fails).
    template <class T>
    T run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("coroutine did not finish within 30 s");
        }
        return f.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool files_{2};
    std::vector<std::thread> threads_;
};

struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// Runs a shell command; its standard output, and the exit status in `status`.
std::string sh(const std::string& command, int* status = nullptr);

// A child process with a pipe on its standard output; killed (SIGTERM) when destroyed.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The next line of output, none after `limit` or at the end.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads lines until one contains `needle`.
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A self-signed certificate (key and cert PEM files) for the given SAN list, e.g.
// "DNS:localhost,IP:127.0.0.1".
struct CertFiles {
    std::filesystem::path cert, key;
};
CertFiles self_signed(const std::filesystem::path& dir, const std::string& name,
                      const std::string& san);
// A CA and a server certificate signed by it.
struct CaFiles {
    std::filesystem::path ca_cert;
    CertFiles server;
};
CaFiles ca_signed(const std::filesystem::path& dir, const std::string& san);
// `openssl x509 -fingerprint -sha256` reduced to its hex digits.
std::string openssl_fingerprint(const std::filesystem::path& cert);
std::string read_file(const std::filesystem::path& p);

// A port on 127.0.0.1 where nothing listens (bound and closed a moment ago).
std::uint16_t unused_port();

}  // namespace kestrum::net::test

#include "error.hpp"

namespace kestrum::net {
// Failures print as their JSON form.
inline void PrintTo(const NetError& e, std::ostream* os) {
    *os << to_json(e);
}
}  // namespace kestrum::net
