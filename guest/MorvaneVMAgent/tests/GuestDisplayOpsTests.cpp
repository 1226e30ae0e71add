// Input, screenshots and application launch of the agent, against a private Xvfb: what the X
// server delivered is read from an xev window and xdotool, launched programs report themselves.

#include <gtest/gtest.h>

#include <signal.h>
#include <turbojpeg.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "AgentTestPeer.h"
#include "GuestDisplayPeer.h"
#include "Support/TempDir.h"
#include "VMAgentCore/AgentWire.h"

namespace {

using morvane::testing::TempDir;
using morvane::vmagent::testing::AgentPeer;
using morvane::vmagent::testing::AgentProcess;
using morvane::vmagent::testing::guestFileText;
using morvane::vmagent::testing::guestRunTool;
using morvane::vmagent::testing::guestWaitUntil;
using morvane::vmagent::testing::GuestXEvent;
using morvane::vmagent::testing::GuestXevWindow;
using morvane::vmagent::testing::GuestXvfb;
namespace json = boost::json;

constexpr int guestScreenWidth = 640;
constexpr int guestScreenHeight = 480;

std::string guestInputUnavailable(const std::string& display) {
    return "input synthesis (XTest on X display \"" + display +
           "\") is not available to the agent — check the guest's X server";
}

// The agent on a Unix socket with the given extra environment, and one connection to it.
struct GuestAgentConnection {
    GuestAgentConnection(const TempDir& dir, const std::vector<std::string>& environment) {
        std::filesystem::create_directories(dir.path / "socket");
        std::filesystem::permissions(dir.path / "socket", std::filesystem::perms::owner_all);
        const std::string socket = (dir.path / "socket/agent.sock").string();
        agent = std::make_unique<AgentProcess>(socket, (dir.path / "agent.log").string(), environment);
        peer = std::make_unique<AgentPeer>(socket);
    }
    json::object request(const json::object& body) {
        EXPECT_TRUE(peer->send(json::serialize(body) + "\n"));
        auto reply = peer->readObject();
        EXPECT_TRUE(reply) << json::serialize(body);
        return reply.value_or(json::object{});
    }

    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<AgentPeer> peer;
};

class GuestDisplayOps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << guestFileText(path("xvfb.log"));
        std::filesystem::create_directories(dir_.path / "bin");
        std::filesystem::create_directories(dir_.path / "data/applications");
        agent_.emplace(dir_, std::vector<std::string>{"DISPLAY=" + xvfb_.display(), "MORVANE_TOLM_DISABLE=1",
                                                      "XDG_DATA_HOME=" + path("data"),
                                                      "XDG_DATA_DIRS=" + path("nothing"),
                                                      "PATH=" + path("bin") + ":/usr/bin:/bin"});
    }
    std::string path(const std::string& name) const { return (dir_.path / name).string(); }
    json::object request(const json::object& body) { return agent_->request(body); }
    // An xev window over the whole screen, mapped.
    GuestXevWindow& window() {
        if (!window_) {
            window_.emplace(xvfb_.display(), guestScreenWidth, guestScreenHeight, path("xev.out"));
            EXPECT_TRUE(window_->shown()) << guestFileText(path("xev.out"));
        }
        return *window_;
    }
    std::string mouseLocation() {
        return guestRunTool({"xdotool", "getmouselocation"}, {"DISPLAY=" + xvfb_.display()}).output;
    }
    json::object screenshot(const json::object& body = {{"op", "screenshot"}}) {
        json::object reply = request(body);
        EXPECT_EQ(reply["ok"], true) << json::serialize(reply);
        return reply;
    }

    TempDir dir_{"morvane-guest-display"};
    GuestXvfb xvfb_{guestScreenWidth, guestScreenHeight, path("xvfb.log")};
    std::optional<GuestAgentConnection> agent_;
    std::optional<GuestXevWindow> window_;
};

std::vector<unsigned> guestButtons(const std::vector<GuestXEvent>& events) {
    std::vector<unsigned> buttons;
    for (const GuestXEvent& event : events)
        buttons.push_back(event.button);
    return buttons;
}

TEST_F(GuestDisplayOps, PingReportsTheScreenAndReadiness) {
    const json::object reply = request({{"op", "ping"}});
    EXPECT_EQ(reply.at("displays"), json::parse(R"([{"id":0,"width":640,"height":480,"main":true}])"))
        << json::serialize(reply);
    EXPECT_EQ(reply.at("readiness").at("screenRecording"), true);
    EXPECT_EQ(reply.at("readiness").at("postEvent"), true);
}

