// The guest agent's screenshot of a 1920x1080 screen, taken through the agent client from the
// agent run as a local process on its Unix socket, beside the least any capture of that screen
// costs: XGetImage of the root window and a JPEG of it at the agent's quality, in-process (goal:
// within 2x). The bench starts its own Xvfb and draws the screen itself; its drawing connection
// stays open for the whole run, so that the server never resets the screen to black.
//
// Built outside the benchmarks' unity batch: Xlib's macros (Bool, Status, None) would break the
// sources batched with it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ChannelBenchSupport.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace morvane;

constexpr int screenshotBenchWidth = 1920;
constexpr int screenshotBenchHeight = 1080;
// The agent's JPEG quality and subsampling.
constexpr int screenshotBenchQuality = 70;

// Xvfb on a display it picks itself (-displayfd), stopped with the object.
class ScreenshotBenchXvfb {
public:
    explicit ScreenshotBenchXvfb(const std::filesystem::path& logPath) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT,
                                           0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const std::string screen =
            std::to_string(screenshotBenchWidth) + "x" + std::to_string(screenshotBenchHeight) + "x24";
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Xvfb writes the display's number once it accepts connections.
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&wait, 1, 60'000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) std::abort();
        display_ = ":" + number;
    }
    ~ScreenshotBenchXvfb() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ScreenshotBenchXvfb(const ScreenshotBenchXvfb&) = delete;
    ScreenshotBenchXvfb& operator=(const ScreenshotBenchXvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A screen with a desktop's mix: smooth gradients, flat panels with hard edges and fine
// text-like detail, so that the JPEG has the work of a real screen.
void screenshotBenchDraw(Display* x) {
    const int screen = DefaultScreen(x);
    const Window root = RootWindow(x, screen);
    const int width = screenshotBenchWidth, height = screenshotBenchHeight;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int px = 0; px < width; ++px) {
            std::uint32_t r = static_cast<std::uint32_t>(px * 255 / width);
            std::uint32_t g = static_cast<std::uint32_t>(y * 255 / height);
            std::uint32_t b = static_cast<std::uint32_t>(128 + 127 * std::sin(px * 0.01 + y * 0.02));
            // Windows: light panels with dark "text" strokes.
            const bool panel = (px / 480 + y / 270) % 2 == 0 && px % 480 > 20 && y % 270 > 40;
            if (panel) {
                r = g = b = 236;
                const bool glyph = (y % 18) < 11 && ((px * 7 + (y / 18) * 13) % 23) < 9 && px % 480 < 440;
                if (glyph) r = g = b = 30;
            }
            pixels[static_cast<std::size_t>(y) * width + px] = r << 16 | g << 8 | b;
        }
    }
    XImage* image =
        XCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap, 0,
                     reinterpret_cast<char*>(pixels.data()), width, height, 32, width * 4);
    if (image == nullptr) std::abort();
    const GC gc = XCreateGC(x, root, 0, nullptr);
    // Drawn on a pixmap made the root's background: it stays what the screen shows.
    const Pixmap pixmap =
        XCreatePixmap(x, root, width, height, static_cast<unsigned>(DefaultDepth(x, screen)));
    XPutImage(x, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XSetWindowBackgroundPixmap(x, root, pixmap);
    XClearWindow(x, root);
    XFreeGC(x, gc);
    XFreePixmap(x, pixmap);
    image->data = nullptr; // the vector owns the pixels
    XDestroyImage(image);
    XSync(x, False);
}

// The JPEG of a 32-bit BGRX image at the agent's quality and 4:2:0 sampling, through libjpeg-turbo's
// libjpeg interface (the program also links libvncclient, whose own TurboJPEG functions would be
// the ones found by name).
std::size_t screenshotBenchJPEG(const XImage& image) {
    jpeg_compress_struct coder{};
    jpeg_error_mgr errors{};
    coder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&coder);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&coder, &jpeg, &size);
    coder.image_width = static_cast<JDIMENSION>(image.width);
    coder.image_height = static_cast<JDIMENSION>(image.height);
    coder.input_components = 4;
    coder.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&coder);
    jpeg_set_quality(&coder, screenshotBenchQuality, TRUE);
    jpeg_start_compress(&coder, TRUE);
    while (coder.next_scanline < coder.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(image.data) +
                       static_cast<std::size_t>(coder.next_scanline) * image.bytes_per_line;
        jpeg_write_scanlines(&coder, &row, 1);
    }
    jpeg_finish_compress(&coder);
    jpeg_destroy_compress(&coder);
    std::free(jpeg);
    return size;
}

