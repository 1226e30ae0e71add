// The Linux guest's desktop as the host's display surface sees and drives it: one real guest
// booted under the emulator, a GTK window opened in its session, and pointer and key events
// posted through the emulator's VNC server; applications started through the launch tool of
// computer use, and a page on the host's loopback opened through its browser tool. What arrived
// is read back through the guest's accessibility agent, and the frames before and after are kept
// as PNG files beside the test program (screenshots/) for a person to look at.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "LinuxGuestImageSupport.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMKeyMap.h"
#include "MorvaneCore/Guests/QemuDisplay.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/BuiltVMAgent.h"
#include "Support/GuestAccelerator.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morvane::GuestFrame;
using morvane::JSONObject;
using morvane::JSONValue;
using morvane::MacVMAgentClient;
using morvane::MacVMComputerAction;
using morvane::MacVMComputerResult;
using morvane::MacVMComputerUse;
using morvane::MacVMExecChannel;
using morvane::MacVMKeyMap;
using morvane::QemuMachine;
using morvane::QemuMachineConfig;
using morvane::QemuVNCConnection;

// Every wait on the guest: the translator on a loaded two-core machine is slow to boot, to start
// the display server, to start Python with GTK or a browser, and to walk an accessibility tree.
constexpr auto guestDeskBound = std::chrono::seconds(600);
constexpr std::uint32_t guestDeskAccessibilityPort = 2036;

class GuestDeskLoop : public morvane::testing::ThreadLoop {
public:
    GuestDeskLoop()
        : ThreadLoop(std::max(guestDeskBound,
                              std::chrono::seconds(morvane::testing::linuxGuestReadySeconds + 60))) {}
};

template <class Condition> bool guestDeskEventually(Condition condition) {
    return morvane::testing::eventually(condition, guestDeskBound, std::chrono::milliseconds(250));
}

// ---- frames ------------------------------------------------------------------------------------

struct GuestDeskRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int centreX() const { return x + w / 2; }
    int centreY() const { return y + h / 2; }
};

// How many pixels inside `rect` (clipped to the frames) differ between two frames of one size.
std::size_t guestDeskPixelsChanged(const GuestFrame& a, const GuestFrame& b, GuestDeskRect rect) {
    if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(-1);
    std::size_t changed = 0;
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.h, a.height); ++y)
        for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.w, a.width); ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 3;
            changed +=
                a.rgb[at] != b.rgb[at] || a.rgb[at + 1] != b.rgb[at + 1] || a.rgb[at + 2] != b.rgb[at + 2];
        }
    return changed;
}

// How many distinct colours `rect` holds, up to a few: a widget that is drawn has more than the
// one of the background it is drawn on.
std::size_t guestDeskColours(const GuestFrame& frame, GuestDeskRect rect) {
    std::vector<std::array<std::uint8_t, 3>> seen;
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.h, frame.height); ++y)
        for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.w, frame.width); ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * frame.width + x) * 3;
            const std::array<std::uint8_t, 3> colour{frame.rgb[at], frame.rgb[at + 1], frame.rgb[at + 2]};
            if (std::find(seen.begin(), seen.end(), colour) == seen.end()) seen.push_back(colour);
            if (seen.size() >= 8) return seen.size();
        }
    return seen.size();
}

std::uint32_t guestDeskCRC(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> made{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            made[n] = c;
        }
        return made;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The frame as a PNG file: the image data in stored (uncompressed) deflate blocks, which needs
// no coder and is read by every viewer.
bool guestDeskWritePNG(const GuestFrame& frame, const fs::path& file) {
    if (!frame.valid()) return false;
    std::vector<std::uint8_t> raw;
    const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
    raw.reserve((row + 1) * frame.height);
    for (int y = 0; y < frame.height; ++y) {
        raw.push_back(0); // no filter
        raw.insert(raw.end(), frame.rgb.begin() + y * row, frame.rgb.begin() + (y + 1) * row);
    }
    std::vector<std::uint8_t> zlib{0x78, 0x01};
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t size = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + size == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(size & 0xff);
        zlib.push_back(size >> 8);
        zlib.push_back(~size & 0xff);
        zlib.push_back((~size >> 8) & 0xff);
        zlib.insert(zlib.end(), raw.begin() + at, raw.begin() + at + size);
        at += size;
    }
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8)
        zlib.push_back((adler >> shift) & 0xff);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&png](const char* type, const std::vector<std::uint8_t>& data) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back((data.size() >> shift) & 0xff);
        const std::size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        const std::uint32_t crc = guestDeskCRC(0, png.data() + start, png.size() - start);
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back((crc >> shift) & 0xff);
    };
    std::vector<std::uint8_t> header;
    for (const std::uint32_t value :
         {static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back((value >> shift) & 0xff);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, truecolour, deflate, no filter, no interlace
    chunk("IHDR", header);
    chunk("IDAT", zlib);
    chunk("IEND", {});
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(out);
}

// Where the frames are kept: beside the test program, so that a run's pictures outlive its
// scratch folder.
fs::path guestDeskScreenshots() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = (error ? fs::current_path() : program.parent_path()) / "screenshots";
    fs::create_directories(folder, error);
    return folder;
}

