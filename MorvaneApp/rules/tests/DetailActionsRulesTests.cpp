/*
 * Checks the git menu and the short notes that report how a merge or an integration went. The menu
 * is computed from a GitMenuInput as sections of entries, and the tests find an entry by its
 * action so that they do not depend on its position. Notes are built from the outcome together
 * with the branch name the caller passes in. A last test covers how that destination branch is
 * chosen for a chat.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/DetailActionsRules.h"

namespace morvane {
namespace {

namespace actions = DetailActions;

// Sections without a heading contribute an empty string, so comparing the result also checks how
// many sections there are.
std::vector<std::string> headings(const std::vector<actions::GitSection>& sections) {
    std::vector<std::string> found;
    for (const actions::GitSection& section : sections)
        found.push_back(section.heading);
    return found;
}

// The pointer refers into the sections passed in, so the menu has to outlive it; the tests keep
// the menu in a local for that reason. Returns the first match, or nullptr when no section has the
// action.
const actions::GitEntry* gitEntryFor(const std::vector<actions::GitSection>& sections,
                                     actions::GitAction action) {
    for (const actions::GitSection& section : sections)
        for (const actions::GitEntry& entry : section.entries)
            if (entry.action == action) return &entry;
    return nullptr;
}

// The starting point with both skerrow entries enabled. The two branch names differ, so a title
// that used the wrong one would show up.
actions::GitMenuInput skerrowInput() {
    actions::GitMenuInput input;
    input.chatOpen = true;
    input.skerrowActive = true;
    input.skerrowAvailable = true;
    input.promoteTarget = "trunk-base";
    input.targetBranch = "release";
    return input;
}

TEST(DetailActionsRules, GitMenuSectionsInOrderWithTheSkerrowSectionOnlyWhileActive) {
    // The skerrow fields stay at their defaults here, which must give a menu without that section.
    actions::GitMenuInput plain;
    plain.chatOpen = true;
    plain.targetBranch = "main";
    const std::vector<actions::GitSection> menu = actions::gitMenu(plain);
    EXPECT_EQ(headings(menu), (std::vector<std::string>{"Merge into main", "", "", ""}));
    std::vector<std::string> titles;
    for (const actions::GitSection& section : menu)
        for (const actions::GitEntry& entry : section.entries) {
            titles.push_back(entry.title);
            EXPECT_TRUE(entry.enabled) << entry.title << ": only the menu as a whole is ever disabled";
        }
    // The entries of all sections in one flat list, so a change in order fails even when no entry
    // is lost.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Squash & merge", "Merge commit", "Rebase & fast-forward",
                                        "Open in Terminal", "Reveal in File Manager", "Copy Branch Name",
                                        "Copy Worktree Path", "Release File Locks"}));
    EXPECT_EQ(gitEntryFor(menu, actions::GitAction::releaseLocks)->help, actions::releaseLocksHelp);
    EXPECT_EQ(gitEntryFor(menu, actions::GitAction::copyWorktree)->symbol, "doc.on.doc");

    // When active, the skerrow section goes in front and moves the merge section to index 1. Its
    // entries name promoteTarget, "trunk-base", while the merge heading names targetBranch,
    // "release".
    const std::vector<actions::GitSection> skerrow = actions::gitMenu(skerrowInput());
    ASSERT_EQ(headings(skerrow).front(), "skerrow");
    EXPECT_EQ(skerrow[1].heading, "Merge into release") << "merges go to the chat's destination";
    EXPECT_EQ(gitEntryFor(skerrow, actions::GitAction::integrateChat)->title,
              "Integrate this chat → trunk-base");
    EXPECT_EQ(gitEntryFor(skerrow, actions::GitAction::integrateTrunk)->title,
              "Integrate trunk → trunk-base");
}

TEST(DetailActionsRules, SkerrowEntriesAreDisabledForTheirOwnReasons) {
    struct Case {
        const char* what;
        void (*change)(actions::GitMenuInput&);
        bool chat;
        bool trunk;
    };
    // Each row changes at most one field of the enabled starting point, so a disabled entry has a
    // single cause. A closed or busy chat blocks just the chat's entry, and a running project
    // blocks just the trunk's. A running integration or a missing service blocks both.
    const Case cases[] = {
        {"nothing in the way", [](actions::GitMenuInput&) {}, true, true},
        {"no chat open", [](actions::GitMenuInput& i) { i.chatOpen = false; }, false, true},
        {"this chat works", [](actions::GitMenuInput& i) { i.busy = true; }, false, true},
        {"a chat of the project runs", [](actions::GitMenuInput& i) { i.projectRunning = true; }, true,
         false},
        {"an integration runs", [](actions::GitMenuInput& i) { i.promoting = true; }, false, false},
        {"no trunk service", [](actions::GitMenuInput& i) { i.skerrowAvailable = false; }, false, false},
    };
    for (const Case& c : cases) {
        // A fresh input for every row keeps one row's change from reaching the next.
        actions::GitMenuInput input = skerrowInput();
        c.change(input);
        const std::vector<actions::GitSection> menu = actions::gitMenu(input);
        EXPECT_EQ(gitEntryFor(menu, actions::GitAction::integrateChat)->enabled, c.chat) << c.what;
        EXPECT_EQ(gitEntryFor(menu, actions::GitAction::integrateTrunk)->enabled, c.trunk) << c.what;
        // Comparing the two flags for equality checks both directions: help must be there when the
        // service is missing, and must be empty when the entry is disabled for another reason.
        const bool explained = !gitEntryFor(menu, actions::GitAction::integrateChat)->help.empty();
        EXPECT_EQ(explained, !input.skerrowAvailable) << c.what << ": only the missing service is explained";
    }
}

TEST(DetailActionsRules, MergeNotesNameTheOutcome) {
    struct Case {
        IntegrationStrategy strategy;
        std::optional<IntegrationResult> result;
        actions::Note note;
    };
    // Repeats one path count times. The note reports the length of the list and does not merge
    // equal paths, so three copies read as "3 files".
    const auto conflicts = [](std::size_t count) {
        return IntegrationResult::conflicted(std::vector<ConflictedPath>(count, ConflictedPath{"src/a.c"}));
    };
    // Commit ids are cut to seven characters, "0123456789abcdef" becoming "0123456", and a shorter
    // one such as "abc" is used whole. Without a result there is no branch to take from it, so the
    // failure note falls back on the name passed in. The plural follows the count: 1 file, but 0
    // files.
    const Case cases[] = {
        {IntegrationStrategy::squash,
         IntegrationResult::clean(GitRef("main"), "0123456789abcdef"),
         {"Squash & merge → main · 0123456", "checkmark.seal"}},
        // The branch merged into is the result's, not the one the menu named.
        {IntegrationStrategy::rebase,
         IntegrationResult::clean(GitRef("release"), "abc"),
         {"Rebase & fast-forward → release · abc", "checkmark.seal"}},
        {IntegrationStrategy::merge,
         conflicts(1),
         {"Merge commit → main: conflicts in 1 file", "exclamationmark.triangle"}},
        {IntegrationStrategy::merge,
         conflicts(3),
         {"Merge commit → main: conflicts in 3 files", "exclamationmark.triangle"}},
        {IntegrationStrategy::merge,
         conflicts(0),
         {"Merge commit → main: conflicts in 0 files", "exclamationmark.triangle"}},
        {IntegrationStrategy::squash,
         std::nullopt,
         {"Squash & merge → main: failed", "exclamationmark.triangle"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(actions::integrationNote(c.strategy, c.result, "main"), c.note) << c.note.text;
}

TEST(DetailActionsRules, PromotionNotesPreferTheStoresReason) {
    struct Case {
        bool trunk;
        bool succeeded;
        std::optional<std::string> lastError;
        actions::Note note;
    };
    // Success ignores lastError, so an error left over from earlier cannot spoil the note. On
    // failure a non-empty error replaces the whole text, and an empty one counts as none, which
    // leads to the fallback wording.
    const Case cases[] = {
        {false, true, "stale error", {"Integrated this chat → main", "checkmark.seal"}},
        {true, true, std::nullopt, {"Integrated trunk → main", "checkmark.seal"}},
        {false,
         false,
         "The chat is still working",
         {"The chat is still working", "exclamationmark.triangle"}},
        {false, false, std::nullopt, {"Integrate this chat → main: failed", "exclamationmark.triangle"}},
        // The trunk's fallback does not say trunk.
        {true, false, "", {"Integrate → main: failed", "exclamationmark.triangle"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(actions::promotionNote(c.trunk, c.succeeded, "main", c.lastError), c.note) << c.note.text;
}

// Walks down the order of choice. Without a session, or without a project, the answer is the
// literal "main", even though this project's default is "trunk". With both, the project's default
// applies until the chat has a shipBranch of its own.
TEST(DetailActionsRules, TargetBranchIsTheChatsDestinationOrMain) {
    Project project;
    project.defaultBranch = GitRef("trunk");
    Session session;
    EXPECT_EQ(actions::targetBranch(nullptr, project), "main");
    EXPECT_EQ(actions::targetBranch(&session, std::nullopt), "main");
    EXPECT_EQ(actions::targetBranch(&session, project), "trunk");
    session.shipBranch = "feature/x";
    EXPECT_EQ(actions::targetBranch(&session, project), "feature/x");
}

} // namespace
} // namespace morvane
