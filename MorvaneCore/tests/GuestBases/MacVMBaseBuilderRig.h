/*
 * Work runs on the loop's thread while the test's thread arranges, waits and checks. A test fills
 * in settings, files, holds and failures first, then calls start(), which hands the passes and the
 * image source to a new builder and attaches the environment and the sink. The fakes write down
 * what they are asked before they stop at a hold, so a test can look at a call that is still in
 * flight. Mutexes and atomics cover the state both threads touch.
 */
#pragma once

// A base builder over a temporary storage root, with fakes of what only a Mac host has (the
// restore image, the installer) and of the passes that boot a base, each of which can be held
// at its start until the test releases it, so a test can act while work is in flight.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane::testing {

// A machine that only counts its starts and stops.
class BaseBuilderFakeInstance final : public MacVMInstance {
public:
    BaseBuilderFakeInstance(const boost::asio::any_io_executor& executor, std::string label)
        : MacVMInstance(executor, std::move(label)) {}
    // Runs when awaited, not when called, so the counter shows starts that really took place.
    boost::asio::awaitable<void> start() override {
        ++starts;
        co_return;
    }
    boost::asio::awaitable<void> stop() override {
        ++stops;
        co_return;
    }
    boost::asio::awaitable<bool> pause() override { co_return false; }
    boost::asio::awaitable<bool> resume() override { co_return false; }
    bool canSaveState() const override { return false; }
    boost::asio::awaitable<void> save(std::filesystem::path) override {
        throw std::runtime_error("no saved state");
        // Never reached, but it makes the function a coroutine: the exception then comes out where
        // the result is awaited instead of at the call itself.
        co_return;
    }
    boost::asio::awaitable<void> restore(std::filesystem::path) override {
        throw std::runtime_error("no saved state");
        co_return;
    }
    std::optional<pid_t> processID() const override { return std::nullopt; }

    // Atomic because the loop's thread counts while the test's thread reads.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// The engine's side: folders, settings, keychain and a machine factory that records requests.
class BaseBuilderTestEnvironment final : public MacVMBaseWorkContext {
public:
    BaseBuilderTestEnvironment(boost::asio::any_io_executor executor, std::filesystem::path root,
                               std::filesystem::path keys)
        : executor_(std::move(executor)), root_(std::move(root)), keychain_(std::move(keys)) {}

    boost::asio::any_io_executor executor() const override { return executor_; }
    const std::filesystem::path& storageRoot() const override { return root_; }
    SettingsStore& settings() const override { return settings_; }
    Keychain& keychain() const override { return keychain_; }
    std::filesystem::path resourcesRoot() const override { return root_ / "resources"; }
    // Both lists grow under one lock, so instances[i] is the machine made for requests[i].
    MacVMMachine makeMachine(const MacVMMachineRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        auto instance = std::make_shared<BaseBuilderFakeInstance>(executor_, request.name);
        instances.push_back(instance);
        return MacVMMachine{instance, nullptr, std::nullopt, {}};
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return nullptr; }
    bool baseObserverRequested() const override { return false; }
    // This setter and the ones below discard what they get. A test that looks at progress or held
    // guests relies on the context the builder hands to a pass, which keeps them for the snapshot.
    void setBaseProgress(std::optional<MacVMBaseProgress>) override {}
    std::optional<MacVMBaseProgress> baseProgress() const override { return std::nullopt; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo>) override {}
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance>) override {}
    bool baseWorkCancelled() const override { return false; }

    // Guards the two lists below. Tests read them without it once the work that fills them has
    // finished.
    std::mutex mutex;
    std::vector<MacVMMachineRequest> requests;
    std::vector<std::shared_ptr<BaseBuilderFakeInstance>> instances;

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path root_;
    // Mutable because the const accessors above hand out a reference that callers write through.
    mutable InMemorySettingsStore settings_;
    mutable FileKeychain keychain_;
};

