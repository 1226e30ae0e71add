/*
 * Builds the Linux guest base in the storage root's "linux-base" folder, with buildLinuxBaseImage
 * driving the order. It fetches the artifacts, formats an empty disk, boots one guest to fill it
 * and a second to provision itself, then converts the disk to qcow2; a finished base from the
 * cache replaces all the steps after the fetch. Files are gathered in "linux-base.building" and
 * renamed into place, and the second boot runs in the final folder. Each boot has its own run
 * folder, whose console is copied into the bundle before the folder goes. The provisioned mark is
 * written last, and a later build relies on it to do nothing.
 */
#include "MorvaneCore/GuestBases/LinuxBaseBuild.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "LinuxBaseProcess.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningPayload.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningRuns.h"
#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view linuxBaseDownloadingDetail =
    "Downloading the Tavix kernel, initrd, and root filesystem";
constexpr std::string_view linuxBaseBootstrapDetail = "Assembling the root filesystem (bootstrap boot)";
constexpr std::string_view linuxBaseProvisionDetail = "Installing the Tavix desktop + toolchain";
constexpr std::string_view linuxBaseAgentDetail = "Waiting for the guest agent (vsock handshake)";
// The files a finished base consists of, as the cache keeps them.
constexpr std::string_view linuxBaseFiles[] = {"vmlinux",  "initrd.img",    "cmdline",
                                               "Disk.img", "bootstrap.log", "provision.log"};

// Replaces the whole progress each time. An empty fraction stands for a step whose length is not
// known, and the detail is copied, so a view of a local string may be passed.
void linuxBaseProgress(MacVMBaseWorkContext& context, MacVMBaseProgress::Phase phase,
                       std::optional<double> fraction, std::optional<std::string_view> detail) {
    MacVMBaseProgress progress;
    progress.phase = phase;
    progress.fraction = fraction;
    if (detail) progress.detail = std::string(*detail);
    context.setBaseProgress(progress);
}

asio::awaitable<void> linuxBasePause(double seconds) {
    // Fractions of a second survive down to the millisecond: 0.25 becomes 250 ms.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    // as_tuple hands back a timer error as a value, so an aborted wait ends the pause without
    // throwing. The awaitable is named first because g++ 12 can destroy a temporary made inside a
    // co_await twice.
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

// A private run folder for one boot's emulator, short enough for its sockets.
fs::path linuxBaseRunFolder(std::string_view label) {
    std::string pattern =
        (fs::temp_directory_path() / ("morvane-" + std::string(label) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // folder's path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw MacVMError(MacVMError::Kind::installFailed,
                         "could not make a run folder for the " + std::string(label) + " guest");
    return pattern;
}

// The boot's console, kept in the bundle; the run folder goes.
void linuxBaseKeepConsole(const fs::path& runFolder, const fs::path& log) {
    std::error_code ignored;
    // A failed copy is ignored: a boot that ended before it had a console must still report its
    // own error. The log of an earlier attempt is overwritten.
    fs::copy_file(runFolder / "console.log", log, fs::copy_options::overwrite_existing, ignored);
}

void linuxBaseRemoveRunFolder(const fs::path& runFolder) {
    std::error_code ignored;
    fs::remove_all(runFolder, ignored);
}

void linuxBaseWriteAtomically(const fs::path& file, std::string_view text) {
    // The partial name is fixed, so one file may have only one writer at a time.
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::system_error(EIO, std::generic_category(), "cannot write " + partial.string());
    }
    fs::rename(partial, file);
}

// A file that cannot be opened gives an empty string, just as an empty file does; the search for
// the bootstrap marker then simply finds nothing.
std::string linuxBaseFileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Copies a finished base's files from `from` to `to`, sharing blocks where the file system can.
asio::awaitable<void> linuxBaseCopyFiles(fs::path from, fs::path to) {
    for (std::string_view name : linuxBaseFiles) {
        std::error_code ignored;
        // A file the source does not have is skipped. The status is not among the names, since
        // buildLinuxBaseImage writes it itself afterwards.
        if (!fs::exists(from / name, ignored)) continue;
        LinuxBaseProgram copy;
        // Where blocks cannot be shared cp falls back to a plain copy, and runs of zeros become
        // holes, so a large, mostly empty disk takes only the room of its data.
        copy.argv = {"/bin/cp", "--reflink=auto", "--sparse=always", (from / name).string(),
                     (to / name).string()};
        auto copying = runLinuxBaseProgram(std::move(copy));
        const LinuxBaseProgramResult result = co_await std::move(copying);
        if (result.status != 0)
            throw MacVMError(MacVMError::Kind::installFailed,
                             "could not copy the Linux base's " + std::string(name));
    }
}

// Each recipe's base is over a gigabyte: beside `kept`, the two newest finished others stay (for
// trees still building from them); entries being written are left alone.
void linuxBasePruneCache(const fs::path& kept) {
    // Finished entries other than `kept`, each with its folder's time.
    std::vector<std::pair<fs::file_time_type, fs::path>> others;
    std::error_code ignored;
    for (fs::directory_iterator entry(kept.parent_path(), ignored), end; !ignored && entry != end;
         entry.increment(ignored)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with("base-") || name.find(".partial-") != std::string::npos ||
            entry->path() == kept)
            continue;
        std::error_code timeError;
        const auto time = fs::last_write_time(entry->path(), timeError);
        // An entry whose time cannot be read is not listed, and so is not removed.
        if (!timeError) others.emplace_back(time, entry->path());
    }
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Newest first, so with five others the entries 0 and 1 stay and 2, 3 and 4 go.
    for (std::size_t i = 2; i < others.size(); ++i) {
        std::error_code removal;
        fs::remove_all(others[i].second, removal);
    }
}

