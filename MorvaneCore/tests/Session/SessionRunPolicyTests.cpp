/*
 * Calls the session run policy with plain values and compares what it returns, so no session, disk
 * or container is needed to check a rule. The tests cover what an event asks to be saved, the
 * number an unrecorded event gets, when a queued turn starts, and whether a chat is sandboxed, may
 * use the host or must be refused. Four of them are tables whose rows stand for one situation
 * each, run through a single loop, so a new case is usually a new row. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Session/SessionRunPolicy.h"

namespace morvane {
namespace {

using RunOutcome = RunFinished::Outcome;

// The record is saved at every step a restart must not lose, and the transcript is flushed
// before the record that points past it (an approval, a turn's end) is saved.
TEST(SessionRunPolicy, WhatEachEventAsksOfTheDisk) {
    struct Row {
        AgentEvent::Kind kind;
        bool save;
        bool flush;
    };
    // Three patterns occur: save and flush, save alone, and neither. No row flushes without
    // saving, because the flush exists to put the transcript on disk ahead of a session record
    // that refers to it. The end of a run gets its kind from runFinishedKind, as that kind depends
    // on the outcome.
    const Row rows[] = {
        {kind::ApprovalRequested{}, true, true},
        {kind::ApprovalResolved{}, true, true},
        {kind::TurnCompleted{}, true, true},
        {SessionRunPolicy::runFinishedKind(RunOutcome::completed), true, true},
        {kind::SessionStarted{}, true, false}, // the backend's session identifier
        {kind::Error{}, true, false},
        {kind::AssistantText{}, false, false}, // streaming text is written, never waited for
        {kind::Note{}, false, false},
        {kind::UserText{}, false, false},
    };
    for (const auto& row : rows) {
        const SessionRunPolicy::Persistence persistence = SessionRunPolicy::persistenceFor(row.kind);
        // The tag is printed with a failure because the loop sets no trace, and without it the
        // failing row could not be told from the others.
        EXPECT_EQ(persistence.saveSession, row.save) << row.kind.tag();
        EXPECT_EQ(persistence.flushTranscript, row.flush) << row.kind.tag();
    }
}

TEST(SessionRunPolicy, AnUnrecordedEventNeverTakesARecordedNumber) {
    // The result is the second number when it has moved past the first, and 0 when both are equal.
    // With 4 and 5 the event takes 5; with 4 and 4 it gets 0, which means "no number" and not a
    // position in the transcript.
    EXPECT_EQ(SessionRunPolicy::unrecordedSeq(4, 5), 5u) << "the number the failed record used up";
    EXPECT_EQ(SessionRunPolicy::unrecordedSeq(4, 4), 0u) << "no number used: none given";
    EXPECT_EQ(SessionRunPolicy::unrecordedSeq(0, 0), 0u);
}

TEST(SessionRunPolicy, WhatTheEndOfAConversationalRunMeansForTheQueue) {
    struct Row {
        bool queueEmpty;
        SessionStatus status;
        bool shutDown;
        bool startsNext;
    };
    // The first row is the case that starts a turn, and each later row changes one input of it. A
    // turn starts when the queue holds something, the status is awaitingInput or running, and the
    // session is not shut down; the last four rows each break one of these conditions.
    const Row rows[] = {
        {false, SessionStatus::awaitingInput, false, true},
        {false, SessionStatus::running, false, true},
        {true, SessionStatus::awaitingInput, false, false},
        {false, SessionStatus::error, false, false},    // a failed turn: kept for the next one
        {false, SessionStatus::finished, false, false}, // ended: the input stays queued
        {false, SessionStatus::awaitingInput, true, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SessionRunPolicy::startsQueuedTurn(row.queueEmpty, row.status, row.shutDown),
                  row.startsNext)
            << static_cast<int>(row.status) << " empty " << row.queueEmpty << " shut down " << row.shutDown;

    // Of the three statuses tried, running alone goes back to awaitingInput. One that already
    // waits has nothing to change, and a finished one must not be reopened.
    EXPECT_TRUE(SessionRunPolicy::returnsToAwaitingInput(SessionStatus::running));
    EXPECT_FALSE(SessionRunPolicy::returnsToAwaitingInput(SessionStatus::awaitingInput));
    EXPECT_FALSE(SessionRunPolicy::returnsToAwaitingInput(SessionStatus::finished));

    // Cancelling the queue of a chat between turns lets it wait for input; never one whose turn
    // is under way, nor one that has ended.
    EXPECT_EQ(SessionRunPolicy::statusAfterQueueChange(SessionStatus::running, true, false),
              SessionStatus::awaitingInput);
    // The arguments after the status are whether the queue is now empty and whether a turn is
    // under way. Here the queue is empty but the turn still runs, so the status stays.
    EXPECT_EQ(SessionRunPolicy::statusAfterQueueChange(SessionStatus::running, true, true),
              SessionStatus::running);
    // Input is still queued, so the chat keeps its running status even between turns.
    EXPECT_EQ(SessionRunPolicy::statusAfterQueueChange(SessionStatus::running, false, false),
              SessionStatus::running);
    EXPECT_EQ(SessionRunPolicy::statusAfterQueueChange(SessionStatus::finished, true, false),
              SessionStatus::finished);
}

TEST(SessionRunPolicy, SandboxAndHostExecutionGrants) {
    // Passing nullopt gives a project that exists but has no sandbox settings. That differs from
    // having no project, and the table below needs both cases.
    auto projectWith = [](std::optional<ProjectSandbox> sandbox) {
        Project project;
        project.sandbox = std::move(sandbox);
        return std::optional<Project>(std::move(project));
    };
    auto sandbox = [](bool enabled, bool allowHostExec) {
        ProjectSandbox settings;
        settings.enabled = enabled;
        settings.allowHostExec = allowHostExec;
        return std::optional<ProjectSandbox>(settings);
    };
    struct Row {
        const char* name;
        bool serviceOn;
        bool controlProject;
        std::optional<Project> project;
        bool sandboxed;
        bool hostExec;
    };
    // The rows fit this rule: a chat is sandboxed when the service is on, it has a project, and
    // that project is either the control one or has its sandbox enabled. Host execution needs a
    // sandboxed chat as well. A control project without settings is granted it, while explicit
    // settings decide by allowHostExec, so (false, false) on a control project gives sandboxed but
    // no host.
    const Row rows[] = {
        {"no project", true, false, std::nullopt, false, false},
        {"service off", false, true, projectWith(sandbox(true, true)), false, false},
        {"control, no settings", true, true, projectWith(std::nullopt), true, true},
        {"control, host forbidden", true, true, projectWith(sandbox(false, false)), true, false},
        {"ordinary, no settings", true, false, projectWith(std::nullopt), false, false},
        {"ordinary, sandbox off allows host", true, false, projectWith(sandbox(false, true)), false, false},
        {"ordinary, sandbox on allows host", true, false, projectWith(sandbox(true, true)), true, true},
        {"ordinary, sandbox on forbids host", true, false, projectWith(sandbox(true, false)), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SessionRunPolicy::isSandboxed(row.serviceOn, row.controlProject, row.project),
                  row.sandboxed);
        EXPECT_EQ(SessionRunPolicy::hostExecGranted(row.serviceOn, row.controlProject, row.project),
                  row.hostExec);
    }
}

// A sandboxed chat on the default image runs when the image carries its agent's tool (Claude
// Code's and Codex's); another agent's chat there is refused before anything starts. An image the
// project names is the user's, and an agent that never runs in containers is no sandboxed chat.
TEST(SessionRunPolicy, ASandboxedChatOnTheDefaultImageRunsOnlyTheAgentsItCarries) {
    auto projectWith = [](bool enabled, std::optional<std::string> image) {
        Project project;
        ProjectSandbox sandbox;
        sandbox.enabled = enabled;
        sandbox.image = std::move(image);
        project.sandbox = sandbox;
        return std::optional<Project>(std::move(project));
    };
    // Both messages are compared whole, so a change of wording in the policy has to be made here
    // too. They differ in the way out they offer: a control project is sandboxed even with its own
    // switch off, so its text points to the container service setting instead of the project's.
    const std::string ordinary =
        "This chat would run in a sandbox container, and the default container image has no command-line "
        "tool for this agent in it, only Claude Code's and Codex's. Turn off \u201cRun sessions in a sandbox "
        "container\u201d in the project's settings, or set an image there with the agent's command-line "
        "tool, then try again.";
    const std::string control =
        "This chat runs in a sandbox container, and the default container image has no command-line tool "
        "for this agent in it, only Claude Code's and Codex's. Set an image with the agent's command-line "
        "tool in the project's settings, or turn off \u201cEnable container service\u201d in Settings "
        "\u203a Sandbox, then try again.";
    struct Row {
        const char* name;
        bool serviceOn;
        bool controlProject;
        std::optional<Project> project;
        BackendID backend;
        // Holds nullopt when the chat may run, and otherwise the exact text of the refusal.
        std::optional<std::string> reason;
    };
    // A refusal needs a sandboxed chat, the default image and an agent the image lacks, all
    // together. An image of " " counts as none, so that row gets the same refusal as nullopt,
    // while a named image is accepted without asking what it contains.
    const Row rows[] = {
        {"service off", false, false, projectWith(true, std::nullopt), BackendID::claudeCode, std::nullopt},
        {"sandbox off", true, false, projectWith(false, std::nullopt), BackendID::claudeCode, std::nullopt},
        {"no project", true, false, std::nullopt, BackendID::claudeCode, std::nullopt},
        {"sandboxed, default image", true, false, projectWith(true, std::nullopt), BackendID::claudeCode,
         std::nullopt},
        {"sandboxed, default image, Codex", true, false, projectWith(true, std::nullopt), BackendID::codex,
         std::nullopt},
        {"sandboxed, default image, Codex exec", true, false, projectWith(true, std::nullopt),
         BackendID::codexExec, std::nullopt},
        {"sandboxed, default image, an agent it lacks", true, false, projectWith(true, std::nullopt),
         BackendID::grok, ordinary},
        {"sandboxed, blank image is the default", true, false, projectWith(true, " "), BackendID::grok,
         ordinary},
        {"sandboxed, the user's image", true, false, projectWith(true, "registry.example/me/agent:1"),
         BackendID::grok, std::nullopt},
        {"an agent that never runs in containers", true, false, projectWith(true, std::nullopt),
         BackendID::opencode, std::nullopt},
        {"control, default image", true, true, projectWith(false, std::nullopt), BackendID::claudeCode,
         std::nullopt},
        {"control, default image, an agent it lacks", true, true, projectWith(false, std::nullopt),
         BackendID::grok, control},
        {"control, the user's image", true, true, projectWith(false, "registry.example/me/agent:1"),
         BackendID::grok, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SessionRunPolicy::sandboxCannotRunReason(row.serviceOn, row.controlProject, row.project,
                                                           row.backend),
                  row.reason);
    }
}

} // namespace
} // namespace morvane