class BaseBuilderRecordingSink final : public MacVMBaseWorkSink {
public:
    void publishBaseWork(const MacVMHostEngine::BaseWork& work) override {
        std::lock_guard lock(mutex);
        published.push_back(work);
    }
    boost::asio::awaitable<void> showBaseObserver(bool visible) override {
        std::lock_guard lock(mutex);
        observer.push_back(visible);
        co_return;
    }
    // Returns a copy taken under the lock, so a publication arriving meanwhile can't change it.
    // Empty until the first one.
    std::optional<MacVMHostEngine::BaseWork> last() {
        std::lock_guard lock(mutex);
        if (published.empty()) return std::nullopt;
        return published.back();
    }

    std::mutex mutex;
    std::vector<MacVMHostEngine::BaseWork> published;
    std::vector<bool> observer;
};

// A point a fake stops at until the test releases it; `entered` counts the arrivals.
struct BaseBuilderHold {
    std::atomic<int> entered{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<OneShotEvent>> gates; // the n-th arrival waits on gates[n], if any

    // Fills the list with null entries up to the index and creates the event on first use, so
    // holding and releasing may come in either order. It takes the mutex itself, which is not
    // recursive, so call it without holding the lock.
    std::shared_ptr<OneShotEvent> gate(std::size_t index) {
        std::lock_guard lock(mutex);
        while (gates.size() <= index)
            gates.push_back(nullptr);
        if (!gates[index]) gates[index] = std::make_shared<OneShotEvent>();
        return gates[index];
    }
    // The next `count` arrivals wait.
    void holdNext(std::size_t count) {
        // Gates are numbered by arrival since the beginning: with none so far and a count of 2,
        // gates 0 and 1 are closed; after three arrivals they would be 3 and 4. Call it before the
        // work starts, or an arrival may slip past between this read and the creation of its gate.
        const auto first = static_cast<std::size_t>(entered.load());
        for (std::size_t i = 0; i < count; ++i)
            gate(first + i);
    }
    boost::asio::awaitable<void> arrive() {
        // fetch_add gives the count before the increase, so the first arrival gets index 0 and no
        // two share one.
        const auto index = static_cast<std::size_t>(entered.fetch_add(1));
        std::shared_ptr<OneShotEvent> event;
        {
            // The lock must end before the wait. Held across the suspension it would block gate(),
            // and with it the release() this arrival is waiting for.
            std::lock_guard lock(mutex);
            // An arrival beyond the list, or one whose entry is null, does not stop.
            if (index < gates.size()) event = gates[index];
        }
        if (event) co_await event->wait();
    }
    void release(std::size_t index) { gate(index)->set(); }
    // Tells that the arrival was counted, not that it already waits: the test may release it in
    // between. The event must therefore also let through a wait that begins after it was set.
    bool reached(int count, std::chrono::seconds bound = std::chrono::seconds(30)) {
        return eventually([&] { return entered.load() >= count; }, bound);
    }
};

// Restore images and an installer as a Mac host would have them.
class BaseBuilderFakeSource final : public MacVMRestoreImageSource {
public:
    // Together with the image's version this decides the messages about a guest newer than its
    // host; by default both are macOS 27.
    std::string host = "27.0.0";
    MacVMRestoreImage image{{}, "27.1.0", "27A100", MacVMRestoreImage::Configuration{2, true, "model"}};
    std::atomic<int> loads{0};
    std::atomic<int> downloads{0};
    std::atomic<int> latestLookups{0};
    BaseBuilderHold install;
    std::exception_ptr installFailure;

