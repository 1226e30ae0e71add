#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"

#include <exception>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseLists.h"
#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct MacVMBaseBuilder::State {
    bool building = false;
    std::optional<GuestOS> buildGuest;
    bool appInstalling = false;
    std::vector<std::shared_ptr<MacVMInstance>> held;
    bool observerRequested = false;
    bool cancelled = false;
    std::optional<MacVMBaseProgress> progress;
    std::optional<MacVMMaintenanceInfo> maintenance;
    // Counts the pieces of base work started and the force-cancels: a pass whose number is no
    // longer the current one was released and must leave everything alone.
    std::uint64_t generation = 0;

    bool underWay() const { return !held.empty() || building || appInstalling; }
};

namespace {

constexpr std::string_view baseBuilderAlreadyBuilding = "a base image build is already in progress";
constexpr std::string_view baseBuilderDeleteDuringBuild =
    "a base image build is in progress — wait for it to finish, then delete.";
constexpr std::string_view baseBuilderForceCancelled = "the build was force-cancelled";

void baseBuilderRemove(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::pair<std::vector<std::string>, std::vector<std::string>>
baseBuilderCarryLists(const MacVMBaseStatus& status, const SettingsStore& settings) {
    return {orderedUnion(status.installedAppPaths, MacVMSettings::pendingBaseCarryApps(settings)),
            orderedUnion(status.installedPackageIDs, MacVMSettings::pendingBaseCarryPackages(settings))};
}

// A failure of the staging steps as the user reads it: our own errors unchanged, anything else
// as an install failure with the host note.
MacVMError baseBuilderInstallFailure(const std::exception_ptr& failure, int imageMajor, int hostMajor) {
    try {
        std::rethrow_exception(failure);
    } catch (const MacVMError& error) {
        return error;
    } catch (...) {
        return MacVMError(MacVMError::Kind::installFailed,
                          describe(failure) + MacVMBaseBuilder::olderHostNote(imageMajor, hostMajor));
    }
}

int baseBuilderMajor(std::string_view version) {
    MacVMRestoreImage probe;
    probe.osVersion = std::string(version);
    return probe.majorVersion();
}

std::uint64_t baseBuilderDiskBytes(std::int64_t gib) {
    // A size past what 64 bits hold is taken as the largest that fits.
    const std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max() >> 30;
    const auto bounded = std::min<std::uint64_t>(static_cast<std::uint64_t>(gib), ceiling);
    return bounded << 30;
}

asio::awaitable<void> baseBuilderStopInstance(std::shared_ptr<MacVMInstance> instance) {
    co_await instance->stop();
}

} // namespace

// ---- The context a pass runs with ---------------------------------------------------------

class MacVMBaseBuilder::PassContext final : public MacVMBaseWorkContext {
public:
    PassContext(std::shared_ptr<MacVMBaseBuilder> builder, std::uint64_t generation)
        : builder_(std::move(builder)), generation_(generation) {}

    boost::asio::any_io_executor executor() const override { return builder_->strand_; }
    const fs::path& storageRoot() const override { return environment().storageRoot(); }
    SettingsStore& settings() const override { return environment().settings(); }
    Keychain& keychain() const override { return environment().keychain(); }
    fs::path resourcesRoot() const override { return environment().resourcesRoot(); }
    MacVMMachine makeMachine(const MacVMMachineRequest& request) override {
        return builder_->environment_->makeMachine(request);
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return environment().surfaceHost(); }
    bool baseObserverRequested() const override { return state().observerRequested; }

    void setBaseProgress(std::optional<MacVMBaseProgress> progress) override {
        if (stale()) return;
        state().progress = std::move(progress);
    }
    std::optional<MacVMBaseProgress> baseProgress() const override { return state().progress; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) override;
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) override;
    bool baseWorkCancelled() const override { return state().cancelled || stale(); }

    // A force-cancel released this work; newer work may be under way.
    bool stale() const { return generation_ != state().generation; }
    std::uint64_t generation() const { return generation_; }
    void throwIfStale() const {
        if (stale())
            throw MacVMError(MacVMError::Kind::installFailed, std::string(baseBuilderForceCancelled));
    }

private:
    MacVMBaseWorkContext& environment() const { return *builder_->environment_; }
    State& state() const { return *builder_->state_; }