TEST(GuestDisplayOpsWithoutX, EveryOperationSaysTheServerIsMissing) {
    TempDir dir("morvane-guest-nox");
    // A display name nobody serves.
    const std::string display = ":" + std::to_string(60000 + ::getpid() % 5000);
    GuestAgentConnection agent(dir, {"DISPLAY=" + display, "MORVANE_TOLM_DISABLE=1"});
    const std::string input = guestInputUnavailable(display);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"op":"click","x":1,"y":1})", input},
        {R"({"op":"move"})", input}, // before any field is read
        {R"({"op":"drag","toX":1,"toY":1})", input},
        {R"({"op":"type","text":"a"})", input},
        {R"({"op":"key","chord":"a"})", input},
        {R"({"op":"scroll","dy":1})", input},
        {R"({"op":"cursor_position"})", "could not read the cursor position (no event source)"},
        {R"({"op":"screenshot"})", "screen capture (X display \"" + display +
                                       "\") is not available to the agent — check the guest's X server"},
    };
    for (const auto& [line, error] : cases) {
        const json::object reply = agent.request(json::parse(line).as_object());
        EXPECT_EQ(reply.at("ok"), false) << line;
        EXPECT_EQ(reply.at("error"), json::value(error)) << line;
    }
    const json::object ping = agent.request({{"op", "ping"}});
    EXPECT_EQ(ping.at("displays"), json::array{});
    EXPECT_EQ(ping.at("readiness").at("screenRecording"), false);
    EXPECT_EQ(ping.at("readiness").at("postEvent"), false);
}

TEST_F(GuestDisplayOps, FieldErrorsComeBeforeAnyInput) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"op":"click","x":5})", "click requires x and y"},
        {R"({"op":"click","x":"5","y":5})", "click requires x and y"},
        {R"({"op":"move","y":5})", "move requires x and y"},
        {R"({"op":"drag","toX":5,"fromY":1})", "drag requires toX and toY"},
        {R"({"op":"type"})", R"(type requires non-empty "text")"},
        {R"({"op":"type","text":""})", R"(type requires non-empty "text")"},
        {R"({"op":"type","text":7})", R"(type requires non-empty "text")"},
        {R"({"op":"key","chord":""})", R"(key requires a "chord" (e.g. "cmd+s"))"},
        {R"({"op":"key","chord":"cmd + s"})", R"(unrecognized key in chord "cmd + s")"},
        {R"({"op":"key","chord":"cmd+shift"})", R"(unrecognized key in chord "cmd+shift")"},
        {R"({"op":"scroll","dx":0})", "scroll requires dx and/or dy"},
        {R"({"op":"scroll","dy":0.4})", "scroll requires dx and/or dy"},
    };
    for (const auto& [line, error] : cases) {
        const json::object reply = request(json::parse(line).as_object());
        EXPECT_EQ(reply.at("ok"), false) << line;
        EXPECT_EQ(reply.at("error"), json::value(error)) << line;
    }
}

