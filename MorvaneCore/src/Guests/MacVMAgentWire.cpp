/*
 * Turns requests into JSON lines and reply lines back into checked values. MacVMAgentClient sends
 * what requestLineRaw builds, then passes each awaited reply through parseReply and
 * successfulReply, so its callers see only objects that report success.
 */
#include "MorvaneCore/Guests/MacVMAgentWire.h"

#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMAgentWire {

namespace {

// How much of a malformed reply the error quotes.
constexpr std::size_t agentWireQuotedBytes = 200;

} // namespace

std::string requestLineRaw(const JSONObject& fields) {
    std::string line;
    // Fields that can't be written out are replaced by an empty object, so the line is still valid
    // JSON.
    if (!JSONValue(fields).appendCanonical(line)) line = "{}";
    line.push_back('\n');
    return line;
}

JSONValue parseReply(std::string_view line) {
    try {
        JSONValue reply = JSONValue::parse(line);
        if (reply.objectValue()) return reply;
    } catch (const JSONError&) {
        // Reported below with the line itself, which says more than the parser's position.
    }
    // The cut at a byte count can split a character, hence the UTF-8 repair.
    throw MacVMAgentError::protocolError("malformed agent reply: " +
                                         text::repairedUTF8(line.substr(0, agentWireQuotedBytes)));
}

JSONValue successfulReply(JSONValue reply) {
    const JSONValue* ok = reply["ok"];
    // Success needs the boolean true; a missing "ok" or one of another type counts as failure.
    if (ok && ok->boolValue() == true) return reply;
    const JSONValue* error = reply["error"];
    const std::string* text = error ? error->stringValue() : nullptr;
    throw MacVMAgentError::agentError(text ? *text
                                           : std::string("the agent reported an unspecified failure"));
}

namespace ShellEvents {

// Never reports bad input: undecodable text gives an empty list, and broken lines are left out.
std::vector<JSONValue> decodeBatches(std::string_view base64) {
    std::vector<JSONValue> values;
    if (base64.empty()) return values;
    const auto bytes = base64::decode(base64);
    if (!bytes || bytes->empty()) return values;
    const std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view entry = all.substr(start, end - start);
        // Steps over the newline; after the last entry it passes the end and stops the loop.
        start = end + 1;
        if (entry.empty()) continue;
        try {
            values.push_back(JSONValue::parse(entry));
        } catch (const JSONError&) {
            // A torn or foreign line in the spool; the lines around it still count.
            continue;
        }
    }
    return values;
}

} // namespace ShellEvents

} // namespace morvane::MacVMAgentWire
