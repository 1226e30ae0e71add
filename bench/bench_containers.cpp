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
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Containers/RuncContainerRuntime.h"

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 20;

struct Scratch {
    fs::path path;
    explicit Scratch(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

template <class T> T await(asio::io_context& io, asio::awaitable<T> work) {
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

double millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StartStoppedContainerAgainstRuncRun(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    Scratch image("morvane-bench-img");
    Scratch stateDir("mvb");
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
        await(io, runtime.start(config)); // warm: the first start pays for cold caches
        const fs::path bundle = image.path / "bundle";
        fs::create_directories(bundle / "rootfs");
        fs::copy_file(stateDir.path / "containers" / name / "bundle/config.json", bundle / "config.json",
                      fs::copy_options::overwrite_existing);
        await(io, runtime.stop(name));

        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            await(io, runtime.start(config));
            runtimeMillis += millisSince(t0);
            await(io, runtime.stop(name));
        }

        // The same bundle, its root mounted where the bundle says, the files it binds in place.
        const fs::path folder = stateDir.path / "containers" / name;
        const fs::path mounted = folder / "rootfs";
        fs::create_directories(mounted);
        fs::create_directories(folder / "relay");
        std::ofstream(folder / "resolv.conf") << "nameserver 10.0.2.3\n";
        const std::string options =
            "lowerdir=" + config.imageTree + ",upperdir=" + config.upperDir + ",workdir=" + config.workDir;
        if (::mount("overlay", mounted.c_str(), "overlay", 0, options.c_str()) != 0) {
            state.SkipWithError("cannot mount the overlay");
            return;
        }
        const fs::path root = stateDir.path / "bare-runc";
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const int status = runc(root, {"run", "--detach", "--bundle", bundle.string(), "bare"});
            runcMillis += millisSince(t0);
            runc(root, {"delete", "--force", "bare"});
            if (status != 0) {
                state.SkipWithError("runc run failed");
                break;
            }
        }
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

} // namespace
