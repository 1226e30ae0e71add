// The Claude sign-in as the user makes it: "Log in" pressed in Settings > Agents over the
// application's own graph, the vendor's pages played by the loopback OAuth stand-in that the
// environment names, the browser played by the test (it loads the authorization URL the
// application opened and follows the stand-in's redirect to the application's listener), the
// login kept in a file store of the test's own, and a chat's real CLI then asking the Messages
// stand-in with that login's token.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Backends/ClaudeCode/OAuthStandIn.h"
#include "Composer/ChatInputField.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/DetailColumnParts.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "QtSupport/XvfbServer.h"
#include "SessionDetailView/ConversationSummaryCard.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/WorkingIndicator.h"
#include "Settings/SettingsPaneFactories.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/UrlOpener.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view standInClientID = "client-of-the-stand-in";

// The X server the pane is drawn on, started before the first window of this process (a
// process whose windows already have a platform keeps it). It lives as long as the process,
// which takes it along when it ends.
XvfbServer* signInXServer() {
    static XvfbServer* server = []() -> XvfbServer* {
        if (QApplication::instance()) return nullptr;
        auto* started = new XvfbServer;
        if (!started->ok()) return nullptr;
        ::setenv("DISPLAY", started->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        return started;
    }();
    return server;
}

// What the browser gets for `url`: the status and where it is sent next.
struct SignInBrowserStep {
    unsigned status = 0;
    std::string location;
    std::string body;
};

boost::asio::awaitable<SignInBrowserStep> loadInBrowser(std::shared_ptr<HTTPSClient> client,
                                                        std::string url) {
    HTTPClientRequest request;
    request.url = std::move(url);
    HTTPClientResponse response = co_await client->send(std::move(request));
    SignInBrowserStep step{static_cast<unsigned>(response.status), {}, response.body};
    for (const auto& [name, value] : response.headers)
        if (name == "Location" || name == "location") step.location = value;
    co_return step;
}

std::string signInQueryValue(const std::string& url, std::string_view name) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    const auto found = parsed->params().find(name);
    return found == parsed->params().end() ? std::string() : std::string((*found).value);
}

class ClaudeSignInWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(pinnedClaudeCLI()))
            GTEST_SKIP() << pinnedClaudeCLI().string() << " is not installed: run `npm ci` in "
                         << nodeTestDirectory().string();
        home = rig.folder.path / "home";
        // The application's secrets go to a file store in its support folder: no Secret Service
        // is reachable, and the data folder is the test's.
        environment.set("XDG_DATA_HOME", (rig.folder.path / "data").string());
        environment.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        environment.set("XDG_RUNTIME_DIR", std::nullopt);
        // The sign-in goes where the environment says, with the identifier the stand-in knows.
        oauth.setClientID(std::string(standInClientID));
        environment.set(std::string(ClaudeOAuth::authorizeEndpointVariable),
                        oauth.origin() + "/oauth/authorize");
        environment.set(std::string(ClaudeOAuth::tokenEndpointVariable), oauth.origin() + "/v1/oauth/token");
        environment.set(std::string(ClaudeOAuth::clientIDVariable), std::string(standInClientID));
        // The CLI talks to the Messages stand-in with what the application hands it, not with
        // a key of its own.
        for (const auto& [name, value] : messages.cliEnvironment(home))
            environment.set(name, value);
        environment.set("ANTHROPIC_API_KEY", std::nullopt);
        environment.set("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);
        environment.set("ANTHROPIC_AUTH_TOKEN", std::nullopt);
        std::ofstream(home / ".claude" / "settings.json") << "{}";
        environment.set("PATH", pinnedClaudeCLI().parent_path().string() + ":" + std::getenv("PATH"));

        // The CLI is handed the token itself rather than pointed at the token proxy.
        rig.settings.set("morvane.claude.tokenProxy", false);
        project = storeGitProject(rig, "project-1", "parser");
        chat = storeChat("chat-signed-in", "Signed-in chat");
        storeMoreChats();
        rig.build();
        rig.load();
        browserThread = std::thread([this] { browserIO.run(); });
    }

    void TearDown() override {
        pane.reset();
        // The pane's context holds the store too: the rig would wait for it in vain.
        context.reset();
        rig.tearDown();
        // An idle connection the browser keeps would hold its loop for a minute.
        browserIO.stop();
        if (browserThread.joinable()) browserThread.join();
    }

    // Before the graph is built, as an earlier run would have left them.
    virtual void storeMoreChats() {}

    // A Claude Code chat as an earlier run left it: no turn yet, the project's checkout its
    // worktree.
    Session storeChat(std::string id, std::string title) {
        Session session;
        session.id = SessionID(std::move(id));
        session.projectID = project.id;
        session.backend = BackendID::claudeCode;
        session.title = std::move(title);
        session.status = SessionStatus::awaitingInput;
        session.worktreePath = project.rootPath;
        session.branch = "main";
        session.model = "claude-opus-5";
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
        session.transcriptPath = transcriptLocation(rig.transcripts(), session.id).string();
        SessionHeader header;
        header.sessionID = session.id;
        header.backend = session.backend;
        header.worktree = project.rootPath;
        header.createdAt = session.createdAt;
        TranscriptWriter(session.transcriptPath, header).close();
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(session);
        return session;
    }

    // One page load of the browser, on its own thread while the Qt loop runs on.
    SignInBrowserStep browse(std::string url) {
        std::future<SignInBrowserStep> step = boost::asio::co_spawn(
            browserIO, loadInBrowser(browserClient, std::move(url)), boost::asio::use_future);
        EXPECT_TRUE(processEventsUntil([&] { return step.wait_for(0s) == std::future_status::ready; }, 30s))
            << "the page did not load";
        return step.get();
    }

    // Settings > Agents, shown, with Claude Code found signed out.
    void showAgentsPane() {
        defaults = std::make_unique<UserDefaults>(rig.settings);
        context = std::make_unique<SettingsContext>(
            SettingsContext{.store = rig.sharedStore(),
                            .defaults = *defaults,
                            .secretsDescription = rig.graph->secretsDescription(),
                            .providerAvailability = rig.graph->providerAvailability()});
        pane.reset(makeAgentsSettingsTab(*context, nullptr));
        pane->resize(640, 900);
        pane->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        ASSERT_TRUE(processEventsUntil([&] { return providerState() == "Unauthenticated"; }, 60s))
            << "Claude Code was not found signed out: " << providerState().toStdString();
    }

    QWidget* providerRow() const { return pane->findChild<QWidget*>(QStringLiteral("provider-claudeCode")); }
    QString providerState() const {
        QWidget* row = providerRow();
        QLabel* state = row ? row->findChild<QLabel*>(QStringLiteral("state")) : nullptr;
        return state ? state->text() : QString();
    }

    fs::path secretsFolder() const { return rig.support() / "Secrets"; }

    gittest::ScopedEnvironment environment;
    OAuthStandIn oauth;
    MessagesAPIStandIn messages;
    RecordingUrlOpener browser;
    boost::asio::io_context browserIO;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> browserWork{
        boost::asio::make_work_guard(browserIO)};
    std::shared_ptr<HTTPSClient> browserClient =
        HTTPSClient::create(browserIO.get_executor(), {.allowLoopbackHTTP = true});
    std::thread browserThread;
    // Before the rig, whose first act is to make the application.
    XvfbServer* x = signInXServer();
    ShellTestRig rig;
    fs::path home;
    Project project;
    Session chat;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SettingsContext> context;
    std::unique_ptr<QWidget> pane;
};

