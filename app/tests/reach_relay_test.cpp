// Relay tunnels against a relay server of our own on loopback: a real server reached through
// the public ports (curl for HTTPS, turnutils_uclient for TURN over TCP), the public TURN
// address in the ICE information, the stored ports in "relay.json", the refused stored port,
// the back-off under a test clock, the end of a connection, and the server tunnel's refusal
// while TLS is off.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "api/hello.hpp"
#include "core/log.hpp"
#include "reach/reach.hpp"
#include "reach/tunnel.hpp"
#include "reach_fakes.hpp"
#include "server.hpp"
#include "silent_dns.hpp"
#include "transport/listener.hpp"

namespace quendra::test {
namespace {

using reach::RelaySlot;
using reach::RelayStatus;
using reach::TunnelKind;
using namespace std::chrono_literals;
namespace log = kestrum::log;

// "relay.json" as the tunnels see it, kept in memory; every write is recorded.
class MemoryStore {
  public:
    std::optional<std::uint16_t> port, turn_port;
    bool fail_writes = false;
    std::vector<std::pair<TunnelKind, std::optional<std::uint16_t>>> writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }
    std::optional<std::uint16_t> get(TunnelKind k) const {
        std::lock_guard lock(mu_);
        return k == TunnelKind::Server ? port : turn_port;
    }
    reach::RelayStore store() {
        return {[this](TunnelKind k) { return get(k); },
                [this](TunnelKind k, std::optional<std::uint16_t> p) {
                    std::lock_guard lock(mu_);
                    writes_.push_back({k, p});
                    if (fail_writes) return false;
                    (k == TunnelKind::Server ? port : turn_port) = p;
                    return true;
                }};
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<TunnelKind, std::optional<std::uint16_t>>> writes_;
};

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A closed port on loopback: nothing listens there.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A tunnel task against the fake relay, forwarding to 127.0.0.1:local.
reach::TunnelArgs tunnel_args(TunnelKind kind, std::shared_ptr<RelaySlot> slot, MemoryStore& store,
                              std::uint16_t control_port, std::uint16_t local, TestSleep& sleep) {
    reach::TunnelArgs a;
    a.kind = kind;
    a.slot = std::move(slot);
    a.store = store.store();
    a.target.relay_host = "127.0.0.1";
    a.target.control_port = control_port;
    a.target.local_host = "127.0.0.1";
    a.target.local_port = local;
    a.sleep = sleep.fn();
    return a;
}

// A real server on 127.0.0.1 with TLS and TURN (over UDP and TCP) in a temporary folder.
class RealServer {
  public:
    explicit RealServer(ReachRuntime& rt) : rt_(rt) {
        char tmpl[] = "/tmp/quendra-reach-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto cfg = kestrum::config::default_config();
            cfg.bind = "127.0.0.1";
            cfg.port = closed_port();
            cfg.media.stun_enabled = false;
            cfg.media.turn_enabled = true;
            cfg.media.udp_port = media_port();
            cfg.media.relay_port_min = static_cast<std::uint16_t>(cfg.media.udp_port + 1);
            cfg.media.relay_port_max = static_cast<std::uint16_t>(cfg.media.udp_port + 5);
            auto started = rt_.await(kestrum::start_server(cfg, dir_, rt_.runtime()), 30s);
            if (started) {
                server_ = std::move(*started);
                config_ = cfg;
                return;
            }
        }
        throw std::runtime_error("server did not start");
    }
    ~RealServer() {
        if (server_) rt_.await(kestrum::shutdown(std::move(*server_)), 15s);
        std::filesystem::remove_all(dir_);
    }
    kestrum::ServerState& state() { return *server_->state; }
    std::shared_ptr<kestrum::ServerState> shared_state() { return server_->state; }
    const kestrum::config::Config& config() const { return config_; }

