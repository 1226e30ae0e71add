/*
 * Checks a client that asks a daemon over a Unix socket to hold or release full wake, with JSON
 * answers that end in a newline. A fake daemon or a bare file is put at a path in a temporary
 * directory, then the client either probes it or sends a request through the Qt event loop. The
 * fixture owns the client, a clock moved by hand and a counter of lost connections. Results arrive
 * by callback, so a test starts a call, runs the loop until a count changes, then drains the loop
 * to show that nothing completes twice.
 */
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "Power/PowerHelperClient.h"
#include "PowerTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::FakePowerHelper;
using testing::ManualTimers;
using testing::TempDir;
using Kind = PowerHelperState::Kind;

// Answers carry their own line end, while the requests below have none, because the fake's record
// is compared without it.
const std::string okLine = "{\"error\":null}\n";
const std::string activeTrue = "{\"active\":true}";
const std::string activeFalse = "{\"active\":false}";

// A socket file nobody listens on, as a stopped daemon leaves it.
UniqueFd bindWithoutListening(const std::filesystem::path& path) {
    // Binding creates the socket file. As listen is never called, a connect to it is refused,
    // which differs from a missing path.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays
    // null-terminated; a longer path would be cut off.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    return fd;
}

// The calling thread's file-system identity, for as long as it lives: root passes every
// permission check, so a test run as root looks at the socket as an ordinary user would.
struct FileSystemUser {
    // setfsuid returns the previous identity and reports no error. For root, moving to 65534
    // returns 0, which the destructor sets again; leaving 0 also drops the capabilities that
    // override file permissions.
    explicit FileSystemUser(uid_t uid) : previous(static_cast<uid_t>(::setfsuid(uid))) {}
    ~FileSystemUser() { ::setfsuid(previous); }
    uid_t previous;
};

// What one call reported. It counts completions rather than setting a flag, so a callback that
// runs twice shows up as 2.
struct Outcome {
    int completions = 0;
    std::optional<PowerHelperError> error;
};

// Member order matters: the client's initializer calls makeClient, which reads socketPath and
// timers, so both must be declared before it. Destruction runs in reverse, so the client goes
// before the directory and the clock.
struct PowerHelperClientTest : ::testing::Test {
    // The comma expression is there for its effect: it sets up the Qt application before any later
    // member is built.
    bool application = (testing::ensureQtApplication(), true);
    TempDir dir{"morvane-power"};
    std::filesystem::path socketPath = dir.path / "helper.sock";
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::unique_ptr<PowerHelperClient> client = makeClient(::getuid());
    int lost = 0;

    // The callback captures the fixture, so the client must not outlive it; storing the result in
    // the client member ensures that.
    std::unique_ptr<PowerHelperClient> makeClient(uid_t owner) {
        auto made = std::make_unique<PowerHelperClient>(socketPath.string(), owner, timers);
        made->connectionLost = [this] { ++lost; };
        return made;
    }

    // Starts a call without running the event loop. The callback shares ownership of the outcome,
    // so a late completion still has valid memory to write to after the test has let go.
    std::shared_ptr<Outcome> start(bool active) {
        auto outcome = std::make_shared<Outcome>();
        client->setFullWakeActive(active, [outcome](std::optional<PowerHelperError> error) {
            ++outcome->completions;
            outcome->error = std::move(error);
        });
        return outcome;
    }

    // Sets full wake and runs the loop until the call completed; the outcome's error.
    std::optional<PowerHelperError> call(bool active) {
        const auto outcome = start(active);
        // If the wait runs out, this expectation fails but the function goes on and returns an
        // empty error, so the failure shows here and not in the returned value.
        EXPECT_TRUE(testing::processEventsUntil([&] { return outcome->completions > 0; }));
        return outcome->error;
    }

