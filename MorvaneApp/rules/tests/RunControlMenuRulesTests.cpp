/*
 * Checks the rules that turn a chat's run settings into what the run controls show: the model and
 * effort menus, the orchestration item, the auto toggle, the composer's accent and glow, and the
 * reason a send is refused. A test fills a RunControlInputs, passes it to one or more rules, and
 * compares the returned rows, labels, icons and help texts. The inputs hold everything these rules
 * go by, so the cases need no store and no running tool. Tables with a `what` text print it on
 * failure to tell which case broke.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MorvaneAppRules/RunControlMenuRules.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

using namespace RunControlMenuRules;

// Keeps the order of the rows, so a comparison with a literal list also checks the order in which
// the menu lists its choices.
std::vector<std::string> values(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.value);
    return out;
}

// The result points into `rows`. Called on a temporary menu, it may be used until the end of that
// statement and no longer; a test that keeps the pointer has to keep the menu in a variable. A
// value without a row gives null.
const MenuRow* rowFor(const std::vector<MenuRow>& rows, std::string_view value) {
    for (const auto& row : rows)
        if (row.value == value) return &row;
    return nullptr;
}

// Sets the backend and the effective model and effort. The stored defaults, the project kind and
// the readiness map keep their initial values, so a test that depends on one of them sets it on
// the result.
RunControlInputs chatOn(std::string model, std::string effort, BackendID backend = BackendID::claudeCode) {
    RunControlInputs in;
    in.chat = OpenChatFields{.backend = backend};
    in.effectiveModel = std::move(model);
    in.effectiveEffort = std::move(effort);
    return in;
}

// The title is built as name, one space and badge, then the default's suffix: "Opus 5" with "1M"
// as the default gives "Opus 5 1M  (default)". There is room for one icon, so a selected row shows
// the checkmark even when it is also the default, and the suffix alone then tells that it is.
TEST(RunControlMenuRules, ChoiceLabelJoinsBadgeAndDefaultAndPicksItsIcon) {
    struct Case {
        const char* what;
        std::optional<std::string_view> badge;
        bool selected, isDefault;
        std::string title;
        ChoiceIcon icon;
    };
    const std::vector<Case> cases = {
        {"plain", std::nullopt, false, false, "Opus 5", ChoiceIcon::none},
        {"badge after one space", "1M", false, false, "Opus 5 1M", ChoiceIcon::none},
        {"default after two spaces", std::nullopt, false, true, "Opus 5  (default)", ChoiceIcon::house},
        {"selection wins over default but keeps the suffix", "1M", true, true, "Opus 5 1M  (default)",
         ChoiceIcon::checkmark},
        {"selected only", std::nullopt, true, false, "Opus 5", ChoiceIcon::checkmark},
        // An empty badge is still a badge given: the space stays.
        {"empty badge", "", false, false, "Opus 5 ", ChoiceIcon::none},
    };
    for (const auto& c : cases) {
        const ChoiceLabel label = choiceLabel("Opus 5", c.badge, c.selected, c.isDefault);
        EXPECT_EQ(label.title, c.title) << c.what;
        EXPECT_EQ(label.icon, c.icon) << c.what;
        // The badge also comes back as a field of its own, where an empty badge stays distinct
        // from none.
        EXPECT_EQ(label.badge.has_value(), c.badge.has_value()) << c.what;
        // The suffix includes its two leading spaces, and is empty for a row that is not the
        // default.
        EXPECT_EQ(label.suffix, c.isDefault ? "  (default)" : "") << c.what;
    }
}

TEST(RunControlMenuRules, EffortTitlesAndKindWords) {
    // Efforts that match neither the orchestration test nor "auto" are shown unchanged, the empty
    // one included.
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"orchestra", "Radodedov"},
        {" ORCHESTRA\n", "Radodedov"}, // any spelling the orchestration test accepts
        {"ultracode", "Radodedov"},    // the older name
        {"auto", "Auto"},
        {"AUTO", "AUTO"}, // only exactly "auto" is renamed
        {"high", "high"},
        {"xhigh", "xhigh"},
        {"", ""},
    };
    for (const auto& [effort, title] : titles)
        EXPECT_EQ(effortTitle(effort), title) << effort;

    // The word is chosen from the model's name, without asking for a backend. Names that nothing
    // recognises, and the empty name, fall on the "Effort" side together with the Claude models.
    const std::vector<std::pair<std::string, std::string_view>> words = {
        {"claude-opus-5", "Effort"}, {"claude-unknown-9", "Effort"},
        {"mystery-model", "Effort"}, {"", "Effort"},
        {"gpt-5.5", "Reasoning"},    {"o3-pro", "Reasoning"},
        {"grok-build", "Reasoning"}, {"opencode", "Reasoning"},
        {"hermes", "Reasoning"},     {"cursor-agent", "Reasoning"},
        {"openclaw", "Reasoning"},   {"acp-agent", "Reasoning"},
    };
    for (const auto& [model, word] : words)
        EXPECT_EQ(effortKindWord(model), word) << model;
}

TEST(RunControlMenuRules, NoOpenChatListsClaudeModelsAndMarksTheFallbackDefault) {
    const RunControlInputs in; // no chat, no stored defaults
    const ModelMenu menu = modelMenu(in);
    // With no chat there is no backend to follow, so the Claude list is the one shown. The order
    // is part of the check.
    EXPECT_EQ(
        values(menu.rows),
        (std::vector<std::string>{"claude-opus-5", "claude-fable-5", "claude-opus-4-8[1m]", "claude-opus-4-8",
                                  "claude-sonnet-5", "claude-sonnet-4-6", "claude-haiku-4-5"}));
    // With nothing stored and nothing chosen, the first row is both the default and the selection,
    // so it has the suffix and the checkmark rather than the house.
    const MenuRow& first = menu.rows.front();
    EXPECT_EQ(first.label.title, "Opus 5 1M  (default)");
    EXPECT_EQ(first.label.icon, ChoiceIcon::checkmark);
    // Two rows share a name; their badges tell them apart.
    EXPECT_EQ(rowFor(menu.rows, "claude-opus-4-8[1m]")->label.title, "Opus 4.8 1M");
    EXPECT_EQ(rowFor(menu.rows, "claude-opus-4-8")->label.title, "Opus 4.8 256K");
    EXPECT_EQ(rowFor(menu.rows, "claude-sonnet-5")->label.icon, ChoiceIcon::none);
    // The button keeps the badge apart from its title, unlike a row, whose title already contains
    // it.
    EXPECT_EQ(menu.labelTitle, "Model: Opus 5");
    EXPECT_EQ(menu.labelBadge, "1M");
    EXPECT_EQ(menu.help, "Model for the next turn");

    const EffortMenu effort = effortMenu(in);
    // The control flag is unset here, so the item is disabled and its own title says what it
    // needs.
    EXPECT_FALSE(effort.orchestra.enabled);
    EXPECT_EQ(effort.orchestra.label.title, "Radodedov  \u2014 Requires Morvane Control");
    EXPECT_EQ(effort.orchestra.label.icon, ChoiceIcon::sparkles);

    const AutoToggle toggle = autoToggle(in);
    EXPECT_FALSE(toggle.on);
    EXPECT_TRUE(toggle.enabled);
    // nextValue() is the state to switch to, the opposite of `on`.
    EXPECT_TRUE(toggle.nextValue());
}

TEST(RunControlMenuRules, ModelMenuFollowsTheChatsBackendAndMarksTheStoredDefault) {
    // The chat runs gpt-5.4 while the stored default is gpt-5.5, so the two marks fall on
    // different rows: the checkmark on the first, the house on the second.
    RunControlInputs codex = chatOn("gpt-5.4", "medium", BackendID::codexExec);
    codex.defaultModel = "gpt-5.5";
    const ModelMenu menu = modelMenu(codex);
    EXPECT_EQ(values(menu.rows), (std::vector<std::string>{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna",
                                                           "gpt-5.5", "gpt-5.4", "gpt-5.4-mini"}));
    EXPECT_EQ(rowFor(menu.rows, "gpt-5.5")->label.icon, ChoiceIcon::house);
    EXPECT_EQ(rowFor(menu.rows, "gpt-5.4")->label.icon, ChoiceIcon::checkmark);
    EXPECT_EQ(menu.labelTitle, "Model: GPT-5.4");
    EXPECT_FALSE(menu.labelBadge);

    // A model outside the catalog is named from its identifier and selects no row.
    const ModelMenu unknown = modelMenu(chatOn("claude-opus-9-1[2m]", "high"));
    // The "claude-" prefix goes, "9-1" becomes "9.1", and "[2m]" becomes "(2M)" inside the title.
    EXPECT_EQ(unknown.labelTitle, "Model: Opus 9.1 (2M)");
    for (const auto& row : unknown.rows)
        EXPECT_NE(row.label.icon, ChoiceIcon::checkmark) << row.value;

    // A single-model backend still lists its one model.
    EXPECT_EQ(values(modelMenu(chatOn("hermes", "auto", BackendID::hermes)).rows),
              std::vector<std::string>{"hermes"});
}

// The rows depend on the model: the Claude model here has five efforts, the Codex one lacks "max",
// and the agent that picks for itself has the single row "auto". The label shows the chat's effort
// even when no row matches it.
TEST(RunControlMenuRules, EffortMenuRowsLabelAndHelp) {
    struct Case {
        const char* what;
        RunControlInputs in;
        std::vector<std::string> rows;
        std::string label;
        std::string selected; // the checked row, empty for none
        std::string byDefault;
    };
    // The stored default and the chat's effort are the same here, so one row gets both the
    // checkmark and the suffix. With no stored default the suffix is expected on "high", except
    // for the agent that has just "auto", where no row gets it.
    RunControlInputs storedDefault = chatOn("claude-opus-5", "medium");
    storedDefault.defaultEffort = "medium";
    const std::vector<std::string> five{"low", "medium", "high", "xhigh", "max"};
    const std::vector<Case> cases = {
        {"claude at high", chatOn("claude-opus-5", "high"), five, "Effort: high", "high", "high"},
        {"codex at high",
         chatOn("gpt-5.5", "high", BackendID::codex),
         {"low", "medium", "high", "xhigh"},
         "Reasoning: high",
         "high",
         "high"},
        {"auto agent",
         chatOn("grok-build", "auto", BackendID::grok),
         {"auto"},
         "Reasoning: Auto",
         "auto",
         ""},
        {"stored default is the chat's", storedDefault, five, "Effort: medium", "medium", "medium"},
        // Not clamped for the model: nothing is checked rather than a row the chat does not run.
        {"effort the model lacks",
         chatOn("gpt-5.5", "max", BackendID::codex),
         {"low", "medium", "high", "xhigh"},
         "Reasoning: max",
         "",
         "high"},
    };
    for (const auto& c : cases) {
        const EffortMenu menu = effortMenu(c.in);
        EXPECT_EQ(values(menu.rows), c.rows) << c.what;
        EXPECT_EQ(menu.labelText, c.label) << c.what;
        EXPECT_EQ(menu.help, "Reasoning effort for the next turn") << c.what;
        EXPECT_FALSE(menu.orchestraActive) << c.what;
        for (const auto& row : menu.rows) {
            EXPECT_TRUE(row.enabled) << c.what << " " << row.value;
            // Comparing the two conditions checks both directions: the named row has the checkmark
            // and the other rows do not. An empty `selected` equals no row's value, so it demands
            // a menu with nothing checked. The suffix below is tested the same way.
            EXPECT_EQ(row.label.icon == ChoiceIcon::checkmark, row.value == c.selected)
                << c.what << " " << row.value;
            EXPECT_EQ(row.label.suffix == "  (default)", row.value == c.byDefault)
                << c.what << " " << row.value;
        }
    }
    EXPECT_EQ(rowFor(effortMenu(storedDefault).rows, "medium")->label.title, "medium  (default)");
}

// The item depends on two things, the project and the effort, and the table crosses them.
TEST(RunControlMenuRules, OrchestrationItemByProjectAndEffort) {
    struct Case {
        const char* what;
        bool control;
        std::string effort;
        std::optional<std::string> defaultEffort;
        std::string title;
        ChoiceIcon icon;
        bool enabled;
        std::string_view help;
    };
    // The item is enabled where the project is the control project and the effort already is
    // orchestration. The checkmark follows the effort alone, so it shows even in another project
    // where the item is disabled. The "(default)" suffix appears in the control project; elsewhere
    // the requirement takes its place, even with "orchestra" stored as the default.
    const std::vector<Case> cases = {
        {"orchestrated control chat", true, "orchestra", std::nullopt, "Radodedov", ChoiceIcon::checkmark,
         true, orchestraOnHelp},
        {"control chat at high", true, "high", std::nullopt, "Radodedov", ChoiceIcon::sparkles, false,
         orchestraOffHelp},
        {"control default is orchestra", true, "high", "orchestra", "Radodedov  (default)",
         ChoiceIcon::sparkles, false, orchestraOffHelp},
        {"older default spelling", true, "ultracode", "ULTRACODE", "Radodedov  (default)",
         ChoiceIcon::checkmark, true, orchestraOnHelp},
        {"other project", false, "high", "orchestra", "Radodedov  \u2014 Requires Morvane Control",
         ChoiceIcon::sparkles, false, orchestraNeedsControlHelp},
        {"other project, orchestra effort", false, "orchestra", std::nullopt,
         "Radodedov  \u2014 Requires Morvane Control", ChoiceIcon::checkmark, false,
         orchestraNeedsControlHelp},
    };
    for (const auto& c : cases) {
        RunControlInputs in = chatOn("claude-opus-5", c.effort);
        in.isControlProject = c.control;
        // The stored default is matched without regard to case and under its older name too, so
        // "ULTRACODE" marks the item as the default.
        in.defaultEffort = c.defaultEffort;
        const OrchestraItem item = effortMenu(in).orchestra;
        EXPECT_EQ(item.label.title, c.title) << c.what;
        EXPECT_EQ(item.label.icon, c.icon) << c.what;
        EXPECT_EQ(item.enabled, c.enabled) << c.what;
        EXPECT_EQ(item.help, c.help) << c.what;
    }
}

TEST(RunControlMenuRules, OrchestratedChatLocksEveryEffortRow) {
    RunControlInputs in = chatOn("claude-opus-5", "orchestra");
    in.isControlProject = true;
    const EffortMenu menu = effortMenu(in);
    EXPECT_TRUE(menu.orchestraActive);
    // The label is the title alone, without the "Effort: " in front that the ordinary efforts get.
    EXPECT_EQ(menu.labelText, "Radodedov");
    EXPECT_EQ(menu.help, orchestraEffortHelp);
    // The loop below would pass on an empty list, so the count is settled first. The rows stay
    // listed while orchestration is on; they are just disabled.
    ASSERT_EQ(menu.rows.size(), 5u);
    for (const auto& row : menu.rows) {
        EXPECT_FALSE(row.enabled) << row.value;
        // Orchestration has an item of its own outside these rows, so none of the five may look
        // chosen.
        EXPECT_NE(row.label.icon, ChoiceIcon::checkmark) << row.value;
    }
}

// Three rules read the same inputs here and must agree with each other: the toggle, the composer's
// accent and the glow around it.
TEST(RunControlMenuRules, AutoToggleAccentAndGlow) {
    struct Case {
        const char* what;
        // chatAuto and archived reach the inputs only when hasChat is true. `elapsed` marks an
        // orchestrated turn that is over.
        bool hasChat, chatAuto, archived, control, elapsed;
        std::string effort;
        bool on, enabled;
        // `colour` belongs to the toggle and `accent` to the composer. They may differ: a toggle
        // that is off is secondary while the composer keeps its accent.
        ControlColour colour, accent;
        bool glow;
        std::string_view help;
    };
    using C = ControlColour;
    // In the control project the toggle is on and disabled, whatever the chat's own flag says. The
    // glow needs the orchestra accent and a turn that has not elapsed: an elapsed turn keeps the
    // accent and loses the glow, and an archived chat loses both. Without a chat, the orchestra
    // effort alone gives accent and glow, while the toggle stays off.
    const std::vector<Case> cases = {
        {"manual chat", true, false, false, false, false, "high", false, true, C::secondary, C::accent, false,
         autoOffHelp},
        {"auto chat", true, true, false, false, false, "high", true, true, C::accent, C::accent, false,
         autoOnHelp},
        {"control ignores the chat's flag", true, false, false, true, false, "high", true, false, C::accent,
         C::accent, false, autoControlHelp},
        {"orchestrated control chat", true, false, false, true, false, "orchestra", true, false, C::orchestra,
         C::orchestra, true, autoControlHelp},
        {"orchestrated turn over", true, false, false, true, true, "orchestra", true, false, C::orchestra,
         C::orchestra, false, autoControlHelp},
        {"archived orchestrated chat", true, true, true, true, false, "orchestra", true, false, C::accent,
         C::accent, false, autoControlHelp},
        {"no chat, orchestra effort", false, false, false, false, false, "orchestra", false, true,
         C::secondary, C::orchestra, true, autoOffHelp},
        {"archived manual chat", true, false, true, false, false, "high", false, true, C::secondary,
         C::accent, false, autoOffHelp},
    };
    for (const auto& c : cases) {
        RunControlInputs in;
        // Without a chat the optional stays empty. Filling it with default fields instead would
        // turn the "no chat" case into a chat that is set to manual.
        if (c.hasChat) in.chat = OpenChatFields{.autoApprove = c.chatAuto, .archived = c.archived};
        in.effectiveEffort = c.effort;
        in.isControlProject = c.control;
        in.orchestraTurnElapsed = c.elapsed;
        const AutoToggle toggle = autoToggle(in);
        EXPECT_EQ(toggle.on, c.on) << c.what;
        EXPECT_EQ(toggle.nextValue(), !c.on) << c.what;
        EXPECT_EQ(toggle.enabled, c.enabled) << c.what;
        EXPECT_EQ(toggle.colour, c.colour) << c.what;
        EXPECT_EQ(toggle.help, c.help) << c.what;
        EXPECT_EQ(composerAccent(in), c.accent) << c.what;
        EXPECT_EQ(showsOrchestraGlow(in), c.glow) << c.what;
    }
}

TEST(RunControlMenuRules, OpenChatFieldsTakeTheApprovalFlagNotTheShipOne) {
    Session session;
    session.backend = BackendID::codexExec;
    // autoShip is on while auto_ is still off, so a mapping that read the wrong flag would report
    // autoApprove as true here.
    session.autoShip = true;
    const OpenChatFields manual = openChatFields(session);
    EXPECT_EQ(manual.backend, BackendID::codexExec);
    EXPECT_FALSE(manual.autoApprove);
    EXPECT_FALSE(manual.archived);
    session.auto_ = true;
    session.archived = true;
    const OpenChatFields automatic = openChatFields(session);
    EXPECT_TRUE(automatic.autoApprove);
    EXPECT_TRUE(automatic.archived);
}

// A model whose tool cannot run here is marked and cannot be chosen, so a choice never starts a
// turn that fails at once; a backend the probe did not report (or no probe yet) marks nothing.
TEST(RunControlMenuRules, ModelsOfABackendThatCannotRunAreMarkedAndNotOffered) {
    struct Case {
        const char* what;
        std::map<BackendID, BackendReadiness> readiness;
        BackendID chatBackend;
        std::string model;
        std::string suffix; // of the chat's own row, after the default's
        bool enabled;
    };
    // The status applies to the backend as a whole, so one entry in the map marks the entire list,
    // not just the chat's model. A codexExec chat has no entry under its own identifier; its rows
    // go by the one for codex.
    const std::vector<Case> cases = {
        {"nothing probed yet", {}, BackendID::claudeCode, "claude-opus-5", "", true},
        {"ready",
         {{BackendID::claudeCode, BackendReadiness::ready}},
         BackendID::claudeCode,
         "claude-opus-5",
         "",
         true},
        {"not installed",
         {{BackendID::claudeCode, BackendReadiness::notInstalled}},
         BackendID::claudeCode,
         "claude-opus-5",
         "  \u2014 Not installed",
         false},
        {"not signed in",
         {{BackendID::claudeCode, BackendReadiness::notSignedIn}},
         BackendID::claudeCode,
         "claude-opus-5",
         "  \u2014 Not signed in",
         false},
        {"another backend's status leaves these alone",
         {{BackendID::codex, BackendReadiness::notInstalled}},
         BackendID::claudeCode,
         "claude-opus-5",
         "",
         true},
        {"exec mode reads the Codex tool's status",
         {{BackendID::codex, BackendReadiness::notSignedIn}},
         BackendID::codexExec,
         "gpt-5.4",
         "  \u2014 Not signed in",
         false},
    };
    for (const auto& c : cases) {
        RunControlInputs in = chatOn(c.model, "high", c.chatBackend);
        in.readiness = c.readiness;
        const ModelMenu menu = modelMenu(in);
        ASSERT_FALSE(menu.rows.empty()) << c.what;
        for (const MenuRow& row : menu.rows) {
            EXPECT_EQ(row.enabled, c.enabled) << c.what << ": " << row.value;
            // The mark comes last in the title, after the badge and the default's suffix where a
            // row has them.
            EXPECT_TRUE(row.label.title.ends_with(c.suffix)) << c.what << ": " << row.label.title;
        }
        // The pointer refers to `menu`, which lives until the end of this pass of the loop. The
        // check for null has to come before the label is read.
        const MenuRow* own = rowFor(menu.rows, c.model);
        ASSERT_NE(own, nullptr) << c.what;
        EXPECT_EQ(own->label.icon, ChoiceIcon::checkmark) << c.what << ": the chat's model stays checked";
        EXPECT_TRUE(own->label.suffix.ends_with(c.suffix)) << c.what << ": the mark is part of the suffix";
        // "Not " is the start of both marks, so one search rules out either of them in the
        // button's title.
        EXPECT_EQ(menu.labelTitle.find("Not "), std::string::npos)
            << c.what << ": the button names the model";
    }
    // The default's suffix comes first, the mark after it.
    RunControlInputs in = chatOn("claude-sonnet-5", "high");
    // No default is stored, so claude-opus-5 is the default by fallback. The chat runs another
    // model, which shows that the mark does not depend on the row being selected.
    in.readiness = {{BackendID::claudeCode, BackendReadiness::notInstalled}};
    EXPECT_EQ(rowFor(modelMenu(in).rows, "claude-opus-5")->label.title,
              "Opus 5 1M  (default)  \u2014 Not installed");
}

// The reason is worked out from the readiness map and the model's name, with no chat involved. No
// value means that the send is not held back.
TEST(RunControlMenuRules, ARefusedSendSaysWhyAndHowToInstallTheTool) {
    struct Case {
        const char* what;
        std::map<BackendID, BackendReadiness> readiness;
        std::string model;
        std::optional<std::string> reason;
    };
    // A missing tool gives a reason. A missing sign-in does not, although the model menu disables
    // the rows for it, so the two rules must not be merged into one test. The backend is found
    // from the model: "gpt-5.4" leads to the entry for codex, while "mystery-1" leads to none and
    // so cannot be refused.
    const std::vector<Case> cases = {
        {"nothing probed yet", {}, "claude-opus-5", std::nullopt},
        {"ready", {{BackendID::claudeCode, BackendReadiness::ready}}, "claude-opus-5", std::nullopt},
        {"another backend missing",
         {{BackendID::codex, BackendReadiness::notInstalled}},
         "claude-opus-5",
         std::nullopt},
        {"Claude Code missing",
         {{BackendID::claudeCode, BackendReadiness::notInstalled}},
         "claude-opus-5",
         "The Claude Code CLI is not installed on this computer. Install it with \u201cnpm install -g "
         "@anthropic-ai/claude-code\u201d in a terminal, then try again."},
        {"Codex missing, an exec-mode model",
         {{BackendID::codex, BackendReadiness::notInstalled}},
         "gpt-5.4",
         "The Codex CLI is not installed on this computer. Install it with \u201cnpm install -g "
         "@openai/codex\u201d in a terminal, then try again."},
        {"Claude Code installed with no sign-in found: an API key may still serve it",
         {{BackendID::claudeCode, BackendReadiness::notSignedIn}},
         "claude-opus-5",
         std::nullopt},
        {"a model no backend claims",
         {{BackendID::claudeCode, BackendReadiness::notInstalled}},
         "mystery-1",
         std::nullopt},
    };
    // The whole message is compared, quotation marks and install command included, so a change to
    // the wording has to be made here as well.
    for (const Case& c : cases)
        EXPECT_EQ(cannotRunReason(c.readiness, c.model), c.reason) << c.what;
}

} // namespace
} // namespace morvane
