// Starting a stopped container through the runtime (overlay, bundle, runc, network) beside a
// bare `runc run -d` of the bundle the runtime wrote, its root already mounted. Goal: the
// runtime's start within twice runc's. Needs root, runc and slirp4netns.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "ProcessBenchSupport.h"

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 20;

struct ScratchFolder {
    fs::path path;
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

template <class T> T awaitOnLoop(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_for(std::chrono::milliseconds(5));
    return future.get();
}

void makeTree(const fs::path& tree) {
    const fs::path script = tree.parent_path() / "make-tree.sh";
    std::ofstream(script) << R"SH(set -e
T="$1"
mkdir -p "$T"/bin "$T"/proc "$T"/sys "$T"/dev "$T"/tmp "$T"/etc
for b in sh sleep; do
  p=$(type -P $b); cp -L "$p" "$T/bin/$b"
  for l in $(ldd "$p" | grep -o '/[^ ]*'); do mkdir -p "$T$(dirname $l)"; cp -Ln "$l" "$T$l"; done
done
chown -R 100000:100000 "$T"
)SH";
    if (std::system(("/bin/bash " + script.string() + " " + tree.string()).c_str()) != 0)
        throw std::runtime_error("could not make the image tree");
}

std::string runcPath() {
    return fs::exists("/usr/sbin/runc") ? "/usr/sbin/runc" : "/usr/bin/runc";
}

