#include "Updates/AppUpdater.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <utility>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

std::ostream& operator<<(std::ostream& out, const SidebarState& state) {
    switch (state.kind) {
    case SidebarState::Case::available:
        return out << "available(" << state.version << ")";
    case SidebarState::Case::downloading:
        return out << "downloading(" << state.fraction << ")";
    case SidebarState::Case::none:
        return out << "none";
    case SidebarState::Case::relaunching:
        return out << "relaunching";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ManualState& state) {
    switch (state.kind) {
    case ManualState::Case::found:
        return out << "found(" << state.text << ")";
    case ManualState::Case::downloading:
        return out << "downloading(" << state.fraction << ")";
    case ManualState::Case::error:
        return out << "error(" << state.text << ")";
    case ManualState::Case::idle:
        return out << "idle";
    case ManualState::Case::checking:
        return out << "checking";
    case ManualState::Case::upToDate:
        return out << "upToDate";
    }
    return out;
}

AppUpdater::AppUpdater(std::unique_ptr<UpdateDriver> driver, QObject* parent)
    : QObject(parent), isConfigured_(driver != nullptr), driver_(std::move(driver)) {
    if (!driver_) return;
    try {
        driver_->start(*this);
    } catch (...) {
        // Updates are a convenience: a build whose updater cannot start simply offers none.
        logMessage(LogLevel::error, LogCategory::startup,
                   "The software updater did not start: " + describe(std::current_exception()));
        driver_.reset();
        return;
    }
    if (driver_->automaticallyChecksForUpdates()) driver_->checkForUpdatesInBackground();
    // The value may come from another thread; it is taken on the main loop, and not at all once
    // this object is gone.
    subscriptions_.push_back(driver_->observeCanCheckForUpdates([this](bool value) {
        QMetaObject::invokeMethod(
            this, [this, value] { setCanCheckForUpdates(value); }, Qt::QueuedConnection);
    }));
}

AppUpdater::~AppUpdater() = default;

std::optional<std::string> AppUpdater::availableUpdateVersion() const {
    if (manual_.kind == ManualState::Case::found) return manual_.text;
    if (sidebar_.kind == SidebarState::Case::available) return sidebar_.version;
    return std::nullopt;
}

void AppUpdater::installSidebarUpdate() {
    if (sidebar_.kind != SidebarState::Case::available || !updateReply_) return;
    UpdateReply reply = std::exchange(updateReply_, nullptr);
    activeSurface_ = Surface::sidebar;
    setSidebar(SidebarState::downloading(0));
    reply(UpdateChoice::install);
}

void AppUpdater::installManualUpdate() {
    if (!availableUpdateVersion() || !updateReply_) return;
    UpdateReply reply = std::exchange(updateReply_, nullptr);
    activeSurface_ = Surface::settings;
    setSidebar(SidebarState::none());
    setManual(ManualState::downloading(0));
    reply(UpdateChoice::install);
}

void AppUpdater::checkNow() {
    if (driver_) driver_->checkForUpdates();
}

UpdatePermission AppUpdater::permissionRequested() {
    return {.automaticallyCheck = true, .sendSystemProfile = false};
}

void AppUpdater::userInitiatedCheckStarted(std::function<void()>) {
    setManual(ManualState::checking());
}

void AppUpdater::updateFound(FoundUpdate update, bool userInitiated, UpdateReply reply) {
    if (update.informationOnly) {
        reply(UpdateChoice::dismiss);
        if (userInitiated) setManual(ManualState::idle());
        return;
    }
    // A newer question replaces an older one; the older goes unanswered.
    updateReply_ = std::move(reply);
    if (userInitiated)
        setManual(ManualState::found(std::move(update.displayVersion)));
    else
        setSidebar(SidebarState::available(std::move(update.displayVersion)));
}

void AppUpdater::releaseNotesFinished(bool) {}

void AppUpdater::noUpdateFound(std::string, UpdateAcknowledgement acknowledge) {
    // Whatever the reason, the user asked and there is nothing to install.
    setManual(ManualState::upToDate());
    acknowledge();
}

void AppUpdater::updaterFailed(std::string description, UpdateAcknowledgement acknowledge) {
    // An install the banner started fails quietly; anything else, a background check included,
    // leaves its message in the settings section.
    if (activeSurface_ == Surface::sidebar)
        setSidebar(SidebarState::none());
    else
        setManual(ManualState::error("Update failed: " + description));
    endFlow();
    acknowledge();
}

void AppUpdater::downloadStarted(std::function<void()>) {
    expectedLength_ = 0;
    receivedLength_ = 0;
    showProgress(0);
}

void AppUpdater::expectedDownloadLength(std::uint64_t bytes) {
    expectedLength_ = bytes;
    receivedLength_ = 0;
}

void AppUpdater::downloadReceived(std::uint64_t bytes) {
    receivedLength_ += bytes;
    // Without an announced length there is nothing to measure against.
    if (expectedLength_ == 0) return;
    showProgress(std::min(static_cast<double>(receivedLength_) / static_cast<double>(expectedLength_), 1.0));
}

void AppUpdater::unpackingStarted() {
    showProgress(0);
}

void AppUpdater::unpackingProgress(double fraction) {
    showProgress(fraction);
}

void AppUpdater::readyToInstallAndRelaunch(UpdateReply reply) {
    if (activeSurface_ == Surface::sidebar) setSidebar(SidebarState::relaunching());
    // The user already chose to install; nothing more is asked.
    reply(UpdateChoice::install);
}

void AppUpdater::installing(bool, std::function<void()>) {
    if (activeSurface_ == Surface::sidebar) setSidebar(SidebarState::relaunching());
}

void AppUpdater::installedAndRelaunched(bool, UpdateAcknowledgement acknowledge) {
    acknowledge();
}

void AppUpdater::updateFlowDismissed() {
    if (activeSurface_ == Surface::sidebar) setSidebar(SidebarState::none());
    // A result such as "up to date" or an error stays readable; only progress is withdrawn.
    if (activeSurface_ == Surface::settings && manual_.kind == ManualState::Case::downloading)
        setManual(ManualState::idle());
    endFlow();
}

void AppUpdater::setSidebar(SidebarState state) {
    if (sidebar_ == state) return;
    sidebar_ = std::move(state);
    Q_EMIT changed();
}

void AppUpdater::setManual(ManualState state) {
    if (manual_ == state) return;
    manual_ = std::move(state);
    Q_EMIT changed();
}

void AppUpdater::setCanCheckForUpdates(bool value) {
    if (canCheckForUpdates_ == value) return;
    canCheckForUpdates_ = value;
    Q_EMIT changed();
}

void AppUpdater::showProgress(double fraction) {
    if (activeSurface_ == Surface::sidebar) setSidebar(SidebarState::downloading(fraction));
    if (activeSurface_ == Surface::settings) setManual(ManualState::downloading(fraction));
}

void AppUpdater::endFlow() {
    activeSurface_.reset();
    updateReply_ = nullptr;
    expectedLength_ = 0;
    receivedLength_ = 0;
}

} // namespace morvane