  private:
    static std::uint16_t media_port() {
        for (int i = 0; i < 50; ++i) {
            auto p = closed_port();
            asio::io_context io;
            udp::socket s(io);
            boost::system::error_code ec;
            s.open(udp::v4(), ec);
            s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
            if (!ec) return p;
        }
        throw std::runtime_error("no free port");
    }
    ReachRuntime& rt_;
    std::filesystem::path dir_;
    std::optional<kestrum::RunningServer> server_;
    kestrum::config::Config config_;
};

TEST(ReachRelay, SlotChanges) {
    struct Step {
        TunnelKind kind;
        RelaySlot::Moment moment;
        std::string text;
        RelayStatus want;
    };
    using M = RelaySlot::Moment;
    const auto S = TunnelKind::Server;
    const auto T = TunnelKind::Turn;
    const Step steps[] = {
        {S, M::BeforeAttempt, "", {std::nullopt, true, std::nullopt, std::nullopt}},
        {S, M::Failed, "e1", {std::nullopt, false, "e1", std::nullopt}},
        {T, M::Connected, "r:2", {std::nullopt, false, "e1", "r:2"}},
        {S, M::Connected, "r:1", {"r:1", false, std::nullopt, "r:2"}},
        {T, M::Failed, "x", {"r:1", false, std::nullopt, std::nullopt}},
        {S, M::Ended, "gone", {"r:1", true, "gone", std::nullopt}},
        {S, M::BeforeAttempt, "", {"r:1", true, std::nullopt, std::nullopt}},
        {T, M::Connected, "r:3", {"r:1", true, std::nullopt, "r:3"}},
        {T, M::BeforeAttempt, "", {"r:1", true, std::nullopt, std::nullopt}},
    };
    RelaySlot slot;
    EXPECT_FALSE(slot.get());
    int i = 0;
    for (const auto& s : steps) {
        slot.update(s.kind, s.moment, s.text);
        EXPECT_EQ(slot.get(), s.want) << "step " << i++;
    }
    EXPECT_EQ(reach::to_json(*slot.get()).dump(),
              R"({"address":"r:1","connecting":true,"error":null,"turn_address":null})");
    // The TURN tunnel alone on an empty slot shows nothing but its address.
    RelaySlot turn_only;
    turn_only.update(T, M::BeforeAttempt);
    EXPECT_EQ(turn_only.get(), RelayStatus{});
}

TEST(ReachRelay, ForwardsToTheBindAddressOrLoopback) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "127.0.0.1"}, {"::", "::1"},          {"192.168.1.20", "192.168.1.20"},
        {"10.0.0.5", "10.0.0.5"}, {"fd00::5", "fd00::5"}, {"server.lan", "server.lan"},
    };
    for (auto [bind, want] : cases) EXPECT_EQ(reach::forward_host(bind), want) << bind;
}