TEST_F(GuestDisplayOps, PointerGoesWhereAskedAndDragsFromThePointer) {
    GuestXevWindow& xev = window();
    EXPECT_EQ(request({{"op", "move"}, {"x", 100}, {"y", 120}}).at("ok"), true);
    EXPECT_NE(mouseLocation().find("x:100 y:120 "), std::string::npos) << mouseLocation();
    EXPECT_EQ(request({{"op", "cursor_position"}}), json::parse(R"({"x":100,"y":120,"ok":true})"));

    // Coordinates are truncated toward zero.
    EXPECT_EQ(request({{"op", "click"}, {"x", 100.9}, {"y", -0.5}}).at("ok"), true);
    const auto press = xev.waitFor("ButtonPress", 1);
    ASSERT_EQ(press.size(), 1u);
    ASSERT_EQ(xev.waitFor("ButtonRelease", 1).size(), 1u);
    EXPECT_EQ(std::make_pair(press[0].rootX, press[0].rootY), std::make_pair(100, 0));

    // Only "fromX": the start keeps the pointer's y.
    std::size_t from = xev.events().size();
    EXPECT_EQ(request({{"op", "drag"}, {"fromX", 40}, {"toX", 400}, {"toY", 300}}).at("ok"), true);
    auto up = xev.waitFor("ButtonRelease", 1, from), down = xev.waitFor("ButtonPress", 1, from);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(std::make_pair(down[0].rootX, down[0].rootY), std::make_pair(40, 0));
    EXPECT_EQ(std::make_pair(up[0].rootX, up[0].rootY), std::make_pair(400, 300));
    // Button 1 held (0x100) through the steps.
    std::size_t dragged = 0;
    for (const GuestXEvent& event : xev.waitFor("MotionNotify", 1, from))
        dragged += (event.state & 0x100) != 0;
    EXPECT_GE(dragged, 2u);

    // Without a start the drag begins where the pointer is.
    from = xev.events().size();
    EXPECT_EQ(request({{"op", "drag"}, {"toX", 10}, {"toY", 20}}).at("ok"), true);
    up = xev.waitFor("ButtonRelease", 1, from);
    down = xev.waitFor("ButtonPress", 1, from);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(std::make_pair(down[0].rootX, down[0].rootY), std::make_pair(400, 300));
    EXPECT_EQ(std::make_pair(up[0].rootX, up[0].rootY), std::make_pair(10, 20));
    EXPECT_EQ(request({{"op", "cursor_position"}}), json::parse(R"({"x":10,"y":20,"ok":true})"));
}

TEST_F(GuestDisplayOps, ClicksAndScrollsArriveAsXButtons) {
    GuestXevWindow& xev = window();
    using Buttons = std::vector<unsigned>;
    const std::vector<std::pair<const char*, Buttons>> cases = {
        {R"({"op":"click","x":50,"y":50})", {1}},
        {R"({"op":"click","x":50,"y":50,"button":"right"})", {3}},
        {R"({"op":"click","x":50,"y":50,"button":"Right"})", {1}},
        {R"({"op":"click","x":50,"y":50,"button":"middle"})", {2}},
        {R"({"op":"click","x":50,"y":50,"count":2})", {1, 1}},
        {R"({"op":"click","x":50,"y":50,"count":7})", {1, 1, 1}},
        {R"({"op":"click","x":50,"y":50,"count":0})", {1}},
        {R"({"op":"click","x":50,"y":50,"count":-1})", {1}},
        // The wheel: up 4, down 5, left 6, right 7, one press per line, at most 40.
        {R"({"op":"scroll","dy":3})", {4, 4, 4}},
        {R"({"op":"scroll","dy":-1,"dx":2})", {5, 6, 6}},
        {R"({"op":"scroll","dx":-1.7})", {7}},
        {R"({"op":"scroll","dy":-100})", Buttons(40, 5)},
    };
    for (const auto& [line, buttons] : cases) {
        const std::size_t from = xev.events().size();
        EXPECT_EQ(request(json::parse(line).as_object()).at("ok"), true) << line;
        // The releases come last, so once they are all there no press is missing.
        xev.waitFor("ButtonRelease", buttons.size(), from);
        EXPECT_EQ(guestButtons(xev.waitFor("ButtonPress", buttons.size(), from)), buttons) << line;
    }
}

