// Signing the agent tools in, the sign-ins built alone over the open chat and the domains below
// it: the flags, the notes in the open chat and the store's error, over a real credential broker
// whose browser and vendor the test plays.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../../Session/ScriptedBackend.h"
#include "../AppStoreClaudeSignInSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "SignInsRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ClaudeSignInRig;
using testing::SignInsAlone;

// The expected texts are spelled out here and compared whole, so a change of wording in the
// sign-ins shows up as a failure.
constexpr const char* opening = "Opening Claude sign-in in your browser\u2026";
constexpr const char* complete = "Claude sign-in complete \u2014 retry your message to continue.";
constexpr const char* claudeUnavailable = "Claude sign-in is unavailable in this build.";
constexpr const char* codexUnavailable = "Codex sign-in is unavailable in this build.";

// The part of a chat's note that these tests compare. Leaving out the rest of the event lets a
// whole list be checked with one equality.
struct Note {
    std::string text;
    std::optional<std::string> icon;
    bool operator==(const Note&) const = default;
};

// Lets a failed comparison print the notes readably; a note without an icon says so.
std::ostream& operator<<(std::ostream& out, const Note& note) {
    return out << '"' << note.text << "\" (" << note.icon.value_or("no icon") << ')';
}

// A test that needs a broker calls withBroker() before openChat(): the first rebuilds the harness
// with new arguments, and the second installs the chat in the state that results.
class AppStoreAgentLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a string it can write to,
        // and the folder's name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "morvane-agent-login-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        fs::create_directories(folder / "sessions");
    }

    // The chat is shut down while its loop can still run, and what that set off is settled before
    // the folder with its transcript is removed. The error code keeps a failed removal from
    // throwing.
    void TearDown() override {
        if (chat) harness.run(chat->shutdown());
        chat.reset();
        harness.settle();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The sign-ins with a broker whose login goes to the test's own file store.
    void withBroker() {
        rig = std::make_unique<ClaudeSignInRig>(harness.context.get_executor(), processHost,
                                                folder / "Secrets");
        AppStoreState::Arguments arguments = testing::DomainTestState::defaultArguments();
        // The same folder in which openChat() places the chat's transcript.
        arguments.transcriptsDir = folder / "sessions";
        arguments.claudeCredentialBroker = rig->broker();
        harness.rebuild(std::move(arguments));
    }

    // A chat of this machine, open in the window.
    void openChat() {
        Session session;
        session.id = SessionID("chat-1");
        session.projectID = ProjectID("project-1");
        session.title = "Chat chat-1";
        session.status = SessionStatus::awaitingInput;
        // Fixed times, so that nothing in a chat depends on when the test runs.
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        auto executor = harness.context.get_executor();
        chat = SessionController::create(executor, executor, harness.settings,
                                         {.session = session,
                                          .backend = std::make_shared<testing::ScriptedBackend>(),
                                          .transcript = std::make_shared<TranscriptWriter>(
                                              transcriptLocation(folder / "sessions", session.id), header),
                                          .now = [] { return Date::fromReferenceSeconds(2000); }});
        // A note needs both: the ID of the open session and a controller stored under that ID.
        // They are set in one step on the main loop.
        harness.onMain([&] {
            harness.state().modifyControllers([&](auto& all) { all[session.id] = chat; });
            harness.state().setOpenSessionID(session.id);
        });
    }

    // Reads the chat's own transcript and keeps the notes in their order, so it shows what was
    // really said there. Without a chat the list is empty.
    std::vector<Note> notes() {
        if (!chat) return {};
        std::vector<Note> out;
        for (const auto& event : harness.result(chat->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>())
                out.push_back({note->text, note->icon});
        return out;
    }

    // Starts `operation` on the main loop; `done` turns true when it has returned.
    std::shared_ptr<bool> start(std::function<asio::awaitable<void>(SignIns&)> operation) {
        // Shared, because the sign-in usually ends long after this method has returned. The
        // operation itself dies with this call, so pass a lambda that just returns a SignIns
        // coroutine, not one that is a coroutine with captures of its own.
        auto done = std::make_shared<bool>(false);
        harness.onMain([&, done] {
            // A sign-in that fails is expected to report it through the store and the chat, not by
            // throwing. The flag is set in either case, so a test does not wait for nothing.
            asio::co_spawn(harness.context, operation(harness.signIns()), [done](std::exception_ptr error) {
                EXPECT_FALSE(error) << "the sign-in raised";
                *done = true;
            });
        });
        return done;
    }

    // Runs the loop on real events (the listener's socket, the browser's) until `until` holds.
    bool runUntil(const std::function<bool()>& until,
                  std::chrono::steady_clock::duration bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // The condition is tested before the deadline, so one that already holds succeeds without
        // running the loop. Running out of time returns false, which one test below expects.
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that has run out of work counts as stopped, and run_for would return
            // at once without this restart.
            harness.context.restart();
            harness.context.run_for(std::chrono::milliseconds(10));
        }
        // Lets the handlers that the condition's change set off finish, so the checks after it see
        // a state at rest.
        harness.settle();
        return true;
    }

    bool claudeInProgress() {
        return harness.onMainValue([&] { return harness.signIns().claudeLoginInProgress(); });
    }
    std::optional<std::string> lastError() {
        return harness.onMainValue([&] { return harness.state().lastError(); });
    }

    fs::path folder;
    // Declared before the process host, which takes its executor and settings, and so destroyed
    // after it, the rig and the chat.
    SignInsAlone harness;
    ProcessHost processHost{harness.context.get_executor(), harness.settings};
    std::unique_ptr<ClaudeSignInRig> rig;
    std::shared_ptr<SessionController> chat;
};

