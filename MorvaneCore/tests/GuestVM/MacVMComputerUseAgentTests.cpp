#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "MacVMComputerUseTestRig.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneProtocol/Base64.h"
#include "Support/BuiltVMAgent.h"
#include "Support/ChildStop.h"

namespace {

using namespace morvane;
using namespace morvane::computer_use_testing;

constexpr const char* computerUseAgentPathRedump =
    " Re-run ax_dump to observe the result semantically (refs may now be stale).";
constexpr const char* computerUseAgentPathAdvice =
    " If the element may have changed, re-run ax_dump and retry with a fresh ref; otherwise fall back to "
    "screenshot + pixel actions.";

// Answers each op with the reply given for it, "ok" true otherwise.
ComputerUseScriptedAgent::Script computerUseAgentPathReplies(std::map<std::string, std::string> replies) {
    return [replies = std::move(replies)](const JSONValue& request) {
        const auto found = replies.find(*request["op"]->stringValue());
        return found == replies.end() ? std::string(R"({"ok":true})") : found->second;
    };
}

// A guest without a display surface whose agent answers from a script.
class MacVMComputerUseAgentPath : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> replies) {
        agent = std::make_unique<ComputerUseScriptedAgent>(computerUseAgentPathReplies(std::move(replies)));
        rig.guest = MacVMComputerUseGuest{GuestOS::macOS, false, false};
        rig.agent = rig.loop.run(computerUseConnect(agent->channel()));
    }
    ComputerUseRig rig;
    std::unique_ptr<ComputerUseScriptedAgent> agent;
};

TEST_F(MacVMComputerUseAgentPath, AccessibilityActionsSendTheirRequestsAndSummariseTheReplies) {
    start({{"screenshot", R"({"ok":true,"image":"SU1H"})"},
           {"ax_dump", R"({"ok":true,"truncated":true,"tree":{"role":"AXWindow","children":[],"ref":"e1"}})"},
           {"ax_element_at", R"({"ok":true,"node":{"ref":"e9","role":"AXButton"}})"},
           {"ax_action", R"({"ok":true,"note":"menu opened"})"}});
    struct Case {
        MacVMComputerAction action;
        std::vector<std::string> requests;
        std::string summary;
        bool image;
    };
    MacVMComputerAction setEmpty = computerUseAction("ax_set_value");
    setEmpty.ref = "e4";
    setEmpty.value = "";
    MacVMComputerAction setMissing = computerUseAction("ax_set_value");
    setMissing.ref = "e4";
    MacVMComputerAction press = computerUseAction("ax_press", {}, {}, "AXShowMenu");
    press.ref = "e3";
    MacVMComputerAction plainPress = computerUseAction("ax_press", {}, {}, "");
    plainPress.ref = "e3";
    MacVMComputerAction focus = computerUseAction("ax_focus");
    focus.ref = "e7";
    MacVMComputerAction noRef = computerUseAction("ax_focus");
    noRef.ref = "";
    const std::string screenshot = R"({"op":"screenshot"})";
    const std::vector<Case> cases{
        {computerUseAction("ax_dump"),
         {R"({"op":"ax_dump"})"},
         "Accessibility tree of frontmost app (roles/titles/values/frames; act on an element by its `ref` "
         "with "
         "ax_press / ax_set_value / ax_focus — refs stay valid until the next ax_dump): [tree truncated — "
         "deep/rich "
         "UI]\n{\"children\":[],\"ref\":\"e1\",\"role\":\"AXWindow\"}",
         false},
        {computerUseAction("ax_element_at", 5, 6),
         {R"({"op":"ax_element_at","x":5,"y":6})"},
         "Element at (5, 6): {\"ref\":\"e9\",\"role\":\"AXButton\"}",
         false},
        {computerUseAction("ax_element_at", 5), {}, "ax_element_at requires x and y coordinates.", false},
        {press,
         {R"({"action":"AXShowMenu","op":"ax_action","ref":"e3"})", screenshot},
         std::string("Performed AXShowMenu on e3. Note: menu opened.") + computerUseAgentPathRedump,
         true},
        {plainPress,
         {R"({"op":"ax_action","ref":"e3"})", screenshot},
         std::string("Performed AXPress on e3. Note: menu opened.") + computerUseAgentPathRedump,
         true},
        {setEmpty,
         {R"({"op":"ax_set_value","ref":"e4","value":""})", screenshot},
         std::string("Set the value of e4.") + computerUseAgentPathRedump,
         true},
        {setMissing, {}, "ax_set_value requires `value` (the text to set).", false},
        {focus,
         {R"({"op":"ax_focus","ref":"e7"})", screenshot},
         std::string("Focused e7 — you can now `type` into it.") + computerUseAgentPathRedump,
         true},
        {noRef, {}, "ax_focus requires an element `ref` (from ax_dump).", false},
        {computerUseAction("ax_press"), {}, "ax_press requires an element `ref` (from ax_dump).", false},
    };
    for (const Case& c : cases) {
        agent->clear();
        const MacVMComputerResult result = rig.perform(c.action);
        EXPECT_EQ(agent->requests(), c.requests) << c.action.action;
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_EQ(result.imageBase64.has_value(), c.image) << c.summary;
    }
    rig.current = rig.make();
    const MacVMComputerResult unknown =
        rig.loop.run(rig.current->performAXComputerAction("guest", rig.agent, computerUseAction("ax_zoom")));
    EXPECT_EQ(unknown.summary, "Unknown AX action 'ax_zoom'.");
}

