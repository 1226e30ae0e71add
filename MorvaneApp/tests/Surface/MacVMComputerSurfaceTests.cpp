// The guests' display surface against a real emulator: the firmware of a guest with no disk
// draws its text screen and waits in its boot-menu prompt until a key is pressed, which is a
// real, changing screen and a real keyboard. The surface's windows run on the xcb platform of a
// private X server, so that a shown window takes real key presses from the X server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MacVM/MacVMComputerSurface.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Jpeg = std::vector<std::uint8_t>;

constexpr auto surfaceTestBound = 60s;

// The program's X server and QApplication on it, made once.
testing::XvfbServer& surfaceTestX() {
    static testing::XvfbServer* server = [] {
        auto* made = new testing::XvfbServer();
        if (made->ok()) {
            ::setenv("DISPLAY", made->display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        testing::ensureQtApplication();
        return made;
    }();
    return *server;
}

// The engine's thread; operations run there while the test thread runs the Qt loop.
class SurfaceTestEngine {
public:
    SurfaceTestEngine() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~SurfaceTestEngine() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        const bool done = testing::processEventsUntil(
            [&] { return future.wait_for(0s) == std::future_status::ready; }, surfaceTestBound);
        if (!done) throw std::runtime_error("the surface operation did not finish");
        return future.get();
    }

    // Starts `work` and cancels it at once, as an engine task that is cancelled while it waits.
    template <class R> R runCancelled(boost::asio::awaitable<R> work) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        std::future<R> future = boost::asio::co_spawn(
            context_, std::move(work),
            boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
        boost::asio::post(context_, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        const bool done = testing::processEventsUntil(
            [&] { return future.wait_for(0s) == std::future_status::ready; }, surfaceTestBound);
        if (!done) throw std::runtime_error("the surface operation did not finish");
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The firmware of a machine with no disk, its display server on a socket of the test's.
class SurfaceTestFirmware {
public:
    explicit SurfaceTestFirmware(const fs::path& folder) : socket_(folder / "vnc.sock") {
        const std::vector<std::string> argv{"/usr/bin/qemu-system-x86_64",
                                            "-machine",
                                            "pc",
                                            "-accel",
                                            "tcg",
                                            "-nodefaults",
                                            "-no-user-config",
                                            "-display",
                                            "none",
                                            "-m",
                                            "64M",
                                            "-device",
                                            "VGA",
                                            "-device",
                                            "qemu-xhci,id=xhci",
                                            "-device",
                                            "usb-tablet,bus=xhci.0",
                                            "-boot",
                                            "menu=on,splash-time=60000",
                                            "-vnc",
                                            "unix:" + socket_.string()};
        const fs::path log = folder / "qemu.log";
        // Everything the child needs is made before the fork: another thread may hold the
        // allocator's lock at that moment.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed outright takes its emulator with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~SurfaceTestFirmware() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    QemuDisplayEndpoint endpoint() const { return {socket_, nullptr}; }

private:
    fs::path socket_;
    pid_t pid_ = -1;
};

bool surfaceTestHasEmulator() {
    return ::access("/usr/bin/qemu-system-x86_64", X_OK) == 0;
}

std::string surfaceTestRead(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class MacVMComputerSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!surfaceTestHasEmulator()) GTEST_SKIP() << "no emulator here";
        if (!surfaceTestX().ok()) GTEST_SKIP() << "no X server here";
        surface = std::make_unique<MacVMComputerSurface>(testing::qtMainExecutor(), diagnostics.path);
    }
    void TearDown() override {
        if (surface) {
            for (const char* name : {"guest", "base-provision", "other"})
                engine.run(surface->detach(name));
            surface.reset();
            testing::drainEvents();
        }
    }

    void attachFirmware(const std::string& name) {
        firmware = std::make_unique<SurfaceTestFirmware>(folder.path);
        engine.run(surface->attach(name, std::any(firmware->endpoint())));
    }

    std::optional<Jpeg> capture(const std::string& name) { return engine.run(surface->capture(name)); }

    // Captures until one satisfies `wanted` (by default: any capture at all).
    std::optional<Jpeg> captureUntil(
        const std::string& name,
        const std::function<bool(const Jpeg&)>& wanted = [](const Jpeg&) { return true; },
        std::chrono::seconds bound = surfaceTestBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::optional<Jpeg> now = capture(name); now && wanted(*now)) return now;
            testing::processEventsFor(100ms);
        }
        return std::nullopt;
    }

    // Pixels of lit text in a capture: the firmware draws light text on black.
    static int lit(const Jpeg& jpeg) {
        const QImage picture = QImage::fromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG")
                                   .convertToFormat(QImage::Format_Grayscale8);
        int count = 0;
        for (int y = 0; y < picture.height(); ++y) {
            const uchar* row = picture.constScanLine(y);
            for (int x = 0; x < picture.width(); ++x)
                count += row[x] > 128 ? 1 : 0;
        }
        return count;
    }

    // The firmware's prompt, once drawn: captures over a while, the most text any showed, and
    // how many repeated an earlier capture byte for byte (its cursor blinks: two pictures).
    struct Prompt {
        int lit = 0;
        int repeats = 0;
    };
    static constexpr int settledRepeats = 5;
    Prompt prompt(const std::string& name) {
        EXPECT_TRUE(captureUntil(name, [](const Jpeg& jpeg) { return lit(jpeg) > 0; }));
        // Until the unchanged screen has come back the same a few times, however slowly a loaded
        // machine captures; the bound only ends a screen that never settles.
        Prompt seen;
        std::vector<Jpeg> captures;
        for (const auto until = std::chrono::steady_clock::now() + surfaceTestBound;
             seen.repeats <= settledRepeats && std::chrono::steady_clock::now() < until;) {
            const std::optional<Jpeg> now = capture(name);
            if (!now) continue;
            seen.lit = std::max(seen.lit, lit(*now));
            if (std::find(captures.begin(), captures.end(), *now) != captures.end())
                ++seen.repeats;
            else
                captures.push_back(*now);
            testing::processEventsFor(50ms);
        }
        return seen;
    }
    // The boot menu after Escape: much more text than the prompt.
    // Looked for well before the firmware's prompt times out by itself (one minute), which
    // would fill the screen with text too. A key that lands while the firmware is still setting
    // up its keyboard is dropped, as on a real machine, so it is pressed again, as a user would.
    std::optional<Jpeg> bootMenu(const std::string& name, const Prompt& before,
                                 const std::function<void()>& press) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            press();
            if (std::optional<Jpeg> menu = captureUntil(
                    name, [&](const Jpeg& jpeg) { return lit(jpeg) > before.lit * 5 / 4; }, 5s))
                return menu;
        }
        return std::nullopt;
    }

    void send(const std::string& name, MacVMSurfaceInput input) {
        engine.run(surface->send(name, std::move(input)));
    }

    testing::TempDir folder{"macvm-surface"};
    testing::TempDir diagnostics{"macvm-surface-diag"};
    SurfaceTestEngine engine;
    std::unique_ptr<SurfaceTestFirmware> firmware;
    std::unique_ptr<MacVMComputerSurface> surface;
};

