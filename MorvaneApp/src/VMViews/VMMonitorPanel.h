#pragma once

// The live, view-only monitor of the guest one chat uses: the guest's screen as a stream of
// still frames from the store, words for why there is no picture, a state card over the picture
// while the guest is paused, busy with shell work or idle, and, while shell work runs, a console
// of its recent output under the picture. A click on the picture only flashes it: nothing is
// sent to the guest. The same view is the VM Monitor panel of a chat and the live card of the
// floating picture in picture. Main thread only; pictures are decoded off it.

#include <QImage>
#include <QUuid>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Session.h"
#include "VMViews/VMMonitorGuests.h"
#include "VMViews/VMMonitorOverlay.h"

class QLabel;
class QPlainTextEdit;

namespace morvane {

class BusySpinner;
class VMMonitorPiPState;

class VMMonitorPanel : public QWidget {
    Q_OBJECT
public:
    enum class Status { idle, notRunning, booting, noSignal, live, handedToPiP };

    // About 15 frames a second, the cycle's own work included.
    static constexpr std::uint64_t frameIntervalNanos = 66'666'666;
    static constexpr std::uint64_t shellWorkIntervalNanos = 250'000'000;
    static constexpr std::uint64_t slowIntervalNanos = 2'000'000'000;
    static constexpr std::uint64_t hiddenIntervalNanos = 500'000'000;

    VMMonitorPanel(std::optional<Session> session, bool isPictureInPicture,
                   std::shared_ptr<VMMonitorStore> store, VMMonitorPiPState& pipState,
                   QWidget* parent = nullptr);
    ~VMMonitorPanel() override;

    // Another chat restarts the polling with a cleared picture; the status stays until the
    // first cycle sets it.
    void setSession(std::optional<Session> session);
    const std::optional<Session>& session() const { return session_; }
    bool isPictureInPicture() const { return isPictureInPicture_; }

    Status status() const { return status_; }
    const QImage& frame() const { return frame_; }
    bool paused() const { return paused_; }
    bool waiting() const { return waiting_; }
    bool workingInBackground() const { return workingInBackground_; }
    const std::vector<MacVMLogLine>& backgroundLog() const { return backgroundLog_; }
    const std::vector<ClickFlash>& clickFlashes() const { return clickFlashes_; }
    bool windowVisible() const { return windowVisible_; }
    // The overlay drawn over the frame, if any: paused before busy before idle.
    std::optional<VMMonitorOverlayState> overlayState() const;
    bool consoleShown() const;
    // Cycles of the polling loop that asked the registry (tests wait on it).
    int registryCycles() const { return registryCycles_; }

    void removeClickFlash(const QUuid& id);

    // What the picture's place says while it has no frame.
    struct PlaceholderLook {
        std::string_view symbol;
        std::string_view text;
        bool spinner;
    };
    static PlaceholderLook placeholderLook(Status status);
    // The wait after a cycle, given the state it left and how long it took.
    static std::uint64_t paceNanos(Status status, bool paused, bool workingInBackground,
                                   std::uint64_t elapsedNanos);
    // Whether a log answer replaces the shown lines: a change of length or of the last line's id.
    static bool replacesLog(const std::vector<MacVMLogLine>& shown, const std::vector<MacVMLogLine>& answer);
    // The picture in the data, decoded on `executor`; a null image for data that is no picture.
    static boost::asio::awaitable<QImage> decode(std::vector<std::uint8_t> data,
                                                 boost::asio::any_io_executor executor);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Poll;
    struct PollToken;

    void startPoll();
    void stopPoll();
    void resetView();
    void setStatus(Status status);
    void setFrame(QImage frame);
    void setFlags(bool paused, bool waiting, bool workingInBackground);
    void setBackgroundLog(std::vector<MacVMLogLine> lines);
    void render();
    void layoutParts();
    QRect stageRect() const;
    QRect frameRect() const;

    std::optional<Session> session_;
    bool isPictureInPicture_;
    std::shared_ptr<VMMonitorStore> store_;
    VMMonitorPiPState& pipState_;

    QImage frame_;
    Status status_ = Status::idle;
    bool workingInBackground_ = false;
    std::vector<MacVMLogLine> backgroundLog_;
    bool paused_ = false;
    bool waiting_ = false;
    std::vector<ClickFlash> clickFlashes_;
    bool windowVisible_ = true;
    int registryCycles_ = 0;

    std::shared_ptr<PollToken> poll_;
    QWidget* placeholder_;
    QLabel* placeholderSymbol_;
    QLabel* placeholderText_;
    BusySpinner* spinner_;
    VMMonitorStateOverlay* overlay_ = nullptr;
    std::vector<std::pair<QUuid, ClickFlashView*>> flashViews_;
    QWidget* separator_;
    QWidget* console_;
    QPlainTextEdit* consoleText_;
    std::optional<std::int64_t> consoleLastID_;
};

} // namespace morvane
