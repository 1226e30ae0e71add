// The guest agent's command road, with the agent run as a local process on its Unix socket:
// an exec of /bin/true through a fresh exec channel against what any exec must cost where the
// agent runs, a spawn of the agent's shell running the same command as the agent starts it (its
// environment, working folder, standard streams on pipes, a process group of its own) plus a bare
// ping round trip on the agent's request connection (goal: within 1.3x); and 10 MB
// of output through the channel beside the same bytes through a bare Unix socket pair (goal: at
// least half its throughput). The output is a file that `cat` copies, since a command that makes
// its lines as it goes (fold, tr) runs slower than the channel and would be measured instead. The
// screenshot goal is bench_guest_screenshot.cpp's, the exec with the agent inside the Linux guest
// bench_linux_guest_exec.cpp's.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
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
#include "GuestSpawnBenchSupport.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "VMAgentCore/ExecSession.h"

namespace {

namespace asio = boost::asio;
using namespace morvane;

// The agent and one loop thread, for the whole program's run.
class GuestAgentBenchRig {
public:
    GuestAgentBenchRig()
        : folder_(std::filesystem::temp_directory_path() /
                  ("morvane-guest-bench-" + std::to_string(::getpid()))),
          work_(context_.get_executor()), thread_([this] { context_.run(); }) {
        std::filesystem::create_directories(folder_);
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = folder_ / "run";
        channel_ = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        config.argv = {MORVANE_VM_AGENT_EXECUTABLE, "--socket", channel_->socketPath(2035).string()};
        config.environment = {{"MORVANE_TOLM_DISABLE", "1"}, {"PATH", "/usr/bin:/bin"}};
        agent_ = std::make_shared<MacVMLocalProcessInstance>(context_.get_executor(), config, "bench-agent");
        run(agent_->start());
        MacVMAgentHandshakeLimits limits;
        limits.readySeconds = 60;
        limits.retryPauseSeconds = 0.05;
        client_ = run(MacVMAgentClient::awaitReady(channel_, "bench-agent", limits));
    }
    ~GuestAgentBenchRig() {
        run(agent_->stop());
        work_.reset();
        context_.stop();
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    template <class R> R run(asio::awaitable<R> work) {
        return asio::co_spawn(context_, std::move(work), asio::use_future).get();
    }

    // The command's exit code, every output line read to the end; `bytes` counts them.
    std::int32_t exec(const std::string& command, std::size_t* bytes = nullptr) {
        return run(execBody(channel_, context_.get_executor(), command, bytes));
    }
    void ping() { run(client_->request("ping", JSONObject{}, 30)); }

    // How the agent starts `command`; nothing when its environment cannot be read.
    std::optional<vmagent::ExecSession::ShellInvocation> shellInvocation(const std::string& command) const {
        const std::optional<pid_t> pid = agent_->processID();
        if (!pid) return std::nullopt;
        return bench::agentShellInvocation(*pid, command);
    }

    // Whether the agent's commands start in this process's working folder.
    bool sharesWorkingFolder() const {
        const std::optional<pid_t> pid = agent_->processID();
        return pid && bench::sharesAgentWorkingFolder(*pid);
    }

    // A file of `total` bytes in lines of 1,023 characters and a line feed, made once.
    std::filesystem::path linesFile(std::size_t total) {
        const std::filesystem::path path = folder_ / ("lines-" + std::to_string(total) + ".txt");
        if (std::filesystem::exists(path)) return path;
        std::string text;
        text.reserve(total);
        while (text.size() < total) {
            text.append(std::min<std::size_t>(1023, total - text.size() - 1), 'a');
            text.push_back('\n');
        }
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
            if (std::fclose(file) == 0 && written) return path;
        }
        std::abort();
    }

private:
    static asio::awaitable<std::int32_t> execBody(std::shared_ptr<const MacVMGuestChannel> channel,
                                                  asio::any_io_executor executor, std::string command,
                                                  std::size_t* bytes) {
        std::shared_ptr<MacVMExecChannel> exec =
            co_await MacVMExecChannel::open(channel, "bench-agent", std::move(command), executor);
        std::size_t read = 0;
        while (std::optional<std::string> line = co_await exec->stdoutLines().next())
            read += line->size() + 1;
        if (bytes) *bytes = read;
        co_return co_await exec->wait();
    }

    std::filesystem::path folder_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<MacVMUnixSocketChannel> channel_;
    std::shared_ptr<MacVMLocalProcessInstance> agent_;
    std::shared_ptr<MacVMAgentClient> client_;
};

GuestAgentBenchRig& guestAgentBenchRig() {
    static GuestAgentBenchRig rig;
    return rig;
}

double guestAgentBenchSeconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GuestExecTrueAgainstPing(benchmark::State& state) {
    GuestAgentBenchRig& rig = guestAgentBenchRig();
    const std::string command = "/bin/true";
    const std::optional<vmagent::ExecSession::ShellInvocation> invocation = rig.shellInvocation(command);
    if (!invocation || !rig.sharesWorkingFolder()) {
        state.SkipWithError("cannot read how the agent starts its commands");
        return;
    }
    double execSeconds = 0, pingSeconds = 0, spawnSeconds = 0;
    for (auto _ : state) {
        execSeconds += guestAgentBenchSeconds([&] {
            if (rig.exec(command) != 0) std::abort();
        });
        state.PauseTiming();
        pingSeconds += guestAgentBenchSeconds([&] { rig.ping(); });
        spawnSeconds += guestAgentBenchSeconds([&] {
            if (!bench::spawnAsAgent(*invocation)) std::abort();
        });
        state.ResumeTiming();
    }
    bench::reportAgainstRaw(state, "exec", false, 0, 1, execSeconds, pingSeconds);
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0) return;
    state.counters["shell_spawn_us"] = spawnSeconds / runs * 1e6;
    state.counters["exec_over_shell_spawn_and_ping"] = execSeconds / (spawnSeconds + pingSeconds);
}
BENCHMARK(BM_GuestExecTrueAgainstPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 10 MiB through a bare Unix stream socket pair, written and read in 64 KiB pieces.
double guestAgentBenchRawSeconds(std::size_t total) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    return guestAgentBenchSeconds([&] {
        std::thread writer([&] {
            std::vector<char> piece(64 * 1024, 'a');
            for (std::size_t sent = 0; sent < total;) {
                const ssize_t wrote = ::write(pair[0], piece.data(), std::min(piece.size(), total - sent));
                if (wrote <= 0) std::abort();
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(pair[0]);
        });
        std::vector<char> buffer(64 * 1024);
        while (::read(pair[1], buffer.data(), buffer.size()) > 0) {
        }
        writer.join();
        ::close(pair[1]);
    });
}

void BM_GuestExec10MBAgainstRawSocket(benchmark::State& state) {
    GuestAgentBenchRig& rig = guestAgentBenchRig();
    constexpr std::size_t total = 10 * 1024 * 1024;
    // Lines of 1,023 characters and a line feed, 10 MiB in all.
    const std::string command = "cat " + rig.linesFile(total).string();
    double channelSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        std::size_t bytes = 0;
        channelSeconds += guestAgentBenchSeconds([&] {
            if (rig.exec(command, &bytes) != 0) std::abort();
        });
        state.PauseTiming();
        rawSeconds += guestAgentBenchRawSeconds(total);
        state.ResumeTiming();
    }
    bench::reportAgainstRaw(state, "exec", true, double(total), 1, channelSeconds, rawSeconds);
}
BENCHMARK(BM_GuestExec10MBAgainstRawSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