    // Runs what is already posted, without waiting for anything new.
    static void drainPosted() {
        // The second pass gives a turn to events that handlers posted during the first.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};

// What a case puts at the socket's path, kept until the case ends.
struct Peers {
    std::unique_ptr<FakePowerHelper> helper;
    UniqueFd stale;
};

TEST_F(PowerHelperClientTest, RegistrationStateFollowsWhatIsAtTheSocket) {
    struct Case {
        const char* what;
        std::function<void(PowerHelperClientTest&, Peers&)> arrange;
        Kind expected;
        std::string failureContains;
        uid_t owner;
    };
    const uid_t me = ::getuid();
    // Only the failed cases name a text to look for; an empty one skips that check.
    const std::vector<Case> cases = {
        {"no socket: the service is not installed", [](auto&, auto&) {}, Kind::notFound, "", me},
        {"a listening socket",
         [](PowerHelperClientTest& t, Peers& peers) {
             peers.helper = std::make_unique<FakePowerHelper>(t.socketPath);
         },
         Kind::enabled, "", me},
        {"a socket left by a stopped service",
         [](PowerHelperClientTest& t, Peers& peers) { peers.stale = bindWithoutListening(t.socketPath); },
         Kind::notRegistered, "", me},
        {"a link to a listening socket",
         [](PowerHelperClientTest& t, Peers& peers) {
             // The link leads to a working listener, so a client that followed it would report
             // enabled. The expected failure shows that the path itself is examined.
             peers.helper = std::make_unique<FakePowerHelper>(t.dir.path / "real.sock");
             std::filesystem::create_symlink(t.dir.path / "real.sock", t.socketPath);
         },
         Kind::failed, "is a symbolic link", me},
        {"a plain file", [](PowerHelperClientTest& t, Peers&) { t.dir.write("helper.sock", "{}"); },
         Kind::failed, "is not a socket", me},
        {"a socket of another owner than expected",
         [](PowerHelperClientTest& t, Peers& peers) {
             // The socket belongs to the user running the test and only the expected owner
             // differs, so this case needs no root rights.
             peers.helper = std::make_unique<FakePowerHelper>(t.socketPath);
         },
         Kind::failed, "is not owned by user 4242", 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Binding a socket or creating a link fails when the name is taken, so leftovers of the
        // previous case go first. Removing a name that does not exist is no error, and removing a
        // link leaves its target alone.
        std::filesystem::remove(socketPath);
        std::filesystem::remove(dir.path / "real.sock");
        Peers peers;
        c.arrange(*this, peers);
        client = makeClient(c.owner);
        const PowerHelperState state = client->registerIfNeeded();
        EXPECT_EQ(state.kind, c.expected) << state.failure;
        if (!c.failureContains.empty()) {
            EXPECT_NE(state.failure.find(c.failureContains), std::string::npos) << state.failure;
        }
        // Gives anything the probe may have posted its turn before the checks that no request was
        // sent and no connection kept.
        drainPosted();
        if (peers.helper) {
            EXPECT_TRUE(peers.helper->requests().empty()) << "a probe asks for nothing";
        }
        EXPECT_FALSE(client->hasConnection());
    }
}

TEST_F(PowerHelperClientTest, ASocketOfAnotherOwnerThanRootIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "Handing the socket to another owner needs root";
    FakePowerHelper helper(socketPath);
    ASSERT_EQ(::chown(socketPath.c_str(), 4242, 4242), 0);
    // Expecting uid 0 changes the wording: the text says "root" here, where another uid appears as
    // a number, as in "user 4242".
    client = makeClient(0);
    const PowerHelperState state = client->registerIfNeeded();
    EXPECT_EQ(state, PowerHelperState::failed(socketPath.string() + " is not owned by root"));
    // The owner is checked for a real call too, not just for the probe, and the same reason
    // follows the connection prefix.
    const std::optional<PowerHelperError> error = call(true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "Could not connect to Morvane's power helper: " +
                                             socketPath.string() + " is not owned by root");
    EXPECT_TRUE(helper.requests().empty());
}

TEST_F(PowerHelperClientTest, ASocketThisUserMayNotOpenNeedsApproval) {
    FakePowerHelper helper(socketPath);
    // The other user must be able to pass through the directory; otherwise the lookup could fail
    // there, before the socket's own mode counts.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    // Connecting needs write permission on the socket. Under root, 0600 shuts out the other user;
    // for an ordinary user, mode 0 shuts out even the owner.
    ASSERT_EQ(::chmod(socketPath.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
    PowerHelperState state;
    {
        // Root may open anything: look as nobody. Others are refused by the socket's mode.
        std::optional<FileSystemUser> nobody;
        // The changed identity covers this thread alone and ends with the block, so the probe has
        // to run inside it, and the expectation and clean-up run as the original user.
        if (::geteuid() == 0) nobody.emplace(65534);
        state = client->registerIfNeeded();
    }
    EXPECT_EQ(state.kind, Kind::requiresApproval) << state.failure;
}

TEST_F(PowerHelperClientTest, OneConnectionCarriesEveryRequestAndItsLease) {
    FakePowerHelper helper(socketPath);
    EXPECT_EQ(call(true), std::nullopt);
    EXPECT_TRUE(client->hasConnection());
    EXPECT_EQ(helper.leasesHeld(), 1);
    EXPECT_EQ(call(false), std::nullopt);
    // The lease ends through the second request, not through a disconnect: the connection count
    // below is still 1 and nothing was lost.
    EXPECT_EQ(helper.leasesHeld(), 0);
    EXPECT_EQ(helper.requests(), (std::vector<std::string>{activeTrue, activeFalse}));
    EXPECT_EQ(helper.requestingConnections(), 1);
    EXPECT_EQ(lost, 0);
}

TEST_F(PowerHelperClientTest, TheDaemonsErrorIsRemoteWithItsOwnText) {
    FakePowerHelper helper(socketPath);
    helper.respond = [](const std::string&) {
        return FakePowerHelper::Answer{"{\"error\":{\"domain\":\"xyz.ferrowind.morvane.power-helper\","
                                       "\"code\":3,\"description\":\"pmset failed\"}}\n"};
    };
    const std::optional<PowerHelperError> error = call(true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PowerHelperError::Kind::remote);
    // A remote error shows the daemon's text alone, without the "Could not connect" prefix that
    // connection errors carry.
    EXPECT_EQ(error->errorDescription(), "pmset failed");
    EXPECT_EQ(error->remoteError()->code, 3);
    // An error the daemon answered leaves the connection as good as it was.
    helper.respond = nullptr;
    EXPECT_EQ(call(true), std::nullopt);
    EXPECT_EQ(helper.requestingConnections(), 1);
    EXPECT_EQ(lost, 0);
}

TEST_F(PowerHelperClientTest, ADaemonThatCannotBeReachedFailsTheCallLater) {
    struct Case {
        const char* what;
        // A shared_ptr<void> keeps the deleter of the object it was made from, so one type can
        // hold a descriptor, a fake daemon or nothing and still release each properly.
        std::function<std::shared_ptr<void>(PowerHelperClientTest&)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no socket", [](auto&) { return nullptr; }, "No such file or directory"},
        {"nobody listening",
         [](PowerHelperClientTest& t) {
             return std::make_shared<UniqueFd>(bindWithoutListening(t.socketPath));
         },
         "Connection refused"},
        {"a link",
         [](PowerHelperClientTest& t) {
             auto helper = std::make_shared<FakePowerHelper>(t.dir.path / "real.sock");
             std::filesystem::create_symlink(t.dir.path / "real.sock", t.socketPath);
             return helper;
         },
         "is a symbolic link"},
    };
    // The fixture's one client serves each case in turn, so a failed call must leave it fit for
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(socketPath);
        const std::shared_ptr<void> peer = c.arrange(*this);
        const auto outcome = start(true);
        // Even when the failure is known at once, the callback must wait for the event loop, so a
        // caller is never re-entered from within its own call.
        EXPECT_EQ(outcome->completions, 0) << "completed inside the call";
        ASSERT_TRUE(testing::processEventsUntil([&] { return outcome->completions > 0; }));
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->kind(), PowerHelperError::Kind::connection);
        const std::string description = outcome->error->errorDescription();
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // description begins with the prefix and the path.
        EXPECT_EQ(description.rfind("Could not connect to Morvane's power helper: " + socketPath.string(), 0),
                  0u)
            << description;
        EXPECT_NE(description.find(c.reason), std::string::npos) << description;
        EXPECT_FALSE(client->hasConnection());
        drainPosted();
        EXPECT_EQ(outcome->completions, 1);
        std::filesystem::remove(dir.path / "real.sock");
    }
    EXPECT_EQ(lost, 0) << "no connection was made, so none was lost";
}

TEST_F(PowerHelperClientTest, AConnectionTheDaemonClosesIsForgottenAndReportedOnce) {
    FakePowerHelper helper(socketPath);
    ASSERT_EQ(call(true), std::nullopt);
    helper.closeConnections();
    ASSERT_TRUE(testing::processEventsUntil([&] { return lost > 0; }));
    EXPECT_FALSE(client->hasConnection());
    EXPECT_EQ(call(true), std::nullopt);
    // The second call opened a new connection. One lease is held, not two, so the one from the
    // closed connection is gone.
    EXPECT_EQ(helper.requestingConnections(), 2);
    EXPECT_EQ(helper.leasesHeld(), 1);
    drainPosted();
    EXPECT_EQ(lost, 1);
}

TEST_F(PowerHelperClientTest, TheFirstOutcomeOfACallStands) {
    struct Case {
        const char* what;
        // The text to send, then whether the fake closes the connection afterwards; an empty text
        // with true closes without answering.
        FakePowerHelper::Answer answer;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"answered, then closed: the answer counts", {okLine, true}, std::nullopt},
        {"closed before any answer", {"", true}, "the power helper closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(socketPath);
        FakePowerHelper helper(socketPath);
        helper.respond = [&](const std::string&) { return c.answer; };
        // Left at 1 from the previous case, the counter would satisfy the wait below before this
        // case's connection had ended.
        lost = 0;
        const auto outcome = start(true);
        // Completion and loss are separate callbacks, so the wait covers both and assumes no order
        // between them.
        ASSERT_TRUE(testing::processEventsUntil([&] { return outcome->completions > 0 && lost > 0; }));
        if (c.failure) {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->error->connectionText(), *c.failure);
        } else {
            EXPECT_EQ(outcome->error, std::nullopt);
        }
        // Nothing that follows — the end of the connection, the bound — completes it again.
        timers->advance(PowerHelperClient::replyBound);
        drainPosted();
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_EQ(lost, 1);
        EXPECT_FALSE(client->hasConnection());
    }
}

TEST_F(PowerHelperClientTest, AnAnswerItCannotReadEndsTheConnection) {
    struct Case {
        const char* what;
        std::string answer;
        bool callSucceeds;
    };
    // The padded line is 14 + 4096 = 4110 characters before its newline. Trailing spaces are valid
    // JSON, so only its length can get it refused. The unended 4097 must be refused on size as
    // well, since no line end ever comes and the clock here stands still.
    const std::vector<Case> cases = {
        {"not JSON", "ok\n", false},
        {"JSON of another shape", "{\"error\":1}\n", false},
        {"a line over 4 KiB", "{\"error\":null}" + std::string(4096, ' ') + "\n", false},
        {"4 KiB and more without a line end", std::string(4097, ' '), false},
        {"an answer nobody asked for, after the real one", okLine + okLine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(socketPath);
        FakePowerHelper helper(socketPath);
        // No closing flag is given, so the fake leaves the connection open and its end has to come
        // from the client.
        helper.respond = [&](const std::string&) { return FakePowerHelper::Answer{c.answer}; };
        lost = 0;
        const auto outcome = start(true);
        ASSERT_TRUE(testing::processEventsUntil([&] { return outcome->completions > 0 && lost > 0; }));
        if (c.callSucceeds) {
            EXPECT_EQ(outcome->error, std::nullopt);
        } else {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->error->errorDescription(),
                      "Could not connect to Morvane's power helper: invalid answer");
        }
        EXPECT_FALSE(client->hasConnection());
        // Closing is what gives the daemon's lease back.
        EXPECT_TRUE(testing::processEventsUntil([&] { return helper.allRequestingClosed(); }));
        EXPECT_EQ(helper.leasesHeld(), 0);
        drainPosted();
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_EQ(lost, 1);
    }
}

TEST_F(PowerHelperClientTest, ADaemonThatDoesNotAnswerIsGivenUpAfterTenSeconds) {
    FakePowerHelper helper(socketPath);
    // An empty answer sends nothing and keeps the connection open, so only the time bound can end
    // the call.
    helper.respond = [](const std::string&) { return FakePowerHelper::Answer{}; };
    const auto outcome = start(true);
    // The clock moves only once the request has arrived, so the silence being timed is that of a
    // daemon which was really asked.
    ASSERT_TRUE(testing::processEventsUntil([&] { return helper.requests().size() == 1; }));
    // With a bound of 10 seconds this stops at 9,999 ms, where the call must still be waiting; the
    // 1 ms added below reaches the bound exactly.
    timers->advance(PowerHelperClient::replyBound - 1ms);
    drainPosted();
    EXPECT_EQ(outcome->completions, 0);
    EXPECT_TRUE(client->hasConnection());

    timers->advance(1ms);
    ASSERT_TRUE(testing::processEventsUntil([&] { return outcome->completions > 0 && lost > 0; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->errorDescription(),
              "Could not connect to Morvane's power helper: no answer within 10 seconds");
    EXPECT_TRUE(testing::processEventsUntil([&] { return helper.allRequestingClosed(); }));

    // A late answer finds the connection gone; the next call starts a new one.
    helper.respond = nullptr;
    EXPECT_EQ(call(true), std::nullopt);
    EXPECT_EQ(helper.requestingConnections(), 2);
    // The first call's outcome is looked at again after the second call, to show that the new
    // connection's answer did not complete it a second time.
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_EQ(lost, 1);
}

TEST_F(PowerHelperClientTest, AnAnswerInTimeStopsTheBound) {
    FakePowerHelper helper(socketPath);
    ASSERT_EQ(call(true), std::nullopt);
    EXPECT_EQ(timers->pending(), 0u);
    // A bound left running would fire within these 20 seconds and drop an idle connection, and the
    // lease with it.
    timers->advance(PowerHelperClient::replyBound * 2);
    drainPosted();
    EXPECT_TRUE(client->hasConnection());
    EXPECT_EQ(helper.leasesHeld(), 1);
    EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace morvane
