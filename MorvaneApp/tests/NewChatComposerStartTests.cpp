/*
 * Presses the send button of a real NewChatComposerModel and checks which start the store records
 * and what becomes of the draft, the attachments and the window. A press queues its work on the
 * fixture's io_context, so results exist only after drain() has run the loop. The recording store
 * supplies the answers: a test can empty one to make a start fail, or hold them back to look at
 * the time in between. The draft and what the chat takes along leave the state at the press and
 * come back if the start fails. Where the chat goes follows from the selected project, scratch
 * mode and the mesh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposerModel.h"
#include "Composer/NewChatComposerStart.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "NewChatComposerTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::localProject;
using testing::peerSummary;
using testing::RecordingComposerStore;
using testing::TempDir;
namespace words = NewChatComposerWording;

// Carries the path, not the contents, so the file is read when the chat starts. A test can
// therefore change or delete the file after attaching it. The id comes from the file name alone,
// so two files of the same name in different folders would share one.
ComposerAttachment startAttachment(const std::filesystem::path& path) {
    return ComposerAttachment{.id = "file-" + path.filename().string(),
                              .filename = path.filename().string(),
                              .payload = path,
                              .mimeType = std::nullopt};
}

// Carries its bytes in memory, as a pasted image would, and needs no file. Equal arguments give
// equal attachments, which the tests use to compare a restored list with a newly built one.
ComposerAttachment dataAttachment(const std::string& name, const std::string& bytes) {
    return ComposerAttachment{.id = "data-" + name,
                              .filename = name,
                              .payload = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                              .mimeType = "image/png"};
}

// A composer over the recording store on a loop the test drains. Projects: "plain" (default
// branch "trunk"), "control" (a Control project) and "peer" (on another computer).
struct StartFixture {
    // The declaration order matters: the store needs this context's executor, and the model is
    // created from the store and the settings. In destruction the model member goes before all
    // three of them.
    boost::asio::io_context context;
    std::shared_ptr<RecordingComposerStore> store =
        std::make_shared<RecordingComposerStore>(context.get_executor());
    InMemorySettingsStore settings;
    std::shared_ptr<NewChatComposerModel> model;
    TempDir files{"composer-start"};
    // Counts the calls of the dismiss hook, so a test can tell a composer that closed once from
    // one that closed twice or not at all.
    int dismissals = 0;

    // The flags are three bools in a row: floating, background, ephemeral. A scratch composer in
    // the main window is therefore written StartFixture f(false, false, true).
    explicit StartFixture(bool floating = false, bool background = false, bool ephemeral = false) {
        store->addLocal(localProject("plain", "Plain", "/src/plain", "trunk"));
        store->addLocal(localProject("control", "Control", "/control/app", "main"), true);
        store->projects.push_back(peerSummary("peer", "Peer", "studio-device"));
        model = NewChatComposerModel::create(store, settings, floating, background, ephemeral);
        // The hook captures this, so the fixture has to stay where it was built; its io_context,
        // which can be neither copied nor moved, already enforces that. The two null hooks leave
        // change notices and the writing of settings without a replacement.
        model->setHooks({.changed = nullptr, .dismiss = [this] { ++dismissals; }, .writeSetting = nullptr});
    }
    // Writes the id straight into the settings and goes around chooseProject, so no row is
    // remembered and no branch list is loaded. Tests of branches have to ask for the reload
    // themselves.
    void select(const std::string& id) { settings.set(NewChatComposerRules::lastProjectIDKey, id); }
    NewChatComposerState& state() { return model->state(); }
    // Runs what is ready and returns without waiting for held work. A context that runs out of
    // work is stopped, and poll() then does nothing until restart(), hence the restart before
    // every pass. The loop ends with a pass that ran no handler.
    void drain() {
        do {
            context.restart();
        } while (context.poll() > 0);
    }
    // Drains at once, so the caller sees the finished start, or, with held answers, the state
    // after the press and before the answer.
    void press(bool background = false) {
        model->start(background);
        drain();
    }
};

// A chat on this computer can start from attachments alone. Scratch, mesh and another computer's
// project do not take attachments, so they need text, and text of nothing but white space counts
// as none.
TEST(NewChatComposerStart, TheSendButtonIsOnOnlyWhenAPressStartsSomething) {
    struct Case {
        const char* name;
        std::string project;
        std::string draft;
        int attachments;
        std::function<void(StartFixture&)> setUp;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"scratch with text", "", "hi", 0, [](StartFixture& f) { f.state().ephemeralMode = true; }, true},
        {"scratch with attachments only", "", "", 1, [](StartFixture& f) { f.state().ephemeralMode = true; },
         false},
        {"scratch with blank text", "", " \n\t", 0, [](StartFixture& f) { f.state().ephemeralMode = true; },
         false},
        {"no project", "", "hi", 0, nullptr, false},
        {"another computer with text", "peer", "hi", 0, nullptr, true},
        {"another computer with attachments only", "peer", "", 1, nullptr, false},
        {"this computer with attachments only", "plain", "", 1, nullptr, true},
        {"this computer with nothing", "plain", "  ", 0, nullptr, false},
        {"mesh with text", "plain", "hi", 0,
         [](StartFixture& f) {
             // Asking for the mesh has an effect only while the store says it is possible. With
             // runOnMesh alone the chat stays on this computer, where a single attachment is
             // enough to start it.
             f.store->meshPossible = true;
             f.state().runOnMesh = true;
         },
         true},
        {"mesh with attachments only", "plain", "", 1,
         [](StartFixture& f) {
             f.store->meshPossible = true;
             f.state().runOnMesh = true;
         },
         false},
        {"mesh asked for but not possible: this computer takes attachments", "plain", "", 1,
         [](StartFixture& f) { f.state().runOnMesh = true; }, true},
        {"the selected project is gone", "plain", "hi", 0,
         [](StartFixture& f) { f.store->locals.erase("plain"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f;
        f.select(c.project);
        f.state().draft = c.draft;
        for (int i = 0; i < c.attachments; ++i)
            f.state().attachments.push_back(dataAttachment("a.png", "png"));
        // Runs after the project, draft and attachments are in place, so that a case can take
        // something away again, such as the selected project's record.
        if (c.setUp) c.setUp(f);
        EXPECT_EQ(f.model->canStart(), c.expected);
        // A press that the button would not allow starts nothing and changes nothing.
        if (!c.expected) {
            // A copy, since the press works on the same state and could change the draft.
            const std::string draft = f.state().draft;
            f.press();
            EXPECT_TRUE(f.store->calls.empty());
            EXPECT_EQ(f.state().draft, draft);
            EXPECT_EQ(f.state().attachments.size(), static_cast<std::size_t>(c.attachments));
        }
    }
}

// A tool that is not installed is reported as signed out whatever the third argument says, so no
// case can describe the impossible pair of missing but signed in.
ProviderStatus toolStatus(BackendID backend, bool installed, bool authenticated = true) {
    return ProviderStatus{.backend = backend,
                          .name = "",
                          .executable = "",
                          .installed = installed,
                          .authenticated = installed && authenticated};
}

// The refusal has to be visible before the press, as a disabled button and a text in the
// presentation, and the press then reports the same text as an error. No store call is made and
// the draft stays, so the user can install the tool and press again.
TEST(NewChatComposerStart, AChatWhoseAgentCannotRunHereIsRefusedWithTheReasonAndKeepsItsMessage) {
    const std::string claudeMissing =
        "The Claude Code CLI is not installed on this computer. Install it with "
        "\u201cnpm install -g @anthropic-ai/claude-code\u201d in a terminal, then "
        "try again.";
    struct Case {
        const char* name;
        std::string project;
        bool ephemeral;
        std::vector<ProviderStatus> statuses;
        std::optional<std::string> refusal;
        // Empty for a refused case, where the loop checks that no call was made at all.
        std::string startCall; // when it starts
    };
    // Both backends are reported as absent, so there is no ready provider to switch to and the
    // refusal speaks of the default model's tool. Once the second one is installed, its model is
    // taken and the chat starts.
    const std::vector<ProviderStatus> noTools = {toolStatus(BackendID::claudeCode, false),
                                                 toolStatus(BackendID::codex, false)};
    const std::vector<Case> cases = {
        {"no agent tool here", "plain", false, noTools, claudeMissing, ""},
        {"a scratch chat runs here too", "plain", true, noTools, claudeMissing, ""},
        {"Codex can run: its model is taken",
         "plain",
         false,
         {toolStatus(BackendID::claudeCode, false), toolStatus(BackendID::codex, true)},
         std::nullopt,
         "startChat"},
        {"another computer's project runs there", "peer", false, noTools, std::nullopt, "startRemoteChat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f(false, false, c.ephemeral);
        // The statuses are handed over with keep(), so the result does not hang on the tools of
        // the machine that runs the test. The other tests here set no providers, and nothing is
        // refused for want of a tool.
        auto providers = std::make_shared<KnownProviders>(nullptr);
        providers->keep(c.statuses);
        f.model->setKnownProviders(providers);
        f.select(c.project);
        f.state().draft = "fix the build";
        EXPECT_EQ(f.model->canStart(), !c.refusal);
        // Read before the press, because a start that succeeds empties the draft.
        const NewChatComposerPresentation shown = present(f.state(), f.model->choices());
        EXPECT_EQ(shown.startRefusal, c.refusal);
        f.press();
        if (c.refusal) {
            EXPECT_EQ(f.store->lastErrors, std::vector<std::string>{*c.refusal});
            EXPECT_EQ(f.state().draft, "fix the build");
            EXPECT_TRUE(f.store->calls.empty());
        } else {
            // Searches the calls rather than comparing the whole list, since a chat on this
            // computer also records the conversion of its attachments. The list is printed when
            // the call is absent.
            EXPECT_TRUE(std::find(f.store->calls.begin(), f.store->calls.end(), c.startCall) !=
                        f.store->calls.end())
                << ::testing::PrintToString(f.store->calls);
        }
    }
}

// The selected project is under Control and the default effort is "orchestra", yet scratch mode
// sets both aside: the chat runs the ordinary model at "xhigh". Auto is on because the store
// default says so, not because of the Control lock.
TEST(NewChatComposerStart, AScratchChatStartsWithoutTheAttachmentsAndOpensItsWindow) {
    StartFixture f;
    f.select("control");
    f.state().ephemeralMode = true;
    f.state().draft = "  try this \n";
    f.state().attachments = {dataAttachment("a.png", "png")};
    f.store->storeDefaults = {.effort = "orchestra", .autoApprove = true};
    f.press();

    ASSERT_EQ(f.store->ephemeralStarts.size(), 1u);
    const testing::RecordedEphemeral& call = f.store->ephemeralStarts[0];
    // The message is trimmed for sending: "  try this \n" goes out as "try this".
    EXPECT_EQ(call.message, "try this");
    EXPECT_EQ(call.model, "claude-opus-5");
    EXPECT_EQ(call.effort, "xhigh");
    EXPECT_TRUE(call.autoApprove);
    EXPECT_EQ(f.store->openedWindows, std::vector<SessionID>{SessionID("scratch-1")});
    EXPECT_EQ(f.state().draft, "");
    // A scratch chat does not take the attachment, so it stays in the composer and is not lost.
    // Unlike the peer and mesh starts, this one gives no warning, as the empty error list shows.
    EXPECT_EQ(f.state().attachments.size(), 1u);
    EXPECT_TRUE(f.store->lastErrors.empty());
    EXPECT_EQ(f.store->calls, (std::vector<std::string>{"startEphemeralChat"}));
}

// Covers both kinds of start, inline and floating, because a floating composer closes after a
// success. After a failure it has to stay open, or the returned text would vanish with the window.
TEST(NewChatComposerStart, AFailedStartGivesTheTextAndTheAttachmentsBack) {
    struct Case {
        const char* name;
        bool ephemeral;
        bool floating;
    };
    for (const Case& c : std::vector<Case>{{"scratch, inline", true, false},
                                           {"scratch, floating", true, true},
                                           {"this computer, inline", false, false},
                                           {"this computer, floating", false, true}}) {
        SCOPED_TRACE(c.name);
        StartFixture f(c.floating, false, c.ephemeral);
        f.select("plain");
        // An empty answer is how the store reports a failed start. Both are emptied so that the
        // same setup serves the scratch cases and the local ones.
        f.store->ephemeralAnswer.reset();
        f.store->chatAnswer.reset();
        f.state().draft = "  the plan\n";
        f.state().attachments = {dataAttachment("a.png", "png")};
        f.press();
        EXPECT_EQ(f.store->calls.back(), c.ephemeral ? "startEphemeralChat" : "startChat");
        EXPECT_TRUE(f.store->openedWindows.empty());
        // The draft comes back as typed, with its leading spaces and line break, and not in the
        // trimmed form that is sent.
        EXPECT_EQ(f.state().draft, "  the plan\n");
        EXPECT_EQ(f.state().attachments, (std::vector<ComposerAttachment>{dataAttachment("a.png", "png")}));
        EXPECT_EQ(f.dismissals, 0);
    }
}

// The press empties the composer at once, so the user can go on typing while the start runs. When
// that start fails, its text must not overwrite the newer text, while its attachments are put back
// in front of the newer ones.
TEST(NewChatComposerStart, TextTypedWhileAFailedStartRanIsKept) {
    StartFixture f;
    f.select("plain");
    f.store->chatAnswer.reset();
    // Has to come before the press. Otherwise press() would drain through to the failure, and
    // there would be no time in between in which to type.
    f.store->holdStarts();
    f.state().draft = "first";
    f.state().attachments = {dataAttachment("a.png", "1")};
    f.press();
    EXPECT_EQ(f.state().draft, "");
    EXPECT_TRUE(f.state().attachments.empty());
    // Stands for what the user does during the wait. After the release the draft is still "second
    // thoughts", and the list is "a.png" followed by "b.png".
    f.state().draft = "second thoughts";
    f.state().attachments = {dataAttachment("b.png", "2")};
    f.store->releaseStarts();
    f.drain();
    EXPECT_EQ(f.state().draft, "second thoughts");
    EXPECT_EQ(f.state().attachments,
              (std::vector<ComposerAttachment>{dataAttachment("a.png", "1"), dataAttachment("b.png", "2")}));
}

// The start goes through, and the error list is used for a warning: the text was sent, the
// attachment was not. It stays in the composer, so the user can still send it elsewhere.
TEST(NewChatComposerStart, AnotherMacsProjectGetsTheTextAndAWarningForTheAttachments) {
    StartFixture f;
    f.select("peer");
    f.state().draft = "look";
    f.state().attachments = {dataAttachment("a.png", "png")};
    f.state().autoOverride = true;
    f.press();
    ASSERT_EQ(f.store->remoteStarts.size(), 1u);
    // The store gets the row and not just the id, as the device is part of what identifies a
    // project on another computer.
    EXPECT_EQ(f.store->remoteStarts[0].in.rowID(), "studio-device-peer");
    EXPECT_EQ(f.store->remoteStarts[0].message, "look");
    EXPECT_TRUE(f.store->remoteStarts[0].autoApprove);
    EXPECT_EQ(f.store->lastErrors, std::vector<std::string>{std::string(words::attachmentsToAnotherMac)});
    EXPECT_EQ(f.state().draft, "");
    EXPECT_EQ(f.state().attachments.size(), 1u);
}

// The same press with the same state goes two ways. If the mesh can take it, the text goes there
// and the attachment stays behind with a warning. If not, the chat starts here without complaint
// and takes the attachment along.
TEST(NewChatComposerStart, TheMeshTakesTheChatOnlyWhenItCan) {
    for (bool possible : {true, false}) {
        SCOPED_TRACE(possible ? "mesh possible" : "mesh not possible");
        StartFixture f;
        f.select("plain");
        f.store->meshPossible = possible;
        f.state().runOnMesh = true;
        f.state().draft = "spread out";
        f.state().attachments = {dataAttachment("a.png", "png")};
        f.press();
        if (possible) {
            ASSERT_EQ(f.store->meshStarts.size(), 1u);
            EXPECT_EQ(f.store->meshStarts[0].project, ProjectID("plain"));
            EXPECT_EQ(f.store->meshStarts[0].message, "spread out");
            EXPECT_EQ(f.store->lastErrors, std::vector<std::string>{std::string(words::attachmentsToMesh)});
            EXPECT_EQ(f.state().attachments.size(), 1u);
            EXPECT_TRUE(f.store->chatStarts.empty());
        } else {
            ASSERT_EQ(f.store->chatStarts.size(), 1u);
            EXPECT_EQ(f.store->chatStarts[0].options.attachments,
                      (std::vector<PendingAttachment>{{"a.png", "png"}}));
            EXPECT_TRUE(f.state().attachments.empty());
            EXPECT_TRUE(f.store->lastErrors.empty());
        }
        EXPECT_EQ(f.state().draft, "");
    }
}

// Follows the choices of one press into the options of the store call. Some arrive changed by the
// rules of the project and the model, so the expected values are not always the ones set above.
TEST(NewChatComposerStart, ThisMacsChatGetsEveryChoiceOfThePress) {
    StartFixture f;
    f.select("control");
    f.state().draft = "build it";
    f.state().selectedBranch = "develop";
    f.state().branches = {"develop", "main"};
    f.state().useWorktree = false;
    f.state().modelOverride = "gpt-5.5";
    f.state().effortOverride = "max";
    f.press();
    ASSERT_EQ(f.store->chatStarts.size(), 1u);
    const testing::RecordedStart& call = f.store->chatStarts[0];
    EXPECT_EQ(call.project, ProjectID("control"));
    EXPECT_EQ(call.message, "build it");
    EXPECT_EQ(call.options.model, "gpt-5.5");
    // "max" was picked, but the model's last effort is "xhigh", so the clamped value is what
    // reaches the store.
    EXPECT_EQ(call.options.effort, "xhigh");
    EXPECT_EQ(call.options.base, GitRef("develop"));
    EXPECT_FALSE(call.options.useWorktree);
    // Nothing in this test turns auto on; the Control project does. autoShip is not locked in that
    // way and stays off, as neither an override nor a default sets it.
    EXPECT_EQ(call.options.auto_, true);
    EXPECT_EQ(call.options.autoShip, false);
    EXPECT_TRUE(call.options.reveal);
    EXPECT_FALSE(call.options.spanfieldOriginDeviceID);
    EXPECT_TRUE(call.options.attachments.empty());
    // The conversion comes first and is called even with nothing attached, so the list has two
    // entries. A changed order here would mean starting the chat before its files are read.
    EXPECT_EQ(f.store->calls, (std::vector<std::string>{"convertAttachments", "startChat"}));
}

// The window is left alone when two things hold together: the composer floats and the press asks
// for the background. The third and fifth rows differ in the press alone and reveal differently,
// while an inline composer reveals even after a background press.
TEST(NewChatComposerStart, OnlyAFloatingComposerStartedInTheBackgroundLeavesTheWindowAlone) {
    struct Case {
        bool floating, composerBackground, pressBackground, reveal;
    };
    for (const Case& c : std::vector<Case>{{false, false, false, true},
                                           {false, true, true, true},
                                           {true, false, false, true},
                                           {true, true, true, false},
                                           {true, false, true, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "floating " << c.floating << ", press background " << c.pressBackground);
        StartFixture f(c.floating, c.composerBackground);
        f.select("plain");
        f.state().draft = "go";
        f.press(c.pressBackground);
        ASSERT_EQ(f.store->chatStarts.size(), 1u);
        EXPECT_EQ(f.store->chatStarts[0].options.reveal, c.reveal);
        // A floating composer closes once after a successful start whether or not the window was
        // revealed; an inline one has nothing to close.
        EXPECT_EQ(f.dismissals, c.floating ? 1 : 0);
    }
}

// Checks the value that reaches the start options, not what the switch shows. An override of true
// for a project outside Control must be dropped on the way, even with the store default on as
// well.
TEST(NewChatComposerStart, AutoshipNeedsAControlProject) {
    struct Case {
        const char* name;
        std::string project;
        std::optional<bool> override_;
        bool storeDefault;
        bool autoShip;
    };
    for (const Case& c :
         std::vector<Case>{{"override on, not Control", "plain", true, true, false},
                           {"store default on a Control project", "control", std::nullopt, true, true},
                           {"override off on a Control project", "control", false, true, false},
                           {"override on on a Control project", "control", true, false, true}}) {
        SCOPED_TRACE(c.name);
        StartFixture f;
        f.select(c.project);
        f.state().shipOverride = c.override_;
        f.store->storeDefaults.autoShip = c.storeDefault;
        f.state().draft = "ship it";
        f.press();
        ASSERT_EQ(f.store->chatStarts.size(), 1u);
        EXPECT_EQ(f.store->chatStarts[0].options.autoShip, c.autoShip);
    }
}

// Two of the five attachments cannot be read: one file is deleted and one is too large. The other
// three are sent in their original order, and the chat starts although its message is empty.
TEST(NewChatComposerStart, UnreadableFilesAreNamedAndTheChatStartsWithTheRest) {
    StartFixture f;
    f.select("plain");
    const auto first = f.files.write("first.txt", "one");
    const auto second = f.files.write("report.pdf", "two");
    const auto third = f.files.write("third.txt", "three");
    const auto large = f.files.path / "huge.bin";
    // One byte over the limit is the smallest size that must be refused. Resizing an empty file
    // sets its length without the test having to write that much data. The path is the one named
    // "large" above.
    std::filesystem::resize_file(f.files.write("huge.bin", ""), attachmentSizeLimit + 1);
    f.state().attachments = {startAttachment(first), startAttachment(second), startAttachment(large),
                             dataAttachment("pasted-image.png", "png"), startAttachment(third)};
    // Deleted after being attached, which shows that the file is opened at the press and not when
    // it is added.
    std::filesystem::remove(second);
    f.press();

    ASSERT_EQ(f.store->chatStarts.size(), 1u);
    EXPECT_EQ(f.store->chatStarts[0].message, "");
    EXPECT_EQ(f.store->chatStarts[0].options.attachments,
              (std::vector<PendingAttachment>{
                  {"first.txt", "one"}, {"pasted-image.png", "png"}, {"third.txt", "three"}}));
    // Both problems arrive as one error, joined by a space in the order of the attachments, so the
    // second does not replace the first. The reason for the missing file is the system's own text.
    EXPECT_EQ(
        f.store->lastErrors,
        std::vector<std::string>{"Couldn't attach report.pdf: No such file or directory. Couldn't attach "
                                 "huge.bin: it is larger than 100 MiB."});
    // The unreadable files are removed from the composer as well, since the chat did start and the
    // message has named them.
    EXPECT_TRUE(f.state().attachments.empty());
}

// The limit itself is allowed: a file of exactly attachmentSizeLimit bytes is read whole, and the
// test above refuses one byte more. A directory becomes a problem entry and does not end the
// conversion.
TEST(NewChatComposerStart, AFileAtTheLimitIsReadAndADirectoryIsNot) {
    TempDir files("composer-read");
    const auto atLimit = files.write("limit.bin", "");
    std::filesystem::resize_file(atLimit, attachmentSizeLimit);
    std::filesystem::create_directory(files.path / "folder");
    ConvertedAttachments converted =
        readAttachments({startAttachment(atLimit), startAttachment(files.path / "folder")});
    ASSERT_EQ(converted.pending.size(), 1u);
    EXPECT_EQ(converted.pending[0].data.size(), attachmentSizeLimit);
    ASSERT_EQ(converted.problems.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message is the reason the
    // directory could not be read, which is left unchecked and printed on failure.
    EXPECT_EQ(converted.problems[0].rfind("Couldn't attach folder: ", 0), 0u) << converted.problems[0];
}

// Covers the four ways a chat can start, since each waits for a different store call. Closing at
// the press would be too early: a start that fails later would have no window to give the text
// back to.
TEST(NewChatComposerStart, TheFloatingComposerClosesWhenTheStoreAnswersNotBefore) {
    struct Case {
        const char* name;
        std::string project;
        bool ephemeral;
        std::function<void(StartFixture&)> setUp;
    };
    const std::vector<Case> cases = {
        {"scratch", "", true, nullptr},
        {"another computer", "peer", false, nullptr},
        {"mesh", "plain", false,
         [](StartFixture& f) {
             f.store->meshPossible = true;
             f.state().runOnMesh = true;
         }},
        {"this computer", "plain", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f(true, false, c.ephemeral);
        f.select(c.project);
        if (c.setUp) c.setUp(f);
        // Keeps the answer back, so the first check sees a press that has been sent but not
        // answered. Without the hold, press() would already have drained to the dismissal.
        f.store->holdStarts();
        f.state().draft = "hello";
        f.press();
        EXPECT_EQ(f.dismissals, 0);
        f.store->releaseStarts();
        f.drain();
        EXPECT_EQ(f.dismissals, 1);
    }
}

// The start is still waiting when the composer goes away. The answer is a failure, which would
// normally put the draft back, so the code that resumes has to find out that the model is gone
// before it touches any state.
TEST(NewChatComposerStart, AComposerGoneBeforeTheAnswerIsLeftAlone) {
    StartFixture f(true);
    f.select("plain");
    f.store->holdStarts();
    f.store->chatAnswer.reset();
    f.state().draft = "hello";
    f.press();
    // Drops the fixture's reference. From here on state() and press() must not be called, as both
    // go through this pointer.
    f.model.reset();
    f.store->releaseStarts();
    f.drain();
    EXPECT_EQ(f.dismissals, 0);
    EXPECT_EQ(f.store->chatStarts.size(), 1u);
}

// Choosing a project stores two things: the id in the settings, which lasts, and the row in the
// state, which tells apart two projects with the same id. Here both computers have a "plain".
TEST(NewChatComposerStart, ChoosingAProjectRemembersItsRowAndStoresItsID) {
    StartFixture f;
    // Put in front of the local row, so that a lookup by id alone would meet the peer's project
    // first.
    f.store->projects.insert(f.store->projects.begin(),
                             peerSummary("plain", "Plain (peer)", "studio-device"));
    f.model->chooseProject(f.store->projects.front());
    EXPECT_EQ(f.model->lastProjectID(), "plain");
    EXPECT_EQ(f.model->choices().selectedSummary->rowID(), "studio-device-plain");
    // The home page picks the same id: this computer's project wins there.
    f.state().chosenRowID.reset();
    EXPECT_EQ(f.model->choices().selectedSummary->rowID(), "local-plain");
}

// A project the settings could not keep leaves the earlier one chosen and shown, which is the
// project the chat starts in.
TEST(NewChatComposerStart, AProjectThatCannotBeRememberedLeavesTheEarlierOneChosen) {
    StartFixture f;
    f.select("plain");
    // Replaces the whole set of hooks, so the fixture's dismissal counter is no longer connected.
    // The writeSetting hook takes over the storing of the id and throws, as a full disk might make
    // it do.
    f.model->setHooks(
        {.changed = nullptr, .dismiss = nullptr, .writeSetting = [](std::string_view, std::string) {
             throw std::runtime_error("No space left on device");
         }});
    // The exception has to end inside chooseProject, and the row may be remembered only once the
    // id is stored. Otherwise the state would point to a project that the settings do not name.
    EXPECT_NO_THROW(f.model->chooseProject(f.store->projects[1]));
    EXPECT_EQ(f.model->choices().selectedSummary->rowID(), "local-plain");
    EXPECT_EQ(f.model->lastProjectID(), "plain");
    EXPECT_FALSE(f.state().chosenRowID.has_value());
}

// select() changes the settings alone, so each step has to ask for the reload and then drain. The
// model remembers which selection it last loaded and asks the store again only when that has
// changed.
TEST(NewChatComposerStart, TheBranchListFollowsTheSelectedProject) {
    StartFixture f;
    f.store->branchesByProject["plain"] = {"trunk", "feature"};
    f.store->branchesByProject["control"] = {"main"};
    f.select("plain");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    EXPECT_EQ(f.state().branches, (std::vector<std::string>{"trunk", "feature"}));

    // "feature" exists in "plain" but not in "control", so the reload drops it and the branch in
    // force becomes the new project's default, "main". Kept, it would have been the base of a chat
    // in a project without such a branch.
    f.state().selectedBranch = "feature";
    f.select("control");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    EXPECT_EQ(f.state().branches, std::vector<std::string>{"main"});
    EXPECT_FALSE(f.state().selectedBranch);
    EXPECT_EQ(f.model->choices().effectiveBranch, "main");

    // Unchanged selection: no second load.
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    // The string is what the store records for a branch load, with the project id after it. A
    // count of 1 covers the load above and shows that the repeated request made none.
    EXPECT_EQ(std::count(f.store->calls.begin(), f.store->calls.end(), "branches control"), 1);

    // A picked branch the next project also has survives the change.
    f.state().selectedBranch = "trunk";
    f.select("plain");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    EXPECT_EQ(f.state().selectedBranch, "trunk");
}

// The store has no branches listed for "plain", so the load ends with an empty list. The title
// does not depend on that list: it takes "trunk" from the project, and only the menu is disabled.
TEST(NewChatComposerStart, AnEmptyBranchListDisablesTheMenuAndShowsTheDefaultBranch) {
    StartFixture f;
    f.select("plain");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    EXPECT_TRUE(f.state().branches.empty());
    const NewChatComposerPresentation p = present(f.state(), f.model->choices());
    EXPECT_FALSE(p.branchMenuEnabled);
    EXPECT_EQ(p.branchTitle, "trunk");

    // Another Mac's project has no branch list at all.
    f.store->branchesByProject["plain"] = {"trunk"};
    // Planted so that the empty list at the end shows a clearing. Without it the list would have
    // been empty before the reload as well.
    f.state().branches = {"left over"};
    f.select("peer");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    EXPECT_TRUE(f.state().branches.empty());
}

// Two loads overlap and the older one finishes last. Its result must be dropped on arrival, or the
// menu would offer the branches of a project that is no longer selected.
TEST(NewChatComposerStart, OnlyTheNewestBranchLoadIsKept) {
    StartFixture f;
    f.store->branchesByProject["plain"] = {"stale"};
    f.store->branchesByProject["control"] = {"fresh"};
    auto slow = std::make_shared<OneShotEvent>();
    // The load for "plain" waits at this event until set() is called. drain() returns meanwhile,
    // since a waiting load is not ready work, and the load for "control" can overtake it.
    f.store->branchGates["plain"] = slow;
    f.select("plain");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    f.select("control");
    f.model->reloadBranchesIfSelectionChanged();
    f.drain();
    // Lets the older load finish with "stale" after "fresh" is already in the state; the drain
    // that follows gives it the chance to overwrite the list.
    slow->set();
    f.drain();
    EXPECT_EQ(f.state().branches, std::vector<std::string>{"fresh"});
}

} // namespace
} // namespace morvane
