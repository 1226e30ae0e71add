/*
 * Checks the rules behind the remote settings: which sync transports are on, what a switch stores
 * and sets off, and how status, warnings and the runner pool read. The set of enabled transports
 * links the first half: enabledTransports reads it, switchMethod turns a changed set into text to
 * store, and the switch, status, failure and warning rules take it as input. The second half
 * derives buttons, rows, notes and labels from runner data. State is passed in as arguments, and
 * the one settings store used here is built anew for each case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneAppRules/RemoteSettingsRules.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

namespace remoteRules = RemoteSettingsRules;
using Hint = SyncTransportHint;
using Set = remoteRules::TransportSet;

// Returns a reference into the list that shownMethods() hands out, so that list has to outlive the
// call.
const remoteRules::TransportMethod& remoteRulesMethod(Hint hint) {
    for (const auto& method : remoteRules::shownMethods())
        if (method.hint == hint) return method;
    // A case that asks for a method outside the list, such as tailnet in this build, ends its test
    // with a message instead of running on with a wrong method.
    throw std::logic_error("method not shown");
}

// A stored text counts only if at least one of its words names a method; otherwise the next source
// is asked, and lan is what remains at the end. The older setting adds to lan, so "tailnet" gives
// lan and tailnet, while the environment's choice stands alone: "relay" gives only relay.
TEST(RemoteSettingsRules, TheEnabledSetIsTheStoredTextElseTheEnvironmentElseTheOlderSetting) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        SyncTransportSetting::Environment environment;
        std::optional<std::string> legacy;
        Set expected;
    };
    // Pieces are trimmed, and empty or unknown ones are skipped: " relay , lan,,bogus" leaves
    // relay and lan. Words match by exact case, so "LAN,RELAY" names no method at all and the
    // older setting "tailnet" is used.
    const std::vector<Case> cases = {
        {"nothing anywhere", std::nullopt, {}, std::nullopt, {Hint::lan}},
        {"spaces, an empty piece and a bogus word",
         " relay , lan,,bogus",
         {},
         std::nullopt,
         {Hint::lan, Hint::relay}},
        {"capitals name nothing: the older setting decides",
         "LAN,RELAY",
         {},
         "tailnet",
         {Hint::lan, Hint::tailnet}},
        {"capitals with nothing else", "Relay", {}, std::nullopt, {Hint::lan}},
        {"the stored choice wins over the environment here",
         "lan,relay",
         {{"MORVANE_SYNC_TRANSPORTS", "tailnet"}},
         std::nullopt,
         {Hint::lan, Hint::relay}},
        {"nothing stored: the environment's choice",
         std::nullopt,
         {{"MORVANE_SYNC_TRANSPORTS", "relay"}},
         std::nullopt,
         {Hint::relay}},
        {"an older setting that is no method", std::nullopt, {}, "carrier-pigeon", {Hint::lan}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, or a key written by one case would still be there for the
        // next.
        InMemorySettingsStore defaults;
        // The key is written only when the case has a value, so "nothing stored" really means an
        // absent key.
        if (c.stored) defaults.set(SyncTransportSetting::setDefaultsKey, *c.stored);
        if (c.legacy) defaults.set(SyncTransportSetting::defaultsKey, *c.legacy);
        EXPECT_EQ(remoteRules::enabledTransports(c.environment, defaults), c.expected);
    }
}

// The stored text lists the methods in a fixed order, not in the order they were switched on:
// adding tailnet to lan and relay gives "lan,tailnet,relay". A switch that would empty the set
// yields no text and no follow-up.
TEST(RemoteSettingsRules, ASwitchStoresTheWholeSetInOrderAndNeverAnEmptyOne) {
    struct Case {
        const char* name;
        Set enabled;
        Hint method;
        bool on;
        bool running;
        std::optional<std::string> stored;
        remoteRules::SwitchFollowUp followUp;
    };
    using F = remoteRules::SwitchFollowUp;
    // The follow-up for tailnet depends on whether the service runs: while it is stopped only the
    // node is started or stopped, while it runs a restart takes the place of that. The other
    // methods ask for restartIfRunning in both states. In the last case direct has no switch among
    // the shown methods, yet it must survive when lan goes off.
    const std::vector<Case> cases = {
        {"relay on while stopped", {Hint::lan}, Hint::relay, true, false, "lan,relay", F::restartIfRunning},
        {"relay on while running", {Hint::lan}, Hint::relay, true, true, "lan,relay", F::restartIfRunning},
        {"tailnet between the others",
         {Hint::lan, Hint::relay},
         Hint::tailnet,
         true,
         false,
         "lan,tailnet,relay",
         F::startTailnetNode},
        {"tailnet off while stopped",
         {Hint::lan, Hint::tailnet},
         Hint::tailnet,
         false,
         false,
         "lan",
         F::stopTailnetNode},
        {"tailnet while running restarts instead",
         {Hint::lan},
         Hint::tailnet,
         true,
         true,
         "lan,tailnet",
         F::restartIfRunning},
        {"the last method off", {Hint::relay}, Hint::relay, false, true, std::nullopt, F::none},
        {"the direct method is kept",
         {Hint::lan, Hint::direct},
         Hint::lan,
         false,
         false,
         "direct",
         F::restartIfRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const remoteRules::SwitchOutcome outcome =
            remoteRules::switchMethod(c.method, c.on, c.enabled, c.running);
        // An absent value and an empty text differ here: absent means there is nothing to write.
        EXPECT_EQ(outcome.storedText, c.stored);
        EXPECT_EQ(outcome.followUp, c.followUp);
    }
}

// The switch shows what is in effect, which can differ from the stored set. With cloud approvals
// on, the relay is checked and locked even if the set holds only lan.
TEST(RemoteSettingsRules, TheRelayIsLockedOnByCloudApprovalsAndTheLastMethodCannotBeSwitchedOff) {
    struct Case {
        const char* name;
        Hint method;
        Set enabled;
        bool cloudApprovals;
        bool checked, enabledSwitch, locked;
    };
    // A switch can be used unless turning it off would leave no method or the relay is locked. Lan
    // alone is therefore fixed, and lan beside relay is free. Relay switched off can be used as
    // well, since turning it on empties nothing.
    const std::vector<Case> cases = {
        {"the only method", Hint::lan, {Hint::lan}, false, true, false, false},
        {"one of two", Hint::lan, {Hint::lan, Hint::relay}, false, true, true, false},
        {"an off method", Hint::relay, {Hint::lan}, false, false, true, false},
        {"relay locked though not stored", Hint::relay, {Hint::lan}, true, true, false, true},
        {"approvals lock only the relay", Hint::lan, {Hint::lan, Hint::relay}, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown =
            remoteRules::methodSwitch(remoteRulesMethod(c.method), c.enabled, c.cloudApprovals);
        EXPECT_EQ(shown.checked, c.checked);
        EXPECT_EQ(shown.enabled, c.enabledSwitch);
        EXPECT_EQ(shown.lockedOn, c.locked);
    }
}

TEST(RemoteSettingsRules, ThisBuildShowsNoTailnetMethodAndCountsNoneAsOn) {
    std::vector<Hint> shown;
    for (const auto& method : remoteRules::shownMethods())
        shown.push_back(method.hint);
    // Compared as a vector, so the order of the methods is checked along with their presence.
    EXPECT_EQ(shown, (std::vector<Hint>{Hint::lan, Hint::relay}));
    EXPECT_EQ(remoteRules::offeredTransports({Hint::lan, Hint::tailnet, Hint::relay}),
              (Set{Hint::lan, Hint::relay}));
    // Filtering may leave an empty set; lan is not put back in place of a method that is not
    // offered.
    EXPECT_EQ(remoteRules::offeredTransports({Hint::tailnet}), Set{});
    EXPECT_EQ(remoteRules::lanOnlyText.find("Tailnet"), std::string_view::npos);
}

// The two flags after the set stand for a running and a starting service. Running splits the
// enabled methods into connected and not reachable by their presence in active, starting gives
// "Connecting", and with neither flag there is no status.
TEST(RemoteSettingsRules, StatusAndFailureFollowTheEnabledSet) {
    using K = remoteRules::MethodStatusKind;
    const Set lanRelay{Hint::lan, Hint::relay};
    const std::set<Hint> active{Hint::lan};
    EXPECT_EQ(remoteRules::methodStatus(Hint::lan, lanRelay, true, false, active).caption, "Connected");
    // Relay is enabled and the service runs, but active holds only lan.
    const auto relay = remoteRules::methodStatus(Hint::relay, lanRelay, true, false, active);
    EXPECT_EQ(relay.kind, K::notReachable);
    EXPECT_EQ(relay.caption, "Not reachable");
    EXPECT_TRUE(relay.dot);
    const auto starting = remoteRules::methodStatus(Hint::relay, lanRelay, false, true, {});
    EXPECT_EQ(starting.caption, "Connecting\u2026");
    // The dot is left out while the outcome is still open.
    EXPECT_FALSE(starting.dot);
    // A method that is off shows nothing, whatever the service reports for it.
    EXPECT_EQ(remoteRules::methodStatus(Hint::tailnet, lanRelay, true, false, {Hint::tailnet}).kind, K::none);
    // Being enabled is not enough: with the service neither running nor starting, lan shows
    // nothing.
    EXPECT_EQ(remoteRules::methodStatus(Hint::lan, lanRelay, false, false, {}).kind, K::none);

    // A failure needs both an enabled method and an entry in this map. Tailnet has an entry but is
    // not enabled, lan is enabled but has no entry, so only relay gives its text.
    const std::map<Hint, std::string> health{{Hint::tailnet, "Tailscale: down"}, {Hint::relay, "no room"}};
    EXPECT_EQ(remoteRules::methodFailure(Hint::relay, lanRelay, health), "no room");
    EXPECT_EQ(remoteRules::methodFailure(Hint::tailnet, lanRelay, health), std::nullopt);
    EXPECT_EQ(remoteRules::methodFailure(Hint::lan, lanRelay, health), std::nullopt);

    EXPECT_TRUE(remoteRules::showsLanOnlyWarning({Hint::lan}, false));
    // Direct counts as a second way to connect, although it has no switch of its own.
    EXPECT_FALSE(remoteRules::showsLanOnlyWarning({Hint::lan, Hint::direct}, false));
    EXPECT_FALSE(remoteRules::showsLanOnlyWarning({Hint::lan}, true)) << "the relay is kept on for approvals";
    EXPECT_TRUE(remoteRules::showsTailnetDetails({Hint::tailnet}));
}

// The earlier address comes first, the new one second. A page opens when there is a new address
// that differs from the earlier one, so a status that repeats the same address does not open it
// again, and an address that goes away opens nothing.
TEST(RemoteSettingsRules, OnlyAChangeToASignInPageOpensIt) {
    EXPECT_TRUE(remoteRules::opensTailnetLogin(std::nullopt, "https://login.example/a"));
    EXPECT_TRUE(remoteRules::opensTailnetLogin("https://login.example/a", "https://login.example/b"));
    EXPECT_FALSE(remoteRules::opensTailnetLogin("https://login.example/a", "https://login.example/a"));
    EXPECT_FALSE(remoteRules::opensTailnetLogin("https://login.example/a", std::nullopt));
}

// Builds an instance from the fields that the pool rules below depend on. The defaults describe a
// fresh one without a room or sessions, so a test names only what it varies.
RunnerPoolStatus::Instance remoteRulesInstance(std::string id, std::string state, bool stale = false,
                                               std::optional<std::string> room = std::nullopt,
                                               std::int64_t sessions = 0) {
    RunnerPoolStatus::Instance instance;
    instance.instanceId = std::move(id);
    instance.state = std::move(state);
    instance.stale = stale;
    instance.roomId = std::move(room);
    instance.sessions = sessions;
    return instance;
}

// Provision and refresh depend on busy alone. Stop needs an instance in a state other than
// "stopped", and booting counts as one; delete needs a stopped one. With one ready and one stopped
// instance both are offered.
TEST(RemoteSettingsRules, PoolButtonsFollowBusyAndTheInstancesStates) {
    struct Case {
        const char* name;
        bool busy;
        std::optional<std::vector<std::string>> states;
        bool provision, refresh, stop, prune;
    };
    const std::vector<Case> cases = {
        {"no status yet", false, std::nullopt, true, true, false, false},
        {"no instances", false, std::vector<std::string>{}, true, true, false, false},
        {"only stopped", false, std::vector<std::string>{"stopped", "stopped"}, true, true, false, true},
        {"only running", false, std::vector<std::string>{"ready", "booting"}, true, true, true, false},
        {"mixed", false, std::vector<std::string>{"ready", "stopped"}, true, true, true, true},
        {"busy disables all", true, std::vector<std::string>{"ready", "stopped"}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RunnerPoolStatus> status;
        if (c.states) {
            // Creates a status with an empty list, which keeps "no instances" apart from "no
            // status yet", where the optional stays empty. Both must give the same buttons.
            status.emplace();
            int n = 0;
            for (const std::string& state : *c.states)
                status->instances.push_back(remoteRulesInstance("i" + std::to_string(n++), state));
        }
        const auto buttons = remoteRules::poolButtons(c.busy, status);
        EXPECT_EQ(buttons.provision, c.provision);
        EXPECT_EQ(buttons.refresh, c.refresh);
        EXPECT_EQ(buttons.stopAll, c.stop);
        EXPECT_EQ(buttons.deleteStopped, c.prune);
    }
}

// The hint takes four things together: state ready, not stale, a room, and that room missing from
// the paired ones. The instances after the first each break one of these conditions, and each must
// lose the hint.
TEST(RemoteSettingsRules, InstanceRowsHintAtAReadyRunnerOutsideTheMesh) {
    const std::set<std::string> paired{"room-paired"};
    const auto outside =
        remoteRules::instanceRow(remoteRulesInstance("a", "ready", false, "room-x", 1), paired);
    EXPECT_TRUE(outside.readyLook);
    EXPECT_EQ(outside.stateText, "ready");
    EXPECT_EQ(outside.hint, "not in mesh \u2014 Provision to link");
    EXPECT_EQ(outside.sessionsText, "1 session");

    // Stale outranks the reported state: the row says "stale" and loses the ready look, although
    // the state is still "ready".
    const auto stale = remoteRules::instanceRow(remoteRulesInstance("a", "ready", true, "room-x", 2), paired);
    EXPECT_FALSE(stale.readyLook);
    EXPECT_EQ(stale.stateText, "stale");
    EXPECT_EQ(stale.hint, std::nullopt);
    EXPECT_EQ(stale.sessionsText, "2 sessions");

    EXPECT_EQ(remoteRules::instanceRow(remoteRulesInstance("a", "ready", false, "room-paired"), paired).hint,
              std::nullopt);
    // Without a room there is nothing to look up among the paired ones, so no hint is shown.
    EXPECT_EQ(remoteRules::instanceRow(remoteRulesInstance("a", "ready", false, std::nullopt), paired).hint,
              std::nullopt);
    // The room is outside the mesh here too, but a stopped runner gets no hint. Zero sessions take
    // the plural.
    const auto stopped =
        remoteRules::instanceRow(remoteRulesInstance("a", "stopped", false, "room-x"), paired);
    EXPECT_EQ(stopped.hint, std::nullopt);
    EXPECT_FALSE(stopped.readyLook);
    EXPECT_EQ(stopped.sessionsText, "0 sessions");
}

// Idle is the one phase without a note; an absent value tells the caller to show none.
TEST(RemoteSettingsRules, EachProvisioningPhaseHasItsNote) {
    using Phase = app_store::RunnerProvisionPhase;
    EXPECT_EQ(remoteRules::pairingNote(Phase::idle()), std::nullopt);
    EXPECT_EQ(remoteRules::pairingNote(Phase::booting()), "Runner container booting\u2026");
    EXPECT_EQ(remoteRules::pairingNote(Phase::pairing()), "Runner ready \u2014 joining the mesh\u2026");
    EXPECT_EQ(remoteRules::pairingNote(Phase::joined()),
              "Runner paired \u2014 it appears in the mesh like a sibling computer, and your other devices "
              "learn it automatically.");
    // The message of a failure is passed on word for word, with nothing put before it.
    EXPECT_EQ(remoteRules::pairingNote(Phase::failed("The fleet is full.")), "The fleet is full.");
}

// Kinds without a label of their own show their raw text unchanged, so a new kind stays readable.
// Matching is by exact case: "CLAUDE-OAUTH" is not "claude-oauth" and comes back as it is, and an
// empty kind gives an empty label.
TEST(RemoteSettingsRules, CredentialLabelsMatchRawValuesExactly) {
    struct Case {
        std::string raw;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"claude-oauth", "Claude login"},
        {"codex-auth", "Codex login"},
        {"grok-config", "Grok config"},
        {"github-token", "GitHub token"},
        {"anthropic-api-key", "Anthropic API key"},
        {"openai-api-key", "OpenAI API key"},
        {"xai-api-key", "xAI API key"},
        {"git-credential-bundle", "Git credentials"},
        {"CLAUDE-OAUTH", "CLAUDE-OAUTH"},
        {"gemini-login \u00e9", "gemini-login \u00e9"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remoteRules::credentialLabel(CredentialKind(c.raw)), c.label) << c.raw;
}

// Text that names no mode gives an absent value, not a default mode, so the caller can tell it
// from a real choice. The capital in "Mesh" is enough to miss.
TEST(RemoteSettingsRules, OnlyTheThreeStoredModesNameAMode) {
    EXPECT_EQ(remoteRules::intelligenceModeNamed("agent"), RunnerIntelligenceMode::agent);
    EXPECT_EQ(remoteRules::intelligenceModeNamed("heuristic"), RunnerIntelligenceMode::heuristic);
    EXPECT_EQ(remoteRules::intelligenceModeNamed("Mesh"), std::nullopt);
    EXPECT_EQ(remoteRules::intelligenceModeNamed(""), std::nullopt);
}

} // namespace
} // namespace morvane
