#pragma once

// The application's display surface of its guests (the engine's `MacVMSurfaceHost`): one window
// per attached guest that paints the guest's screen as the emulator's display server sends it,
// frames captured as JPEG within one budget for all guests, and synthetic pointer and keyboard
// input posted to the guest through the same server. The window is normally parked (hidden:
// capture and input do not go through it); on request it is shown, titled and interactive, and
// the user's own mouse and keys then reach the guest.
//
// One surface per application. The engine calls from its own executor; every operation hops to
// the main thread for the surface's state and back, and waits between events on the caller's
// executor, so other main-thread work (a detach, the idle release, the user closing a window)
// runs meanwhile. The surface must outlive the engine's calls into it. A guest is attached with
// its `QemuMachine` (as a `std::shared_ptr` of the machine or of its `MacVMInstance`) or its
// `QemuDisplayEndpoint` in the `std::any`; other objects (a local-process guest) are ignored.

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/Guests/MacVMKeyMap.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Guests/QemuDisplay.h"

class QTimer;

namespace morvane {

class MainExecutor;
class MonotonicClock;

// The window of one guest: paints the newest frame of the guest's screen to fill it, polling the
// connection while it is shown. While interactive, the user's mouse and keys go to the guest.
class MacVMSurfaceWindow : public QWidget {
    Q_OBJECT
public:
    explicit MacVMSurfaceWindow(std::shared_ptr<QemuVNCConnection> view);

    // Takes the connection's newest frame, if it is newer than the one painted.
    void refreshFrame();
    // A connection made afresh after the first one failed or broke.
    void setView(std::shared_ptr<QemuVNCConnection> view);
    const QImage& frame() const { return frame_; }
    void setInteractive(bool interactive);
    bool interactive() const { return interactive_; }
    // Parked: hidden, at the guest display's size, not interactive.
    bool pinnedOffScreen = false;

    // The guest screen's pixel under a point of the window (the screen fills the window).
    QPoint guestPixel(const QPointF& position) const;
    // The X keysym a key event of this window stands for; 0 when none.
    static std::uint32_t keysymFor(int qtKey, const QString& text, quint32 nativeKeysym);

Q_SIGNALS:
    // The user (or the window system) closes the window; it is not destroyed.
    void closing();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void postPointer(const QPointF& position, Qt::MouseButtons buttons);

    std::shared_ptr<QemuVNCConnection> view_;
    QImage frame_;
    std::uint64_t paintedUpdates_ = 0;
    bool interactive_ = false;
    QTimer* poll_;
};

class MacVMComputerSurface final : public QObject, public MacVMSurfaceHost {
    Q_OBJECT
public:
    static constexpr std::int64_t framebufferBudgetNanos = 66'666'666; // 15 frames a second
    static constexpr int pointerSettleMillis = 180;
    static constexpr int captureWidth = 1920;
    static constexpr int captureHeight = 1200;
    static constexpr int captureQuality = 70;
    // Wheel steps posted at most per axis and scroll: a larger amount is capped, so that one
    // input cannot hold the guest's pointer for minutes.
    static constexpr std::int64_t maxScrollSteps = 1000;
    static constexpr const char* observerTitle = "Morvane base VM — diagnostic monitor";
    static constexpr const char* operatorTitle = "macOS VM — you're driving (agent needs help)";
    static constexpr const char* diagnosticSurfaceName = "base-provision";
    static constexpr const char* diagnosticLogName = "morvane-hid-diag.log";
    // The diagnostic log starts afresh (its previous content kept as "<name>.1") past this size.
    static constexpr std::uintmax_t diagnosticLogLimit = 1 << 20;

    // `main` is the Qt loop's main executor. `diagnosticFolder` holds the HID diagnostic log;
    // by default the user's runtime folder, else a private folder in /tmp.
    explicit MacVMComputerSurface(std::shared_ptr<MainExecutor> main,
                                  std::optional<std::filesystem::path> diagnosticFolder = std::nullopt,
                                  QObject* parent = nullptr);
    ~MacVMComputerSurface() override;

    boost::asio::awaitable<void> attach(std::string name, std::any virtualMachine) override;
    boost::asio::awaitable<void> detach(std::string name) override;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string name) override;
    boost::asio::awaitable<void> send(std::string name, MacVMSurfaceInput input) override;
    boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string name) override;
    boost::asio::awaitable<void> setObserverVisible(std::string name, bool visible) override;
    boost::asio::awaitable<void> presentOperatorAssist(std::string name, bool visible) override;

    // Main thread: the guest's window while it has one, for the views that show it and tests.
    MacVMSurfaceWindow* window(const std::string& name) const;
    std::filesystem::path diagnosticLogPath() const;
    // The display configuration changed: parked windows go back to their parked shape.
    void screensChanged();

Q_SIGNALS:
    // A guest's window was closed by the user ("morvane.macvm.observerWindowClosed").
    void observerWindowClosed(const QString& surfaceName);

public:
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace morvane
