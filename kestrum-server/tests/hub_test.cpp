#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/log_buffer.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using hub::Close;
using hub::Outbound;
using hub::PutResult;
using hub::Text;

asio::ip::address addr(const char* s) {
    return asio::ip::make_address(s);
}

// One registered connection with the test's ends of its outbox and kick signal.
struct TestConn {
    std::uint64_t id = 0;
    bool first = false;
    hub::OutboxReceiver rx;
    std::shared_ptr<hub::KickSignal> kick;

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        while (auto item = rx.try_receive()) {
            if (auto* t = std::get_if<Text>(&*item)) out.push_back(*t->frame);
        }
        return out;
    }
};

TestConn connect(Hub& h, asio::io_context& io, std::int64_t user, const char* ip = "10.0.0.1",
                 std::string presence = "online") {
    auto box = hub::make_outbox(io.get_executor());
    TestConn c;
    c.kick = std::make_shared<hub::KickSignal>(io.get_executor());
    hub::TokenHash hash{};
    hash[0] = static_cast<std::uint8_t>(user);
    auto r = hub::register_conn(h, user, addr(ip), hash, std::move(box.sender), c.kick,
                                std::move(presence));
    c.id = r.conn_id;
    c.first = r.first;
    c.rx = std::move(box.receiver);
    return c;
}

frames::Frame frame(const std::string& s) {
    return std::make_shared<const std::string>(s);
}

