// The client configuration through config_load and config_save, against byte-exact files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "core/log.hpp"
#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The result is dereferenced without a check, so the named file has to exist in the fixture
// folder.
std::string fixture(const std::string& name) {
    return *lib::read_file(fs::path(QUENDRA_SHELL_FIXTURES) / name);
}

// Creates the folder first, since a fresh home has no data folder yet. The temporary ends in .t,
// which keeps it apart from the .tmp name that tests look at. A failed ASSERT here leaves only
// this helper; the calling test goes on.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(lib::write_file_atomic(p, lib::with_suffix(p, ".t"), text, 0600));
}

// Replaces the first match only. If nothing matches, the text comes back unchanged, and a missing
// placeholder then shows up in the caller's comparison.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The harness takes its folder from home, so home must stay declared first: members are built in
// this order and destroyed in reverse, which ends the harness before its folder goes.
class ConfigStoreTest : public ::testing::Test {
  protected:
    TempHome home;
    Harness h{home.data()};
    fs::path file() const { return home.data() / "client.json"; }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A test that
    // calls this twice really loads twice, which matters for warnings that are given once.
    json load() {
        auto a = h.call("config_load");
        EXPECT_TRUE(a.ok) << a.body;
        return json::parse(a.body);
    }
};

TEST_F(ConfigStoreTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
    auto a = h.call("config_load");
    EXPECT_EQ(a.body,
              "{\"config\":{\"servers\":[],\"settings\":null,\"host_autostart\":false,"
              "\"hosts_autostart\":true,\"minimize_to_tray\":true},\"warning\":null}");
    // Loading must not even create the data folder, let alone the file.
    EXPECT_FALSE(fs::exists(home.data()));
}

TEST_F(ConfigStoreTest, FileRoundTripIsByteExact) {
    // The sealed text differs from run to run, so the fixture holds a placeholder that is filled
    // in here and put back before the final comparison.
    auto sealed = *h.key().seal_text("tok-1");
    put(file(), replace(fixture("client.json"), "@TOKEN_ENC@", sealed));

    auto a = h.call("config_load");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.body, "{\"config\":" + fixture("client_load.json") + ",\"warning\":null}");

    // Saving what was loaded writes the same file, with a fresh seal of the same token.
    auto config = json::parse(a.body)["config"];
    auto saved = h.call("config_save", json{{"config", config}}.dump());
    ASSERT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(saved.body, "null");
    auto written = *lib::read_file(file());
    auto fresh = json::parse(written)["servers"][0]["token_enc"].get<std::string>();
    // Sealing the same token again must give other bytes; that it is still the same token is shown
    // by opening it.
    EXPECT_NE(fresh, sealed);
    EXPECT_EQ(h.key().open_text(fresh), "tok-1");
    // With the new seal swapped for the placeholder, every other byte of the file can be compared
    // with the fixture.
    EXPECT_EQ(replace(written, fresh, "@TOKEN_ENC@"), fixture("client.json"));
    EXPECT_FALSE(fs::exists(lib::with_suffix(file(), ".tmp")));
    // The closing quote is part of the search, so the permitted member "token_enc" does not match.
    EXPECT_EQ(written.find("\"token\""), std::string::npos);
}

TEST_F(ConfigStoreTest, SaveFillsDefaultsDropsUnknownMembersAndClientTokenEnc) {
    // The client may not supply a sealed token itself: "AAAA" has to vanish just like the unknown
    // members zzz and extra.
    json config = {
        {"servers", {{{"id", "a"}, {"address", "x:1"}, {"token_enc", "AAAA"}, {"zzz", 1}}}},
        {"extra", true}};
    ASSERT_TRUE(h.call("config_save", json{{"config", config}}.dump()).ok);
    // nlohmann::json sorts members by name, so address reaches the save before id. The file has id
    // first, which shows that the order is set by the save and not by the caller.
    EXPECT_EQ(*lib::read_file(file()),
              "{\n  \"servers\": [\n    {\n      \"id\": \"a\",\n      \"address\": \"x:1\",\n"
              "      \"fingerprint\": null,\n      \"name\": \"\",\n      \"username\": \"\",\n"
              "      \"hosted\": false\n    }\n  ],\n  \"settings\": null,\n"
              "  \"host_autostart\": false,\n  \"hosts_autostart\": true,\n"
              "  \"minimize_to_tray\": true\n}");
    put(file(), "{}");
    // Both sides went through json::parse and have sorted members, so this compares values only.
    // The order in the file is covered by the byte comparison above.
    EXPECT_EQ(load()["config"].dump(), json::parse(fixture("client_defaults.json")).dump());
}

