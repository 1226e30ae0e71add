#pragma once

// The container engine of this application: Linux containers run by a `ContainerRuntime`, on
// root filesystems unpacked from images of a `ContainerImageStore`.
//
// Under the storage root (`<data dir>/containers` by default):
//   rootfs/<digest>/        an unpacked image tree, named by its manifest digest (":" → "_"),
//                           never written once it is there
//   rootfs/REF.image        the tree and image environment a reference currently uses (REF is
//                           `sanitizeRef` of the reference)
//   rootfs/REF.digest       the digest the reference resolved to when that tree was made
//   rootfs/.pull-UUID/      a tree being unpacked
//   instances/NAME/         one container's writable layer (upper/, work/) and the image record
//                           it was made from (image)
//   instances/NAME.seed     the seed recipe the container was prepared with
// A tree goes only once no reference record and no instance names it any more.
//
// An actor: every operation hops onto its own strand. Held by `std::shared_ptr` (`create`);
// the balloon loop holds it weakly. Nothing touches a file or the runtime until the first
// operation that needs them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Containers/ContainerEngine.h"
#include "MorvaneCore/Containers/ContainerImageStore.h"

namespace boost::asio {
class cancellation_signal;
class thread_pool;
} // namespace boost::asio

namespace morvane {

class ContainerRuntime;
class MemoryBalloon;
class MonotonicClock;
class OneShotEvent;
class SettingsStore;

class LinuxContainerEngine final : public ContainerEngine,
                                   public std::enable_shared_from_this<LinuxContainerEngine> {
public:
    struct Configuration {
        // Empty: `defaultStorageRoot()`.
        std::filesystem::path storageRoot;
        // What the balloon loop's pauses and the sampling intervals are measured on; steady
        // timers when none is given.
        std::shared_ptr<MonotonicClock> clock;
        // The environment variables read (registry credentials); the process's own when
        // absent.
        std::optional<std::map<std::string, std::string>> environment;
    };

    // The seed recipe that `seedScript` applies; an instance recorded with another one is
    // seeded again.
    static constexpr std::int64_t seedRecipeVersion = 1;
    // Lines of each stream that `runCapturing` keeps, and how many of them it returns.
    static constexpr std::size_t capturedLinesKept = 500;
    static constexpr std::size_t capturedLinesReturned = 60;

    // `settings` must outlive the engine.
    static std::shared_ptr<LinuxContainerEngine> create(boost::asio::any_io_executor executor,
                                                        Configuration configuration,
                                                        std::shared_ptr<ContainerRuntime> runtime,
                                                        std::shared_ptr<ContainerImageStore> images,
                                                        const SettingsStore& settings);
    ~LinuxContainerEngine() override;

    // <data dir>/containers.
    static std::filesystem::path defaultStorageRoot();
    // The file-name stem of a reference's cache: every "/" and ":" becomes "_".
    static std::string sanitizeRef(std::string_view reference);
    // The reference without its tag (the text before the last ":" when it follows the last
    // "/"), digest references kept whole.
    static std::string repositoryPart(std::string_view reference);

    // The shell command line that prepares a new instance (trusted repositories, the agent's
    // passwd entry, the interceptors and the command tracer).
    static std::string seedScript(const ContainerSpec& spec);
    // A shell fragment that writes `program` to `path` (executable), chained with "&&".
    static std::string installShimSnippet(std::string_view program, std::string_view path);
    // The recipe number a seed file holds, or nothing for anything but a whole number.
    static std::optional<std::int64_t> parseSeedRecipe(std::string_view text);
    // The command line of a container's main process.
    static std::string initCommandLine(const ContainerSpec& spec);
    // The check that an image can host the control plane, and the sentence of its failure.
    static std::string controlBridgeCheckScript();
    static std::string controlBridgeMissingText(std::string_view image);
    // The node program `probeControlPlane` runs inside the container, and how its result
    // reads.
    static std::string controlPlaneProbeScript();
    static ControlPlaneProbe controlPlaneVerdict(const std::optional<Captured>& result);

    // Why containers cannot run here, naming what is missing; nothing when they can.
    boost::asio::awaitable<std::optional<std::string>> unsupportedReason();
    boost::asio::awaitable<bool> isSupported();

    // The credentials pulls and registry queries of `reference` use: only the default image's
    // registry host gets any.
    boost::asio::awaitable<std::optional<RegistryAuth>> registryAuth(std::string reference);
    // The digest recorded for the reference's current tree, or nothing.
    boost::asio::awaitable<std::optional<std::string>> recordedRootfsDigest(std::string reference);
    // Forgets the caches of the default image's older tags (their trees go once unused).
    boost::asio::awaitable<void> pruneObsoleteRootfs();

    // The download brackets behind `currentDownloadProgress`; overlapping downloads keep the
    // progress until the last one ends.
    boost::asio::awaitable<void> beginDownload(ContainerDownloadProgress::Phase phase);
    boost::asio::awaitable<void> advanceDownload(std::int64_t addReceived, std::int64_t addTotal,
                                                 ContainerDownloadProgress::Phase phase);
    boost::asio::awaitable<void> setDownloadPhase(ContainerDownloadProgress::Phase phase);
    boost::asio::awaitable<void> endDownload();

    // The container spec a name was last started with (kept across stops, dropped by remove).
    boost::asio::awaitable<std::optional<ContainerSpec>> lastSpec(std::string name);
    // Whether the engine counts itself busy with running containers.
    boost::asio::awaitable<bool> holdsBackgroundActivity();
    boost::asio::awaitable<bool> balloonLoopRunning();

    // Stops every running container and the balloon loop; for the application's quit.
    boost::asio::awaitable<void> shutdown();

    // ContainerEngine
    boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override;
    boost::asio::awaitable<void> adjustBalloons(std::int64_t unused) override;
    boost::asio::awaitable<Started> ensureRunning(ContainerSpec spec) override;
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t> uid, std::optional<std::int64_t> gid,
         std::optional<std::uint64_t> memoryLimitBytes) override;
    boost::asio::awaitable<std::optional<Captured>> runCapturing(std::string name,
                                                                 std::vector<std::string> argv,
                                                                 std::map<std::string, std::string> env,
                                                                 std::int64_t uid, std::int64_t gid) override;
    boost::asio::awaitable<void> stop(std::string name) override;
    boost::asio::awaitable<bool> restart(std::string name) override;
    boost::asio::awaitable<bool> remove(std::string name) override;
    boost::asio::awaitable<bool> isRunning(std::string name) override;
    boost::asio::awaitable<bool> containerExists(std::string name) override;
    boost::asio::awaitable<std::vector<std::string>> list() override;
    boost::asio::awaitable<std::optional<ContainerResourceSample>>
    sampleResourceUsage(std::string name) override;
    boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string name) override;
    boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string name) override;
    boost::asio::awaitable<void> reconcileDisk(std::set<std::string> keepNames) override;
    boost::asio::awaitable<void> removeDefaultRootfs() override;
    boost::asio::awaitable<void> reclaimMemoryNow() override;
    boost::asio::awaitable<std::optional<ContainerDownloadProgress>> currentDownloadProgress() override;

    struct Bodies;