TEST(Hub, RegisterAndUnregisterKeepTheMapsInStep) {
    asio::io_context io;
    Hub h;
    auto a = connect(h, io, 7, "10.0.0.1", "online");
    auto b = connect(h, io, 7, "10.0.0.1", "dnd");
    auto c = connect(h, io, 8, "::1", "idle");
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(c.id, 3u);
    EXPECT_TRUE(a.first);
    EXPECT_FALSE(b.first);
    EXPECT_TRUE(c.first);
    {
        auto m = h.read();
        EXPECT_EQ(m->conns.size(), 3u);
        EXPECT_EQ(m->users.at(7), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(m->conns.at(2).user_id, 7);
        EXPECT_EQ(m->conns.at(2).token_hash[0], 7);
    }
    EXPECT_EQ(hub::ip_count(h, addr("10.0.0.1")), 2u);
    EXPECT_EQ(hub::ip_count(h, addr("::1")), 1u);
    EXPECT_EQ(hub::ip_count(h, addr("::ffff:10.0.0.1")), 0u);
    EXPECT_EQ(hub::presence_of(h, 7), "online");  // the second connection left it alone
    EXPECT_EQ(hub::connection_count(h), 3u);

    EXPECT_TRUE(hub::set_presence(h, 7, "away"));
    EXPECT_FALSE(hub::set_presence(h, 99, "away"));
    EXPECT_FALSE(hub::presence_of(h, 99));

    auto u1 = hub::unregister_conn(h, a.id);
    EXPECT_TRUE(u1.found);
    EXPECT_EQ(u1.user_id, 7);
    EXPECT_FALSE(u1.last);
    EXPECT_EQ(h.read()->users.at(7), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(hub::ip_count(h, addr("10.0.0.1")), 1u);
    EXPECT_EQ(hub::presence_of(h, 7), "away");

    auto u2 = hub::unregister_conn(h, b.id);
    EXPECT_TRUE(u2.found);
    EXPECT_TRUE(u2.last);
    EXPECT_FALSE(h.read()->users.contains(7));
    EXPECT_FALSE(hub::presence_of(h, 7));
    EXPECT_FALSE(h.read()->per_ip.contains(addr("10.0.0.1")));

    EXPECT_FALSE(hub::unregister_conn(h, b.id).found);
    EXPECT_FALSE(hub::unregister_conn(h, 0).found);
    // Ids are never reused.
    auto d = connect(h, io, 7);
    EXPECT_EQ(d.id, 4u);
    EXPECT_TRUE(d.first);
}

TEST(Hub, UnregisterReleasesTheHubsProducer) {
    asio::io_context io;
    Hub h;
    auto a = connect(h, io, 1);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto item = co_await a.rx.receive();
            ended = !item.has_value();
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(ended);  // the hub still holds a producer
    hub::unregister_conn(h, a.id);
    io.run();
    EXPECT_TRUE(ended);
}

TEST(Hub, SendModesReachTheirConnections) {
    asio::io_context io;
    Hub h;
    std::vector<TestConn> c;
    c.push_back(connect(h, io, 1));  // 0: user 1
    c.push_back(connect(h, io, 1));  // 1: user 1
    c.push_back(connect(h, io, 2));  // 2: user 2
    c.push_back(connect(h, io, 3));  // 3: user 3
    struct Case {
        std::string name;
        std::function<void(const frames::Frame&)> send;
        std::set<std::size_t> receivers;
    };
    const Case cases[] = {
        {"all", [&](const frames::Frame& f) { hub::broadcast_all(h, f); }, {0, 1, 2, 3}},
        {"user", [&](const frames::Frame& f) { hub::send_to_user(h, 1, f); }, {0, 1}},
        {"user without connections",
         [&](const frames::Frame& f) { hub::send_to_user(h, 9, f); },
         {}},
        {"user except",
         [&](const frames::Frame& f) { hub::send_to_user_except(h, 1, c[0].id, f); },
         {1}},
        {"only connection excepted",
         [&](const frames::Frame& f) { hub::send_to_user_except(h, 2, c[2].id, f); },
         {}},
        {"one connection",
         [&](const frames::Frame& f) { hub::send_to_conn(h.read()->conns.at(c[3].id), f); },
         {3}},
    };
    log::ScopedCapture capture;
    for (const auto& cs : cases) {
        auto f = frame("{\"ev\":\"" + cs.name + "\",\"d\":null}");
        cs.send(f);
        for (std::size_t i = 0; i < c.size(); ++i) {
            auto got = c[i].texts();
            if (cs.receivers.contains(i)) {
                EXPECT_EQ(got, std::vector<std::string>{*f}) << cs.name << " conn " << i;
            } else {
                EXPECT_TRUE(got.empty()) << cs.name << " conn " << i;
            }
        }
        // Receivers share the one text; none is left in the hub's hands.
        EXPECT_EQ(f.use_count(), 1) << cs.name;
    }
    EXPECT_TRUE(capture.sink().events().empty());
}

TEST(Hub, ChannelFanOutFollowsViewChannel) {
    AccessCache cache;
    cache.roles[1] = {perms::VIEW_CHANNEL | perms::SEND_MESSAGES, 1};
    cache.roles[2] = {0, 2};
    cache.member_roles[10] = {1};
    cache.member_roles[12] = {1, 2};  // role 2 is denied the channel
    cache.owners.insert(13);
    cache.channels[100].overrides[2] = {0, perms::VIEW_CHANNEL};
    cache.channels[200].is_dm = true;
    cache.channels[200].dm_members = {12, 14};
    AccessCacheCell cell(std::move(cache));

    asio::io_context io;
    Hub h;
    std::vector<TestConn> c;
    c.push_back(connect(h, io, 10));  // 0
    c.push_back(connect(h, io, 10));  // 1
    c.push_back(connect(h, io, 12));  // 2
    c.push_back(connect(h, io, 13));  // 3
    c.push_back(connect(h, io, 14));  // 4: no roles, no server permissions
    struct Case {
        std::string name;
        std::function<void(const frames::Frame&)> send;
        std::set<std::size_t> receivers;
    };
    const Case cases[] = {
        {"channel",
         [&](const frames::Frame& f) { hub::broadcast_to_channel(h, cell, 100, f); },
         {0, 1, 3}},
        {"dm", [&](const frames::Frame& f) { hub::broadcast_to_channel(h, cell, 200, f); }, {2, 4}},
        {"unknown channel",
         [&](const frames::Frame& f) { hub::broadcast_to_channel(h, cell, 999, f); },
         {}},
        {"channel without sender",
         [&](const frames::Frame& f) {
             hub::broadcast_to_channel_except_user(h, cell, 100, 10, f);
         },
         {3}},
    };
    for (const auto& cs : cases) {
        auto f = frame(cs.name);
        cs.send(f);
        for (std::size_t i = 0; i < c.size(); ++i) {
            EXPECT_EQ(c[i].texts().size(), cs.receivers.contains(i) ? 1u : 0u)
                << cs.name << " conn " << i;
        }
    }
}

// A batch keeps the order of all its events for every receiver, whatever channels they are
// for, and queues the answers after them; a full outbox takes what fits of a run, and its
// session is kicked once with one warning.
TEST(Hub, ChannelBatchKeepsTheOrderAndPutsAnswersLast) {
    AccessCache cache;
    cache.roles[1] = {perms::VIEW_CHANNEL, 1};
    cache.member_roles[10] = {1};
    cache.member_roles[11] = {1};
    cache.channels[100];
    cache.channels[200].is_dm = true;
    cache.channels[200].dm_members = {11};
    AccessCacheCell cell(std::move(cache));
    asio::io_context io;
    Hub h;
    auto a = connect(h, io, 10);     // views channel 100
    auto b = connect(h, io, 11);     // views 100 and the DM 200
    auto none = connect(h, io, 12);  // views neither
    // A second connection of user 10 whose outbox holds three items.
    auto small = hub::make_outbox(io.get_executor(), 3);
    auto small_kick = std::make_shared<hub::KickSignal>(io.get_executor());
    hub::TokenHash hash{};
    hub::register_conn(h, 10, addr("10.0.0.2"), hash, std::move(small.sender), small_kick,
                       "online");

    auto answer_box = hub::make_outbox(io.get_executor());
    auto closed_box = hub::make_outbox(io.get_executor());
    closed_box.receiver = {};
    std::vector<PutResult> answered;
    log::ScopedCapture capture;
    {
        hub::WakeList wakes;
        hub::ChannelBatch batch;
        batch.to_channel(h, cell, 100, frame("e1"), wakes);
        batch.answer(answer_box.sender, frame("r1"), wakes,
                     [&](PutResult r) { answered.push_back(r); });
        batch.to_channel(h, cell, 100, frame("e2"), wakes);
        batch.to_channel(h, cell, 200, frame("e3"), wakes);
        batch.answer(closed_box.sender, frame("r2"), wakes,
                     [&](PutResult r) { answered.push_back(r); });
        batch.to_channel(h, cell, 100, frame("e4"), wakes);
        batch.to_channel(h, cell, 100, frame("e5"), wakes);
        // Nothing goes out before the batch ends.
        EXPECT_TRUE(a.texts().empty());
    }
    EXPECT_EQ(a.texts(), (std::vector<std::string>{"e1", "e2", "e4", "e5"}));
    EXPECT_EQ(b.texts(), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
    EXPECT_TRUE(none.texts().empty());
    std::vector<std::string> small_got;
    while (auto item = small.receiver.try_receive()) {
        if (auto* t = std::get_if<Text>(&*item)) small_got.push_back(*t->frame);
    }
    EXPECT_EQ(small_got, (std::vector<std::string>{"e1", "e2", "e4"}));
    EXPECT_TRUE(small_kick->try_take());
    EXPECT_EQ(capture.find("connection outbox full, disconnecting slow client").size(), 1u);
    EXPECT_EQ(answered, (std::vector<PutResult>{PutResult::Queued, PutResult::Closed}));
    auto r = answer_box.receiver.try_receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*std::get<Text>(*r).frame, "r1");
}

TEST(Hub, FullOutboxKicksAndWarnsOncePerLostFrame) {
    asio::io_context io;
    Hub h;
    auto slow = connect(h, io, 5);
    auto other = connect(h, io, 6);
    log::ScopedCapture capture;
    for (std::size_t i = 0; i < hub::kOutboxCapacity; ++i) hub::send_to_user(h, 5, frame("x"));
    EXPECT_TRUE(capture.find("connection outbox full, disconnecting slow client").empty());
    EXPECT_FALSE(slow.kick->try_take());

    hub::broadcast_all(h, frame("lost"));
    hub::send_to_user(h, 5, frame("lost too"));
    auto warns = capture.find("connection outbox full, disconnecting slow client");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(log::field(warns[0], "user"), "5");
    EXPECT_TRUE(slow.kick->try_take());
    EXPECT_FALSE(slow.kick->try_take());  // two kicks leave one permit

    auto got = slow.texts();
    EXPECT_EQ(got.size(), hub::kOutboxCapacity);
    EXPECT_EQ(got.back(), "x");
    EXPECT_EQ(other.texts(), std::vector<std::string>{"lost"});
    EXPECT_FALSE(other.kick->try_take());
}

TEST(Hub, ClosedOutboxIsIgnored) {
    asio::io_context io;
    Hub h;
    auto gone = connect(h, io, 5);
    gone.rx = hub::OutboxReceiver();  // the writer has stopped
    log::ScopedCapture capture;
    hub::send_to_user(h, 5, frame("x"));
    EXPECT_EQ(h.read()->conns.at(gone.id).outbox.put(Text{frame("y")}), PutResult::Closed);
    EXPECT_TRUE(capture.sink().events().empty());
    EXPECT_FALSE(gone.kick->try_take());
}

TEST(Hub, DisconnectUserQueuesCloseThenKicks) {
    asio::io_context io;
    Hub h;
    auto a = connect(h, io, 5);
    auto b = connect(h, io, 5);
    auto other = connect(h, io, 6);
    hub::send_to_user(h, 5, frame("before"));
    hub::disconnect_user(h, 5, "banned");
    hub::disconnect_user(h, 77, "kicked");  // nobody: nothing happens
    for (auto* c : {&a, &b}) {
        auto first = c->rx.try_receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(*std::get<Text>(*first).frame, "before");
        auto second = c->rx.try_receive();
        ASSERT_TRUE(second);
        const auto* close = std::get_if<Close>(&*second);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->code, 4003);
        EXPECT_EQ(close->reason, "banned");
        EXPECT_TRUE(c->kick->try_take());
    }
    EXPECT_FALSE(other.rx.try_receive());
    EXPECT_FALSE(other.kick->try_take());

    // A full outbox loses the close request but not the kick.
    for (std::size_t i = 0; i < hub::kOutboxCapacity; ++i) hub::send_to_user(h, 6, frame("x"));
    hub::disconnect_user(h, 6, "kicked");
    EXPECT_TRUE(other.kick->try_take());
    std::size_t closes = 0;
    while (auto item = other.rx.try_receive()) closes += std::holds_alternative<Close>(*item);
    EXPECT_EQ(closes, 0u);
}

TEST(Outbox, PutsNeverWaitAndReportTheirOutcome) {
    asio::io_context io;
    auto box = hub::make_outbox(io.get_executor(), 2);
    EXPECT_EQ(box.sender.put(Text{frame("a")}), PutResult::Queued);
    EXPECT_EQ(box.sender.put(Close{1012, "Server wird neu gestartet"}), PutResult::Queued);
    EXPECT_EQ(box.sender.put(Text{frame("c")}), PutResult::Full);
    EXPECT_EQ(box.receiver.size(), 2u);
    ASSERT_TRUE(box.receiver.try_receive());
    EXPECT_EQ(box.sender.put(Text{frame("c")}), PutResult::Queued);
    box.receiver = hub::OutboxReceiver();
    EXPECT_EQ(box.sender.put(Text{frame("d")}), PutResult::Closed);
    EXPECT_EQ(hub::OutboxSender().put(Text{frame("e")}), PutResult::Closed);
}

TEST(Outbox, ConsumerDrainsInOrderThenSeesTheEnd) {
    asio::io_context io;
    auto box = hub::make_outbox(io.get_executor());
    std::vector<std::string> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await box.receiver.receive()) {
                if (auto* t = std::get_if<Text>(&*item)) got.push_back(*t->frame);
                if (auto* c = std::get_if<Close>(&*item)) got.push_back(c->reason);
            }
            ended = true;
        },
        asio::detached);
    io.poll();  // the consumer now waits
    auto copy = box.sender;
    std::thread producer([s = std::move(copy)]() mutable {
        for (int i = 0; i < 100; ++i) s.put(Text{frame(std::to_string(i))});
    });
    producer.join();  // its copy is gone; the original still keeps the queue open
    io.poll();
    EXPECT_EQ(got.size(), 100u);
    EXPECT_FALSE(ended);
    box.sender.put(Close{4008, "rate limited"});
    box.sender = hub::OutboxSender();  // the last producer
    io.run();
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[99], "99");
    EXPECT_EQ(got[100], "rate limited");
    EXPECT_TRUE(ended);
}

