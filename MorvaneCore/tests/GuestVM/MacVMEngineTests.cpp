// The engine booting guests that are the real guest agent as local processes: commands, run
// slots, eviction, joins of a boot, and guests that stop by themselves.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "MacVMEngineRig.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"

namespace {

using morvane::GuestOS;
using morvane::MacVMEntry;
using morvane::MacVMError;
using morvane::MacVMGuest;
using morvane::MacVMHostEngine;
using morvane::MacVMLogLine;
using morvane::MacVMRunResult;
using morvane::engine_rig::EngineRig;
using morvane::engine_rig::engineRigEventually;
using morvane::engine_rig::EngineRigGuest;
namespace asio = boost::asio;

template <class F> MacVMError engineTestsErrorOf(F&& call) {
    try {
        call();
    } catch (const MacVMError& error) {
        return error;
    }
    ADD_FAILURE() << "no MacVMError was raised";
    return MacVMError(MacVMError::Kind::unavailable, "none");
}

double engineTestsSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<std::vector<std::string>>
engineTestsReadAll(std::shared_ptr<morvane::MacVMExecChannel> channel) {
    std::vector<std::string> lines;
    for (;;) {
        auto reading = channel->stdoutLines().next();
        auto line = co_await std::move(reading);
        if (!line) break;
        lines.push_back(*line);
    }
    auto waiting = channel->wait();
    const std::int32_t code = co_await std::move(waiting);
    lines.push_back("exit " + std::to_string(code));
    co_return lines;
}

TEST(MacVMEngine, BootsAGuestAndRunsCommandsInIt) {
    EngineRig rig;
    const MacVMGuest guest = rig.run(rig.engine().ensureRunning(EngineRig::spec("alpha")));
    EXPECT_EQ(guest.name, "alpha");
    // A local guest has no network of its own and no lease.
    EXPECT_EQ(guest.address, "");
    const std::vector<MacVMEntry> registry = rig.run(rig.engine().runningVMs());
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry[0], (MacVMEntry{"alpha", std::nullopt, GuestOS::linux, false, false, false, false}));
    EXPECT_TRUE(std::filesystem::exists(rig.storage() / "instances" / "alpha" / "MACAddress"));

    struct Case {
        const char* what;
        std::string command;
        std::optional<std::string> workdir;
        std::map<std::string, std::string> env;
        std::int32_t code;
        std::string out;
        std::optional<std::string> err;
    };
    const std::string here = rig.folder().string();
    const std::vector<Case> cases{
        {"exit code and both streams", "echo out; echo err >&2; exit 3", std::nullopt, {}, 3, "out", "err"},
        {"nothing printed", "true", std::nullopt, {}, 0, "", ""},
        {"values reach the guest unchanged",
         "printf '%s|%s' \"$A\" \"$B\"",
         std::nullopt,
         {{"B", "x 'y' $z `id`"}, {"A", "it's"}},
         0,
         "it's|x 'y' $z `id`",
         ""},
        {"the working directory", "pwd", here, {}, 0, here, ""},
        {"a missing directory stops the script",
         "echo ran",
         "/nonexistent/macvm-dir",
         {},
         1,
         "",
         std::nullopt},
        {"bytes that are no UTF-8",
         "printf 'a\\377b\\n'",
         std::nullopt,
         {},
         0,
         "a\xEF\xBF\xBD"
         "b",
         ""},
    };
    for (const Case& c : cases) {
        const MacVMRunResult result =
            rig.run(rig.engine().run("alpha", c.command, c.workdir, c.env, false, 30'000'000'000ULL));
        EXPECT_EQ(result.exitCode, c.code) << c.what;
        EXPECT_EQ(result.stdout, c.out) << c.what;
        if (c.err) EXPECT_EQ(result.stderr, *c.err) << c.what;
    }

    // Each argument is one word, whatever it holds.
    const auto channel = rig.run(rig.engine().exec("alpha", std::nullopt, {},
                                                   {"sh", "-c", "echo $#; echo \"$1\"", "x", "a b; $(id)"}));
    EXPECT_EQ(rig.run(engineTestsReadAll(channel)), (std::vector<std::string>{"1", "a b; $(id)", "exit 0"}));

    // A ready guest is reused.
    EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("alpha"))).name, "alpha");
    EXPECT_EQ(rig.machinesMade("alpha"), 1u);

    // Nothing runs for a guest that is not live, nor on the host instead.
    const MacVMError missing =
        engineTestsErrorOf([&] { rig.run(rig.engine().run("beta", "true", {}, {}, false, {})); });
    EXPECT_EQ(missing.kind(), MacVMError::Kind::notRunning);
    EXPECT_STREQ(missing.what(), "VM \"beta\" isn't running.");
}

