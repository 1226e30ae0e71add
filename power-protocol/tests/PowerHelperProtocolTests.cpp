/*
 * Pins down the names, the exact bytes on the wire and the way a stream is cut into lines. Encoded
 * text is compared literally and also decoded again, malformed lines must raise WireError, and the
 * length bound is tried on both sides of its limit for the decoders and for the line reader. One
 * test changes the process environment and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "MorvanePowerProtocol/PowerHelperProtocol.h"

namespace {

using namespace morvane::MorvanePowerHelperProtocol;
namespace constants = morvane::MorvanePowerHelperConstants;

TEST(PowerHelperConstants, NamesDeriveFromTheServiceName) {
    EXPECT_EQ(constants::plistName(), constants::serviceName() + ".plist");
    EXPECT_EQ(constants::unitName(), constants::serviceName() + ".service");
    EXPECT_EQ(constants::socketPath(), "/run/" + constants::serviceName() + ".sock");
    EXPECT_EQ(constants::executableName(), "morvane-power-helper");
    // Every channel's service sits under the one stem the daemon's own identifier uses.
    EXPECT_EQ(constants::serviceName().rfind("xyz.ferrowind.morvane.power-helper", 0), 0u);
}

TEST(PowerHelperProtocol, WritesTheExactLinesBothSidesExpect) {
    EXPECT_EQ(encodeRequest({true}), "{\"active\":true}\n");
    EXPECT_EQ(encodeRequest({false}), "{\"active\":false}\n");
    EXPECT_EQ(encodeReply({}), "{\"error\":null}\n");
    // The line break inside the description must come out escaped, or the reader at the other end
    // would cut the reply in two there.
    EXPECT_EQ(encodeReply({RemoteError{"d", -1, "pm \"failed\"\n"}}),
              "{\"error\":{\"code\":-1,\"description\":\"pm \\\"failed\\\"\\n\",\"domain\":\"d\"}}\n");
}

TEST(PowerHelperProtocol, ReadsBackWhatItWrites) {
    for (bool active : {true, false}) {
        std::string line = encodeRequest({active});
        // The encoder includes the "\n", while a decoder expects the line without it, as the line
        // reader hands it out.
        line.pop_back();
        EXPECT_EQ(decodeRequest(line), FullWakeRequest{active});
    }
    // 9007199254740993 is 2^53 + 1, which a double can't hold: a code passed through floating
    // point would come back as 9007199254740992. The empty domain shows that text members need to
    // be present, not filled.
    const std::vector<FullWakeReply> replies = {
        {},
        {RemoteError{constants::serviceName(), 1, "connection is closed"}},
        {RemoteError{"", 9007199254740993, "large code kept exactly"}},
        {RemoteError{"posix", 13, "Permission denied – ünïcode"}},
    };
    for (const FullWakeReply& reply : replies) {
        std::string line = encodeReply(reply);
        line.pop_back();
        EXPECT_EQ(decodeReply(line), reply) << line;
    }
}

TEST(PowerHelperProtocol, IgnoresMembersItDoesNotKnow) {
    EXPECT_EQ(decodeRequest(R"({"active":true,"lease":"x"})"), FullWakeRequest{true});
    EXPECT_EQ(decodeReply(R"({"error":null,"version":2})"), FullWakeReply{});
    EXPECT_EQ(decodeReply(R"({"error":{"domain":"d","code":2,"description":"t","extra":[]}})"),
              (FullWakeReply{RemoteError{"d", 2, "t"}}));
}

TEST(PowerHelperProtocol, RejectsLinesOfAnyOtherForm) {
    // The cases go from text that isn't JSON, through the wrong outer shape, to an error object
    // with a member missing or of the wrong type. Note that false doesn't count as null.
    const std::vector<std::string> badReplies = {
        "",
        "ok",
        "{\"error\":null", // cut short
        "[]",
        "null",
        "{}",                // "error" is required, null or not
        R"({"Error":null})", // keys are case-sensitive
        R"({"error":false})",
        R"({"error":"Permission denied"})",
        R"({"error":{}})",
        R"({"error":{"domain":"d","code":1}})",
        R"({"error":{"domain":"d","code":"1","description":"t"}})",
        R"({"error":{"domain":"d","code":1.5,"description":"t"}})",
        R"({"error":{"domain":1,"code":1,"description":"t"}})",
        R"({"error":{"domain":"d","code":1,"description":null}})",
    };
    for (const std::string& line : badReplies)
        EXPECT_THROW(decodeReply(line), WireError) << line;

    // The 1 and the "true" in quotes show that nothing is converted to a boolean.
    const std::vector<std::string> badRequests = {
        "",
        "true",
        "{}",
        R"({"active":1})",
        R"({"active":"true"})",
        R"({"active":null})",
        R"({"active":true)",
    };
    for (const std::string& line : badRequests)
        EXPECT_THROW(decodeRequest(line), WireError) << line;
}

TEST(PowerHelperProtocol, BoundsALineAt4096Bytes) {
    // A valid reply padded with white space to exactly the bound, and one byte past it.
    const std::string core = "{\"error\":null}";
    // The core has 14 bytes, so 4082 spaces bring it to 4096. JSON allows white space after the
    // value, so length alone decides the outcome.
    const std::string atBound = core + std::string(maxLineBytes - core.size(), ' ');
    EXPECT_EQ(decodeReply(atBound), FullWakeReply{});
    EXPECT_THROW(decodeReply(atBound + " "), WireError);
    EXPECT_THROW(decodeRequest("{\"active\":true}" + std::string(maxLineBytes, ' ')), WireError);
}

TEST(PowerHelperLineReader, SplitsAStreamIntoLinesWhateverTheChunks) {
    LineReader reader;
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    reader.append("{\"err");
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    // One chunk ends the first line, brings a whole second one and an empty third, and starts a
    // fourth.
    reader.append("or\":null}\n{\"error\":null}\n\n{\"a");
    EXPECT_EQ(reader.nextLine(), "{\"error\":null}");
    EXPECT_EQ(reader.nextLine(), "{\"error\":null}");
    // An empty line comes back as an empty string, which differs from the "nothing yet" of the
    // next call. A loop that waits for nothing therefore doesn't stop early at a blank line.
    EXPECT_EQ(reader.nextLine(), "");
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    // Completes the fourth line from two chunks, after the lines before it were dropped from the
    // buffer.
    reader.append("\"}\n");
    EXPECT_EQ(reader.nextLine(), "{\"a\"}");
    EXPECT_EQ(reader.nextLine(), std::nullopt);
}

TEST(PowerHelperLineReader, RefusesALineThatOutgrowsTheBound) {
    struct Case {
        std::vector<std::string> chunks;
        bool fails;
        const char* fault;
    };
    const std::string full(maxLineBytes, 'x');
    // The two checks share the work. In the fourth case append sees no unfinished bytes after the
    // "\n", so nextLine throws on the 4097 bytes before it; in the third and fifth, append throws
    // on an unfinished 4097.
    const std::vector<Case> cases = {
        {{full, "\n"}, false, "a line of exactly the bound is whole"},
        {{full}, false, "an unfinished line at the bound may still end"},
        {{full, "x"}, true, "an unfinished line past the bound is refused before it ends"},
        {{full + "x\n"}, true, "a whole line past the bound that arrived in one read"},
        {{"a\n" + full + "x"}, true, "the bound counts from the start of the unfinished line"},
        {{"a\n", full, "\n"}, false, "lines already read do not count"},
    };
    for (const Case& c : cases) {
        LineReader reader;
        bool failed = false;
        try {
            for (const std::string& chunk : c.chunks) {
                reader.append(chunk);
                // Drains the reader after each chunk, as a connection would. The body is empty
                // because only the exception matters; an empty line is still a value and keeps the
                // loop going.
                while (reader.nextLine()) {
                }
            }
        } catch (const WireError&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.fault;
    }
}

} // namespace

namespace {

TEST(PowerHelperConstants, TheUserSocketIsInTheRuntimeFolderOnly) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(constants::userSocketPath(), "/run/user/1000/" + constants::serviceName() + ".sock");
    // A relative folder would put the socket wherever the program happens to run.
    ::setenv("XDG_RUNTIME_DIR", "run/user/1000", 1);
    EXPECT_EQ(constants::userSocketPath(), "");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The unset variable is tried last, so when there was none to begin with the environment is
    // already as it was and nothing needs restoring.
    EXPECT_EQ(constants::userSocketPath(), "");
    if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

} // namespace