// Keeps a finished base under its key; a partial entry is never seen under the final name.
asio::awaitable<void> linuxBaseStoreInCache(fs::path base, fs::path entry) {
    std::error_code ignored;
    // "complete" is what marks an entry as usable, here and in buildLinuxBaseImage; an entry that
    // has it is left as it is.
    if (fs::exists(entry / "complete", ignored)) co_return;
    fs::create_directories(entry.parent_path(), ignored);
    // The process id keeps two processes that store the same key out of each other's folder.
    const fs::path partial = entry.string() + ".partial-" + std::to_string(::getpid());
    fs::remove_all(partial, ignored);
    fs::create_directories(partial, ignored);
    try {
        auto copying = linuxBaseCopyFiles(base, partial);
        co_await std::move(copying);
        // Written after all the copies, so the marker cannot stand beside a file that is still
        // missing.
        std::ofstream(partial / "complete").flush();
        // A folder cannot be renamed onto one that has files in it, so an entry left without its
        // marker is cleared first.
        fs::remove_all(entry, ignored);
        fs::rename(partial, entry);
        linuxBasePruneCache(entry);
    } catch (const std::exception& error) {
        fs::remove_all(partial, ignored);
        // The base itself is already finished, so a failure here is logged and not passed on; it
        // costs a full build next time.
        logError(LogCategory::platform, std::string("linux base: not cached: ") + error.what());
    }
}

asio::awaitable<void> linuxBaseConvertToQcow2(fs::path disk) {
    // Written beside the raw disk and renamed over it, so the disk's name holds one whole image or
    // the other. The name stays the same although the format changes, and the guest must have
    // stopped before this runs.
    const fs::path converted = disk.string() + ".qcow2";
    LinuxBaseProgram convert;
    convert.argv = {"/usr/bin/qemu-img", "convert",         "-q", "-f", "raw", "-O", "qcow2",
                    disk.string(),       converted.string()};
    auto converting = runLinuxBaseProgram(std::move(convert));
    const LinuxBaseProgramResult result = co_await std::move(converting);
    std::error_code ignored;
    if (result.status != 0) {
        // Only the unfinished output goes; the raw disk is left in place.
        fs::remove(converted, ignored);
        throw MacVMError(MacVMError::Kind::installFailed,
                         "could not turn the Linux base's disk into a qcow2 image");
    }
    fs::rename(converted, disk);
}

// A force-cancel releases the base work at once, and a new build may start; this one must then
// not touch `linux-base/` any more.
void linuxBaseStopIfCancelled(MacVMBaseWorkContext& context) {
    // Called after long waits and right before shared folders are replaced or converted. The
    // MacVMError reaches the caller unchanged.
    if (context.baseWorkCancelled())
        throw MacVMError(MacVMError::Kind::installFailed, "the Linux base build was cancelled");
}

} // namespace

fs::path defaultLinuxBaseCache() {
    // A variable that is set but empty counts as unset, here and for HOME. With HOME=/home/u alone
    // the result is /home/u/.cache/morvane/linux-base-vm.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return fs::path(cache) / "morvane" / "linux-base-vm";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".cache" / "morvane" / "linux-base-vm";
}

