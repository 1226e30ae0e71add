#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMKeyMap.h"
#include "MorvaneCore/Guests/QemuDisplay.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"

namespace {

using morvane::GuestFrame;
using morvane::QemuVNCConnection;

constexpr auto qemuDisplayBound = std::chrono::seconds(60);

template <class Condition> bool qemuDisplayEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + qemuDisplayBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

GuestFrame qemuDisplayPattern(int width, int height) {
    GuestFrame frame{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = frame.rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
            pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1));
            pixel[2] = static_cast<std::uint8_t>((x + y) % 2 == 0 ? 40 : 200);
        }
    return frame;
}

// The size a JPEG's start-of-frame marker declares.
std::pair<int, int> qemuDisplayJPEGSize(const std::vector<std::uint8_t>& jpeg) {
    for (std::size_t at = 2; at + 9 < jpeg.size();) {
        if (jpeg[at] != 0xff) return {0, 0};
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
        if (marker == 0xc0 || marker == 0xc2)
            return {(jpeg[at + 7] << 8) | jpeg[at + 8], (jpeg[at + 5] << 8) | jpeg[at + 6]};
        at += 2 + length;
    }
    return {0, 0};
}

TEST(QemuDisplayFrames, JPEGIsDeterministicAndScaledToTheAskedSize) {
    struct Case {
        const char* what;
        int width;
        int height;
    };
    const std::vector<Case> cases{
        {"the firmware's text screen, scaled up", 720, 400},
        {"a desktop, scaled up unevenly", 1024, 768},
        {"already the asked size", 1920, 1200},
        {"larger than asked, scaled down", 2560, 1600},
        {"one pixel", 1, 1},
    };
    for (const Case& c : cases) {
        const GuestFrame frame = qemuDisplayPattern(c.width, c.height);
        const auto first = morvane::encodeGuestFrameJPEG(frame, 1920, 1200, 70);
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(qemuDisplayJPEGSize(*first), std::make_pair(1920, 1200)) << c.what;
        // A copy of the same pixels (not the same buffer) codes to the same bytes.
        const GuestFrame copy = frame;
        EXPECT_EQ(morvane::encodeGuestFrameJPEG(copy, 1920, 1200, 70), first) << c.what;
        GuestFrame changed = frame;
        changed.rgb[changed.rgb.size() / 2] ^= 0xff;
        changed.rgb[changed.rgb.size() / 2 + 1] ^= 0xff;
        if (c.width >= 720) {
            EXPECT_NE(morvane::encodeGuestFrameJPEG(changed, 1920, 1200, 70), first) << c.what;
        }
    }
    EXPECT_FALSE(morvane::encodeGuestFrameJPEG(GuestFrame{}, 1920, 1200, 70));
    EXPECT_FALSE(morvane::encodeGuestFrameJPEG(GuestFrame{2, 2, {1, 2, 3}}, 1920, 1200, 70))
        << "short pixels";
}

TEST(QemuDisplayFrames, ReadsOnlyWellFormedPixmaps) {
    morvane::testing::TempDir folder("qemudisplay-ppm");
    const std::string body("\x01\x02\x03\x04\x05\x06", 6);
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases{
        {"plain header", "P6\n2 1\n255\n" + body, true},
        {"comment and blanks", "P6 # dumped\n 2\t1 255\n" + body, true},
        {"short data", "P6\n2 1\n255\n" + body.substr(0, 5), false},
        {"sixteen-bit samples", "P6\n2 1\n65535\n" + body + body, false},
        {"ASCII pixmap", "P3\n2 1\n255\n1 2 3 4 5 6\n", false},
        {"no size", "P6\n255\n" + body, false},
        {"absurd size", "P6\n99999999 1\n255\n" + body, false},
    };
    for (const Case& c : cases) {
        const std::filesystem::path file = folder.path / "screen.ppm";
        std::ofstream(file, std::ios::binary) << c.text;
        const std::optional<GuestFrame> frame = morvane::readGuestFramePPM(file);
        EXPECT_EQ(frame.has_value(), c.valid) << c.what;
        if (frame && c.valid) {
            EXPECT_EQ(frame->width, 2) << c.what;
            EXPECT_EQ(frame->rgb, std::vector<std::uint8_t>(body.begin(), body.end())) << c.what;
        }
    }
    EXPECT_FALSE(morvane::readGuestFramePPM(folder.path / "missing.ppm"));
}

