#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"

namespace {

using morvane::MacVMInstance;
using morvane::MacVMLocalProcessConfig;
using morvane::MacVMLocalProcessInstance;
using morvane::QemuAccel;
using morvane::QemuMachine;
using morvane::QemuMachineConfig;

constexpr auto vmInstanceBound = std::chrono::seconds(60);

// One engine thread for the machines' strands; the test thread waits on futures.
class VMInstanceLoop {
public:
    VMInstanceLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~VMInstanceLoop() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    template <class R> R run(boost::asio::awaitable<R> work) {
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        if (future.wait_for(vmInstanceBound * 2) != std::future_status::ready)
            throw std::runtime_error("the operation did not finish");
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

template <class Condition> bool vmInstanceEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + vmInstanceBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool vmInstanceProcessAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The state letter of /proc/<pid>/stat: R, S, T (stopped), Z…
char vmInstanceProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool vmInstanceHasQemu() {
    return ::access("/usr/bin/qemu-system-x86_64", X_OK) == 0;
}

// A machine with no disk at all: the firmware runs, which is enough for its state to change.
QemuMachineConfig vmInstanceBareConfig(const std::filesystem::path& folder) {
    QemuMachineConfig config;
    config.runtimeDirectory = folder;
    config.memoryMiB = 128;
    config.displaySurface = false;
    return config;
}

struct VMInstanceStopCount {
    std::atomic<int> calls{0};
    MacVMInstance::StopHandler handler() {
        return [this] { ++calls; };
    }
};

bool vmInstanceContains(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
    return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST(MacVMInstanceCommandLine, BuildsOneElementPerValueFromTheConfiguration) {
    QemuMachineConfig config;
    config.runtimeDirectory = "/run/vm,odd dir";
    config.cpus = 4;
    config.memoryMiB = 8192;
    config.diskImage = "/images/disk,format=raw.qcow2";
    config.kernel = "/boot/vmlinuz";
    config.initrd = "/boot/initrd.img";
    config.kernelAppend = "console=ttyS0 root=/dev/vda rw; rm -rf /";
    config.forwards = {{40035, 2035}, {40036, 2036}};
    config.serialConsole = true;

    struct Case {
        const char* what;
        std::vector<std::string> run;
    };
    const std::vector<std::string> argv = morvane::qemuCommandLine(config, QemuAccel::tcg);
    const std::vector<Case> cases{
        {"the translator", {"-accel", "tcg"}},
        {"CPUs", {"-smp", "4"}},
        {"memory", {"-m", "8192M"}},
        {"starts stopped", {"-S"}},
        // A comma in a path cannot add options of its own.
        {"disk", {"-drive", "file=/images/disk,,format=raw.qcow2,format=qcow2,if=virtio"}},
        {"machine socket", {"-chardev", "socket,id=qmp,path=/run/vm,,odd dir/qmp.sock,server=on,wait=off"}},
        {"kernel", {"-kernel", "/boot/vmlinuz", "-initrd", "/boot/initrd.img"}},
        // The command line goes to the guest kernel as one value; no shell reads it.
        {"append", {"-append", "console=ttyS0 root=/dev/vda rw; rm -rf /"}},
        {"forwards",
         {"-netdev",
          "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:40035-10.0.2.15:2035,"
          "hostfwd=tcp:127.0.0.1:40036-10.0.2.15:2036",
          "-device", "virtio-net-pci,netdev=net0"}},
        // The agent's key comes from a file of the private folder, never the command line.
        {"agent key", {"-fw_cfg", "name=opt/morvane/agent-key,file=/run/vm,,odd dir/agent-key"}},
        {"host user", {"-fw_cfg", "name=opt/morvane/host-user,file=/run/vm,,odd dir/host-user"}},
        {"adapter and tablet",
         {"-device", "VGA,vgamem_mb=32,xres=1920,yres=1200", "-device", "qemu-xhci,id=xhci", "-device",
          "usb-tablet,bus=xhci.0"}},
        // The surface sends modifiers itself: no Caps Lock guessed from a keysym's case.
        {"display", {"-vnc", "unix:/run/vm,,odd dir/vnc.sock,lock-key-sync=off"}},
        {"console",
         {"-chardev", "file,id=console,path=/run/vm,,odd dir/console.log", "-serial", "chardev:console"}},
    };
    EXPECT_EQ(argv.front(), "/usr/bin/qemu-system-x86_64");
    for (const Case& c : cases)
        EXPECT_TRUE(vmInstanceContains(argv, c.run)) << c.what;
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-incoming"), 0);

    // The screen's size is the adapter's preferred mode, with video memory for two frames of it.
    const std::vector<std::tuple<int, int, std::string>> screens{
        {1280, 800, "VGA,vgamem_mb=16,xres=1280,yres=800"},
        {1920, 1200, "VGA,vgamem_mb=32,xres=1920,yres=1200"},
        {3840, 2160, "VGA,vgamem_mb=64,xres=3840,yres=2160"},
    };
    for (const auto& [width, height, adapter] : screens) {
        QemuMachineConfig screen = config;
        screen.displayWidth = width;
        screen.displayHeight = height;
        EXPECT_TRUE(
            vmInstanceContains(morvane::qemuCommandLine(screen, QemuAccel::tcg), {"-device", adapter}))
            << adapter;
    }

    const std::vector<std::string> kvm = morvane::qemuCommandLine(config, QemuAccel::kvm, 3);
    EXPECT_TRUE(vmInstanceContains(kvm, {"-accel", "kvm"}));
    EXPECT_TRUE(vmInstanceContains(kvm, {"-incoming", "fd:3"}));

    QemuMachineConfig bare;
    bare.runtimeDirectory = "/run/vm";
    bare.displaySurface = false;
    const std::vector<std::string> plain = morvane::qemuCommandLine(bare, QemuAccel::tcg);
    for (const char* absent : {"-drive", "-kernel", "-initrd", "-append", "-netdev", "-vnc", "-fw_cfg"})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), absent), 0) << absent;
    EXPECT_TRUE(vmInstanceContains(plain, {"-nodefaults"}));
    EXPECT_TRUE(vmInstanceContains(plain, {"-display", "none"}));

