// The agent's key map over the host's table, and the reading of desktop entries.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.h"
#include "VMAgentCore/DesktopEntry.h"
#include "VMAgentCore/KeyMap.h"

namespace {

using morvane::testing::TempDir;
using morvane::vmagent::KeyStroke;
namespace KeyMap = morvane::vmagent::KeyMap;
namespace DesktopEntries = morvane::vmagent::DesktopEntries;

TEST(GuestKeyMap, ChordsGiveKeyCodesFlagsAndKeysyms) {
    struct Case {
        const char* chord;
        std::optional<KeyStroke> stroke;
        std::uint32_t keysym;
        std::vector<std::uint32_t> held;
    };
    const std::uint32_t control = 0xffe3, alt = 0xffe9, shift = 0xffe1;
    const std::vector<Case> cases = {
        {"cmd+s", KeyStroke{1, KeyMap::commandMask}, 0x73, {control}},
        {"Cmd+Shift+T", KeyStroke{17, KeyMap::commandMask | KeyMap::shiftMask}, 0x74, {control, shift}},
        {"ctrl+Enter", KeyStroke{36, KeyMap::controlMask}, 0xff0d, {control}},
        // Command and Control both held press Control once.
        {"cmd+ctrl+a", KeyStroke{0, KeyMap::commandMask | KeyMap::controlMask}, 0x61, {control}},
        {"option+fn+left", KeyStroke{123, KeyMap::alternateMask | KeyMap::secondaryFnMask}, 0xff51, {alt}},
        {"hyper+s", KeyStroke{1, 0}, 0x73, {}},
        {"Escape", KeyStroke{53, 0}, 0xff1b, {}},
        {"cmd++s", KeyStroke{1, KeyMap::commandMask}, 0x73, {control}},
        {"backspace", KeyStroke{51, 0}, 0xff08, {}},
        {"forwarddelete", KeyStroke{117, 0}, 0xffff, {}},
        {"f13", KeyStroke{105, 0}, 0xffca, {}},
        {"cmd+shift", std::nullopt, 0, {}},
        {"+", std::nullopt, 0, {}},
        {"cmd + s", std::nullopt, 0, {}},
        // Aliases apply to the key, not to modifiers.
        {"escape+a", KeyStroke{0, 0}, 0x61, {}},
    };
    for (const Case& c : cases) {
        const auto stroke = KeyMap::stroke(c.chord);
        EXPECT_EQ(stroke, c.stroke) << c.chord;
        if (!stroke) continue;
        EXPECT_EQ(KeyMap::x11Keysym(*stroke), c.keysym) << c.chord;
        EXPECT_EQ(KeyMap::x11ModifierKeysyms(*stroke), c.held) << c.chord;
    }
}

TEST(GuestKeyMap, CodePointsBecomeKeysyms) {
    const std::vector<std::pair<char32_t, std::uint32_t>> cases = {
        {U'a', 0x61},    {U'~', 0x7e},    {U' ', 0x20},       {U'\n', 0xff0d},
        {U'\r', 0xff0d}, {U'\t', 0xff09}, {0x1b, 0xff1b},     {0x7f, 0xffff},
        {U'é', 0xe9},    {0xa0, 0xa0},    {U'€', 0x010020ac}, {U'😀', 0x0101f600},
        {0x01, 0},       {0x85, 0},       {0xd800, 0},        {0x110000, 0},
    };
    for (const auto& [point, keysym] : cases)
        EXPECT_EQ(KeyMap::x11KeysymForCodePoint(point), keysym) << std::hex << std::uint32_t(point);
}

TEST(GuestDesktopEntry, ExecSplitsIntoArgumentsWithFieldCodes) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* exec;
        std::optional<Args> argv;
    };
    const std::vector<Case> cases = {
        {"gedit %U", Args{"gedit"}},
        {"  app   --flag  ", Args{"app", "--flag"}},
        {R"(sh -c "echo \"hi\" \$HOME \`x\` \\ done")", Args{"sh", "-c", R"(echo "hi" $HOME `x` \ done)"}},
        {R"("/opt/My App/run" --x)", Args{"/opt/My App/run", "--x"}},
        {"app %i --name %c --file=%k 100%%",
         Args{"app", "--icon", "icon-name", "--name", "The App", "--file=/apps/app.desktop", "100%"}},
        {"app --open=%f%u x%Fy %d %D %n %N %v %m %z", Args{"app", "--open=", "xy"}},
        // A quote left open, or nothing at all, is no command.
        {"app \"unterminated", std::nullopt},
        {"%f %U", std::nullopt},
        {"", std::nullopt},
        // Single quotes are no quoting in an Exec line; a semicolon is no separator.
        {"app 'a b'; rm", Args{"app", "'a", "b';", "rm"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopEntries::splitExec(c.exec, "The App", "icon-name", "/apps/app.desktop"), c.argv)
            << c.exec;
    EXPECT_EQ(DesktopEntries::splitExec("app %i", "n", "", "f"), (Args{"app"}));

    // A URL to open is one argument where the entry takes one, whatever it holds, and only once.
    const std::string url = "https://example.test/a b?q=\"x\"&r=%25;$(id)";
    const std::vector<Case> opening = {
        {"browser %u", Args{"browser", url}},
        {"browser --new-window %U --private", Args{"browser", "--new-window", url, "--private"}},
        {"viewer %f %u", Args{"viewer", url}},
        {"viewer --open=%u %F", Args{"viewer", "--open=", url}},
        {"browser", Args{"browser", url}},
        {"browser %i", Args{"browser", "--icon", "icon-name", url}},
        {"%u browser", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : opening)
        EXPECT_EQ(DesktopEntries::splitExec(c.exec, "The App", "icon-name", "/apps/app.desktop", url), c.argv)
            << c.exec;
}

TEST(GuestDesktopEntry, OnlyALaunchableApplicationGroupParses) {
    const std::string base = "[Desktop Entry]\nName=Editor\nExec=editor --new\n";
    struct Case {
        std::string text;
        bool parses;
    };
    const std::vector<Case> cases = {
        {base + "Type=Application\n", true},
        {"# comment\n\n" + base + "Type = Application\r\nPath=/work\\sdir\n", true},
        {base + "Type=Link\n", false},
        {base, false},
        {base + "Type=Application\nHidden=true\n", false},
        {"[Desktop Action New]\nExec=x\nType=Application\n" + base, false},
        {"[Desktop Entry]\nType=Application\nName=Editor\n[Desktop Action New]\nExec=editor\n", false},
    };
    for (const Case& c : cases) {
        const auto parsed = DesktopEntries::parse(c.text, "/f.desktop");
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->entry.name, "Editor");
        EXPECT_EQ(parsed->entry.argv, (std::vector<std::string>{"editor", "--new"}));
    }
    const auto withPath = DesktopEntries::parse(cases[1].text, "/f.desktop");
    ASSERT_TRUE(withPath);
    EXPECT_EQ(withPath->entry.workingDirectory, "/work dir");
}

TEST(GuestDesktopEntry, FoldersFollowTheXdgVariables) {
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(DesktopEntries::applicationFolders(nullptr, "/home/u", nullptr),
              (Paths{"/home/u/.local/share/applications", "/usr/local/share/applications",
                     "/usr/share/applications"}));
    EXPECT_EQ(DesktopEntries::applicationFolders("/data", "/home/u", "/a:relative::/b/"),
              (Paths{"/data/applications", "/a/applications", "/b/applications"}));
    EXPECT_EQ(DesktopEntries::applicationFolders("relative", nullptr, ""),
              (Paths{"/usr/local/share/applications", "/usr/share/applications"}));
}

class GuestDesktopEntryFind : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.path / "bin");
        fs::create_directories(dir_.path / "home/applications/vendor");
        fs::create_directories(dir_.path / "system/applications");
        program("bin/tool");
        entry("home/applications/editor.desktop", "Editor Home", "editor-home");
        entry("system/applications/editor.desktop", "Editor System", "editor-system");
        entry("system/applications/viewer.desktop", "Picture Viewer", "viewer");
        entry("home/applications/vendor/suite.desktop", "Office Suite", "suite");
        // Hidden in the first folder hides the same ID in later ones.
        dir_.write("home/applications/gone.desktop",
                   "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
        entry("system/applications/gone.desktop", "Gone", "gone");
        entry("system/applications/missing.desktop", "Missing", "missing", "TryExec=not-there\n");
        entry("system/applications/present.desktop", "Present", "present", "TryExec=tool\n");
    }
    void program(const std::string& name) {
        dir_.write(name, "#!/bin/sh\n", std::filesystem::perms::owner_all);
    }
    void entry(const std::string& file, const std::string& name, const std::string& exec,
               const std::string& extra = "") {
        dir_.write(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }
    std::optional<std::string> findExec(const std::string& name) {
        const auto found =
            DesktopEntries::find(name, {dir_.path / "home/applications", dir_.path / "system/applications"},
                                 (dir_.path / "bin").string());
        if (!found) return std::nullopt;
        return found->id + " " + found->argv.front();
    }

    TempDir dir_{"morvane-desktop-entries"};
};

