#pragma once

// The Linux-container service as the central store uses it: the periodic check for a newer
// agent image, the clean-up of containers whose chats are gone, and the controls of the shared
// control containers that Control projects run in. The application passes no
// manager while the container service is not built into it, and the store then leaves every
// container feature off.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Containers/ContainerEngine.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One shared control container: the display name of the agent family it serves, its physical
// name, and whether it runs (else it only has a disk).
struct SharedControlContainer {
    std::string typeLabel;
    std::string name;
    bool running = false;
    friend bool operator==(const SharedControlContainer&, const SharedControlContainer&) = default;
};

// Whether any shared control container has a disk, and whether one runs.
struct ControlContainerStatus {
    bool exists = false;
    bool running = false;
    friend bool operator==(const ControlContainerStatus&, const ControlContainerStatus&) = default;
};

class ContainerManager {
public:
    virtual ~ContainerManager();
    virtual std::shared_ptr<ContainerEngine> engine() = 0;
    // Removes the containers and their state of every chat not in `activeSessions`; handles its
    // own failures.
    virtual boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) = 0;
    // Removes one chat's container (after its active processes end, with `waitForActive`):
    // nothing on success, else the name of the container that could not be removed.
    virtual boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                        bool waitForActive) = 0;
    // The shared control containers: stopped and removed; removed and made again from the
    // current image; restarted.
    virtual boost::asio::awaitable<void> teardownShared() = 0;
    virtual boost::asio::awaitable<void> recreateShared() = 0;
    virtual boost::asio::awaitable<void> restartShared() = 0;
    // Updates the agent command-line tools inside the shared control containers, one result
    // per container.
    virtual boost::asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() = 0;
    // The control panel's view of the shared control containers. Until a manager reports them
    // there are none: nothing exists, no entries, no sample.
    virtual boost::asio::awaitable<ControlContainerStatus> controlContainerStatus();
    // One entry per shared control container that runs or has a disk, in the order of the
    // shared names.
    virtual boost::asio::awaitable<std::vector<SharedControlContainer>> controlContainers();
    // The first sample a shared control container gives, in the order of the shared names.
    virtual boost::asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage();
    // The runtime's download under way, if any.
    virtual boost::asio::awaitable<std::optional<ContainerDownloadProgress>> controlDownloadProgress();
    // A chat whose run ended waiting on background work keeps its container: it is held (its
    // idle timer cancelled) until released, when the idle timer is armed again unless a
    // process still runs in it. Without a container service both do nothing.
    virtual boost::asio::awaitable<void> holdForBackgroundWait(SessionID session);
    virtual boost::asio::awaitable<void> releaseBackgroundWait(SessionID session);
};

} // namespace morvane
