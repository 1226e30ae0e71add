/*
 * Checks what the main window shows for a given selection: the page in the detail column, the
 * window title, the toast, and the questions asked before something is deleted. The selection,
 * title and toast rules are fed with plain values. The message for deleting a project also depends
 * on where its folder lies relative to HOME, so that test builds a temporary home, points HOME at
 * it before asking, and restores the variable before it removes the folders.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "MorvaneAppRules/RootViewRules.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

using namespace RootViewRules;

// The flags go by position: open chat, waiting chat, open project id, project on this computer,
// project known from another computer. The last two count only with the third, so {false, false,
// false, true, true} still ends at the dashboard.
TEST(RootViewRulesTests, TheDetailColumnTakesTheFirstSelectionThatHolds) {
    struct Case {
        DetailSelection selection;
        DetailContent shown;
        const char* why;
    };
    const Case cases[] = {
        {{}, DetailContent::dashboard, "nothing open"},
        {{true, true, true, true, false}, DetailContent::chat, "an open chat wins over everything"},
        {{false, true, true, true, false}, DetailContent::waitingCard, "a waiting chat before a project"},
        {{false, false, true, true, false}, DetailContent::projectPage, "a project of this computer"},
        {{false, false, true, false, true},
         DetailContent::remoteProjectPage,
         "a project of another computer"},
        {{false, false, true, false, false}, DetailContent::dashboard, "a project neither here nor known"},
        {{false, false, false, true, true}, DetailContent::dashboard, "no open project id"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detailContent(c.selection), c.shown) << c.why;
}

TEST(RootViewRulesTests, TheWindowIsTitledByTheProjectOfWhatIsOpen) {
    Session base;
    // The rows share one fixed date, so they differ only in chat and project.
    base.createdAt = base.updatedAt = Date::fromReferenceSeconds(700000000);
    auto row = [&](const char* id, const char* project) {
        Session s = base;
        s.id = SessionID(id);
        s.projectID = ProjectID(project);
        return SessionSummary(s, std::vector<ApprovalRequest>{});
    };
    // Chat "b" appears twice on purpose: its first row leads to "API", its second would lead to
    // "Web".
    const std::vector<SessionSummary> summaries = {row("a", "web"), row("b", "api"), row("b", "web")};
    const std::map<std::string, std::string> names = {{"web", "Web"}, {"api", "API"}};
    auto name = [&](const ProjectID& id) -> std::optional<std::string> {
        const auto found = names.find(id.rawValue());
        if (found == names.end()) return std::nullopt;
        return found->second;
    };
    struct Case {
        std::optional<SessionID> session;
        std::optional<ProjectID> recordProject;
        std::optional<ProjectID> openProject;
        std::string title;
        const char* why;
    };
    // The first source that applies decides, and a miss there does not fall through to the next.
    // Chat "a" with the record project "unknown" gives "Morvane", although its row would lead to
    // "Web"; likewise the open chat "gone" does not borrow the title of the open project "web".
    const Case cases[] = {
        {{}, {}, {}, "Morvane", "nothing open"},
        {SessionID("a"), {}, {}, "Web", "the chat's row names its project"},
        {SessionID("b"), {}, {}, "API", "the first row of the chat counts"},
        {SessionID("a"), ProjectID("api"), {}, "API", "the loaded record wins over the row"},
        {SessionID("gone"), {}, ProjectID("web"), "Morvane", "an open chat without record or row"},
        {SessionID("a"), ProjectID("unknown"), {}, "Morvane", "a project without summary"},
        {{}, {}, ProjectID("web"), "Web", "an open project page"},
        {{}, {}, ProjectID("elsewhere"), "Morvane", "an open project without summary"},
    };
    for (const Case& c : cases) {
        // The summaries are passed by address, so the vector must live until windowTitle returns.
        TitleInputs in{c.session, c.recordProject, &summaries, c.openProject, name};
        EXPECT_EQ(windowTitle(in), c.title) << c.why;
    }
}

TEST(RootViewRulesTests, TheToastIsGreenWhenBenignAndSaysWhatAClickDoes) {
    // Compares colour channels instead of exact values, so the shades can change as long as green
    // and red stay dominant.
    EXPECT_NE(toastFill(true), toastFill(false));
    EXPECT_GT(toastFill(true).green, toastFill(true).red);
    EXPECT_GT(toastFill(false).red, toastFill(false).green);
    EXPECT_EQ(toastToolTip(true), "Click to open the responsible chat");
    EXPECT_EQ(toastToolTip(false), "Click to dismiss");
    EXPECT_EQ(toastClick(SessionID("c")).open, SessionID("c"));
    // Without a chat the click has nothing to open, which matches the "Click to dismiss" tip
    // above.
    EXPECT_EQ(toastClick(std::nullopt).open, std::nullopt);

    // A wait clears only the message it began with: a second error restarted the clock.
    EXPECT_TRUE(toastExpiryClears(std::string("first"), "first"));
    EXPECT_FALSE(toastExpiryClears(std::string("second"), "first"));
    // The message may already be gone when the wait ends; then there is nothing to clear.
    EXPECT_FALSE(toastExpiryClears(std::nullopt, "first"));
}

TEST(RootViewRulesTests, DeletingAControlProjectWarnsThatItsFilesGo) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("root-view-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".morvane" / "control" / "notes");
    std::filesystem::create_directories(home / "src" / "web");
    const char* previous = std::getenv("HOME");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards the
    // pointer only tells whether HOME was set at all.
    const std::string saved = previous ? previous : "";
    ::setenv("HOME", home.c_str(), 1);

    Project controlled;
    controlled.name = "notes";
    controlled.rootPath = (home / ".morvane" / "control" / "notes").string();
    // A copy that differs only in its path, so the path alone must account for the different
    // message.
    Project ordinary = controlled;
    ordinary.rootPath = (home / "src" / "web").string();
    const std::string_view warning = deleteProjectMessage(true);
    const std::string_view calm = deleteProjectMessage(false);
    EXPECT_NE(warning.find("its files are permanently deleted from disk"), std::string_view::npos);
    EXPECT_NE(calm.find("Your repository itself is not affected."), std::string_view::npos);
    EXPECT_EQ(deleteProjectMessage(std::optional<Project>(controlled)), warning);
    EXPECT_EQ(deleteProjectMessage(std::optional<Project>(ordinary)), calm);
    EXPECT_EQ(deleteProjectMessage(std::optional<Project>()), calm) << "while no project is set";

    // An unset HOME is not the same as an empty one, so it is removed again instead of being set
    // to "". The checks above are EXPECTs, which do not leave the test, so a failed one still
    // reaches this point.
    if (previous)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    std::filesystem::remove_all(home);

    EXPECT_EQ(deleteTitle("Web"), "Delete \u201CWeb\u201D?");
    // An empty name is put between the quotes as it is, with no substitute text.
    EXPECT_EQ(deleteTitle(""), "Delete \u201C\u201D?");
}

} // namespace
} // namespace morvane
