#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../Git/GitTestSupport.h"
#include "../Process/ProcessTestSupport.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "SandboxLoginTestSupport.h"
#include "ScriptedBackend.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::claudeLoginJSON;
using testing::heldCapture;
using testing::permissionBits;
using testing::runBounded;
using testing::ScriptedBackend;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Control chat with the application's Claude login: the run gets the login's token and a
// credential file in its agent home, and a login the agent refreshed there comes back.
class SessionControllerSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(true));
        session.id = SessionID("chat-1");
        session.projectID = ProjectID("project-1");
        session.title = "Chat";
        session.worktreePath = (home.control() / "repo").string();
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(1000);
        project.id = ProjectID("project-1");
        project.rootPath = (home.control() / "repo").string();
        fs::create_directories(project.rootPath);
        transcriptURL = transcriptLocation(dir.path / "sessions", session.id);
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = *session.worktreePath;
        header.createdAt = session.createdAt;
        transcript = std::make_shared<TranscriptWriter>(transcriptURL, header);
    }

    std::shared_ptr<ClaudeCredentialBroker> makeBroker() {
        ClaudeOAuth oauth(
            [](HTTPClientRequest) -> asio::awaitable<HTTPClientResponse> {
                throw std::runtime_error("no refresh is due in these tests");
            },
            [this] { return now; }, ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
        ClaudeCredentialBroker::Options options;
        options.now = [this] { return now; };
        return ClaudeCredentialBroker::create(io.get_executor(), std::move(oauth), logins, host,
                                              std::move(options));
    }

    std::shared_ptr<SessionController> make(std::shared_ptr<ClaudeCredentialBroker> broker,
                                            SignInWaitNews signInWaitNews = {}) {
        SessionController::Arguments arguments{.session = session,
                                               .backend = backend,
                                               .transcript = transcript,
                                               .worktreeManager = nullptr,
                                               .project = project,
                                               .worktree = std::nullopt,
                                               .metadataStore = nullptr,
                                               .conversational = true,
                                               .orchestraSubagentSpawner = {},
                                               .blockingSubagentSpawner = {},
                                               .orchestraSuperviseHandler = {},
                                               .orchestraReplyToWorkerHandler = {},
                                               .orchestraAskSupervisorHandler = {},
                                               .meshMessagingHandlers = std::nullopt,
                                               .monitorEventSink = {},
                                               .signInWaitNews = std::move(signInWaitNews),
                                               .claudeCredentialBroker = std::move(broker),
                                               .initialHistory = {},
                                               .now = {}};
        return SessionController::create(io.get_executor(), io.get_executor(), settings,
                                         std::move(arguments));
    }

    template <class T> T run(asio::awaitable<T> work) { return runBounded(io, std::move(work)); }
    void run(asio::awaitable<void> work) { runBounded(io, std::move(work)); }
    void settle() {
        do {
            io.restart();
        } while (io.poll() > 0);
    }

    testing::ScopedHome home;
    testing::TempDir dir{"morvane-sandbox-chat"};
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<KeychainOwnedAccess> access =
        std::make_shared<KeychainOwnedAccess>(nullptr, std::make_shared<FileKeychain>(dir.path / "secrets"));
    std::shared_ptr<ClaudeLoginKeychain> logins = std::make_shared<ClaudeLoginKeychain>(
        access, [this] { return now; }, false);
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    Session session;
    Project project;
    fs::path transcriptURL;
    std::shared_ptr<TranscriptWriter> transcript;
};

TEST_F(SessionControllerSandboxTest, TheRunGetsTheLoginAndARefreshedOneComesBack) {
    ASSERT_TRUE(logins->write(claudeLoginJSON("tok-A1", now + std::chrono::hours(5)), 8 * 3600));
    auto controller = make(makeBroker());
    run(controller->sendInput(AgentInput::ofText("go"), std::nullopt, true));
    ASSERT_EQ(backend->starts.size(), 1u);
    ASSERT_TRUE(backend->starts[0].container);
    const ContainerSpec& spec = *backend->starts[0].container;
    EXPECT_EQ(spec.env().at("CLAUDE_CODE_OAUTH_TOKEN"), "tok-A1");
    const fs::path agentHome = spec.claudeHomeWritable();
    EXPECT_EQ(spec.env().at("HOME"), agentHome.string());
    EXPECT_EQ(permissionBits(agentHome / ".credentials.json"), 0600u);
    EXPECT_NE(fileText(agentHome / ".credentials.json").find("tok-A1"), std::string::npos);
    EXPECT_EQ(permissionBits(agentHome / ".claude.json"), 0600u);

    // The agent refreshes its login inside the container; the end of the run takes it home.
    {
        std::ofstream out(agentHome / ".credentials.json", std::ios::trunc);
        out << claudeLoginJSON("tok-A2", now + std::chrono::hours(7));
    }
    backend->run(0)->finish();
    settle();
    run(controller->join());
    const auto stored = logins->read();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find("tok-A2"), std::string::npos) << "the refreshed login was written back";
    run(controller->shutdown());
}

