#include "MorvaneCore/Credentials/SecretServiceKeychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

template <typename T, void (*Free)(T*)> struct GFree {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
void unrefObject(GObject* object) {
    g_object_unref(object);
}
void unrefValue(SecretValue* value) {
    secret_value_unref(value);
}
template <typename T> struct ObjectFree {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T> using Object = std::unique_ptr<T, ObjectFree<T>>;
using Error = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using HashTable = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, GFree<SecretValue, unrefValue>>;
using Variant = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
using MainContext = std::unique_ptr<GMainContext, GFree<GMainContext, g_main_context_unref>>;

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, reinterpret_cast<GDestroyNotify>(unrefObject)); }
};

// DONT_MATCH_NAME: searches leave out "xdg:schema", so items that `secret-tool store` files
// under its generic schema are found by their service and account just like our own.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = SecretServiceKeychain::schemaName;
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {SecretServiceKeychain::serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {SecretServiceKeychain::accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

std::map<std::string, std::string> attributesOf(const KeychainQuery& query) {
    std::map<std::string, std::string> attributes;
    if (query.service) attributes[SecretServiceKeychain::serviceAttribute] = *query.service;
    if (query.account) attributes[SecretServiceKeychain::accountAttribute] = *query.account;
    return attributes;
}

// Borrows the map's texts; the map outlives the table.
HashTable hashTable(const std::map<std::string, std::string>& attributes) {
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// The Secret Service matches any item that has at least the attributes asked for, but an item
// here is named by exactly its service and account, as in the file store: {service} alone must
// not find {service, account}. Namespaced attributes ("xdg:schema") are the service's own.
bool sameItem(SecretItem* item, const std::map<std::string, std::string>& attributes) {
    const HashTable table(secret_item_get_attributes(item));
    std::map<std::string, std::string> found;
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, table.get());
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        const std::string_view name(static_cast<const char*>(key));
        if (name.find(':') != std::string_view::npos) continue;
        found.emplace(name, static_cast<const char*>(value));
    }
    return found == attributes;
}

std::string describe(const GError* error) {
    return error && error->message ? error->message : "unknown error";
}

struct Collection {
    Object<SecretCollection> collection;
    KeychainStatus status = keychainSuccess;
};

// The default collection, unlocked, or why not. Never asks to unlock or create one: that would
// show a dialog (or, without a prompter, fail only after trying).
Collection defaultCollection(SecretService* service, std::string_view operation) {
    if (!service) return {nullptr, keychainNotAvailable};
    GError* rawError = nullptr;
    Object<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &rawError));
    const Error error(rawError);
    if (error) {
        logError(LogCategory::keychain,
                 std::string(operation) + ": no default collection: " + describe(error.get()));
        return {nullptr, keychainNotAvailable};
    }
    if (!collection) return {nullptr, keychainItemNotFound};
    if (secret_collection_get_locked(collection.get())) {
        logError(LogCategory::keychain, std::string(operation) + ": the default collection is locked");
        return {nullptr, keychainNotAvailable};
    }
    return {std::move(collection), keychainSuccess};
}

bool findItems(SecretCollection* collection, const std::map<std::string, std::string>& attributes,
               bool loadSecrets, ItemList& items, std::string_view operation) {
    const HashTable table = hashTable(attributes);
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* rawError = nullptr;
    items.list = secret_collection_search_sync(collection, schema(), table.get(), flags, nullptr, &rawError);
    const Error error(rawError);
    if (!error) return true;
    logError(LogCategory::keychain, std::string(operation) + ": the search failed: " + describe(error.get()));
    return false;
}

SecretItem* firstSameItem(const ItemList& items, const std::map<std::string, std::string>& attributes) {
    for (GList* entry = items.list; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (sameItem(item, attributes)) return item;
    }
    return nullptr;
}

Value secretValue(const std::vector<std::uint8_t>& bytes) {
    const auto* data = reinterpret_cast<const gchar*>(bytes.data());
    const auto size = static_cast<gssize>(bytes.size());
    // Text is marked as text, as `secret-tool store` does; anything else as bytes.
    const char* contentType =
        g_utf8_validate_len(data, bytes.size(), nullptr) ? "text/plain" : "application/octet-stream";
    return Value(secret_value_new(data, size, contentType));
}

std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    // Where a systemd user session puts its bus; nothing is launched to find one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return {};
    return "unix:path=" + path;
}

struct PendingConnection {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
};

void connectionMade(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingConnection*>(data);
    pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
    pending->done = true;
}

gboolean cancelOnTimeout(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

// A connection of its own, never the process's shared one: the probe must not leave a
// connection behind on a bus that may go away, and must be bounded even while connecting.
Object<GDBusConnection> connectWithin(const std::string& address, std::chrono::milliseconds timeout) {
    const MainContext context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    const Object<GCancellable> cancellable(g_cancellable_new());
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(timeout.count(), 0)));
    g_source_set_callback(timer, cancelOnTimeout, cancellable.get(), nullptr);
    g_source_attach(timer, context.get());
    PendingConnection pending;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, cancellable.get(), connectionMade,
                                      &pending);
    while (!pending.done)
        g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context.get());
    const Error error(pending.error);
    if (error) logInfo(LogCategory::keychain, "The session bus did not answer: " + describe(error.get()));
    return Object<GDBusConnection>(pending.connection);
}

