// The selector's probe with the Linux guest machine's own kernel on this machine: its verdict is
// the accelerator under which that kernel does get through its start-up here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "LinuxGuestImageSupport.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace fs = std::filesystem;
using morvane::QemuAccel;

// Boots `kernel` bare under `accel` as the probe does, its console to `console`; the emulator ends
// at the kernel's panic, or is ended by `timeout` after `seconds`.
void bootBare(const fs::path& kernel, QemuAccel accel, const fs::path& console, int seconds) {
    std::vector<std::string> argv{"/usr/bin/timeout", std::to_string(seconds)};
    for (std::string& arg :
         morvane::qemuBareKernelCommandLine("/usr/bin/qemu-system-x86_64", kernel, accel, console.string()))
        argv.push_back(std::move(arg));
    morvane::testing::linuxGuestRunProgram(argv);
}

bool reachedRootMount(const fs::path& console) {
    return morvane::testing::linuxGuestReadFile(console).find("Unable to mount root fs") != std::string::npos;
}

TEST(LinuxGuestKVMProbe, TheVerdictIsTheAcceleratorTheGuestKernelBootsUnderHere) {
    std::string looked;
    const auto image =
        morvane::testing::linuxGuestImageFolder(morvane::testing::builtVMAgentExecutable(), looked);
    ASSERT_TRUE(image)
        << "The Linux guest machine is not built (looked for " << looked
        << "). Build it with `tools/dev image` (`tools/dev test` does so before the tests run).";
    const fs::path kernel = *image / "vmlinuz";
    morvane::testing::TempDir dir("kvm-probe-real");
    morvane::testing::ThreadLoop loop(std::chrono::seconds(120));
    morvane::QemuAccelChoice::Options options;
    options.runtimeDirectory = dir.path / "probe";
    const auto started = std::chrono::steady_clock::now();
    const QemuAccel verdict =
        loop.run(morvane::QemuAccelChoice::make(loop.executor(), std::move(options))->choose(kernel));
    std::printf("automatic chose %s in %.1f s (/dev/kvm %s)\n",
                std::string(morvane::qemuAccelName(verdict)).c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                morvane::kvmUsable() ? "usable" : "not usable");

    bootBare(kernel, verdict, dir.path / "chosen.log", 300);
    EXPECT_TRUE(reachedRootMount(dir.path / "chosen.log"))
        << "the kernel did not boot under the chosen accelerator:\n"
        << morvane::testing::linuxGuestReadFile(dir.path / "chosen.log");
    // The translator where /dev/kvm opens must be because KVM does not get the kernel there (a
    // real KVM does in well under a second), not a probe that never takes it.
    if (verdict == QemuAccel::tcg && morvane::kvmUsable()) {
        bootBare(kernel, QemuAccel::kvm, dir.path / "kvm.log", 30);
        EXPECT_FALSE(reachedRootMount(dir.path / "kvm.log"))
            << "KVM boots the kernel here, but the probe chose TCG";
    }
}

} // namespace
