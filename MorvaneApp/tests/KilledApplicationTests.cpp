// The application killed outright (SIGKILL: no handler runs, nothing is shut down) while its
// agent works: nothing it started outlives it, and its next start closes the turn it cut off.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::appBound;
using testing::AppProcess;
using testing::holdsWithin;

// The processes of `names` whose environment names `root`: what this test's application
// started of them.
std::vector<std::string> processesNamed(const std::vector<std::string>& names, const fs::path& root) {
    std::vector<std::string> found;
    std::error_code listing;
    for (fs::directory_iterator it("/proc", listing), end; !listing && it != end; it.increment(listing)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read has nothing left to report.
        try {
            std::string comm = testing::fileText(it->path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
            if (testing::fileText(it->path() / "environ").find(root.string()) != std::string::npos)
                found.push_back(pid + " " + comm);
        } catch (const std::exception&) {
            continue;
        }
    }
    return found;
}

class KilledApplicationTest : public testing::AccessibleAppTest {
protected:
    // The agent CLI processes of this test now: by the path on PATH or the file it leads to,
    // or by the name the CLI gives its process once it runs.
    std::vector<std::string> agents() const {
        const std::string program = fs::canonical(cli).string();
        const std::string name = cli.filename().string() + std::string(1, '\0');
        std::vector<std::string> found;
        for (const std::string& process : testing::processesLeftBehind(root, cli)) {
            const std::string commandLine = process.substr(process.find(' ') + 1);
            if (commandLine.starts_with(name) || commandLine.find(program) != std::string::npos ||
                commandLine.find(cli.string()) != std::string::npos)
                found.push_back(process);
        }
        return found;
    }

    // The application started, and `prompt` sent from its new-chat composer.
    void startAndSend(std::optional<AppProcess>& app, const std::string& prompt) {
        app.emplace(environment, root / "app-output.txt");
        const std::string window = mainWindow();
        ASSERT_FALSE(window.empty()) << app->output();
        const std::optional<testing::AtSpiElement> application = client->application(app->pid(), appBound);
        ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n"
                                 << app->output();
        xdotool({"windowfocus", "--sync", window});
        const auto field = shown(*application, {"New chat prompt", "text"});
        ASSERT_TRUE(field);
        ASSERT_NO_FATAL_FAILURE(typeInto(*field, prompt));
        xdotool({"key", "ctrl+Return"});
    }

    // Waits until the restarted `app` has closed the turn the kill cut off: the transcript ends
    // with the run finished as interrupted and the note that says why. `events` is the transcript.
    void expectCutOffTurnClosed(const AppProcess& app, std::vector<AgentEvent>& events) const {
        ASSERT_TRUE(holdsWithin(
            [&] {
                events = transcript();
                return !events.empty() && events.back().kind.is<kind::Note>();
            },
            appBound))
            << "the cut turn was never closed\n"
            << app.output();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.back().kind.payloadIf<kind::Note>()->text, cutOffTurnNote);
        const RunFinished* finished = events[events.size() - 2].kind.payloadIf<kind::RunFinished>();
        ASSERT_TRUE(finished) << "the note does not follow the run's end";
        EXPECT_EQ(finished->outcome, RunFinished::Outcome::interrupted);
    }

    // The events of the one chat's transcript.
    std::vector<AgentEvent> transcript() const {
        std::string path = sql("SELECT transcript_path FROM session;");
        path = path.substr(0, path.find('\n'));
        if (path.empty()) return {};
        try {
            return TranscriptReader(path).read().events;
        } catch (const std::exception&) {
            return {};
        }
    }
};

