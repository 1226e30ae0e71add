/*
 * Checks how computer-use actions become shell commands for a macOS guest and how a browser is
 * launched on macOS and Linux guests. The first tests compare command text, parsing, quoting and
 * chunking directly, using a local shell for the quoting. The fixture tests drive whole actions
 * through a rig whose runner stands in for the guest, and whose lists of commands and sleeps show
 * what the action did. Those lists grow during a test, so a test clears them before checking a
 * later action on its own. Linux browser launches go to a scripted agent instead, which records
 * the JSON requests it receives.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "MacVMComputerUseTestRig.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "Support/TempDir.h"

namespace {

using namespace morvane;
using namespace morvane::computer_use_testing;
namespace commands = morvane::MacVMComputerCommands;

// The `$(id -u)` stays as literal text here, because the guest's shell is what expands it. The
// tests therefore compare it character by character.
const std::string computerUseShellAsUser = "launchctl asuser $(id -u) ";
const std::string computerUseShellCliclick = computerUseShellAsUser + "/usr/local/bin/cliclick ";

// Runs the text with /bin/sh as a guest shell would: its standard output, standard error and
// exit status.
MacVMGuestCommandOutput computerUseShellRunLocally(const std::string& command,
                                                   const std::filesystem::path& folder) {
    // Both files live in the caller's folder, so they share its lifetime, and a second call with
    // the same folder overwrites them.
    const std::filesystem::path script = folder / "command.sh";
    const std::filesystem::path err = folder / "stderr";
    {
        // Passing the command through a file keeps the outer shell from parsing it: only the inner
        // /bin/sh interprets its quotes, as a guest shell would.
        std::FILE* file = std::fopen(script.c_str(), "w");
        std::fputs(command.c_str(), file);
        std::fclose(file);
    }
    // The `cd` makes relative paths in the command land in the folder, which the quoting test
    // relies on when it looks for a stray file. The paths are put between single quotes without
    // escaping, so the folder's path must not contain one.
    const std::string line =
        "cd '" + folder.string() + "' && /bin/sh '" + script.string() + "' 2>'" + err.string() + "'";
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    MacVMGuestCommandOutput output;
    char buffer[4096];
    // Appends by byte count rather than as a C string, so embedded zero bytes survive. A count of
    // zero ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        output.standardOutput.append(buffer, n);
    // Closing the pipe waits for the shell to finish, so the error file is complete before it is
    // read below.
    const int status = ::pclose(pipe);
    // The wait status packs more than the exit code and has to be decoded. A shell that did not
    // exit normally has no exit code and is reported as -1.
    output.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // If the `cd` failed, the redirection never ran and no file may exist. The error text then
    // stays empty.
    std::FILE* errFile = std::fopen(err.c_str(), "r");
    for (std::size_t n; errFile && (n = std::fread(buffer, 1, sizeof(buffer), errFile)) > 0;)
        output.standardError.append(buffer, n);
    if (errFile) std::fclose(errFile);
    return output;
}

TEST(MacVMComputerUseShellCommands, BuildTheGuestCommandLines) {
    struct Case {
        std::string built;
        std::string expected;
    };
    // In a chord, the parts before the last are held with `kd` and released with `ku`, and the
    // last is pressed with `kp` if it is a named key or typed with `t:` if not: "cmd+s" gives
    // `kd:cmd t:'s' ku:cmd`. An unknown modifier such as "hyper" is dropped, a repeated one is
    // kept, and "+++", which names no key, becomes return. Scrolling presses one arrow key per
    // unit and goes down for an unknown direction. The screenshot command can reuse `$$` because
    // it is the same process id throughout one shell.
    const std::vector<Case> cases{
        {commands::pointerCommand("right_click", 512, 384), computerUseShellCliclick + "rc:512,384"},
        {commands::pointerCommand("double_click", -1, 0), computerUseShellCliclick + "dc:-1,0"},
        {commands::pointerCommand("mouse_move", 3, 4), computerUseShellCliclick + "m:3,4"},
        {commands::pointerCommand("left_click", 3, 4), computerUseShellCliclick + "c:3,4"},
        {commands::keyCommand("cmd+s"), computerUseShellCliclick + "kd:cmd t:'s' ku:cmd"},
        {commands::keyCommand("cmd+shift+s"), computerUseShellCliclick + "kd:cmd,shift t:'s' ku:cmd,shift"},
        {commands::keyCommand("ctrl+alt+delete"),
         computerUseShellCliclick + "kd:ctrl,alt kp:delete ku:ctrl,alt"},
        {commands::keyCommand("Enter"), computerUseShellCliclick + "kp:return"},
        {commands::keyCommand("f12"), computerUseShellCliclick + "kp:f12"},
        {commands::keyCommand("f"), computerUseShellCliclick + "t:'f'"},
        {commands::keyCommand("fx"), computerUseShellCliclick + "t:'fx'"},
        {commands::keyCommand("hyper+s"), computerUseShellCliclick + "t:'s'"},
        {commands::keyCommand("+++"), computerUseShellCliclick + "kp:return"},
        // A modifier name alone is the key itself.
        {commands::keyCommand("cmd"), computerUseShellCliclick + "t:'cmd'"},
        {commands::keyCommand("cmd+cmd+PageDown"),
         computerUseShellCliclick + "kd:cmd,cmd kp:page-down ku:cmd,cmd"},
        {commands::keyCommand("ctrl+'"), computerUseShellCliclick + "kd:ctrl t:''\\''' ku:ctrl"},
        {commands::scrollCommand("down", 3),
         computerUseShellCliclick + "kp:arrow-down kp:arrow-down kp:arrow-down"},
        {commands::scrollCommand("UP", 1), computerUseShellCliclick + "kp:arrow-up"},
        {commands::scrollCommand("sideways", 2), computerUseShellCliclick + "kp:arrow-down kp:arrow-down"},
        {commands::typeCommand("it's"), computerUseShellCliclick + "-w 20 t:'it'\\''s'"},
        {commands::dragCommand({1, 2}, {30, 40}), computerUseShellCliclick + "dd:1,2 du:30,40"},
        {commands::openAppCommand("Bob's App"), computerUseShellAsUser + "/usr/bin/open -a 'Bob'\\''s App'"},
        {commands::screenshotCommand(),
         computerUseShellAsUser +
             "/usr/sbin/screencapture -x -t jpg /tmp/morvane-shot-$$.jpg >/dev/null 2>&1; base64 -i "
             "/tmp/morvane-shot-$$.jpg 2>/dev/null; rm -f /tmp/morvane-shot-$$.jpg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

TEST(MacVMComputerUseShellCommands, ParseCursorAndScrollDeltas) {
    struct CursorCase {
        std::string output;
        std::optional<Point> point;
    };
    // Whitespace around the whole output is ignored, but not inside it: "  12,34 \n" parses while
    // "12, 34" does not. Exactly two whole numbers are accepted, with a minus sign allowed, so a
    // third number or a fraction gives no point rather than a partial one.
    const std::vector<CursorCase> cursors{
        {"  12,34 \n", Point{12, 34}},
        {"-5,7", Point{-5, 7}},
        {"12,34,56", std::nullopt},
        {"12;34", std::nullopt},
        {"12,", std::nullopt},
        {"12, 34", std::nullopt},
        {"", std::nullopt},
        {"a,b", std::nullopt},
        {"1.5,2", std::nullopt},
    };
    for (const CursorCase& c : cursors)
        EXPECT_EQ(commands::parseCursor(c.output), c.point) << c.output;

    struct DeltaCase {
        std::string direction;
        std::pair<std::int64_t, std::int64_t> deltas;
    };
    // Up and left are positive, down and right negative, with the horizontal delta first: 5 units
    // of "right" give {-5, 0}. Case is ignored, and an unknown direction scrolls down, just as the
    // arrow-key command does.
    const std::vector<DeltaCase> deltas{
        {"Up", {0, 5}}, {"LEFT", {5, 0}}, {"right", {-5, 0}}, {"down", {0, -5}}, {"sideways", {0, -5}},
    };
    for (const DeltaCase& c : deltas)
        EXPECT_EQ(commands::scrollDeltas(c.direction, 5), c.deltas) << c.direction;
}

TEST(MacVMComputerUseShellCommands, QuotedValuesReachARealShellAsOneWord) {
    morvane::testing::TempDir folder("computeruse");
    // Several values would create a file named pwned if the shell expanded or ran any part of
    // them. The others test word splitting, backslashes and quotes within quotes.
    const std::vector<std::string> values{
        "plain",       "it's", "'", "''", "$(touch pwned)", "a b\tc", "`touch pwned`", "\"; touch pwned; \"",
        "back\\slash", ""};
    for (const std::string& value : values) {
        // The bar marks where each word ends. printf repeats its format for each extra argument,
        // so "a b\tc" left unquoted would print "a|b|c|" instead of one word and one bar.
        const auto output =
            computerUseShellRunLocally("printf '%s|' " + commands::shellQuoted(value), folder.path);
        EXPECT_EQ(output.standardOutput, value + "|") << value;
    }
    // One check after the loop covers all the values, since nothing removes the file between runs.
    EXPECT_FALSE(std::filesystem::exists(folder.path / "pwned"));
}

TEST(MacVMComputerUseShellCommands, TypeChunksCountUserPerceivedCharacters) {
    // Three code points in 11 bytes that a reader sees as one character. Splitting by bytes or by
    // code points would cut it apart.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"; // man, zero-width joiner, woman
    const std::string accented = "e\xCC\x81";           // e and a combining acute
    struct Case {
        std::string text;
        std::int64_t size;
        std::vector<std::string> chunks;
    };
    // A size of zero or less means no splitting, so "abcdef" comes back as one chunk, yet empty
    // text gives no chunks at all, not one empty chunk. The last case has four perceived
    // characters, so a size of 2 gives two chunks, although the first is 14 bytes long.
    const std::vector<Case> cases{
        {"", 32, {}},
        {"", 0, {}},
        {"abcdef", 0, {"abcdef"}},
        {"abcdef", -3, {"abcdef"}},
        {"abcdefg", 3, {"abc", "def", "g"}},
        {"abcdef", 3, {"abc", "def"}},
        {family + accented + "x" + family, 2, {family + accented, "x" + family}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacVMComputerUse::typeChunks(c.text, c.size), c.chunks) << c.text << " by " << c.size;
    const std::string seventy(70, 'k');
    const auto chunks = MacVMComputerUse::typeChunks(seventy, 32);
    // 70 characters in chunks of 32 make 32, 32 and 6. The count is asserted first because the
    // next line indexes the third chunk.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].size(), 6u);
}

// The macOS guest's shell path, with the guest's commands recorded.
class MacVMComputerUseShellPath : public ::testing::Test {
protected:
    void SetUp() override { rig.guest = MacVMComputerUseGuest{GuestOS::macOS, false, false}; }
    // Calls the shell path directly, without the choice of route that `perform` makes in the
    // browser tests. Each call makes a new instance and stores it in the rig, so it outlives the
    // run. Anything the action throws comes out of this call.
    MacVMComputerResult shell(MacVMComputerAction action) {
        rig.current = rig.make();
        return rig.loop.run(rig.current->performShellComputerAction("guest", std::move(action)));
    }
    // The test framework builds a new fixture for each test, so recordings pass from one action to
    // the next but not between tests.
    ComputerUseRig rig;
};

TEST_F(MacVMComputerUseShellPath, EachActionRunsItsCommandThenTheScreenshot) {
    // The image is answered in two lines, as base64 tools often wrap it. The expected "SU1HQUdF"
    // shows that the line breaks are removed.
    rig.runner = [](const std::string& command, int) {
        MacVMGuestCommandOutput output;
        if (command == commands::screenshotCommand()) output.standardOutput = "SU1H\nQUdF\n";
        return output;
    };
    struct Case {
        MacVMComputerAction action;
        std::vector<std::string> commands;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    MacVMComputerAction scroll = computerUseAction("scroll");
    // Far above the limit: the expected command holds 30 key presses, not 500. The mixed-case
    // direction is accepted too.
    scroll.scrollAmount = 500;
    scroll.scrollDirection = "Left";
    MacVMComputerAction waitLong = computerUseAction("wait");
    // Waits are kept between 0 and 30000 ms: 45000 becomes 30000 and -5 becomes 0. Without a
    // duration the wait is 1000 ms.
    waitLong.durationMs = 45000;
    MacVMComputerAction waitNegative = computerUseAction("wait");
    waitNegative.durationMs = -5;
    using ms = std::chrono::milliseconds;
    const std::string shot = commands::screenshotCommand();
    // Builds the 30 presses with single spaces between them and none in front, because the command
    // is compared exactly.
    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += i ? " kp:arrow-left" : "kp:arrow-left";
    // An action that touches the guest runs its command, pauses 250 ms and ends with a screenshot.
    // A plain screenshot does not pause, and a wait runs no command besides the screenshot. A
    // scroll with neither amount nor direction goes down by 3.
    const std::vector<Case> cases{
        {computerUseAction("screenshot"), {shot}, {}},
        {computerUseAction("right_click", 512, 384),
         {computerUseShellCliclick + "rc:512,384", shot},
         {ms(250)}},
        {computerUseAction("type", {}, {}, "it's"),
         {computerUseShellCliclick + "-w 20 t:'it'\\''s'", shot},
         {ms(250)}},
        {computerUseAction("key", {}, {}, "cmd+s"),
         {computerUseShellCliclick + "kd:cmd t:'s' ku:cmd", shot},
         {ms(250)}},
        {computerUseAction("scroll"),
         {computerUseShellCliclick + "kp:arrow-down kp:arrow-down kp:arrow-down", shot},
         {ms(250)}},
        {scroll, {computerUseShellCliclick + thirty, shot}, {ms(250)}},
        {computerUseAction("launch_app", {}, {}, "Safari"),
         {computerUseShellAsUser + "/usr/bin/open -a 'Safari'", shot},
         {ms(250)}},
        {computerUseAction("wait"), {shot}, {ms(1000)}},
        {waitLong, {shot}, {ms(30000)}},
        {waitNegative, {shot}, {ms(0)}},
    };
    for (const Case& c : cases) {
        // Without clearing, each case would also see the commands and sleeps of the cases before
        // it.
        rig.commands.clear();
        rig.sleeps.clear();
        const MacVMComputerResult result = shell(c.action);
        EXPECT_EQ(rig.commands, c.commands) << c.action.action;
        EXPECT_EQ(rig.sleeps, c.sleeps) << c.action.action;
        EXPECT_EQ(result.imageBase64, "SU1HQUdF") << c.action.action;
        EXPECT_EQ(result.summary, c.action.action == "screenshot"
                                      ? "Screenshot of the macOS VM screen."
                                      : "Did '" + c.action.action + "'; here's the screen now.");
    }
    // The last case runs only the screenshot command, so the last cap recorded is the one for
    // screenshots: 8 * 1024 * 1024 bytes.
    EXPECT_EQ(rig.caps.back(), 8'388'608u);
}

TEST_F(MacVMComputerUseShellPath, MissingArgumentsRunNothing) {
    struct Case {
        MacVMComputerAction action;
        std::string summary;
    };
    // One coordinate without the other counts as missing, and empty text is refused like absent
    // text. Action names are case-sensitive, unlike scroll directions, so "Screenshot" is unknown.
    const std::vector<Case> cases{
        {computerUseAction("left_click", 5), "left_click requires x and y coordinates."},
        {computerUseAction("mouse_move", {}, 5), "mouse_move requires x and y coordinates."},
        {computerUseAction("left_click_drag", 5),
         "left_click_drag requires x and y coordinates (the drag target)."},
        {computerUseAction("type", {}, {}, ""), "type requires non-empty `text`."},
        {computerUseAction("key"), "key requires a chord in `text` (e.g. \"cmd+s\")."},
        {computerUseAction("launch_app", {}, {}, ""), "launch_app requires an app name in `text`."},
        {computerUseAction("Screenshot"), "Unknown action 'Screenshot'."},
    };
    for (const Case& c : cases) {
        const MacVMComputerResult result = shell(c.action);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_FALSE(result.imageBase64);
    }
    // The list is not cleared between cases, so this one check covers all of them.
    EXPECT_TRUE(rig.commands.empty());
}

TEST_F(MacVMComputerUseShellPath, DragsFromTheQueriedCursorAndReportsItsPosition) {
    // The runner captures this by reference, so assigning a new value changes what the next cursor
    // query answers.
    std::string cursorOutput = " 12,34\n";
    rig.runner = [&](const std::string& command, int) {
        MacVMGuestCommandOutput output;
        if (command == commands::cursorCommand) output.standardOutput = cursorOutput;
        return output;
    };
    const MacVMComputerResult dragged = shell(computerUseAction("left_click_drag", 300, 400));
    // The three commands are the cursor query, the drag and the screenshot. The runner answers
    // only the first, so the screenshot comes back empty.
    ASSERT_EQ(rig.commands.size(), 3u);
    EXPECT_EQ(rig.commands[1], computerUseShellCliclick + "dd:12,34 du:300,400");
    // No screenshot came back: said so, without an image.
    EXPECT_FALSE(dragged.imageBase64);
    EXPECT_TRUE(
        dragged.summary.starts_with("The action ran, but no screenshot came back (empty or too large)."));

    // When the position cannot be parsed, the drag starts at its own target, so it presses and
    // releases at 300,400 instead of failing.
    cursorOutput = "garbage";
    rig.commands.clear();
    shell(computerUseAction("left_click_drag", 300, 400));
    EXPECT_EQ(rig.commands.at(1), computerUseShellCliclick + "dd:300,400 du:300,400");

    rig.commands.clear();
    cursorOutput = " 7,8 \n";
    const MacVMComputerResult position = shell(computerUseAction("cursor_position"));
    EXPECT_EQ(position.summary, "Cursor position: 7,8");
    EXPECT_FALSE(position.imageBase64);
    // Asking for the position runs the query alone, with no screenshot after it.
    EXPECT_EQ(rig.commands, std::vector<std::string>{std::string(commands::cursorCommand)});
    cursorOutput = "\n";
    EXPECT_EQ(shell(computerUseAction("cursor_position")).summary, "Cursor position: unknown");
}

TEST_F(MacVMComputerUseShellPath, ScreenshotsThatAreEmptyOrTooLargeAreNone) {
    struct Case {
        MacVMGuestCommandOutput output;
        std::optional<std::string> image;
    };
    // The second field marks output that was too large, and it rejects even well-formed base64.
    // The exit code does not matter: the last case has an image despite a 1, once its spaces and
    // line breaks are removed.
    const std::vector<Case> cases{
        {{" \n\t ", false, "", 0}, std::nullopt},
        {{"QUJD", true, "", 0}, std::nullopt},
        {{"QU JD\r\nREVG\n", false, "", 1}, "QUJDREVG"},
    };
    for (const Case& c : cases) {
        rig.runner = [&](const std::string&, int) { return c.output; };
        // The capture is called without the fixture's `shell` helper, so the instance has to be
        // made here.
        rig.current = rig.make();
        EXPECT_EQ(rig.loop.run(rig.current->captureScreenshotBase64("guest")), c.image);
    }
}

TEST_F(MacVMComputerUseShellPath, AChannelThatCannotOpenIsThrownAndALinuxGuestRunsNothing) {
    rig.runner = [](const std::string&, int) -> MacVMGuestCommandOutput {
        throw std::runtime_error("could not open an exec channel");
    };
    // On the shell path the failure reaches the caller as an exception. The browser launch below
    // turns the same failure into a summary instead.
    EXPECT_THROW(shell(computerUseAction("left_click", 1, 2)), std::runtime_error);
    EXPECT_THROW(shell(computerUseAction("screenshot")), std::runtime_error);

    // Drops whatever the failed actions recorded, so the emptiness checks below speak only of the
    // Linux guest.
    rig.commands.clear();
    rig.guest = MacVMComputerUseGuest{GuestOS::linux, false, false};
    const MacVMComputerResult result = shell(computerUseAction("left_click", 1, 2));
    EXPECT_TRUE(rig.commands.empty());
    EXPECT_FALSE(result.imageBase64);
    EXPECT_TRUE(
        result.summary.starts_with("The 'left_click' action could not be carried out: this Linux VM"));
    // A direct capture has no summary to explain itself in, so a Linux guest simply gives no
    // image.
    rig.current = rig.make();
    EXPECT_EQ(rig.loop.run(rig.current->captureScreenshotBase64("guest")), std::nullopt);
    EXPECT_TRUE(rig.commands.empty());
}

// The browser launch, with the guest's commands recorded and no display surface.
class MacVMComputerUseBrowser : public ::testing::Test {
protected:
    // Goes through the rig's `perform`, so the guest's system decides between a shell command and
    // the agent. The browser name or URL travels in the action's text.
    MacVMComputerResult open(std::optional<std::string> requested,
                             std::optional<std::int64_t> durationMs = {}) {
        MacVMComputerAction action = computerUseAction("open_browser", {}, {}, std::move(requested));
        action.durationMs = durationMs;
        return rig.perform(std::move(action));
    }
    void onLinux() { rig.guest = MacVMComputerUseGuest{GuestOS::linux, false, false}; }
    ComputerUseRig rig;
};

TEST_F(MacVMComputerUseBrowser, OpensTheRequestedBrowserInEachGuest) {
    rig.guest = MacVMComputerUseGuest{GuestOS::macOS, false, false};
    rig.runner = [](const std::string& command, int) {
        MacVMGuestCommandOutput output;
        if (command == commands::screenshotCommand()) output.standardOutput = "SU1H";
        return output;
    };
    // The name is trimmed and lowercased before lookup, then mapped to the application's own name,
    // so " Chrome\n" opens 'Google Chrome' while the summary says "chrome".
    const MacVMComputerResult chrome = open(" Chrome\n");
    EXPECT_EQ(rig.commands.at(0), computerUseShellAsUser + "/usr/bin/open -a 'Google Chrome'");
    EXPECT_EQ(chrome.summary, "Opened chrome; here's the screen now. (It may still be loading — `wait` then "
                              "`screenshot` if the window isn't up yet.)");
    EXPECT_EQ(chrome.imageBase64, "SU1H");
    // Without a duration a launch waits 2500 ms, longer than the 250 ms of other actions, to give
    // the window time to appear.
    EXPECT_EQ(rig.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2500)});

    rig.commands.clear();
    // With no browser named, macOS opens Safari. The duration has the same limits as a wait: 60000
    // becomes 30000, and -4 below becomes 0.
    open(std::nullopt, 60000);
    EXPECT_EQ(rig.commands.at(0), computerUseShellAsUser + "/usr/bin/open -a 'Safari'");
    EXPECT_EQ(rig.sleeps.back(), std::chrono::milliseconds(30000));
    open("", -4);
    EXPECT_EQ(rig.sleeps.back(), std::chrono::milliseconds(0));
    // A URL names no browser a macOS guest has.
    rig.commands.clear();
    EXPECT_EQ(open("https://example.test/").summary,
              "Unknown browser 'https://example.test/'. Supported: safari, chrome, firefox, edge.");
    EXPECT_TRUE(rig.commands.empty());
}

// A Linux guest's browser is its agent's to start, never a command's: the request names the
// browser's programs in order and carries the URL, if any, as it was given.
TEST_F(MacVMComputerUseBrowser, ALinuxGuestsBrowserOpensThroughItsAgent) {
    // The reply names firefox whatever was asked for, yet the CHROME case expects "Opened
    // chrome;", so the summary takes its name from the request and not from the reply.
    ComputerUseScriptedAgent agent([](const JSONValue& request) {
        return *request["op"]->stringValue() == "screenshot"
                   ? std::string(R"({"ok":true,"image":"SU1H"})")
                   : std::string(R"({"ok":true,"browser":"firefox"})");
    });
    rig.agent = rig.loop.run(computerUseConnect(agent.channel()));
    onLinux();
    const std::string firefox = R"("browsers":["firefox","firefox-esr"])";
    struct Case {
        std::optional<std::string> requested;
        std::string request;
        std::string opened;
    };
    const std::vector<Case> cases{
        {std::nullopt, "{" + firefox + R"(,"op":"browse"})", "Opened firefox;"},
        {" Firefox ", "{" + firefox + R"(,"op":"browse"})", "Opened firefox;"},
        {"CHROME",
         R"({"browsers":["google-chrome","google-chrome-stable","chromium","chromium-browser"],"op":"browse"})",
         "Opened chrome;"},
        {" http://10.0.2.2:8080/Page?A=1\n",
         "{" + firefox + R"(,"op":"browse","url":"http://10.0.2.2:8080/Page?A=1"})",
         "Opened firefox at http://10.0.2.2:8080/Page?A=1;"},
        // Whatever has a colon goes as a URL for the agent to judge (a real one refuses this).
        {"javascript:alert('x')", "{" + firefox + R"j(,"op":"browse","url":"javascript:alert('x')"})j",
         "Opened firefox at javascript:alert('x');"},
        {"firefox http://x/", "{" + firefox + R"(,"op":"browse","url":"firefox http://x/"})",
         "Opened firefox at firefox http://x/;"},
    };
    for (const Case& c : cases) {
        agent.clear();
        const MacVMComputerResult result = open(c.requested);
        // Exactly two requests in this order: the launch, then the screenshot, which on Linux also
        // comes from the agent.
        EXPECT_EQ(agent.requests(), (std::vector<std::string>{c.request, R"({"op":"screenshot"})"}))
            << c.request;
        EXPECT_TRUE(result.summary.starts_with(c.opened)) << result.summary;
        EXPECT_EQ(result.imageBase64, "SU1H");
    }
    // Sleeps are not cleared in the loop, so the total must equal the number of cases, one wait
    // per launch.
    EXPECT_EQ(rig.sleeps.size(), cases.size()) << "each waits for its window";
    EXPECT_TRUE(rig.commands.empty());
}

TEST_F(MacVMComputerUseBrowser, RefusesBrowsersTheGuestCannotHaveWithoutRunningAnything) {
    EXPECT_EQ(open("opera").summary, "Unknown browser 'opera'. Supported: safari, chrome, firefox, edge.");
    onLinux();
    // The Linux guest lists only what it can start.
    EXPECT_EQ(open("opera").summary, "Unknown browser 'opera'. Supported: chrome, firefox, edge.");
    // Safari is a known name that Linux cannot offer, so it gets its own explanation instead of
    // the "Unknown browser" message.
    const MacVMComputerResult safari = open("safari");
    EXPECT_EQ(safari.summary, "safari isn't available on the Linux VM (only Firefox ships in the base). Use "
                              "open_browser with \"firefox\", or install another browser first.");
    EXPECT_FALSE(safari.imageBase64);
    EXPECT_TRUE(rig.commands.empty());
}

TEST_F(MacVMComputerUseBrowser, ALaunchThatFailsIsReportedAndNotWaitedFor) {
    // What the Linux guest's agent says of a launch it could not make, or of a URL it refused, is
    // what the caller reads.
    onLinux();
    // The raw literal keeps its backslashes, so the quotes are already escaped when this is
    // spliced into the JSON reply. The summary expected below has them as plain quotes.
    const std::string refusal =
        R"(will not open \"about:config\": only http, https and file URLs are opened, not about:)";
    ComputerUseScriptedAgent agent([&](const JSONValue& request) {
        // Screenshots are answered first, so a failed launch still comes back with a picture of
        // the screen.
        if (*request["op"]->stringValue() == "screenshot")
            return std::string(R"({"ok":true,"image":"SU1H"})");
        if (request["url"]) return R"({"ok":false,"error":")" + refusal + R"("})";
        return std::string(
            R"j({"ok":false,"error":"no browser found (no desktop entry or program on PATH is )j"
            R"j(named microsoft-edge, microsoft-edge-stable)"})j");
    });
    rig.agent = rig.loop.run(computerUseConnect(agent.channel()));
    const MacVMComputerResult edge = open("edge");
    EXPECT_EQ(edge.summary,
              "Could not open edge in the Linux VM (no browser found (no desktop entry or program "
              "on PATH is named microsoft-edge, microsoft-edge-stable)).");
    EXPECT_EQ(edge.imageBase64, "SU1H") << "the screen shows what there is";
    // The colon makes this a URL for firefox. The 5000 ms are ignored because the launch failed
    // and there is no window to wait for.
    const MacVMComputerResult about = open("about:config", 5000);
    EXPECT_EQ(about.summary,
              "Could not open firefox in the Linux VM (will not open \"about:config\": only http, "
              "https and file URLs are opened, not about:).");
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_TRUE(rig.discarded.empty()) << "the agent answered: its connection is sound";
    // No agent to ask.
    rig.agent.reset();
    // With no agent the launch is not retried as a shell command: the caller gets a summary, and
    // the command list stays empty.
    EXPECT_EQ(
        open("http://10.0.2.2/").summary,
        "Could not open firefox in the Linux VM (its guest agent is not answering; check that the guest "
        "is running and retry).");
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_TRUE(rig.commands.empty());

    // A guest with no live record is taken for macOS; the channel cannot open.
    rig.guest.reset();
    rig.runner = [](const std::string&, int) -> MacVMGuestCommandOutput {
        throw std::runtime_error("could not open an exec channel to \"guest\"");
    };
    // With no browser named, the macOS default, safari, is chosen. The exception's text ends up in
    // the summary, and there is no image because the screenshot needs the same channel.
    const MacVMComputerResult safari = open(std::nullopt);
    EXPECT_EQ(safari.summary,
              "Could not open safari in the macOS VM (could not open an exec channel to \"guest\").");
    EXPECT_FALSE(safari.imageBase64);
}

} // namespace
