/*
 * Runs deriveChoices over a recording store, a composer state and a stored project id, and checks
 * both the derived choices and the texts, flags and menu rows built from them. Most tests fill a
 * ChoicesFixture by writing its store and state fields directly, then call choices() or shown().
 * Both derive afresh on every call, so a changed field shows in the next call with no notification
 * and no loop to run. The table tests select the project first, apply the case's setUp next and
 * derive last. Expected names, efforts and wording are literals here, so a change to the model
 * catalog or to a text has to be matched in these tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Composer/NewChatComposerChoices.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "NewChatComposerTestSupport.h"

namespace morvane {
namespace {

using testing::localProject;
using testing::peerSummary;
using testing::RecordingComposerStore;

// A store with one plain project ("plain"), one Control project ("control", trunk off) and a
// project of another computer ("peer").
struct ChoicesFixture {
    // Declared before the store because members are built in declaration order and the store takes
    // this context's executor. Destruction runs the other way round, so the context also outlives
    // the store. Nothing here runs the loop.
    boost::asio::io_context context;
    RecordingComposerStore store{context.get_executor()};
    NewChatComposerState state;
    // The id kept from an earlier choice. Empty means that no project is stored, and the selection
    // then falls back to the store's current project, if it has one.
    std::string lastProjectID;

    // The peer row is pushed last, and a case below reaches it through projects.back(), so a
    // project added after it would break that case. The peer gets a summary but no local record,
    // which is what separates it from the two projects of this computer.
    ChoicesFixture() {
        store.addLocal(localProject("plain", "Plain", "/src/plain", "trunk"));
        store.addLocal(localProject("control", "Control", "/control/app", "main"), true);
        store.projects.push_back(peerSummary("peer", "Peer", "studio-device"));
    }
    // Leaves out the readiness argument, so no backend counts as missing and the wanted model is
    // never replaced. The test of models that cannot run here calls deriveChoices itself in order
    // to pass that map.
    NewChatComposerChoices choices() const { return deriveChoices(state, store, lastProjectID); }
    NewChatComposerPresentation shown() const { return present(state, choices()); }
};

// One row of the precedence table. The fields after setUp are expected results, filled by
// position, so two neighbouring fields of the same type can be swapped without a compile error.
struct ChoiceCase {
    const char* name;
    std::string project; // the stored id; "" for none
    // Null leaves the fixture as built. The loop tests for that before the call, because calling
    // an empty std::function throws std::bad_function_call.
    std::function<void(ChoicesFixture&)> setUp;
    std::string model;
    std::string effort;
    bool orchestraSelected;
    bool effectiveAuto;
};

// An override in the state beats a store default, which beats the built-in choice of
// "claude-opus-5" at "high". Two rules sit on top of that: a Control project forces auto-approve
// on, and the effort "orchestra" takes effect just for a Control project outside scratch mode,
// where it also replaces the model with the supervisor model.
TEST(NewChatComposerChoices, ModelEffortAndAutoFollowOverridesProjectAndDefaults) {
    const std::vector<ChoiceCase> cases = {
        {"no project, no defaults", "", nullptr, "claude-opus-5", "high", false, false},
        {"defaults apply", "plain",
         [](ChoicesFixture& f) {
             f.store.storeDefaults = {.model = "claude-sonnet-5", .effort = "low", .autoApprove = true};
         },
         "claude-sonnet-5", "low", false, true},
        {"overrides beat defaults", "plain",
         [](ChoicesFixture& f) {
             // The defaults differ from the overrides in all three fields, so a result taken from
             // the wrong layer shows: "low" would mean that the default effort won over "max", and
             // auto on would mean that an override of false was read as unset.
             f.store.storeDefaults = {.model = "claude-sonnet-5", .effort = "low", .autoApprove = true};
             f.state.modelOverride = "claude-haiku-4-5";
             f.state.effortOverride = "max";
             f.state.autoOverride = false;
         },
         "claude-haiku-4-5", "max", false, false},
        {"Control project with the orchestra default runs the supervisor model", "control",
         [](ChoicesFixture& f) { f.store.storeDefaults = {.model = "gpt-5.5", .effort = "orchestra"}; },
         "claude-fable-5", "orchestra", true, true},
        {"the stored supervisor model wins", "control",
         [](ChoicesFixture& f) {
             // No ordinary model default is set, so "claude-sonnet-5" can come from
             // supervisorModel alone. The case before leaves supervisorModel unset and gets
             // "claude-fable-5", although its ordinary default is "gpt-5.5".
             f.store.storeDefaults = {.effort = "orchestra", .supervisorModel = "claude-sonnet-5"};
         },
         "claude-sonnet-5", "orchestra", true, true},
        {"the same defaults outside Control resolve the orchestra effort", "plain",
         [](ChoicesFixture& f) {
             // Outside Control the stored "orchestra" becomes the plain effort "xhigh" and the
             // ordinary default model is kept. The supervisor model must not leak into such a
             // project.
             f.store.storeDefaults = {.model = "claude-sonnet-5", .effort = "orchestra"};
         },
         "claude-sonnet-5", "xhigh", false, false},
        {"scratch mode on a Control project neither locks auto nor orchestrates", "control",
         [](ChoicesFixture& f) {
             // The project is under Control, yet scratch mode takes the chat out of it:
             // "orchestra" resolves to "xhigh", the model is the built-in default, and auto stays
             // off because the lock does not apply and no default turns it on.
             f.store.storeDefaults = {.effort = "orchestra"};
             f.state.ephemeralMode = true;
         },
         "claude-opus-5", "xhigh", false, false},
        {"Control locks auto-approve on over an override", "control",
         [](ChoicesFixture& f) { f.state.autoOverride = false; }, "claude-opus-5", "high", false, true},
        {"an effort the model lacks clamps to its last", "plain",
         [](ChoicesFixture& f) {
             // "max" is not among the efforts of "gpt-5.5", so it is clamped to that model's last
             // one, "xhigh", and does not fall back to the default "high".
             f.state.modelOverride = "gpt-5.5";
             f.state.effortOverride = "max";
         },
         "gpt-5.5", "xhigh", false, false},
        {"agents that pick their own depth run at auto", "plain",
         [](ChoicesFixture& f) { f.state.modelOverride = "grok-build"; }, "grok-build", "auto", false, false},
        {"a peer's Control project is still a Control selection", "peer",
         [](ChoicesFixture& f) {
             // back() is the peer's row, as the fixture adds it last. The flag is set on the
             // summary, since a project of another computer has no local record to carry it.
             f.store.projects.back().isMorvaneControlled = true;
             f.store.storeDefaults = {.effort = "orchestra"};
         },
         "claude-fable-5", "orchestra", true, true},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChoicesFixture f;
        f.lastProjectID = c.project;
        if (c.setUp) c.setUp(f);
        const NewChatComposerChoices choices = f.choices();
        EXPECT_EQ(choices.effectiveModel, c.model);
        EXPECT_EQ(choices.effectiveEffort, c.effort);
        EXPECT_EQ(choices.orchestraSelected, c.orchestraSelected);
        EXPECT_EQ(choices.effectiveAuto, c.effectiveAuto);
    }
}

// The same id can belong to a project here and to one on another computer, so an id alone does not
// name a row. The local row wins unless the row picked in this composer carries the stored id.
TEST(NewChatComposerChoices, TheStoredProjectIDPrefersThisMacsProjectAndTheRowPickedHere) {
    // The peer's row comes first on purpose: a search that returned the first row with a matching
    // id would give the peer's project, where "local-shared" is expected.
    std::vector<ProjectSummary> projects = {
        peerSummary("shared", "Shared (peer)", "studio-device"),
        ProjectSummary(localProject("shared", "Shared", "/src/shared"), false),
        ProjectSummary(localProject("other", "Other", "/src/other"), false)};
    // Taken from the row itself, not written out, so the table holds whatever rowID() yields: the
    // device and the id joined, "studio-device-shared" here, where a local row gives
    // "local-shared".
    const std::string peerRow = projects[0].rowID();
    struct Case {
        const char* name;
        std::string stored;
        // The row picked in this composer, or nullopt when none was. It counts only together with
        // a matching stored id: the row of "shared" is ignored once "other" is stored.
        std::optional<std::string> picked;
        std::optional<std::string> expectedRow;
    };
    const std::vector<Case> cases = {
        {"an id both Macs use means this computer's project", "shared", std::nullopt, "local-shared"},
        {"the peer's row picked here stays picked", "shared", peerRow, peerRow},
        {"a picked row with another id is stale", "other", peerRow, "local-other"},
        {"an id no project has selects nothing", "gone", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ProjectSummary> found = summaryForStoredID(projects, c.stored, c.picked);
        // Comparing presence first, and fatally, is what allows the next line to dereference
        // expectedRow: past this point a found project implies an expected one.
        ASSERT_EQ(found.has_value(), c.expectedRow.has_value());
        if (found) EXPECT_EQ(found->rowID(), *c.expectedRow);
    }
}

// With lastProjectID empty, the selection comes from store.current. The derived summary must still
// say that the project is under Control, since the ship switch depends on that.
TEST(NewChatComposerChoices, WithoutAStoredProjectTheComposerFollowsTheCurrentProject) {
    ChoicesFixture f;
    f.store.current = f.store.locals["control"];
    NewChatComposerChoices choices = f.choices();
    ASSERT_TRUE(choices.selectedSummary);
    EXPECT_EQ(choices.selectedSummary->id, ProjectID("control"));
    EXPECT_TRUE(choices.selectedSummary->isMorvaneControlled);
    EXPECT_TRUE(choices.shipAvailable);

    // Takes the last source of a selection away. The following calls derive again, so they see a
    // composer with no project, whose title asks for one and whose input is disabled.
    f.store.current.reset();
    EXPECT_FALSE(f.choices().selectedSummary);
    EXPECT_EQ(f.shown().projectTitle, "Select a project");
    EXPECT_FALSE(f.shown().inputEnabled);
}

// One row of the visibility table. The seven flags are expected values given by position: project
// menu, branch controls, destination, ship, attach button, dropped attachments, text input. Keep
// this order when a flag is added, as the compiler cannot tell two bools apart.
struct VisibilityCase {
    const char* name;
    std::string project;
    std::function<void(ChoicesFixture&)> setUp;
    // attach and acceptsDrops are separate because they differ when no project is selected and
    // when the selected one is gone: the attach button is off then, while attachments are still
    // accepted.
    bool projectMenu, branchControls, destination, ship, attach, acceptsDrops, input;
    const char* placeholder;
};

// Each control has its own conditions. Ship shows for a plain project once auto is on, and the
// destination once the mesh is possible. A peer's project and scratch mode hide both whatever
// those switches say. An enabled trunk hides branch controls, destination and ship, even though
// Control locks auto on.
TEST(NewChatComposerChoices, ControlsShowForTheKindOfProjectAndMode) {
    const std::vector<VisibilityCase> cases = {
        {"no project: only scratch mode works", "", nullptr, true, true, false, false, false, true, false,
         "Start a new chat\u2026"},
        {"a plain project with auto on", "plain", [](ChoicesFixture& f) { f.state.autoOverride = true; },
         true, true, false, true, true, true, true, "Start a new chat\u2026"},
        {"auto off hides ship", "plain", nullptr, true, true, false, false, true, true, true,
         "Start a new chat\u2026"},
        {"the mesh can take it", "plain", [](ChoicesFixture& f) { f.store.meshPossible = true; }, true, true,
         true, false, true, true, true, "Start a new chat\u2026"},
        {"another computer's project", "peer",
         [](ChoicesFixture& f) {
             // The mesh and auto are both on, which would show the destination and the ship switch
             // for a local project. That they stay hidden is therefore due to the project being on
             // another computer.
             f.store.meshPossible = true;
             f.state.autoOverride = true;
         },
         true, false, false, false, false, false, true, "Start a new chat\u2026"},
        {"an active trunk", "control",
         [](ChoicesFixture& f) { f.store.locals["control"].skerrow = ProjectSkerrow{.enabled = true}; }, true,
         false, false, false, true, true, true, "Start a new chat\u2026"},
        {"scratch mode on a Control project", "control",
         [](ChoicesFixture& f) {
             // As with the peer's project, the two switches are on so that the hidden controls
             // follow from scratch mode. The project menu goes too, and the placeholder changes to
             // the scratch wording.
             f.store.meshPossible = true;
             f.state.ephemeralMode = true;
             f.state.autoOverride = true;
         },
         false, false, false, false, false, false, true, "Start a scratch chat\u2026"},
        {"a selected project the store no longer has", "plain",
         [](ChoicesFixture& f) {
             // Removes the local record but not the summary, so the project is still selected
             // while its details cannot be looked up. The input stays enabled, but attaching is
             // off and the mesh is not offered although it is possible.
             f.store.locals.erase("plain");
             f.store.meshPossible = true;
             f.state.autoOverride = true;
         },
         true, true, false, true, false, true, true, "Start a new chat\u2026"},
    };
    for (const VisibilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChoicesFixture f;
        f.lastProjectID = c.project;
        if (c.setUp) c.setUp(f);
        const NewChatComposerPresentation p = f.shown();
        EXPECT_EQ(p.showsProjectMenu, c.projectMenu);
        EXPECT_EQ(p.showsBranchControls, c.branchControls);
        EXPECT_EQ(p.showsDestinationMenu, c.destination);
        EXPECT_EQ(p.showsShipToggle, c.ship);
        EXPECT_EQ(p.attachEnabled, c.attach);
        EXPECT_EQ(p.acceptsAttachments, c.acceptsDrops);
        EXPECT_EQ(p.inputEnabled, c.input);
        EXPECT_EQ(p.placeholder, c.placeholder);
    }
}

// "trunk" is stored in the local record of "plain", so with the record gone the branch can no
// longer be known and becomes "main". The "control" project would not show this, as its own
// default is already "main".
TEST(NewChatComposerChoices, AMissingProjectFallsBackToMainWithoutShipOrMesh) {
    ChoicesFixture f;
    f.lastProjectID = "plain";
    f.store.locals.erase("plain");
    // Without this the mesh selector would be hidden anyway, and its check below would say nothing
    // about the missing project.
    f.store.meshPossible = true;
    const NewChatComposerChoices c = f.choices();
    EXPECT_EQ(c.effectiveBranch, "main");
    EXPECT_FALSE(c.shipAvailable);
    EXPECT_FALSE(c.showsMeshSelector);
}

// Goes through three states of one fixture: Control with an ordinary effort, Control with the
// orchestra effort, and a plain project. The accent border and the orchestra border exclude each
// other, and the orchestra one wins when its effort is in force.
TEST(NewChatComposerChoices, ControlLocksAutoAndMarksTheFieldUnlessTheEffortOrchestrates) {
    ChoicesFixture f;
    f.lastProjectID = "control";
    NewChatComposerPresentation p = f.shown();
    EXPECT_TRUE(p.autoLocked);
    EXPECT_EQ(p.autoHelp,
              "Auto-approve is always on for Morvane Control chats \u2014 they run autonomously.");
    EXPECT_TRUE(p.paletteControlled);
    EXPECT_TRUE(p.accentBorder);
    EXPECT_FALSE(p.orchestraBorder);

    // The orchestra effort takes the model out of the user's hands: the menu is disabled, its
    // title names the supervisor model, and its help points to the setting that decides it.
    f.state.effortOverride = "orchestra";
    p = f.shown();
    EXPECT_FALSE(p.accentBorder);
    EXPECT_TRUE(p.orchestraBorder);
    EXPECT_TRUE(p.effortIsOrchestra);
    EXPECT_EQ(p.effortTitle, "Radodedov");
    EXPECT_FALSE(p.modelMenuEnabled);
    EXPECT_EQ(p.modelTitle, "Model: Fable 5");
    EXPECT_EQ(p.modelHelp, "Radodedov runs the supervisor model set in Settings \u203a Agents.");
    EXPECT_EQ(p.effortHelp,
              "Radodedov: maximum-effort orchestration. Runs at xhigh and lets the agent fan work "
              "out to parallel subagents on its own for thorough, verified results (uses more "
              "tokens).");

    // effortOverride is still "orchestra" here. Moving to a plain project does not clear it but
    // resolves it to "xhigh", which gives the title "Effort: xhigh", and the model menu comes back
    // with the ordinary default model.
    f.lastProjectID = "plain";
    f.state.autoOverride = false;
    p = f.shown();
    EXPECT_FALSE(p.autoLocked);
    EXPECT_EQ(p.autoHelp, "Manual approvals: every gated tool in the new chat asks first.");
    EXPECT_TRUE(p.modelMenuEnabled);
    EXPECT_EQ(p.modelTitle, "Model: Opus 5 1M");
    EXPECT_EQ(p.modelHelp, "Model for the new chat");
    EXPECT_EQ(p.effortTitle, "Effort: xhigh");
}

// The orchestra row is present for every project and stays last, but can be picked only under
// Control. Elsewhere it is disabled and its label carries the reason, which takes the place of the
// "(default)" mark even when the stored default is "orchestra".
TEST(NewChatComposerChoices, TheOrchestraItemIsOfferedOnlyForControlProjects) {
    struct Case {
        const char* name;
        std::string project;
        std::optional<std::string> defaultEffort;
        // A set override decides the checkmark. With the default "low" and the override
        // "orchestra" the row is checked but not marked as default; with neither naming it, the
        // row keeps its sparkles.
        std::optional<std::string> effortOverride;
        std::string label;
        bool enabled;
        ComposerMenuIcon icon;
    };
    const std::vector<Case> cases = {
        {"available", "control", std::nullopt, std::nullopt, "Radodedov", true, ComposerMenuIcon::sparkles},
        {"available and the default", "control", "orchestra", std::nullopt, "Radodedov  (default)", true,
         ComposerMenuIcon::checkmark},
        {"chosen, not the default", "control", "low", "orchestra", "Radodedov", true,
         ComposerMenuIcon::checkmark},
        {"outside Control", "plain", "orchestra", std::nullopt, "Radodedov  \u2014 Requires Morvane Control",
         false, ComposerMenuIcon::sparkles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChoicesFixture f;
        f.lastProjectID = c.project;
        f.store.storeDefaults.effort = c.defaultEffort;
        f.state.effortOverride = c.effortOverride;
        const std::vector<ComposerMenuItem> items = effortMenuItems(f.choices());
        // Fatal because back() on an empty vector is undefined.
        ASSERT_FALSE(items.empty());
        const ComposerMenuItem& orchestra = items.back();
        EXPECT_EQ(orchestra.value, "orchestra");
        EXPECT_EQ(orchestra.label, c.label);
        EXPECT_EQ(orchestra.enabled, c.enabled);
        EXPECT_EQ(orchestra.icon, c.icon);
        EXPECT_TRUE(orchestra.dividerBefore);
        EXPECT_EQ(orchestra.help, c.enabled
                                      ? NewChatComposerWording::orchestraHelp(true)
                                      : "Radodedov is a Morvane Control capability \u2014 clone or move "
                                        "this project under Morvane Control to enable it.");
    }
}

// Two marks can appear at once. The effort in force gets the checkmark, and a default that is not
// in force gets the house and the "(default)" suffix: "low" is picked here, so "high" at index 2
// carries the house.
TEST(NewChatComposerChoices, EffortItemsMarkTheChosenAndTheDefaultEffort) {
    ChoicesFixture f;
    f.lastProjectID = "plain";
    f.state.effortOverride = "low";
    std::vector<ComposerMenuItem> items = effortMenuItems(f.choices());
    // Five efforts of the default model, up to "max" at index 4, and the orchestra row after them.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0],
              (ComposerMenuItem{.value = "low", .label = "low", .icon = ComposerMenuIcon::checkmark}));
    EXPECT_EQ(items[2], (ComposerMenuItem{
                            .value = "high", .label = "high  (default)", .icon = ComposerMenuIcon::house}));
    EXPECT_EQ(items[4].label, "max");

    // The override "low" stays in the state, but this model has the single effort "auto". The list
    // shrinks to that row and the orchestra row, and "auto" is checked because it is what the chat
    // would run at, not because it was picked.
    f.state.modelOverride = "grok-build";
    items = effortMenuItems(f.choices());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0],
              (ComposerMenuItem{.value = "auto", .label = "Auto", .icon = ComposerMenuIcon::checkmark}));
}

// The noun depends on the model id. An id that no rule covers, such as "llama-3", gets "Effort",
// so a new agent that reasons needs its own rule.
TEST(NewChatComposerChoices, TheEffortIsCalledReasoningForAgentsThatReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude-opus-5", "Effort"}, {"gpt-5.5", "Reasoning"},   {"grok-build", "Reasoning"},
        {"opencode", "Reasoning"},   {"hermes", "Reasoning"},    {"cursor-agent", "Reasoning"},
        {"openclaw", "Reasoning"},   {"acp-agent", "Reasoning"}, {"llama-3", "Effort"},
    };
    for (const auto& [model, noun] : cases)
        EXPECT_EQ(effortNoun(model), noun) << model;
    // "ultracode" is shown under the same name as the orchestra effort and "auto" is capitalised,
    // while an ordinary effort such as "medium" passes through unchanged.
    EXPECT_EQ(effortLabel("ultracode"), "Radodedov");
    EXPECT_EQ(effortLabel("auto"), "Auto");
    EXPECT_EQ(effortLabel("medium"), "medium");
}

// The default and the chosen model are kept apart, so that the house and the checkmark land on
// different rows. Rows are checked by value rather than by index, apart from the first one, so
// models can be added within a group.
TEST(NewChatComposerChoices, ModelItemsComeInGroupsWithTheDefaultMarked) {
    ChoicesFixture f;
    f.store.storeDefaults.model = "gpt-5.5";
    f.state.modelOverride = "claude-opus-5";
    const std::vector<ComposerMenuItem> items = modelMenuItems(f.choices());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0],
              (ComposerMenuItem{
                  .value = "claude-opus-5", .label = "Opus 5 1M", .icon = ComposerMenuIcon::checkmark}));
    EXPECT_FALSE(items[0].dividerBefore);
    auto gpt = std::find_if(items.begin(), items.end(),
                            [](const ComposerMenuItem& i) { return i.value == "gpt-5.5"; });
    ASSERT_NE(gpt, items.end());
    EXPECT_EQ(gpt->label, "GPT-5.5  (default)");
    EXPECT_EQ(gpt->icon, ComposerMenuIcon::house);
    auto firstCodex = std::find_if(items.begin(), items.end(),
                                   [](const ComposerMenuItem& i) { return i.value == "gpt-5.6-sol"; });
    ASSERT_NE(firstCodex, items.end());
    EXPECT_TRUE(firstCodex->dividerBefore);
    // A divider belongs to the first row of every group but the first, so there is one fewer than
    // there are groups. The cast matches the signed count that count_if returns and avoids
    // comparing signed with unsigned.
    EXPECT_EQ(
        std::count_if(items.begin(), items.end(), [](const ComposerMenuItem& i) { return i.dividerBefore; }),
        static_cast<long>(ModelCatalog::modelGroups().size() - 1));
}

using RunControlMenuRules::BackendReadiness;
using ReadinessMap = std::map<BackendID, BackendReadiness>;

// Returns a pointer into the given vector, or nullptr when no row has that value. The pointer
// lives only as long as that vector stays unchanged, so keep the vector in a variable and do not
// pass the result of modelMenuItems directly.
const ComposerMenuItem* itemFor(const std::vector<ComposerMenuItem>& items, const std::string& model) {
    auto found =
        std::find_if(items.begin(), items.end(), [&](const ComposerMenuItem& i) { return i.value == model; });
    return found == items.end() ? nullptr : &*found;
}

// Readiness counts only for a chat that would run on this computer. If the wanted model's backend
// is reported as unable to run, the default of a provider reported ready takes over. If there is
// none, the wanted model stays, still marked as unavailable.
TEST(NewChatComposerChoices, ModelsWhoseAgentCannotRunHereAreMarkedAndNeverTheChatsModel) {
    struct Case {
        const char* name;
        std::function<void(ChoicesFixture&)> setUp;
        // A backend missing from the map is unknown, not unavailable. Its models can be picked,
        // but it is not used as a replacement: with the two listed backends not installed the
        // choice stays at "claude-opus-5", although "grok-build" is enabled.
        ReadinessMap readiness;
        std::string model;     // the effective model
        std::string opusLabel; // the default model's row
        bool opusEnabled;
    };
    const ReadinessMap claudeMissing{{BackendID::claudeCode, BackendReadiness::notInstalled},
                                     {BackendID::codex, BackendReadiness::ready}};
    const std::vector<Case> cases = {
        {"before any probe", nullptr, {}, "claude-opus-5", "Opus 5 1M  (default)", true},
        {"the default's agent is missing: the next provider's default", nullptr, claudeMissing, "gpt-5.5",
         "Opus 5 1M  (default)  \u2014 Not installed", false},
        {"signed out",
         nullptr,
         {{BackendID::claudeCode, BackendReadiness::notSignedIn},
          {BackendID::codex, BackendReadiness::ready}},
         "gpt-5.5",
         "Opus 5 1M  (default)  \u2014 Not signed in",
         false},
        {"a picked model that can no longer run gives way too",
         [](ChoicesFixture& f) { f.state.modelOverride = "claude-sonnet-5"; }, claudeMissing, "gpt-5.5",
         "Opus 5 1M  (default)  \u2014 Not installed", false},
        {"a picked model that runs stays", [](ChoicesFixture& f) { f.state.modelOverride = "gpt-5.6-sol"; },
         claudeMissing, "gpt-5.6-sol", "Opus 5 1M  (default)  \u2014 Not installed", false},
        {"nothing known to run: the choice stands, marked",
         nullptr,
         {{BackendID::claudeCode, BackendReadiness::notInstalled},
          {BackendID::codex, BackendReadiness::notInstalled}},
         "claude-opus-5",
         "Opus 5 1M  (default)  \u2014 Not installed",
         false},
        {"scratch chats run here", [](ChoicesFixture& f) { f.state.ephemeralMode = true; }, claudeMissing,
         "gpt-5.5", "Opus 5 1M  (default)  \u2014 Not installed", false},
        {"another computer's project runs there", [](ChoicesFixture& f) { f.lastProjectID = "peer"; },
         claudeMissing, "claude-opus-5", "Opus 5 1M  (default)", true},
        {"the mesh sends the chat elsewhere",
         [](ChoicesFixture& f) {
             // Both fields are needed for the chat to leave this computer. The last case sets
             // runOnMesh alone, and there the readiness of this computer applies again.
             f.store.meshPossible = true;
             f.state.runOnMesh = true;
         },
         claudeMissing, "claude-opus-5", "Opus 5 1M  (default)", true},
        {"the mesh chosen but not possible: here", [](ChoicesFixture& f) { f.state.runOnMesh = true; },
         claudeMissing, "gpt-5.5", "Opus 5 1M  (default)  \u2014 Not installed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChoicesFixture f;
        // Set before setUp runs, because the case about another computer's project replaces it.
        f.lastProjectID = "plain";
        if (c.setUp) c.setUp(f);
        const NewChatComposerChoices choices = deriveChoices(f.state, f.store, f.lastProjectID, c.readiness);
        EXPECT_EQ(choices.effectiveModel, c.model);
        // The effort follows the model that will run.
        EXPECT_EQ(choices.effectiveEffort, ModelCatalog::clampedEffort("high", c.model));
        const std::vector<ComposerMenuItem> items = modelMenuItems(choices);
        const ComposerMenuItem* opus = itemFor(items, "claude-opus-5");
        ASSERT_NE(opus, nullptr);
        EXPECT_EQ(opus->label, c.opusLabel);
        EXPECT_EQ(opus->enabled, c.opusEnabled);
        // The model the chat gets is the one checked, and a model that can be picked.
        const ComposerMenuItem* chosen = itemFor(items, c.model);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->icon, ComposerMenuIcon::checkmark);
        // Tells whether there was a ready alternative. When neither backend can run, the checked
        // row is itself disabled, so requiring an enabled row would be wrong there and the check
        // is skipped.
        const bool anyRunnable = std::any_of(items.begin(), items.end(), [](const ComposerMenuItem& i) {
            return i.enabled && i.value.starts_with("gpt");
        });
        if (anyRunnable) EXPECT_TRUE(chosen->enabled);
        // A backend the probe did not report is not marked.
        const ComposerMenuItem* grok = itemFor(items, "grok-build");
        ASSERT_NE(grok, nullptr);
        EXPECT_TRUE(grok->enabled);
        // The dash introduces the reason a row cannot be used, so a label without one is an
        // unmarked label.
        EXPECT_EQ(grok->label.find("\u2014"), std::string::npos);
    }
}

// Without a picked branch the project's default is in force, "trunk" here, and the title, the
// worktree help and the checkmark all follow it. Rows keep the order of state.branches.
TEST(NewChatComposerChoices, BranchItemsAndTheWorktreeHelpNameTheEffectiveBranch) {
    ChoicesFixture f;
    f.lastProjectID = "plain"; // default branch "trunk"
    f.state.branches = {"feature", "trunk"};
    NewChatComposerPresentation p = f.shown();
    EXPECT_EQ(p.branchTitle, "trunk");
    EXPECT_EQ(p.worktreeHelp, "Run on an isolated worktree branched from trunk.");
    EXPECT_EQ(branchMenuItems(f.state, f.choices()),
              (std::vector<ComposerMenuItem>{
                  {.value = "feature", .label = "feature"},
                  {.value = "trunk", .label = "trunk  (default)", .icon = ComposerMenuIcon::checkmark}}));

    // Once "feature" is picked the default loses its checkmark and shows the house. It is still at
    // index 1, because the choice does not reorder the list.
    f.state.selectedBranch = "feature";
    f.state.useWorktree = false;
    p = f.shown();
    EXPECT_EQ(p.branchTitle, "feature");
    EXPECT_EQ(p.worktreeHelp, "Run directly in the main checkout on feature \u2014 no isolation.");
    EXPECT_EQ(branchMenuItems(f.state, f.choices())[1].icon, ComposerMenuIcon::house);
}

// Being available and being on are separate. The project decides whether the switch is enabled;
// the override, or else the store default, decides whether it is on. An override of true outside
// Control therefore still shows off.
TEST(NewChatComposerChoices, ShipIsOnOnlyWhereItIsAvailable) {
    struct Case {
        const char* name;
        std::string project;
        // Has three states: unset follows the store default, while true and false both replace it.
        // The third case has the default on and the override false, and expects off.
        std::optional<bool> override_;
        bool storeDefault;
        bool on, enabled;
    };
    const std::vector<Case> cases = {
        {"override on outside Control", "plain", true, false, false, false},
        {"store default on a Control project", "control", std::nullopt, true, true, true},
        {"override off beats the default", "control", false, true, false, true},
        {"default off", "control", std::nullopt, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChoicesFixture f;
        f.lastProjectID = c.project;
        f.state.shipOverride = c.override_;
        f.store.storeDefaults.autoShip = c.storeDefault;
        const NewChatComposerPresentation p = f.shown();
        EXPECT_EQ(p.shipOn, c.on);
        EXPECT_EQ(p.shipEnabled, c.enabled);
        if (!c.enabled) {
            EXPECT_EQ(p.shipHoverText, NewChatComposerWording::shipUnavailableHover);
            EXPECT_EQ(p.shipHelp, "Autoship requires Morvane Control \u2014 clone or move this project under "
                                  "Morvane Control to enable it.");
        } else {
            // With the switch available the hover text is the help text itself. When it is not,
            // the two differ: a separate hover text, and a help text that says how to enable it.
            EXPECT_EQ(p.shipHoverText, p.shipHelp);
        }
    }
}

TEST(NewChatComposerChoices, TheScratchToggleAndTheDestinationSayWhatTheyDo) {
    ChoicesFixture f;
    f.lastProjectID = "plain";
    f.store.meshPossible = true;
    NewChatComposerPresentation p = f.shown();
    EXPECT_EQ(p.ephemeralHelp,
              "Start a throwaway, out-of-project chat in a scratch workspace instead of a project.");
    EXPECT_EQ(p.destinationTitle, "Here");
    // Scratch mode hides the destination menu but leaves the mesh choice in the state, so the
    // title already reads "Spanfield" although nothing shows it.
    f.state.runOnMesh = true;
    f.state.ephemeralMode = true;
    p = f.shown();
    EXPECT_EQ(p.destinationTitle, "Spanfield");
    EXPECT_FALSE(p.showsDestinationMenu);
    EXPECT_EQ(p.ephemeralHelp,
              "Chat mode: starts a throwaway, out-of-project chat in a scratch workspace (its own "
              "window). Click to return to a project chat.");
}

} // namespace
} // namespace morvane
