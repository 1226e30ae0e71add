#include "AgentWire.h"

#include <array>
#include <cstring>
#include <limits>

#include <boost/json.hpp>

namespace morvane::vmagent::AgentWire {

namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeBase64Values() {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i)
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<signed char>(i);
    return values;
}

constexpr auto base64Values = makeBase64Values();

std::optional<boost::json::object> parseObject(std::string_view line) {
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(line, error);
    if (error || !parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
}

std::string frameLine(const boost::json::object& frame) {
    return boost::json::serialize(frame) + '\n';
}

std::optional<int> int32Member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* member = object.if_contains(key);
    if (!member) return std::nullopt;
    if (member->is_int64()) {
        const std::int64_t value = member->get_int64();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(value);
    }
    if (member->is_uint64() && member->get_uint64() <= std::numeric_limits<int>::max())
        return static_cast<int>(member->get_uint64());
    return std::nullopt;
}

} // namespace

std::uint32_t listenPort(const char* value) {
    if (!value) return port;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return port;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return port;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > std::numeric_limits<std::uint32_t>::max()) return port;
    }
    return static_cast<std::uint32_t>(number);
}

std::string unknownOpMessage(std::string_view op) {
    return "unknown op '" + std::string(op) + "' (agent protocol v" + std::to_string(version) + ")";
}

std::optional<boost::json::object> parseRequest(std::string_view line) {
    auto request = parseObject(line);
    if (!request) return std::nullopt;
    const boost::json::value* op = request->if_contains("op");
    if (!op || !op->is_string()) return std::nullopt;
    return request;
}

std::string failureReply(std::string_view message) {
    return boost::json::serialize(boost::json::object{{"ok", false}, {"error", message}});
}

namespace {

// The two characters of every 12-bit value: a command's output is encoded two lookups per three
// bytes, which is most of what the agent does for output that streams.
constexpr std::array<std::array<char, 2>, 4096> makeBase64Pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {base64Alphabet[i >> 6], base64Alphabet[i & 63]};
    return pairs;
}

constexpr auto base64Pairs = makeBase64Pairs();

// Writes the base64 of `bytes` at `out`, which has room for (size + 2) / 3 * 4 characters.
void base64EncodeInto(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        const unsigned triple = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | unsigned(in[i + 2]);
        std::memcpy(out, base64Pairs[triple >> 12].data(), 2);
        std::memcpy(out + 2, base64Pairs[triple & 0xFFF].data(), 2);
    }
    if (const std::size_t rest = bytes.size() - whole; rest > 0) {
        unsigned triple = unsigned(in[whole]) << 16;
        if (rest == 2) triple |= unsigned(in[whole + 1]) << 8;
        out[0] = base64Alphabet[triple >> 18 & 63];
        out[1] = base64Alphabet[triple >> 12 & 63];
        out[2] = rest == 2 ? base64Alphabet[triple >> 6 & 63] : '=';
        out[3] = '=';
    }
}

} // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text((bytes.size() + 2) / 3 * 4, '\0');
    base64EncodeInto(bytes, text.data());
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
        unsigned quad = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const signed char value = base64Values[static_cast<unsigned char>(text[i + j])];
            if (value < 0) return std::nullopt;
            quad = quad << 6 | static_cast<unsigned>(value);
        }
        quad <<= 6 * padding;
        bytes += static_cast<char>(quad >> 16 & 0xFF);
        if (padding < 2) bytes += static_cast<char>(quad >> 8 & 0xFF);
        if (padding < 1) bytes += static_cast<char>(quad & 0xFF);
    }
    return bytes;
}

namespace Exec {

std::string outputFrame(std::string_view tag, std::string_view bytes) {
    // Written directly rather than through the serializer: the frame is the one of every read
    // of the command's output, and neither the tag nor base64 ever needs escaping. The bytes are
    // those the serializer writes for the object {"t": tag, "d": base64}.
    const std::string head = R"({")" + std::string(tagKey) + R"(":")" + std::string(tag) + R"(",")" +
                             std::string(dataKey) + R"(":")";
    constexpr std::string_view tail = "\"}\n";
    const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
    std::string line(head.size() + encoded + tail.size(), '\0');
    head.copy(line.data(), head.size());
    base64EncodeInto(bytes, line.data() + head.size());
    tail.copy(line.data() + head.size() + encoded, tail.size());
    return line;
}

std::string exitFrame(int code) {
    return frameLine({{tagKey, exit}, {codeKey, code}});
}

std::string errorFrame(std::string_view message) {
    return frameLine({{tagKey, spawnError}, {messageKey, message}});
}

std::optional<HostFrame> parseHostFrame(std::string_view line) {
    const auto frame = parseObject(line);
    if (!frame) return std::nullopt;
    const boost::json::value* tag = frame->if_contains(tagKey);
    if (!tag || !tag->is_string()) return std::nullopt;
    const std::string_view name = tag->get_string();
    if (name == stdin) {
        const boost::json::value* data = frame->if_contains(dataKey);
        if (!data || !data->is_string()) return std::nullopt;
        auto bytes = base64Decode(data->get_string());
        if (!bytes) return std::nullopt;
        return StdinData{std::move(*bytes)};
    }
    if (name == stdinEOF) return StdinEOF{};
    if (name == signal) {
        const auto number = int32Member(*frame, signalKey);
        if (!number) return std::nullopt;
        return Signal{*number};
    }
    return std::nullopt;
}

} // namespace Exec

namespace ShellEvents {

std::string defaultDir(std::string_view home) {
    std::string dir(home);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "Library/Caches/morvane-tolm";
}

} // namespace ShellEvents

} // namespace morvane::vmagent::AgentWire
