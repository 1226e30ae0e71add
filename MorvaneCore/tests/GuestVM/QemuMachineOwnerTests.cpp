// An emulator, and the network helper of a guest let out, end with the process that started
// them, however it ends; the thread that forked them ending takes nothing with it. What an
// earlier life recorded and left running ends when the next one starts, and nothing else does.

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
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvane::QemuMachine;
using morvane::QemuMachineConfig;

constexpr const char* ownerRunVariable = "MORVANE_GUEST_OWNER_RUN";
constexpr auto ownerBound = std::chrono::seconds(120);

std::string ownerReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The live processes whose command line names `folder`: the emulator and slirp4netns of a run
// there. A zombie has no command line left and is not counted. None when /proc could not be read
// whole, as processes come and go while it is read.
std::optional<std::vector<pid_t>> ownerProcessesNaming(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    fs::directory_iterator at("/proc", error);
    for (const fs::directory_iterator end; !error && at != end; at.increment(error)) {
        const std::string name = at->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = ownerReadFile(at->path() / "cmdline");
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (line.find(folder.string()) != std::string::npos) found.push_back(std::stoi(name));
    }
    if (error) return std::nullopt;
    return found;
}

template <class R> R ownerRun(boost::asio::io_context& context, boost::asio::awaitable<R> work) {
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    if (future.wait_for(ownerBound) != std::future_status::ready)
        throw std::runtime_error("the operation did not finish");
    return future.get();
}

// The owner, run again by the case below with the run folder in MORVANE_GUEST_OWNER_RUN: it
// starts a bare emulator on the network that lets a guest out, from a thread that then ends,
// shows the emulator still answering, says so on its output and waits to be killed.
TEST(QemuMachineOwner, Owner) {
    const char* folder = std::getenv(ownerRunVariable);
    if (!folder) GTEST_SKIP() << "the owner that QemuMachineOwner.TheEmulatorEndsWithItsKilledOwner starts";
    QemuMachineConfig config;
    config.runtimeDirectory = folder;
    config.memoryMiB = 128;
    config.displaySurface = false;
    config.userNetwork = true;
    config.isolatedNetwork = false;
    config.forwards = {{0, 2035}};

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    auto machine = std::make_shared<QemuMachine>(context.get_executor(), config, "owned");
    std::promise<pid_t> starterThread;
    std::thread starter([&] {
        starterThread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        context.run();
    });
    const pid_t starterID = starterThread.get_future().get();
    ownerRun(context, machine->start());
    context.stop();
    starter.join();
    // The thread is gone from the process once the kernel is done with its exit, which is when a
    // child asking to die with its forking thread would have been sent its signal.
    ASSERT_TRUE(morvane::testing::eventually(
        [&] { return !fs::exists("/proc/self/task/" + std::to_string(starterID)); }, ownerBound));
    context.restart();
    std::thread runner([&] { context.run(); });
    const std::string state = ownerRun(context, machine->runState());
    ASSERT_TRUE(machine->processID());
    std::printf("owner-ready %d %s\n", *machine->processID(), state.c_str());
    std::fflush(stdout);
    for (;;)
        ::pause();
}