// Puts and takes interleaved so that the queue wraps around, grows while wrapped and runs
// empty in between: items always come out in put order.
TEST(Outbox, InterleavedPutsAndTakesKeepPutOrder) {
    struct Step {
        int puts;
        int takes;
    };
    const std::vector<std::vector<Step>> cases = {
        {{3, 2}, {6, 7}},                    // grows while its first item sits mid-ring
        {{4, 4}, {5, 0}, {0, 5}},            // runs empty, then starts again
        {{1, 0}, {2, 1}, {9, 3}, {40, 48}},  // several growths, each with a moved head
    };
    for (const auto& steps : cases) {
        asio::io_context io;
        auto box = hub::make_outbox(io.get_executor());
        int next_put = 0;
        int next_take = 0;
        for (const auto& step : steps) {
            for (int i = 0; i < step.puts; ++i) {
                ASSERT_EQ(box.sender.put(Text{frame(std::to_string(next_put++))}),
                          PutResult::Queued);
            }
            for (int i = 0; i < step.takes; ++i) {
                auto item = box.receiver.try_receive();
                ASSERT_TRUE(item);
                EXPECT_EQ(*std::get<Text>(*item).frame, std::to_string(next_take++));
            }
            EXPECT_EQ(box.receiver.size(), static_cast<std::size_t>(next_put - next_take));
        }
        EXPECT_FALSE(box.receiver.try_receive());
    }
}