// Describes a base whose files are in place. `provisioned` is not touched here;
// buildLinuxBaseImage sets it once the guest has been set up.
MacVMBaseStatus linuxInstalledStatus() {
    MacVMBaseStatus status;
    status.installed = true;
    status.osVersion = std::string(MacVMSettings::defaultLinuxOSVersion);
    status.os = GuestOS::linux;
    return status;
}

MacVMBaseStatus currentLinuxBaseStatus(MacVMBaseWorkContext& context) {
    const auto prebuilt = MacVMSettings::linuxBasePrebuiltPath(context.settings());
    // A prebuilt base named in the settings is looked at instead of the folder this code builds.
    const MacVMBundle bundle{prebuilt ? fs::path(*prebuilt) : context.storageRoot() / "linux-base"};
    MacVMBaseStatus status;
    if (bundle.isComplete(GuestOS::linux)) {
        status = MacVMBaseStatus::read(bundle.root);
        // The files are there, so the base counts as installed whatever the stored status says. An
        // incomplete bundle keeps the default status, with only the system filled in.
        status.installed = true;
    }
    status.os = GuestOS::linux;
    return status;
}

std::string linuxBaseCacheKey(MacVMBaseWorkContext& context, const std::string& recipeKey) {
    // Everything added here must change the key when it changes: the recipe number, the artifacts'
    // recipe key, the disk size, and below them the contents of the scripts that run in the guest.
    // An input left out would let an outdated base be taken from the cache.
    std::string material = "linux-base " + std::to_string(linuxProvisioningRecipe) + "\n" + recipeKey + "\n" +
                           std::to_string(MacVMSettings::baseDiskGiB(context.settings())) + "\n";
    for (std::string_view asset : {LinuxAssets::bootstrapInit, LinuxAssets::buildBootstrapScript,
                                   LinuxAssets::provisionScript, LinuxAssets::firstbootHook})
        material += std::string(asset) + "\n" + linuxBaseFileBytes(linuxAsset(context, asset)) + "\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    // The first 8 of the 32 digest bytes give 16 hexadecimal digits, enough to tell recipes apart
    // in a short folder name.
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 0xF];
    }
    return key;
}

asio::awaitable<void> makeLinuxBaseDisk(fs::path disk, std::uint64_t sizeBytes) {
    std::error_code ignored;
    // A disk left by an earlier attempt goes first, so the new file starts empty and holds none of
    // its blocks.
    fs::remove(disk, ignored);
    {
        std::ofstream create(disk, std::ios::binary);
        if (!create)
            throw MacVMError(MacVMError::Kind::installFailed,
                             "could not create disk image at " + disk.string());
    }
    // Growing an empty file sets its size without writing data, so the disk takes up room only as
    // it is filled.
    fs::resize_file(disk, sizeBytes);
    // Inode tables are written now, where it is cheap (and stays sparse), rather than by the
    // guest's kernel in the background under the emulator; one inode per 64 KiB is plenty for
    // a desktop system.
    LinuxBaseProgram format;
    // -F lets mke2fs format a plain file without asking, and root_owner gives the top folder to
    // root even when an ordinary user builds. At one inode per 65536 bytes a disk of 32 GiB gets
    // 524288 inodes.
    format.argv = {"/usr/sbin/mke2fs",
                   "-q",
                   "-F",
                   "-t",
                   "ext4",
                   "-L",
                   "morvane-root",
                   "-i",
                   "65536",
                   "-E",
                   "root_owner=0:0,lazy_itable_init=0,lazy_journal_init=0",
                   disk.string()};
    auto formatting = runLinuxBaseProgram(std::move(format));
    const LinuxBaseProgramResult result = co_await std::move(formatting);
    if (result.status != 0)
        throw MacVMError(MacVMError::Kind::installFailed, "could not make the file system of " +
                                                              disk.string() + " (mke2fs exited " +
                                                              std::to_string(result.status) + ")");
}

