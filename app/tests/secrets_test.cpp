// Named secrets through secret_get and secret_set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The set and get helpers go through the dispatcher like any other call, while file() gives the
// tests the stored form to compare directly.
class SecretsTest : public ::testing::Test {
  protected:
    TempHome home;
    // Declared after home because it is built from home.data(). It is also destroyed first, so its
    // threads have ended before the folder is removed.
    Harness h{home.data()};
    fs::path file() const { return home.data() / "secrets.json"; }

    // A discarded value stands for an absent argument: the key "value" is then left out, whereas
    // nullptr is sent as an explicit null.
    lib::Answer set(const std::string& name, const json& value) {
        json args = {{"name", name}};
        if (!value.is_discarded()) args["value"] = value;
        return h.call("secret_set", args.dump());
    }
    json get(const std::string& name) {
        auto a = h.call("secret_get", json{{"name", name}}.dump());
        // A name that is absent, or not even valid, still has to answer ok with null, so this
        // check holds for each get in these tests.
        EXPECT_TRUE(a.ok);
        return json::parse(a.body);
    }
};

TEST_F(SecretsTest, FileRoundTripIsByteExact) {
    const std::string big(16384, 'v');
    ASSERT_TRUE(set("remote.password_2", "").ok);
    ASSERT_TRUE(set("e2e:srv-1:anna", "{\"keys\":[1,2]}").ok);
    EXPECT_EQ(get("e2e:srv-1:anna"), "{\"keys\":[1,2]}");
    EXPECT_EQ(get("remote.password_2"), "");  // the empty text, not null

    auto text = *lib::read_file(file());
    auto v = json::parse(text);
    // Sealed texts cannot be known beforehand, so they are taken from the written file and put in
    // place of the four-character marks in the fixture. The comparison then covers everything
    // around them: order of the names, spacing and line ends. Both marks must be in the fixture,
    // since replace throws when find gives npos.
    auto s1 = v["e2e:srv-1:anna"].get<std::string>();
    auto s2 = v["remote.password_2"].get<std::string>();
    auto expected = *lib::read_file(fs::path(QUENDRA_SHELL_FIXTURES) / "secrets.json");
    expected.replace(expected.find("@S1@"), 4, s1);
    expected.replace(expected.find("@S2@"), 4, s2);
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(fs::exists(home.data() / "secrets.json.tmp"));
}

TEST_F(SecretsTest, NamesAndValueSizes) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is tested on both sides, 120 and 121 characters, and "ä" shows that letters
    // outside ASCII are refused.
    for (const auto& c : std::vector<Case>{{"", false},
                                           {std::string(120, 'a'), true},
                                           {std::string(121, 'a'), false},
                                           {"aZ09-._:", true},
                                           {"a/b", false},
                                           {"a b", false},
                                           {"ä", false}}) {
        auto a = set(c.name, "v");
        EXPECT_EQ(a.ok, c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(text_of(a), "Ungültiger Eintrag");
        }
        EXPECT_EQ(get(c.name), c.valid ? json("v") : json(nullptr)) << c.name;
    }
    EXPECT_TRUE(set("big", std::string(16384, 'x')).ok);
    EXPECT_EQ(get("big"), std::string(16384, 'x'));
    // One byte over the limit is refused, and the value of 16384 bytes stored before must survive
    // the refusal.
    auto too_big = set("big", std::string(16385, 'x'));
    EXPECT_EQ(text_of(too_big), "Ungültiger Eintrag");
    EXPECT_EQ(get("big"), std::string(16384, 'x'));
}

TEST_F(SecretsTest, NullOrMissingValueRemovesAndStillWritesTheFile) {
    // Nothing was stored under this name, yet the removal succeeds and leaves an empty object on
    // disk.
    ASSERT_TRUE(set("gone", nullptr).ok);
    EXPECT_EQ(*lib::read_file(file()), "{}");
    ASSERT_TRUE(set("k", "v").ok);
    ASSERT_TRUE(set("k", json(json::value_t::discarded)).ok);
    EXPECT_TRUE(get("k").is_null());
    EXPECT_EQ(*lib::read_file(file()), "{}");
}

TEST_F(SecretsTest, DamagedFileReadsEmptyAndIsMovedAsideBeforeTheNextWrite) {
    // Four kinds of damage: text that breaks off, a value that is not a string, a top level that
    // is not an object, and a second document after the first.
    for (std::string damaged : {"{\"a\":", "{\"a\":5}", "[]", "{} {}"}) {
        fs::create_directories(home.data());
        ASSERT_TRUE(lib::write_file_atomic(file(), home.data() / "t", damaged, 0600));
        EXPECT_TRUE(get("a").is_null());
        EXPECT_EQ(*lib::read_file(file()), damaged);  // reading moves nothing
        ASSERT_TRUE(set("b", "v").ok);
        // The .broken file of the round before is still there, so from the second round on this
        // also shows that it is replaced.
        EXPECT_EQ(*lib::read_file(home.data() / "secrets.json.broken"), damaged);
        auto now = json::parse(*lib::read_file(file()));
        // Nothing is carried over from the damaged file, not even the name "a" from the second
        // case.
        EXPECT_EQ(now.size(), 1u);
        EXPECT_EQ(get("b"), "v");
        fs::remove(file());
    }
}

// A pipe at the file's path is not waited for: it reads as damaged, empty, and is moved aside
// by the next write.
TEST_F(SecretsTest, APipeInPlaceOfTheFileIsNotWaitedFor) {
    fs::create_directories(home.data());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Held open for writing, as a program feeding the pipe would: a read would wait.
    const int writer = ::open(file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Read on another thread, so that a blocked read shows up as a timeout here instead of
    // stopping the test.
    auto getting = std::async(std::launch::async, [&] { return get("a"); });
    const bool answered = getting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(writer);  // ends a read that waits, so the test ends
    EXPECT_TRUE(answered);
    EXPECT_TRUE(getting.get().is_null());
    ASSERT_TRUE(set("b", "v").ok);
    // The pipe itself was renamed; its content was not copied into a regular file.
    EXPECT_TRUE(fs::is_fifo(home.data() / "secrets.json.broken"));
    EXPECT_EQ(get("b"), "v");
}

TEST_F(SecretsTest, WithoutAKeyNothingIsWritten) {
    h.keys->status = platform::KeyRead::Status::Error;
    auto a = set("k", "v");
    EXPECT_EQ(text_of(a), "Schlüssel konnte nicht geschützt werden");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SecretsTest, ValuesSealedUnderAnotherKeyReadAsNull) {
    ASSERT_TRUE(set("k", "v").ok);
    TempHome other;
    // This harness has a key store script of its own with nothing in it, so the key that sealed
    // "k" is not available to it. The copied entry must then read as null and not as a failure.
    Harness h2(other.data());
    fs::create_directories(other.data());
    fs::copy_file(file(), other.data() / "secrets.json");
    EXPECT_TRUE(json::parse(h2.call("secret_get", R"({"name":"k"})").body).is_null());
}

}  // namespace
}  // namespace quendra::test