TEST_F(ConfigStoreTest, PlainTokenInTheFileIsLoadedAndSavedOnlySealed) {
    put(file(), R"({"servers":[{"id":"a","address":"x","token":"plain"}]})");
    // The loaded configuration goes back unchanged, so the plain token takes the same way as one
    // the user has just entered.
    auto config = load()["config"];
    EXPECT_EQ(config["servers"][0]["token"], "plain");
    ASSERT_TRUE(h.call("config_save", json{{"config", config}}.dump()).ok);
    auto written = json::parse(*lib::read_file(file()));
    EXPECT_FALSE(written["servers"][0].contains("token"));
    EXPECT_EQ(h.key().open_text(written["servers"][0]["token_enc"].get<std::string>()), "plain");
}

// The second harness has its own home, and what it seals cannot be opened by h. Unlike a locked
// keyring, this is final: the load still succeeds, and the client sees neither the token nor its
// sealed form.
TEST_F(ConfigStoreTest, TokenSealedUnderAnotherKeyIsDropped) {
    TempHome other;
    Harness h2(other.data());
    auto foreign = *h2.key().seal_text("tok");
    put(file(),
        json{{"servers", {{{"id", "a"}, {"address", "x"}, {"token_enc", foreign}}}}}.dump());
    auto server = load()["config"]["servers"][0];
    EXPECT_FALSE(server.contains("token"));
    EXPECT_FALSE(server.contains("token_enc"));
}

// A keyring that is locked, or does not answer within the wait, fails the save: writing would
// drop the token for good. The old file stays byte for byte.
TEST(ConfigStoreKeyring, SaveWithoutAnAnswerFromTheKeyringFailsAndKeepsTheFile) {
    // Both kinds of failure must look the same to the caller: a store that answers with an error
    // at once, and one that gives no answer in time.
    struct Case {
        const char* what;
        bool hang;
    };
    for (const auto& c : {Case{"locked", false}, Case{"not answering", true}}) {
        SCOPED_TRACE(c.what);
        TempHome home;
        auto keys = std::make_shared<FakeKeyStore::Script>();
        keys->status = platform::KeyRead::Status::Error;
        if (c.hang) keys->hold();
        // The wait is cut to 100 ms so that the case without an answer ends quickly.
        Harness h{home.data(), keys, std::chrono::milliseconds(100)};
        const auto file = home.data() / "client.json";
        const std::string old = R"({"servers":[{"id":"a","address":"x","token_enc":"AAAA"}]})";
        put(file, old);
        json config = {{"servers", {{{"id", "a"}, {"address", "x"}, {"token", "t"}}}}};
        for (int i = 0; i < 2; ++i) {  // the second call meets the lookup still running
            auto a = h.call("config_save", json{{"config", config}}.dump());
            EXPECT_FALSE(a.ok);
            // An error body is a JSON string, so the expected text is dumped as JSON to get the
            // same quotes and escapes.
            EXPECT_EQ(a.body, json(store::kKeyUnavailable).dump());
            // Compares the optional result itself, so a file that has disappeared fails the check
            // instead of being dereferenced.
            EXPECT_EQ(lib::read_file(file), old);
        }
        // A save without tokens needs no key and goes through.
        ASSERT_TRUE(h.call("config_save", R"({"config":{"servers":[]}})").ok);
        // Unlocked: the next save seals the token.
        keys->status = platform::KeyRead::Status::NotFound;
        // The status is changed before the held lookup is let go, so any lookup started afterwards
        // sees the new one. NotFound is a proper answer: the store can be reached but has no key
        // yet, and the save must then succeed with a new one.
        keys->release();
        // The running lookup still reports the locked store; the one after it finds the key.
        ASSERT_TRUE(eventually([&] {
            return h.call("config_save", json{{"config", config}}.dump()).ok;
        }));
        // The save without tokens left an empty server list, so a token found here can only come
        // from the save that has just succeeded.
        auto written = json::parse(*lib::read_file(file));
        EXPECT_EQ(h.key().open_text(written["servers"][0]["token_enc"].get<std::string>()), "t");
    }
}