    QemuMachineConfig networked = bare;
    networked.userNetwork = true;
    EXPECT_TRUE(
        vmInstanceContains(morvane::qemuCommandLine(networked, QemuAccel::tcg),
                           {"-netdev", "user,id=net0,restrict=on", "-device", "virtio-net-pci,netdev=net0"}));
}

TEST(MacVMInstanceCommandLine, ChoosesTheAcceleratorTheHostCanRun) {
    VMInstanceLoop loop;
    morvane::testing::TempDir folder("vminstance");
    QemuMachine automatic(loop.executor(), vmInstanceBareConfig(folder.path), "auto");
    EXPECT_EQ(automatic.accelerator(), morvane::kvmUsable() ? QemuAccel::kvm : QemuAccel::tcg);
    QemuMachineConfig forced = vmInstanceBareConfig(folder.path);
    forced.accel = QemuAccel::tcg;
    EXPECT_EQ(QemuMachine(loop.executor(), forced, "forced").accelerator(), QemuAccel::tcg);
}

class MacVMInstanceQemu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vmInstanceHasQemu()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    }
    void runLifecycle(const QemuMachineConfig& config);
    void runSaveAndRestore(const std::filesystem::path& root, QemuAccel accel);
    VMInstanceLoop loop;
    morvane::testing::TempDir folder{"vminstance"};
};

TEST_F(MacVMInstanceQemu, RunsPausesResumesAndStopsOnce) {
    std::vector<QemuAccel> accels{QemuAccel::tcg};
    if (morvane::kvmUsable()) accels.push_back(QemuAccel::kvm);
    for (const QemuAccel accel : accels) {
        SCOPED_TRACE(std::string(morvane::qemuAccelName(accel)));
        QemuMachineConfig config = vmInstanceBareConfig(folder.path / morvane::qemuAccelName(accel));
        config.accel = accel;
        runLifecycle(config);
    }
}

