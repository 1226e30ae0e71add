/*
 * Gives each attached guest a window, parked out of sight or shown to a person, and carries its
 * screen out as JPEG captures and pointer, wheel and key input in over VNC. The maps of machines,
 * windows, cursors and timers belong to the main thread; operations are coroutines that hop there
 * to read or change them and leave blocking work to a small pool. Because a guest can be detached
 * between hops, they compare generation or serial numbers before going on. A guest must be
 * attached first; its window is made on first use and released when parked and idle.
 */
#include "MacVM/MacVMComputerSurface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// ---- The window ------------------------------------------------------------------------------

MacVMSurfaceWindow::MacVMSurfaceWindow(std::shared_ptr<QemuVNCConnection> view)
    : QWidget(nullptr), view_(std::move(view)), poll_(new QTimer(this)) {
    // paintEvent covers the whole rectangle itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt reports moves only while a button is held, and the guest's pointer
    // would not follow a plain hover.
    setMouseTracking(true);
    resize(MacVMComputerSurface::captureWidth, MacVMComputerSurface::captureHeight);
    // The guest's screen changes on its own; a shown window follows it at the display rate.
    poll_->setInterval(33);
    connect(poll_, &QTimer::timeout, this, &MacVMSurfaceWindow::refreshFrame);
}

void MacVMSurfaceWindow::refreshFrame() {
    if (!view_) return;
    // The count is read before the frame. An update that lands between the two reads leaves a
    // higher count behind and is picked up at the next tick.
    const std::uint64_t updates = view_->updates();
    // The null check lets the first frame through even while the count still equals the initial
    // value.
    if (updates == paintedUpdates_ && !frame_.isNull()) return;
    const std::optional<GuestFrame> latest = view_->frame();
    // The old picture stays, and the painted count is left alone so that the next tick tries
    // again.
    if (!latest || !latest->valid()) return;
    // The line length is given because QImage otherwise expects lines padded to four bytes: a
    // width of 1366 makes 4098 bytes here, not 4100. The image only borrows the frame's memory,
    // which goes at the end of this method, hence the copy.
    frame_ =
        QImage(latest->rgb.data(), latest->width, latest->height, latest->width * 3, QImage::Format_RGB888)
            .copy();
    paintedUpdates_ = updates;
    update();
}

void MacVMSurfaceWindow::setView(std::shared_ptr<QemuVNCConnection> view) {
    view_ = std::move(view);
    // A new connection counts its updates on its own, so the old count says nothing about it. The
    // last picture stays in view until the new connection has a frame.
    paintedUpdates_ = 0;
    refreshFrame();
}

// The attribute keeps mouse events away from the window but does not affect keys, so the input
// handlers check the flag as well.
void MacVMSurfaceWindow::setInteractive(bool interactive) {
    interactive_ = interactive;
    setAttribute(Qt::WA_TransparentForMouseEvents, !interactive);
}

// Scales each axis on its own from window to guest. In a window 1280 wide showing a guest 1920
// wide, x = 640 becomes 640 * 1920 / 1280 = 960. The size comes from the connection, else from the
// last frame; with neither, the position passes through unscaled.
QPoint MacVMSurfaceWindow::guestPixel(const QPointF& position) const {
    const int screenWidth = view_ && view_->width() > 0 ? view_->width() : frame_.width();
    const int screenHeight = view_ && view_->height() > 0 ? view_->height() : frame_.height();
    if (width() <= 0 || height() <= 0 || screenWidth <= 0 || screenHeight <= 0) return position.toPoint();
    return {static_cast<int>(position.x() * screenWidth / width()),
            static_cast<int>(position.y() * screenHeight / height())};
}

// Tries the most exact source first and returns 0 for a key it cannot name, which the callers do
// not send. Control+C without a native keysym has the text U+0003, fails the printable test and
// ends as 'a' + 2, the letter c.
std::uint32_t MacVMSurfaceWindow::keysymFor(int qtKey, const QString& text, quint32 nativeKeysym) {
    // The X platform hands the keysym itself; other platforms (and synthetic events) do not.
    if (nativeKeysym != 0) return nativeKeysym;
    static const std::map<int, std::uint32_t> named{
        {Qt::Key_Return, 0xff0d},   {Qt::Key_Enter, 0xff0d},   {Qt::Key_Escape, 0xff1b},
        {Qt::Key_Tab, 0xff09},      {Qt::Key_Backtab, 0xff09}, {Qt::Key_Backspace, 0xff08},
        {Qt::Key_Delete, 0xffff},   {Qt::Key_Home, 0xff50},    {Qt::Key_End, 0xff57},
        {Qt::Key_Left, 0xff51},     {Qt::Key_Up, 0xff52},      {Qt::Key_Right, 0xff53},
        {Qt::Key_Down, 0xff54},     {Qt::Key_PageUp, 0xff55},  {Qt::Key_PageDown, 0xff56},
        {Qt::Key_Shift, 0xffe1},    {Qt::Key_Control, 0xffe3}, {Qt::Key_Alt, 0xffe9},
        {Qt::Key_Meta, 0xffeb},     {Qt::Key_Space, 0x20},     {Qt::Key_Insert, 0xff63},
        {Qt::Key_CapsLock, 0xffe5},
    };
    if (auto found = named.find(qtKey); found != named.end()) return found->second;
    // The function keys are consecutive in both numberings: F5 gives 0xffbe + 4 = 0xffc2.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return 0xffbe + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    // Printable Latin-1 characters are their own keysyms.
    if (text.size() == 1 && text.front().unicode() >= 0x20 && text.front().unicode() <= 0xff &&
        text.front().unicode() != 0x7f)
        return text.front().unicode();
    // A letter typed with Control held carries a control character as its text.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return 'a' + static_cast<std::uint32_t>(qtKey - Qt::Key_A);
    // Qt's codes in this range equal ASCII, so a digit or sign that came without usable text still
    // gets its keysym.
    if (qtKey >= 0x20 && qtKey <= 0x7e) return static_cast<std::uint32_t>(qtKey);
    return 0;
}

void MacVMSurfaceWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (frame_.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture is stretched to the whole window without keeping its proportions. guestPixel
    // relies on this: borders around the picture would shift every click.
    painter.drawImage(rect(), frame_);
}

void MacVMSurfaceWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Fetches a frame right away instead of showing an old one until the first tick.
    refreshFrame();
    poll_->start();
}

void MacVMSurfaceWindow::hideEvent(QHideEvent* event) {
    // A parked window is hidden and so does not poll; captures read the connection directly.
    poll_->stop();
    QWidget::hideEvent(event);
}

void MacVMSurfaceWindow::closeEvent(QCloseEvent* event) {
    // Hidden, never destroyed: the surface parks it again and captures go on.
    event->accept();
    Q_EMIT closing();
}

// VNC takes the state of all buttons with every message, not single presses: left and right held
// together give 1 + 4 = 5, and 0 means none is held.
void MacVMSurfaceWindow::postPointer(const QPointF& position, Qt::MouseButtons buttons) {
    if (!interactive_ || !view_) return;
    int mask = 0;
    if (buttons & Qt::LeftButton) mask |= 1;
    if (buttons & Qt::MiddleButton) mask |= 2;
    if (buttons & Qt::RightButton) mask |= 4;
    const QPoint pixel = guestPixel(position);
    view_->sendPointer(pixel.x(), pixel.y(), mask);
}

void MacVMSurfaceWindow::mouseMoveEvent(QMouseEvent* event) {
    postPointer(event->position(), event->buttons());
}
void MacVMSurfaceWindow::mousePressEvent(QMouseEvent* event) {
    postPointer(event->position(), event->buttons());
}
void MacVMSurfaceWindow::mouseReleaseEvent(QMouseEvent* event) {
    // On a release, buttons() no longer contains the button that went up, so the mask without its
    // bit is what lifts it in the guest.
    postPointer(event->position(), event->buttons());
}

void MacVMSurfaceWindow::wheelEvent(QWheelEvent* event) {
    if (!interactive_ || !view_) return;
    const QPoint pixel = guestPixel(event->position());
    // The wheel is four buttons: up, down, left, right; one press and release a notch.
    auto notches = [&](int delta, int positive, int negative) {
        // Qt reports 120 units a notch, so a delta of 240 gives two steps and 0 gives none. The
        // cap keeps one event from flooding the guest.
        const int steps =
            std::min(std::abs(delta) / 120, static_cast<int>(MacVMComputerSurface::maxScrollSteps));
        const int button = delta > 0 ? positive : negative;
        for (int step = 0; step < steps; ++step) {
            view_->sendPointer(pixel.x(), pixel.y(), button);
            view_->sendPointer(pixel.x(), pixel.y(), 0);
        }
    };
    notches(event->angleDelta().y(), 8, 16);
    notches(event->angleDelta().x(), 32, 64);
}

void MacVMSurfaceWindow::keyPressEvent(QKeyEvent* event) {
    // A window that is only for watching leaves its keys to the default handling.
    if (!interactive_ || !view_) return QWidget::keyPressEvent(event);
    if (const std::uint32_t keysym = keysymFor(event->key(), event->text(), event->nativeVirtualKey()))
        view_->sendKey(keysym, true);
}

void MacVMSurfaceWindow::keyReleaseEvent(QKeyEvent* event) {
    if (!interactive_ || !view_) return QWidget::keyReleaseEvent(event);
    if (const std::uint32_t keysym = keysymFor(event->key(), event->text(), event->nativeVirtualKey()))
        view_->sendKey(keysym, false);
}

// ---- The surface's state ---------------------------------------------------------------------

namespace {

using SurfaceClock = std::chrono::steady_clock;

// What an operation holds of a guest's window between its hops to the main thread.
struct SurfaceHandle {
    // Tells this window from a later one made under the same name.
    std::uint64_t serial = 0;
    // Null when no display server answered. Holding it keeps the connection object alive even
    // after the window is released.
    std::shared_ptr<QemuVNCConnection> view;
    QemuDisplayEndpoint endpoint;
};

std::filesystem::path surfaceDefaultDiagnosticFolder() {
    // An unset, empty or unusable runtime folder falls through to the one in /tmp; the error code
    // keeps the test from throwing.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code error;
        if (std::filesystem::is_directory(runtime, error)) return runtime;
    }
    // /tmp is shared between users: a folder of our own, and only if it really is ours.
    const std::filesystem::path folder = "/tmp/morvane-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    // mkdir also fails when the folder is already there, so its result decides nothing;
    // surfaceFolderIsPrivate judges the folder at each write.
    return folder;
}

// lstat does not follow links, so a symbolic link in the folder's place is refused. The mode may
// not let group or others write: 0700 and 0755 pass, 0775 does not.
bool surfaceFolderIsPrivate(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0022) == 0;
}

std::string surfaceDiagnosticDate() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[40];
    // The offset can be fixed text because the time was broken down as UTC. A four-digit year
    // makes 25 characters and the terminator, well within the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

} // namespace

// The state behind the surface. A window entry exists only for an attached name, since createEntry
// demands a machine and attach and detach both release the old window.
struct MacVMComputerSurface::Impl {
    struct Machine {
        QemuDisplayEndpoint endpoint;
        // Drawn anew at each attach, so a connection begun for an earlier attachment can be
        // recognised and dropped.
        std::uint64_t generation = 0;
    };
    struct Entry {
        MacVMSurfaceWindow* window = nullptr; // owned: deleted on release
        std::shared_ptr<QemuVNCConnection> view;
        std::uint64_t serial = 0;
    };

    Impl(MacVMComputerSurface& surface, std::shared_ptr<MainExecutor> mainExecutor,
         std::filesystem::path folder)
        : owner(surface), main(std::move(mainExecutor)), mainAsio(main->asioExecutor()),
          diagnosticFolder(std::move(folder)) {}