// ---- the accessibility tree --------------------------------------------------------------------

std::string guestDeskText(const JSONValue& node, std::string_view key) {
    const JSONValue* field = node[key];
    const std::string* text = field ? field->stringValue() : nullptr;
    return text ? *text : std::string();
}

const JSONValue* guestDeskFind(const JSONValue& node, const std::function<bool(const JSONValue&)>& matches) {
    if (matches(node)) return &node;
    if (const JSONValue* children = node["children"]; children && children->arrayValue())
        for (const JSONValue& child : *children->arrayValue())
            if (const JSONValue* found = guestDeskFind(child, matches)) return found;
    return nullptr;
}

std::function<bool(const JSONValue&)> guestDeskRoleAndTitle(std::string role, std::string title) {
    return [role = std::move(role), title = std::move(title)](const JSONValue& node) {
        return guestDeskText(node, "role") == role && guestDeskText(node, "title") == title;
    };
}

std::optional<GuestDeskRect> guestDeskFrameOf(const JSONValue* node) {
    const JSONValue* frame = node ? (*node)["frame"] : nullptr;
    if (!frame) return std::nullopt;
    auto number = [frame](std::string_view key) {
        const JSONValue* value = (*frame)[key];
        const auto whole = value ? value->numberValue() : std::nullopt;
        return whole ? static_cast<int>(*whole) : -1;
    };
    GuestDeskRect rect{number("x"), number("y"), number("w"), number("h")};
    if (rect.w <= 0 || rect.h <= 0) return std::nullopt;
    return rect;
}

// A small window: a button that counts its clicks into a label, a named text field and a
// slider. It writes its process number once it is shown.
constexpr const char* guestDeskWindowScript = R"PY(
import os
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

GLib.set_prgname("morvane-desk-probe")
window = Gtk.Window(title="Desk probe")
window.set_default_size(520, 260)
window.move(60, 60)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
box.set_border_width(16)
window.add(box)
button = Gtk.Button(label="Press me")
button.set_size_request(-1, 60)
status = Gtk.Label(label="Not clicked")
clicks = [0]
def pressed(_):
    clicks[0] += 1
    status.set_text("Clicked %d" % clicks[0])
button.connect("clicked", pressed)
box.pack_start(button, False, False, 0)
box.pack_start(status, False, False, 0)
entry = Gtk.Entry()
entry.get_accessible().set_name("Your name")
box.pack_start(entry, False, False, 0)
level = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
level.set_value(50)
level.get_accessible().set_name("Level")
box.pack_start(level, False, False, 0)
window.connect("destroy", Gtk.main_quit)
window.show_all()
with open("/tmp/desk-probe.pid", "w") as out:
    out.write("%d\n" % os.getpid())
Gtk.main()
)PY";

// ---- the guest ---------------------------------------------------------------------------------

struct GuestDeskOutcome {
    std::vector<std::string> out;
    std::int32_t code = -2;
};

asio::awaitable<std::vector<std::string>> guestDeskDrain(MacVMExecChannel::Lines& lines) {
    std::vector<std::string> all;
    for (;;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        if (!line) co_return all;
        all.push_back(std::move(*line));
    }
}

asio::awaitable<GuestDeskOutcome> guestDeskCollect(std::shared_ptr<MacVMExecChannel> channel) {
    using namespace asio::experimental::awaitable_operators;
    GuestDeskOutcome outcome;
    auto both = guestDeskDrain(channel->stdoutLines()) && guestDeskDrain(channel->stderrLines());
    auto [out, err] = co_await std::move(both);
    outcome.out = std::move(out);
    outcome.out.insert(outcome.out.end(), err.begin(), err.end());
    auto waiting = channel->wait();
    outcome.code = co_await std::move(waiting);
    co_return outcome;
}

class LinuxGuestDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string looked;
        const auto image =
            morvane::testing::linuxGuestImageFolder(morvane::testing::builtVMAgentExecutable(), looked);
        if (!image) {
            failure() = "The Linux guest machine is not built (looked for " + looked +
                        "). Build it with `tools/dev image` (`tools/dev test` does so before the tests run).";
            return;
        }
        scratch_ = std::make_unique<morvane::testing::TempDir>("guest-desk");
        loop_ = std::make_unique<GuestDeskLoop>();
        const fs::path overlay = scratch_->path / "disk.qcow2";
        if (morvane::testing::linuxGuestRunProgram({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b",
                                                    (*image / "disk.qcow2").string(), "-F", "qcow2",
                                                    overlay.string()}) != 0) {
            failure() = "qemu-img could not make the disk overlay";
            return;
        }
        QemuMachineConfig config;
        config.runtimeDirectory = scratch_->path / "run";
        config.cpus = 2;
        config.memoryMiB = 1024;
        config.diskImage = overlay;
        config.diskFormat = "qcow2";
        config.kernel = *image / "vmlinuz";
        config.initrd = *image / "initrd.img";
        config.kernelAppend =
            morvane::testing::linuxGuestFirstLine(morvane::testing::linuxGuestReadFile(*image / "cmdline"));
        config.userNetwork = true;
        // The network a guest gets by default, out through the host: its browser fetches a page
        // from the host's loopback.
        config.isolatedNetwork = false;
        config.forwards = {{0, 2035}, {0, guestDeskAccessibilityPort}};
        config.serialConsole = true;
        config.startTimeout = std::chrono::seconds(120);
        try {
            // As the other guest tests, the selector's choice: a nested hypervisor can hang a guest
            // kernel early on.
            config.accel = loop_->run(morvane::testing::guestAccelerator(
                loop_->executor(), scratch_->path / "kvm-probe", *config.kernel));
            machine_ = std::make_unique<QemuMachine>(loop_->executor(), config, "linux-guest-desk");
            loop_->run(machine_->start());
            morvane::MacVMAgentHandshakeLimits limits;
            limits.readySeconds = morvane::testing::linuxGuestReadySeconds;
            limits.retryPauseSeconds = 1;
            agent_ = loop_->run(
                MacVMAgentClient::awaitReady(machine_->guestChannel(), "linux-guest-desk", limits));
            // The accessibility agent listens once the main one does, on its own port.
            guestDeskEventually([&] {
                accessibility_ = loop_->run(MacVMAgentClient::handshake(machine_->guestChannel(),
                                                                        guestDeskAccessibilityPort, limits));
                return accessibility_ != nullptr;
            });
            if (!accessibility_) throw std::runtime_error("the accessibility agent did not answer");
            display_ =
                QemuVNCConnection::open(machine_->displayEndpoint().vncSocket, std::chrono::seconds(30));
            if (!display_) throw std::runtime_error("the emulator's VNC server did not answer");
        } catch (const std::exception& error) {
            failure() = std::string("the guest did not come up: ") + error.what() + "; the emulator: " +
                        morvane::testing::linuxGuestReadFile(config.runtimeDirectory / "qemu.log") +
                        "; the guest's console: " +
                        morvane::testing::linuxGuestReadFile(config.runtimeDirectory / "console.log");
        }
    }

    static void TearDownTestSuite() {
        if (display_) display_->close();
        display_.reset();
        if (machine_) loop_->run(machine_->stop());
        accessibility_.reset();
        agent_.reset();
        machine_.reset();
        loop_.reset();
        scratch_.reset();
    }

    void SetUp() override { ASSERT_TRUE(failure().empty()) << failure(); }

    static std::string& failure() {
        static std::string text;
        return text;
    }

    static GuestDeskOutcome exec(const std::string& command) {
        auto channel = loop_->run(
            MacVMExecChannel::open(machine_->guestChannel(), "linux-guest-desk", command, loop_->executor()));
        return loop_->run(guestDeskCollect(channel));
    }

    // The browser's own process (its helpers carry other names), once it is there; 0 when it never
    // came.
    static std::int64_t browserProcessID() {
        std::int64_t pid = 0;
        const bool found = guestDeskEventually([&] {
            const GuestDeskOutcome running = exec("pgrep -o -x firefox-esr");
            if (running.code != 0 || running.out.empty()) return false;
            pid = std::stoll(running.out.front());
            return pid > 0;
        });
        return found ? pid : 0;
    }

    // What the display server and the window said, for a failure's message.
    static std::string guestLogs() {
        std::string text;
        for (const std::string& line : exec("tail -n 40 /var/log/Xorg.0.log; cat /tmp/desk-probe.log").out)
            text += line + "\n";
        return text;
    }

    // The tree of the application with process `pid`, down to `depth` levels below it (the
    // agent's default when 0); nothing while the application is not on the bus. A dump walks the
    // tree one call on the bus at a time: a browser's two windows take over a minute under the
    // translator on an idle machine, a depth of one a second. A dump is waited for as long as
    // any wait here: one given up on would still be walked by the agent, and every later request
    // on the connection would queue behind it and be given up on in turn.
    static std::optional<JSONValue> dump(std::int64_t pid, int depth = 0) {
        JSONObject fields{{"pid", JSONValue(pid)}};
        if (depth > 0) fields.set("maxDepth", JSONValue(static_cast<std::int64_t>(depth)));
        try {
            JSONValue reply = loop_->run(accessibility_->request(
                "ax_dump", std::move(fields), static_cast<double>(guestDeskBound.count())));
            dumpFailure() = "";
            if (const JSONValue* tree = reply["tree"]) return *tree;
            dumpFailure() = "a reply without a tree: " + reply.prettyString(2000);
        } catch (const std::exception& error) {
            // Not registered on the bus yet: the caller asks again.
            dumpFailure() = error.what();
        }
        return std::nullopt;
    }

    // Why the last dump gave no tree, for a failure's message; empty when it gave one.
    static std::string& dumpFailure() {
        static std::string text;
        return text;
    }

    static std::string dumpShown(const std::optional<JSONValue>& tree) {
        return tree ? tree->prettyString(8000) : "no tree (" + dumpFailure() + ")";
    }

    // The newest frame once the screen has held still for a moment.
    static std::optional<GuestFrame> settledFrame() {
        std::uint64_t seen = display_->updates();
        auto lastChange = std::chrono::steady_clock::now();
        guestDeskEventually([&] {
            const std::uint64_t now = display_->updates();
            if (now != seen) {
                seen = now;
                lastChange = std::chrono::steady_clock::now();
                return false;
            }
            return display_->frame() &&
                   std::chrono::steady_clock::now() - lastChange > std::chrono::seconds(2);
        });
        return display_->frame();
    }

    static void click(GuestDeskRect at) {
        ASSERT_TRUE(display_->sendPointer(at.centreX(), at.centreY(), 0));
        ASSERT_TRUE(display_->sendPointer(at.centreX(), at.centreY(), 1));
        ASSERT_TRUE(display_->sendPointer(at.centreX(), at.centreY(), 0));
    }

    // One stroke as the display surface posts it: modifiers down in order, the key down and up,
    // modifiers up in reverse.
    static void stroke(const morvane::MacVMKeyStroke& stroke) {
        const auto modifiers = MacVMKeyMap::linuxModifiers(stroke);
        const std::uint32_t keysym = MacVMKeyMap::x11Keysym(stroke);
        ASSERT_NE(keysym, 0u);
        for (const auto& modifier : modifiers)
            ASSERT_TRUE(display_->sendKey(modifier.x11Keysym, true));
        ASSERT_TRUE(display_->sendKey(keysym, true));
        ASSERT_TRUE(display_->sendKey(keysym, false));
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            ASSERT_TRUE(display_->sendKey(it->x11Keysym, false));
    }

    static void type(const std::string& text) {
        for (char c : text) {
            const auto made = MacVMKeyMap::strokeForCharacter(std::string(1, c));
            ASSERT_TRUE(made) << c;
            stroke(*made);
        }
    }

    // An action as a chat's computer-use tool performs it: the engine's dispatcher, handed this
    // guest's agents. The guest has no display surface in the application here; no action may
    // fall back to a shell command.
    static MacVMComputerResult perform(MacVMComputerAction action) {
        morvane::MacVMComputerUseDependencies deps;
        deps.liveGuest = [](const std::string&) {
            return std::optional(morvane::MacVMComputerUseGuest{morvane::GuestOS::linux, false, false});
        };
        deps.surfaceHost = [] { return std::shared_ptr<morvane::MacVMSurfaceHost>(); };
        deps.agentClient = [](std::string) -> asio::awaitable<std::shared_ptr<MacVMAgentClient>> {
            co_return agent_;
        };
        deps.linuxA11yClient = [](std::string) -> asio::awaitable<std::shared_ptr<MacVMAgentClient>> {
            co_return accessibility_;
        };
        deps.discardAgentClient =
            [](std::string, std::shared_ptr<MacVMAgentClient>) -> asio::awaitable<void> { co_return; };
        deps.runCommand = [](std::string, std::string command,
                             std::size_t) -> asio::awaitable<morvane::MacVMGuestCommandOutput> {
            ADD_FAILURE() << "a shell command instead of the agent: " << command;
            co_return morvane::MacVMGuestCommandOutput{"", false, "", 1};
        };
        auto dispatcher = std::make_shared<MacVMComputerUse>(std::move(deps));
        return loop_->run(dispatcher->performComputerAction("linux-guest-desk", std::move(action)));
    }

    static MacVMComputerResult launch(const std::string& app) {
        MacVMComputerAction action;
        action.action = "launch_app";
        action.text = app;
        return perform(std::move(action));
    }

    static MacVMComputerResult openBrowser(const std::string& requested) {
        MacVMComputerAction action;
        action.action = "open_browser";
        action.text = requested;
        return perform(std::move(action));
    }

    static inline std::unique_ptr<morvane::testing::TempDir> scratch_;
    static inline std::unique_ptr<GuestDeskLoop> loop_;
    static inline std::unique_ptr<QemuMachine> machine_;
    static inline std::shared_ptr<MacVMAgentClient> agent_;
    static inline std::shared_ptr<MacVMAgentClient> accessibility_;
    static inline std::shared_ptr<QemuVNCConnection> display_;
};

