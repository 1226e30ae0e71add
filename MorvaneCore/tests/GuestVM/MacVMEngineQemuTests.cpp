// The engine with a real emulated Linux guest: boot from the built guest image, a command,
// suspension to disk and the restore, removal. Skipped when no guest image has been built.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMEngine.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/GuestAccelerator.h"
#include "Support/TempDir.h"

namespace {

using morvane::GuestOS;
using morvane::MacVMHostEngine;
using morvane::MacVMSpec;

// The newest finished guest image: MORVANE_LINUX_GUEST_IMAGE, else the image cache.
std::optional<std::filesystem::path> engineQemuImage() {
    if (const char* given = std::getenv("MORVANE_LINUX_GUEST_IMAGE"))
        return std::filesystem::exists(std::filesystem::path(given) / "complete") ? std::optional(given)
                                                                                  : std::nullopt;
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::filesystem::path cache = cacheHome && *cacheHome
                                            ? std::filesystem::path(cacheHome)
                                            : std::filesystem::path(home ? home : "/") / ".cache";
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(cache / "morvane" / "linux-vm", error)) {
        const auto marker = entry.path() / "complete";
        if (!std::filesystem::exists(marker, error)) continue;
        const auto time = std::filesystem::last_write_time(marker, error);
        if (!newest || time > newestTime) newest = entry.path(), newestTime = time;
    }
    return newest;
}

template <class R> R engineQemuRun(boost::asio::io_context& context, boost::asio::awaitable<R> work) {
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    if (future.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
        throw std::runtime_error("the engine operation did not finish");
    return future.get();
}

TEST(MacVMEngineQemu, BootsRunsSuspendsToDiskRestoresAndRemovesARealGuest) {
    const auto image = engineQemuImage();
    if (!image) GTEST_SKIP() << "no Linux guest image is built (guest/linux-vm/build.sh makes one)";
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";

    morvane::testing::TempDir folder("macvm-qemu");
    const auto base = folder.path / "store" / "linux-base";
    std::filesystem::create_directories(base);
    std::filesystem::create_symlink(*image / "vmlinuz", base / "vmlinux");
    std::filesystem::create_symlink(*image / "initrd.img", base / "initrd.img");
    std::filesystem::create_symlink(*image / "disk.qcow2", base / "Disk.img");
    std::filesystem::create_symlink(*image / "cmdline", base / "cmdline");

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    struct Joined {
        std::thread& thread;
        decltype(work)& guard;
        ~Joined() {
            guard.reset();
            if (thread.joinable()) thread.join();
        }
    } joined{loop, work};
    MacVMHostEngine::Options options;
    options.storageRoot = folder.path / "store";
    options.machineFactory = morvane::qemuMachineFactory(folder.path / "run");
    // The selector's choice: a host that offers hardware virtualisation nested can hang the
    // guest's kernel early in its boot.
    options.accelerators =
        morvane::testing::guestAccelerators(context.get_executor(), folder.path / "kvm-probe");
    auto engine = MacVMHostEngine::make(context.get_executor(), std::move(options));
    const MacVMSpec spec =
        MacVMSpec::make("qemu-guest", GuestOS::linux, 2, 1, {}, std::nullopt, {}, 900, "agent", false);

    std::optional<morvane::MacVMGuest> booted;
    try {
        booted = engineQemuRun(context, engine->ensureRunning(spec));
    } catch (const std::exception& failure) {
        FAIL() << "the guest did not boot: " << failure.what();
    }
    const morvane::MacVMGuest guest = *booted;
    EXPECT_EQ(guest.address, "10.0.2.15");
    // The clone is an overlay, not a copy of the base disk.
    EXPECT_LT(std::filesystem::file_size(folder.path / "store" / "instances" / "qemu-guest" / "Disk.img"),
              std::filesystem::file_size(*image / "disk.qcow2"));
    const auto uname =
        engineQemuRun(context, engine->run("qemu-guest", "uname -s", {}, {}, false, 60'000'000'000ULL));
    EXPECT_EQ(uname.exitCode, 0) << uname.stderr;
    EXPECT_EQ(uname.stdout, "Linux");
    const auto marker = engineQemuRun(context, engine->run("qemu-guest", "echo kept > /tmp/engine-marker", {},
                                                           {}, false, 60'000'000'000ULL));
    EXPECT_EQ(marker.exitCode, 0) << marker.stderr;

    EXPECT_TRUE(engineQemuRun(context, engine->suspend("qemu-guest")));
    EXPECT_FALSE(engineQemuRun(context, engine->isLive("qemu-guest")));
    EXPECT_TRUE(
        std::filesystem::exists(folder.path / "store" / "instances" / "qemu-guest" / "SavedState.vzvmsave"));
    EXPECT_TRUE(engineQemuRun(context, engine->resume("qemu-guest")));
    EXPECT_EQ(engineQemuRun(context, engine->takeRestoreFailure("qemu-guest")), std::nullopt);
    // What the guest held in memory (its /tmp) came back with the restore.
    const auto back = engineQemuRun(
        context, engine->run("qemu-guest", "cat /tmp/engine-marker", {}, {}, false, 60'000'000'000ULL));
    EXPECT_EQ(back.stdout, "kept") << back.stderr;

    EXPECT_TRUE(engineQemuRun(context, engine->remove("qemu-guest")));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "store" / "instances" / "qemu-guest"));
    engine.reset();
}

} // namespace