// Stops the first sign-in at the point where it waits for the browser, which is when a second
// request can be tried.
TEST_F(AppStoreAgentLoginTest, ASignInTellsTheOpenChatAndASecondRequestMeanwhileIsDropped) {
    withBroker();
    openChat();

    // Started and not run to its end: it cannot finish before the test sends the redirect further
    // down.
    auto done = start([](SignIns& s) { return s.loginClaude(); });
    ASSERT_TRUE(runUntil([&] { return !rig->openedURLs().empty(); })) << "the browser was never opened";
    EXPECT_TRUE(claudeInProgress());
    EXPECT_EQ(notes(), (std::vector<Note>{{opening, "key.fill"}}));

    // A second request while the first runs returns at once and says nothing.
    harness.run(harness.signIns().loginClaude());
    // The general entry meets the same flag as the direct one. That both calls return at all shows
    // that they do not wait for the first sign-in.
    harness.run(harness.signIns().login(BackendID::claudeCode));
    EXPECT_EQ(notes().size(), 1u);
    EXPECT_EQ(rig->openedURLs().size(), 1u);
    EXPECT_FALSE(*done);

    // Plays the browser coming back from the vendor, which is what the waiting sign-in needs to go
    // on.
    rig->followRedirect();
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_TRUE(rig->redirectAnswered());
    EXPECT_FALSE(claudeInProgress());
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(notes(), (std::vector<Note>{{opening, "key.fill"}, {complete, "checkmark.seal.fill"}}));
    // The two dropped requests led to no exchange of their own.
    EXPECT_EQ(rig->tokenRequests(), 1);
    const auto login = rig->storedLogin();
    ASSERT_TRUE(login);
    // Searched with its quotes, so a longer value that merely begins the same way does not match.
    EXPECT_NE(login->find("\"A1\""), std::string::npos);

    // The flag is down again: the next request signs in anew.
    auto again = start([](SignIns& s) { return s.loginClaude(); });
    ASSERT_TRUE(runUntil([&] { return rig->openedURLs().size() == 2; }));
    rig->followRedirect();
    ASSERT_TRUE(runUntil([&] { return *again; }));
    // Two notes from each completed sign-in, and none from the dropped requests.
    EXPECT_EQ(notes().size(), 4u);
}

