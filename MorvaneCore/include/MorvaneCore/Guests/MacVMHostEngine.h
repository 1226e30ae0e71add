#pragma once

// The one owner of every guest machine of the application: it boots guests within a bounded
// number of run slots (joining a boot in progress, evicting or queueing when the slots are
// full), runs bounded commands in them, parks and restores them, removes them, and lists them.
// An actor: its tables are touched only on its own strand, and every await inside an operation
// (a machine call, an agent request, the surface, a slot wait) lets other operations run, so
// each one reads the tables again after it.
//
// `MacVMHostEngine` is the engine behind `MacVMEngine` (MacVMEngine.h), the face the store and
// the agent tools hold. Machines come from an injected factory (the emulator for real guests, the
// guest agent as a local process in tests); the base images from an injected service (the
// application's image builder, `MacVMBaseBuilder`, else bases found in folders).

#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstance.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"
#include "MorvaneCore/Guests/MacVMSpec.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Platform/EventStream.h"

namespace morvane {

class MacVMExecChannel;
class QemuAccelChoice;
enum class QemuAccel;
struct QemuMachineConfig;

// One guest's folder: `<storage root>/instances/<name>/`, or a base image's.
struct MacVMBundle {
    std::filesystem::path root;

    // Where a guest suspended to disk keeps its machine state, the emulator's migration stream.
    std::filesystem::path savedStateURL() const { return root / "SavedState.qemu"; }
    // Where guests suspended by earlier versions kept it: restored from while it is the only one
    // there, never written.
    std::filesystem::path earlierSavedStateURL() const { return root / "SavedState.vzvmsave"; }
    std::filesystem::path macAddressURL() const { return root / "MACAddress"; }
    // Every file a guest of `os` needs is there (macOS: "HardwareModel", "MachineIdentifier",
    // "AuxiliaryStorage", "Disk.img"; Linux: "vmlinux", "initrd.img", "Disk.img").
    bool isComplete(GuestOS os) const;
    static const std::vector<std::string_view>& requiredFiles(GuestOS os);
};

// A new random locally administered unicast MAC address, "xx:xx:xx:xx:xx:xx".
std::string randomLocalMACAddress();

// The base images, as the boot needs them: the application gives the engine its image builder
// (`MacVMBaseBuilder`); without one the engine's default (`MacVMFolderBaseImages`) finds prebuilt
// bases in folders.
class MacVMBaseImages {
public:
    virtual ~MacVMBaseImages();
    // The ready base of `os`. Throws MacVMError baseImageMissing (no usable base) or baseBusy.
    virtual boost::asio::awaitable<MacVMBundle> ensureBaseBundle(GuestOS os) = 0;
    // Replaces `instance` by a copy of the files of `base` that `os` needs, writes a new random
    // MAC address into its "MACAddress" (a failed write is ignored) and returns that address.
    // Throws MacVMError cloneFailed.
    virtual boost::asio::awaitable<std::string> cloneBase(MacVMBundle base, MacVMBundle instance,
                                                          GuestOS os) = 0;
};

// Bases in `<storage root>/base` (macOS) and `<storage root>/linux-base` (Linux), or in the
// folders given. A qcow2 disk is cloned as an overlay on the base's (qemu-img), other files
// share the base's blocks where the file system can (reflink), else are copied.
// The copy runs on `fileExecutor` so the engine's strand is not held by it.
class MacVMFolderBaseImages final : public MacVMBaseImages {
public:
    MacVMFolderBaseImages(std::filesystem::path macOSBase, std::filesystem::path linuxBase,
                          boost::asio::any_io_executor fileExecutor);
    boost::asio::awaitable<MacVMBundle> ensureBaseBundle(GuestOS os) override;
    boost::asio::awaitable<std::string> cloneBase(MacVMBundle base, MacVMBundle instance,
                                                  GuestOS os) override;