TEST_F(LinuxGuestDesktop, VirtualScreenShowsTheSessionDisplayAtItsSize) {
    // The console comes up first at the card's own mode; the display server then sets the
    // session's, and the VNC client learns it on a fresh handshake.
    EXPECT_TRUE(guestDeskEventually([] { return display_->width() == 1920 && display_->height() == 1200; }))
        << display_->width() << "x" << display_->height() << "\n"
        << guestLogs();
    // The session's display is the server on the virtual GPU, with the emulator's tablet and
    // keyboard among its devices.
    const GuestDeskOutcome outcome =
        exec("pgrep -x Xorg >/dev/null && echo running; grep -o 'Adding extended input device.*' "
             "/var/log/Xorg.0.log");
    EXPECT_EQ(outcome.code, 0);
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.front(), "running");
    std::string devices;
    for (const auto& line : outcome.out)
        devices += line + "\n";
    EXPECT_NE(devices.find("\"QEMU QEMU USB Tablet\""), std::string::npos) << devices;
    EXPECT_NE(devices.find("\"AT Translated Set 2 keyboard\""), std::string::npos) << devices;
    std::printf("%s", devices.c_str());
}

TEST_F(LinuxGuestDesktop, ClicksAndKeysThroughTheScreenReachTheWindow) {
    ASSERT_TRUE(guestDeskEventually([] { return display_->width() == 1920 && display_->height() == 1200; }));
    const std::optional<GuestFrame> empty = settledFrame();
    ASSERT_TRUE(empty);

    const std::string script = "cat >/tmp/desk-probe.py <<'MORVANE_EOF'\n" +
                               std::string(guestDeskWindowScript) +
                               "MORVANE_EOF\nsetsid -f python3 /tmp/desk-probe.py >/tmp/desk-probe.log 2>&1 "
                               "</dev/null";
    ASSERT_EQ(exec(script).code, 0);
    std::int64_t pid = 0;
    ASSERT_TRUE(guestDeskEventually([&] {
        const GuestDeskOutcome read = exec("cat /tmp/desk-probe.pid 2>/dev/null");
        if (read.code != 0 || read.out.empty()) return false;
        pid = std::stoll(read.out.front());
        return pid > 0;
    })) << guestLogs();

    // The window registers on the accessibility bus a while after it shows.
    std::optional<JSONValue> tree;
    ASSERT_TRUE(guestDeskEventually([&] {
        tree = dump(pid);
        return tree && guestDeskFind(*tree, guestDeskRoleAndTitle("push button", "Press me")) &&
               guestDeskFind(*tree, guestDeskRoleAndTitle("text", "Your name"));
    })) << dumpShown(tree)
        << "\n"
        << guestLogs();
    const auto button =
        guestDeskFrameOf(guestDeskFind(*tree, guestDeskRoleAndTitle("push button", "Press me")));
    const auto entry = guestDeskFrameOf(guestDeskFind(*tree, guestDeskRoleAndTitle("text", "Your name")));
    const auto status = guestDeskFrameOf(guestDeskFind(*tree, guestDeskRoleAndTitle("label", "Not clicked")));
    ASSERT_TRUE(button && entry && status) << tree->prettyString(8000);

    // The window is on the virtual screen where the accessibility tree puts it.
    std::optional<GuestFrame> before;
    ASSERT_TRUE(guestDeskEventually([&] {
        before = settledFrame();
        return before && guestDeskColours(*before, *button) > 2;
    }));
    EXPECT_GT(guestDeskPixelsChanged(*empty, *before, *button), 0u);
    const fs::path shots = guestDeskScreenshots();
    EXPECT_TRUE(guestDeskWritePNG(*empty, shots / "linux-guest-desktop-empty.png"));
    EXPECT_TRUE(guestDeskWritePNG(*before, shots / "linux-guest-desktop-before.png"));

    // One click: the button counts exactly one.
    click(*button);
    std::optional<JSONValue> after;
    EXPECT_TRUE(guestDeskEventually([&] {
        after = dump(pid);
        return after && guestDeskFind(*after, guestDeskRoleAndTitle("label", "Clicked 1"));
    })) << dumpShown(after)
        << "\n"
        << guestLogs();

    // Typing into the field: upper case and shifted symbols hold Shift through the surface's key
    // map, as the surface types them.
    click(*entry);
    // The tablet's reports reach the guest by USB polling, the keyboard's at once: keys typed
    // before the click arrived would go to the button. The dispatcher waits between actions;
    // so does this.
    EXPECT_TRUE(guestDeskEventually([&] {
        after = dump(pid);
        const JSONValue* field =
            after ? guestDeskFind(*after, guestDeskRoleAndTitle("text", "Your name")) : nullptr;
        const JSONValue* focused = field ? (*field)["focused"] : nullptr;
        return focused && focused->boolValue() == true;
    })) << dumpShown(after);
    const std::string typed = "Guest Desk 42!";
    type(typed);
    const std::function<bool(const JSONValue&)> holdsTyped = [&](const JSONValue& node) {
        return guestDeskText(node, "title") == "Your name" && guestDeskText(node, "value") == typed;
    };
    EXPECT_TRUE(guestDeskEventually([&] {
        after = dump(pid);
        return after && guestDeskFind(*after, holdsTyped);
    })) << dumpShown(after);
    const std::optional<GuestFrame> typedFrame = settledFrame();
    ASSERT_TRUE(typedFrame);
    EXPECT_TRUE(guestDeskWritePNG(*typedFrame, shots / "linux-guest-desktop-after.png"));

    // The frames changed where the window did, and nowhere far from it.
    EXPECT_GT(guestDeskPixelsChanged(*before, *typedFrame, *entry), 0u);
    EXPECT_GT(guestDeskPixelsChanged(*before, *typedFrame, *status), 0u);
    EXPECT_EQ(guestDeskPixelsChanged(*before, *typedFrame, {900, 500, 380, 300}), 0u);

    // A chord with Control: select all, then type over it.
    const auto selectAll = MacVMKeyMap::strokeForChord("ctrl+a");
    ASSERT_TRUE(selectAll);
    stroke(*selectAll);
    type("ok");
    const std::function<bool(const JSONValue&)> holdsReplaced = [](const JSONValue& node) {
        return guestDeskText(node, "title") == "Your name" && guestDeskText(node, "value") == "ok";
    };
    EXPECT_TRUE(guestDeskEventually([&] {
        after = dump(pid);
        return after && guestDeskFind(*after, holdsReplaced);
    })) << dumpShown(after);
    // Still the one click: neither the field's click nor the keys reached the button.
    EXPECT_TRUE(after && guestDeskFind(*after, guestDeskRoleAndTitle("label", "Clicked 1")));

    // The wheel as the surface turns it: the pointer onto the slider, then notches of the
    // wheel-up button where it is. The first notches after the pointer came in count too.
    const JSONValue* slider =
        after ? guestDeskFind(*after, guestDeskRoleAndTitle("slider", "Level")) : nullptr;
    const auto level = guestDeskFrameOf(slider);
    ASSERT_TRUE(level) << dumpShown(after);
    EXPECT_EQ(guestDeskText(*slider, "value"), "50");
    ASSERT_TRUE(display_->sendPointer(level->centreX(), level->centreY(), 0));
    for (int notch = 0; notch < 3; ++notch) {
        ASSERT_TRUE(display_->sendPointer(level->centreX(), level->centreY(), 8));
        ASSERT_TRUE(display_->sendPointer(level->centreX(), level->centreY(), 0));
    }
    std::string moved;
    EXPECT_TRUE(guestDeskEventually([&] {
        after = dump(pid);
        const JSONValue* now =
            after ? guestDeskFind(*after, guestDeskRoleAndTitle("slider", "Level")) : nullptr;
        moved = now ? guestDeskText(*now, "value") : "";
        return !moved.empty() && moved != "50";
    })) << moved;
    // Up is towards the slider's end.
    EXPECT_GT(std::atof(moved.c_str()), 50) << moved;
}

