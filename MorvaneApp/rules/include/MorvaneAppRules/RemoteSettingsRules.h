#pragma once

// The remote-access settings' connection methods, push relay and cloud runners without their
// widgets: which methods count as enabled and what a switch stores, what each method's status
// says, which runner pool buttons may be pressed, and the texts of runner and credential rows.
// Parsing, writing and resolving the stored set of methods are the engine's own
// (`SyncTransportSetting`); these rules only decide what the settings show and do with them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

class SettingsStore;

namespace RemoteSettingsRules {

using TransportSet = SyncTransportSetting::EnabledSet;

// The fields only a developer's own build shows (relay address, push environment, control URL).
inline bool showsDeveloperFields(BuildChannel channel) {
    return channel == BuildChannel::local;
}

// --- Connection methods

struct TransportMethod {
    SyncTransportHint hint;
    std::string_view title;
    // Lock-screen approvals over the cloud need this method and keep it on.
    bool requiredByCloudApprovals = false;
    std::string_view description;
};

// Whether this build offers the tailnet as a method: only with a tailnet library built in.
inline constexpr bool offersTailnet = TailnetSupport::isBuiltIn;

// The methods the section offers, top to bottom; the direct method has no switch of its own,
// and the tailnet none on a build without it.
std::span<const TransportMethod> shownMethods();
// `enabled` without the methods this build does not offer; what is stored is left as it is.
TransportSet offeredTransports(TransportSet enabled);

inline constexpr std::string_view lockedOnNote =
    "Required by lock-screen approvals over the Morvane Edge (keeps Spanfield on).";
inline constexpr std::string_view lanOnlyTitle = "Local network only";
inline constexpr std::string_view lanOnlySymbol = "exclamationmark.triangle.fill";
inline constexpr std::string_view lanOnlyText =
    offersTailnet ? "Your devices will lose each other the moment they leave this network. Add Tailnet or "
                    "Spanfield so they can always reconnect."
                  : "Your devices will lose each other the moment they leave this network. Add Spanfield so "
                    "they can always reconnect.";
inline constexpr std::string_view useRelayTitle = "Use Spanfield";
inline constexpr std::string_view useTailnetTitle = "Use my Tailnet";
inline constexpr std::string_view tailnetNodeLabel = "Tailscale node";
inline constexpr std::string_view tailnetLoginTitle = "Open Tailscale login page";
inline constexpr std::string_view tailnetLoginSymbol = "person.crop.circle.badge.checkmark";

// The process environment as far as the stored set of methods reads it.
SyncTransportSetting::Environment transportEnvironment();

// The methods the section shows as on: the stored text when it names any method, else what the
// engine resolves from the environment and the older single-method setting.
TransportSet enabledTransports(std::string_view storedText,
                               const SyncTransportSetting::Environment& environment,
                               const SettingsStore& defaults);
// The same with the stored text read from `defaults`.
TransportSet enabledTransports(const SyncTransportSetting::Environment& environment,
                               const SettingsStore& defaults);

struct MethodSwitch {
    bool checked = false;
    bool enabled = true;
    bool lockedOn = false;
};
// A locked method shows on whatever is stored; a locked one, and the only enabled one, cannot be
// switched.
MethodSwitch methodSwitch(const TransportMethod& method, const TransportSet& enabled,
                          bool resolveApprovalsViaCloud);

// What follows a switch's change once the new text is stored.
enum class SwitchFollowUp { none, startTailnetNode, stopTailnetNode, restartIfRunning };
struct SwitchOutcome {
    // Nothing when the change would leave no method: then nothing is stored or restarted.
    std::optional<std::string> storedText;
    SwitchFollowUp followUp = SwitchFollowUp::none;
};
// Switching `method` to `on` from `enabled`: the text to store and what to start. The tailnet
// node is started or stopped on its own while remote access is stopped, so that it can be signed
// in beforehand; any other change restarts running remote access so that it listens anew.
SwitchOutcome switchMethod(SyncTransportHint method, bool on, const TransportSet& enabled, bool syncRunning);

enum class MethodStatusKind { none, connected, notReachable, connecting };
struct MethodStatus {
    MethodStatusKind kind = MethodStatusKind::none;
    // Connected and not reachable show a dot of the caption's colour.
    bool dot = false;
    std::string_view caption;
};
MethodStatus methodStatus(SyncTransportHint method, const TransportSet& enabled, bool syncRunning,
                          bool syncStartInFlight, const std::set<SyncTransportHint>& active);
// The store's failure text of an enabled method; nothing for a method that is off.
std::optional<std::string> methodFailure(SyncTransportHint method, const TransportSet& enabled,
                                         const std::map<SyncTransportHint, std::string>& health);
bool showsTailnetDetails(const TransportSet& enabled);
// Only the local network, and no relay kept on by cloud approvals: remote access then listens on
// the relay whatever is stored, so the warning would not be true.
bool showsLanOnlyWarning(const TransportSet& enabled, bool resolveApprovalsViaCloud);

// Whether a new value of the tailnet's sign-in page should be opened: only a change to a page.
bool opensTailnetLogin(const std::optional<std::string>& previous, const std::optional<std::string>& current);

// --- Push and lock-screen approvals

struct APNSChoice {
    std::string_view label;
    std::string_view raw;
};
std::span<const APNSChoice> apnsChoices();

inline constexpr std::string_view cloudApprovalsCaption =
    "Let your iPhone's Live Activity Approve/Deny reach this computer through the Spanfield Relay, so a "
    "decision lands even when the phone is locked or off your Wi-Fi. Turning this on keeps the Spanfield "
    "connection method on. When off, the lock-screen buttons open Morvane to approve locally instead.";

// --- Cloud runners

struct IntelligenceChoice {
    RunnerIntelligenceMode mode;
    std::string_view label;
};
// In the order the picker lists them. The mesh choice names no model service: this platform has
// none of its own to name.
std::span<const IntelligenceChoice> intelligenceChoices();
// The stored text as a mode; nothing for a text that names none (the push then leaves it out).
std::optional<RunnerIntelligenceMode> intelligenceModeNamed(std::string_view stored);

inline constexpr std::int64_t minimumRunners = RunnerSettings::maxRunnersRange.lowerBound;
inline constexpr std::int64_t maximumRunners = RunnerSettings::maxRunnersRange.upperBound;
// A burst of changes to the fleet's size or mode sends one update this long after the last:
// each change puts the update off again.
inline constexpr std::chrono::milliseconds settingsPushDelay{600};

struct PoolButtons {
    bool provision = false;
    bool refresh = false;
    bool stopAll = false;
    bool deleteStopped = false;
};
PoolButtons poolButtons(bool poolBusy, const std::optional<RunnerPoolStatus>& status);

inline constexpr std::string_view noRunnersText = "No runners yet \u2014 Provision boots the first one.";
inline constexpr std::string_view notInMeshHint = "not in mesh \u2014 Provision to link";

struct InstanceRow {
    // The box is green only for a ready runner that reports in.
    bool readyLook = false;
    std::string stateText;
    std::optional<std::string_view> hint;
    std::string sessionsText;
};
// `pairedDeviceIDs`: the device identifiers of this computer's paired devices.
InstanceRow instanceRow(const RunnerPoolStatus::Instance& instance,
                        const std::set<std::string>& pairedDeviceIDs);
// "1 session", "0 sessions", "2 sessions".
std::string sessionsText(std::int64_t sessions);

// The note under the runner list after a provisioning: nothing while idle.
std::optional<std::string> pairingNote(const app_store::RunnerProvisionPhase& phase);

// The readable name of a shared credential; a kind this version does not name shows its raw
// value, character for character.
std::string credentialLabel(const CredentialKind& kind);

} // namespace RemoteSettingsRules

} // namespace morvane