TEST(MacVMEngine, BoundsOutputAndKillsCommandsPastTheirTimeOut) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("chatty")));

    const MacVMRunResult flood =
        rig.run(rig.engine().run("chatty", "seq 70000 | sed 's/.*/x/'", {}, {}, false, 60'000'000'000ULL));
    EXPECT_EQ(flood.exitCode, 0);
    const std::string note = "\n…[output truncated at 64 KB]";
    ASSERT_TRUE(flood.stdout.ends_with(note));
    const std::string kept = flood.stdout.substr(0, flood.stdout.size() - note.size());
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 'x'), 32'768);
    EXPECT_EQ(flood.stderr, "");

    const auto start = std::chrono::steady_clock::now();
    const MacVMRunResult late =
        rig.run(rig.engine().run("chatty", "echo started\nsleep 60", {}, {}, true, 2'000'000'000ULL));
    EXPECT_LT(engineTestsSecondsSince(start), 40);
    EXPECT_EQ(late.exitCode, -1);
    EXPECT_EQ(late.stdout, "started");
    EXPECT_EQ(late.stderr, MacVMHostEngine::timeoutNote(2'000'000'000ULL));

    const std::vector<MacVMLogLine> log = rig.run(rig.engine().backgroundLog("chatty"));
    EXPECT_EQ(log, (std::vector<MacVMLogLine>{
                       {0, MacVMLogLine::Kind::command, "$ echo started"},
                       {1, MacVMLogLine::Kind::stdout, "started"},
                       {2, MacVMLogLine::Kind::stderr, MacVMHostEngine::timeoutNote(2'000'000'000ULL)}}));
}

TEST(MacVMEngine, TheBackgroundLogKeepsItsNewestLinesCutToLength) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("logged")));
    const std::string command = "seq 0 300; head -c 2500 /dev/zero | tr '\\0' y; echo";
    rig.run(rig.engine().run("logged", command, {}, {}, true, 30'000'000'000ULL));
    const std::vector<MacVMLogLine> log = rig.run(rig.engine().backgroundLog("logged"));
    ASSERT_EQ(log.size(), 300u);
    // The marker and the first two lines of output went; the numbers of the rest stayed.
    EXPECT_EQ(log.front().id, 3);
    EXPECT_EQ(log.front().text, "2");
    EXPECT_EQ(log.back().id, 302);
    EXPECT_EQ(log.back().text, std::string(2000, 'y') + "…");
    rig.run(rig.engine().clearBackgroundLog("logged"));
    rig.run(rig.engine().run("logged", "echo again", {}, {}, true, {}));
    EXPECT_EQ(rig.run(rig.engine().backgroundLog("logged")).front().id, 0);
}

TEST(MacVMEngine, ConcurrentCallsForOneNameShareOneBoot) {
    EngineRig rig;
    auto first = rig.start(rig.engine().ensureRunning(EngineRig::spec("shared")));
    auto second = rig.start(rig.engine().ensureRunning(EngineRig::spec("shared")));
    EXPECT_EQ(first.get().name, "shared");
    EXPECT_EQ(second.get().name, "shared");
    EXPECT_EQ(rig.machinesMade("shared"), 1u);

    // A failed boot fails every caller that joined it with the same error: no macOS base here.
    auto a = rig.start(rig.engine().ensureRunning(EngineRig::spec("mac", GuestOS::macOS)));
    auto b = rig.start(rig.engine().ensureRunning(EngineRig::spec("mac", GuestOS::macOS)));
    for (auto* outcome : {&a, &b}) {
        const MacVMError error = engineTestsErrorOf([&] { outcome->get(); });
        EXPECT_EQ(error.kind(), MacVMError::Kind::baseImageMissing);
    }
    EXPECT_EQ(rig.run(rig.engine().runningCount()), 1u);
}

TEST(MacVMEngine, BaseWorkBarsOnlyBootsThatMustClone) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("cloned")));
    rig.run(rig.engine().stop("cloned"));
    MacVMHostEngine::BaseWork work;
    work.building = true;
    rig.run(rig.engine().setBaseWork(work));
    EXPECT_TRUE(rig.run(rig.engine().holdsBackgroundActivity()));
    const MacVMError busy =
        engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("fresh"))); });
    EXPECT_EQ(busy.kind(), MacVMError::Kind::baseBusy);
    EXPECT_STREQ(
        busy.what(),
        "The base image is busy: the base image is being provisioned or edited — retry once it's done");
    // A guest whose folder is complete needs no clone and boots meanwhile, with its own address.
    const std::string mac = [&] {
        std::ifstream in(rig.storage() / "instances" / "cloned" / "MACAddress");
        std::string text;
        in >> text;
        return text;
    }();
    EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("cloned"))).name, "cloned");
    std::ifstream again(rig.storage() / "instances" / "cloned" / "MACAddress");
    std::string kept;
    again >> kept;
    EXPECT_EQ(kept, mac);
}