TEST_F(MacVMComputerUseAgentPath, APressThatAsksForAClickUsesTheSurface) {
    std::string pressReply = R"({"ok":true,"fallback":"click","frame":{"x":100,"y":200,"w":51,"h":20}})";
    agent = std::make_unique<ComputerUseScriptedAgent>([&](const JSONValue&) { return pressReply; });
    rig.agent = rig.loop.run(computerUseConnect(agent->channel()));
    MacVMComputerAction press = computerUseAction("ax_press");
    press.ref = "e2";
    const MacVMComputerResult clicked = rig.perform(press);
    ASSERT_EQ(rig.host->inputs.size(), 1u);
    const auto& click = std::get<MacVMSurfaceInput::Click>(rig.host->inputs[0].value);
    EXPECT_EQ((Point{click.x, click.y}), (Point{125, 210}));
    EXPECT_EQ(clicked.summary, "Did 'left_click'; here's the screen now.");

    // No surface, or a frame that is no area: a plain success.
    for (const auto& [surface, reply] : std::vector<std::pair<bool, std::string>>{
             {false, pressReply},
             {true, R"({"ok":true,"fallback":"click","frame":{"x":1,"y":2,"w":0,"h":20}})"}}) {
        rig.host->inputs.clear();
        rig.guest->computerUse = surface;
        pressReply = reply;
        EXPECT_TRUE(rig.perform(press).summary.starts_with("Performed AXPress on e2.")) << reply;
        EXPECT_TRUE(rig.host->inputs.empty());
    }
}

