#include "MorvaneCore/MDM/MDMMessages.h"

namespace morvane {

MDMProtocolError MDMProtocolError::malformed(std::string message) {
    const std::string description = "malformed MDM message: " + message;
    return {Kind::malformed, std::move(message), description};
}

MDMProtocolError MDMProtocolError::unsupported(std::string message) {
    const std::string description = message;
    return {Kind::unsupported, std::move(message), description};
}

namespace {

const std::string* mdmMessageString(const MDMPlistDictionary& dictionary, const std::string& key) {
    const auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : it->second.as<std::string>();
}

std::optional<std::string> mdmMessageOptionalString(const MDMPlistDictionary& dictionary,
                                                    const std::string& key) {
    if (const auto* text = mdmMessageString(dictionary, key)) return *text;
    return std::nullopt;
}

std::string mdmMessageDeviceID(const MDMPlistDictionary& dictionary) {
    if (const auto* udid = mdmMessageString(dictionary, "UDID")) return *udid;
    if (const auto* enrollmentID = mdmMessageString(dictionary, "EnrollmentID")) return *enrollmentID;
    return {};
}

std::string mdmMessageHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

// Only an array made entirely of dictionaries counts: a partial summary would hide which of the
// guest's errors was dropped.
std::optional<std::string> mdmMessageErrorSummary(const MDMPlistDictionary& dictionary) {
    const auto it = dictionary.find("ErrorChain");
    if (it == dictionary.end()) return std::nullopt;
    const auto* chain = it->second.as<MDMPlistArray>();
    if (!chain || chain->empty()) return std::nullopt;
    for (const auto& element : *chain) {
        if (!element.as<MDMPlistDictionary>()) return std::nullopt;
    }
    std::string summary;
    bool first = true;
    for (const auto& element : *chain) {
        const auto& entry = *element.as<MDMPlistDictionary>();
        const std::string* text = mdmMessageString(entry, "USEnglishDescription");
        if (!text) text = mdmMessageString(entry, "LocalizedDescription");
        if (!text) continue;
        if (!first) summary += "; ";
        summary += *text;
        first = false;
    }
    return summary;
}

} // namespace

const std::string& MDMCheckInMessage::udid() const {
    return std::visit([](const auto& message) -> const std::string& { return message.udid; }, kind);
}

MDMCheckInMessage MDMCheckInMessage::parse(const std::vector<std::uint8_t>& body) {
    const auto dictionary = MDMPlist::parse(body);
    const auto* type = mdmMessageString(dictionary, "MessageType");
    if (!type) throw MDMProtocolError::malformed("check-in body has no MessageType");
    std::string udid = mdmMessageDeviceID(dictionary);
    if (*type == "Authenticate")
        return {Authenticate{std::move(udid), mdmMessageOptionalString(dictionary, "Topic")}};
    if (*type == "TokenUpdate") {
        std::optional<std::string> tokenHex;
        if (const auto it = dictionary.find("Token"); it != dictionary.end()) {
            if (const auto* token = it->second.as<MDMPlistData>()) tokenHex = mdmMessageHex(token->bytes);
        }
        return {TokenUpdate{std::move(udid), mdmMessageOptionalString(dictionary, "PushMagic"),
                            std::move(tokenHex)}};
    }
    if (*type == "CheckOut") return {CheckOut{std::move(udid)}};
    return {Other{*type, std::move(udid)}};
}

MDMCommandStatusReport MDMCommandStatusReport::parse(const std::vector<std::uint8_t>& body) {
    const auto dictionary = MDMPlist::parse(body);
    const auto* status = mdmMessageString(dictionary, "Status");
    if (!status) throw MDMProtocolError::malformed("command report has no Status");
    MDMCommandStatusReport report;
    report.status = *status;
    report.udid = mdmMessageDeviceID(dictionary);
    report.errorSummary = mdmMessageErrorSummary(dictionary);
    report.commandUUID = mdmMessageOptionalString(dictionary, "CommandUUID");
    return report;
}

MDMPlistObject PlistValue::plistObject() const {
    struct Visitor {
        MDMPlistObject operator()(const std::string& text) const { return MDMPlistObject(text); }
        MDMPlistObject operator()(const std::vector<std::uint8_t>& bytes) const {
            return MDMPlistObject(MDMPlistData{bytes});
        }
        MDMPlistObject operator()(bool flag) const { return MDMPlistObject(flag); }
        MDMPlistObject operator()(std::int64_t number) const { return MDMPlistObject(number); }
    };
    return std::visit(Visitor{}, value);
}

MDMCommand MDMCommand::installProfile(std::vector<std::uint8_t> profile, std::string uuid) {
    return {std::move(uuid), "InstallProfile", {{"Payload", PlistValue::data(std::move(profile))}}};
}

MDMCommand MDMCommand::removeProfile(std::string identifier, std::string uuid) {
    return {std::move(uuid), "RemoveProfile", {{"Identifier", PlistValue::string(std::move(identifier))}}};
}

std::vector<std::uint8_t> MDMCommand::plist() const {
    MDMPlistDictionary command;
    command.insert_or_assign("RequestType", MDMPlistObject(requestType));
    for (const auto& [key, value] : fields)
        command.insert_or_assign(key, value.plistObject());
    MDMPlistDictionary outer;
    outer.emplace("CommandUUID", MDMPlistObject(uuid));
    outer.emplace("Command", MDMPlistObject(std::move(command)));
    return MDMPlist::serialize(outer);
}

} // namespace morvane