    ~Impl() {
        for (auto& [name, entry] : entries)
            delete entry.window;
        // Waits for connects and encodings already handed to the pool, so none of them outlives
        // it.
        pool.join();
    }

    MacVMComputerSurface& owner;
    std::shared_ptr<MainExecutor> main;
    asio::any_io_executor mainAsio;
    // Connecting to a display server and coding frames block; neither runs on the main thread.
    asio::thread_pool pool{2};
    // Held here: `callOn` keeps a reference to the executor it is given.
    asio::any_io_executor poolExecutor = pool.get_executor();
    std::shared_ptr<MonotonicClock> clock = MonotonicClock::steady();
    std::filesystem::path diagnosticFolder;

    std::map<std::string, Machine> machines;
    std::map<std::string, Entry> entries;
    // Positions in the agent's coordinates as they were asked for, not in the guest screen's
    // pixels.
    std::map<std::string, QPointF> cursors;
    std::map<std::string, QTimer*> idleReleaseTasks;
    std::map<std::string, SurfaceClock::time_point> lastUse;
    // One stamp for the whole surface: captures of different guests share the budget.
    std::optional<std::uint64_t> lastFramebufferGrab;
    // Source of both generations and serials. It is raised before use, so the first number handed
    // out is 1 and 0 marks an unset one.
    std::uint64_t counter = 0;

    // Everything below runs on the main thread.

    SurfaceHandle handleOf(const std::string& name, const Entry& entry) const {
        // Everything is copied, so an operation can use the handle off the main thread without
        // touching the maps.
        SurfaceHandle handle{entry.serial, entry.view, {}};
        if (auto machine = machines.find(name); machine != machines.end())
            handle.endpoint = machine->second.endpoint;
        return handle;
    }

    void releaseSurface(const std::string& name) {
        auto found = entries.find(name);
        if (found == entries.end()) return;
        // The entry is taken out of the map before the window is hidden, so whatever that sets off
        // finds no entry for the name. The machine and cursor records stay, and the next use can
        // make a new window.
        Entry entry = std::move(found->second);
        entries.erase(found);
        // Input still under way for this guest goes nowhere from here on.
        if (entry.view) entry.view->close();
        entry.window->hide();
        // Deferred, because events of this window may still be in progress or queued.
        entry.window->deleteLater();
    }

    void markUsed(const std::string& name) {
        lastUse[name] = SurfaceClock::now();
        // There is one timer a name; while it runs, a further use only moves the time stamp.
        if (idleReleaseTasks.count(name) != 0) return;
        auto* timer = new QTimer(&owner);
        timer->setInterval(std::chrono::seconds(5));
        idleReleaseTasks[name] = timer;
        QObject::connect(timer, &QTimer::timeout, &owner, [this, name, timer] { idleCheck(name, timer); });
        timer->start();
    }

    // One 5-second check of the idle release: a parked window unused for 5 seconds goes.
    void idleCheck(const std::string& name, QTimer* timer) {
        // Ends the timer from inside its own timeout, hence the deferred delete. The map entry
        // goes only if it still holds this timer and not a successor.
        auto end = [&] {
            timer->stop();
            timer->deleteLater();
            if (auto task = idleReleaseTasks.find(name);
                task != idleReleaseTasks.end() && task->second == timer)
                idleReleaseTasks.erase(task);
        };
        auto used = lastUse.find(name);
        auto entry = entries.find(name);
        if (used == lastUse.end() || entry == entries.end()) return end();
        // Used at 0 and 1 seconds, a window is 4 seconds idle at the 5-second tick and stays; at
        // the 10-second tick it is 9 seconds idle and goes. A window on screen is kept however
        // long it rests, and its timer goes on ticking.
        if (entry->second.window->pinnedOffScreen &&
            SurfaceClock::now() - used->second >= std::chrono::seconds(5)) {
            releaseSurface(name);
            lastUse.erase(name);
            end();
        }
    }

    std::optional<SurfaceHandle> createEntry(const std::string& name, std::uint64_t generation,
                                             std::shared_ptr<QemuVNCConnection> view) {
        auto machine = machines.find(name);
        // Detached, or attached afresh, while the connection was being made.
        if (machine == machines.end() || machine->second.generation != generation) return std::nullopt;
        // Two operations can connect to the same guest at once. The first to get here makes the
        // window; the second gets that window's handle, and its own connection is not used.
        if (auto existing = entries.find(name); existing != entries.end()) {
            markUsed(name);
            return handleOf(name, existing->second);
        }
        auto* window = new MacVMSurfaceWindow(view);
        window->setObjectName(QString::fromStdString("macVMSurface-" + name));
        // The pointer goes along with the name, so that a late signal cannot be taken for one from
        // a newer window of the same guest.
        QObject::connect(window, &MacVMSurfaceWindow::closing, &owner,
                         [this, name, window] { handleWindowWillClose(name, window); });
        park(*window);
        // The window took its own share of the connection above, so the entry can have the last
        // one moved into it.
        entries[name] = Entry{window, std::move(view), ++counter};
        markUsed(name);
        return handleOf(name, entries[name]);
    }

    // Puts the window out of sight at the capture size and marks it as open to idle release and to
    // another parking when the screens change. Input by hand is switched off, while the agent's
    // input goes straight to the connection.
    void park(MacVMSurfaceWindow& window) {
        window.setInteractive(false);
        window.pinnedOffScreen = true;
        window.hide();
        window.setWindowFlag(Qt::FramelessWindowHint, true);
        window.resize(captureWidth, captureHeight);
    }