// Both cases share one broker and one chat, so the second also shows that a failed sign-in does
// not block the next.
TEST_F(AppStoreAgentLoginTest, AFailedSignInIsTheStoresErrorAndTheChatsLastNote) {
    struct Case {
        const char* what;
        bool forgedFirst; // a redirect with another request's state arrives before the real one
    };
    const std::vector<Case> cases = {
        {"the vendor refuses the code", false},
        // Any local process can reach the listener: a forged redirect exchanges nothing and
        // ends nothing, and the sign-in goes on to the real one.
        {"a redirect with another request's state first", true},
    };
    const std::string message = "Claude sign-in did not complete \u2014 Sign-in server returned HTTP 400";
    withBroker();
    openChat();
    // The rig counts requests over the whole test, so each case looks at the difference: from 0 to
    // 1 in the first, from 1 to 2 in the second.
    int requestsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig->setTokenStatus(400);
        // The second case starts with a page already opened, so the wait is for one more and not
        // for any.
        const auto pages = rig->openedURLs().size();
        auto done = start([](SignIns& s) { return s.loginClaude(); });
        ASSERT_TRUE(runUntil([&] { return rig->openedURLs().size() > pages; }));
        if (c.forgedFirst) {
            rig->followRedirect(std::string("forged"));
            // Here false is the good outcome: for 300 milliseconds the sign-in does not end.
            EXPECT_FALSE(runUntil([&] { return *done; }, std::chrono::milliseconds(300)));
            EXPECT_EQ(rig->tokenRequests(), requestsBefore);
        }
        // Without a state of its own the redirect carries the one the sign-in asked for. The code
        // is then exchanged, and the 400 set above ends the sign-in.
        rig->followRedirect(std::nullopt);
        ASSERT_TRUE(runUntil([&] { return *done; }));

        EXPECT_EQ(lastError(), message);
        ASSERT_FALSE(notes().empty());
        // The chat's last note has the same text as the store's error, with the warning icon.
        EXPECT_EQ(notes().back(), (Note{message, "exclamationmark.triangle.fill"}));
        EXPECT_FALSE(claudeInProgress());
        EXPECT_EQ(rig->tokenRequests() - requestsBefore, 1);
        requestsBefore = rig->tokenRequests();
        EXPECT_FALSE(rig->storedLogin()) << "a failure stores no login";
    }
}

TEST_F(AppStoreAgentLoginTest, WithNoLocalChatOpenTheSignInRunsAndItsNotesAreDropped) {
    withBroker();
    openChat();
    // Another machine's chat, or one not loaded here, is open: it has no controller here.
    harness.onMain([&] { harness.state().setOpenSessionID(SessionID("elsewhere")); });

    // The first chat is still loaded under its own ID, so a note sent to it by mistake would
    // appear in notes().
    auto done = start([](SignIns& s) { return s.loginClaude(); });
    ASSERT_TRUE(runUntil([&] { return !rig->openedURLs().empty(); }));
    rig->followRedirect();
    ASSERT_TRUE(runUntil([&] { return *done; }));

    // The missing chat costs the notes and nothing else: the login is stored and no error is set.
    EXPECT_TRUE(rig->storedLogin());
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(claudeInProgress());
    EXPECT_TRUE(notes().empty()) << "a note went to a chat that is not open";

    // The other way to have no chat to write to: no session is open at all. A note sent directly
    // is dropped as well.
    harness.onMain([&] { harness.state().setOpenSessionID(std::nullopt); });
    harness.run(harness.openChat().noteToOpenSession("Copied", std::string("doc.on.doc")));
    EXPECT_TRUE(notes().empty());
}

