#pragma once

// Which accelerator the emulator's Linux guests take on this machine. The user may force one;
// otherwise hardware virtualisation is taken only where it has been seen to run a guest kernel:
// on a host that is itself a virtual machine, /dev/kvm can open and answer while a guest under it
// crawls so slowly that it never boots. Seeing it run costs a short boot of a bare kernel, so its
// verdict is remembered with the identity of the machine it was seen on (kernel, processor,
// emulator) and made again only when that changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

enum class QemuAccel;

// What the user asked for; coded as "auto", "kvm" and "tcg".
enum class QemuAccelPreference {
    automatic,
    kvm,
    tcg,
};

std::string_view rawValue(QemuAccelPreference preference);
// None for anything but the three raw values.
std::optional<QemuAccelPreference> qemuAccelPreferenceFromRaw(std::string_view raw);

// What a probe's verdict holds for. A field that could not be read is empty.
struct QemuHostIdentity {
    std::string kernelRelease;   // the host's `uname -r`
    std::string cpuModel;        // the first "model name" of /proc/cpuinfo
    std::string emulatorVersion; // the first line of `<emulator> --version`
    friend bool operator==(const QemuHostIdentity&, const QemuHostIdentity&) = default;
};

// A probe's verdict and the machine it was made on.
struct QemuKVMProbeRecord {
    bool kvmRuns = false;
    QemuHostIdentity identity;
    friend bool operator==(const QemuKVMProbeRecord&, const QemuKVMProbeRecord&) = default;
};

// This machine's identity for `emulator`. Runs the emulator, its output kept in "version.log" of
// `folder` (made when missing), within `bound`; an emulator that cannot be run, or does not answer
// in time, leaves the version empty.
boost::asio::awaitable<QemuHostIdentity> currentQemuHostIdentity(std::filesystem::path emulator,
                                                                 std::filesystem::path folder,
                                                                 std::chrono::milliseconds bound);

// The sentence of a guest start where hardware virtualisation is forced but /dev/kvm cannot be used.
inline constexpr std::string_view qemuForcedKVMUnusableSentence =
    "Linux guests are set to run under hardware virtualisation (KVM), but /dev/kvm cannot be used on this "
    "computer. Choose Automatic or Emulator (TCG) in Settings > Virtual Machines.";

// The emulator's arguments (program first) for `kernel` booted alone under `accel`: no initial RAM
// disk, no disk, no reboot, so that the kernel panics at its root mount and the emulator then
// ends; its console goes to `console` (a file, or /dev/fd/<n> for an inherited descriptor).
std::vector<std::string> qemuBareKernelCommandLine(const std::filesystem::path& emulator,
                                                   const std::filesystem::path& kernel, QemuAccel accel,
                                                   const std::string& console);

// Boots `kernel` alone under hardware virtualisation (no initial RAM disk, no disk, no reboot,
// its console on a pipe) and reports whether the kernel reaches its root mount, the first point a
// bare kernel cannot pass, within `bound`. The emulator is killed and reaped whatever happens; its
// own output goes to "probe.log" in `folder` (made when missing). Throws std::runtime_error only
// when the emulator cannot be started.
boost::asio::awaitable<bool> probeKVMBoot(std::filesystem::path emulator, std::filesystem::path kernel,
                                          std::filesystem::path folder, std::chrono::milliseconds bound);

class QemuAccelChoice final : public std::enable_shared_from_this<QemuAccelChoice> {
public:
    struct Options {
        std::filesystem::path emulator = "/usr/bin/qemu-system-x86_64";
        // Where the probe keeps its output while it runs (private to this user).
        std::filesystem::path runtimeDirectory;
        // Read at each choice; none: automatic.
        std::function<QemuAccelPreference()> preference;
        // The remembered verdict, and the way to remember a new one; none: nothing is kept
        // beyond this object, which then keeps the last verdict itself.
        std::function<std::optional<QemuKVMProbeRecord>()> remembered;
        std::function<void(const QemuKVMProbeRecord&)> remember;
        // None: `kvmUsable`.
        std::function<bool()> kvmUsable;
        // A real hardware guest reaches the root mount in well under a second.
        std::chrono::milliseconds probeBound{15000};
        std::chrono::milliseconds versionBound{10000};
    };

    static std::shared_ptr<QemuAccelChoice> make(const boost::asio::any_io_executor& executor,
                                                 Options options);

    // The accelerator for a Linux guest about to boot. A forced value is returned as it is, except
    // hardware virtualisation where /dev/kvm cannot be used: that throws std::runtime_error with
    // the sentence for the user. Automatic probes with `kernel` when no verdict is remembered for
    // this machine's identity; callers that ask while a probe runs share its verdict. Without a
    // kernel to probe with, the translator is taken and nothing is remembered.
    boost::asio::awaitable<QemuAccel> choose(std::filesystem::path kernel);

    struct Bodies;

private:
    QemuAccelChoice(const boost::asio::any_io_executor& executor, Options options);

    struct State;
    boost::asio::any_io_executor strand_;
    Options options_;
    std::shared_ptr<State> state_;
};

} // namespace morvane