    std::shared_ptr<MacVMBaseBuilder> builder_;
    std::uint64_t generation_;
};

// ---- Bodies: all on the strand -----------------------------------------------------------

struct MacVMBaseBuilder::Bodies {
    using Self = std::shared_ptr<MacVMBaseBuilder>;
    using Context = std::shared_ptr<PassContext>;

    static State& state(MacVMBaseBuilder& self) { return *self.state_; }

    static MacVMBaseWorkContext& environment(MacVMBaseBuilder& self) {
        if (!self.environment_)
            throw MacVMError(MacVMError::Kind::unavailable,
                             "the base image builder has no guest engine attached");
        return *self.environment_;
    }

    static void publish(MacVMBaseBuilder& self) {
        if (!self.sink_) return;
        const State& s = state(self);
        MacVMHostEngine::BaseWork work;
        work.building = s.building;
        work.appInstalling = s.appInstalling;
        work.heldDiagnosticInstances = s.held.size();
        work.maintenance = s.maintenance;
        self.sink_->publishBaseWork(work);
    }

    // Starts a piece of work: a new generation, the cancel flag cleared.
    static Context begin(const Self& self, bool building, std::optional<GuestOS> guest, bool appInstalling) {
        State& s = state(*self);
        ++s.generation;
        s.cancelled = false;
        if (building) {
            s.building = true;
            s.buildGuest = guest;
        }
        if (appInstalling) s.appInstalling = true;
        publish(*self);
        return std::make_shared<PassContext>(self, s.generation);
    }

    static void clearTerminalBaseProgress(State& s) {
        if (s.progress && s.progress->phase == MacVMBaseProgress::Phase::ready) s.progress.reset();
    }

    // Ends a build; a released build ends nothing (a force-cancel did, and later work owns the
    // flags now).
    static void finishBuild(const Self& self, const PassContext& context) {
        if (context.stale()) return;
        State& s = state(*self);
        s.building = false;
        s.buildGuest.reset();
        clearTerminalBaseProgress(s);
        publish(*self);
    }

    static void finishInstall(const Self& self, const PassContext& context) {
        if (context.stale()) return;
        State& s = state(*self);
        s.appInstalling = false;
        s.maintenance.reset();
        publish(*self);
    }

    static std::optional<std::string> prebuiltPath(MacVMBaseBuilder& self, GuestOS os) {
        const SettingsStore& settings = environment(self).settings();
        return os == GuestOS::linux ? MacVMSettings::linuxBasePrebuiltPath(settings)
                                    : MacVMSettings::basePrebuiltPath(settings);
    }

    static MacVMBundle storageBase(MacVMBaseBuilder& self, GuestOS os) {
        return MacVMBundle{environment(self).storageRoot() / (os == GuestOS::linux ? "linux-base" : "base")};
    }

    // The boot gate, without suspending, so a caller's guard and what follows see one state.
    static MacVMBundle gate(MacVMBaseBuilder& self, GuestOS os) {
        const auto prebuilt = prebuiltPath(self, os);
        if (os == GuestOS::linux) {
            if (prebuilt) {
                const MacVMBundle bundle{*prebuilt};
                if (bundle.isComplete(GuestOS::linux)) return bundle;
                throw MacVMError(MacVMError::Kind::baseImageMissing,
                                 "the configured prebuilt Linux base at " + *prebuilt +
                                     " is missing its kernel/initrd/rootfs");
            }
            const MacVMBundle bundle = storageBase(self, GuestOS::linux);
            if (bundle.isComplete(GuestOS::linux)) return bundle;
            throw MacVMError(MacVMError::Kind::baseImageMissing,
                             "no Linux base image has been built yet. Build it once via "
                             "Settings ▸ Virtual Machines ▸ Build Linux base image.");
        }
        if (prebuilt) {
            const MacVMBundle bundle{*prebuilt};
            if (bundle.isComplete(GuestOS::macOS)) return bundle;
            throw MacVMError(MacVMError::Kind::baseImageMissing,
                             "the configured prebuilt base at " + *prebuilt + " is missing its VM artifacts");
        }
        const MacVMBundle bundle = storageBase(self, GuestOS::macOS);
        if (!bundle.isComplete(GuestOS::macOS))
            throw MacVMError(MacVMError::Kind::baseImageMissing,
                             "no base macOS image has been built yet. Build it once via Settings ▸ Virtual "
                             "Machines ▸ Build base image, or `scripts/build-macos-base.sh`.");
        if (isReadyMacOSBase(bundle, MacVMBaseStatus::read(bundle.root))) return bundle;
        if (state(self).underWay())
            throw MacVMError(MacVMError::Kind::baseBusy,
                             "the base image is being (re)provisioned right now — retry once it finishes");
        throw MacVMError(MacVMError::Kind::baseImageMissing,
                         "the engine-built macOS base is missing a required account, toolchain, agent, "
                         "User-Approved MDM enrollment, or policy profile. It will be re-provisioned "
                         "automatically at the next app launch, or run Settings ▸ Virtual Machines ▸ Build "
                         "base image now.");
    }

