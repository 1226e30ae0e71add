// The guest agent's command road with the agent inside the Linux guest the application boots: the
// machine guest/linux-vm/build.sh makes, started as the application starts a chat's guest (its
// processors, memory, network that lets the guest out and forwards of the agent's ports), under
// the accelerator the application's selector takes here, the translator where hardware
// virtualisation cannot run a guest. An exec of /bin/true through a fresh exec channel over the
// emulator's loopback forwards, the channel the application reaches the guest by, against what
// any exec must cost there, as bench_guest_agent.cpp sets it for an agent on the host: a spawn of
// the agent's shell running the same command as the agent starts it, timed inside the guest by a
// timer the agent runs as one of its commands, plus a ping round trip on the agent's request
// connection (goal: within 1.3x). Beside them, for where the rest of an exec goes, a fresh
// connection's handshake (connect, hello, ping), which each exec channel opens with, and a bare
// round trip on the request connection, the ping less its look at the guest's display and
// accessibility bus.
//
// The guest boots once for the benchmark's iterations and is stopped at its end. The machine is
// the one MORVANE_LINUX_GUEST_MACHINE names, else the one `tools/dev image` built for the agent
// of build/dev; the benchmark is skipped, saying so, when there is none.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ChannelBenchSupport.h"
#include "GuestImage/LinuxGuestImageSupport.h"
#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/GuestAccelerator.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;

// One guest and the loop its machine and channels run on, for one run of the benchmark.
class LinuxGuestExecBenchRig {
public:
    LinuxGuestExecBenchRig() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~LinuxGuestExecBenchRig() {
        shutDown();
        work_.reset();
        context_.stop();
        thread_.join();
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    LinuxGuestExecBenchRig(const LinuxGuestExecBenchRig&) = delete;
    LinuxGuestExecBenchRig& operator=(const LinuxGuestExecBenchRig&) = delete;

    // Boots the guest, copies the spawn timer into it and starts it there; empty once all is up,
    // else why not.
    std::string boot() {
        const char* named = std::getenv("MORVANE_LINUX_GUEST_MACHINE");
        if ((!named || !*named) && !fs::exists(devAgent()))
            return "no Linux guest machine: MORVANE_LINUX_GUEST_MACHINE names none, and build/dev has no "
                   "guest "
                   "agent to find the one `tools/dev image` builds for it";
        std::string looked;
        const std::optional<fs::path> image =
            morvane::testing::linuxGuestImageFolder(devAgent().string(), looked);
        if (!image)
            return "the Linux guest machine is not built (looked for " + (looked.empty() ? "one" : looked) +
                   "): build it with `tools/dev image`, or name one in MORVANE_LINUX_GUEST_MACHINE";
        if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) return "qemu-system-x86_64 is not installed";
        // Held as `tools/dev test` holds it: a build of a newer machine beside the run clears an
        // older one only when no one holds it.
        lockFd_ = ::open((*image / "lock").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_SH) != 0)
            return "cannot hold the machine in " + image->string();
        scratch_ = std::make_unique<morvane::testing::TempDir>("morvane-linux-guest-bench");
        // The guest writes to an overlay of its own, named as a base bundle names its files; the
        // cached machine stays as built.
        const fs::path bundle = scratch_->path / "bundle";
        fs::create_directories(bundle);
        if (morvane::testing::linuxGuestRunProgram({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b",
                                                    (*image / "disk.qcow2").string(), "-F", "qcow2",
                                                    (bundle / "Disk.img").string()}) != 0)
            return "qemu-img could not make the disk overlay";
        for (const auto& [name, file] :
             {std::pair{"vmlinux", "vmlinuz"}, std::pair{"initrd.img", "initrd.img"},
              std::pair{"cmdline", "cmdline"}})
            fs::create_symlink(*image / file, bundle / name);
        try {
            const QemuAccel accel = run(morvane::testing::guestAccelerator(
                context_.get_executor(), scratch_->path / "kvm-probe", bundle / "vmlinux"));
            QemuMachineConfig config = makeLinuxConfiguration(
                MacVMBundle{bundle}, static_cast<int>(MacVMSettings::defaultVMCPUs),
                static_cast<int>(MacVMSettings::defaultVMMemoryGiB), "", {}, scratch_->path / "run");
            // What the application's factory sets beside the request: the network setting's
            // default, which lets the guest out, and the selector's accelerator.
            config.isolatedNetwork = false;
            config.accel = accel;
            // The emulator's own start, not the guest's boot, which the agent's wait bounds: a
            // loaded machine can be slow to bring it up.
            config.startTimeout = std::chrono::seconds(120);
            machine_ = std::make_unique<QemuMachine>(context_.get_executor(), config, "linux-guest-bench");
            channel_ = machine_->guestChannel();
            run(machine_->start());
            MacVMAgentHandshakeLimits limits;
            limits.readySeconds = morvane::testing::linuxGuestReadySeconds;
            limits.retryPauseSeconds = 0.5;
            client_ = run(MacVMAgentClient::awaitReady(channel_, "linux-guest-bench", limits));
            return startTimer();
        } catch (const std::exception& error) {
            // The console's end, where a boot that failed says why.
            const std::string console =
                morvane::testing::linuxGuestReadFile(scratch_->path / "run" / "console.log");
            return std::string("the guest did not come up: ") + error.what() + "; the end of its console: " +
                   console.substr(console.size() - std::min<std::size_t>(console.size(), 2000));
        }
    }

    // "guest, TCG" or "guest, KVM".
    std::string label() const {
        return machine_ && machine_->accelerator() == QemuAccel::kvm ? "guest, KVM" : "guest, TCG";
    }

    // Whether /bin/true ran through a fresh exec channel to a clean exit.
    bool execTrue() {
        return run(linuxGuestExecBenchRun(channel_, context_.get_executor(), "/bin/true")) == 0;
    }
    void ping() { run(client_->request("ping", JSONObject{}, 60)); }
    // A request the agent answers at once, refusing an operation it does not know: the channel's
    // round trip and the agent's dispatch alone, without the ping's look at the guest's display
    // and accessibility bus.
    void bareRoundTrip() {
        try {
            run(client_->request("no-such-operation", JSONObject{}, 60));
        } catch (const MacVMAgentError& error) {
            if (error.kind() != MacVMAgentError::Kind::agentError) throw;
        }
    }
    // A fresh connection to the agent with the hello and ping each opens with; whether it answered.
    bool handshake() {
        MacVMAgentHandshakeLimits limits;
        limits.connectSeconds = 60;
        limits.pingSeconds = 60;
        std::shared_ptr<MacVMAgentClient> fresh =
            run(MacVMAgentClient::handshake(channel_, MacVMAgentWire::agentPort, limits));
        if (!fresh) return false;
        run(fresh->close());
        return true;
    }
    // The seconds the guest's timer took to spawn the agent's shell running `command` to its end
    // as the agent does; nothing when it could not.
    std::optional<double> guestSpawnSeconds(const std::string& command) {
        const std::optional<std::string> line = run(linuxGuestExecBenchAsk(timer_, command));
        if (!line || line->empty() || line->rfind("error: ", 0) == 0) {
            timerError_ = line ? *line : "the timer ended";
            return std::nullopt;
        }
        char* end = nullptr;
        const double seconds = std::strtod(line->c_str(), &end);
        if (end == line->c_str() || seconds <= 0) {
            timerError_ = "the timer answered " + *line;
            return std::nullopt;
        }
        return seconds;
    }
    const std::string& timerError() const { return timerError_; }