TEST(MacVMEngine, AGuestWithoutAFixedAddressIsFoundInTheLeaseFileByItsMAC) {
    EngineRig rig;
    // A folder that is complete already keeps the MAC address it holds.
    const auto folder = rig.storage() / "instances" / "leased";
    std::filesystem::create_directories(folder);
    for (const char* file : {"vmlinux", "initrd.img", "Disk.img"})
        std::ofstream(folder / file) << file;
    std::ofstream(folder / "MACAddress") << " 0a:0b:0c:0d:0e:0f\n";
    std::ofstream(rig.folder() / "leases") << "{\n\tip_address=192.168.64.7\n\thw_address=1,a:b:c:d:e:f\n}\n";
    EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("leased"))).address, "192.168.64.7");
    EXPECT_EQ(rig.run(rig.engine().runningVMs()).front().ipAddress, "192.168.64.7");
}

TEST(MacVMEngine, FullSlotsWithoutARankerFailAtOnce) {
    EngineRig rig;
    rig.setSetting("morvane.macvm.maxConcurrent", 1);
    rig.run(rig.engine().ensureRunning(EngineRig::spec("one")));
    const auto start = std::chrono::steady_clock::now();
    const MacVMError error =
        engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("two"))); });
    EXPECT_EQ(error.kind(), MacVMError::Kind::concurrencyLimit);
    EXPECT_NE(std::string(error.what()).find("(1)"), std::string::npos) << error.what();
    EXPECT_LT(engineTestsSecondsSince(start), 10);
    EXPECT_FALSE(rig.run(rig.engine().isLive("two")));
}

TEST(MacVMEngine, ARankerThatFreesNothingMeetsTheQueueTimeOut) {
    struct Case {
        const char* what;
        std::vector<std::string> answer;
    };
    // An empty answer, and a name that is not among the candidates (it frees no slot).
    for (const Case& c : std::vector<Case>{{"nothing may go", {}}, {"a guest that is not live", {"ghost"}}}) {
        EngineRig rig;
        rig.setSetting("morvane.macvm.maxConcurrent", 1);
        rig.setSetting("morvane.macvm.queueTimeoutSeconds", 1);
        rig.run(rig.engine().ensureRunning(EngineRig::spec("one")));
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::vector<std::string> answer = c.answer;
        rig.run(rig.engine().setEvictionRanker([calls, answer](std::vector<std::string> candidates)
                                                   -> asio::awaitable<std::vector<std::string>> {
            EXPECT_EQ(candidates, std::vector<std::string>{"one"});
            ++*calls;
            co_return answer;
        }));
        const auto start = std::chrono::steady_clock::now();
        const MacVMError error =
            engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("two"))); });
        EXPECT_EQ(error.kind(), MacVMError::Kind::concurrencyLimit) << c.what;
        EXPECT_GE(engineTestsSecondsSince(start), 0.9) << c.what;
        EXPECT_GE(calls->load(), 1) << c.what;
        // The loop waited for a slot rather than asking again and again.
        EXPECT_LT(calls->load(), 10) << c.what;
        EXPECT_TRUE(rig.run(rig.engine().isLive("one"))) << c.what;
    }
}

