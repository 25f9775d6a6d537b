// The token key in a real Secret Service: these run inside a private session bus with an
// unlocked gnome-keyring (run_with_keyring.sh), and look at the item with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/sealed.hpp"
#include "shell_test_util.hpp"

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

}  // namespace
}  // namespace quendra::test
