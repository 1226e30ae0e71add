// The line splitter and the wire module's framing, as pure functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/ExecSession.h"
#include "VMAgentCore/LineSplitBuffer.h"

namespace {

namespace wire = morvane::vmagent::AgentWire;
using morvane::vmagent::ExecSession;
using morvane::vmagent::LineSplitBuffer;

std::vector<std::string> wireTestDrain(LineSplitBuffer& buffer) {
    std::vector<std::string> lines;
    while (auto line = buffer.nextLine())
        lines.push_back(*line);
    return lines;
}

TEST(LineSplitBuffer, CutsChunksIntoLines) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t pending;
    };
    const std::vector<Case> cases = {
        {{"a\nb\n"}, {"a", "b"}, 0},
        {{"a\r\n"}, {"a"}, 0},              // one CR before the LF is dropped
        {{"a\r\r\n"}, {"a\r"}, 0},          // only one
        {{"\n\r\n"}, {"", ""}, 0},          // empty lines are lines; the connection skips them
        {{"ab", "c\r", "\nd"}, {"abc"}, 1}, // a line and its CR LF across reads
        {{"a\rb\n"}, {"a\rb"}, 0},          // a CR inside a line stays
        {{"partial"}, {}, 7},
    };
    for (const Case& c : cases) {
        LineSplitBuffer buffer;
        std::vector<std::string> lines;
        for (const std::string& chunk : c.chunks) {
            buffer.append(chunk);
            for (std::string& line : wireTestDrain(buffer))
                lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.chunks.front();
        EXPECT_EQ(buffer.pendingBytes(), c.pending) << c.chunks.front();
    }
}

TEST(LineSplitBuffer, RefusesOnlyPartialLinesBeyondTheCapAndNeverCutsALine) {
    const std::size_t cap = wire::maxRequestLineBytes;
    LineSplitBuffer buffer;
    const std::string chunk(wire::readChunkBytes, 'x');
    for (std::size_t sent = 0; sent < cap; sent += chunk.size()) {
        buffer.append(chunk);
        EXPECT_FALSE(buffer.nextLine());
    }
    EXPECT_EQ(buffer.pendingBytes(), cap);
    EXPECT_FALSE(buffer.exceeds(cap)) << "exactly the cap is still allowed";
    buffer.append("y");
    EXPECT_TRUE(buffer.exceeds(cap));
    // A line feed arriving later gives the whole line back, so a reader that allows more is
    // never handed a cut line.
    buffer.append("\nnext");
    EXPECT_FALSE(buffer.exceeds(cap)) << "a complete line is waiting";
    const auto line = buffer.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), cap + 1);
    EXPECT_EQ(line->back(), 'y');
    EXPECT_EQ(buffer.pendingBytes(), 4u);
}

TEST(AgentWire, RequestsWithoutAnOpStringAreMalformed) {
    struct Case {
        std::string line;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{{R"({"op":"ping"})", true},
                                           {R"({"op":"exec ","x":1})", true},
                                           {"[1,2]", false},
                                           {"{}", false},
                                           {R"({"op":3})", false},
                                           {R"({"op":null})", false},
                                           {"not json", false},
                                           {R"({"op":"ping"} trailing)", false},
                                           {"\"op\"", false}})
        EXPECT_EQ(wire::parseRequest(c.line).has_value(), c.valid) << c.line;
    EXPECT_EQ(wire::unknownOpMessage("exec "), "unknown op 'exec ' (agent protocol v2)");
    EXPECT_EQ(
        wire::failureReply(wire::malformedRequestMessage),
        R"json({"ok":false,"error":"malformed request (want one JSON object per line with an \"op\")"})json");
}

TEST(AgentWire, Base64RoundTripsAndRejectsWhatIsNotStrict) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    for (const std::string& bytes :
         {std::string(), std::string("h"), std::string("hi"), std::string("hi\n"), allBytes})
        EXPECT_EQ(wire::base64Decode(wire::base64Encode(bytes)), bytes);
    EXPECT_EQ(wire::base64Encode("hi\n"), "aGkK");
    EXPECT_EQ(wire::base64Encode("hi"), "aGk=");
    for (const char* bad : {"aGk", "aGk!", "a=Gk", "aG==aGkK", "====", "aGkK\n", "aGk=="})
        EXPECT_FALSE(wire::base64Decode(bad)) << bad;
}

TEST(AgentWire, ExecFramesFromTheGuestAreOneCompactLine) {
    EXPECT_EQ(wire::Exec::outputFrame(wire::Exec::stdout, "hi\n"), "{\"t\":\"o\",\"d\":\"aGkK\"}\n");
    EXPECT_EQ(wire::Exec::exitFrame(143), "{\"t\":\"x\",\"code\":143}\n");
    EXPECT_EQ(wire::Exec::errorFrame("exec requires a \"command\" string"),
              "{\"t\":\"err\",\"m\":\"exec requires a \\\"command\\\" string\"}\n");
}