TEST(MacVMEngine, TheRankersVictimGivesUpItsSlot) {
    // "keep" can save its state, so it is suspended to disk; "drop" cannot, so it is stopped.
    EngineRig rig([](const std::string& name) {
        return name == "keep" ? EngineRigGuest::savingAgent : EngineRigGuest::agent;
    });
    rig.setSetting("morvane.macvm.maxConcurrent", 1);
    auto victim = std::make_shared<std::string>("drop");
    rig.run(rig.engine().setEvictionRanker(
        [victim](std::vector<std::string>) -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{*victim};
        }));
    rig.run(rig.engine().ensureRunning(EngineRig::spec("drop")));
    rig.run(rig.engine().ensureRunning(EngineRig::spec("keep")));
    EXPECT_FALSE(rig.run(rig.engine().isLive("drop")));
    EXPECT_FALSE(rig.run(rig.engine().isPaused("drop")));

    *victim = "keep";
    rig.run(rig.engine().ensureRunning(EngineRig::spec("next")));
    EXPECT_FALSE(rig.run(rig.engine().isLive("keep")));
    EXPECT_TRUE(rig.run(rig.engine().isPaused("keep")));
    EXPECT_TRUE(std::filesystem::exists(rig.storage() / "instances" / "keep" / "SavedState.qemu"));
    EXPECT_EQ(rig.run(rig.engine().list()), std::vector<std::string>{"next"});
}

TEST(MacVMEngine, AFreedSlotWakesAQueuedBoot) {
    EngineRig rig;
    rig.setSetting("morvane.macvm.maxConcurrent", 1);
    rig.setSetting("morvane.macvm.queueTimeoutSeconds", 100);
    rig.run(rig.engine().setEvictionRanker(
        [](std::vector<std::string>) -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{};
        }));
    rig.run(rig.engine().ensureRunning(EngineRig::spec("first")));
    const auto start = std::chrono::steady_clock::now();
    auto queued = rig.start(rig.engine().ensureRunning(EngineRig::spec("queued")));
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    rig.run(rig.engine().stop("first"));
    EXPECT_EQ(queued.get().name, "queued");
    EXPECT_LT(engineTestsSecondsSince(start), 60);
}

TEST(MacVMEngine, ABootingGuestHoldsOneSlotNotTwo) {
    EngineRig rig([](const std::string& name) {
        return name == "slow" ? EngineRigGuest::slowAgent : EngineRigGuest::agent;
    });
    rig.setSetting("morvane.macvm.maxConcurrent", 2);
    auto slow = rig.start(rig.engine().ensureRunning(EngineRig::spec("slow")));
    ASSERT_TRUE(engineRigEventually([&] {
        const auto rows = rig.run(rig.engine().runningVMs());
        return rows.size() == 1 && rows[0].booting;
    }));
    // Its agent has not answered: its sample is zero use of its memory, without a probe.
    const auto sample = rig.run(rig.engine().sampleResourceUsage("slow"));
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->cpuPercent, 0);
    EXPECT_EQ(sample->memoryUsedBytes, 0u);
    EXPECT_EQ(sample->memoryTotalBytes, 1ULL << 30);
    // Registered and still booting: it holds one of the two slots, so another guest fits.
    EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("quick"))).name, "quick");
    EXPECT_EQ(slow.get().name, "slow");
    EXPECT_EQ(rig.run(rig.engine().runningCount()), 2u);
}

TEST(MacVMEngine, AGuestWhoseAgentNeverAnswersIsStoppedAndFreesItsSlot) {
    EngineRig rig([](const std::string&) { return EngineRigGuest::mute; }, 1);
    const MacVMError error =
        engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("mute"))); });
    EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
    EXPECT_NE(std::string(error.what()).find("\"mute\""), std::string::npos) << error.what();
    EXPECT_EQ(rig.run(rig.engine().runningCount()), 0u);
    EXPECT_TRUE(rig.run(rig.engine().runningVMs()).empty());
    const auto pid = rig.lastPid("mute");
    EXPECT_FALSE(pid.has_value() && ::kill(*pid, 0) == 0);
}

