#pragma once

// The one procedure by which applications and packages are installed into the macOS base: boot
// the base for maintenance, wait for its agent, run one bounded installation step, power it
// off, record what it received. The base-work state it needs (the busy flags, the registered
// guests) belongs to the base builder and comes in through `MacVMBaseInstallHooks`.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class MacVMBaseWorkContext;

// The texts and names in which the two installers differ.
struct MacVMBaseInstallVariant {
    std::string_view maintenanceName; // also the booted instance's label
    std::string_view agentWaitLabel;
    std::string_view installingActivity;
    std::string_view noAccountSentence;
    std::string_view concurrencyEnd;
    std::string_view timeoutSentence;

    static const MacVMBaseInstallVariant& apps();
    static const MacVMBaseInstallVariant& packages();
};

// The busy guard: MacVMError baseBusy "a base image build is in progress" while a build runs,
// else "the base is already installing apps" while an installation runs or a diagnostic guest
// is held. Nothing when idle.
void checkBaseInstallIdle(bool baseBuilding, bool baseAppInstalling, std::size_t heldDiagnosticInstances);

// "<n> macOS VM is already running (the OS …" for one guest, "… VMs are …" otherwise.
std::string baseInstallConcurrencySentence(std::size_t running, const MacVMBaseInstallVariant& variant);

struct MacVMBaseInstallHooks {
    // The busy guard on the base builder's state (through `checkBaseInstallIdle`).
    std::function<void()> checkIdle;
    // The macOS base from the boot gate; its errors are raised unchanged.
    std::function<boost::asio::awaitable<MacVMBundle>()> ensureBaseBundle;
    // How many guests are registered with the engine now, whatever their system.
    std::function<std::size_t()> liveCount;
    // The busy guard once more, then: an installation under way, the force-cancel cleared, the
    // background activity re-evaluated. Nothing may suspend between its test and its setting.
    std::function<void()> claim;
    // The installation no longer under way, the background activity re-evaluated.
    std::function<void()> release;
    // How the base is powered off after a successful step.
    MacVMBaseGuestShutdown shutdown;
    // The agent wait's bounds (its pauses); the wait itself is 300 seconds.
    MacVMAgentHandshakeLimits agentLimits;
    // Bounds of the agent wait and of the step.
    double agentWaitSeconds = 300;
    double stepSeconds = 2000;
};

struct MacVMBaseInstallRun {
    const MacVMBaseInstallVariant* variant = &MacVMBaseInstallVariant::apps();
    // True when there is nothing to install: the run answers an empty list after the busy guard
    // and the status test, without booting.
    bool nothingToInstall = false;
    // The installation on the booted base; its list is the run's result.
    std::function<boost::asio::awaitable<std::vector<std::string>>(const MacVMMachine&)> step;
    // Records the step's list in the base's status.
    std::function<void(const MacVMBundle&, const std::vector<std::string>&)> record;
};

// The run: busy guard, the base from the boot gate, the status test (MacVMError
// appInstallFailed with the variant's sentence for a base without the guest account), the early
// empty result, the concurrency test against `maxConcurrentVMs` of the settings, the claim, a
// machine made from the base bundle (the settings' CPUs and memory, a new MAC address, no
// mounts) and started ("could not boot the base image: …"), the agent wait (agentUnavailable
// raised unchanged, the machine stopped), the step bounded to `stepSeconds` (a guest-agent
// error, in practice the bound's time-out, becomes the variant's time-out sentence; the
// machine stopped), then the shutdown and the record. The maintenance shown follows the run
// ("Starting…" while booting, the installing activity after) and is cleared, with the claim
// released, on every way out once claimed.
boost::asio::awaitable<std::vector<std::string>>
runBaseInstall(MacVMBaseWorkContext& context, MacVMBaseInstallHooks hooks, MacVMBaseInstallRun run);

} // namespace morvane