TEST_F(ClaudeSignInWindowTest, LogInInTheAgentsPaneSignsInAtTheConfiguredServerAndTheChatsCLIGetsTheToken) {
    EXPECT_EQ(rig.graph->secretsDescription(),
              "Secrets: file at " + secretsFolder().string() + " (not encrypted)");
    defaults = std::make_unique<UserDefaults>(rig.settings);
    context = std::make_unique<SettingsContext>(
        SettingsContext{.store = rig.sharedStore(),
                        .defaults = *defaults,
                        .secretsDescription = rig.graph->secretsDescription(),
                        .providerAvailability = rig.graph->providerAvailability()});
    if (x) EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    pane.reset(makeAgentsSettingsTab(*context, nullptr));
    pane->resize(640, 900);
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    ASSERT_TRUE(processEventsUntil([&] { return providerState() == "Unauthenticated"; }, 60s))
        << "Claude Code was not found signed out: " << providerState().toStdString();
    QPushButton* logIn = providerRow()->findChild<QPushButton*>();
    ASSERT_NE(logIn, nullptr);
    EXPECT_EQ(logIn->accessibleName(), "Log in to Claude Code");
    QTest::mouseClick(logIn, Qt::LeftButton);

    // The browser is sent to the configured authorization page, with the configured client.
    ASSERT_TRUE(processEventsUntil([&] { return !browser.opened.empty(); }, 30s)) << "no browser was opened";
    ASSERT_EQ(browser.opened.size(), 1u);
    const std::string authorizeURL = browser.opened[0].toString(QUrl::FullyEncoded).toStdString();
    ASSERT_TRUE(authorizeURL.starts_with(oauth.origin() + "/oauth/authorize?")) << authorizeURL;
    EXPECT_EQ(signInQueryValue(authorizeURL, "client_id"), standInClientID);
    const std::string redirectURI = signInQueryValue(authorizeURL, "redirect_uri");
    ASSERT_TRUE(redirectURI.starts_with("http://localhost:") && redirectURI.ends_with("/callback"))
        << redirectURI;

    // The vendor's page approves and sends the browser back to the application's listener.
    const SignInBrowserStep approved = browse(authorizeURL);
    ASSERT_EQ(approved.status, 302u) << approved.body;
    ASSERT_TRUE(approved.location.starts_with(redirectURI + "?")) << approved.location;
    EXPECT_EQ(signInQueryValue(approved.location, "state"), signInQueryValue(authorizeURL, "state"));
    const SignInBrowserStep callback = browse(approved.location);
    EXPECT_EQ(callback.status, 200u) << callback.body;

    // The pane is probed again after the sign-in and finds the login.
    ASSERT_TRUE(processEventsUntil([&] { return providerState() == "Connected"; }, 60s))
        << providerState().toStdString() << "; " << rig.store().lastError().value_or("no error");
    EXPECT_FALSE(rig.store().signIns().claudeLoginInProgress());
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_EQ(providerRow()->findChild<QPushButton*>(), nullptr) << "a signed-in tool offers no Log in";
    ASSERT_EQ(oauth.tokenRequests().size(), 1u);
    EXPECT_EQ(oauth.grantTypes(), std::vector<std::string>{"authorization_code"});
    drainEvents();
    const fs::path picture = saveViewPNG(*pane, "ClaudeSignInWindow/agents-signed-in");
    EXPECT_TRUE(fs::exists(picture));

    // The login sits in this test's file store, readable by this user only.
    struct stat folderInfo {};
    ASSERT_EQ(::stat(secretsFolder().c_str(), &folderInfo), 0);
    EXPECT_EQ(folderInfo.st_mode & 0077, 0u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(secretsFolder())) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 1u);
    auto stored =
        std::make_shared<KeychainOwnedAccess>(nullptr, std::make_shared<FileKeychain>(secretsFolder()));
    ClaudeLoginKeychain logins(
        stored, [] { return std::chrono::system_clock::now(); }, false);
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(logins.read().value_or("")), std::optional<std::string>("A1"));

    // A chat's CLI then asks the model with that token, handed to it by the application.
    messages.script(StandInTurn::text("Signed in and answering."));
    rig.openStoredChat(chat.id);
    ASSERT_TRUE(processEventsUntil(
        [&] { return rig.store().openSession() && rig.store().openSession()->id == chat.id; }));
    bool sent = false;
    rig.run([](std::shared_ptr<AppStore> store, bool* sent) -> boost::asio::awaitable<void> {
        *sent = co_await store->openChat().sendToOpenSession("Hello", {});
    }(rig.sharedStore(), &sent));
    ASSERT_TRUE(sent) << rig.store().lastError().value_or("no error");
    const auto finished = [&] {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == chat.id)
                return !messages.messageRequests().empty() && !SessionDetail::isBusy(row.status);
        return false;
    };
    ASSERT_TRUE(processEventsUntil(finished, 150s))
        << "the turn did not end; " << rig.store().lastError().value_or("no error");
    const std::vector<StandInRequest> asked = messages.messageRequests();
    ASSERT_FALSE(asked.empty());
    for (const StandInRequest& request : asked) {
        EXPECT_EQ(request.header("authorization"), "Bearer A1");
        EXPECT_EQ(request.header("x-api-key"), "");
    }
}