    // The copy itself, blocking.
    static std::string cloneBlocking(const MacVMBundle& base, const MacVMBundle& instance, GuestOS os);

private:
    std::filesystem::path macOSBase_;
    std::filesystem::path linuxBase_;
    boost::asio::any_io_executor fileExecutor_;
};

// What the boot asks of the machine factory.
struct MacVMMachineRequest {
    std::string name;
    GuestOS os = GuestOS::linux;
    int cpus = 1;
    int memoryGiB = 1;
    std::vector<MacVMSpec::Mount> mounts;
    MacVMBundle bundle;
    std::string macAddress;
    // The accelerator settled for an emulated guest before it is made; none leaves it to the
    // factory.
    std::optional<QemuAccel> accel;
};

// A guest machine as the factory makes it, not yet started, with the way to its ports.
struct MacVMMachine {
    std::shared_ptr<MacVMInstance> instance;
    std::shared_ptr<const MacVMGuestChannel> channel;
    // The guest's address when the machine's network fixes it (the emulator's user network);
    // none when it is looked up in the lease file, or when the guest has no network of its own.
    std::optional<std::string> fixedAddress;
    // What the display surface is handed for this guest; empty when it has nothing to show.
    std::any surfaceObject;
};

// Makes the machine for a request on `executor`. Throws (any exception) when no configuration
// can be made; the boot reports it as "configuration: " and the description.
using MacVMMachineFactory =
    std::function<MacVMMachine(const MacVMMachineRequest&, const boost::asio::any_io_executor&)>;

// Guests that are the guest agent run as a local process (`agentExecutable --socket …`), each
// in a private folder under `runtimeRoot`. For tests only: nothing is isolated.
MacVMMachineFactory localProcessMachineFactory(std::filesystem::path agentExecutable,
                                               std::filesystem::path runtimeRoot,
                                               std::vector<std::pair<std::string, std::string>> environment);

// A new private folder for one run of one guest under `root` (made private when missing), named
// short enough for the Unix sockets inside it.
std::filesystem::path guestRunFolder(const std::filesystem::path& root);

// The address the emulator's user network gives its guest.
inline constexpr std::string_view userNetworkGuestAddress = "10.0.2.15";

// Reads one integer setting by key; nothing when it is unset or not an integer.
using MacVMIntegerSetting = std::function<std::optional<std::int64_t>(std::string_view key)>;

class MacVMHostEngine final : public MacVMEngine, public std::enable_shared_from_this<MacVMHostEngine> {
public:
    struct Options {
        // None: `defaultStorageRoot()`.
        std::optional<std::filesystem::path> storageRoot;
        MacVMMachineFactory machineFactory;
        // None: `MacVMFolderBaseImages` under the storage root. When it also does the base work
        // (`MacVMBaseWork`), the recipe check of the bases is its.
        std::shared_ptr<MacVMBaseImages> baseImages;
        // None: every setting reads as unset.
        MacVMIntegerSetting integerSetting;
        // Asked for the accelerator of each Linux guest before its machine is made, with the
        // guest's kernel for its probe; none: requests carry no accelerator.
        std::shared_ptr<QemuAccelChoice> accelerators;
        // A DHCP server's lease file (`parseLeases`), read for guests without a fixed address.
        // None: the guests of the emulator's user network all have one, and a guest without
        // one has no address.
        std::filesystem::path leaseFile;
        MacVMAgentHandshakeLimits agentLimits;
        // Run once a booted (or restored) guest's agent answers and before the guest counts as
        // ready, with its channel and spec: what the guest needs from the host before its first
        // command (the application's makes the shares appear at their host paths). What it
        // throws fails the boot, as an agent that never answers does. None: nothing runs.
        std::function<boost::asio::awaitable<void>(std::shared_ptr<const MacVMGuestChannel>, MacVMSpec)>
            afterAgentReady;
    };

    // The work of the base images that bars cloning and keeps the background activity.
    struct BaseWork {
        bool building = false;
        bool appInstalling = false;
        std::size_t heldDiagnosticInstances = 0;
        std::optional<MacVMMaintenanceInfo> maintenance;
    };

    // What the engine keeps of a guest suspended to disk.
    struct DiskSuspendState {
        GuestOS os = GuestOS::macOS;
        MacVMSpec spec;
        MacVMBundle bundle;
        std::uint64_t memoryCeilingBytes = 0;
    };

    static std::shared_ptr<MacVMHostEngine> make(boost::asio::any_io_executor executor, Options options);
    ~MacVMHostEngine() override;

    // `<Application Support>/Morvane/macvms` (XDG data home), else the temporary folder's.
    static std::filesystem::path defaultStorageRoot();
    static constexpr bool isSupported = true;
    const std::filesystem::path& storageRoot() const { return storageRoot_; }

