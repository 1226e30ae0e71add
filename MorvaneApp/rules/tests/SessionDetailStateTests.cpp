/*
 * Checks the rules behind the session detail view, from plain inputs to plain results. The first
 * tests read settings from an in-memory store. The middle ones derive values from a chat, its
 * events, its project or the pending approvals, mostly through tables of cases that include absent
 * and malformed input. The last two drive one `ViewState` through a sequence of handler calls,
 * where each step starts from what the earlier ones left, so their order matters. Small builders
 * above the tests make the chat, events and requests, with the same chat ID throughout.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "TranscriptTestItems.h"

// Inside the rules' namespace rather than using it, so that their names stay out of the sources
// compiled with this one.
namespace morvane::SessionDetail {
namespace {

using testing::eventAt;

// Sets only the ID, project and status. Model, effort and turn outcome keep their defaults, and
// tests that need them fill them in afterwards.
Session shownChat(SessionStatus status = SessionStatus::idle) {
    Session s;
    s.id = SessionID("chat-1");
    s.projectID = ProjectID("project-1");
    s.status = status;
    return s;
}

SharedAgentEvent shared(std::uint64_t seq, AgentEvent::Kind kind) {
    return std::make_shared<const AgentEvent>(eventAt(seq, std::move(kind)));
}

// An absent count and a count of 0 are different inputs: the context test expects the first to be
// passed over and the second to end the search.
AgentEvent::Kind usage(std::optional<std::int64_t> context) {
    Usage u;
    u.contextInputTokens = context;
    return kind::Usage{u};
}

// Gives three shapes of turn: no usage at all, usage without a context count, and usage with one.
// `context` has no effect when `withUsage` is false.
AgentEvent::Kind turnCompleted(std::optional<std::int64_t> context, bool withUsage = true) {
    TurnCompleted turn;
    if (withUsage) {
        // The optional usage must hold a value before the next line writes through it.
        turn.usage = Usage{};
        turn.usage->contextInputTokens = context;
    }
    return kind::TurnCompleted{turn};
}

TEST(SessionDetailSettings, ReadAsStoredWithWrongTypesAsTheirDefaultsLeftInPlace) {
    InMemorySettingsStore settings;
    // An empty store reads as the defaults, which the two checks below pin for the string
    // settings.
    EXPECT_EQ(storedSettings(settings), Settings{});
    EXPECT_EQ(Settings{}.submitKeyRaw, "modifierSends");
    EXPECT_EQ(Settings{}.statusVisibilityRaw, "everywhere");

    settings.set(showDebugLinesKey, true);
    settings.set(showLockEventsKey, false);
    settings.set(submitKeyKey, std::string("returnSends"));
    settings.set(statusVisibilityKey, std::string("homeOnly"));
    settings.set(chatIncidentOverrideKey, false);
    EXPECT_EQ(storedSettings(settings), (Settings{true, false, "returnSends", "homeOnly", false}));

    // Each key now holds a value of another type: text or a number for a switch, a switch or a
    // number for text. The read must fall back to the default, and not to the well-typed value the
    // key held a moment ago.
    settings.set(showDebugLinesKey, std::string("yes"));
    settings.set(showLockEventsKey, std::int64_t(0));
    settings.set(submitKeyKey, true);
    settings.set(statusVisibilityKey, 3.5);
    settings.set(chatIncidentOverrideKey, std::string("false"));
    EXPECT_EQ(storedSettings(settings), Settings{});
    EXPECT_EQ(settings.stringValue(showDebugLinesKey), "yes") << "a wrong value is never rewritten";
}

TEST(SessionDetailSettings, TheTranscriptRedrawsForItsFiltersAndRowSettingsOnly) {
    for (const char* key : {"morvane.showDebugLines", "morvane.showLockEvents", "morvane.summarizeToolCalls",
                            "morvane.toolSummaryScope"})
        EXPECT_TRUE(isTranscriptSetting(key)) << key;
    // The last key is a real one without its final "s", so matching by prefix would not pass.
    for (const char* key :
         {"morvane.composer.submitKey", "morvane.status.visibility", "morvane.showDebugLine"})
        EXPECT_FALSE(isTranscriptSetting(key)) << key;
}

TEST(SessionDetailDerived, StatusesThatCountAsBusyRestExpandedOrSettling) {
    struct Case {
        SessionStatus status;
        bool busy, restExpanded;
    };
    // Busy and expanded are independent: running is both, awaiting approval is only busy, awaiting
    // input is only expanded.
    for (const Case& c : std::vector<Case>{{SessionStatus::idle, false, false},
                                           {SessionStatus::provisioning, true, false},
                                           {SessionStatus::running, true, true},
                                           {SessionStatus::awaitingApproval, true, false},
                                           {SessionStatus::awaitingInput, false, true},
                                           {SessionStatus::finished, false, false}}) {
        const Session s = shownChat(c.status);
        EXPECT_EQ(isBusy(&s), c.busy) << rawValue(c.status);
        EXPECT_EQ(summaryShouldRestExpanded(&s), c.restExpanded) << rawValue(c.status);
    }
    // With no open chat both answers are false.
    EXPECT_FALSE(isBusy(static_cast<const Session*>(nullptr)));
    EXPECT_FALSE(summaryShouldRestExpanded(nullptr));

    // Settling needs three things at once: a chat awaiting input, a store that is summarising and
    // no known outcome for the last turn. Each check below takes one of them away.
    Session waiting = shownChat(SessionStatus::awaitingInput);
    EXPECT_TRUE(summarySettling(&waiting, true));
    EXPECT_FALSE(summarySettling(&waiting, false)) << "the store is not summarising";
    waiting.lastTurnDisposition = TurnDisposition::completed;
    EXPECT_FALSE(summarySettling(&waiting, true)) << "the turn's outcome is known";
    const Session running = shownChat(SessionStatus::running);
    EXPECT_FALSE(summarySettling(&running, true));
    EXPECT_FALSE(summarySettling(nullptr, true));
}

TEST(SessionDetailDerived, ModelAndEffortFallBackInOrderAndClampForTheModel) {
    Session s = shownChat();
    // The order is the chat's model, then the default, then a built-in one. With neither chat nor
    // default, the built-in one is what remains.
    EXPECT_EQ(effectiveModel(nullptr, std::nullopt), "claude-opus-5");
    EXPECT_EQ(effectiveModel(nullptr, std::string("claude-sonnet-5")), "claude-sonnet-5");
    EXPECT_EQ(effectiveModel(&s, std::string("claude-sonnet-5")), "claude-sonnet-5");
    // Only an absent model falls through to the default. An empty string is a value and is
    // returned as it stands.
    s.model = "";
    EXPECT_EQ(effectiveModel(&s, std::string("claude-sonnet-5")), "") << "an empty model counts as present";

    struct Case {
        std::optional<std::string> sessionEffort, defaultEffort;
        std::string model;
        bool control;
        std::string want;
    };
    // The chat's effort goes before the default, and the result is then fitted to the model. An
    // empty effort counts as present, so "low" is not used; no model offers it, and it becomes the
    // highest, "max". An orchestration outside Morvane Control becomes "xhigh" instead, even on a
    // model that has "max".
    for (const Case& c : std::vector<Case>{
             {std::nullopt, std::nullopt, "claude-opus-5", false, "high"},
             {std::nullopt, std::string("low"), "claude-opus-5", false, "low"},
             {std::string("medium"), std::string("low"), "claude-opus-5", false, "medium"},
             // Not offered by the model: its highest effort.
             {std::string("max"), std::nullopt, "gpt-5.5", false, "xhigh"},
             {std::string(""), std::string("low"), "claude-opus-5", false, "max"},
             // An orchestration stays one only under Morvane Control.
             {std::string("orchestra"), std::nullopt, "claude-opus-5", true, "orchestra"},
             {std::string("orchestra"), std::nullopt, "claude-opus-5", false, "xhigh"},
             {std::nullopt, std::string("ultracode"), "claude-opus-5", false, "xhigh"},
             {std::nullopt, std::string("ultracode"), "claude-opus-5", true, "ultracode"},
         }) {
        Session row = shownChat();
        row.effort = c.sessionEffort;
        EXPECT_EQ(effectiveEffort(&row, c.defaultEffort, c.model, c.control), c.want)
            << c.sessionEffort.value_or("-") << " / " << c.defaultEffort.value_or("-") << " on " << c.model;
    }
    // Without a chat the default effort is used directly.
    EXPECT_EQ(effectiveEffort(nullptr, std::string("low"), "claude-opus-5", false), "low");
}

TEST(SessionDetailDerived, TheNewestContextCountDecides) {
    using Events = std::vector<SharedAgentEvent>;
    struct Case {
        const char* what;
        Events events;
        std::optional<ContextWindowUsage> want;
    };
    // The newest event with a context count decides, even when that count is unusable. For 120000
    // followed by 0 the result is nothing, not 120000. An event that has no count does not decide,
    // so 64000 followed by a turn without usage still gives 64000.
    const std::vector<Case> cases{
        {"nothing reported", {shared(1, kind::Note{NoteEvent{.text = "hi"}})}, std::nullopt},
        {"the newest usage",
         {shared(1, usage(120000)), shared(2, usage(5000))},
         ContextWindowUsage{5000, 1000000}},
        {"newest reports 0", {shared(1, usage(120000)), shared(2, usage(0))}, std::nullopt},
        {"newest is negative", {shared(1, usage(120000)), shared(2, usage(-3))}, std::nullopt},
        {"a turn without usage is passed over",
         {shared(1, usage(64000)), shared(2, turnCompleted(std::nullopt, false))},
         ContextWindowUsage{64000, 1000000}},
        {"a usage without a context count is passed over",
         {shared(1, turnCompleted(42000)), shared(2, usage(std::nullopt))},
         ContextWindowUsage{42000, 1000000}},
        {"a turn's usage counts",
         {shared(1, usage(1)), shared(2, turnCompleted(9000))},
         ContextWindowUsage{9000, 1000000}},
        {"a missing event is skipped", {shared(1, usage(7)), nullptr}, ContextWindowUsage{7, 1000000}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contextUsage(c.events, "claude-opus-5"), c.want) << c.what;
    // The same kind of event with another model changes only the window, from 1000000 to 200000;
    // the count of 10 is passed on as reported.
    EXPECT_EQ(contextUsage(Events{shared(1, usage(10))}, "claude-3-haiku"), (ContextWindowUsage{10, 200000}))
        << "the window is the model's";
}

TEST(SessionDetailDerived, AResponseIsAFinishedTurnOrRun) {
    // A user's message and a missing event are not a response, and the null entry must be stepped
    // over without being read.
    std::vector<SharedAgentEvent> events{shared(1, kind::UserText{TextChunk{"u", "hi"}}), nullptr};
    EXPECT_FALSE(hasResponse(events));
    // The turn carries no usage, so having finished is enough. The run below counts by itself,
    // with no completed turn before it.
    events.push_back(shared(2, turnCompleted(std::nullopt, false)));
    EXPECT_TRUE(hasResponse(events));
    EXPECT_TRUE(hasResponse(std::vector<SharedAgentEvent>{shared(3, kind::RunFinished{RunFinished{}})}));
}

TEST(SessionDetailDerived, TheProjectDecidesControlSkerrowAndThePromoteTarget) {
    EXPECT_FALSE(isControlProject(std::nullopt)) << "a project the store no longer knows";
    ProjectSummary summary;
    EXPECT_FALSE(isControlProject(summary));
    summary.isMorvaneControlled = true;
    EXPECT_TRUE(isControlProject(summary));

    EXPECT_EQ(skerrowPromoteTarget(std::nullopt), "main");
    Project project;
    project.defaultBranch = "trunk";
    EXPECT_EQ(skerrowPromoteTarget(project), "trunk");

    EXPECT_FALSE(skerrowActive(std::nullopt, true));
    EXPECT_FALSE(skerrowActive(project, true)) << "no skerrow settings";
    // Having settings is not enough; `enabled` is set as well before the answer turns true. The
    // same project is then asked about outside Morvane Control, where it is false again.
    project.skerrow = ProjectSkerrow{};
    project.skerrow->enabled = true;
    EXPECT_TRUE(skerrowActive(project, true));
    EXPECT_FALSE(skerrowActive(project, false)) << "outside Morvane Control";
    // Everything that made the answer true above is left in place, so the sandbox with a container
    // per chat is what turns it false.
    project.sandbox = ProjectSandbox{};
    project.sandbox->enabled = true;
    project.sandbox->perSessionContainers = true;
    EXPECT_FALSE(skerrowActive(project, true)) << "a container per chat has no shared trunk";
}

TEST(SessionDetailDerived, RemoteTypingIsTheOpenChatsEntry) {
    std::map<SessionID, ComposerTypingState> typing;
    // Another chat's entry is present first, so a lookup that took whatever entry it found would
    // fail the null check below.
    typing[SessionID("other")] = ComposerTypingState{SessionID("other"), "phone", "", "hello", Date()};
    const Session s = shownChat();
    EXPECT_EQ(remoteTyping(&s, typing), nullptr);
    EXPECT_EQ(remoteTyping(nullptr, typing), nullptr);
    typing[s.id] = ComposerTypingState{s.id, "ipad", "", "draft", Date()};
    // Stops the test on null, since the checks after it read through the pointer.
    ASSERT_NE(remoteTyping(&s, typing), nullptr);
    EXPECT_EQ(remoteTyping(&s, typing)->text, "draft");
    EXPECT_EQ(remoteTyping(&s, typing)->deviceName, "") << "an empty name is kept as it came";
}

TEST(SessionDetailChatColumn, CentresAtMostTheMaximumInsideTheInset) {
    struct Case {
        int available;
        ChatColumn want;
    };
    // The width is the space less 28 on either side, at most 720 and at least 0. At 1200 that
    // leaves (1200 - 720) / 2 = 240 on the left; at 777 the half of 57 is cut to 28, and at 500
    // the width is 500 - 56 = 444. At 40 the width is 0 and centring would give 20, but the left
    // side still keeps its 28.
    for (const Case& c : std::vector<Case>{{1200, {240, 720, true}},
                                           {776, {28, 720, true}},
                                           {777, {28, 720, true}}, // the odd point stays on the right
                                           {500, {28, 444, true}},
                                           {40, {28, 0, true}},
                                           {0, {28, 0, true}}})
        EXPECT_EQ(chatColumn(c.available, contentMaxWidth, transcriptInset, false), c.want) << c.available;
    // Same numbers as the first case; only the settling flag differs, and it turns the animation
    // off.
    EXPECT_FALSE(chatColumn(1200, contentMaxWidth, transcriptInset, true).animates) << "settling";
}

ApprovalRequest approvalRequest(std::string id, std::string tool, JSONValue input) {
    ApprovalRequest r;
    r.id = ApprovalID(std::move(id));
    r.sessionID = SessionID("chat-1");
    r.toolName = std::move(tool);
    r.input = std::move(input);
    return r;
}

TEST(SessionDetailApprovalRegion, TheFirstRequestGetsTheBarItsInputCanFeed) {
    // No bar is shown only when nothing is pending.
    EXPECT_EQ(approvalRegion({}).bar, ApprovalRegion::Bar::none);

    const JSONValue questions = JSONValue::parse(
        R"({"questions":[{"question":"Which?","header":"Pick","multiSelect":false,"options":[{"label":"A"}]}]})");
    struct Case {
        const char* what;
        std::vector<ApprovalRequest> pending;
        ApprovalRegion::Bar bar;
        std::string id;
    };
    // The question bar needs the exact tool name and input that yields at least one question.
    // Anything else gets the approval bar, so a question that cannot be read can still be answered
    // there. Only the first request is looked at: "q5" has good questions but waits behind "a2".
    const std::vector<Case> cases{
        {"a command",
         {approvalRequest("a1", "Bash", JSONValue::parse(R"({"command":"ls"})"))},
         ApprovalRegion::Bar::approval,
         "a1"},
        {"a question",
         {approvalRequest("q1", "AskUserQuestion", questions)},
         ApprovalRegion::Bar::question,
         "q1"},
        {"unreadable questions",
         {approvalRequest("q2", "AskUserQuestion", JSONValue::parse(R"({"questions":"no"})"))},
         ApprovalRegion::Bar::approval,
         "q2"},
        {"no questions",
         {approvalRequest("q3", "AskUserQuestion", JSONValue::parse(R"({"questions":[]})"))},
         ApprovalRegion::Bar::approval,
         "q3"},
        {"another casing is another tool",
         {approvalRequest("q4", "askuserquestion", questions)},
         ApprovalRegion::Bar::approval,
         "q4"},
        {"only the first waits in the bar",
         {approvalRequest("a2", "Write", JSONValue::parse("{}")),
          approvalRequest("q5", "AskUserQuestion", questions)},
         ApprovalRegion::Bar::approval,
         "a2"},
    };
    for (const Case& c : cases) {
        const ApprovalRegion region = approvalRegion(c.pending);
        EXPECT_EQ(region.bar, c.bar) << c.what;
        // Must hold before the ID is read through it. The ID then shows that the bar belongs to
        // the first request in the list.
        ASSERT_NE(region.request, nullptr) << c.what;
        EXPECT_EQ(region.request->id.rawValue(), c.id) << c.what;
    }
    const std::vector<ApprovalRequest> asked{approvalRequest("q1", "AskUserQuestion", questions)};
    // The size is asserted first because the next line indexes the list.
    ASSERT_EQ(approvalRegion(asked).questions.size(), 1u);
    EXPECT_EQ(approvalRegion(asked).questions[0].question, "Which?");
}

TEST(SessionDetailHandlers, SummaryCardExpandsForTheChatItWasResetFor) {
    ViewState state(20);
    EXPECT_EQ(state.composerHeight, 20);
    EXPECT_TRUE(state.isScrolledToBottom && state.transcriptSettling);
    const SessionID a("a"), b("b");

    // Ties the state to chat `a`. Status changes for another chat are ignored until the state is
    // reset for that one.
    columnShown(state, a, false);
    EXPECT_TRUE(openStatusChanged(state, a, SessionStatus::running)) << "the first chat counts like the rest";
    EXPECT_TRUE(state.summaryExpanded);

    // The card was left expanded by the running status above, so this shows that a switch closes
    // it.
    openChatChanged(state, b, false);
    EXPECT_FALSE(state.summaryExpanded);
    struct Case {
        std::optional<SessionStatus> status;
        bool expands;
    };
    for (const Case& c : std::vector<Case>{{SessionStatus::provisioning, false},
                                           {SessionStatus::awaitingApproval, false},
                                           {SessionStatus::finished, false},
                                           {std::nullopt, false},
                                           {SessionStatus::awaitingInput, true}}) {
        // Closed again for each case, so that an expansion can only come from the status being
        // tried. The return value and the flag must agree.
        state.summaryExpanded = false;
        EXPECT_EQ(openStatusChanged(state, b, c.status), c.expands);
        EXPECT_EQ(state.summaryExpanded, c.expands);
    }
    state.summaryExpanded = false;
    // Running would expand the card, but the state now belongs to `b`.
    EXPECT_FALSE(openStatusChanged(state, a, SessionStatus::running)) << "a status of a chat not reset for";
    EXPECT_FALSE(state.summaryExpanded);

    openChatChanged(state, std::nullopt, false);
    EXPECT_TRUE(openStatusChanged(state, std::nullopt, SessionStatus::running))
        << "two absent chats are equal";
}

TEST(SessionDetailHandlers, OrchestraFlagsRunFreshTurnOverAndFreshAgainOnASwitch) {
    ViewState state(20);
    const SessionID a("a"), b("b");
    columnShown(state, a, false);
    // Busy with a plain effort starts nothing. The next call reports busy again with "orchestra"
    // and does start the turn, so the effort is looked at on each call.
    busyChanged(state, a, true, "high");
    EXPECT_FALSE(state.orchestraTurnStarted) << "not an orchestration";
    busyChanged(state, a, true, "orchestra");
    EXPECT_TRUE(state.orchestraTurnStarted);
    EXPECT_FALSE(state.orchestraTurnElapsed);
    busyChanged(state, a, false, "orchestra");
    EXPECT_TRUE(state.orchestraTurnElapsed);
    // A second busy spell leaves both flags set: elapsed is not taken back when work resumes in
    // the same chat.
    busyChanged(state, a, true, "orchestra");
    EXPECT_TRUE(state.orchestraTurnStarted && state.orchestraTurnElapsed) << "a turn over stays over";

    openChatChanged(state, b, false);
    EXPECT_FALSE(state.orchestraTurnStarted || state.orchestraTurnElapsed);
    // The flags are not remembered per chat. Chat `a` had a finished turn before the switch, yet
    // coming back finds both flags cleared and the glow tied to `a`.
    openChatChanged(state, a, false);
    EXPECT_EQ(state.orchestraGlowSession, a);
    EXPECT_FALSE(state.orchestraTurnStarted || state.orchestraTurnElapsed)
        << "back again: fresh, the glow shows";

    // Set by hand to make the glow's chat differ from the one reporting. The same call started a
    // turn earlier, so the mismatch is what stops it here.
    state.orchestraGlowSession = b;
    busyChanged(state, a, true, "orchestra");
    EXPECT_FALSE(state.orchestraTurnStarted) << "the flags belong to another chat";
}

} // namespace
} // namespace morvane::SessionDetail
