// The registry file and its loading rules, the per-host files, names and folder checks.
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/host.hpp"
#include "host_fixture.hpp"
#include "test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using kestrum::testing::TempDir;

// Checks what the hosting code reads from and leaves on disk, mostly by comparing exact file bytes
// and error texts. The registry tests put a hosts.json in a fresh folder, load a manager over it,
// then look at the entries, the rewritten file and any copy kept as .broken. The relay.json and
// server.toml tests need no manager and work on a folder directly. They show two policies for bad
// input: registry and relay files are replaced by a valid default, while a bad server.toml is
// reported as an error. The last tests cover pure rules for binds, names and paths.
class Registry : public ::testing::Test {
  protected:
    // Each call builds a new manager from what the folder holds at that moment, so a test must
    // write its hosts.json first. The load itself may rewrite that file.
    std::shared_ptr<host::HostManager> load() {
        return host::load_manager(dir.path(),
                                  host::default_options({ioc.get_executor(), pool.get_executor()}));
    }
    fs::path file() const { return dir / "hosts.json"; }

    // The tests never run this context; it only supplies an executor for the options. A manager
    // kept in a test's local variable is released before these members are destroyed.
    boost::asio::io_context ioc;
    boost::asio::thread_pool pool{1};
    TempDir dir;
};

TEST_F(Registry, EmptyFolderSavesAnEmptyListWithRevisionOne) {
    auto m = load();
    EXPECT_TRUE(m->entries().empty());
    // The comparison is byte for byte: two-space indentation and no newline at the end.
    EXPECT_EQ(slurp(file()), "{\n  \"hosts\": [],\n  \"rev\": 1\n}");
}

TEST_F(Registry, OlderSingleServerLayoutBecomesMain) {
    for (std::string marker : {"kestrum.db", "server.toml"}) {
        // Each marker needs its own folder: the first load writes a hosts.json, and a second load
        // there would read that file instead of looking at the marker.
        TempDir d;
        spit(d / "server" / marker, "");
        auto m = host::load_manager(
            d.path(), host::default_options({ioc.get_executor(), pool.get_executor()}));
        ASSERT_EQ(m->entries().size(), 1u) << marker;
        // Either marker file alone is enough, even when empty. The adopted server has an empty
        // name and is marked for autostart.
        EXPECT_EQ(m->entries()[0], (host::HostEntry{"main", "", "server", true}));
        EXPECT_EQ(slurp(d / "hosts.json"),
                  "{\n  \"hosts\": [\n    {\n      \"id\": \"main\",\n      \"name\": \"\",\n"
                  "      \"dir\": \"server\",\n      \"autostart\": true\n    }\n  ],\n"
                  "  \"rev\": 1\n}");
        auto host = host::find_host(*m, "main");
        ASSERT_TRUE(host);
        // The entry stores the relative "server"; the host found by id carries it joined to the
        // data folder.
        EXPECT_EQ((*host)->dir, d.path() / "server");
    }
}

// A file with no revision, or revision 0, predates the autostart flag: its hosts get autostart on,
// and it is rewritten with revision 1. From revision 1 on, a missing flag means off and the load
// leaves the file alone. So the same entry loads as true without "rev" and as false with "rev":1.
TEST_F(Registry, RevisionRules) {
    struct Case {
        std::string text;
        bool autostart;
        std::uint32_t rev;
        // Whether the load alone changed the bytes on disk. Unknown keys such as "other" or "x"
        // are no reason for a rewrite.
        bool rewritten;
    };
    const std::string entry = R"({"id":"a","name":"A","dir":"servers/a"})";
    const std::vector<Case> cases = {
        {R"({"hosts":[)" + entry + "]}", true, 1, true},
        {R"({"hosts":[)" + entry + R"(],"rev":0})", true, 1, true},
        {R"({"hosts":[)" + entry + R"(],"rev":1})", false, 1, false},
        {R"({"hosts":[)" + entry + R"(],"rev":2,"other":[1]})", false, 2, false},
        {R"({"hosts":[{"id":"a","name":"A","dir":"servers/a","autostart":true,"x":1}],"rev":1})",
         true, 1, false},
    };
    for (const auto& c : cases) {
        spit(file(), c.text);
        auto m = load();
        ASSERT_EQ(m->entries().size(), 1u) << c.text;
        EXPECT_EQ(m->entries()[0].autostart, c.autostart) << c.text;
        EXPECT_EQ(m->registry.rev, c.rev) << c.text;
        // This must be compared before the save below, which writes the file in any case.
        EXPECT_EQ(slurp(file()) != c.text, c.rewritten) << c.text;
        // A later save keeps the revision.
        ASSERT_TRUE(host::save_registry(*m));
        // A file at revision 2 is written back as 2, not lowered to the 1 that a new registry
        // gets.
        EXPECT_NE(slurp(file()).find("\"rev\": " + std::to_string(c.rev)), std::string::npos);
    }
}

