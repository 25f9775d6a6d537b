// The token key's sources and the sealed form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using Status = platform::KeyRead::Status;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct KeyFixture {
    TempHome home;
    std::shared_ptr<FakeKeyStore::Script> script = std::make_shared<FakeKeyStore::Script>();
    lib::TokenKey make() {
        return lib::TokenKey(std::make_unique<FakeKeyStore>(script),
                             [d = home.data()] { return d; });
    }
    fs::path key_file() const { return home.data() / "token.key"; }
    // The key file an earlier run without a key store left: 32 bytes of 7.
    void write_earlier_key_file() const {
        fs::create_directories(home.data());
        ASSERT_TRUE(lib::write_file_atomic(key_file(), home.data() / "t.tmp",
                                           std::string(32, '\x07'), 0600));
    }
    // The key as the token key answers it, checked to be the earlier run's.
    void expect_earlier_key(lib::TokenKey& k) const {
        auto key = k.get();
        ASSERT_TRUE(key);
        EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()),
                  std::vector<std::uint8_t>(32, 7));
    }
};

TEST(TokenKey, StoredKeyOf32BytesIsUsedAndNoFileIsTouched) {
    KeyFixture f;
    f.script->status = Status::Found;
    f.script->stored.assign(32, 0x42);
    auto k = f.make();
    auto key = k.get();
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), f.script->stored);
    EXPECT_EQ(f.script->writes, 0);
    EXPECT_FALSE(fs::exists(f.key_file()));
}

TEST(TokenKey, NotFoundMakesANewKeyInTheStore) {
    KeyFixture f;
    auto k = f.make();
    ASSERT_TRUE(k.get());
    EXPECT_EQ(f.script->writes, 1);
    EXPECT_EQ(f.script->stored.size(), 32u);
    EXPECT_FALSE(fs::exists(f.key_file()));
    // The outcome holds for the process: the store is not asked again.
    k.get();
    EXPECT_EQ(f.script->reads, 1);
}

TEST(TokenKey, KeyFileOfAnEarlierRunMovesIntoTheStore) {
    KeyFixture f;
    f.write_earlier_key_file();
    auto k = f.make();
    f.expect_earlier_key(k);
    EXPECT_EQ(f.script->stored, std::vector<std::uint8_t>(32, 7));
}

// The key file seals values of an earlier run: a store that refuses to take it over leaves it
// the key, also when the store would take a new key instead.
TEST(TokenKey, KeyFileOfAnEarlierRunStaysTheKeyWhenTheStoreRefusesIt) {
    struct Case {
        const char* what;
        int refused;
        bool accept_after;
    };
    for (const auto& c :
         {Case{"every write refused", 0, false}, Case{"only the first write refused", 1, true}}) {
        SCOPED_TRACE(c.what);
        KeyFixture f;
        f.script->refuse_next_writes = c.refused;
        f.script->accept_writes = c.accept_after;
        f.write_earlier_key_file();
        auto k = f.make();
        f.expect_earlier_key(k);
        EXPECT_EQ(lib::read_file(f.key_file()), std::string(32, '\x07'));
        // No other key went into the store in its place.
        if (!f.script->stored.empty()) {
            EXPECT_EQ(f.script->stored, std::vector<std::uint8_t>(32, 7));
        }
    }
}

TEST(TokenKey, StoredKeyOfTheWrongLengthIsReplaced) {
    KeyFixture f;
    f.script->status = Status::Found;
    f.script->stored.assign(16, 0x11);
    auto k = f.make();
    ASSERT_TRUE(k.get());
    EXPECT_EQ(f.script->writes, 1);
    EXPECT_EQ(f.script->stored.size(), 32u);
}

