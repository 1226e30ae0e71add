#pragma once

// The owner of the base images: it holds the base-work state (a build or re-provisioning pass,
// an installation into the base, the guests kept for inspection, the cancel flag, the progress
// and the maintenance guest) on one strand, gates every guest boot on a ready base, clones
// bases into guests, and runs the builds, deletions, installations and the stale-base check.
// The passes that boot and provision a base are injected (`MacVMBasePasses`); each runs with a
// context bound to its own piece of work, so a pass that a force-cancel released can neither
// record a status nor disturb the state or the files of work started after it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"
#include "MorvaneCore/Guests/MacVMBaseWork.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

// The passes a build runs. An empty slot raises MacVMError unavailable.
struct MacVMBasePasses {
    // Boots the installed macOS base, provisions it (account, agent shell, guest agent, MDM) and
    // records its status; `declarativeFirstBoot` for a system installed just now. The carry
    // lists are installed again.
    std::function<boost::asio::awaitable<void>(
        MacVMBaseWorkContext& context, MacVMBundle bundle, MacVMBaseStatus base, bool declarativeFirstBoot,
        std::vector<std::string> carryApps, std::vector<std::string> carryPackages)>
        provisionAndFinalize;
    // Builds `<storage root>/linux-base` from its artifacts and provisions it; the builder has
    // checked that no base work runs and holds the building flags around it.
    std::function<boost::asio::awaitable<void>(MacVMBaseWorkContext& context)> buildLinuxBase;
    // Boots the macOS base `bundle`, installs into it and records what was installed; the builder
    // has checked that no base work runs and holds the installing flag around it. Each returns
    // what was installed.
    std::function<boost::asio::awaitable<std::vector<std::string>>(
        MacVMBaseWorkContext& context, MacVMBundle bundle, std::vector<std::string> appPaths)>
        installAppsIntoBase;
    std::function<boost::asio::awaitable<std::vector<std::string>>(
        MacVMBaseWorkContext& context, MacVMBundle bundle, std::vector<std::string> packageIDs)>
        installPackagesIntoBase;
    // Runs the MDM policy pass on the macOS base again and records its outcome; the builder
    // holds the building flag around it.
    std::function<boost::asio::awaitable<void>(MacVMBaseWorkContext& context)> revalidateBaseMDMPolicy;
};

// Where the builder's state is shown outside it: the engine, whose boots and background
// activity follow the base work, and the window of a watching user.
class MacVMBaseWorkSink {
public:
    virtual ~MacVMBaseWorkSink();
    // Called on the builder's strand after every change; must not block.
    virtual void publishBaseWork(const MacVMHostEngine::BaseWork& work) = 0;
    virtual boost::asio::awaitable<void> showBaseObserver(bool visible) = 0;
};