void MacVMInstanceQemu::runLifecycle(const QemuMachineConfig& config) {
    auto machine = std::make_shared<QemuMachine>(loop.executor(), config, "life");
    VMInstanceStopCount stops;

    // Nothing to pause, resume or stop before the start.
    EXPECT_FALSE(loop.run(machine->pause()));
    EXPECT_FALSE(loop.run(machine->resume()));
    loop.run(machine->stop());

    loop.run(machine->start());
    machine->setOnStop(stops.handler());
    EXPECT_EQ(loop.run(machine->runState()), "running");
    EXPECT_EQ(std::filesystem::status(config.runtimeDirectory).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(loop.run(machine->resume())) << "a running machine cannot resume";

    EXPECT_TRUE(loop.run(machine->pause()));
    EXPECT_EQ(loop.run(machine->runState()), "paused");
    EXPECT_FALSE(loop.run(machine->pause())) << "a paused machine cannot pause again";
    EXPECT_TRUE(loop.run(machine->resume()));
    EXPECT_EQ(loop.run(machine->runState()), "running");
    EXPECT_EQ(stops.calls.load(), 0) << "a pause is no stop";

    const pid_t pid = *machine->processID();
    loop.run(machine->stop());
    EXPECT_FALSE(vmInstanceProcessAlive(pid));
    EXPECT_FALSE(machine->processID());
    EXPECT_TRUE(vmInstanceEventually([&] { return stops.calls.load() > 0; }));
    // The quit's shutdown event and the process's exit are one stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stops.calls.load(), 1);
    loop.run(machine->stop());
    EXPECT_THROW(loop.run(machine->start()), std::exception) << "a stopped instance is never started again";
}

TEST_F(MacVMInstanceQemu, SavesAndRestoresInANewProcess) {
    std::vector<QemuAccel> accels{QemuAccel::tcg};
    if (morvane::kvmUsable()) accels.push_back(QemuAccel::kvm);
    for (const QemuAccel accel : accels) {
        SCOPED_TRACE(std::string(morvane::qemuAccelName(accel)));
        runSaveAndRestore(folder.path / morvane::qemuAccelName(accel), accel);
    }
}

void MacVMInstanceQemu::runSaveAndRestore(const std::filesystem::path& root, QemuAccel accel) {
    auto config = [&](const char* name) {
        QemuMachineConfig made = vmInstanceBareConfig(root / name);
        made.accel = accel;
        return made;
    };
    const std::filesystem::path state = root / "SavedState.qemu";
    auto first = std::make_shared<QemuMachine>(loop.executor(), config("a"), "save");
    loop.run(first->start());
    // Saving a machine whose state file cannot be written leaves it paused.
    EXPECT_THROW(loop.run(first->save(root / "missing" / "state")), std::exception);
    EXPECT_EQ(loop.run(first->runState()), "paused");
    EXPECT_TRUE(loop.run(first->resume()));

    loop.run(first->save(state));
    EXPECT_GT(std::filesystem::file_size(state), 0u);
    EXPECT_FALSE(std::filesystem::exists(state.string() + ".partial"));
    const pid_t firstPid = *first->processID();
    loop.run(first->stop());
    EXPECT_FALSE(vmInstanceProcessAlive(firstPid));

    auto second = std::make_shared<QemuMachine>(loop.executor(), config("b"), "save");
    loop.run(second->restore(state));
    EXPECT_NE(*second->processID(), firstPid);
    EXPECT_NE(loop.run(second->runState()), "running") << "a restored machine waits for its resume";
    EXPECT_TRUE(loop.run(second->resume()));
    EXPECT_EQ(loop.run(second->runState()), "running");
    loop.run(second->stop());

    // A file that holds no state ends the new process with an error instead of a hang.
    const std::filesystem::path junk = root / "junk";
    std::ofstream(junk) << "not a machine state";
    auto third = std::make_shared<QemuMachine>(loop.executor(), config("c"), "junk");
    EXPECT_THROW(loop.run(third->restore(junk)), std::exception);
    EXPECT_FALSE(third->processID());
}

// The emulator refuses to save a machine that has a device which cannot migrate: shared memory
// with a peer, which needs no guest to block it. The save says why and writes no file, an earlier
// state at the path included, and the machine it paused goes on.
TEST_F(MacVMInstanceQemu, ASaveTheEmulatorBlocksSaysWhyAndWritesNoFile) {
    // The configuration adds no devices of its own; the emulator is started through a script that
    // adds the one that blocks, with its memory file beside the script.
    const std::filesystem::path emulator = folder.path / "emulator-with-blocker";
    std::ofstream(emulator) << "#!/bin/sh\n"
                               "memory=\"${0%/*}/blocker.memory\"\n"
                               "exec /usr/bin/qemu-system-x86_64 \"$@\" -object "
                               "\"memory-backend-file,id=blocker,share=on,mem-path=$memory,size=1M\" "
                               "-device ivshmem-plain,memdev=blocker\n";
    std::filesystem::permissions(emulator, std::filesystem::perms::owner_all);
    QemuMachineConfig config = vmInstanceBareConfig(folder.path / "run");
    config.executable = emulator;
    auto machine = std::make_shared<QemuMachine>(loop.executor(), config, "blocked");
    loop.run(machine->start());

    struct Case {
        const char* what;
        std::filesystem::path state;
        std::optional<std::string> earlier;
    };
    const std::vector<Case> cases{
        {"a new path", folder.path / "new.qemu", std::nullopt},
        {"an earlier state", folder.path / "earlier.qemu", "the state of an earlier save"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.earlier) std::ofstream(c.state) << *c.earlier;
        try {
            loop.run(machine->save(c.state));
            ADD_FAILURE() << "the emulator saved a machine it cannot migrate";
        } catch (const std::exception& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("the emulator cannot save this machine: ")) << message;
            // The emulator's own reason, which names the device.
            EXPECT_NE(message.find("ivshmem"), std::string::npos) << message;
        }
        if (c.earlier) {
            std::ifstream in(c.state);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                      *c.earlier);
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.state));
        }
        EXPECT_FALSE(std::filesystem::exists(c.state.string() + ".partial"));
        EXPECT_EQ(loop.run(machine->runState()), "paused");
    }

    EXPECT_TRUE(loop.run(machine->resume()));
    EXPECT_EQ(loop.run(machine->runState()), "running");
    const pid_t pid = *machine->processID();
    loop.run(machine->stop());
    EXPECT_FALSE(vmInstanceProcessAlive(pid));
}