    static asio::awaitable<MacVMBundle> ensureBaseBundle(Self self, GuestOS os) { co_return gate(*self, os); }

    static asio::awaitable<MacVMBaseStatus> currentStatus(Self self, GuestOS os) {
        const auto prebuilt = prebuiltPath(*self, os);
        const MacVMBundle bundle = prebuilt ? MacVMBundle{*prebuilt} : storageBase(*self, os);
        MacVMBaseStatus status;
        if (bundle.isComplete(os)) {
            status = MacVMBaseStatus::read(bundle.root);
            status.installed = true;
        }
        if (os == GuestOS::linux) status.os = GuestOS::linux;
        co_return status;
    }

    static asio::awaitable<Snapshot> snapshot(Self self) {
        const State& s = state(*self);
        co_return Snapshot{s.building,          s.buildGuest, s.appInstalling, s.held.size(),
                           s.observerRequested, s.cancelled,  s.progress,      s.maintenance};
    }

    static asio::awaitable<std::optional<MacVMBaseProgress>> progress(Self self) {
        co_return state(*self).progress;
    }

    static asio::awaitable<std::optional<GuestOS>> buildGuest(Self self) {
        co_return state(*self).buildGuest;
    }

    static asio::awaitable<void> setObserver(Self self, bool requested) {
        state(*self).observerRequested = requested;
        if (self->sink_) co_await self->sink_->showBaseObserver(requested);
    }

    // ---- macOS build ---------------------------------------------------------------------

    static asio::awaitable<void> provision(const Self& self, PassContext& context, MacVMBundle bundle,
                                           MacVMBaseStatus status, bool declarativeFirstBoot,
                                           std::vector<std::string> apps, std::vector<std::string> packages) {
        const auto& pass = self->options_.passes.provisionAndFinalize;
        if (!pass)
            throw MacVMError(MacVMError::Kind::unavailable,
                             "the macOS base provisioning pass isn't wired in this build");
        co_await pass(context, std::move(bundle), std::move(status), declarativeFirstBoot, std::move(apps),
                      std::move(packages));
        context.throwIfStale();
        if (!context.baseWorkCancelled()) MacVMSettings::clearPendingBaseCarry(context.settings());
    }