private:
    template <class R> R run(asio::awaitable<R> work) {
        return asio::co_spawn(context_, std::move(work), asio::use_future).get();
    }

    // The agent `tools/dev image` builds the machine around.
    static fs::path devAgent() {
        return morvane::testing::sourceTree() / "build/dev/guest/MorvaneVMAgent/MorvaneVMAgent";
    }

    static asio::awaitable<std::int32_t>
    linuxGuestExecBenchRun(std::shared_ptr<const MacVMGuestChannel> channel, asio::any_io_executor executor,
                           std::string command, std::string input = {},
                           std::vector<std::string>* out = nullptr) {
        std::shared_ptr<MacVMExecChannel> exec =
            co_await MacVMExecChannel::open(channel, "linux-guest-bench", std::move(command), executor);
        if (!input.empty()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            const bool sent = co_await exec->writeStdin(std::move(input), deadline);
            if (!sent) exec->forceCloseStreams();
        }
        exec->closeStdin();
        while (std::optional<std::string> line = co_await exec->stdoutLines().next())
            if (out) out->push_back(std::move(*line));
        co_return co_await exec->wait();
    }

    static asio::awaitable<std::optional<std::string>>
    linuxGuestExecBenchAsk(std::shared_ptr<MacVMExecChannel> timer, std::string command) {
        co_await timer->writeLine(std::move(command));
        co_return co_await timer->stdoutLines().next();
    }

    // The timer, built beside this program, copied into a folder of the guest's own and started
    // there by the agent; empty once it runs.
    std::string startTimer() {
        std::ifstream in(MORVANE_BENCH_GUEST_SPAWN_TIMER, std::ios::binary);
        const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (program.empty()) return std::string("cannot read ") + MORVANE_BENCH_GUEST_SPAWN_TIMER;
        std::vector<std::string> out;
        const std::int32_t code =
            run(linuxGuestExecBenchRun(channel_, context_.get_executor(),
                                       "set -e; folder=\"$(mktemp -d)\"; cat >\"$folder/spawn-timer\"; chmod "
                                       "0700 \"$folder/spawn-timer\"; "
                                       "echo \"$folder/spawn-timer\"",
                                       program, &out));
        if (code != 0 || out.size() != 1) return "the spawn timer could not be copied into the guest";
        timer_ = run(MacVMExecChannel::open(channel_, "linux-guest-bench", "'" + out.front() + "'",
                                            context_.get_executor()));
        // Its first answer says whether it found the agent and can run a command as it does.
        if (!guestSpawnSeconds("/bin/true")) return "the spawn timer in the guest failed: " + timerError_;
        return {};
    }

    // Ends the timer and then the guest, each within a bound, whatever state they are in.
    void shutDown() {
        if (timer_) {
            try {
                timer_->closeStdin();
                run(timer_->waitOrKill(std::uint64_t{60} * 1000 * 1000 * 1000));
            } catch (...) {
                logDroppedError(LogCategory::platform, "The Linux guest benchmark's spawn timer did not end");
            }
            timer_.reset();
        }
        if (client_) {
            try {
                run(client_->close());
            } catch (...) {
                logDroppedError(LogCategory::platform,
                                "The Linux guest benchmark's agent connection did not close");
            }
            client_.reset();
        }
        if (machine_) {
            try {
                run(machine_->stop());
            } catch (...) {
                logDroppedError(LogCategory::platform, "The Linux guest benchmark's guest did not stop");
            }
            machine_.reset();
        }
        channel_.reset();
        scratch_.reset();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    int lockFd_ = -1;
    std::unique_ptr<morvane::testing::TempDir> scratch_;
    std::unique_ptr<QemuMachine> machine_;
    std::shared_ptr<MacVMGuestChannel> channel_;
    std::shared_ptr<MacVMAgentClient> client_;
    std::shared_ptr<MacVMExecChannel> timer_;
    std::string timerError_;
};

double linuxGuestExecBenchSeconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LinuxGuestExecTrueAgainstPing(benchmark::State& state) {
    LinuxGuestExecBenchRig rig;
    if (const std::string why = rig.boot(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.SetLabel(rig.label());
    double execSeconds = 0, pingSeconds = 0, spawnSeconds = 0, handshakeSeconds = 0, roundTripSeconds = 0;
    std::string failed;
    for (auto _ : state) {
        try {
            bool ran = false;
            execSeconds += linuxGuestExecBenchSeconds([&] { ran = rig.execTrue(); });
            state.PauseTiming();
            pingSeconds += linuxGuestExecBenchSeconds([&] { rig.ping(); });
            roundTripSeconds += linuxGuestExecBenchSeconds([&] { rig.bareRoundTrip(); });
            const std::optional<double> spawn = rig.guestSpawnSeconds("/bin/true");
            if (spawn) spawnSeconds += *spawn;
            bool answered = false;
            handshakeSeconds += linuxGuestExecBenchSeconds([&] { answered = rig.handshake(); });
            state.ResumeTiming();
            if (!ran)
                failed = "/bin/true did not exit cleanly through the exec channel";
            else if (!spawn)
                failed = "the spawn timer in the guest failed: " + rig.timerError();
            else if (!answered)
                failed = "a fresh connection to the agent was not answered";
        } catch (const std::exception& error) {
            failed = std::string("a round of exec, ping, spawn and handshake failed: ") + error.what();
        }
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    if (!failed.empty()) return;
    bench::reportAgainstRaw(state, "exec", false, 0, 1, execSeconds, pingSeconds);
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0) return;
    state.counters["shell_spawn_us"] = spawnSeconds / runs * 1e6;
    state.counters["handshake_us"] = handshakeSeconds / runs * 1e6;
    state.counters["round_trip_us"] = roundTripSeconds / runs * 1e6;
    state.counters["exec_over_shell_spawn_and_ping"] = execSeconds / (spawnSeconds + pingSeconds);
}
BENCHMARK(BM_LinuxGuestExecTrueAgainstPing)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);

} // namespace
