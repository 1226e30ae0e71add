#include "AtSpiBus.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "VMAgentCore/AXTree.h"

namespace morvane::vmagent {

namespace {

constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* nullPath = "/org/a11y/atspi/null";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

DBusConnection* openPrivate(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_error_free(&error);
    if (connection) dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

void closePrivate(DBusConnection* connection) {
    if (!connection) return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

AtSpiReply blockingCall(DBusConnection* connection, DBusMessage* message) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, message, AX::messagingTimeoutMillis, &error);
    dbus_message_unref(message);
    if (reply) {
        dbus_error_free(&error);
        return AtSpiReply(reply);
    }
    AtSpiReply failed(error.name ? error.name : DBUS_ERROR_FAILED, error.message ? error.message : "");
    dbus_error_free(&error);
    return failed;
}

// Where the session's accessibility bus listens: as the environment says, else as the bus
// launcher on the session bus says. Never starts a session bus of its own.
std::optional<std::string> accessibilityBusAddress() {
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) return std::string(given);
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) return std::nullopt;
    DBusConnection* connection = openPrivate(session);
    if (!connection) return std::nullopt;
    std::optional<std::string> address;
    if (DBusMessage* message =
            dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
        const AtSpiReply reply = blockingCall(connection, message);
        const char* text = nullptr;
        if (reply.ok() &&
            dbus_message_get_args(reply.message(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
            text && *text)
            address = text;
    }
    closePrivate(connection);
    return address;
}

// The single value of a reply, or of the variant a property read gives.
bool firstValue(DBusMessage* reply, DBusMessageIter& value) {
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply, &top)) return false;
    if (dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &value);
        return true;
    }
    value = top;
    return true;
}

std::optional<std::string> stringOf(DBusMessage* reply) {
    DBusMessageIter value;
    if (!reply || !firstValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    return std::string(text ? text : "");
}

std::optional<AtSpiObject> objectAt(DBusMessageIter& iter) {
    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&iter, &fields);
    const char* bus = nullptr;
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) return std::nullopt;
    dbus_message_iter_get_basic(&fields, &bus);
    if (!dbus_message_iter_next(&fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return std::nullopt;
    dbus_message_iter_get_basic(&fields, &path);
    if (!bus || !path || !*bus || std::strcmp(path, nullPath) == 0) return std::nullopt;
    return AtSpiObject{bus, path};
}

} // namespace

AtSpiReply::AtSpiReply(DBusMessage* message)
    : message_(message, [](DBusMessage* m) { dbus_message_unref(m); }) {}
AtSpiReply::AtSpiReply(std::string errorName, std::string errorMessage)
    : errorName_(std::move(errorName)), errorMessage_(std::move(errorMessage)) {}

bool AtSpiReply::timedOut() const {
    return !ok() && (errorName_ == DBUS_ERROR_NO_REPLY || errorName_ == DBUS_ERROR_TIMEOUT ||
                     errorName_ == DBUS_ERROR_TIMED_OUT);
}

bool AtSpiReply::objectGone() const {
    return !ok() && (errorName_ == DBUS_ERROR_SERVICE_UNKNOWN || errorName_ == DBUS_ERROR_NAME_HAS_NO_OWNER ||
                     errorName_ == DBUS_ERROR_UNKNOWN_OBJECT || errorName_ == DBUS_ERROR_DISCONNECTED);
}

std::unique_ptr<AtSpiBus> AtSpiBus::connect() {
    const std::optional<std::string> address = accessibilityBusAddress();
    if (!address) return nullptr;
    DBusConnection* connection = openPrivate(address->c_str());
    if (!connection) return nullptr;
    std::unique_ptr<AtSpiBus> bus(new AtSpiBus(connection));
    if (!bus->registryAnswers()) return nullptr;
    return bus;
}

AtSpiBus::~AtSpiBus() {
    closePrivate(connection_);
}

AtSpiObject AtSpiBus::desktop() {
    return {registryName, rootPath};
}

bool AtSpiBus::registryAnswers() {
    return call(desktop(), "org.freedesktop.DBus.Peer", "Ping").ok();
}

void AtSpiBus::discardIncoming() {
    while (DBusMessage* message = dbus_connection_pop_message(connection_))
        dbus_message_unref(message);
}

AtSpiReply AtSpiBus::call(const AtSpiObject& object, const char* interface, const char* method,
                          void (*append)(void* iter, const void* context), const void* context) {
    if (!dbus_validate_bus_name(object.bus.c_str(), nullptr) ||
        !dbus_validate_path(object.path.c_str(), nullptr))
        return AtSpiReply(DBUS_ERROR_UNKNOWN_OBJECT, "not an accessible object");
    DBusMessage* message =
        dbus_message_new_method_call(object.bus.c_str(), object.path.c_str(), interface, method);
    if (!message) return AtSpiReply(DBUS_ERROR_NO_MEMORY, "");
    if (append) {
        DBusMessageIter iter;
        dbus_message_iter_init_append(message, &iter);
        append(&iter, context);
    }
    AtSpiReply reply = blockingCall(connection_, message);
    discardIncoming();
    if (reply.ok() && dbus_message_get_type(reply.message()) == DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = dbus_message_get_error_name(reply.message());
        return AtSpiReply(name ? name : DBUS_ERROR_FAILED, stringOf(reply.message()).value_or(""));
    }
    return reply;
}