// One bad entry condemns the whole file: nothing is salvaged from it. The original bytes stay
// readable under the .broken name, and a valid empty registry takes the old place.
TEST_F(Registry, DamagedFileIsKeptAsBrokenAndTheRegistryStartsEmpty) {
    const std::vector<std::string> damaged = {
        "",
        "   ",
        R"({"hosts":[{"id":"a","name":"A"}],"rev":1})",                  // no dir
        R"({"hosts":[{"id":"a","name":"A","dir":"d","autostart":1}]})",  // wrong type
        R"({"hosts":[],"rev":1,"rev":2})",                               // key twice
        R"({"hosts":[],"rev":1} x)",                                     // junk after it
        R"({"rev":1})",                                                  // no hosts
        R"({"hosts":[],"rev":-1})",                                      // not unsigned
        R"({"hosts":[{"id":"a","name":null,"dir":"d"}],"rev":1})",       // null name
        R"([1])",
    };
    for (const auto& text : damaged) {
        // Without this, the copy from the previous round could stand in for one that this round
        // failed to make.
        fs::remove(dir / "hosts.json.broken");
        spit(file(), text);
        auto m = load();
        EXPECT_TRUE(m->entries().empty()) << text;
        EXPECT_EQ(slurp(dir / "hosts.json.broken"), text) << text;
        EXPECT_EQ(slurp(file()), "{\n  \"hosts\": [],\n  \"rev\": 1\n}") << text;
    }
}

TEST_F(Registry, UnreadableFileIsKeptAsBrokenToo) {
    fs::create_directory(file());  // opens, but cannot be read
    // Finding this file again under the .broken name proves that the folder was moved with its
    // content.
    spit(file() / "inside", "x");
    auto m = load();
    EXPECT_TRUE(m->entries().empty());
    EXPECT_EQ(slurp(dir / "hosts.json.broken" / "inside"), "x");
    EXPECT_EQ(slurp(file()), "{\n  \"hosts\": [],\n  \"rev\": 1\n}");
}

