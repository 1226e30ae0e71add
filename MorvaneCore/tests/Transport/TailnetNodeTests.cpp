#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Transport/TailnetError.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "Support/TailnetLoopbackBackend.h"
#include "Support/TailnetTestHarness.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::TailnetLoopbackBackend;
using TailnetScripted = TailnetLoopbackBackend::BackendStatus;

// Polls fast so that the login paths run in milliseconds; the rules are the same.
TailnetNode::Timing tailnetFastTiming() {
    return {10ms, 300ms, 20ms};
}

class TailnetNodeTest : public ::testing::Test {
protected:
    testing::TempDir dir{"morvane-tailnet"};
    testing::TailnetEngine engine;
    std::shared_ptr<TailnetLoopbackBackend> backend = std::make_shared<TailnetLoopbackBackend>();
    std::shared_ptr<TailnetNode> node = TailnetNode::make(engine.executor(), backend, tailnetFastTiming());

    TailnetConfig config(std::string host = "morvane-test", std::optional<std::string> authKey = "") {
        return {.hostName = std::move(host),
                .stateDirectory = dir.path / "state" / "tailnet",
                .authKey = std::move(authKey),
                .ephemeral = false};
    }

    std::unique_ptr<testing::TailnetStatusRecorder> record() {
        return std::make_unique<testing::TailnetStatusRecorder>(engine, engine.run(node->statusStream()));
    }

    // The error `operation` fails with; a failure of the test when it succeeds.
    template <class T> TailnetError failure(boost::asio::awaitable<T> operation) {
        try {
            engine.run(std::move(operation));
        } catch (const TailnetError& error) {
            return error;
        }
        ADD_FAILURE() << "expected a TailnetError";
        return TailnetError::notBuiltIn();
    }
    template <class T> TailnetError failure(std::future<T> pending) {
        try {
            testing::TailnetEngine::wait(std::move(pending));
        } catch (const TailnetError& error) {
            return error;
        }
        ADD_FAILURE() << "expected a TailnetError";
        return TailnetError::notBuiltIn();
    }

    boost::asio::awaitable<void> ensure(TailnetConfig c, BootClock::duration up = 5s,
                                        BootClock::duration login = 5s) {
        return node->ensureRunning(std::move(c), up, login);
    }
};

TEST(TailnetStatus, LabelsAreTheUsersTexts) {
    struct Case {
        TailnetStatus status;
        std::string label;
    };
    const std::vector<Case> cases = {
        {TailnetStatus::stopped(), "Off"},
        {TailnetStatus::starting(), "Starting…"},
        {TailnetStatus::needsLogin("https://login.example/a"), "Waiting for browser login…"},
        {TailnetStatus::running("100.64.0.1", "fd7a::1"), "Connected · 100.64.0.1"},
        {TailnetStatus::running(std::nullopt, "fd7a::1"), "Connected · fd7a::1"},
        {TailnetStatus::running(std::nullopt, std::nullopt), "Connected · no address"},
        {TailnetStatus::failed("Tailscale node failed: boom"), "Tailscale node failed: boom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status.label(), c.label);
    EXPECT_EQ(TailnetStatus::needsLogin("a"), TailnetStatus::needsLogin("a"));
    EXPECT_NE(TailnetStatus::needsLogin("a"), TailnetStatus::needsLogin("b"));
    EXPECT_NE(TailnetStatus::running("1", std::nullopt), TailnetStatus::running(std::nullopt, "1"));
}

TEST_F(TailnetNodeTest, StartsWithAnAuthKeyStraightToTheBringUp) {
    auto statuses = record();
    TailnetConfig withKey = config("morvane-studio", "");
    withKey.ephemeral = true;
    engine.run(ensure(withKey));

    ASSERT_TRUE(statuses->waitFor(TailnetStatus::running("127.0.0.2", std::nullopt)));
    EXPECT_EQ(statuses->statuses(),
              (std::vector<TailnetStatus>{TailnetStatus::stopped(), TailnetStatus::starting(),
                                          TailnetStatus::running("127.0.0.2", std::nullopt)}));
    const auto seen = backend->record();
    // An empty key counts as a key: no login probe at all.
    EXPECT_EQ(seen.statusPolls, 0);
    EXPECT_EQ(seen.loginStarts, 0);
    ASSERT_EQ(seen.created.size(), 1u);
    EXPECT_EQ(seen.created[0].hostName, "morvane-studio");
    EXPECT_EQ(seen.created[0].stateDirectory, (dir.path / "state" / "tailnet").string());
    EXPECT_EQ(seen.created[0].authKey, std::optional<std::string>(""));
    EXPECT_EQ(seen.created[0].controlURL, TailnetLoopbackBackend::defaultControl);
    EXPECT_TRUE(seen.created[0].ephemeral);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "state" / "tailnet"));
    EXPECT_EQ(engine.run(node->addresses()), (TailnetAddresses{"127.0.0.2", std::nullopt}));
    EXPECT_EQ(engine.run(node->status()).label(), "Connected · 127.0.0.2");
}