TEST_F(KilledApplicationTest, NoAgentOutlivesItAndTheNextStartClosesTheTurnItCutOff) {
    const std::string prompt = "Why does the parser test fail";
    // The agent's request, should it get that far, waits at the stand-in for an answer that
    // never comes: the turn is still running when the application dies.
    standIn.scriptHold();

    std::optional<AppProcess> app;
    ASSERT_NO_FATAL_FAILURE(startAndSend(app, prompt));
    const auto sent = std::chrono::steady_clock::now();
    // Killed 50 ms after the prompt, or as soon as its agent runs if that takes longer: the
    // case is the agent that lives on.
    ASSERT_TRUE(holdsWithin([&] { return !agents().empty(); }, appBound))
        << "the agent never started; chats: " << sql("SELECT id, status FROM session;")
        << "processes: " << ::testing::PrintToString(testing::processesLeftBehind(root, cli)) << "\n"
        << app->output();
    std::this_thread::sleep_until(std::max(sent + 50ms, std::chrono::steady_clock::now()));
    const std::size_t runningAtTheKill = testing::processesLeftBehind(root, cli).size();
    app->signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(holdsWithin([&] { return !app->running(); }, 10s));
    ASSERT_EQ(app->terminatingSignal(), SIGKILL);

    // Well within the seconds an orphaned agent took to reach the model and notice.
    std::vector<std::string> left;
    const bool allGone =
        holdsWithin([&] { return (left = testing::processesLeftBehind(root, cli)).empty(); }, 3s);
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(allGone) << "left after the kill: " << ::testing::PrintToString(left);
    RecordProperty("processesAtTheKill", static_cast<int>(runningAtTheKill));
    RecordProperty("processesLeftAfterTheKill", static_cast<int>(left.size()));
    RecordProperty(
        "processesGoneAfterKillMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gone - killed).count()));
    const std::size_t requestsAtTheKill = standIn.messageRequests().size();

    // The next start ends the turn the kill cut off, and runs nothing again by itself.
    app.emplace(environment, root / "app-output-2.txt");
    std::vector<AgentEvent> events;
    ASSERT_NO_FATAL_FAILURE(expectCutOffTurnClosed(*app, events));
    std::optional<std::string> lastPrompt;
    for (const AgentEvent& e : events)
        if (const TextChunk* text = e.kind.payloadIf<kind::UserText>()) lastPrompt = text->text;
    EXPECT_EQ(lastPrompt, prompt);

    const std::string window2 = mainWindow();
    ASSERT_FALSE(window2.empty()) << app->output();
    EXPECT_EQ(standIn.messageRequests().size(), requestsAtTheKill)
        << "a request reached the model after the kill";
    closeAndExpectCleanEnd(*app, window2);
}

// Killed at a moment of the turn's start, counted from the prompt's send: before the chat's
// running status was stored, while the CLI starts, and once it runs. Whatever the moment, a
// prompt the transcript holds ends, at the next start, with the interrupted run and its note.
// Each moment is a suite of its own, so that each application and its buses are a process's own.
class KilledApplicationKillTable : public KilledApplicationTest {
protected:
    void killAfterThePrompt(std::chrono::milliseconds delay);
};

void KilledApplicationKillTable::killAfterThePrompt(std::chrono::milliseconds delay) {
    const std::string prompt = "Why does the parser test fail";
    standIn.scriptHold();
    std::optional<AppProcess> app;
    ASSERT_NO_FATAL_FAILURE(startAndSend(app, prompt));
    // The moment of the kill is what this case is about.
    std::this_thread::sleep_for(delay);
    app->signal(SIGKILL);
    ASSERT_TRUE(holdsWithin([&] { return !app->running(); }, 10s));

    // What the dead application left: the prompt, if it got as far as storing it.
    const auto prompted = [&](const std::vector<AgentEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const AgentEvent& e) {
            const TextChunk* text = e.kind.payloadIf<kind::UserText>();
            return text && text->text == prompt;
        });
    };
    const bool stored = prompted(transcript());
    RecordProperty("promptStoredBeforeTheKill", stored ? 1 : 0);

    app.emplace(environment, root / "app-output-2.txt");
    const std::string window2 = mainWindow();
    ASSERT_FALSE(window2.empty()) << app->output();
    if (stored) {
        std::vector<AgentEvent> events;
        ASSERT_NO_FATAL_FAILURE(expectCutOffTurnClosed(*app, events));
        EXPECT_TRUE(prompted(events));
    }
    std::vector<std::string> left;
    EXPECT_TRUE(holdsWithin([&] { return (left = testing::processesLeftBehind(root, cli)).empty(); }, 3s))
        << "left after the kill: " << ::testing::PrintToString(left);
    closeAndExpectCleanEnd(*app, window2);
}

class KilledAtTheSend : public KilledApplicationKillTable {};
class Killed50msAfterTheSend : public KilledApplicationKillTable {};
class Killed200msAfterTheSend : public KilledApplicationKillTable {};
class KilledASecondAfterTheSend : public KilledApplicationKillTable {};

TEST_F(KilledAtTheSend, ThePromptItCutOffEndsWithTheInterruptedRunAndItsNote) {
    killAfterThePrompt(0ms);
}
TEST_F(Killed50msAfterTheSend, ThePromptItCutOffEndsWithTheInterruptedRunAndItsNote) {
    killAfterThePrompt(50ms);
}
TEST_F(Killed200msAfterTheSend, ThePromptItCutOffEndsWithTheInterruptedRunAndItsNote) {
    killAfterThePrompt(200ms);
}
TEST_F(KilledASecondAfterTheSend, ThePromptItCutOffEndsWithTheInterruptedRunAndItsNote) {
    killAfterThePrompt(1000ms);
}

// Without a session bus the application starts none of its own: one started through
// dbus-launch would outlive it.
class ApplicationWithoutASessionBusTest : public testing::AppEndToEndTest {};

TEST_F(ApplicationWithoutASessionBusTest, StartsNoBusOfItsOwn) {
    ASSERT_EQ(environment.count("DBUS_SESSION_BUS_ADDRESS"), 0u);
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    // The window is drawn after the theme looked for the desktop's colour scheme on the bus.
    EXPECT_GT(drawnScreenshot("no-session-bus-started"), 16);
    EXPECT_EQ(processesNamed({"dbus-launch", "dbus-daemon"}, root), std::vector<std::string>{});
    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
