/*
 * Runs an X server and a settings window as child processes, and drives the server's display
 * through Xlib and XTest, returning screenshots as JPEG. Each child belongs to an MDMChildProcess,
 * whose destructor stops it. The window reports through a text state file that is read afresh on
 * every query, so callers poll it. The display name obtained from the server goes to both the
 * window and the surface: the server has to start first, and to outlive the surface, because Xlib
 * by default ends the process when its connection breaks.
 */
#include "MDMEnrollmentXPeers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Support/ChildStop.h"

extern char** environ;

namespace morvane::testing {

namespace {

// Starts argv[0], looked up on PATH, with no input and with both output streams appended to
// `outputPath`. Returns -1 when the spawn fails. `argv` must not be empty.
pid_t mdmSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::filesystem::path& outputPath, int descriptor3) {
    // The spawn call wants mutable, null-terminated pointer arrays, so the strings are copied. The
    // pointers are taken only once each vector is complete, since growth would move the strings
    // they point into.
    std::vector<std::string> args(argv);
    std::vector<std::string> entries(environment);
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    std::vector<char*> argp, envp;
    for (auto& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    // The first of a repeated name wins for getenv, so the added entries come first.
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // These actions run in the child in the order added: stdout has to be opened before stderr is
    // duplicated from it.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The duplicate does not inherit close-on-exec, so the child keeps descriptor 3 even though
    // the caller's pipe was opened with O_CLOEXEC.
    if (descriptor3 >= 0) ::posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// `manager` has to stay the first member: libjpeg hands back only a pointer to it, and mdmJPEGFail
// casts that to the whole struct.
struct MDMJPEGErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

// libjpeg's own handler would exit the test process, and a replacement may not return to the
// library, so this one jumps back to the encoder's setjmp.
[[noreturn]] void mdmJPEGFail(j_common_ptr coder) {
    std::longjmp(reinterpret_cast<MDMJPEGErrors*>(coder->err)->escape, 1);
}

} // namespace

// `rgb` must hold at least width * height * 3 bytes; this is not checked. A libjpeg error, such as
// a zero width, gives nullopt.
std::optional<std::vector<std::uint8_t>> mdmEncodeJPEG(const std::vector<std::uint8_t>& rgb, int width,
                                                       int height) {
    jpeg_compress_struct coder{};
    MDMJPEGErrors errors{};
    coder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = mdmJPEGFail;
    unsigned char* coded = nullptr;
    unsigned long size = 0;
    // A failure in a libjpeg call below lands here with a non-zero value. Keep objects with
    // destructors out of the stretch up to jpeg_finish_compress, because the jump would skip them.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&coder);
        std::free(coded);
        return std::nullopt;
    }
    jpeg_create_compress(&coder);
    // libjpeg allocates and grows this buffer itself, but leaves freeing it to the caller on both
    // paths.
    jpeg_mem_dest(&coder, &coded, &size);
    coder.image_width = static_cast<JDIMENSION>(width);
    coder.image_height = static_cast<JDIMENSION>(height);
    coder.input_components = 3;
    coder.in_color_space = JCS_RGB;
    // The defaults are derived from the input colour space, so that must be set first; the quality
    // then adjusts them.
    jpeg_set_defaults(&coder);
    jpeg_set_quality(&coder, 90, TRUE);
    jpeg_start_compress(&coder, TRUE);
    // jpeg_write_scanlines advances next_scanline. At width 640, row 2 starts at byte 2 * 640 * 3
    // = 3840.
    while (coder.next_scanline < coder.image_height) {
        JSAMPROW row =
            const_cast<JSAMPLE*>(rgb.data() + coder.next_scanline * static_cast<std::size_t>(width) * 3);
        jpeg_write_scanlines(&coder, &row, 1);
    }
    jpeg_finish_compress(&coder);
    jpeg_destroy_compress(&coder);
    std::vector<std::uint8_t> out(coded, coded + size);
    std::free(coded);
    return out;
}

// Polls about every 50 ms and checks once more after the deadline, so a condition met during the
// last sleep still counts and a limit of 0 still gives one check.
bool mdmWaitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A file that cannot be opened reads as an empty string, which lets callers poll before it exists.
std::string mdmFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

MDMChildProcess::MDMChildProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& outputPath, int descriptor3)
    : pid_(mdmSpawn(argv, environment, outputPath, descriptor3)) {}

MDMChildProcess::~MDMChildProcess() {
    morvane::testing::stopChild(pid_);
}

