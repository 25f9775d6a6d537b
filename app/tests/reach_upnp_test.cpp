// UPnP mapping against a gateway of our own on loopback: the search's requests, the SOAP
// actions and their arguments, the texts of refusals, the carrier-grade NAT rule, renewal
// under a test clock, and the removal at stop.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "reach/reach.hpp"
#include "reach/upnp.hpp"
#include "reach_fakes.hpp"

namespace quendra::test {
namespace {

using reach::UpnpStatus;
using namespace std::chrono_literals;

// The environment that reaches the fake gateway, with this computer at 127.0.0.1.
reach::UpnpEnv env_for(FakeGateway& gw) {
    // Supplies what an attempt takes from its surroundings: where and how long to search, and
    // which address the router should forward to. Tests replace single members afterwards to
    // shorten the limits or to change the LAN address.
    reach::UpnpEnv env;
    env.search = gw.search();
    env.lan_ip = [] { return std::optional(asio::ip::make_address("127.0.0.1")); };
    return env;
}

TEST(ReachUpnp, CarrierGradeNatRule) {
    const std::pair<const char*, bool> cases[] = {
        {"100.72.1.5", true},      {"100.128.0.1", false},    {"100.64.0.0", true},
        {"100.63.255.255", false}, {"172.31.255.255", true},  {"172.32.0.1", false},
        {"172.16.0.1", true},      {"172.15.255.255", false}, {"169.254.3.4", true},
        {"10.1.2.3", true},        {"127.0.0.1", true},       {"192.168.1.1", true},
        {"192.169.0.1", false},    {"0.0.0.0", true},         {"8.8.8.8", false},
        {"203.0.113.9", false},    {"2001:db8::1", false},    {"::ffff:10.0.0.1", false},
    };
    for (auto [text, want] : cases)
        EXPECT_EQ(reach::is_cgnat(asio::ip::make_address(text)), want) << text;
}

TEST(ReachUpnp, SearchSendsOneRequestPerTarget) {
    // The gateway runs on this runtime's executor, so the runtime is declared first and is
    // destroyed last.
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    auto env = env_for(gw);
    auto found = rt.await(reach::search_gateway(env));
    ASSERT_TRUE(found) << found.error();
    // The control address is absolute: it joins the HTTP port this gateway listens on with the
    // path of its control service.
    EXPECT_EQ(found->control_url,
              "http://127.0.0.1:" + std::to_string(gw.http_port()) + "/ctl/IPConn");
    EXPECT_EQ(found->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
    auto sent = gw.searches();
    // An assertion that ends the test, since the loop below indexes the first three requests.
    ASSERT_EQ(sent.size(), 3u);
    // The Host header names the endpoint the request is really sent to, here the fake's own port
    // on loopback, and not a fixed multicast address.
    auto host = "Host: 127.0.0.1:" + std::to_string(env.search.target.port()) + "\r\n";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(sent[i].starts_with("M-SEARCH * HTTP/1.1\r\n")) << sent[i];
        EXPECT_NE(sent[i].find(host), std::string::npos) << sent[i];
        // Request i must carry target i, so the order of kSearchTargets is checked as well as its
        // content. The line breaks around the text make it match a whole header line and not a
        // part of a longer one.
        EXPECT_NE(sent[i].find("\r\nST: " + std::string(reach::kSearchTargets[i]) + "\r\n"),
                  std::string::npos)
            << sent[i];
        EXPECT_NE(sent[i].find("\r\nMan: \"ssdp:discover\"\r\n"), std::string::npos);
        EXPECT_NE(sent[i].find("\r\nMX: 3\r\n"), std::string::npos);
        // An empty line has to close the request, as in any HTTP header block without a body.
        EXPECT_TRUE(sent[i].ends_with("\r\n\r\n"));
    }
    // The real search goes to the SSDP multicast group with the fixed limits.
    reach::SearchOptions real;
    // Only the default values are read here. No search is started with them, so the test sends
    // nothing to the real network.
    EXPECT_EQ(real.target, udp::endpoint(asio::ip::make_address("239.255.255.250"), 1900));
    EXPECT_EQ(real.local, udp::endpoint(asio::ip::address_v4::any(), 0));
    EXPECT_EQ(real.whole, 4000ms);
    EXPECT_EQ(real.each_wait, 2000ms);
}

TEST(ReachUpnp, MapsTcpAndUdpWithLeaseAndDescriptions) {
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    auto st = rt.await(reach::map_ports(env_for(gw), 4100, std::uint16_t{4101}));
    // The members are, in order, mapped, external_ip, cgnat and error, as the JSON text below
    // shows.
    EXPECT_EQ(st, (UpnpStatus{true, "203.0.113.9", false, std::nullopt}));
    // The whole text is compared, so the order of the keys counts too, and a missing error appears
    // as null instead of being left out.
    EXPECT_EQ(reach::to_json(st).dump(),
              R"({"mapped":true,"external_ip":"203.0.113.9","cgnat":false,"error":null})");
    auto calls = gw.calls();
    // Ends the test on a mismatch, because the loop below relies on calls[1] being the TCP mapping
    // and calls[2] the UDP one.
    ASSERT_EQ(gw.actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping TCP",
                                                      "AddPortMapping UDP"}));
    struct Want {
        const char* port;
        const char* desc;
    };
    const Want want[] = {{"4100", "Quendra"}, {"4101", "Quendra (Sprache)"}};
    for (int i = 0; i < 2; ++i) {
        // Index 0 is the question for the external address, hence the offset of one.
        const auto& body = calls[1 + i].body;
        EXPECT_EQ(xml_value(body, "NewExternalPort"), want[i].port);
        EXPECT_EQ(xml_value(body, "NewInternalPort"), want[i].port);
        // The internal client is the address lan_ip returned, so a wrong answer there would make
        // the router forward to another computer.
        EXPECT_EQ(xml_value(body, "NewInternalClient"), "127.0.0.1");
        // The lease is in seconds. The task renews every 3300 seconds, which leaves 300 seconds
        // for an attempt before a lease of 3600 runs out.
        EXPECT_EQ(xml_value(body, "NewLeaseDuration"), "3600");
        EXPECT_EQ(xml_value(body, "NewPortMappingDescription"), want[i].desc);
        EXPECT_EQ(xml_value(body, "NewEnabled"), "1");
    }
}