TEST_F(TailnetNodeTest, AGivenControlServerIsPassedOn) {
    TailnetConfig custom = config();
    custom.controlURL = "https://control.example";
    engine.run(ensure(custom));
    EXPECT_EQ(backend->record().created.at(0).controlURL, "https://control.example");
}

TEST_F(TailnetNodeTest, ARunningNodeAnswersTheSameConfigurationAtOnce) {
    engine.run(ensure(config()));
    auto statuses = record();
    engine.run(ensure(config()));
    EXPECT_EQ(backend->record().created.size(), 1u);
    EXPECT_EQ(backend->record().upCalls, 1);
    ASSERT_TRUE(statuses->waitFor(TailnetStatus::running("127.0.0.2", std::nullopt)));
    // Nothing published beyond the current status the stream begins with.
    engine.run(node->status());
    EXPECT_EQ(statuses->statuses(),
              (std::vector<TailnetStatus>{TailnetStatus::running("127.0.0.2", std::nullopt)}));
}

TEST_F(TailnetNodeTest, CallersOfOneConfigurationShareOneStart) {
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) { s.upGate = gate; });
    auto first = engine.start(ensure(config()));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.upCalls == 1; }));
    auto second = engine.start(ensure(config()));
    gate->set();
    testing::TailnetEngine::wait(std::move(first));
    testing::TailnetEngine::wait(std::move(second));
    EXPECT_EQ(backend->record().created.size(), 1u);
    EXPECT_EQ(backend->record().upCalls, 1);
}

TEST_F(TailnetNodeTest, CallersOfOneConfigurationShareOneFailure) {
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) {
        s.upGate = gate;
        s.upError = "control server said no";
    });
    auto first = engine.start(ensure(config()));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.upCalls == 1; }));
    auto second = engine.start(ensure(config()));
    gate->set();
    const TailnetError expected = TailnetError::nodeFailed("control server said no");
    EXPECT_EQ(failure(std::move(first)), expected);
    EXPECT_EQ(failure(std::move(second)), expected);
}

TEST_F(TailnetNodeTest, ANewConfigurationOvertakesAStartInProgress) {
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) { s.upGate = gate; });
    auto statuses = record();
    auto first = engine.start(ensure(config("morvane-first")));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.upCalls == 1; }));
    auto second = engine.start(ensure(config("morvane-second")));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.upCalls == 2; }));
    gate->set();

    EXPECT_EQ(failure(std::move(first)), TailnetError::nodeFailed("stopped during startup"));
    testing::TailnetEngine::wait(std::move(second));
    ASSERT_TRUE(statuses->waitFor(TailnetStatus::running("127.0.0.3", std::nullopt)));
    for (const TailnetStatus& status : statuses->statuses())
        EXPECT_FALSE(status.is<TailnetStatus::Failed>()) << status.label();
    // The overtaken start closes the node it made itself.
    EXPECT_TRUE(backend->waitUntil(
        [](const auto& r) { return std::find(r.closed.begin(), r.closed.end(), 1) != r.closed.end(); }));
    EXPECT_EQ(engine.run(node->addresses()), (TailnetAddresses{"127.0.0.3", std::nullopt}));
}

TEST_F(TailnetNodeTest, ARequestThatComesWhileTheOldNodeClosesWins) {
    engine.run(ensure(config("morvane-old")));
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) { s.closeGate = gate; });
    auto earlier = engine.start(ensure(config("morvane-earlier")));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.closed.size() == 1; }));
    auto later = engine.start(ensure(config("morvane-later")));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.created.size() == 2; }));
    gate->set();

    EXPECT_EQ(failure(std::move(earlier)), TailnetError::nodeFailed("stopped during startup"));
    testing::TailnetEngine::wait(std::move(later));
    const auto seen = backend->record();
    ASSERT_EQ(seen.created.size(), 2u);
    EXPECT_EQ(seen.created[1].hostName, "morvane-later");
    EXPECT_EQ(engine.run(node->status()), TailnetStatus::running("127.0.0.3", std::nullopt));
    // The node that runs is the later request's: asking for it again makes nothing new.
    engine.run(ensure(config("morvane-later")));
    EXPECT_EQ(backend->record().created.size(), 2u);
}

