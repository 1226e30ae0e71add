#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../Commands/HookTestSupport.h"
#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"

namespace morvane {
namespace {

using BundleIDs = std::vector<std::string>;
using testing::runProgram;

// Counts matches that do not overlap, because the search resumes behind the whole match: "aa" is
// found twice in "aaaa". `part` must not be empty, or the position would never advance.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// `text` with its first `from` replaced by `to`.
std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
    // When `from` is absent the text comes back unchanged and nothing is reported, so a caller
    // that depends on the replacement has to check for it.
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(GuestValues, GuestOSCodesAsItsRawValueAndSamplesCompareFieldByField) {
    EXPECT_EQ(allCases<GuestOS>(), (std::array{GuestOS::macOS, GuestOS::linux}));
    EXPECT_EQ(rawValue(GuestOS::macOS), "macOS");
    EXPECT_EQ(enumFromRaw<GuestOS>("linux"), GuestOS::linux);
    // Raw values are matched with their exact case; an unknown spelling gives nullopt, not a
    // default system.
    EXPECT_EQ(enumFromRaw<GuestOS>("Linux"), std::nullopt);

    // The suffix matters: 8 << 30 is 8589934592, too large for a 32-bit int, while 1 << 20 is
    // 1048576 and fits.
    const MacVMResourceSample sample{12.5, 1 << 20, 8ull << 30};
    EXPECT_EQ(sample, (MacVMResourceSample{12.5, 1 << 20, 8ull << 30}));
    // The two unequal samples differ in one field each, so an equality that skipped the last or
    // the first field would be caught.
    EXPECT_NE(sample, (MacVMResourceSample{12.5, 1 << 20, 4ull << 30}));
    EXPECT_NE(sample, (MacVMResourceSample{12.0, 1 << 20, 8ull << 30}));
}

TEST(MacVMPackage, CatalogueHoldsChromeThenAnUnavailableXcode) {
    // The order is part of the contract, since installedIDs reports ids in catalogue order
    // whatever the order of the output.
    const std::vector<MacVMPackage>& catalog = MacVMPackage::catalog();
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog[0], MacVMPackage::chrome());
    EXPECT_EQ(catalog[1], MacVMPackage::xcode());

    const MacVMPackage& chrome = MacVMPackage::chrome();
    EXPECT_EQ(chrome.id, "chrome");
    EXPECT_EQ(chrome.name, "Google Chrome");
    EXPECT_EQ(chrome.summary, "");
    EXPECT_TRUE(chrome.available);
    EXPECT_EQ(chrome.unavailableNote, std::nullopt);
    EXPECT_TRUE(chrome.isInstallable());

    const MacVMPackage& xcode = MacVMPackage::xcode();
    EXPECT_EQ(xcode.id, "xcode");
    EXPECT_EQ(xcode.name, "Xcode");
    EXPECT_EQ(xcode.summary, "Full Xcode with the iOS simulators.");
    EXPECT_FALSE(xcode.available);
    EXPECT_EQ(xcode.unavailableNote,
              "Coming soon — macOS 27 guests currently require an Apple-ID-gated Xcode beta.");
    EXPECT_EQ(xcode.installScript, std::nullopt);
    EXPECT_FALSE(xcode.isInstallable());

    // Available alone is not enough, nor a script alone.
    MacVMPackage scriptOnly = xcode;
    // This edits a copy, so the catalogue's own entry keeps having no script for the checks that
    // follow.
    scriptOnly.installScript = "true";
    EXPECT_FALSE(scriptOnly.isInstallable());
    MacVMPackage availableOnly = xcode;
    availableOnly.available = true;
    EXPECT_FALSE(availableOnly.isInstallable());

