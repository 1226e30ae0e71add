#pragma once

// The last gate before a provisioned macOS base may be marked usable: one short script on the
// base's own running machine proving that a shared folder mounts at a path of its own and can
// be listed, that the agent shell is installed, and that the exec surface answers. It only
// reports; it never changes the base.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMSpec.h"

namespace morvane {

struct BaseReadinessReport {
    bool workspace = false;            // "MORVANE_READY_WORKSPACE": the probe share was mounted and listed
    bool tolm = false;                 // "MORVANE_READY_TOLM": "/usr/local/bin/tolm" is executable
    bool exec = false;                 // "MORVANE_READY_EXEC": the script reached its last line
    std::vector<std::string> failures; // one sentence per failed fact: exec, agent shell, workspace
    double rtt = 0;                    // seconds from opening the channel until both streams were read

    // "workspace=<b> tolm=<b> exec=<b> rtt=<%.1f>s", each flag "true" or "false".
    std::string summary() const;
};

// The share the check mounts: `hostDirectory` as "morvane-consent", writable, at the guest path
// "/Users/<accountName>/morvane-readiness-probe" (the configuration gives it device 0).
MacVMSpec::Mount baseReadinessProbeMount(std::string hostDirectory, std::string_view accountName);

// The mount script (unchanged, possibly empty or of several lines), then the three checks, one
// line each, joined with "\n" and without a final line feed; the mount point single-quoted.
std::string baseReadinessScript(std::string_view mountPoint, std::string_view mountScript);

// Runs the check through the agent behind `channel` (label "base-consent") with `probe` as the
// base machine's only mount: its mount script, then the markers. Waits up to 60 seconds for the
// script; past that the guest process is killed and the report says so (all flags false, one
// failure). Otherwise each flag is set when its marker is in the standard output, the script's
// exit status aside, and the summary is logged. Throws MacVMError agentUnavailable only when no
// exec channel opens within 10 seconds.
// `timeoutSeconds` is the wait for the script.
boost::asio::awaitable<BaseReadinessReport>
verifyBaseReadiness(std::shared_ptr<const MacVMGuestChannel> channel, MacVMSpec::Mount probe,
                    double timeoutSeconds = 60);

} // namespace morvane
