// The guest agent's exec frames: any line the host sends either is ignored or gives one frame
// whose values hold (input bytes that encode back to what decoded them, a signal number of 32
// bits); the frames the agent writes for any bytes are JSON lines that read back to those bytes;
// and base64 text decodes only when it is strict, to bytes that encode back to it.

#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json.hpp>

#include "FuzzSupport.h"
#include "VMAgentCore/AgentWire.h"

using namespace morvane;

namespace {

namespace wire = vmagent::AgentWire;
namespace exec = vmagent::AgentWire::Exec;

boost::json::object vmagentFrameObject(const std::string& line) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "a frame is one line");
    FUZZ_CHECK(line.find('\n') == line.size() - 1, "a frame holds no other line feed");
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(std::string_view(line).substr(0, line.size() - 1), error);
    FUZZ_CHECK(!error && parsed.is_object(), "a frame is a JSON object");
    return std::move(parsed.as_object());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);

    if (const auto frame = exec::parseHostFrame(input)) {
        if (const auto* stdinData = std::get_if<exec::StdinData>(&*frame)) {
            const auto back = wire::base64Decode(wire::base64Encode(stdinData->bytes));
            FUZZ_CHECK(back && *back == stdinData->bytes, "input bytes survive encoding");
        }
        if (const auto* signal = std::get_if<exec::Signal>(&*frame)) {
            const auto parsed = boost::json::parse(input).as_object();
            FUZZ_CHECK(parsed.at("n").to_number<std::int64_t>() == signal->number,
                       "the signal is the one sent");
        }
    }

    const auto decoded = wire::base64Decode(input);
    if (decoded) {
        FUZZ_CHECK(input.size() % 4 == 0, "only whole quadruples decode");
        FUZZ_CHECK(decoded->size() <= input.size() / 4 * 3, "decoding never grows");
        const auto again = wire::base64Decode(wire::base64Encode(*decoded));
        FUZZ_CHECK(again && *again == *decoded, "decoded bytes survive encoding");
    }
    const std::string encoded = wire::base64Encode(input);
    const auto roundTrip = wire::base64Decode(encoded);
    FUZZ_CHECK(roundTrip && *roundTrip == input, "any bytes survive encoding");

    for (const std::string_view tag : {exec::stdout, exec::stderr}) {
        const auto frame = vmagentFrameObject(exec::outputFrame(tag, input));
        FUZZ_CHECK(frame.at(exec::tagKey).as_string() == tag, "an output frame carries its stream");
        const auto bytes = wire::base64Decode(frame.at(exec::dataKey).as_string());
        FUZZ_CHECK(bytes && *bytes == input, "an output frame carries the bytes");
    }
    const int code = size >= 4 ? static_cast<int>(static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 |
                                                  data[2] << 8 | data[3])
                               : 0;
    const auto exit = vmagentFrameObject(exec::exitFrame(code));
    FUZZ_CHECK(exit.at(exec::codeKey).to_number<std::int64_t>() == code, "the exit frame carries the code");
    return 0;
}