// The step the application gives the engine (the host paths) runs once per boot, after the agent
// answers; one that fails stops the guest it was for, like an agent that never answers.
TEST(MacVMEngine, TheStepAfterTheAgentAnswersRunsOncePerBootAndItsFailureStopsTheGuest) {
    std::mutex mutex;
    std::vector<std::string> stepped;
    auto step = [&](std::shared_ptr<const morvane::MacVMGuestChannel> channel,
                    morvane::MacVMSpec spec) -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            stepped.push_back(spec.name + (channel ? "" : " without a channel"));
        }
        if (spec.name == "refused") throw MacVMError(MacVMError::Kind::startFailed, "the host paths failed");
        co_return;
    };
    EngineRig rig(nullptr, 30, std::nullopt, step);
    rig.run(rig.engine().ensureRunning(EngineRig::spec("fine")));
    rig.run(rig.engine().ensureRunning(EngineRig::spec("fine")));
    const MacVMError error =
        engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("refused"))); });
    EXPECT_EQ(error.kind(), MacVMError::Kind::startFailed);
    EXPECT_NE(std::string(error.what()).find("the host paths failed"), std::string::npos) << error.what();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stepped, (std::vector<std::string>{"fine", "refused"}));
    }
    EXPECT_EQ(rig.run(rig.engine().runningCount()), 1u);
    EXPECT_TRUE(rig.run(rig.engine().isLive("fine")));
    EXPECT_FALSE(rig.run(rig.engine().isLive("refused")));
    const auto pid = rig.lastPid("refused");
    EXPECT_FALSE(pid.has_value() && ::kill(*pid, 0) == 0);
}

// The wait for the agent ends with the machine, not at the end of the boot deadline, which is
// far longer than the rig's bound here.
TEST(MacVMEngine, AGuestThatStopsWhileBootingFailsItsBootAtOnce) {
    EngineRig rig([](const std::string&) { return EngineRigGuest::dying; }, 3600);
    const MacVMError error =
        engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("dying"))); });
    EXPECT_EQ(error.kind(), MacVMError::Kind::startFailed);
    EXPECT_NE(std::string(error.what()).find("\"dying\" stopped before"), std::string::npos) << error.what();
    EXPECT_EQ(rig.run(rig.engine().runningCount()), 0u);
    EXPECT_TRUE(rig.run(rig.engine().runningVMs()).empty());
}

// The selector is asked before the machine is made and its accelerator reaches the factory in
// the request; hardware virtualisation forced where it cannot run fails the start with its own
// sentence, before any machine is made.
TEST(MacVMEngine, TheSelectorsAcceleratorIsSettledBeforeTheMachineIsMade) {
    struct Case {
        morvane::QemuAccelPreference preference;
        bool kvmUsable;
        std::optional<morvane::QemuAccel> expected; // none: the start fails
    };
    const Case cases[] = {
        {morvane::QemuAccelPreference::tcg, true, morvane::QemuAccel::tcg},
        {morvane::QemuAccelPreference::kvm, true, morvane::QemuAccel::kvm},
        {morvane::QemuAccelPreference::kvm, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(morvane::rawValue(c.preference)) + (c.kvmUsable ? " usable" : " unusable"));
        morvane::QemuAccelChoice::Options accelerators;
        accelerators.preference = [c] { return c.preference; };
        accelerators.kvmUsable = [c] { return c.kvmUsable; };
        EngineRig rig(nullptr, 30, accelerators);
        if (c.expected) {
            rig.run(rig.engine().ensureRunning(EngineRig::spec("guest")));
            ASSERT_EQ(rig.requests().size(), 1u);
            EXPECT_EQ(rig.requests().front().accel, c.expected);
            continue;
        }
        const MacVMError error =
            engineTestsErrorOf([&] { rig.run(rig.engine().ensureRunning(EngineRig::spec("guest"))); });
        EXPECT_EQ(error.kind(), MacVMError::Kind::startFailed);
        EXPECT_NE(std::string(error.what()).find(morvane::qemuForcedKVMUnusableSentence), std::string::npos)
            << error.what();
        EXPECT_TRUE(rig.requests().empty());
        EXPECT_EQ(rig.run(rig.engine().runningCount()), 0u);
    }
}