TEST(TokenKey, StoreRefusingWritesFallsBackToAPrivateKeyFile) {
    KeyFixture f;
    f.script->accept_writes = false;
    kestrum::log::ScopedCapture logs;
    std::optional<lib::Key> first;
    {
        auto k = f.make();
        first = k.get();
        ASSERT_TRUE(first);
        k.get();
    }
    struct stat st {};
    ASSERT_EQ(::stat(f.key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_FALSE(fs::exists(f.home.data() / "token.key.tmp"));
    // Said once, without the key.
    EXPECT_EQ(logs.find("no Secret Service; the token key is kept in a file").size(), 1u);
    // The next start uses the same file.
    auto again = f.make();
    EXPECT_EQ(again.get(), first);
}

TEST(TokenKey, UnavailableStoreUsesTheFileAndReplacesOneOfTheWrongLength) {
    KeyFixture f;
    f.script->status = Status::Unavailable;
    fs::create_directories(f.home.data());
    ASSERT_TRUE(
        lib::write_file_atomic(f.key_file(), f.home.data() / "t.tmp", std::string(33, 'a'), 0600));
    auto k = f.make();
    ASSERT_TRUE(k.get());
    EXPECT_EQ(fs::file_size(f.key_file()), 32u);
    EXPECT_EQ(f.script->writes, 0);
}

// A pipe at the key file's path is neither waited for nor replaced by a new key (what stands
// there may be the user's own doing; a new key would make every sealed token unreadable).
TEST(TokenKey, APipeAtTheKeyFileIsNotWaitedForNorReplaced) {
    KeyFixture f;
    f.script->status = Status::Unavailable;
    fs::create_directories(f.home.data());
    ASSERT_EQ(::mkfifo(f.key_file().c_str(), 0600), 0);
    // Held open for writing, as a program feeding the pipe would: a read would wait.
    const int writer = ::open(f.key_file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A wait longer than the test's, so a lookup held by the pipe shows as no answer.
    lib::TokenKey k(
        std::make_unique<FakeKeyStore>(f.script), [d = f.home.data()] { return d; },
        std::chrono::seconds(30));
    auto getting = std::async(std::launch::async, [&] { return k.get().has_value(); });
    const bool answered = getting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(writer);  // ends a read that waits, so the test ends
    EXPECT_TRUE(answered);
    EXPECT_FALSE(getting.get());
    EXPECT_TRUE(fs::is_fifo(f.key_file()));
}

TEST(TokenKey, StoreErrorLeavesTheKeyAloneAndFailsOnlyThatOperation) {
    KeyFixture f;
    f.script->status = Status::Found;
    f.script->stored.assign(32, 0x42);
    std::string sealed;
    {
        auto k = f.make();
        sealed = *k.seal_text("session-token");
    }
    // The store is locked now: nothing is made new, nothing is written, sealing fails.
    f.script->status = Status::Error;
    auto k = f.make();
    EXPECT_FALSE(k.get());
    EXPECT_FALSE(k.seal_text("x"));
    EXPECT_FALSE(k.open_text(sealed));
    EXPECT_FALSE(k.missing_for_good());
    EXPECT_EQ(f.script->writes, 0);
    EXPECT_EQ(f.script->stored, std::vector<std::uint8_t>(32, 0x42));
    EXPECT_FALSE(fs::exists(f.key_file()));
    // Unlocked again: the same instance asks once more and the old values open.
    f.script->status = Status::Found;
    EXPECT_EQ(k.open_text(sealed), "session-token");
}

TEST(TokenKey, AStoreThatDoesNotAnswerCostsOneShortWaitAndSettlesLater) {
    KeyFixture f;
    f.script->hold();
    lib::TokenKey k(
        std::make_unique<FakeKeyStore>(f.script), [d = f.home.data()] { return d; },
        std::chrono::milliseconds(50));
    EXPECT_FALSE(k.get());
    // The lock is not held across the store's call, and the lookup that runs is not doubled.
    EXPECT_FALSE(k.missing_for_good());
    std::thread other([&] { EXPECT_FALSE(k.seal_text("x")); });
    other.join();
    EXPECT_FALSE(k.get());
    {
        std::lock_guard l(f.script->mu);
        EXPECT_EQ(f.script->waiting, 1);
    }
    // Answered at last: the key the lookup made holds for the process.
    f.script->release();
    std::optional<lib::Key> key;
    ASSERT_TRUE(eventually([&] { return (key = k.get()).has_value(); }));
    EXPECT_EQ(f.script->reads, 1);
    EXPECT_EQ(f.script->stored, std::vector<std::uint8_t>(key->begin(), key->end()));
}

TEST(TokenKey, UnusableFolderMeansNoKeyForTheProcess) {
    TempHome home;
    std::ofstream(home.root() / "file") << "a file where a folder should be";
    auto script = std::make_shared<FakeKeyStore::Script>();
    script->status = Status::Unavailable;
    lib::TokenKey k(std::make_unique<FakeKeyStore>(script),
                    [d = home.root() / "file" / "Quendra"] { return d; });
    EXPECT_FALSE(k.seal(bytes_of("x")));
    EXPECT_FALSE(k.get());
    EXPECT_TRUE(k.missing_for_good());
    EXPECT_EQ(script->reads, 1);  // settled: the store is not asked again
}

TEST(Sealed, FormAndFailures) {
    KeyFixture f;
    auto k = f.make();
    auto empty = k.seal({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(k.open(*empty), lib::Bytes{});

    auto a = *k.seal(bytes_of("hello"));
    auto b = *k.seal(bytes_of("hello"));
    EXPECT_EQ(a.size(), 5u + 28u);
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(k.open(a), lib::Bytes(bytes_of("hello").begin(), bytes_of("hello").end()));

    auto tampered = a;
    tampered.back() ^= 1;
    EXPECT_FALSE(k.open(tampered));
    EXPECT_FALSE(k.open(std::span(empty->data(), 27)));

    // Another key cannot open it.
    KeyFixture other;
    EXPECT_FALSE(other.make().open(a));
}

TEST(Sealed, Base64IsCanonicalAndPadded) {
    EXPECT_EQ(lib::base64_encode(bytes_of("")), "");
    EXPECT_EQ(lib::base64_encode(bytes_of("f")), "Zg==");
    EXPECT_EQ(lib::base64_encode(bytes_of("fo")), "Zm8=");
    EXPECT_EQ(lib::base64_encode(bytes_of("foo")), "Zm9v");
    EXPECT_EQ(lib::base64_encode(bytes_of("\xfb\xff")), "+/8=");
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    for (const auto& c : std::vector<Case>{{"Zg==", "f"},
                                           {"Zm8=", "fo"},
                                           {"Zm9v", "foo"},
                                           {"", ""},
                                           {"Zg", std::nullopt},
                                           {"Zg=", std::nullopt},
                                           {"Zh==", std::nullopt},  // leftover bits
                                           {"Zm9v====", std::nullopt},
                                           {"Zm=v", std::nullopt},
                                           {"Zm9v\n", std::nullopt},
                                           {"-_8=", std::nullopt}}) {
        auto got = lib::base64_decode(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
        }
    }
}

TEST(Sealed, OpenTextRefusesNonUtf8Plaintext) {
    KeyFixture f;
    auto k = f.make();
    auto sealed = k.seal(bytes_of("\xff\xfe"));
    EXPECT_FALSE(k.open_text(lib::base64_encode(*sealed)));
}

}  // namespace
}  // namespace quendra::test