TEST_F(MacVMComputerUseAgentPath, InputActionsSendTheirOpsThenScreenshot) {
    start(
        {{"screenshot", R"({"ok":true,"image":"SU1H"})"}, {"cursor_position", R"({"ok":true,"x":3,"y":4})"}});
    struct Case {
        MacVMComputerAction action;
        std::string request;
    };
    MacVMComputerAction up = computerUseAction("scroll");
    up.scrollDirection = "UP";
    up.scrollAmount = 100;
    const std::vector<Case> cases{
        {computerUseAction("left_click", 1, 2), R"({"op":"click","x":1,"y":2})"},
        {computerUseAction("right_click", 1, 2), R"({"button":"right","op":"click","x":1,"y":2})"},
        {computerUseAction("double_click", 1, 2), R"({"count":2,"op":"click","x":1,"y":2})"},
        {computerUseAction("mouse_move", 1, 2), R"({"op":"move","x":1,"y":2})"},
        {computerUseAction("left_click_drag", 1, 2), R"({"op":"drag","toX":1,"toY":2})"},
        {computerUseAction("type", {}, {}, "hi \"there\""), R"({"op":"type","text":"hi \"there\""})"},
        {computerUseAction("key", {}, {}, "cmd+s"), R"({"chord":"cmd+s","op":"key"})"},
        {computerUseAction("scroll"), R"({"dx":0,"dy":-3,"op":"scroll"})"},
        {up, R"({"dx":0,"dy":30,"op":"scroll"})"},
        {computerUseAction("launch_app", {}, {}, "TextEdit"), R"({"name":"TextEdit","op":"launch_app"})"},
    };
    for (const Case& c : cases) {
        agent->clear();
        rig.sleeps.clear();
        const MacVMComputerResult result = rig.perform(c.action);
        EXPECT_EQ(agent->requests(), (std::vector<std::string>{c.request, R"({"op":"screenshot"})"}));
        EXPECT_EQ(rig.sleeps, std::vector<ms>{ms(250)}) << c.request;
        EXPECT_EQ(result.imageBase64, "SU1H");
        EXPECT_EQ(result.summary, "Did '" + c.action.action + "'; here's the screen now.");
    }
    EXPECT_TRUE(rig.commands.empty()) << "nothing fell back to the shell";

    agent->clear();
    const MacVMComputerResult position = rig.perform(computerUseAction("cursor_position"));
    EXPECT_EQ(position.summary, "Cursor position: 3,4");
    EXPECT_FALSE(position.imageBase64);
    MacVMComputerAction wait = computerUseAction("wait");
    wait.durationMs = 90000;
    rig.sleeps.clear();
    EXPECT_EQ(rig.perform(wait).summary, "Did 'wait'; here's the screen now.");
    EXPECT_EQ(rig.sleeps, std::vector<ms>{ms(30000)});
    EXPECT_EQ(agent->requests(),
              (std::vector<std::string>{R"({"op":"cursor_position"})", R"({"op":"screenshot"})"}));
}

TEST_F(MacVMComputerUseAgentPath, DeclinedActionsFallBackToTheShell) {
    start({{"screenshot", R"({"ok":true})"}, {"cursor_position", R"({"ok":true,"x":3})"}});
    rig.current = rig.make();
    // Nothing sent for a missing argument.
    EXPECT_FALSE(rig.loop.run(
        rig.current->performAgentComputerAction("guest", rig.agent, computerUseAction("double_click", 5))));
    EXPECT_FALSE(rig.loop.run(
        rig.current->performAgentComputerAction("guest", rig.agent, computerUseAction("zoom", 5))));
    EXPECT_TRUE(agent->requests().empty());
    EXPECT_FALSE(rig.loop.run(
        rig.current->performAgentComputerAction("guest", rig.agent, computerUseAction("cursor_position"))));

    // The agent gives no image: the shell takes one, and when it has none either the summary says so.
    rig.runner = [](const std::string&, int) { return MacVMGuestCommandOutput{"QUJD\n", false, "", 0}; };
    const MacVMComputerResult shot = rig.perform(computerUseAction("screenshot"));
    EXPECT_EQ(shot.imageBase64, "QUJD");
    EXPECT_EQ(rig.commands, std::vector<std::string>{MacVMComputerCommands::screenshotCommand()});
    rig.runner = [](const std::string&, int) { return MacVMGuestCommandOutput{}; };
    EXPECT_EQ(
        rig.perform(computerUseAction("screenshot")).summary,
        "Screenshot of the macOS VM screen. No screenshot came back — the guest may lack Screen Recording "
        "permission, or the capture may be unavailable. Use `ax_dump` to inspect the UI semantically "
        "instead.");
    rig.guest->os = GuestOS::linux;
    rig.commands.clear();
    EXPECT_EQ(
        rig.perform(computerUseAction("screenshot")).summary,
        "Screenshot of the Linux VM screen. No screenshot came back — the guest agent could not capture the "
        "Linux VM's display. Use `ax_dump` to inspect the UI semantically instead.");
    EXPECT_TRUE(rig.commands.empty()) << "no macOS capture tool in a Linux guest";
}