TEST_F(TailnetNodeTest, AFailedStartIsPublishedAndTheNextStartBeginsAfresh) {
    backend->script([](auto& s) { s.createError = "state is corrupt"; });
    auto statuses = record();
    EXPECT_EQ(failure(ensure(config())), TailnetError::nodeFailed("state is corrupt"));
    // The status carries the lower failure's own text; the error wraps it.
    ASSERT_TRUE(statuses->waitFor(TailnetStatus::failed("state is corrupt")));
    EXPECT_EQ(engine.run(node->status()).label(), "state is corrupt");

    backend->script([](auto& s) { s.createError.reset(); });
    engine.run(ensure(config()));
    EXPECT_TRUE(statuses->waitFor(TailnetStatus::running("127.0.0.2", std::nullopt)));
}

TEST_F(TailnetNodeTest, FailuresOfTheStartCarryTheirTextAndCloseTheNode) {
    struct Case {
        const char* name;
        std::function<void(TailnetLoopbackBackend::Script&)> script;
        TailnetError expected;
    };
    const std::vector<Case> cases = {
        {"bring-up", [](auto& s) { s.upError = "key expired"; }, TailnetError::nodeFailed("key expired")},
        {"addresses", [](auto& s) { s.addressesError = "no addresses yet"; },
         TailnetError::nodeFailed("no addresses yet")},
        {"time-out", [](auto& s) { s.upGate = std::make_shared<OneShotEvent>(); },
         TailnetError::timedOut("Tailscale login timed out — check the auth key.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<TailnetLoopbackBackend>();
        fresh->script(c.script);
        node = TailnetNode::make(engine.executor(), fresh, tailnetFastTiming());
        auto statuses = record();
        EXPECT_EQ(failure(node->ensureRunning(config(), 100ms, 5s)), c.expected);
        EXPECT_TRUE(statuses->waitFor(TailnetStatus::failed(c.expected.message())));
        EXPECT_TRUE(fresh->waitUntil([](const auto& r) { return r.closed == std::vector<std::int32_t>{1}; }));
        EXPECT_EQ(failure(node->dial("127.0.0.1", 1, 1s)),
                  TailnetError::notConfigured("The Tailscale node isn't running."));
    }
}

TEST_F(TailnetNodeTest, ABringUpThatEndsAfterItsTimeOutIsDropped) {
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) { s.upGate = gate; });
    auto statuses = record();
    const TailnetError expected = TailnetError::timedOut("Tailscale login timed out — check the auth key.");
    EXPECT_EQ(failure(node->ensureRunning(config(), 50ms, 5s)), expected);
    gate->set();
    // The late bring-up finds its race lost: nothing more is published or stored.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(statuses->statuses().back(), TailnetStatus::failed(expected.message()));
    EXPECT_EQ(engine.run(node->addresses()), std::nullopt);
}

TEST_F(TailnetNodeTest, ARunningNodeWithoutAHandleCannotDialOrListen) {
    backend->script([](auto& s) { s.noHandle = true; });
    engine.run(ensure(config()));
    EXPECT_EQ(engine.run(node->status()), TailnetStatus::running("127.0.0.2", std::nullopt));
    const TailnetError notRunning = TailnetError::notConfigured("The Tailscale node isn't running.");
    EXPECT_EQ(failure(node->dial("127.0.0.1", 1, 1s)), notRunning);
    EXPECT_EQ(failure(node->makeListener(TailnetListener::syncPort)), notRunning);
}

TEST_F(TailnetNodeTest, AStateDirectoryThatCannotBeMadeFailsTheStart) {
    dir.write("blocker", "a file where a folder should go");
    TailnetConfig blocked = config();
    blocked.stateDirectory = dir.path / "blocker" / "tailnet";
    auto statuses = record();
    const TailnetError error = failure(ensure(blocked));
    EXPECT_EQ(error.kind(), TailnetError::Kind::nodeFailed);
    EXPECT_TRUE(statuses->waitFor(TailnetStatus::failed(error.message())));
    EXPECT_TRUE(backend->record().created.empty());
}