TEST_F(MacVMInstanceQemu, AKilledEmulatorFiresTheStopHandlerOnce) {
    // With the guest channel and the display surface, so that the emulator takes those options.
    QemuMachineConfig config = vmInstanceBareConfig(folder.path / "run");
    config.userNetwork = true;
    config.displaySurface = true;
    auto machine = std::make_shared<QemuMachine>(loop.executor(), config, "kill");
    loop.run(machine->start());
    EXPECT_TRUE(std::filesystem::exists(config.runtimeDirectory / "vnc.sock"));
    VMInstanceStopCount stops;
    machine->setOnStop(stops.handler());
    // The handler is installed on the queue; a status round trip runs after it.
    EXPECT_EQ(loop.run(machine->runState()), "running");
    ::kill(*machine->processID(), SIGKILL);
    EXPECT_TRUE(vmInstanceEventually([&] { return stops.calls.load() > 0; }));
    EXPECT_TRUE(vmInstanceEventually([&] { return !machine->processID(); }));
    // Nothing hangs on a machine that is gone.
    EXPECT_FALSE(loop.run(machine->pause()));
    EXPECT_FALSE(loop.run(machine->resume()));
    EXPECT_EQ(loop.run(machine->runState()), "");
    EXPECT_THROW(loop.run(machine->save(folder.path / "state")), std::exception);
    loop.run(machine->stop());
    EXPECT_EQ(stops.calls.load(), 1);
}