// A desktop that starts no browser: every sign-in page goes to the address window.
class BrowserlessDesktop final : public UrlOpener {
public:
    BrowserlessDesktop() : override_(*this) {}
    bool open(const QUrl& url) override {
        asked.push_back(url);
        return false;
    }
    std::vector<QUrl> asked;

private:
    Override override_;
};

QDialog* shownAddressWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "SignInAddressDialog" && widget->isVisible())
            return qobject_cast<QDialog*>(widget);
    return nullptr;
}

// A sign-in left waiting on a desktop with no browser, and two chats sent behind it: each says in
// its working line that it waits for the sign-in, and its Stop ends it at once; closing the
// address window ends the sign-in, and the next chat runs; the chat stopped while it waited is a
// stopped turn, not one the application's end cut off, when the application starts again.
class ClaudeSignInWaitWindowTest : public ClaudeSignInWindowTest {
protected:
    void storeMoreChats() override { second = storeChat("chat-second", "Second chat"); }
    // The column holds the store: it goes first, or the rig waits for the store in vain.
    void TearDown() override {
        view.reset();
        ClaudeSignInWindowTest::TearDown();
    }

    void showChatColumn() {
        view = std::make_unique<SessionDetailView>(detailColumnParts(rig), *defaults);
        view->resize(900, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    void open(const Session& session) {
        rig.openStoredChat(session.id);
        ASSERT_TRUE(processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == session.id &&
                   view->composer()->situation().hasOpenChat;
        })) << "the chat "
            << session.id.rawValue() << " never opened";
    }

    // Typed into the open chat's composer and sent, as the user sends it.
    void send(const std::string& text) {
        SessionComposer* composer = view->composer();
        QTest::keyClicks(composer->input()->editor(), QString::fromStdString(text));
        QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
    }

    std::string workingLine() const {
        for (WorkingIndicator* line : view->findChildren<WorkingIndicator*>())
            if (line->isVisible()) return line->text();
        return {};
    }

