// The autostart passes under a test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/log.hpp"
#include "host_fixture.hpp"
#include "lib/run.hpp"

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

// The shell ends while the autostart task waits to retry a host, and the retry comes due while
// the other hosts are being stopped: that host is not started any more, so no server outlives
// the stop of all hosts (each one that started is shut down).
TEST(AutostartAtTheEnd, ARetryDueWhileTheHostsStopStartsNothing) {
    TempHome home;
    // "b" comes first and fails (its port is held), "a" starts.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, port] : {std::pair{"b", 7880}, std::pair{"a", 7878}}) {
        const std::string dir = std::string("servers/") + id;
        list.push_back({{"id", id}, {"name", id}, {"dir", dir}, {"autostart", true}});
        auto c = kestrum::config::default_config();
        c.port = static_cast<std::uint16_t>(port);
        c.media.stun_enabled = false;
        ASSERT_TRUE(host::save_server_config(home.data() / dir, c));
    }
    spit(home.data() / "hosts.json", nlohmann::json({{"hosts", list}, {"rev", 1}}).dump());
    int blocker = listen_on(7880);
    ASSERT_GE(blocker, 0);

    // The task's end is seen when its sleep function, which only the task holds, goes.
    struct Ended {
        std::promise<void> done;
        ~Ended() { done.set_value(); }
    };
    auto ended = std::make_shared<Ended>();
    auto task_ended = ended->done.get_future().share();
    std::promise<void> waiting, retry;
    auto waiting_seen = waiting.get_future();
    auto retry_due = retry.get_future().share();
    host::Sleep sleep = [ended = std::move(ended), &waiting, retry_due,
                         &blocker](std::chrono::seconds d) -> boost::asio::awaitable<void> {
        if (d != std::chrono::seconds(3)) co_return;
        ::close(blocker);  // the port is free for the retry
        blocker = -1;
        waiting.set_value();
        // Holds its runtime thread until the retry is due; the Core has others for the stops.
        retry_due.wait_for(std::chrono::seconds(10));
    };
    // The retry comes due as the first server shuts down; that shutdown goes on once the task
    // has ended.
    struct Events : kestrum::log::Sink {
        void write(const kestrum::log::Event& e) override {
            if (e.message == "shutting down" && !released.exchange(true)) {
                retry->set_value();
                task_ended.wait_for(std::chrono::seconds(10));
            }
            std::lock_guard lock(mu);
            if (e.message == "server stopped") ++stopped;
            if (e.message.starts_with("Server automatisch gestartet")) {
                started.emplace_back(kestrum::log::field(e, "host").value_or(""));
            }
        }
        std::promise<void>* retry = nullptr;
        std::shared_future<void> task_ended;
        std::atomic<bool> released{false};
        std::mutex mu;
        std::vector<std::string> started;
        int stopped = 0;
    };
    auto events = std::make_shared<Events>();
    events->retry = &retry;
    events->task_ended = task_ended;
    kestrum::log::add_sink(events);
    {
        lib::Core core(true, 4, std::move(sleep));
        ASSERT_EQ(waiting_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    kestrum::log::remove_sink(events);
    EXPECT_EQ(task_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(events->mu);
    EXPECT_EQ(events->started, std::vector<std::string>{"a"});
    EXPECT_EQ(events->stopped, static_cast<int>(events->started.size()));
}

}  // namespace
}  // namespace quendra::test