TEST_F(SessionControllerSandboxTest, WithoutALoginTheContainerStartsWithoutAToken) {
    auto controller = make(makeBroker());
    run(controller->sendInput(AgentInput::ofText("go"), std::nullopt, true));
    ASSERT_EQ(backend->starts.size(), 1u);
    ASSERT_TRUE(backend->starts[0].container) << "a missing login never moves the run to the host";
    EXPECT_FALSE(backend->starts[0].container->env().contains("CLAUDE_CODE_OAUTH_TOKEN"));
    // A file the agent leaves behind is outside input: without a stored login to match it, it
    // is not taken.
    {
        std::ofstream out(fs::path(backend->starts[0].container->claudeHomeWritable()) / ".credentials.json");
        out << claudeLoginJSON("tok-X", now + std::chrono::hours(7));
    }
    backend->run(0)->finish();
    settle();
    run(controller->join());
    EXPECT_FALSE(logins->read());
    run(controller->shutdown());
}

// Signed in with the Claude CLI itself, in a terminal: its login stays in the CLI's own file and no
// sandbox gets it. Without a login of the application's (a key in this process's environment does
// not reach a sandbox either), the turn ends before its container with the one sentence that says
// what to do; beside the application's login, or with a file that holds no login, the container
// starts as it would without that file.
TEST_F(SessionControllerSandboxTest, WithTheCLIsOwnLoginAloneTheTurnEndsBeforeItsContainerAndSaysWhatToDo) {
    const std::string cliLogin = claudeLoginJSON("tok-CLI", now + std::chrono::hours(5));
    struct Case {
        const char* name;
        std::optional<std::string> cliFile;
        bool applicationLogin;
        std::optional<std::string> apiKey;
        bool refused;
        std::optional<std::string> token; // the container's, when it starts
    };
    const std::vector<Case> cases = {
        {"the CLI's login alone", cliLogin, false, std::nullopt, true, std::nullopt},
        {"beside the application's login", cliLogin, true, std::nullopt, false, "tok-A1"},
        {"beside this computer's key, which no sandbox gets", cliLogin, false, "sk-ant-api03-key", true,
         std::nullopt},
        {"a file that holds no login", "{}", false, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / ".claude");
        if (c.cliFile) {
            fs::create_directories(home.path() / ".claude");
            std::ofstream(home.path() / ".claude" / ".credentials.json") << *c.cliFile;
        }
        if (c.applicationLogin)
            ASSERT_TRUE(logins->write(claudeLoginJSON("tok-A1", now + std::chrono::hours(5)), 8 * 3600));
        else
            logins->remove();
        gittest::ScopedEnvironment environment;
        environment.set("ANTHROPIC_API_KEY", c.apiKey);
        backend = std::make_shared<ScriptedBackend>();
        session.id = SessionID(std::string("chat-") + c.name);
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = *session.worktreePath;
        header.createdAt = session.createdAt;
        transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(dir.path / "sessions", session.id), header);
        auto controller = make(makeBroker());
        run(controller->sendInput(AgentInput::ofText("go"), std::nullopt, true));
        if (c.refused) {
            settle();
            run(controller->join());
            EXPECT_TRUE(backend->starts.empty()) << "no container, no agent";
            std::vector<std::string> errors;
            std::optional<RunFinished::Outcome> outcome;
            for (const AgentEvent& event : run(controller->transcriptSoFar())) {
                if (const auto* error = event.kind.payloadIf<kind::Error>()) errors.push_back(error->message);
                if (const auto* finished = event.kind.payloadIf<kind::RunFinished>())
                    outcome = finished->outcome;
            }
            EXPECT_EQ(errors,
                      std::vector<std::string>{std::string(SessionRunPolicy::cliLoginOnlySandboxRefusal)});
            EXPECT_EQ(outcome, RunFinished::Outcome::errored);
            // Logged in with the application as the sentence says, the same chat runs.
            ASSERT_TRUE(logins->write(claudeLoginJSON("tok-A1", now + std::chrono::hours(5)), 8 * 3600));
            run(controller->sendInput(AgentInput::ofText("again"), std::nullopt, true));
            ASSERT_EQ(backend->starts.size(), 1u);
            ASSERT_TRUE(backend->starts[0].container);
            EXPECT_EQ(backend->starts[0].container->env().at("CLAUDE_CODE_OAUTH_TOKEN"), "tok-A1");
            backend->run(0)->finish();
            settle();
            run(controller->join());
        } else {
            ASSERT_EQ(backend->starts.size(), 1u);
            ASSERT_TRUE(backend->starts[0].container);
            const ContainerSpec::Environment& env = backend->starts[0].container->env();
            EXPECT_EQ(env.contains("CLAUDE_CODE_OAUTH_TOKEN")
                          ? std::optional(env.at("CLAUDE_CODE_OAUTH_TOKEN"))
                          : std::nullopt,
                      c.token);
            for (const auto& [name, value] : env)
                EXPECT_EQ(value.find("tok-CLI"), std::string::npos) << name << " carries the CLI's token";
            backend->run(0)->finish();
            settle();
            run(controller->join());
        }
        if (c.cliFile) {
            EXPECT_EQ(fileText(home.path() / ".claude" / ".credentials.json"), *c.cliFile)
                << "the CLI's own file is left as it was";
        }
        run(controller->shutdown());
    }
}