TEST_F(MacVMInstanceQemu, DroppingTheLastHolderEndsTheEmulatorWithoutCallingTheHandler) {
    auto machine =
        std::make_shared<QemuMachine>(loop.executor(), vmInstanceBareConfig(folder.path / "run"), "dropped");
    loop.run(machine->start());
    VMInstanceStopCount stops;
    machine->setOnStop(stops.handler());
    EXPECT_EQ(loop.run(machine->runState()), "running");
    const pid_t pid = *machine->processID();
    machine.reset();
    EXPECT_TRUE(vmInstanceEventually([&] { return !vmInstanceProcessAlive(pid); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stops.calls.load(), 0);
}

TEST_F(MacVMInstanceQemu, AnEmulatorThatCannotStartThrows) {
    QemuMachineConfig config = vmInstanceBareConfig(folder.path / "run");
    config.machineType = "no-such-machine";
    auto machine = std::make_shared<QemuMachine>(loop.executor(), config, "broken");
    EXPECT_THROW(loop.run(machine->start()), std::exception);
    EXPECT_FALSE(machine->processID());

    QemuMachineConfig missing = vmInstanceBareConfig(folder.path / "run2");
    missing.executable = folder.path / "no-emulator";
    auto absent = std::make_shared<QemuMachine>(loop.executor(), missing, "absent");
    EXPECT_THROW(loop.run(absent->start()), std::exception);
}

TEST(MacVMInstanceLocalProcess, StartsPausesResumesAndStops) {
    VMInstanceLoop loop;
    morvane::testing::TempDir folder("vminstance");
    MacVMLocalProcessConfig config;
    config.argv = {"/bin/sleep", "600"};
    config.runtimeDirectory = folder.path / "run";
    auto guest = std::make_shared<MacVMLocalProcessInstance>(loop.executor(), config, "local");
    EXPECT_FALSE(guest->canSaveState());
    EXPECT_THROW(loop.run(guest->save(folder.path / "state")), std::exception);

    loop.run(guest->start());
    VMInstanceStopCount stops;
    guest->setOnStop(stops.handler());
    const pid_t pid = *guest->processID();
    EXPECT_TRUE(vmInstanceProcessAlive(pid));
    EXPECT_FALSE(loop.run(guest->resume()));

    EXPECT_TRUE(loop.run(guest->pause()));
    EXPECT_TRUE(vmInstanceEventually([&] { return vmInstanceProcessState(pid) == 'T'; }));
    EXPECT_FALSE(loop.run(guest->pause()));
    EXPECT_TRUE(loop.run(guest->resume()));
    EXPECT_TRUE(vmInstanceEventually([&] { return vmInstanceProcessState(pid) != 'T'; }));

    // A paused guest still stops.
    EXPECT_TRUE(loop.run(guest->pause()));
    loop.run(guest->stop());
    EXPECT_FALSE(vmInstanceProcessAlive(pid));
    EXPECT_TRUE(vmInstanceEventually([&] { return stops.calls.load() == 1; }));
    EXPECT_FALSE(loop.run(guest->pause()));
}

TEST(MacVMInstanceLocalProcess, AProgramThatIgnoresTheSignalIsKilled) {
    VMInstanceLoop loop;
    morvane::testing::TempDir folder("vminstance");
    MacVMLocalProcessConfig config;
    const std::filesystem::path ready = folder.path / "ready";
    config.argv = {"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; while :; do sleep 1; done", "sh",
                   ready.string()};
    config.runtimeDirectory = folder.path / "run";
    config.stopGrace = std::chrono::seconds(1);
    auto guest = std::make_shared<MacVMLocalProcessInstance>(loop.executor(), config, "stubborn");
    loop.run(guest->start());
    const pid_t pid = *guest->processID();
    ASSERT_TRUE(vmInstanceEventually([&] { return std::filesystem::exists(ready); }));
    loop.run(guest->stop());
    EXPECT_FALSE(vmInstanceProcessAlive(pid));

    MacVMLocalProcessConfig missing = config;
    missing.argv = {(folder.path / "no-agent").string()};
    auto absent = std::make_shared<MacVMLocalProcessInstance>(loop.executor(), missing, "absent");
    EXPECT_THROW(loop.run(absent->start()), std::exception);
}

} // namespace
