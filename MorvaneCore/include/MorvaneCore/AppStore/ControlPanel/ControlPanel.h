#pragma once

// What the control panel shows of the engine's oversight, in one value it polls while it shows:
// the shared control containers, the auto-shipping chats of Control projects, the file-lock
// queue, the recent git and shell commands, and the guests with their resource use. Its
// observable state is the store's (`controlUsageSample`, `macVMUsageSamples` and their probes);
// what it builds on the main thread is its own, kept between polls until a property it read is
// written. Main thread, as the store is.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/ControlPanel/ControlPanelState.h"
#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/Backends/LockQueueSnapshot.h"

namespace morvane {

class AppStoreState;
class ControlSnapshotKeeper;
class OpenChat;
class ProjectRegistry;
class Shipping;

class ControlPanel {
public:
    // `openChat` brings the container image download up to date for each snapshot; `shipping`
    // holds the commands agents reported. The store owns both and makes this service after them,
    // so they outlive this one.
    ControlPanel(AppStoreState& state, OpenChat& openChat, const Shipping& shipping,
                 const ProjectRegistry& projectRegistry);
    ControlPanel(const ControlPanel&) = delete;
    ControlPanel& operator=(const ControlPanel&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ControlPanel/ControlPanelProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    ControlPanelState& stateForTesting() { return table_; }

    // Main thread; never fail. Everything the control panel shows, in one value: the shared
    // control containers, the auto-shipping chats of Control projects and the guests (each by
    // title), the file-lock queue and the recent git and shell commands. Measurements are
    // never waited for: samples are taken in the background and show in a later snapshot.
    boost::asio::awaitable<ControlSnapshot> controlSnapshot();
    // The lock manager's holds (by path, plain string order) and waits (in its order) with
    // each chat's title and task, and the paths being released.
    boost::asio::awaitable<LockQueueSnapshot> lockQueueSnapshot();

private:
    friend struct AppStoreControlSnapshotTestAccess;
    friend struct ControlPanelSamplingBodies;

    // Start one sampling task for the control container, or for one guest, unless one is in
    // flight; the result lands in `controlUsageSample` or `macVMUsageSamples`.
    void refreshControlUsageInBackground();
    void refreshMacVMUsageInBackground(const std::string& name);

    AppStoreState& state_;
    OpenChat& openChat_;
    const Shipping& shipping_;
    const ProjectRegistry& projectRegistry_;
    ControlPanelState table_;
    // The parts of the control snapshot kept between polls; made by the first poll.
    std::shared_ptr<ControlSnapshotKeeper> controlKeeper_;
};

} // namespace morvane
