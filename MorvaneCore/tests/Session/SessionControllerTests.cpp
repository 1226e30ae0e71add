/*
 * Tests SessionController from its first prompt to shutdown, with a scripted backend in place of
 * an agent and a metadata store that records calls. A test sets fixture fields, builds a
 * controller with make, feeds events through the backend's numbered runs, then compares the
 * snapshot, the history, the transcript file and the store's calls. Everything runs on one
 * io_context that advances only inside run and settle, so events that were fed must be ingested
 * through settle or join before a test looks at their effect. One settable clock supplies both
 * event times and the controller's notion of now.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "../Process/ProcessTestSupport.h"
#include "../Store/MetadataStoreStub.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "ScriptedBackend.h"
#include "Support/ScopedHome.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::runBounded;
using testing::ScriptedBackend;
using testing::TempDir;

Date dateAt(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

// Records what the controller asks of the metadata store; a failing store raises on every call.
class RecordingMetadataStore final : public testing::MetadataStoreStub {
public:
    // A failing store throws from record, so a session lands in the saved list only when the save
    // succeeded.
    void saveSession(const Session& session) override {
        record("saveSession");
        saved.push_back(session);
    }
    void saveApproval(const ApprovalRequest&) override { record("saveApproval"); }
    void resolveApproval(const ApprovalResolved&) override { record("resolveApproval"); }

    // Hands over the calls and leaves the list empty, so a test can discard the setup's calls and
    // then see just those of the next step.
    std::vector<std::string> takeCalls() {
        std::lock_guard guard(mutex);
        return std::exchange(calls, {});
    }

    bool failing = false;
    std::vector<Session> saved;

private:
    // The call is noted before the failure is raised, so failed attempts are listed too.
    void record(std::string call) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
        if (failing) throw std::runtime_error("disk full");
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Fixed ids for queued messages and attachments; n must be 0, 1 or 2, as the index is not checked.
constexpr const char* queuedID(int n) {
    constexpr const char* ids[] = {"00000000-0000-4000-8000-000000000001",
                                   "00000000-0000-4000-8000-000000000002",
                                   "00000000-0000-4000-8000-000000000003"};
    return ids[n];
}

class SessionControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.id = SessionID("chat-1");
        session.projectID = ProjectID("project-1");
        session.title = "Chat";
        session.worktreePath = "/work/tree";
        session.createdAt = session.updatedAt = dateAt(1000);
        // Kept so that tests can read the file back independently of the controller's own history.
        transcriptURL = transcriptLocation(dir.path / "sessions", session.id);
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = "/work/tree";
        header.createdAt = dateAt(1000);
        transcript = std::make_shared<TranscriptWriter>(transcriptURL, header);
    }

    // Builds a controller from the fixture as it stands now, so changes to session, project or
    // backend belong before this call. The clock is the exception: it is read through the fixture
    // each time, so later changes do take effect. The same spawner is offered for both the
    // orchestra and the blocking role, which leaves the choice of what reaches the backend to the
    // controller.
    std::shared_ptr<SessionController> make(bool conversational = true, std::vector<AgentEvent> history = {},
                                            std::vector<SharedAgentEvent> sharedHistory = {}) {
        SessionController::Arguments arguments{.session = session,
                                               .backend = backend,
                                               .transcript = transcript,
                                               .worktreeManager = nullptr,
                                               .project = project,
                                               .worktree = std::nullopt,
                                               .metadataStore = store,
                                               .conversational = conversational,
                                               .orchestraSubagentSpawner = spawner,
                                               .blockingSubagentSpawner = spawner,
                                               .orchestraSuperviseHandler = supervise,
                                               .orchestraReplyToWorkerHandler = {},
                                               .orchestraAskSupervisorHandler = {},
                                               .meshMessagingHandlers = std::nullopt,
                                               .monitorEventSink = {},
                                               .claudeCredentialBroker = nullptr,
                                               .initialHistory = std::move(history),
                                               .sharedHistory = std::move(sharedHistory),
                                               .now = [this] { return dateAt(clock); }};
        return SessionController::create(io.get_executor(), io.get_executor(), settings,
                                         std::move(arguments));
    }

    template <class T> T run(asio::awaitable<T> work) {
        return runBounded(io, std::move(work), std::chrono::seconds(10));
    }
    // Needed beside the template because work without a result has no value to return; overload
    // resolution prefers this plain function for awaitable<void>.
    void run(asio::awaitable<void> work) { runBounded(io, std::move(work), std::chrono::seconds(10)); }

    // Lets the run tasks catch up with what the test fed them: the file work runs on the same
    // one-thread context here, so the context running dry means everything has been ingested.
    void settle() {
        // A context that has run out of work counts as stopped, and poll would then do nothing,
        // hence the restart before each pass. A handler may post further work, so the loop ends
        // only after a pass that ran no handler.
        do {
            io.restart();
        } while (io.poll() > 0);
    }

    // The number 77 is a provisional one from the backend that must not survive ingestion. The
    // time is taken from the clock at the moment of the call, so a test moves the clock first.
    AgentEvent event(AgentEvent::Kind kind) {
        return AgentEvent{.sessionID = session.id,
                          .seq = 77,
                          .at = dateAt(clock),
                          .backend = BackendID::claudeCode,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    }
    static AgentEvent::Kind text(std::string words) {
        return kind::AssistantText{TextChunk{"m1", std::move(words), true, std::nullopt}};
    }
    static AgentEvent::Kind finished(RunFinished::Outcome outcome = RunFinished::Outcome::completed) {
        return kind::RunFinished{RunFinished{.outcome = outcome}};
    }
    // The creation time is separate from the event's own time, which lets a test make requests
    // arrive in a different order from their age.
    static AgentEvent::Kind approval(std::string id, double createdAt) {
        ApprovalRequest request{.id = ApprovalID(std::move(id)),
                                .sessionID = SessionID("chat-1"),
                                .toolCallID = std::nullopt,
                                .toolName = "Bash",
                                .input = JSONObject{},
                                .title = "run",
                                .risk = Risk::unknown,
                                .suggested = std::nullopt,
                                .createdAt = dateAt(createdAt)};
        return kind::ApprovalRequested{std::move(request)};
    }

    // Reduces a history to its user messages as "id:text", for example "user-1:Hello", so one
    // comparison covers the numbering, the wording and the order. Other kinds of event are
    // skipped.
    std::vector<std::string> userTexts(const std::vector<AgentEvent>& history) {
        std::vector<std::string> texts;
        for (const auto& e : history)
            if (const auto* chunk = e.kind.payloadIf<kind::UserText>())
                texts.push_back(chunk->messageID + ":" + chunk->text);
        return texts;
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    TempDir dir;
    std::filesystem::path transcriptURL;
    std::shared_ptr<TranscriptWriter> transcript;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<RecordingMetadataStore> store = std::make_shared<RecordingMetadataStore>();
    std::optional<Project> project;
    // A stub that refuses each request; the tests check only whether a spawner was passed on to
    // the backend.
    OrchestraSubagentSpawner spawner =
        [](OrchestraSubagentRequest) -> asio::awaitable<OrchestraSubagentResult> {
        co_return OrchestraSubagentResult::denied("no");
    };
    OrchestraSuperviseHandler supervise = []() -> asio::awaitable<OrchestraSuperviseResult> {
        co_return OrchestraSuperviseResult{};
    };
    Session session;
    // Starts later than the session's creation time of 1000, so a time stamped by the controller
    // can be told from one left over from SetUp.
    double clock = 2000;
};

TEST_F(SessionControllerTest, StartNumbersEchoesAndRecordsEveryEvent) {
    auto controller = make(false);
    auto subscription = run(controller->subscribe());
    run(controller->start(AgentInput::ofText("Hello")));
    // Were it not ignored, this would add a second run and a second echo, and both the run count
    // and the history size below would differ.
    run(controller->start(AgentInput::ofText("Again"))); // a second start changes nothing
    ASSERT_EQ(backend->runCount(), 1u);
    EXPECT_EQ(backend->starts[0].prompt, AgentInput::ofText("Hello"));
    EXPECT_EQ(backend->starts[0].worktree, "/work/tree");
    EXPECT_TRUE(backend->starts[0].approvalPolicy == ApprovalPolicy::interactive());

    // The agent's own session id, model and transcript path travel in this event and are expected
    // in the snapshot at the end.
    backend->run(0)->yield(
        event(kind::SessionStarted{SessionStarted{"native-1", "opus", "/w", {}, "/n.jsonl"}}));
    backend->run(0)->yield(event(text("Hi")));
    backend->run(0)->yield(event(finished()));
    backend->run(0)->finish();
    run(controller->join());

    const auto history = run(controller->transcriptSoFar());
    // Four events: the echo of the prompt, which the controller adds itself, and the three that
    // the backend yielded.
    ASSERT_EQ(history.size(), 4u);
    for (std::size_t i = 0; i < history.size(); ++i)
        EXPECT_EQ(history[i].seq, i + 1) << "the writer's numbers, not the backend's";
    EXPECT_EQ(userTexts(history), std::vector<std::string>{"user-1:Hello"});
    const auto contents = TranscriptReader(transcriptURL).read();
    EXPECT_EQ(contents.events, history);

    // The subscriber got the same events, then the end of its stream (run to completion).
    std::vector<AgentEvent> seen;
    // The stream gives an empty value once it has ended, which is how the loop stops. A stream
    // that stayed open would run into the time limit of run instead.
    for (;;) {
        auto next = run(subscription->next());
        if (!next) break;
        seen.push_back(*next);
    }
    EXPECT_EQ(seen, history);

    const auto snapshot = run(controller->snapshot());
    EXPECT_EQ(snapshot.session.status, SessionStatus::finished);
    EXPECT_EQ(snapshot.session.lastSeq, 4u);
    EXPECT_EQ(snapshot.session.backendSessionID, "native-1");
    EXPECT_EQ(snapshot.session.model, "opus");
    EXPECT_EQ(snapshot.session.nativeTranscriptPath, "/n.jsonl");
    EXPECT_EQ(snapshot.session.lastUserMessageAt, dateAt(2000));
    // Four events but two saves: the record is not written for every event.
    EXPECT_EQ(store->takeCalls(), (std::vector<std::string>{"saveSession", "saveSession"}));
}

TEST_F(SessionControllerTest, StatusAndUpdateTimeFollowTheEventKinds) {
    // Set before the controller is built, so the model counts as chosen and the one reported by
    // the agent later must not replace it.
    session.model = "chosen";
    auto controller = make(true);
    run(controller->start(AgentInput::ofText("go")));
    // Moves the clock before building the event, because the event takes its time from it, then
    // settles so that the returned session already reflects the event. The distinct time of each
    // step shows which event last moved the update time.
    auto feed = [&](AgentEvent::Kind kind, double at) {
        clock = at;
        backend->run(0)->yield(event(std::move(kind)));
        settle();
        return run(controller->snapshot()).session;
    };
    Session s = feed(text("a"), 3000);
    EXPECT_EQ(s.status, SessionStatus::running);
    EXPECT_EQ(s.updatedAt, dateAt(2000)) << "streaming text while running leaves the update time";
    s = feed(kind::TurnCompleted{TurnCompleted{}}, 3100);
    EXPECT_EQ(s.status, SessionStatus::awaitingInput);
    EXPECT_EQ(s.updatedAt, dateAt(3100));
    // Usage may arrive after the turn is over, so it must neither wake the chat nor move its
    // update time, which stays at 3100.
    s = feed(kind::Usage{Usage{.inputTokens = 3}}, 3200);
    EXPECT_EQ(s.status, SessionStatus::awaitingInput);
    EXPECT_EQ(s.updatedAt, dateAt(3100));
    // A note changes the update time and the autoship flag but leaves the status alone; the next
    // text clears the flag again.
    s = feed(kind::Note{NoteEvent{.text = "n", .autoshipShipped = true}}, 3300);
    EXPECT_EQ(s.status, SessionStatus::awaitingInput);
    EXPECT_EQ(s.updatedAt, dateAt(3300));
    EXPECT_TRUE(s.lastEventWasAutoship);
    s = feed(text("b"), 3400);
    EXPECT_EQ(s.status, SessionStatus::running);
    EXPECT_EQ(s.updatedAt, dateAt(3400)) << "the first text after awaiting input moves it";
    EXPECT_FALSE(s.lastEventWasAutoship);
    // Drops the saves of the earlier steps, so the list below holds only what the error caused.
    store->takeCalls();
    s = feed(kind::Error{AgentError{true, "hiccup", {}}}, 3500);
    EXPECT_EQ(s.status, SessionStatus::running);
    EXPECT_EQ(store->takeCalls(), std::vector<std::string>{"saveSession"})
        << "a recoverable error is still saved";
    s = feed(kind::SessionStarted{SessionStarted{"native-2", "other", "/w", {}, std::nullopt}}, 3600);
    EXPECT_EQ(s.model, "chosen") << "a model the user chose stays";
    EXPECT_EQ(s.backendSessionID, "native-2");
    s = feed(kind::Error{AgentError{false, "fatal", {}}}, 3700);
    EXPECT_EQ(s.status, SessionStatus::error);
    s = feed(text("late"), 3800);
    EXPECT_EQ(s.status, SessionStatus::error) << "terminal statuses stay";
    // Error withstands later text but not the end of the run: in a conversational chat a completed
    // run brings it back to awaiting input.
    s = feed(finished(), 3900);
    EXPECT_EQ(s.status, SessionStatus::awaitingInput) << "a conversational chat stays open after its run";
    backend->run(0)->finish();
    run(controller->join());
}

// Checks the status rule on its own, without a controller: the new status depends only on the
// current one, the event kind and whether the chat is conversational.
TEST_F(SessionControllerTest, DerivedStatusTable) {
    using O = RunFinished::Outcome;
    struct Row {
        SessionStatus current;
        AgentEvent::Kind kind;
        bool conversational;
        SessionStatus expected;
    };
    // The two interrupted rows differ only in the conversational flag: with it the chat awaits
    // input, without it the chat ends as interrupted. An errored outcome turns a running chat to
    // error even when conversational, yet a chat already finished stays finished. Reaching the
    // turn limit counts as finished, and even a raw event takes an idle chat to running.
    const Row rows[] = {
        {SessionStatus::error, finished(O::completed), true, SessionStatus::awaitingInput},
        {SessionStatus::running, finished(O::errored), true, SessionStatus::error},
        {SessionStatus::running, finished(O::interrupted), true, SessionStatus::awaitingInput},
        {SessionStatus::running, finished(O::interrupted), false, SessionStatus::interrupted},
        {SessionStatus::running, finished(O::maxTurns), false, SessionStatus::finished},
        {SessionStatus::finished, finished(O::errored), false, SessionStatus::finished},
        {SessionStatus::awaitingApproval, kind::ApprovalResolved{}, false, SessionStatus::running},
        {SessionStatus::running, approval("a", 1), false, SessionStatus::awaitingApproval},
        {SessionStatus::idle, kind::Raw{Raw{JSONValue(1)}}, false, SessionStatus::running},
    };
    // The event's tag is printed on failure because the rows have no names.
    for (const auto& row : rows)
        EXPECT_EQ(SessionController::derivedStatus(row.current, row.kind, row.conversational), row.expected)
            << row.kind.tag();
}

TEST_F(SessionControllerTest, QueuedInputIsOneTurnWithOnlyVisibleTextsEchoed) {
    auto controller = make(true);
    run(controller->start(AgentInput::ofText("first")));
    // The first run is still open, so these three inputs wait. The second has no queued message
    // and is not to be shown, and the third has attachments but no text.
    run(controller->sendInput(AgentInput::ofText("one"), QueuedMessage{queuedID(0), "one", {}}, true));
    run(controller->sendInput(AgentInput::ofText("hidden"), std::nullopt, false));
    run(controller->sendInput(AgentInput::ofText(""),
                              QueuedMessage{queuedID(2),
                                            "",
                                            {QueuedAttachment{queuedID(1), "a.png", "a.png"},
                                             QueuedAttachment{queuedID(0), "b.txt", "b.txt"}}},
                              true));
    auto s = run(controller->snapshot()).session;
    EXPECT_EQ(s.status, SessionStatus::running);
    // Two of the three waiting inputs are listed, since the hidden one came without a queued
    // message.
    ASSERT_EQ(s.queuedMessages.size(), 2u);
    // The summary puts each listed message on its own line. A message without text is shown by its
    // attachments' names, so the second line reads "a.png, b.txt".
    EXPECT_EQ(s.queuedMessage, "one\na.png, b.txt");

    // Supplies the session id that the next turn resumes; without one the controller has to start
    // afresh.
    backend->run(0)->yield(
        event(kind::SessionStarted{SessionStarted{"native-1", "m", "/w", {}, std::nullopt}}));
    backend->run(0)->yield(event(finished()));
    backend->run(0)->finish();
    settle();

    ASSERT_EQ(backend->runCount(), 2u);
    ASSERT_EQ(backend->resumes.size(), 1u) << "the next turn resumes the agent's own session";
    const ResumeSpec& next = backend->resumes[0];
    EXPECT_EQ(next.backendSessionID, "native-1");
    ASSERT_TRUE(next.prompt);
    // All three inputs go out as one prompt, the hidden one included. Their texts are joined by
    // line breaks, so the empty third text accounts for the break at the end of "one\nhidden\n".
    EXPECT_EQ(next.prompt->parts.size(), 3u);
    EXPECT_EQ(next.prompt->plainText(), "one\nhidden\n");
    // The hidden input and the one without text leave no echo, so "one" is the only new user
    // message and takes number 2.
    EXPECT_EQ(userTexts(run(controller->transcriptSoFar())),
              (std::vector<std::string>{"user-1:first", "user-2:one"}));
    s = run(controller->snapshot()).session;
    EXPECT_TRUE(s.queuedMessages.empty());
    EXPECT_FALSE(s.queuedMessage);
    // This run ends without any run-finished event from the backend, and the chat must still
    // return to awaiting input.
    backend->run(1)->finish();
    settle();
    EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::awaitingInput);
}

TEST_F(SessionControllerTest, CancellingQueuedInput) {
    auto controller = make(true);
    run(controller->start(AgentInput::ofText("first")));
    // Moved on from 2000 so that an update made by a cancel that matched nothing would show in the
    // snapshot.
    clock = 2500;
    EXPECT_FALSE(run(controller->cancelQueuedMessage(queuedID(1))));
    EXPECT_EQ(run(controller->snapshot()).session.updatedAt, dateAt(2000)) << "no match changes nothing";
    EXPECT_FALSE(run(controller->cancelQueuedInput()));

    run(controller->sendInput(AgentInput::ofText("only"), QueuedMessage{queuedID(0), "only", {}}, true));
    // Cancelling by id gives back the removed message, so its caller still has the text.
    const auto removed = run(controller->cancelQueuedMessage(queuedID(0)));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "only");
    auto s = run(controller->snapshot()).session;
    EXPECT_EQ(s.status, SessionStatus::running) << "the turn still runs";
    EXPECT_TRUE(s.queuedMessages.empty());
    EXPECT_FALSE(s.queuedMessage);

    run(controller->sendInput(AgentInput::ofText("x"), QueuedMessage{queuedID(1), "x", {}}, true));
    run(controller->sendInput(AgentInput::ofText("y"), QueuedMessage{queuedID(2), "y", {}}, true));
    // Cancelling everything returns the waiting texts in the order they were sent, one to a line.
    EXPECT_EQ(run(controller->cancelQueuedInput()), "x\ny");
    // The end of a run is when waiting input would be sent, so finishing it shows that the
    // cancelled messages are really gone.
    backend->run(0)->finish();
    settle();
    EXPECT_EQ(backend->runCount(), 1u) << "nothing left to send";
}

TEST_F(SessionControllerTest, OrphanedApprovalsAreDeniedOldestFirstAtTheEndOfARun) {
    auto controller = make(false);
    run(controller->start(AgentInput::ofText("go")));
    // The requests arrive as b, a, c but were created at 20, 10 and 30. Sorting by creation time
    // gives a, b, c, which neither arrival order nor newest first would produce.
    backend->run(0)->yield(event(approval("b", 20)));
    backend->run(0)->yield(event(approval("a", 10)));
    backend->run(0)->yield(event(approval("c", 30)));
    settle();
    auto snap = run(controller->snapshot());
    ASSERT_EQ(snap.pendingApprovals.size(), 3u);
    EXPECT_EQ(snap.pendingApprovals[0].id, ApprovalID("a"));
    EXPECT_EQ(snap.session.status, SessionStatus::awaitingApproval);
    store->takeCalls();
    // The end of a turn does not answer the requests; they are denied only when the run itself
    // ends.
    backend->run(0)->yield(event(kind::TurnCompleted{TurnCompleted{}}));
    backend->run(0)->finish(); // no runFinished from the backend
    run(controller->join());

    const auto history = run(controller->transcriptSoFar());
    std::vector<std::string> answered;
    for (const auto& e : history) {
        if (const auto* r = e.kind.payloadIf<kind::ApprovalResolved>()) {
            answered.push_back(r->id.rawValue());
            EXPECT_EQ(r->decidedBy, "system");
            EXPECT_TRUE(r->automatic);
            // The payload is checked before its reason is read, because a decision of another kind
            // yields a null pointer here.
            const auto* deny = r->decision.payloadIf<Decision::Deny>();
            ASSERT_NE(deny, nullptr);
            EXPECT_EQ(deny->reason, "The run ended before this request was answered.");
        }
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"a", "b", "c"}));
    const auto* last = history.back().kind.payloadIf<kind::RunFinished>();
    ASSERT_NE(last, nullptr) << "a supplied run-finished event ends the transcript";
    EXPECT_EQ(last->outcome, RunFinished::Outcome::interrupted);
    snap = run(controller->snapshot());
    EXPECT_TRUE(snap.pendingApprovals.empty());
    EXPECT_EQ(snap.session.status, SessionStatus::interrupted);
    // Eight calls: three approvals resolved, each with a save before and after it, and one more
    // save at the end. Each denial is thus recorded on its own, not in one batch.
    EXPECT_EQ(store->takeCalls(),
              (std::vector<std::string>{"saveSession", "resolveApproval", "saveSession", "resolveApproval",
                                        "saveSession", "resolveApproval", "saveSession", "saveSession"}));
}

TEST_F(SessionControllerTest, AFailingStreamEndsWithAnErrorAndAnErroredRun) {
    auto controller = make(false);
    run(controller->start(AgentInput::ofText("go")));
    // The stream ends with an exception instead of an event. The controller has to turn it into
    // two events, a non-recoverable error carrying the message and then a run finished as errored.
    backend->run(0)->finish(
        std::make_exception_ptr(BackendError::spawnFailed("claude: No such file or directory")));
    run(controller->join());
    const auto history = run(controller->transcriptSoFar());
    // Guards the index below: the size is unsigned, so subtracting 2 from a shorter history would
    // wrap round to a huge number.
    ASSERT_GE(history.size(), 3u);
    const auto* error = history[history.size() - 2].kind.payloadIf<kind::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->recoverable);
    EXPECT_NE(error->message.find("No such file"), std::string::npos) << error->message;
    EXPECT_EQ(history.back().kind.payloadIf<kind::RunFinished>()->outcome, RunFinished::Outcome::errored);
    EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::error);
}

TEST_F(SessionControllerTest, QueuedInputOfAFailedTurnStaysVisibleAndGoesWithTheNextTurn) {
    auto controller = make(true);
    run(controller->start(AgentInput::ofText("go")));
    run(controller->sendInput(AgentInput::ofText("waiting"), QueuedMessage{queuedID(0), "waiting", {}},
                              true));
    // The same queue would go out by itself after a good turn. After a fatal error it must wait,
    // so the run count stays at 1 until the user sends something.
    backend->run(0)->yield(event(kind::Error{AgentError{false, "fatal", {}}}));
    backend->run(0)->finish();
    settle();
    auto s = run(controller->snapshot()).session;
    EXPECT_EQ(s.status, SessionStatus::error);
    EXPECT_EQ(s.queuedMessage, "waiting") << "not dropped silently";
    EXPECT_EQ(backend->runCount(), 1u);

    // New input after a failure starts the next turn and takes the waiting message with it, older
    // text first. Both form one prompt and one echo, hence the single number user-2.
    run(controller->sendInput(AgentInput::ofText("retry"), std::nullopt, true));
    ASSERT_EQ(backend->runCount(), 2u);
    // The failed run never reported an agent session, so the next turn is a start and not a
    // resume.
    EXPECT_EQ(backend->starts.back().prompt.plainText(), "waiting\nretry");
    EXPECT_EQ(userTexts(run(controller->transcriptSoFar())).back(), "user-2:waiting\nretry");
    EXPECT_FALSE(run(controller->snapshot()).session.queuedMessage);
    backend->run(1)->finish();
    settle();
}

TEST_F(SessionControllerTest, ARebuiltControllerContinuesTheUserNumbering) {
    std::vector<AgentEvent> history;
    // Only "user-" followed by a number counts. The highest is taken, not the number of messages:
    // user-7 gives 7, while user-x and assistant-9 are passed over, so the next message becomes
    // user-8.
    for (const char* id : {"user-1", "user-7", "user-x", "assistant-9"})
        history.push_back(event(kind::UserText{TextChunk{id, "t", false, std::nullopt}}));
    EXPECT_EQ(SessionController::userTurnCount(history), 7);
    auto controller = make(true, history);
    // Input to a controller that has not been started begins a run by itself, which is why run 0
    // exists to be finished below.
    run(controller->sendInput(AgentInput::ofText("next"), std::nullopt, true));
    EXPECT_EQ(userTexts(run(controller->transcriptSoFar())).back(), "user-8:next");
    backend->run(0)->finish();
    settle();
}

TEST_F(SessionControllerTest, AHistoryHandedOverSharedFollowsThePlainOneAndCountsInTheNumbering) {
    std::vector<AgentEvent> plain{event(kind::UserText{TextChunk{"user-2", "a", false, std::nullopt}})};
    std::vector<SharedAgentEvent> shared;
    // The numbers are deliberately out of order. The history must keep the order given, 2, 5, 3,
    // while the numbering continues from the highest, 5, and gives 6.
    for (const char* id : {"user-5", "user-3"})
        shared.push_back(std::make_shared<const AgentEvent>(
            event(kind::UserText{TextChunk{id, "b", false, std::nullopt}})));
    auto controller = make(true, plain, shared);
    run(controller->sendInput(AgentInput::ofText("next"), std::nullopt, true));
    const std::vector<std::string> texts = userTexts(run(controller->transcriptSoFar()));
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "user-2:a");
    EXPECT_EQ(texts[1], "user-5:b");
    EXPECT_EQ(texts[2], "user-3:b");
    EXPECT_EQ(texts[3], "user-6:next") << "the shared part's highest number counts";
    backend->run(0)->finish();
    settle();

    // An empty plain history must not hide the shared one, and it can be read without starting a
    // run.
    auto onlyShared = make(true, {}, shared);
    EXPECT_EQ(userTexts(run(onlyShared->transcriptSoFar())).size(), 2u);
}

TEST_F(SessionControllerTest, FailedAppendsAndSavesNeverStopIngestion) {
    // Created before the controller so that failures from its very first save are captured as
    // well.
    CapturedLog log;
    store->failing = true;
    auto controller = make(false);
    run(controller->start(AgentInput::ofText("go")));
    backend->run(0)->yield(event(text("a")));
    // Lets the echo and the first text reach the file before it is closed. Without this the number
    // of events on disk would depend on timing.
    settle();
    transcript->close(); // every later append fails
    backend->run(0)->yield(event(text("b")));
    backend->run(0)->yield(event(finished()));
    backend->run(0)->finish();
    run(controller->join());
    const auto history = run(controller->transcriptSoFar());
    ASSERT_EQ(history.size(), 4u);
    // The file holds the echo and "a", written before it was closed; "b" and the end of the run
    // exist only in memory, which makes four in the history.
    EXPECT_EQ(TranscriptReader(transcriptURL).read().events.size(), 2u);
    // Starts at 1 because each event is compared with the one before it. Gaps in the numbers are
    // allowed, but repeats and steps back are not.
    for (std::size_t i = 1; i < history.size(); ++i) {
        EXPECT_GT(history[i].seq, history[i - 1].seq) << "an unrecorded event takes the number its failed "
                                                         "write used up, never an earlier one";
        EXPECT_NE(history[i].seq, 77u) << "nor the backend's provisional number";
    }
    const auto s = run(controller->snapshot()).session;
    EXPECT_EQ(s.lastSeq, history.back().seq) << "a failed append never lowers lastSeq";
    EXPECT_EQ(s.status, SessionStatus::finished) << "the record stays authoritative when saves fail";

    // Nobody is shown these failures, so the log is where they leave their trace.
    const auto records = log.records();
    // Compares only the beginning of the message, since the rest depends on the error that was
    // raised.
    const auto logged = [&](LogCategory category, std::string_view start) {
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.level == LogLevel::error && r.category == category && r.message.starts_with(start);
        });
    };
    EXPECT_TRUE(logged(LogCategory::store, "Could not save the chat's record: "));
    EXPECT_TRUE(logged(LogCategory::transcript, "Could not append an event to the transcript: "));
}

TEST_F(SessionControllerTest, LiveModeSendsThroughTheBackend) {
    auto controller = make(false);
    run(controller->start(AgentInput::ofText("go")));
    // In a chat that is not conversational, input during a run goes straight to the running agent:
    // nothing waits and no second run appears.
    run(controller->sendInput(AgentInput::ofText("more"), std::nullopt, true));
    ASSERT_EQ(backend->sent.size(), 1u);
    EXPECT_EQ(backend->runCount(), 1u);
    backend->failSend = true;
    // The caller must learn that the send failed, yet the message remains in the history. It is
    // number 3, after "go" and "more".
    EXPECT_THROW(run(controller->sendInput(AgentInput::ofText("again"), std::nullopt, true)), BackendError);
    EXPECT_EQ(userTexts(run(controller->transcriptSoFar())).back(), "user-3:again") << "the echo stays";
    backend->run(0)->finish();
    run(controller->join());
}

TEST_F(SessionControllerTest, RunSpecGrantsAndOrchestration) {
    // Must come before the rows are worked through, because the control projects' paths are
    // derived from the home folder.
    testing::ScopedHome home; // the Control folder lies under it
    // One case for each row. The spawner column also covers the supervise handler, as the two are
    // granted together.
    struct Row {
        std::string name;
        bool controlProject;
        std::optional<std::string> effort;
        std::optional<ProjectSandbox> sandbox;
        bool serviceOn;
        std::optional<std::string> expectedEffort;
        bool orchestraActive, spawner, blocking, hostExec;
    };
    ProjectSandbox allowHost;
    allowHost.enabled = true;
    allowHost.allowHostExec = true;
    // Orchestra is recognised despite capitals and surrounding white space, as " Orchestra\n"
    // shows, and becomes effort "xhigh" in any project. The role with its tools is granted only on
    // a control project. A control project with ordinary effort gets the blocking spawner instead,
    // and host execution is seen here for the active orchestra and for a sandbox that allows it.
    const Row rows[] = {
        {"orchestra on control", true, " Orchestra\n", std::nullopt, true, "xhigh", true, true, false, true},
        {"orchestra elsewhere", false, "orchestra", std::nullopt, true, "xhigh", false, false, false, false},
        {"plain control", true, "high", std::nullopt, false, "high", false, false, true, false},
        {"ordinary, sandbox allows host", false, std::nullopt, allowHost, true, std::nullopt, false, false,
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new backend for each row, so that starts[0] is this row's run and not the first row's.
        backend = std::make_shared<ScriptedBackend>();
        // Settings, project and effort are all in place before make, since the specification of
        // the run is built from them.
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(row.serviceOn));
        Project p;
        p.id = ProjectID("project-1");
        // Being a control project is a matter of location: the root path lies under the control
        // folder.
        p.rootPath = row.controlProject ? ProjectCloner::controlBase() + "/repo" : "/srv/repo";
        p.sandbox = row.sandbox;
        project = p;
        session.effort = row.effort;
        auto controller = make(false);
        run(controller->start(AgentInput::ofText("go")));
        ASSERT_EQ(backend->starts.size(), 1u);
        const RunSpec& spec = backend->starts[0];
        // The service must be on, and then either a control project or an enabled sandbox is
        // enough. That gives true for the first and last rows; the second has neither, and the
        // third is a control project with the service off.
        const bool sandboxed = row.serviceOn && (row.controlProject || (row.sandbox && row.sandbox->enabled));
        EXPECT_EQ(spec.container.has_value(), sandboxed) << "a sandboxed chat runs in its container";
        EXPECT_EQ(spec.effort, row.expectedEffort);
        EXPECT_EQ(spec.tools.orchestraActive, row.orchestraActive);
        EXPECT_EQ(bool(spec.tools.orchestraSubagentSpawner), row.spawner);
        EXPECT_EQ(bool(spec.tools.orchestraSuperviseHandler), row.spawner);
        EXPECT_EQ(bool(spec.tools.blockingSubagentSpawner), row.blocking);
        EXPECT_EQ(spec.tools.allowHostExec, row.hostExec);
        // A sandboxed chat is told of its sandbox, a supervisor of its role; nobody else gets a text.
        EXPECT_EQ(spec.appendSystemPrompt.has_value(), sandboxed || row.orchestraActive);
        backend->run(0)->finish();
        run(controller->join());
    }
}

TEST_F(SessionControllerTest, ShutdownEndsTheRunClosesTheTranscriptAndEndsSubscriptions) {
    auto controller = make(true);
    // Subscribed before the start, so the subscriber can be held to the complete list of events
    // later on.
    auto subscription = run(controller->subscribe());
    run(controller->start(AgentInput::ofText("go")));
    // Leaves a request open, so that shutdown has something to answer before it closes the
    // transcript.
    backend->run(0)->yield(event(approval("a", 1)));
    settle();
    run(controller->shutdown());
    EXPECT_EQ(backend->shutdowns, 1);
    const auto s = run(controller->snapshot());
    // Shutdown finishes even a conversational chat, which after an ordinary run would go back to
    // awaiting input.
    EXPECT_EQ(s.session.status, SessionStatus::finished);
    EXPECT_TRUE(s.pendingApprovals.empty()) << "the cancelled run answered its approval";
    const auto fileEvents = TranscriptReader(transcriptURL).read().events;
    ASSERT_FALSE(fileEvents.empty());
    // The answer to the open request has to be written before the file closes. It is also the last
    // event there: no run-finished event follows it after a shutdown.
    EXPECT_TRUE(fileEvents.back().kind.is<kind::ApprovalResolved>()) << "written before the file closed";
    std::size_t delivered = 0;
    // The loop ends only if shutdown closed the subscription, and the count shows that the closing
    // events were still delivered first.
    while (run(subscription->next()))
        ++delivered;
    EXPECT_EQ(delivered, fileEvents.size());
    run(controller->start(AgentInput::ofText("again")));
    EXPECT_EQ(backend->runCount(), 1u) << "shutdown is final";
    EXPECT_THROW(run(controller->sendInput(AgentInput::ofText("late"), std::nullopt, true)), BackendError)
        << "input after shutdown is refused, never silently queued";
    EXPECT_FALSE(run(controller->snapshot()).session.queuedMessage);
}

TEST_F(SessionControllerTest, StartsThatDoNothingAndPromptsWithoutText) {
    auto controller = make(true);
    // The session has no agent session id, so a resume must leave both the backend and the status
    // untouched.
    run(controller->resume());
    EXPECT_EQ(backend->runCount(), 0u) << "no agent session to resume";
    EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::idle);

    WireAttachment file{"shot.png", {1, 2}};
    // An empty text with a file is a real prompt, so the run starts, but it sets no time for the
    // last user message.
    run(controller->start(AgentInput::ofText("", {file})));
    ASSERT_EQ(backend->runCount(), 1u) << "a prompt of attachments still starts the run";
    const auto afterFirst = run(controller->snapshot()).session;
    EXPECT_FALSE(afterFirst.lastUserMessageAt);
    // Moves the time well ahead, so that any timestamp touched by the second start would break the
    // comparison of the whole session below.
    clock = 9000;
    run(controller->start(AgentInput::ofText("second")));
    EXPECT_EQ(backend->runCount(), 1u);
    EXPECT_EQ(run(controller->snapshot()).session, afterFirst) << "a second start changes nothing at all";
    backend->run(0)->finish();
    settle();
    EXPECT_TRUE(userTexts(run(controller->transcriptSoFar())).empty()) << "no text, no echo";
}

} // namespace
} // namespace morvane
