// The autostart passes under a test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.hpp"
#include "host_fixture.hpp"

namespace quendra::test {
namespace {
using nlohmann::json;

// A test clock: each wait moves it on at once; `on_wait` runs before the wait returns.
struct TestClock {
    std::mutex mu;
    std::chrono::seconds now{0};
    std::vector<std::chrono::seconds> waits;
    std::function<void(std::chrono::seconds)> on_wait;

    host::Sleep sleep() {
        return [this](std::chrono::seconds d) -> boost::asio::awaitable<void> {
            std::function<void(std::chrono::seconds)> hook;
            {
                std::lock_guard lock(mu);
                now += d;
                waits.push_back(d);
                hook = on_wait;
            }
            if (hook) hook(now);
            co_return;
        };
    }
};

int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Autostart : public HostTest {
  protected:
    // Registers hosts (id, dir, autostart, port) without starting them.
    void registry(const std::vector<std::tuple<std::string, bool, int>>& hosts) {
        json list = json::array();
        for (const auto& [id, autostart, port] : hosts) {
            const std::string dir = "servers/" + id;
            list.push_back({{"id", id}, {"name", id}, {"dir", dir}, {"autostart", autostart}});
            auto c = kestrum::config::default_config();
            c.port = static_cast<std::uint16_t>(port);
            c.media.stun_enabled = false;
            ASSERT_TRUE(host::save_server_config(data() / dir, c));
        }
        spit(data() / "hosts.json", json({{"hosts", list}, {"rev", 1}}).dump());
        reload();
    }
    // The autostart events in order, with the test clock's time when each was logged.
    struct Seen {
        std::string text;
        std::chrono::seconds at;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::vector<Seen> run() {
        std::vector<Seen> seen;
        auto sink = std::make_shared<Recorder>(this, &seen);
        kestrum::log::add_sink(sink);
        await(host::autostart_hosts(manager, clock.sleep()));
        kestrum::log::remove_sink(sink);
        return seen;
    }
    struct Recorder : kestrum::log::Sink {
        Recorder(Autostart* t, std::vector<Seen>* s) : test(t), seen(s) {}
        void write(const kestrum::log::Event& e) override {
            if (e.target != "ombrisa_lib") return;
            if (!e.message.starts_with("Server automatisch") &&
                !e.message.starts_with("Server-Autostart")) {
                return;
            }
            auto host = kestrum::log::field(e, "host").value_or("");
            std::lock_guard lock(test->clock.mu);
            seen->push_back(
                {std::string(e.message.substr(0, 20)) + " " + std::string(host), test->clock.now});
        }
        Autostart* test;
        std::vector<Seen>* seen;
    };
    TestClock clock;
};

const std::string kOk = "Server automatisch g";
const std::string kFail = "Server-Autostart feh";

TEST_F(Autostart, NothingMarkedEndsAtOnce) {
    registry({{"a", false, 7878}});
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(ok("host_status", {{"id", "a"}})["running"], false);
}

TEST_F(Autostart, AHostFailingThreeTimesStartsOnTheFourthPass) {
    registry({{"a", true, 7878}});
    int blocker = listen_on(7878);
    ASSERT_GE(blocker, 0);
    clock.on_wait = [&](std::chrono::seconds d) {
        if (d == std::chrono::seconds(31) && blocker >= 0) {
            ::close(blocker);
            blocker = -1;
        }
    };
    auto seen = run();
    EXPECT_EQ(seen, (std::vector<Seen>{{kFail + " a", std::chrono::seconds(0)},
                                       {kFail + " a", std::chrono::seconds(3)},
                                       {kFail + " a", std::chrono::seconds(11)},
                                       {kOk + " a", std::chrono::seconds(31)}}));
    EXPECT_EQ(clock.waits,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(3), std::chrono::seconds(8),
                                                 std::chrono::seconds(20)}));
    EXPECT_EQ(ok("host_status", {{"id", "a"}})["running"], true);
}

TEST_F(Autostart, OnlyFailedHostsAreRetriedAndAHopelessOneIsGivenUp) {
    registry({{"bad", true, 7878}, {"good", true, 7879}, {"off", false, 7880}});
    int blocker = listen_on(7878);
    ASSERT_GE(blocker, 0);
    kestrum::log::ScopedCapture capture;
    auto seen = run();
    ::close(blocker);
    EXPECT_EQ(seen, (std::vector<Seen>{{kFail + " bad", std::chrono::seconds(0)},
                                       {kOk + " good", std::chrono::seconds(0)},
                                       {kFail + " bad", std::chrono::seconds(3)},
                                       {kFail + " bad", std::chrono::seconds(11)},
                                       {kFail + " bad", std::chrono::seconds(31)}}));
    auto failures = capture.sink().events();
    std::erase_if(failures,
                  [](const auto& e) { return !e.message.starts_with("Server-Autostart"); });
    ASSERT_FALSE(failures.empty());
    EXPECT_TRUE(failures[0].message.starts_with(
        "Server-Autostart fehlgeschlagen: Port 7878 auf 127.0.0.1 konnte nicht geöffnet werden: "))
        << failures[0].message;
    EXPECT_EQ(failures[0].level, kestrum::log::Level::Error);
    EXPECT_EQ(ok("host_status", {{"id", "off"}})["running"], false);
}

TEST_F(Autostart, ARemovedHostIsAFailureLikeAnyOther) {
    registry({{"a", true, 7878}});
    {
        // Gone from the live list between the start-up and the pass.
        std::lock_guard lock(manager->hosts_mu);
        manager->hosts.clear();
    }
    kestrum::log::ScopedCapture capture;
    auto seen = run();
    EXPECT_EQ(seen.size(), 4u);
    auto failures =
        capture.find("Server-Autostart fehlgeschlagen: Server nicht gefunden", "ombrisa_lib");
    EXPECT_EQ(failures.size(), 4u);
}

}  // namespace
}  // namespace quendra::test