// runc with its output (and so the container's) on the null device, as the runtime runs it
// with its log; its exit status.
int runc(const fs::path& root, std::vector<std::string> args) {
    std::vector<std::string> argv{"runc", "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, runcPath().c_str(), &actions, nullptr, pointers.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the runtime's bundle binds in from the container's folder besides its root: the relay
// folder, the resolver file and the exec agent's socket folder, owned by the container's root.
void makeBoundFiles(const fs::path& folder) {
    for (const char* sub : {"relay", "exec"}) {
        fs::create_directories(folder / sub);
        if (::chown((folder / sub).c_str(), 100000, 100000) != 0) throw std::runtime_error("cannot chown");
    }
    std::ofstream(folder / "resolv.conf") << "nameserver 10.0.2.3\n";
}

// `count` runs of `runc run -d` of the bundle under its own runc root, each deleted at once, their
// time added to `millis`; false at the first run that fails.
bool timeBareRuncRuns(const fs::path& root, const fs::path& bundle, int count, double& millis) {
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int status = runc(root, {"run", "--detach", "--bundle", bundle.string(), "bare"});
        millis += bench::millisSince(t0);
        runc(root, {"delete", "--force", "bare"});
        if (status != 0) return false;
    }
    return true;
}

void BM_StartStoppedContainerAgainstRuncRun(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    ScratchFolder image("morvane-bench-img");
    ScratchFolder stateDir("mvb");
    makeTree(image.path / "tree");
    fs::create_directories(image.path / "upper");
    fs::create_directories(image.path / "work");
    const std::string name = "bench-" + std::to_string(::getpid()) + "-canary";
    RuntimeContainerConfig config{.name = name,
                                  .imageTree = (image.path / "tree").string(),
                                  .upperDir = (image.path / "upper").string(),
                                  .workDir = (image.path / "work").string(),
                                  .initArgs = {"/bin/sleep", "100000"},
                                  .imageEnv = {"PATH=/bin"},
                                  .memoryBytes = 256ull << 20};
    asio::io_context io;
    double runtimeMillis = 0;
    double runcMillis = 0;
    for (auto _ : state) {
        RuncContainerRuntime runtime({.stateDirectory = stateDir.path});
        awaitOnLoop(io, runtime.start(config)); // warm: the first start pays for cold caches
        const fs::path bundle = image.path / "bundle";
        fs::create_directories(bundle / "rootfs");
        fs::copy_file(stateDir.path / "containers" / name / "bundle/config.json", bundle / "config.json",
                      fs::copy_options::overwrite_existing);
        awaitOnLoop(io, runtime.stop(name));

        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            awaitOnLoop(io, runtime.start(config));
            runtimeMillis += bench::millisSince(t0);
            awaitOnLoop(io, runtime.stop(name));
        }

        // The same bundle, its root mounted where the bundle says, the files it binds in place.
        const fs::path folder = stateDir.path / "containers" / name;
        const fs::path mounted = folder / "rootfs";
        fs::create_directories(mounted);
        makeBoundFiles(folder);
        const std::string options =
            "lowerdir=" + config.imageTree + ",upperdir=" + config.upperDir + ",workdir=" + config.workDir;
        if (::mount("overlay", mounted.c_str(), "overlay", 0, options.c_str()) != 0) {
            state.SkipWithError("cannot mount the overlay");
            return;
        }
        if (!timeBareRuncRuns(stateDir.path / "bare-runc", bundle, rounds, runcMillis))
            state.SkipWithError("runc run failed");
        ::umount2(mounted.c_str(), MNT_DETACH);
        fs::remove_all(folder);
    }
    const double n = static_cast<double>(state.iterations()) * rounds;
    state.counters["runtime_start_ms"] = runtimeMillis / n;
    state.counters["runc_run_ms"] = runcMillis / n;
    state.counters["ratio"] = runcMillis > 0 ? runtimeMillis / runcMillis : 0;
}
BENCHMARK(BM_StartStoppedContainerAgainstRuncRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// --- Through the engine, on the default agent image --------------------------------------------

// An engine over runc and a store whose only source is the default image, its folders passable
// by the containers' root.
struct EngineRig {
    ScratchFolder storage = ScratchFolder("morvane-bench-eng");
    ScratchFolder stateDir = ScratchFolder("mvb");
    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    std::shared_ptr<RuncContainerRuntime> runtime;
    std::shared_ptr<LinuxContainerEngine> engine;

    explicit EngineRig(const fs::path& layout) {
        for (const fs::path& p : {storage.path, stateDir.path})
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        settings.set(ContainerServiceSettings::autoCheckImageUpdatesKey, false);
        runtime = std::make_shared<RuncContainerRuntime>(
            RuncContainerRuntime::Options{.stateDirectory = stateDir.path});
        auto images = std::make_shared<OCILayoutImageStore>(
            OCILayoutImageStore::Options{.root = (storage.path / "imagestore").string(),
                                         .sourceLayouts = {layout.string()},
                                         .http = HTTPSClient::create(io.get_executor()),
                                         .blocking = blocking.get_executor()});
        engine = LinuxContainerEngine::create(
            io.get_executor(),
            {.storageRoot = storage.path / "containers", .environment = std::map<std::string, std::string>{}},
            runtime, images, settings);
    }
    ~EngineRig() {
        awaitOnLoop(io, engine->shutdown());
        blocking.join();
    }
    static ContainerSpec spec(const std::string& name) {
        return ContainerSpec(name, std::string(ProjectSandbox::defaultImage), {}, "/", {}, 900,
                             "/tmp/staging", "/tmp/home", false, 1, 1, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
    }
};

asio::awaitable<int> echoInContainer(std::shared_ptr<LinuxContainerEngine> engine, std::string name) {
    std::vector<std::string> argv{"/bin/echo", "hi"};
    std::map<std::string, std::string> env;
    auto p = co_await engine->exec(name, "/", std::move(env), std::move(argv), 0, 0, std::nullopt);
    co_return co_await bench::drainAndWait(p);
}

asio::awaitable<int> echoOnHost(ProcessHost& host) {
    ProcessSpec spec{.executable = "/bin/echo", .args = {"hi"}, .cwd = "/"};
    auto p = co_await host.launch(std::move(spec));
    co_return co_await bench::drainAndWait(p);
}

// `/bin/echo hi` from the request to its end, output read: in a running container through the
// engine against `ProcessHost` on the host. Goal: at most 3x.
void BM_EngineExecAgainstProcessHost(benchmark::State& state) {
    const fs::path layout = bench::defaultImageLayout();
    if (::geteuid() != 0 || layout.empty()) {
        state.SkipWithError("needs root and the default agent image (tools/dev image)");
        return;
    }
    EngineRig rig(layout);
    const std::string name = "bench-exec-" + std::to_string(::getpid()) + "-canary";
    awaitOnLoop(rig.io, rig.engine->ensureRunning(EngineRig::spec(name)));
    ProcessHost host(rig.io.get_executor(), rig.settings);
    // The first launches learn the login shell's PATH and warm the caches.
    awaitOnLoop(rig.io, echoOnHost(host));
    awaitOnLoop(rig.io, echoInContainer(rig.engine, name));

    double inContainer = 0, onHost = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(awaitOnLoop(rig.io, echoOnHost(host)));
        onHost += bench::millisSince(t0);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(awaitOnLoop(rig.io, echoInContainer(rig.engine, name)));
        inContainer += bench::millisSince(t0);
        ++n;
    }
    state.counters["engine_exec_ms"] = inContainer / double(n);
    state.counters["process_host_ms"] = onHost / double(n);
    state.counters["ratio"] = onHost > 0 ? inContainer / onHost : 0;
}
BENCHMARK(BM_EngineExecAgainstProcessHost)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// `ensureRunning` of a stopped, already seeded container through the engine against `runc run -d`
// of the bundle the runtime wrote for it, on the same mounted root. Goal: at most 2x.
void BM_EngineStartStoppedContainerAgainstRuncRun(benchmark::State& state) {
    const fs::path layout = bench::defaultImageLayout();
    if (::geteuid() != 0 || layout.empty()) {
        state.SkipWithError("needs root and the default agent image (tools/dev image)");
        return;
    }
    EngineRig rig(layout);
    const std::string name = "bench-start-" + std::to_string(::getpid()) + "-canary";
    const ContainerSpec spec = EngineRig::spec(name);
    // The first start unpacks the image and seeds the instance; not part of the measurement.
    awaitOnLoop(rig.io, rig.engine->ensureRunning(spec));
    const fs::path folder = rig.stateDir.path / "containers" / name;
    const fs::path bundle = rig.storage.path / "bundle";
    fs::create_directories(bundle / "rootfs");
    fs::copy_file(folder / "bundle/config.json", bundle / "config.json",
                  fs::copy_options::overwrite_existing);
    const std::string mountOptions = [&] {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + (folder / "rootfs").string() + " ") != std::string::npos) return line;
        return std::string();
    }();
    awaitOnLoop(rig.io, rig.engine->stop(name));

    double engineMillis = 0, runcMillis = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            awaitOnLoop(rig.io, rig.engine->ensureRunning(spec));
            engineMillis += bench::millisSince(t0);
            awaitOnLoop(rig.io, rig.engine->stop(name));
        }
    }
    // The same bundle on the same layers, mounted where the bundle says, its bound files made.
    const std::string upper = (rig.storage.path / "containers/instances" / name / "upper").string();
    const std::string work = (rig.storage.path / "containers/instances" / name / "work").string();
    std::string lower;
    if (auto at = mountOptions.find("lowerdir="); at != std::string::npos)
        lower = mountOptions.substr(at + 9, mountOptions.find(',', at) - at - 9);
    const fs::path mounted = folder / "rootfs";
    fs::create_directories(mounted);
    makeBoundFiles(folder);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (lower.empty() || ::mount("overlay", mounted.c_str(), "overlay", 0, options.c_str()) != 0) {
        state.SkipWithError("cannot mount the container's layers");
        return;
    }
    const double n = static_cast<double>(state.iterations()) * rounds;
    if (!timeBareRuncRuns(rig.stateDir.path / "bare-runc", bundle, int(n), runcMillis))
        state.SkipWithError("runc run failed");
    ::umount2(mounted.c_str(), MNT_DETACH);
    state.counters["engine_start_ms"] = engineMillis / n;
    state.counters["runc_run_ms"] = runcMillis / n;
    state.counters["ratio"] = runcMillis > 0 ? engineMillis / runcMillis : 0;
}
BENCHMARK(BM_EngineStartStoppedContainerAgainstRuncRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