// Boots a small guest that unpacks the root filesystem onto the bundle's empty disk and then
// powers itself off. Returning means that the console showed the closing marker; temporary files
// are removed on success and failure alike.
asio::awaitable<void> runLinuxBootstrapBoot(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                            const LinuxArtifacts& artifacts,
                                            const LinuxBaseBuildOptions& options) {
    auto ensuring = ensureBootstrapInitramfs(context);
    const fs::path initramfs = co_await std::move(ensuring);
    const fs::path staging = stageProvisioningPayload(context, artifacts.rootfsTarball);
    // Optional, like the run folder below, so that the clean-up knows which of them were made
    // before a failure.
    std::optional<fs::path> image;
    const fs::path bootInitrd = context.storageRoot() / "linux-bootstrap-initrd.img";
    std::optional<fs::path> runFolder;
    std::exception_ptr failure;
    try {
        auto packing = makePayloadDiskImage(context, staging);
        image = co_await std::move(packing);
        writeBootstrapBootInitrd(initramfs, artifacts.bootstrapModules, bootInitrd);
        runFolder = linuxBaseRunFolder("linux-bootstrap");
        QemuMachineConfig config = linuxBootstrapConfiguration(bundle, bootInitrd, *image, *runFolder);
        // Settled by the caller, so that both boots run on the same accelerator.
        config.accel = options.accel;
        auto machine =
            std::make_shared<QemuMachine>(context.executor(), std::move(config), "linux-bootstrap");
        std::string timedOut;
        try {
            auto booting = bootAndAwaitPowerOff(
                machine, options.bootstrapTimeoutSeconds,
                "the bootstrap boot didn't finish assembling the root filesystem in time");
            co_await std::move(booting);
        } catch (...) {
            // The run folder is removed further down, so after a timeout or a crash this copy is
            // all that is left to explain it.
            linuxBaseKeepConsole(*runFolder, bundle.root / "bootstrap.log");
            throw;
        }
        linuxBaseKeepConsole(*runFolder, bundle.root / "bootstrap.log");
        // The guest powers off only when the disk is ready, but a kernel that could not start
        // the init program (or one that reset) stops the machine too.
        if (linuxBaseFileBytes(bundle.root / "bootstrap.log").find("[morvane-bootstrap] done") ==
            std::string::npos) {
            // The last eight console lines go into the message; with an empty console the sentence
            // stands alone.
            const std::string tail = consoleTail(bundle.root / "bootstrap.log", 8);
            throw MacVMError(MacVMError::Kind::installFailed,
                             "the bootstrap guest stopped before it had assembled the root filesystem" +
                                 (tail.empty() ? std::string() : "\nGuest console (last lines):\n" + tail));
        }
    } catch (...) {
        // Kept rather than thrown on, so that one clean-up below serves both outcomes.
        failure = std::current_exception();
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (image) fs::remove(*image, ignored);
    // Removed whether or not it was written; a missing file is no error here.
    fs::remove(bootInitrd, ignored);
    if (runFolder) linuxBaseRemoveRunFolder(*runFolder);
    if (failure) std::rethrow_exception(failure);
}

// Boots the assembled disk, waits for the guest agent, then polls until the guest has marked
// itself as provisioned. Success returns with the emulator stopped; each failure carries the step
// that failed and leaves provision.log in the bundle.
asio::awaitable<void> runLinuxProvisionBoot(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                            const LinuxBaseBuildOptions& options) {
    const fs::path runFolder = linuxBaseRunFolder("linux-provision");
    const bool debug = MacVMSettings::linuxBaseBuildDebug(context.settings());
    std::shared_ptr<QemuMachine> machine;
    try {
        QemuMachineConfig config = linuxProvisionConfiguration(bundle, debug, runFolder);
        config.accel = options.accel;
        machine = std::make_shared<QemuMachine>(context.executor(), std::move(config), "linux-provision");
        auto starting = machine->start();
        co_await std::move(starting);
    } catch (...) {
        // Copied before the run folder goes, since the console lies inside it.
        linuxBaseKeepConsole(runFolder, bundle.root / "provision.log");
        linuxBaseRemoveRunFolder(runFolder);
        throw;
    }
    const auto channel = machine->guestChannel();
    // Every way out stops the guest; the console is kept in the bundle first, for the failure
    // sentence and the report.
    auto finish = [&](bool awaitStop) -> asio::awaitable<void> {
        // Success waits for the emulator to end, because the caller converts the disk next and
        // nothing may still write to it. A failure need not wait, so its error is reported at
        // once.
        if (awaitStop) {
            auto stopping = machine->stop();
            co_await std::move(stopping);
        } else {
            // The detached coroutine owns copies of the machine and the path, because the function
            // that started it may be gone before the guest has stopped. It removes the run folder
            // only after the stop, while the emulator may still be using it.
            asio::co_spawn(
                context.executor(),
                [machine, runFolder]() -> asio::awaitable<void> {
                    auto stopping = machine->stop();
                    co_await std::move(stopping);
                    linuxBaseRemoveRunFolder(runFolder);
                },
                asio::detached);
        }
        linuxBaseKeepConsole(runFolder, bundle.root / "provision.log");
        if (awaitStop) linuxBaseRemoveRunFolder(runFolder);
    };

    linuxBaseProgress(context, MacVMBaseProgress::Phase::provisioning, std::nullopt, linuxBaseAgentDetail);
    std::string agentFailure;
    try {
        auto waiting = awaitAgentReadyOnInstance(channel, options.agentTimeoutSeconds);
        co_await std::move(waiting);
    } catch (const std::exception& error) {
        // Only the message is kept: co_await is not allowed inside a catch handler, and the steps
        // that follow have to wait.
        agentFailure = error.what();
    }
    if (!agentFailure.empty()) {
        // The guest runs on for two seconds before its console is copied, so late lines still get
        // into the log.
        auto pausing = linuxBasePause(2);
        co_await std::move(pausing);
        auto finishing = finish(false);
        co_await std::move(finishing);
        throw linuxProvisionFailure(context.settings(), bundle, "the agent handshake", agentFailure);
    }

    // The steady clock is not moved by changes to the wall clock. The deadline is tested between
    // rounds, so a round that began in time is let finish.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<std::int64_t>(options.provisionTimeoutSeconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        // READY is printed only when the file exists, so the output alone answers the question and
        // the exit code is not used.
        auto testing = runOnInstance(channel, "test -f /var/lib/morvane/provisioned && echo READY");
        const auto [code, output] = co_await std::move(testing);
        (void)code;
        if (output.find("READY") != std::string::npos) {
            // The guest is stopped hard: what it wrote must be on the disk first.
            auto syncing = runOnInstance(channel, "sync");
            co_await std::move(syncing);
            auto finishing = finish(true);
            co_await std::move(finishing);
            co_return;
        }
        // Newlines are taken out so that the text fits one progress line. Before the guest has
        // written the file the output is empty, and the general provisioning text is shown
        // instead.
        auto reading = runOnInstance(channel, "cat /var/lib/morvane/progress 2>/dev/null | tr -d '\\n'");
        const auto [readCode, progressText] = co_await std::move(reading);
        (void)readCode;
        const std::string detail = linuxBaseTrimmed(progressText);
        linuxBaseProgress(context, MacVMBaseProgress::Phase::provisioning, std::nullopt,
                          detail.empty() ? linuxBaseProvisionDetail : std::string_view(detail));
        auto pausing = linuxBasePause(options.pollPauseSeconds);
        co_await std::move(pausing);
    }
    // Reached only when the deadline has passed without READY.
    auto finishing = finish(false);
    co_await std::move(finishing);
    const MacVMError underlying(MacVMError::Kind::provisionFailed,
                                "the guest never wrote /var/lib/morvane/provisioned within the deadline");
    throw linuxProvisionFailure(context.settings(), bundle, "first-boot provisioning", underlying.what());
}

