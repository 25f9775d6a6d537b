// The token key in a real Secret Service: these run inside a private session bus with an
// unlocked gnome-keyring (run_with_keyring.sh), a locked one (run_with_locked_keyring.sh) or a
// stand-in that never answers, and look at the item with secret-tool.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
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

// A Secret Service on the bus that takes every call and never answers: the name is owned by a
// connection of our own whose filter swallows the method calls.
class SilentService {
  public:
    SilentService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (!conn_) {
            g_clear_error(&error);
            return;
        }
        g_dbus_connection_add_filter(conn_, &SilentService::swallow, this, nullptr);
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (r) {
            guint32 reply = 0;
            g_variant_get(r, "(u)", &reply);
            owned_ = reply == 1;  // the primary owner
            g_variant_unref(r);
        }
        g_clear_error(&error);
    }
    // Left open: libsecret's pending call would otherwise get an answer ("name lost").
    bool owned() const { return owned_; }
    int swallowed() const { return swallowed_.load(); }

  private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* m, gboolean incoming,
                                 gpointer self) {
        if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            ++static_cast<SilentService*>(self)->swallowed_;
            g_object_unref(m);
            return nullptr;
        }
        return m;
    }
    GDBusConnection* conn_ = nullptr;
    bool owned_ = false;
    std::atomic<int> swallowed_ = 0;
};

// Under a private bus: the store never answers, yet a save on the calling thread ends after the
// short wait with the keyring's failure and leaves the file alone.
TEST(SilentSecretService, SaveDoesNotWaitForAStoreThatNeverAnswers) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under a private bus";
    static SilentService service;  // outlives the lookup still waiting at the end
    ASSERT_TRUE(service.owned());
    TempHome home;
    lib::TokenKey key(
        platform::secret_service_key_store(), [d = home.data()] { return d; },
        std::chrono::milliseconds(200));
    store::ConfigStore config(home.data() / "client.json", key);
    store::ClientConfig c;
    store::SavedServer server;
    server.id = "a";
    server.address = "x";
    server.token = "session-token";
    c.servers.push_back(server);
    for (int i = 0; i < 2; ++i) {
        auto saved = config.save(c);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), store::kKeyUnavailable);
    }
    // The store got the call and has not answered it: the save did not wait for it.
    EXPECT_TRUE(eventually([] { return service.swallowed() >= 1; }));
    EXPECT_FALSE(fs::exists(home.data()));
}

}  // namespace
}  // namespace quendra::test
