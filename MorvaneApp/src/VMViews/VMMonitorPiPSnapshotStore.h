#pragma once

// Still pictures and overlay states of the picture in picture's other candidate chats, for the
// fan cards: a loop on the main thread takes one pass over the candidates' guests, then rests
// 3 seconds, for as long as there are candidates. A chat whose guest is gone loses its entries;
// a picture that could not be had keeps the last one. The store is held weakly: without it a
// pass changes nothing. Main thread only.

#include <QImage>
#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Session.h"
#include "VMViews/VMMonitorGuests.h"
#include "VMViews/VMMonitorOverlay.h"

namespace morvane {

class VMMonitorPiPSnapshotStore : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint64_t restNanos = 3'000'000'000ULL;

    static VMMonitorPiPSnapshotStore& shared();

    // Replaces the chats to capture; the loop restarts when their ids or order changed, or when
    // none runs. An empty list is `clear()`.
    void setCandidates(std::vector<Session> sessions, const std::shared_ptr<VMMonitorStore>& store);
    // Stops the loop and forgets every chat, picture and overlay.
    void clear();
    // A null image when the chat has no picture.
    QImage image(const SessionID& id) const;
    std::optional<VMMonitorOverlayState> overlayState(const SessionID& id) const;

    const std::vector<Session>& sessions() const { return sessions_; }
    bool isCapturing() const { return loop_ != nullptr; }
    // Passes begun since the store was made (tests wait on it).
    int passesStarted() const { return passesStarted_; }
    // Loops started since the store was made.
    int loopsStarted() const { return loopsStarted_; }

Q_SIGNALS:
    void sessionsChanged();
    // With the chat whose entry was written, or none when many changed at once.
    void snapshotsChanged(std::optional<SessionID> id);
    void overlayStatesChanged(std::optional<SessionID> id);

private:
    struct Loop;
    struct LoopToken;

    void restart();
    boost::asio::awaitable<void> captureAll();

    std::map<SessionID, QImage> snapshots_;
    std::map<SessionID, VMMonitorOverlayState> overlayStates_;
    std::vector<Session> sessions_;
    std::weak_ptr<VMMonitorStore> store_;
    std::shared_ptr<LoopToken> loop_;
    int passesStarted_ = 0;
    int loopsStarted_ = 0;
};

} // namespace morvane