    static asio::awaitable<void> buildMacOS(Self self, Context context,
                                            std::optional<std::string> localPath) {
        SettingsStore& settings = context->settings();
        const fs::path root = context->storageRoot();
        const MacVMBundle target{root / "base"};
        const bool prebuilt = MacVMSettings::basePrebuiltPath(settings).has_value();

        if (!prebuilt && target.isComplete(GuestOS::macOS)) {
            const MacVMBaseStatus status = MacVMBaseStatus::read(target.root);
            if (status.accountProvisioned) {
                // The installed system is kept: only provisioning runs again.
                auto carry = baseBuilderCarryLists(status, settings);
                co_await provision(self, *context, target, status, false, std::move(carry.first),
                                   std::move(carry.second));
                co_return;
            }
            context->setBaseProgress(
                MacVMBaseProgress{MacVMBaseProgress::Phase::installing, std::nullopt,
                                  "Reinstalling — the previous install had no agent account"});
        }

        fs::create_directories(root / "restore");
        const std::shared_ptr<MacVMRestoreImageSource> source = self->options_.restoreImages;
        const fs::path imageFile = co_await resolveRestoreImage(context, source, localPath);
        const MacVMRestoreImage image = co_await source->loadRestoreImage(imageFile);
        const std::string hostVersion = source->hostVersion();
        if (!image.configuration || !image.configuration->hardwareModelSupported)
            throw MacVMError(MacVMError::Kind::installFailed,
                             unsupportedImageMessage(image.osVersion, hostVersion));
        context->throwIfStale();

        const MacVMBundle staging{root / "base.building"};
        std::optional<MacVMMachine> machine;
        MacVMBaseStatus first;
        std::vector<std::string> apps, packages;
        std::exception_ptr failure;
        try {
            context->setBaseProgress(
                MacVMBaseProgress{MacVMBaseProgress::Phase::installing, 0.0, std::nullopt});
            baseBuilderRemove(staging.root);
            fs::create_directories(staging.root);
            source->createInstallPlatform(staging, image);
            createDiskImage(staging.root / "Disk.img",
                            baseBuilderDiskBytes(MacVMSettings::baseDiskGiB(settings)));
            machine = context->makeMachine(
                macInstallMachineRequest(staging, image.configuration->minimumSupportedCPUs));

            const std::weak_ptr<MacVMBaseBuilder> weak = self;
            const std::uint64_t generation = context->generation();
            const asio::any_io_executor strand = self->strand_;
            // A report that arrives once the installer has returned would show a finished build
            // as installing; on the strand, so it is read in order with the step's end.
            auto installing = std::make_shared<bool>(true);
            auto onFraction = [weak, generation, strand, installing](double fraction) {
                asio::post(strand, [weak, generation, fraction, installing] {
                    const auto alive = weak.lock();
                    if (!alive || !*installing || alive->state_->generation != generation) return;
                    alive->state_->progress =
                        MacVMBaseProgress{MacVMBaseProgress::Phase::installing, fraction, std::nullopt};
                });
            };
            struct InstallStepEnd {
                std::shared_ptr<bool> installing;
                ~InstallStepEnd() { *installing = false; }
            } installStepEnd{installing};
            co_await source->installMacOS(*machine, imageFile, onFraction);
            co_await machine->instance->stop();
            machine.reset();

            std::tie(apps, packages) = baseBuilderCarryLists(MacVMBaseStatus::read(target.root), settings);
            // Work started after a force-cancel may be using the staging folder and the base.
            context->throwIfStale();
            first.installed = true;
            first.osVersion = image.osVersion;
            first.buildVersion = image.buildVersion;
            first.os = GuestOS::macOS;
            context->writeStatus(staging, first);
            baseBuilderRemove(target.root);
            fs::rename(staging.root, target.root);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The installer's guest is not left running.
            if (machine && machine->instance) co_await machine->instance->stop();
            if (!context->stale()) baseBuilderRemove(staging.root);
            context->setBaseProgress(std::nullopt);
            throw baseBuilderInstallFailure(failure, image.majorVersion(), baseBuilderMajor(hostVersion));
        }

        if (image.majorVersion() < 27) {
            // Such a base stays installed and unprovisioned.
            context->setBaseProgress(MacVMBaseProgress{MacVMBaseProgress::Phase::ready, 1.0, std::nullopt});
            co_return;
        }
        context->throwIfStale();
        co_await provision(self, *context, target, first, true, std::move(apps), std::move(packages));
    }

    static asio::awaitable<void> buildBaseImage(Self self, std::optional<std::string> localPath) {
        environment(*self);
        if (state(*self).underWay())
            throw MacVMError(MacVMError::Kind::installFailed, std::string(baseBuilderAlreadyBuilding));
        const Context context = begin(self, true, GuestOS::macOS, false);
        std::exception_ptr failure;
        try {
            co_await buildMacOS(self, context, std::move(localPath));
        } catch (...) {
            failure = std::current_exception();
        }
        finishBuild(self, *context);
        if (failure) std::rethrow_exception(failure);
    }

    // ---- Linux build ---------------------------------------------------------------------

