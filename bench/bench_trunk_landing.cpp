// Landing 100 single-path changes on a trunk one by one, each through `SkerrowTrunk::land` (the
// gate, staging, the commit with its trailers, the new HEAD and the chat's observed blob),
// against a shell script doing `git add` and `git commit -- <path>` for each of the same
// changes in a checkout of its own (goal at most 2.5). Both timings come from one run and are
// printed with their ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int changes = 100;

std::string fileName(int i) {
    return "src/change-" + std::to_string(i) + ".txt";
}

void writeChanges(const fs::path& checkout) {
    fs::create_directories(checkout / "src");
    for (int i = 0; i < changes; ++i)
        std::ofstream(checkout / fileName(i)) << "change " << i << "\n";
}

// A repository with one commit and a checkout of it at `checkout` on a branch of its own.
void makeCheckout(const GitRunner& git, const fs::path& repo, const fs::path& checkout) {
    fs::create_directories(repo);
    git.checked({"init", "-q", "-b", "main"}, repo.string());
    git.checked({"config", "user.name", "Bench"}, repo.string());
    git.checked({"config", "user.email", "bench@example.invalid"}, repo.string());
    git.checked({"commit", "-q", "--allow-empty", "-m", "first"}, repo.string());
    git.checked({"worktree", "add", "-q", "-b", "morvane/trunk", checkout.string()}, repo.string());
}

void BM_LandHundredSinglePathChanges(benchmark::State& state) {
    BenchFolder folder("morvane-bench-landing");
    // The user's git configuration stays out of both sides.
    const fs::path config = folder.dir / "gitconfig";
    std::ofstream(config).flush();
    const ScopedEnvironment gitConfig{{"GIT_CONFIG_GLOBAL", config.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};

    GitRunner git;
    asio::io_context io;
    asio::thread_pool blocking{2};
    auto trunk = std::make_shared<SkerrowTrunk>(GitRunner("git"), io.get_executor(), blocking.get_executor());

    double landing = 0, script = 0;
    int runs = 0;
    for (auto _ : state) {
        const fs::path round = folder.dir / std::to_string(runs);
        const fs::path landRepo = round / "land";
        const fs::path scriptRepo = round / "script";
        const fs::path trunkPath = landRepo / ".morvane" / "trunk";
        makeCheckout(git, landRepo, trunkPath);
        makeCheckout(git, scriptRepo, scriptRepo / ".morvane" / "trunk");
        writeChanges(trunkPath);
        writeChanges(scriptRepo / ".morvane" / "trunk");

        std::string body = "set -e\ncd '" + (scriptRepo / ".morvane" / "trunk").string() + "'\n";
        for (int i = 0; i < changes; ++i)
            body += "git add -- '" + fileName(i) + "'\ngit commit -q -m 'edit " + std::to_string(i) +
                    "' --trailer 'Morvane-Session: bench' -- '" + fileName(i) + "'\n";
        const fs::path scriptFile = round / "land.sh";
        std::ofstream(scriptFile) << body;

        const auto scriptStart = std::chrono::steady_clock::now();
        const GitCommandResult ran = GitRunner("/bin/sh").run({scriptFile.string()}, round.string());
        script += secondsOf(std::chrono::steady_clock::now() - scriptStart);
        if (!ran.ok()) {
            state.SkipWithError(("the script failed: " + ran.stderr).c_str());
            return;
        }

        const auto landStart = std::chrono::steady_clock::now();
        for (int i = 0; i < changes; ++i) {
            const SkrLandResult result =
                runOnLoop(io, trunk->land(trunkPath, SessionID("bench"), {fileName(i)},
                                          "edit " + std::to_string(i), std::nullopt));
            if (result.kind != SkrLandResult::Kind::landed) {
                state.SkipWithError(("a landing failed: " + result.text).c_str());
                return;
            }
        }
        landing += secondsOf(std::chrono::steady_clock::now() - landStart);
        ++runs;
    }
    blocking.join();
    state.counters["landing_ms"] = landing / runs * 1000;
    state.counters["script_ms"] = script / runs * 1000;
    state.counters["landing_over_script"] = landing / script;
}
BENCHMARK(BM_LandHundredSinglePathChanges)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
