#pragma once

// The Linux-container service as the central store uses it: the periodic check for a newer
// agent image and the clean-up of containers whose chats are gone. The application passes no
// manager while the container service is not built into it, and the store then leaves every
// container feature off.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ImageUpdateStatus.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The container engine behind the manager.
class ContainerEngine {
public:
    virtual ~ContainerEngine();
    // Whether the registry has a newer default image than the one installed; a failed check is
    // `unknown` with its reason, never an exception.
    virtual boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() = 0;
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
};

} // namespace morvane