TEST_F(GuestDisplayOps, TypingAndChordsReachTheFocusedWindow) {
    GuestXevWindow& xev = window();
    EXPECT_EQ(request({{"op", "move"}, {"x", 300}, {"y", 200}}).at("ok"), true);
    // Upper case and symbols take Shift; é and the emoji have no key on a US map and get a lent
    // keycode; CR LF is one Return; a control character without a key is skipped.
    EXPECT_EQ(request({{"op", "type"}, {"text", "Hi é😀!\r\n\x01ok"}}).at("ok"), true);
    struct Typed {
        unsigned keysym;
        bool shift;
    };
    const std::vector<Typed> typed = {{0x48, true},    {0x69, false},      {0x20, false},
                                      {0xe9, false},   {0x101f600, false}, {0x21, true},
                                      {0xff0d, false}, {0x6f, false},      {0x6b, false}};
    const auto isModifier = [](const GuestXEvent& e) { return e.keysym >= 0xffe1 && e.keysym <= 0xffee; };
    ASSERT_TRUE(guestWaitUntil([&] {
        std::size_t keys = 0;
        for (const GuestXEvent& e : xev.events())
            keys += e.type == "KeyRelease" && !isModifier(e);
        return keys >= typed.size();
    }));
    std::vector<GuestXEvent> presses;
    for (const GuestXEvent& e : xev.events())
        if (e.type == "KeyPress" && !isModifier(e)) presses.push_back(e);
    ASSERT_EQ(presses.size(), typed.size());
    for (std::size_t i = 0; i < typed.size(); ++i) {
        EXPECT_EQ(presses[i].keysym, typed[i].keysym) << i;
        EXPECT_EQ((presses[i].state & 0x1) != 0, typed[i].shift) << i;
    }
    // Lent for the request and emptied again: two changes per lent keycode.
    EXPECT_GE(xev.waitFor("MappingNotify", 4).size(), 4u);

    // Command is Control in a Linux guest (state 0x4); Shift is 0x1.
    const std::vector<std::tuple<const char*, unsigned, unsigned>> chords = {
        {"cmd+s", 0x73, 0x4},    {"Cmd+Shift+T", 0x54, 0x5},     {"alt+f4", 0xffc1, 0x8},
        {"Escape", 0xff1b, 0x0}, {"command+enter", 0xff0d, 0x4},
    };
    for (const auto& [chord, keysym, state] : chords) {
        const std::size_t from = xev.events().size();
        EXPECT_EQ(request({{"op", "key"}, {"chord", chord}}).at("ok"), true) << chord;
        std::vector<GuestXEvent> key;
        ASSERT_TRUE(guestWaitUntil([&] {
            key.clear();
            const auto all = xev.events();
            for (std::size_t i = from; i < all.size(); ++i)
                if (all[i].type == "KeyPress" && !isModifier(all[i])) key.push_back(all[i]);
            return !key.empty();
        })) << chord;
        EXPECT_EQ(key[0].keysym, keysym) << chord;
        EXPECT_EQ(key[0].state, state) << chord;
    }
}

struct GuestDecodedImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

std::optional<GuestDecodedImage> guestDecode(const json::object& reply) {
    const auto jpeg = morvane::vmagent::AgentWire::base64Decode(reply.at("image").as_string());
    if (!jpeg) return std::nullopt;
    tjhandle decoder = tjInitDecompress();
    GuestDecodedImage image;
    int subsampling = 0, colourspace = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg->data()));
    bool ok = tjDecompressHeader3(decoder, bytes, jpeg->size(), &image.width, &image.height, &subsampling,
                                  &colourspace) == 0;
    if (ok) {
        image.rgb.resize(std::size_t(image.width) * image.height * 3);
        ok = tjDecompress2(decoder, bytes, jpeg->size(), image.rgb.data(), image.width, 0, image.height,
                           TJPF_RGB, 0) == 0;
    }
    tjDestroy(decoder);
    return ok ? std::optional(std::move(image)) : std::nullopt;
}

TEST_F(GuestDisplayOps, ScreenshotsAreStableAndFollowTheScreen) {
    // Pointer away from the sampled points.
    ASSERT_EQ(request({{"op", "move"}, {"x", 600}, {"y", 400}}).at("ok"), true);
    const json::object first = screenshot();
    EXPECT_EQ(first.at("format"), "jpeg");
    EXPECT_EQ(first.at("width"), guestScreenWidth);
    EXPECT_EQ(first.at("height"), guestScreenHeight);
    EXPECT_EQ(first.at("scale"), 1.0);
    const auto before = guestDecode(first);
    ASSERT_TRUE(before);
    EXPECT_EQ(std::make_pair(before->width, before->height),
              std::make_pair(guestScreenWidth, guestScreenHeight));
    EXPECT_LT(before->at(320, 100)[0], 30); // the black root

    // The same screen gives the same bytes, whichever display index names it: one screen, so
    // any index out of range, or not an integer, is the first.
    for (const char* line : {R"({"op":"screenshot"})", R"({"op":"screenshot","display":3})",
                             R"({"op":"screenshot","display":-1})", R"({"op":"screenshot","display":"1"})"})
        EXPECT_EQ(screenshot(json::parse(line).as_object()).at("image"), first.at("image")) << line;

    window();
    const json::object withWindow = screenshot();
    EXPECT_NE(withWindow.at("image"), first.at("image"));
    const auto after = guestDecode(withWindow);
    ASSERT_TRUE(after);
    EXPECT_GT(after->at(320, 100)[0], 225); // xev's white window
    EXPECT_EQ(screenshot().at("image"), withWindow.at("image"));

    // The pointer is part of the picture.
    ASSERT_EQ(request({{"op", "move"}, {"x", 320}, {"y", 100}}).at("ok"), true);
    EXPECT_NE(screenshot().at("image"), withWindow.at("image"));
}