// A Linux guest's launch is its agent's, and what the agent says of it is what the caller reads:
// a launch the agent reports as failed is never a success, and nothing else is tried instead.
TEST_F(MacVMComputerUseAgentPath, ALinuxLaunchSaysWhetherTheApplicationStarted) {
    start({{"screenshot", R"({"ok":true,"image":"SU1H"})"},
           {"launch_app",
            R"({"ok":false,"error":"could not launch false: it exited at once with status 1"})"}});
    rig.guest->os = GuestOS::linux;
    struct Case {
        std::optional<std::string> app;
        std::vector<std::string> requests;
        std::string summary;
        std::optional<std::string> image;
    };
    const std::vector<Case> cases{
        {"false",
         {R"({"name":"false","op":"launch_app"})"},
         "launch_app failed: could not launch false: it exited at once with status 1.",
         std::nullopt},
        {std::nullopt, {}, "launch_app requires an app name in `text`.", std::nullopt},
        {"", {}, "launch_app requires an app name in `text`.", std::nullopt},
    };
    for (const Case& c : cases) {
        agent->clear();
        const MacVMComputerResult result = rig.perform(computerUseAction("launch_app", {}, {}, c.app));
        EXPECT_EQ(agent->requests(), c.requests) << c.summary;
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_EQ(result.imageBase64, c.image) << c.summary;
    }
    EXPECT_TRUE(rig.commands.empty()) << "nothing fell back to the shell";
    EXPECT_TRUE(rig.discarded.empty()) << "the agent answered: its connection is sound";

    // Started: the screen after it, from the agent.
    agent = std::make_unique<ComputerUseScriptedAgent>(
        computerUseAgentPathReplies({{"screenshot", R"({"ok":true,"image":"SU1H"})"}}));
    rig.agent = rig.loop.run(computerUseConnect(agent->channel()));
    const MacVMComputerResult started = rig.perform(computerUseAction("launch_app", {}, {}, "firefox"));
    EXPECT_EQ(agent->requests(), (std::vector<std::string>{R"({"name":"firefox","op":"launch_app"})",
                                                           R"({"op":"screenshot"})"}));
    EXPECT_EQ(started.summary,
              "Started 'firefox' in the Linux VM; here's the screen now. (Its window may take a "
              "while to appear \u2014 `wait` then `screenshot` if it isn't up yet.)");
    EXPECT_EQ(started.imageBase64, "SU1H");

    // No agent to ask.
    rig.agent.reset();
    EXPECT_EQ(rig.perform(computerUseAction("launch_app", {}, {}, "firefox")).summary,
              "Could not launch 'firefox': the Linux VM's guest agent is not answering. Check that the guest "
              "is running and retry.");
    EXPECT_TRUE(rig.commands.empty());
}

// The guest agent program of this tree, as a local process on a Unix socket.
class MacVMComputerUseRealAgent : public ::testing::Test {
protected:
    void SetUp() override {
        MacVMLocalProcessConfig config;
        config.argv = {morvane::testing::builtVMAgentExecutable(), "--socket",
                       (folder.path / "run" / "2035.sock").string()};
        // No display to drive and no accessibility bus: whatever input the agent serves fails at
        // once, and the shell takes over.
        config.environment = {{"DISPLAY", ":9731"},
                              {"WAYLAND_DISPLAY", ""},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path / "no-bus").string()}};
        config.runtimeDirectory = folder.path / "run";
        config.stopGrace = std::chrono::seconds(2);
        instance = std::make_shared<MacVMLocalProcessInstance>(rig.loop.executor(), config, "computeruse");
        rig.loop.run(instance->start());
        rig.guest = MacVMComputerUseGuest{GuestOS::macOS, false, false};
        rig.agent = rig.loop.run(
            computerUseConnect(std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory)));
        ASSERT_TRUE(rig.agent);
    }
    void TearDown() override {
        if (instance) rig.loop.run(instance->stop());
    }
    ComputerUseRig rig;
    morvane::testing::TempDir folder{"computeruse"};
    std::shared_ptr<MacVMLocalProcessInstance> instance;
};