// The TCP mapping alone decides whether an attempt counts as mapped. A missing or unreadable
// external address leaves external_ip empty, and a refused UDP mapping leaves no trace in the
// status. A refused TCP mapping ends the attempt before UDP is asked for, yet the external address
// and the cgnat flag stay filled in, because the address is queried first.
TEST(ReachUpnp, OutcomesOfOneAttempt) {
    struct Case {
        const char* name;
        std::function<void(FakeGateway&)> setup;
        // False passes no UDP port at all, which must give the same status as with UDP but one
        // action less.
        bool udp;
        UpnpStatus want;
        std::vector<std::string> actions;
    };
    const std::string refused = "Router hat die Weiterleitung abgelehnt (";
    const std::vector<std::string> all = {"GetExternalIPAddress", "AddPortMapping TCP",
                                          "AddPortMapping UDP"};
    const std::vector<std::string> tcp_only = {"GetExternalIPAddress", "AddPortMapping TCP"};
    std::vector<Case> cases = {
        {"external address refused, mapping accepted",
         [](FakeGateway& g) { g.refuse["GetExternalIPAddress"] = 606; },
         true,
         {true, std::nullopt, false, std::nullopt},
         all},
        {"no address in the answer",
         [](FakeGateway& g) { g.external_ip.reset(); },
         true,
         {true, std::nullopt, false, std::nullopt},
         all},
        {"unreadable address",
         [](FakeGateway& g) { g.external_ip = "not-an-ip"; },
         true,
         {true, std::nullopt, false, std::nullopt},
         all},
        {"carrier-grade NAT",
         [](FakeGateway& g) { g.external_ip = "100.72.1.5"; },
         true,
         {true, "100.72.1.5", true, std::nullopt},
         all},
        {"IPv6 external address",
         [](FakeGateway& g) { g.external_ip = "2001:db8:1::abcd:ef01"; },
         true,
         {true, "2001:db8:1::abcd:ef01", false, std::nullopt},
         all},
        {"UDP refused",
         [](FakeGateway& g) { g.refuse["AddPortMapping UDP"] = 718; },
         true,
         {true, "203.0.113.9", false, std::nullopt},
         all},
        {"no UDP wanted",
         [](FakeGateway&) {},
         false,
         {true, "203.0.113.9", false, std::nullopt},
         tcp_only},
    };
    // These codes have a sentence of their own, which ends up between the brackets of the German
    // message. Code 718, for example, gives the prefix, then the sentence about the conflicting
    // mapping, then the closing bracket.
    const std::pair<int, const char*> refusals[] = {
        {606, "The client is not authorized to map this port."},
        {716, "External port number 0 (any port) is considered invalid by the gateway."},
        {718, "The requested mapping conflicts with a mapping assigned to another client."},
        {724, "The gateway requires that the requested internal and external ports are the same."},
        {725, "The gateway only supports permanent leases (ie. a `lease_duration` of 0)."},
    };
    for (auto [code, text] : refusals) {
        // The code is captured by value, since the setup runs in the later loop over the cases,
        // when this loop's variable is gone.
        cases.push_back({"TCP refused",
                         [code](FakeGateway& g) { g.refuse["AddPortMapping TCP"] = code; },
                         true,
                         {false, "203.0.113.9", false, refused + text + ")"},
                         tcp_only});
    }
    // A router whose control address answers with an error page has mapped nothing.
    cases.push_back({"TCP answered with an error page",
                     [](FakeGateway& g) { g.error_page = {"AddPortMapping TCP"}; },
                     true,
                     {false, "203.0.113.9", false, refused + "Invalid response)"},
                     tcp_only});
    // A code without its own sentence is reported by number. The case also shows that the cgnat
    // flag depends on the external address alone and is set although nothing was mapped.
    cases.push_back(
        {"TCP refused behind carrier-grade NAT",
         [](FakeGateway& g) {
             g.external_ip = "10.0.0.2";
             g.refuse["AddPortMapping TCP"] = 501;
         },
         true,
         {false, "10.0.0.2", true, refused + "Gateway response error 501: Action Failed)"},
         tcp_only});
    for (const auto& c : cases) {
        // A new runtime and gateway for each case, so that neither refusals nor recorded actions
        // carry over into the next one.
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        gw.set(c.setup);
        std::optional<std::uint16_t> udp;
        if (c.udp) udp = 4201;
        auto st = rt.await(reach::map_ports(env_for(gw), 4200, udp));
        EXPECT_EQ(st, c.want) << c.name << ": " << reach::to_json(st).dump();
        EXPECT_EQ(gw.actions(), c.actions) << c.name;
    }
}

