/*
 * Turns shell command lines into a display model and checks its purpose, risk banner, chips, step
 * rows and working directory. modelOf summarizes the command first and passes that summary to the
 * model builder together with the optional roots. A single plain invocation fills the chip view,
 * while several invocations or a control head fill the step list instead. purposeRuns and stepRow
 * are also called directly, since they work on a finished purpose string and on one invocation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/HostCommandBreakdownRules.h"

namespace morvane {
namespace {

namespace HB = HostBreakdown;
using HB::Tone;

// A command without a summary fails the expectation but does not stop the test: value_or then
// supplies an empty summary, so the model is built without reading an empty optional.
HB::Model modelOf(std::string_view command, bool showPurpose = true, std::optional<std::string> project = {},
                  std::optional<std::string> worktree = {}) {
    const auto summary = HostCommandSummary::summary(command);
    EXPECT_TRUE(summary.has_value()) << command;
    return HB::model(summary.value_or(HostCommandSummary::Summary{}), showPurpose, project, worktree);
}

TEST(HostCommandBreakdownRules, PurposeAndRiskShowOnlyWithThePurposeRow) {
    const auto shown = modelOf("sudo rm -rf build");
    EXPECT_EQ(shown.purpose, "Delete build on the host");
    EXPECT_EQ(shown.risk,
              (HB::RiskBanner{"lock.shield", "Runs with elevated privileges (sudo)."})); // elevated wins
    EXPECT_EQ(modelOf("rm x").risk, (HB::RiskBanner{"trash", "Deletes files on the host."}));
    EXPECT_EQ(modelOf("ls").risk, std::nullopt);

    const auto hidden = modelOf("sudo rm -rf build", false);
    EXPECT_EQ(hidden.purpose, std::nullopt);
    EXPECT_EQ(hidden.risk, std::nullopt);
}

TEST(HostCommandBreakdownRules, OneInvocationShowsItsChipsAndDetailRows) {
    // The assignment after sudo is neither a chip nor the program. It becomes the first detail
    // row, ahead of the options and the arguments, and the two arguments share one line, "build
    // dist".
    const auto m = modelOf("sudo FOO=1 rm -rf -v build dist");
    ASSERT_TRUE(m.invocation.has_value());
    EXPECT_TRUE(m.steps.empty());
    EXPECT_EQ(m.invocation->chips, (std::vector<HB::Chip>{{"sudo", Tone::danger, true},
                                                          {"rm", Tone::accent, true},
                                                          {"deletes", Tone::danger, false}}));
    EXPECT_EQ(m.invocation->details, (std::vector<HB::DetailRow>{{"leaf", {"FOO=1"}},
                                                                 {"slider.horizontal.3", {"-rf", "-v"}},
                                                                 {"chevron.right", {"build dist"}}}));

    const auto bare = modelOf("swift build");
    ASSERT_TRUE(bare.invocation.has_value());
    EXPECT_EQ(bare.invocation->chips,
              (std::vector<HB::Chip>{{"swift", Tone::accent, true}, {"build", Tone::accent, false}}));
    EXPECT_TRUE(bare.invocation->details.empty());

    // Equal lines are all kept.
    EXPECT_EQ(modelOf("make -v -v").invocation->details,
              (std::vector<HB::DetailRow>{{"slider.horizontal.3", {"-v", "-v"}}}));
}

TEST(HostCommandBreakdownRules, StepRowsPickTheirIconAndToneInOrder) {
    // Five rows come from two control heads and three programs; do, done, then and fi add none.
    // The icon order differs from the risk banner: "sudo rm" shows the trash here because deletion
    // is tested before elevation, and "sudo ls" gets the lock.
    const auto m = modelOf("for f in a b; do sudo rm -f $f; sudo ls; done; if true; then make; fi");
    ASSERT_FALSE(m.invocation.has_value());
    ASSERT_EQ(m.steps.size(), 5u);
    EXPECT_EQ(m.steps[0], (HB::StepRow{0, "repeat", Tone::accent, "for f in a b", ""}));
    EXPECT_EQ(m.steps[1], (HB::StepRow{1, "trash", Tone::danger, "rm", "-f $f"}));
    EXPECT_EQ(m.steps[2], (HB::StepRow{2, "lock.shield", Tone::danger, "ls", ""}));
    EXPECT_EQ(m.steps[3].symbol, "arrow.triangle.branch");
    EXPECT_EQ(m.steps[4], (HB::StepRow{4, "terminal", Tone::accent, "make", ""}));

    // A lone control head is a step row, not the chip view.
    const auto loop = modelOf("while true");
    EXPECT_FALSE(loop.invocation.has_value());
    ASSERT_EQ(loop.steps.size(), 1u);
    EXPECT_EQ(loop.steps[0].symbol, "repeat");
    EXPECT_EQ(loop.steps[0].headline, "while true");

    // The tail regroups the words instead of keeping their typed order: assignments, then options
    // with their values, then what is left. So x, typed before -w y, ends up last.
    EXPECT_EQ(HB::stepRow(HostCommandSummary::summary("A=1 npm run x -w y")->invocations[0]).tail,
              "A=1 -w y x");
}

TEST(HostCommandBreakdownRules, ListsAtMostSevenStepsAndCountsTheRest) {
    // Builds a pipeline of n distinct programs, so line(3) is "p0 | p1 | p2".
    auto line = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? " | " : "") + std::string("p") + std::to_string(i);
        return s;
    };
    struct Case {
        int invocations;
        std::size_t rows;
        std::optional<std::string> more;
    };
    // The cap is seven rows and the label counts the remainder: 20 invocations leave 20 - 7 = 13.
    // Exactly seven needs no label, and a remainder of one takes the singular "step".
    for (const Case& c : std::vector<Case>{{2, 2, std::nullopt},
                                           {7, 7, std::nullopt},
                                           {8, 7, "+1 more step"},
                                           {10, 7, "+3 more steps"},
                                           {20, 7, "+13 more steps"}}) {
        const auto m = modelOf(line(c.invocations));
        EXPECT_EQ(m.steps.size(), c.rows) << c.invocations;
        EXPECT_EQ(m.moreSteps, c.more) << c.invocations;
    }
    // A lone cd still has a summary, which modelOf expects, but contributes no invocation, so both
    // views stay empty.
    const auto none = modelOf("cd /tmp");
    EXPECT_TRUE(none.steps.empty());
    EXPECT_FALSE(none.invocation.has_value());
    EXPECT_EQ(none.moreSteps, std::nullopt);
}

TEST(HostCommandBreakdownRules, WorkingDirectoryIsShortenedAgainstTheRoots) {
    EXPECT_EQ(modelOf("cd /srv/data && ls").workingDirectory, "in /srv/data");
    // The directory lies under the worktree root /home/me/wt, so the path is cut to the root's
    // last component plus the rest: wt/src. Without roots, as above, it stays absolute.
    EXPECT_EQ(modelOf("cd /home/me/wt/src && ls", true, "/home/me/project", "/home/me/wt").workingDirectory,
              "in wt/src");
    EXPECT_EQ(modelOf("ls").workingDirectory, std::nullopt);
}

TEST(HostCommandBreakdownRules, PurposeRunsSeparateCodeSpans) {
    using Runs = std::vector<HB::PurposeRun>;
    EXPECT_EQ(HB::purposeRuns("Run the `test` npm script"),
              (Runs{{"Run the ", false}, {"test", true}, {" npm script", false}}));
    EXPECT_EQ(HB::purposeRuns("Run the make targets `a`, `b`"),
              (Runs{{"Run the make targets ", false}, {"a", true}, {", ", false}, {"b", true}}));
    // A backtick with no partner stays in the text as an ordinary character.
    EXPECT_EQ(HB::purposeRuns("Delete `x on the host"), (Runs{{"Delete `x on the host", false}}));
    EXPECT_EQ(HB::purposeRuns(""), Runs{});
}

} // namespace
} // namespace morvane
