#include "platform/secret_service/secret_service.hpp"

#include <libsecret/secret.h>

#include "platform/dbus/bus.hpp"

namespace virodada::platform::secret_service {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.virodada.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// A locked collection is the one refusal a user can mend at once. libsecret
// asks the desktop to unlock it first; this is what is left when the unlock
// prompt was dismissed or could not be shown.
constexpr const char* kLocked = "the key store is locked: unlock it (or sign in to the desktop again), then try again";

Error taken(GError* error) {
    Error e(error && error->message ? std::string(error->message) : std::string("the secret service failed"));
    const bool locked = error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    // The bus's answer when nothing owns the service's name and no service
    // file could start one.
    const bool none = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    if (error) g_error_free(error);
    if (locked) return std::move(e.add_context(kLocked)).with_kind(std::string(kStaysLocked));
    if (none) return std::move(e).with_kind(std::string(kNoProvider));
    return e;
}

// Whether the item is there but stays locked. A lookup reports such an item
// as none, which would show a stored key as missing. Asked without
// unlocking, so no prompt comes up a second time.
Result<bool> item_locked(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!ss) return std::unexpected(taken(error));
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(ss, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(ss);
    if (error) return std::unexpected(taken(error));
    bool locked = false;
    for (GList* i = items; i; i = i->next) locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
    g_list_free_full(items, g_object_unref);
    return locked;
}

}  // namespace

Result<void> open() {
    // libsecret would start a session bus of its own when there is none.
    TRY(platform::dbus::session_address());
    GError* error = nullptr;
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!ss) return std::unexpected(taken(error));
    // The service's handle is made whether or not anything provides it:
    // with no owner of its name, the bus is asked to start one, and says
    // when it knows of none.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(ss));
    if (!owner) {
        GVariant* started = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(ss)), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", "org.freedesktop.secrets", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (started) g_variant_unref(started);
    }
    g_free(owner);
    g_object_unref(ss);
    if (error) return std::unexpected(taken(error));
    return {};
}

Result<bool> lookup(const Item& item, std::string& out) {
    out.clear();
    // libsecret would start a session bus of its own when there is none.
    TRY(platform::dbus::session_address());
    const std::string service(item.service), account(item.account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                              "account", account.c_str(), nullptr);
    if (error) return std::unexpected(taken(error));
    if (!password) {
        if (TRY(item_locked(service, account)))
            return std::unexpected(Error("the item is locked").add_context(kLocked).with_kind(std::string(kStaysLocked)));
        return false;
    }
    out.assign(password);
    secret_password_free(password);  // zeroes it
    return true;
}

Result<void> store(const Item& item, std::string_view password) {
    // libsecret would start a session bus of its own when there is none.
    TRY(platform::dbus::session_address());
    const std::string service(item.service), account(item.account), label(item.label);
    // libsecret wants a NUL-terminated text; the copy is zeroed by the
    // service's value type when it is freed.
    SecretValue* value = secret_value_new(password.data(), gssize(password.size()), "text/plain");
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    SecretService* ss = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    gboolean ok = FALSE;
    if (ss) {
        ok = secret_service_store_sync(ss, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       nullptr, &error);
        g_object_unref(ss);
    }
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!ok) return std::unexpected(taken(error));
    return {};
}

Result<void> clear(const Item& item) {
    // libsecret would start a session bus of its own when there is none.
    TRY(platform::dbus::session_address());
    const std::string service(item.service), account(item.account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return std::unexpected(taken(error));
    return {};
}

}  // namespace virodada::platform::secret_service
