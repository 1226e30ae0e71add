// A chat's guest cloned from the Linux base (kernel, RAM disk and a qcow2 disk with 256 MiB
// written), against doing the same by hand: `qemu-img create -b` for the disk and
// `cp --reflink=auto` for the other files. Goal: the clone at most 1.5x the hand-made one.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "CodingBenchSupport.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Fills the file from a fixed seed, so every run gets the same bytes. Random data also has no long
// runs of zeros, which qemu-img would leave out of the converted disk.
void baseCloneBenchWriteRandom(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 random(7);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 13);
    // Writes whole blocks of 8,192 words, or 65,536 bytes, so a size that is no multiple is
    // rounded up. 8 MiB is exactly 128 blocks.
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

void BM_BaseCloneVersusReflinkAndOverlay(benchmark::State& state) {
    std::string folder = (fs::temp_directory_path() / "morvane-bench-clone-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string; the folder's real
    // name is known only after the call.
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path root(folder);
    const MacVMBundle base{root / "linux-base"};
    fs::create_directories(base.root);
    baseCloneBenchWriteRandom(base.root / "vmlinux", 8 << 20);
    baseCloneBenchWriteRandom(base.root / "initrd.img", 32 << 20);
    baseCloneBenchWriteRandom(root / "disk.raw", 256 << 20);
    // The quotes keep a path with spaces as one shell argument.
    const std::string convert = "qemu-img convert -q -f raw -O qcow2 '" + (root / "disk.raw").string() +
                                "' '" + (base.root / "Disk.img").string() + "'";
    if (std::system(convert.c_str()) != 0) {
        state.SkipWithError("qemu-img could not make the base disk");
        fs::remove_all(root);
        return;
    }
    fs::remove(root / "disk.raw");

    const fs::path byHand = root / "by-hand";
    // Removes the last result first, since mkdir fails on an existing folder and the && chain
    // would stop there. The new disk is an overlay that refers to the base, so none of the 256 MiB
    // is copied; -F names the format of the base.
    const std::string handMade =
        "rm -rf '" + byHand.string() + "' && mkdir '" + byHand.string() + "' && cp --reflink=auto '" +
        (base.root / "vmlinux").string() + "' '" + (base.root / "initrd.img").string() + "' '" +
        byHand.string() + "/' && qemu-img create -q -f qcow2 -b '" + (base.root / "Disk.img").string() +
        "' -F qcow2 '" + (byHand / "Disk.img").string() + "'";
    const MacVMBundle instance{root / "instances" / "guest"};
    double clones = 0, byHands = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto handStart = std::chrono::steady_clock::now();
        // The time includes starting the shell and each of the tools it runs.
        benchmark::DoNotOptimize(std::system(handMade.c_str()));
        byHands += bench::secondsSince(handStart);

        const auto cloneStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(MacVMFolderBaseImages::cloneBlocking(base, instance, GuestOS::linux));
        clones += bench::secondsSince(cloneStart);
        ++n;
    }
    // Mean per iteration in milliseconds: 1.5 seconds over 30 iterations give 50.
    state.counters["clone_ms"] = clones / n * 1e3;
    state.counters["by_hand_ms"] = byHands / n * 1e3;
    // Both sums cover the same iterations, so their ratio equals the ratio of the means.
    state.counters["clone_over_by_hand"] = clones / byHands;
    fs::remove_all(root);
}
// Real time, because the work of child processes does not show in this process's own CPU time.
BENCHMARK(BM_BaseCloneVersusReflinkAndOverlay)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