    std::string hostVersion() const override { return host; }
    boost::asio::awaitable<std::string> latestSupportedImageURL() override {
        ++latestLookups;
        // The .invalid domain is reserved and never resolves, so a real request made by mistake
        // would fail.
        co_return std::string("https://restore.invalid/latest/UniversalMac.ipsw");
    }
    boost::asio::awaitable<void> downloadFile(std::string url, std::filesystem::path destination,
                                              std::function<void(double)> onFraction) override {
        ++downloads;
        onFraction(0.5);
        std::ofstream(destination) << "image from " << url;
        co_return;
    }
    boost::asio::awaitable<MacVMRestoreImage> loadRestoreImage(std::filesystem::path file) override {
        ++loads;
        // Works on a copy, so the template keeps its empty file path and each load reports the
        // path it was given.
        MacVMRestoreImage loaded = image;
        loaded.file = file;
        co_return loaded;
    }
    void createInstallPlatform(const MacVMBundle& bundle, const MacVMRestoreImage&) override {
        // Makes an install into a leftover staging folder fail loudly, so a build has to begin
        // with an empty one.
        if (std::filesystem::exists(bundle.root / "AuxiliaryStorage"))
            throw std::runtime_error("auxiliary storage exists");
        for (const char* name : {"AuxiliaryStorage", "HardwareModel", "MachineIdentifier"})
            std::ofstream(bundle.root / name) << name;
    }
    boost::asio::awaitable<void> installMacOS(const MacVMMachine&, std::filesystem::path,
                                              std::function<void(double)> progress) override {
        progress(0.25);
        // Reports progress before stopping and looks at the failure only afterwards. A test can
        // thus hold the installer, act, and then let it succeed or fail.
        co_await install.arrive();
        if (installFailure) std::rethrow_exception(installFailure);
    }
};

// One call of the macOS provisioning pass as the fake saw it.
struct BaseBuilderProvisionCall {
    std::filesystem::path bundle;
    MacVMBaseStatus base;
    bool declarativeFirstBoot = false;
    std::vector<std::string> carryApps;
    std::vector<std::string> carryPackages;
};

struct BaseBuilderRig {
    // The initializers use the loop and the temporary folder, which is why both are declared ahead
    // of the members built from them.
    BaseBuilderRig()
        : root(dir.path / "storage"),
          environment(std::make_shared<BaseBuilderTestEnvironment>(loop.executor(), root, dir.path / "keys")),
          sink(std::make_shared<BaseBuilderRecordingSink>()),
          source(std::make_shared<BaseBuilderFakeSource>()) {
        std::filesystem::create_directories(root);
        // A provisioning that succeeds records a fully provisioned base, as the real pass does.
        passes.provisionAndFinalize =
            [this](MacVMBaseWorkContext& context, MacVMBundle bundle, MacVMBaseStatus base, bool declarative,
                   std::vector<std::string> apps,
                   std::vector<std::string> packages) -> boost::asio::awaitable<void> {
            {
                // Recorded before the hold, in a scope of its own, so the lock is free again while
                // the pass waits.
                std::lock_guard lock(callsMutex);
                provisionCalls.push_back({bundle.root, base, declarative, apps, packages});
            }
            co_await provision.arrive();
            // A failing pass leaves here, so the status on disk stays as it was.
            if (provisionFailure) std::rethrow_exception(provisionFailure);
            base.accountProvisioned = base.provisioned = base.agentInstalled = true;
            base.mdmEnrolled = base.profilesInstalled = true;
            base.provisioningRecipe = MacVMBaseBuilder::macOSProvisioningRecipe;
            base.installedAppPaths = apps;
            // Written through the context and not straight to disk: that lets the builder drop the
            // record of a pass that was force-cancelled meanwhile.
            context.writeStatus(bundle, base);
            context.setBaseProgress(MacVMBaseProgress{MacVMBaseProgress::Phase::ready, 1.0, std::nullopt});
        };
        passes.buildLinuxBase = [this](MacVMBaseWorkContext& context) -> boost::asio::awaitable<void> {
            {
                std::lock_guard lock(callsMutex);
                // Read at the very start, to show how the builder left the status before handing
                // over. This fake writes none of its own, so a test finds the recorded recipe
                // unchanged afterwards.
                linuxStatusesAtStart.push_back(MacVMBaseStatus::read(context.storageRoot() / "linux-base"));
            }
            co_await linuxBuild.arrive();
            if (linuxFailure) std::rethrow_exception(linuxFailure);
        };
        passes.installAppsIntoBase =
            [this](MacVMBaseWorkContext&, MacVMBundle,
                   std::vector<std::string> paths) -> boost::asio::awaitable<std::vector<std::string>> {
            co_await installApps.arrive();
            // Gives back the paths it received, as if each app had been installed.
            co_return paths;
        };
    }

