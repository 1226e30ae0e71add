// The engine with a real emulated Linux guest: boot from the built guest image, a command,
// suspension to disk and the restore, removal; and a guest whose owner is killed ending with it.
// Skipped when no guest image has been built.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "Support/GuestAccelerator.h"
#include "Support/TempDir.h"

extern char** environ;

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
        std::filesystem::exists(folder.path / "store" / "instances" / "qemu-guest" / "SavedState.qemu"));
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

constexpr const char* engineQemuOwnerVariable = "MORVANE_GUEST_OWNER_FOLDER";

std::string engineQemuReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes whose command line names `folder`: the emulator and slirp4netns of the runs there.
std::vector<pid_t> engineQemuProcessesNaming(const std::filesystem::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator at("/proc", error), end; !error && at != end;
         at.increment(error)) {
        const std::string name = at->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = engineQemuReadFile(at->path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(folder.string()) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The owner, run by the case below with its folder in MORVANE_GUEST_OWNER_FOLDER: it boots a guest
// through the engine, as the application does, from a thread that then ends, shows the guest still
// answering from another, says so on its output and waits to be killed.
TEST(MacVMEngineQemu, Owner) {
    const char* given = std::getenv(engineQemuOwnerVariable);
    if (!given) GTEST_SKIP() << "the owner that MacVMEngineQemu.AGuestEndsWithItsKilledOwner starts";
    const std::filesystem::path folder(given);
    const auto image = engineQemuImage();
    ASSERT_TRUE(image);
    const auto base = folder / "store" / "linux-base";
    std::filesystem::create_directories(base);
    for (const auto& [name, file] : {std::pair{"vmlinux", "vmlinuz"}, std::pair{"initrd.img", "initrd.img"},
                                     std::pair{"Disk.img", "disk.qcow2"}, std::pair{"cmdline", "cmdline"}})
        std::filesystem::create_symlink(*image / file, base / name);

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    MacVMHostEngine::Options options;
    options.storageRoot = folder / "store";
    // Let out: the emulator runs behind unshare, with slirp4netns beside it.
    options.machineFactory = morvane::qemuMachineFactory(folder / "run", std::nullopt, [] { return false; });
    options.accelerators = morvane::testing::guestAccelerators(context.get_executor(), folder / "kvm-probe");
    auto engine = MacVMHostEngine::make(context.get_executor(), std::move(options));
    const MacVMSpec spec =
        MacVMSpec::make("owned-guest", GuestOS::linux, 2, 1, {}, std::nullopt, {}, 900, "agent", false);
    std::thread booter([&] { context.run(); });
    engineQemuRun(context, engine->ensureRunning(spec));
    context.stop();
    booter.join();
    context.restart();
    std::thread runner([&] { context.run(); });
    runner.detach();
    const auto answer =
        engineQemuRun(context, engine->run("owned-guest", "echo up", {}, {}, false, 60'000'000'000ULL));
    std::printf("owner-ready %s\n", answer.stdout.c_str());
    std::fflush(stdout);
    for (;;)
        ::pause();
}

TEST(MacVMEngineQemu, AGuestEndsWithItsKilledOwner) {
    if (!engineQemuImage())
        GTEST_SKIP() << "no Linux guest image is built (guest/linux-vm/build.sh makes one)";
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    morvane::testing::TempDir folder("guest-owner");
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Everything the child needs is made before the fork: between fork and exec it only calls.
    std::vector<std::string> environment{std::string(engineQemuOwnerVariable) + "=" + folder.path.string()};
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=MacVMEngineQemu.Owner";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::dup2(output[1], 1);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(owner, 0);
    ::close(output[1]);
    morvane::UniqueFd said(output[0]);
    // Once the owner is reaped here its pid is 0: kill(-1) would signal every process there is.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{owner};

    // What the owner says, up to its line that the guest answered (or its end): a cold boot
    // under the translator takes minutes.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (text.find("owner-ready ") == std::string::npos ||
           text.find('\n', text.find("owner-ready ")) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{said.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(said.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The guest answered after the thread that booted it had ended.
    ASSERT_NE(text.find("owner-ready up\n"), std::string::npos)
        << "the owner's guest did not come up: " << text;

    // The emulator and slirp4netns of the owner's guest, watched before the owner is killed.
    const std::vector<pid_t> guestProcesses = engineQemuProcessesNaming(folder.path / "run");
    EXPECT_EQ(guestProcesses.size(), 2u) << "the emulator and slirp4netns";
    std::vector<morvane::UniqueFd> watches;
    for (const pid_t pid : guestProcesses) {
        watches.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_TRUE(watches.back()) << std::strerror(errno);
    }
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    reaped.pid = 0;
    // Each one's descriptor reads once that process has ended.
    for (std::size_t i = 0; i < watches.size(); ++i) {
        pollfd ended{watches[i].get(), POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 120'000), 1) << "process " << guestProcesses[i] << " outlived its owner";
    }
    for (const pid_t pid : engineQemuProcessesNaming(folder.path / "run"))
        ::kill(pid, SIGKILL);
}

} // namespace