    // `rebuild`: even a provisioned base is built again (re-provisioning).
    static asio::awaitable<void> buildLinux(Self self, bool rebuild) {
        environment(*self);
        if (state(*self).underWay())
            throw MacVMError(MacVMError::Kind::installFailed, std::string(baseBuilderAlreadyBuilding));
        const MacVMBundle base = storageBase(*self, GuestOS::linux);
        if (!rebuild && !prebuiltPath(*self, GuestOS::linux) && base.isComplete(GuestOS::linux) &&
            MacVMBaseStatus::read(base.root).provisioned) {
            state(*self).progress.reset();
            co_return;
        }
        const auto& pass = self->options_.passes.buildLinuxBase;
        if (!pass)
            throw MacVMError(MacVMError::Kind::unavailable, "the Linux base build isn't wired in this build");
        const Context context = begin(self, true, GuestOS::linux, false);
        std::exception_ptr failure;
        try {
            co_await pass(*context);
        } catch (...) {
            failure = std::current_exception();
        }
        finishBuild(self, *context);
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const MacVMError&) {
                throw;
            } catch (...) {
                throw MacVMError(MacVMError::Kind::installFailed, describe(failure));
            }
        }
    }

    static asio::awaitable<void> buildLinuxBaseImage(Self self) {
        co_await buildLinux(std::move(self), false);
    }

    // ---- Cancel and delete ---------------------------------------------------------------

    static asio::awaitable<std::string> forceCancel(Self self) {
        State& s = state(*self);
        const std::size_t heldCount = s.held.size();
        if (heldCount > 0) {
            std::vector<std::shared_ptr<MacVMInstance>> held = std::move(s.held);
            s.held.clear();
            publish(*self);
            for (const auto& instance : held)
                co_await instance->stop();
        }
        const bool building = s.building;
        const bool appInstalling = s.appInstalling;
        const bool wasObserved = s.observerRequested;
        s.cancelled = true;
        ++s.generation;
        s.building = false;
        s.appInstalling = false;
        s.buildGuest.reset();
        s.observerRequested = false;
        s.progress.reset();
        // The released pass can no longer clear its maintenance guest itself.
        s.maintenance.reset();
        publish(*self);
        if (wasObserved && self->sink_) co_await self->sink_->showBaseObserver(false);
        co_return forceCancelSentence(heldCount, building, appInstalling);
    }

    static asio::awaitable<void> deleteBase(Self self, bool includingRestoreImages, bool force) {
        MacVMBaseWorkContext& env = environment(*self);
        if (force) {
            co_await forceCancel(self);
        } else {
            const State& s = state(*self);
            if (s.building)
                throw MacVMError(MacVMError::Kind::baseBusy, std::string(baseBuilderDeleteDuringBuild));
            if (!s.held.empty() || s.appInstalling)
                throw MacVMError(MacVMError::Kind::baseBusy,
                                 "the base is open in a Recovery window — close it first.");
        }
        const fs::path root = env.storageRoot();
        const MacVMBaseStatus status = MacVMBaseStatus::read(root / "base");
        MacVMSettings::setPendingBaseCarry(env.settings(), status.installedAppPaths,
                                           status.installedPackageIDs);
        baseBuilderRemove(root / "base");
        if (includingRestoreImages) baseBuilderRemove(root / "restore");
        state(*self).progress.reset();
    }

    static asio::awaitable<void> deleteLinuxBase(Self self, bool force) {
        MacVMBaseWorkContext& env = environment(*self);
        if (force)
            co_await forceCancel(self);
        else if (state(*self).underWay())
            throw MacVMError(MacVMError::Kind::baseBusy, std::string(baseBuilderDeleteDuringBuild));
        const fs::path root = env.storageRoot();
        baseBuilderRemove(root / "linux-base");
        // The artifacts go with it: the next build fetches them afresh.
        baseBuilderRemove(root / "linux-artifacts");
        state(*self).progress.reset();
    }

    // ---- Work on the installed base ------------------------------------------------------

    using InstallPass = std::function<asio::awaitable<std::vector<std::string>>(
        MacVMBaseWorkContext&, MacVMBundle, std::vector<std::string>)>;

    static asio::awaitable<std::vector<std::string>> installIntoBase(Self self, bool packages,
                                                                     std::vector<std::string> items) {
        environment(*self);
        if (packages && !MacVMPackage::installShell(items)) co_return std::vector<std::string>{};
        const State& s = state(*self);
        if (s.underWay())
            throw MacVMError(MacVMError::Kind::baseBusy, s.building ? "a base image build is in progress"
                                                                    : "the base is already installing apps");
        const MacVMBundle bundle = gate(*self, GuestOS::macOS);
        const InstallPass& pass = packages ? self->options_.passes.installPackagesIntoBase
                                           : self->options_.passes.installAppsIntoBase;
        if (!pass)
            throw MacVMError(MacVMError::Kind::unavailable,
                             packages ? "the base package installer isn't wired in this build"
                                      : "the base app installer isn't wired in this build");
        const Context context = begin(self, false, std::nullopt, true);
        std::exception_ptr failure;
        std::vector<std::string> installed;
        try {
            installed = co_await pass(*context, bundle, std::move(items));
        } catch (...) {
            failure = std::current_exception();
        }
        finishInstall(self, *context);
        if (failure) std::rethrow_exception(failure);
        co_return installed;
    }

    static asio::awaitable<std::vector<std::string>> installApps(Self self, std::vector<std::string> paths) {
        co_return co_await installIntoBase(std::move(self), false, std::move(paths));
    }

    static asio::awaitable<std::vector<std::string>> installPackages(Self self,
                                                                     std::vector<std::string> ids) {
        co_return co_await installIntoBase(std::move(self), true, std::move(ids));
    }

    static asio::awaitable<void> revalidate(Self self) {
        environment(*self);
        if (state(*self).underWay())
            throw MacVMError(MacVMError::Kind::baseBusy,
                             "the base image is already in use (a build, a Recovery window, an "
                             "injection, or a held diagnostic guest)");
        const auto& pass = self->options_.passes.revalidateBaseMDMPolicy;
        if (!pass)
            throw MacVMError(MacVMError::Kind::unavailable, "the MDM policy pass isn't wired in this build");
        const Context context = begin(self, true, std::nullopt, false);
        std::exception_ptr failure;
        try {
            co_await pass(*context);
        } catch (...) {
            failure = std::current_exception();
        }
        finishBuild(self, *context);
        if (failure) std::rethrow_exception(failure);
    }

    // ---- Stale bases ---------------------------------------------------------------------

    static void writeUnlessCancelled(MacVMBaseBuilder& self, const MacVMBundle& bundle,
                                     const MacVMBaseStatus& status) {
        if (state(self).cancelled) return;
        try {
            status.write(bundle.root);
        } catch (...) {
            logDroppedError(LogCategory::platform, "macvm: could not record the base's recipe",
                            std::current_exception());
        }
    }

    static asio::awaitable<BaseRecipeCheck> reprovisionIfNeeded(Self self, GuestOS os) {
        using Outcome = BaseRecipeCheck::Outcome;
        if (!self->environment_) co_return BaseRecipeCheck{Outcome::noBase, {}};
        if (prebuiltPath(*self, os)) co_return BaseRecipeCheck{Outcome::prebuilt, {}};
        const MacVMBundle bundle = storageBase(*self, os);
        if (!bundle.isComplete(os)) co_return BaseRecipeCheck{Outcome::noBase, {}};
        MacVMBaseStatus status = MacVMBaseStatus::read(bundle.root);
        const bool healthy = isHealthyBase(os, bundle, status);
        const std::int64_t current = provisioningRecipe(os);
        if (!status.provisioningRecipe && healthy) {
            status.provisioningRecipe = current;
            writeUnlessCancelled(*self, bundle, status);
            co_return BaseRecipeCheck{Outcome::grandfathered, {}};
        }
        if (status.provisioningRecipe == current && healthy) co_return BaseRecipeCheck{Outcome::upToDate, {}};

        if (state(*self).underWay()) co_return BaseRecipeCheck{Outcome::busy, {}};
        std::exception_ptr failure;
        try {
            if (os == GuestOS::linux) {
                status.os = GuestOS::linux;
                status.provisioned = false;
                writeUnlessCancelled(*self, bundle, status);
                co_await buildLinux(self, true);
            } else {
                co_await buildBaseImage(self, std::nullopt);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return BaseRecipeCheck{Outcome::reprovisionFailed, describe(failure)};
        co_return BaseRecipeCheck{Outcome::reprovisioned, {}};
    }
};

void MacVMBaseBuilder::PassContext::setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) {
    if (stale()) return;
    state().maintenance = std::move(maintenance);
    Bodies::publish(*builder_);
}