    // The settings' reading of the run slots ("morvane.macvm.maxConcurrent", 2 unless above 0)
    // and of the queue time-out ("morvane.macvm.queueTimeoutSeconds", 180 unless above 0).
    std::int64_t maxConcurrentVMs() const;
    std::int64_t vmQueueTimeoutSeconds() const;

    boost::asio::awaitable<void> setSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host);
    // The surface of the guest that builds and provisions a base.
    static constexpr std::string_view baseProvisionSurfaceName = "base-provision";
    // Records that the user wants to watch the base guest, and shows or hides its surface on
    // the surface host when one is set.
    boost::asio::awaitable<void> setBaseObserverRequested(bool requested);
    bool baseObserverRequested() const;
    // The host set by `setSurfaceHost`, from any thread.
    std::shared_ptr<MacVMSurfaceHost> currentSurfaceHost() const;
    boost::asio::awaitable<void> setEvictionRanker(EvictionRanker ranker) override;
    // Set by the image builder; re-evaluates the background activity.
    boost::asio::awaitable<void> setBaseWork(BaseWork work);
    // The base work's check (see `Options::baseImages`); bases in folders are prebuilt.
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) override;

    // ---- Boot and run slots -------------------------------------------------------------

    // Reuses a ready guest (resuming it when paused), joins a boot in progress, or boots one
    // within the run slots. Returns the guest's name and address ("" when none was found).
    // Throws MacVMError.
    boost::asio::awaitable<MacVMGuest> ensureRunning(MacVMSpec spec);

    // ---- Agent clients ------------------------------------------------------------------

    // The guest agent's client of a live guest, connecting and handshaking on first use; none
    // when the guest is not live or its agent did not answer.
    boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>> agentClient(std::string name);
    // The same for a Linux guest's accessibility agent.
    boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>> linuxA11yClient(std::string name);
    // Closes a client that failed; when it is the cached one, the next request reconnects.
    boost::asio::awaitable<void> discardAgentClient(std::string name,
                                                    std::shared_ptr<MacVMAgentClient> client);
    // Waits for a live guest's agent to answer the handshake and caches its client. Throws
    // MacVMError notRunning or agentUnavailable.
    boost::asio::awaitable<void> awaitAgentReady(std::string name);
    // The way to a live guest's ports; none when it is not live.
    boost::asio::awaitable<std::shared_ptr<const MacVMGuestChannel>> guestChannel(std::string name);
    boost::asio::awaitable<std::vector<JSONValue>> drainShellEvents(std::string name) override;

    // ---- Commands -----------------------------------------------------------------------

    // The program and its arguments run in the guest, each argument one word; the caller reads
    // and waits through the handle. Throws MacVMError notRunning or agentUnavailable.
    boost::asio::awaitable<std::shared_ptr<MacVMExecChannel>> exec(std::string name,
                                                                   std::optional<std::string> workdir,
                                                                   std::map<std::string, std::string> env,
                                                                   std::vector<std::string> argv);
    // The channel of one remote script (`remoteScript` of the three) in a live guest. Throws
    // MacVMError notRunning, agentUnavailable, or std::invalid_argument for a bad variable name.
    boost::asio::awaitable<std::shared_ptr<MacVMExecChannel>>
    openExecChannel(std::string name, std::optional<std::string> workdir,
                    std::map<std::string, std::string> env, std::string remoteBody);
    // A shell command line run to its end or its time-out (then killed, exit code -1, and the
    // time-out note in its standard error), each stream kept to 64 KiB. With `tap` the command
    // and its output also go to the guest's background log. Throws only when no channel opens.
    boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env, bool tap,
                                               std::optional<std::uint64_t> timeoutNanos) override;

    // ---- Lifecycle (never throws) -------------------------------------------------------

    boost::asio::awaitable<void> stop(std::string name);
    boost::asio::awaitable<bool> suspend(std::string name);
    boost::asio::awaitable<bool> resume(std::string name);
    boost::asio::awaitable<std::optional<std::string>> takeRestoreFailure(std::string name);
    boost::asio::awaitable<bool> isPaused(std::string name) override;
    boost::asio::awaitable<void> restart(std::string name);
    boost::asio::awaitable<bool> remove(std::string name);
    boost::asio::awaitable<void> reconcileDisk(std::vector<std::string> keepNames);

    // ---- Registry, sampling, capture, background log ------------------------------------

    boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs();
    // The registry now, then each changed registry; a reader that falls behind sees only the
    // newest. Dropping the stream unsubscribes.
    boost::asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> changes();
    boost::asio::awaitable<bool> isLive(std::string name) override;
    boost::asio::awaitable<bool> vmExists(std::string name) override;
    boost::asio::awaitable<std::vector<std::string>> list();
    boost::asio::awaitable<std::size_t> runningCount();
    boost::asio::awaitable<std::optional<MacVMMaintenanceInfo>> baseMaintenanceVM();
    // CPU and memory of a live guest measured inside it; zero use until its agent answered.
    boost::asio::awaitable<std::optional<MacVMResourceSample>> sampleResourceUsage(std::string name);
    boost::asio::awaitable<bool> hasCaptureSurface(std::string name);
    boost::asio::awaitable<bool> hasComputerSurface(std::string name);
    // A fresh image from the display surface.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> captureSurfaceData(std::string name);
    // The frame kept while the guest is paused, else a fresh surface image.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> captureScreenData(std::string name);
    boost::asio::awaitable<std::optional<std::string>> captureScreen(std::string name);
    // Whether the engine holds its background activity (guests live, or base work under way).
    boost::asio::awaitable<bool> holdsBackgroundActivity();
    boost::asio::awaitable<std::vector<MacVMLogLine>> backgroundLog(std::string name);
    // Callers starting a new background command clear the guest's log (numbering starts at 0).
    boost::asio::awaitable<void> clearBackgroundLog(std::string name);

    // ---- Computer use -------------------------------------------------------------------

    // One computer-use action, routed to the display surface, the guest's agents or its shell.
    // Throws only what the shell fallback throws.
    boost::asio::awaitable<MacVMComputerResult> performComputerAction(std::string name,
                                                                      MacVMComputerAction action);
    // Shows or hides the window in which the user drives the guest; nothing for a guest without
    // a computer-use surface.
    boost::asio::awaitable<void> presentOperatorAssist(std::string name, bool visible);

    // ---- Pure helpers -------------------------------------------------------------------

    // The script that exports `env` (keys in order), enters `workdir` (exit 1 when it cannot)
    // and runs `body`. Every value is single-quoted. Throws std::invalid_argument for a key
    // that is not a shell name ([A-Za-z_][A-Za-z0-9_]*).
    static std::string remoteScript(const std::optional<std::string>& workdir,
                                    const std::map<std::string, std::string>& env, std::string_view body);
    static std::string shellQuoted(std::string_view text);
    static bool isShellName(std::string_view key);
    static std::string timeoutNote(std::uint64_t timeoutNanos);
    static std::string commandMarker(std::string_view command);

    static std::string normalizeMAC(std::string_view mac);
    // The address of the last lease block whose hardware address is `mac`.
    static std::optional<std::string> parseLeases(std::string_view leases, std::string_view mac);

    // A macOS guest's probe output ("vm_stat", then top's last "CPU usage" line).
    static MacVMResourceSample parseResourceProbe(std::string_view output, std::uint64_t memoryTotal);
    // A Linux guest's probe: /proc/meminfo, then two /proc/stat "cpu" lines a moment apart.
    static constexpr std::string_view linuxResourceProbe =
        "cat /proc/meminfo; head -n 1 /proc/stat; sleep 1; head -n 1 /proc/stat";
    static MacVMResourceSample parseLinuxResourceProbe(std::string_view output, std::uint64_t memoryTotal);

    static std::string restoreFailureReason(std::exception_ptr error);
    static std::string restoreFailureNote(std::string_view reason);

    // The tables and the bodies of the operations, private to the engine's sources.
    struct Bodies;
    struct LiveVM;
    struct State;

private:
    MacVMHostEngine(boost::asio::any_io_executor executor, Options options);

    // Where machines and file work run; the strand is made from it.
    boost::asio::any_io_executor io_;
    boost::asio::any_io_executor strand_;
    std::filesystem::path storageRoot_;
    Options options_;
    std::unique_ptr<State> state_;
};

} // namespace morvane