TEST(QemuMachineOwner, TheEmulatorEndsWithItsKilledOwner) {
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    morvane::testing::TempDir scratch("guest-owner");
    const fs::path run = scratch.path / "run";
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Everything the child needs is made before the fork: between fork and exec it only calls.
    std::vector<std::string> environment{std::string(ownerRunVariable) + "=" + run.string()};
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=QemuMachineOwner.Owner";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::dup2(output[1], 1);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(owner, 0);
    ::close(output[1]);

    // What the owner says, up to its line that the emulator runs (or its end).
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + ownerBound;
    while (said.find("owner-ready ") == std::string::npos ||
           said.find('\n', said.find("owner-ready ")) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    const auto ready = said.find("owner-ready ");
    if (ready == std::string::npos) {
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        FAIL() << "the owner did not start its emulator: " << said << ownerReadFile(run / "qemu.log")
               << ownerReadFile(run / "network.log");
    }
    const pid_t emulator = std::stoi(said.substr(ready + 12));
    // The emulator answered after the thread that started it had ended.
    EXPECT_NE(said.find("owner-ready " + std::to_string(emulator) + " running"), std::string::npos) << said;
    // The emulator and slirp4netns, both started by the owner.
    std::vector<pid_t> before;
    ASSERT_TRUE(morvane::testing::eventually(
        [&] {
            const auto read = ownerProcessesNaming(run);
            if (read) before = *read;
            return read.has_value();
        },
        ownerBound));
    EXPECT_EQ(before.size(), 2u);
    EXPECT_NE(std::find(before.begin(), before.end(), emulator), before.end());

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    std::vector<pid_t> left;
    EXPECT_TRUE(morvane::testing::eventually(
        [&] {
            const auto read = ownerProcessesNaming(run);
            if (read) left = *read;
            return read && left.empty();
        },
        ownerBound))
        << left.size() << " processes of the killed owner's guest are left";
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
}

// A bare emulator whose machine socket is in `folder`, started as no child of this process (as one
// left by an earlier life is): forked twice, its parent gone at once. Its process id.
pid_t ownerLeftEmulator(const fs::path& folder) {
    fs::create_directories(folder);
    std::string socket = "socket,id=qmp,path=" + (folder / "qmp.sock").string() + ",server=on,wait=off";
    std::vector<std::string> args{"/usr/bin/qemu-system-x86_64",
                                  "-machine",
                                  "none",
                                  "-nodefaults",
                                  "-display",
                                  "none",
                                  "-S",
                                  "-chardev",
                                  socket,
                                  "-mon",
                                  "chardev=qmp,mode=control"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t left = ::fork();
        if (left == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        [[maybe_unused]] const auto written = ::write(report[1], &left, sizeof left);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t left = -1;
    if (middle < 0 || ::read(report[0], &left, sizeof left) != sizeof left) left = -1;
    ::close(report[0]);
    if (middle > 0) ::waitpid(middle, nullptr, 0);
    return left;
}

// Whether `pid` still runs: there, and not a zombie.
bool ownerRuns(pid_t pid) {
    const std::string stat = ownerReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The start time /proc gives for `pid`, as the record keeps it.
std::string ownerStartTime(pid_t pid) {
    const std::string stat = ownerReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return field;
}

TEST(QemuMachineOwner, StartUpEndsOnlyTheEmulatorsItsLastLifeRecorded) {
    if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    morvane::testing::TempDir scratch("guest-left");
    const fs::path root = scratch.path / "run";
    const pid_t recorded = ownerLeftEmulator(root / "g1-0");
    const pid_t otherFolder = ownerLeftEmulator(root / "g1-1");
    const pid_t reused = ownerLeftEmulator(root / "g1-2");
    ASSERT_GT(recorded, 0);
    ASSERT_GT(otherFolder, 0);
    ASSERT_GT(reused, 0);
    // The emulators are up once their sockets are there; only then do their command lines read whole.
    ASSERT_TRUE(morvane::testing::eventually(
        [&] {
            return fs::exists(root / "g1-0" / "qmp.sock") && fs::exists(root / "g1-1" / "qmp.sock") &&
                   fs::exists(root / "g1-2" / "qmp.sock");
        },
        ownerBound));
    std::error_code ignored;
    const std::vector<std::pair<fs::path, std::string>> records{
        // The emulator the folder recorded, as it started.
        {root / "g1-0", std::to_string(recorded) + " " + ownerStartTime(recorded) + "\n"},
        // The emulator of another folder: its command line does not name this one's socket.
        {root / "g1-3", std::to_string(otherFolder) + " " + ownerStartTime(otherFolder) + "\n"},
        // A process that started at another time: the recorded pid was reused.
        {root / "g1-2", std::to_string(reused) + " 1\n"},
        // This very process, and what no record holds.
        {root / "g1-4", std::to_string(::getpid()) + " " + ownerStartTime(::getpid()) + "\n"},
        {root / "g1-5", "not a process\n"},
        {root / "g1-6", "1 " + ownerStartTime(1) + "\n"},
    };
    for (const auto& [folder, text] : records) {
        fs::create_directories(folder);
        std::ofstream(folder / "emulator") << text;
    }
    EXPECT_EQ(morvane::endRecordedQemuMachines(root), 1);
    EXPECT_TRUE(morvane::testing::eventually([&] { return !ownerRuns(recorded); }, ownerBound));
    EXPECT_TRUE(ownerRuns(otherFolder));
    EXPECT_TRUE(ownerRuns(reused));
    // Nothing at all under a root that is not there.
    EXPECT_EQ(morvane::endRecordedQemuMachines(scratch.path / "missing"), 0);
    for (const pid_t pid : {recorded, otherFolder, reused})
        ::kill(pid, SIGKILL);
}

} // namespace