AtSpiReply AtSpiBus::property(const AtSpiObject& object, const char* interface, const char* name) {
    struct Names {
        const char* interface;
        const char* name;
    } names{interface, name};
    return call(
        object, DBUS_INTERFACE_PROPERTIES, "Get",
        [](void* iter, const void* context) {
            const auto* n = static_cast<const Names*>(context);
            dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_STRING,
                                           &n->interface);
            dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_STRING, &n->name);
        },
        &names);
}

std::optional<std::string> AtSpiBus::string(const AtSpiObject& object, const char* interface,
                                            const char* method, AtSpiReply* failure) {
    AtSpiReply reply = call(object, interface, method);
    if (!reply.ok()) {
        if (failure) *failure = reply;
        return std::nullopt;
    }
    return stringOf(reply.message());
}

std::optional<std::string> AtSpiBus::stringProperty(const AtSpiObject& object, const char* interface,
                                                    const char* name) {
    const AtSpiReply reply = property(object, interface, name);
    return reply.ok() ? stringOf(reply.message()) : std::nullopt;
}

std::optional<std::int32_t> AtSpiBus::intProperty(const AtSpiObject& object, const char* interface,
                                                  const char* name) {
    const AtSpiReply reply = property(object, interface, name);
    DBusMessageIter value;
    if (!reply.ok() || !firstValue(reply.message(), value) ||
        dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_INT32)
        return std::nullopt;
    dbus_int32_t number = 0;
    dbus_message_iter_get_basic(&value, &number);
    return number;
}

std::optional<double> AtSpiBus::doubleProperty(const AtSpiObject& object, const char* interface,
                                               const char* name) {
    const AtSpiReply reply = property(object, interface, name);
    DBusMessageIter value;
    if (!reply.ok() || !firstValue(reply.message(), value) ||
        dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_DOUBLE)
        return std::nullopt;
    double number = 0;
    dbus_message_iter_get_basic(&value, &number);
    return number;
}

std::optional<std::uint64_t> AtSpiBus::states(const AtSpiObject& object, AtSpiReply* failure) {
    AtSpiReply reply = call(object, accessibleInterface, "GetState");
    DBusMessageIter top, words;
    if (!reply.ok()) {
        if (failure) *failure = reply;
        return std::nullopt;
    }
    if (!dbus_message_iter_init(reply.message(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    dbus_message_iter_recurse(&top, &words);
    std::uint64_t bits = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t value = 0;
        dbus_message_iter_get_basic(&words, &value);
        bits |= std::uint64_t(value) << (32 * word);
        dbus_message_iter_next(&words);
    }
    return bits;
}

std::optional<std::uint32_t> AtSpiBus::role(const AtSpiObject& object, AtSpiReply* failure) {
    AtSpiReply reply = call(object, accessibleInterface, "GetRole");
    if (!reply.ok()) {
        if (failure) *failure = reply;
        return std::nullopt;
    }
    dbus_uint32_t value = 0;
    if (!dbus_message_get_args(reply.message(), nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID))
        return std::nullopt;
    return value;
}

std::vector<std::string> AtSpiBus::interfaces(const AtSpiObject& object) {
    std::vector<std::string> names;
    const AtSpiReply reply = call(object, accessibleInterface, "GetInterfaces");
    DBusMessageIter top, items;
    if (!reply.ok() || !dbus_message_iter_init(reply.message(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return names;
    dbus_message_iter_recurse(&top, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&items, &name);
        names.emplace_back(name ? name : "");
        dbus_message_iter_next(&items);
    }
    return names;
}

std::optional<std::vector<AtSpiObject>> AtSpiBus::children(const AtSpiObject& object) {
    const AtSpiReply reply = call(object, accessibleInterface, "GetChildren");
    DBusMessageIter top, items;
    if (!reply.ok() || !dbus_message_iter_init(reply.message(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    std::vector<AtSpiObject> found;
    dbus_message_iter_recurse(&top, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        if (auto child = objectAt(items)) found.push_back(std::move(*child));
        dbus_message_iter_next(&items);
    }
    return found;
}

std::optional<AtSpiObject> AtSpiBus::childAt(const AtSpiObject& object, std::int32_t index) {
    const AtSpiReply reply = call(
        object, accessibleInterface, "GetChildAtIndex",
        [](void* iter, const void* context) {
            dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_INT32, context);
        },
        &index);
    return reply.ok() ? objectOf(reply.message()) : std::nullopt;
}

std::optional<std::int64_t> AtSpiBus::processOf(const std::string& busName) {
    const char* name = busName.c_str();
    const AtSpiReply reply = call(
        AtSpiObject{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
        [](void* iter, const void* context) {
            dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_STRING, context);
        },
        &name);
    dbus_uint32_t pid = 0;
    if (!reply.ok() ||
        !dbus_message_get_args(reply.message(), nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
        return std::nullopt;
    return pid;
}

std::optional<AtSpiObject> AtSpiBus::objectOf(DBusMessage* reply) {
    DBusMessageIter value;
    if (!reply || !firstValue(reply, value)) return std::nullopt;
    return objectAt(value);
}

std::optional<bool> AtSpiBus::boolOf(DBusMessage* reply) {
    DBusMessageIter value;
    if (!reply || !firstValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
        return std::nullopt;
    dbus_bool_t flag = FALSE;
    dbus_message_iter_get_basic(&value, &flag);
    return flag != FALSE;
}

bool atSpiReachable() {
    return AtSpiBus::connect() != nullptr;
}

} // namespace morvane::vmagent