// Both tunnels of an exposed host with TLS, against a real server: the public ports reach
// the HTTPS server and the TURN relay over TCP, and the ICE information offers the TURN
// tunnel's address. Stopping withdraws it.
TEST(ReachRelay, PublishesServerAndTurnThroughTheRelay) {
    log::ScopedCapture capture;
    ReachRuntime rt(4);
    RealServer server(rt);
    FakeRelay relay(rt.executor());
    FakeGateway gw(rt.executor());
    MemoryStore store;
    reach::ReachEnv env;
    env.upnp.search = gw.search();
    env.upnp.lan_ip = [] { return std::optional(asio::ip::make_address("127.0.0.1")); };
    env.relay_host = "127.0.0.1";
    env.relay_control_port = relay.control_port();
    TestSleep sleeps(0);
    env.upnp_sleep = sleeps.fn();
    env.tunnel_sleep = sleeps.fn();
    const auto& cfg = server.config();
    // An unspecified bind: the tunnels forward to loopback, where the server listens.
    reach::ReachConfig rc{"0.0.0.0", cfg.port, cfg.media.udp_port, true, true, true};
    auto r = reach::Reach::start(rt.runtime(), rc, store.store(), server.shared_state(), env);
    ASSERT_TRUE(eventually([&] {
        auto s = r->snapshot().relay;
        return s && s->address && s->turn_address;
    }));
    auto status = *r->snapshot().relay;
    EXPECT_FALSE(status.connecting);
    EXPECT_FALSE(status.error);
    EXPECT_TRUE(status.address->starts_with("127.0.0.1:"));
    auto pub = port_of(*status.address);
    auto turn_pub = port_of(*status.turn_address);
    EXPECT_NE(pub, cfg.port);
    // Both asked for any port and stored what they got.
    auto hellos = relay.hellos();
    EXPECT_EQ(hellos, (std::vector<std::uint16_t>{0, 0}));
    EXPECT_EQ(store.get(TunnelKind::Server), pub);
    EXPECT_EQ(store.get(TunnelKind::Turn), turn_pub);
    auto connected = capture.find("Internet-Relay verbunden", "ombrisa_lib::tunnel");
    ASSERT_EQ(connected.size(), 2u);
    std::set<std::string> slots;
    for (auto& e : connected) slots.insert(std::string(*log::field(e, "slot")));
    EXPECT_EQ(slots, (std::set<std::string>{"Server", "Turn"}));

    // HTTPS through the public port.
    auto info =
        run("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(pub) + "/api/v1/info");
    auto j = nlohmann::json::parse(info, nullptr, false);
    ASSERT_TRUE(j.is_object()) << info;
    EXPECT_TRUE(j.contains("version")) << info;

    // The ICE information offers the TURN tunnel, whose port carries TURN over TCP.
    auto ice = kestrum::hello::ice_json(server.state());
    EXPECT_EQ(ice["turn"]["public"], *status.turn_address);
    auto out = run("timeout 20 turnutils_uclient -v -t -W " + server.state().turn_secret +
                   " -e 127.0.0.1 -n 1 -m 1 -p " + std::to_string(turn_pub) + " 127.0.0.1");
    EXPECT_EQ(out.find("Cannot complete Allocation"), std::string::npos) << out;
    EXPECT_NE(out.find("allocate response received"), std::string::npos) << out;
    EXPECT_NE(out.find("success"), std::string::npos) << out;

    rt.await(r->stop());
    EXPECT_FALSE(r->snapshot().relay);
    EXPECT_EQ(kestrum::hello::ice_json(server.state())["turn"]["public"], nullptr);
    // The public port no longer leads anywhere.
    auto after = run("curl -sk --max-time 5 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                     std::to_string(pub) + "/api/v1/info");
    EXPECT_EQ(after, "000");
}

// TLS off: no server tunnel, and the status says why; the TURN tunnel still runs.
TEST(ReachRelay, NoServerTunnelWithoutTls) {
    ReachRuntime rt;
    FakeRelay relay(rt.executor());
    FakeGateway gw(rt.executor());
    MemoryStore store;
    reach::ReachEnv env;
    env.upnp.search = gw.search();
    env.upnp.lan_ip = [] { return std::optional(asio::ip::make_address("127.0.0.1")); };
    env.relay_host = "127.0.0.1";
    env.relay_control_port = relay.control_port();
    TestSleep sleeps(0);
    env.upnp_sleep = sleeps.fn();
    env.tunnel_sleep = sleeps.fn();
    reach::ReachConfig rc{"0.0.0.0", closed_port(), closed_port(), true, false, true};
    auto r = reach::Reach::start(rt.runtime(), rc, store.store(), nullptr, env);
    ASSERT_TRUE(eventually([&] {
        auto s = r->snapshot().relay;
        return s && s->turn_address;
    }));
    auto s = *r->snapshot().relay;
    EXPECT_EQ(s.address, std::nullopt);
    EXPECT_FALSE(s.connecting);
    EXPECT_EQ(s.error, std::string(reach::kRelayNeedsTls));
    EXPECT_EQ(relay.hellos().size(), 1u);
    EXPECT_EQ(store.get(TunnelKind::Server), std::nullopt);
    rt.await(r->stop());
}

// A stored port that the relay refuses as "already in use" is dropped and any port is
// asked for at once, without a warning or a wait; a port granted again is not rewritten.
TEST(ReachRelay, RefusedStoredPortIsDropped) {
    for (bool write_fails : {false, true}) {
        log::ScopedCapture capture;
        ReachRuntime rt;
        FakeRelay relay(rt.executor());
        MemoryStore store;
        store.port = 41999;
        store.fail_writes = write_fails;
        relay.set([](FakeRelay& f) { f.taken = {41999}; });
        TestSleep sleep(0);
        auto slot = std::make_shared<RelaySlot>();
        auto task = kestrum::task::spawn(
            rt.executor(),
            reach::run_tunnel(tunnel_args(TunnelKind::Server, slot, store, relay.control_port(),
                                          closed_port(), sleep)));
        ASSERT_TRUE(eventually([&] { return slot->get() && slot->get()->address; }));
        auto got = port_of(*slot->get()->address);
        EXPECT_EQ(relay.hellos(), (std::vector<std::uint16_t>{41999, 0})) << write_fails;
        auto writes = store.writes();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0], std::pair(TunnelKind::Server, std::optional<std::uint16_t>()));
        EXPECT_EQ(writes[1], std::pair(TunnelKind::Server, std::optional<std::uint16_t>(got)));
        EXPECT_TRUE(capture.find("Internet-Relay nicht erreichbar").empty());
        EXPECT_EQ(sleep.count(), 0u);
        task.cancel();
        rt.await(task.join());
    }
    {
        // The same text while any port was asked for is an ordinary failure.
        log::ScopedCapture capture;
        ReachRuntime rt;
        FakeRelay relay(rt.executor());
        MemoryStore store;
        relay.set([](FakeRelay& f) { f.taken = {0}; });
        TestSleep sleep(0);
        auto slot = std::make_shared<RelaySlot>();
        auto task = kestrum::task::spawn(
            rt.executor(),
            reach::run_tunnel(tunnel_args(TunnelKind::Server, slot, store, relay.control_port(),
                                          closed_port(), sleep)));
        ASSERT_TRUE(eventually([&] { return sleep.count() == 1; }));
        EXPECT_EQ(slot->get(), (RelayStatus{std::nullopt, false,
                                            "server error: port already in use", std::nullopt}));
        auto warn = capture.find("Internet-Relay nicht erreichbar", "ombrisa_lib::tunnel");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(log::field(warn[0], "error"), "server error: port already in use");
        EXPECT_EQ(log::field(warn[0], "slot"), "Server");
        EXPECT_TRUE(store.writes().empty());
        task.cancel();
        rt.await(task.join());
    }
}