// Firefox as an agent asks for it by name: the launch tool says it started, and its window comes
// up in the user's session, on the accessibility bus and on the screen. Under the translator the
// browser takes long to show; only a hang outlasts the wait.
TEST_F(LinuxGuestDesktop, FirefoxStartsThroughTheLaunchToolInTheUsersSession) {
    ASSERT_TRUE(guestDeskEventually([] { return display_->width() == 1920 && display_->height() == 1200; }));
    const std::optional<GuestFrame> before = settledFrame();
    ASSERT_TRUE(before);

    const MacVMComputerResult started = launch("firefox");
    EXPECT_TRUE(started.summary.starts_with("Started 'firefox' in the Linux VM")) << started.summary;
    EXPECT_TRUE(started.imageBase64) << "the screen after the launch";

    const std::int64_t pid = browserProcessID();
    ASSERT_GT(pid, 0) << guestLogs();

    // It has the session's display and buses, as the agent has them from the session.
    const std::string compare =
        "agent=$(pgrep -o -x MorvaneVMAgent); for v in DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS "
        "XDG_RUNTIME_DIR; do a=$(tr '\\0' '\\n' </proc/$agent/environ | grep \"^$v=\"); f=$(tr '\\0' '\\n' "
        "</proc/" +
        std::to_string(pid) + "/environ | grep \"^$v=\"); echo \"$v [$a] [$f]\"; done";
    const GuestDeskOutcome environment = exec(compare);
    ASSERT_EQ(environment.code, 0);
    ASSERT_EQ(environment.out.size(), 4u);
    for (const std::string& line : environment.out) {
        const auto open = line.find(" [");
        const auto middle = line.find("] [");
        ASSERT_NE(middle, std::string::npos) << line;
        EXPECT_EQ(line.substr(open + 2, middle - open - 2), line.substr(middle + 3, line.size() - middle - 4))
            << line;
    }
    EXPECT_EQ(environment.out[0], "DISPLAY [DISPLAY=:0] [DISPLAY=:0]");
    EXPECT_TRUE(environment.out[2].starts_with("DBUS_SESSION_BUS_ADDRESS [DBUS_SESSION_BUS_ADDRESS=unix:"))
        << environment.out[2];

    // Its window registers on the session's accessibility bus once it is shown, and is named
    // after the browser once its first page is in. The browser's windows are what is looked at,
    // so that is all a dump walks: the whole of its tree takes longer than a wait allows.
    const auto frames = [](const JSONValue& tree) {
        std::vector<const JSONValue*> found;
        if (const JSONValue* children = tree["children"]; children && children->arrayValue())
            for (const JSONValue& child : *children->arrayValue())
                if (guestDeskText(child, "role") == "frame") found.push_back(&child);
        return found;
    };
    const auto named = [&](const JSONValue& tree) -> const JSONValue* {
        for (const JSONValue* frame : frames(tree))
            if (guestDeskText(*frame, "title").find("Firefox") != std::string::npos &&
                guestDeskFrameOf(frame))
                return frame;
        return nullptr;
    };
    std::optional<JSONValue> tree;
    ASSERT_TRUE(guestDeskEventually([&] {
        tree = dump(pid, 1);
        return tree && named(*tree);
    })) << dumpShown(tree)
        << "\n"
        << guestLogs();
    const JSONValue* window = named(*tree);
    std::printf("the browser's window: %s\n", guestDeskText(*window, "title").c_str());
    const GuestDeskRect where = *guestDeskFrameOf(window);

    // On the screen where the tree puts it: drawn, and not the screen from before.
    std::optional<GuestFrame> shown;
    ASSERT_TRUE(guestDeskEventually([&] {
        shown = settledFrame();
        return shown && guestDeskColours(*shown, where) > 2 &&
               guestDeskPixelsChanged(*before, *shown, where) > 0;
    }));
    EXPECT_TRUE(guestDeskWritePNG(*shown, guestDeskScreenshots() / "linux-guest-desktop-firefox.png"));

    // By its desktop entry's name the running browser opens another window.
    const MacVMComputerResult again = launch("Firefox ESR");
    EXPECT_TRUE(again.summary.starts_with("Started 'Firefox ESR' in the Linux VM")) << again.summary;
    EXPECT_TRUE(guestDeskEventually([&] {
        tree = dump(pid, 1);
        return tree && frames(*tree).size() == 2;
    })) << dumpShown(tree);
}

