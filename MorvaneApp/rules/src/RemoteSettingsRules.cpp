/*
 * Decides what the remote settings show and do: which transports are offered, how their switches
 * and statuses look, what a switch change stores and sets off, and how runner pools, instances,
 * pairing and credentials are worded. Callers hand in the enabled set, the sync flags and the pool
 * status, and get back values to show or act on. The enabled set comes from stored text first,
 * then from the environment and defaults, and a change that would empty it is refused.
 */
#include "MorvaneAppRules/RemoteSettingsRules.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::RemoteSettingsRules {

namespace {

constexpr TransportMethod methods[] = {
    {SyncTransportHint::lan, "Local network", false, {}},
    {SyncTransportHint::tailnet, "Tailnet", false, {}},
    {SyncTransportHint::relay, "Spanfield", true,
     "Connects your devices over the internet \u2014 directly when possible, or through the end-to-end "
     "encrypted Spanfield Relay when a direct path isn't available."},
};

constexpr APNSChoice apns[] = {
    {"Production (TestFlight / App Store)", "production"},
    {"Sandbox (Xcode installs)", "sandbox"},
};

constexpr IntelligenceChoice intelligence[] = {
    {RunnerIntelligenceMode::agent, "Agent (small model)"},
    {RunnerIntelligenceMode::mesh, "Your devices"},
    {RunnerIntelligenceMode::heuristic, "Off (heuristics only)"},
};

} // namespace

std::span<const TransportMethod> shownMethods() {
    // Built on the first call and kept for good, so the returned span stays valid.
    static const std::vector<TransportMethod> offered = [] {
        std::vector<TransportMethod> kept;
        for (const TransportMethod& method : methods)
            if (offersTailnet || method.hint != SyncTransportHint::tailnet) kept.push_back(method);
        return kept;
    }();
    return offered;
}

TransportSet offeredTransports(TransportSet enabled) {
    if (!offersTailnet) enabled.erase(SyncTransportHint::tailnet);
    return enabled;
}

SyncTransportSetting::Environment transportEnvironment() {
    SyncTransportSetting::Environment environment;
    for (std::string_view key : {SyncTransportSetting::setEnvKey, SyncTransportSetting::envKey}) {
        const std::string name(key);
        // A variable that is not set gets no entry, while one set to empty text does. The value is
        // copied because getenv's pointer may not outlast a later change of the environment.
        if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    }
    return environment;
}

TransportSet enabledTransports(std::string_view storedText,
                               const SyncTransportSetting::Environment& environment,
                               const SettingsStore& defaults) {
    TransportSet stored = SyncTransportSetting::parseEnabled(storedText);
    // Stored text that yields no transport counts as no choice at all, and the environment and
    // defaults decide instead.
    if (!stored.empty()) return stored;
    return SyncTransportSetting::resolveEnabled(environment, defaults);
}

TransportSet enabledTransports(const SyncTransportSetting::Environment& environment,
                               const SettingsStore& defaults) {
    const std::string stored = defaults.stringValue(SyncTransportSetting::setDefaultsKey).value_or("");
    return enabledTransports(stored, environment, defaults);
}

MethodSwitch methodSwitch(const TransportMethod& method, const TransportSet& enabled,
                          bool resolveApprovalsViaCloud) {
    MethodSwitch shown;
    // The lock shows the method as on even when the enabled set lacks it.
    shown.lockedOn = method.requiredByCloudApprovals && resolveApprovalsViaCloud;
    shown.checked = shown.lockedOn || enabled.contains(method.hint);
    // With only lan enabled, lan's switch is checked but disabled, since turning it off would
    // leave no transport. With lan and relay enabled and no lock, both can be moved.
    const bool onlyOne = enabled.size() == 1 && enabled.contains(method.hint);
    shown.enabled = !shown.lockedOn && !onlyOne;
    return shown;
}

SwitchOutcome switchMethod(SyncTransportHint method, bool on, const TransportSet& enabled, bool syncRunning) {
    TransportSet next = enabled;
    if (on)
        next.insert(method);
    else
        next.erase(method);
    SwitchOutcome outcome;
    // Leaves the outcome as built, with nothing put in it to store, which backs up the disabled
    // switch of the last method.
    if (next.empty()) return outcome;
    outcome.storedText = SyncTransportSetting::serializeEnabled(next);
    // With sync stopped, the tailnet node is started or stopped by itself; in the other cases
    // restartIfRunning is asked for. Turning tailnet off in {lan, tailnet} while sync is stopped
    // stores {lan} and gives stopTailnetNode.
    if (method == SyncTransportHint::tailnet && !syncRunning)
        outcome.followUp = on ? SwitchFollowUp::startTailnetNode : SwitchFollowUp::stopTailnetNode;
    else
        outcome.followUp = SwitchFollowUp::restartIfRunning;
    return outcome;
}

