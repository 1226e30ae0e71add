// A container exec on the road of a user who is not root: `/bin/echo hi` from the request to
// its end, output read, through the runtime (the exec agent, on a socket the user binds) against
// `ProcessHost` starting it on the host. Goal: at most 3x. Run as root, the benchmark makes a
// throwaway user with subordinate ranges of its own, runs itself again as that user and reports
// what that run measured; the user goes afterwards. Needs runc, slirp4netns and newuidmap.

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProcessBenchSupport.h"

namespace morvane::user_road_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Launches per side in an iteration, and the divisor of both averages in `measureAsUser`. The
// totals are divided by this alone, so the averages hold for the single iteration the benchmark is
// registered with; two iterations would double them.
constexpr int rounds = 100;
// Doubles as the mark of the inner run: `runAsUser` sets it, and a process that is not root and
// finds it empty refuses to measure.
constexpr const char* stateVariable = "MORVANE_BENCH_USER_ROAD_STATE";
// The inner run's standard output also carries the benchmark library's own report, so the outer
// run finds the figures by this prefix.
constexpr const char* resultTag = "user-road-result";

// Unset and empty look the same to callers.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Drives `io` on the calling thread until `work` ends, looking at the future between slices of at
// most 2 ms. An exception thrown inside the coroutine comes out of `get()` here.
template <class T> T awaitOn(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    // A context that ran out of work in an earlier call stays stopped, and `run_for` would return
    // at once without this.
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_for(std::chrono::milliseconds(2));
    return future.get();
}

// `name` is taken by value so that it lives in the coroutine's frame; `runtime` is a reference and
// must outlive the await.
asio::awaitable<int> echoInContainer(RuncContainerRuntime& runtime, std::string name) {
    RuntimeProcessConfig config;
    config.argv = {"/bin/echo", "hi"};
    config.env = {"PATH=/bin"};
    auto p = co_await runtime.exec(std::move(name), std::move(config));
    co_return co_await bench::drainAndWait(p);
}

asio::awaitable<int> echoOnHost(ProcessHost& host) {
    ProcessSpec spec{.executable = "/bin/echo", .args = {"hi"}, .cwd = "/"};
    auto p = co_await host.launch(std::move(spec));
    co_return co_await bench::drainAndWait(p);
}

CompletedRun runTool(std::vector<std::string> argv,
                     std::chrono::seconds timeout = std::chrono::seconds(120)) {
    // Designated initializers run in order, so `path` reads `argv.front()` before the next line
    // moves `argv` away.
    RunToCompletionSpec spec{.path = argv.front(),
                             .argv = std::move(argv),
                             .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                             .cwd = "/",
                             .timeout = timeout};
    return runToCompletion(std::move(spec));
}

// A status of 0 counts only if the program was started and ended by exiting.
bool succeeded(const CompletedRun& run) {
    return run.spawnError == 0 && run.end == CompletedRun::End::exited && run.termination.status == 0;
}