// libsecret's one service of the process: opened on first use, kept after.
Object<SecretService> sharedService(std::string_view operation) {
    GError* rawError = nullptr;
    Object<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &rawError));
    const Error error(rawError);
    if (!service) {
        logError(LogCategory::keychain,
                 std::string(operation) + ": the Secret Service did not answer: " + describe(error.get()));
        return nullptr;
    }
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    // GLib ends the whole process when its shared session connection closes; here the end of
    // the session bus only makes the keychain unavailable.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    if (g_dbus_connection_is_closed(connection)) {
        logError(LogCategory::keychain, std::string(operation) + ": the session bus has gone away");
        // The next call opens the service afresh, once nothing holds the closed connection.
        secret_service_disconnect();
        return nullptr;
    }
    return service;
}

// Keeps a search and the add that follows it together, so that two writers of one item cannot
// both find nothing and add it twice.
std::mutex& itemMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool SecretServiceKeychain::probe(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string address = sessionBusAddress();
    if (address.empty()) {
        logInfo(LogCategory::keychain, "No session bus to look for the Secret Service on");
        return false;
    }
    const Object<GDBusConnection> connection = connectWithin(address, timeout);
    if (!connection) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    GError* rawError = nullptr;
    // ReadAlias only reads: unlike opening the service through libsecret, it creates no
    // collection and shows no prompt, even where the bus starts the daemon for it.
    const Variant reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(std::max<std::int64_t>(left.count(), 1)), nullptr,
        &rawError));
    const Error error(rawError);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply) {
        logInfo(LogCategory::keychain, "The Secret Service did not answer: " + describe(error.get()));
        return false;
    }
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    if (std::string_view(path) == "/") {
        logInfo(LogCategory::keychain, "The Secret Service has no default collection");
        return false;
    }
    return true;
}

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::create() {
    return std::make_shared<SecretServiceKeychain>();
}

KeychainRead SecretServiceKeychain::read(const KeychainQuery& query) {
    const std::lock_guard lock(itemMutex());
    const Object<SecretService> service = sharedService("Reading a secret");
    const Collection found = defaultCollection(service.get(), "Reading a secret");
    // No default collection holds no item; a locked one, or a service that did not answer,
    // may hold it.
    if (found.status == keychainItemNotFound) return KeychainRead::absent();
    if (!found.collection) return KeychainRead::unreadable();
    const auto attributes = attributesOf(query);
    ItemList items;
    if (!findItems(found.collection.get(), attributes, true, items, "Reading a secret"))
        return KeychainRead::unreadable();
    SecretItem* item = firstSameItem(items, attributes);
    if (!item) return KeychainRead::absent();
    const Value value(secret_item_get_secret(item));
    if (!value) {
        logError(LogCategory::keychain,
                 "Reading a secret: the Secret Service gave the item without its secret");
        return KeychainRead::unreadable();
    }
    gsize size = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &size));
    return KeychainRead::found(std::vector<std::uint8_t>(data, data + size));
}

KeychainStatus SecretServiceKeychain::set(const KeychainQuery& query, const std::string& label) {
    if (!query.valueData) return keychainParamError;
    const std::lock_guard lock(itemMutex());
    const Object<SecretService> service = sharedService("Storing a secret");
    const Collection found = defaultCollection(service.get(), "Storing a secret");
    if (found.status == keychainItemNotFound)
        logError(LogCategory::keychain, "Storing a secret: the Secret Service has no default collection");
    if (!found.collection) return keychainNotAvailable;
    const auto attributes = attributesOf(query);
    ItemList items;
    if (!findItems(found.collection.get(), attributes, false, items, "Storing a secret"))
        return keychainNotAvailable;
    const Value value = secretValue(*query.valueData);
    GError* rawError = nullptr;
    // An existing item keeps its label and attributes; only its secret changes.
    if (SecretItem* item = firstSameItem(items, attributes)) {
        secret_item_set_secret_sync(item, value.get(), nullptr, &rawError);
    } else {
        const HashTable table = hashTable(attributes);
        const Object<SecretItem> created(
            secret_item_create_sync(found.collection.get(), schema(), table.get(), label.c_str(), value.get(),
                                    SECRET_ITEM_CREATE_NONE, nullptr, &rawError));
    }
    const Error error(rawError);
    if (!error) return keychainSuccess;
    logError(LogCategory::keychain,
             "Could not store a secret in the Secret Service: " + describe(error.get()));
    return keychainNotAvailable;
}

KeychainStatus SecretServiceKeychain::remove(const KeychainQuery& query) {
    const std::lock_guard lock(itemMutex());
    const Object<SecretService> service = sharedService("Removing a secret");
    const Collection found = defaultCollection(service.get(), "Removing a secret");
    if (found.status == keychainItemNotFound) return keychainSuccess;
    if (!found.collection) return found.status;
    const auto attributes = attributesOf(query);
    ItemList items;
    if (!findItems(found.collection.get(), attributes, false, items, "Removing a secret"))
        return keychainNotAvailable;
    for (GList* entry = items.list; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (!sameItem(item, attributes)) continue;
        GError* rawError = nullptr;
        secret_item_delete_sync(item, nullptr, &rawError);
        const Error error(rawError);
        if (error) {
            logError(LogCategory::keychain,
                     "Could not remove a secret from the Secret Service: " + describe(error.get()));
            return keychainNotAvailable;
        }
    }
    return keychainSuccess;
}

} // namespace morvane
