/*
 * Setters that compare before they store, so that a signal means a real change and repeated calls
 * with the same value cost observers nothing. The new value is in place before the signal fires,
 * so a slot that reads the getter sees it.
 */
#include "VMViews/VMMonitorPiPState.h"

namespace morvane {

VMMonitorPiPState& VMMonitorPiPState::shared() {
    static auto* state = new VMMonitorPiPState;
    return *state;
}

void VMMonitorPiPState::setVisibleSessionID(std::optional<SessionID> id) {
    if (id == visibleSessionID_) return;
    visibleSessionID_ = std::move(id);
    Q_EMIT visibleSessionIDChanged();
}

void VMMonitorPiPState::setUserFeaturedSessionID(std::optional<SessionID> id) {
    if (id == userFeaturedSessionID_) return;
    userFeaturedSessionID_ = std::move(id);
    Q_EMIT userFeaturedSessionIDChanged();
}

void VMMonitorPiPStackModel::setHasOthers(bool value) {
    if (value == hasOthers_) return;
    hasOthers_ = value;
    Q_EMIT changed();
}

void VMMonitorPiPStackModel::setFanRight(bool value) {
    if (value == fanRight_) return;
    fanRight_ = value;
    Q_EMIT changed();
}

void VMMonitorPiPStackModel::setFanned(bool value) {
    if (value == fanned_) return;
    fanned_ = value;
    Q_EMIT changed();
}

} // namespace morvane