TEST(ReachUpnp, SearchFailures) {
    const std::string prefix = "Kein UPnP-fähiger Router gefunden (";
    {
        // Nobody answers: the attempt ends after the whole search time.
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        gw.set([](FakeGateway& g) { g.answer_search = false; });
        auto env = env_for(gw);
        // Shorter limits than the real 4000 ms and 2000 ms, since this case has to sit through the
        // whole search.
        env.search = gw.search(600ms, 300ms);
        auto st = rt.await(reach::map_ports(env, 4300, std::uint16_t{4301}));
        EXPECT_EQ(st,
                  (UpnpStatus{false, std::nullopt, false, prefix + "No response within timeout)"}));
        EXPECT_EQ(
            reach::to_json(st).dump(),
            R"j({"mapped":false,"external_ip":null,"cgnat":false,"error":"Kein UPnP-fähiger Router gefunden (No response within timeout)"})j");
        // Silence does not cut the search short: the requests for all three targets went out.
        // Without a gateway there is no control address, so no action may follow.
        EXPECT_EQ(gw.searches().size(), 3u);
        EXPECT_TRUE(gw.calls().empty());
    }
    {
        // The description is missing.
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        // The gateway still answers the search but points to a path it does not serve, so the
        // failure comes from fetching the description.
        gw.set([](FakeGateway& g) { g.description_path = "/missing.xml"; });
        auto env = env_for(gw);
        env.search = gw.search(600ms, 300ms);
        // Calls the search directly, which shows that the German prefix is already part of the
        // search's own error and is not added by map_ports.
        auto found = rt.await(reach::search_gateway(env));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), prefix + "HTTP error 404)");
    }
}