// The emulator with no disk: the firmware draws its text screen on the display adapter and,
// asked to, waits in its boot menu prompt, so the screen changes only when a key is pressed.
class QemuDisplayFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "no emulator here";
        std::filesystem::permissions(folder.path, std::filesystem::perms::owner_all);
        socket = folder.path / "vnc.sock";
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
                                            "unix:" + socket.string()};
        // Everything the child needs is made before the fork: another thread may hold the
        // allocator's lock at that moment.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const std::string logFile = (folder.path / "qemu.log").string();
        pid = ::fork();
        if (pid == 0) {
            // A test killed outright takes its emulator with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Samples of lit text: the firmware's screen is light text on black.
    static int qemuDisplayLit(const GuestFrame& frame) {
        int lit = 0;
        for (std::uint8_t sample : frame.rgb)
            lit += sample > 100 ? 1 : 0;
        return lit;
    }

    morvane::testing::TempDir folder{"qemudisplay"};
    std::filesystem::path socket;
    pid_t pid = -1;
};

TEST_F(QemuDisplayFirmware, FramesFollowTheScreenAndKeysReachTheGuest) {
    std::shared_ptr<QemuVNCConnection> connection = QemuVNCConnection::open(socket, qemuDisplayBound);
    ASSERT_TRUE(connection) << "the emulator's display server did not answer";
    EXPECT_TRUE(connection->connected());

    // The firmware's prompt. Its cursor blinks, so the screen takes turns between two pictures:
    // equal pixels, seen at different times, code to the same JPEG bytes.
    // The firmware changes the screen's mode while it starts: a frame of the new size follows the
    // size's change, so the two agree once a frame of the prompt has come.
    ASSERT_TRUE(qemuDisplayEventually([&] {
        const std::optional<GuestFrame> now = connection->frame();
        return now && qemuDisplayLit(*now) > 0 && connection->width() == now->width;
    }));
    std::vector<std::pair<GuestFrame, std::vector<std::uint8_t>>> seen;
    int repeats = 0;
    int promptLit = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
         std::chrono::steady_clock::now() < until;) {
        const GuestFrame now = *connection->frame();
        const auto coded = morvane::encodeGuestFrameJPEG(now, 1920, 1200, 70);
        ASSERT_TRUE(coded);
        promptLit = std::max(promptLit, qemuDisplayLit(now));
        bool known = false;
        for (const auto& [frame, bytes] : seen) {
            // Other pixels (the cursor's other state, the prompt still being drawn): other bytes.
            EXPECT_EQ(frame == now, bytes == *coded);
            if (frame == now) {
                known = true;
                ++repeats;
            }
        }
        if (!known) seen.emplace_back(now, *coded);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(repeats, 5);

    // Escape opens the boot menu: much more text.
    const morvane::MacVMKeyStroke escape = *morvane::MacVMKeyMap::strokeForChord("escape");
    const std::uint32_t keysym = morvane::MacVMKeyMap::x11Keysym(escape);
    EXPECT_TRUE(connection->sendKey(keysym, true));
    EXPECT_TRUE(connection->sendKey(keysym, false));
    EXPECT_TRUE(qemuDisplayEventually([&] {
        return qemuDisplayLit(*connection->frame()) > promptLit * 5 / 4;
    })) << "the key did not change the screen";

    // Absolute pointer events go to the tablet, inside and beyond the screen (clamped).
    for (auto [x, y, buttons] :
         std::vector<std::tuple<int, int, int>>{{10, 10, 0}, {100, 50, 1}, {100, 50, 0}, {99999, -5, 0}})
        EXPECT_TRUE(connection->sendPointer(x, y, buttons)) << x << "," << y;

    // The server going away is seen, and input is dropped afterwards.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    EXPECT_TRUE(qemuDisplayEventually([&] { return !connection->connected(); }));
    EXPECT_FALSE(connection->sendKey(keysym, true));
    EXPECT_TRUE(connection->frame()) << "the last picture stays";
}

