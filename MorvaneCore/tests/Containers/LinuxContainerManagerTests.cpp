/*
 * Exercises LinuxContainerManager against a fake engine and a hand-moved clock, so that idle
 * timeouts, polls and pauses of many minutes run at once and in a fixed order. A Rig owns the io
 * context, clock, settings, engine and manager. A test starts a manager coroutine on that context,
 * drains it until nothing is ready, moves the clock, and then reads the engine's call log and the
 * clock's sleeper count. Time passes just when a test advances it, and a sleep counts from the
 * moment it begins, so the order of starting, draining and advancing decides the outcome. Logical
 * names go into the manager; the engine log mostly shows the physical names it maps them to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/ManualClock.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

using Manager = LinuxContainerManager;
// The manual clock moves in whole nanoseconds, so tests write durations as a multiple of this.
constexpr std::uint64_t secondNs = 1'000'000'000;

// An engine that runs nothing: it records what it was asked, in order, and answers as told. A
// stop can be held at a gate so that a test sees what waits for it.
class FakeEngine final : public ContainerEngine {
public:
    // Not written to the call log, like the other plain queries below; tests that compare the
    // whole log rely on that.
    asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override { co_return imageStatus; }
    asio::awaitable<void> adjustBalloons(std::int64_t) override { co_return; }

    // The call and its spec are recorded before the failure is thrown, so a failed start still
    // shows in the log, but the name joins the running set on success alone.
    asio::awaitable<Started> ensureRunning(ContainerSpec spec) override {
        calls.push_back("start " + spec.name());
        specs.push_back(spec);
        // Thrown inside the coroutine, so the error reaches whoever awaits the start and not the
        // code that made the call.
        if (startFailure) throw *startFailure;
        running.insert(spec.name());
        co_return Started{spec.name(), "10.0.2.2"};
    }
    // Works on running containers only, as the manager's callers expect, and records the memory
    // limit first, so even a refused exec leaves its limit behind. The null handle is enough
    // because the tests look at the log and the limits, not at a process.
    asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string name, std::string, std::map<std::string, std::string>, std::vector<std::string>,
         std::optional<std::int64_t>, std::optional<std::int64_t>,
         std::optional<std::uint64_t> memoryLimitBytes) override {
        calls.push_back("exec " + name);
        execLimits.push_back(memoryLimitBytes);
        if (!running.contains(name)) throw ContainerError::notRunning(name);
        co_return nullptr;
    }
    // Writes one entry on entering and another on leaving, so a test can tell a stop under way
    // from a finished one. The name stays in the running set until the gate opens, and a query
    // made meanwhile still sees a running container.
    asio::awaitable<void> stop(std::string name) override {
        calls.push_back("stop " + name);
        if (stopGate) {
            // The local copy keeps the event alive while this coroutine is suspended on it, even
            // if a test resets or replaces stopGate in the meantime.
            const std::shared_ptr<OneShotEvent> gate = stopGate;
            co_await gate->wait();
        }
        calls.push_back("stopped " + name);
        running.erase(name);
    }
    // Leaves the running set as it is and reports success for unknown names too, so the log alone
    // tells which containers the manager chose to restart.
    asio::awaitable<bool> restart(std::string name) override {
        calls.push_back("restart " + name);
        co_return true;
    }
    // The container stops running even when removeSucceeds is false; that flag only changes the
    // answer, which stands for a disk that could not be deleted. The disks set is left to the
    // test.
    asio::awaitable<bool> remove(std::string name) override {
        calls.push_back("remove " + name);
        running.erase(name);
        co_return removeSucceeds;
    }
    asio::awaitable<bool> isRunning(std::string name) override { co_return running.contains(name); }
    // Keeps each set whole, an empty one included, so a test can tell a call with nothing to keep
    // from no call at all.
    asio::awaitable<void> reconcileDisk(std::set<std::string> keepNames) override {
        keepSets.push_back(std::move(keepNames));
        co_return;
    }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string name) override {
        calls.push_back("diagnose " + name);
        co_return ContainerKillDiagnosis{.containerRunning = true, .oomKills = 3};
    }
    // A container exists while it runs or while a test has listed its disk. The disks set is not
    // filled by a start, so erasing a name from the running set alone makes the container vanish.
    asio::awaitable<bool> containerExists(std::string name) override {
        co_return running.contains(name) || disks.contains(name);
    }
    // The question is logged even if there is no sample, which lets a test count the names asked
    // in vain.
    asio::awaitable<std::optional<ContainerResourceSample>> sampleResourceUsage(std::string name) override {
        calls.push_back("sample " + name);
        const auto found = samples.find(name);
        if (found == samples.end()) co_return std::nullopt;
        co_return found->second;
    }
    // Answers from `probes` in turn, then responsive.
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string name) override {
        calls.push_back("probe " + name);
        if (probes.empty()) co_return ControlPlaneResponsive{};
        // Copied out before the erase, which destroys the element.
        const ControlPlaneProbe answer = probes.front();
        probes.erase(probes.begin());
        co_return answer;
    }
    // Answers by the program run, in turn; no answer is a container that went away.
    asio::awaitable<std::optional<Captured>> runCapturing(std::string name, std::vector<std::string> argv,
                                                          std::map<std::string, std::string> env,
                                                          std::int64_t uid, std::int64_t gid) override {
        // Reads the program name before argv is moved on the next line; argv must hold at least
        // one element.
        calls.push_back("capture " + name + " " + argv.front());
        captured.push_back({std::move(argv), std::move(env), uid, gid});
        // argv has been moved from by now, so the key is read back from the recorded call. The
        // lookup adds an empty queue for a program no test prepared, and that gives the same
        // answer as a container that went away.
        auto& queue = captures[captured.back().argv.front()];
        if (queue.empty()) co_return std::nullopt;
        const std::optional<Captured> answer = queue.front();
        queue.erase(queue.begin());
        co_return answer;
    }
    asio::awaitable<void> removeDefaultRootfs() override {
        calls.push_back("removeDefaultRootfs");
        co_return;
    }
    asio::awaitable<std::optional<ContainerDownloadProgress>> currentDownloadProgress() override {
        co_return download;
    }
    asio::awaitable<void> reclaimMemoryNow() override {
        calls.push_back("reclaim");
        co_return;
    }
    // The ids start at -1 so that a recorded 0 can only come from a call that asked for root. The
    // field order matters, because runCapturing fills this by position.
    struct CaptureCall {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::int64_t uid = -1;
        std::int64_t gid = -1;
    };

    // One entry per logged call, in the order the engine was entered; a held stop adds its second
    // entry only when it ends. Tests compare positions in it, so a new entry anywhere can break
    // them.
    std::vector<std::string> calls;
    std::vector<ContainerSpec> specs;
    // One element per exec, where an empty optional means that no limit was asked for.
    std::vector<std::optional<std::uint64_t>> execLimits;
    std::vector<std::set<std::string>> keepSets;
    // Holds the names the engine was given, which for the per-family shared containers are the
    // physical ones.
    std::set<std::string> running;
    // While this is set, every start throws it; a test has to reset it before a start can succeed
    // again.
    std::optional<ContainerError> startFailure;
    bool removeSucceeds = true;
    std::shared_ptr<OneShotEvent> stopGate;
    std::set<std::string> disks;
    std::map<std::string, ContainerResourceSample> samples;
    std::vector<ControlPlaneProbe> probes;
    // Queues of answers keyed by the first word of the command, such as npm or sh. An empty
    // optional inside a queue plays a container that disappeared during the command.
    std::map<std::string, std::vector<std::optional<Captured>>> captures;
    std::vector<CaptureCall> captured;
    std::optional<ContainerDownloadProgress> download;
    ImageUpdateStatus imageStatus = ImageUpdateStatus::unknown("not asked");
};

// An operation started on the test's context, whose outcome the test reads once it has drained.
template <class T> struct ManagerOutcome {
    // Set only if the operation ended without an exception, so done together with an empty value
    // means that error is set.
    std::optional<T> value;
    std::exception_ptr error;
    // Becomes true on either ending; while it is false the operation is still suspended, waiting
    // for the clock or a gate.
    bool done = false;
};
// Takes the place of a result for operations that return void, since std::optional cannot hold
// void.
struct Nothing {};

// Everything but the name and the idle timeout is constant, so two specs built here for one name
// and timeout compare equal, and a test can check that a rename changed nothing else. The timeout
// is in seconds.
ContainerSpec managedContainer(std::string name, double idleTimeout = 60) {
    return ContainerSpec(std::move(name), "morvane/linux-base:1", {{"/host/repo", "/work", false}}, "/work",
                         {{"HOME", "/home/agent"}}, idleTimeout, "/staging", "/home/agent", true, 2, 4, 501,
                         501, "/run/user/0/morvane/x/control.sock", std::nullopt);
}

// The member order is part of the design: the clock is built from the io context's executor, and
// the manager comes last, so it is destroyed before the engine, settings and clock it was given.
// The manager's callback holds this object's address, so a Rig must stay where it was built.
class Rig {
public:
    // Runs after the member initialisers, so the clock and engine that make() passes on already
    // exist.
    Rig() { make(); }

    void make() {
        // The lambda is a plain function that forwards to a static coroutine. Were it a coroutine
        // itself, its body would reach the captured pointer through the lambda object, which might
        // be gone by the time it resumes; as a parameter the pointer is kept in the coroutine's
        // own frame.
        manager = Manager::create(
            io.get_executor(), engine, settings,
            [this](std::string name) -> asio::awaitable<void> { return noteRemoved(this, std::move(name)); },
            clock);
    }
    // Appends the name the manager reports, so the vector shows the order of the callbacks and any
    // repeats.
    static asio::awaitable<void> noteRemoved(Rig* rig, std::string name) {
        rig->removedCallbacks.push_back(std::move(name));
        co_return;
    }

    void drain() {
        // A poll that runs out of work leaves the context stopped, and a stopped context runs
        // nothing, so without the restart each later drain would do no work.
        io.restart();
        // Runs handlers until none is ready and does not block, so an operation that waits for the
        // clock stays suspended and control returns to the test.
        io.poll();
    }
    // Moves the clock in one jump and then lets the woken coroutines run. A sleep they begin now
    // counts from the new time: after a jump of 10 s, a loop that polls in short sleeps has made
    // one step, not many.
    void advance(std::uint64_t nanos) {
        clock->advance(nanos);
        drain();
    }
    // Second by second, so that sleeps begun on the way end too.
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i)
            advance(secondNs);
    }

    // Starts the operation and runs it up to its first wait that needs time or a gate, so the
    // caller can inspect the outcome at once. The completion handler shares ownership of the
    // outcome, which therefore outlives a caller that drops its pointer.
    template <class T> std::shared_ptr<ManagerOutcome<T>> start(asio::awaitable<T> operation) {
        auto outcome = std::make_shared<ManagerOutcome<T>>();
        asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error, T value) {
            outcome->error = error;
            // After an exception the handler still receives a T, a default-made one, which must
            // not pass for a result.
            if (!error) outcome->value = std::move(value);
            outcome->done = true;
        });
        drain();
        return outcome;
    }
    // A separate overload because the completion handler of a void coroutine receives the
    // exception alone.
    std::shared_ptr<ManagerOutcome<Nothing>> start(asio::awaitable<void> operation) {
        auto outcome = std::make_shared<ManagerOutcome<Nothing>>();
        asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error) {
            outcome->error = error;
            if (!error) outcome->value = Nothing{};
            outcome->done = true;
        });
        drain();
        return outcome;
    }
    // Runs the operation to its end, which must need no time to pass.
    template <class T> T run(asio::awaitable<T> operation) {
        auto outcome = start(std::move(operation));
        EXPECT_TRUE(outcome->done);
        // Passes the operation's error to the test as an ordinary exception, so an unexpected one
        // fails the test and an expected one can be caught with try and catch.
        if (outcome->error) std::rethrow_exception(outcome->error);
        return *outcome->value;
    }
    void run(asio::awaitable<void> operation) {
        auto outcome = start(std::move(operation));
        EXPECT_TRUE(outcome->done);
        if (outcome->error) std::rethrow_exception(outcome->error);
    }

    // Counts one user for each call, so two calls need two calls of done before the idle timer is
    // armed. Returns the name the manager reports, which is the logical one.
    std::string up(const std::string& name, double idleTimeout = 60) {
        return run(manager->ensureRunning(managedContainer(name, idleTimeout)));
    }
    void done(const std::string& name) { run(manager->finished(name)); }
    // Matches whole entries, so counting "stop x" does not pick up "stopped x".
    std::size_t count(const std::string& call) const {
        return std::size_t(std::count(engine->calls.begin(), engine->calls.end(), call));
    }

    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io.get_executor());
    InMemorySettingsStore settings;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::vector<std::string> removedCallbacks;
    std::shared_ptr<Manager> manager;
};

// The expected names below use only the part before the first dash, in lower case: C0FFEE42
// becomes c0ffee42.
const SessionID fixedSession{"C0FFEE42-9A7B-4D1E-8F00-123456789ABC"};
const std::string sessionContainer = "morvane-c0ffee42-canary";
const std::string generic(Manager::sharedControlContainerName);
const std::string codex(Manager::codexControlContainerName);
const std::string claude(Manager::claudeControlContainerName);

// ---------------------------------------------------------------------------------------------
// Naming

TEST(LinuxContainerManagerNaming, NamesFollowTheChannelAndTheSession) {
    EXPECT_EQ(Manager::containerName(fixedSession), sessionContainer); // short form, lower case
    // An id shorter than the short form is used whole, without padding.
    EXPECT_EQ(Manager::containerName(SessionID{"ab"}), "morvane-ab-canary");
    EXPECT_EQ(Manager::physicalControlName("noodle"), "morvane-control-noodle-canary");
    EXPECT_TRUE(Manager::ownsContainer(sessionContainer));
    // Same prefix and session but another channel at the end, so it belongs to someone else and
    // must not be claimed.
    EXPECT_FALSE(Manager::ownsContainer("morvane-c0ffee42-beta"));
    EXPECT_FALSE(Manager::ownsContainer("canary"));

    // The temporary Rig lives until the end of this full expression, long enough for the call on
    // its manager. Nothing has started, so these are the logical names.
    const std::vector<std::string> shared = Rig{}.manager->allSharedControlContainerNames();
    EXPECT_EQ(shared,
              (std::vector<std::string>{"morvane-control-canary", "morvane-control-claude-canary",
                                        "morvane-control-codex-canary", "morvane-control-xai-canary",
                                        "morvane-control-opencode-canary", "morvane-control-openclaw-canary",
                                        "morvane-control-hermes-canary", "morvane-control-cursor-canary"}));
    for (const std::string& name : shared)
        EXPECT_TRUE(Manager::ownsContainer(name)) << name;
    EXPECT_FALSE(Manager::isRandomizedControlName(generic));
}

// Checks the mapping both ways: with splitting off each backend lands in the generic container,
// with splitting on each lands in its family's own, and the label is found again from that name.
TEST(LinuxContainerManagerNaming, SharedContainerPerBackend) {
    const struct {
        BackendID backend;
        std::string split;
        std::string label;
    } cases[] = {
        {BackendID::claudeCode, "morvane-control-claude-canary", "Claude"},
        {BackendID::codex, "morvane-control-codex-canary", "Codex"},
        {BackendID::codexExec, "morvane-control-codex-canary", "Codex"}, // shares codex's container
        {BackendID::grok, "morvane-control-xai-canary", "xAI"},
        {BackendID::opencode, "morvane-control-opencode-canary", "OpenCode"},
        {BackendID::hermes, "morvane-control-hermes-canary", "Hermes"},
        {BackendID::cursorAgent, "morvane-control-cursor-canary", "Cursor"},
        {BackendID::openclaw, "morvane-control-openclaw-canary", "OpenClaw"},
        {BackendID::acp, "morvane-control-canary", "Shared"}, // the generic one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Manager::sharedContainerName(c.backend, false), "morvane-control-canary");
        EXPECT_EQ(Manager::sharedContainerName(c.backend, true), c.split);
        EXPECT_EQ(Manager::controlTypeLabel(c.split), c.label);
        // Names that get a random word are exactly the per-family ones; the generic name, which
        // acp falls back to, is used as it stands.
        EXPECT_EQ(Manager::isRandomizedControlName(c.split), c.backend != BackendID::acp);
    }
    // A name outside the shared families takes the generic label too, so the label alone does not
    // prove that a container is a shared one.
    EXPECT_EQ(Manager::controlTypeLabel(sessionContainer), "Shared");
}

TEST(LinuxContainerManagerNaming, WordsAreTheFixedListAndDrawsComeFromIt) {
    const std::set<std::string_view> distinct(Manager::funWords.begin(), Manager::funWords.end());
    // Comparing the size of a set catches a repeated word as well as a missing one, because a
    // duplicate would collapse.
    EXPECT_EQ(distinct.size(), 118u);
    EXPECT_EQ(Manager::funWords.front(), "wobble");
    EXPECT_EQ(Manager::funWords[98], "quokkas"); // next to "quokka", not a duplicate of it
    EXPECT_EQ(Manager::funWords.back(), "noggin");
    std::set<std::string> drawn;
    // If the draws are even, 300 of them from 118 words give about 109 different ones, so the
    // bound of 50 below leaves chance plenty of room.
    for (int i = 0; i < 300; ++i) {
        const std::string word = Manager::randomFunWord();
        EXPECT_TRUE(distinct.contains(word)) << word;
        drawn.insert(word);
    }
    EXPECT_GT(drawn.size(), 50u); // not one fixed word
}

// ---------------------------------------------------------------------------------------------
// Users and the idle policy

TEST(LinuxContainerManagerIdle, StopsOnlyOnceEveryUserFinishedAndTheTimeoutPassed) {
    Rig rig;
    EXPECT_EQ(rig.up(generic, 60), generic);
    EXPECT_EQ(rig.up(generic, 60), generic);
    rig.done(generic);
    rig.advance(3600 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 0u) << "one user is left";

    rig.done(generic);
    rig.advance(59 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 0u);
    // 59 s plus 1 s is exactly the timeout, so the stop must come on the deadline and not one tick
    // later.
    rig.advance(1 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 1u);

    // The disk and the name stay: the next start brings back the same container.
    rig.up(generic, 60);
    EXPECT_EQ(rig.engine->calls.back(), "start " + generic);
}

TEST(LinuxContainerManagerIdle, AStartInsideTheTimeoutCancelsTheTimer) {
    Rig rig;
    rig.up(generic, 60);
    rig.up(generic, 60);
    rig.done(generic);
    rig.done(generic);
    rig.advance(30 * secondNs);
    rig.up(generic, 60);
    // No sleeper is left, so the timer was really cancelled and does not merely wake up later to
    // find a user.
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    rig.advance(3600 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 0u);
}

TEST(LinuxContainerManagerIdle, AFailedStartGivesItsUseBackAndArmsTheTimer) {
    Rig rig;
    rig.engine->startFailure = ContainerError::startFailed("runc: exit status 1");
    // Goes through start() and not up(), because up() would rethrow the error before the outcome
    // could be examined.
    auto failed = rig.start(rig.manager->ensureRunningWithGateway(managedContainer(generic, 60)));
    ASSERT_TRUE(failed->done);
    ASSERT_TRUE(failed->error);
    try {
        std::rethrow_exception(failed->error);
    } catch (const ContainerError& error) {
        EXPECT_EQ(error, ContainerError::startFailed("runc: exit status 1")); // unchanged
    }
    // A container left half started is stopped after the timeout.
    EXPECT_EQ(rig.clock->sleeperCount(), 1u);
    // The failed start took the count from 0 to 1 and back to 0, which arms the timer with the 60
    // s of the spec that failed.
    rig.advance(60 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 1u);

    // With a user already counted, the failure leaves that count as it was: no timer, and the
    // user's own finish is what stops the container.
    rig.engine->startFailure.reset();
    rig.up(generic, 60);
    rig.engine->startFailure = ContainerError::startFailed("runc: exit status 1");
    // Here the count goes from 1 to 2 and back to 1, so nothing may be armed until the first user
    // finishes.
    EXPECT_TRUE(rig.start(rig.manager->ensureRunningWithGateway(managedContainer(generic, 60)))->error);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    rig.done(generic);
    rig.advance(60 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 2u);
}

TEST(LinuxContainerManagerIdle, FinishedForANameNeverStartedStopsAfterTheDefaultTimeout) {
    Rig rig;
    rig.manager->finishBookkeeping("morvane-stranger-canary"); // the backends' synchronous form
    // The call above is made outside any coroutine. Draining runs whatever it queued before the
    // clock moves; a sleep begun after the move would end later than expected.
    rig.drain();
    // No start ever gave this name a timeout, so the default of 900 s applies: nothing at 899 s,
    // the stop one second later.
    rig.advance(899 * secondNs);
    EXPECT_TRUE(rig.engine->calls.empty());
    rig.advance(1 * secondNs);
    EXPECT_EQ(rig.engine->calls,
              (std::vector<std::string>{"stop morvane-stranger-canary", "stopped morvane-stranger-canary"}));
    // The count stayed at 0 rather than going negative: one start and one finish stop it again.
    rig.up("morvane-stranger-canary", 5);
    rig.done("morvane-stranger-canary");
    rig.advance(5 * secondNs);
    EXPECT_EQ(rig.count("stop morvane-stranger-canary"), 2u);
}

// Values that are not finite fall back to the default of 900 s, zero and negative ones stop the
// container without any time passing, and fractions keep their precision: 0.25 s is 250,000,000
// ns.
TEST(LinuxContainerManagerIdle, TimeoutsOutsideTheDataModel) {
    const struct {
        double timeout;
        std::uint64_t stopsAfter;
    } cases[] = {
        {std::nan(""), 900 * secondNs},
        {std::numeric_limits<double>::infinity(), 900 * secondNs},
        {-std::numeric_limits<double>::infinity(), 900 * secondNs},
        {-5, 0},
        {0, 0},
        {0.25, secondNs / 4},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.up(sessionContainer, c.timeout);
        rig.done(sessionContainer);
        // stopsAfter is unsigned, so subtracting 1 from 0 would wrap to a huge advance. For these
        // cases the stop must already have happened during the finish.
        if (c.stopsAfter > 0) {
            rig.advance(c.stopsAfter - 1);
            EXPECT_EQ(rig.count("stop " + sessionContainer), 0u) << c.timeout;
            rig.advance(1);
        }
        EXPECT_EQ(rig.count("stop " + sessionContainer), 1u) << c.timeout;
    }
    // A huge timeout saturates rather than wrapping round to a short one.
    Rig rig;
    // 1e300 s is far beyond what 64 bits of nanoseconds can hold, about 1.8e19, and multiplying by
    // 1e9 overflows even a double. The timer must stay pending, not fire early or be dropped.
    rig.up(sessionContainer, 1e300);
    rig.done(sessionContainer);
    rig.advance(1'000'000 * secondNs);
    EXPECT_EQ(rig.count("stop " + sessionContainer), 0u);
    EXPECT_EQ(rig.clock->sleeperCount(), 1u);
}

TEST(LinuxContainerManagerIdle, TimersHoldTheManagerWeakly) {
    Rig rig;
    rig.up(generic, 60);
    rig.done(generic);
    std::weak_ptr<Manager> weak = rig.manager;
    rig.manager.reset();
    // Expires although a timer is still asleep, which shows that the sleeping coroutine holds no
    // strong reference. Waking afterwards, it finds no manager and must do nothing.
    EXPECT_TRUE(weak.expired());
    rig.advance(60 * secondNs);
    EXPECT_EQ(rig.count("stop " + generic), 0u);
}

TEST(LinuxContainerManagerIdle, BackgroundWaitsPinTheChatsContainer) {
    Rig rig;
    rig.up(sessionContainer, 60);
    rig.run(rig.manager->holdForBackgroundWait(fixedSession));
    rig.done(sessionContainer);
    // The last user has left, but the hold counts against arming the timer just as a user would.
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    rig.advance(7200 * secondNs);
    EXPECT_EQ(rig.count("stop " + sessionContainer), 0u);

    // With no user left, it is the release that arms the timer, and the 60 s start here; the two
    // hours spent held do not count.
    rig.run(rig.manager->releaseBackgroundWait(fixedSession));
    rig.advance(60 * secondNs);
    EXPECT_EQ(rig.count("stop " + sessionContainer), 1u);

    // Released while still in use: the last finish arms the timer, not the release.
    rig.up(sessionContainer, 60);
    rig.run(rig.manager->holdForBackgroundWait(fixedSession));
    rig.run(rig.manager->releaseBackgroundWait(fixedSession));
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    rig.done(sessionContainer);
    EXPECT_EQ(rig.clock->sleeperCount(), 1u);
}

// An unmatched release must not arm a timer, since that would send a stop for a container the
// manager was never asked to start.
TEST(LinuxContainerManagerIdle, ReleasingAChatNeverHeldDoesNothing) {
    Rig rig;
    rig.run(rig.manager->releaseBackgroundWait(fixedSession));
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    rig.advance(3600 * secondNs);
    EXPECT_TRUE(rig.engine->calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Stops and restarts of one container, one at a time

TEST(LinuxContainerManagerLifecycle, AStartWaitsForTheStopUnderWay) {
    Rig rig;
    rig.up(codex, 10);
    const std::string physical = rig.manager->physical(codex);
    rig.done(codex);
    // Put in place before the timeout fires; the engine looks at the gate once, as it enters the
    // stop.
    rig.engine->stopGate = std::make_shared<OneShotEvent>();
    rig.advance(10 * secondNs);
    // The last entry is "stop" and not "stopped", so the engine is suspended inside the stop and
    // the rest of the test runs in that window.
    ASSERT_EQ(rig.engine->calls.back(), "stop " + physical);

    auto start = rig.start(rig.manager->ensureRunningWithGateway(managedContainer(codex, 10)));
    EXPECT_FALSE(start->done);
    EXPECT_EQ(rig.engine->calls.back(), "stop " + physical);
    // Other names do not wait for it.
    EXPECT_EQ(rig.up(generic), generic);

    rig.engine->stopGate->set();
    rig.drain();
    ASSERT_TRUE(start->done);
    ASSERT_FALSE(start->error);
    EXPECT_EQ(start->value->name, codex); // callers never see the physical name
    EXPECT_EQ(start->value->hostGateway, "10.0.2.2");
    // Five calls have been logged by now, the first being codex's original start. The last four
    // show that the generic start passed the held stop while codex's start waited until after
    // "stopped".
    const std::vector<std::string> tail(rig.engine->calls.end() - 4, rig.engine->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stop " + physical, "start " + generic, "stopped " + physical,
                                              "start " + physical}));
    // The stop that was under way did not take the user the new start counted.
    rig.advance(3600 * secondNs);
    // The new start's user keeps the container up for the whole hour. Had the finishing stop
    // cleared the count, or left a timer behind, a second stop would show here.
    EXPECT_EQ(rig.count("stop " + physical), 1u);
}

TEST(LinuxContainerManagerLifecycle, RestartsOfSharedContainersQueueBehindAStop) {
    Rig rig;
    rig.up(generic, 10);
    rig.done(generic);
    rig.engine->stopGate = std::make_shared<OneShotEvent>();
    rig.advance(10 * secondNs);
    // The engine still counts it as running while the stop is held.
    auto restart = rig.start(rig.manager->restartShared());
    // The container has no users, so it qualifies for a restart; what holds the restart back is
    // the stop still running for the same name.
    EXPECT_FALSE(restart->done);
    EXPECT_EQ(rig.count("restart " + generic), 0u);
    rig.engine->stopGate->set();
    rig.drain();
    EXPECT_TRUE(restart->done);
    // Gives the position of the first matching entry, or the length of the log if there is none,
    // so a missing entry sorts after everything else.
    const auto at = [&](const std::string& call) {
        return std::find(rig.engine->calls.begin(), rig.engine->calls.end(), call) -
               rig.engine->calls.begin();
    };
    EXPECT_LT(at("stopped " + generic), at("restart " + generic));
    // Nothing was logged between the two, so the restarts of the other shared containers waited as
    // well: they are taken in turn, not side by side.
    EXPECT_EQ(at("stop " + generic) + 1, at("stopped " + generic));

    // Without a gate the next stop or restart runs straight through, which run() below depends on.
    rig.engine->stopGate.reset();
    rig.up(generic, 10);
    rig.done(generic);
    rig.run(rig.manager->restartShared());
    EXPECT_EQ(rig.count("restart " + generic), 2u);
}

// ---------------------------------------------------------------------------------------------
// Physical names

TEST(LinuxContainerManagerPhysical, PerFamilyNamesDrawAWordNotTakenAndKeepIt) {
    Rig rig;
    // Codex takes the first wobble, Claude is offered wobble twice more before noodle, and codex
    // takes zonk after its removal: 1 + 3 + 1 = 5 draws. Reading with at() makes a sixth draw
    // throw.
    std::vector<std::string> words = {"wobble", "wobble", "wobble", "noodle", "zonk"};
    int draws = 0;
    rig.manager->setWordSourceForTesting([&] { return words.at(draws++); });

    rig.up(codex);
    // The engine gets the same spec with only the name replaced; mounts, environment and user ids
    // must survive the rename.
    EXPECT_EQ(rig.engine->specs.back(), managedContainer(codex).renamed("morvane-control-wobble-canary"));
    EXPECT_EQ(rig.manager->physical(codex), "morvane-control-wobble-canary");

    // Stopping and starting again keeps the word.
    rig.run(rig.manager->stopAgentContainer(codex));
    rig.up(codex);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(rig.engine->calls.back(), "start morvane-control-wobble-canary");

    // Another family redraws past the words already recorded.
    rig.up(claude);
    EXPECT_EQ(rig.manager->physical(claude), "morvane-control-noodle-canary");
    EXPECT_EQ(draws, 4);

    // Removed, it draws anew; the generic and per-session names are their own.
    EXPECT_TRUE(rig.run(rig.manager->removeAgentContainer(codex)));
    EXPECT_EQ(rig.engine->calls.back(), "remove morvane-control-wobble-canary");
    // With the record gone, the logical name maps to itself until the next start draws a word.
    EXPECT_EQ(rig.manager->physical(codex), codex);
    rig.up(codex);
    EXPECT_EQ(rig.manager->physical(codex), "morvane-control-zonk-canary");
    rig.up(generic);
    rig.up(sessionContainer);
    EXPECT_EQ(rig.manager->physical(generic), generic);
    EXPECT_EQ(rig.manager->physical(sessionContainer), sessionContainer);
    EXPECT_EQ(draws, 5);
}

TEST(LinuxContainerManagerPhysical, RedrawsAreBounded) {
    Rig rig;
    int draws = 0;
    // A source with a single word would keep an unlimited search for a free one going for ever.
    rig.manager->setWordSourceForTesting([&] {
        ++draws;
        return std::string("kazoo");
    });
    rig.up(codex);
    // Clears the one draw codex needed, so the total below belongs to Claude alone.
    draws = 0;
    rig.up(claude);
    EXPECT_EQ(draws, 51); // the first draw and 50 more, then the taken word anyway
    EXPECT_EQ(rig.manager->physical(claude), "morvane-control-kazoo-canary");
}

// ---------------------------------------------------------------------------------------------
// Exec

TEST(LinuxContainerManagerExec, PerSessionMemoryLimitAppliesToSharedContainersOnly) {
    const std::optional<std::uint64_t> none;
    // A setting of 3 gives 3 x 2^30 = 3,221,225,472 bytes. At 2^33 GiB the product is 2^63, one
    // more than the largest signed 64-bit value, and no limit is set; one GiB less still fits and
    // is applied. Zero, negative and absent values all mean no limit.
    const struct {
        std::optional<SettingsStore::Value> setting;
        std::string container;
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {std::int64_t(3), generic, 3'221'225'472ULL},
        {std::int64_t(3), codex, 3'221'225'472ULL},
        {std::int64_t(3), sessionContainer, none},
        {std::nullopt, generic, none},
        {std::int64_t(0), generic, none},
        {std::int64_t(-2), generic, none},
        {std::int64_t(1) << 33, generic, none}, // the byte count would not fit
        {(std::int64_t(1) << 33) - 1, generic, ((std::uint64_t(1) << 33) - 1) << 30},
    };
    for (const auto& c : cases) {
        Rig rig;
        // An empty optional leaves the key unset. The manager already exists at this point, so the
        // test also shows that the setting is picked up after creation.
        if (c.setting) rig.settings.set(ContainerServiceSettings::controlPerSessionMemoryGiBKey, *c.setting);
        rig.up(c.container);
        rig.run(rig.manager->exec(c.container, "/work", {}, {"/bin/true"}, 501, 501));
        ASSERT_EQ(rig.engine->execLimits.size(), 1u);
        EXPECT_EQ(rig.engine->execLimits.front(), c.limit) << c.container;
        // The limit was looked up for the logical name, while the exec itself goes to the physical
        // one.
        EXPECT_EQ(rig.engine->calls.back(), "exec " + rig.manager->physical(c.container));
    }
}

TEST(LinuxContainerManagerExec, ExecIsNoUseAndNeedsARunningContainer) {
    Rig rig;
    try {
        rig.run(rig.manager->exec(sessionContainer, "/work", {}, {"/bin/true"}, std::nullopt, std::nullopt));
        // Records a failure without throwing, so the handler below cannot mistake it for the
        // expected error.
        ADD_FAILURE() << "no container runs";
    } catch (const ContainerError& error) {
        EXPECT_EQ(error, ContainerError::notRunning(sessionContainer));
    }
    rig.up(sessionContainer, 10);
    rig.done(sessionContainer);
    // The exec neither counts a user nor cancels the armed timer, so the container still stops 10
    // s after the finish and no matching finish is needed for the exec.
    rig.run(rig.manager->exec(sessionContainer, "/work", {}, {"/bin/true"}, std::nullopt, std::nullopt));
    rig.advance(10 * secondNs);
    EXPECT_EQ(rig.count("stop " + sessionContainer), 1u);
    EXPECT_FALSE(rig.run(rig.manager->isRunning(sessionContainer)));
}

// ---------------------------------------------------------------------------------------------
// Teardown and reconciliation

TEST(LinuxContainerManagerTeardown, WaitingIsBoundedAndRemovesAnyway) {
    Rig rig;
    rig.up(sessionContainer);
    auto teardown = rig.start(rig.manager->teardown(fixedSession, true));
    // Advances one poll at a time because each sleep begins only when the previous one has ended;
    // one long jump would complete a single poll. One poll short of the limit, the teardown must
    // still be waiting for the user.
    for (int polls = 0; polls < Manager::teardownMaxPolls - 1; ++polls)
        rig.advance(Manager::teardownPollNanos);
    EXPECT_FALSE(teardown->done) << "599.8 s";
    EXPECT_EQ(rig.count("remove " + sessionContainer), 0u);
    rig.advance(Manager::teardownPollNanos);
    ASSERT_TRUE(teardown->done);
    // An empty result means that the removal succeeded and no disk was left.
    EXPECT_EQ(*teardown->value, std::nullopt);
    EXPECT_EQ(rig.count("remove " + sessionContainer), 1u);
    // Nothing of the chat is left behind: its use, pin and timer went with it.
    rig.done(sessionContainer);
    // The single sleeper is the default timer that a finish arms for an unknown name. A surviving
    // use count would have prevented it, and an older timer would have made two.
    EXPECT_EQ(rig.clock->sleeperCount(), 1u);
}

TEST(LinuxContainerManagerTeardown, WaitEndsWhenTheLastUserFinishes) {
    Rig rig;
    rig.up(sessionContainer);
    auto teardown = rig.start(rig.manager->teardown(fixedSession, true));
    // One jump ends one poll; the next sleep begins at 10 s, which is why the finish is noticed a
    // poll later and not immediately.
    rig.advance(10 * secondNs);
    EXPECT_FALSE(teardown->done);
    rig.done(sessionContainer);
    rig.advance(Manager::teardownPollNanos);
    EXPECT_TRUE(teardown->done);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "the idle timer armed by the finish was cancelled";
}

TEST(LinuxContainerManagerTeardown, WithoutWaitingRemovesAtOnceAndNamesASurvivingDisk) {
    Rig rig;
    rig.up(sessionContainer);
    rig.run(rig.manager->holdForBackgroundWait(fixedSession));
    rig.engine->removeSucceeds = false;
    // Neither the user nor the hold delays this call. Because the engine reports that the removal
    // failed, the teardown returns the container's name so that the caller knows which disk
    // remains.
    EXPECT_EQ(rig.run(rig.manager->teardown(fixedSession, false)), sessionContainer);
    EXPECT_EQ(rig.engine->calls.back(), "remove " + sessionContainer);
    // The pin went too: a new start and finish arm the timer again.
    rig.up(sessionContainer, 5);
    rig.done(sessionContainer);
    rig.advance(5 * secondNs);
    EXPECT_EQ(rig.count("stop " + sessionContainer), 1u);
}

TEST(LinuxContainerManagerTeardown, SharedTeardownSparesContainersInUse) {
    Rig rig;
    rig.manager->setWordSourceForTesting([] { return std::string("gizmo"); });
    rig.up(codex);
    rig.up(generic);
    rig.done(codex);
    rig.run(rig.manager->teardownShared());

    std::vector<std::string> expected;
    // The callbacks carry logical names in the shared order, even though the engine removes codex
    // under its drawn name.
    for (const std::string_view name : Manager::sharedControlContainerNames)
        if (name != generic) expected.emplace_back(name);
    EXPECT_EQ(rig.removedCallbacks, expected); // once each, absent containers included
    EXPECT_EQ(rig.count("remove " + generic), 0u);
    EXPECT_EQ(rig.count("remove morvane-control-gizmo-canary"), 1u);
    EXPECT_EQ(rig.manager->physical(codex), codex);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "codex's idle timer went with it";

    // With generic idle too, all eight names are reported, including those already removed a
    // moment ago.
    rig.removedCallbacks.clear();
    rig.done(generic);
    rig.run(rig.manager->recreateShared());
    EXPECT_EQ(rig.removedCallbacks.size(), 8u);
    EXPECT_EQ(rig.count("remove " + generic), 1u);
}

TEST(LinuxContainerManagerTeardown, ReconcileKeepsOnlyTheListedChats) {
    Rig rig;
    rig.up(generic);
    rig.run(rig.manager->reconcile({fixedSession, SessionID{"DEADBEEF-0000"}}));
    rig.run(rig.manager->reconcile({}));
    ASSERT_EQ(rig.engine->keepSets.size(), 2u);
    // Session ids are turned into container names before the engine sees them, and the running
    // generic container is not added to the set.
    EXPECT_EQ(rig.engine->keepSets[0], (std::set<std::string>{sessionContainer, "morvane-deadbeef-canary"}));
    EXPECT_TRUE(rig.engine->keepSets[1].empty()); // shared names are not kept either
}

TEST(LinuxContainerManagerTeardown, DiagnosisPassesThroughUnderThePhysicalName) {
    Rig rig;
    rig.manager->setWordSourceForTesting([] { return std::string("lemur"); });
    rig.up(codex);
    // The name passed in is already physical; the manager must hand it on unchanged and not map it
    // a second time.
    const ContainerKillDiagnosis diagnosis = rig.run(rig.manager->diagnoseKill(rig.manager->physical(codex)));
    EXPECT_EQ(diagnosis.oomKills, 3);
    EXPECT_EQ(rig.engine->calls.back(), "diagnose morvane-control-lemur-canary");
}

// ---------------------------------------------------------------------------------------------
// The control panel's state

TEST(LinuxContainerManagerControl, NothingEverCreatedReportsNothing) {
    Rig rig;
    EXPECT_EQ(rig.run(rig.manager->controlContainerStatus()), (ControlContainerStatus{false, false}));
    EXPECT_TRUE(rig.run(rig.manager->controlContainers()).empty());
    EXPECT_EQ(rig.run(rig.manager->controlContainerUsage()), std::nullopt);
    EXPECT_EQ(rig.count("sample " + generic), 1u); // every shared name asked, in vain
    // The update looks for running containers only and starts none, so with nothing up there is
    // nothing to report.
    EXPECT_TRUE(rig.run(rig.manager->updateAgentCLIs()).empty());
    EXPECT_EQ(rig.run(rig.manager->controlDownloadProgress()), std::nullopt);
}

TEST(LinuxContainerManagerControl, EntriesStatusAndUsageGoByPhysicalNamesInTheSharedOrder) {
    Rig rig;
    rig.manager->setWordSourceForTesting([] { return std::string("gizmo"); });
    const std::string gizmo = "morvane-control-gizmo-canary";
    rig.up(codex);
    // Only containers the engine knows are listed, each with its family label, its physical name
    // and whether it runs.
    EXPECT_EQ(rig.run(rig.manager->controlContainers()),
              (std::vector<SharedControlContainer>{{"Codex", gizmo, true}}));
    EXPECT_EQ(rig.run(rig.manager->controlContainerStatus()), (ControlContainerStatus{true, true}));

    // A stopped generic container whose disk remains comes first, not running.
    rig.engine->disks.insert(generic);
    EXPECT_EQ(rig.run(rig.manager->controlContainers()),
              (std::vector<SharedControlContainer>{{"Shared", generic, false}, {"Codex", gizmo, true}}));
    // Changed in the engine without telling the manager, so the next answer shows that the state
    // is asked for each time. The first flag says that some shared container exists, the second
    // that one is running.
    rig.engine->running.erase(gizmo);
    rig.engine->disks.insert(gizmo);
    EXPECT_EQ(rig.run(rig.manager->controlContainerStatus()), (ControlContainerStatus{true, false}));

    // The first sample in the shared order, asked under the physical name.
    rig.engine->samples[gizmo] = {.memoryUsedBytes = 1 << 20, .memoryTotalBytes = 1 << 30, .cpuPercent = 12};
    // Cursor was never started, so its physical name is its logical one. It comes after codex in
    // the shared order, and its 99 must lose to codex's 12. The map wants a std::string key, which
    // is made here from the view's characters up to their terminating null.
    rig.engine->samples[Manager::cursorControlContainerName.data()] = {.cpuPercent = 99};
    const auto usage = rig.run(rig.manager->controlContainerUsage());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->cpuPercent, 12);
    // Asking under the logical name would find no sample, since the engine only knows the drawn
    // name.
    EXPECT_EQ(rig.count("sample " + codex), 0u);

    rig.engine->download = ContainerDownloadProgress(5, 100, ContainerDownloadProgress::Phase::image);
    EXPECT_EQ(rig.run(rig.manager->controlDownloadProgress()), rig.engine->download);
    rig.engine->imageStatus = ImageUpdateStatus::updateAvailable();
    EXPECT_EQ(rig.run(rig.manager->checkImageUpdate()), ImageUpdateStatus::updateAvailable());
    rig.run(rig.manager->reclaimMemoryNow());
    EXPECT_EQ(rig.count("reclaim"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Control-plane recovery

const ControlPlaneProbe silent = ControlPlaneUnresponsive{};

// The first probe goes out at once and the next two each follow a pause of 2.5 s. An answer at any
// point ends the recovery, and three failures in a row restart the container whatever kind they
// were.
TEST(LinuxContainerManagerRecovery, RestartsAnIdleContainerAfterThreeFailedProbesOnly) {
    struct Case {
        const char* name;
        std::vector<ControlPlaneProbe> probes;
        std::size_t restarts;
        std::size_t probesAsked;
    };
    const Case cases[] = {
        {"answers at once", {}, 0, 1},
        {"answers on the second try", {silent}, 0, 2},
        {"three failures of any kind",
         {silent, ControlPlaneBridgeUnreachable{"refused"}, ControlPlaneProbeFailed{"no sh"}},
         1,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.up(generic);
        rig.done(generic);
        rig.engine->probes = c.probes;
        auto recovery = rig.start(rig.manager->requestControlPlaneRecovery(generic));
        // A second request while the first runs returns at once.
        if (!recovery->done) {
            auto again = rig.start(rig.manager->requestControlPlaneRecovery(generic));
            EXPECT_TRUE(again->done);
        }
        if (c.probesAsked == 3) {
            // The single jump ends the first pause, and the second begins at the new time of 4 s,
            // so the third probe cannot have gone out yet.
            rig.advance(4 * secondNs); // one pause of 2.5 s gone, the second not yet
            EXPECT_EQ(rig.count("probe " + generic), 2u);
            EXPECT_EQ(rig.count("restart " + generic), 0u);
        }
        // At most 14 s pass in all, well inside the 60 s idle timeout, so no idle stop disturbs
        // the counts below.
        rig.advanceSeconds(10);
        EXPECT_TRUE(recovery->done);
        // The repeated request added no probe of its own, which the total confirms.
        EXPECT_EQ(rig.count("probe " + generic), c.probesAsked);
        EXPECT_EQ(rig.count("restart " + generic), c.restarts);
        EXPECT_TRUE(rig.engine->running.contains(generic)) << "user counts and names stay";
        EXPECT_EQ(rig.manager->physical(generic), generic);
    }
}

TEST(LinuxContainerManagerRecovery, AContainerInUseIsNeverRestarted) {
    Rig rig;
    rig.up(generic);
    rig.engine->probes = {silent, silent, silent, silent, silent, silent};
    auto recovery = rig.start(rig.manager->requestControlPlaneRecovery(generic));
    // Nothing is probed while a user is counted: the recovery first waits for the container to
    // become idle, because a restart would cut that user off.
    rig.advance(300 * secondNs);
    EXPECT_FALSE(recovery->done);
    EXPECT_EQ(rig.count("probe " + generic), 0u);
    // The session ends: the recovery goes on and restarts it.
    rig.done(generic);
    // Small steps are needed because the wait for idleness and the two pauses between probes are
    // separate sleeps, each begun after the last has ended.
    rig.advanceSeconds(10);
    EXPECT_TRUE(recovery->done);
    EXPECT_EQ(rig.count("restart " + generic), 1u);

    // Still used after 600 s: given up, and the next request is heard again.
    rig.up(generic);
    auto stuck = rig.start(rig.manager->requestControlPlaneRecovery(generic));
    // Moves one poll at a time and stops as soon as the recovery gives up; the bound of 3001 keeps
    // a recovery that does not end from hanging the test.
    for (int i = 0; i < 3001 && !stuck->done; ++i)
        rig.advance(Manager::recoveryPollNanos);
    EXPECT_TRUE(stuck->done);
    EXPECT_EQ(rig.count("restart " + generic), 1u);
    rig.done(generic);
    // Queued anew because the fake answers as responsive once its queue is empty, and that would
    // end the recovery without a restart.
    rig.engine->probes = {silent, silent, silent};
    auto later = rig.start(rig.manager->requestControlPlaneRecovery(generic));
    rig.advanceSeconds(10);
    EXPECT_TRUE(later->done);
    EXPECT_EQ(rig.count("restart " + generic), 2u);
}

TEST(LinuxContainerManagerRecovery, UsersGainedBetweenProbesOrAStoppedContainerEndIt) {
    Rig rig;
    rig.up(generic);
    rig.done(generic);
    rig.engine->probes = {silent, silent, silent};
    auto recovery = rig.start(rig.manager->requestControlPlaneRecovery(generic));
    EXPECT_EQ(rig.count("probe " + generic), 1u);
    rig.up(generic); // a chat starts in the pause
    rig.advance(10 * secondNs);
    EXPECT_TRUE(recovery->done);
    // The second probe still went out after the pause; the new user was noticed after it, before a
    // third probe or a restart.
    EXPECT_EQ(rig.count("probe " + generic), 2u);
    EXPECT_EQ(rig.count("restart " + generic), 0u);

    // A container that is not running is left alone.
    auto absent = rig.start(rig.manager->requestControlPlaneRecovery(codex));
    // Codex is not running, so the request ends before any probe or wait.
    EXPECT_TRUE(absent->done);
    EXPECT_EQ(rig.count("probe " + codex), 0u);
}

// ---------------------------------------------------------------------------------------------
// Restart, recreate and updates of the shared containers

TEST(LinuxContainerManagerShared, RestartSparesContainersInUseAndRestartsTheRestInTurn) {
    Rig rig;
    rig.up(generic);
    rig.up(claude);
    rig.done(claude);
    rig.run(rig.manager->restartShared());
    EXPECT_EQ(rig.count("restart " + generic), 0u);
    std::vector<std::string> restarts;
    for (const std::string& call : rig.engine->calls)
        if (call.starts_with("restart ")) restarts.push_back(call.substr(8));
    // Stopped or never started ones too: the engine restarts what it holds start settings for.
    std::vector<std::string> expected;
    // Asked after the restart, so Claude's entry is the word it drew when it started; families
    // without a record give their own name.
    for (const std::string_view name : Manager::sharedControlContainerNames)
        if (name != generic) expected.push_back(rig.manager->physical(std::string(name)));
    EXPECT_EQ(restarts, expected);
    // Claude's finish had armed a timer. The restart cancelled it and, having no user of its own,
    // set no new one.
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "no idle timer is armed afterwards";
}

TEST(LinuxContainerManagerShared, RecreateRemovesIdleContainersAndTheImagesTree) {
    Rig rig;
    rig.up(generic);
    rig.up(codex);
    rig.done(codex);
    rig.run(rig.manager->recreateShared());
    // Names that never had a container are reported too, so the callback must cope with containers
    // that do not exist.
    EXPECT_EQ(rig.removedCallbacks.size(), 7u); // every name but the one in use
    EXPECT_EQ(rig.count("remove " + generic), 0u);
    EXPECT_TRUE(rig.engine->running.contains(generic));
    ASSERT_FALSE(rig.engine->calls.empty());
    // The image's tree goes after the containers have been removed, and it goes even though the
    // generic container is still running.
    EXPECT_EQ(rig.engine->calls.back(), "removeDefaultRootfs");

    rig.done(generic);
    rig.removedCallbacks.clear();
    rig.run(rig.manager->recreateShared());
    EXPECT_EQ(rig.removedCallbacks.size(), 8u);
    EXPECT_EQ(rig.count("remove " + generic), 1u);
}

// The containers' agent tools are updated to the versions the tests run against, so a pin moved
// in one place and not the other shows here.
TEST(LinuxContainerManagerShared, UpdatesPinTheVersionsTheTestsRunAgainst) {
    std::ifstream file(morvane::testing::nodeTestDirectory() / "package.json");
    std::stringstream text;
    text << file.rdbuf();
    const JSONValue package = JSONValue::parse(text.str());
    const JSONValue* dependencies = package["dependencies"];
    // A missing key gives a null pointer, so each level is asserted before it is dereferenced.
    ASSERT_TRUE(dependencies);
    const JSONValue* codexVersion = (*dependencies)["@openai/codex"];
    const JSONValue* claudeVersion = (*dependencies)["@anthropic-ai/claude-code"];
    ASSERT_TRUE(codexVersion && codexVersion->stringValue());
    ASSERT_TRUE(claudeVersion && claudeVersion->stringValue());
    // Compared as plain text, so package.json must name exact versions; a range such as ^1.0.0
    // would fail here.
    EXPECT_EQ(*codexVersion->stringValue(), LinuxContainerManager::pinnedCodexVersion);
    EXPECT_EQ(*claudeVersion->stringValue(), LinuxContainerManager::pinnedClaudeCodeVersion);
}

TEST(LinuxContainerManagerShared, UpdatesReportWhatEachRunningContainerSaid) {
    using Captured = ContainerEngine::Captured;
    // install answers the npm command and version the shell command that follows it. An empty list
    // behaves like a container that is gone.
    struct Case {
        const char* name;
        std::vector<std::optional<Captured>> install;
        std::vector<std::optional<Captured>> version;
        AgentCLIUpdateResult expected;
    };
    // Output is trimmed at both ends before it is shown. Exit code 127 from the version check is
    // accepted as long as both pinned versions appear in the text, and blank or lost output counts
    // as success with the text Updated. If a version is missing, the message names the pin that
    // was not found.
    const Case cases[] = {
        {"the install fails",
         {Captured{1, "\n  npm ERR! 404 Not Found\n\n"}},
         {},
         {"Codex", false, "npm ERR! 404 Not Found"}},
        {"no version printed", {Captured{0, "added 2"}}, {Captured{0, " \n"}}, {"Codex", true, "Updated"}},
        {"the version lost", {Captured{0, ""}}, {std::nullopt}, {"Codex", true, "Updated"}},
        {"the pinned versions",
         {Captured{0, ""}},
         {Captured{127, "codex-cli 0.177.3\n2.1.348 (Claude Code)\n"}},
         {"Codex", true, "codex-cli 0.177.3\n2.1.348 (Claude Code)"}},
        {"a tool that reports another version",
         {Captured{0, ""}},
         {Captured{0, "codex-cli 0.9.1\n2.1.348 (Claude Code)\n"}},
         {"Codex", false,
          "Expected version 0.177.3, the tools report: codex-cli 0.9.1\n2.1.348 (Claude Code)"}},
        {"one tool missing",
         {Captured{0, ""}},
         {Captured{127, "codex-cli 0.177.3\n"}},
         {"Codex", false, "Expected version 2.1.348, the tools report: codex-cli 0.177.3"}},
        {"the container went", {std::nullopt}, {}, {"Codex", false, "Container not running"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.manager->setWordSourceForTesting([] { return std::string("lemur"); });
        rig.up(codex, 60);
        // The container is idle but still running, the state in which an update may take hold of
        // it.
        rig.done(codex);
        rig.engine->captures["npm"] = c.install;
        rig.engine->captures["sh"] = c.version;
        const auto results = rig.run(rig.manager->updateAgentCLIs());
        // Only codex runs, so the seven other shared containers give no result at all, not even a
        // failed one.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].container, c.expected.container);
        EXPECT_EQ(results[0].success, c.expected.success);
        EXPECT_EQ(results[0].detail, c.expected.detail);
        ASSERT_FALSE(rig.engine->captured.empty());
        const auto& install = rig.engine->captured.front();
        // Both tools are installed by one command whichever family the container belongs to, with
        // exact versions so that two updates give the same tools.
        EXPECT_EQ(install.argv, (std::vector<std::string>{"npm", "install", "-g", "@openai/codex@0.177.3",
                                                          "@anthropic-ai/claude-code@2.1.348"}));
        EXPECT_EQ(install.env, (std::map<std::string, std::string>{
                                   {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                   {"HOME", "/root"},
                                   {"NO_UPDATE_NOTIFIER", "1"}}));
        // The version command runs only after an install that succeeded, so some cases record a
        // single call.
        if (rig.engine->captured.size() > 1)
            EXPECT_EQ(rig.engine->captured[1].argv,
                      (std::vector<std::string>{
                          "sh", "-c", "codex --version 2>/dev/null; claude --version 2>/dev/null"}));
        // The global install writes to system directories, so it runs as root and not as the
        // agent's user 501 from the spec.
        EXPECT_EQ(install.uid, 0);
        EXPECT_EQ(install.gid, 0);
        // The command must reach the container under its drawn name, and the install must be tried
        // once and not repeated.
        EXPECT_EQ(rig.count("capture morvane-control-lemur-canary npm"), 1u);
        // The update held the container as a user: the idle timer starts afresh after it.
        rig.advance(59 * secondNs);
        EXPECT_TRUE(rig.engine->running.contains("morvane-control-lemur-canary"));
        // 59 s plus 2 s is 61 s, which puts the two checks on either side of the 60 s timeout.
        rig.advance(2 * secondNs);
        EXPECT_FALSE(rig.engine->running.contains("morvane-control-lemur-canary"));
    }
}

} // namespace
} // namespace morvane