// Failures in a row wait 2, 4, 8, 16, 32, 60, 60 seconds; each is a warning and the status
// shows the client's text.
TEST(ReachRelay, BackOffAfterFailures) {
    struct Case {
        const char* name;
        bool challenge;
    };
    for (Case c : {Case{"relay unreachable", false}, Case{"relay wants a secret", true}}) {
        log::ScopedCapture capture;
        ReachRuntime rt;
        FakeRelay relay(rt.executor());
        relay.set([&](FakeRelay& f) { f.challenge = c.challenge; });
        std::uint16_t control = c.challenge ? relay.control_port() : closed_port();
        MemoryStore store;
        TestSleep sleep(7);
        auto slot = std::make_shared<RelaySlot>();
        auto task = kestrum::task::spawn(
            rt.executor(), reach::run_tunnel(tunnel_args(TunnelKind::Server, slot, store, control,
                                                         closed_port(), sleep)));
        ASSERT_TRUE(eventually([&] { return sleep.count() == 8; })) << c.name;
        EXPECT_EQ(sleep.waits(),
                  (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}))
            << c.name;
        std::string text = c.challenge
                               ? "server requires authentication, but no client secret was provided"
                               : "could not connect to 127.0.0.1:" + std::to_string(control);
        EXPECT_EQ(slot->get(), (RelayStatus{std::nullopt, false, text, std::nullopt})) << c.name;
        auto warns = capture.find("Internet-Relay nicht erreichbar", "ombrisa_lib::tunnel");
        EXPECT_EQ(warns.size(), 8u) << c.name;
        task.cancel();
        rt.await(task.join());
    }
}

// A connection that ends: a warning, the last address kept with connecting and the end
// text, the TURN address withdrawn, a first wait of 2 s, then the same port again.
TEST(ReachRelay, ConnectionEndAndReconnect) {
    log::ScopedCapture capture;
    ReachRuntime rt;
    FakeRelay relay(rt.executor());
    MemoryStore store;
    TestSleep sleep(0);
    auto slot = std::make_shared<RelaySlot>();
    std::mutex mu;
    std::vector<std::optional<std::string>> published;
    auto server_args =
        tunnel_args(TunnelKind::Server, slot, store, relay.control_port(), closed_port(), sleep);
    auto turn_args =
        tunnel_args(TunnelKind::Turn, slot, store, relay.control_port(), closed_port(), sleep);
    turn_args.set_turn_public = [&](std::optional<std::string> a) {
        std::lock_guard lock(mu);
        published.push_back(a);
    };
    auto server_task = kestrum::task::spawn(rt.executor(), reach::run_tunnel(server_args));
    auto turn_task = kestrum::task::spawn(rt.executor(), reach::run_tunnel(turn_args));
    ASSERT_TRUE(eventually([&] {
        auto s = slot->get();
        return s && s->address && s->turn_address;
    }));
    auto first = *slot->get();
    relay.drop_clients();
    ASSERT_TRUE(eventually([&] { return sleep.count() == 2; }));
    auto s = *slot->get();
    EXPECT_EQ(s, (RelayStatus{first.address, true, "Verbindung zum Relay beendet", std::nullopt}));
    EXPECT_EQ(sleep.waits(), (std::vector<std::chrono::seconds>{2s, 2s}));
    auto ended = capture.find("Internet-Relay getrennt – neuer Versuch", "ombrisa_lib::tunnel");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(log::field(ended[0], "error"), "Verbindung zum Relay beendet");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(published,
                  (std::vector<std::optional<std::string>>{first.turn_address, std::nullopt}));
    }
    // Again: the stored ports are asked for and granted, and not written a second time.
    sleep.release(2);
    ASSERT_TRUE(eventually([&] {
        auto now = slot->get();
        return now && !now->connecting && now->turn_address;
    }));
    EXPECT_EQ(*slot->get(), (RelayStatus{first.address, false, std::nullopt, first.turn_address}));
    EXPECT_EQ(store.writes().size(), 2u);
    auto hellos = relay.hellos();
    ASSERT_EQ(hellos.size(), 4u);
    EXPECT_EQ(std::set<std::uint16_t>(hellos.begin() + 2, hellos.end()),
              (std::set<std::uint16_t>{port_of(*first.address), port_of(*first.turn_address)}));
    server_task.cancel();
    turn_task.cancel();
    rt.await(server_task.join());
    rt.await(turn_task.join());
}