// A sign-in waiting for its user holds the broker: the window of a turn queued behind it hears
// so, and that the wait is over once a Stop ends it, before any container starts, as a stopped
// run. The chat's transcript says nothing of the wait.
TEST_F(SessionControllerSandboxTest, ATurnBehindASignInSaysWhyAndAStopEndsItBeforeItsContainer) {
    ASSERT_TRUE(logins->write(claudeLoginJSON("tok-A1", now + std::chrono::hours(5)), 8 * 3600));
    auto broker = makeBroker();
    auto release = std::make_shared<OneShotEvent>();
    auto asked = std::make_shared<bool>(false);
    auto signedIn = std::make_shared<bool>(false);
    asio::co_spawn(io,
                   broker->loginRemotely(std::nullopt,
                                         [release, asked](RemoteLoginChallenge challenge) {
                                             return heldCapture(release, asked, std::move(challenge));
                                         }),
                   [signedIn](std::exception_ptr, ClaudeCredentialBroker::LoginResult) { *signedIn = true; });
    // Serves the loop from here, so that a condition may ask the controller itself.
    const auto serveUntil = [&](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    ASSERT_TRUE(serveUntil([&] { return *asked; }));

    auto news = std::make_shared<std::vector<bool>>();
    auto controller = make(broker, [news](bool waiting) { news->push_back(waiting); });
    auto sent = std::make_shared<bool>(false);
    asio::co_spawn(io, controller->sendInput(AgentInput::ofText("go"), std::nullopt, true),
                   [sent](std::exception_ptr error) {
                       EXPECT_FALSE(error) << "the send raised";
                       *sent = true;
                   });
    ASSERT_TRUE(serveUntil([&] { return !news->empty(); })) << "the turn does not say why it waits";
    EXPECT_EQ(*news, std::vector<bool>{true});
    EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::running);

    run(controller->interrupt());
    ASSERT_TRUE(serveUntil([&] { return *sent; })) << "the stopped turn still waits for the sign-in";
    run(controller->join());
    EXPECT_TRUE(backend->starts.empty()) << "no container for a stopped turn";
    const std::vector<AgentEvent> events = run(controller->transcriptSoFar());
    ASSERT_FALSE(events.empty());
    const auto* finished = events.back().kind.payloadIf<kind::RunFinished>();
    ASSERT_NE(finished, nullptr) << "the stopped turn's end is recorded";
    EXPECT_EQ(finished->outcome, RunFinished::Outcome::interrupted);
    EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::awaitingInput);
    EXPECT_FALSE(*signedIn) << "the chat's Stop leaves the sign-in alone";
    EXPECT_EQ(*news, (std::vector<bool>{true, false})) << "the stopped wait's end";
    for (const AgentEvent& event : events)
        if (const auto* note = event.kind.payloadIf<kind::Note>())
            EXPECT_NE(note->text, ClaudeCredentialBroker::signInWaitNote) << "the wait is in the transcript";

    release->set();
    ASSERT_TRUE(serveUntil([&] { return *signedIn; }));
    run(controller->shutdown());
}

} // namespace
} // namespace morvane