    void setWindowOnScreen(const std::string& name, bool visible, const QString& title, bool interactive) {
        auto found = entries.find(name);
        // Nothing is made here: without a window, showing and hiding both do nothing.
        if (found == entries.end()) return;
        markUsed(name);
        MacVMSurfaceWindow& window = *found->second.window;
        if (!visible) {
            park(window);
            markUsed(name);
            return;
        }
        window.setInteractive(interactive);
        window.pinnedOffScreen = false;
        // Changing a window flag hides a widget in Qt, so this has to come before show.
        window.setWindowFlag(Qt::FramelessWindowHint, false);
        window.setWindowTitle(title);
        window.resize(1280, 800);
        // Without a primary screen the window is shown wherever it happens to be.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window.move(screen->availableGeometry().center() - window.rect().center());
        window.show();
        window.raise();
        // Keys reach the guest only through a focused window, so one meant for input takes the
        // focus too.
        if (interactive) {
            window.activateWindow();
            window.setFocus(Qt::OtherFocusReason);
        }
    }

    void handleWindowWillClose(const std::string& name, MacVMSurfaceWindow* window) {
        auto found = entries.find(name);
        // A close from a window that has been released or replaced is ignored.
        if (found == entries.end() || found->second.window != window) return;
        Q_EMIT owner.observerWindowClosed(QString::fromStdString(name));
        // After the close has run its course: the same window goes back to its parked place.
        QTimer::singleShot(0, &owner, [this, name, window] {
            // Looked up again, since the guest may have been detached before this turn of the
            // event loop. The captured pointer is only compared until the entry confirms it.
            auto entry = entries.find(name);
            if (entry == entries.end() || entry->second.window != window) return;
            park(*window);
            markUsed(name);
        });
    }