TEST_F(MacVMComputerUseRealAgent, RefusedRequestsAreReportedAndTheClientKept) {
    MacVMComputerAction focus = computerUseAction("ax_focus");
    focus.ref = "e999";
    const MacVMComputerResult refused = rig.perform(focus);
    EXPECT_TRUE(refused.summary.starts_with("ax_focus failed: ")) << refused.summary;
    EXPECT_TRUE(refused.summary.ends_with(computerUseAgentPathAdvice)) << refused.summary;
    EXPECT_FALSE(refused.imageBase64);
    EXPECT_TRUE(rig.discarded.empty()) << "the agent answered: its connection is sound";

    // The agent cannot click here; the shell fallback gets the action.
    rig.perform(computerUseAction("left_click", 10, 20));
    ASSERT_FALSE(rig.commands.empty());
    EXPECT_EQ(rig.commands.front(), MacVMComputerCommands::pointerCommand("left_click", 10, 20));
    EXPECT_TRUE(rig.discarded.empty());
}

TEST_F(MacVMComputerUseRealAgent, LongTextTheAgentRefusesIsRetypedOnTheSurface) {
    rig.guest = MacVMComputerUseGuest{GuestOS::macOS, true, true};
    const std::string seventy(70, 'z');
    const MacVMComputerResult typed = rig.perform(computerUseAction("type", {}, {}, seventy));
    ASSERT_EQ(rig.host->inputs.size(), 3u) << typed.summary;
    EXPECT_EQ(std::get<MacVMSurfaceInput::Text>(rig.host->inputs[2].value).text, std::string(6, 'z'));
    EXPECT_EQ(typed.summary, "Did 'type'; here's the screen now.");
}

TEST_F(MacVMComputerUseRealAgent, AnAgentThatIsGoneIsDiscarded) {
    const std::shared_ptr<MacVMAgentClient> client = rig.agent;
    rig.loop.run(instance->stop());
    instance.reset();

    const MacVMComputerResult dump = rig.perform(computerUseAction("ax_dump"));
    EXPECT_TRUE(dump.summary.starts_with("ax_dump failed: agent connection failed: ")) << dump.summary;
    EXPECT_EQ(rig.discarded, std::vector<std::shared_ptr<MacVMAgentClient>>{client});

    // A launch in a Linux guest whose agent is gone fails, and the client is dropped.
    rig.agent = client;
    rig.discarded.clear();
    rig.guest = MacVMComputerUseGuest{GuestOS::linux, false, false};
    const MacVMComputerResult launch = rig.perform(computerUseAction("launch_app", {}, {}, "firefox"));
    EXPECT_TRUE(launch.summary.starts_with("launch_app failed: agent connection failed: ")) << launch.summary;
    EXPECT_EQ(rig.discarded, std::vector<std::shared_ptr<MacVMAgentClient>>{client});
    EXPECT_TRUE(rig.commands.empty());
    rig.guest = MacVMComputerUseGuest{GuestOS::macOS, false, false};

    // Long text on a surface: the typing did not confirm, and the client is dropped.
    rig.agent = client;
    rig.discarded.clear();
    rig.guest = MacVMComputerUseGuest{GuestOS::macOS, true, true};
    const MacVMComputerResult typed = rig.perform(computerUseAction("type", {}, {}, std::string(65, 'q')));
    EXPECT_TRUE(
        typed.summary.starts_with("The in-guest agent's typing did not confirm (agent connection failed"))
        << typed.summary;
    EXPECT_TRUE(
        typed.summary.ends_with("); part of the text may have been typed. Take a screenshot to check before "
                                "retyping."));
    EXPECT_FALSE(typed.imageBase64);
    EXPECT_EQ(rig.discarded, std::vector<std::shared_ptr<MacVMAgentClient>>{client});
    EXPECT_TRUE(rig.host->inputs.empty());
}