// Leads a build from nothing to a provisioned base, or returns at once when there is one.
// `options` is taken by value because the chosen accelerator is stored in it for both boots.
asio::awaitable<void> buildLinuxBaseImage(MacVMBaseWorkContext& context, LinuxBaseBuildOptions options) {
    const fs::path root = context.storageRoot();
    const MacVMBundle base{root / "linux-base"};
    const MacVMBundle staging{root / "linux-base.building"};
    const bool prebuilt = MacVMSettings::linuxBasePrebuiltPath(context.settings()).has_value();
    // Complete files are not enough: a base whose second boot failed has them all but lacks the
    // provisioned mark, and is built anew. This shortcut does not apply while a prebuilt path is
    // set.
    if (!prebuilt && base.isComplete(GuestOS::linux) && MacVMBaseStatus::read(base.root).provisioned) {
        context.setBaseProgress(std::nullopt);
        co_return;
    }

    fs::create_directories(root / "linux-artifacts");
    linuxBaseProgress(context, MacVMBaseProgress::Phase::downloadingRestoreImage, 0.0,
                      linuxBaseDownloadingDetail);
    auto resolving = resolveLinuxArtifacts(context, options.sources);
    const LinuxArtifacts artifacts = co_await std::move(resolving);

    std::error_code ignored;
    // Clears what an interrupted build left, so that no old file ends up in the new base.
    fs::remove_all(staging.root, ignored);
    fs::create_directories(staging.root);

    std::optional<fs::path> cacheEntry;
    // Without both a cache folder and a recipe key there is no entry, and the base is neither
    // looked up nor stored.
    if (options.builtBaseCache && artifacts.recipeKey)
        cacheEntry = *options.builtBaseCache / ("base-" + linuxBaseCacheKey(context, *artifacts.recipeKey));

    // Written twice: after the bootstrap without the provisioned mark, and at the very end with
    // it.
    MacVMBaseStatus status = linuxInstalledStatus();
    std::exception_ptr failure;
    try {
        if (cacheEntry && fs::exists(*cacheEntry / "complete", ignored)) {
            // The same recipe was built before: the finished base is taken as it is.
            auto copying = linuxBaseCopyFiles(*cacheEntry, staging.root);
            co_await std::move(copying);
            linuxBaseStopIfCancelled(context);
            // The old base must go before the rename, since a folder with files in it cannot be
            // replaced. Both folders lie under the storage root, so the rename moves no data.
            fs::remove_all(base.root, ignored);
            fs::rename(staging.root, base.root);
        } else {
            fs::copy_file(artifacts.kernel, staging.root / "vmlinux", fs::copy_options::overwrite_existing);
            fs::copy_file(artifacts.initrd, staging.root / "initrd.img",
                          fs::copy_options::overwrite_existing);
            linuxBaseWriteAtomically(staging.root / "cmdline", defaultLinuxCommandLine);
            // Widened to 64 bits before the shift, because the result does not fit 32: 64 GiB
            // becomes 68719476736 bytes.
            const auto diskBytes = static_cast<std::uint64_t>(MacVMSettings::baseDiskGiB(context.settings()))
                                   << 30;
            auto making = makeLinuxBaseDisk(staging.root / "Disk.img", diskBytes);
            co_await std::move(making);
            // Both boots take it, settled once before their machines are made: a machine's start
            // never waits on the probe.
            if (!options.accel && options.accelerators) {
                // An accelerator given by the caller is kept; otherwise the choice is made with
                // the very kernel the guests will boot.
                auto choosing = options.accelerators->choose(artifacts.kernel);
                options.accel = co_await std::move(choosing);
            }
            linuxBaseProgress(context, MacVMBaseProgress::Phase::installing, std::nullopt,
                              linuxBaseBootstrapDetail);
            auto bootstrapping = runLinuxBootstrapBoot(context, staging, artifacts, options);
            co_await std::move(bootstrapping);
            // Goes into the staging folder before the rename, so "linux-base" does not appear
            // without a status. It says installed but not provisioned, which is true until the
            // second boot is done.
            context.writeStatus(staging, status);

            linuxBaseStopIfCancelled(context);
            fs::remove_all(base.root, ignored);
            fs::rename(staging.root, base.root);
            linuxBaseProgress(context, MacVMBaseProgress::Phase::provisioning, std::nullopt,
                              linuxBaseProvisionDetail);
            // Runs on the base in its final place, so after a failure the files and provision.log
            // stay there to be looked at.
            auto provisioning = runLinuxProvisionBoot(context, base, options);
            co_await std::move(provisioning);
            linuxBaseStopIfCancelled(context);
            auto converting = linuxBaseConvertToQcow2(base.root / "Disk.img");
            co_await std::move(converting);
            if (cacheEntry) {
                // Stored after the conversion, so the cache holds the qcow2 disk and both logs,
                // and a later build can use the copy as it is.
                auto storing = linuxBaseStoreInCache(base.root, *cacheEntry);
                co_await std::move(storing);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After a force-cancel the staging folder and the progress may be a newer build's.
        if (!context.baseWorkCancelled()) {
            // After the rename there is no staging folder left and this does nothing; "linux-base"
            // itself is not touched.
            fs::remove_all(staging.root, ignored);
            context.setBaseProgress(std::nullopt);
        }
        try {
            // Thrown again only to sort it by type: a MacVMError passes unchanged, and another
            // standard exception, such as a file system error, becomes an installFailed with the
            // same text.
            std::rethrow_exception(failure);
        } catch (const MacVMError&) {
            throw;
        } catch (const std::exception& error) {
            throw MacVMError(MacVMError::Kind::installFailed, error.what());
        }
    }

    // Both the cached and the freshly built base come through here. Until this is written a later
    // call sees an unprovisioned base and builds again, so it must follow everything that can
    // fail.
    status.provisioned = true;
    status.provisioningRecipe = linuxProvisioningRecipe;
    context.writeStatus(base, status);
    linuxBaseProgress(context, MacVMBaseProgress::Phase::ready, 1.0, std::nullopt);
}

} // namespace morvane