// Registers user `user`'s connection with an outbox on a strand of its own, for the fan-out
// tests: the strand, the outbox's receiving end and the connection's id.
struct OnStrand {
    asio::any_io_executor strand;
    hub::OutboxReceiver rx;
    std::uint64_t id;
};
OnStrand register_on_strand(Hub& h, asio::io_context& io, std::int64_t user) {
    asio::any_io_executor strand = asio::make_strand(io);
    auto box = hub::make_outbox(strand);
    auto kick = std::make_shared<hub::KickSignal>(strand);
    const auto id =
        hub::register_conn(h, user, addr("10.0.0.1"), {}, std::move(box.sender), kick, "online")
            .conn_id;
    return {strand, std::move(box.receiver), id};
}

// A fan-out from a thread outside the runtime to many parked writers, each on its own strand
// of a multi-threaded runtime: every writer wakes and gets every frame once, in order.
TEST(Outbox, FanOutWakesEveryParkedConsumerInOrder) {
    constexpr int kConsumers = 200;
    constexpr int kFrames = 30;
    asio::io_context io(4);
    Hub h;
    std::vector<std::vector<std::string>> got(kConsumers);
    std::atomic<int> ended{0};
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kConsumers; ++i) {
        auto [strand, rx, id] = register_on_strand(h, io, i + 1);
        ids.push_back(id);
        asio::co_spawn(
            strand,
            [&, i, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto item = co_await rx.receive()) {
                    if (auto* t = std::get_if<Text>(&*item)) got[i].push_back(*t->frame);
                }
                ++ended;
            },
            asio::detached);
    }
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t) runners.emplace_back([&] { io.run(); });
    for (int f = 0; f < kFrames; ++f) hub::broadcast_all(h, frame(std::to_string(f)));
    for (auto id : ids) hub::unregister_conn(h, id);  // the last producers: writers end
    for (auto& t : runners) t.join();
    EXPECT_EQ(ended.load(), kConsumers);
    for (const auto& texts : got) {
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
        for (int f = 0; f < kFrames; ++f) EXPECT_EQ(texts[f], std::to_string(f));
    }
}