TEST_F(MacVMComputerSurfaceTest, CapturesTheGuestScreenAndTypesIntoIt) {
    attachFirmware("guest");
    const std::optional<Jpeg> first = captureUntil("guest");
    ASSERT_TRUE(first);
    const QImage picture = QImage::fromData(first->data(), static_cast<int>(first->size()), "JPEG");
    EXPECT_EQ(picture.size(), QSize(1920, 1200)) << "whatever the guest screen's own size";
    // An unchanged screen gives the same bytes.
    const Prompt before = prompt("guest");
    EXPECT_GT(before.lit, 0);
    EXPECT_GT(before.repeats, settledRepeats);

    // Two grabs in a row are a frame budget apart, whoever asks.
    const auto started = std::chrono::steady_clock::now();
    capture("guest");
    capture("guest");
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::nanoseconds(MacVMComputerSurface::framebufferBudgetNanos));

    // Escape opens the firmware's boot menu.
    EXPECT_TRUE(bootMenu("guest", before, [&] { send("guest", {MacVMSurfaceInput::Key{"escape"}}); }))
        << "the key never changed the screen";
}

TEST_F(MacVMComputerSurfaceTest, ACancelledCaptureGivesNothingAndTheNextOneAFrame) {
    attachFirmware("guest");
    ASSERT_TRUE(captureUntil("guest"));
    // Cancelled while it waits for its turn in the frame budget.
    EXPECT_FALSE(engine.runCancelled(surface->capture("guest")));
    EXPECT_TRUE(capture("guest"));
    // Input cancelled midway is still posted whole: the click's pointer position is kept.
    engine.runCancelled(
        surface->send("guest", {MacVMSurfaceInput::Click{7, 8, MacVMSurfaceInput::Button::left, 1}}));
    EXPECT_EQ(engine.run(surface->cursorPosition("guest")), Point({7, 8}));
}

