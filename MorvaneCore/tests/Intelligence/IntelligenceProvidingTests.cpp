/*
 * Checks the answers given when no model is at hand, and how a provider that overrides a few
 * methods keeps the inherited answers for the others. Each asynchronous call is run to its end on
 * a loop of its own, and the result is compared either with a literal or with what the heuristic
 * function returns when called directly. The tests share one constant chat reference and nothing
 * that changes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// The loop is new for each call, and run() returns once it has no work left. The coroutine has
// finished by then, so get() finds the future ready. An exception thrown inside the operation is
// carried by the future and rethrown by get(), which fails the calling test.
template <class T> T awaitAnswer(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

const AFMSessionRef chatRef{SessionID("S-1"), "Fix the login form"};

TEST(HeuristicIntelligence, GivesNoTitleSoTheCallerUsesTheHeuristicOne) {
    const HeuristicIntelligence provider;
    EXPECT_EQ(awaitAnswer(provider.sessionName("fix the login form in the settings page", chatRef)),
              std::nullopt);
    EXPECT_EQ(awaitAnswer(provider.sessionName("", std::nullopt)), std::nullopt);
    // This is the overload that also takes a context. It gives no title either, so more material
    // does not change the answer.
    EXPECT_EQ(awaitAnswer(provider.sessionName("fix the login form", "the agent rewrote the form", chatRef)),
              std::nullopt);
}

TEST(HeuristicIntelligence, KeywordsAreTheHeuristicOnesAndAtMostTwelve) {
    const HeuristicIntelligence provider;
    // The title supplies seven words and the digest the rest, once its lead-in "The user asked:"
    // has dropped out. Seven plus hotel, india, juliet, kilo and lima makes twelve, so "lima" is
    // the last one kept and mike, november and oscar fall past the limit.
    const std::string title = "alpha bravo charlie delta echo foxtrot golf";
    const std::string digest = "The user asked: hotel india juliet kilo lima mike november oscar";
    const auto got = awaitAnswer(provider.sessionKeywords(title, digest, chatRef));
    EXPECT_EQ(got, HeuristicSummary::keywords(title, digest, 12));
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.back(), "lima");
    // Keywords come out in lower case, and both "the" and "CI" are left out.
    EXPECT_EQ(awaitAnswer(provider.sessionKeywords("Fix the CI build", "", std::nullopt)),
              (std::vector<std::string>{"fix", "build"}));
}

TEST(HeuristicIntelligence, SummarizesWithTheHeuristicStatusSummary) {
    const HeuristicIntelligence provider;
    Session session;
    session.status = SessionStatus::running;
    const std::vector<AgentEvent> events = {
        AgentEvent{SessionID("S-1"), 1, Date::fromReferenceSeconds(0), BackendID::claudeCode, std::nullopt,
                   kind::UserText{TextChunk{"u", "hello"}}},
    };
    EXPECT_EQ(awaitAnswer(provider.summarize(session, events, chatRef)),
              HeuristicSummary::text(session, events));
    // With no events the text is the new-chat line, even though the session's status is running.
    EXPECT_EQ(awaitAnswer(provider.summarize(session, {}, std::nullopt)),
              "**New chat** \u2014 send a message to get started.");
}

TEST(HeuristicIntelligence, ClassifiesTurnsAndShowsShellCommandsAsTheyAre) {
    const HeuristicIntelligence provider;
    // The closing offer has no question mark, so the wording alone must mark the turn as waiting
    // for the user. Empty text, two checks below, counts as completed.
    EXPECT_EQ(awaitAnswer(provider.classifyTurn("Done. Want me to also update the docs", chatRef)),
              TurnDisposition::awaitingInput);
    EXPECT_EQ(awaitAnswer(provider.classifyTurn("All tests pass.", chatRef)), TurnDisposition::completed);
    EXPECT_EQ(awaitAnswer(provider.classifyTurn("", std::nullopt)), TurnDisposition::completed);
    // A code span, which shows the command exactly: blanks at both ends are kept by one more
    // space each side, which the span takes off again.
    EXPECT_EQ(awaitAnswer(provider.summarizeBashCommand("  git  status\t-s ", chatRef)),
              "`   git  status\t-s  `");
    // No blank at either end means no padding. Inside the code span the asterisks stay literal and
    // are not read as emphasis.
    EXPECT_EQ(awaitAnswer(provider.summarizeBashCommand("rm -f *.o build/*.tmp", chatRef)),
              "`rm -f *.o build/*.tmp`");
}

TEST(HeuristicIntelligence, TriagesToDosByTheKeywordRanking) {
    const HeuristicIntelligence provider;
    // The most urgent entry stands second in the input, so a ranking that merely kept the input
    // order would fail the check on the first result.
    const std::vector<TriageInput> inputs{{TodoID("a"), "tweak the colours"},
                                          {TodoID("b"), "production outage: data loss on save"},
                                          {TodoID("c"), "fix the crash when the login fails"}};
    const std::vector<TriageItem> ranked =
        awaitAnswer(provider.triageTodos(inputs, "project-1", std::nullopt));
    EXPECT_EQ(ranked, HeuristicTriage::triage(inputs));
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].id, TodoID("b"));
    EXPECT_TRUE(awaitAnswer(provider.triageTodos({}, "", std::nullopt)).empty());
}

TEST(HeuristicIntelligence, LeavesEveryHostCommandReasonUnchecked) {
    const HeuristicIntelligence provider;
    // The sentence is spelled out here, so a change to its wording shows up as a failure. The last
    // test in this group of providers compares with HostExecReasonAudit::notChecked() instead.
    const HostExecReasonAudit unchecked{HostExecReasonAudit::Trust::notChecked,
                                        "No on-device model was available to verify this reason."};
    // A plausible reason, a contradicting one, blanks and a megabyte: no model, no verdict.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xcodebuild -scheme App build", "Builds the app with the host toolchain"},
        {"rm -rf ~", "Just lists the files"},
        {"", ""},
        {"  \n", "\t"},
        {std::string(1 << 20, 'x'), std::string(1 << 20, 'y')},
    };
    for (const auto& [command, reason] : cases) {
        // The message shows at most 40 characters of the command, because one of the cases is a
        // megabyte long.
        EXPECT_EQ(awaitAnswer(provider.auditHostExecReason(command, reason, chatRef)), unchecked)
            << command.substr(0, 40);
        EXPECT_EQ(awaitAnswer(provider.auditHostExecReason(command, reason, std::nullopt)), unchecked);
    }
}

// A provider that does only naming better still answers everything else from the defaults,
// and sees the chat it works for.
class NamingProvider final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    // The holder is shared with the test, which reads it after the call. The using-declaration
    // above is needed because overriding one sessionName overload would otherwise hide the base's
    // other overloads from calls made through this class.
    explicit NamingProvider(std::shared_ptr<std::optional<AFMSessionRef>> seen) : seen_(std::move(seen)) {}
    asio::awaitable<std::optional<std::string>>
    sessionName(std::string firstMessage, std::optional<AFMSessionRef> session) const override {
        *seen_ = session;
        co_return "Named: " + firstMessage;
    }
    asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                           std::optional<AFMSessionRef>) const override {
        co_return "summary";
    }

private:
    std::shared_ptr<std::optional<AFMSessionRef>> seen_;
};

TEST(IntelligenceProviding, AnOverrideKeepsTheOtherDefaults) {
    auto seen = std::make_shared<std::optional<AFMSessionRef>>();
    // Held as a pointer to the base, so the calls below go through virtual dispatch, the way a
    // caller that knows just the interface would make them.
    const std::shared_ptr<IntelligenceProviding> provider = std::make_shared<NamingProvider>(seen);
    EXPECT_EQ(awaitAnswer(provider->sessionName("parser", chatRef)), "Named: parser");
    EXPECT_EQ(*seen, chatRef);
    // The overload with a context is not overridden, so it still gives the inherited empty answer,
    // although the two-argument one now names the chat.
    EXPECT_EQ(awaitAnswer(provider->sessionName("parser", "context", chatRef)), std::nullopt);
    EXPECT_EQ(awaitAnswer(provider->sessionKeywords("Rewrite the parser", "", chatRef)),
              (std::vector<std::string>{"rewrite", "parser"}));
    EXPECT_EQ(awaitAnswer(provider->auditHostExecReason("make", "Builds on the host", chatRef)),
              HostExecReasonAudit::notChecked());
}

} // namespace
} // namespace morvane
