#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

MacVMBaseStatus baseStatusFromText(std::string_view text) {
    return MacVMBaseStatus::fromJSON(*JSONValue::parse(text).objectValue());
}

void writeBaseStatusFile(const std::filesystem::path& directory, std::string_view contents) {
    std::ofstream(directory / "bundle.json", std::ios::binary) << contents;
}

MacVMBaseStatus fullBaseStatus() {
    MacVMBaseStatus status;
    status.installed = true;
    status.accountProvisioned = true;
    status.provisioned = true;
    status.agentInstalled = true;
    status.sipDisabled = true;
    status.axAgentReady = true;
    status.mdmEnrolled = true;
    status.profilesInstalled = true;
    status.osVersion = "26.1";
    status.buildVersion = "25B78";
    status.os = GuestOS::linux;
    status.provisioningRecipe = 8;
    status.installedAppPaths = {"/Applications/Notes.app", "/Applications/Café \"Q\".app"};
    status.installedPackageIDs = {"chrome"};
    return status;
}

TEST(MacVMBaseStatus, WritesTheSevenFixedKeysAndOnlyWhatIsKnown) {
    const JSONObject plain = MacVMBaseStatus{}.dictionary();
    EXPECT_EQ(JSONValue(plain).canonicalString(),
              R"({"accountProvisioned":false,"agentInstalled":false,"axAgentReady":false,"installed":false,)"
              R"("os":"macOS","provisioned":false,"sipDisabled":false})");

    const JSONObject full = fullBaseStatus().dictionary();
    EXPECT_EQ(full.size(), 14u);
    EXPECT_EQ(*full.find("os")->stringValue(), "linux");
    EXPECT_EQ(full.find("provisioningRecipe")->intValue(), 8);
    EXPECT_FALSE(full.contains("computerUseReady"));
    EXPECT_EQ(MacVMBaseStatus::fromJSON(full), fullBaseStatus());
}

TEST(MacVMBaseStatus, ReadsDefaultsForMissingOrMistypedKeys) {
    struct Case {
        std::string_view json;
        MacVMBaseStatus expected;
    };
    MacVMBaseStatus oldKey;
    oldKey.installed = true;
    oldKey.axAgentReady = true;
    MacVMBaseStatus installedOnly;
    installedOnly.installed = true;
    const std::vector<Case> cases{
        // The older name of the accessibility agent's flag.
        {R"({"installed":true,"computerUseReady":true})", oldKey},
        {R"({"installed":true,"axAgentReady":"yes","computerUseReady":true})", oldKey},
        {R"({"installed":true,"axAgentReady":false,"computerUseReady":true})", installedOnly},
        {R"({"installed":true,"os":"Linux"})", installedOnly},
        {R"({"installed":true,"os":3})", installedOnly},
        {R"({"installed":true,"provisioningRecipe":"3"})", installedOnly},
        {R"({"installed":true,"provisioningRecipe":2.5})", installedOnly},
        {R"({"installed":true,"provisioned":1,"osVersion":26,"mdmEnrolled":"true"})", installedOnly},
        {R"({"installed":true,"installedAppPaths":["/A.app",7],"installedPackageIDs":"chrome"})",
         installedOnly},
        {R"({"installed":true,"somethingNew":{"a":1}})", installedOnly},
        {R"({})", MacVMBaseStatus{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        EXPECT_EQ(baseStatusFromText(c.json), c.expected);
    }
    MacVMBaseStatus linux;
    linux.os = GuestOS::linux;
    linux.provisioningRecipe = 2;
    EXPECT_EQ(baseStatusFromText(R"({"os":"linux","provisioningRecipe":2})"), linux);
}

TEST(MacVMBaseStatus, FileRoundTripsAndUnreadableFilesGiveTheDefault) {
    testing::TempDir dir;
    EXPECT_EQ(MacVMBaseStatus::read(dir.path), MacVMBaseStatus{});

    fullBaseStatus().write(dir.path);
    EXPECT_EQ(MacVMBaseStatus::read(dir.path), fullBaseStatus());
    MacVMBaseStatus changed = fullBaseStatus();
    changed.installedPackageIDs.clear();
    changed.mdmEnrolled = false;
    changed.write(dir.path);
    EXPECT_EQ(MacVMBaseStatus::read(dir.path), changed);
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.path), {}),
              std::vector<std::filesystem::path>{dir.path / "bundle.json"});

    for (std::string_view garbled : {"", "{\"installed\":tru", "[true]", "\"installed\"", "null"}) {
        SCOPED_TRACE(std::string(garbled));
        writeBaseStatusFile(dir.path, garbled);
        EXPECT_EQ(MacVMBaseStatus::read(dir.path), MacVMBaseStatus{});
    }
    std::filesystem::remove(dir.path / "bundle.json");
    std::filesystem::create_directory(dir.path / "bundle.json");
    EXPECT_EQ(MacVMBaseStatus::read(dir.path), MacVMBaseStatus{});
}

TEST(MacVMBaseStatus, AFailedWriteKeepsTheOldStatus) {
    testing::TempDir dir;
    fullBaseStatus().write(dir.path);
    // A directory where the staged file would go makes the write fail before the old file is touched.
    std::filesystem::create_directory(dir.path / "bundle.json.writing");
    EXPECT_THROW(MacVMBaseStatus{}.write(dir.path), std::system_error);
    EXPECT_EQ(MacVMBaseStatus::read(dir.path), fullBaseStatus());
    EXPECT_THROW(MacVMBaseStatus{}.write(dir.path / "missing"), std::system_error);
}

TEST(MacVMBaseStatus, SummarySaysHowFarTheBaseGot) {
    struct Case {
        GuestOS os;
        bool installed, accountProvisioned, provisioned, axAgentReady;
        std::string_view summary;
    };
    const std::vector<Case> cases{
        {GuestOS::macOS, false, true, true, true, "No base image built yet."},
        {GuestOS::linux, false, true, true, true, "No Linux base image built yet."},
        {GuestOS::linux, true, false, true, false, "Ready — Linux desktop + builds + computer use."},
        {GuestOS::linux, true, true, false, true,
         "Installed — provisioning the Linux desktop + toolchain is incomplete."},
        {GuestOS::macOS, true, false, true, true, "Installed — account setup incomplete."},
        {GuestOS::macOS, true, true, false, true, "Ready — builds + computer use + semantic AX."},
        {GuestOS::macOS, true, true, true, false, "Ready — builds + computer use."},
        {GuestOS::macOS, true, true, false, false,
         "Installed — computer use ready; toolchain provisioning incomplete."},
    };
    for (const Case& c : cases) {
        MacVMBaseStatus status;
        status.os = c.os;
        status.installed = c.installed;
        status.accountProvisioned = c.accountProvisioned;
        status.provisioned = c.provisioned;
        status.axAgentReady = c.axAgentReady;
        EXPECT_EQ(status.summary(), c.summary);
        EXPECT_EQ(status.computerUseReady(), c.installed);
    }
}

} // namespace
} // namespace morvane