    std::optional<SessionSummary> listed(const Session& session) const {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == session.id) return row;
        return std::nullopt;
    }
    bool busy(const Session& session) const {
        const std::optional<SessionSummary> row = listed(session);
        return row && SessionDetail::isBusy(row->status);
    }

    std::vector<AgentEvent> transcript(const Session& session) const {
        return TranscriptReader(session.transcriptPath).read().events;
    }
    std::vector<std::string> notes(const Session& session) const {
        std::vector<std::string> texts;
        for (const AgentEvent& event : transcript(session))
            if (const auto* note = event.kind.payloadIf<kind::Note>()) texts.push_back(note->text);
        return texts;
    }
    // The outcome of the last run of the chat, when its end was recorded.
    std::optional<RunFinished::Outcome> lastRunEnd(const Session& session) const {
        std::optional<RunFinished::Outcome> outcome;
        for (const AgentEvent& event : transcript(session))
            if (const auto* finished = event.kind.payloadIf<kind::RunFinished>()) outcome = finished->outcome;
        return outcome;
    }

    std::string described(const Session& session) const {
        std::string out;
        for (const AgentEvent& event : transcript(session)) {
            out += std::string(event.kind.tag());
            if (const auto* note = event.kind.payloadIf<kind::Note>()) out += ": " + note->text;
            if (const auto* error = event.kind.payloadIf<kind::Error>()) out += ": " + error->message;
            if (const auto* text = event.kind.payloadIf<kind::AssistantText>()) out += ": " + text->text;
            out += "\n";
        }
        return out;
    }

    // Whether the chat's agent session started after the user's last prompt.
    bool agentStartedAfterTheLastPrompt(const Session& session) const {
        bool started = false;
        for (const AgentEvent& event : transcript(session)) {
            if (const auto* text = event.kind.payloadIf<kind::UserText>(); text && !text->parentToolCallID)
                started = false;
            if (event.kind.is<kind::SessionStarted>()) started = true;
        }
        return started;
    }

    // The notes the open chat's column shows as rows.
    std::vector<std::string> shownNotes() {
        std::vector<std::string> texts;
        for (const TranscriptItem& item : view->projectedTranscript().items)
            if (const auto* e = item.as<TranscriptItem::Event>())
                if (const auto* note = e->event->kind.payloadIf<kind::Note>()) texts.push_back(note->text);
        return texts;
    }

    // Presses the open chat's Stop.
    void stop() {
        auto* button = view->composer()->findChild<QToolButton*>(QStringLiteral("interruptButton"));
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return button->isVisible(); }))
            << "a waiting chat offers no Stop";
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // The column's picture, its rows' fades finished.
    void picture(const std::string& name) {
        clock.advance(std::chrono::milliseconds(500));
        drainEvents();
        saveViewPNG(*view, "ClaudeSignInWait/" + name);
    }

    BrowserlessDesktop desktop;
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    Session second;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(ClaudeSignInWaitWindowTest,
       ChatsBehindAWaitingSignInSayWhyStopAtOnceAndRunOnceItsAddressWindowCloses) {
    const std::string waiting(ClaudeCredentialBroker::signInWaitNote);
    showAgentsPane();
    showChatColumn();
    open(chat);

    QPushButton* logIn = providerRow()->findChild<QPushButton*>();
    ASSERT_NE(logIn, nullptr);
    QTest::mouseClick(logIn, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return shownAddressWindow() != nullptr; }, 30s))
        << "no browser opened, and no address window showed";
    ASSERT_EQ(desktop.asked.size(), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return notes(chat).size() >= 2; }));
    EXPECT_EQ(notes(chat),
              (std::vector<std::string>{
                  "Opening Claude sign-in in your browser\u2026",
                  "No browser could be opened for the Claude sign-in \u2014 its address is shown in "
                  "a window of its own, to open in a browser by hand."}))
        << "the chat says where the sign-in went";
    // The opening line gives way to the one that says where the sign-in went.
    ASSERT_TRUE(processEventsUntil([&] {
        return shownNotes() == std::vector<std::string>{notes(chat).back()};
    })) << ::testing::PrintToString(shownNotes());
    picture("address-window-shown");

    // Both chats are sent while the sign-in waits for the user: neither gets its token, and
    // each says why.
    send("First, behind the sign-in");
    ASSERT_TRUE(processEventsUntil([&] { return workingLine() == waiting; }, 60s))
        << "the first chat's working line: " << workingLine();
    // The summary card says the chat waits, as its working line does, not that it works.
    ASSERT_TRUE(processEventsUntil([&] { return view->summaryCard()->isVisible(); }));
    EXPECT_EQ(view->summaryCard()->titleLabel()->text(), QStringLiteral("Waiting\u2026"));
    picture("first-chat-waiting");
    open(second);
    send("Second, behind the sign-in");
    ASSERT_TRUE(processEventsUntil([&] { return workingLine() == waiting; }, 60s))
        << "the second chat's working line: " << workingLine();
    picture("second-chat-waiting");
    EXPECT_TRUE(busy(chat));
    EXPECT_TRUE(busy(second));
    EXPECT_TRUE(messages.messageRequests().empty()) << "no agent ran while the sign-in waits";

    // Stop ends each at once, while the sign-in still waits.
    stop();
    ASSERT_TRUE(processEventsUntil([&] { return !busy(second); })) << "Stop did not end the second chat";
    open(chat);
    EXPECT_EQ(workingLine(), waiting) << "the first chat still waits";
    stop();
    ASSERT_TRUE(processEventsUntil([&] { return !busy(chat); })) << "Stop did not end the first chat";
    picture("first-chat-stopped");
    for (const Session* stopped : {&chat, &second}) {
        EXPECT_EQ(lastRunEnd(*stopped), RunFinished::Outcome::interrupted) << stopped->id.rawValue();
        // The wait was the window's to say: the transcript, stored and mirrored, says nothing
        // of it.
        const std::vector<std::string> said = notes(*stopped);
        EXPECT_EQ(std::count(said.begin(), said.end(), waiting), 0) << stopped->id.rawValue();
        EXPECT_EQ(std::count(said.begin(), said.end(), std::string()), 0) << stopped->id.rawValue();
    }
    EXPECT_TRUE(rig.store().signIns().claudeLoginInProgress()) << "stopping the chats leaves the sign-in";
    EXPECT_NE(shownAddressWindow(), nullptr);
    EXPECT_TRUE(messages.messageRequests().empty());

    // The second chat asks again and waits again; the user closes the address window as the
    // window manager's close button does, which ends the sign-in then, and the chat's agent
    // runs: signed out, it says so.
    open(second);
    send("Third, after giving up the sign-in");
    ASSERT_TRUE(processEventsUntil([&] { return workingLine() == waiting; }, 60s)) << workingLine();
    QDialog* address = shownAddressWindow();
    ASSERT_NE(address, nullptr);
    if (x)
        ASSERT_TRUE(x->requestClose(address->winId()));
    else
        address->close();
    ASSERT_TRUE(processEventsUntil([&] { return !rig.store().signIns().claudeLoginInProgress(); }, 30s))
        << "closing the address window did not end the sign-in";
    EXPECT_EQ(shownAddressWindow(), nullptr);
    EXPECT_EQ(rig.store().lastError(), std::optional<std::string>("Claude sign-in was cancelled"));
    // The wait is over: the working line no longer says it.
    ASSERT_TRUE(processEventsUntil([&] { return !rig.store().openChat().waitsForSignIn(second.id); }, 30s));
    EXPECT_TRUE(!busy(second) || workingLine() != waiting) << workingLine();
    ASSERT_TRUE(
        processEventsUntil([&] { return agentStartedAfterTheLastPrompt(second) && !busy(second); }, 150s))
        << "the chat's agent did not run after the sign-in ended\n"
        << described(second);
    ASSERT_TRUE(lastRunEnd(second)) << described(second);
    EXPECT_NE(*lastRunEnd(second), RunFinished::Outcome::interrupted) << described(second);

    // The next start finds the stopped chat a stopped one: nothing cut off, nothing said.
    view.reset();
    pane.reset();
    context.reset();
    rig.tearDown();
    rig.build();
    rig.load();
    const std::optional<SessionSummary> reloaded = listed(chat);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, SessionStatus::awaitingInput);
    const std::vector<std::string> after = notes(chat);
    EXPECT_EQ(std::count(after.begin(), after.end(), std::string(cutOffTurnNote)), 0)
        << "the stopped turn was called cut off by the application's end";
    EXPECT_EQ(lastRunEnd(chat), RunFinished::Outcome::interrupted);
}