private:
    struct LiveContainer {
        std::string gateway;
        bool freshlyCloned = false;
        std::shared_ptr<MemoryBalloon> balloon;
        std::uint64_t memoryCeilingBytes = 0;
        int cpus = 1;
    };

    LinuxContainerEngine(boost::asio::any_io_executor executor, Configuration configuration,
                         std::shared_ptr<ContainerRuntime> runtime,
                         std::shared_ptr<ContainerImageStore> images, const SettingsStore& settings);

    boost::asio::any_io_executor strand_;
    std::filesystem::path storageRoot_;
    std::optional<std::map<std::string, std::string>> environment_;
    std::shared_ptr<MonotonicClock> clock_;
    std::shared_ptr<ContainerRuntime> runtime_;
    std::shared_ptr<ContainerImageStore> images_;
    const SettingsStore& settings_;
    // Where big folders are deleted.
    std::unique_ptr<boost::asio::thread_pool> blocking_;

    // On the strand.
    std::map<std::string, LiveContainer> live_;
    std::map<std::string, ContainerSpec> lastSpec_;
    bool backgroundActivity_ = false;
    bool balloonLoop_ = false;
    std::shared_ptr<boost::asio::cancellation_signal> balloonLoopCancel_;
    std::optional<ContainerDownloadProgress> downloadProgress_;
    int downloadDepth_ = 0;
    std::int64_t downloadReceived_ = 0;
    std::int64_t downloadTotal_ = 0;
    // The runtime's probe and the removal of an earlier run's leftovers, done once.
    bool runtimeProbeStarted_ = false;
    std::shared_ptr<OneShotEvent> runtimeProbed_;
    std::optional<std::string> unsupportedReason_;
    // The starts under way, by name: a second start of a name waits for the first and shares
    // its outcome rather than starting the container again.
    struct PendingStart;
    std::map<std::string, std::shared_ptr<PendingStart>> starting_;
};

} // namespace morvane