TEST_F(TailnetNodeTest, StopPublishesStoppedAndEndsDialAndListen) {
    engine.run(ensure(config()));
    auto statuses = record();
    engine.run(node->stop());
    EXPECT_TRUE(statuses->waitFor(TailnetStatus::stopped()));
    EXPECT_EQ(backend->record().closed, std::vector<std::int32_t>{1});
    EXPECT_EQ(engine.run(node->addresses()), std::nullopt);
    const TailnetError notRunning = TailnetError::notConfigured("The Tailscale node isn't running.");
    EXPECT_EQ(failure(node->dial("127.0.0.1", 1, 1s)), notRunning);
    EXPECT_EQ(failure(node->makeListener(TailnetListener::syncPort)), notRunning);
}

TEST_F(TailnetNodeTest, ThisBuildsBackendFailsEveryStartAsNotBuiltIn) {
    node = TailnetNode::make(engine.executor(), unavailableTailnetBackend(), tailnetFastTiming());
    auto statuses = record();
    EXPECT_EQ(failure(ensure(config())), TailnetError::notBuiltIn());
    EXPECT_TRUE(statuses->waitFor(TailnetStatus::failed(TailnetError::notBuiltIn().errorDescription())));
    EXPECT_EQ(failure(node->makeListener(TailnetListener::syncPort)).kind(),
              TailnetError::Kind::notConfigured);
}

TEST_F(TailnetNodeTest, StatusStreamStartsWithTheCurrentStatusAndForgetsGoneSubscribers) {
    engine.run(ensure(config()));
    {
        auto stream = engine.run(node->statusStream());
        EXPECT_EQ(engine.run(stream->next()), TailnetStatus::running("127.0.0.2", std::nullopt));
        EXPECT_EQ(engine.run(node->statusSubscriberCount()), 1u);
    }
    // The removal hops onto the node's strand; a later call there sees it done.
    EXPECT_EQ(engine.run(node->statusSubscriberCount()), 0u);
}

class TailnetVerboseTest : public TailnetNodeTest {
protected:
    void TearDown() override { ::unsetenv("MORVANE_TAILNET_VERBOSE"); }
};

TEST_F(TailnetVerboseTest, OnlyExactlyOneTurnsVerboseLoggingOn) {
    struct Case {
        const char* value;
        bool verbose;
    };
    const std::vector<Case> cases = {{"1", true},   {nullptr, false}, {"true", false}, {"yes", false},
                                     {" 1", false}, {"1 ", false},    {"0", false},    {"", false}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].value)
            ::setenv("MORVANE_TAILNET_VERBOSE", cases[i].value, 1);
        else
            ::unsetenv("MORVANE_TAILNET_VERBOSE");
        // A different host name each time: a start with the configuration of the running node
        // would not make a node at all.
        engine.run(ensure(config("morvane-" + std::to_string(i))));
        EXPECT_EQ(backend->record().sinkGiven.at(i), cases[i].verbose)
            << (cases[i].value ? cases[i].value : "unset");
    }
}

