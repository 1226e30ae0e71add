#pragma once

// The layouts of the chat workspace's panels, as far as the open chat's column uses them: a
// row that tells the user about the guest machine's screen reveals its monitor panel. The
// panels themselves come with their own workspace; until then the application passes none and
// nothing offers to reveal a panel. Main thread only.

namespace morvane {

class PanelLayoutStore {
public:
    virtual ~PanelLayoutStore() = default;
    // Forgets that the user closed the monitor panel and adds it to the working layout when it
    // has none. Never fails.
    virtual void revealVMMonitor() = 0;
};

} // namespace morvane
