// The hosting tests' fixture: a temporary XDG data folder, the dispatcher with a HostManager
// whose clock, LAN address and reachability the test sets, and real peers (curl, openssl, ss).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/host.hpp"
#include "shell_test_util.hpp"
#include "test_util.hpp"

namespace quendra::test {

// Records what the hosted-server task asked of the reachability side.
class RecordingReach : public host::Reachability {
  public:
    struct Session : host::ReachSession {
        boost::asio::awaitable<void> stop() override {
            stopped = true;
            co_return;
        }
        std::optional<host::UpnpStatus> upnp() const override { return host::UpnpStatus{}; }
        std::optional<host::RelayStatus> relay() const override { return std::nullopt; }
        std::atomic<bool> stopped{false};
    };
    std::shared_ptr<host::ReachSession> start(host::ReachRequest r) override {
        std::lock_guard lock(mu);
        requests.push_back(r);
        auto s = std::make_shared<Session>();
        sessions.push_back(s);
        return s;
    }
    std::mutex mu;
    std::vector<host::ReachRequest> requests;
    std::vector<std::shared_ptr<Session>> sessions;
};

class HostTest : public ::testing::Test {
  protected:
    HostTest() { reload(); }

    // A new HostManager over the data folder, as a start of the program makes it.
    void reload() {
        auto o = host::default_options({h.shell().executor, pool.get_executor()});
        o.reach = reach;
        o.lan_ip = [this]() -> std::optional<std::string> {
            std::lock_guard lock(lan_mu);
            return lan;
        };
        o.now_ns = [this] { return clock_ns.load(); };
        manager = host::load_manager(home.data(), o);
        h.shell().state.manage(manager);
    }

    // The answer's JSON; a failure fails the test.
    nlohmann::json ok(const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object()) {
        auto a = h.call(name, args.dump());
        EXPECT_TRUE(a.ok) << name << " " << a.body;
        return nlohmann::json::parse(a.body, nullptr, false);
    }
    // The failure text of a call that must fail.
    std::string fails(const std::string& name, const nlohmann::json& args) {
        auto a = h.call(name, args.dump());
        EXPECT_FALSE(a.ok) << name << " " << a.body;
        return text_of(a);
    }

    template <class T>
    T await(boost::asio::awaitable<T> a) {
        auto f = boost::asio::co_spawn(h.shell().executor, std::move(a), boost::asio::use_future);
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return f.get();
    }

    std::filesystem::path data() const { return home.data(); }

    TempHome home;
    boost::asio::thread_pool pool{4};  // outlives the harness, which stops the hosts
    Harness h{home.data()};
    std::shared_ptr<RecordingReach> reach = std::make_shared<RecordingReach>();
    std::mutex lan_mu;
    std::optional<std::string> lan;  // guarded by lan_mu
    std::atomic<std::int64_t> clock_ns{0x0102'0304'0506'0708};
    std::shared_ptr<host::HostManager> manager;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The exit status of a shell command (its output goes nowhere).
inline int sh_status(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace quendra::test