// A gateway that takes the request for its description and never answers: the search still
// ends within its whole time limit.
TEST(ReachUpnp, StalledDescriptionEndsWithTheWholeSearch) {
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    // The search itself is answered. Only the HTTP exchange for the description hangs, so a limit
    // on the wait for search answers alone would not end this.
    gw.set([](FakeGateway& g) { g.stall = {"description"}; });
    auto env = env_for(gw);
    env.search = gw.search(600ms, 300ms);
    const auto begin = std::chrono::steady_clock::now();
    auto found = rt.await(reach::search_gateway(env));
    // Two seconds leave room for a slow machine above the 600 ms limit, but lie below the 4000 ms
    // default, so a search that ignored the given limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Kein UPnP-fähiger Router gefunden (No response within timeout)");
}

// A device on the LAN whose answers never end (no length, no chunks): only a bounded part of
// each answer is taken in and the exchange counts as failed, so such a device cannot fill this
// computer's memory.
TEST(ReachUpnp, EndlessAnswersAreCutOff) {
    const std::string refused = "Router hat die Weiterleitung abgelehnt (";
    struct Case {
        // The exchange that never ends decides the outcome. A flooded description means no gateway
        // was found, a flooded address query only loses the address, and a flooded TCP mapping
        // counts as refused.
        const char* flooded;
        UpnpStatus want;
    };
    const Case cases[] = {
        {"description",
         {false, std::nullopt, false, "Kein UPnP-fähiger Router gefunden (Invalid response)"}},
        {"GetExternalIPAddress", {true, std::nullopt, false, std::nullopt}},
        {"AddPortMapping TCP", {false, "203.0.113.9", false, refused + "Invalid response)"}},
    };
    for (const auto& c : cases) {
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        gw.set([&](FakeGateway& g) { g.flood = {c.flooded}; });
        auto env = env_for(gw);
        // Longer limits than in the other failure tests, so that the bound on the size is reached
        // before the time runs out. The expected text is "Invalid response" and not the one for a
        // timeout.
        env.search = gw.search(3000ms, 1000ms);
        auto st = rt.await(reach::map_ports(env, 4350, std::nullopt));
        EXPECT_EQ(st, c.want) << c.flooded << ": " << reach::to_json(st).dump();
        // The device's writes end once the reader has gone; what it got rid of by then is
        // the bounded part plus the sockets' buffers, far from all it had to send.
        ASSERT_TRUE(eventually([&] { return gw.floods_ended() == 1; })) << c.flooded;
        // The limit is 32 MiB, that is 32 times 1,048,576 bytes.
        EXPECT_LT(gw.flood_sent(), std::size_t(32) << 20) << c.flooded;
    }
}

TEST(ReachUpnp, WithoutLanIpv4NothingIsSent) {
    // An IPv6 address is treated like no address at all, since the status asks for a local IPv4
    // address.
    const std::optional<asio::ip::address> lans[] = {std::nullopt, asio::ip::make_address("::1")};
    for (const auto& lan : lans) {
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        auto env = env_for(gw);
        env.lan_ip = [lan] { return lan; };
        auto st = rt.await(reach::map_ports(env, 4400, std::uint16_t{4401}));
        EXPECT_EQ(st, (UpnpStatus{false, std::nullopt, false, "Keine lokale IPv4-Adresse"}));
        // The local address is checked before the search starts, so not even a search request
        // leaves the computer.
        EXPECT_TRUE(gw.searches().empty());
        EXPECT_TRUE(gw.calls().empty());
    }
}