// A relay that announces far more connections than one tunnel forwards at once: at most
// kMaxForwarded are taken up at a time and the rest stay unanswered; once the open ones end,
// new announcements are taken up again.
TEST(ReachRelay, ForwardedConnectionsAreBounded) {
    ReachRuntime rt;
    FakeRelay relay(rt.executor());
    relay.set([](FakeRelay& r) { r.hold_accepts = true; });
    // The local target takes the connections into its backlog and never answers.
    tcp::acceptor local(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    MemoryStore store;
    TestSleep sleep(0);
    auto slot = std::make_shared<RelaySlot>();
    auto task = kestrum::task::spawn(
        rt.executor(),
        reach::run_tunnel(tunnel_args(TunnelKind::Server, slot, store, relay.control_port(),
                                      local.local_endpoint().port(), sleep)));
    ASSERT_TRUE(eventually([&] {
        auto s = slot->get();
        return s && s->address;
    }));
    std::vector<std::string> flood;
    for (std::size_t i = 0; i < 8 * reach::kMaxForwarded; ++i)
        flood.push_back("held-" + std::to_string(i));
    relay.announce(flood);
    ASSERT_TRUE(eventually([&] { return relay.held_now() >= reach::kMaxForwarded; }));
    // Ending the held ones whenever the tunnel is at its limit frees room for the rest of the
    // flood and then for a later announcement; the control connection is read in order, so
    // once that one is taken up the whole flood has been read.
    ASSERT_TRUE(eventually([&] {
        if (relay.held_now() >= reach::kMaxForwarded) relay.release_held();
        relay.announce({"later"});
        return relay.accepted("later");
    }));
    EXPECT_LE(relay.held_most(), reach::kMaxForwarded);
    task.cancel();
    rt.await(task.join());
}

constexpr const char* kDnsInner = "QUENDRA_REACH_DNS_INNER";

void silent_name_server_cases() {
    // A name server that takes the queries and never answers.
    const int sink = kestrum::bench::bind_silent_name_server();
    ASSERT_GE(sink, 0);
    {
        ReachRuntime rt;
        reach::TunnelTarget target;
        target.relay_host = "hang.invalid";
        target.control_port = 7835;
        reach::TunnelTimeouts limits;
        limits.network = 300ms;
        // The connect limit holds while the lookup hangs.
        auto begin = std::chrono::steady_clock::now();
        auto client = rt.await(reach::TunnelClient::connect(target, 0, limits));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), "could not connect to hang.invalid:7835");
        // A tunnel task that is stopped during such a lookup ends at once.
        MemoryStore store;
        TestSleep sleep(0);
        auto slot = std::make_shared<RelaySlot>();
        auto args = tunnel_args(TunnelKind::Server, slot, store, 7835, 1, sleep);
        args.target.relay_host = "hang.invalid";
        auto task = kestrum::task::spawn(rt.executor(), reach::run_tunnel(std::move(args)));
        ASSERT_TRUE(eventually([&] { return slot->get().has_value(); }));
        begin = std::chrono::steady_clock::now();
        task.cancel();
        rt.await(task.join());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }
    ::close(sink);
}

// The relay's name looked up through a name server that never answers. The test re-runs itself
// in a mount and network namespace of its own whose only name server is 127.0.0.1:53.
TEST(ReachRelay, SilentNameServerKeepsTheLimits) {
    if (kestrum::bench::in_silent_dns_namespace(kDnsInner)) return silent_name_server_cases();
    const auto rerun = kestrum::bench::rerun_with_silent_dns(
        kDnsInner, "ReachRelay.SilentNameServerKeepsTheLimits", 3);
    EXPECT_NE(rerun.output.find("[  PASSED  ] 1 test"), std::string::npos) << rerun.output;
}

}  // namespace
}  // namespace quendra::test