// A page an agent serves on the host's network, opened as the browser tool opens it: the guest's
// browser fetches it through the user network and shows it, named after the
// page's title on the accessibility bus and drawn on the screen. A URL the agent will not open
// is said as such and starts nothing.
TEST_F(LinuxGuestDesktop, ThePageAtAURLOpensInTheBrowserThroughTheBrowserTool) {
    ASSERT_TRUE(guestDeskEventually([] { return display_->width() == 1920 && display_->height() == 1200; }));
    const std::optional<GuestFrame> before = settledFrame();
    ASSERT_TRUE(before);

    const std::string title = "Guest page " + std::to_string(std::random_device()());
    morvane::testing::LinuxGuestHTTPServer server(
        "<!DOCTYPE html><html><head><title>" + title +
            "</title></head><body style=\"background:#2060ff\"><h1>" + title + "</h1></body></html>\n",
        "text/html", morvane::testing::linuxGuestNamespaceAddress());
    const std::string url = "http://" + morvane::testing::linuxGuestNamespaceAddress() + ":" +
                            std::to_string(server.port()) + "/from-the-browser";
    const MacVMComputerResult opened = openBrowser(url);
    EXPECT_TRUE(opened.summary.starts_with("Opened firefox at " + url + ";")) << opened.summary;
    EXPECT_TRUE(opened.imageBase64) << "the screen after the launch";

    const std::int64_t pid = browserProcessID();
    ASSERT_GT(pid, 0) << guestLogs();

    // The browser's window takes the title of the page it shows; its windows are all a dump
    // walks.
    const auto showing = [&](const JSONValue& tree) -> const JSONValue* {
        if (const JSONValue* children = tree["children"]; children && children->arrayValue())
            for (const JSONValue& child : *children->arrayValue())
                if (guestDeskText(child, "role") == "frame" &&
                    guestDeskText(child, "title").find(title) != std::string::npos &&
                    guestDeskFrameOf(&child))
                    return &child;
        return nullptr;
    };
    const std::function<std::string(const JSONValue&)> tabsShown = [&](const JSONValue& node) {
        std::string text;
        const std::string role = guestDeskText(node, "role");
        if (role == "frame" || role == "page tab")
            text += " [" + role + ": " + guestDeskText(node, "title") + "]";
        if (const JSONValue* children = node["children"]; children && children->arrayValue())
            for (const JSONValue& child : *children->arrayValue())
                text += tabsShown(child);
        return text;
    };
    // What the browser shows instead, for a failure's message: its windows' titles, what the
    // server was asked and the browser's processes.
    const auto shownInstead = [&](const std::optional<JSONValue>& tree) {
        std::string text = tree ? "windows:" : "no tree (" + dumpFailure() + ")\nwindows:";
        if (const JSONValue* children = tree ? (*tree)["children"] : nullptr;
            children && children->arrayValue())
            for (const JSONValue& child : *children->arrayValue())
                text += " [" + guestDeskText(child, "role") + ": " + guestDeskText(child, "title") + "]";
        // The tabs each window holds, a few levels further down: which one the page went to.
        if (const std::optional<JSONValue> deeper = dump(pid, 6)) text += "\ntabs:" + tabsShown(*deeper);
        text += "\nrequests:";
        for (const std::string& request : server.requests())
            text += " [" + request + "]";
        text += "\n";
        for (const std::string& line : exec("ps -o pid,args -C firefox-esr").out)
            text += line + "\n";
        return text;
    };
    std::optional<JSONValue> tree;
    ASSERT_TRUE(guestDeskEventually([&] {
        tree = dump(pid, 1);
        return tree && showing(*tree);
    })) << shownInstead(tree);
    const JSONValue* window = showing(*tree);
    std::printf("the browser's window: %s\n", guestDeskText(*window, "title").c_str());
    const std::vector<std::string> requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /from-the-browser HTTP/1.1"), requests.end());
    const GuestDeskRect where = *guestDeskFrameOf(window);

    std::optional<GuestFrame> shown;
    ASSERT_TRUE(guestDeskEventually([&] {
        shown = settledFrame();
        return shown && guestDeskColours(*shown, where) > 2 &&
               guestDeskPixelsChanged(*before, *shown, where) > 0;
    }));
    EXPECT_TRUE(guestDeskWritePNG(*shown, guestDeskScreenshots() / "linux-guest-desktop-browser-page.png"));

    // The guest's agent judges the URL, and says why it refused it.
    const std::size_t served = server.requests().size();
    const MacVMComputerResult refused = openBrowser("javascript:location='" + url + "'");
    EXPECT_EQ(refused.summary,
              "Could not open firefox in the Linux VM (will not open \"javascript:location='" + url +
                  "'\": only http, https and file URLs are opened, not javascript:).");
    EXPECT_EQ(server.requests().size(), served);
}

// A launch that does not start an application is a failure with its reason, never a success.
TEST_F(LinuxGuestDesktop, ALaunchThatStartsNothingFailsWithItsReason) {
    ASSERT_EQ(exec("mkdir -p ~/.local/share/applications && cat >~/.local/share/applications/viewer.desktop "
                   "<<'MORVANE_EOF'\n[Desktop Entry]\nType=Application\nName=Broken Viewer\n"
                   "Exec=sh -c \"echo 'cannot show anything' >&2; exit 4\"\nMORVANE_EOF")
                  .code,
              0);
    struct Case {
        std::string app;
        std::string summary;
    };
    const std::vector<Case> cases{
        {"no-such-application", "launch_app failed: no application named \"no-such-application\" (no desktop "
                                "entry or program on PATH has it)."},
        {"false", "launch_app failed: could not launch false: it exited at once with status 1."},
        {"Broken Viewer",
         "launch_app failed: could not launch Broken Viewer: it exited at once with status 4 (cannot show "
         "anything)."},
    };
    for (const Case& c : cases) {
        const MacVMComputerResult result = launch(c.app);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_FALSE(result.imageBase64) << c.app;
    }
}

} // namespace