TEST_F(MacVMComputerSurfaceTest, KeepsThePointerWhereItsInputLeftIt) {
    attachFirmware("guest");
    EXPECT_EQ(engine.run(surface->cursorPosition("guest")), Point({960, 600}))
        << "the display's centre at first";
    struct Case {
        const char* what;
        MacVMSurfaceInput input;
        Point cursor;
    };
    const std::vector<Case> cases{
        {"move", {MacVMSurfaceInput::Move{10, 20}}, {10, 20}},
        {"click", {MacVMSurfaceInput::Click{100, 200, MacVMSurfaceInput::Button::left, 1}}, {100, 200}},
        {"double right click",
         {MacVMSurfaceInput::Click{300, 400, MacVMSurfaceInput::Button::right, 2}},
         {300, 400}},
        {"drag ends at its end", {MacVMSurfaceInput::Drag{1, 2, 1900, 1100}}, {1900, 1100}},
        {"scroll leaves the pointer", {MacVMSurfaceInput::Scroll{5, 5, 3, -2}}, {1900, 1100}},
        {"a huge scroll is capped",
         {MacVMSurfaceInput::Scroll{5, 5, 0, std::int64_t(1) << 40}},
         {1900, 1100}},
        {"keys leave the pointer", {MacVMSurfaceInput::Key{"cmd+a"}}, {1900, 1100}},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        send("guest", c.input);
        EXPECT_EQ(engine.run(surface->cursorPosition("guest")), c.cursor) << c.what;
        if (std::holds_alternative<MacVMSurfaceInput::Click>(c.input.value)) {
            // The move, its pause, the settle pause and the pause after the burst.
            EXPECT_GE(std::chrono::steady_clock::now() - started,
                      std::chrono::milliseconds(20 + MacVMComputerSurface::pointerSettleMillis + 20))
                << c.what;
        }
    }
    // A detached guest has no pointer, and input for it goes nowhere.
    engine.run(surface->detach("guest"));
    send("guest", {MacVMSurfaceInput::Move{1, 1}});
    EXPECT_FALSE(engine.run(surface->cursorPosition("guest")));
}

TEST_F(MacVMComputerSurfaceTest, UnknownNamesAndObjectsGiveNothing) {
    EXPECT_FALSE(capture("other")) << "never attached";
    EXPECT_EQ(surface->window("other"), nullptr) << "no window made for it";
    EXPECT_FALSE(engine.run(surface->cursorPosition("other")));
    send("other", {MacVMSurfaceInput::Text{"ignored"}});
    engine.run(surface->setObserverVisible("other", true));
    EXPECT_EQ(surface->window("other"), nullptr);

    // A machine object the surface cannot show is ignored.
    engine.run(surface->attach("other", std::any(std::string("not a display"))));
    EXPECT_FALSE(engine.run(surface->cursorPosition("other")));

    // Attaching again drops the window and puts the pointer back in the centre.
    attachFirmware("guest");
    ASSERT_TRUE(captureUntil("guest"));
    MacVMSurfaceWindow* first = surface->window("guest");
    ASSERT_NE(first, nullptr);
    send("guest", {MacVMSurfaceInput::Move{5, 5}});
    engine.run(surface->attach("guest", std::any(firmware->endpoint())));
    EXPECT_EQ(surface->window("guest"), nullptr);
    EXPECT_EQ(engine.run(surface->cursorPosition("guest")), Point({960, 600}));
    EXPECT_TRUE(capture("guest")) << "a new window is made on demand";
}

