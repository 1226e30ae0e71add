/*
 * Drives the container engine against a fake runtime, a fake image store and a clock that the
 * tests advance by hand, while its folders are real ones under a temporary directory. One
 * io_context carries the engine's work, and no thread runs it in the background: a test starts a
 * coroutine, polls until no handler is ready, then takes the result or finds the operation still
 * waiting. The fakes hold both the scripted answers and the record of calls that the tests
 * compare. A few tests run the engine's scripts on the host instead.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ContainerEngineFakes.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/ContainerInterceptorSources.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Containers/MemoryBalloon.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using Engine = LinuxContainerEngine;
using ProgressPhase = ContainerDownloadProgress::Phase;
constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t mebibyte = 1ULL << 20;
const std::string defaultImage(ProjectSandbox::defaultImage);

// A file that can't be opened reads as an empty string, so comparing the result with a non-empty
// value also checks that the file exists.
std::string fileContents(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests fill this with designated initialisers, which C++ accepts only in declaration order.
// Moving a member can break calls such as {.uid = 501, .gid = 20, .cpus = 3}.
struct SpecOptions {
    std::string image = defaultImage;
    std::vector<ContainerSpec::Mount> mounts;
    std::string workdir = "/work";
    bool interceptors = false;
    std::optional<std::int64_t> uid;
    std::optional<std::int64_t> gid;
    // Host paths of the two sockets. A control path adds a relay and the bridge to the init
    // command line; a proxy path has an effect there only beside a control path.
    std::optional<std::string> control;
    std::optional<std::string> proxy;
    int cpus = 2;
    int memoryGiB = 4;
};

ContainerSpec makeSpec(const std::string& name, SpecOptions o = {}) {
    return ContainerSpec(name, o.image, o.mounts, o.workdir, {}, 900, "/tmp/staging", "/tmp/home",
                         o.interceptors, o.cpus, o.memoryGiB, o.uid, o.gid, o.control, o.proxy);
}

// A counter that is left out stays unset, which differs from zero: a kill diagnosis passes on a
// count of 0 as 0 and an unset count as no count.
ContainerStatistics reading(std::uint64_t used, std::uint64_t limit, std::optional<std::uint64_t> cpu = {},
                            std::optional<std::int64_t> oom = {}) {
    ContainerStatistics s;
    s.memory = ContainerStatistics::Memory{used, limit};
    s.cpuUsageMicros = cpu;
    s.oomKills = oom;
    return s;
}

class LinuxContainerEngineTest : public ::testing::Test {
protected:
    // Declared before the clock, the runtime and the engine, which are built on its executor, so
    // that it is destroyed after them.
    asio::io_context ctx;
    TempDir dir{"morvane-engine"};
    InMemorySettingsStore settings;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ctx.get_executor());
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(ctx.get_executor());
    std::shared_ptr<FakeImageStore> images = std::make_shared<FakeImageStore>();
    // The engine is given this map when it is created, so a test that changes it must call
    // makeEngine() afterwards.
    std::map<std::string, std::string> environment;
    std::shared_ptr<Engine> engine;

    void SetUp() override { makeEngine(); }
    // The shutdown has to finish on the context before the engine is let go. The last drain runs
    // handlers that are still queued while the fakes and the temporary directory exist.
    void TearDown() override {
        run(engine->shutdown());
        engine.reset();
        drain();
    }
    // Calling this again gives a new engine over the same folders, fakes and settings, much like a
    // restart of the program: what is on disk or recorded in the fakes carries over.
    void makeEngine() {
        engine = Engine::create(ctx.get_executor(), {root(), clock, environment}, runtime, images, settings);
    }
    fs::path root() const { return dir.path / "containers"; }
    fs::path rootfs() const { return root() / "rootfs"; }
    fs::path instances() const { return root() / "instances"; }

    // Running out of work stops an io_context, and a stopped one runs nothing more, hence the
    // restart before polling. poll() never blocks, so an operation that waits for the clock or a
    // gate simply stays suspended. The loop goes on because a handler may make further ones ready.
    void drain() {
        ctx.restart();
        while (ctx.poll() > 0) {
        }
    }
    // This only queues the coroutine; its body begins at the next drain. An exception it throws is
    // kept in the future and comes out of finish().
    template <class T> std::future<T> start(asio::awaitable<T> op) {
        return asio::co_spawn(ctx, std::move(op), asio::use_future);
    }
    // Waiting on the future here would hang for good, since this same thread has to run the
    // context. An operation that is not done after the drain is therefore reported as an
    // exception.
    template <class T> T finish(std::future<T>& future) {
        drain();
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("the operation is still waiting");
        return future.get();
    }
    // Fits operations that can end without outside help. One that sleeps on the clock or waits at
    // a gate needs start(), then the event, then finish().
    template <class T> T run(asio::awaitable<T> op) {
        auto future = start(std::move(op));
        return finish(future);
    }
    // Exceptions of other types pass through, and a start that succeeds throws as well, so a test
    // can't go on without a ContainerError in hand.
    ContainerError startError(const ContainerSpec& spec) {
        try {
            run(engine->ensureRunning(spec));
        } catch (const ContainerError& error) {
            return error;
        }
        throw std::runtime_error("the start did not fail");
    }
    // Iterating a folder that does not exist throws, so an empty result also means that the engine
    // did create the folder.
    std::vector<std::string> rootfsEntries() const {
        std::vector<std::string> names;
        // Folders on their way out are renamed ".gone-…" at once and deleted in the background.
        for (const auto& entry : fs::directory_iterator(rootfs()))
            if (!entry.path().filename().string().starts_with(".gone-"))
                names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, and without sorting a comparison of whole lists
        // would depend on the file system.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The seed script begins with the git setting of that name, whereas the check for the control
    // bridge is another script and is not counted. The number covers the whole test, so compare it
    // before and after a step.
    std::size_t seedRuns() const { return runtime->shellRunsContaining("safe.directory"); }
};

// ---------------------------------------------------------------------------------------------
// Storage, credentials, progress.

TEST_F(LinuxContainerEngineTest, NothingIsTouchedUntilTheFirstOperationThatNeedsTheRuntime) {
    // SetUp has already created the engine at this point, so this shows that creation alone
    // neither makes folders nor probes the runtime.
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(runtime->probes, 0);
    run(engine->ensureRunning(makeSpec("a-canary")));
    run(engine->ensureRunning(makeSpec("b-canary")));
    // Two starts share one probe and one removal of leftovers, as both belong to the first use of
    // an engine and not to a start.
    EXPECT_EQ(runtime->probes, 1);
    EXPECT_EQ(runtime->leftoverRemovals, 1);
    EXPECT_TRUE(run(engine->isSupported()));
}

TEST_F(LinuxContainerEngineTest, AnUnsupportedMachineRefusesStartsWithTheProbesReason) {
    runtime->unsupported = "runc is not installed";
    const auto error = startError(makeSpec("a-canary"));
    EXPECT_EQ(error.description(), "Container runtime unavailable: runc is not installed");
    EXPECT_EQ(run(engine->unsupportedReason()), std::optional<std::string>("runc is not installed"));
    // The verdict is remembered: asking for the reason after the failed start does not probe
    // again. The removal of leftovers comes after the probe and is skipped when the probe says no.
    EXPECT_EQ(runtime->probes, 1);
    EXPECT_EQ(runtime->leftoverRemovals, 0);
    EXPECT_TRUE(runtime->started.empty());
}

TEST_F(LinuxContainerEngineTest, LeftoversOfAnEarlierRunGoAtTheFirstUse) {
    // The two prefixes mark work that did not reach its final name, an image tree here and an
    // instance folder below. Starting a container with an unrelated name is enough to clear both.
    fs::create_directories(rootfs() / ".pull-OLD/etc");
    fs::create_directories(instances() / ".new-OLD/upper");
    run(engine->ensureRunning(makeSpec("a-canary")));
    EXPECT_FALSE(fs::exists(rootfs() / ".pull-OLD"));
    EXPECT_FALSE(fs::exists(instances() / ".new-OLD"));
}

TEST_F(LinuxContainerEngineTest, RegistryCredentialsGoOnlyToTheDefaultHost) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> settingsUser;
        std::string reference;
        std::optional<RegistryAuth> expected;
    };
    // The cases fix the order of choice. Without a non-empty token there are no credentials. The
    // user is the environment's if not empty, then the one in the settings, then a name taken
    // without either: "trelbo" for the default image, "x-access-token" for a bare host. The host
    // must match as a whole, so "registry.trelbo.dev.example" gets nothing although it begins with
    // the right name, and neither does a reference that names no host.
    const std::vector<Case> cases = {
        {{}, {}, defaultImage, std::nullopt},
        {{{"MORVANE_REGISTRY_TOKEN", ""}}, {}, defaultImage, std::nullopt},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}}, {}, defaultImage, RegistryAuth{"trelbo", "t"}},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}, {"MORVANE_REGISTRY_USER", ""}},
         "ann",
         defaultImage,
         RegistryAuth{"ann", "t"}},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}, {"MORVANE_REGISTRY_USER", "bob"}},
         "ann",
         defaultImage,
         RegistryAuth{"bob", "t"}},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}}, {}, "registry.trelbo.dev", RegistryAuth{"x-access-token", "t"}},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}}, {}, "other.example/trelbo/tavix-agent:26.07", std::nullopt},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}}, {}, "registry.trelbo.dev.example/trelbo/x:1", std::nullopt},
        {{{"MORVANE_REGISTRY_TOKEN", "t"}}, {}, "trelbo/tavix-agent:26.07", std::nullopt},
    };
    for (const auto& c : cases) {
        environment = c.env;
        // The settings outlive the engine of a case, so a case without a user has to remove what
        // the one before it stored.
        if (c.settingsUser)
            settings.set(ContainerServiceSettings::registryUsernameKey, *c.settingsUser);
        else
            settings.remove(ContainerServiceSettings::registryUsernameKey);
        makeEngine();
        EXPECT_EQ(run(engine->registryAuth(c.reference)), c.expected) << c.reference;
    }
}

TEST_F(LinuxContainerEngineTest, OverlappingDownloadsKeepTheProgressUntilTheLastEnds) {
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
    run(engine->beginDownload(ProgressPhase::image));
    run(engine->advanceDownload(30, 100, ProgressPhase::image));
    // The second download takes over the display: the phase changes and the 30 bytes received so
    // far go back to 0.
    run(engine->beginDownload(ProgressPhase::kernel));
    auto progress = run(engine->currentDownloadProgress());
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->phase, ProgressPhase::kernel);
    EXPECT_EQ(progress->receivedBytes, 0);
    run(engine->advanceDownload(-50, 10, ProgressPhase::kernel));
    progress = run(engine->currentDownloadProgress());
    EXPECT_EQ(progress->receivedBytes, 0); // clamped
    EXPECT_EQ(progress->totalBytes, 10);
    // A new phase drops the old counts, here the total of 10, because bytes downloaded say nothing
    // about how far the unpacking is.
    run(engine->setDownloadPhase(ProgressPhase::unpack));
    progress = run(engine->currentDownloadProgress());
    EXPECT_EQ(progress->phase, ProgressPhase::unpack);
    EXPECT_EQ(progress->totalBytes, 0);
    // Two downloads were begun, so the first end leaves the progress in place and the second one
    // clears it.
    run(engine->endDownload());
    EXPECT_TRUE(run(engine->currentDownloadProgress()));
    run(engine->endDownload());
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
    // Late reports of an ended download and extra ends bring nothing back.
    run(engine->advanceDownload(5, 5, ProgressPhase::image));
    run(engine->endDownload());
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
}

TEST_F(LinuxContainerEngineTest, APullsReportsShowWhileItRunsAndGoWithIt) {
    // The fake pull reports its bytes and then waits on this event, which holds the start in the
    // middle of its download. Other operations of the engine can still be run meanwhile.
    images->pullGate = std::make_shared<OneShotEvent>();
    auto future = start(engine->ensureRunning(makeSpec("a-canary")));
    drain();
    const auto during = run(engine->currentDownloadProgress());
    ASSERT_TRUE(during);
    EXPECT_EQ(during->phase, ProgressPhase::image);
    EXPECT_EQ(during->receivedBytes, 100);
    EXPECT_EQ(during->totalBytes, 100);
    // Setting the event only makes the pull ready to go on; the drain inside finish() does the
    // rest of the start.
    images->pullGate->set();
    EXPECT_EQ(finish(future).name, "a-canary");
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
}

TEST(ContainerResourceSampleTest, MemoryPercentIsZeroWithoutATotalAndNeverAboveAHundred) {
    // With a total of 0 there is nothing to divide by, so the answer is 0 and not an infinite or
    // undefined number.
    EXPECT_EQ((ContainerResourceSample{5, 0, 0}.memoryPercent()), 0);
    EXPECT_DOUBLE_EQ((ContainerResourceSample{1, 4, 0}.memoryPercent()), 25);
    // 9 of 4 would be 225 percent; the result is capped at 100.
    EXPECT_EQ((ContainerResourceSample{9, 4, 0}.memoryPercent()), 100);
}

// ---------------------------------------------------------------------------------------------
// The root filesystem cache.

TEST(LinuxContainerEngineNames, CacheStemsReplaceEverySlashAndColon) {
    EXPECT_EQ(Engine::sanitizeRef("host/trelbo/tavix-agent:26.07"), "host_trelbo_tavix-agent_26.07");
    EXPECT_EQ(Engine::sanitizeRef("host:5000/name:tag"), "host_5000_name_tag");
    EXPECT_EQ(Engine::repositoryPart("host:5000/name:tag"), "host:5000/name");
    // The colon here stands before the last slash and belongs to the port. Only a colon after the
    // last slash begins a tag, so this reference is returned unchanged.
    EXPECT_EQ(Engine::repositoryPart("host:5000/name"), "host:5000/name");
}

TEST_F(LinuxContainerEngineTest, TheFirstStartUnpacksTheImageAndLaterOnesReuseItsTree) {
    run(engine->ensureRunning(makeSpec("a-canary")));
    const std::string stem = Engine::sanitizeRef(defaultImage);
    EXPECT_EQ(images->pulls.size(), 1u);
    // The digest is kept in a file beside the cache, named after the reference. Later starts
    // compare it with the registry's answer to learn whether the tag has moved.
    EXPECT_EQ(fileContents(rootfs() / (stem + ".digest")), images->digestOf(defaultImage));
    EXPECT_EQ(run(engine->recordedRootfsDigest(defaultImage)), images->digestOf(defaultImage));
    ASSERT_EQ(runtime->started.size(), 1u);
    const auto config = runtime->started[0];
    EXPECT_TRUE(fs::exists(fs::path(config.imageTree) / "etc/os-release"));
    EXPECT_EQ(fs::path(config.imageTree).parent_path(), rootfs());
    EXPECT_EQ(config.imageEnv,
              (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}));
    // The instance has upper and work folders of its own over the image tree, which is why several
    // instances can stand on one tree without seeing each other's files.
    EXPECT_EQ(config.upperDir, (instances() / "a-canary" / "upper").string());
    EXPECT_TRUE(fs::is_directory(config.workDir));
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);

    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_EQ(images->pulls.size(), 1u);
    // The one query comes from the second start. The first had nothing cached to compare and went
    // straight to the pull.
    EXPECT_EQ(images->registryQueries, 1);
    EXPECT_EQ(runtime->started[1].imageTree, config.imageTree);
}

TEST_F(LinuxContainerEngineTest, AMovedTagIsFollowedOnlyWithUpdateChecksOnAndAReachableRegistry) {
    run(engine->ensureRunning(makeSpec("a-canary")));
    const std::string oldTree = runtime->started[0].imageTree;
    // remoteDigests is what the registry answers for a reference, and digests is what a pull
    // brings. Changing only the first moves the tag. The value is "sha256:" and 64 hexadecimal
    // digits, 60 repeated and 4 more.
    images->remoteDigests[defaultImage] = "sha256:" + std::string(60, 'b') + "0002";

    // With the checks off the registry is not even asked, and the start uses the cached tree.
    settings.set(ContainerServiceSettings::autoCheckImageUpdatesKey, false);
    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_EQ(images->registryQueries, 0);
    EXPECT_EQ(runtime->started.back().imageTree, oldTree);

    settings.remove(ContainerServiceSettings::autoCheckImageUpdatesKey);
    // A registry that can't be reached must not stop a start while a cached tree is there: the
    // query is made, fails, and the old tree is used without a pull.
    images->registryFailure = "connection refused";
    run(engine->ensureRunning(makeSpec("c-canary")));
    EXPECT_EQ(images->registryQueries, 1);
    EXPECT_EQ(runtime->started.back().imageTree, oldTree);
    EXPECT_EQ(images->pulls.size(), 1u);

    images->registryFailure.reset();
    // Now a pull would bring the new digest too. The start sees that the recorded digest differs
    // from the registry's, deletes the stored image and pulls a second time.
    images->digests[defaultImage] = images->remoteDigests[defaultImage];
    run(engine->ensureRunning(makeSpec("d-canary")));
    EXPECT_EQ(images->pulls.size(), 2u);
    EXPECT_EQ(images->deleted, std::vector<std::string>{defaultImage});
    const std::string newTree = runtime->started.back().imageTree;
    EXPECT_NE(newTree, oldTree);
    // The older tree stays while instances stand on it, and goes with the last of them.
    EXPECT_TRUE(fs::exists(oldTree));
    // a, b and c stand on the old tree and d on the new one. Removing a and b still leaves c on
    // the old tree, so its folder may go only after the third removal.
    for (const char* name : {"a-canary", "b-canary"})
        EXPECT_TRUE(run(engine->remove(name)));
    EXPECT_TRUE(fs::exists(oldTree));
    EXPECT_TRUE(run(engine->remove("c-canary")));
    EXPECT_FALSE(fs::exists(oldTree));
    EXPECT_TRUE(fs::exists(newTree));
}

TEST_F(LinuxContainerEngineTest, ACacheWithoutItsDigestIsNeverComparedAndReportsNoLocalDigest) {
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::notInstalled());
    run(engine->ensureRunning(makeSpec("a-canary")));
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::upToDate());
    images->remoteDigests[defaultImage] = "sha256:" + std::string(60, 'c') + "0003";
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::updateAvailable());
    images->registryFailure = "registry says no";
    // The check turns a registry failure into a status that carries the message; it does not
    // throw.
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::unknown("registry says no"));
    images->registryFailure.reset();

    // Without this file the tree is still usable but can't be compared. Neither the check nor the
    // next start asks the registry then, and the start keeps the cached tree instead of pulling
    // again.
    fs::remove(rootfs() / (Engine::sanitizeRef(defaultImage) + ".digest"));
    const int queries = images->registryQueries;
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::unknown("no local digest recorded"));
    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_EQ(images->registryQueries, queries);
    EXPECT_EQ(images->pulls.size(), 1u);
}

TEST_F(LinuxContainerEngineTest, FailedBuildsSayWhatFailedAndLeaveNothingHalfMade) {
    runtime->unpackFailure = "layer 2 is corrupt";
    auto error = startError(makeSpec("a-canary"));
    EXPECT_EQ(error.description(),
              "Failed to build the sandbox root filesystem: " + defaultImage + ": layer 2 is corrupt");
    // Nothing may stay under the cache folder after a failed build, as a half-unpacked tree could
    // otherwise be taken for a finished one by a later start.
    EXPECT_EQ(rootfsEntries(), std::vector<std::string>{});
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
    EXPECT_FALSE(fs::exists(instances() / "a-canary"));

    runtime->unpackFailure.reset();
    // The failed build left no cached tree, so this start has to pull again and meets its failure
    // one step earlier, with a message of its own.
    images->pullFailure = "manifest unknown";
    error = startError(makeSpec("a-canary"));
    EXPECT_EQ(error.description(),
              "Failed to pull the sandbox base image: " + defaultImage + ": manifest unknown");
    EXPECT_EQ(run(engine->currentDownloadProgress()), std::nullopt);
    EXPECT_FALSE(run(engine->isRunning("a-canary")));
}

TEST_F(LinuxContainerEngineTest, AHostileDigestNamesNoFolder) {
    // Taken as part of a path, this digest would lead out of the cache folder. The start must fail
    // as a failed build before a folder is made from it.
    images->digests[defaultImage] = "sha256:../../etc";
    const auto error = startError(makeSpec("a-canary"));
    EXPECT_EQ(error.errorCase(), ContainerError::Case::rootfsBuildFailed);
    EXPECT_EQ(rootfsEntries(), std::vector<std::string>{});
}

TEST_F(LinuxContainerEngineTest, PruningForgetsOlderDefaultTagsButKeepsCustomImages) {
    // The same repository as the default image with another tag counts as an older default. The
    // custom image has a different repository and is left alone even though it is not the default.
    const std::string older = Engine::repositoryPart(defaultImage) + ":26.06";
    const std::string custom = "registry.example/me/custom:1";
    images->digests[older] = "sha256:" + std::string(60, 'd') + "0004";
    images->digests[custom] = "sha256:" + std::string(60, 'e') + "0005";
    run(engine->ensureRunning(makeSpec("old-canary", {.image = older})));
    run(engine->ensureRunning(makeSpec("custom-canary", {.image = custom})));
    run(engine->ensureRunning(makeSpec("new-canary")));
    const std::string olderTree = runtime->started[0].imageTree;
    // Reconciling leaves running containers alone, so they are stopped first. old-canary is
    // missing from the names to keep; once its instance is gone, nothing stands on the older tree
    // and the tree can go too.
    run(engine->shutdown());

    run(engine->reconcileDisk({"custom-canary", "new-canary"}));
    const auto entries = rootfsEntries();
    const std::string olderStem = Engine::sanitizeRef(older);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), olderStem + ".image"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), olderStem + ".digest"), 0);
    EXPECT_FALSE(fs::exists(olderTree));
    for (const auto& kept : {Engine::sanitizeRef(custom), Engine::sanitizeRef(defaultImage)}) {
        EXPECT_EQ(std::count(entries.begin(), entries.end(), kept + ".image"), 1) << kept;
        EXPECT_EQ(std::count(entries.begin(), entries.end(), kept + ".digest"), 1) << kept;
    }
    EXPECT_TRUE(fs::exists(runtime->started[1].imageTree));

    // This forgets the record of the default image, which is what the check looks at, and not
    // necessarily its tree.
    run(engine->removeDefaultRootfs());
    EXPECT_EQ(run(engine->checkDefaultImageUpdate()), ImageUpdateStatus::notInstalled());
    // The kept instance still stands on the default tree.
    EXPECT_TRUE(fs::exists(runtime->started[2].imageTree));
}

// ---------------------------------------------------------------------------------------------
// Instances and seeding.

TEST(LinuxContainerEngineSeed, TheScriptFollowsTheSpecification) {
    // The trailing "|| true" keeps this step from failing the script, for instance in an image
    // that has no git.
    const std::string base = "git config --system --add safe.directory '*' 2>/dev/null || true";
    EXPECT_EQ(Engine::seedScript(makeSpec("a")), base);
    // getent looks first, so an image that already knows user 501 keeps its entry. Otherwise a
    // line is added to /etc/passwd, with group 0 because no gid was given; the next case, with gid
    // 20, gets "501:20". The shell named in it is tolm where that can be executed and bash
    // elsewhere.
    EXPECT_EQ(Engine::seedScript(makeSpec("a", {.uid = 501})),
              base + "; getent passwd 501 >/dev/null 2>&1 || { s=/bin/bash; [ -x /usr/local/bin/tolm ] && "
                     "s=/usr/local/bin/tolm; echo \"morvane:x:501:0:Morvane Agent:/tmp:$s\" >> /etc/passwd "
                     "2>/dev/null; } || true");
    EXPECT_NE(Engine::seedScript(makeSpec("a", {.uid = 501, .gid = 20})).find("morvane:x:501:20:"),
              std::string::npos);
    const std::string withShims = Engine::seedScript(makeSpec("a", {.interceptors = true}));
    // The snippets begin with " && " and so hang on the mkdir: once a step fails, the later ones
    // of this chain are skipped. The semicolon before the install script makes that part run in
    // any case.
    EXPECT_EQ(withShims, base + "; mkdir -p /usr/local/bin" +
                             Engine::installShimSnippet(gitInterceptorSource(), "/usr/local/bin/git") +
                             Engine::installShimSnippet(ghInterceptorSource(), "/usr/local/bin/gh") + "; " +
                             CommandInterceptor::installScript());
    // The source travels in base64, whose alphabet has no quotes, so nothing in a shim can end the
    // single-quoted shell string early.
    EXPECT_EQ(Engine::installShimSnippet("hi", "/p"),
              " && printf %s 'aGk=' | base64 -d > /p && chmod 0755 /p");
}

TEST(LinuxContainerEngineSeed, RecipeFilesParseAsWholeNumbersOnly) {
    // White space around the number and a leading sign are accepted. Text after the digits, a sign
    // alone and an empty file give nothing, and so does a number of twenty nines, which is beyond
    // 64 bits and must not be cut down to some other value.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1", 1},     {"  1\n", 1}, {"+1", 1},  {"-3", -3}, {"2", 2},
        {"word", {}}, {"", {}},     {"1x", {}}, {"+", {}},  {"99999999999999999999", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Engine::parseSeedRecipe(text), expected) << '"' << text << '"';
}

TEST_F(LinuxContainerEngineTest, ANewInstanceIsSeededOnceAndAFailedSeedIsRetried) {
    const auto spec = makeSpec("a-canary", {.uid = 501});
    run(engine->ensureRunning(spec));
    EXPECT_EQ(seedRuns(), 1u);
    // The specification asks for user 501, yet seeding runs as root, since it writes to system
    // files such as /etc/passwd.
    EXPECT_EQ(runtime->execs[0].second.uid, 0u);
    // The recipe number is recorded beside the instance folder. A restart that finds the same
    // number there skips the seeding.
    EXPECT_EQ(fileContents(instances() / "a-canary.seed"), "1");
    run(engine->stop("a-canary"));
    run(engine->ensureRunning(spec));
    EXPECT_EQ(seedRuns(), 1u);

    // Another number, a word and an empty file all count as "not seeded with this recipe", so the
    // script runs once more for each. The file is rewritten while the container is stopped,
    // because it is the next start that reads it.
    for (const char* recorded : {"2", "word", ""}) {
        run(engine->stop("a-canary"));
        std::ofstream(instances() / "a-canary.seed") << recorded;
        const auto before = seedRuns();
        run(engine->ensureRunning(spec));
        EXPECT_EQ(seedRuns(), before + 1) << recorded;
    }

    // Only the seed script fails here; other commands succeed. The start goes through all the
    // same, but the recipe is not recorded, and that is what makes the next start try again.
    runtime->onExec = [](const std::string&, const RuntimeProcessConfig& config) {
        return ExecResult{config.argv.back().find("safe.directory") != std::string::npos ? 1 : 0, {}, {}};
    };
    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_FALSE(fs::exists(instances() / "b-canary.seed"));
    run(engine->stop("b-canary"));
    runtime->onExec = nullptr;
    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_EQ(fileContents(instances() / "b-canary.seed"), "1");
}

TEST_F(LinuxContainerEngineTest, AnImageWithoutTheBridgeFailsOnlyAFreshInstanceThatNeedsTheControlPlane) {
    // The script is the last argument of the shell's command line, so comparing that one argument
    // singles out the bridge check and lets the seeding succeed.
    runtime->onExec = [](const std::string&, const RuntimeProcessConfig& config) {
        return ExecResult{config.argv.back() == Engine::controlBridgeCheckScript() ? 1 : 0, {}, {}};
    };
    const std::string image = "registry.example/plain:1";
    const auto error = startError(makeSpec("a-canary", {.image = image, .control = "/run/c.sock"}));
    // In the terms of a runc container on Linux: no virtual machine, no vsock, and no registry
    // for the default image, which this computer builds.
    EXPECT_EQ(error.description(),
              "Failed to start the container: image registry.example/plain:1 can't run the control bridge "
              "that links the chat to Morvane: it must provide `node` and /opt/morvane/control-bridge.js. "
              "Use the default image, which this computer builds with both (leave the project's image "
              "empty), or add Node.js and that file to your own image.");
    for (std::string_view foreign : {"VM", "vsock", defaultImage.c_str()})
        EXPECT_EQ(error.description().find(foreign), std::string::npos) << foreign;
    // The error tells the caller that the bridge is missing but does not undo the start: the
    // container is up and counts as running, unlike after a failure of the runtime itself.
    EXPECT_TRUE(run(engine->isRunning("a-canary")));
    // Later starts of the instance are not checked again.
    run(engine->stop("a-canary"));
    run(engine->ensureRunning(makeSpec("a-canary", {.image = image, .control = "/run/c.sock"})));
    // Without a control socket there is nothing to check.
    run(engine->ensureRunning(makeSpec("b-canary", {.image = image})));
    // The one run is that of the first start; neither the restart nor b-canary added another. The
    // searched text ends in "; }", which sets it apart from the loop in the init command line,
    // where "; sleep 1" follows the file name.
    EXPECT_EQ(runtime->shellRunsContaining("control-bridge.js; }"), 1u);
}

TEST_F(LinuxContainerEngineTest, ReconcilingRemovesOnlyUnkeptStoppedInstancesOfThisBuild) {
    for (const char* name : {"a-canary", "b-canary", "c", "live-canary"})
        run(engine->ensureRunning(makeSpec(name)));
    for (const char* name : {"a-canary", "b-canary", "c"})
        run(engine->stop(name));
    // Each name is a case of its own: a-canary is stopped and not listed, so it goes along with
    // its seed file; b-canary is listed; "c" lacks the "-canary" ending and is not this build's to
    // remove; live-canary is running. The image tree stays because instances still stand on it.
    run(engine->reconcileDisk({"b-canary"}));
    EXPECT_FALSE(fs::exists(instances() / "a-canary"));
    EXPECT_FALSE(fs::exists(instances() / "a-canary.seed"));
    for (const char* name : {"b-canary", "c", "live-canary"})
        EXPECT_TRUE(fs::exists(instances() / name)) << name;
    EXPECT_TRUE(fs::exists(runtime->started[0].imageTree));
}

// ---------------------------------------------------------------------------------------------
// Starting, running and stopping.

TEST_F(LinuxContainerEngineTest, ALiveNameReturnsAtOnceAndRecordsTheNewSpecification) {
    const auto first = run(engine->ensureRunning(makeSpec("a-canary")));
    EXPECT_EQ(first.name, "a-canary");
    EXPECT_EQ(first.hostGateway, "10.0.2.2");
    const auto changed = makeSpec("a-canary", {.cpus = 6});
    const auto second = run(engine->ensureRunning(changed));
    EXPECT_EQ(second.hostGateway, "10.0.2.2");
    // The container that is running keeps its 2 CPUs and no second one is started; only the
    // recorded specification changes to 6.
    EXPECT_EQ(runtime->started.size(), 1u);
    EXPECT_EQ(run(engine->lastSpec("a-canary")), changed);
}

TEST_F(LinuxContainerEngineTest, StartsOfOneNameAtOnceShareOneContainerAndOneOutcome) {
    // Two chats of a control project start together: both wait on the pull, then the second
    // must use the first's container rather than start (and on failure stop) it again.
    images->pullGate = std::make_shared<OneShotEvent>();
    auto first = start(engine->ensureRunning(makeSpec("a-canary")));
    auto second = start(engine->ensureRunning(makeSpec("a-canary")));
    // Both starts must have got as far as they can before the gate opens; otherwise they would not
    // overlap and the test would show nothing.
    drain();
    images->pullGate->set();
    EXPECT_EQ(finish(first).name, "a-canary");
    EXPECT_EQ(finish(second).name, "a-canary");
    EXPECT_EQ(runtime->started.size(), 1u);
    EXPECT_TRUE(runtime->stopped.empty()) << "a duplicate start stopped the live container";
    EXPECT_TRUE(run(engine->isRunning("a-canary")));
    EXPECT_EQ(runtime->running, std::vector<std::string>{"a-canary"});

    // A failed start fails its joiner too, and the next start tries afresh.
    images->pullGate = std::make_shared<OneShotEvent>();
    runtime->startFailure = "runc run failed";
    // A different image makes this start pull and so stop at the gate. The default image is cached
    // by now, and its start would go straight past it.
    const auto other = makeSpec("b-canary", {.image = "registry.example/other:1"});
    auto failing = start(engine->ensureRunning(other));
    auto joining = start(engine->ensureRunning(other));
    drain();
    images->pullGate->set();
    EXPECT_THROW(finish(failing), ContainerError);
    EXPECT_THROW(finish(joining), ContainerError);
    // One start for a-canary and one failed attempt for b-canary, shared by both callers. Two
    // attempts of their own would make it 3.
    EXPECT_EQ(runtime->started.size(), 2u);
    runtime->startFailure.reset();
    EXPECT_EQ(run(engine->ensureRunning(other)).name, "b-canary");
    EXPECT_TRUE(run(engine->isRunning("a-canary")));
}

TEST_F(LinuxContainerEngineTest, TheInitCommandLineAndRelaysFollowTheSockets) {
    // The image's own init is used where there is one. Otherwise a sleep without end keeps the
    // container alive, as it would stop with its first process. exec replaces the shell, so no
    // extra process stays in between.
    const std::string fixed =
        "if [ -x /usr/sbin/tavix-init ]; then exec /usr/sbin/tavix-init; fi; exec /bin/sleep infinity";
    const std::string proxyVars =
        "MORVANE_PROXY_BRIDGE_PORT=9098 MORVANE_PROXY_BRIDGE_SOCKET=/run/morvane/proxy.sock ";
    // The settings in `e` go in front of both commands, because either the init or the loop starts
    // the bridge, depending on the image. The loop starts the bridge again a second after it ends
    // and runs in the background, so that the sleep can take the shell's place.
    const auto bridged = [](const std::string& e) {
        return "if [ -x /usr/sbin/tavix-init ]; then " + e +
               "TAVIX_BRIDGE=1 exec /usr/sbin/tavix-init; fi; " + "(while true; do " + e +
               "node /opt/morvane/control-bridge.js; sleep 1; done) & exec /bin/sleep infinity";
    };
    struct Case {
        std::optional<std::string> control, proxy;
        std::string line;
        std::vector<RuntimeSocketRelay> relays;
    };
    // The second case shows that a proxy socket alone changes nothing: its traffic goes through
    // the bridge, which runs only with a control socket.
    const std::vector<Case> cases = {
        {{}, {}, fixed, {}},
        {{}, "/h/proxy.sock", fixed, {}},
        {"/h/control.sock", {}, bridged(""), {{"/h/control.sock", "/run/morvane/control.sock"}}},
        {"/h/control.sock",
         "/h/proxy.sock",
         bridged(proxyVars),
         {{"/h/control.sock", "/run/morvane/control.sock"}, {"/h/proxy.sock", "/run/morvane/proxy.sock"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a name of its own. With a live name the start would return at once, and
        // the configuration compared below would be the previous one.
        const auto spec =
            makeSpec("c" + std::to_string(n++) + "-canary", {.control = c.control, .proxy = c.proxy});
        EXPECT_EQ(Engine::initCommandLine(spec), c.line);
        run(engine->ensureRunning(spec));
        const auto& config = runtime->started.back();
        EXPECT_EQ(config.initArgs, (std::vector<std::string>{"/bin/sh", "-c", c.line}));
        EXPECT_EQ(config.relays, c.relays);
    }
}

TEST_F(LinuxContainerEngineTest, MountsLimitsAndTheMappedUserComeFromTheSpecification) {
    const fs::path worktree = dir.path / "worktree";
    const fs::path cache = dir.path / "cache";
    fs::create_directories(worktree);
    fs::create_directories(cache);
    const std::vector<ContainerSpec::Mount> mounts = {{cache.string(), "/cache", true},
                                                      {worktree.string(), "/work", false}};
    run(engine->ensureRunning(makeSpec(
        "a-canary",
        {.mounts = mounts, .workdir = "/work/sub", .uid = 501, .gid = 20, .cpus = 3, .memoryGiB = 6})));
    const auto config = runtime->started.back();
    EXPECT_EQ(config.mounts, (std::vector<RuntimeMount>{{cache.string(), "/cache", true},
                                                        {worktree.string(), "/work", false}}));
    EXPECT_EQ(config.cpus, 3);
    EXPECT_EQ(config.memoryBytes, 6 * gib);
    ASSERT_TRUE(config.mappedUser);
    // The first pair are the ids inside the container, the second those of the process on the
    // host, here the test's own. Without a uid in the specification there is no mapping, as the
    // next start shows.
    EXPECT_EQ(*config.mappedUser, (RuntimeMappedUser{501, 20, ::getuid(), ::getgid()}));

    run(engine->ensureRunning(makeSpec("b-canary", {.mounts = mounts})));
    EXPECT_FALSE(runtime->started.back().mappedUser);

    // The source folder of this mount was never created. The start must fail with a clear case and
    // leave no container behind.
    const std::vector<ContainerSpec::Mount> missing = {{(dir.path / "gone").string(), "/work", false}};
    const auto error = startError(makeSpec("c-canary", {.mounts = missing, .uid = 501}));
    EXPECT_EQ(error.errorCase(), ContainerError::Case::startFailed);
    EXPECT_FALSE(run(engine->isRunning("c-canary")));
}

TEST_F(LinuxContainerEngineTest, AFailedStartIsCleanedUpAndCanBeRetriedByRestart) {
    runtime->startFailure = "runc run failed: container_linux.go: permission denied";
    const auto error = startError(makeSpec("a-canary"));
    EXPECT_EQ(error.description(),
              "Failed to start the container: runc run failed: container_linux.go: permission denied");
    // The runtime is told to stop the name even though its start failed, so that whatever the
    // attempt left behind is cleared before a retry.
    EXPECT_EQ(runtime->stopped, std::vector<std::string>{"a-canary"});
    EXPECT_FALSE(run(engine->isRunning("a-canary")));
    EXPECT_FALSE(run(engine->holdsBackgroundActivity()));

    runtime->startFailure.reset();
    // restart() takes no specification. It works here because the failed start had already
    // recorded one; for a name that was never started it returns false.
    EXPECT_TRUE(run(engine->restart("a-canary")));
    EXPECT_TRUE(run(engine->isRunning("a-canary")));

    // An empty gateway address counts as a failed start, even if the runtime raised no error.
    runtime->gateway.clear();
    EXPECT_EQ(startError(makeSpec("b-canary")).description(),
              "Couldn't determine the host gateway address for the container.");
}

TEST_F(LinuxContainerEngineTest, ExecRunsOnlyInLiveContainersWithTheGivenProcessSettings) {
    try {
        run(engine->exec("a-canary", "/", {}, {"true"}, {}, {}, {}));
        FAIL() << "exec into a stopped container started";
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.description(), "Container \"a-canary\" isn't running.");
    }
    run(engine->ensureRunning(makeSpec("a-canary")));
    auto handle = run(
        engine->exec("a-canary", "/work", {{"A", "1"}, {"B", "two"}}, {"ls", "-l"}, {}, {}, 512 * mebibyte));
    EXPECT_EQ(run(handle->wait()), 0);
    const auto& [name, config] = runtime->execs.back();
    EXPECT_EQ(name, "a-canary");
    EXPECT_EQ(config.argv, (std::vector<std::string>{"ls", "-l"}));
    EXPECT_EQ(config.env, (std::vector<std::string>{"A=1", "B=two"}));
    EXPECT_EQ(config.workdir, "/work");
    // Without a uid and gid the process runs as 0:0, whatever user the caller may have had in
    // mind, so a caller that wants the mapped user must pass it.
    EXPECT_EQ(config.uid, 0u);
    EXPECT_EQ(config.gid, 0u);
    EXPECT_EQ(config.memoryLimitBytes, 512 * mebibyte);

    // 4294967295 is 2^32 - 1, the largest id that fits in 32 bits, and is accepted. One more would
    // wrap to 0, which is root, and -1 would wrap to the largest id, so the next two calls have to
    // be refused before they reach the runtime.
    run(engine->exec("a-canary", "/", {}, {"id"}, 501, 4294967295LL, {}));
    EXPECT_EQ(runtime->execs.back().second.gid, 4294967295u);
    const auto execs = runtime->execs.size();
    EXPECT_THROW(run(engine->exec("a-canary", "/", {}, {"id"}, 4294967296LL, {}, {})), ContainerError);
    EXPECT_THROW(run(engine->exec("a-canary", "/", {}, {"id"}, -1, {}, {})), ContainerError);
    EXPECT_EQ(runtime->execs.size(), execs);
}

TEST_F(LinuxContainerEngineTest, RunCapturingKeepsBoundedOutputWithErrorsLast) {
    // A container that isn't running gives no result at all. This keeps it apart from a command
    // that ran and failed and from one that could not be run, both of which give an exit code.
    EXPECT_EQ(run(engine->runCapturing("a-canary", {"true"}, {}, 0, 0)), std::nullopt);
    run(engine->ensureRunning(makeSpec("a-canary")));
    const auto lines = [](int from, int to, const std::string& prefix) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            out.push_back(prefix + std::to_string(i));
        return out;
    };
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i)
            out += (i ? "\n" : "") + parts[i];
        return out;
    };

    runtime->onExec = [&](const std::string&, const RuntimeProcessConfig&) {
        return ExecResult{3, lines(1, 1000, "o"), {}};
    };
    auto captured = run(engine->runCapturing("a-canary", {"big"}, {}, 0, 0));
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->exitCode, 3);
    // Of the 1000 lines, o441 to o500 remain: those after the 500th are dropped, and of the ones
    // before it the last 60 are kept. The exit code still comes through.
    EXPECT_EQ(captured->output, joined(lines(441, 500, "o")));
    EXPECT_EQ(runtime->execs.back().second.workdir, "/");

    runtime->onExec = [&](const std::string&, const RuntimeProcessConfig&) {
        auto out = lines(1, 10, "o");
        // These two bytes are not valid UTF-8. The line vanishes from the result while its
        // neighbours o3 and o4 stay, so one bad line doesn't cost the rest of the output.
        out.insert(out.begin() + 3, std::string("\xff\xfe"));
        return ExecResult{0, out, lines(1, 5, "e")};
    };
    captured = run(engine->runCapturing("a-canary", {"small"}, {}, 0, 0));
    auto expected = lines(1, 10, "o");
    const auto errors = lines(1, 5, "e");
    // The error lines come after the normal ones, so they are at the end of the text, the part
    // that survives when long output is cut.
    expected.insert(expected.end(), errors.begin(), errors.end());
    EXPECT_EQ(captured->output, joined(expected));

    runtime->onExec = [](const std::string&, const RuntimeProcessConfig&) -> ExecResult {
        throw std::runtime_error("runc exec: no such container");
    };
    // The exception does not reach the caller: it becomes exit code -1, with the message as the
    // output.
    captured = run(engine->runCapturing("a-canary", {"x"}, {}, 0, 0));
    EXPECT_EQ(captured->exitCode, -1);
    EXPECT_EQ(captured->output, "runc exec: no such container");
}

TEST_F(LinuxContainerEngineTest, RestartRemoveAndExistenceFollowTheNamesState) {
    EXPECT_FALSE(run(engine->restart("never-canary")));
    EXPECT_TRUE(runtime->started.empty());
    // Removing a name that never existed counts as success, so a caller need not check first.
    EXPECT_TRUE(run(engine->remove("never-canary")));
    EXPECT_FALSE(run(engine->containerExists("never-canary")));

    run(engine->ensureRunning(makeSpec("a-canary")));
    // Stands for something the container wrote. It must outlive a restart, which stops and starts
    // the container but keeps its instance folder.
    std::ofstream(instances() / "a-canary" / "upper" / "kept") << "x";
    EXPECT_TRUE(run(engine->restart("a-canary")));
    EXPECT_EQ(runtime->stopped, std::vector<std::string>{"a-canary"});
    EXPECT_TRUE(fs::exists(instances() / "a-canary" / "upper" / "kept"));
    EXPECT_EQ(run(engine->list()), std::vector<std::string>{"a-canary"});

    // Stopping keeps the folder, so the container still exists. Removing deletes it and forgets
    // the specification as well, which is why the restart below returns false.
    run(engine->stop("a-canary"));
    EXPECT_TRUE(run(engine->containerExists("a-canary")));
    EXPECT_TRUE(run(engine->remove("a-canary")));
    EXPECT_FALSE(fs::exists(instances() / "a-canary"));
    EXPECT_FALSE(run(engine->containerExists("a-canary")));
    EXPECT_FALSE(run(engine->restart("a-canary")));
    EXPECT_TRUE(run(engine->list()).empty());
}

TEST_F(LinuxContainerEngineTest, TheBackgroundActivityIsHeldWhileAContainerRuns) {
    EXPECT_FALSE(run(engine->holdsBackgroundActivity()));
    run(engine->ensureRunning(makeSpec("a-canary")));
    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_TRUE(run(engine->holdsBackgroundActivity()));
    run(engine->stop("a-canary"));
    // b-canary is still running. The hold ends with the last container and not with the first that
    // stops.
    EXPECT_TRUE(run(engine->holdsBackgroundActivity()));
    run(engine->shutdown());
    EXPECT_FALSE(run(engine->holdsBackgroundActivity()));
    EXPECT_TRUE(runtime->running.empty());
}

TEST(LinuxContainerEngineProbe, VerdictsFollowTheProbesExitStatus) {
    using Captured = ContainerEngine::Captured;
    // The script's exit status decides: 0 is an answer, 3 a connection without an answer, 2 a
    // bridge that can't be reached, with the output kept as the reason. Other codes mean that the
    // probe itself failed, among them 127 from a shell without node and -1, which runCapturing
    // gives when the command could not be run.
    EXPECT_EQ(Engine::controlPlaneVerdict(std::nullopt),
              ControlPlaneProbe{ControlPlaneProbeFailed{"container isn't running"}});
    EXPECT_EQ(Engine::controlPlaneVerdict(Captured{0, "RESPONSIVE"}),
              ControlPlaneProbe{ControlPlaneResponsive{}});
    EXPECT_EQ(Engine::controlPlaneVerdict(Captured{3, "SILENT"}),
              ControlPlaneProbe{ControlPlaneUnresponsive{}});
    EXPECT_EQ(Engine::controlPlaneVerdict(Captured{2, "REFUSED:ECONNREFUSED"}),
              ControlPlaneProbe{ControlPlaneBridgeUnreachable{"REFUSED:ECONNREFUSED"}});
    EXPECT_EQ(Engine::controlPlaneVerdict(Captured{127, "sh: node: not found"}),
              ControlPlaneProbe{ControlPlaneProbeFailed{"exit 127: sh: node: not found"}});
    EXPECT_EQ(Engine::controlPlaneVerdict(Captured{-1, "exec failed"}),
              ControlPlaneProbe{ControlPlaneProbeFailed{"exit -1: exec failed"}});
}

TEST_F(LinuxContainerEngineTest, TheProbeRunsNodeAsRootWithAnEmptyEnvironment) {
    EXPECT_EQ(run(engine->probeControlPlane("a-canary")),
              ControlPlaneProbe{ControlPlaneProbeFailed{"container isn't running"}});
    run(engine->ensureRunning(makeSpec("a-canary")));
    runtime->onExec = [](const std::string&, const RuntimeProcessConfig&) {
        return ExecResult{2, {"REFUSED:ECONNREFUSED"}, {}};
    };
    EXPECT_EQ(run(engine->probeControlPlane("a-canary")),
              ControlPlaneProbe{ControlPlaneBridgeUnreachable{"REFUSED:ECONNREFUSED"}});
    const auto& config = runtime->execs.back().second;
    // Node is started directly and not through a shell, so the script needs no quoting.
    EXPECT_EQ(config.argv, (std::vector<std::string>{"node", "-e", Engine::controlPlaneProbeScript()}));
    EXPECT_TRUE(config.env.empty());
    EXPECT_EQ(config.uid, 0u);
    runtime->onExec = [](const std::string&, const RuntimeProcessConfig&) -> ExecResult {
        throw std::runtime_error("no exec agent");
    };
    EXPECT_EQ(run(engine->probeControlPlane("a-canary")),
              ControlPlaneProbe{ControlPlaneProbeFailed{"exit -1: no exec agent"}});
}

TEST_F(LinuxContainerEngineTest, CPUSamplesStayBetweenNoneAndAll) {
    EXPECT_EQ(run(engine->sampleResourceUsage("a-canary")), std::nullopt);
    run(engine->ensureRunning(makeSpec("a-canary", {.cpus = 2})));
    // One sample takes two readings 200 ms apart. The drain brings the operation to its wait
    // between them, and only then may the clock move; advanced earlier, it would leave the
    // operation asleep and finish() would throw.
    const auto sample = [&] {
        auto future = start(engine->sampleResourceUsage("a-canary"));
        drain();
        clock->advance(200'000'000);
        return finish(future);
    };
    struct Case {
        std::uint64_t before, after;
        double percent;
    };
    // 200 ms on 2 CPUs is 400 000 µs of CPU time.
    for (const auto& c : std::vector<Case>{{0, 200'000, 50}, {0, 4'000'000, 100}, {500'000, 100, 0}}) {
        // The first reading serves only as the starting point for the CPU time; the memory figures
        // come from the second. The cases give 200 000 / 400 000 = 50 percent, 4 000 000 / 400 000
        // = 1000 percent capped at 100, and a counter that went back from 500 000 to 100, which
        // must give 0 and not a huge unsigned difference.
        runtime->readings["a-canary"] = {reading(1 * gib, 4 * gib, c.before),
                                         reading(2 * gib, 4 * gib, c.after)};
        const auto result = sample();
        ASSERT_TRUE(result);
        EXPECT_DOUBLE_EQ(result->cpuPercent, c.percent);
        EXPECT_EQ(result->memoryUsedBytes, 2 * gib);
        EXPECT_EQ(result->memoryTotalBytes, 4 * gib);
    }
    // A failed reading gives no sample instead of one full of zeros, which would look like an idle
    // container.
    runtime->readings["a-canary"] = {std::nullopt};
    EXPECT_EQ(sample(), std::nullopt);
}

// The fake runtime's processes, run on this machine for real.
ExecResult runOnHost(const std::string&, const RuntimeProcessConfig& config) {
    // Only the command line is taken from the configuration; its environment, folder and user are
    // not applied.
    RunToCompletionSpec spec;
    // A bare name is looked up in /usr/bin, so "node" becomes /usr/bin/node. An absolute path is
    // used as it is.
    spec.path = config.argv[0].front() == '/' ? config.argv[0] : "/usr/bin/" + config.argv[0];
    spec.argv = config.argv;
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.cwd = "/";
    spec.timeout = std::chrono::seconds(30);
    const auto done = runToCompletion(spec);
    ExecResult result{done.termination.status, {}, {}};
    // Results are lists of lines, as from the fake, so both streams are split and lose their line
    // ends.
    std::istringstream out(done.stdout), err(done.stderr);
    for (std::string line; std::getline(out, line);)
        result.out.push_back(line);
    for (std::string line; std::getline(err, line);)
        result.err.push_back(line);
    return result;
}

TEST(LinuxContainerEngineSeed, TheScriptIsValidShell) {
    const auto spec = makeSpec("a", {.interceptors = true, .uid = 501, .gid = 20});
    // The option -n makes the shell parse the script without running it. That matters here, as the
    // seed script would otherwise write to /etc/passwd and /usr/local/bin of the machine that runs
    // the tests.
    const auto result =
        runOnHost("", RuntimeProcessConfig{{"/bin/sh", "-n", "-c", Engine::seedScript(spec)}});
    EXPECT_EQ(result.exitCode, 0) << (result.err.empty() ? "" : result.err[0]);
    const auto check =
        runOnHost("", RuntimeProcessConfig{{"/bin/sh", "-n", "-c", Engine::controlBridgeCheckScript()}});
    EXPECT_EQ(check.exitCode, 0);
}

TEST_F(LinuxContainerEngineTest, TheProbeScriptTellsAnAnsweringBridgeFromAMissingOne) {
    run(engine->ensureRunning(makeSpec("a-canary")));
    // From here on the probe really runs node. Nobody listens on the bridge's port yet, so the
    // connection is refused.
    runtime->onExec = runOnHost;
    EXPECT_EQ(run(engine->probeControlPlane("a-canary")),
              ControlPlaneProbe{ControlPlaneBridgeUnreachable{"REFUSED:ECONNREFUSED"}});

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ContainerSpec::controlBridgePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening has to begin before the probe starts. The system then completes the connection
    // even if the thread has not reached accept() yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string request;
    // The answer must come from another thread, because this one is blocked while the probe's
    // process runs.
    std::thread bridge([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[256];
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n > 0) request.assign(buffer, std::size_t(n));
        // An error status is enough: the probe asks whether something answers at all, not whether
        // the request was accepted.
        const std::string answer = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
        (void)::write(connection, answer.data(), answer.size());
        ::close(connection);
    });
    const auto verdict = run(engine->probeControlPlane("a-canary"));
    // The thread writes `request`, so it has to be joined before the comparison below reads it.
    bridge.join();
    ::close(listener);
    EXPECT_EQ(verdict, ControlPlaneProbe{ControlPlaneResponsive{}});
    EXPECT_EQ(request, "GET /mcp HTTP/1.1\r\nHost: morvane\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Memory.

TEST(MemoryBalloonTest, TargetsGoOnlyToAnAttachedDeviceAndOnlyWhenTheyMoveEnough) {
    MemoryBalloon balloon;
    // Without an attached device there is nobody to tell, so no target is sent and none is
    // returned, even with a threshold of 0.
    EXPECT_EQ(balloon.setTarget(4 * gib, 0), std::nullopt);
    std::vector<std::uint64_t> sent;
    balloon.attach([&](std::uint64_t bytes) { sent.push_back(bytes); });
    EXPECT_EQ(balloon.setTarget(3 * gib, 256 * mebibyte), 3 * gib);
    // The distance is measured from the last target sent. 255 MiB is under the threshold of 256
    // and is dropped; the next call moves by exactly 256 MiB and is sent, so the threshold itself
    // is enough, in either direction.
    EXPECT_EQ(balloon.setTarget(3 * gib + 255 * mebibyte, 256 * mebibyte), std::nullopt);
    EXPECT_EQ(balloon.setTarget(3 * gib - 256 * mebibyte, 256 * mebibyte), 3 * gib - 256 * mebibyte);
    // A threshold of 0 sends even an unchanged value, which is how a target can be repeated on
    // purpose.
    EXPECT_EQ(balloon.setTarget(3 * gib - 256 * mebibyte, 0), 3 * gib - 256 * mebibyte);
    EXPECT_EQ(sent,
              (std::vector<std::uint64_t>{3 * gib, 3 * gib - 256 * mebibyte, 3 * gib - 256 * mebibyte}));
}

TEST_F(LinuxContainerEngineTest, EachLevelSizesTheFirstTargetFromTheGuestsUse) {
    struct Case {
        std::string level;
        std::uint64_t used, limit, target;
    };
    // Balanced leaves 1 GiB above the use: 2 GiB used gives 3. Conservative still grants 2 GiB to
    // a guest that uses only 256 MiB. Aggressive with 7 GiB used ends at 8 GiB, the limit.
    const std::vector<Case> cases = {
        {"balanced", 2 * gib, 8 * gib, 3 * gib},
        {"conservative", 256 * mebibyte, 8 * gib, 2 * gib},
        {"aggressive", 7 * gib, 8 * gib, 8 * gib},
    };
    for (const auto& c : cases) {
        // The container must not be alive when a case starts, or the start would return at once
        // and send no first target.
        run(engine->shutdown());
        makeEngine();
        runtime->targets.clear();
        settings.set(ContainerServiceSettings::memoryManagementKey, c.level);
        runtime->readings["a-canary"] = {reading(c.used, c.limit)};
        run(engine->ensureRunning(makeSpec("a-canary", {.memoryGiB = 8})));
        EXPECT_EQ(runtime->targets,
                  (std::vector<std::pair<std::string, std::uint64_t>>{{"a-canary", c.target}}))
            << c.level;
    }
}

TEST_F(LinuxContainerEngineTest, LaterPassesSendOnlyChangesOfTheHysteresisButAlwaysTheFallback) {
    settings.set(ContainerServiceSettings::memoryManagementKey, std::string("balanced"));
    runtime->readings["a-canary"] = {reading(1 * gib, 8 * gib)};
    run(engine->ensureRunning(makeSpec("a-canary", {.memoryGiB = 8})));
    ASSERT_EQ(runtime->targets.size(), 1u);
    EXPECT_EQ(runtime->targets.back().second, 2 * gib);

    // The new target would be 2 GiB + 127 MiB, only 127 MiB from the one sent, so nothing goes
    // out. One MiB more reaches the threshold of 128 and is sent.
    runtime->readings["a-canary"] = {reading(1 * gib + 127 * mebibyte, 8 * gib)};
    run(engine->reclaimMemoryNow());
    EXPECT_EQ(runtime->targets.size(), 1u);
    runtime->readings["a-canary"] = {reading(1 * gib + 128 * mebibyte, 8 * gib)};
    run(engine->adjustBalloons(0));
    ASSERT_EQ(runtime->targets.size(), 2u);
    EXPECT_EQ(runtime->targets.back().second, 2 * gib + 128 * mebibyte);

    // No reading and a reading of 0 bytes used are treated alike: the guest gets its full 8 GiB
    // back. Both passes send it although the value doesn't change, since a guest that can't be
    // read may have missed the last one.
    for (const auto& failing :
         {std::optional<ContainerStatistics>{}, std::optional<ContainerStatistics>{reading(0, 8 * gib)}}) {
        runtime->readings["a-canary"] = {failing};
        const auto before = runtime->targets.size();
        run(engine->reclaimMemoryNow());
        run(engine->reclaimMemoryNow());
        EXPECT_EQ(runtime->targets.size(), before + 2);
        EXPECT_EQ(runtime->targets.back().second, 8 * gib);
    }
}

TEST_F(LinuxContainerEngineTest, TheLoopPausesByTheLevelEndsWhenNothingRunsAndStartsAfresh) {
    // This is none of the three levels in the sizing test above; the loop runs with it all the
    // same, 30 seconds between passes.
    settings.set(ContainerServiceSettings::memoryManagementKey, std::string("turbo"));
    runtime->readings["a-canary"] = {reading(1 * gib, 4 * gib)};
    run(engine->ensureRunning(makeSpec("a-canary")));
    EXPECT_EQ(runtime->statisticsCalls["a-canary"], 1);
    EXPECT_TRUE(run(engine->balloonLoopRunning()));
    // The start made the first pass. At 29 seconds the loop still sleeps, and the second that
    // follows completes the 30. Each advance needs a drain, as it only wakes the sleeper and
    // doesn't run it.
    clock->advance(29'000'000'000ULL);
    drain();
    EXPECT_EQ(runtime->statisticsCalls["a-canary"], 1);
    clock->advance(1'000'000'000ULL);
    drain();
    EXPECT_EQ(runtime->statisticsCalls["a-canary"], 2);

    // After the stop the loop has one more wake-up, at which it finds nothing running and ends
    // without sleeping again.
    run(engine->stop("a-canary"));
    clock->advance(30'000'000'000ULL);
    drain();
    EXPECT_FALSE(run(engine->balloonLoopRunning()));
    EXPECT_EQ(clock->sleeperCount(), 0u);

    run(engine->ensureRunning(makeSpec("b-canary")));
    EXPECT_TRUE(run(engine->balloonLoopRunning()));
    EXPECT_EQ(runtime->statisticsCalls["b-canary"], 1);
    EXPECT_EQ(clock->sleeperCount(), 1u);
}

TEST_F(LinuxContainerEngineTest, AnEmptyPassOutsideTheLoopEndsTheWaitingLoopToo) {
    run(engine->ensureRunning(makeSpec("a-canary")));
    run(engine->stop("a-canary"));
    // The loop is asleep at this moment. The pass finds nothing running and has to end that
    // sleeper too: if it only marked the loop as ended, the next start would begin a second one
    // beside it and two sleepers would be counted below.
    run(engine->reclaimMemoryNow());
    EXPECT_FALSE(run(engine->balloonLoopRunning()));
    run(engine->ensureRunning(makeSpec("b-canary")));
    drain();
    // One loop waits for its next pass, not two.
    EXPECT_EQ(clock->sleeperCount(), 1u);
}

TEST_F(LinuxContainerEngineTest, KillDiagnosesReadTheGuestOnceMoreAfterASilence) {
    // For a container that isn't running the diagnosis is the default one, and the runtime is not
    // asked for statistics.
    EXPECT_EQ(run(engine->diagnoseKill("a-canary")), ContainerKillDiagnosis{});
    EXPECT_EQ(runtime->statisticsCalls["a-canary"], 0);
    run(engine->ensureRunning(makeSpec("a-canary")));
    const int before = runtime->statisticsCalls["a-canary"];

    // The first reading is a silence, so the diagnosis waits 300 ms and asks once more. That is
    // why it is still pending after the drain and why two calls are counted at the end.
    runtime->readings["a-canary"] = {std::nullopt, reading(3 * gib, 4 * gib, 10, 0)};
    auto future = start(engine->diagnoseKill("a-canary"));
    drain();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(300'000'000);
    const auto healthy = finish(future);
    EXPECT_EQ(healthy,
              (ContainerKillDiagnosis{true, false, 0, ContainerResourceSample{3 * gib, 4 * gib, 0}}));
    EXPECT_EQ(runtime->statisticsCalls["a-canary"], before + 2);

    // This reading answers at once, so no pause is needed and run() can finish the diagnosis
    // without the clock. The 2 is the number of out-of-memory kills.
    runtime->readings["a-canary"] = {reading(4 * gib, 4 * gib, 10, 2)};
    EXPECT_EQ(run(engine->diagnoseKill("a-canary")),
              (ContainerKillDiagnosis{true, false, 2, ContainerResourceSample{4 * gib, 4 * gib, 0}}));

    // Statistics with nothing in them are still an answer: the guest doesn't count as silent, and
    // only the kill count and the memory sample are missing.
    ContainerStatistics bare;
    runtime->readings["a-canary"] = {bare};
    EXPECT_EQ(run(engine->diagnoseKill("a-canary")),
              (ContainerKillDiagnosis{true, false, std::nullopt, std::nullopt}));

    runtime->readings["a-canary"] = {std::nullopt};
    future = start(engine->diagnoseKill("a-canary"));
    drain();
    clock->advance(300'000'000);
    // Silent both times: the second flag turns true, and there are no figures to go with it.
    EXPECT_EQ(finish(future), (ContainerKillDiagnosis{true, true, std::nullopt, std::nullopt}));
}

} // namespace
} // namespace morvane