TEST(ReachUpnp, UnmapDeletesTcpThenUdp) {
    for (bool udp : {true, false}) {
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        // A refused deletion does not stop the next one.
        gw.set([](FakeGateway& g) { g.refuse["DeletePortMapping TCP"] = 714; });
        std::optional<std::uint16_t> u;
        if (udp) u = 4501;
        // Removal gets the same environment as mapping and finds the gateway by itself; no state
        // of an earlier mapping is handed over. The refusal set above is not reported to the
        // caller.
        rt.await(reach::unmap_ports(env_for(gw), 4500, u));
        auto calls = gw.calls();
        std::vector<std::string> want = {"DeletePortMapping TCP"};
        if (udp) want.push_back("DeletePortMapping UDP");
        EXPECT_EQ(gw.actions(), want);
        EXPECT_EQ(xml_value(calls[0].body, "NewExternalPort"), "4500");
        if (udp) {
            // The UDP deletion names its own port, not the TCP port again.
            EXPECT_EQ(xml_value(calls[1].body, "NewExternalPort"), "4501");
        }
    }
}

TEST(ReachUpnp, TaskRenewsEvery3300SecondsAndLogs) {
    kestrum::log::ScopedCapture capture;
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    TestSleep sleep(3);  // three waits pass, the fourth holds
    std::mutex mu;
    std::vector<UpnpStatus> stored;
    // Called with the result of each attempt before the task goes to sleep, so what is set on the
    // gateway here applies to the next attempt. The lock guards the list while the task runs; the
    // test reads it without the lock only after join.
    auto store = [&](UpnpStatus s) {
        std::lock_guard lock(mu);
        stored.push_back(s);
        // The second attempt is refused, the third maps again.
        gw.set([n = stored.size()](FakeGateway& g) {
            // The count includes the result just stored: at 1 the refusal is put in place for the
            // second attempt, at 2 it is lifted for the third.
            if (n == 1) g.refuse["AddPortMapping TCP"] = 718;
            if (n == 2) g.refuse.clear();
        });
    };
    auto task = kestrum::task::spawn(
        rt.executor(), reach::run_upnp_task(env_for(gw), 4600, std::nullopt, store, sleep.fn()));
    // Four waits begun mean four attempts finished and stored. The task is then held in its fourth
    // wait, so cancelling cannot hit a running attempt and the numbers below are exact.
    ASSERT_TRUE(eventually([&] { return sleep.count() == 4; }));
    task.cancel();
    rt.await(task.join());
    // The wait after the refused attempt is as long as the others; a refusal brings no earlier
    // retry.
    EXPECT_EQ(sleep.waits(), std::vector<std::chrono::seconds>(4, 3300s));
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_TRUE(stored[0].mapped);
    EXPECT_FALSE(stored[1].mapped);
    EXPECT_TRUE(stored[2].mapped);
    EXPECT_EQ(stored[1].error,
              "Router hat die Weiterleitung abgelehnt (The requested mapping "
              "conflicts with a mapping assigned to another client.)");
    // Every attempt searches and maps from scratch.
    EXPECT_EQ(gw.searches().size(), 12u);
    // Four attempts with two actions each, the address query and the TCP mapping, as no UDP port
    // was given. The sum leaves no room for a deletion: cancelling the task does not remove the
    // mapping, which is left to Reach's stop.
    EXPECT_EQ(gw.actions().size(), 8u);
    auto ok = capture.find("Router-Weiterleitung per UPnP eingerichtet", "ombrisa_lib::host");
    auto bad = capture.find("Router-Weiterleitung per UPnP nicht möglich", "ombrisa_lib::host");
    ASSERT_EQ(ok.size(), 3u);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(ok[0].level, kestrum::log::Level::Info);
    EXPECT_EQ(kestrum::log::field(ok[0], "port"), "4600");
    EXPECT_EQ(kestrum::log::field(ok[0], "external"), "203.0.113.9");
    EXPECT_EQ(kestrum::log::field(ok[0], "cgnat"), "false");
    EXPECT_EQ(bad[0].level, kestrum::log::Level::Warn);
    // The log carries the same text as the status, so both can be matched to each other.
    EXPECT_EQ(kestrum::log::field(bad[0], "error"), stored[1].error);
}

