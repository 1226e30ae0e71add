// The agent CLI's own words when the vendor rejects its key, through the transcript: the row that
// offers to sign in, hidden once a later note says the sign-in completed, while an error that only
// names a line 401 stays a plain error.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <fstream>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "QtSupport/QtTestSupport.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/StatusRowViews.h"
#include "TranscriptScenarioSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

using namespace morvane::testing;

constexpr std::string_view signedIn = "Claude sign-in complete \u2014 retry your message to continue.";

// The texts of a run's events that the transcript reads as a rejected sign-in.
std::vector<std::string> authTexts(const std::vector<AgentEvent>& events) {
    std::vector<std::string> texts;
    for (const AgentEvent& e : events) {
        if (const auto* error = e.kind.payloadIf<kind::Error>();
            error && TranscriptDisplay::isAuthError(error->message))
            texts.push_back(error->message);
        if (const auto* finished = e.kind.payloadIf<kind::RunFinished>();
            finished && finished->finalText && TranscriptDisplay::isAuthError(*finished->finalText))
            texts.push_back(*finished->finalText);
    }
    return texts;
}

// The shown sign-in rows. (The row declares no meta-object, so `findChildren` cannot pick it out.)
std::vector<AuthErrorRow*> shownSignInRows(QWidget& window) {
    std::vector<AuthErrorRow*> rows;
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (auto* row = dynamic_cast<AuthErrorRow*>(widget); row && row->isVisibleTo(&window))
            rows.push_back(row);
    return rows;
}

// The engine's words for the CLI's recorded notice that the API refused the sign-in.
std::string recordedRetryMessage() {
    ClaudeStreamDecoder decoder;
    std::string line = transcriptFixture("cli-401-retry.jsonl");
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    for (const auto& decoded : decoder.decode(line))
        if (const auto* error = decoded.kind.payloadIf<kind::Error>()) return error->message;
    ADD_FAILURE() << "the recorded line decodes to no error";
    return {};
}

// The messages of the error events and failed runs that a list of rows still shows.
std::vector<std::string> errorTexts(const std::vector<TranscriptItem>& items) {
    std::vector<std::string> left;
    for (const TranscriptItem& item : items)
        if (const auto* event = item.as<TranscriptItem::Event>()) {
            const AgentEvent& e = *event->event;
            if (const auto* error = e.kind.payloadIf<kind::Error>()) left.push_back(error->message);
            if (const auto* finished = e.kind.payloadIf<kind::RunFinished>(); finished && finished->finalText)
                left.push_back(*finished->finalText);
        }
    return left;
}

AgentEvent after(const AgentEvent& last, std::uint64_t step, AgentEvent::Kind kind) {
    AgentEvent event = last;
    event.seq = last.seq + step;
    event.kind = std::move(kind);
    return event;
}

using TranscriptSignInScenario = TranscriptScenarioTest;