TEST(MacVMEngine, AGuestThatStopsByItselfLeavesTheRegistry) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("fragile")));
    auto changes = rig.run(rig.engine().changes());
    // The first snapshot is the registry as it is.
    const auto now = rig.run(changes->next());
    ASSERT_TRUE(now.has_value());
    ASSERT_EQ(now->size(), 1u);
    EXPECT_TRUE(rig.run(rig.engine().holdsBackgroundActivity()));

    const auto pid = rig.lastPid("fragile");
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    const auto after = rig.run(changes->next());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(rig.run(rig.engine().isLive("fragile")));
    EXPECT_FALSE(rig.run(rig.engine().holdsBackgroundActivity()));
    // Its folder stays, and with it the guest.
    EXPECT_TRUE(rig.run(rig.engine().vmExists("fragile")));
    // Booted again it is a new machine on the same folder.
    rig.run(rig.engine().ensureRunning(EngineRig::spec("fragile")));
    EXPECT_EQ(rig.machinesMade("fragile"), 2u);
}

TEST(MacVMEngine, AgentClientsAreCachedUntilDiscarded) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("agent")));
    const auto first = rig.run(rig.engine().agentClient("agent"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rig.run(rig.engine().agentClient("agent")), first);
    const auto reply = rig.run(first->request("ping", {}, 5));
    EXPECT_EQ(reply["version"]->intValue(), 2);

    rig.run(rig.engine().discardAgentClient("agent", first));
    const auto second = rig.run(rig.engine().agentClient("agent"));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // A client that is not the cached one is closed and the cache left alone.
    rig.run(rig.engine().discardAgentClient("agent", first));
    EXPECT_EQ(rig.run(rig.engine().agentClient("agent")), second);

    // No accessibility agent answers a local guest; once refused it is not asked again.
    EXPECT_EQ(rig.run(rig.engine().linuxA11yClient("agent")), nullptr);
    EXPECT_EQ(rig.run(rig.engine().linuxA11yClient("agent")), nullptr);
    EXPECT_EQ(rig.run(rig.engine().agentClient("nobody")), nullptr);
}

TEST(MacVMEngine, DrainsTheAgentShellsSpoolOnce) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("spooled")));
    const auto spool = std::filesystem::path(rig.home()) / "Library/Caches/morvane-tolm";
    std::filesystem::create_directories(spool);
    std::ofstream(spool / "0001.jsonl") << "{\"type\":\"shell-batch\",\"n\":1}\nnot json\n\n[2]\n";
    const std::vector<morvane::JSONValue> batches = rig.run(rig.engine().drainShellEvents("spooled"));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["n"]->intValue(), 1);
    EXPECT_EQ(batches[1][0]->intValue(), 2);
    // Drained with truncation: the spool is gone, and the next drain finds nothing.
    EXPECT_FALSE(std::filesystem::exists(spool / "0001.jsonl"));
    EXPECT_TRUE(rig.run(rig.engine().drainShellEvents("spooled")).empty());
    EXPECT_TRUE(rig.run(rig.engine().drainShellEvents("nobody")).empty());
}

TEST(MacVMEngine, SamplesAGuestsResourcesFromInsideIt) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("sampled")));
    const auto sample = rig.run(rig.engine().sampleResourceUsage("sampled"));
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->memoryTotalBytes, 1ULL << 30);
    // The local guest's "inside" is this machine: its memory is in use and its CPU is a share.
    EXPECT_GT(sample->memoryUsedBytes, 0u);
    EXPECT_GE(sample->cpuPercent, 0);
    EXPECT_LE(sample->cpuPercent, 100);
    EXPECT_EQ(rig.run(rig.engine().sampleResourceUsage("absent")), std::nullopt);
}

} // namespace