// A fan-out's wake-ups go in groups: a full group is on its way while the fan-out still
// visits connections, the rest follow when it ends, and each parked writer wakes once.
TEST(Outbox, AFullGroupOfWakeUpsGoesWhileTheFanOutContinues) {
    constexpr int kWriters = 45;
    asio::io_context io;
    std::vector<hub::Outbox> boxes;
    std::vector<int> woken(kWriters, 0);
    for (int i = 0; i < kWriters; ++i) {
        auto strand = logbuf::make_strand(io.get_executor());
        boxes.push_back(hub::make_outbox(strand));
        ASSERT_TRUE(boxes.back().receiver.wait(strand, [&woken, i](bool w) { woken[i] += w; }));
    }
    auto count = [&] { return std::count(woken.begin(), woken.end(), 1); };
    {
        hub::WakeList wakes;
        for (int i = 0; i < kWriters; ++i) {
            EXPECT_EQ(boxes[i].sender.put(Text{frame("f")}, wakes), hub::PutResult::Queued);
        }
        io.run();
        EXPECT_GT(count(), 0);
        EXPECT_LT(count(), kWriters);
    }
    io.restart();
    io.run();
    EXPECT_EQ(count(), kWriters);
}

// Threads that run a context for the tests below, stopped and joined when they go out of
// scope. The context is declared first and the threads last, so the threads stop before the
// outboxes and strands made on the context go, and the context outlives those.
struct RuntimeThreads {
    RuntimeThreads(asio::io_context& io, int threads) : io(io) {
        for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    }
    ~RuntimeThreads() {
        guard.reset();
        io.stop();
        for (auto& t : pool) t.join();
    }
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> pool;
};