TEST_F(TranscriptSignInScenario, TheCLIsRejectedKeyOffersASignInUntilTheSignInCompletes) {
    standIn.script(StandInTurn::refusal({401, "authentication_error", "invalid x-api-key"}));
    // The CLI retries a rejected key ten times over minutes before it gives up; once says the same.
    processEnvironment.set("CLAUDE_CODE_MAX_RETRIES", "0");
    // Signed in as the application signs the CLI in: a token of the vendor's sign-in, no API key.
    std::ofstream(home / ".claude" / "settings.json") << "{}";
    processEnvironment.set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-scenario-expired");
    std::vector<AgentEvent> events = runTurn("Why does the parser test fail?");
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().kind.is<kind::RunFinished>());
    const auto requests = standIn.messageRequests();
    ASSERT_FALSE(requests.empty()) << "the CLI gave up before it asked the API:\n" << describeEvents(events);
    EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-ant-oat01-scenario-expired");
    const std::vector<std::string> rejected = authTexts(events);
    ASSERT_FALSE(rejected.empty()) << "no event of the run reads as a sign-in error:\n"
                                   << describeEvents(events);
    // What the recordings below hold: the run's last words, and each retry notice as the engine
    // words the CLI's own line.
    EXPECT_EQ(rejected.back(), transcriptFixture("cli-401-error.txt"));
    for (std::size_t i = 0; i + 1 < rejected.size(); ++i)
        EXPECT_EQ(rejected[i], recordedRetryMessage());

    // A plain error that happens to name a line 401, then the sign-in's completion note.
    events.push_back(after(events.back(), 1, kind::Error{AgentError{.message = "SyntaxError at line 401"}}));
    events.push_back(after(events.back(), 1, kind::Note{NoteEvent{.text = std::string(signedIn)}}));
    const std::vector<TranscriptItem> items = project(events);

    int logins = 0;
    TranscriptDrawContext context{{worktree.string(), repo.string(), false}};
    context.onLogin = [&] { ++logins; };
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        TranscriptScenarioWindow window;
        for (const TranscriptItem& item : items)
            if (QWidget* row = drawTranscriptItem(item, context, window.content())) window.add(row);
        window.show();
        saveViewPNG(window.window(),
                    std::string("TranscriptSignInScenario/before-") + (dark ? "dark" : "light"));
        const std::vector<AuthErrorRow*> rows = shownSignInRows(window.window());
        ASSERT_FALSE(rows.empty()) << "the CLI's error draws as the sign-in row";
        for (AuthErrorRow* row : rows) {
            EXPECT_EQ(row->loginButton()->text(), "Log in");
            EXPECT_TRUE(row->loginButton()->isVisibleTo(&window.window()));
            QTest::mouseClick(row->loginButton(), Qt::LeftButton);
        }
        const QStringList texts = everyText(window.window());
        EXPECT_TRUE(texts.contains("SyntaxError at line 401")) << "a line number is no sign-in error";
    }
    EXPECT_GT(logins, 0) << "the row's button starts the sign-in it was given";

    const std::vector<TranscriptItem> shown = TranscriptDisplay::hidingResolvedAuthArtifacts(items);
    EXPECT_EQ(errorTexts(shown), std::vector<std::string>{"SyntaxError at line 401"})
        << "the rejected key's traces went, the plain error stayed";

    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        TranscriptScenarioWindow window;
        for (const TranscriptItem& item : shown)
            if (QWidget* row = drawTranscriptItem(item, context, window.content())) window.add(row);
        window.show();
        saveViewPNG(window.window(),
                    std::string("TranscriptSignInScenario/after-") + (dark ? "dark" : "light"));
        EXPECT_TRUE(shownSignInRows(window.window()).empty());
        EXPECT_TRUE(everyText(window.window()).contains("SyntaxError at line 401"));
    }
}

// The same words from the recordings, without the CLI: each reads as a sign-in error, and a note of
// a completed sign-in hides them but neither a plain error nor what comes after the note.
TEST(TranscriptSignInRecording, TheCLIsRecordedRejectionIsASignInErrorUntilTheSignInCompletes) {
    const std::string retry = recordedRetryMessage();
    const std::string final = transcriptFixture("cli-401-error.txt");
    EXPECT_TRUE(TranscriptDisplay::isAuthError(retry)) << retry;
    EXPECT_TRUE(TranscriptDisplay::isAuthError(final)) << final;

    AgentEvent first{.sessionID = SessionID("chat"),
                     .seq = 1,
                     .at = Date(),
                     .kind = kind::UserText{TextChunk{"u1", "Hi"}}};
    std::vector<AgentEvent> events{first};
    events.push_back(after(events.back(), 1, kind::Error{AgentError{.recoverable = true, .message = retry}}));
    events.push_back(
        after(events.back(), 1,
              kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::errored, .finalText = final}}));
    events.push_back(after(events.back(), 1, kind::Error{AgentError{.message = "SyntaxError at line 401"}}));
    events.push_back(after(events.back(), 1, kind::Note{NoteEvent{.text = std::string(signedIn)}}));
    events.push_back(after(events.back(), 1, kind::Error{AgentError{.message = retry}}));
    const std::vector<TranscriptItem> items = TranscriptProjection::items(shareEvents(events));
    EXPECT_EQ(errorTexts(items), (std::vector<std::string>{retry, final, "SyntaxError at line 401", retry}));
    EXPECT_EQ(errorTexts(TranscriptDisplay::hidingResolvedAuthArtifacts(items)),
              (std::vector<std::string>{"SyntaxError at line 401", retry}))
        << "only the traces before the note go";
}

} // namespace
} // namespace morvane