// While the keyring is locked a load cannot open the stored tokens; saving what it gave back
// must not drop them from the file, or they are gone once the keyring is unlocked.
TEST(ConfigStoreKeyring, TokensTheLoadCouldNotOpenSurviveASaveWhileLocked) {
    TempHome home;
    auto keys = std::make_shared<FakeKeyStore::Script>();
    keys->status = platform::KeyRead::Status::Found;
    keys->stored.assign(32, 7);
    // A separate TokenKey on the same script seals the token while the store still answers. The
    // harness is built after the switch to Error, so it has had no chance to read the key before
    // the lock, yet finds the same 32 bytes later.
    lib::TokenKey sealer(std::make_unique<FakeKeyStore>(keys), [d = home.data()] { return d; });
    const auto sealed = *sealer.seal_text("t");
    keys->status = platform::KeyRead::Status::Error;  // locked from now on
    Harness h{home.data(), keys, std::chrono::milliseconds(100)};
    const auto file = home.data() / "client.json";
    const std::string old =
        json{{"servers", {{{"id", "a"}, {"address", "x"}, {"token_enc", sealed}}}}}.dump();
    put(file, old);

    auto loaded = json::parse(h.call("config_load").body)["config"];
    // Without this the test would prove nothing: the client must really have received the server
    // without its token, and so cannot send it back.
    ASSERT_FALSE(loaded["servers"][0].contains("token"));
    // The argument has no token, but the file has a sealed one for the same server "a". Saving
    // would lose it, so the call must fail just as it does for a token that cannot be sealed.
    auto a = h.call("config_save", json{{"config", loaded}}.dump());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, json(store::kKeyUnavailable).dump());
    EXPECT_EQ(lib::read_file(file), old);
    // A server without a stored token, or none at all, needs no key.
    json other = {{"servers", {{{"id", "b"}, {"address", "y"}}}}};
    // This save succeeds and takes server "a" out of the file together with its sealed token, so
    // the old text is put back before the unlocked part.
    ASSERT_TRUE(h.call("config_save", json{{"config", other}}.dump()).ok);
    put(file, old);

    // Unlocked: the token opens again and a save keeps it.
    keys->status = platform::KeyRead::Status::Found;
    ASSERT_TRUE(eventually([&] {
        auto c = json::parse(h.call("config_load").body)["config"];
        // The default "" covers loads that still come back without the token; they just lead to
        // another try.
        return c["servers"][0].value("token", "") == "t";
    }));
    // Loads again because the earlier copy has no token; saving that one would not show that the
    // token is kept.
    loaded = json::parse(h.call("config_load").body)["config"];
    ASSERT_TRUE(h.call("config_save", json{{"config", loaded}}.dump()).ok);
    auto written = json::parse(*lib::read_file(file));
    EXPECT_EQ(h.key().open_text(written["servers"][0]["token_enc"].get<std::string>()), "t");
}

TEST(ConfigStoreKeyring, WithNoKeyForTheProcessTheTokenIsLeftOutAndTheSaveSucceeds) {
    TempHome home;
    // Unavailable rules out the key store, and a plain file in the middle of the path keeps the
    // folder file/Quendra from being created. With both ways closed the process cannot get a key
    // at all.
    std::ofstream(home.root() / "file") << "a file where the key's folder should be";
    auto keys = std::make_shared<FakeKeyStore::Script>();
    keys->status = platform::KeyRead::Status::Unavailable;
    lib::TokenKey key(std::make_unique<FakeKeyStore>(keys),
                      [d = home.root() / "file" / "Quendra"] { return d; });
    // Built by hand instead of through the harness, because the key's folder must be the blocked
    // one while the configuration goes to the usable data folder.
    store::ConfigStore store(home.data() / "client.json", key);
    store::ClientConfig config;
    store::SavedServer server;
    server.id = "a";
    server.address = "x";
    server.token = "t";
    config.servers.push_back(server);
    ASSERT_TRUE(store.save(config));
    // This sets the case apart from a locked keyring. Waiting would not bring a key, so the save
    // goes through without the token instead of failing.
    EXPECT_TRUE(key.missing_for_good());
    auto written = json::parse(*lib::read_file(home.data() / "client.json"));
    EXPECT_FALSE(written["servers"][0].contains("token_enc"));
    EXPECT_FALSE(written["servers"][0].contains("token"));
}

TEST_F(ConfigStoreTest, DamagedFilesAreMovedAsideWithAWarningOnce) {
    // Covers broken syntax as well as valid JSON of the wrong shape: a missing address, wrong
    // types, an array at the top. A repeated member needs its own check, since nlohmann::json by
    // default accepts it and keeps the last value. The byte \xff is never valid in UTF-8.
    const std::vector<std::string> damaged = {
        "",
        "{\"servers\":[",
        "{\"servers\":[{\"id\":\"a\"}]}",
        "{\"servers\":[{\"id\":\"a\",\"address\":5}]}",
        "{\"minimize_to_tray\":\"yes\"}",
        "{\"hosts_autostart\":true,\"hosts_autostart\":true}",
        "{} x",
        "[]",
        "{\"servers\":[{\"id\":\"a\",\"address\":\"b\",\"name\":\"\xff\"}]}",
    };
    for (const auto& text : damaged) {
        put(file(), text);
        // A new capture for each text, started before the load, so that the count of one below
        // belongs to this text alone.
        kestrum::log::ScopedCapture logs;
        auto first = load();
        const auto broken = home.data() / "client.json.broken";
        EXPECT_EQ(first["warning"],
                  "Die Konfiguration war beschädigt und wurde zurückgesetzt (Kopie: " +
                      broken.string() + ").")
            << text;
        // Resetting a damaged file turns hosts_autostart off, while a missing file gives true, as
        // the second load shows. The two sets of defaults must not be merged.
        EXPECT_EQ(first["config"]["hosts_autostart"], false);
        // The copy has to be the damaged text byte for byte. In later rounds it also has to
        // replace the copy from the round before.
        EXPECT_EQ(*lib::read_file(broken), text);
        EXPECT_FALSE(fs::exists(file()));
        auto events = logs.find("client config damaged, reset to defaults", "ombrisa_lib::store");
        // ASSERT, because the next check reads events[0].
        ASSERT_EQ(events.size(), 1u) << text;
        EXPECT_TRUE(kestrum::log::field(events[0], "error"));
        // The file is gone now: the next load has the plain defaults and no warning.
        auto second = load();
        EXPECT_TRUE(second["warning"].is_null());
        EXPECT_EQ(second["config"]["hosts_autostart"], true);
    }
}