// A group queued while the wake-ups of an earlier group run goes to another thread before
// the running group's next wake-up: here the first group's second wake-up only returns once
// the second group has run, which it could not if the second group waited for the first.
TEST(Outbox, AGroupQueuedWhileAnotherRunsIsHandedOnToAnotherThread) {
    constexpr int kGroup = 32;
    using namespace std::chrono_literals;
    std::promise<void> first_started, second_queued, second_ran;
    auto queued = second_queued.get_future().share();
    auto ran = second_ran.get_future().share();
    std::atomic<bool> second_ran_once{false};
    std::atomic<bool> stuck{false};
    std::mutex mu;
    std::condition_variable all_woken;
    int woken = 0;  // guarded by mu
    asio::io_context io;
    std::vector<hub::Outbox> boxes;
    for (int i = 0; i < 2 * kGroup; ++i) {
        auto strand = logbuf::make_strand(io.get_executor());
        boxes.push_back(hub::make_outbox(strand));
        ASSERT_TRUE(boxes.back().receiver.wait(strand, [&, i](bool) {
            if (i == 0) {
                first_started.set_value();
                if (queued.wait_for(5s) != std::future_status::ready) stuck = true;
            }
            if (i == 1 && ran.wait_for(5s) != std::future_status::ready) stuck = true;
            if (i >= kGroup && !second_ran_once.exchange(true)) second_ran.set_value();
            std::lock_guard lock(mu);
            ++woken;
            all_woken.notify_all();
        }));
    }
    RuntimeThreads threads(io, 3);
    {
        hub::WakeList wakes;
        for (int i = 0; i < kGroup; ++i) boxes[i].sender.put(Text{frame("f")}, wakes);
        // The first group's wake-ups are running when the second group is queued.
        ASSERT_EQ(first_started.get_future().wait_for(5s), std::future_status::ready);
        for (int i = kGroup; i < 2 * kGroup; ++i) boxes[i].sender.put(Text{frame("f")}, wakes);
        second_queued.set_value();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(all_woken.wait_for(lock, 10s, [&] { return woken == 2 * kGroup; }));
    EXPECT_FALSE(stuck);
}

// Fan-out after fan-out on a runtime of several threads, each waking writers that re-park
// after taking their items: every writer is woken exactly once per fan-out.
TEST(Outbox, EveryParkedWriterIsWokenOncePerFanOutOnSeveralThreads) {
    constexpr int kWriters = 300;
    constexpr int kRounds = 40;
    using namespace std::chrono_literals;
    struct Writer {
        hub::Outbox box;
        asio::any_io_executor strand;
        int wakes = 0;  // on the strand
    };
    std::mutex mu;
    std::condition_variable changed;
    int parked = 0;  // parks after a wake-up or at the start (guarded by mu)
    // Takes what is queued and parks again; counted once parked, so the next fan-out finds
    // every writer waiting.
    std::function<void(Writer&)> park = [&](Writer& w) {
        for (;;) {
            while (w.box.receiver.try_receive()) {
            }
            if (w.box.receiver.wait(w.strand, [&, pw = &w](bool) {
                    ++pw->wakes;
                    park(*pw);
                })) {
                break;
            }
            // Not parked: an item came meanwhile, or the outbox has ended.
            if (w.box.receiver.size() == 0) return;
        }
        std::lock_guard lock(mu);
        ++parked;
        changed.notify_all();
    };
    asio::io_context io;
    std::vector<Writer> ws(kWriters);
    for (auto& w : ws) {
        w.strand = logbuf::make_strand(io.get_executor());
        w.box = hub::make_outbox(w.strand);
    }
    RuntimeThreads threads(io, 4);
    for (auto& w : ws) asio::post(w.strand, [&park, &w] { park(w); });
    for (int round = 0; round <= kRounds; ++round) {
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(
                changed.wait_for(lock, 10s, [&] { return parked == (round + 1) * kWriters; }))
                << "round " << round << ": " << parked;
        }
        if (round == kRounds) break;
        hub::WakeList wakes;
        for (auto& w : ws) w.box.sender.put(Text{frame("f")}, wakes);
    }
    for (auto& w : ws) {
        std::promise<int> wakes;
        asio::post(w.strand, [&] { wakes.set_value(w.wakes); });
        EXPECT_EQ(wakes.get_future().get(), kRounds);
    }
}

// Writers that take what is queued and, like the session's writer after a write, wait with
// wait_gathering; each on its own strand of one single-threaded context.
struct GatheringWriters {
    struct One {
        hub::Outbox box;
        asio::any_io_executor strand;
        std::vector<std::string> got;
        int wakes = 0;
    };
    explicit GatheringWriters(asio::io_context& io, int n) : all(n) {
        for (auto& w : all) {
            w.strand = logbuf::make_strand(io.get_executor());
            w.box = hub::make_outbox(w.strand);
            EXPECT_TRUE(w.box.receiver.wait(w.strand, [this, &w](bool) { woken(w); }));
        }
    }
    void woken(One& w) {
        ++w.wakes;
        while (auto item = w.box.receiver.try_receive()) {
            if (auto* t = std::get_if<Text>(&*item)) w.got.push_back(*t->frame);
        }
        ASSERT_TRUE(w.box.receiver.wait_gathering(w.strand, [this, &w](bool) { woken(w); }));
    }
    std::vector<One> all;
};

// A writer woken while a fan-out goes on writes what it found; what the fan-out queues for it
// afterwards waits for the fan-out's end, which wakes it once for all of it, in order. A
// single put (an answer) wakes it at once even then; a later fan-out wakes it at once again.
TEST(Outbox, AWriterThatWroteDuringAFanOutIsWokenOnceAtItsEnd) {
    constexpr int kWriters = 40;  // the first full group is woken while the fan-out goes on
    asio::io_context io;
    GatheringWriters ws(io, kWriters);
    auto run_ready = [&] {
        io.restart();
        io.poll();
    };
    {
        hub::WakeList wakes;
        for (auto& w : ws.all) w.box.sender.put(Text{frame("f0")}, wakes);
        run_ready();
        for (int i = 0; i < kWriters; ++i) {
            EXPECT_EQ(ws.all[i].wakes, i < 32 ? 1 : 0) << i;
        }
        for (const char* f : {"f1", "f2"}) {
            for (auto& w : ws.all) w.box.sender.put(Text{frame(f)}, wakes);
        }
        run_ready();
        for (int i = 0; i < kWriters; ++i) {
            EXPECT_EQ(ws.all[i].wakes, i < 32 ? 1 : 0) << i;
        }
        ws.all[0].box.sender.put(Text{frame("own")});
        run_ready();
        EXPECT_EQ(ws.all[0].wakes, 2);
        EXPECT_EQ(ws.all[0].got, (std::vector<std::string>{"f0", "f1", "f2", "own"}));
        ws.all[0].box.sender.put(Text{frame("f3")}, wakes);
    }
    run_ready();
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(ws.all[i].wakes, i == 0 ? 3 : i < 32 ? 2 : 1) << i;
        std::vector<std::string> want = {"f0", "f1", "f2"};
        if (i == 0) want = {"f0", "f1", "f2", "own", "f3"};
        EXPECT_EQ(ws.all[i].got, want) << i;
    }
    {
        hub::WakeList wakes;
        ws.all[1].box.sender.put(Text{frame("g")}, wakes);
    }
    ws.all[2].box.sender.put(Text{frame("h")});
    run_ready();
    EXPECT_EQ(ws.all[1].wakes, 3);
    EXPECT_EQ(ws.all[1].got.back(), "g");
    EXPECT_EQ(ws.all[2].wakes, 3);
    EXPECT_EQ(ws.all[2].got.back(), "h");
}

