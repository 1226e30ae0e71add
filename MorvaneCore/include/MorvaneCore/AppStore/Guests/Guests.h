#pragma once

// The guest machines and their base images as the store offers them, and the shared control
// containers and guests with their image updates: forwarders to the guest and container
// managers that answer as a store without them would, the one build slot of the bases, and
// which guests may be evicted or shown picture-in-picture. What it writes is its own table
// (`GuestsState`: `macVMBaseWorkTask`, `imageUpdateCheckTask`, `imageUpdateStatus`,
// `containerServiceLockedOn`), read through it. Main thread, as the store is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Guests/GuestsState.h"
#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"
#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMBaseProgress.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;

class Guests {
public:
    // `state` outlives the guests: the store owns both.
    explicit Guests(AppStoreState& state);
    Guests(const Guests&) = delete;
    Guests& operator=(const Guests&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Guests/GuestsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    GuestsState& stateForTesting() { return table_; }

    // --- Control sandboxes and image updates ---

    // Keeps the container service on (and its switch locked) while a project lies in the
    // Control folder, settles the first launch's check, and restarts the image checks.
    void reconcileContainerService();
    // The periodic image check, started anew; none without a manager, with the service off or
    // with automatic checks switched off.
    void startImageUpdateChecksIfNeeded();
    // The controls of the shared control containers and guests; without the manager they do
    // nothing.
    boost::asio::awaitable<void> stopControlVM(std::string name);
    boost::asio::awaitable<void> recreateControlSandbox();
    boost::asio::awaitable<void> restartControlSandbox();
    boost::asio::awaitable<void> reclaimControlMemory();
    boost::asio::awaitable<std::vector<AgentCLIUpdateResult>> updateControlAgentCLIs();
    // Asks the engine whether a newer image exists (showing `checking` meanwhile when the user
    // asked) and keeps its verdict; without a manager or with the service off, the status as is.
    boost::asio::awaitable<ImageUpdateStatus> checkForImageUpdate(bool userInitiated);
    boost::asio::awaitable<void> applyImageUpdate();

    // --- Guest machines ---

    // A local chat (no `hostID`, not archived) owns the guests named after its session id; a
    // guest is matched to a chat by name.
    // The running guests of `among` that may be evicted, first the one to evict first: guests
    // of inactive local chats, least recently used first (last user message, else
    // `updatedAt`), ties in the order of `among`. Guests of no local chat or of an active one
    // (provisioning, running, awaiting approval) are left out.
    static std::vector<std::string> rankEvictableVMs(const std::vector<std::string>& among,
                                                     const std::vector<SessionSummary>& summaries);
    // The local chats with a running guest, in the order of `summaries`.
    static std::vector<SessionSummary> localPiPVMSessions(const std::vector<std::string>& runningVMNames,
                                                          const std::vector<SessionSummary>& summaries);
    // The chats whose guests may be shown picture-in-picture, best first: never the open chat;
    // the preferred chat first, then active chats, then the most recently updated.
    static std::vector<SessionID> pictureInPictureVMSessionIDs(
        const std::vector<std::string>& runningVMNames, const std::optional<SessionID>& openSessionID,
        const std::optional<SessionID>& preferredSessionID, const std::vector<SessionSummary>& summaries);

    // The chat whose guest the picture in picture shows: the first candidate with the chat shown
    // now preferred (so it keeps its place while it stays eligible), else the open chat when it
    // has a guest of its own, else none.
    static std::optional<SessionID> pictureInPictureVMSessionID(
        const std::vector<std::string>& runningVMNames, const std::optional<SessionID>& openSessionID,
        const std::optional<SessionID>& currentSessionID, const std::vector<SessionSummary>& summaries);
    // Guests run here (Linux ones; a macOS guest's boot says why it cannot).
    static constexpr bool macVMSupported = true;
    // Main thread. The guest manager's answers, or a store's without one: no guests, no
    // screen, not waiting, not working, no log.
    boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs();
    // The registry now, then each change, a slow reader seeing only the newest.
    boost::asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> macVMChanges();
    boost::asio::awaitable<std::optional<std::string>> captureMacVMScreen(std::string name);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> captureMacVMScreenData(std::string name);
    boost::asio::awaitable<bool> macVMWorkingInBackground(std::string name);
    boost::asio::awaitable<bool> macVMIsWaiting(std::string name);
    boost::asio::awaitable<std::vector<MacVMLogLine>> macVMBackgroundLog(std::string name);
    // Shows or hides the hand-over window of a guest with a display surface.
    boost::asio::awaitable<void> presentMacVMOperatorViewer(std::string name, bool visible);
    // The application's host of guests' screens, handed over by the start-up task.
    boost::asio::awaitable<void> setMacVMSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host);

    // --- Base images ---

    // Main thread. The base images through the guest manager; without one, no progress, empty
    // states, and the builds, deletions and re-enrolment raise `MacVMError` `unavailable`.
    boost::asio::awaitable<std::optional<MacVMBaseProgress>> macVMBaseProgress();
    boost::asio::awaitable<std::optional<GuestOS>> macVMBaseBuildGuest();
    boost::asio::awaitable<std::optional<std::string>> macVMBaseOSVersion();
    boost::asio::awaitable<MacVMBaseStatus> macVMBaseStatus();
    boost::asio::awaitable<MacVMBaseStatus> linuxVMBaseStatus();
    // Also shows or hides the screen of the guest that provisions the base.
    boost::asio::awaitable<void> setMacVMBaseObserver(bool visible);
    boost::asio::awaitable<void> revalidateMacVMBaseMDMPolicy();
    // A build runs as the store's own task in `macVMBaseWorkTask` (one slot for both bases), so
    // a caller that goes away does not stop it; only a forced cancel or delete does. Returns
    // when it ends and raises its failure.
    boost::asio::awaitable<void> buildMacVMBaseImage(std::optional<std::string> localRestoreImagePath);
    boost::asio::awaitable<void> buildLinuxVMBaseImage();
    // Cancels the build in the slot (also without a manager), then the manager's base work.
    boost::asio::awaitable<std::string> forceCancelMacVMBaseWork();
    boost::asio::awaitable<void> deleteMacVMBaseImage(bool includingRestoreImages, bool force);
    boost::asio::awaitable<void> deleteLinuxVMBaseImage(bool force);
    // The included apps or selected packages pushed to every running guest one at a time, or
    // added to the base; each answers with one sentence for the user.
    boost::asio::awaitable<std::string> pushIncludedAppsToRunningMacVMs();
    boost::asio::awaitable<std::string> pushSelectedPackagesToRunningMacVMs();
    boost::asio::awaitable<std::string> addIncludedAppsToMacVMBase();
    boost::asio::awaitable<std::string> addSelectedPackagesToMacVMBase();
    // Asks the guest engine to rebuild a base whose recipe changed since it was made, the macOS
    // base first; what each check came to is the engine's to log.
    boost::asio::awaitable<void> reprovisionStaleMacVMBasesIfNeeded();

private:
    AppStoreState& state_;
    GuestsState table_;
};

} // namespace morvane