void MacVMBaseBuilder::PassContext::holdDiagnosticInstance(std::shared_ptr<MacVMInstance> instance) {
    if (!instance) return;
    if (stale()) {
        // Released work keeps nothing running.
        asio::co_spawn(builder_->io_, baseBuilderStopInstance(std::move(instance)), asio::detached);
        return;
    }
    state().held.push_back(std::move(instance));
    Bodies::publish(*builder_);
}

// ---- The pure pieces ----------------------------------------------------------------------

MacVMBaseWorkSink::~MacVMBaseWorkSink() = default;

std::int64_t MacVMBaseBuilder::provisioningRecipe(GuestOS os) {
    return os == GuestOS::linux ? linuxProvisioningRecipe : macOSProvisioningRecipe;
}

bool MacVMBaseBuilder::isReadyMacOSBase(const MacVMBundle& bundle, const MacVMBaseStatus& status) {
    std::error_code ignored;
    return status.installed && status.accountProvisioned && status.provisioned && status.agentInstalled &&
           status.mdmEnrolled && status.profilesInstalled &&
           fs::exists(bundle.root / "mdm-state.json", ignored);
}

bool MacVMBaseBuilder::isHealthyBase(GuestOS os, const MacVMBundle& bundle, const MacVMBaseStatus& status) {
    if (os == GuestOS::linux) return status.provisioned;
    std::error_code ignored;
    return status.provisioned && status.agentInstalled && status.mdmEnrolled && status.profilesInstalled &&
           fs::exists(bundle.root / "mdm-state.json", ignored);
}