    // Copies the passes, so replacing one in the rig has no effect after this call. The holds and
    // failures can still be changed later, because the passes read them through the rig when they
    // run.
    void start() {
        MacVMBaseBuilder::Options options;
        options.passes = passes;
        options.restoreImages = source;
        builder = MacVMBaseBuilder::make(loop.executor(), std::move(options));
        builder->attach(environment, sink);
    }

    SettingsStore& settings() { return environment->settings(); }

    // Blocks the test until the work is done, so it can't be used for work that stops at a closed
    // gate.
    template <class R> R run(boost::asio::awaitable<R> work) { return loop.run(std::move(work)); }
    // Returns at once. An exception from the work is kept in the future and thrown by get().
    template <class R> std::future<R> spawn(boost::asio::awaitable<R> work) {
        return boost::asio::co_spawn(loop.executor(), std::move(work), boost::asio::use_future);
    }
    MacVMBaseBuilder::Snapshot snapshot() { return run(builder->snapshot()); }

    // A bundle with the files `os` needs (an empty disk) and, when given, a status.
    MacVMBundle writeBundle(const std::filesystem::path& path, GuestOS os,
                            std::optional<MacVMBaseStatus> status = std::nullopt,
                            bool mdmState = false) const {
        std::filesystem::create_directories(path);
        // Each file holds its own name, so none is empty but the disk. Without a status no record
        // is written, which leaves a base known only by its files.
        for (const std::string_view name : MacVMBundle::requiredFiles(os))
            std::ofstream(path / std::string(name)) << (name == "Disk.img" ? "" : std::string(name));
        if (status) status->write(path);
        if (mdmState) std::ofstream(path / "mdm-state.json") << "{}";
        return MacVMBundle{path};
    }
    // Sets the flags the gate asks for but no recipe, so such a base counts as one made before
    // recipes were recorded. The gate also wants mdm-state.json, which writeBundle adds on
    // request.
    static MacVMBaseStatus readyStatus() {
        MacVMBaseStatus status;
        status.installed = status.accountProvisioned = status.provisioned = status.agentInstalled = true;
        status.mdmEnrolled = status.profilesInstalled = true;
        return status;
    }
    // A local image file named by the "restoreImagePath" setting.
    std::filesystem::path useLocalImage() {
        // With this setting in place a build reads the local file and needs no download.
        const auto image = dir.write("local.ipsw", "image");
        settings().set(MacVMSettings::restoreImagePathKey, image.string());
        return image;
    }

    ThreadLoop loop{std::chrono::seconds(60)};
    TempDir dir{"morvane-base-builder"};
    std::filesystem::path root;
    std::shared_ptr<BaseBuilderTestEnvironment> environment;
    std::shared_ptr<BaseBuilderRecordingSink> sink;
    std::shared_ptr<BaseBuilderFakeSource> source;
    MacVMBasePasses passes;
    std::shared_ptr<MacVMBaseBuilder> builder;

    // Guards the two lists below, which the passes fill on the loop's thread.
    std::mutex callsMutex;
    std::vector<BaseBuilderProvisionCall> provisionCalls;
    std::vector<MacVMBaseStatus> linuxStatusesAtStart;
    BaseBuilderHold provision;
    BaseBuilderHold linuxBuild;
    BaseBuilderHold installApps;
    // Null means that the pass succeeds. Set it before the pass gets beyond its hold.
    std::exception_ptr provisionFailure;
    std::exception_ptr linuxFailure;
};

} // namespace morvane::testing