MethodStatus methodStatus(SyncTransportHint method, const TransportSet& enabled, bool syncRunning,
                          bool syncStartInFlight, const std::set<SyncTransportHint>& active) {
    if (!enabled.contains(method)) return {};
    // A running sync is asked before a start in flight, so when both flags are set the method
    // reads as connected or not reachable, not as connecting.
    if (syncRunning) {
        if (active.contains(method)) return {MethodStatusKind::connected, true, "Connected"};
        return {MethodStatusKind::notReachable, true, "Not reachable"};
    }
    if (syncStartInFlight) return {MethodStatusKind::connecting, false, "Connecting\u2026"};
    return {};
}

std::optional<std::string> methodFailure(SyncTransportHint method, const TransportSet& enabled,
                                         const std::map<SyncTransportHint, std::string>& health) {
    // Health may still hold an entry for a method that was turned off; it is not reported.
    if (!enabled.contains(method)) return std::nullopt;
    const auto found = health.find(method);
    if (found == health.end()) return std::nullopt;
    return found->second;
}

bool showsTailnetDetails(const TransportSet& enabled) {
    return enabled.contains(SyncTransportHint::tailnet);
}

bool showsLanOnlyWarning(const TransportSet& enabled, bool resolveApprovalsViaCloud) {
    return !resolveApprovalsViaCloud && enabled == TransportSet{SyncTransportHint::lan};
}

bool opensTailnetLogin(const std::optional<std::string>& previous,
                       const std::optional<std::string>& current) {
    // Only a new value opens the login: absent to A and A to B do, while A to A and A to absent do
    // not.
    return current && current != previous;
}

std::span<const APNSChoice> apnsChoices() {
    return apns;
}

std::span<const IntelligenceChoice> intelligenceChoices() {
    return intelligence;
}

std::optional<RunnerIntelligenceMode> intelligenceModeNamed(std::string_view stored) {
    return enumFromRaw<RunnerIntelligenceMode>(stored);
}

PoolButtons poolButtons(bool poolBusy, const std::optional<RunnerPoolStatus>& status) {
    PoolButtons buttons;
    buttons.provision = !poolBusy;
    buttons.refresh = !poolBusy;
    // Stop and delete need the instance states, so without a status they stay as built.
    if (poolBusy || !status) return buttons;
    bool anyStopped = false;
    bool allStopped = true;
    for (const RunnerPoolStatus::Instance& instance : status->instances) {
        const bool stopped = instance.state == "stopped";
        // One ready and one stopped instance give anyStopped true and allStopped false, which
        // turns both buttons on; two stopped ones leave only the delete.
        anyStopped = anyStopped || stopped;
        allStopped = allStopped && stopped;
    }
    // A pool without instances has nothing to stop: "every instance stopped" holds vacuously.
    buttons.stopAll = !allStopped;
    buttons.deleteStopped = anyStopped;
    return buttons;
}

std::string sessionsText(std::int64_t sessions) {
    return std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
}

InstanceRow instanceRow(const RunnerPoolStatus::Instance& instance,
                        const std::set<std::string>& pairedDeviceIDs) {
    InstanceRow row;
    const bool ready = instance.state == "ready" && !instance.stale;
    row.readyLook = ready;
    row.stateText = instance.stale ? std::string("stale") : instance.state;
    // An instance both ready and stale shows as stale and gets no hint. One without a room id gets
    // none either, as there is nothing to look up.
    if (ready && instance.roomId && !pairedDeviceIDs.contains(*instance.roomId)) row.hint = notInMeshHint;
    row.sessionsText = sessionsText(instance.sessions);
    return row;
}

std::optional<std::string> pairingNote(const app_store::RunnerProvisionPhase& phase) {
    const std::string_view step = phase.tag();
    if (step == "booting") return std::string("Runner container booting\u2026");
    if (step == "pairing") return std::string("Runner ready \u2014 joining the mesh\u2026");
    if (step == "joined")
        return std::string("Runner paired \u2014 it appears in the mesh like a sibling computer, and your "
                           "other devices learn it automatically.");
    if (step == "failed") return phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>()->message;
    return std::nullopt;
}

std::string credentialLabel(const CredentialKind& kind) {
    const std::pair<CredentialKind, std::string_view> labels[] = {
        {CredentialKind::claudeOAuth(), "Claude login"},
        {CredentialKind::codexAuth(), "Codex login"},
        {CredentialKind::grokConfig(), "Grok config"},
        {CredentialKind::githubToken(), "GitHub token"},
        {CredentialKind::anthropicAPIKey(), "Anthropic API key"},
        {CredentialKind::openAIAPIKey(), "OpenAI API key"},
        {CredentialKind::xaiAPIKey(), "xAI API key"},
        {CredentialKind::gitCredentialBundle(), "Git credentials"},
    };
    for (const auto& [known, label] : labels)
        if (kind == known) return std::string(label);
    // A kind without a row above still shows, by its raw value.
    return kind.rawValue();
}

} // namespace morvane::RemoteSettingsRules