// Makes up to five attempts, each with a new pipe and server, and leaves the display name empty if
// none reports a number.
MDMXvfb::MDMXvfb(int width, int height, const std::filesystem::path& logPath) {
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        server_ = std::make_unique<MDMChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24"},
            std::vector<std::string>{}, logPath, fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        // Xvfb writes the display's number once it accepts connections.
        while (::poll(&wait, 1, 60'000) > 0) {
            char c = 0;
            // The parent has closed its write end, so a server that exits early yields end of file
            // here instead of using up the 60 s wait. Reading "99\n" gives ":99".
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
}

MDMFakeSettingsWindow::MDMFakeSettingsWindow(const std::string& display, const std::filesystem::path& folder,
                                             const std::string& password, const std::string& screen,
                                             bool fail)
    : statePath_(folder / "fake-settings-state") {
    const auto passwordPath = folder / "fake-settings-password";
    std::ofstream(passwordPath) << password;
    std::filesystem::permissions(passwordPath,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> argv{MORVANE_FAKE_SETTINGS_WINDOW, statePath_.string(), passwordPath.string(),
                                  "--screen", screen};
    if (fail) argv.push_back("--fail");
    // DISPLAY and the platform name precede the inherited environment, so they override whatever
    // the test run itself was given.
    child_ = std::make_unique<MDMChildProcess>(
        argv, std::vector<std::string>{"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"},
        folder / "fake-settings.log");
}

std::string MDMFakeSettingsWindow::screen() const {
    const std::string text = mdmFileText(statePath_);
    return text.substr(0, text.find('\n'));
}

// Each line after the first is a name and four integers: "allow 10 20 80 24" becomes x 10, y 20,
// width 80, height 24. Incomplete lines are dropped, and a repeated name keeps its last place.
std::map<std::string, MDMFakeSettingsWindow::Widget> MDMFakeSettingsWindow::widgets() const {
    std::map<std::string, Widget> widgets;
    std::istringstream lines(mdmFileText(statePath_));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        Widget widget;
        if (fields >> name >> widget.x >> widget.y >> widget.width >> widget.height) widgets[name] = widget;
    }
    return widgets;
}

bool MDMFakeSettingsWindow::waitForScreen(const std::string& wanted) const {
    return mdmWaitUntil([&] { return screen() == wanted; });
}

struct MDMXSurface::State {
    std::mutex lock;
    ::Display* display = nullptr;
    std::optional<Point> pointer;
};

// If the display cannot be opened the pointer stays null; captures then return nullopt and input
// is ignored.
MDMXSurface::MDMXSurface(std::string display) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
}

MDMXSurface::~MDMXSurface() {
    if (state_->display) XCloseDisplay(state_->display);
}

boost::asio::awaitable<void> MDMXSurface::attach(std::string, std::any) {
    co_return;
}
boost::asio::awaitable<void> MDMXSurface::detach(std::string) {
    co_return;
}

std::optional<std::vector<std::uint8_t>> MDMXSurface::captureNow() {
    std::lock_guard hold(state_->lock);
    ::Display* d = state_->display;
    if (!d) return std::nullopt;
    const ::Window root = DefaultRootWindow(d);
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, root, &attributes);
    XImage* image = XGetImage(d, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image->width) * image->height * 3);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            // Assumes red, green and blue in bits 16-23, 8-15 and 0-7, as on a 24-bit screen:
            // 0x336699 gives 0x33, 0x66, 0x99.
            const unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* out = rgb.data() + (static_cast<std::size_t>(y) * image->width + x) * 3;
            out[0] = static_cast<std::uint8_t>((pixel >> 16) & 0xFF);
            out[1] = static_cast<std::uint8_t>((pixel >> 8) & 0xFF);
            out[2] = static_cast<std::uint8_t>(pixel & 0xFF);
        }
    // The size is read before XDestroyImage frees the structure holding it.
    const int width = image->width;
    const int height = image->height;
    XDestroyImage(image);
    return mdmEncodeJPEG(rgb, width, height);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> MDMXSurface::capture(std::string) {
    co_return captureNow();
}

// Blocks the calling thread while it sleeps between events. With no co_await in the body, the lock
// is released on the thread that took it.
boost::asio::awaitable<void> MDMXSurface::send(std::string, MacVMSurfaceInput input) {
    std::lock_guard hold(state_->lock);
    ::Display* d = state_->display;
    if (!d) co_return;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
    const auto stroke = [&](KeySym keysym) {
        const KeyCode code = XKeysymToKeycode(d, keysym);
        if (code == 0) return;
        // Compares with the key's unshifted symbol: 'a' matches and goes out plain, while 'A'
        // shares the key but differs, so Shift is held around it.
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != keysym;
        const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        // XSync waits until the server has processed the events, so the pause starts after
        // delivery.
        XSync(d, False);
        pause();
    };
    if (const auto* click = std::get_if<MacVMSurfaceInput::Click>(&input.value)) {
        XTestFakeMotionEvent(d, -1, static_cast<int>(click->x), static_cast<int>(click->y), CurrentTime);
        XSync(d, False);
        pause();
        const unsigned button = click->button == MacVMSurfaceInput::Button::left ? 1 : 3;
        // A count of 2 sends two press and release pairs 40 ms apart; a count of 0 only moves the
        // pointer.
        for (std::int64_t i = 0; i < click->count; ++i) {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
            XSync(d, False);
            pause();
        }
        state_->pointer = Point{click->x, click->y};
    } else if (const auto* text = std::get_if<MacVMSurfaceInput::Text>(&input.value)) {
        // Latin-1 keysyms equal their character codes, so 'a' (0x61) needs no table. Going through
        // unsigned char avoids sign extension.
        for (const char c : text->text)
            stroke(static_cast<KeySym>(static_cast<unsigned char>(c)));
    } else if (const auto* key = std::get_if<MacVMSurfaceInput::Key>(&input.value)) {
        if (key->chord == "return") stroke(XK_Return);
    }
}

boost::asio::awaitable<std::optional<Point>> MDMXSurface::cursorPosition(std::string) {
    co_return state_->pointer;
}

} // namespace morvane::testing