TEST_F(MacVMComputerSurfaceTest, WritesTheHIDDiagnosticsOfModifiedStrokesForTheBaseImageOnly) {
    attachFirmware("base-provision");
    engine.run(surface->attach("guest", std::any(firmware->endpoint())));
    const fs::path log = surface->diagnosticLogPath();
    struct Case {
        const char* what;
        std::string name;
        MacVMSurfaceInput input;
        std::vector<std::string> lines; // what the log gains, after the date
    };
    const std::vector<Case> cases{
        {"upper case then lower case: one line",
         "base-provision",
         {MacVMSurfaceInput::Text{"Ab"}},
         {"stroke key=0x0 mods=1 fcDown(56)=true down=true up=true fcUp(56)=true"}},
        {"command and shift, released in reverse",
         "base-provision",
         {MacVMSurfaceInput::Key{"cmd+shift+s"}},
         {"stroke key=0x1 mods=2 fcDown(55)=true fcDown(56)=true down=true up=true fcUp(56)=true "
          "fcUp(55)=true"}},
        // The guest is a PC: no fn key, and command and control are the one Control key.
        {"fn is not delivered",
         "base-provision",
         {MacVMSurfaceInput::Key{"fn+f1"}},
         {"stroke key=0x7A mods=1 fcDown(63)=false down=true up=true fcUp(63)=false"}},
        {"command with control",
         "base-provision",
         {MacVMSurfaceInput::Key{"cmd+ctrl+q"}},
         {"stroke key=0xC mods=2 fcDown(55)=true fcDown(59)=true down=true up=true fcUp(59)=true "
          "fcUp(55)=true"}},
        {"no modifiers: no line", "base-provision", {MacVMSurfaceInput::Key{"return"}}, {}},
        {"an unknown chord: nothing", "base-provision", {MacVMSurfaceInput::Key{"cmd+nokey"}}, {}},
        {"another guest: no line", "guest", {MacVMSurfaceInput::Text{"Q"}}, {}},
    };
    for (const Case& c : cases) {
        const std::string before = surfaceTestRead(log);
        send(c.name, c.input);
        testing::drainEvents();
        const std::string added = surfaceTestRead(log).substr(before.size());
        std::vector<std::string> lines;
        std::istringstream text(added);
        for (std::string line; std::getline(text, line);) {
            // "2026-12-15 03:06:14 +0000 " before the text.
            ASSERT_GT(line.size(), 26u) << c.what;
            EXPECT_EQ(line.substr(19, 7), " +0000 ") << c.what;
            lines.push_back(line.substr(26));
        }
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Past its limit the log starts afresh, the previous one kept beside it.
    std::ofstream(log, std::ios::app) << std::string(MacVMComputerSurface::diagnosticLogLimit, 'x');
    send("base-provision", {MacVMSurfaceInput::Text{"Z"}});
    testing::drainEvents();
    EXPECT_LT(fs::file_size(log), 200u);
    EXPECT_GE(fs::file_size(log.string() + ".1"), MacVMComputerSurface::diagnosticLogLimit);
}

TEST_F(MacVMComputerSurfaceTest, ShowsTheGuestToTheUserAndParksItWhenClosed) {
    attachFirmware("base-provision");
    const Prompt before = prompt("base-provision");
    ASSERT_GT(before.lit, 0);
    QSignalSpy closed(surface.get(), &MacVMComputerSurface::observerWindowClosed);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    engine.run(surface->setObserverVisible("base-provision", true));
    MacVMSurfaceWindow* window = surface->window("base-provision");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->pinnedOffScreen);
    EXPECT_TRUE(window->interactive());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Morvane base VM — diagnostic monitor"));
    EXPECT_EQ(window->size(), QSize(1280, 800));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !window->frame().isNull(); }, surfaceTestBound));
    testing::processEventsFor(300ms);
    testing::saveViewPNG(*window, "MacVMComputerSurface/firmware-prompt");

    // The user's key on the shown window reaches the guest. (Delivered through Qt: key presses
    // that xdotool makes on this test's own X server do not reach a window of the test process.)
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->isActiveWindow(); }, 10s));
    ASSERT_TRUE(bootMenu("base-provision", before, [&] { QTest::keyClick(window, Qt::Key_Escape); }))
        << "the user's key never changed the screen";
    testing::processEventsFor(300ms);
    testing::saveViewPNG(*window, "MacVMComputerSurface/firmware-boot-menu");

    // Closed as a window manager closes it: announced, parked, the same window kept.
    ASSERT_TRUE(surfaceTestX().requestClose(window->winId()));
    ASSERT_TRUE(testing::processEventsUntil([&] { return closed.count() == 1; }, surfaceTestBound));
    EXPECT_EQ(closed.at(0).at(0).toString(), QStringLiteral("base-provision"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->pinnedOffScreen; }, surfaceTestBound));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->interactive());
    EXPECT_TRUE(capture("base-provision"));
    EXPECT_EQ(surface->window("base-provision"), window) << "a later capture uses the same window";

    // The operator's window is the same one under its own title; hiding parks it.
    engine.run(surface->presentOperatorAssist("base-provision", true));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("macOS VM — you're driving (agent needs help)"));
    EXPECT_TRUE(window->isVisible());
    engine.run(surface->presentOperatorAssist("base-provision", false));
    surface->screensChanged();
    EXPECT_TRUE(window->pinnedOffScreen);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1920, 1200));
}