class MacVMBaseBuilder final : public MacVMBaseImages,
                               public MacVMBaseWork,
                               public std::enable_shared_from_this<MacVMBaseBuilder> {
public:
    static constexpr std::int64_t macOSProvisioningRecipe = 8;
    static constexpr std::int64_t linuxProvisioningRecipe = 2;
    static std::int64_t provisioningRecipe(GuestOS os);

    struct Options {
        MacVMBasePasses passes;
        // None: `MacVMHostRestoreImageSource` without a network client (nothing downloads).
        std::shared_ptr<MacVMRestoreImageSource> restoreImages;
        // Where clones copy their files; none: the executor the builder is made on.
        std::optional<boost::asio::any_io_executor> fileExecutor;
    };

    // What the state is at one moment, for the settings pane and tests.
    struct Snapshot {
        bool building = false;
        std::optional<GuestOS> buildGuest;
        bool appInstalling = false;
        std::size_t heldDiagnosticInstances = 0;
        bool observerRequested = false;
        bool cancelled = false;
        std::optional<MacVMBaseProgress> progress;
        std::optional<MacVMMaintenanceInfo> maintenance;
    };

    static std::shared_ptr<MacVMBaseBuilder> make(boost::asio::any_io_executor executor, Options options);
    ~MacVMBaseBuilder() override;

    // Gives the builder the engine's side (folders, settings, machines, surfaces) and where its
    // state is shown. Call once, before any other call; the builder keeps both.
    void attach(std::shared_ptr<MacVMBaseWorkContext> environment, std::shared_ptr<MacVMBaseWorkSink> sink);
    // The strand every piece of base work runs on.
    const boost::asio::any_io_executor& strand() const { return strand_; }

    // ---- The boot's side (MacVMBaseImages) ---------------------------------------------

    // The base a boot may clone: the Linux base when it is complete; the macOS base when it is
    // complete and fully provisioned (account, toolchain, agent, MDM enrollment and profiles,
    // "mdm-state.json"). Throws MacVMError baseImageMissing, or baseBusy when an incomplete
    // macOS base is being worked on.
    boost::asio::awaitable<MacVMBundle> ensureBaseBundle(GuestOS os) override;
    // The base's files that `os` needs ("cmdline" of a Linux base too, when it has one) and a
    // new MAC address, written atomically. Throws MacVMError cloneFailed.
    boost::asio::awaitable<std::string> cloneBase(MacVMBundle base, MacVMBundle instance,
                                                  GuestOS os) override;

    // ---- The base work (MacVMBaseWork) -------------------------------------------------

    boost::asio::awaitable<std::optional<MacVMBaseProgress>> baseProgress() override;
    boost::asio::awaitable<std::optional<GuestOS>> baseBuildGuest() override;
    boost::asio::awaitable<void> setBaseObserverRequested(bool requested) override;
    // The macOS base's status ("installed" whenever the bundle is complete); the default status
    // when it is not complete.
    boost::asio::awaitable<MacVMBaseStatus> currentBaseStatus() override;
    boost::asio::awaitable<MacVMBaseStatus> currentLinuxBaseStatus() override;
    boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> localRestoreImagePath) override;
    boost::asio::awaitable<void> buildLinuxBaseImage() override;
    boost::asio::awaitable<void> deleteBaseImage(bool includingRestoreImages, bool force) override;
    boost::asio::awaitable<void> deleteLinuxBaseImage(bool force) override;
    boost::asio::awaitable<void> revalidateBaseMDMPolicy() override;
    boost::asio::awaitable<std::string> forceCancelBaseWork() override;
    boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> appPaths) override;
    boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> packageIDs) override;
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) override;
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(GuestOS os);

    boost::asio::awaitable<Snapshot> snapshot();

    // The pure pieces of the decisions.
    // Every file a boot needs, plus the flags the boot gate asks for.
    static bool isReadyMacOSBase(const MacVMBundle& bundle, const MacVMBaseStatus& status);
    // What the stale-base check calls healthy.
    static bool isHealthyBase(GuestOS os, const MacVMBundle& bundle, const MacVMBaseStatus& status);
    // The sentence of a force-cancel from what it released.
    static std::string forceCancelSentence(std::size_t heldGuests, bool building, bool appInstalling);
    // The build's message for an image this host cannot run.
    static std::string unsupportedImageMessage(std::string_view imageVersion, std::string_view hostVersion);
    // The note put after an installer failure when the host is older than the image; empty
    // when it is not.
    static std::string olderHostNote(int imageMajor, int hostMajor);

    struct Bodies;
    struct State;
    class PassContext;

private:
    MacVMBaseBuilder(boost::asio::any_io_executor executor, Options options);

    boost::asio::any_io_executor io_;
    boost::asio::any_io_executor strand_;
    boost::asio::any_io_executor fileExecutor_;
    Options options_;
    std::shared_ptr<MacVMBaseWorkContext> environment_;
    std::shared_ptr<MacVMBaseWorkSink> sink_;
    std::unique_ptr<State> state_;
};

} // namespace morvane
