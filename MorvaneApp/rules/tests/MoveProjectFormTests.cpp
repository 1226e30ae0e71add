/*
 * Checks how the typed parent folder and the repository's path become the path the move would end
 * at, and the form's button rule and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/MoveProjectForm.h"

namespace morvane {
namespace {

TEST(MoveProjectForm, TheLandingIsTheExpandedParentAndTheRepositorysOwnFolderName) {
    struct Case {
        std::string typed, root, expected;
    };
    // The home folder is /home/me throughout. For /tmp// and /srv/app/ the trailing slashes are
    // ignored, so the last part is app and the join gives /tmp/app; a lone / stays the root and
    // gives /app, not //app.
    const std::vector<Case> cases{
        {"", "/Volumes/Data/app", ""},
        {"~/Work", "/Volumes/Data/app", "/home/me/Work/app"},
        {"~", "/srv/app", "/home/me/app"},
        {"~/", "/srv/app", "/home/me/app"},
        {"/tmp/", "/srv/app", "/tmp/app"},
        {"/tmp", "/srv/app", "/tmp/app"},
        {"/tmp//", "/srv/app/", "/tmp/app"},
        {"/", "/srv/app", "/app"},
        // Only a leading tilde that names the home folder is expanded.
        {"~other/x", "/srv/app", "~other/x/app"},
        {"/a/~/b", "/srv/app", "/a/~/b/app"},
        // Blanks are kept as typed: the store trims nothing either.
        {" ", "/srv/app", " /app"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MoveProjectForm::resolvedPath(c.typed, c.root, "/home/me"), c.expected) << c.typed;
    EXPECT_EQ(MoveProjectForm::expandedParent("~/Work", "/home/me"), "/home/me/Work")
        << "the store gets the parent, not the joined path";
    // The check looks for an empty string and not for blanks, in line with the row above that
    // keeps a typed blank.
    EXPECT_FALSE(MoveProjectForm::canMove(""));
    EXPECT_TRUE(MoveProjectForm::canMove(" "));
    EXPECT_EQ(
        MoveProjectForm::explanation("Web"),
        "Copies \u201cWeb\u201d into the chosen folder, repairs its git worktrees, updates Morvane, then "
        "removes the original. Any running chats are paused and become resumable. The move runs in "
        "the background \u2014 you can keep using Morvane; \u201cWeb\u201d is locked until it finishes.");
}

} // namespace
} // namespace morvane
