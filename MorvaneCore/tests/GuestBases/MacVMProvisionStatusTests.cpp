#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/GuestBases/MacVMProvisionStatus.h"
#include "Support/TempDir.h"

using namespace morvane;
namespace status = morvane::MacVMProvisionStatus;

TEST(MacVMProvisionStatusParse, FullPassLineWithTrailingLineFeed) {
    auto flags = status::parseProvisionStatus("CODE=0 SIP=1 APP=1 LA=1 TCC=3\n");
    EXPECT_EQ(flags.code, 0);
    EXPECT_TRUE(flags.sip);
    EXPECT_TRUE(flags.app);
    EXPECT_TRUE(flags.launchAgent);
    EXPECT_EQ(flags.tcc, 3);
    EXPECT_FALSE(flags.ca);
    EXPECT_FALSE(flags.caFile);
}

TEST(MacVMProvisionStatusParse, MinimalPassLineWithTrustWrittenButNotHonoured) {
    auto flags = status::parseProvisionStatus("CODE=0 SIP=1 APP=1 LA=1 TCC=0 CA=0 CAFILE=1\r\n");
    EXPECT_EQ(flags.code, 0);
    EXPECT_FALSE(flags.ca);
    EXPECT_TRUE(flags.caFile);
}

// Every malformed value must read as a failure, never as success.
TEST(MacVMProvisionStatusParse, MalformedValuesReadAsFailure) {
    struct Case {
        const char* text;
        int code;
        long tcc;
        bool app;
    };
    const std::vector<Case> cases = {
        {"CODE=abc TCC=3 APP=1", -1, 3, true},
        {"CODE=0 TCC=many APP=1", 0, 0, true},
        {"CODE= APP=1", -1, 0, true},
        {"CODE=0 APP=true", 0, 0, false},
        {"code=0 app=1 tcc=3", -1, 0, false},
        {"CODE=99999999999 APP=1", -1, 0, true},
        {"CODE=-2 APP=1", -2, 0, true},
        {"CODE=+7", 7, 0, false},
        {"CODE=1=2", -1, 0, false},
        {"CODE=0x1", -1, 0, false},
        {"", -1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto flags = status::parseProvisionStatus(c.text);
        EXPECT_EQ(flags.code, c.code);
        EXPECT_EQ(flags.tcc, c.tcc);
        EXPECT_EQ(flags.app, c.app);
    }
}

TEST(MacVMProvisionStatusParse, UnusualSeparatorsAndRepeatedKeys) {
    auto flags = status::parseProvisionStatus("CODE=1\u2028APP=1\vLA=1\fSIP=1\u0085TCC=2 CODE=0");
    EXPECT_EQ(flags.code, 0);
    EXPECT_TRUE(flags.app);
    EXPECT_TRUE(flags.launchAgent);
    EXPECT_TRUE(flags.sip);
    EXPECT_EQ(flags.tcc, 2);
}

TEST(MacVMProvisionStatusLog, LastLineSkipsBlankLinesAndCutsLongOnes) {
    morvane::testing::TempDir dir("provision-status");
    EXPECT_FALSE(status::lastProvisionLogLine(dir.path / "missing.log"));
    EXPECT_FALSE(status::lastProvisionLogLine(dir.write("blank.log", "\n  \t\n\r\n")));
    EXPECT_EQ(status::lastProvisionLogLine(dir.write("a.log", "first\n  installing agent \t\n   \n\n")),
              "installing agent");
    EXPECT_EQ(status::lastProvisionLogLine(dir.write("cr.log", "one\rtwo\r")), "two");

    std::string exact(140, 'x');
    EXPECT_EQ(status::lastProvisionLogLine(dir.write("exact.log", exact + "\n")), exact);
    EXPECT_EQ(status::lastProvisionLogLine(dir.write("long.log", exact + "y\n")), exact + "…");
    // Characters, not bytes: a line of 141 two-byte characters is cut after 140 of them.
    std::string wide;
    for (int i = 0; i < 141; ++i) {
        wide += "é";
    }
    auto cut = status::lastProvisionLogLine(dir.write("wide.log", wide));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, wide.substr(0, 280) + "…");
    EXPECT_FALSE(status::lastProvisionLogLine(dir.write("binary.log", "ok\n\xff\xfe\n")));
}

TEST(MacVMProvisionStatusLog, TailKeepsLastLinesAndCharacters) {
    morvane::testing::TempDir dir("provision-tail");
    EXPECT_FALSE(status::provisionLogTail(dir.path / "missing.log", 20, 4000));
    EXPECT_FALSE(status::provisionLogTail(dir.write("empty.log", "\n\n"), 20, 4000));

    auto log = dir.write("lines.log", "a\n\nb\nc\nd\n");
    EXPECT_EQ(status::provisionLogTail(log, 2, 4000), "c\nd");
    EXPECT_EQ(status::provisionLogTail(log, 0, 4000), "d");
    EXPECT_EQ(status::provisionLogTail(log, 20, 4000), "a\nb\nc\nd");
    EXPECT_EQ(status::provisionLogTail(log, 20, 3), "c\nd");

    std::string single = std::string(1000, 'h') + std::string(4000, 't');
    EXPECT_EQ(status::provisionLogTail(dir.write("single.log", single), 20, 4000), std::string(4000, 't'));
}