// A long fan-out does not hold a waiting writer's items until its end: once kGatherLimit are
// queued the writer is woken, and the outbox never fills for a client that keeps up.
TEST(Outbox, AWriterWaitingForAFanOutIsWokenOnceItsItemsReachTheLimit) {
    asio::io_context io;
    GatheringWriters ws(io, 33);
    auto run_ready = [&] {
        io.restart();
        io.poll();
    };
    auto& w = ws.all[0];
    hub::WakeList wakes;
    for (auto& each : ws.all) each.box.sender.put(Text{frame("0")}, wakes);
    run_ready();
    ASSERT_EQ(w.wakes, 1);
    const int total = static_cast<int>(hub::kOutboxCapacity) * 2;
    for (int i = 1; i < total; ++i) {
        ASSERT_EQ(w.box.sender.put(Text{frame(std::to_string(i))}, wakes), PutResult::Queued) << i;
        run_ready();
        ASSERT_LT(w.box.receiver.size(), hub::kGatherLimit) << i;
    }
    // The first item, then every full set of kGatherLimit.
    const std::size_t later = static_cast<std::size_t>(total - 1);
    EXPECT_EQ(w.got.size(), 1 + later / hub::kGatherLimit * hub::kGatherLimit);
    for (std::size_t i = 0; i < w.got.size(); ++i) ASSERT_EQ(w.got[i], std::to_string(i));
}

// The callback form of the consumer's wait: it stores nothing while an item is queued or
// every producer is gone, is woken once with true by a put, and with false by cancel_wait.
TEST(Outbox, CallbackWaitWakesOnceOrIsCancelled) {
    asio::io_context io;
    auto box = hub::make_outbox(io.get_executor());
    std::vector<bool> woken;
    auto note = [&](bool w) { woken.push_back(w); };
    // Runs what is ready; the context stops whenever it runs out of work.
    auto run_ready = [&] {
        io.restart();
        io.poll();
    };
    ASSERT_TRUE(box.receiver.wait(io.get_executor(), note));
    box.sender.put(Text{frame("a")});
    box.sender.put(Text{frame("b")});  // the waiter was taken by the first put
    run_ready();
    EXPECT_EQ(woken, std::vector<bool>{true});
    EXPECT_FALSE(box.receiver.wait(io.get_executor(), note));  // items are queued
    EXPECT_EQ(box.receiver.size(), 2u);
    box.receiver.try_receive();
    box.receiver.try_receive();
    ASSERT_TRUE(box.receiver.wait(io.get_executor(), note));
    box.receiver.cancel_wait();
    box.receiver.cancel_wait();  // nothing left to cancel
    run_ready();
    EXPECT_EQ(woken, (std::vector<bool>{true, false}));
    ASSERT_TRUE(box.receiver.wait(io.get_executor(), note));
    box.sender = hub::OutboxSender();  // the last producer wakes the waiter
    run_ready();
    EXPECT_EQ(woken, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(box.receiver.wait(io.get_executor(), note));  // every producer is gone
}

// A fan-out to many consumers that wait through callbacks, each on its own strand of a
// multi-threaded runtime: every consumer gets every frame once, in order, then sees the end.
TEST(Outbox, FanOutWakesEveryCallbackConsumerInOrder) {
    constexpr int kConsumers = 200;
    constexpr int kFrames = 30;
    asio::io_context io(4);
    Hub h;
    struct Consumer {
        asio::any_io_executor strand;
        hub::OutboxReceiver rx;
        std::vector<std::string> got;
        bool ended = false;
        // Takes what is queued, then waits again (on the strand).
        void drain() {
            for (;;) {
                while (auto item = rx.try_receive()) {
                    if (auto* t = std::get_if<Text>(&*item)) got.push_back(*t->frame);
                }
                if (rx.wait(strand, [this](bool w) { w ? drain() : void(ended = true); })) return;
                if (rx.size() == 0) {
                    ended = true;
                    return;
                }
            }
        }
    };
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kConsumers; ++i) {
        auto [strand, rx, id] = register_on_strand(h, io, i + 1);
        ids.push_back(id);
        auto c = std::make_unique<Consumer>();
        c->strand = strand;
        c->rx = std::move(rx);
        consumers.push_back(std::move(c));
        asio::post(strand, [c = consumers.back().get()] { c->drain(); });
    }
    // A waiting callback is no work of the runtime's: keep it running until the end is sent.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t) runners.emplace_back([&] { io.run(); });
    for (int f = 0; f < kFrames; ++f) hub::broadcast_all(h, frame(std::to_string(f)));
    for (auto id : ids) hub::unregister_conn(h, id);  // the last producers: consumers end
    work.reset();
    for (auto& t : runners) t.join();
    for (const auto& c : consumers) {
        EXPECT_TRUE(c->ended);
        ASSERT_EQ(c->got.size(), static_cast<std::size_t>(kFrames));
        for (int f = 0; f < kFrames; ++f) EXPECT_EQ(c->got[f], std::to_string(f));
    }
}

