/*
 * Turns the store's repeated wanted and unwanted calls into one attention request per episode: a
 * wanted call arms a wait, the wait's action makes the request, and an unwanted call clears both.
 */
#include "Cues/DockBounce.h"

#include "Cues/CueScheduler.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

DockBounce::DockBounce(UserAttention& attention, CueScheduler& scheduler)
    : attention_(attention), scheduler_(scheduler) {}
DockBounce::~DockBounce() = default;

DockBounce& DockBounce::shared() {
    static DockBounce* bounce = new DockBounce(UserAttention::application(), CueScheduler::application());
    return *bounce;
}

bool DockBounce::isEnabled(const SettingsStore& settings) {
    return settings.boolValue(isEnabledKey).value_or(true);
}

void DockBounce::update(bool wanted, const SettingsStore& settings) {
    if (wanted) {
        if (isEnabled(settings)) arm();
        return;
    }
    timer_.reset();
    if (const auto request = std::exchange(request_, std::nullopt)) attention_.cancel(*request);
}

void DockBounce::arm() {
    // A held request also blocks arming, so repeated wanted calls neither restart the minute nor
    // flag again.
    if (timer_ || request_) return;
    timer_ = scheduler_.after(delay, [this] {
        // Resetting from inside the action is allowed by CueWait, and leaves timer_ set only while
        // a wait is pending.
        timer_.reset();
        if (!request_) request_ = attention_.requestCritical();
    });
}

} // namespace morvane