// The user's side: one container, the two launches timed in turn; the averages on one line.
void measureAsUser(benchmark::State& state) {
    const fs::path scratch = variable("MORVANE_BENCH_USER_ROAD_SCRATCH");
    asio::io_context io;
    InMemorySettingsStore settings;
    RuncContainerRuntime runtime({.stateDirectory = variable(stateVariable)});
    // A skip here prints no result line, so the outer run fails with this process's output, which
    // carries the reason.
    if (auto reason = awaitOn(io, runtime.unsupportedReason())) {
        state.SkipWithError(reason->c_str());
        return;
    }
    const std::string name = "bench-u-" + std::to_string(::getpid());
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    // The long sleep keeps the container's first process alive while the execs come and go.
    awaitOn(io, runtime.start({.name = name,
                               .imageTree = variable("MORVANE_BENCH_USER_ROAD_TREE"),
                               .upperDir = (scratch / "upper").string(),
                               .workDir = (scratch / "work").string(),
                               .initArgs = {"/bin/sleep", "100000"},
                               .imageEnv = {"PATH=/bin"},
                               .mappedUser = RuntimeMappedUser{501, 501, ::getuid(), ::getgid()}}));
    ProcessHost host(io.get_executor(), settings);
    // The first launches learn the login shell's PATH and warm the caches.
    awaitOn(io, echoOnHost(host));
    awaitOn(io, echoInContainer(runtime, name));
    double inContainer = 0, onHost = 0;
    for (auto _ : state) {
        // The two sides alternate, so a drift in the machine's load falls on both of them rather
        // than on one.
        for (int i = 0; i < rounds; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(awaitOn(io, echoOnHost(host)));
            onHost += bench::millisSince(t0);
            t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(awaitOn(io, echoInContainer(runtime, name)));
            inContainer += bench::millisSince(t0);
        }
    }
    awaitOn(io, runtime.stop(name));
    // Reached only when all launches and the stop went through. Averages of 6 and 2.5 ms print as
    // `user-road-result 6.0000 2.5000`, container first, the order the outer run reads them in.
    std::printf("%s %.4f %.4f\n", resultTag, inContainer / rounds, onHost / rounds);
    std::fflush(stdout);
}

// Root's side: a user of its own, a tiny image tree of its ranges, this program run as it.
struct ThrowawaySetup {
    fs::path scratch;
    std::string name;
    std::uint32_t subStart = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool made = false;

    ThrowawaySetup() {
        std::string pattern = "/tmp/mvb-uroad-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        scratch = pattern;
        // `mkdtemp` leaves the folder 0700 and root's. The execute bits let the user pass through
        // to the paths below without listing the folder.
        fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        name = "mvb" + std::to_string(::getpid());
        // Pid 12345 gives 3000000 + 12345 * 65536 = 812041920, a range ending at 812107455. The
        // remainder keeps the highest end at 1313719999, within 32 bits, and pids less than 20000
        // apart get ranges that don't overlap.
        subStart = 3000000 + static_cast<std::uint32_t>(::getpid() % 20000) * 65536;
        const std::string range = std::to_string(subStart) + "-" + std::to_string(subStart + 65535);
        // The zero counts stop `useradd` from allotting subordinate ranges itself, leaving the one
        // `usermod` adds next. `-M` makes no home, so it is created further down.
        check({"/usr/sbin/useradd", "-M", "-K", "SUB_UID_COUNT=0", "-K", "SUB_GID_COUNT=0", "-d",
               (scratch / "home").string(), "-s", "/bin/sh", name});
        made = true;
        check({"/usr/sbin/usermod", "--add-subuids", range, "--add-subgids", range, name});
        const passwd* entry = ::getpwnam(name.c_str());
        if (!entry) throw std::runtime_error("the throwaway user is unknown");
        uid = entry->pw_uid;
        gid = entry->pw_gid;
        const fs::path script = scratch / "make-tree.sh";
        std::ofstream(script) << R"SH(set -e
T="$1"
mkdir -p "$T"/bin "$T"/proc "$T"/sys "$T"/dev "$T"/tmp "$T"/etc "$T"/root
for b in sh sleep echo; do
  p=$(type -P $b); cp -L "$p" "$T/bin/$b"
  for l in $(ldd "$p" 2>/dev/null | grep -o '/[^ ]*'); do mkdir -p "$T$(dirname $l)"; cp -Ln "$l" "$T$l"; done
done
echo 'root:x:0:0::/root:/bin/sh' > "$T/etc/passwd"
chown -R "$2:$2" "$T"
)SH";
        // Needs bash for `type -P`. The tree ends up owned by the first id of the subordinate
        // range, not by the user's own id.
        check({"/bin/bash", script.string(), (scratch / "tree").string(), std::to_string(subStart)});
        // `give` changes one entry and does not recurse, so `user` and `user/run` are both listed.
        for (const fs::path& p : {scratch / "home", scratch / "user", scratch / "user/run"}) {
            fs::create_directories(p);
            give(p);
        }
        fs::permissions(scratch / "user/run", fs::perms::owner_all);
        // Where the machine keeps /dev/net/tun to root, the user's run sees a node of its own.
        if (::mknod((scratch / "tun").c_str(), S_IFCHR | 0600, makedev(10, 200)) != 0)
            throw std::runtime_error("cannot make a tun node");
        give(scratch / "tun");
    }
    // The error code keeps a failed removal from throwing out of the destructor.
    ~ThrowawaySetup() {
        if (made) runTool({"/usr/sbin/userdel", name});
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    void give(const fs::path& path) const {
        if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot give " + path.string());
    }
    static void check(std::vector<std::string> argv) {
        // Copied before `argv` is moved, for the error message.
        const std::string what = argv.front();
        const auto done = runTool(std::move(argv));
        if (!succeeded(done)) throw std::runtime_error(what + " failed: " + done.stderr);
    }

    CompletedRun runAsUser() const {
        // Resolved here, because in the command below `/proc/self/exe` would name whichever
        // program reads it.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // The order matters: the bind mount needs root and stays inside the private mount
        // namespace, then `setpriv` drops to the user, then `env -i` leaves only the variables
        // listed. In the `sh -c` text `$0` is the tun node and `$@` everything after it.
        return runTool({"/usr/bin/unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "/bin/sh",
                        "-c",
                        "mount --bind \"$0\" /dev/net/tun && exec \"$@\"",
                        (scratch / "tun").string(),
                        "/usr/bin/setpriv",
                        "--reuid=" + std::to_string(uid),
                        "--regid=" + std::to_string(gid),
                        "--init-groups",
                        "--",
                        "/usr/bin/env",
                        "-i",
                        "HOME=" + (scratch / "home").string(),
                        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                        std::string(stateVariable) + "=" + (scratch / "user/run/state").string(),
                        "MORVANE_BENCH_USER_ROAD_TREE=" + (scratch / "tree").string(),
                        "MORVANE_BENCH_USER_ROAD_SCRATCH=" + (scratch / "user").string(),
                        self,
                        "--benchmark_filter=BM_UserRoadExecAgainstHostSpawn"},
                       std::chrono::seconds(600));
    }
};

