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
        // The search sees locked items too (the plain lookup reports them as missing, which
        // would make a new key over the stored one). Unlocking may show the desktop's prompt;
        // this runs on the token key's worker thread, so the prompt may take its time.
        GHashTable* attributes = secret_attributes_build(schema(), "service", kKeyService,
                                                         "account", kKeyAccount, nullptr);
        GError* error = nullptr;
        GList* items = secret_service_search_sync(
            nullptr, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) {
            KeyRead r{
                means_unavailable(error) ? KeyRead::Status::Unavailable : KeyRead::Status::Error,
                {},
                error->message ? error->message : "unknown error"};
            g_error_free(error);
            return r;
        }
        if (!items) return {KeyRead::Status::NotFound, {}, {}};
        KeyRead r{KeyRead::Status::Error, {}, "the keyring holding the token key is locked"};
        for (GList* at = items; at; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) continue;
            SecretValue* value = secret_item_get_secret(item);
            if (!value) continue;
            gsize len = 0;
            const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &len));
            r = {KeyRead::Status::Found, std::vector<std::uint8_t>(data, data + len), {}};
            secret_value_unref(value);
            break;
        }
        g_list_free_full(items, g_object_unref);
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