// On a desktop with no browser the user opens the address window's page by hand and approves
// there: the sign-in finishes, and its window, whose page has nothing left to do, closes with it.
TEST_F(ClaudeSignInWaitWindowTest, TheAddressWindowClosesOnceTheSignInItShowsFinishes) {
    showAgentsPane();
    QPushButton* logIn = providerRow()->findChild<QPushButton*>();
    ASSERT_NE(logIn, nullptr);
    QTest::mouseClick(logIn, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return shownAddressWindow() != nullptr; }, 30s))
        << "no browser opened, and no address window showed";
    QDialog* address = shownAddressWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(address));
    saveViewPNG(*address, "ClaudeSignInWait/address-window-before-the-approval");
    const std::string page =
        address->findChild<QLineEdit*>(QStringLiteral("signInAddress"))->text().toStdString();

    const SignInBrowserStep approved = browse(page);
    ASSERT_EQ(approved.status, 302u) << approved.body;
    const SignInBrowserStep callback = browse(approved.location);
    EXPECT_EQ(callback.status, 200u) << callback.body;
    ASSERT_TRUE(processEventsUntil([&] { return !rig.store().signIns().claudeLoginInProgress(); }, 60s))
        << "the sign-in did not finish";
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_TRUE(processEventsUntil([&] { return shownAddressWindow() == nullptr; }))
        << "the address window outlived its sign-in";
    ASSERT_TRUE(processEventsUntil([&] { return providerState() == "Connected"; }, 60s))
        << providerState().toStdString();
    drainEvents();
    saveViewPNG(*pane, "ClaudeSignInWait/agents-signed-in-without-a-browser");
}

} // namespace
} // namespace morvane
