// The emulators an earlier life of the application recorded and left running end when the next
// one starts, and nothing else does; a guest's process is born where the thread that starts it
// is. That a booted guest ends with its killed owner is MacVMEngineQemu's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvane::QemuMachine;
using morvane::QemuMachineConfig;

constexpr auto ownerBound = std::chrono::seconds(120);

std::string ownerReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

template <class R> R ownerRun(boost::asio::io_context& context, boost::asio::awaitable<R> work) {
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    if (future.wait_for(ownerBound) != std::future_status::ready)
        throw std::runtime_error("the operation did not finish");
    return future.get();
}

// A loop on a thread of its own, in this process's network or moved into a new one first.
struct OwnerLoop {
    explicit OwnerLoop(bool networkOfItsOwn) {
        thread = std::thread([this, networkOfItsOwn] {
            if (networkOfItsOwn && ::unshare(CLONE_NEWNET) != 0) {
                entered.set_value(std::string());
                return;
            }
            std::error_code error;
            entered.set_value(fs::read_symlink("/proc/thread-self/ns/net", error).string());
            context.run();
        });
        network = entered.get_future().get();
    }
    ~OwnerLoop() {
        work.reset();
        thread.join();
    }
    // Read once, before the loop runs.
    std::promise<std::string> entered;
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    std::thread thread;
    std::string network; // empty: the thread could not have a network of its own
};

TEST(QemuMachineOwner, AGuestProcessIsBornInTheNetworkOfTheThreadThatStartsIt) {
    morvane::testing::TempDir scratch("guest-network");
    // The host's first: the threads children are forked from are made as they are first needed.
    OwnerLoop host(false);
    OwnerLoop own(true);
    if (own.network.empty()) GTEST_SKIP() << "this process may not give a thread a network of its own";
    ASSERT_NE(host.network, own.network);
    for (OwnerLoop* loop : {&host, &own}) {
        SCOPED_TRACE(loop == &host ? "the host's network" : "a network of the thread's own");
        morvane::MacVMLocalProcessConfig config;
        config.argv = {"/bin/sleep", "600"};
        config.runtimeDirectory = scratch.path / (loop == &host ? "host" : "own");
        config.stopGrace = std::chrono::seconds(1);
        auto child = std::make_shared<morvane::MacVMLocalProcessInstance>(loop->context.get_executor(),
                                                                          config, "sleeper");
        ownerRun(loop->context, child->start());
        ASSERT_TRUE(child->processID());
        std::error_code error;
        EXPECT_EQ(
            fs::read_symlink("/proc/" + std::to_string(*child->processID()) + "/ns/net", error).string(),
            loop->network);
        ownerRun(loop->context, child->stop());
    }
}

} // namespace