// The Codex sign-in runs through its own broker and flag: here one whose fixed listener port is
// taken, so that it fails at once, without any server.
TEST_F(AppStoreAgentLoginTest, ACodexSignInThatFailsIsTheStoresErrorAndTheChatsLastNote) {
    // This context is never run. Binding and listening are enough to occupy the port, which the
    // system picks because 0 is asked for, and the acceptor holds it until the test ends.
    asio::io_context other;
    asio::ip::tcp::acceptor taken(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    CodexCredentialBroker::Options options;
    // The callbacks fail the test if they are reached: the sign-in must end at the listener,
    // before the browser and before any token request.
    options.openURL = [](std::string) { ADD_FAILURE() << "no browser without a listener"; };
    // Its folder is not created in advance, so the last check can tell whether anything was
    // written.
    options.authFileURL = folder / "home" / ".codex" / "auth.json";
    options.loopbackPort = taken.local_endpoint().port();
    CodexOAuth oauth(
        [](HTTPClientRequest) -> asio::awaitable<HTTPClientResponse> {
            ADD_FAILURE() << "no token request without a code";
            co_return HTTPClientResponse{};
        },
        {}, CodexOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
    AppStoreState::Arguments arguments = testing::DomainTestState::defaultArguments();
    arguments.transcriptsDir = folder / "sessions";
    arguments.codexCredentialBroker =
        CodexCredentialBroker::create(harness.context.get_executor(), std::move(oauth), processHost, options);
    harness.rebuild(std::move(arguments));
    openChat();

    const std::string failure = "Morvane could not open the Codex sign-in listener on port 1455. Quit any "
                                "running `codex login` and try again.";
    // The request for codexExec is served by the Codex sign-in.
    auto done = start([](SignIns& s) { return s.login(BackendID::codexExec); });
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_EQ(lastError(), failure);
    // The opening note is written before the listener is tried, so it stands in the chat even
    // though no browser opened.
    EXPECT_EQ(notes(), (std::vector<Note>{{"Opening Codex sign-in in your browser\u2026", "key.fill"},
                                          {failure, "exclamationmark.triangle.fill"}}));
    // The failure takes the Codex flag down again, and the Claude flag, which is separate, was not
    // raised.
    harness.onMain([&] {
        EXPECT_FALSE(harness.signIns().codexLoginInProgress());
        EXPECT_FALSE(harness.signIns().claudeLoginInProgress());
    });
    EXPECT_FALSE(fs::exists(folder / "home"));
}

// The harness keeps its default arguments, as withBroker() is not called. Both Codex backends give
// the same message; the last two backends set no error at all.
TEST_F(AppStoreAgentLoginTest, WithoutABrokerEachToolSaysItsSignInIsUnavailable) {
    openChat();
    struct Case {
        BackendID backend;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {BackendID::claudeCode, claudeUnavailable},
        {BackendID::codex, codexUnavailable},
        {BackendID::codexExec, codexUnavailable},
        {BackendID::grok, std::nullopt},
        {BackendID::acp, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.backend)));
        // Cleared before each case, or the Codex message would still be there when the backends
        // that set no error are checked.
        harness.onMain([&] { harness.state().setLastError(std::nullopt); });
        harness.run(harness.signIns().login(c.backend));
        EXPECT_EQ(lastError(), c.error);
        harness.onMain([&] {
            EXPECT_FALSE(harness.signIns().claudeLoginInProgress());
            EXPECT_FALSE(harness.signIns().codexLoginInProgress());
        });
    }
    EXPECT_TRUE(notes().empty()) << "nothing was started, so nothing is said in the chat";

    // Shows that the open chat does take notes, so the empty list above means silence and not a
    // chat that could not be reached.
    harness.run(harness.openChat().noteToOpenSession("Copied", std::string("doc.on.doc")));
    EXPECT_EQ(notes(), (std::vector<Note>{{"Copied", "doc.on.doc"}}));
}

} // namespace
} // namespace morvane
