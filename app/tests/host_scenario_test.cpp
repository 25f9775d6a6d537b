// Hosted servers through the dispatcher: creation with its ids, folders and ports, real
// servers answering curl and WebSocket clients, stop and restart, the server's own restart
// and restore, configuration editing, removal, and the quit path.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/log_buffer.hpp"
#include "host_fixture.hpp"
#include "server_fixture.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using kestrum::testing::run_command;
using kestrum::testing::WsClient;
using nlohmann::json;

std::string curl_info(std::uint16_t port) {
    return run_command("curl -sk --max-time 5 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                       std::to_string(port) + "/api/v1/info");
}

// "AB:CD:..." of openssl, without the colons.
std::string openssl_fingerprint(const fs::path& cert) {
    auto out = run_command("openssl x509 -noout -fingerprint -sha256 -in '" + cert.string() + "'");
    auto eq = out.find('=');
    std::string hex;
    for (char c : out.substr(eq + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    return hex;
}

// Whether ss lists a socket on this port (TCP listening or UDP).
bool ss_lists(std::uint16_t port) {
    auto out = run_command("ss -Hltnup");
    return out.find(":" + std::to_string(port) + " ") != std::string::npos;
}

// A socket holding ip:port (TCP listening or UDP bound) until destroyed.
class PortHolder {
  public:
    PortHolder(const std::string& ip, std::uint16_t port, bool tcp) {
        fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (!tcp) {
            // A probe that set address reuse itself would share the port with this socket.
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              (!tcp || ::listen(fd_, 4) == 0);
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string time_id(std::int64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "s%llx",
                  static_cast<unsigned long long>(ns) & 0xFFFF'FFFF'FFFFull);
    return buf;
}

class HostScenario : public HostTest {
  protected:
    json create(const std::string& name, bool exposed = false) {
        return ok("host_create", {{"name", name}, {"exposed", exposed}});
    }
    // Dispatches a command without waiting for it; the future holds its answer.
    std::future<lib::Answer> dispatch(const std::string& name, const json& args) {
        auto promise = std::make_shared<std::promise<lib::Answer>>();
        auto answer = promise->get_future();
        lib::Call call;
        call.name = name;
        call.args = args.dump();
        lib::dispatch_command(h.shell(), std::move(call),
                              lib::Reply([promise](lib::Answer a) { promise->set_value(a); }));
        return answer;
    }
    // A manager on runtime threads of its own, so one command can run while another is held.
    struct OwnRuntime {
        boost::asio::thread_pool runtime{3};
        std::shared_ptr<host::HostManager> manager;
        template <class Work>
        auto run(Work work) {
            auto f = boost::asio::co_spawn(runtime, std::move(work), boost::asio::use_future);
            EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            return f.get();
        }
    };
    std::unique_ptr<OwnRuntime> own_runtime() {
        auto own = std::make_unique<OwnRuntime>();
        auto o = host::default_options({own->runtime.get_executor(), pool.get_executor()});
        o.reach = reach;
        o.lan_ip = [] { return std::optional<std::string>(); };
        o.now_ns = [this] { return clock_ns.load(); };
        own->manager = host::load_manager(data(), o);
        return own;
    }
    // Registers the owner with the set-up code and answers the session token.
    std::string claim_owner(std::uint16_t port, const std::string& setup_code) {
        auto reply = kestrum::testing::https_request(port, boost::beast::http::verb::post,
                                                     "/api/v1/auth/register",
                                                     json({{"username", "inhaber"},
                                                           {"password", "ein langes Passwort 1"},
                                                           {"invite", setup_code},
                                                           {"device", "test"}})
                                                         .dump(),
                                                     {{"Content-Type", "application/json"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body).value("token", "");
    }
};

TEST_F(HostScenario, TwoCreatedHostsRunOnTheirPairsAndStopCleanly) {
    auto first = create("  Erster Server ");
    EXPECT_EQ(first["id"], "main");
    EXPECT_EQ(first["name"], "Erster Server");
    EXPECT_EQ(first["data_dir"], (data() / "server").string());
    EXPECT_EQ(first["running"], true);
    EXPECT_EQ(first["address"], "127.0.0.1:7878");
    EXPECT_EQ(first["port"], 7878);
    EXPECT_EQ(first["udp_port"], 3478);
    EXPECT_EQ(first["exposed"], false);
    EXPECT_EQ(first["autostart"], true);
    EXPECT_EQ(first["error"], nullptr);
    EXPECT_TRUE(first["setup_code"].is_string());

    auto second = create("Zweiter");
    const std::string id2 = time_id(clock_ns.load());
    EXPECT_EQ(second["id"], id2);
    EXPECT_EQ(second["data_dir"], (data() / "servers" / id2).string());
    EXPECT_EQ(second["address"], "127.0.0.1:7879");
    EXPECT_EQ(second["udp_port"], 3479);
    auto cfg2 = *host::load_server_config(data() / "servers" / id2);
    EXPECT_EQ(cfg2.media.relay_port_min, 49210);
    EXPECT_EQ(cfg2.media.relay_port_max, 49250);
    EXPECT_EQ(cfg2.bind, "127.0.0.1");
    EXPECT_EQ(cfg2.public_host, "");

    // The keys of the record, in order.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    auto raw = h.call("host_status", json({{"id", "main"}}).dump()).body;
    std::size_t at = 0;
    for (const std::string k :
         {"id", "name", "autostart", "running", "address", "fingerprint", "setup_code", "error",
          "data_dir", "exposed", "lan_ip", "port", "udp_port", "tls", "public_host", "upnp",
          "relay_enabled", "relay", "restart_needed"}) {
        auto pos = raw.find("\"" + k + "\":", at);
        ASSERT_NE(pos, std::string::npos) << k << " in " << raw;
        at = pos;
    }

    EXPECT_EQ(slurp(data() / "hosts.json"),
              "{\n  \"hosts\": [\n    {\n      \"id\": \"main\",\n      \"name\": \"Erster "
              "Server\",\n      \"dir\": \"server\",\n      \"autostart\": true\n    },\n    {\n"
              "      \"id\": \"" +
                  id2 + "\",\n      \"name\": \"Zweiter\",\n      \"dir\": \"servers/" + id2 +
                  "\",\n      \"autostart\": true\n    }\n  ],\n  \"rev\": 1\n}");

    EXPECT_EQ(curl_info(7878), "200");
    EXPECT_EQ(curl_info(7879), "200");
    EXPECT_EQ(first["fingerprint"], openssl_fingerprint(data() / "server" / "tls" / "cert.pem"));
    EXPECT_EQ(second["fingerprint"],
              openssl_fingerprint(data() / "servers" / id2 / "tls" / "cert.pem"));

    auto list = ok("host_list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "main");
    EXPECT_EQ(list[1]["id"], id2);

    WsClient client(7878);
    ASSERT_TRUE(client.connect().upgraded);
    ASSERT_EQ(client.auth(claim_owner(7878, first["setup_code"]))["ok"], true);
    ASSERT_TRUE(ss_lists(7878));
    ASSERT_TRUE(ss_lists(3478));
    // The client reads while the host stops, as a client does.
    auto stopping = std::async(std::launch::async, [&] {
        return ok("host_stop", {{"id", "main"}});
    });
    auto end = client.wait_end();
    auto stopped = stopping.get();
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["address"], nullptr);
    EXPECT_EQ(stopped["setup_code"], nullptr);
    EXPECT_EQ(stopped["port"], 7878);
    EXPECT_EQ(end.kind, WsClient::Received::Kind::Closed);
    EXPECT_EQ(end.close_code, 1012);
    EXPECT_EQ(end.close_reason, "Server wird neu gestartet");
    EXPECT_FALSE(ss_lists(7878));
    EXPECT_FALSE(ss_lists(3478));
    EXPECT_TRUE(ss_lists(7879));
    // The WAL was checkpointed into the database before it was closed.
    std::error_code ec;
    auto wal = fs::file_size(data() / "server" / "kestrum.db-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << wal;
    EXPECT_NE(curl_info(7878), "200");

    // Stopping again changes nothing; a start brings it back on the same port.
    EXPECT_EQ(ok("host_stop", {{"id", "main"}})["running"], false);
    auto again = ok("host_start", {{"id", "main"}});
    EXPECT_EQ(again["address"], "127.0.0.1:7878");
    EXPECT_EQ(again["fingerprint"], first["fingerprint"]);
    // Starting a running host starts no second server.
    EXPECT_EQ(ok("host_start", {{"id", "main"}})["address"], "127.0.0.1:7878");
}

TEST_F(HostScenario, PortsInUseAreSkippedAndExposedHostsGetTheLanAddress) {
    PortHolder other_program("127.0.0.1", 7878, true);
    ASSERT_TRUE(other_program.ok());
    {
        std::lock_guard lock(lan_mu);
        lan = "192.168.178.20";
    }
    auto s = create("Offen", true);
    EXPECT_EQ(s["id"], "main");
    EXPECT_EQ(s["port"], 7879);
    EXPECT_EQ(s["udp_port"], 3479);
    EXPECT_EQ(s["exposed"], true);
    EXPECT_EQ(s["public_host"], "192.168.178.20");
    EXPECT_EQ(s["lan_ip"], "192.168.178.20");
    EXPECT_EQ(s["relay_enabled"], true);
    auto cfg = *host::load_server_config(data() / "server");
    EXPECT_EQ(cfg.bind, "0.0.0.0");
    EXPECT_EQ(cfg.media.relay_port_min, 49210);
    EXPECT_FALSE(cfg.media.turn_enabled);
    // Exposed with the relay on: UPnP and both tunnels were asked for, TURN runs although the
    // file has it off, and the session was shown while running.
    {
        std::lock_guard lock(reach->mu);
        ASSERT_EQ(reach->requests.size(), 1u);
        const auto& r = reach->requests[0];
        EXPECT_TRUE(r.upnp);
        EXPECT_TRUE(r.relay);
        EXPECT_EQ(r.tcp_port, 7879);
        EXPECT_EQ(r.udp_port, 3479);
        EXPECT_TRUE(r.udp_wanted);
        ASSERT_TRUE(r.server);
        EXPECT_TRUE(r.server->config.media.turn_enabled);
    }
    EXPECT_TRUE(s["upnp"].is_object());
    // Relay off: the server is restarted, without TURN and without tunnels.
    auto off = ok("host_set_relay", {{"id", "main"}, {"enabled", false}});
    EXPECT_EQ(off["relay_enabled"], false);
    EXPECT_EQ(off["running"], true);
    {
        std::lock_guard lock(reach->mu);
        ASSERT_EQ(reach->requests.size(), 2u);
        EXPECT_TRUE(reach->sessions[0]->stopped);
        EXPECT_FALSE(reach->requests[1].relay);
        EXPECT_FALSE(reach->requests[1].server->config.media.turn_enabled);
    }
    // The same value again restarts it all the same.
    ok("host_set_relay", {{"id", "main"}, {"enabled", false}});
    {
        std::lock_guard lock(reach->mu);
        EXPECT_EQ(reach->requests.size(), 3u);
    }
    auto stopped = ok("host_stop", {{"id", "main"}});
    EXPECT_EQ(stopped["upnp"], nullptr);
    EXPECT_EQ(stopped["exposed"], true);
    // Stopped, a relay switch only writes the file.
    auto on = ok("host_set_relay", {{"id", "main"}, {"enabled", true}});
    EXPECT_EQ(on["running"], false);
    EXPECT_EQ(on["relay_enabled"], true);
}

// How many of this process's descriptors are open on `file`.
int open_count(const fs::path& file) {
    int n = 0;
    std::error_code ec;
    const auto target = fs::weakly_canonical(file, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == target) ++n;
    }
    return n;
}

// A relay switch while the host is starting must reach the server: the start has read the
// old setting already, so the switch waits for it and then restarts the server.
TEST_F(HostScenario, ARelaySwitchDuringAStartIsAppliedToTheServer) {
    auto own = own_runtime();
    auto& runtime = own->runtime;
    auto& m = own->manager;
    auto run = [&](auto work) { return own->run(std::move(work)); };
    ASSERT_TRUE(run(host::host_create(m, "Offen", true)));
    run(host::host_stop(m, "main"));
    ASSERT_TRUE(run(host::host_set_relay(m, "main", false)));

    // The start is held inside the server's start, after it has read the relay setting: the
    // test's own connection keeps the database locked, so the server's open waits for it.
    const auto db_file = data() / "server" / "kestrum.db";
    sqlite3* hold = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &hold), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(hold, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const auto opened_before = open_count(db_file);
    auto started =
        boost::asio::co_spawn(runtime, host::host_start(m, "main"), boost::asio::use_future);
    ASSERT_TRUE(kestrum::testing::eventually([&] { return open_count(db_file) > opened_before; }));
    auto host = *host::find_host(*m, "main");
    auto switched = boost::asio::co_spawn(runtime, host::host_set_relay(m, "main", true),
                                          boost::asio::use_future);
    EXPECT_TRUE(kestrum::testing::eventually([&] {
        return switched.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               host->slot_mu.waiting() == 1;
    }));
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    sqlite3_close(hold);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(switched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(started.get());
    auto answer = switched.get();
    ASSERT_TRUE(answer) << answer.error();
    auto status = json::parse(*answer);
    EXPECT_EQ(status["relay_enabled"], true);
    EXPECT_EQ(status["running"], true);
    {
        std::lock_guard lock(reach->mu);
        ASSERT_FALSE(reach->requests.empty());
        EXPECT_TRUE(reach->requests.back().relay);
    }
    run(host::stop_all_hosts(m));
}

TEST_F(HostScenario, LoopbackHostsNeverAskForReachability) {
    auto s = create("Lokal");
    spit(data() / "server" / "relay.json", R"({"enabled":true})");
    ok("host_restart", {{"id", "main"}});
    std::lock_guard lock(reach->mu);
    EXPECT_TRUE(reach->requests.empty());
    EXPECT_EQ(s["upnp"], nullptr);
    EXPECT_EQ(s["relay"], nullptr);
}

TEST_F(HostScenario, TheServersOwnRestartAppliesTheSavedFileAndAStagedRestore) {
    auto s = create("Neustart");
    const auto dir = data() / "server";
    const std::string token = claim_owner(7878, s["setup_code"].get<std::string>());
    ASSERT_FALSE(token.empty());

    WsClient owner(7878);
    ASSERT_TRUE(owner.connect().upgraded);
    ASSERT_EQ(owner.auth(token)["ok"], true);
    owner.send_json({{"id", 2}, {"op", "backup.create"}});
    auto backup = owner.receive_answer();
    ASSERT_EQ(backup["ok"], true) << backup.dump();
    const std::string name = backup["d"]["name"];

    // A new port in the file: the status shows the running one and that a restart is due.
    auto cfg = *host::load_server_config(dir);
    cfg.port = 7890;
    ok("host_config_save", {{"id", "main"}, {"config", json::parse(host::render_config(cfg))}});
    auto pending = ok("host_status", {{"id", "main"}});
    EXPECT_EQ(pending["port"], 7878);
    EXPECT_EQ(pending["restart_needed"], true);

    owner.send_json({{"id", 3}, {"op", "backup.restore"}, {"d", {{"name", name}}}});
    auto end = owner.wait_end();
    EXPECT_EQ(end.kind, WsClient::Received::Kind::Closed);
    EXPECT_EQ(end.close_code, 1012);

    ASSERT_TRUE(kestrum::testing::eventually(
        [&] {
            return ok("host_status", {{"id", "main"}})["address"] == "127.0.0.1:7890";
        },
        std::chrono::seconds(10)));
    auto after = ok("host_status", {{"id", "main"}});
    EXPECT_EQ(after["running"], true);
    EXPECT_EQ(after["port"], 7890);
    EXPECT_EQ(after["restart_needed"], false);
    EXPECT_EQ(curl_info(7890), "200");
    EXPECT_FALSE(ss_lists(7878));
    // The restore was swapped in by the restarted server.
    EXPECT_FALSE(fs::exists(dir / "restore-pending.db"));
    bool kept_aside = false;
    for (const auto& e : fs::directory_iterator(dir)) {
        kept_aside |= e.path().filename().string().starts_with("kestrum.db.before-restore-");
    }
    EXPECT_TRUE(kept_aside);

    // server.restart from the owner: the same task starts the server again.
    WsClient again(7890);
    ASSERT_TRUE(again.connect().upgraded);
    ASSERT_EQ(again.auth(token)["ok"], true);
    again.send_json({{"id", 2}, {"op", "server.restart"}});
    EXPECT_EQ(again.wait_end().close_code, 1012);
    ASSERT_TRUE(kestrum::testing::eventually([&] { return curl_info(7890) == "200"; },
                                             std::chrono::seconds(10)));
    EXPECT_EQ(ok("host_status", {{"id", "main"}})["running"], true);
}

TEST_F(HostScenario, FailedStartsReportTheirTextAndTheHostStaysRegistered) {
    PortHolder blocker("127.0.0.1", 7878, true);
    ASSERT_TRUE(blocker.ok());
    // The probe sees the port taken, so the host gets 7879; then take that too and restart.
    auto s = create("Belegt");
    EXPECT_EQ(s["port"], 7879);
    ok("host_stop", {{"id", "main"}});
    PortHolder second("127.0.0.1", 7879, true);
    ASSERT_TRUE(second.ok());
    auto text = fails("host_start", {{"id", "main"}});
    EXPECT_TRUE(text.starts_with("Port 7879 auf 127.0.0.1 konnte nicht geöffnet werden: ")) << text;
    EXPECT_TRUE(text.ends_with(" (wird er bereits verwendet?)")) << text;
    auto st = ok("host_status", {{"id", "main"}});
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["error"], text);
    EXPECT_EQ(st["address"], nullptr);
    EXPECT_EQ(ok("host_list").size(), 1u);
    second.release();
    auto running = ok("host_restart", {{"id", "main"}});
    EXPECT_EQ(running["error"], nullptr);

    // A restart the server asks for, onto a port that is taken: the task ends, the status
    // says why and no longer shows the previous run's address.
    PortHolder third("127.0.0.1", 7895, true);
    ASSERT_TRUE(third.ok());
    auto cfg = *host::load_server_config(data() / "server");
    cfg.port = 7895;
    ok("host_config_save", {{"id", "main"}, {"config", json::parse(host::render_config(cfg))}});
    WsClient owner(7879);
    ASSERT_TRUE(owner.connect().upgraded);
    ASSERT_EQ(owner.auth(claim_owner(7879, running["setup_code"]))["ok"], true);
    owner.send_json({{"id", 2}, {"op", "server.restart"}});
    EXPECT_EQ(owner.wait_end().close_code, 1012);
    ASSERT_TRUE(kestrum::testing::eventually(
        [&] {
            return ok("host_status", {{"id", "main"}})["running"] == false;
        },
        std::chrono::seconds(10)));
    auto failed = ok("host_status", {{"id", "main"}});
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Port 7895 auf 127.0.0.1"))
        << failed.dump();
    EXPECT_EQ(failed["address"], nullptr);
    EXPECT_EQ(failed["port"], 7895);
    EXPECT_FALSE(ss_lists(7879));
    // A start after the failed restart starts anew (the ended task's handle is replaced).
    third.release();
    EXPECT_EQ(ok("host_start", {{"id", "main"}})["address"], "127.0.0.1:7895");
}

TEST_F(HostScenario, NoFreePairCreatesNothing) {
    std::vector<std::unique_ptr<PortHolder>> held;
    for (std::uint16_t p = 7878; p < 8078; ++p) {
        held.push_back(std::make_unique<PortHolder>("127.0.0.1", p, true));
    }
    EXPECT_EQ(fails("host_create", {{"name", "A"}, {"exposed", false}}),
              "Keine freien Ports gefunden");
    EXPECT_FALSE(fs::exists(data() / "server"));
    EXPECT_EQ(ok("host_list"), json::array());
}

TEST_F(HostScenario, AHostWithoutFilesGetsThemAtItsStart) {
    spit(data() / "hosts.json", R"({"hosts":[{"id":"x","name":"X","dir":"servers/x"}],"rev":1})");
    reload();
    auto raw = h.call("host_config", json({{"id", "x"}}).dump());
    EXPECT_EQ(raw.body, host::render_config(kestrum::config::default_config()));
    auto st = ok("host_status", {{"id", "x"}});
    EXPECT_EQ(st["port"], 7878);
    EXPECT_EQ(st["relay_enabled"], true);
    EXPECT_EQ(st["exposed"], false);
    EXPECT_EQ(st["autostart"], false);
    EXPECT_EQ(ok("host_restart", {{"id", "x"}})["address"], "127.0.0.1:7878");
    EXPECT_EQ(*host::load_server_config(data() / "servers" / "x"),
              kestrum::config::default_config());
    EXPECT_TRUE(fs::exists(data() / "servers" / "x" / "server.toml"));
    // A damaged file: no ports, no TLS, still a record.
    ok("host_stop", {{"id", "x"}});
    spit(data() / "servers" / "x" / "server.toml", "[[[");
    auto damaged = ok("host_status", {{"id", "x"}});
    EXPECT_EQ(damaged["port"], 0);
    EXPECT_EQ(damaged["udp_port"], 0);
    EXPECT_EQ(damaged["tls"], false);
    EXPECT_EQ(damaged["public_host"], "");
    EXPECT_TRUE(
        fails("host_start", {{"id", "x"}}).starts_with("Konfigurationsdatei ist beschädigt: "));
}

TEST_F(HostScenario, ConfigurationSaveChecksPortsAndValidity) {
    create("A");
    auto b = create("B");
    const std::string idb = b["id"];
    auto config_of = [&](const std::string& id) { return ok("host_config", {{"id", id}}); };

    auto c = config_of(idb);
    EXPECT_EQ(c["port"], 7879);
    c["port"] = 7878;
    EXPECT_EQ(fails("host_config_save", {{"id", idb}, {"config", c}}),
              "TCP-Port 7878 wird bereits von einem anderen deiner Server verwendet");
    // Checked before the id: an unknown host with a taken port gets the port text.
    EXPECT_EQ(fails("host_config_save", {{"id", "nope"}, {"config", {{"port", 7878}}}}),
              "TCP-Port 7878 wird bereits von einem anderen deiner Server verwendet");
    EXPECT_EQ(
        fails("host_config_save",
              {{"id", "nope"}, {"config", {{"port", 7990}, {"media", {{"udp_port", 3490}}}}}}),
        "Server nicht gefunden");

    c = config_of(idb);
    c["media"]["udp_port"] = 3478;
    EXPECT_EQ(fails("host_config_save", {{"id", idb}, {"config", c}}),
              "UDP-Port 3478 wird bereits von einem anderen deiner Server verwendet");
    c["media"]["stun_enabled"] = false;
    ok("host_config_save", {{"id", idb}, {"config", c}});
    EXPECT_EQ(config_of(idb)["media"]["udp_port"], 3478);

    // Its own port is no conflict; members left out take their defaults.
    const json own = {{"port", 7879}, {"media", {{"udp_port", 3479}}}};
    json with_rate = own;
    with_rate["limits"] = {{"ops_per_sec", 5}};
    ok("host_config_save", {{"id", idb}, {"config", with_rate}});
    auto saved = config_of(idb);
    EXPECT_EQ(saved["media"]["stun_enabled"], true);  // the default again
    EXPECT_EQ(saved["media"]["relay_port_min"], 49160);
    auto raw = h.call("host_config", json({{"id", idb}}).dump()).body;
    EXPECT_NE(raw.find("\"ops_per_sec\":5.0"), std::string::npos) << raw;

    const auto before = slurp(data() / "servers" / idb / "server.toml");
    EXPECT_EQ(fails("host_config_save",
                    {{"id", idb}, {"config", {{"port", 0}, {"media", {{"udp_port", 3479}}}}}}),
              "Ungültige Konfiguration: port: darf nicht 0 sein");
    EXPECT_EQ(fails("host_config_save", {{"id", idb}, {"config", {{"port", "x"}}}}),
              "invalid args `config` for command `host_config_save`: invalid type: string \"x\", "
              "expected u16");
    EXPECT_EQ(slurp(data() / "servers" / idb / "server.toml"), before);

    // An exposed host with the relay on is checked with TURN on, as it will start.
    json exposed = {{"port", 7879},
                    {"bind", "0.0.0.0"},
                    {"media", {{"udp_port", 3479}, {"relay_port_min", 0}}}};
    EXPECT_EQ(fails("host_config_save", {{"id", idb}, {"config", exposed}}),
              "Ungültige Konfiguration: media.relay_port_min/max: ungültiger Portbereich");
    ok("host_set_relay", {{"id", idb}, {"enabled", false}});
    ok("host_config_save", {{"id", idb}, {"config", exposed}});

    // The running server keeps its port until it is restarted.
    auto st = ok("host_status", {{"id", idb}});
    EXPECT_EQ(st["address"], "127.0.0.1:7879");
    EXPECT_EQ(st["restart_needed"], true);
}

TEST_F(HostScenario, ConfigurationReset) {
    create("A");
    auto b = create("B");
    const std::string idb = b["id"];
    const auto file = data() / "servers" / idb / "server.toml";
    spit(file, "port = = 1\n");
    EXPECT_TRUE(
        fails("host_config", {{"id", idb}}).starts_with("Konfigurationsdatei ist beschädigt: "));

    // No free pair: the old file stays where it is.
    std::vector<std::unique_ptr<PortHolder>> held;
    for (std::uint16_t p = 3478; p < 3678; ++p) {
        held.push_back(std::make_unique<PortHolder>("0.0.0.0", p, false));
    }
    EXPECT_EQ(fails("host_config_reset", {{"id", idb}}), "Keine freien Ports gefunden");
    EXPECT_EQ(slurp(file), "port = = 1\n");
    EXPECT_FALSE(fs::exists(data() / "servers" / idb / "server.toml.broken"));
    held.clear();

    // With a pair free: the first one the other host leaves, the old file kept aside.
    ok("host_stop", {{"id", idb}});
    ok("host_config_reset", {{"id", idb}});
    EXPECT_EQ(slurp(data() / "servers" / idb / "server.toml.broken"), "port = = 1\n");
    auto c = *host::load_server_config(data() / "servers" / idb);
    auto want = kestrum::config::default_config();
    host::apply_port_index(want, 1);
    EXPECT_EQ(c, want);
    EXPECT_EQ(c.port, 7879);
    EXPECT_EQ(c.media.relay_port_max, 49250);

    // The only host gets the defaults.
    ok("host_remove", {{"id", idb}, {"deleteData", true}});
    ok("host_config_reset", {{"id", "main"}});
    EXPECT_EQ(*host::load_server_config(data() / "server"), kestrum::config::default_config());
}

TEST_F(HostScenario, ConcurrentCreationsGetDistinctIdsAndPorts) {
    create("Erster");
    // Three calls in flight at once on the runtime.
    std::vector<std::future<lib::Answer>> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(
            dispatch("host_create", {{"name", "n" + std::to_string(i)}, {"exposed", false}}));
    }
    std::set<std::string> ids;
    std::set<int> ports;
    for (auto& f : answers) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto a = f.get();
        ASSERT_TRUE(a.ok) << a.body;
        auto s = json::parse(a.body);
        ids.insert(s["id"]);
        ports.insert(s["port"].get<int>());
        EXPECT_EQ(s["running"], true);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ports, (std::set<int>{7879, 7880, 7881}));
}

// A clock set before 1970 names every time-based id "s0": later hosts must still get ids and
// folders of their own, or a creation writes over another host's server.toml.
TEST_F(HostScenario, AClockBeforeTheEpochStillGivesEveryHostItsOwnId) {
    clock_ns = -5;
    create("Erster");
    const auto second = create("Zweiter");
    EXPECT_EQ(second["id"], "s0");
    auto edited = ok("host_config", {{"id", "s0"}});
    edited["log"]["level"] = "debug";
    ok("host_config_save", {{"id", "s0"}, {"config", edited}});
    const auto third = create("Dritter");
    EXPECT_NE(third["id"], "s0");
    EXPECT_NE(third["data_dir"], second["data_dir"]);
    EXPECT_EQ(ok("host_config", {{"id", "s0"}})["log"]["level"], "debug");
    std::set<std::string> ids;
    for (const auto& s : ok("host_list")) ids.insert(s["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 3u);
}

// A host removed without its data keeps its folder. When the clock gives its id again (a
// clock set back, or one before 1970 that always gives "s0"), a new host must not move into
// that folder: it would overwrite the kept server.toml and serve the old database.
TEST_F(HostScenario, ANewHostNeverMovesIntoTheKeptFolderOfARemovedOne) {
    create("Erster");
    const auto kept = create("Entfernt");
    const std::string id = kept["id"];
    auto edited = ok("host_config", {{"id", id}});
    edited["log"]["level"] = "debug";
    ok("host_config_save", {{"id", id}, {"config", edited}});
    ok("host_remove", {{"id", id}, {"deleteData", false}});
    const auto folder = data() / "servers" / id;
    const auto kept_file = slurp(folder / "server.toml");

    const auto next = create("Neu");  // the same clock reading as the removed host's
    EXPECT_NE(next["id"], id);
    EXPECT_NE(next["data_dir"], folder.string());
    EXPECT_NE(next["fingerprint"], kept["fingerprint"]);
    EXPECT_EQ(slurp(folder / "server.toml"), kept_file);
    EXPECT_EQ(ok("host_list").size(), 2u);
}

TEST_F(HostScenario, CreateSaveAndResetWaitForTheEditLock) {
    create("A");
    const std::vector<std::pair<std::string, json>> calls = {
        {"host_create", {{"name", "B"}, {"exposed", false}}},
        {"host_config_save", {{"id", "main"}, {"config", {{"port", 7878}}}}},
        {"host_config_reset", {{"id", "main"}}},
    };
    for (const auto& [name, args] : calls) {
        auto guard = await(manager->edit_mu.lock());
        auto answer = dispatch(name, args);
        EXPECT_TRUE(kestrum::testing::eventually([&] { return manager->edit_mu.waiting() == 1; }))
            << name;
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << name;
        guard = {};
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        EXPECT_TRUE(answer.get().ok) << name;
    }
}

TEST_F(HostScenario, RemoveStopsAndDeletesOnlyInsideTheDataFolder) {
    create("A");
    auto b = create("B");
    const std::string idb = b["id"];
    EXPECT_EQ(ok("host_remove", {{"id", "main"}, {"deleteData", false}}), nullptr);
    EXPECT_TRUE(fs::exists(data() / "server" / "server.toml"));
    EXPECT_FALSE(ss_lists(7878));
    EXPECT_EQ(fails("host_status", {{"id", "main"}}), "Server nicht gefunden");
    ok("host_remove", {{"id", idb}, {"deleteData", true}});
    EXPECT_FALSE(fs::exists(data() / "servers" / idb));
    EXPECT_EQ(ok("host_list"), json::array());
    EXPECT_EQ(slurp(data() / "hosts.json"), "{\n  \"hosts\": [],\n  \"rev\": 1\n}");
    EXPECT_EQ(fails("host_remove", {{"id", idb}, {"deleteData", true}}), "Server nicht gefunden");

    // With an empty registry but the old "server" folder there, a new host is not "main".
    auto c = create("C");
    EXPECT_EQ(c["id"], time_id(clock_ns.load()));

    // Folders outside the data folder, through "..", or through a link are never deleted.
    kestrum::testing::TempDir outside;
    spit(outside / "keep", "x");
    fs::create_directories(data() / "servers");
    fs::create_directory_symlink(outside.path(), data() / "servers" / "link");
    spit(data() / "inner" / "keep", "x");
    json reg = {{"hosts",
                 {{{"id", "abs"}, {"name", ""}, {"dir", outside.path().string()}},
                  {{"id", "dots"}, {"name", ""}, {"dir", "servers/../inner"}},
                  {{"id", "link"}, {"name", ""}, {"dir", "servers/link"}},
                  {{"id", "root"}, {"name", ""}, {"dir", "."}}}},
                {"rev", 1}};
    ok("host_stop", {{"id", c["id"]}});
    spit(data() / "hosts.json", reg.dump());
    reload();
    for (std::string id : {"abs", "dots", "link", "root"}) {
        ok("host_remove", {{"id", id}, {"deleteData", true}});
    }
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(data() / "inner" / "keep"));
    EXPECT_TRUE(fs::exists(data() / "hosts.json"));
}

// A configuration save that runs while the host is removed must not bring its deleted folder
// back: the removal waits for the save, and a save after it finds no host.
TEST_F(HostScenario, ASaveDuringARemovalLeavesNoFolderBehind) {
    auto own = own_runtime();
    auto& runtime = own->runtime;
    auto& m = own->manager;
    auto run = [&](auto work) { return own->run(std::move(work)); };
    ASSERT_TRUE(run(host::host_create(m, "A", false)));
    run(host::host_stop(m, "main"));

    // The save of an exposed configuration reads relay.json: the test holds the file's lock
    // and hands the edit lock over to the save, so the save is inside when the removal comes.
    auto config = *host::load_server_config(data() / "server");
    config.bind = "0.0.0.0";
    auto host_a = *host::find_host(*m, "main");
    std::promise<void> holding;
    std::promise<void> release;
    auto held = std::async(std::launch::async, [&] {
        host_a->relay_file->update([&](host::RelaySettings& s) {
            s.enabled = false;
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    auto edit = run(m->edit_mu.lock());
    auto saved = boost::asio::co_spawn(runtime, host::host_config_save(m, "main", config),
                                       boost::asio::use_future);
    EXPECT_TRUE(kestrum::testing::eventually([&] { return m->edit_mu.waiting() == 1; }));
    edit = {};  // now the save's, which waits for the relay file
    auto removed =
        boost::asio::co_spawn(runtime, host::host_remove(m, "main", true), boost::asio::use_future);
    EXPECT_TRUE(kestrum::testing::eventually([&] {
        return removed.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               m->edit_mu.waiting() == 1;
    }));
    release.set_value();
    held.get();
    ASSERT_EQ(saved.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(removed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    saved.get();
    auto answer = removed.get();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_FALSE(fs::exists(data() / "server"));
    EXPECT_FALSE(host::find_host(*m, "main"));
    run(host::stop_all_hosts(m));
}

// A start queued behind the removal's stop (a restart or a second click) must not bring the
// removed host's server back: nothing could stop it or free its port afterwards.
TEST_F(HostScenario, AStartQueuedBehindARemovalLeavesNoServerRunning) {
    create("A");
    auto host = *host::find_host(*manager, "main");
    auto guard = await(host->slot_mu.lock());
    auto removed = dispatch("host_remove", {{"id", "main"}, {"deleteData", false}});
    ASSERT_TRUE(kestrum::testing::eventually([&] { return host->slot_mu.waiting() == 1; }));
    auto started = dispatch("host_start", {{"id", "main"}});
    ASSERT_TRUE(kestrum::testing::eventually([&] { return host->slot_mu.waiting() == 2; }));
    guard = {};
    ASSERT_EQ(removed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(removed.get().ok);
    auto start_answer = started.get();
    EXPECT_FALSE(start_answer.ok);
    EXPECT_EQ(text_of(start_answer), "Server nicht gefunden");
    EXPECT_EQ(ok("host_list"), json::array());
    EXPECT_FALSE(ss_lists(7878));
    {
        std::lock_guard lock(host->status_mu);
        EXPECT_FALSE(host->status.running);
    }
    await(host::stop_host(host));  // ends a server the removal left behind
}

TEST_F(HostScenario, RenameAutostartAndSetupDone) {
    auto s = create("A");
    EXPECT_EQ(ok("host_rename", {{"id", "main"}, {"name", " \t "}}), nullptr);
    EXPECT_EQ(ok("host_status", {{"id", "main"}})["name"], "");
    ok("host_rename", {{"id", "main"}, {"name", std::string(70, 'x')}});
    EXPECT_EQ(ok("host_status", {{"id", "main"}})["name"], std::string(64, 'x'));
    EXPECT_EQ(fails("host_rename", {{"id", "MAIN"}, {"name", "y"}}), "Server nicht gefunden");
    ok("host_set_autostart", {{"id", "main"}, {"autostart", false}});
    EXPECT_EQ(host::parse_registry(slurp(data() / "hosts.json"))->hosts[0].autostart, false);
    EXPECT_EQ(fails("host_set_autostart", {{"id", "x"}, {"autostart", true}}),
              "Server nicht gefunden");

    ASSERT_TRUE(s["setup_code"].is_string());
    ok("host_setup_done", {{"id", "main"}});
    EXPECT_EQ(ok("host_status", {{"id", "main"}})["setup_code"], nullptr);
    EXPECT_TRUE(fs::exists(data() / "server" / "setup-code.txt"));
}

TEST_F(HostScenario, FirewallAnswersUnsupported) {
    const std::string want = R"({"supported":false,"allow":0,"block":0,"network":"","error":null})";
    for (std::string name : {"firewall_check", "firewall_open", "firewall_open"}) {
        auto a = h.call(name);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.body, want) << name;
    }
}

// Records the exit request; counted once its status is set, which the test reads next.
class RecordingApp : public lib::HeadlessApp {
  public:
    void exit(int status) override {
        HeadlessApp::exit(status);
        exits.fetch_add(1);
    }
    std::atomic<int> exits{0};
};

TEST_F(HostScenario, QuitStopsEveryHostInTurnThenExits) {
    std::vector<std::string> dirs;
    for (std::string n : {"a", "b", "c"}) dirs.push_back(create(n)["data_dir"]);
    auto app = std::make_shared<RecordingApp>();
    h.shell().app = app;
    kestrum::log::ScopedCapture capture;
    auto a = h.call("quit_app");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, "null");
    // The exit request follows the answer.
    EXPECT_TRUE(kestrum::testing::eventually([&] { return app->exits.load() == 1; }));
    EXPECT_EQ(app->exit_status.load(), 0);
    for (auto p : {7878, 7879, 7880}) EXPECT_FALSE(ss_lists(static_cast<std::uint16_t>(p))) << p;
    // One after another, in list order: each stop ends before the next begins.
    std::vector<std::string> order;
    for (const auto& e : capture.sink().events()) {
        if (e.message == "shutting down" || e.message == "server stopped") {
            order.push_back(e.message + " " + e.instance);
        }
    }
    std::vector<std::string> want;
    for (const auto& d : dirs) {
        want.push_back("shutting down " + kestrum::logbuf::server_tag(d));
        want.push_back("server stopped " + kestrum::logbuf::server_tag(d));
    }
    EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace quendra::test