    EXPECT_EQ(MacVMPackage::named("chrome"), chrome);
    EXPECT_EQ(MacVMPackage::named("xcode"), xcode);
    // Lookup takes the id, not the display name, and is case-sensitive; an unknown or empty id
    // gives nullopt.
    EXPECT_EQ(MacVMPackage::named("Chrome"), std::nullopt);
    EXPECT_EQ(MacVMPackage::named(""), std::nullopt);
}

TEST(MacVMPackage, ChromeScriptDownloadsCopiesAndSeedsTheFirstRun) {
    const std::string& script = *MacVMPackage::chrome().installScript;
    EXPECT_EQ(count(script, "\n"), 42u); // 43 lines, none after the last
    // installShell adds its own line break behind the script, so one here would put a blank line
    // before the marker's echo.
    EXPECT_FALSE(script.ends_with("\n"));
    for (
        const char* part : {
            "dest=\"/Applications\"",
            "https://dl.google.com/chrome/mac/universal/stable/GGRO/googlechrome.dmg",
            "mktemp -d",
            "echo \"  ↓ downloading Google Chrome …\"",
            "/usr/bin/curl -fL --retry 3 ",
            "/usr/bin/hdiutil attach \"$tmp/googlechrome.dmg\" -nobrowse -quiet -noverify -mountpoint ",
            "/bin/cp -R ",
            "/usr/bin/xattr -dr com.apple.quarantine ",
            "echo \"  ✓ Google Chrome installed.\"",
            "/usr/bin/stat -f%Su /dev/console",
            "Library/Application Support/Google/Chrome",
            R"('{"browser":{"check_default_browser":false,"has_seen_welcome_page":true},"profile":{"exit_type":"Normal","exited_cleanly":true}}')",
            "\"  ✓ Chrome first-run pre-completed for $home.\"",
            "\"  ⚠ could not seed Chrome first-run state under $home (continuing).\" >&2",
        })
        EXPECT_NE(script.find(part), std::string::npos) << part;
    // The clean-up is in place before anything is downloaded.
    EXPECT_LT(script.find("trap "), script.find("/usr/bin/curl"));
    // Nothing downloaded is copied before its signature and its vendor's team are checked, and
    // the quarantine is lifted only from what passed.
    const std::size_t verify = script.find(
        R"(/usr/bin/codesign --verify --deep --strict -R="anchor apple generic and certificate leaf[subject.OU] = \"$team\"" "$mnt/Google Chrome.app")");
    const std::size_t assess =
        script.find(R"(/usr/sbin/spctl --assess --type execute "$mnt/Google Chrome.app")");
    // These must stop the test: npos is larger than every real position, so a missing signature
    // check would otherwise pass the "attach comes before verify" comparison below.
    ASSERT_NE(verify, std::string::npos);
    ASSERT_NE(assess, std::string::npos);
    EXPECT_NE(script.find("team=\"EQHXZ8M8AV\""), std::string::npos);
    EXPECT_LT(script.find("/usr/bin/hdiutil attach"), verify);
    EXPECT_LT(assess, script.find("rm -rf \"$dest/Google Chrome.app\""));
    EXPECT_LT(assess, script.find("/bin/cp -R "));
    EXPECT_LT(script.find("/bin/cp -R "), script.find("/usr/bin/xattr -dr"));
}

TEST(MacVMPackage, NothingInstallableMakesNoScript) {
    // Covers no ids, unknown ids, a known but uninstallable id, and that id repeated. The result
    // is nullopt, not a script holding just the header, so a caller can tell that there is nothing
    // to run.
    for (const BundleIDs& ids :
         {BundleIDs{}, BundleIDs{"nope", "Chrome"}, BundleIDs{"xcode"}, BundleIDs{"xcode", "xcode"}})
        EXPECT_EQ(MacVMPackage::installShell(ids), std::nullopt) << ids.size();
}

TEST(MacVMPackage, InstallerIsTheHeaderAndOneBlockPerInstallablePackage) {
    // Of the three ids only "chrome" gets a block: "xcode" is in the catalogue but not
    // installable, and "nope" is unknown. Neither leaves a trace in the text.
    const std::optional<std::string> script = MacVMPackage::installShell({"xcode", "chrome", "nope"});
    ASSERT_TRUE(script);
    // The parentheses make a subshell, so `set -e` ends one package and not the whole installer.
    // The status is tested on a line of its own because a shell ignores `set -e` inside a command
    // that stands left of `||`; written that way, a failed step would run on to the marker.
    const std::string expected =
        "# Morvane common-package installer (generated from Settings → Common packages)\n"
        "echo \"▸ Installing Google Chrome …\"\n"
        "(\n"
        "  set -e\n" +
        *MacVMPackage::chrome().installScript +
        "\n"
        "  echo \"__MORVANE_PKG_OK__ chrome\"\n"
        ")\n"
        "[ \"$?\" -eq 0 ] || echo \"  ⚠ Google Chrome install failed — skipping.\" >&2\n";
    EXPECT_EQ(*script, expected);

    // A repeated id installs twice.
    const std::optional<std::string> twice = MacVMPackage::installShell({"chrome", "chrome"});
    // Stops here on nullopt, since the next lines dereference the result.
    ASSERT_TRUE(twice);
    EXPECT_EQ(count(*twice, "▸ Installing Google Chrome …"), 2u);
    EXPECT_EQ(count(*twice, "# Morvane common-package installer"), 1u);
}

// The installer run by a real sh, the package's script swapped for one that fails halfway and,
// in the second block, one that succeeds: the failure must end its package before the success
// marker, and the next package must still run.
TEST(MacVMPackage, AFailingPackageStopsBeforeItsMarkerAndTheNextOneStillRuns) {
    const std::string& chromeScript = *MacVMPackage::chrome().installScript;
    // Asking for the same package twice gives two blocks with identical script text, which can
    // then be swapped one after the other.
    std::string installer = *MacVMPackage::installShell({"chrome", "chrome"});
    installer = replacedOnce(installer, chromeScript, "echo first-step\nfalse\necho after-failure");
    // The first block no longer contains the Chrome script, so the first match is now the one in
    // the second block.
    installer = replacedOnce(installer, chromeScript, "echo second-package");
    // A copy of the real script left in place would download and install Chrome on the machine
    // running the tests, so the test stops before any shell is started.
    ASSERT_EQ(installer.find("dl.google.com"), std::string::npos);

    // The subshell and `set -e` behaviour has to hold in each of these shells, not just in one.
    for (const char* shell : {"sh", "bash", "zsh"}) {
        SCOPED_TRACE(shell);
        const auto result = runProgram({shell, "-c", installer}, {});
        // A failed package does not show in the exit status: the `||` branch ends with a
        // successful echo, and here the last block succeeds anyway. The marker is what tells the
        // packages apart.
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "▸ Installing Google Chrome …\n"
                                         "first-step\n"
                                         "▸ Installing Google Chrome …\n"
                                         "second-package\n"
                                         "__MORVANE_PKG_OK__ chrome\n");
        // The warning goes to standard error, which keeps it out of the text that is searched for
        // markers.
        EXPECT_EQ(result.standardError, "  ⚠ Google Chrome install failed — skipping.\n");
        EXPECT_EQ(MacVMPackage::installedIDs(result.standardOutput), BundleIDs{"chrome"});
    }

