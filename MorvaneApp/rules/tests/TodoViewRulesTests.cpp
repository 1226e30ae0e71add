/*
 * Pins down the small decisions behind the to-do views: text trimming, labels and tints, help
 * texts, menu entries and the parsing of drops. The tests pass plain values to the rule functions
 * and compare what comes back, mostly through tables whose rows sit on both sides of a boundary.
 * The model menu is compared with the live catalog instead of a fixed list, so a change to the
 * catalog needs no edit here as long as the menu follows it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/Models/ModelCatalog.h"

namespace morvane {
namespace {

namespace viewRules = TodoViewRules;

TEST(TodoViewRules, TheSheetsHandOnTheTextTrimmedAtBothEndsOnlyAndRefuseABlankOne) {
    struct Case {
        const char* typed;
        const char* handedOn;
    };
    // Inner blanks and line breaks must survive, as the second row shows; only the ends are
    // trimmed.
    const Case cases[] = {
        {"  Cache the tables\n", "Cache the tables"},
        {"first line\n\nsecond  line", "first line\n\nsecond  line"},
        {"\t\n  padded \t", "padded"},
        // A no-break space and an ideographic space are white space too.
        {"\u00A0idea\u3000", "idea"},
        {"", ""},
        {" \n\t \r\n", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(viewRules::trimmedIdea(c.typed), c.handedOn) << c.typed;
        // Saving is expected exactly when the trimmed text has something in it, which ties the two
        // functions together: a text of blanks alone must not be savable.
        EXPECT_EQ(viewRules::canSave(c.typed), std::string(c.handedOn).size() > 0) << c.typed;
    }
}

TEST(TodoViewRules, ThePickerNamesTheResolvedProjectOrNone) {
    Project archived;
    archived.id = ProjectID("p");
    archived.name = "Old web";
    // An archive date must not hide the name: an idea can still belong to a project that has been
    // archived.
    archived.archivedAt = Date::fromReferenceSeconds(700000000);
    EXPECT_EQ(viewRules::selectedProjectName(archived), "Old web");
    EXPECT_EQ(viewRules::selectedProjectName(std::nullopt), "No project");
}

TEST(TodoViewRules, TheEditorIsNeverShorterThan160OrTallerThan360) {
    // Each bound is tested at its value and one step inside, the upper one also one step beyond:
    // 161 passes unchanged while 361 comes back as 360.
    const std::pair<int, int> cases[] = {{0, 160},   {22, 160},  {160, 160}, {161, 161},
                                         {359, 359}, {360, 360}, {361, 360}, {2000, 360}};
    for (const auto& [wanted, shown] : cases)
        EXPECT_EQ(viewRules::editorHeight(wanted), shown) << wanted;
}

TEST(TodoViewRules, EachLevelHasItsLabelAndTintInBothWordings) {
    struct Case {
        TriageLevel level;
        const char* encouraging;
        viewRules::TintColour encouragingTint;
        const char* plain;
        viewRules::TintColour plainTint;
    };
    // Tints are compared for exact equality, so the components must be written with the same
    // values as in the rules.
    const Case cases[] = {
        {TriageLevel::critical, "Max Impact", {0.95, 0.33, 0.78}, "Critical", {1.0, 0.231, 0.188}},
        {TriageLevel::high, "High Impact", {0.26, 0.54, 1.00}, "High", {1.0, 0.584, 0.0}},
        {TriageLevel::medium, "Worthwhile", {0.18, 0.78, 0.45}, "Medium", {1.0, 0.8, 0.0}},
        {TriageLevel::low, "Someday", {0.56, 0.60, 0.67}, "Low", {0.557, 0.557, 0.576}},
    };
    for (const Case& c : cases) {
        // Adds the row's label to any failure below, because the four expectations do not say
        // which level they were checking.
        SCOPED_TRACE(c.encouraging);
        EXPECT_EQ(label(c.level, true), c.encouraging);
        EXPECT_EQ(label(c.level, false), c.plain);
        EXPECT_EQ(viewRules::tint(c.level, true), c.encouragingTint);
        EXPECT_EQ(viewRules::tint(c.level, false), c.plainTint);
    }
}

TEST(TodoViewRules, ABadgesHelpGivesTheReasonWhenThereIsOne) {
    // Without a reason the text is "Impact: " and the label. Once a reason is set, the label
    // itself takes the place of that prefix and the reason follows the colon.
    TriageItem item{.id = TodoID("t"), .level = TriageLevel::high, .rank = 0, .reason = std::nullopt};
    EXPECT_EQ(viewRules::badgeHelp(item, true), "Impact: High Impact");
    EXPECT_EQ(viewRules::badgeHelp(item, false), "Impact: High");
    item.reason = "unblocks the release";
    EXPECT_EQ(viewRules::badgeHelp(item, true), "High Impact: unblocks the release");
}

TEST(TodoViewRules, TheOrderingToggleSaysWhichOrderIsInForce) {
    const viewRules::TriageButtonLook off = viewRules::triageButtonLook(false);
    EXPECT_EQ(off.symbol, "wand.and.stars");
    EXPECT_EQ(off.title, "Triage");
    EXPECT_EQ(off.help, "Sort ideas by impact (AI-ranked as you add them)");
    EXPECT_FALSE(off.accentTint);
    // Symbol, title and tint describe the order now in force, while the help also says what a
    // click will do.
    const viewRules::TriageButtonLook on = viewRules::triageButtonLook(true);
    EXPECT_EQ(on.symbol, "checkmark.circle.fill");
    EXPECT_EQ(on.title, "Triaged");
    EXPECT_EQ(on.help, "Ideas are in impact order \u2014 click to go back to oldest-first");
    EXPECT_TRUE(on.accentTint);
}

TEST(TodoViewRules, ARowsStartControlFollowsItsProjectAndTheProjectsThereAre) {
    using F = viewRules::DispatchForm;
    struct Case {
        bool hasProject, anyProjects;
        F form;
    };
    const Case cases[] = {
        {true, true, F::direct},
        {false, true, F::pickProject},
        {false, false, F::unavailable},
    };
    // The two flags are streamed as digits, so a failure of the second row ends in "01".
    for (const Case& c : cases)
        EXPECT_EQ(viewRules::dispatchForm(c.hasProject, c.anyProjects), c.form)
            << c.hasProject << c.anyProjects;
    EXPECT_EQ(viewRules::directHelp("Web"), "Start an agent on this in Web");
    EXPECT_EQ(viewRules::modelMenuHelp("Web"), "Dispatch to Web with a specific model");
}

TEST(TodoViewRules, AnEmptySummaryIsNoSummary) {
    Todo t;
    t.text = "Cache the tables";
    EXPECT_EQ(viewRules::summaryLine(t), std::nullopt);
    // A summary that is set but empty must give the same result as an unset one, so a view has
    // just one case to test for.
    t.summary = "";
    EXPECT_EQ(viewRules::summaryLine(t), std::nullopt);
    t.summary = "Table cache";
    EXPECT_EQ(viewRules::summaryLine(t), "Table cache");
}

TEST(TodoViewRules, TheModelMenuListsTheDefaultTwiceOnlyTheTopEntryPassingNoModel) {
    // With no model given the function supplies its own default; a given identifier comes back as
    // it is.
    EXPECT_EQ(viewRules::defaultModelID(std::nullopt), "claude-opus-5");
    EXPECT_EQ(viewRules::defaultModelID(std::string("gpt-5")), "gpt-5");

    const std::string defaultModel = "claude-opus-5";
    const std::vector<viewRules::ModelEntry> entries = viewRules::modelEntries(defaultModel);
    // Must stop the test on a short list, because entries 0 and 1 are read directly and the loop
    // further down starts at 2.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_TRUE(entries[0].isDefaultEntry);
    // The top entry differs from the default's own entry by this empty model: choosing it names no
    // model, although its title shows which one the default is.
    EXPECT_EQ(entries[0].model, std::nullopt);
    EXPECT_EQ(entries[0].title, "Default (" + ModelCatalog::displayName(defaultModel) + ")");
    EXPECT_TRUE(entries[0].house);
    EXPECT_TRUE(entries[1].divider);

    // After the first divider: every catalog model in catalog order, a divider between runs of
    // one backend, the default's own entry with the house passing its identifier.
    std::vector<std::string> listed;
    std::size_t dividers = 0, houses = 0;
    // Starting at 2 skips the top entry and the divider under it, so the counter holds only the
    // dividers between catalog groups.
    for (std::size_t i = 2; i < entries.size(); ++i) {
        const viewRules::ModelEntry& e = entries[i];
        if (e.divider) {
            ++dividers;
            continue;
        }
        // Guards the dereferences below; an entry that is neither a divider nor the top one has to
        // name its model.
        ASSERT_TRUE(e.model);
        EXPECT_FALSE(e.isDefaultEntry);
        listed.push_back(*e.model);
        EXPECT_EQ(e.title, ModelCatalog::displayName(*e.model));
        const std::optional<std::string_view> badge = ModelCatalog::contextBadge(*e.model);
        // A model without a context badge is expected to carry an empty string, not a missing
        // value.
        EXPECT_EQ(e.badge, badge ? std::string(*badge) : std::string());
        EXPECT_EQ(e.house, *e.model == defaultModel) << *e.model;
        houses += e.house;
    }
    // Flattens the groups in order, so that the comparison catches a missing, repeated or
    // misplaced model.
    std::vector<std::string> catalog;
    for (const auto& group : ModelCatalog::modelGroups())
        for (std::string_view model : group)
            catalog.emplace_back(model);
    EXPECT_EQ(listed, catalog);
    // Dividers stand between groups only, with none after the last: three groups would give two.
    EXPECT_EQ(dividers, ModelCatalog::modelGroups().size() - 1);
    // Fails if the default is absent from the catalog as well as if two entries are marked.
    EXPECT_EQ(houses, 1u);

    // A default outside the catalog marks no entry of it.
    for (const viewRules::ModelEntry& e : viewRules::modelEntries("not-a-model"))
        if (!e.isDefaultEntry) EXPECT_FALSE(e.house);
}

TEST(TodoViewRules, TheMoveMenuChecksWhereTheIdeaIsNow) {
    Project web, api;
    web.id = ProjectID("web");
    web.name = "Web";
    api.id = ProjectID("api");
    api.name = "API";
    Todo t;
    struct Case {
        const char* name;
        std::optional<ProjectID> project;
        std::vector<bool> checked; // Unassigned, Web, API
    };
    // The last row is an idea whose project is not among those listed. Nothing is checked then,
    // not even Unassigned, because the idea does still have a project.
    const Case cases[] = {
        {"none", std::nullopt, {true, false, false}},
        {"web", ProjectID("web"), {false, true, false}},
        {"gone", ProjectID("gone"), {false, false, false}},
    };
    for (const Case& c : cases) {
        t.projectID = c.project;
        const std::vector<viewRules::MoveEntry> entries = viewRules::moveEntries(t, {web, api});
        // One entry for Unassigned plus one for each project, in the order given; the indexes
        // below rely on that.
        ASSERT_EQ(entries.size(), 3u) << c.name;
        EXPECT_EQ(entries[0].title, "Unassigned");
        EXPECT_EQ(entries[0].project, std::nullopt);
        EXPECT_EQ(entries[2].project, ProjectID("api"));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(entries[i].current, c.checked[i]) << c.name << " " << i;
    }
    // The idea still points at the "gone" project from the last row, yet Unassigned is offered as
    // the sole target.
    EXPECT_EQ(viewRules::moveEntries(t, {}).size(), 1u);
}

TEST(TodoViewRules, ADropCarriesOneIdentifierPerLine) {
    struct Case {
        const char* text;
        std::vector<std::string> ids;
    };
    // Each line is trimmed and blank lines are dropped. In the third row this removes the carriage
    // return and the empty middle line, leaving two identifiers in their original order.
    const Case cases[] = {
        {"todo-1", {"todo-1"}},
        {"todo-1\ntodo-2", {"todo-1", "todo-2"}},
        {" todo-1 \r\n\n todo-2\n", {"todo-1", "todo-2"}},
        {"", {}},
        {"\n \n", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const TodoID& id : viewRules::droppedTodoIDs(c.text))
            got.push_back(id.rawValue());
        EXPECT_EQ(got, c.ids) << c.text;
    }
}

} // namespace
} // namespace morvane
