/*
 * Checks which base the builder lets a guest boot from, how it builds, re-provisions and deletes
 * bases, and what a force-cancel leaves behind. Each test arranges files and settings in a fresh
 * rig, starts the builder, and compares results, error texts and the files on disk. Tests about
 * overlapping work close a gate, spawn the work, wait until it has arrived, act, then release the
 * gate and collect the future. Tables of cases cover the decisions that depend on a base's files
 * and recorded status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MacVMBaseBuilderRig.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::BaseBuilderRig;
using BaseBuilderErrorKind = MacVMError::Kind;

// Compared in full below, so any change to the wording that users see has to be made here too.
const std::string kBaseBuilderNoBase = "no base macOS image has been built yet. Build it once via Settings ▸ "
                                       "Virtual Machines ▸ Build base image, "
                                       "or `scripts/build-macos-base.sh`.";
const std::string kBaseBuilderIncomplete =
    "the engine-built macOS base is missing a required account, toolchain, agent, User-Approved MDM "
    "enrollment, "
    "or policy profile. It will be re-provisioned automatically at the next app launch, or run Settings ▸ "
    "Virtual Machines ▸ Build base image now.";

// What a call raised: its kind and text, or nothing.
template <class R>
std::optional<std::pair<BaseBuilderErrorKind, std::string>> baseBuilderFailure(std::future<R>& future) {
    // Takes the result out of the future, so it can be asked once per future. Exceptions of other
    // types pass through and fail the test instead of looking like an expected refusal.
    try {
        future.get();
    } catch (const MacVMError& error) {
        return std::pair{error.kind(), error.payload()};
    }
    return std::nullopt;
}

template <class R>
std::optional<std::pair<BaseBuilderErrorKind, std::string>>
baseBuilderFailureOf(BaseBuilderRig& rig, boost::asio::awaitable<R> work) {
    auto future = rig.spawn(std::move(work));
    // The bound turns a call that got stuck, for instance behind a closed gate, into a message
    // instead of a test that never ends.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("the call did not finish");
    return baseBuilderFailure(future);
}

// ---- The boot gate ------------------------------------------------------------------------

struct BaseBuilderGateCase {
    // A case passes when it has a bundle. With neither bundle nor failure the prebuilt sentence is
    // expected, whose path differs with each rig's temporary folder and so can't stand in the
    // table.
    const char* name;
    GuestOS os;
    std::function<void(BaseBuilderRig&)> arrange;
    std::optional<std::string> bundle; // relative to the temp dir, when it passes
    std::optional<std::pair<BaseBuilderErrorKind, std::string>> failure; // else
};

TEST(MacVMBaseBuilderGate, AnswersEachBaseAsItsFilesAndStatusSay) {
    const auto macBase = [](BaseBuilderRig& rig, std::optional<MacVMBaseStatus> status, bool mdm) {
        rig.writeBundle(rig.root / "base", GuestOS::macOS, status, mdm);
    };
    const std::vector<BaseBuilderGateCase> cases{
        {"no base", GuestOS::macOS, [](BaseBuilderRig&) {}, std::nullopt,
         std::pair{BaseBuilderErrorKind::baseImageMissing, kBaseBuilderNoBase}},
        {"complete base with an empty disk and no status", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, std::nullopt, false); }, std::nullopt,
         std::pair{BaseBuilderErrorKind::baseImageMissing, kBaseBuilderIncomplete}},
        {"ready base", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, BaseBuilderRig::readyStatus(), true); }, "storage/base",
         std::nullopt},
        {"every flag but no mdm-state.json", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, BaseBuilderRig::readyStatus(), false); }, std::nullopt,
         std::pair{BaseBuilderErrorKind::baseImageMissing, kBaseBuilderIncomplete}},
        {"sipDisabled and axAgentReady are not required", GuestOS::macOS,
         [&](BaseBuilderRig& rig) {
             auto status = BaseBuilderRig::readyStatus();
             status.sipDisabled = status.axAgentReady = false;
             macBase(rig, status, true);
         },
         "storage/base", std::nullopt},
        {"a prebuilt path of white space is unset", GuestOS::macOS,
         [](BaseBuilderRig& rig) {
             // Trimmed, this leaves nothing, so the gate turns to the engine's own base. There is
             // none, hence the ordinary message and not the prebuilt one.
             rig.settings().set(MacVMSettings::basePrebuiltPathKey, std::string(" \n\t"));
         },
         std::nullopt, std::pair{BaseBuilderErrorKind::baseImageMissing, kBaseBuilderNoBase}},
        {"a prebuilt base without AuxiliaryStorage", GuestOS::macOS,
         [](BaseBuilderRig& rig) {
             rig.writeBundle(rig.dir.path / "prebuilt", GuestOS::macOS);
             // Writes the full set and takes one file away, so the missing file is the sole reason
             // for the refusal.
             fs::remove(rig.dir.path / "prebuilt" / "AuxiliaryStorage");
             rig.settings().set(MacVMSettings::basePrebuiltPathKey,
                                (rig.dir.path / "prebuilt").string() + "\n");
         },
         std::nullopt, std::nullopt},
        {"a complete prebuilt base is used without its status", GuestOS::macOS,
         [](BaseBuilderRig& rig) {
             // No status is written: for a prebuilt base the files alone decide, while the same
             // set in the engine's own folder is refused as incomplete.
             rig.writeBundle(rig.dir.path / "prebuilt", GuestOS::macOS);
             rig.settings().set(MacVMSettings::basePrebuiltPathKey, (rig.dir.path / "prebuilt").string());
         },
         "prebuilt", std::nullopt},
        {"a Linux base without cmdline", GuestOS::linux,
         [](BaseBuilderRig& rig) { rig.writeBundle(rig.root / "linux-base", GuestOS::linux); },
         "storage/linux-base", std::nullopt},
        {"a Linux base without Disk.img", GuestOS::linux,
         [](BaseBuilderRig& rig) {
             rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
             fs::remove(rig.root / "linux-base" / "Disk.img");
         },
         std::nullopt,
         std::pair{BaseBuilderErrorKind::baseImageMissing,
                   std::string("no Linux base image has been built yet. Build it once via "
                               "Settings ▸ Virtual Machines ▸ Build Linux base image.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, settings and keychain, so the order of the table doesn't
        // matter.
        BaseBuilderRig rig;
        c.arrange(rig);
        rig.start();
        auto future = rig.spawn(rig.builder->ensureBaseBundle(c.os));
        if (c.bundle) {
            // If the gate refuses, get() throws and the test fails with the builder's error.
            EXPECT_EQ(future.get().root, rig.dir.path / *c.bundle);
            continue;
        }
        const auto failure = baseBuilderFailure(future);
        ASSERT_TRUE(failure);
        if (c.failure) {
            EXPECT_EQ(*failure, *c.failure);
        } else {
            // The prebuilt sentence names the path as configured, trimmed.
            EXPECT_EQ(failure->first, BaseBuilderErrorKind::baseImageMissing);
            // The setting was stored with a trailing line break, which must not show up in the
            // sentence.
            EXPECT_EQ(failure->second, "the configured prebuilt base at " +
                                           (rig.dir.path / "prebuilt").string() +
                                           " is missing its VM artifacts");
        }
    }
}

TEST(MacVMBaseBuilderGate, CurrentStatusSaysInstalledForAnyCompleteBase) {
    BaseBuilderRig rig;
    // Neither base has a recorded status, so the answers below are derived from the files.
    rig.writeBundle(rig.root / "base", GuestOS::macOS);
    rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
    rig.start();
    const MacVMBaseStatus mac = rig.run(rig.builder->currentBaseStatus());
    MacVMBaseStatus expected;
    expected.installed = true;
    // Compares the whole status: being installed is the one thing files can prove, so the
    // remaining fields must keep their defaults.
    EXPECT_EQ(mac, expected);
    const MacVMBaseStatus linux = rig.run(rig.builder->currentLinuxBaseStatus());
    EXPECT_TRUE(linux.installed);
    EXPECT_EQ(linux.os, GuestOS::linux);
    fs::remove(rig.root / "base" / "HardwareModel");
    // One required file less and the base no longer counts as installed; the answer is an
    // untouched default status.
    EXPECT_EQ(rig.run(rig.builder->currentBaseStatus()), MacVMBaseStatus{});
}

// ---- macOS builds -------------------------------------------------------------------------

TEST(MacVMBaseBuilderBuild, InstallsIntoStagingSwapsAndProvisionsWithTheCarryLists) {
    BaseBuilderRig rig;
    rig.useLocalImage();
    MacVMBaseStatus old;
    // Installed but without an account, so the build starts over from the image. With the account
    // it would be provisioned in place, as the next test shows.
    old.installed = true;
    old.installedAppPaths = {"/Apps/A.app"};
    rig.writeBundle(rig.root / "base", GuestOS::macOS, old);
    // Merged with the app the old base records: A from its status comes first, then B from the
    // setting, and the second A is dropped, which gives A, B.
    MacVMSettings::setPendingBaseCarry(rig.settings(), {"/Apps/B.app", "/Apps/A.app"}, {"chrome"});
    // The size is given in GiB, so the disk file must measure 2 × 2^30 = 2147483648 bytes.
    rig.settings().set(MacVMSettings::baseDiskGiBKey, std::int64_t{2});
    rig.start();

    rig.run(rig.builder->buildBaseImage(std::nullopt));

    ASSERT_EQ(rig.provisionCalls.size(), 1u);
    const auto& call = rig.provisionCalls[0];
    EXPECT_EQ(call.bundle, rig.root / "base");
    // A freshly installed system has no account yet, so the pass has to set it up at first boot.
    EXPECT_TRUE(call.declarativeFirstBoot);
    EXPECT_EQ(call.carryApps, (std::vector<std::string>{"/Apps/A.app", "/Apps/B.app"}));
    EXPECT_EQ(call.carryPackages, std::vector<std::string>{"chrome"});
    // The first record as the installer left it.
    EXPECT_TRUE(call.base.installed);
    EXPECT_FALSE(call.base.accountProvisioned);
    EXPECT_EQ(call.base.osVersion, "27.1.0");
    EXPECT_EQ(call.base.buildVersion, "27A100");
    // The recipe is recorded by a pass that succeeded, so it must still be missing when the pass
    // begins.
    EXPECT_FALSE(call.base.provisioningRecipe);

    // The staging folder became the base, so nothing may remain under its old name.
    EXPECT_FALSE(fs::exists(rig.root / "base.building"));
    EXPECT_TRUE(MacVMBundle{rig.root / "base"}.isComplete(GuestOS::macOS));
    struct stat info {};
    ASSERT_EQ(::stat((rig.root / "base" / "Disk.img").c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), 2ull << 30);
    // st_blocks counts units of 512 bytes. The file claims 2 GiB but may occupy less than 1 MiB,
    // that is, under 2048 such blocks.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 1ull << 20) << "the disk must be sparse";

    ASSERT_EQ(rig.environment->requests.size(), 1u);
    const MacVMMachineRequest& request = rig.environment->requests[0];
    EXPECT_EQ(request.name, "base-install");
    EXPECT_EQ(request.os, GuestOS::macOS);
    EXPECT_EQ(request.memoryGiB, 8);
    EXPECT_TRUE(request.mounts.empty());
    // The installer's guest has to be down before the same disk is booted for provisioning.
    EXPECT_EQ(rig.environment->instances[0]->stops.load(), 1) << "the installer's guest is stopped";

    // Provisioning succeeded: the carry settings are spent and nothing is left in flight.
    EXPECT_TRUE(MacVMSettings::pendingBaseCarryApps(rig.settings()).empty());
    EXPECT_TRUE(MacVMSettings::pendingBaseCarryPackages(rig.settings()).empty());
    const auto state = rig.snapshot();
    EXPECT_FALSE(state.building);
    EXPECT_FALSE(state.buildGuest);
    EXPECT_FALSE(state.progress);
    // The fake pass sets the flags but writes no enrollment file, and the gate asks for both. With
    // the file added, the new base passes.
    std::ofstream(rig.root / "base" / "mdm-state.json") << "{}";
    EXPECT_EQ(rig.run(rig.builder->ensureBaseBundle(GuestOS::macOS)).root, rig.root / "base");
}

TEST(MacVMBaseBuilderBuild, ReprovisionsAnInstalledBaseWithAnAccountInPlace) {
    BaseBuilderRig rig;
    MacVMBaseStatus status;
    // These two flags choose the short way: the system and its account exist, so only the
    // provisioning pass runs.
    status.installed = status.accountProvisioned = true;
    status.installedPackageIDs = {"chrome"};
    rig.writeBundle(rig.root / "base", GuestOS::macOS, status);
    rig.start();
    rig.run(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_EQ(rig.provisionCalls.size(), 1u);
    // The account is already there, so first-boot setup must not be asked for again.
    EXPECT_FALSE(rig.provisionCalls[0].declarativeFirstBoot);
    EXPECT_EQ(rig.provisionCalls[0].carryPackages, std::vector<std::string>{"chrome"});
    EXPECT_EQ(rig.source->loads.load(), 0) << "no restore image is read";
    EXPECT_TRUE(rig.environment->requests.empty()) << "nothing is installed";
}

TEST(MacVMBaseBuilderBuild, AnImageOlderThan27StaysInstalledAndUnprovisioned) {
    BaseBuilderRig rig;
    rig.useLocalImage();
    // Major version 26 is below 27, so the builder installs the system but skips the provisioning
    // pass.
    rig.source->image.osVersion = "26.4.1";
    rig.start();
    rig.run(rig.builder->buildBaseImage(std::nullopt));
    EXPECT_TRUE(rig.provisionCalls.empty());
    const MacVMBaseStatus status = MacVMBaseStatus::read(rig.root / "base");
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.accountProvisioned);
    EXPECT_FALSE(rig.snapshot().progress) << "the ready progress goes with the build";
    // The build itself succeeded, yet the base can't be booted from: the gate wants the account
    // and the other flags that only provisioning sets.
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->ensureBaseBundle(GuestOS::macOS)),
              (std::pair{BaseBuilderErrorKind::baseImageMissing, kBaseBuilderIncomplete}));
}

TEST(MacVMBaseBuilderBuild, FailuresLeaveTheOldBaseAndNoStaging) {
    struct Case {
        const char* name;
        std::function<void(BaseBuilderRig&)> arrange;
        std::pair<BaseBuilderErrorKind, std::string> failure;
    };
    const std::vector<Case> cases{
        {"installer failure on a host older than the image",
         [](BaseBuilderRig& rig) {
             rig.source->host = "26.2.0";
             // A foreign exception is turned into installFailed with its text kept, and because
             // host 26 is older than image 27 the explanation is appended.
             rig.source->installFailure = std::make_exception_ptr(std::runtime_error("installer crashed"));
         },
         {BaseBuilderErrorKind::installFailed,
          "installer crashed — note: installing a macOS 27 guest from a macOS 26 host is not supported: the "
          "guest "
          "can't be newer than the host, and macOS 27 is required. Build the base on a host running at least "
          "macOS 27 (Settings ▸ Virtual Machines)."}},
        {"installer failure that is already ours",
         [](BaseBuilderRig& rig) {
             // An error that already has a kind passes through as it is: neither kind nor text
             // changes.
             rig.source->installFailure =
                 std::make_exception_ptr(MacVMError(BaseBuilderErrorKind::startFailed, "no guest"));
         },
         {BaseBuilderErrorKind::startFailed, "no guest"}},
        {"an image without a configuration this host runs",
         [](BaseBuilderRig& rig) {
             // Without a configuration the install can't begin. The sentence takes both versions
             // from the source, 27.1.0 for the image and 26.2.0 for the host.
             rig.source->image.configuration.reset();
             rig.source->host = "26.2.0";
         },
         {BaseBuilderErrorKind::installFailed,
          "this restore image (macOS 27.1.0) can't run on this host (macOS 26.2.0). A macOS 27 "
          "guest requires a macOS 27+ host — update the host, or pin an older restore image "
          "(Settings ▸ Virtual Machines)."}},
        {"a configured image file that is missing",
         [](BaseBuilderRig& rig) {
             // Replaces the path set by useLocalImage, since the arrangement runs after it. A URL
             // is configured as well, but a named file that is missing is an error and not a
             // reason to download.
             rig.settings().set(MacVMSettings::restoreImagePathKey, std::string("/nonexistent/x.ipsw"));
             rig.settings().set(MacVMSettings::restoreImageURLKey,
                                std::string("https://restore.invalid/y.ipsw"));
         },
         {BaseBuilderErrorKind::installFailed, "restore image not found at /nonexistent/x.ipsw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BaseBuilderRig rig;
        rig.useLocalImage();
        MacVMBaseStatus old;
        old.installed = true;
        // Serves as a marker: it is still there afterwards only if the old base was not replaced.
        old.osVersion = "old";
        rig.writeBundle(rig.root / "base", GuestOS::macOS, old);
        c.arrange(rig);
        rig.start();
        EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->buildBaseImage(std::nullopt)), c.failure);
        EXPECT_FALSE(fs::exists(rig.root / "base.building"));
        EXPECT_EQ(MacVMBaseStatus::read(rig.root / "base").osVersion, "old");
        EXPECT_EQ(rig.source->downloads.load(), 0);
        // Cases that fail before a machine is made leave this list empty, and the loop then checks
        // nothing.
        for (const auto& instance : rig.environment->instances)
            EXPECT_EQ(instance->stops.load(), 1) << "no installer guest is left running";
        const auto state = rig.snapshot();
        EXPECT_FALSE(state.building);
    }
}

TEST(MacVMBaseBuilderBuild, WhileABuildRunsOtherBaseWorkIsRefused) {
    BaseBuilderRig rig;
    MacVMBaseStatus status;
    // Lets the build go straight to the provisioning pass, where the gate holds it, without
    // needing an image.
    status.installed = status.accountProvisioned = true;
    rig.writeBundle(rig.root / "base", GuestOS::macOS, status);
    // Must come before the build is spawned, or the pass could run through before the gate exists.
    rig.provision.holdNext(1);
    rig.start();
    auto build = rig.spawn(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_TRUE(rig.provision.reached(1));

    const auto state = rig.snapshot();
    // The snapshot comes from the builder and the next check from the sink: both views have to
    // agree while the pass is held.
    EXPECT_TRUE(state.building);
    EXPECT_EQ(state.buildGuest, GuestOS::macOS);
    ASSERT_TRUE(rig.sink->last());
    EXPECT_TRUE(rig.sink->last()->building) << "the engine learns of the build";
    // A second build is refused as installFailed, whichever system it is for; booting, deleting
    // and installing apps are refused as baseBusy. The refusals come at once instead of queueing
    // behind the held pass.
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->buildBaseImage(std::nullopt)),
              (std::pair{BaseBuilderErrorKind::installFailed,
                         std::string("a base image build is already in progress")}));
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->buildLinuxBaseImage()),
              (std::pair{BaseBuilderErrorKind::installFailed,
                         std::string("a base image build is already in progress")}));
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->ensureBaseBundle(GuestOS::macOS)),
              (std::pair{BaseBuilderErrorKind::baseBusy,
                         std::string(
                             "the base image is being (re)provisioned right now — retry once it finishes")}));
    EXPECT_EQ(
        baseBuilderFailureOf(rig, rig.builder->deleteBaseImage(false, false)),
        (std::pair{BaseBuilderErrorKind::baseBusy,
                   std::string("a base image build is in progress — wait for it to finish, then delete.")}));
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->installAppsIntoBase({"/Apps/A.app"})),
              (std::pair{BaseBuilderErrorKind::baseBusy, std::string("a base image build is in progress")}));
    // The check for stale bases reports the conflict as an outcome and doesn't throw.
    EXPECT_EQ(rig.run(rig.builder->reprovisionStaleBaseIfNeeded(GuestOS::macOS)).outcome,
              BaseRecipeCheck::Outcome::busy);
    EXPECT_TRUE(fs::exists(rig.root / "base")) << "the refused delete removed nothing";

    rig.provision.release(0);
    // Throws if the held build was disturbed by one of the refused calls.
    build.get();
    EXPECT_FALSE(rig.snapshot().building);
    EXPECT_FALSE(rig.sink->last()->building);
    // A single pass ran, so neither refused build reached provisioning.
    EXPECT_EQ(rig.provisionCalls.size(), 1u);
}

// A force-cancelled build goes on to its next step; it must then neither clear the state of a
// build started after the cancel nor touch that build's staging folder or the base.
TEST(MacVMBaseBuilderBuild, AForceCancelledBuildLeavesALaterBuildAlone) {
    BaseBuilderRig rig;
    rig.useLocalImage();
    // Gate 0 is for the first build's installer and gate 1 for the second's, so each can be let go
    // separately.
    rig.source->install.holdNext(2);
    rig.start();

    auto first = rig.spawn(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_TRUE(rig.source->install.reached(1));
    EXPECT_EQ(rig.run(rig.builder->forceCancelBaseWork()),
              "Force-released an in-flight base build/provision pass.");
    // The builder counts as free although the first installer still waits at its gate; that is
    // what lets the second build start.
    EXPECT_FALSE(rig.snapshot().building);

    auto second = rig.spawn(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_TRUE(rig.source->install.reached(2));
    // The second build is inside the installer now. Letting the first go makes it reach its next
    // step while the other owns the shared state.
    rig.source->install.release(0);
    const auto failure = baseBuilderFailure(first);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second, "the build was force-cancelled");

    // Both builds use the same folder name, so a cleanup by the first would delete the second's
    // files. The file checked was written when the second prepared its platform.
    EXPECT_TRUE(fs::exists(rig.root / "base.building" / "HardwareModel"))
        << "the later build's staging stays";
    // The first build must not swap its result in either: no base existed before, so none may
    // exist now.
    EXPECT_FALSE(fs::exists(rig.root / "base"));
    const auto during = rig.snapshot();
    EXPECT_TRUE(during.building) << "the cancelled build cleared the later build's flag";
    EXPECT_EQ(during.buildGuest, GuestOS::macOS);
    EXPECT_TRUE(rig.provisionCalls.empty());

    rig.source->install.release(1);
    // Would throw had the first build damaged the staging folder or the state.
    second.get();
    EXPECT_EQ(rig.provisionCalls.size(), 1u);
    EXPECT_EQ(MacVMBaseStatus::read(rig.root / "base").provisioningRecipe,
              MacVMBaseBuilder::macOSProvisioningRecipe);
}

TEST(MacVMBaseBuilderBuild, AForceCancelledPassRecordsNoStatus) {
    BaseBuilderRig rig;
    MacVMBaseStatus status;
    status.installed = status.accountProvisioned = true;
    rig.writeBundle(rig.root / "base", GuestOS::macOS, status);
    // Gives the build a setting to spend, so the test can see that a cancelled one doesn't spend
    // it.
    MacVMSettings::setPendingBaseCarry(rig.settings(), {"/Apps/A.app"}, {});
    rig.provision.holdNext(1);
    rig.start();
    auto build = rig.spawn(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_TRUE(rig.provision.reached(1));
    rig.run(rig.builder->forceCancelBaseWork());
    // The fake pass now goes on to record a fully provisioned base. The build has been cancelled,
    // so that write must have no effect.
    rig.provision.release(0);
    EXPECT_TRUE(baseBuilderFailure(build));
    // Comparing the whole status catches a partial write too.
    EXPECT_EQ(MacVMBaseStatus::read(rig.root / "base"), status) << "the released pass wrote its status";
    // The carry list is cleared after a provisioning that counts, so it stays for the next build.
    EXPECT_EQ(MacVMSettings::pendingBaseCarryApps(rig.settings()), std::vector<std::string>{"/Apps/A.app"});
}

// ---- Force-cancel and deletion ------------------------------------------------------------

TEST(MacVMBaseBuilderCancel, TheSentenceNamesWhatWasReleased) {
    struct Case {
        // The number of guests selects singular or plural and 0 leaves them out. Two parts are
        // joined with "and", and with no part at all the fixed sentence is used.
        std::size_t held;
        bool building, installing;
        const char* sentence;
    };
    for (const Case& c : std::vector<Case>{
             {0, false, false, "Nothing was holding the base image."},
             {1, false, false, "Force-released 1 held diagnostic guest."},
             {2, true, false,
              "Force-released 2 held diagnostic guests and an in-flight base build/provision pass."},
             {0, true, true,
              "Force-released an in-flight base build/provision pass and a base app/package injection."},
         })
        EXPECT_EQ(MacVMBaseBuilder::forceCancelSentence(c.held, c.building, c.installing), c.sentence);
}

TEST(MacVMBaseBuilderCancel, StopsHeldGuestsAndClearsTheState) {
    BaseBuilderRig rig;
    rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
    std::vector<std::shared_ptr<testing::BaseBuilderFakeInstance>> held;
    // Replaced before start(), which copies the passes. It captures the local list by reference,
    // so the pass must finish while the test is still running.
    rig.passes.buildLinuxBase = [&](MacVMBaseWorkContext& context) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_shared<testing::BaseBuilderFakeInstance>(context.executor(), "held"));
            context.holdDiagnosticInstance(held.back());
        }
        context.setBaseProgress(MacVMBaseProgress{MacVMBaseProgress::Phase::provisioning, std::nullopt, "x"});
        // Fails while two guests are still registered, the state a failed provisioning leaves when
        // its guests are kept for a look.
        throw MacVMError(BaseBuilderErrorKind::provisionFailed, "enrollment failed");
        co_return;
    };
    rig.start();
    rig.run(rig.builder->setBaseObserverRequested(true));
    EXPECT_TRUE(baseBuilderFailureOf(rig, rig.builder->buildLinuxBaseImage()));
    // The build has ended, but its guests stay held until someone releases them.
    EXPECT_EQ(rig.snapshot().heldDiagnosticInstances, 2u);
    // Held guests alone don't make the gate answer busy: it goes on to look at the files and
    // reports that there is no macOS base.
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->ensureBaseBundle(GuestOS::macOS))->first,
              BaseBuilderErrorKind::baseImageMissing);
    // Deleting is refused, as the held guests may still have the base's files open.
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->deleteLinuxBaseImage(false))->first,
              BaseBuilderErrorKind::baseBusy);

    EXPECT_EQ(rig.run(rig.builder->forceCancelBaseWork()), "Force-released 2 held diagnostic guests.");
    for (const auto& instance : held)
        EXPECT_EQ(instance->stops.load(), 1);
    const auto state = rig.snapshot();
    EXPECT_EQ(state.heldDiagnosticInstances, 0u);
    EXPECT_TRUE(state.cancelled);
    EXPECT_FALSE(state.observerRequested);
    EXPECT_FALSE(state.progress);
    // The cancel also withdraws the request for the observer, so the engine is told to show it and
    // then to hide it.
    EXPECT_EQ(rig.sink->observer, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.sink->last()->heldDiagnosticInstances, 0u);
    // The first call released everything, so repeating it is harmless and says so.
    EXPECT_EQ(rig.run(rig.builder->forceCancelBaseWork()), "Nothing was holding the base image.");
}

TEST(MacVMBaseBuilderDelete, KeepsTheBasesAppsForTheNextBuild) {
    BaseBuilderRig rig;
    MacVMBaseStatus status;
    status.installed = status.accountProvisioned = true;
    status.installedAppPaths = {"/Apps/A.app", "/Apps/B.app"};
    rig.writeBundle(rig.root / "base", GuestOS::macOS, status);
    // Stands for the folder of restore images, which a delete leaves alone unless its first
    // argument asks otherwise.
    fs::create_directories(rig.root / "restore");
    rig.start();
    rig.run(rig.builder->deleteBaseImage(false, false));
    EXPECT_FALSE(fs::exists(rig.root / "base"));
    EXPECT_TRUE(fs::exists(rig.root / "restore"));
    // The list moves from the status, which goes with the base, into the settings, where the next
    // build finds it.
    EXPECT_EQ(MacVMSettings::pendingBaseCarryApps(rig.settings()), status.installedAppPaths);

    // The next build carries them and spends the setting once provisioning succeeded.
    rig.useLocalImage();
    // No base is left, so this is a full install and the carried apps can come from the setting
    // alone.
    rig.run(rig.builder->buildBaseImage(std::nullopt));
    ASSERT_EQ(rig.provisionCalls.size(), 1u);
    EXPECT_EQ(rig.provisionCalls[0].carryApps, status.installedAppPaths);
    EXPECT_TRUE(MacVMSettings::pendingBaseCarryApps(rig.settings()).empty());

    // Deleting no base at all succeeds and removes both keys.
    MacVMSettings::setPendingBaseCarry(rig.settings(), {"/Apps/C.app"}, {"chrome"});
    // The first call removes the base just built and the second finds none. The checks below
    // describe the state after both.
    rig.run(rig.builder->deleteBaseImage(true, false));
    rig.run(rig.builder->deleteBaseImage(true, false));
    // The keys must be gone altogether; a stored empty list would not do.
    EXPECT_FALSE(rig.settings().value(MacVMSettings::pendingBaseCarryAppsKey));
    EXPECT_FALSE(rig.settings().value(MacVMSettings::pendingBaseCarryPackagesKey));
    EXPECT_FALSE(fs::exists(rig.root / "restore"));
}

TEST(MacVMBaseBuilderDelete, DuringAnInjectionOnlyAForcedDeleteRuns) {
    BaseBuilderRig rig;
    rig.writeBundle(rig.root / "base", GuestOS::macOS, BaseBuilderRig::readyStatus(), true);
    const auto app = rig.dir.path / "Tool.app";
    // The app has to exist on disk, as its path is handed to the real install call.
    fs::create_directories(app);
    rig.installApps.holdNext(1);
    rig.start();
    auto install = rig.spawn(rig.builder->installAppsIntoBase({app.string()}));
    ASSERT_TRUE(rig.installApps.reached(1));
    EXPECT_TRUE(rig.snapshot().appInstalling);
    // An injection blocks a plain delete with a sentence of its own, different from the one for a
    // running build.
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->deleteBaseImage(false, false)),
              (std::pair{BaseBuilderErrorKind::baseBusy,
                         std::string("the base is open in a Recovery window — close it first.")}));
    EXPECT_EQ(
        baseBuilderFailureOf(rig, rig.builder->installAppsIntoBase({app.string()})),
        (std::pair{BaseBuilderErrorKind::baseBusy, std::string("the base is already installing apps")}));
    // The second argument forces the delete: the base goes and the installing flag is cleared
    // while the pass still waits at its gate.
    rig.run(rig.builder->deleteBaseImage(false, true));
    EXPECT_FALSE(fs::exists(rig.root / "base"));
    EXPECT_FALSE(rig.snapshot().appInstalling);
    rig.installApps.release(0);
    // The overtaken injection ends without an exception even though its base no longer exists.
    install.get();
}

// ---- Stale bases --------------------------------------------------------------------------

TEST(MacVMBaseBuilderRecipes, DecidesPerBaseWhetherToStampOrReprovision) {
    using Outcome = BaseRecipeCheck::Outcome;
    struct Case {
        const char* name;
        GuestOS os;
        std::function<void(BaseBuilderRig&)> arrange;
        Outcome outcome;
        bool passRan;
        std::optional<std::int64_t> recordedRecipe; // in bundle.json afterwards
    };
    // Starts from a base that is ready in every respect, so a case differs just by its recipe, its
    // agent flag or its enrollment file.
    const auto macBase = [](BaseBuilderRig& rig, std::optional<std::int64_t> recipe, bool agent, bool mdm) {
        auto status = BaseBuilderRig::readyStatus();
        status.provisioningRecipe = recipe;
        status.agentInstalled = agent;
        rig.writeBundle(rig.root / "base", GuestOS::macOS, status, mdm);
    };
    // The macOS cases take 8 as the current recipe and the Linux ones 2. Any other number is
    // stale, 9 as much as 7. A macOS base without a number is stamped with 8 if it is healthy and
    // re-provisioned if it is not, so a pass runs only where something is missing or different.
    const std::vector<Case> cases{
        {"a prebuilt base is never looked at", GuestOS::macOS,
         [&](BaseBuilderRig& rig) {
             // Recipe 3 would call for a new pass, but with a prebuilt path set the engine's own
             // base isn't in use, so the 3 stays.
             macBase(rig, 3, true, true);
             rig.settings().set(MacVMSettings::basePrebuiltPathKey, std::string("/nowhere"));
         },
         Outcome::prebuilt, false, 3},
        {"no base", GuestOS::macOS, [](BaseBuilderRig&) {}, Outcome::noBase, false, std::nullopt},
        {"a healthy base from before recipes", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, std::nullopt, true, true); }, Outcome::grandfathered, false,
         8},
        {"the current recipe", GuestOS::macOS, [&](BaseBuilderRig& rig) { macBase(rig, 8, true, true); },
         Outcome::upToDate, false, 8},
        {"the current recipe without mdm-state.json", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, 8, true, false); }, Outcome::reprovisioned, true, 8},
        {"a newer recipe", GuestOS::macOS, [&](BaseBuilderRig& rig) { macBase(rig, 9, true, true); },
         Outcome::reprovisioned, true, 8},
        {"no recipe and no agent", GuestOS::macOS,
         [&](BaseBuilderRig& rig) { macBase(rig, std::nullopt, false, true); }, Outcome::reprovisioned, true,
         8},
        {"a failing re-provisioning", GuestOS::macOS,
         [&](BaseBuilderRig& rig) {
             // Stale, so the pass runs and fails. The record keeps 7, which means the next check
             // finds the base stale again.
             macBase(rig, 7, true, true);
             rig.provisionFailure =
                 std::make_exception_ptr(MacVMError(BaseBuilderErrorKind::provisionFailed, "agent missing"));
         },
         Outcome::reprovisionFailed, true, 7},
        {"a Linux base of the current recipe not provisioned", GuestOS::linux,
         [](BaseBuilderRig& rig) {
             MacVMBaseStatus status;
             status.os = GuestOS::linux;
             // The number is current but the base isn't marked provisioned, as after a build that
             // broke off, so it is built again.
             status.provisioningRecipe = 2;
             rig.writeBundle(rig.root / "linux-base", GuestOS::linux, status);
         },
         Outcome::reprovisioned, true, 2},
        {"a provisioned Linux base of an older recipe", GuestOS::linux,
         [](BaseBuilderRig& rig) {
             MacVMBaseStatus status;
             status.os = GuestOS::linux;
             status.provisioned = true;
             // Older than 2, so the base is rebuilt. The fake build records nothing, which is why
             // 1 is still expected afterwards.
             status.provisioningRecipe = 1;
             rig.writeBundle(rig.root / "linux-base", GuestOS::linux, status);
         },
         Outcome::reprovisioned, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BaseBuilderRig rig;
        c.arrange(rig);
        rig.start();
        const BaseRecipeCheck check = rig.run(rig.builder->reprovisionStaleBaseIfNeeded(c.os));
        EXPECT_EQ(check.outcome, c.outcome);
        // A failed pass doesn't throw here: its error comes back as the message, with the text for
        // its kind put in front.
        if (c.outcome == Outcome::reprovisionFailed)
            EXPECT_EQ(check.message, "Failed to provision the base VM: agent missing");
        const bool ran =
            c.os == GuestOS::linux ? !rig.linuxStatusesAtStart.empty() : !rig.provisionCalls.empty();
        EXPECT_EQ(ran, c.passRan);
        const fs::path bundle = rig.root / (c.os == GuestOS::linux ? "linux-base" : "base");
        // A missing base reads as a default status, so the case without a base also gives no
        // recipe.
        EXPECT_EQ(MacVMBaseStatus::read(bundle).provisioningRecipe, c.recordedRecipe);
        if (c.os == GuestOS::linux && ran) {
            // The base is marked unprovisioned before its build starts, so a failed build is seen.
            EXPECT_FALSE(rig.linuxStatusesAtStart[0].provisioned);
        }
        // The flag must be released on each way out, including the failing one, or later work
        // would be refused.
        EXPECT_FALSE(rig.snapshot().building);
    }
}

TEST(MacVMBaseBuilderRecipes, AfterAForceCancelTheStampIsNotWritten) {
    BaseBuilderRig rig;
    rig.writeBundle(rig.root / "base", GuestOS::macOS, BaseBuilderRig::readyStatus(), true);
    rig.start();
    // Nothing is running, but the cancelled state stays set, and status writes are dropped while
    // it lasts.
    rig.run(rig.builder->forceCancelBaseWork());
    // The decision is the same as without a cancel; only the stamp that normally follows is left
    // out.
    EXPECT_EQ(rig.run(rig.builder->reprovisionStaleBaseIfNeeded(MacVMBase::macOSGuest)).outcome,
              BaseRecipeCheck::Outcome::grandfathered);
    EXPECT_FALSE(MacVMBaseStatus::read(rig.root / "base").provisioningRecipe);
    // Had the stamp been written, this second check would find the current recipe and answer
    // upToDate.
    EXPECT_EQ(rig.run(rig.builder->reprovisionStaleBaseIfNeeded(MacVMBase::macOSGuest)).outcome,
              BaseRecipeCheck::Outcome::grandfathered);
}

// ---- Linux builds and passes not wired ----------------------------------------------------

TEST(MacVMBaseBuilderLinux, AProvisionedBaseIsNotRebuiltUnlessAPrebuiltPathIsSet) {
    BaseBuilderRig rig;
    MacVMBaseStatus status;
    status.os = GuestOS::linux;
    // Marks the base as finished, so the build call returns without running the pass.
    status.provisioned = true;
    rig.writeBundle(rig.root / "linux-base", GuestOS::linux, status);
    rig.start();
    rig.run(rig.builder->buildLinuxBaseImage());
    EXPECT_TRUE(rig.linuxStatusesAtStart.empty());
    // With a prebuilt path set, an explicit build request goes ahead even though the engine's own
    // base is already provisioned.
    rig.settings().set(MacVMSettings::linuxBasePrebuiltPathKey, std::string("/elsewhere"));
    rig.run(rig.builder->buildLinuxBaseImage());
    EXPECT_EQ(rig.linuxStatusesAtStart.size(), 1u);

    fs::create_directories(rig.root / "linux-artifacts");
    // The artifacts folder goes together with the base, without being asked for separately.
    rig.run(rig.builder->deleteLinuxBaseImage(false));
    EXPECT_FALSE(fs::exists(rig.root / "linux-base"));
    EXPECT_FALSE(fs::exists(rig.root / "linux-artifacts"));
}

TEST(MacVMBaseBuilderLinux, AForcedDeleteDuringABuildKeepsItsStaging) {
    BaseBuilderRig rig;
    // Written without a status, so the base isn't marked provisioned and the build really reaches
    // the gate.
    rig.writeBundle(rig.root / "linux-base", GuestOS::linux);
    fs::create_directories(rig.root / "linux-artifacts");
    rig.linuxBuild.holdNext(1);
    rig.start();
    auto build = rig.spawn(rig.builder->buildLinuxBaseImage());
    ASSERT_TRUE(rig.linuxBuild.reached(1));
    // The fake build makes no staging folder, so the test creates the one a real build would be
    // working in.
    fs::create_directories(rig.root / "linux-base.building");
    EXPECT_EQ(
        baseBuilderFailureOf(rig, rig.builder->deleteLinuxBaseImage(false)),
        (std::pair{BaseBuilderErrorKind::baseBusy,
                   std::string("a base image build is in progress — wait for it to finish, then delete.")}));
    rig.run(rig.builder->deleteLinuxBaseImage(true));
    EXPECT_FALSE(fs::exists(rig.root / "linux-base"));
    EXPECT_FALSE(fs::exists(rig.root / "linux-artifacts"));
    // The staging folder belongs to the build that is still running, so even a forced delete
    // removes the finished base and the artifacts only.
    EXPECT_TRUE(fs::exists(rig.root / "linux-base.building"));
    EXPECT_FALSE(rig.snapshot().building);
    rig.linuxBuild.release(0);
    // The pass returns normally after its release, and the overtaken build ends without an error.
    build.get();
}

TEST(MacVMBaseBuilderLinux, EmptySlotsAndAMissingEngineSayWhatIsMissing) {
    BaseBuilderRig rig;
    // Empties the slots before start() copies them, so the builder has nothing to call for a Linux
    // build or a policy check.
    rig.passes = {};
    rig.start();
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->buildLinuxBaseImage())->first,
              BaseBuilderErrorKind::unavailable);
    EXPECT_EQ(baseBuilderFailureOf(rig, rig.builder->revalidateBaseMDMPolicy())->first,
              BaseBuilderErrorKind::unavailable);
    // The refused build must not leave the builder marked as busy.
    EXPECT_FALSE(rig.snapshot().building);
    // Packages with nothing installable ask for nothing, not even a base.
    EXPECT_TRUE(rig.run(rig.builder->installPackagesIntoBase({"xcode"})).empty());

    // Never attached to an environment, so it has no storage root or settings to work with and has
    // to answer with an error.
    auto detached = MacVMBaseBuilder::make(rig.loop.executor(), {});
    EXPECT_EQ(baseBuilderFailureOf(rig, detached->buildBaseImage(std::nullopt))->first,
              BaseBuilderErrorKind::unavailable);
}

} // namespace
} // namespace morvane