    // With only the failing package, nothing counts as installed.
    std::string failing = replacedOnce(*MacVMPackage::installShell({"chrome"}), chromeScript, "false");
    // `false` ends the subshell before its marker, so the output holds the "Installing" line
    // alone, and that line must not count as an install.
    const auto result = runProgram({"sh", "-c", failing}, {});
    EXPECT_TRUE(MacVMPackage::installedIDs(result.standardOutput).empty()) << result.standardOutput;
}

TEST(MacVMPackage, InstalledIDsFollowTheCatalogueAndNeedTheMarkerWithItsSpace) {
    // A match is the marker, exactly one space and a catalogue id, found anywhere in the output.
    // Two markers for chrome still give one id, and xcode before chrome comes back as chrome,
    // xcode. Being installable plays no part: xcode is reported when its marker is there.
    const std::vector<std::pair<std::string, BundleIDs>> cases = {
        {"", {}},
        {"__MORVANE_PKG_OK__ chrome\n__MORVANE_PKG_OK__ chrome\n", {"chrome"}},
        {"noise __MORVANE_PKG_OK__ chromeextra", {"chrome"}}, // what follows the id is ignored
        {"__MORVANE_PKG_OK__chrome", {}},
        {"__MORVANE_PKG_OK__  chrome", {}},
        {"__MORVANE_PKG_OK__ Chrome", {}},
        {"__MORVANE_PKG_OK__ xcode\n__MORVANE_PKG_OK__ chrome\n", {"chrome", "xcode"}},
        {"__MORVANE_PKG_OK__ firefox", {}},
    };
    for (const auto& [output, ids] : cases)
        EXPECT_EQ(MacVMPackage::installedIDs(output), ids) << output;
}

} // namespace
} // namespace morvane
