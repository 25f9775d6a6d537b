// The token key in a real Secret Service: these run inside a private session bus with an
// unlocked gnome-keyring (run_with_keyring.sh), and look at the item with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/sealed.hpp"
#include "shell_test_util.hpp"
#include "store/config_store.hpp"
#include "store/secrets.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(SecretService, KeyItemIsCreatedWith32BytesAndFoundAgain) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under the wrapper";
    TempHome home;
    run("secret-tool clear service Quendra account token-key");
    std::optional<lib::Key> first;
    std::string sealed;
    {
        lib::TokenKey k(platform::secret_service_key_store(), [d = home.data()] { return d; });
        first = k.get();
        ASSERT_TRUE(first);
        sealed = *k.seal_text("token");
    }
    auto looked_up = run("secret-tool lookup service Quendra account token-key");
    ASSERT_EQ(looked_up.size(), 32u);
    EXPECT_EQ(looked_up, std::string(first->begin(), first->end()));
    EXPECT_FALSE(fs::exists(home.data() / "token.key"));

    // A later start finds the same key and opens what was sealed.
    lib::TokenKey again(platform::secret_service_key_store(), [d = home.data()] { return d; });
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again.open_text(sealed), "token");
}

TEST(SecretService, WithoutASessionBusTheKeyFileIsUsed) {
    TempHome home;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto store = platform::secret_service_key_store();
    EXPECT_EQ(store->read().status, platform::KeyRead::Status::Unavailable);
    lib::TokenKey k(std::move(store), [d = home.data()] { return d; });
    ASSERT_TRUE(k.get());
    EXPECT_EQ(fs::file_size(home.data() / "token.key"), 32u);
    EXPECT_EQ(fs::status(home.data() / "token.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Under run_with_locked_keyring.sh: the item is there but its collection stays locked.
TEST(LockedSecretService, LockedKeyIsNeitherReplacedNorLost) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under the wrapper";
    TempHome home;
    EXPECT_EQ(platform::secret_service_key_store()->read().status,
              platform::KeyRead::Status::Error);

    lib::TokenKey key(platform::secret_service_key_store(), [d = home.data()] { return d; });
    store::ConfigStore config(home.data() / "client.json", key);
    store::Secrets secrets([d = home.data()] { return d; }, key);
    store::ClientConfig c;
    store::SavedServer server;
    server.id = "a";
    server.address = "x";
    server.token = "session-token";
    c.servers.push_back(server);

    EXPECT_FALSE(key.get());
    EXPECT_FALSE(key.missing_for_good());
    auto saved = config.save(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), store::kKeyUnavailable);
    auto set = secrets.set("name", "value");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Schlüssel konnte nicht geschützt werden");
    // Nothing was written, no key file stands in for the locked key, the item is unchanged.
    EXPECT_FALSE(fs::exists(home.data()));
    EXPECT_NE(run("secret-tool search --all service Quendra account token-key 2>&1")
                  .find("Cannot get secret of a locked object"),
              std::string::npos);
}

}  // namespace
}  // namespace quendra::test
