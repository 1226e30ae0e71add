#pragma once

// Which chat the floating picture in picture shows and which the user picked from its fan, and
// the three flags of the tab beside it. Observed through their signals, which fire only when a
// value really changes. Main thread only.

#include <QObject>
#include <optional>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class VMMonitorPiPState : public QObject {
    Q_OBJECT
public:
    static VMMonitorPiPState& shared();

    // The chat whose guest the floating window shows now; none while hidden or after a close.
    // Written only by the picture-in-picture controller.
    const std::optional<SessionID>& visibleSessionID() const { return visibleSessionID_; }
    void setVisibleSessionID(std::optional<SessionID> id);
    // The chat the user last clicked in the fan; the main window clears it once that chat's
    // guest no longer qualifies.
    const std::optional<SessionID>& userFeaturedSessionID() const { return userFeaturedSessionID_; }
    void setUserFeaturedSessionID(std::optional<SessionID> id);

Q_SIGNALS:
    void visibleSessionIDChanged();
    void userFeaturedSessionIDChanged();

private:
    std::optional<SessionID> visibleSessionID_;
    std::optional<SessionID> userFeaturedSessionID_;
};

class VMMonitorPiPStackModel : public QObject {
    Q_OBJECT
public:
    // More than one candidate chat: there is something to fan out.
    bool hasOthers() const { return hasOthers_; }
    // The fan opens to the right of the featured card (else to the left).
    bool fanRight() const { return fanRight_; }
    // The fan cards are out.
    bool fanned() const { return fanned_; }
    void setHasOthers(bool value);
    void setFanRight(bool value);
    void setFanned(bool value);

Q_SIGNALS:
    void changed();

private:
    bool hasOthers_ = false;
    bool fanRight_ = true;
    bool fanned_ = false;
};

} // namespace morvane
