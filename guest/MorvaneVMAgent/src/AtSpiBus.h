#pragma once

// A connection of its own to the AT-SPI bus of the guest's graphical session, spoken to with
// plain D-Bus calls: each call blocks for at most AX::messagingTimeoutMillis and runs no
// handlers while it waits, and the connection asks for no events, so nothing arrives unasked.
// One per host connection; touched by that connection's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace morvane::vmagent {

// An accessible object: the bus name of its application and its object path.
struct AtSpiObject {
    std::string bus;
    std::string path;
    bool operator==(const AtSpiObject&) const = default;
};

// How a call went: its reply, or the D-Bus error's name and message.
class AtSpiReply {
public:
    AtSpiReply() = default;
    explicit AtSpiReply(DBusMessage* message);
    AtSpiReply(std::string errorName, std::string errorMessage);

    bool ok() const { return message_ != nullptr; }
    DBusMessage* message() const { return message_.get(); }
    const std::string& errorName() const { return errorName_; }
    const std::string& errorMessage() const { return errorMessage_; }
    // The call went unanswered within the time-out.
    bool timedOut() const;
    // The object or its application is gone.
    bool objectGone() const;

private:
    std::shared_ptr<DBusMessage> message_;
    std::string errorName_;
    std::string errorMessage_;
};

class AtSpiBus {
public:
    // The session's accessibility bus, once it and its registry answer; null otherwise.
    static std::unique_ptr<AtSpiBus> connect();
    ~AtSpiBus();
    AtSpiBus(const AtSpiBus&) = delete;
    AtSpiBus& operator=(const AtSpiBus&) = delete;

    // The registry's root, whose children are the applications.
    static AtSpiObject desktop();
    bool registryAnswers();

    // One method call. `append` adds the arguments; it gets a DBusMessageIter*.
    AtSpiReply call(const AtSpiObject& object, const char* interface, const char* method,
                    void (*append)(void* iter, const void* context) = nullptr, const void* context = nullptr);
    // A property of `interface`, read through org.freedesktop.DBus.Properties.
    AtSpiReply property(const AtSpiObject& object, const char* interface, const char* name);

    // Typed helpers: nothing when the call failed (`failure` gets the reply when given) or the
    // reply was of another shape.
    std::optional<std::string> string(const AtSpiObject& object, const char* interface, const char* method,
                                      AtSpiReply* failure = nullptr);
    std::optional<std::string> stringProperty(const AtSpiObject& object, const char* interface,
                                              const char* name);
    std::optional<std::int32_t> intProperty(const AtSpiObject& object, const char* interface,
                                            const char* name);
    std::optional<double> doubleProperty(const AtSpiObject& object, const char* interface, const char* name);
    // The object's states as a set of bits (bit n for state n), nothing when unreadable.
    std::optional<std::uint64_t> states(const AtSpiObject& object, AtSpiReply* failure = nullptr);
    std::optional<std::uint32_t> role(const AtSpiObject& object, AtSpiReply* failure = nullptr);
    std::vector<std::string> interfaces(const AtSpiObject& object);
    std::optional<std::vector<AtSpiObject>> children(const AtSpiObject& object);
    std::optional<AtSpiObject> childAt(const AtSpiObject& object, std::int32_t index);
    // The process of an application's bus name.
    std::optional<std::int64_t> processOf(const std::string& busName);

    // Decoding helpers for replies.
    static std::optional<AtSpiObject> objectOf(DBusMessage* reply);
    static std::optional<bool> boolOf(DBusMessage* reply);

private:
    explicit AtSpiBus(DBusConnection* connection) : connection_(connection) {}
    // Drops whatever arrived unasked (the bus's own greeting).
    void discardIncoming();

    DBusConnection* connection_;
};

// What "ping" reports for accessibility: whether the bus and its registry answer now.
bool atSpiReachable();

} // namespace morvane::vmagent
