#pragma once

// The seam between the application and a software-update framework: the calls the application
// makes of it (`UpdateDriver`) and the reports and questions it sends back (`UpdateReports`).
// The application's driver is FeedUpdateDriver; without a feed in the settings there is none, and
// the application never updates itself.
//
// A driver checks a feed, downloads, unpacks, installs and relaunches. Whatever it downloads is
// code the application will run: a driver must verify every download against a signature by a
// key pinned in the application itself (never a key or a checksum that came with the feed or
// the download) before it unpacks anything, and report a failed check as an updater error.
// Feed and download addresses are https only (loopback http only where a test allows it).
//
// Everything here happens on the main thread, except where a comment says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morvane {

// The user's answer to an update the driver found or is ready to install.
enum class UpdateChoice { install, skip, dismiss };
using UpdateReply = std::function<void(UpdateChoice)>;
// Called once the report it came with has been handled.
using UpdateAcknowledgement = std::function<void()>;

struct FoundUpdate {
    std::string displayVersion;
    // The feed only tells about this version; there is nothing to install.
    bool informationOnly = false;
};

// Whether the driver may check on its own, asked once.
struct UpdatePermission {
    bool automaticallyCheck = true;
    bool sendSystemProfile = false;
};

class UpdateReports {
public:
    virtual ~UpdateReports() = default;

    virtual UpdatePermission permissionRequested() = 0;
    // `cancel` stops the check.
    virtual void userInitiatedCheckStarted(std::function<void()> cancel) = 0;
    virtual void updateFound(FoundUpdate update, bool userInitiated, UpdateReply reply) = 0;
    virtual void releaseNotesFinished(bool downloaded) = 0;
    // `reason` says why nothing was found (already the newest, none for this system, ...).
    virtual void noUpdateFound(std::string reason, UpdateAcknowledgement acknowledge) = 0;
    // `description` is a sentence for the user.
    virtual void updaterFailed(std::string description, UpdateAcknowledgement acknowledge) = 0;
    virtual void downloadStarted(std::function<void()> cancel) = 0;
    virtual void expectedDownloadLength(std::uint64_t bytes) = 0;
    virtual void downloadReceived(std::uint64_t bytes) = 0;
    virtual void unpackingStarted() = 0;
    // `fraction` runs from 0 to 1.
    virtual void unpackingProgress(double fraction) = 0;
    virtual void readyToInstallAndRelaunch(UpdateReply reply) = 0;
    // `retryTermination` asks the application to quit again when it did not.
    virtual void installing(bool applicationTerminated, std::function<void()> retryTermination) = 0;
    virtual void installedAndRelaunched(bool relaunched, UpdateAcknowledgement acknowledge) = 0;
    // The driver ended the flow it was in (the user cancelled, or a reply closed it).
    virtual void updateFlowDismissed() = 0;
};

class UpdateDriver {
public:
    // Ends the subscription it came from when destroyed.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };

    virtual ~UpdateDriver() = default;

    // Makes the updater over this application, with `reports` receiving every report, and
    // starts it. Raises when it cannot start; it then sends no reports.
    virtual void start(UpdateReports& reports) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // A check on behalf of the user.
    virtual void checkForUpdates() = 0;
    // Whether a check may start now: the current value at once, then every change, possibly on
    // another thread. Once the subscription has been destroyed the observer is never called.
    virtual std::unique_ptr<Subscription> observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;
};

} // namespace morvane
