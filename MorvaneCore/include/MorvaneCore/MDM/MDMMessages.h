#pragma once

// The vocabulary of the MDM check-in and command protocol: what a guest's MDM client sends to the
// check-in and command endpoints, and the commands the server hands back. Plain values; the
// parsers and `plist()` are pure and safe on any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/MDM/MDMPlist.h"

namespace morvane {

// A message of the protocol that could not be understood.
class MDMProtocolError : public std::runtime_error {
public:
    enum class Kind {
        malformed,   // "malformed MDM message: " + the message
        unsupported, // the message itself
    };
    static MDMProtocolError malformed(std::string message);
    static MDMProtocolError unsupported(std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    MDMProtocolError(Kind kind, std::string message, const std::string& description)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// One check-in message; every kind names the device (its UDID, else its EnrollmentID, else "").
struct MDMCheckInMessage {
    struct Authenticate {
        std::string udid;
        std::optional<std::string> topic;
        bool operator==(const Authenticate&) const = default;
    };
    struct TokenUpdate {
        std::string udid;
        std::optional<std::string> pushMagic;
        // The push token as lower-case hexadecimal.
        std::optional<std::string> tokenHex;
        bool operator==(const TokenUpdate&) const = default;
    };
    struct CheckOut {
        std::string udid;
        bool operator==(const CheckOut&) const = default;
    };
    // Any other "MessageType", as sent.
    struct Other {
        std::string type;
        std::string udid;
        bool operator==(const Other&) const = default;
    };

    std::variant<Authenticate, TokenUpdate, CheckOut, Other> kind;

    const std::string& udid() const;
    bool operator==(const MDMCheckInMessage&) const = default;

    // Throws what MDMPlist::parse throws, and MDMProtocolError::malformed "check-in body has no
    // MessageType".
    static MDMCheckInMessage parse(const std::vector<std::uint8_t>& body);
};

// One body of the command endpoint: the guest's result for the last command, or its idle poll.
struct MDMCommandStatusReport {
    // "Idle", "Acknowledged", "Error", "CommandFormatError" or whatever else the guest sends.
    std::string status;
    std::optional<std::string> commandUUID;
    std::string udid;
    // The guest's error descriptions joined with "; "; absent without a usable "ErrorChain".
    std::optional<std::string> errorSummary;

    bool isIdle() const { return status == "Idle"; }
    bool isTerminal() const { return status == "Acknowledged" || status == "Error"; }
    // The error summary takes no part.
    bool operator==(const MDMCommandStatusReport& other) const {
        return status == other.status && commandUUID == other.commandUUID && udid == other.udid;
    }

    // Throws what MDMPlist::parse throws, and MDMProtocolError::malformed "command report has no
    // Status".
    static MDMCommandStatusReport parse(const std::vector<std::uint8_t>& body);
};

// One value of a command's field.
struct PlistValue {
    std::variant<std::string, std::vector<std::uint8_t>, bool, std::int64_t> value;
    static PlistValue string(std::string text) { return {std::move(text)}; }
    static PlistValue data(std::vector<std::uint8_t> bytes) { return {std::move(bytes)}; }
    static PlistValue boolean(bool flag) { return {flag}; }
    static PlistValue integer(std::int64_t number) { return {number}; }
    MDMPlistObject plistObject() const;
    bool operator==(const PlistValue&) const = default;
};

// One command for the guest.
struct MDMCommand {
    std::string uuid;
    std::string requestType;
    // The other entries of the command dictionary, in order; a later key replaces an earlier one.
    std::vector<std::pair<std::string, PlistValue>> fields;

    // The fields take no part.
    bool operator==(const MDMCommand& other) const {
        return uuid == other.uuid && requestType == other.requestType;
    }

    static MDMCommand installProfile(std::vector<std::uint8_t> profile, std::string uuid);
    static MDMCommand removeProfile(std::string identifier, std::string uuid);
    // {"CommandUUID": uuid, "Command": {"RequestType": requestType, fields...}} as an XML
    // property list; throws MDMPlistError::serialization as MDMPlist::serialize does.
    std::vector<std::uint8_t> plist() const;
};

} // namespace morvane
