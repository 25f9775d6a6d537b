#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace quendra::platform {
namespace {

const SecretSchema* schema() {
    // DONT_MATCH_NAME: an item stored by another tool with the same attributes is found too.
    static const SecretSchema s = {"org.quendra.TokenKey",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// No bus, or no Secret Service on it: the desktop has no key store at all.
bool means_unavailable(const GError* e) {
    if (e->domain == G_DBUS_ERROR) {
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
               e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_FILE_NOT_FOUND;
    }
    return false;
}

bool has_session_bus() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return addr && *addr;
}

class SecretServiceKeyStore : public KeyStore {
  public:
    KeyRead read() override {
        // Without a bus address GLib would try to start a bus of its own; that is no key store.
        if (!has_session_bus()) return {KeyRead::Status::Unavailable, {}, "no session bus"};
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(
            schema(), nullptr, &error, "service", kKeyService, "account", kKeyAccount, nullptr);
        if (error) {
            KeyRead r{
                means_unavailable(error) ? KeyRead::Status::Unavailable : KeyRead::Status::Error,
                {},
                error->message ? error->message : "unknown error"};
            g_error_free(error);
            return r;
        }
        if (!value) return {KeyRead::Status::NotFound, {}, {}};
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        KeyRead r{KeyRead::Status::Found,
                  std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                            reinterpret_cast<const std::uint8_t*>(data) + len),
                  {}};
        secret_value_unref(value);
        return r;
    }

    bool write(std::span<const std::uint8_t> bytes, std::string& error_text) override {
        if (!has_session_bus()) {
            error_text = "no session bus";
            return false;
        }
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                             static_cast<gssize>(bytes.size()), "application/octet-stream");
        GError* error = nullptr;
        gboolean ok = secret_password_store_binary_sync(
            schema(), SECRET_COLLECTION_DEFAULT, "Quendra token key", value, nullptr, &error,
            "service", kKeyService, "account", kKeyAccount, nullptr);
        secret_value_unref(value);
        if (error) {
            error_text = error->message ? error->message : "unknown error";
            g_error_free(error);
            return false;
        }
        return ok;
    }
};

}  // namespace

std::unique_ptr<KeyStore> secret_service_key_store() {
    return std::make_unique<SecretServiceKeyStore>();
}

}  // namespace quendra::platform
