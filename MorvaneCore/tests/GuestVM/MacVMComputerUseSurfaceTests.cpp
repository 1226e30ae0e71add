/*
 * Runs single computer-use actions against a dispatcher wired to fakes and checks three things:
 * the summary, the returned image and the recorded side effects. A test builds a ComputerUseRig,
 * adjusts its guest, host, limits or runner, calls perform, then reads what the fakes recorded.
 * Because perform builds a new dispatcher, changes made between calls apply to the next action,
 * while the recordings keep growing until a test clears them. Surface inputs are turned into short
 * strings first, so a failed comparison prints a readable sequence. Pauses are recorded rather
 * than slept, so the timing checks compare lists of durations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MacVMComputerUseTestRig.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneProtocol/Base64.h"

namespace {

using namespace morvane;
using namespace morvane::computer_use_testing;
using Input = MacVMSurfaceInput;

// Has to stay the encoding of the bytes that the recording host's default frame returns, since
// many checks use it to prove that the picture came from the surface.
const std::string computerUseSurfaceFrameBase64 = base64::encode(std::vector<std::uint8_t>{1, 2, 3});
constexpr const char* computerUseSurfaceNoImage =
    "The action ran, but the host-side framebuffer capture returned no image or timed out.";

// Gives each input a fixed text form, for example "left click 10,20 x2" for a double click. The
// visitor is instantiated for every alternative of the variant, and the last branch expects a
// `text` member, so a new alternative without one stops this from compiling.
std::string computerUseSurfaceInputText(const Input& input) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // `if constexpr` is needed here: the branches read members that the other alternatives
            // lack, and a plain `if` would have to compile all of them for each type.
            if constexpr (std::is_same_v<T, Input::Move>)
                return "move " + std::to_string(value.x) + "," + std::to_string(value.y);
            else if constexpr (std::is_same_v<T, Input::Click>)
                return std::string(value.button == Input::Button::right ? "right" : "left") + " click " +
                       std::to_string(value.x) + "," + std::to_string(value.y) + " x" +
                       std::to_string(value.count);
            else if constexpr (std::is_same_v<T, Input::Drag>)
                return "drag " + std::to_string(value.fromX) + "," + std::to_string(value.fromY) + " to " +
                       std::to_string(value.toX) + "," + std::to_string(value.toY);
            else if constexpr (std::is_same_v<T, Input::Scroll>)
                return "scroll at " + std::to_string(value.x) + "," + std::to_string(value.y) + " by " +
                       std::to_string(value.dx) + "," + std::to_string(value.dy);
            else if constexpr (std::is_same_v<T, Input::Key>)
                return "key " + value.chord;
            else
                return "text " + value.text;
        },
        input.value);
}

// Keeps the order of sending. An input whose send never finished is listed too, because the host
// records it before it hangs.
std::vector<std::string> computerUseSurfaceInputs(const ComputerUseRig& rig) {
    std::vector<std::string> texts;
    for (const Input& input : rig.host->inputs)
        texts.push_back(computerUseSurfaceInputText(input));
    return texts;
}

// An empty optional stays unset in the action, which lets a case exercise the dispatcher's own
// default for direction or amount.
MacVMComputerAction computerUseSurfaceScroll(std::optional<std::string> direction,
                                             std::optional<std::int64_t> amount) {
    MacVMComputerAction action = computerUseAction("scroll");
    action.scrollDirection = std::move(direction);
    action.scrollAmount = amount;
    return action;
}

// One rig is changed step by step, so the order of the blocks matters: each relies on the guest,
// host and recordings the previous one left behind.
TEST(MacVMComputerUseDispatch, RoutesEachActionToItsPath) {
    ComputerUseRig rig;
    // A guest with a display surface and no agent at all.
    const MacVMComputerResult browser = rig.perform(computerUseAction("open_browser"));
    // The browser is opened through the guest shell although a surface is installed; only the
    // picture comes from the surface.
    EXPECT_EQ(rig.commands.at(0), MacVMComputerCommands::openAppCommand("Safari"));
    EXPECT_TRUE(browser.summary.starts_with("Opened safari;"));
    EXPECT_EQ(browser.imageBase64, computerUseSurfaceFrameBase64) << "the screenshot comes from the surface";
    EXPECT_TRUE(rig.host->inputs.empty());

    const MacVMComputerResult press = rig.perform(computerUseAction("ax_press", {}, {}, "AXPress"));
    EXPECT_EQ(press.summary,
              "The 'ax_press' action needs the optional semantic AX agent, which this VM doesn't "
              "have (enable it in Settings ▸ Virtual Machines and rebuild the base). Use screenshot + "
              "pixel actions instead.");
    EXPECT_TRUE(rig.host->inputs.empty()) << "accessibility actions never reach the surface";

    // The guest is looked up again for each action, so changing the system here is enough to get
    // the Linux wording from the same rig.
    rig.guest->os = GuestOS::linux;
    const MacVMComputerResult dump = rig.perform(computerUseAction("ax_dump"));
    EXPECT_EQ(dump.summary,
              "The 'ax_dump' semantic AX action needs the in-guest AT-SPI agent, which this Linux VM "
              "doesn't have (rebuild the base with the a11y agent). Use screenshot + pixel actions "
              "(left_click / type / scroll) instead.");
    EXPECT_FALSE(dump.imageBase64);

    const MacVMComputerResult click = rig.perform(computerUseAction("left_click", 10, 20));
    // The whole list is compared, which also proves that the earlier browser and accessibility
    // actions sent nothing.
    EXPECT_EQ(computerUseSurfaceInputs(rig), std::vector<std::string>{"left click 10,20 x1"});
    EXPECT_EQ(click.summary, "Did 'left_click'; here's the screen now.");
    EXPECT_EQ(click.imageBase64, computerUseSurfaceFrameBase64);

    // A surface that is not for computer use, or no host: the shell path (nothing on Linux).
    rig.host->inputs.clear();
    // Two conditions are tested one at a time: first a host is installed but the guest is not
    // marked for computer use, then the guest is marked but the host is gone. Either one alone
    // must send the click to the shell.
    rig.guest = MacVMComputerUseGuest{GuestOS::macOS, true, false};
    // The browser launch above already left commands here, and the check below compares the
    // complete list.
    rig.commands.clear();
    rig.perform(computerUseAction("left_click", 10, 20));
    rig.guest->computerUse = true;
    rig.hostInstalled = false;
    rig.perform(computerUseAction("left_click", 10, 20));
    EXPECT_TRUE(rig.host->inputs.empty());
    const std::string click10 = MacVMComputerCommands::pointerCommand("left_click", 10, 20);
    // Each shell click costs two commands, the pointer command and then a screenshot, so two
    // clicks give four entries in this order.
    EXPECT_EQ(rig.commands, (std::vector<std::string>{click10, MacVMComputerCommands::screenshotCommand(),
                                                      click10, MacVMComputerCommands::screenshotCommand()}));
}

// A rejected action still costs one capture, because the image to compare against is taken before
// the arguments are looked at. The cursor query returns ahead of that step and costs none.
TEST(MacVMComputerUseSurface, ChecksArgumentsAfterTheBeforeCapture) {
    struct Case {
        MacVMComputerAction action;
        std::string summary;
        int captures;
    };
    // One missing coordinate is enough to be refused, whichever it is, and an empty string counts
    // as missing text. An unknown name is also reported only after the capture.
    const std::vector<Case> cases{
        {computerUseAction("mouse_move", 5), "mouse_move requires x and y.", 1},
        {computerUseAction("right_click", {}, 5), "right_click requires x and y.", 1},
        {computerUseAction("double_click"), "double_click requires x and y.", 1},
        {computerUseAction("left_click_drag", 1), "left_click_drag requires x and y (the drag target).", 1},
        {computerUseAction("type", {}, {}, ""), "type requires non-empty `text`.", 1},
        {computerUseAction("key"), "key requires a chord in `text` (e.g. \"cmd+s\").", 1},
        {computerUseAction("launch_app"), "launch_app requires an app name in `text`.", 1},
        // Names are compared exactly.
        {computerUseAction("Left_Click", 1, 2), "Unknown action 'Left_Click'.", 1},
        {computerUseAction("cursor_position"), "Cursor position: 960,600", 0},
    };
    for (const Case& c : cases) {
        // A fresh rig for each case makes the capture count start at zero.
        ComputerUseRig rig;
        const MacVMComputerResult result = rig.perform(c.action);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_FALSE(result.imageBase64) << c.summary;
        EXPECT_EQ(rig.host->captures, c.captures) << c.summary;
        EXPECT_TRUE(rig.host->inputs.empty()) << c.summary;
    }
    ComputerUseRig unknown;
    // An empty position stands for a host that cannot tell where the pointer is; the action then
    // answers "unknown" instead of failing.
    unknown.host->cursor.reset();
    EXPECT_EQ(unknown.perform(computerUseAction("cursor_position")).summary, "Cursor position: unknown");
}

TEST(MacVMComputerUseSurface, PostsTheInputOfEachAction) {
    struct Case {
        std::vector<MacVMComputerAction> actions;
        std::vector<std::string> inputs;
    };
    // On this macOS guest 64 characters go out as a single input. The chunk test further down
    // sends 70 characters on Linux and gets pieces of 32, 32 and 6.
    const std::string sixtyFour(64, 'a');
    // The scroll cases fix the defaults and limits: no direction and no amount means down by 3, so
    // dy is -3; 0 is raised to 1 and 100 is cut to 30. Direction ignores case, left is a positive
    // dx, and an unknown word such as "sideways" scrolls down. A drag has only a target, so its
    // start is the pointer position the host reports, 960,600 until something moves it.
    const std::vector<Case> cases{
        {{computerUseAction("right_click", 10, 20)}, {"right click 10,20 x1"}},
        {{computerUseAction("double_click", 10, 20)}, {"left click 10,20 x2"}},
        {{computerUseAction("left_click_drag", 300, 400)}, {"drag 960,600 to 300,400"}},
        {{computerUseAction("mouse_move", 10, 20), computerUseAction("left_click_drag", 300, 400)},
         {"move 10,20", "drag 10,20 to 300,400"}},
        {{computerUseSurfaceScroll({}, {})}, {"scroll at 960,600 by 0,-3"}},
        {{computerUseSurfaceScroll("up", 0)}, {"scroll at 960,600 by 0,1"}},
        {{computerUseSurfaceScroll("LEFT", 100)}, {"scroll at 960,600 by 30,0"}},
        {{computerUseSurfaceScroll("sideways", 2)}, {"scroll at 960,600 by 0,-2"}},
        {{computerUseAction("key", {}, {}, "cmd+s")}, {"key cmd+s"}},
        {{computerUseAction("type", {}, {}, sixtyFour)}, {"text " + sixtyFour}},
    };
    for (const Case& c : cases) {
        // The actions of one case share this rig: the move to 10,20 must reach the host first for
        // the drag after it to start there.
        ComputerUseRig rig;
        for (const MacVMComputerAction& action : c.actions)
            rig.perform(action);
        EXPECT_EQ(computerUseSurfaceInputs(rig), c.inputs) << c.actions.back().action;
    }

    // Without a pointer position from the host the drag and the scroll use what they have.
    ComputerUseRig lost;
    // With no known position the drag starts at its own target and the scroll falls back to
    // 960,600. The recording host does not update its cursor on a drag, so the position is still
    // unknown when the scroll runs.
    lost.host->cursor.reset();
    lost.perform(computerUseAction("left_click_drag", 300, 400));
    lost.perform(computerUseSurfaceScroll({}, {}));
    EXPECT_EQ(computerUseSurfaceInputs(lost),
              (std::vector<std::string>{"drag 300,400 to 300,400", "scroll at 960,600 by 0,-3"}));
}

TEST(MacVMComputerUseSurface, WaitsForTheScreenToSettle) {
    // Unchanged: the whole budget, then the last capture, equal to the one before.
    ComputerUseRig still;
    const MacVMComputerResult unchanged = still.perform(computerUseAction("left_click", 1, 1));
    EXPECT_EQ(unchanged.imageBase64, computerUseSurfaceFrameBase64);
    EXPECT_EQ(unchanged.summary, "Did 'left_click'; here's the screen now.");
    // The full budget is 120 ms before the first capture and then twelve polls 60 ms apart, 840 ms
    // in all. A change to the dispatcher's timing has to be mirrored here and in the capture count
    // below.
    std::vector<ms> budget{ms(120)};
    budget.insert(budget.end(), 12, ms(60));
    EXPECT_EQ(still.sleeps, budget);
    EXPECT_EQ(still.host->captures, 14) << "the before image, the first capture and twelve polls";

    // Changed at the third capture after the input: returned at once.
    ComputerUseRig moving;
    // Index 0 is the image from before the input, and 1 and 2 look the same. Index 3 differs and
    // ends the wait, which is why the expected pauses are 120, 60 and 60.
    moving.host->frame = [](int index) {
        return ComputerUseFrame{{static_cast<std::uint8_t>(index >= 3 ? 9 : 1)}};
    };
    const MacVMComputerResult changed = moving.perform(computerUseAction("key", {}, {}, "a"));
    EXPECT_EQ(changed.imageBase64, base64::encode(std::vector<std::uint8_t>{9}));
    EXPECT_EQ(moving.sleeps, (std::vector<ms>{ms(120), ms(60), ms(60)}));

    // A before image that is missing: the first capture after the input is the answer.
    ComputerUseRig blank;
    // With nothing to compare against, no later capture could count as a change, so polling would
    // be pointless and only the first pause is spent.
    blank.host->frame = [](int index) { return index == 0 ? ComputerUseFrame{} : ComputerUseFrame{{4}}; };
    EXPECT_EQ(blank.perform(computerUseAction("left_click", 1, 1)).imageBase64,
              base64::encode(std::vector<std::uint8_t>{4}));
    EXPECT_EQ(blank.sleeps, std::vector<ms>{ms(120)});

    // A screenshot is one plain capture; a host that has no image says so.
    ComputerUseRig shot;
    EXPECT_EQ(shot.perform(computerUseAction("screenshot")).summary, "Screenshot of the macOS VM screen.");
    EXPECT_EQ(shot.host->captures, 1);
    EXPECT_TRUE(shot.sleeps.empty());
    // The frame function is read at each capture, so replacing it on the same rig changes what the
    // next screenshot sees.
    shot.host->frame = [](int) { return ComputerUseFrame{}; };
    EXPECT_EQ(shot.perform(computerUseAction("screenshot")).summary, computerUseSurfaceNoImage);
    shot.guest->os = GuestOS::linux;
    shot.host->frame = [](int) { return ComputerUseFrame{{1}}; };
    EXPECT_EQ(shot.perform(computerUseAction("screenshot")).summary, "Screenshot of the Linux VM screen.");

    // The requested duration is clamped to 0 through 30000 ms, and a missing one becomes 1000 ms.
    // Thus -5 still produces one recorded pause, of length zero.
    struct WaitCase {
        std::optional<std::int64_t> durationMs;
        ms slept;
    };
    for (const WaitCase& c :
         std::vector<WaitCase>{{-5, ms(0)}, {60000, ms(30000)}, {std::nullopt, ms(1000)}}) {
        ComputerUseRig waiting;
        MacVMComputerAction wait = computerUseAction("wait");
        wait.durationMs = c.durationMs;
        EXPECT_EQ(waiting.perform(wait).imageBase64, computerUseSurfaceFrameBase64);
        EXPECT_EQ(waiting.sleeps, std::vector<ms>{c.slept});
        // A wait takes no image beforehand and does not poll for a change: it pauses once and
        // captures once.
        EXPECT_EQ(waiting.host->captures, 1);
    }
}

TEST(MacVMComputerUseSurface, BoundsEveryWaitOnTheHost) {
    // The text says 15 seconds although the limits below are cut to 0.2 to keep the test short, so
    // the wording does not follow `inputSeconds`.
    const std::string timedOut = "The host-side 'left_click' action timed out after 15 seconds. It may still "
                                 "complete; request a fresh screenshot before deciding whether to retry it.";
    ComputerUseRig sending;
    sending.limits.inputSeconds = 0.2;
    sending.host->hangSend = true;
    EXPECT_EQ(sending.perform(computerUseAction("left_click", 1, 2)).summary, timedOut);

    ComputerUseRig capturing;
    capturing.limits.captureSeconds = 0.2;
    // Capture 0, the image from before the input, is still answered; the hang begins with the
    // first capture after the click. The action therefore ran, and the summary must say so while
    // reporting that there is no image.
    capturing.host->hangCapturesFrom = 1;
    const MacVMComputerResult noImage = capturing.perform(computerUseAction("left_click", 1, 2));
    EXPECT_EQ(noImage.summary, computerUseSurfaceNoImage);
    EXPECT_FALSE(noImage.imageBase64);

    ComputerUseRig pointing;
    pointing.limits.inputSeconds = 0.2;
    // A position query that does not answer within the input limit is treated like an unknown
    // position, so the drag collapses to its target instead of failing.
    pointing.host->hangCursor = true;
    pointing.perform(computerUseAction("left_click_drag", 300, 400));
    EXPECT_EQ(computerUseSurfaceInputs(pointing), std::vector<std::string>{"drag 300,400 to 300,400"});
    EXPECT_EQ(pointing.perform(computerUseAction("cursor_position")).summary, "Cursor position: unknown");
}

TEST(MacVMComputerUseSurface, TypesLongTextInChunksAndLaunchesApplications) {
    // A Linux guest types long text on the surface itself.
    ComputerUseRig rig;
    rig.guest->os = GuestOS::linux;
    // Each piece has its own letter, so a wrong cut or a wrong order shows up in the comparison.
    const std::string seventy = std::string(32, 'a') + std::string(32, 'b') + "cccccc";
    const MacVMComputerResult typed = rig.perform(computerUseAction("type", {}, {}, seventy));
    EXPECT_EQ(computerUseSurfaceInputs(rig),
              (std::vector<std::string>{"text " + std::string(32, 'a'), "text " + std::string(32, 'b'),
                                        "text cccccc"}));
    EXPECT_EQ(typed.summary, "Did 'type'; here's the screen now.");
    // Only the two pauses between the three chunks are compared; the entries after them are left
    // unchecked here.
    EXPECT_EQ(std::vector<ms>(rig.sleeps.begin(), rig.sleeps.begin() + 2), (std::vector<ms>{ms(10), ms(10)}));

    // The same rig is used again, so the three chunks above must go before the count below can
    // mean anything.
    rig.host->inputs.clear();
    rig.limits.inputSeconds = 0.2;
    rig.host->hangSend = true;
    EXPECT_EQ(
        rig.perform(computerUseAction("type", {}, {}, seventy)).summary,
        "The host-side 'type' action timed out after 15 seconds. It may still complete; request a fresh "
        "screenshot before deciding whether to retry it.");
    // The single entry is the first chunk, which the host records before hanging. Sending the rest
    // after a timeout could leave a gap in the typed text.
    EXPECT_EQ(rig.host->inputs.size(), 1u) << "no chunk after one that was not taken";

    // A macOS guest's launch runs in its shell; its failure shows only on the screen.
    ComputerUseRig launching;
    // The rig notes the command before calling this, so the launch is still visible in `commands`
    // although it throws. The summary stays the ordinary one.
    launching.runner = [](const std::string&, int) -> MacVMGuestCommandOutput {
        throw std::runtime_error("no channel");
    };
    const MacVMComputerResult launched =
        launching.perform(computerUseAction("launch_app", {}, {}, "Bob's App"));
    // Inside single quotes the shell cannot escape an apostrophe, so the quote is closed, an
    // escaped apostrophe is added and the quote is reopened: Bob's becomes 'Bob'\''s.
    EXPECT_EQ(launching.commands,
              std::vector<std::string>{"launchctl asuser $(id -u) /usr/bin/open -a 'Bob'\\''s App'"});
    EXPECT_EQ(launched.summary, "Did 'launch_app'; here's the screen now.");
    EXPECT_EQ(launched.imageBase64, computerUseSurfaceFrameBase64);

    // A Linux guest's goes to its agent even with a surface, and the picture after it is the
    // surface's.
    ComputerUseScriptedAgent agent([](const JSONValue&) { return std::string(R"({"ok":true})"); });
    // The client is connected on the rig's own loop, where the actions also run. The handshake is
    // answered but not recorded, so the request list starts with the launch.
    launching.agent = launching.loop.run(computerUseConnect(agent.channel()));
    launching.guest->os = GuestOS::linux;
    // Removes the macOS launch, so that the empty list below proves the Linux launch stayed out of
    // the shell.
    launching.commands.clear();
    const MacVMComputerResult started = launching.perform(computerUseAction("launch_app", {}, {}, "gedit"));
    // The raw request line is compared, so the order of the keys and the lack of spaces are part
    // of the expectation.
    EXPECT_EQ(agent.requests(), std::vector<std::string>{R"({"name":"gedit","op":"launch_app"})"});
    EXPECT_TRUE(launching.commands.empty());
    EXPECT_TRUE(launching.host->inputs.empty());
    EXPECT_TRUE(started.summary.starts_with("Started 'gedit' in the Linux VM; here's the screen now."))
        << started.summary;
    EXPECT_EQ(started.imageBase64, computerUseSurfaceFrameBase64);

    // So does its browser, with the URL to open.
    agent.clear();
    const MacVMComputerResult browsed =
        launching.perform(computerUseAction("open_browser", {}, {}, "http://10.0.2.2:8080/"));
    // The scripted reply is a bare ok that names no browser, and the summary then reports firefox,
    // the first name in the list that was sent.
    EXPECT_EQ(agent.requests(),
              std::vector<std::string>{R"({"browsers":["firefox","firefox-esr"],"op":"browse",)"
                                       R"("url":"http://10.0.2.2:8080/"})"});
    EXPECT_TRUE(launching.commands.empty());
    EXPECT_TRUE(launching.host->inputs.empty());
    EXPECT_TRUE(browsed.summary.starts_with("Opened firefox at http://10.0.2.2:8080/;")) << browsed.summary;
    EXPECT_EQ(browsed.imageBase64, computerUseSurfaceFrameBase64);
}

} // namespace
