/*
 * Covers reverting a chat to an earlier user message, the CLI's own transcript that has to be cut
 * along with it, the seeding of an agent's home folder, and the controller's setters and status
 * refresh. The main fixture keeps its files in one temporary folder with HOME inside it; a test
 * adjusts the records, calls make(), and drives the controller with run() and settle() on one
 * io_context. Stubs record what reaches the store and the worktree manager, so a test can also
 * show that nothing was saved or asked. Time comes from the clock field, so stamps compare
 * exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "../Git/GitTestSupport.h"
#include "../Git/WorktreeManagerStub.h"
#include "../Process/ProcessTestSupport.h"
#include "../Store/MetadataStoreStub.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "ScriptedBackend.h"
#include "SessionFileTestSupport.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::runBounded;
using testing::ScriptedBackend;
using testing::TempDir;

// The fixtures keep their times apart: 1000 for the stored session, 1500 for events, 2000 and
// later for the controller's clock. A time in a failed check thus tells where it came from.
Date t(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

// Keeps every saved record; the rest of the store is unused here.
class SavingMetadataStore final : public testing::MetadataStoreStub {
public:
    // Adds a record for each call, without replacing an earlier one of the same session, so the
    // length of the list is the number of saves.
    void saveSession(const Session& session) override {
        std::lock_guard guard(mutex);
        saved.push_back(session);
    }

    std::mutex mutex;
    std::vector<Session> saved;
};

// Answers status with what the test sets, or raises when told to.
class StatusWorktrees final : public testing::WorktreeManagerStub {
public:
    // The path is noted before the failure is raised, so asked counts failed calls too. The
    // project and the stop token play no part in the answer.
    WorktreeStatus status(const Worktree& worktree, const Project&, std::stop_token) override {
        asked.push_back(worktree.path);
        if (failing) throw std::runtime_error("git status failed");
        return answer;
    }

    WorktreeStatus answer;
    bool failing = false;
    std::vector<std::string> asked;
};

// Lines of the CLI's own transcript.
std::string cliPrompt(const std::string& words) {
    // The words go into the JSON as they are, so they must not contain quotes, backslashes or line
    // breaks.
    return R"({"type":"user","message":{"role":"user","content":")" + words + R"("}})";
}
// A line of type "user" that nobody typed: its content is a tool's result, so it must not be
// counted as a prompt.
std::string cliToolResult() {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})";
}
std::string cliAssistant(const std::string& words) {
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + words + R"("}]}})";
}
// The content is a plain string, just as in a typed prompt, so isMeta is all that tells the two
// apart.
std::string cliMeta() {
    return R"({"type":"user","isMeta":true,"message":{"content":"<command>"}})";
}

// A real transcript file with a scripted backend. The worktree manager, worktree and project start
// out empty, so a controller has no git context until a test fills them in.
class SessionControllerRevertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CLI's transcripts and the Control folder both live under HOME.
        home = dir.path / "my home";
        // The space in the folder's name has to come out as %20 in the file URL that the locating
        // test compares.
        fs::create_directories(home);
        environment.set("HOME", home.string());

        session.id = SessionID("chat-1");
        session.projectID = ProjectID("project-1");
        session.title = "Chat";
        session.worktreePath = (dir.path / "tree").string();
        // Also the name of the CLI's file: cliTranscript() builds "cli-session-1.jsonl" from the
        // same text, so the two have to be changed together.
        session.backendSessionID = "cli-session-1";
        session.status = SessionStatus::awaitingInput;
        session.createdAt = session.updatedAt = t(1000);
        transcriptURL = transcriptLocation(dir.path / "sessions", session.id);
        // The session names the same file that the writer below appends to. A revert reads the
        // header through this path, as the test with an unreadable header shows.
        session.transcriptPath = transcriptURL.string();
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = *session.worktreePath;
        header.createdAt = t(1000);
        transcript = std::make_shared<TranscriptWriter>(transcriptURL, header);
    }

    // Git work and the engine share the one io_context, so settle() can drive both. The backend
    // and the store belong to the fixture and stay the same from one controller to the next, so
    // their counts add up within a test.
    std::shared_ptr<SessionController> make(std::vector<AgentEvent> history = {}) {
        SessionController::Arguments arguments{.session = session,
                                               .backend = backend,
                                               .transcript = transcript,
                                               .worktreeManager = worktreeManager,
                                               .project = project,
                                               .worktree = worktree,
                                               .metadataStore = store,
                                               .conversational = true,
                                               .orchestraSubagentSpawner = {},
                                               .blockingSubagentSpawner = {},
                                               .orchestraSuperviseHandler = {},
                                               .orchestraReplyToWorkerHandler = {},
                                               .orchestraAskSupervisorHandler = {},
                                               .meshMessagingHandlers = std::nullopt,
                                               .monitorEventSink = {},
                                               .claudeCredentialBroker = nullptr,
                                               .initialHistory = std::move(history),
                                               .now = [this] { return t(clock); }};
        return SessionController::create(io.get_executor(), io.get_executor(), settings,
                                         std::move(arguments));
    }

    template <class T> T run(asio::awaitable<T> work) {
        return runBounded(io, std::move(work), std::chrono::seconds(10));
    }
    // Both overloads accept a coroutine that returns nothing, and the one that is not a template
    // is preferred.
    void run(asio::awaitable<void> work) { runBounded(io, std::move(work), std::chrono::seconds(10)); }

    // Runs whatever is ready, without waiting for timers or other threads, until a pass finds
    // nothing to do. The restart is needed because an io_context that ran out of work is stopped,
    // and poll() on a stopped one returns 0 at once.
    void settle() {
        do {
            io.restart();
        } while (io.poll() > 0);
    }

    // The sequence number is a placeholder: the transcript writer assigns the real one, and
    // callers keep the event that append() returns.
    AgentEvent event(AgentEvent::Kind kind) {
        return AgentEvent{.sessionID = session.id,
                          .seq = 0,
                          .at = t(1500),
                          .backend = BackendID::claudeCode,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    }
    // Follows the controller's own numbering of user messages, "user-1", "user-2" and so on, so a
    // revert can carry on from it.
    static AgentEvent::Kind user(int n, std::string words) {
        return kind::UserText{TextChunk{"user-" + std::to_string(n), std::move(words), false, std::nullopt}};
    }
    static AgentEvent::Kind assistant(std::string words) {
        return kind::AssistantText{TextChunk{"m1", std::move(words), false, std::nullopt}};
    }
    static AgentEvent::Kind note(std::string words) {
        NoteEvent payload;
        payload.text = std::move(words);
        return kind::Note{std::move(payload)};
    }
    static AgentEvent::Kind toolCall() {
        return kind::ToolCallStarted{ToolCall{"t1", "Bash", JSONObject{}, std::nullopt}};
    }

    // A chat of three turns as a rebuilt controller finds it: written to the transcript first.
    std::vector<AgentEvent> threeTurns() {
        // Numbered from 1 in this order: the user messages are 1, 5 and 7, the assistant's answers
        // 2, 6 and 8, the tool call 3 and the note 4. The sequence numbers in the revert tests
        // refer to this table.
        const AgentEvent::Kind kinds[] = {user(1, "first"), assistant("a1"),   toolCall(),
                                          note("n"),        user(2, "second"), assistant("a2"),
                                          user(3, "third"), assistant("a3")};
        std::vector<AgentEvent> history;
        for (const auto& k : kinds)
            history.push_back(transcript->append(event(k)));
        // Has to come before a controller or a reader looks at the file, since the tests compare
        // its contents.
        transcript->sync();
        return history;
    }

    static std::vector<std::uint64_t> seqs(const std::vector<AgentEvent>& events) {
        std::vector<std::uint64_t> numbers;
        for (const auto& e : events)
            numbers.push_back(e.seq);
        return numbers;
    }

    // The root is either the user's .claude folder or an agent's home. The folder's name comes
    // from the controller's own function, whose rule is checked separately in FolderNames.
    fs::path cliTranscript(const fs::path& root, const std::string& workingDirectory) {
        return root / "projects" / SessionController::claudeProjectDirName(workingDirectory) /
               "cli-session-1.jsonl";
    }

    // Lying under controlBase() is what makes it a Control project. That path depends on HOME, so
    // this may be called after SetUp() has set it, not before.
    Project controlProject() {
        Project p;
        p.id = ProjectID("project-1");
        p.rootPath = ProjectCloner::controlBase() + "/repo";
        return p;
    }

    // Declared first and so destroyed last, after the transcript writer and the other members that
    // work inside it.
    TempDir dir;
    fs::path home;
    gittest::ScopedEnvironment environment;
    asio::io_context io;
    InMemorySettingsStore settings;
    fs::path transcriptURL;
    std::shared_ptr<TranscriptWriter> transcript;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<SavingMetadataStore> store = std::make_shared<SavingMetadataStore>();
    std::shared_ptr<WorktreeManaging> worktreeManager;
    std::optional<Worktree> worktree;
    std::optional<Project> project;
    Session session;
    // Read afresh on each call of now, so a test can move time on after the controller was built.
    double clock = 2000;
};

TEST_F(SessionControllerRevertTest, RevertToAnythingButAUserMessageChangesNothing) {
    auto controller = make(threeTurns());
    const std::string before = testing::readFile(transcriptURL);
    // An assistant's answer, a tool call and a note, then a number past the end and one below the
    // first.
    const std::uint64_t refused[] = {2, 3, 4, 99, 0};
    for (const std::uint64_t seq : refused) {
        SCOPED_TRACE(seq);
        EXPECT_EQ(run(controller->revert(seq)), std::nullopt);
    }
    EXPECT_EQ(seqs(run(controller->transcriptSoFar())), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Compared byte for byte, so rewriting the file with the same events in another form would
    // also fail.
    EXPECT_EQ(testing::readFile(transcriptURL), before);
    const Session after = run(controller->snapshot()).session;
    EXPECT_EQ(after.revertEpoch, 0u);
    // The clock stands at 2000, so a refused revert that stamped the session would show here.
    EXPECT_EQ(after.updatedAt, t(1000));
    EXPECT_TRUE(store->saved.empty());
}

TEST_F(SessionControllerRevertTest, RevertToALaterMessageCutsBothTranscriptsAndContinuesTheNumbering) {
    const fs::path native = cliTranscript(home / ".claude", *session.worktreePath);
    const std::vector<std::string> lines = {cliPrompt("first"), cliAssistant("a1"),  "", cliToolResult(),
                                            cliMeta(),          cliPrompt("second"), "", cliAssistant("a2"),
                                            cliPrompt("third"), cliAssistant("a3")};
    std::string contents;
    for (const auto& line : lines)
        contents += line + "\n";
    testing::writeFile(native, contents);

    auto controller = make(threeTurns());
    // Moved after the controller was made, so the 2500 expected below shows that the time is read
    // at the revert.
    clock = 2500;
    // Event 7 is the third user message. Two come before it, so the CLI's file is cut in front of
    // its third prompt, and the text taken back is returned to the caller.
    EXPECT_EQ(run(controller->revert(7)), "third");

    // The CLI keeps the two prompts before the third, without its blank lines.
    EXPECT_EQ(testing::readFile(native), lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n" + lines[4] +
                                             "\n" + lines[5] + "\n" + lines[7] + "\n");
    EXPECT_EQ(seqs(run(controller->transcriptSoFar())), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    const TranscriptReader::Contents file = TranscriptReader(transcriptURL).read();
    // The header written at the start had no epoch; the first revert puts 1 there, and the session
    // record below gets the same number.
    EXPECT_EQ(file.header.revertEpoch, std::optional<std::uint64_t>(1));
    EXPECT_EQ(seqs(file.events), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    const Session after = run(controller->snapshot()).session;
    EXPECT_EQ(after.revertEpoch, 1u);
    EXPECT_EQ(after.lastSeq, 6u);
    EXPECT_EQ(after.status, SessionStatus::awaitingInput);
    // Part of the conversation is left, so the CLI's session id is kept and the next message can
    // resume it.
    EXPECT_EQ(after.backendSessionID, std::optional<std::string>("cli-session-1"));
    EXPECT_EQ(after.updatedAt, t(2500));
    // One save for the whole revert, holding the same record that the snapshot gives, and not one
    // save for each changed field.
    ASSERT_EQ(store->saved.size(), 1u);
    EXPECT_EQ(store->saved[0], after);

    // The next message is the third user message again, resumed in the CLI's conversation,
    // and it is numbered after the kept events.
    run(controller->sendInput(AgentInput::ofText("third, again"), std::nullopt, true));
    // The turn goes on in the background once sendInput() has returned, so the resume is seen
    // after the ready work has run.
    settle();
    ASSERT_EQ(backend->resumes.size(), 1u);
    const auto history = run(controller->transcriptSoFar());
    const auto* echo = history.back().kind.payloadIf<kind::UserText>();
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->messageID, "user-3");
    EXPECT_EQ(history.back().seq, 7u) << "numbered after the last kept event; the epoch tells them apart";
    // The scripted run has to finish before join(), which waits for the turn to end.
    backend->run(0)->finish();
    run(controller->join());
}

// The monitor's batch reached the CLI as a prompt, but the chat shows it as a note and not as a
// user message. Before "third" there are two user messages and three starts of the CLI. Keeping
// two prompts would cut the file in front of "second" and lose a turn that the chat still shows.
TEST_F(SessionControllerRevertTest, ASilentTurnCountsAsAPromptOfTheCLI) {
    const fs::path native = cliTranscript(home / ".claude", *session.worktreePath);
    const std::vector<std::string> lines = {
        cliPrompt("first"),  cliAssistant("a1"), cliPrompt("[Monitor: tail]"), cliAssistant("seen"),
        cliPrompt("second"), cliAssistant("a2"), cliPrompt("third"),           cliAssistant("a3")};
    std::string contents;
    for (const auto& line : lines)
        contents += line + "\n";
    testing::writeFile(native, contents);
    const auto started = [] {
        return AgentEvent::Kind(kind::SessionStarted{SessionStarted{.backendSessionID = "cli-session-1"}});
    };
    // Each run of the CLI begins with its start; the monitor's batch was given without an echo.
    const AgentEvent::Kind kinds[] = {
        user(1, "first"),  started(), assistant("a1"), note("[Monitor: tail]"), started(), assistant("seen"),
        user(2, "second"), started(), assistant("a2"), user(3, "third"),        started(), assistant("a3")};
    std::vector<AgentEvent> history;
    for (const auto& k : kinds)
        history.push_back(transcript->append(event(k)));
    transcript->sync();

    auto controller = make(history);
    // Index 9 is the third user message, after the four events of the first turn and its note, the
    // two of the batch and the three of the second turn.
    EXPECT_EQ(run(controller->revert(history[9].seq)), "third");
    // Three prompts stay in the CLI's memory: first, the batch and second.
    EXPECT_EQ(testing::readFile(native), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] +
                                             "\n" + lines[4] + "\n" + lines[5] + "\n");
}

// Nothing comes before the first message, so there is no conversation to resume. The session id is
// dropped and the CLI's file is left as it is, not emptied.
TEST_F(SessionControllerRevertTest, RevertToTheFirstMessageForgetsTheCLIConversation) {
    const fs::path native = cliTranscript(home / ".claude", *session.worktreePath);
    testing::writeFile(native, cliPrompt("first") + "\n" + cliAssistant("a1") + "\n");
    const std::string nativeBefore = testing::readFile(native);

    auto controller = make(threeTurns());
    EXPECT_EQ(run(controller->revert(1)), "first");
    EXPECT_TRUE(run(controller->transcriptSoFar()).empty());
    EXPECT_EQ(testing::readFile(native), nativeBefore);
    const TranscriptReader::Contents file = TranscriptReader(transcriptURL).read();
    EXPECT_TRUE(file.events.empty());
    EXPECT_EQ(file.header.revertEpoch, std::optional<std::uint64_t>(1));
    Session after = run(controller->snapshot()).session;
    // Back to zero along with the events, so the numbering starts over; the raised epoch is what
    // sets the new events apart from the old.
    EXPECT_EQ(after.lastSeq, 0u);
    EXPECT_EQ(after.backendSessionID, std::nullopt);

    // A second revert raises the epoch again once there is something to take back.
    run(controller->sendInput(AgentInput::ofText("fresh"), std::nullopt, true));
    settle();
    EXPECT_EQ(backend->starts.size(), 1u) << "a fresh conversation, not a resumed one";
    EXPECT_TRUE(backend->resumes.empty());
    // The turn has to be over before the next revert, which would otherwise be refused.
    backend->run(0)->finish();
    run(controller->join());
    const auto history = run(controller->transcriptSoFar());
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().kind.payloadIf<kind::UserText>()->messageID, "user-1");
    // The number is taken from the event itself. The message is "user-1" again, as the counter
    // went back with the revert.
    EXPECT_EQ(run(controller->revert(history.front().seq)), "fresh");
    after = run(controller->snapshot()).session;
    EXPECT_EQ(after.revertEpoch, 2u);
    EXPECT_EQ(TranscriptReader(transcriptURL).readHeader().revertEpoch, std::optional<std::uint64_t>(2));
}

TEST_F(SessionControllerRevertTest, RevertIsRefusedWhileATurnRuns) {
    // Without a CLI session the message begins a new conversation, and the chat has no earlier
    // turns.
    session.backendSessionID = std::nullopt;
    auto controller = make();
    run(controller->sendInput(AgentInput::ofText("go"), std::nullopt, true));
    settle();
    const auto history = run(controller->transcriptSoFar());
    ASSERT_EQ(history.size(), 1u);
    // The same event is accepted further down once the turn has ended, so the running turn is the
    // one reason for the refusal here.
    EXPECT_EQ(run(controller->revert(history[0].seq)), std::nullopt);
    EXPECT_EQ(run(controller->transcriptSoFar()).size(), 1u);

    backend->run(0)->finish();
    run(controller->join());
    EXPECT_EQ(run(controller->revert(history[0].seq)), "go");
}

TEST_F(SessionControllerRevertTest, AnUnreadableHeaderKeepsTheFileHeaderAndStillReverts) {
    // Separates the path in the record from the file that the writer really has open. The header
    // for the new epoch is looked up through the record, while the events are cut in the writer's
    // file.
    session.transcriptPath = (dir.path / "elsewhere.jsonl").string(); // nothing there to read
    auto controller = make(threeTurns());
    EXPECT_EQ(run(controller->revert(5)), "second");
    const TranscriptReader::Contents file = TranscriptReader(transcriptURL).read();
    EXPECT_EQ(file.header.revertEpoch, std::nullopt) << "the old first line, kept as it was";
    EXPECT_EQ(seqs(file.events), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // The session still counts the revert although the file's header could not be given the new
    // epoch.
    EXPECT_EQ(run(controller->snapshot()).session.revertEpoch, 1u);
}

TEST_F(SessionControllerRevertTest, LocatingTheCLITranscript) {
    // The space and the dot both turn into dashes in the CLI's folder name, so it ends in
    // "real-tree-v2".
    const fs::path realTree = dir.path / "real tree.v2";
    fs::create_directories(realTree);
    const fs::path linkedTree = dir.path / "linked";
    fs::create_directory_symlink(realTree, linkedTree);
    // The sandboxed agent's home lies beside the chat's transcript, not under the user's home.
    const fs::path agentHome = transcriptURL.parent_path() / "claude-home";

    // The files in present are created before the lookup; expected is the one that must be found,
    // or nothing.
    struct Row {
        std::string name;
        std::optional<std::string> backendSessionID;
        std::string worktreePath;
        bool sandboxed;
        std::vector<fs::path> present;
        std::optional<fs::path> expected;
    };
    // With a linked working directory the chat knows the path "linked", while the CLI's file lies
    // under the name of the real folder, so the lookup has to follow the link. The agent's home
    // goes first for a sandboxed chat and is ignored for others, even when the file is there and
    // nowhere else. An identifier with a path in it, "../cli-session-1", finds nothing.
    const Row rows[] = {
        {"in the user's folder, spaces and dots as dashes",
         "cli-session-1",
         realTree.string(),
         false,
         {cliTranscript(home / ".claude", realTree.string())},
         cliTranscript(home / ".claude", realTree.string())},
        {"through the working directory's link",
         "cli-session-1",
         linkedTree.string(),
         false,
         {cliTranscript(home / ".claude", realTree.string())},
         cliTranscript(home / ".claude", realTree.string())},
        {"a sandboxed chat's agent home first",
         "cli-session-1",
         realTree.string(),
         true,
         {cliTranscript(home / ".claude", realTree.string()), cliTranscript(agentHome, realTree.string())},
         cliTranscript(agentHome, realTree.string())},
        {"the agent home only for a sandboxed chat",
         "cli-session-1",
         realTree.string(),
         false,
         {cliTranscript(agentHome, realTree.string())},
         std::nullopt},
        {"no identifier",
         std::nullopt,
         realTree.string(),
         false,
         {cliTranscript(home / ".claude", realTree.string())},
         std::nullopt},
        {"an identifier naming another folder",
         "../cli-session-1",
         realTree.string(),
         false,
         {cliTranscript(home / ".claude", realTree.string())},
         std::nullopt},
        {"nothing there", "cli-session-1", realTree.string(), false, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both places are emptied first; a transcript left from the row before could be found and
        // hide a wrong answer.
        fs::remove_all(home / ".claude");
        fs::remove_all(agentHome);
        for (const auto& p : row.present)
            testing::writeFile(p, cliPrompt("x") + "\n");
        // The project is a Control one in each row, so this setting alone decides whether the chat
        // is sandboxed.
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(row.sandboxed));
        project = controlProject();
        session.backendSessionID = row.backendSessionID;
        session.worktreePath = row.worktreePath;
        auto controller = make();
        EXPECT_EQ(run(controller->locateNativeTranscript()), row.expected);
        const std::optional<std::string> url = run(controller->nativeTranscriptURL());
        EXPECT_EQ(url.has_value(), row.expected.has_value());
        // A difference in presence has been reported just above; the guard keeps the comparison
        // from reading an empty optional.
        if (url && row.expected) {
            std::string escaped = row.expected->string();
            // The search goes on from the replaced place, as "%20" itself contains no space. Other
            // characters are left alone, so this holds while the temporary path needs no further
            // escaping.
            for (std::size_t at = escaped.find(' '); at != std::string::npos; at = escaped.find(' ', at))
                escaped.replace(at, 1, "%20");
            EXPECT_EQ(*url, "file://" + escaped);
        }
    }
}

TEST(ClaudeNativeTranscript, FolderNames) {
    // Letters and digits stay, and the underscore becomes a dash just like the slashes. Different
    // folders can therefore share a name: my_app and my-app both end in "my-app".
    EXPECT_EQ(SessionController::claudeProjectDirName("/Users/dev/src/my_app"), "-Users-dev-src-my-app");
    EXPECT_EQ(SessionController::claudeProjectDirName("/a b/c.d/E9"), "-a-b-c-d-E9");
    // The last letter takes two bytes in UTF-8 and must give a single dash, so the name is made
    // character by character and not byte by byte.
    EXPECT_EQ(SessionController::claudeProjectDirName("/tmp/caf\xC3\xA9"), "-tmp-caf-")
        << "one dash a character";
    EXPECT_EQ(SessionController::claudeProjectDirName(""), "");
}

TEST(ClaudeNativeTranscript, RealUserPrompts) {
    // A real prompt is a JSON object of type "user", not marked as meta, whose message holds
    // either a string or a list with text in it. One tool result in the list rules it out even
    // beside text, and an image alone is not enough. Lines that do not parse or have another shape
    // count as no prompt and raise nothing.
    const std::pair<std::string, bool> rows[] = {
        {cliPrompt("hello"), true},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})", true},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_result"}]}})",
         false},
        {cliToolResult(), false},
        {cliMeta(), false},
        {R"({"type":"user","isMeta":false,"message":{"content":"typed"}})", true},
        {R"({"type":"user","message":{"content":[{"type":"image"}]}})", false},
        {R"({"type":"user","message":"text"})", false},
        {R"({"type":"user"})", false},
        {cliAssistant("a"), false},
        {R"(["user"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [line, expected] : rows)
        EXPECT_EQ(SessionController::isRealUserPrompt(line), expected) << line;
}

TEST(ClaudeNativeTranscript, CuttingKeepsTheLinesBeforeTheNextPrompt) {
    TempDir dir;
    const fs::path path = dir.path / "t.jsonl";
    // The third real prompt is on line 9.
    const std::vector<std::string> lines = {cliPrompt("1"),   cliAssistant("a"), "",
                                            cliToolResult(),  cliPrompt("2"),    "",
                                            cliMeta(),        cliAssistant("b"), cliPrompt("3"),
                                            cliAssistant("c")};
    std::string contents;
    for (const auto& line : lines)
        contents += line + "\n";
    testing::writeFile(path, contents);
    ::chmod(path.c_str(), 0640);

    // The number is how many prompts to keep, and the cut goes in front of the next one. Keeping 3
    // would need a fourth prompt, so nothing is cut and the file stays untouched.
    EXPECT_FALSE(SessionController::truncateNativeTranscript(path, 3)) << "only three prompts";
    EXPECT_FALSE(SessionController::truncateNativeTranscript(path, 5));
    EXPECT_EQ(testing::readFile(path), contents);

    EXPECT_TRUE(SessionController::truncateNativeTranscript(path, 2));
    EXPECT_EQ(testing::readFile(path), lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n" + lines[4] + "\n" +
                                           lines[6] + "\n" + lines[7] + "\n");
    // The mode was set to 0640 above. A cut that writes a new file in place of the old one has to
    // carry the mode over.
    EXPECT_EQ(testing::modeOf(path), 0640u);
    EXPECT_EQ(testing::namesIn(dir.path), std::vector<std::string>{"t.jsonl"}) << "no temporary file left";

    // Keeping none cuts in front of the first line. An empty file is a success here, while the
    // missing file below is a failure.
    EXPECT_TRUE(SessionController::truncateNativeTranscript(path, 0));
    EXPECT_EQ(testing::readFile(path), "");
    EXPECT_FALSE(SessionController::truncateNativeTranscript(dir.path / "missing.jsonl", 0));
}

// The user's home and an agent home for the seeding tests.
class AgentHomeSeeding : public ::testing::Test {
protected:
    // The agent's home exists but is empty, and HOME points at the user's one, where the seeding
    // functions look for their source.
    void SetUp() override {
        home = dir.path / "home";
        agentHome = dir.path / "sessions" / "chat-1" / "claude-home";
        fs::create_directories(home);
        fs::create_directories(agentHome);
        environment.set("HOME", home.string());
    }
    TempDir dir;
    fs::path home;
    fs::path agentHome;
    gittest::ScopedEnvironment environment;
};

TEST_F(AgentHomeSeeding, TheClaudeTemplateLeavesOutStateLoginsAndWhatIsNotEnabled) {
    // Each file holds the name of its folder, so a copied file can be told from the one the agent
    // already had.
    for (const char* folder :
         {"projects", "todos", "statsig", "shell-snapshots", "skills", "plugins", "agents"})
        testing::writeFile(home / ".claude" / folder / "x", folder);
    testing::writeFile(home / ".claude" / "settings.json", "{}");
    testing::writeFile(home / ".claude" / ".credentials.json", "secret");
    // The same path as in the user's home with other contents, which shows whether seeding
    // overwrites.
    testing::writeFile(agentHome / "agents" / "x", "the agent's own");

    SessionController::seedClaudeHomeTemplate(agentHome, {});
    // The agents folder is listed because it was made above, not because it was copied. Skills,
    // plugins and agents are opt-in; the other four folders and the login file are left out in
    // both calls.
    EXPECT_EQ(testing::namesIn(agentHome), (std::vector<std::string>{"agents", "settings.json"}));
    EXPECT_EQ(testing::readFile(agentHome / "agents" / "x"), "the agent's own") << "what exists stays";
    EXPECT_EQ(testing::readFile(agentHome / "settings.json"), "{}");

    // Seeding a second time with one integration turned on adds that folder and leaves the rest
    // alone, so it may run on a home that is already filled.
    SessionController::seedClaudeHomeTemplate(agentHome, {ExternalAgentIntegration::skills});
    EXPECT_EQ(testing::namesIn(agentHome), (std::vector<std::string>{"agents", "settings.json", "skills"}));
    EXPECT_EQ(testing::readFile(agentHome / "skills" / "x"), "skills");

    fs::remove_all(home / ".claude");
    SessionController::seedClaudeHomeTemplate(dir.path / "empty", {}); // nothing to list: nothing happens
    EXPECT_FALSE(fs::exists(dir.path / "empty"));
}

TEST_F(AgentHomeSeeding, TheClaudeConfigurationIsWrittenOnceWithoutProjects) {
    // The user's other settings are kept and just the list of projects is taken out.
    EXPECT_EQ(SessionController::claudeConfigSeed(R"({"projects":{"/a":{}},"theme":"dark"})"),
              R"({"theme":"dark"})");
    EXPECT_EQ(SessionController::claudeConfigSeed("not json"), R"({"hasCompletedOnboarding":true})");
    // Valid JSON but not an object, so there is nothing to keep settings from. It gets the same
    // default as broken text or a missing file.
    EXPECT_EQ(SessionController::claudeConfigSeed("[1]"), R"({"hasCompletedOnboarding":true})");
    EXPECT_EQ(SessionController::claudeConfigSeed(std::nullopt), R"({"hasCompletedOnboarding":true})");

    SessionController::ensureClaudeConfigFile(agentHome);
    EXPECT_EQ(testing::readFile(agentHome / ".claude.json"), R"({"hasCompletedOnboarding":true})")
        << "no host file";
    EXPECT_EQ(testing::modeOf(agentHome / ".claude.json"), 0600u);

    testing::writeFile(home / ".claude.json", R"({"projects":{},"theme":"light"})");
    // The user's file exists now and differs, but the agent's home already has its own, and that
    // one is not replaced.
    SessionController::ensureClaudeConfigFile(agentHome);
    EXPECT_EQ(testing::readFile(agentHome / ".claude.json"), R"({"hasCompletedOnboarding":true})")
        << "written once";
    // With the agent's copy gone the next call writes it again, this time from the user's file and
    // without its projects.
    fs::remove(agentHome / ".claude.json");
    SessionController::ensureClaudeConfigFile(agentHome);
    EXPECT_EQ(testing::readFile(agentHome / ".claude.json"), R"({"theme":"light"})");
}

TEST_F(AgentHomeSeeding, AConfigurationFolderIsCopiedOnlyIntoANewHome) {
    testing::writeFile(home / ".codex" / "config.toml", "model = 'x'");
    testing::writeFile(home / ".codex" / "sessions" / "s1", "s");
    testing::writeFile(home / ".codex" / "log" / "l", "l");
    testing::writeFile(home / ".codex" / "prompts" / "p", "p");
    // Names to leave out need not exist: there is no "logs" folder at home, and the call goes
    // through all the same.
    SessionController::seedAgentHome(".codex", {"sessions", "log", "logs"}, agentHome);
    EXPECT_EQ(testing::namesIn(agentHome / ".codex"), (std::vector<std::string>{"config.toml", "prompts"}));
    EXPECT_EQ(testing::readFile(agentHome / ".codex" / "prompts" / "p"), "p");
    // The new folder is open to its owner alone.
    EXPECT_EQ(testing::modeOf(agentHome / ".codex"), 0700u);

    // One file is removed from the copy and another is added at home. Neither change is carried
    // over, because the folder being there is enough to skip the seeding, whatever it holds.
    fs::remove(agentHome / ".codex" / "config.toml");
    testing::writeFile(home / ".codex" / "new", "n");
    SessionController::seedAgentHome(".codex", {}, agentHome);
    EXPECT_EQ(testing::namesIn(agentHome / ".codex"), std::vector<std::string>{"prompts"}) << "seeded once";

    SessionController::seedAgentHome(".gemini", {}, agentHome); // no such folder at home
    EXPECT_FALSE(fs::exists(agentHome / ".gemini"));
}

// No turn has been started, and both calls are still passed on with their arguments unchanged.
TEST_F(SessionControllerRevertTest, SkipAndStallGoToTheBackend) {
    auto controller = make();
    run(controller->skipToolCall(ToolCall{"t9", "Bash", JSONObject{}, std::nullopt}));
    run(controller->resolveProcessStall("stall-1", true));
    ASSERT_EQ(backend->skipped.size(), 1u);
    EXPECT_EQ(backend->skipped[0].toolCallID, "t9");
    EXPECT_EQ(backend->stalls, (std::vector<std::pair<std::string, bool>>{{"stall-1", true}}));
}

TEST_F(SessionControllerRevertTest, Setters) {
    using Action = std::function<asio::awaitable<void>(SessionController&)>;
    using Prepare = std::function<void(Session&)>;
    // before shapes the stored record, action is the call under test, and expected is applied to a
    // copy of that record to get the wanted result. Saving and stamping are separate questions:
    // keywords, the unseen mark and clearing a failure or conflict are saved but leave updatedAt
    // as it was.
    struct Row {
        std::string name;
        Prepare before; // the stored record
        bool control;   // a Control project
        Action action;
        Prepare expected; // what the action changes; nothing means no change at all
        bool stamps;      // updatedAt moves
    };
    // An empty function, which is false in the checks of the loop and so stands for a call that
    // must neither change nor save anything.
    const Prepare none;
    // The last rows hold the effort rule. "orchestra" and "ultracode" cannot be entered from an
    // ordinary effort or from none. In a Control project a chat that has one may change to the
    // other but not leave them; in another project it may be cleared or become ordinary. "
    // Orchestra" is recognised despite its space and capital, and is stored exactly as given.
    const Row rows[] = {
        {"rename with only spaces", {}, false, [](auto& c) { return c.rename("  \n "); }, none, false},
        {"rename trims",
         {},
         false,
         [](auto& c) { return c.rename("  New title\n"); },
         [](Session& s) { s.title = "New title"; },
         true},
        {"rename to the same title", {}, false, [](auto& c) { return c.rename("Chat "); }, none, false},
        {"model",
         {},
         false,
         [](auto& c) { return c.setModel("opus"); },
         [](Session& s) { s.model = "opus"; },
         true},
        {"the same model", [](Session& s) { s.model = "opus"; }, false,
         [](auto& c) { return c.setModel("opus"); }, none, false},
        {"summary",
         {},
         false,
         [](auto& c) { return c.setSummary("did things"); },
         [](Session& s) { s.summary = "did things"; },
         true},
        {"keywords",
         {},
         false,
         [](auto& c) { return c.setKeywords("a b"); },
         [](Session& s) { s.keywords = "a b"; },
         false},
        {"the same keywords", [](Session& s) { s.keywords = "a b"; }, false,
         [](auto& c) { return c.setKeywords("a b"); }, none, false},
        {"disposition while running", [](Session& s) { s.status = SessionStatus::running; }, false,
         [](auto& c) { return c.setDisposition(TurnDisposition::completed); }, none, false},
        {"disposition while waiting",
         {},
         false,
         [](auto& c) { return c.setDisposition(TurnDisposition::completed); },
         [](Session& s) { s.lastTurnDisposition = TurnDisposition::completed; },
         true},
        {"the same disposition", [](Session& s) { s.lastTurnDisposition = TurnDisposition::completed; },
         false, [](auto& c) { return c.setDisposition(TurnDisposition::completed); }, none, false},
        {"auto-approve off takes auto-ship with it", [](Session& s) { s.auto_ = s.autoShip = true; }, false,
         [](auto& c) { return c.setAuto(false); }, [](Session& s) { s.auto_ = s.autoShip = false; }, true},
        {"auto-ship outside a Control project",
         {},
         false,
         [](auto& c) { return c.setAutoShip(true); },
         none,
         false},
        {"auto-ship in a Control project", [](Session& s) { s.autoShipFailed = s.autoShipConflict = true; },
         true, [](auto& c) { return c.setAutoShip(true); },
         [](Session& s) {
             // Turning auto-ship on brings auto-approve with it and wipes the marks of an earlier
             // failure or conflict. In the other direction, auto-approve off takes auto-ship away,
             // but auto-ship off leaves auto-approve on.
             s.autoShip = s.auto_ = true;
             s.autoShipFailed = s.autoShipConflict = false;
         },
         true},
        {"auto-ship off leaves auto-approve", [](Session& s) { s.autoShip = s.auto_ = true; }, false,
         [](auto& c) { return c.setAutoShip(false); }, [](Session& s) { s.autoShip = false; }, true},
        {"ship branch trimmed",
         {},
         false,
         [](auto& c) { return c.setShipBranch(" release\t"); },
         [](Session& s) { s.shipBranch = "release"; },
         true},
        {"an empty ship branch is none", [](Session& s) { s.shipBranch = "release"; }, false,
         [](auto& c) { return c.setShipBranch(""); }, [](Session& s) { s.shipBranch = std::nullopt; }, true},
        {"auto-ship failed", [](Session& s) { s.autoShip = true; }, false,
         [](auto& c) { return c.markAutoShipFailed(); },
         [](Session& s) {
             // A failure switches auto-ship off as it sets the mark. A conflict sets its own mark
             // without such a switch in the expected record.
             s.autoShip = false;
             s.autoShipFailed = true;
         },
         true},
        {"clearing a failure that is not there",
         {},
         false,
         [](auto& c) { return c.clearAutoShipFailed(); },
         none,
         false},
        {"clearing a failure", [](Session& s) { s.autoShipFailed = true; }, false,
         [](auto& c) { return c.clearAutoShipFailed(); }, [](Session& s) { s.autoShipFailed = false; },
         false},
        {"auto-ship conflict",
         {},
         false,
         [](auto& c) { return c.markAutoShipConflict(); },
         [](Session& s) { s.autoShipConflict = true; },
         true},
        {"clearing a conflict", [](Session& s) { s.autoShipConflict = true; }, false,
         [](auto& c) { return c.clearAutoShipConflict(); }, [](Session& s) { s.autoShipConflict = false; },
         false},
        {"unseen completion",
         {},
         false,
         [](auto& c) { return c.setUnseenCompletion(true); },
         [](Session& s) { s.unseenCompletion = true; },
         false},
        {"the same unseen completion",
         {},
         false,
         [](auto& c) { return c.setUnseenCompletion(false); },
         none,
         false},
        {"favorite",
         {},
         false,
         [](auto& c) { return c.setFavorite(true); },
         [](Session& s) { s.favorite = true; },
         true},
        {"archiving",
         {},
         false,
         [](auto& c) { return c.setArchived(true); },
         [](Session& s) {
             s.archived = true;
             // The fixture's clock stands at 2000, so the time of archiving and the stamp in
             // updatedAt are the same.
             s.archivedAt = t(2000);
         },
         true},
        {"archiving again keeps the first time",
         [](Session& s) {
             s.archived = true;
             // Earlier than the clock, so a second archiving that wrote the time anew would show
             // as 2000.
             s.archivedAt = t(1200);
         },
         false, [](auto& c) { return c.setArchived(true); }, none, false},
        {"unarchiving",
         [](Session& s) {
             s.archived = true;
             s.archivedAt = t(1200);
         },
         false, [](auto& c) { return c.setArchived(false); },
         [](Session& s) {
             s.archived = false;
             // The time goes with the flag: a chat that is not archived carries no archiving time.
             s.archivedAt = std::nullopt;
         },
         true},
        {"parent", [](Session& s) { s.parentRef = "main"; }, false,
         [](auto& c) { return c.setParent(std::nullopt, SessionID("chat-0")); },
         [](Session& s) {
             // Both parts of the parent are replaced together, so passing no ref clears the "main"
             // that was there.
             s.parentRef = std::nullopt;
             s.parentSessionID = SessionID("chat-0");
         },
         true},
        // The effort rule.
        {"orchestration is not entered from an ordinary effort", [](Session& s) { s.effort = "high"; }, false,
         [](auto& c) { return c.setEffort("orchestra"); }, none, false},
        {"nor from none", {}, true, [](auto& c) { return c.setEffort("ultracode"); }, none, false},
        {"a Control orchestration chat keeps orchestrating", [](Session& s) { s.effort = "ultracode"; }, true,
         [](auto& c) { return c.setEffort(std::nullopt); }, none, false},
        {"nor takes an ordinary effort", [](Session& s) { s.effort = "ultracode"; }, true,
         [](auto& c) { return c.setEffort("high"); }, none, false},
        {"but another orchestration effort, untrimmed", [](Session& s) { s.effort = "ultracode"; }, true,
         [](auto& c) { return c.setEffort(" Orchestra"); }, [](Session& s) { s.effort = " Orchestra"; },
         true},
        {"elsewhere orchestration may be cleared", [](Session& s) { s.effort = "ultracode"; }, false,
         [](auto& c) { return c.setEffort(std::nullopt); }, [](Session& s) { s.effort = std::nullopt; },
         true},
        {"elsewhere orchestration may become ordinary", [](Session& s) { s.effort = "ultracode"; }, false,
         [](auto& c) { return c.setEffort("low"); }, [](Session& s) { s.effort = "low"; }, true},
        {"ordinary efforts change freely", [](Session& s) { s.effort = "high"; }, true,
         [](auto& c) { return c.setEffort("low"); }, [](Session& s) { s.effort = "low"; }, true},
    };
    // Kept apart because before edits the fixture's session, and each row has to start from the
    // same record.
    const Session base = session;
    const std::string untouched = testing::readFile(transcriptURL);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        session = base;
        if (row.before) row.before(session);
        project = row.control ? std::optional<Project>(controlProject()) : std::nullopt;
        // The store is shared by the controllers of all rows, so saves left from the row before
        // would spoil the count.
        store->saved.clear();
        auto controller = make();
        run(row.action(*controller));
        // Starts from the record after before has been applied, so a row with nothing expected
        // asks for that record unchanged.
        Session expected = session;
        if (row.expected) row.expected(expected);
        if (row.stamps) expected.updatedAt = t(clock);
        const Session after = run(controller->snapshot()).session;
        // Compares the whole record, so a setter that also touches a field its row does not name
        // fails.
        EXPECT_EQ(after, expected);
        // A change is saved exactly once and with the final record; a call that changes nothing
        // must not reach the store at all.
        if (row.expected) {
            ASSERT_EQ(store->saved.size(), 1u);
            EXPECT_EQ(store->saved[0], expected);
        } else {
            EXPECT_TRUE(store->saved.empty());
        }
        EXPECT_EQ(testing::readFile(transcriptURL), untouched) << "setters never write the transcript";
        EXPECT_TRUE(run(controller->transcriptSoFar()).empty());
    }
}

// Builds three controllers in turn: one without a git context, one that lacks just the project,
// and one that has everything.
TEST_F(SessionControllerRevertTest, RefreshStatusCopiesTheFiguresWithoutSaving) {
    auto controller = make();
    // Written as try and catch because the kind of error and its text are checked too; the line
    // after the call is reached just when nothing was thrown.
    try {
        run(controller->refreshStatus());
        ADD_FAILURE() << "no git context";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::unsupported);
        EXPECT_EQ(error.message(), "SessionController has no git context");
    }

    auto manager = std::make_shared<StatusWorktrees>();
    manager->answer.ahead = 2;
    manager->answer.behind = 1;
    manager->answer.diffStat = DiffStat{.filesChanged = 3, .added = 10, .removed = 4};
    worktreeManager = manager;
    worktree = Worktree{session.id, *session.worktreePath, "morvane/x", "abc", t(1000)};
    controller = make();
    try {
        run(controller->refreshStatus());
        ADD_FAILURE() << "no project";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.message(), "no project configured");
    }
    // The missing project has to be noticed before the manager is called, not after it has
    // answered.
    EXPECT_TRUE(manager->asked.empty()) << "the worktree's git folders come from the project";

    project = controlProject();
    controller = make();
    clock = 2100;
    // The answer is returned to the caller and its figures are copied into the session: ahead 2,
    // behind 1 and the diff numbers, stamped with 2100.
    const WorktreeStatus status = run(controller->refreshStatus());
    EXPECT_EQ(status, manager->answer);
    EXPECT_EQ(manager->asked, std::vector<std::string>{*session.worktreePath});
    Session after = run(controller->snapshot()).session;
    EXPECT_EQ(after.diffStat, manager->answer.diffStat);
    EXPECT_EQ(after.ahead, std::optional<std::int64_t>(2));
    EXPECT_EQ(after.behind, std::optional<std::int64_t>(1));
    EXPECT_EQ(after.updatedAt, t(2100));

    manager->failing = true;
    clock = 2200;
    EXPECT_THROW(run(controller->refreshStatus()), std::runtime_error);
    // The clock has moved to 2200, so the equal record also shows that a failed refresh leaves
    // updatedAt at 2100.
    EXPECT_EQ(run(controller->snapshot()).session, after) << "a failure changes nothing";

    const DiffStat live{.filesChanged = 1, .added = 1, .removed = 0};
    // Sets the diff figures without asking the manager, which is still set to fail, and stamps the
    // session just as a refresh does.
    run(controller->setLiveDiffStat(live));
    after = run(controller->snapshot()).session;
    EXPECT_EQ(after.diffStat, live);
    EXPECT_EQ(after.updatedAt, t(2200));
    // Covers the whole test: neither the refresh nor the live figures reach the store, unlike most
    // of the setters above.
    EXPECT_TRUE(store->saved.empty());
}

} // namespace
} // namespace morvane