TEST_F(MacVMComputerSurfaceTest, ReleasesParkedWindowsThatWentUnused) {
    attachFirmware("guest");
    ASSERT_TRUE(capture("guest"));
    engine.run(surface->setObserverVisible("guest", true));
    MacVMSurfaceWindow* shown = surface->window("guest");
    ASSERT_NE(shown, nullptr);
    // Two idle checks pass: a shown window stays.
    testing::processEventsFor(11s);
    EXPECT_EQ(surface->window("guest"), shown);

    engine.run(surface->setObserverVisible("guest", false));
    const auto parked = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return surface->window("guest") == nullptr; }, surfaceTestBound));
    EXPECT_GE(std::chrono::steady_clock::now() - parked, 4s);
    // The machine stays attached: the next capture makes a new window.
    EXPECT_TRUE(engine.run(surface->cursorPosition("guest")));
    EXPECT_TRUE(capture("guest"));
    EXPECT_NE(surface->window("guest"), nullptr);
}

TEST_F(MacVMComputerSurfaceTest, TakesTheEnginesMachineAndFallsBackToItsScreenDump) {
    QemuMachineConfig config;
    config.runtimeDirectory = folder.path / "machine";
    config.memoryMiB = 128;
    config.displaySurface = true;
    auto machine = std::make_shared<QemuMachine>(engine.executor(), config, "dump");
    engine.run(machine->start());
    // As the engine hands it over: the machine behind its instance interface.
    engine.run(surface->attach("guest", std::any(std::shared_ptr<MacVMInstance>(machine))));
    ASSERT_TRUE(captureUntil("guest"));

    QemuDisplayEndpoint endpoint = machine->displayEndpoint();
    endpoint.vncSocket.clear();
    engine.run(surface->attach("guest", std::any(endpoint)));
    std::optional<Jpeg> frame;
    ASSERT_TRUE(testing::processEventsUntil([&] { return (frame = capture("guest")).has_value(); },
                                            surfaceTestBound));
    EXPECT_EQ(QImage::fromData(frame->data(), static_cast<int>(frame->size()), "JPEG").size(),
              QSize(1920, 1200));
    engine.run(machine->stop());
    EXPECT_FALSE(capture("guest")) << "nothing to capture from once the machine is gone";
}

TEST(MacVMSurfaceWindowKeys, NamesTheKeysymOfAKeyEvent) {
    struct Case {
        const char* what;
        int key;
        QString text;
        quint32 native;
        std::uint32_t keysym;
    };
    const std::vector<Case> cases{
        {"the X server's own keysym wins", Qt::Key_A, "a", 0x61, 0x61},
        {"a letter", Qt::Key_A, "a", 0, 0x61},
        {"a shifted letter", Qt::Key_A, "A", 0, 0x41},
        {"a letter with Control", Qt::Key_C, QString(QChar(3)), 0, 0x63},
        {"a symbol", Qt::Key_Exclam, "!", 0, 0x21},
        {"Latin-1", Qt::Key_Eacute, QString::fromUtf8("é"), 0, 0xe9},
        {"return", Qt::Key_Return, "\r", 0, 0xff0d},
        {"escape", Qt::Key_Escape, QString(QChar(27)), 0, 0xff1b},
        {"F5", Qt::Key_F5, "", 0, 0xffc2},
        {"shift alone", Qt::Key_Shift, "", 0, 0xffe1},
        {"outside Latin-1", Qt::Key_unknown, QString::fromUtf8("ж"), 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacVMSurfaceWindow::keysymFor(c.key, c.text, c.native), c.keysym) << c.what;
}

} // namespace
} // namespace morvane