// A pipe or a device in place of hosts.json is not read: the start-up would wait for a writer
// (or read forever). It is kept aside like any unreadable file.
TEST_F(Registry, APipeInPlaceOfTheFileIsKeptAsBrokenWithoutWaiting) {
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // The load runs on its own thread so that the test can time it. The future's destructor would
    // block on a stuck load, which is why the loop below must release it before any return.
    auto loading = std::async(std::launch::async, [&] { return load(); });
    // Recorded before the loop below starts to help, so a load that finishes only through that
    // help still counts as having waited.
    const bool waited = loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    // Releases a load that waits for a writer, so the test ends either way.
    while (loading.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // A non-blocking open for writing fails while no reader has the pipe open, so this cannot
        // hang. Once a reader is waiting, the open succeeds and lets it go on.
        const int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);  // the reader sees the end of the pipe
        // The loop repeats because the load may not have reached its open yet, or may open the
        // pipe again.
        loading.wait_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(waited) << "the start-up waited for a writer of hosts.json";
    auto m = loading.get();
    EXPECT_TRUE(m->entries().empty());
    struct stat st {};
    // lstat looks at the name without opening it; reading the pipe with slurp would block here.
    ASSERT_EQ(::lstat((dir / "hosts.json.broken").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(slurp(file()), "{\n  \"hosts\": [],\n  \"rev\": 1\n}");
}

TEST_F(Registry, LookupIsExact) {
    spit(file(), R"({"hosts":[{"id":"Main","name":"","dir":"server"}],"rev":1})");
    auto m = load();
    EXPECT_TRUE(host::find_host(*m, "Main"));
    // An id that differs in case or has a trailing space is not matched, and an empty id gets the
    // same error as an unknown one.
    for (std::string id : {"main", "MAIN", "Main ", ""}) {
        auto h = host::find_host(*m, id);
        ASSERT_FALSE(h) << id;
        EXPECT_EQ(h.error(), "Server nicht gefunden");
    }
}

TEST_F(Registry, AbsoluteDirStandsForItself) {
    TempDir other;
    // The extra pair of braces makes "hosts" an array with one object in it.
    nlohmann::json j = {{"hosts", {{{"id", "x"}, {"name", ""}, {"dir", other.path().string()}}}},
                        {"rev", 1}};
    spit(file(), j.dump());
    auto m = load();
    // Unlike the relative "server" of the older layout, an absolute path is not placed below the
    // data folder.
    EXPECT_EQ((*host::find_host(*m, "x"))->dir, other.path());
}

TEST_F(Registry, FailedSaveReturnsTheSystemText) {
    auto m = load();
    // The load has already saved an empty registry here, so that file must go before a folder can
    // take its name.
    fs::remove(file());
    fs::create_directory(file());  // a folder where the file belongs
    spit(file() / "keep", "");
    auto saved = host::save_registry(*m);
    ASSERT_FALSE(saved);
    // The system's text is passed on with its number; 21 is EISDIR on Linux.
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
}

// ---- relay.json

TEST(RelayFile, ReadingRules) {
    struct Case {
        std::optional<std::string> text;  // none: no file
        host::RelaySettings want;
        bool moved_aside;
    };
    // No file means the relay is on, but a damaged file means off. A valid object without
    // "enabled" is also on, so {"port": 40001} gives on with port 40001. A null port equals a
    // missing one, and 65535 is the largest accepted; 70000 and -1 damage the whole file.
    const host::RelaySettings on{true, std::nullopt, std::nullopt};
    const host::RelaySettings off{false, std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {std::nullopt, on, false},
        {R"({"port": 40001})", {true, 40001, std::nullopt}, false},
        {R"({"enabled":false})", off, false},
        {R"({"enabled":true,"port":null,"turn_port":65535,"x":"y"})",
         {true, std::nullopt, 65535},
         false},
        {"not json", off, true},
        {"", off, true},
        {R"({"enabled":true} {})", off, true},
        {R"({"enabled":"yes"})", off, true},
        {R"({"port":70000})", off, true},
        {R"({"port":-1})", off, true},
        {R"({"enabled":true,"enabled":true})", off, true},
        {R"({"enabled":tr)", off, true},  // a torn write
    };
    for (const auto& c : cases) {
        TempDir d;
        if (c.text) spit(d / "relay.json", *c.text);
        // Built on the folder, not the file, so the case with no relay.json uses the same path as
        // the others.
        host::RelayFile f(d.path());
        EXPECT_EQ(f.read(), c.want) << c.text.value_or("(none)");
        EXPECT_EQ(fs::exists(d / "relay.json.broken"), c.moved_aside) << c.text.value_or("");
        if (c.moved_aside) {
            EXPECT_EQ(slurp(d / "relay.json.broken"), *c.text);
            // Read again: still off, never on.
            EXPECT_EQ(f.read(), off);
            // The explicit "off" on disk matters: with the damaged file merely moved away, the
            // next read would find no file, and that means on.
            EXPECT_EQ(slurp(d / "relay.json"),
                      "{\n  \"enabled\": false,\n  \"port\": null,\n  \"turn_port\": null\n}");
        }
    }
}

// A pipe in place of relay.json is not read: the status and the start would wait for a
// writer while they hold the host's locks. It reads as unreadable (relay off) and stays.
TEST(RelayFile, APipeInPlaceOfTheFileIsNotWaitedFor) {
    TempDir d;
    const auto path = d / "relay.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    host::RelayFile f(d.path());
    // Read on another thread, so a blocked open shows up as a timeout and does not hang the test.
    auto reading = std::async(std::launch::async, [&] { return f.read(); });
    const bool answered = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) {
        // Lets a reader blocked in its open go on, so the test still ends.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(answered);
    // Safe to wait for only after the release above; a reader still blocked in its open would
    // never deliver.
    EXPECT_EQ(reading.get(), (host::RelaySettings{false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
    // Unlike a pipe in place of hosts.json, this one is not moved aside, so both the name and its
    // type stay as they were.
    EXPECT_FALSE(fs::exists(d / "relay.json.broken"));
}

TEST(RelayFile, UpdateWritesTheWholeObjectInPlace) {
    TempDir d;
    host::RelayFile f(d.path());
    f.write({true, 40001, 40002});
    EXPECT_EQ(slurp(d / "relay.json"),
              "{\n  \"enabled\": true,\n  \"port\": 40001,\n  \"turn_port\": 40002\n}");
    // The change is applied to the settings already on disk, so both ports survive although only
    // the flag is touched. The result is returned as well as written.
    auto s = f.update([](host::RelaySettings& r) { r.enabled = false; });
    EXPECT_EQ(s, (host::RelaySettings{false, 40001, 40002}));
    EXPECT_EQ(f.read(), s);
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(fs::exists(d / "relay.json.tmp"));
    // A folder that is gone is not made again.
    host::RelayFile gone(d / "removed");
    gone.write({});
    EXPECT_FALSE(fs::exists(d / "removed"));
}

// The tunnels keep their public ports: each write changes only its own field and says whether
// the file was written.
TEST(RelayFile, TunnelPortsChangeOnlyTheirFieldAndReportAFailedWrite) {
    TempDir d;
    host::RelayFile f(d.path());
    f.write({false, 40001, 40002});
    // The flag picks the field: true sets "port", false sets "turn_port". Here 40001 becomes 41000
    // while 40002 and the disabled state stay.
    EXPECT_TRUE(f.update_port(true, 41000));
    EXPECT_EQ(f.read(), (host::RelaySettings{false, 41000, 40002}));
    // An empty value clears the stored port, and that too counts as a successful write.
    EXPECT_TRUE(f.update_port(false, std::nullopt));
    EXPECT_EQ(f.read(), (host::RelaySettings{false, 41000, std::nullopt}));
    host::RelayFile gone(d / "removed");
    // With the folder gone the result is false, so the caller learns that the port was not kept.
    EXPECT_FALSE(gone.update_port(true, 41000));
    EXPECT_FALSE(fs::exists(d / "removed"));
}

// ---- server.toml

TEST(ServerConfig, ReadAndWriteTexts) {
    TempDir d;
    // A folder without server.toml is no error; it yields the defaults.
    auto defaults = host::load_server_config(d.path());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, kestrum::config::default_config());

    spit(d / "server.toml", "port = 7879\n");
    auto only_port = host::load_server_config(d.path());
    ASSERT_TRUE(only_port);
    // Keys missing from the file keep their default, so only the port differs from the default
    // configuration.
    auto want = kestrum::config::default_config();
    want.port = 7879;
    EXPECT_EQ(*only_port, want);

    spit(d / "server.toml", "port = = 1\n");
    // A syntax error and a forbidden value are told apart by their prefix: "port = = 1" does not
    // parse, while "port = 0" parses and then fails validation.
    auto broken = host::load_server_config(d.path());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Konfigurationsdatei ist beschädigt: "))
        << broken.error();

    spit(d / "server.toml", "port = 0\n");
    auto invalid = host::load_server_config(d.path());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Ungültige Konfiguration: port: darf nicht 0 sein");
}

TEST(ServerConfig, SaveValidatesFirstAndSaysWhenWritingFailed) {
    TempDir d;
    // Neither level exists yet; the save has to create both.
    const auto folder = d / "a" / "b";
    auto c = kestrum::config::default_config();
    c.port = 7890;
    ASSERT_TRUE(host::save_server_config(folder, c));
    EXPECT_EQ(slurp(folder / "server.toml"), kestrum::config::write_toml(c));
    EXPECT_EQ(*host::load_server_config(folder), c);

    auto zero = c;
    zero.port = 0;
    auto refused = host::save_server_config(folder, zero);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ungültige Konfiguration: port: darf nicht 0 sein");
    // The refused configuration left the earlier file in place, so port 7890 is still what loads.
    EXPECT_EQ(*host::load_server_config(folder), c);

    // As a start with the relay on sees it: TURN needs a relay port range.
    auto no_range = c;
    // With TURN off, as in the defaults, a relay range starting at 0 is accepted. The third
    // argument validates the same settings as though TURN were on, and then the range is refused.
    no_range.media.relay_port_min = 0;
    EXPECT_TRUE(host::save_server_config(folder, no_range));
    auto forced = host::save_server_config(folder, no_range, true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(),
              "Ungültige Konfiguration: media.relay_port_min/max: ungültiger Portbereich");

    // The temporary's name is taken by a folder: the write fails and says so.
    fs::create_directory(folder / "server.toml.tmp");
    // The content keeps the folder from being removed as an empty one.
    spit(folder / "server.toml.tmp" / "x", "");
    auto failed = host::save_server_config(folder, c);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Konfigurationsdatei konnte nicht geschrieben werden: "))
        << failed.error();
    EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
}

// The whole text is compared, so a reordered or renamed key fails the test even if the JSON means
// the same.
TEST(ServerConfig, JsonFormInDeclaredOrderWithFractions) {
    auto c = kestrum::config::default_config();
    // Rates are written as fractions even when whole, so 5 becomes 5.0; counts such as
    // max_connections stay integers. 0.1 must come out in its short form.
    c.limits.ops_per_sec = 5;
    c.limits.auth_burst = 0.1;
    // Without a username and credential both keys are left out, not written as null.
    c.media.ice_servers.push_back({{"stun:a"}, std::nullopt, std::nullopt});
    c.media.ice_servers.push_back({{"turn:b", "turn:c"}, "u", "p"});
    EXPECT_EQ(host::render_config(c),
              R"({"bind":"127.0.0.1","port":7878,"public_host":"",)"
              R"("tls":{"enabled":true,"cert_path":"","key_path":""},)"
              R"("media":{"stun_enabled":true,"turn_enabled":false,"udp_port":3478,"relay_ip":"",)"
              R"("relay_port_min":49160,"relay_port_max":49200,"ice_servers":[{"urls":["stun:a"]},)"
              R"({"urls":["turn:b","turn:c"],"username":"u","credential":"p"}],)"
              R"("max_voice_participants":10},)"
              R"("limits":{"max_connections":500,"max_connections_per_ip":20,"ops_per_sec":5.0,)"
              R"("ops_burst":40.0,"messages_per_sec":2.0,"messages_burst":10.0,"auth_per_min":6.0,)"
              R"("auth_burst":0.1,"session_days":30},"log":{"level":"info","max_files":7}})");
}

// ---- Small rules

TEST(HostRules, ExposedBinds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", false},
        {"127.1.2.3", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:127.9.9.9", false},
        {"0.0.0.0", true},
        {"::", true},
        {"192.168.1.5", true},
        {"::ffff:10.0.0.1", true},
        {"localhost", true},
        {"", true},
        {"128.0.0.1", true},
    };
    for (const auto& [bind, exposed] : cases) {
        EXPECT_EQ(host::is_exposed_bind(bind), exposed) << bind;
    }
}

TEST(HostRules, NamesAreTrimmedAndCutByCharacters) {
    // Trimming covers Unicode spaces as well as ASCII ones, and the limit is 64 characters, not
    // bytes. 63 letters plus two two-byte umlauts make 65 characters, so one umlaut goes and 65
    // bytes remain; a cut at 64 bytes would split the first umlaut.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Spielerunde \t", "Spielerunde"},
        {" \u00a0\u3000 ", ""},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\u00e4\u00e4", std::string(63, 'a') + "\u00e4"},
        {"\u2003Gr\u00fc\u00dfe\u2003", "Gr\u00fc\u00dfe"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(host::cut_name(in), want) << in;
}

TEST(HostRules, StrictlyInsideResolvesLinks) {
    TempDir d;
    TempDir outside;
    fs::create_directories(d / "servers" / "a");
    // The link lies inside by name but leads outside, so a comparison of the unresolved paths
    // would accept it.
    fs::create_directory_symlink(outside.path(), d / "servers" / "link");
    EXPECT_TRUE(host::strictly_inside(d / "servers" / "a", d.path()));
    EXPECT_TRUE(host::strictly_inside(d / "server", d.path()));  // need not exist
    // The folder itself is not strictly inside, with or without a trailing separator.
    EXPECT_FALSE(host::strictly_inside(d.path(), d.path()));
    EXPECT_FALSE(host::strictly_inside(d.path() / "", d.path()));
    EXPECT_FALSE(host::strictly_inside(d / "servers" / "link", d.path()));
    // Climbs from servers to the folder and then to its parent, so the path begins inside but ends
    // above.
    EXPECT_FALSE(host::strictly_inside(d / "servers" / ".." / "..", d.path()));
    EXPECT_FALSE(host::strictly_inside(outside.path(), d.path()));
    // A sibling whose name merely begins with the folder's name; a plain string prefix test would
    // accept it.
    EXPECT_FALSE(host::strictly_inside(d.path().string() + "x", d.path()));
}

}  // namespace
}  // namespace quendra::test
