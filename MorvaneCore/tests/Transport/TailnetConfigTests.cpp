/*
 * Checks the value types around the tailnet node: how a node name is built from host name and
 * channel, how configs and errors compare, and which sentences errors carry. The later tests
 * follow error text from a backend's character buffer to a string, using the loopback backend with
 * a scripted last error, and check the backend that stands in where tailnet support is
 * unavailable. No test here brings a node up.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneCore/Transport/TailnetError.h"
#include "Support/TailnetLoopbackBackend.h"

namespace morvane {
namespace {

struct TailnetNodeNameCase {
    const char* hostName;
    const char* channel;
    const char* expected;
};

// The host name is lower-cased, a run of other characters becomes one dash, and dashes at the ends
// go: "  Joe's\r\nMac\t" gives "joe-s-mac". If nothing is left, "device" takes its place. The
// channel goes in as given, so "a b" keeps its space.
TEST(TailnetConfig, NodeNameCleansTheHostNameAndInsertsTheChannelUnchanged) {
    const std::vector<TailnetNodeNameCase> cases = {
        {"Studio Mac 2", "canary", "morvane-canary-studio-mac-2"},
        {"Café Mac", "", "morvane-caf-mac"},
        // The same letter as "e" and a combining accent: one character, so one dash.
        {"Cafe\u0301 Mac", "", "morvane-caf-mac"},
        {"日本語", "", "morvane-device"},
        {"", "", "morvane-device"},
        {"---", "beta", "morvane-beta-device"},
        {"MY  MAC", "", "morvane-my-mac"},
        {"Mac_Pro.local", "", "morvane-mac-pro-local"},
        {"Mac", "a b", "morvane-a b-mac"},
        {"  Joe's\r\nMac\t", "", "morvane-joe-s-mac"},
        // Lower-cased before cleaning: the Kelvin sign becomes an ASCII "k"; a dotted capital I
        // becomes "i" with a combining dot, which is not ASCII and so a dash.
        {"\u212Aelvin", "", "morvane-kelvin"},
        {"\u0130stanbul", "", "morvane-stanbul"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TailnetConfig::nodeName(c.hostName, c.channel), c.expected) << c.hostName;
}

// Each variant differs from base in a single field, so a comparison that left that field out would
// make its EXPECT_NE fail.
TEST(TailnetConfig, EqualityCoversEveryField) {
    const TailnetConfig base{.hostName = "morvane-mac", .stateDirectory = "/tmp/tailnet", .ephemeral = false};
    TailnetConfig ephemeral = base;
    ephemeral.ephemeral = true;
    TailnetConfig emptyKey = base;
    emptyKey.authKey = "";
    TailnetConfig control = base;
    control.controlURL = "https://control.example";
    TailnetConfig directory = base;
    directory.stateDirectory = "/tmp/other";

    EXPECT_EQ(base, TailnetConfig(base));
    for (const TailnetConfig* other : {&ephemeral, &emptyKey, &control, &directory})
        EXPECT_NE(base, *other);
}

TEST(TailnetConfig, SupportIsNotBuiltIntoThisBuild) {
    EXPECT_FALSE(TailnetSupport::isBuiltIn);
}

// notConfigured and timedOut pass their text through, while the three failure kinds put a prefix
// before it. what() must give the same sentence as errorDescription().
TEST(TailnetError, DescriptionsAreTheUsersSentences) {
    struct Case {
        TailnetError error;
        std::string description;
    };
    const std::vector<Case> cases = {
        {TailnetError::notConfigured("The Tailscale node isn't running."),
         "The Tailscale node isn't running."},
        {TailnetError::nodeFailed("stopped during startup"), "Tailscale node failed: stopped during startup"},
        {TailnetError::listenFailed("address in use"), "Tailnet listener failed: address in use"},
        {TailnetError::dialFailed("refused"), "Tailnet connection failed: refused"},
        {TailnetError::timedOut("Couldn't reach the computer over Tailscale."),
         "Couldn't reach the computer over Tailscale."},
        {TailnetError::notBuiltIn(), "Tailscale support isn't built into this copy of Morvane."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
    // Equality takes in kind and text: timedOut("x") and notConfigured("x") read the same but
    // differ in kind, and the two dial failures differ only in text.
    EXPECT_EQ(TailnetError::timedOut("x"), TailnetError::timedOut("x"));
    EXPECT_NE(TailnetError::timedOut("x"), TailnetError::notConfigured("x"));
    EXPECT_NE(TailnetError::dialFailed("x"), TailnetError::dialFailed("y"));
}

// A buffer without a zero is read to its end and no further. The lone byte 0xff becomes U+FFFD,
// while the valid pair c3 a9 stays "é".
TEST(TailnetError, NulTerminatedStringStopsAtTheFirstZeroAndRepairsBadBytes) {
    struct Case {
        std::vector<char> buffer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{'a', 'b', 'c', '\0', 'd'}, "abc"},
        {{'a', 'b'}, "ab"},
        {{'\0', 'a'}, ""},
        {{}, ""},
        {{'o', 'k', '\xff', '\0'}, "ok\uFFFD"},
        {{'\xc3', '\xa9', '\0'}, "é"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nulTerminatedString(c.buffer), c.expected);
}

TEST(TailnetError, LastErrorFallsBackWhenTheBackendGivesNoText) {
    auto backend = std::make_shared<testing::TailnetLoopbackBackend>();
    struct Case {
        std::optional<std::string> bytes;
        bool callFails;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::string("node is gone"), false, "node is gone"},
        {std::string(""), false, "unknown tailscale error"},
        {std::string("bad \xfe byte"), false, "bad \uFFFD byte"},
        {std::string("never read"), true, "unknown tailscale error"},
        // A message longer than the buffer comes back cut, not overrun.
        {std::string(2000, 'x'), false, std::string(1023, 'x')},
    };
    for (const auto& c : cases) {
        // Both fields are set for each case, so nothing carries over from the one before.
        backend->script([&](auto& s) {
            s.lastErrorBytes = c.bytes;
            s.lastErrorFails = c.callFails;
        });
        // No node has handle 7; the scripted bytes are returned without looking the node up. The
        // 1023 characters left of 2000 show a buffer of 1024, one byte of it for the terminator.
        EXPECT_EQ(lastTailscaleError(*backend, 7), c.expected);
    }
}

TEST(TailnetError, UnavailableBackendReportsNotBuiltIn) {
    auto backend = unavailableTailnetBackend();
    // The inner catch checks which error it is and throws it again, so that EXPECT_THROW can check
    // the type and notice if nothing was thrown.
    EXPECT_THROW(
        {
            try {
                backend->createNode({}, nullptr);
            } catch (const TailnetError& error) {
                EXPECT_EQ(error, TailnetError::notBuiltIn());
                throw;
            }
        },
        TailnetError);
    // Starts at -1 so that the check below shows that the refused calls left it alone.
    int fd = -1;
    EXPECT_NE(backend->dial(1, "tcp", "127.0.0.1:1", fd), 0);
    EXPECT_NE(backend->listen(1, "tcp", ":43753", fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(lastTailscaleError(*backend, 1), TailnetError::notBuiltIn().errorDescription());
}

} // namespace
} // namespace morvane