// What stands at the path is no file to read: the defaults, without a warning, and it stays.
// A pipe is not waited on: nothing may ever write to it.
TEST_F(ConfigStoreTest, WhatIsNoRegularFileGivesTheDefaultsAndStays) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool replaced_by_save;  // a folder is not: the save fails with the system's text
    };
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, false},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(home.data());
        c.make(file());
        // Held open for writing, as a program feeding the pipe would: a read would wait.
        const int writer = ::open(file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        auto loading = std::async(std::launch::async, [&] { return h.call("config_load"); });
        // Loading on another thread with a limit turns a hang into a failed check after five
        // seconds instead of a test that never ends.
        const bool answered =
            loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The descriptor is -1 for the folder, which cannot be opened for writing. Closing must
        // come before get(), which would otherwise wait for ever on a stuck read.
        if (writer >= 0) ::close(writer);  // ends a read that waits, so the test ends
        EXPECT_TRUE(answered) << "config_load waited on " << c.what;
        auto a = loading.get();
        EXPECT_EQ(a.body,
                  "{\"config\":{\"servers\":[],\"settings\":null,\"host_autostart\":false,"
                  "\"hosts_autostart\":true,\"minimize_to_tray\":true},\"warning\":null}");
        EXPECT_FALSE(fs::exists(home.data() / "client.json.broken"));
        // symlink_status looks at the link itself, so for the device case this checks that the
        // link is still there, not that /dev/null exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file())));
        auto saved = h.call("config_save", R"({"config":{}})");
        EXPECT_EQ(saved.ok, c.replaced_by_save) << saved.body;
        // For the device the save must replace the link; had it written through it, the path would
        // still lead to /dev/null and not be a regular file.
        EXPECT_EQ(fs::is_regular_file(file()), c.replaced_by_save);
        fs::remove_all(file());
    }
}

TEST_F(ConfigStoreTest, WarningOfTheStartUpLoadReachesTheNextConfigLoadOnce) {
    put(file(), "{broken");
    // The direct load moves the damaged file aside and uses up its warning. The config_load that
    // follows finds no file, so the warning can only reach it through keep_warning.
    h.store().keep_warning(h.store().load().warning);
    auto first = load();
    EXPECT_TRUE(first["warning"].get<std::string>().starts_with("Die Konfiguration war"));
    EXPECT_TRUE(load()["warning"].is_null());
}

TEST_F(ConfigStoreTest, UnreadableArgumentIsTheInterfacesError) {
    auto a = h.call("config_save", R"({"config":{"servers":[{"id":"a"}]}})");
    EXPECT_EQ(text_of(a),
              "invalid args `config` for command `config_save`: missing field `address`");
    // At the top level hosted is an unknown member and is skipped whatever its type, so the error
    // is about minimize_to_tray.
    a = h.call("config_save", R"({"config":{"hosted":1,"minimize_to_tray":3}})");
    EXPECT_EQ(text_of(a),
              "invalid args `config` for command `config_save`: invalid type: integer `3`, "
              "expected a boolean");
    // A refused argument must not touch the disk.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigStoreTest, FailedSaveLeavesTheOldFile) {
    put(file(), "{}");
    // A folder where the temporary file must go.
    fs::create_directories(lib::with_suffix(file(), ".tmp") / "x");
    // The folder at the .tmp path contains x, so it can be neither opened as a file nor removed as
    // an empty folder, and the save fails before it can replace client.json.
    auto a = h.call("config_save", R"({"config":{}})");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(text_of(a).starts_with("Konfiguration konnte nicht gespeichert werden: "))
        << a.body;
    EXPECT_TRUE(text_of(a).ends_with(")"));
    EXPECT_EQ(*lib::read_file(file()), "{}");
}

}  // namespace
}  // namespace quendra::test
