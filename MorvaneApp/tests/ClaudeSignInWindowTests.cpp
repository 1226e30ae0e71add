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
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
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
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "QtSupport/XvfbServer.h"
#include "Settings/SettingsPaneFactories.h"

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
        chat = storeChat();
        rig.build();
        rig.load();
        browserThread = std::thread([this] { browserIO.run(); });
    }

    void TearDown() override {
        pane.reset();
        rig.tearDown();
        // An idle connection the browser keeps would hold its loop for a minute.
        browserIO.stop();
        if (browserThread.joinable()) browserThread.join();
    }

    // A Claude Code chat as an earlier run left it: no turn yet, the project's checkout its
    // worktree.
    Session storeChat() {
        Session session;
        session.id = SessionID("chat-signed-in");
        session.projectID = project.id;
        session.backend = BackendID::claudeCode;
        session.title = "Signed-in chat";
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

} // namespace
} // namespace morvane