TEST_F(GuestDesktopEntryFind, NamesFindEntriesInFolderOrder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"editor", "editor.desktop editor-home"},
        {"editor.desktop", "editor.desktop editor-home"},
        {"EDITOR", "editor.desktop editor-home"},
        {"picture viewer", "viewer.desktop viewer"},
        {"vendor-suite", "vendor-suite.desktop suite"},
        {"Office Suite", "vendor-suite.desktop suite"},
        {"gone", std::nullopt},
        {"missing", std::nullopt},
        {"present", "present.desktop present"},
        {"nothing", std::nullopt},
        {"../system/applications/viewer", std::nullopt},
        {"vendor/suite", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(findExec(name), expected) << name;
}

TEST_F(GuestDesktopEntryFind, ProgramsAreFoundOnAbsolutePathFoldersOnly) {
    const std::string bin = (dir_.path / "bin").string();
    dir_.write("bin/plain", "not executable");
    EXPECT_EQ(DesktopEntries::findOnPath("tool", "/nonexistent:" + bin), bin + "/tool");
    EXPECT_EQ(DesktopEntries::findOnPath("plain", bin), std::nullopt);
    EXPECT_EQ(DesktopEntries::findOnPath("bin", dir_.path.string()), std::nullopt); // a folder
    EXPECT_EQ(DesktopEntries::findOnPath(bin + "/tool", ""), bin + "/tool");
    // A relative or empty folder would search the agent's working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path / "bin");
    EXPECT_EQ(DesktopEntries::findOnPath("tool", "../bin::."), std::nullopt);
    std::filesystem::current_path(before);
}

} // namespace