    // Appends one dated line for the one guest that is logged. A failure is passed over silently,
    // so logging cannot disturb the input it describes.
    void diagWrite(const std::string& name, const std::string& text) {
        if (name != diagnosticSurfaceName) return;
        if (!surfaceFolderIsPrivate(diagnosticFolder)) return;
        const std::filesystem::path file = diagnosticFolder / diagnosticLogName;
        std::error_code error;
        // At the limit the log becomes the .1 file, replacing the previous one, so at most two are
        // kept. A file that does not exist yet sets the error and skips the rename.
        if (std::filesystem::file_size(file, error) >= diagnosticLogLimit && !error)
            std::filesystem::rename(file, file.string() + ".1", error);
        // O_NOFOLLOW refuses a symbolic link in the log's place, and a newly made file is readable
        // and writable by its owner alone.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string line = surfaceDiagnosticDate() + " " + text + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
};

// ---- Operations ------------------------------------------------------------------------------

namespace {

using Impl = MacVMComputerSurface::Impl;

// An awaited coroutine shares the cancellation state of the one that awaits it, so this answers
// for the whole running operation.
asio::awaitable<bool> surfaceCancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits on the caller's executor; a cancelled wait ends early and the sequence goes on.
asio::awaitable<void> surfacePause(Impl* impl, std::chrono::milliseconds pause) {
    // The clock counts in nanoseconds: a pause of 20 ms becomes 20,000,000.
    auto sleeping = sleepFor(
        *impl->clock,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count()));
    co_await std::move(sleeping);
}

// Runs the work as one uninterrupted step on the main thread and gives its result back to the
// coroutine. Whatever must be checked and changed together belongs in a single call.
template <class Work> auto surfaceOnMain(Impl* impl, Work work) {
    return callOn(impl->mainAsio, std::move(work));
}

// Returns the guest's handle, making the window first if there is none. The result is empty when
// the guest is not attached, or when it was detached or attached again while this was waiting.
asio::awaitable<std::optional<SurfaceHandle>> surfaceActivate(Impl* impl, std::string name) {
    // Both members empty means that the name is not attached.
    struct Look {
        std::optional<SurfaceHandle> existing;
        std::optional<Impl::Machine> machine;
    };
    auto looking = surfaceOnMain(impl, [impl, name] {
        Look look;
        if (auto entry = impl->entries.find(name); entry != impl->entries.end()) {
            impl->markUsed(name);
            look.existing = impl->handleOf(name, entry->second);
        } else if (auto machine = impl->machines.find(name); machine != impl->machines.end()) {
            look.machine = machine->second;
        }
        return look;
    });
    Look look = co_await std::move(looking);
    if (look.existing) co_return look.existing;
    if (!look.machine) co_return std::nullopt;

    // No display server (or none that answers) leaves the machine protocol's dump for captures.
    auto connecting = callOn(impl->poolExecutor, [socket = look.machine->endpoint.vncSocket] {
        return socket.empty() ? nullptr : QemuVNCConnection::open(socket, std::chrono::seconds(5));
    });
    std::shared_ptr<QemuVNCConnection> view = co_await std::move(connecting);
    // The generation seen before the connect goes along, so createEntry can refuse a connection
    // that belongs to an earlier attachment.
    auto creating = surfaceOnMain(impl, [impl, name, generation = look.machine->generation, view] {
        return impl->createEntry(name, generation, view);
    });
    std::optional<SurfaceHandle> made = co_await std::move(creating);
    if (!made) co_return std::nullopt;

    // A new window settles before it is used.
    auto settling = surfacePause(impl, std::chrono::milliseconds(16));
    co_await std::move(settling);
    // The main thread was free during the pause, so the window may be gone or replaced; the serial
    // settles it.
    auto checking = surfaceOnMain(impl, [impl, name, serial = made->serial] {
        auto entry = impl->entries.find(name);
        return entry != impl->entries.end() && entry->second.serial == serial;
    });
    if (!co_await std::move(checking)) co_return std::nullopt;
    co_return made;
}

// Restarts the five idle seconds from a coroutine, which may not touch the maps itself.
asio::awaitable<void> surfaceMarkUsed(Impl* impl, std::string name) {
    auto marking = surfaceOnMain(impl, [impl, name] { impl->markUsed(name); });
    co_await std::move(marking);
}

// A guest whose display server did not answer when its window was made (the emulator still
// starting), or whose connection broke, is connected afresh.
asio::awaitable<void> surfaceEnsureView(Impl* impl, std::string name, SurfaceHandle& handle) {
    // A live connection needs nothing, and without a socket there is nothing to connect to.
    if ((handle.view && handle.view->connected()) || handle.endpoint.vncSocket.empty()) co_return;
    auto connecting = callOn(impl->poolExecutor, [socket = handle.endpoint.vncSocket] {
        // Waits one second at most, so a capture is not held up for long before it falls back to
        // the dump.
        return QemuVNCConnection::open(socket, std::chrono::seconds(1));
    });
    std::shared_ptr<QemuVNCConnection> view = co_await std::move(connecting);
    if (!view) co_return;
    auto storing = surfaceOnMain(impl, [impl, name, serial = handle.serial, view] {
        auto entry = impl->entries.find(name);
        // The connection is kept only if the same window is still there; otherwise the caller's
        // handle stays as it was.
        if (entry == impl->entries.end() || entry->second.serial != serial) return false;
        entry->second.view = view;
        entry->second.window->setView(view);
        return true;
    });
    if (co_await std::move(storing)) handle.view = std::move(view);
}

// Spaces captures out. It returns true once the caller has taken a slot and false if the operation
// was cancelled.
asio::awaitable<bool> surfaceAwaitFramebufferBudget(Impl* impl) {
    for (;;) {
        auto asking = surfaceCancelled();
        if (co_await std::move(asking)) co_return false;
        // Read and stamped in one go on the main thread, so concurrent captures stay apart.
        auto stamping = surfaceOnMain(impl, [impl]() -> std::uint64_t {
            const std::uint64_t now = impl->clock->nowNanos();
            const auto budget = static_cast<std::uint64_t>(MacVMComputerSurface::framebufferBudgetNanos);
            // With a budget of 100 and the last grab at 1000, asking at 1030 returns 100 - 30 = 70
            // to wait. The first grab has no predecessor and goes at once.
            if (impl->lastFramebufferGrab && now - *impl->lastFramebufferGrab < budget)
                return budget - (now - *impl->lastFramebufferGrab);
            impl->lastFramebufferGrab = now;
            return 0;
        });
        const std::uint64_t remaining = co_await std::move(stamping);
        if (remaining == 0) co_return true;
        // After the sleep the loop asks again rather than assuming the slot is free: another
        // capture may have taken it meanwhile.
        auto sleeping = sleepFor(*impl->clock, remaining);
        co_await std::move(sleeping);
        auto cancelledDuringSleep = surfaceCancelled();
        if (co_await std::move(cancelledDuringSleep)) co_return false;
    }
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> surfaceCapture(Impl* impl, std::string name) {
    // Otherwise the next co_await after a cancellation would throw. Waits end early instead, and
    // the budget step turns the cancellation into an empty result.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto activating = surfaceActivate(impl, name);
    std::optional<SurfaceHandle> handle = co_await std::move(activating);
    if (!handle) co_return std::nullopt;
    auto marking = surfaceMarkUsed(impl, name);
    co_await std::move(marking);
    auto budgeting = surfaceAwaitFramebufferBudget(impl);
    if (!co_await std::move(budgeting)) co_return std::nullopt;
    // The wait for a slot gives a detach time to happen, so the window is checked before its
    // screen is read.
    auto checking = surfaceOnMain(impl, [impl, name, serial = handle->serial] {
        auto entry = impl->entries.find(name);
        return entry != impl->entries.end() && entry->second.serial == serial;
    });
    if (!co_await std::move(checking)) co_return std::nullopt;

    auto connecting = surfaceEnsureView(impl, name, *handle);
    co_await std::move(connecting);
    std::optional<GuestFrame> frame;
    if (handle->view) {
        // A connection just made has its first update on the way.
        const auto deadline = SurfaceClock::now() + std::chrono::seconds(1);
        // Ends with the first frame, a broken connection or the deadline, whichever comes first.
        while (handle->view->connected() && !(frame = handle->view->frame()) &&
               SurfaceClock::now() < deadline) {
            auto waiting = surfacePause(impl, std::chrono::milliseconds(20));
            co_await std::move(waiting);
        }
        // A frame from a connection that has since broken may be out of date; dropping it lets the
        // dump below supply the picture.
        if (!handle->view->connected()) frame.reset();
    }
    if (!frame && handle->endpoint.screendump) {
        auto dumping = handle->endpoint.screendump();
        frame = co_await std::move(dumping);
    }
    if (!frame) co_return std::nullopt;
    // The pixels are moved into the work, which spares copying a whole screen.
    auto encoding = callOn(impl->poolExecutor, [picture = std::move(*frame)] {
        return encodeGuestFrameJPEG(picture, MacVMComputerSurface::captureWidth,
                                    MacVMComputerSurface::captureHeight,
                                    MacVMComputerSurface::captureQuality);
    });
    co_return co_await std::move(encoding);
}

// Guest coordinates (the 1920 × 1200 space the agent sees) to the guest screen's pixels.
QPoint surfaceGuestPixel(const SurfaceHandle& handle, std::int64_t x, std::int64_t y) {
    const int width = handle.view ? handle.view->width() : 0;
    const int height = handle.view ? handle.view->height() : 0;
    // Limits a coordinate to 16,777,216 either way, so that the cast to int cannot overflow.
    auto clampInt = [](std::int64_t value) {
        return static_cast<int>(std::clamp<std::int64_t>(value, -(1 << 24), 1 << 24));
    };
    if (width <= 0 || height <= 0) return {clampInt(x), clampInt(y)};
    // Multiplies before dividing, in 64 bits, so no precision is lost early: on a guest 1280 wide,
    // x = 960 becomes 960 * 1280 / 1920 = 640.
    return {clampInt(x * width / guestDisplayWidth), clampInt(y * height / guestDisplayHeight)};
}

asio::awaitable<void> surfaceSetCursor(Impl* impl, std::string name, std::int64_t x, std::int64_t y) {
    auto setting = surfaceOnMain(impl, [impl, name, x, y] {
        // Input that finishes after a detach must not bring the guest's cursor record back.
        if (impl->machines.count(name) != 0)
            impl->cursors[name] = QPointF(static_cast<double>(x), static_cast<double>(y));
    });
    co_await std::move(setting);
}

// The same mask bits postPointer uses for the window's own mouse.
constexpr int surfaceLeftMask = 1;
constexpr int surfaceRightMask = 4;

asio::awaitable<void> surfacePointer(Impl* impl, std::string name, SurfaceHandle handle,
                                     MacVMSurfaceInput input) {
    // A plain pointer is enough here: the handle is held by value, so the connection outlives
    // every wait below.
    QemuVNCConnection* view = handle.view.get();
    // False means nothing was sent, and the pauses that give the guest time to react are then
    // skipped.
    auto post = [view](QPoint pixel, int mask) {
        return view != nullptr && view->sendPointer(pixel.x(), pixel.y(), mask);
    };
    std::int64_t cursorX = 0;
    std::int64_t cursorY = 0;
    if (const auto* move = std::get_if<MacVMSurfaceInput::Move>(&input.value)) {
        if (post(surfaceGuestPixel(handle, move->x, move->y), 0)) {
            auto pausing = surfacePause(impl, std::chrono::milliseconds(20));
            co_await std::move(pausing);
        }
        cursorX = move->x;
        cursorY = move->y;
    } else if (const auto* click = std::get_if<MacVMSurfaceInput::Click>(&input.value)) {
        const QPoint at = surfaceGuestPixel(handle, click->x, click->y);
        // The pointer arrives without a button first and then rests, so the guest has registered
        // the position before the press.
        if (post(at, 0)) {
            auto pausing = surfacePause(impl, std::chrono::milliseconds(20));
            co_await std::move(pausing);
        }
        auto settling =
            surfacePause(impl, std::chrono::milliseconds(MacVMComputerSurface::pointerSettleMillis));
        co_await std::move(settling);
        // Any button other than the right one is sent as the left.
        const int button =
            click->button == MacVMSurfaceInput::Button::right ? surfaceRightMask : surfaceLeftMask;
        bool posted = false;
        // The display server counts clicks itself: a down and an up per click, back to back.
        const std::int64_t count = std::clamp<std::int64_t>(click->count, 1, 100);
        for (std::int64_t k = 0; k < count; ++k) {
            // post stands before the ||, so it always runs; the other way round, a first success
            // would suppress every later press and release.
            posted = post(at, button) || posted;
            posted = post(at, 0) || posted;
        }
        if (posted) {
            auto pausing = surfacePause(impl, std::chrono::milliseconds(20));
            co_await std::move(pausing);
        }
        cursorX = click->x;
        cursorY = click->y;
    } else if (const auto* drag = std::get_if<MacVMSurfaceInput::Drag>(&input.value)) {
        const QPoint from = surfaceGuestPixel(handle, drag->fromX, drag->fromY);
        const QPoint to = surfaceGuestPixel(handle, drag->toX, drag->toY);
        // A drag is four messages: arrive, press at the start, move with the button held, release
        // at the end.
        bool posted = post(from, 0);
        posted = post(from, surfaceLeftMask) || posted;
        posted = post(to, surfaceLeftMask) || posted;
        posted = post(to, 0) || posted;
        if (posted) {
            auto pausing = surfacePause(impl, std::chrono::milliseconds(20));
            co_await std::move(pausing);
        }
        cursorX = drag->toX;
        cursorY = drag->toY;
    }
    // Recorded even when nothing could be sent, so the position reported and used for scrolling is
    // the one last asked for.
    auto setting = surfaceSetCursor(impl, name, cursorX, cursorY);
    co_await std::move(setting);
}

// The wheel at the pointer's last position, which does not move: positive dy scrolls up,
// positive dx scrolls left.
asio::awaitable<void> surfaceScroll(Impl* impl, std::string name, SurfaceHandle handle,
                                    MacVMSurfaceInput::Scroll scroll) {
    auto reading = surfaceOnMain(impl, [impl, name] {
        auto cursor = impl->cursors.find(name);
        return cursor == impl->cursors.end() ? QPointF(guestDisplayCentre.x, guestDisplayCentre.y)
                                             : cursor->second;
    });
    const QPointF cursor = co_await std::move(reading);
    if (!handle.view) co_return;
    const QPoint at = surfaceGuestPixel(handle, static_cast<std::int64_t>(cursor.x()),
                                        static_cast<std::int64_t>(cursor.y()));
    auto notches = [&](std::int64_t amount, int positive, int negative) {
        // A dy of -3 gives three steps with button 16, downwards; 0 gives none. Larger amounts
        // stop at maxScrollSteps.
        const std::int64_t steps =
            std::min<std::int64_t>(amount < 0 ? -amount : amount, MacVMComputerSurface::maxScrollSteps);
        const int button = amount > 0 ? positive : negative;
        for (std::int64_t step = 0; step < steps; ++step) {
            handle.view->sendPointer(at.x(), at.y(), button);
            handle.view->sendPointer(at.x(), at.y(), 0);
        }
    };
    notches(scroll.dy, 8, 16);
    notches(scroll.dx, 32, 64);
}

// One key stroke: the modifiers pressed in order, the key down and up, the modifiers released in
// reverse. The guest is a PC: command is pressed as Control (once, with control), and fn has no
// key, so its part is recorded as not delivered.
void surfacePostStroke(Impl* impl, const std::string& name, QemuVNCConnection* view,
                       const MacVMKeyStroke& stroke) {
    struct Modifier {
        bool held;
        int keyCode; // the modifier's key code as the diagnostic log names it
        std::uint32_t keysym;
    };
    // Listed in the order they are pressed. Command and control carry the same keysym, which the
    // loops below have to allow for.
    const Modifier modifiers[] = {
        {stroke.command, 55, MacVMKeyMap::linuxControl.x11Keysym},
        {stroke.shift, 56, MacVMKeyMap::linuxShift.x11Keysym},
        {stroke.option, 58, MacVMKeyMap::linuxAlt.x11Keysym},
        {stroke.control, 59, MacVMKeyMap::linuxControl.x11Keysym},
        {stroke.function, 63, 0},
    };
    // Reports false without a connection or for keysym 0, which is how fn comes to be logged as
    // not delivered.
    auto send = [view](std::uint32_t keysym, bool down) {
        return view != nullptr && keysym != 0 && view->sendKey(keysym, down);
    };
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::vector<std::string> parts;
    std::vector<const Modifier*> pressed;
    std::vector<std::uint32_t> down;
    for (const Modifier& modifier : modifiers) {
        if (!modifier.held) continue;
        pressed.push_back(&modifier);
        // With command and control both held, command presses Control and control finds it already
        // down, so it counts as delivered without a second press. On the way back control releases
        // the key, and command finds nothing left to release.
        bool delivered =
            std::find(down.begin(), down.end(), modifier.keysym) != down.end() && modifier.keysym != 0;
        if (!delivered) {
            delivered = send(modifier.keysym, true);
            if (delivered) down.push_back(modifier.keysym);
        }
        parts.push_back("fcDown(" + std::to_string(modifier.keyCode) + ")=" + flag(delivered));
    }
    const std::uint32_t keysym = MacVMKeyMap::x11Keysym(stroke);
    parts.push_back(std::string("down=") + flag(send(keysym, true)));
    parts.push_back(std::string("up=") + flag(send(keysym, false)));
    for (auto modifier = pressed.rbegin(); modifier != pressed.rend(); ++modifier) {
        auto held = std::find(down.begin(), down.end(), (*modifier)->keysym);
        bool delivered = false;
        if (held != down.end()) {
            delivered = send((*modifier)->keysym, false);
            down.erase(held);
        } else {
            // Released already with the modifier it shares a key with.
            delivered = (*modifier)->keysym != 0 && view != nullptr && view->connected();
        }
        parts.push_back("fcUp(" + std::to_string((*modifier)->keyCode) + ")=" + flag(delivered));
    }
    // Strokes without modifiers leave no line in the log.
    if (pressed.empty()) return;
    char code[16];
    std::snprintf(code, sizeof code, "%X", stroke.keyCode);
    std::string line = "stroke key=0x" + std::string(code) + " mods=" + std::to_string(pressed.size());
    for (const std::string& part : parts)
        line += " " + part;
    // Posted without waiting, because this function is not a coroutine and the log is written on
    // the main thread.
    asio::post(impl->mainAsio, [impl, name, line] { impl->diagWrite(name, line); });
}

// Follows the same opening steps as a capture but takes no slot from the framebuffer budget. With
// no connection even after the retry, strokes and pointer messages are dropped.
asio::awaitable<void> surfaceSend(Impl* impl, std::string name, MacVMSurfaceInput input) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto activating = surfaceActivate(impl, name);
    std::optional<SurfaceHandle> handle = co_await std::move(activating);
    if (!handle) co_return;
    auto marking = surfaceMarkUsed(impl, name);
    co_await std::move(marking);
    auto connecting = surfaceEnsureView(impl, name, *handle);
    co_await std::move(connecting);
    if (std::holds_alternative<MacVMSurfaceInput::Move>(input.value) ||
        std::holds_alternative<MacVMSurfaceInput::Click>(input.value) ||
        std::holds_alternative<MacVMSurfaceInput::Drag>(input.value)) {
        auto pointing = surfacePointer(impl, name, *handle, std::move(input));
        co_await std::move(pointing);
    } else if (const auto* scroll = std::get_if<MacVMSurfaceInput::Scroll>(&input.value)) {
        auto scrolling = surfaceScroll(impl, name, *handle, *scroll);
        co_await std::move(scrolling);
    } else if (const auto* key = std::get_if<MacVMSurfaceInput::Key>(&input.value)) {
        // A chord that the key map does not know is ignored.
        if (const std::optional<MacVMKeyStroke> stroke = MacVMKeyMap::strokeForChord(key->chord))
            surfacePostStroke(impl, name, handle->view.get(), *stroke);
    } else if (const auto* text = std::get_if<MacVMSurfaceInput::Text>(&input.value)) {
        bool first = true;
        for (char character : text->text) {
            const std::optional<MacVMKeyStroke> stroke =
                MacVMKeyMap::strokeForCharacter(std::string_view(&character, 1));
            if (!stroke) continue;
            // The pause falls between strokes only: three characters with strokes get two pauses,
            // and a character without one adds none.
            if (!first) {
                auto pausing = surfacePause(impl, std::chrono::milliseconds(3));
                co_await std::move(pausing);
            }
            first = false;
            surfacePostStroke(impl, name, handle->view.get(), *stroke);
        }
    }
}

asio::awaitable<void> surfaceShow(Impl* impl, std::string name, bool visible, QString title) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Only showing activates the guest. Hiding one that has no window must not make a window just
    // to park it.
    if (visible) {
        auto activating = surfaceActivate(impl, name);
        std::optional<SurfaceHandle> handle = co_await std::move(activating);
        if (!handle) co_return;
    }
    auto showing = surfaceOnMain(
        impl, [impl, name, visible, title] { impl->setWindowOnScreen(name, visible, title, true); });
    co_await std::move(showing);
}