std::string MacVMBaseBuilder::forceCancelSentence(std::size_t heldGuests, bool building, bool appInstalling) {
    std::vector<std::string> items;
    if (heldGuests > 0)
        items.push_back(std::to_string(heldGuests) + " held diagnostic guest" + (heldGuests == 1 ? "" : "s"));
    if (building) items.emplace_back("an in-flight base build/provision pass");
    if (appInstalling) items.emplace_back("a base app/package injection");
    if (items.empty()) return "Nothing was holding the base image.";
    std::string sentence = "Force-released ";
    for (std::size_t i = 0; i < items.size(); ++i)
        sentence += (i == 0 ? "" : " and ") + items[i];
    return sentence + ".";
}

std::string MacVMBaseBuilder::unsupportedImageMessage(std::string_view imageVersion,
                                                      std::string_view hostVersion) {
    const std::string major = std::to_string(baseBuilderMajor(imageVersion));
    return "this restore image (macOS " + std::string(imageVersion) + ") can't run on this host " +
           "(macOS " + std::string(hostVersion) + "). A macOS " + major + " guest requires a macOS " + major +
           "+ host — update the " + "host, or pin an older restore image (Settings ▸ Virtual Machines).";
}

std::string MacVMBaseBuilder::olderHostNote(int imageMajor, int hostMajor) {
    if (hostMajor >= imageMajor) return {};
    return " — note: installing a macOS " + std::to_string(imageMajor) + " guest from a macOS " +
           std::to_string(hostMajor) + " " +
           "host is not supported: the guest can't be newer than the host, and macOS 27 is " +
           "required. Build the base on a host running at least macOS " + std::to_string(imageMajor) + " " +
           "(Settings ▸ Virtual Machines).";
}

// ---- Construction -------------------------------------------------------------------------

MacVMBaseBuilder::MacVMBaseBuilder(asio::any_io_executor executor, Options options)
    : io_(executor), strand_(asio::make_strand(executor)),
      fileExecutor_(options.fileExecutor ? *options.fileExecutor : executor), options_(std::move(options)),
      state_(std::make_unique<State>()) {
    if (!options_.restoreImages)
        options_.restoreImages = std::make_shared<MacVMHostRestoreImageSource>(nullptr, io_);
}

MacVMBaseBuilder::~MacVMBaseBuilder() = default;

std::shared_ptr<MacVMBaseBuilder> MacVMBaseBuilder::make(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<MacVMBaseBuilder>(new MacVMBaseBuilder(std::move(executor), std::move(options)));
}

void MacVMBaseBuilder::attach(std::shared_ptr<MacVMBaseWorkContext> environment,
                              std::shared_ptr<MacVMBaseWorkSink> sink) {
    environment_ = std::move(environment);
    sink_ = std::move(sink);
}

// ---- Public operations: each hops onto the strand -----------------------------------------

asio::awaitable<MacVMBundle> MacVMBaseBuilder::ensureBaseBundle(GuestOS os) {
    co_return co_await onStrand(strand_, &Bodies::ensureBaseBundle, shared_from_this(), os);
}

