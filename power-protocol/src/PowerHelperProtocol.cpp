/*
 * Turns requests and replies into JSON lines and back, and cuts incoming bytes into such lines.
 * Received bytes go through LineReader::append, then nextLine until it gives nothing, and each
 * line goes to a decoder. Both halves enforce the same length bound and report a breach as
 * WireError.
 */
#include "MorvanePowerProtocol/PowerHelperProtocol.h"

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::MorvanePowerHelperProtocol {

namespace {

JSONValue parseLine(std::string_view line) {
    // Checked before parsing, so an overlong line costs no parsing work.
    if (line.size() > maxLineBytes) throw WireError("The power helper message is longer than 4096 bytes");
    try {
        return JSONValue::parse(line);
    } catch (const JSONError& error) {
        // Callers of the decoders then have one exception type to catch for a broken peer.
        throw WireError(std::string("The power helper message is not JSON: ") + error.what());
    }
}

// The reference points into `message`, which must outlive it.
const JSONValue& member(const JSONValue& message, std::string_view key) {
    if (!message.objectValue()) throw WireError("The power helper message is not a JSON object");
    const JSONValue* value = message[key];
    if (!value) throw WireError("The power helper message has no \"" + std::string(key) + "\"");
    return *value;
}

RemoteError decodeError(const JSONValue& error) {
    const std::string* domain = member(error, "domain").stringValue();
    const std::optional<std::int64_t> code = member(error, "code").intValue();
    const std::string* description = member(error, "description").stringValue();
    // A code such as "1" or 1.5 gives no whole number and is refused, not converted.
    if (!domain || !code || !description)
        throw WireError("The power helper message's error needs a text domain, a whole-number code and a "
                        "text description");
    return {*domain, *code, *description};
}

// The "\n" can end the message because JSON text escapes line breaks inside strings.
std::string line(const JSONValue& message) {
    return message.encodedData() + "\n";
}

} // namespace

std::string encodeRequest(const FullWakeRequest& request) {
    return line(JSONValue::object({{"active", request.active}}));
}

FullWakeRequest decodeRequest(std::string_view text) {
    // The parsed message is a temporary that lasts until the end of this statement, so the flag is
    // copied out here.
    const std::optional<bool> active = member(parseLine(text), "active").boolValue();
    if (!active) throw WireError("The power helper message's \"active\" is not true or false");
    return {*active};
}

std::string encodeReply(const FullWakeReply& reply) {
    if (!reply.error) return line(JSONValue::object({{"error", nullptr}}));
    const RemoteError& error = *reply.error;
    return line(JSONValue::object({{"error", JSONValue::object({{"domain", error.domain},
                                                                {"code", JSONValue(error.code)},
                                                                {"description", error.description}})}}));
}

FullWakeReply decodeReply(std::string_view text) {
    const JSONValue message = parseLine(text);
    const JSONValue& error = member(message, "error");
    if (error.isNull()) return {};
    return {decodeError(error)};
}

void LineReader::append(std::string_view bytes) {
    // Drop what was handed out before the buffer grows again.
    buffer_.erase(0, start_);
    start_ = 0;
    buffer_.append(bytes);
    // Only the part after the last "\n" is measured: for "a\nbcd" that is 5 - 1 - 1 = 3 bytes.
    const std::size_t lastEnd = buffer_.rfind('\n');
    const std::size_t unfinished =
        lastEnd == std::string::npos ? buffer_.size() : buffer_.size() - lastEnd - 1;
    if (unfinished > maxLineBytes) throw WireError("The power helper message is longer than 4096 bytes");
}

std::optional<std::string> LineReader::nextLine() {
    const std::size_t end = buffer_.find('\n', start_);
    if (end == std::string::npos) return std::nullopt;
    // Needed besides the check in append, which doesn't measure lines that arrived together with
    // their end.
    if (end - start_ > maxLineBytes) throw WireError("The power helper message is longer than 4096 bytes");
    std::string next = buffer_.substr(start_, end - start_);
    // Only the position moves; the bytes are erased at the next append, so handing out many lines
    // doesn't shift the buffer each time.
    start_ = end + 1;
    return next;
}

} // namespace morvane::MorvanePowerHelperProtocol