TEST_F(TailnetVerboseTest, VerboseLinesGoToStandardErrorWithoutTheAuthKey) {
    ::setenv("MORVANE_TAILNET_VERBOSE", "1", 1);
    ::testing::internal::CaptureStderr();
    engine.run(ensure(config("morvane-loud", "tskey-auth-secret")));
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("tailnet: node morvane-loud made\n"), std::string::npos) << output;
    EXPECT_NE(output.find("tailnet: bringing the node up\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("tskey-auth-secret"), std::string::npos);
}

class TailnetLoginTest : public TailnetNodeTest {
protected:
    void script(std::vector<std::optional<TailnetScripted>> statuses) {
        backend->script([&](auto& s) { s.statuses.assign(statuses.begin(), statuses.end()); });
    }
};

TEST_F(TailnetLoginTest, PublishesEachNewLoginPageOnceUntilRunning) {
    script({std::nullopt, TailnetScripted{"NoState", ""}, TailnetScripted{"NeedsLogin", ""},
            // The login's polls.
            TailnetScripted{"NeedsLogin", ""}, TailnetScripted{"NeedsLogin", "https://login.example/a"},
            std::nullopt, TailnetScripted{"NeedsLogin", "https://login.example/a"},
            TailnetScripted{"NeedsLogin", "https://login.example/b"}, TailnetScripted{"NeedsLogin", ""},
            TailnetScripted{"Starting", "https://login.example/b"}, TailnetScripted{"Running", ""}});
    auto statuses = record();
    engine.run(ensure(config("morvane-login", std::nullopt)));
    ASSERT_TRUE(statuses->waitFor(TailnetStatus::running("127.0.0.2", std::nullopt)));
    EXPECT_EQ(statuses->statuses(),
              (std::vector<TailnetStatus>{TailnetStatus::stopped(), TailnetStatus::starting(),
                                          TailnetStatus::needsLogin("https://login.example/a"),
                                          TailnetStatus::needsLogin("https://login.example/b"),
                                          TailnetStatus::running("127.0.0.2", std::nullopt)}));
    EXPECT_EQ(backend->record().loginStarts, 1);
    EXPECT_EQ(backend->record().upCalls, 1);
}

TEST_F(TailnetLoginTest, NoLoginWhenTheProbeFindsTheNodeRunningOrLearnsNothing) {
    struct Case {
        const char* name;
        std::vector<std::optional<TailnetScripted>> statuses;
    };
    const std::vector<Case> cases = {
        {"running", {TailnetScripted{"NoState", ""}, TailnetScripted{"Running", ""}}},
        // The probe gives up after its limit and the bring-up goes ahead.
        {"silent", {std::nullopt}},
        {"undecided", {TailnetScripted{"Starting", ""}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        script(cases[i].statuses);
        engine.run(ensure(config("morvane-probe-" + std::to_string(i), std::nullopt)));
        EXPECT_EQ(backend->record().loginStarts, 0);
        EXPECT_EQ(backend->record().upCalls, static_cast<int>(i) + 1);
    }
}

TEST_F(TailnetLoginTest, ALoginNotFinishedInTimeFailsTheStart) {
    script({TailnetScripted{"NeedsLogin", "https://login.example/a"}});
    auto statuses = record();
    const TailnetError expected =
        TailnetError::timedOut("Tailscale login wasn't completed — try again, or paste an auth key instead.");
    EXPECT_EQ(failure(node->ensureRunning(config("morvane-slow", std::nullopt), 5s, 150ms)), expected);
    EXPECT_TRUE(statuses->waitFor(TailnetStatus::failed(expected.errorDescription())));
    EXPECT_EQ(backend->record().upCalls, 0);
    EXPECT_TRUE(backend->waitUntil([](const auto& r) { return r.closed.size() == 1; }));
}

TEST_F(TailnetLoginTest, ALoginThatCannotStartFailsTheStart) {
    script({TailnetScripted{"NeedsLogin", ""}});
    backend->script([](auto& s) { s.loginError = "local API refused"; });
    EXPECT_EQ(failure(ensure(config("morvane-refused", std::nullopt))),
              TailnetError::nodeFailed("local API refused"));
}

TEST_F(TailnetLoginTest, StopDuringTheLoginEndsItAndStaysStopped) {
    script({TailnetScripted{"NeedsLogin", "https://login.example/a"},
            TailnetScripted{"NeedsLogin", "https://login.example/a"},
            TailnetScripted{"NeedsLogin", "https://login.example/b"},
            TailnetScripted{"NeedsLogin", "https://login.example/c"}});
    auto statuses = record();
    auto start = engine.start(node->ensureRunning(config("morvane-stop", std::nullopt), 5s, 30s));
    ASSERT_TRUE(statuses->waitFor(TailnetStatus::needsLogin("https://login.example/a")));
    engine.run(node->stop());
    EXPECT_EQ(failure(std::move(start)), TailnetError::nodeFailed("stopped during startup"));
    const int pollsAtEnd = backend->record().statusPolls;
    // Several poll intervals later nothing has been polled or published since.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend->record().statusPolls, pollsAtEnd);
    EXPECT_EQ(statuses->statuses().back(), TailnetStatus::stopped());
    EXPECT_EQ(engine.run(node->status()), TailnetStatus::stopped());
}

TEST_F(TailnetLoginTest, AStopDuringALoginPollPublishesNoLoginPageAfterIt) {
    script({TailnetScripted{"NeedsLogin", ""}, TailnetScripted{"NeedsLogin", "https://login.example/late"}});
    auto gate = std::make_shared<OneShotEvent>();
    backend->script([&](auto& s) {
        // The first poll is the probe's; the second, the login's first, is held.
        s.heldPoll = 2;
        s.pollGate = gate;
    });
    auto statuses = record();
    auto start = engine.start(node->ensureRunning(config("morvane-race", std::nullopt), 5s, 30s));
    ASSERT_TRUE(backend->waitUntil([](const auto& r) { return r.statusPolls == 2; }));
    engine.run(node->stop());
    gate->set();
    EXPECT_EQ(failure(std::move(start)), TailnetError::nodeFailed("stopped during startup"));
    EXPECT_EQ(statuses->statuses().back(), TailnetStatus::stopped());
    for (const TailnetStatus& status : statuses->statuses())
        EXPECT_FALSE(status.is<TailnetStatus::NeedsLogin>()) << status.label();
}

} // namespace
} // namespace morvane