asio::awaitable<std::string> MacVMBaseBuilder::cloneBase(MacVMBundle base, MacVMBundle instance, GuestOS os) {
    auto copying = callOn(fileExecutor_, [base, instance, os] {
        std::string mac = MacVMFolderBaseImages::cloneBlocking(base, instance, os);
        std::error_code ignored;
        // The address is replaced in one step, so a reader never sees half of it.
        const fs::path temporary = instance.root / ".MACAddress.tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << mac;
        }
        fs::rename(temporary, instance.macAddressURL(), ignored);
        if (ignored) fs::remove(temporary, ignored);
        return mac;
    });
    co_return co_await std::move(copying);
}

asio::awaitable<std::optional<MacVMBaseProgress>> MacVMBaseBuilder::baseProgress() {
    co_return co_await onStrand(strand_, &Bodies::progress, shared_from_this());
}

asio::awaitable<std::optional<GuestOS>> MacVMBaseBuilder::baseBuildGuest() {
    co_return co_await onStrand(strand_, &Bodies::buildGuest, shared_from_this());
}

asio::awaitable<void> MacVMBaseBuilder::setBaseObserverRequested(bool requested) {
    co_await onStrand(strand_, &Bodies::setObserver, shared_from_this(), requested);
}

asio::awaitable<MacVMBaseStatus> MacVMBaseBuilder::currentBaseStatus() {
    co_return co_await onStrand(strand_, &Bodies::currentStatus, shared_from_this(), GuestOS::macOS);
}

asio::awaitable<MacVMBaseStatus> MacVMBaseBuilder::currentLinuxBaseStatus() {
    co_return co_await onStrand(strand_, &Bodies::currentStatus, shared_from_this(), GuestOS::linux);
}

asio::awaitable<void> MacVMBaseBuilder::buildBaseImage(std::optional<std::string> localRestoreImagePath) {
    co_await onStrand(strand_, &Bodies::buildBaseImage, shared_from_this(), std::move(localRestoreImagePath));
}

asio::awaitable<void> MacVMBaseBuilder::buildLinuxBaseImage() {
    co_await onStrand(strand_, &Bodies::buildLinuxBaseImage, shared_from_this());
}

asio::awaitable<void> MacVMBaseBuilder::deleteBaseImage(bool includingRestoreImages, bool force) {
    co_await onStrand(strand_, &Bodies::deleteBase, shared_from_this(), includingRestoreImages, force);
}

asio::awaitable<void> MacVMBaseBuilder::deleteLinuxBaseImage(bool force) {
    co_await onStrand(strand_, &Bodies::deleteLinuxBase, shared_from_this(), force);
}

asio::awaitable<void> MacVMBaseBuilder::revalidateBaseMDMPolicy() {
    co_await onStrand(strand_, &Bodies::revalidate, shared_from_this());
}

asio::awaitable<std::string> MacVMBaseBuilder::forceCancelBaseWork() {
    co_return co_await onStrand(strand_, &Bodies::forceCancel, shared_from_this());
}

asio::awaitable<std::vector<std::string>>
MacVMBaseBuilder::installAppsIntoBase(std::vector<std::string> appPaths) {
    co_return co_await onStrand(strand_, &Bodies::installApps, shared_from_this(), std::move(appPaths));
}

asio::awaitable<std::vector<std::string>>
MacVMBaseBuilder::installPackagesIntoBase(std::vector<std::string> packageIDs) {
    co_return co_await onStrand(strand_, &Bodies::installPackages, shared_from_this(), std::move(packageIDs));
}

asio::awaitable<BaseRecipeCheck> MacVMBaseBuilder::reprovisionStaleBaseIfNeeded(MacVMBase base) {
    co_return co_await reprovisionStaleBaseIfNeeded(base == MacVMBase::linuxGuest ? GuestOS::linux
                                                                                  : GuestOS::macOS);
}

asio::awaitable<BaseRecipeCheck> MacVMBaseBuilder::reprovisionStaleBaseIfNeeded(GuestOS os) {
    co_return co_await onStrand(strand_, &Bodies::reprovisionIfNeeded, shared_from_this(), os);
}

asio::awaitable<MacVMBaseBuilder::Snapshot> MacVMBaseBuilder::snapshot() {
    co_return co_await onStrand(strand_, &Bodies::snapshot, shared_from_this());
}

} // namespace morvane