// Output frames are written without the serializer; they must be its bytes exactly.
TEST(AgentWire, OutputFramesAreTheSerializersBytes) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                     std::string("abcd"), allBytes, std::string(65536, '\xff')}) {
        for (const std::string_view tag : {wire::Exec::stdout, wire::Exec::stderr}) {
            const std::string frame = wire::Exec::outputFrame(tag, bytes);
            EXPECT_EQ(frame, boost::json::serialize(
                                 boost::json::object{{"t", tag}, {"d", wire::base64Encode(bytes)}}) +
                                 "\n")
                << bytes.size() << " bytes";
            const auto parsed = boost::json::parse(std::string_view(frame).substr(0, frame.size() - 1));
            EXPECT_EQ(wire::base64Decode(parsed.at("d").as_string()), bytes) << bytes.size() << " bytes";
        }
    }
}

TEST(AgentWire, HostFramesThatCannotBeActedOnAreIgnored) {
    using wire::Exec::HostFrame;
    struct Case {
        std::string line;
        std::optional<HostFrame> frame;
    };
    const std::vector<Case> cases = {
        {R"({"t":"i","d":"aGk="})", HostFrame{wire::Exec::StdinData{"hi"}}},
        {R"({"t":"i","d":""})", HostFrame{wire::Exec::StdinData{""}}},
        {R"({"t":"i","d":"!!"})", std::nullopt},
        {R"({"t":"i"})", std::nullopt},
        {R"({"t":"i","d":5})", std::nullopt},
        {R"({"t":"eof"})", HostFrame{wire::Exec::StdinEOF{}}},
        {R"({"t":"sig","n":15})", HostFrame{wire::Exec::Signal{15}}},
        {R"({"t":"sig","n":"15"})", std::nullopt},
        {R"({"t":"sig","n":15.5})", std::nullopt},
        {R"({"t":"sig","n":4294967311})", std::nullopt}, // does not fit 32 bits
        {R"({"t":"sig"})", std::nullopt},
        {R"({"t":"o","d":"aGk="})", std::nullopt},
        {R"({"d":"aGk="})", std::nullopt},
        {"[]", std::nullopt},
        {"{", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto frame = wire::Exec::parseHostFrame(c.line);
        ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.line;
        if (!frame) continue;
        ASSERT_EQ(frame->index(), c.frame->index()) << c.line;
        if (auto* data = std::get_if<wire::Exec::StdinData>(&*frame)) {
            EXPECT_EQ(data->bytes, std::get<wire::Exec::StdinData>(*c.frame).bytes);
        }
        if (auto* signal = std::get_if<wire::Exec::Signal>(&*frame)) {
            EXPECT_EQ(signal->number, std::get<wire::Exec::Signal>(*c.frame).number);
        }
    }
}

TEST(AgentWire, ListenPortFromTheEnvironment) {
    struct Case {
        const char* value;
        std::uint32_t port;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 2035},
                                           {"", 2035},
                                           {"abc", 2035},
                                           {"20x", 2035},
                                           {"-5", 2035},
                                           {"+", 2035},
                                           {"4294967296", 2035},
                                           {"99999999999999999999999", 2035},
                                           {"2040", 2040},
                                           {"+2040", 2040},
                                           {"4294967295", 4294967295u}})
        EXPECT_EQ(wire::listenPort(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(ExecSessionShell, AgentShellUnlessExplicitlyDisabled) {
    const auto present = [](const std::string&) { return true; };
    const auto absent = [](const std::string&) { return false; };
    const ExecSession::Environment base{{"PATH", "/usr/bin"}, {"MORVANE_SHELL_SPOOL", "/elsewhere"}};

    auto disabled = base;
    disabled["MORVANE_TOLM_DISABLE"] = "1";
    const auto plain =
        ExecSession::shellInvocation("echo hi", "/t/tolm", disabled, "/home/u", "/bin/bash", absent);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "/bin/bash");
    EXPECT_EQ(plain->args, (std::vector<std::string>{"-c", "echo hi"}));
    EXPECT_EQ(plain->environment, disabled) << "the plain shell gets the environment unchanged";

    auto otherValue = base;
    otherValue["MORVANE_TOLM_DISABLE"] = "true";
    EXPECT_FALSE(ExecSession::shellInvocation("echo hi", "/t/tolm", otherValue, "/home/u", "/bin/sh", absent))
        << "only \"1\" disables the agent shell";
    EXPECT_FALSE(ExecSession::shellInvocation("echo hi", "/t/tolm", base, "/home/u", "/bin/sh", absent));

    const auto shell =
        ExecSession::shellInvocation("echo hi", "/t/tolm", base, "/home/u", "/bin/sh", present);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->path, "/t/tolm");
    EXPECT_EQ(shell->args, (std::vector<std::string>{"-lc", "echo hi"}));
    EXPECT_EQ(shell->environment.at("MORVANE_SHELL_SPOOL"), "/home/u/Library/Caches/morvane-tolm");
    EXPECT_EQ(shell->environment.at("MORVANE_SHELL_CAPTURE"), "tap");
    EXPECT_EQ(shell->environment.at("PATH"), "/usr/bin");

    auto captured = base;
    captured["MORVANE_SHELL_CAPTURE"] = "all";
    EXPECT_EQ(ExecSession::shellInvocation("x", "/t/tolm", captured, "/home/u", "/bin/sh", present)
                  ->environment.at("MORVANE_SHELL_CAPTURE"),
              "all");
    EXPECT_EQ(ExecSession::tolmMissingMessage().rfind(
                  "tolm is not installed in this guest (/usr/local/bin/tolm) — ", 0),
              0u);
}

} // namespace
