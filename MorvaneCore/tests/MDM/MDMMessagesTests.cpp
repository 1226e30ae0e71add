#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDM/MDMPlist.h"

namespace morvane {
namespace {

using testing::mdmBytes;
using testing::mdmText;

std::vector<std::uint8_t> mdmMessagesXML(const std::string& dictBody) {
    return mdmBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
                    "</dict></plist>");
}

TEST(MDMPlistTest, RoundTripsEveryTypeAndReadsBinaryFromARealWriter) {
    MDMPlistDictionary inner{{"n", MDMPlistObject(std::int64_t{-42})},
                             {"big", MDMPlistObject(std::int64_t{1} << 40)}};
    MDMPlistDictionary original{
        {"s", MDMPlistObject("héllo <&>")},
        {"d", MDMPlistObject(MDMPlistData{{0x00, 0xFF, 0x10}})},
        {"empty", MDMPlistObject(MDMPlistData{})},
        {"t", MDMPlistObject(true)},
        {"f", MDMPlistObject(false)},
        {"r", MDMPlistObject(2.5)},
        {"a", MDMPlistObject(MDMPlistArray{MDMPlistObject("x"), MDMPlistObject(7)})},
        {"inner", MDMPlistObject(inner)},
    };
    const auto xml = MDMPlist::serialize(original);
    EXPECT_NE(mdmText(xml).find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_EQ(MDMPlist::parse(xml), original);

    // The same list in binary form, converted by plistutil, reads back equal.
    morvane::testing::TempDir dir("mdm-plist");
    testing::mdmTestWriteFile(dir.path / "in.plist", mdmText(xml));
    const auto converted = testing::mdmRunProgram(
        {"plistutil", "-i", (dir.path / "in.plist").string(), "-o", (dir.path / "out.bplist"), "-f", "bin"},
        dir.path);
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    const auto binary = mdmBytes(testing::mdmTestReadFile(dir.path / "out.bplist"));
    ASSERT_EQ(mdmText(binary).substr(0, 6), "bplist");
    EXPECT_EQ(MDMPlist::parse(binary), original);
}

TEST(MDMPlistTest, RefusesWhatIsNoDictionaryOrCannotBeWritten) {
    EXPECT_THROW(MDMPlist::parse({}), MDMPlistReadError);
    EXPECT_THROW(MDMPlist::parse(mdmBytes("certainly not a plist")), MDMPlistReadError);
    EXPECT_THROW(MDMPlist::parse(mdmBytes("bplist00\x01\x02")), MDMPlistReadError);
    try {
        MDMPlist::parse(mdmBytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                                 "</array></plist>"));
        FAIL() << "an array at the top was accepted";
    } catch (const MDMPlistError& error) {
        EXPECT_EQ(error.kind(), MDMPlistError::Kind::notADictionary);
        EXPECT_STREQ(error.what(), "expected a top-level plist dictionary");
    }
    for (const auto& bad : {MDMPlistObject(std::string("\xC3\x28")), MDMPlistObject(std::string("bell\x07")),
                            MDMPlistObject(std::numeric_limits<double>::infinity())}) {
        try {
            MDMPlist::serialize({{"k", bad}});
            FAIL() << "the writer accepted a value XML cannot carry";
        } catch (const MDMPlistError& error) {
            EXPECT_EQ(error.kind(), MDMPlistError::Kind::serialization);
            EXPECT_EQ(std::string(error.what()).rfind("plist serialization failed: ", 0), 0u);
        }
    }
}

// The reader underneath recurses per container without a bound: a deeply nested body must be
// refused before it reaches it, in either encoding, while ordinary nesting still reads.
TEST(MDMPlistTest, RefusesNestingDeepEnoughToExhaustTheStack) {
    const auto nested = [](int depth) {
        std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
        for (int i = 0; i < depth; ++i)
            text += "<array><!-- </array> -->";
        for (int i = 0; i < depth; ++i)
            text += "</array>";
        return text + "</dict></plist>";
    };
    morvane::testing::TempDir dir("mdm-plist-deep");
    for (const auto& [depth, readable] :
         std::vector<std::pair<int, bool>>{{100, true}, {300, false}, {200000, false}}) {
        const auto xml = mdmBytes(nested(depth));
        if (readable) {
            EXPECT_NO_THROW(MDMPlist::parse(xml)) << depth;
        } else {
            EXPECT_THROW(MDMPlist::parse(xml), MDMPlistReadError) << depth;
        }
        if (depth > 1000) continue;
        testing::mdmTestWriteFile(dir.path / "in.plist", mdmText(xml));
        const auto converted = testing::mdmRunProgram({"plistutil", "-i", (dir.path / "in.plist").string(),
                                                       "-o", (dir.path / "out.bplist"), "-f", "bin"},
                                                      dir.path);
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        const auto binary = mdmBytes(testing::mdmTestReadFile(dir.path / "out.bplist"));
        if (readable) {
            EXPECT_NO_THROW(MDMPlist::parse(binary)) << depth;
        } else {
            EXPECT_THROW(MDMPlist::parse(binary), MDMPlistReadError) << depth;
        }
    }
    // A binary string or key holding a NUL makes the library assert; it must read or be refused.
    const auto withNul = mdmBytes(std::string("bplist00\xd1\x01\x02\x53k\x00y\x53v\x00w\x08\x0b\x0f", 19) +
                                  std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') +
                                  "\x03" + std::string(8, '\0') + std::string(7, '\0') + "\x13");
    try {
        (void)MDMPlist::parse(withNul);
    } catch (const MDMPlistReadError&) {
    }
}

TEST(MDMCheckInMessageTest, ParsesEachMessageTypeAndItsDeviceIdentifier) {
    struct Case {
        std::string body;
        MDMCheckInMessage expected;
    };
    const std::vector<Case> cases = {
        {"<key>MessageType</key><string>Authenticate</string><key>UDID</key><string>U-1</string>"
         "<key>Topic</key><string>com.apple.mgmt.External.x</string>",
         {MDMCheckInMessage::Authenticate{"U-1", "com.apple.mgmt.External.x"}}},
        // The enrollment identifier stands in for a missing UDID; a UDID of the wrong type does not count.
        {"<key>MessageType</key><string>Authenticate</string><key>UDID</key><integer>3</integer>"
         "<key>EnrollmentID</key><string>E-9</string>",
         {MDMCheckInMessage::Authenticate{"E-9", std::nullopt}}},
        {"<key>MessageType</key><string>CheckOut</string><key>UDID</key><true/><key>EnrollmentID</key><false/"
         ">",
         {MDMCheckInMessage::CheckOut{""}}},
        // Case matters: a lower-case type is another message.
        {"<key>MessageType</key><string>authenticate</string><key>UDID</key><string>U</string>",
         {MDMCheckInMessage::Other{"authenticate", "U"}}},
        {"<key>MessageType</key><string>TokenUpdate</string><key>UDID</key><string>U</string>"
         "<key>Token</key><data>AavN</data><key>PushMagic</key><string>pm</string><key>Topic</key><string>t</"
         "string>",
         {MDMCheckInMessage::TokenUpdate{"U", "pm", "01abcd"}}},
        {"<key>MessageType</key><string>TokenUpdate</string><key>UDID</key><string>U</string>"
         "<key>Token</key><data></data>",
         {MDMCheckInMessage::TokenUpdate{"U", std::nullopt, ""}}},
        // A token sent as a string is no token at all.
        {"<key>MessageType</key><string>TokenUpdate</string><key>Token</key><string>01ab</string>",
         {MDMCheckInMessage::TokenUpdate{"", std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        const auto message = MDMCheckInMessage::parse(mdmMessagesXML(c.body));
        EXPECT_EQ(message, c.expected) << c.body;
        EXPECT_EQ(message.udid(), c.expected.udid()) << c.body;
    }
}

TEST(MDMCheckInMessageTest, RefusesABodyWithoutMessageType) {
    for (const auto& body : {std::string("<key>UDID</key><string>U</string>"),
                             std::string("<key>MessageType</key><integer>1</integer>")}) {
        try {
            MDMCheckInMessage::parse(mdmMessagesXML(body));
            FAIL() << body;
        } catch (const MDMProtocolError& error) {
            EXPECT_EQ(error.kind(), MDMProtocolError::Kind::malformed);
            EXPECT_STREQ(error.what(), "malformed MDM message: check-in body has no MessageType");
        }
    }
    EXPECT_THROW(MDMCheckInMessage::parse(mdmBytes("garbage")), MDMPlistReadError);
}

TEST(MDMCommandStatusReportTest, ParsesStatusAndSummarisesTheErrorChain) {
    const std::string head = "<key>Status</key><string>Error</string><key>UDID</key><string>U</string>"
                             "<key>CommandUUID</key><string>C</string>";
    struct Case {
        std::string chain;
        std::optional<std::string> summary;
    };
    const std::vector<Case> cases = {
        // The English text wins over the localised one; an entry with neither adds nothing.
        {"<key>ErrorChain</key><array><dict><key>USEnglishDescription</key><string>A</string>"
         "<key>LocalizedDescription</key><string>C</string></dict><dict><key>LocalizedDescription</key>"
         "<string>B</string></dict><dict><key>ErrorCode</key><integer>4</integer></dict></array>",
         "A; B"},
        {"<key>ErrorChain</key><array/>", std::nullopt},
        {"<key>ErrorChain</key><array><dict/></array>", ""},
        // One element that is no dictionary voids the whole summary rather than giving part of it.
        {"<key>ErrorChain</key><array><dict><key>USEnglishDescription</key><string>A</string></dict>"
         "<string>x</string></array>",
         std::nullopt},
        {"<key>ErrorChain</key><string>A</string>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto report = MDMCommandStatusReport::parse(mdmMessagesXML(head + c.chain));
        EXPECT_EQ(report.status, "Error");
        EXPECT_EQ(report.commandUUID, "C");
        EXPECT_EQ(report.udid, "U");
        EXPECT_EQ(report.errorSummary, c.summary) << c.chain;
    }
    const auto idle = MDMCommandStatusReport::parse(
        mdmMessagesXML("<key>Status</key><string>Idle</string><key>EnrollmentID</key><string>E</string>"));
    EXPECT_EQ(idle, (MDMCommandStatusReport{"Idle", std::nullopt, "E", std::nullopt}));
    try {
        MDMCommandStatusReport::parse(mdmMessagesXML("<key>UDID</key><string>U</string>"));
        FAIL();
    } catch (const MDMProtocolError& error) {
        EXPECT_STREQ(error.what(), "malformed MDM message: command report has no Status");
    }
}

TEST(MDMCommandStatusReportTest, TerminalAndIdleStatusesAndEquality) {
    struct Case {
        std::string status;
        bool idle;
        bool terminal;
    };
    for (const auto& c : std::vector<Case>{{"Idle", true, false},
                                           {"Acknowledged", false, true},
                                           {"Error", false, true},
                                           {"CommandFormatError", false, false},
                                           {"NotNow", false, false},
                                           {"acknowledged", false, false}}) {
        const MDMCommandStatusReport report{c.status, "C", "U", std::nullopt};
        EXPECT_EQ(report.isIdle(), c.idle) << c.status;
        EXPECT_EQ(report.isTerminal(), c.terminal) << c.status;
    }
    EXPECT_EQ((MDMCommandStatusReport{"Error", "C", "U", "one"}),
              (MDMCommandStatusReport{"Error", "C", "U", "two"}));
    EXPECT_NE((MDMCommandStatusReport{"Error", "C", "U", {}}),
              (MDMCommandStatusReport{"Error", "D", "U", {}}));
}

TEST(MDMCommandTest, WritesTheCommandLayout) {
    const auto remove = MDMPlist::parse(MDMCommand::removeProfile("x", "u").plist());
    const MDMPlistDictionary expectedRemove{
        {"CommandUUID", MDMPlistObject("u")},
        {"Command", MDMPlistObject(MDMPlistDictionary{{"RequestType", MDMPlistObject("RemoveProfile")},
                                                      {"Identifier", MDMPlistObject("x")}})}};
    EXPECT_EQ(remove, expectedRemove);

    const std::vector<std::uint8_t> profile{'<', 0, 0xFF, '>'};
    const auto install = MDMPlist::parse(MDMCommand::installProfile(profile, "v").plist());
    const auto& command = *install.at("Command").as<MDMPlistDictionary>();
    EXPECT_EQ(command.size(), 2u);
    EXPECT_EQ(command.at("Payload"), MDMPlistObject(MDMPlistData{profile}));
    EXPECT_EQ(command.at("RequestType"), MDMPlistObject("InstallProfile"));

    // A later field replaces an earlier one of the same key, the request type included.
    const MDMCommand twice{"w",
                           "InstallProfile",
                           {{"K", PlistValue::string("first")},
                            {"K", PlistValue::integer(2)},
                            {"RequestType", PlistValue::string("Other")},
                            {"B", PlistValue::boolean(true)}}};
    const auto written = MDMPlist::parse(twice.plist());
    const auto& fields = *written.at("Command").as<MDMPlistDictionary>();
    EXPECT_EQ(fields.at("K"), MDMPlistObject(2));
    EXPECT_EQ(fields.at("RequestType"), MDMPlistObject("Other"));
    EXPECT_EQ(fields.at("B"), MDMPlistObject(true));
    // Equality is by identifier and request type alone.
    EXPECT_EQ(twice, (MDMCommand{"w", "InstallProfile", {}}));
}

} // namespace
} // namespace morvane