// A parked consumer whose wait is cancelled ends; one still parked when its runtime shuts
// down is dropped with its coroutine, and its producer may outlive the runtime.
TEST(Outbox, CancelledOrAbandonedWaitsEndTheConsumer) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    hub::OutboxSender kept;
    {
        asio::io_context io;
        auto cancelled = hub::make_outbox(io.get_executor());
        auto abandoned = hub::make_outbox(io.get_executor());
        kept = abandoned.sender;
        bool cancelled_ended = false;
        asio::cancellation_signal stop;
        asio::co_spawn(
            io,
            [&, rx = std::move(cancelled.receiver)]() mutable -> asio::awaitable<void> {
                auto item = co_await rx.receive();
                cancelled_ended = !item.has_value();
            },
            asio::bind_cancellation_slot(stop.slot(), asio::detached));
        asio::co_spawn(
            io,
            [rx = std::move(abandoned.receiver), token]() mutable -> asio::awaitable<void> {
                co_await rx.receive();
            },
            asio::detached);
        token.reset();
        io.poll();
        EXPECT_FALSE(cancelled_ended);
        stop.emit(asio::cancellation_type::terminal);
        io.poll();
        EXPECT_TRUE(cancelled_ended);
        EXPECT_EQ(cancelled.sender.put(Text{frame("late")}), PutResult::Closed);
        EXPECT_FALSE(alive.expired());  // still parked
    }
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(kept.put(Text{frame("after")}), PutResult::Closed);
}

// With its channel made up front, and without an executor (the first wait makes it).
TEST(KickSignal, OneStoredPermit) {
    for (const bool with_executor : {true, false}) {
        SCOPED_TRACE(with_executor ? "made with an executor" : "made without one");
        asio::io_context io;
        auto kick = with_executor ? std::make_unique<hub::KickSignal>(io.get_executor())
                                  : std::make_unique<hub::KickSignal>();
        EXPECT_FALSE(kick->try_take());
        kick->notify_one();
        kick->notify_one();
        int woken = 0;
        auto waiter = [&]() -> asio::awaitable<void> {
            if (co_await kick->wait()) ++woken;
        };
        asio::co_spawn(io, waiter, asio::detached);
        asio::co_spawn(io, waiter, asio::detached);
        io.poll();
        EXPECT_EQ(woken, 1);  // both notifications left one permit
        std::thread notifier([&] { kick->notify_one(); });
        notifier.join();
        io.run();
        EXPECT_EQ(woken, 2);
        // A permit stored while nobody waits is taken by the next look.
        kick->notify_one();
        kick->notify_one();
        EXPECT_TRUE(kick->try_take());
        EXPECT_FALSE(kick->try_take());
    }
}

// The callback form: a stored permit runs the watcher at once, a notification runs it once
// (later ones store a permit again), and a dropped watcher never runs.
TEST(KickSignal, WatcherRunsOncePerNotification) {
    asio::io_context io;
    hub::KickSignal kick;
    int runs = 0;
    kick.notify_one();
    kick.watch(io.get_executor(), [&] { ++runs; });
    EXPECT_EQ(runs, 0);  // posted, never run inside the call
    io.poll();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(kick.try_take());

    kick.watch(io.get_executor(), [&] { ++runs; });
    std::thread notifier([&] { kick.notify_one(); });
    notifier.join();
    kick.notify_one();  // the watcher is gone: a permit again
    io.restart();
    io.poll();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(kick.try_take());

    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> alive = owned;
    kick.watch(io.get_executor(), [&, owned = std::move(owned)] { ++runs; });
    kick.unwatch();
    EXPECT_TRUE(alive.expired());  // dropped at once
    kick.notify_one();
    io.restart();
    io.poll();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(kick.try_take());
}

}  // namespace
}  // namespace kestrum