// The Xvfb, its drawing connection, the agent and one loop thread, for the whole program's run.
class ScreenshotBenchRig {
public:
    ScreenshotBenchRig()
        : folder_(std::filesystem::temp_directory_path() /
                  ("morvane-screenshot-bench-" + std::to_string(::getpid()))),
          work_(context_.get_executor()), thread_([this] { context_.run(); }) {
        std::filesystem::create_directories(folder_);
        xvfb_ = std::make_unique<ScreenshotBenchXvfb>(folder_ / "xvfb.log");
        display_ = XOpenDisplay(xvfb_->display().c_str());
        if (display_ == nullptr) std::abort();
        screenshotBenchDraw(display_);

        MacVMLocalProcessConfig config;
        config.runtimeDirectory = folder_ / "run";
        channel_ = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        config.argv = {MORVANE_VM_AGENT_EXECUTABLE, "--socket", channel_->socketPath(2035).string()};
        config.environment = {
            {"MORVANE_TOLM_DISABLE", "1"}, {"PATH", "/usr/bin:/bin"}, {"DISPLAY", xvfb_->display()}};
        agent_ = std::make_shared<MacVMLocalProcessInstance>(context_.get_executor(), config, "bench-screen");
        run(agent_->start());
        MacVMAgentHandshakeLimits limits;
        limits.readySeconds = 60;
        limits.retryPauseSeconds = 0.05;
        client_ = run(MacVMAgentClient::awaitReady(channel_, "bench-screen", limits));
    }
    ~ScreenshotBenchRig() {
        run(agent_->stop());
        work_.reset();
        context_.stop();
        thread_.join();
        XCloseDisplay(display_);
        xvfb_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScreenshotBenchRig(const ScreenshotBenchRig&) = delete;
    ScreenshotBenchRig& operator=(const ScreenshotBenchRig&) = delete;

    template <class R> R run(asio::awaitable<R> work) {
        return asio::co_spawn(context_, std::move(work), asio::use_future).get();
    }

    // The agent's screenshot, as its caller gets it: the JPEG's bytes.
    std::size_t agentScreenshot() {
        const JSONValue reply = run(client_->request("screenshot", JSONObject{}, 60));
        const JSONValue* image = reply["image"];
        const std::string* text = image ? image->stringValue() : nullptr;
        const auto jpeg = text ? base64::decode(*text) : std::nullopt;
        if (!jpeg || jpeg->empty()) std::abort();
        return jpeg->size();
    }

    // The same screen read with XGetImage and coded at the agent's quality, in this process.
    std::size_t directScreenshot() {
        const int screen = DefaultScreen(display_);
        XImage* image = XGetImage(display_, RootWindow(display_, screen), 0, 0, screenshotBenchWidth,
                                  screenshotBenchHeight, AllPlanes, ZPixmap);
        if (image == nullptr || image->bits_per_pixel != 32) std::abort();
        const std::size_t size = screenshotBenchJPEG(*image);
        XDestroyImage(image);
        return size;
    }

private:
    std::filesystem::path folder_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<ScreenshotBenchXvfb> xvfb_;
    Display* display_ = nullptr;
    std::shared_ptr<MacVMUnixSocketChannel> channel_;
    std::shared_ptr<MacVMLocalProcessInstance> agent_;
    std::shared_ptr<MacVMAgentClient> client_;
};

double screenshotBenchSeconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GuestScreenshotAgainstXGetImage(benchmark::State& state) {
    static ScreenshotBenchRig rig;
    double agentSeconds = 0, directSeconds = 0;
    std::size_t agentBytes = 0, directBytes = 0;
    for (auto _ : state) {
        agentSeconds += screenshotBenchSeconds([&] { agentBytes = rig.agentScreenshot(); });
        state.PauseTiming();
        directSeconds += screenshotBenchSeconds([&] { directBytes = rig.directScreenshot(); });
        state.ResumeTiming();
    }
    bench::reportAgainstRaw(state, "agent", false, 0, 1, agentSeconds, directSeconds);
    state.counters["agent_jpeg_KB"] = static_cast<double>(agentBytes) / 1024;
    state.counters["raw_jpeg_KB"] = static_cast<double>(directBytes) / 1024;
}
BENCHMARK(BM_GuestScreenshotAgainstXGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