// Stopping removes both mappings whenever a gateway answers, even right after a start and
// whatever the last attempt said.
TEST(ReachUpnp, StopRemovesBothMappings) {
    struct Case {
        const char* name;
        bool refuse_tcp;
        // False stops right after the start, when the first attempt may not have begun or may be
        // halfway through.
        bool wait_for_result;
    };
    const Case cases[] = {
        {"after a mapped attempt", false, true},
        {"after a refused attempt", true, true},
        {"aborted at once", false, false},
    };
    for (const auto& c : cases) {
        ReachRuntime rt;
        FakeGateway gw(rt.executor());
        if (c.refuse_tcp) gw.set([](FakeGateway& g) { g.refuse["AddPortMapping TCP"] = 718; });
        reach::ReachEnv env;
        env.upnp = env_for(gw);
        // Lets no wait pass, so the task makes one attempt and then stays asleep until it is
        // stopped.
        TestSleep sleep(0);
        env.upnp_sleep = sleep.fn();
        reach::ReachConfig cfg{"0.0.0.0", 4700, 4701, true, true, false};
        auto r = reach::Reach::start(rt.runtime(), cfg, {}, nullptr, env);
        if (c.wait_for_result) {
            // The snapshot has no UPnP status until the first attempt has ended. A refused attempt
            // fills it too, with mapped set to false.
            ASSERT_TRUE(eventually([&] { return r->snapshot().upnp.has_value(); })) << c.name;
            EXPECT_EQ(r->snapshot().upnp->mapped, !c.refuse_tcp) << c.name;
        }
        EXPECT_FALSE(r->snapshot().relay) << c.name;
        rt.await(r->stop());
        auto actions = gw.actions();
        // Guards the iterator arithmetic below, which needs at least two elements.
        ASSERT_GE(actions.size(), 2u) << c.name;
        // Only the last two actions are compared, because what comes before depends on how far the
        // attempt got. After a refused attempt the UDP deletion is sent even though no UDP mapping
        // was ever requested.
        EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
                  (std::vector<std::string>{"DeletePortMapping TCP", "DeletePortMapping UDP"}))
            << c.name;
        // Stopping also clears the status, so an old result is not shown as still valid.
        EXPECT_FALSE(r->snapshot().upnp) << c.name;
    }
}

// A router that never answers the mapping request does not hold up the stop.
TEST(ReachUpnp, StopDoesNotWaitForAStalledRouter) {
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    gw.set([](FakeGateway& g) { g.stall = {"AddPortMapping TCP"}; });
    reach::ReachEnv env;
    env.upnp = env_for(gw);
    reach::ReachConfig cfg{"0.0.0.0", 4750, 4751, true, true, false};
    auto r = reach::Reach::start(rt.runtime(), cfg, {}, nullptr, env);
    // The second action is the TCP mapping that hangs, so the stop below is sure to meet an open
    // request.
    ASSERT_TRUE(eventually([&] { return gw.actions().size() == 2; }));
    auto begin = std::chrono::steady_clock::now();
    // The 10 seconds only keep a hanging stop from blocking the test run; the real demand is the 2
    // seconds checked next.
    rt.await(r->stop(), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    auto actions = gw.actions();
    // Only the mapping request stalls on this gateway, so the deletions still get through after
    // the open request is given up.
    EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
              (std::vector<std::string>{"DeletePortMapping TCP", "DeletePortMapping UDP"}));
    EXPECT_FALSE(r->snapshot().upnp);
}

TEST(ReachUpnp, LoopbackBindStartsNothing) {
    ReachRuntime rt;
    FakeGateway gw(rt.executor());
    FakeRelay relay(rt.executor());
    reach::ReachEnv env;
    env.upnp = env_for(gw);
    env.relay_host = "127.0.0.1";
    env.relay_control_port = relay.control_port();
    // The switches are all on and both fakes are reachable, so the loopback address is what keeps
    // the mapping and the relay from starting.
    auto r = reach::Reach::start(rt.runtime(), {"127.0.0.1", 4800, 4801, true, true, true}, {},
                                 nullptr, env);
    // Stopping must work with nothing started. The checks follow it so that they also cover a
    // search that the removal itself might make.
    rt.await(r->stop());
    EXPECT_TRUE(gw.searches().empty());
    EXPECT_TRUE(relay.hellos().empty());
    EXPECT_FALSE(r->snapshot().upnp);
    EXPECT_FALSE(r->snapshot().relay);
}

}  // namespace
}  // namespace quendra::test