TEST(QemuDisplayConnect, AMissingServerGivesNoConnection) {
    morvane::testing::TempDir folder("qemudisplay-none");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(QemuVNCConnection::open(folder.path / "vnc.sock", std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A display server that shakes hands (RFB 3.8, no security, a 4×2 screen), sends one whole
// update and closes at once: the client's next update request is written to a socket whose
// peer has gone.
class ClosingVNCServer {
public:
    explicit ClosingVNCServer(const std::filesystem::path& socket) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("the display server stand-in cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingVNCServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    bool served() const { return served_; }

private:
    static bool readInto(int fd, std::vector<std::uint8_t>& buffer) {
        for (std::size_t got = 0; got < buffer.size();) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool readBytes(int fd, std::size_t count) {
        std::vector<std::uint8_t> buffer(count);
        return readInto(fd, buffer);
    }
    static void writeBytes(int fd, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string version = "RFB 003.008\n";
        writeBytes(fd, std::vector<std::uint8_t>(version.begin(), version.end()));
        if (readBytes(fd, 12)) {
            writeBytes(fd, {1, 1}); // one security type: none
            if (readBytes(fd, 1)) {
                writeBytes(fd, {0, 0, 0, 0}); // security result: fine
                if (readBytes(fd, 1)) {       // client init
                    // 4×2; 32 bits a pixel, depth 24, little-endian true colour, 8 bits a sample.
                    std::vector<std::uint8_t> init = {0,   4,  0, 2, 32, 24, 0, 1, 0, 255, 0, 255, 0,
                                                      255, 16, 8, 0, 0,  0,  0, 0, 0, 0,   1, 'g'};
                    writeBytes(fd, init);
                    // All the client sends before it reads: its pixel format (20 bytes), its
                    // encodings (a count, then 4 bytes each) and its first update request.
                    std::vector<std::uint8_t> encodings(4);
                    if (readBytes(fd, 20) && readInto(fd, encodings) &&
                        readBytes(fd, 4 * ((encodings[2] << 8) | encodings[3])) && readBytes(fd, 10)) {
                        std::vector<std::uint8_t> update = {0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 2, 0, 0, 0, 0};
                        update.resize(update.size() + 4 * 2 * 4, 0x80);
                        writeBytes(fd, update);
                        served_ = true;
                    }
                }
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::atomic<bool> served_{false};
    std::thread thread_;
};

TEST(QemuDisplayConnect, AServerThatClosesAfterAnUpdateEndsTheConnectionNotTheProcess) {
    morvane::testing::TempDir folder("qemudisplay-closing");
    std::shared_ptr<QemuVNCConnection> connection;
    {
        ClosingVNCServer server(folder.path / "vnc.sock");
        connection = QemuVNCConnection::open(folder.path / "vnc.sock", std::chrono::seconds(10));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(qemuDisplayEventually([&] { return server.served(); }));
    }
    // The reader takes the update, asks for the next and finds the server gone.
    EXPECT_TRUE(qemuDisplayEventually([&] { return !connection->connected(); }));
    EXPECT_FALSE(connection->sendPointer(1, 1, 0));
    connection->close();
}

// One engine thread for the machine's strand; the test thread waits on futures.
class QemuDisplayLoop {
public:
    QemuDisplayLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~QemuDisplayLoop() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        if (future.wait_for(qemuDisplayBound * 2) != std::future_status::ready)
            throw std::runtime_error("the operation did not finish");
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

TEST(QemuDisplayMachine, TheMachineServesItsDisplayAndItsScreenDump) {
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "no emulator here";
    morvane::testing::TempDir folder("qemudisplay-machine");
    QemuDisplayLoop loop;
    morvane::QemuMachineConfig config;
    config.runtimeDirectory = folder.path / "run";
    config.memoryMiB = 128;
    config.displaySurface = true;
    auto machine = std::make_shared<morvane::QemuMachine>(loop.executor(), config, "display");
    const morvane::QemuDisplayEndpoint endpoint = machine->displayEndpoint();
    EXPECT_EQ(endpoint.vncSocket, config.runtimeDirectory / "vnc.sock");
    ASSERT_TRUE(endpoint.screendump);
    EXPECT_FALSE(loop.run(endpoint.screendump())) << "no dump before the machine runs";

    loop.run(machine->start());
    std::shared_ptr<QemuVNCConnection> connection =
        QemuVNCConnection::open(endpoint.vncSocket, qemuDisplayBound);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(qemuDisplayEventually([&] { return connection->frame().has_value(); }));

    // The dump shows the screen the display server shows, at its size; its file is gone after.
    std::optional<GuestFrame> dump;
    ASSERT_TRUE(qemuDisplayEventually([&] {
        dump = loop.run(endpoint.screendump());
        return dump && dump->valid();
    }));
    EXPECT_EQ(dump->width, connection->width());
    EXPECT_EQ(dump->height, connection->height());
    EXPECT_FALSE(std::filesystem::exists(config.runtimeDirectory / "screendump.ppm"));

    loop.run(machine->stop());
    // Input sent while the emulator's socket goes away fails; it never ends the process.
    for (int sent = 0; sent < 200 && connection->sendPointer(sent % 64, sent % 48, 0); ++sent)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(qemuDisplayEventually([&] { return !connection->connected(); }));
    EXPECT_FALSE(connection->sendKey(0x61, true));
    EXPECT_FALSE(loop.run(endpoint.screendump()));
    machine.reset();
    EXPECT_FALSE(loop.run(endpoint.screendump())) << "the endpoint holds the machine weakly";
}

} // namespace