// Requests on many connections at once, each with an X connection of its own: every one is
// answered and the agent serves on. A connection closed on one thread while another used an X
// extension once left freed memory in libXext's display lists, and the agent's heap corrupt.
TEST_F(GuestDisplayOps, DisplayRequestsOnManyConnectionsAtOnceAreAllAnswered) {
    const std::vector<std::string> lines = {R"({"op":"screenshot"})",
                                            R"({"op":"move","x":10,"y":20})",
                                            R"({"op":"key","chord":"a"})",
                                            R"({"op":"scroll","dy":1})",
                                            R"({"op":"ping"})",
                                            R"({"op":"cursor_position"})"};
    constexpr std::size_t workers = 6, rounds = 20;
    std::vector<std::string> failures(workers);
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
            for (std::size_t round = 0; round < rounds && failures[worker].empty(); ++round) {
                AgentPeer peer(path("socket/agent.sock"));
                const std::string& line = lines[(worker + round) % lines.size()];
                const auto reply = peer.send(line + "\n") ? peer.readObject() : std::nullopt;
                if (!reply || reply->at("ok") != true)
                    failures[worker] = line + " got " + (reply ? json::serialize(*reply) : "no reply");
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(request({{"op", "ping"}}).at("ok"), true) << guestFileText(path("agent.log"));
}

// Black and white cannot tell the channels apart: a coloured screen must come back as it is.
TEST_F(GuestDisplayOps, ScreenshotsKeepTheScreensColours) {
    ASSERT_EQ(request({{"op", "move"}, {"x", 600}, {"y", 400}}).at("ok"), true);
    const std::string picture = path("orange.png");
    const std::string size = std::to_string(guestScreenWidth) + "x" + std::to_string(guestScreenHeight);
    ASSERT_EQ(guestRunTool({"convert", "-size", size, "xc:#ff2000", picture}, {}).status, 0);
    // ImageMagick sets the picture as the root's background, kept after it exits.
    guestRunTool({"display", "-window", "root", picture}, {"DISPLAY=" + xvfb_.display()});
    const auto image = guestDecode(screenshot());
    ASSERT_TRUE(image);
    const std::array<int, 3> pixel = image->at(320, 100);
    EXPECT_GT(pixel[0], 220);
    EXPECT_GT(pixel[1], 10);
    EXPECT_LT(pixel[1], 60);
    EXPECT_LT(pixel[2], 30);
}

class GuestLaunchOps : public GuestDisplayOps {
protected:
    // A program that writes what it was started with into `report`: its pid and session, its
    // arguments, its standard input and whether it holds any socket.
    void probe(const std::string& name, const std::string& report) {
        dir_.write("bin/" + name,
                   "#!/bin/sh\n"
                   "{ echo \"pid $$\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\";\n"
                   "  echo \"stdin $(readlink /proc/$$/fd/0)\";\n"
                   "  echo \"sockets $(ls -l /proc/$$/fd | grep -c socket:)\";\n"
                   "  for a in \"$@\"; do echo \"arg $a\"; done; } > '" +
                       path(report) + ".tmp'\nmv '" + path(report) + ".tmp' '" + path(report) + "'\n",
                   std::filesystem::perms::owner_all);
    }
    std::string waitReport(const std::string& report) {
        guestWaitUntil([&] { return std::filesystem::exists(path(report)); });
        return guestFileText(path(report));
    }
};

TEST_F(GuestLaunchOps, DesktopEntriesAndProgramsStartDetached) {
    probe("probe", "entry.out");
    dir_.write("data/applications/org.example.Probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Probe Tool\n"
               "Exec=probe \"two words\" \"\\\\$HOME\" %U 100%%\n");
    EXPECT_EQ(request({{"op", "launch_app"}, {"name", "Probe Tool"}}), json::parse(R"({"ok":true})"));
    const std::string report = waitReport("entry.out");
    const std::string pid = report.substr(4, report.find('\n') - 4);
    EXPECT_NE(report.find("sid " + pid + "\n"), std::string::npos) << report; // a session of its own
    EXPECT_NE(report.find("stdin /dev/null\n"), std::string::npos) << report;
    EXPECT_NE(report.find("sockets 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("arg two words\narg $HOME\narg 100%\n"), std::string::npos) << report;

    // No entry: a program of that name on PATH, with no arguments.
    probe("plainprobe", "path.out");
    EXPECT_EQ(request({{"op", "launch_app"}, {"name", "plainprobe"}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(waitReport("path.out").find("arg "), std::string::npos);
}

TEST_F(GuestLaunchOps, NamesThatAreNoApplicationFail) {
    probe("probe", "never.out");
    const auto missing = [](const std::string& name) {
        return "no application named \"" + name + "\" (no desktop entry or program on PATH has it)";
    };
    struct Case {
        json::value name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::value(""), R"(launch_app requires a non-empty "name")"},
        {json::value(7), R"(launch_app requires a non-empty "name")"},
        {json::value("nothing-here"), missing("nothing-here")},
        // Never a shell, never a path.
        {json::value("probe; touch " + path("pwned")), missing("probe; touch " + path("pwned"))},
        {json::value(path("bin/probe")), missing(path("bin/probe"))},
        {json::value("../bin/probe"), missing("../bin/probe")},
    };
    for (const auto& [name, error] : cases) {
        const json::object reply = request({{"op", "launch_app"}, {"name", name}});
        EXPECT_EQ(reply.at("ok"), false) << json::serialize(name);
        EXPECT_EQ(reply.at("error"), json::value(error)) << json::serialize(name);
    }
    json::object noName = request({{"op", "launch_app"}});
    EXPECT_EQ(noName.at("error"), R"(launch_app requires a non-empty "name")");
    // An entry whose program is missing says so.
    dir_.write("data/applications/broken.desktop", "[Desktop Entry]\nType=Application\nExec=not-installed\n");
    EXPECT_EQ(request({{"op", "launch_app"}, {"name", "broken"}}).at("error"),
              "could not launch broken: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(path("never.out")));
    EXPECT_FALSE(std::filesystem::exists(path("pwned")));
}

// A program that cannot start usually says why on its standard error and ends: the launch is a
// failure that quotes it. Ending well at once is a launcher handing over, and counts as started.
TEST_F(GuestLaunchOps, ApplicationsThatEndAtOnceFailWithHowTheyEnded) {
    const auto program = [&](const std::string& name, const std::string& body) {
        dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", std::filesystem::perms::owner_all);
    };
    program("saysno", "echo 'cannot open display: :99' >&2\necho '  and gives up' >&2\nexit 3");
    program("silent", "exit 1");
    program("selfkill", "kill -TERM $$");
    program("chatty", "head -c 5000 /dev/zero | tr '\\0' y >&2\nexit 2");
    program("handsover", "echo 'handed over' >&2\nexit 0");
    dir_.write("data/applications/viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Broken Viewer\nExec=saysno %U\n");
    struct Case {
        std::string name;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"saysno", "could not launch saysno: it exited at once with status 3 (cannot open display: :99   and "
                   "gives up)"},
        {"silent", "could not launch silent: it exited at once with status 1"},
        {"selfkill", "could not launch selfkill: it was ended at once by signal 15"},
        // Only the start of a long complaint is quoted.
        {"chatty",
         "could not launch chatty: it exited at once with status 2 (" + std::string(1024, 'y') + "...)"},
        {"Broken Viewer", "could not launch Broken Viewer: it exited at once with status 3 (cannot open "
                          "display: :99   and gives up)"},
        {"handsover", std::nullopt},
    };
    for (const Case& c : cases) {
        const json::object reply = request({{"op", "launch_app"}, {"name", c.name}});
        if (!c.error) {
            EXPECT_EQ(reply, json::parse(R"({"ok":true})")) << c.name;
            continue;
        }
        EXPECT_EQ(reply.at("ok"), false) << c.name;
        EXPECT_EQ(reply.if_contains("error") ? *reply.if_contains("error") : json::value(),
                  json::value(*c.error))
            << c.name;
    }
}

// An application that runs on keeps writing to its standard error without filling the pipe the
// launch watched it through: what it writes goes on to the agent's own.
TEST_F(GuestLaunchOps, AnApplicationThatRunsOnHasItsErrorOutputPassedOn) {
    dir_.write("bin/lingering",
               "#!/bin/sh\n"
               "while [ ! -e '" +
                   path("go") +
                   "' ]; do sleep 0.05; done\n"
                   "head -c 300000 /dev/zero | tr '\\0' x >&2\n"
                   "echo $$ > '" +
                   path("lingering.tmp") + "'\nmv '" + path("lingering.tmp") + "' '" + path("lingering.out") +
                   "'\n"
                   "exec sleep 600\n",
               std::filesystem::perms::owner_all);
    EXPECT_EQ(request({{"op", "launch_app"}, {"name", "lingering"}}), json::parse(R"({"ok":true})"));
    dir_.write("go", "");
    const std::string pid = waitReport("lingering.out");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(guestWaitUntil([&] {
        return guestFileText(path("agent.log")).find(std::string(300000, 'x')) != std::string::npos;
    }));
    ::kill(std::stoi(pid), SIGKILL);
}

// A browser is handed the URL as one argument of its own, never through a shell, and only a URL
// of a page or a file of the guest; the rest is refused before anything starts.
TEST_F(GuestLaunchOps, BrowsersOpenOnlyPageAndFileURLs) {
    probe("webview", "browse.out");
    dir_.write("data/applications/org.example.Web.desktop",
               "[Desktop Entry]\nType=Application\nName=Web View\nExec=webview --new-window %u --tail\n");
    struct Accepted {
        std::string url;
        std::vector<std::string> browsers;
        std::string browser;
        std::string args;
    };
    const std::string hostile = "http://10.0.2.2:8080/a?q=$(touch%20" + path("pwned") + ")&r='`;\\\"";
    const std::vector<Accepted> accepted = {
        {"http://10.0.2.2:8080/", {"webview"}, "webview", "arg http://10.0.2.2:8080/\n"},
        {"HTTPS://example.test/path#top", {"webview"}, "webview", "arg HTTPS://example.test/path#top\n"},
        {"https://[::1]:8443/?x=1", {"webview"}, "webview", "arg https://[::1]:8443/?x=1\n"},
        {"file:///tmp/page.html", {"webview"}, "webview", "arg file:///tmp/page.html\n"},
        {hostile, {"webview"}, "webview", "arg " + hostile + "\n"},
        // The first browser the guest has is started; its desktop entry places the URL.
        {"http://localhost/",
         {"no-such-browser", "Web View", "webview"},
         "Web View",
         "arg --new-window\narg http://localhost/\narg --tail\n"},
    };
    for (const Accepted& c : accepted) {
        std::filesystem::remove(path("browse.out"));
        json::array browsers;
        for (const std::string& browser : c.browsers)
            browsers.emplace_back(browser);
        EXPECT_EQ(request({{"op", "browse"}, {"browsers", browsers}, {"url", c.url}}),
                  (json::object{{"ok", true}, {"browser", c.browser}}))
            << c.url;
        const std::string report = waitReport("browse.out");
        EXPECT_NE(report.find("sockets 0\n"), std::string::npos) << report;
        EXPECT_EQ(
            report.substr(report.find("arg ") == std::string::npos ? report.size() : report.find("arg ")),
            c.args)
            << c.url;
    }
    // No URL: the browser alone.
    std::filesystem::remove(path("browse.out"));
    EXPECT_EQ(request({{"op", "browse"}, {"browsers", json::array{"webview"}}}),
              (json::object{{"ok", true}, {"browser", "webview"}}));
    EXPECT_EQ(waitReport("browse.out").find("arg "), std::string::npos);
    std::filesystem::remove(path("browse.out"));

    const auto refused = [](const std::string& url, const std::string& why) {
        return "will not open \"" + url + "\": " + why;
    };
    const std::string spaces = "a URL holds no spaces or control characters (percent-encode them)";
    const std::string relative = "not an absolute URL (give its scheme, as in http://host/)";
    struct Refused {
        json::object request;
        std::string error;
    };
    const json::array webview{"webview"};
    const std::vector<Refused> refusals = {
        {{{"url", "javascript:alert(1)"}},
         refused("javascript:alert(1)", "only http, https and file URLs are opened, not javascript:")},
        {{{"url", "data:text/html,<b>hi</b>"}},
         refused("data:text/html,<b>hi</b>", "only http, https and file URLs are opened, not data:")},
        {{{"url", "about:config"}},
         refused("about:config", "only http, https and file URLs are opened, not about:")},
        {{{"url", "View-Source:http://x/"}},
         refused("View-Source:http://x/", "only http, https and file URLs are opened, not view-source:")},
        {{{"url", "mailto:someone@example.test"}},
         refused("mailto:someone@example.test", "only http, https and file URLs are opened, not mailto:")},
        {{{"url", "--headless"}}, refused("--headless", relative)},
        {{{"url", "-private-window"}}, refused("-private-window", relative)},
        {{{"url", "example.test/page"}}, refused("example.test/page", relative)},
        {{{"url", "localhost:8080"}},
         refused("localhost:8080", "only http, https and file URLs are opened, not localhost:")},
        {{{"url", "/tmp/page.html"}}, refused("/tmp/page.html", relative)},
        {{{"url", "1http://x/"}}, refused("1http://x/", relative)},
        {{{"url", "http://x/a b"}}, refused("http://x/a b", spaces)},
        {{{"url", "http://x/\n--headless"}}, refused("http://x/\n--headless", spaces)},
        {{{"url", "http:/x/"}}, refused("http:/x/", "http URL without a host")},
        {{{"url", "https://"}}, refused("https://", "https URL without a host")},
        {{{"url", "http:///etc/passwd"}}, refused("http:///etc/passwd", "http URL without a host")},
        {{{"url", "file://otherhost/share/page.html"}},
         refused("file://otherhost/share/page.html",
                 "a file URL names a path of the guest, as in file:///tmp/page.html")},
        {{{"url", "file:page.html"}},
         refused("file:page.html", "a file URL names a path of the guest, as in file:///tmp/page.html")},
        {{{"url", ""}}, R"(browse's "url" must be a non-empty string when given)"},
        {{{"url", 7}}, R"(browse's "url" must be a non-empty string when given)"},
    };
    for (const Refused& c : refusals) {
        json::object body = c.request;
        body["op"] = "browse";
        body["browsers"] = webview;
        const json::object reply = request(body);
        EXPECT_EQ(reply.at("ok"), false) << json::serialize(body);
        EXPECT_EQ(reply.if_contains("error") ? *reply.if_contains("error") : json::value(),
                  json::value(c.error))
            << json::serialize(body);
    }
    const std::string noBrowsers = R"(browse requires "browsers", a non-empty list of non-empty names)";
    for (const json::value& browsers :
         {json::value(), json::value(json::array{}), json::value("webview"),
          json::value(json::array{"webview", ""}), json::value(json::array{3})}) {
        json::object body{{"op", "browse"}, {"url", "http://x/"}};
        if (!browsers.is_null()) body["browsers"] = browsers;
        EXPECT_EQ(request(body).at("error"), json::value(noBrowsers)) << json::serialize(body);
    }
    EXPECT_FALSE(std::filesystem::exists(path("browse.out"))) << "a refused URL starts nothing";
    EXPECT_FALSE(std::filesystem::exists(path("pwned")));
}

// A browser the guest lacks, or one that cannot start, is a failure with its reason; a browser
// that fails is not followed by the next one named.
TEST_F(GuestLaunchOps, ABrowserThatCannotOpenFailsWithItsReason) {
    probe("webview", "fallback.out");
    dir_.write("bin/brokenweb",
               "#!/bin/sh\necho \"Error: no DISPLAY environment variable for $1\" >&2\nexit 1\n",
               std::filesystem::perms::owner_all);
    dir_.write("data/applications/gone.desktop",
               "[Desktop Entry]\nType=Application\nExec=not-installed %u\n");
    struct Case {
        json::array browsers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"brokenweb", "webview"},
         "could not launch brokenweb: it exited at once with status 1 (Error: no DISPLAY environment "
         "variable "
         "for http://10.0.2.2/)"},
        {{"gone", "webview"}, "could not launch gone: No such file or directory"},
        {{"no-such-browser", "no-such-browser-esr"},
         "no browser found (no desktop entry or program on PATH is named no-such-browser, "
         "no-such-browser-esr)"},
        {{"../bin/webview", path("bin/webview")},
         "no browser found (no desktop entry or program on PATH is named ../bin/webview, " +
             path("bin/webview") + ")"},
    };
    for (const Case& c : cases) {
        const json::object reply =
            request({{"op", "browse"}, {"browsers", c.browsers}, {"url", "http://10.0.2.2/"}});
        EXPECT_EQ(reply.at("ok"), false) << json::serialize(c.browsers);
        EXPECT_EQ(reply.if_contains("error") ? *reply.if_contains("error") : json::value(),
                  json::value(c.error))
            << json::serialize(c.browsers);
    }
    EXPECT_FALSE(std::filesystem::exists(path("fallback.out")));
}

} // namespace