// A private X server on the first free display, for the agent to drive.
class ComputerUseXvfb {
public:
    ComputerUseXvfb() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        char arg0[] = "Xvfb", fdFlag[] = "-displayfd", fdNumber[] = "3", noListen[] = "-nolisten",
             tcp[] = "tcp", screen[] = "-screen", zero[] = "0", size[] = "1024x768x24";
        char* argv[] = {arg0, fdFlag, fdNumber, noListen, tcp, screen, zero, size, nullptr};
        char path[] = "PATH=/usr/bin:/bin";
        char* env[] = {path, nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execve("/usr/bin/Xvfb", argv, env);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        // Xvfb writes the display's number once it accepts connections.
        while (::poll(&wait, 1, 30'000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~ComputerUseXvfb() { morvane::testing::stopChild(pid_); }
    std::string display;

private:
    pid_t pid_ = -1;
};

TEST(MacVMComputerUseRealDisplay, TheAgentDrivesAndCapturesALinuxScreen) {
    ComputerUseXvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    ComputerUseRig rig;
    morvane::testing::TempDir folder{"computeruse"};
    MacVMLocalProcessConfig config;
    config.argv = {morvane::testing::builtVMAgentExecutable(), "--socket",
                   (folder.path / "run" / "2035.sock").string()};
    config.environment = {{"DISPLAY", xvfb.display}};
    config.runtimeDirectory = folder.path / "run";
    config.stopGrace = std::chrono::seconds(2);
    auto instance = std::make_shared<MacVMLocalProcessInstance>(rig.loop.executor(), config, "display");
    rig.loop.run(instance->start());
    rig.agent =
        rig.loop.run(computerUseConnect(std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory)));
    ASSERT_TRUE(rig.agent);
    rig.guest = MacVMComputerUseGuest{GuestOS::linux, false, false};

    // Each action is the agent's: its summary, then its screenshot or the sentence that none came (the
    // agent's capture can miss on a loaded machine, and the agent is told so truthfully).
    const std::string noScreenshot =
        " No screenshot came back — the guest agent could not capture the Linux VM's "
        "display. Use `ax_dump` to inspect the UI semantically instead.";
    int images = 0;
    for (const MacVMComputerAction& action :
         {computerUseAction("screenshot"), computerUseAction("mouse_move", 100, 200),
          computerUseAction("left_click", 10, 20), computerUseAction("scroll"),
          computerUseAction("screenshot")}) {
        // A capture that timed out dropped the client, as the engine would; connect afresh.
        if (!rig.agent)
            rig.agent = rig.loop.run(
                computerUseConnect(std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory)));
        const MacVMComputerResult result = rig.perform(action);
        const std::string done = action.action == "screenshot"
                                     ? "Screenshot of the Linux VM screen."
                                     : "Did '" + action.action + "'; here's the screen now.";
        if (!result.imageBase64) {
            EXPECT_EQ(result.summary, done + noScreenshot);
            continue;
        }
        ++images;
        EXPECT_EQ(result.summary, done);
        const auto jpeg = base64::decode(*result.imageBase64);
        ASSERT_TRUE(jpeg && jpeg->size() > 2);
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
    }
    EXPECT_GT(images, 0) << "the agent captured the display at least once";
    EXPECT_TRUE(rig.commands.empty()) << "nothing fell back to the shell";
    rig.loop.run(instance->stop());
}

} // namespace