// The bodies switch throwing on cancellation off. Awaited directly they would share the caller's
// cancellation state and change it there too.
template <class R> asio::awaitable<R> surfaceRunOnCaller(asio::awaitable<R> body) {
    // A body of its own, so that its waits carry on through a cancellation without changing how
    // the caller's own coroutine treats one.
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
        auto running = runOn(caller, std::move(body));
        co_await std::move(running);
    } else {
        auto running = runOn(caller, std::move(body));
        co_return co_await std::move(running);
    }
}

} // namespace

MacVMComputerSurface::MacVMComputerSurface(std::shared_ptr<MainExecutor> main,
                                           std::optional<std::filesystem::path> diagnosticFolder,
                                           QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(*this, std::move(main),
                                   diagnosticFolder ? *diagnosticFolder : surfaceDefaultDiagnosticFolder())) {
    // Screen signals exist only with a GUI application; under a plain core application the cast
    // gives null and nothing is connected.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this, &MacVMComputerSurface::screensChanged);
        connect(application, &QGuiApplication::screenRemoved, this, &MacVMComputerSurface::screensChanged);
        connect(application, &QGuiApplication::primaryScreenChanged, this,
                &MacVMComputerSurface::screensChanged);
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
MacVMComputerSurface::~MacVMComputerSurface() = default;

// The engine hands its machine; the surface keeps only the machine's display endpoint, which
// holds the machine weakly.
static std::optional<QemuDisplayEndpoint> surfaceEndpointOf(const std::any& virtualMachine) {
    // Accepts an endpoint itself, a QEMU machine, or a general instance that turns out to be a
    // QEMU machine. Anything else gives no endpoint, and attach then leaves the name as it was.
    if (const auto* endpoint = std::any_cast<QemuDisplayEndpoint>(&virtualMachine)) return *endpoint;
    std::shared_ptr<QemuMachine> machine;
    if (const auto* qemu = std::any_cast<std::shared_ptr<QemuMachine>>(&virtualMachine))
        machine = *qemu;
    else if (const auto* instance = std::any_cast<std::shared_ptr<MacVMInstance>>(&virtualMachine))
        machine = std::dynamic_pointer_cast<QemuMachine>(*instance);
    if (!machine) return std::nullopt;
    return machine->displayEndpoint();
}

asio::awaitable<void> MacVMComputerSurface::attach(std::string name, std::any virtualMachine) {
    const std::optional<QemuDisplayEndpoint> endpoint = surfaceEndpointOf(virtualMachine);
    if (!endpoint) co_return;
    Impl* impl = impl_.get();
    // Releasing the old window and storing a new generation in one step means that no operation
    // sees the new machine with the old window. No connection is made yet; that waits for the
    // first use.
    auto attaching = surfaceOnMain(impl, [impl, name, endpoint = *endpoint] {
        impl->releaseSurface(name);
        impl->machines[name] = Impl::Machine{endpoint, ++impl->counter};
        impl->cursors[name] = QPointF(guestDisplayCentre.x, guestDisplayCentre.y);
    });
    co_await std::move(attaching);
}

asio::awaitable<void> MacVMComputerSurface::detach(std::string name) {
    Impl* impl = impl_.get();
    // One step removes every record of the name, so an operation under way finds nothing at its
    // next check. An unknown name changes nothing.
    auto detaching = surfaceOnMain(impl, [impl, name] {
        impl->machines.erase(name);
        impl->cursors.erase(name);
        impl->lastUse.erase(name);
        if (auto task = impl->idleReleaseTasks.find(name); task != impl->idleReleaseTasks.end()) {
            // Stopped at once, since the deferred delete alone would leave the timer able to fire
            // before it goes.
            task->second->stop();
            task->second->deleteLater();
            impl->idleReleaseTasks.erase(task);
        }
        impl->releaseSurface(name);
    });
    co_await std::move(detaching);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> MacVMComputerSurface::capture(std::string name) {
    auto capturing = surfaceRunOnCaller(surfaceCapture(impl_.get(), std::move(name)));
    co_return co_await std::move(capturing);
}

asio::awaitable<void> MacVMComputerSurface::send(std::string name, MacVMSurfaceInput input) {
    auto sending = surfaceRunOnCaller(surfaceSend(impl_.get(), std::move(name), std::move(input)));
    co_await std::move(sending);
}

// Reports the position last asked for, in the agent's coordinates. It neither wakes the guest's
// window nor counts as a use, and gives nothing for a guest that is not attached.
asio::awaitable<std::optional<Point>> MacVMComputerSurface::cursorPosition(std::string name) {
    Impl* impl = impl_.get();
    auto reading = surfaceOnMain(impl, [impl, name]() -> std::optional<Point> {
        auto cursor = impl->cursors.find(name);
        if (impl->machines.count(name) == 0 || cursor == impl->cursors.end()) return std::nullopt;
        return Point{static_cast<std::int64_t>(cursor->second.x()),
                     static_cast<std::int64_t>(cursor->second.y())};
    });
    co_return co_await std::move(reading);
}

asio::awaitable<void> MacVMComputerSurface::setObserverVisible(std::string name, bool visible) {
    auto showing = surfaceRunOnCaller(
        surfaceShow(impl_.get(), std::move(name), visible, QString::fromUtf8(observerTitle)));
    co_await std::move(showing);
}

// Differs from the observer's view only in its title; both act on the guest's one window, so
// hiding either hides it.
asio::awaitable<void> MacVMComputerSurface::presentOperatorAssist(std::string name, bool visible) {
    auto showing = surfaceRunOnCaller(
        surfaceShow(impl_.get(), std::move(name), visible, QString::fromUtf8(operatorTitle)));
    co_await std::move(showing);
}

// For the main thread, as it reads the map directly. The result is null while the guest has no
// window, and the pointer must not be kept, since an idle release deletes the window.
MacVMSurfaceWindow* MacVMComputerSurface::window(const std::string& name) const {
    auto entry = impl_->entries.find(name);
    return entry == impl_->entries.end() ? nullptr : entry->second.window;
}

std::filesystem::path MacVMComputerSurface::diagnosticLogPath() const {
    return impl_->diagnosticFolder / diagnosticLogName;
}

void MacVMComputerSurface::screensChanged() {
    // Parks hidden windows afresh and leaves one that a person is looking at where it is.
    for (auto& [name, entry] : impl_->entries)
        if (entry.window->pinnedOffScreen) impl_->park(*entry.window);
}

} // namespace morvane