void BM_UserRoadExecAgainstHostSpawn(benchmark::State& state) {
    if (::geteuid() != 0) {
        if (variable(stateVariable).empty()) {
            state.SkipWithError("run as root: it makes a user of its own to run as");
            return;
        }
        measureAsUser(state);
        return;
    }
    double inContainer = 0, onHost = 0;
    std::string failure;
    for (auto _ : state) {
        try {
            // Lives inside the `try`, so the user and the folder are gone before the result is
            // reported, also when `runAsUser` throws.
            const ThrowawaySetup setup;
            const auto child = setup.runAsUser();
            std::istringstream out(child.stdout);
            bool found = false;
            for (std::string line; std::getline(out, line);)
                if (line.starts_with(resultTag)) {
                    std::istringstream fields(line.substr(std::string_view(resultTag).size()));
                    // Stays false when either number is missing or unreadable.
                    found = static_cast<bool>(fields >> inContainer >> onHost);
                }
            if (!found) failure = "the user's run measured nothing: " + child.stdout + child.stderr;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        // Keeps the tail, where the child's error output stands.
        if (failure.size() > 2000) failure = failure.substr(failure.size() - 2000);
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["user_road_exec_ms"] = inContainer;
    state.counters["host_spawn_ms"] = onHost;
    state.counters["ratio"] = onHost > 0 ? inContainer / onHost : 0;
}
// One iteration means one throwaway user. Real time is used because the work happens in other
// processes, whose CPU time this one's clock leaves out.
BENCHMARK(BM_UserRoadExecAgainstHostSpawn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace morvane::user_road_bench
