#pragma once

// The application's side of software updates: it answers the update driver's questions and
// turns its reports into two small states the sidebar banner and the settings section draw.
// Updates found by background checks go to the banner, checks the user starts report to the
// settings; the download's progress goes to the surface whose install button started it.
//
// Without a driver (no update feed is configured) it is not configured: nothing is ever
// offered, and the actions do nothing. Main thread only.

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Updates/UpdateDriver.h"
#include "Updates/UpdateStates.h"

namespace morvane {

class AppUpdater : public QObject, private UpdateReports {
    Q_OBJECT
public:
    // No driver: not configured. A driver that fails to start leaves the updater configured
    // but without updates; the failure is logged, never shown.
    explicit AppUpdater(std::unique_ptr<UpdateDriver> driver = nullptr, QObject* parent = nullptr);
    ~AppUpdater() override;

    bool isConfigured() const { return isConfigured_; }
    const SidebarState& sidebar() const { return sidebar_; }
    const ManualState& manual() const { return manual_; }
    // Whether the settings section may start a check now; false until a started driver says so.
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // The version the settings section offers to install: the one it found, else the banner's.
    std::optional<std::string> availableUpdateVersion() const;

    // The banner's click: installs the update the banner offers.
    void installSidebarUpdate();
    // The settings section's "Update Now — version …": installs the offered update, from
    // whichever check found it, and hides the banner.
    void installManualUpdate();
    // The settings section's "Check for Updates…".
    void checkNow();

Q_SIGNALS:
    // After any published state changed.
    void changed();

private:
    enum class Surface { sidebar, settings };

    UpdatePermission permissionRequested() override;
    void userInitiatedCheckStarted(std::function<void()> cancel) override;
    void updateFound(FoundUpdate update, bool userInitiated, UpdateReply reply) override;
    void releaseNotesFinished(bool downloaded) override;
    void noUpdateFound(std::string reason, UpdateAcknowledgement acknowledge) override;
    void updaterFailed(std::string description, UpdateAcknowledgement acknowledge) override;
    void downloadStarted(std::function<void()> cancel) override;
    void expectedDownloadLength(std::uint64_t bytes) override;
    void downloadReceived(std::uint64_t bytes) override;
    void unpackingStarted() override;
    void unpackingProgress(double fraction) override;
    void readyToInstallAndRelaunch(UpdateReply reply) override;
    void installing(bool applicationTerminated, std::function<void()> retryTermination) override;
    void installedAndRelaunched(bool relaunched, UpdateAcknowledgement acknowledge) override;
    void updateFlowDismissed() override;

    void setSidebar(SidebarState state);
    void setManual(ManualState state);
    void setCanCheckForUpdates(bool value);
    // Progress on the surface that started the install; nowhere when none did.
    void showProgress(double fraction);
    // Forgets the flow in progress: the surface, the pending question and the lengths.
    void endFlow();

    bool isConfigured_ = false;
    SidebarState sidebar_;
    ManualState manual_;
    bool canCheckForUpdates_ = false;
    std::unique_ptr<UpdateDriver> driver_; // the updater; none when not configured or not started
    std::vector<std::unique_ptr<UpdateDriver::Subscription>> subscriptions_;
    UpdateReply updateReply_;
    std::optional<Surface> activeSurface_;
    std::uint64_t expectedLength_ = 0;
    std::uint64_t receivedLength_ = 0;
};

} // namespace morvane
