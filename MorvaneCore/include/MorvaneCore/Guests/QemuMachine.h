#pragma once

// A guest machine run by the emulator (qemu-system-x86_64), driven over its machine protocol on
// a Unix socket in a private runtime folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/MacVMInstance.h"
#include "MorvaneCore/Guests/MacVMSpec.h"
#include "MorvaneCore/Guests/QemuDisplay.h"

namespace morvane {

class MacVMGuestChannel;

enum class QemuAccel {
    kvm, // hardware virtualisation
    tcg, // the emulator's own translator: slow, but needs nothing of the host
};

std::string_view qemuAccelName(QemuAccel accel);

// Whether hardware virtualisation can be used here: /dev/kvm opens for reading and writing and
// answers the API version the emulator speaks.
bool kvmUsable();

struct QemuMachineConfig {
    // A guest port reached from the host's loopback address; host port 0 takes a free one when
    // the machine is made.
    struct PortForward {
        std::uint16_t hostPort = 0;
        std::uint16_t guestPort = 0;
        friend bool operator==(const PortForward&, const PortForward&) = default;
    };
    // A host folder the guest mounts over 9p by its tag. The emulator reaches it with the
    // host user's own rights and maps nothing (security_model=none).
    struct Share {
        std::filesystem::path host;
        std::string tag;
        bool readOnly = false;
        friend bool operator==(const Share&, const Share&) = default;
    };

    std::filesystem::path executable = "/usr/bin/qemu-system-x86_64";
    // Private (0700) folder of the run: the machine socket "qmp.sock", the display socket
    // "vnc.sock" and the emulator's output "qemu.log"; with forwards, also the guest agent's key
    // "agent-key" while the emulator starts and this user's ids "host-user", and the record
    // "emulator" of its process while it runs; with a network that
    // lets the guest out, slirp4netns's socket "network.sock" and output "network.log". Made when
    // missing.
    std::filesystem::path runtimeDirectory;
    std::string machineType = "q35";
    int cpus = 1;
    std::int64_t memoryMiB = 1024;
    std::optional<std::filesystem::path> diskImage;
    std::string diskFormat = "qcow2";
    // Further disks after `diskImage`, in order (the guest's /dev/vdb, …).
    struct Drive {
        std::filesystem::path file;
        std::string format = "raw";
        bool readOnly = false;
        friend bool operator==(const Drive&, const Drive&) = default;
    };
    std::vector<Drive> extraDrives;
    std::optional<std::filesystem::path> kernel;
    std::optional<std::filesystem::path> initrd;
    std::optional<std::string> kernelAppend;
    // User-mode network (with the forwards) for the guest channel. With forwards, the guest gets
    // its agent's key as the firmware file "opt/morvane/agent-key", read from "agent-key" of the
    // runtime folder, and this process's user and group ids as "opt/morvane/host-user"
    // ("<uid>:<gid>"), read from "host-user", for the guest's user to take.
    bool userNetwork = false;
    // Isolated, the network reaches nothing beyond the host's forwards: the guest gets no way
    // out and no name server. Otherwise the guest's own connections go out through the host, but
    // never to the host's loopback: the emulator runs in a user and network namespace of its own
    // (made by `unshareExecutable`), whose only way out is `slirpExecutable` refusing the host's
    // loopback, so the gateway 10.0.2.2 is that namespace's own loopback. The forwards then
    // reach the emulator through loopback ports that slirp4netns listens on, and the guest gets
    // `qemuGuestNameServer` as the firmware file "opt/morvane/nameserver".
    bool isolatedNetwork = true;
    std::filesystem::path unshareExecutable = "/usr/bin/unshare";
    std::filesystem::path slirpExecutable = "/usr/bin/slirp4netns";
    std::vector<PortForward> forwards;
    // The network card's address; none leaves it to the emulator, which gives every guest the
    // same one. The command line refuses one that `qemuUnicastMAC` does not accept.
    std::optional<std::string> macAddress;
    // The emulator refuses to save the state of a guest that has a share mounted.
    std::vector<Share> shares;
    // Display adapter, pointer device and display server for the display surface.
    bool displaySurface = true;
    // The one screen the adapter offers the guest as its preferred mode (the size the guest's
    // display server is set up for), with video memory for two frames of it.
    int displayWidth = 1920;
    int displayHeight = 1200;
    // The guest's serial console written to "console.log" in the runtime folder.
    bool serialConsole = false;
    // None: hardware virtualisation when usable, else the translator.
    std::optional<QemuAccel> accel;
    // Bounds of the waits on the emulator.
    std::chrono::seconds startTimeout{60};
    std::chrono::seconds stopTimeout{30};
    std::chrono::seconds saveTimeout{600};
};

// The name server of a guest let out: slirp4netns's, which asks the host's resolver from the
// host's namespace. The emulator's own (10.0.2.3) would ask the one the host's /etc/resolv.conf
// names from inside the emulator's namespace, where a resolver on the host's loopback (such as
// 127.0.0.53) is not there.
inline constexpr std::string_view qemuGuestNameServer = "192.0.2.3";

// The 9p shares of a guest's mounts: each is tagged "morvane-" and its name, which the guest
// mounts at /mnt/morvane/<name>. A mount whose name would not be one folder there, or whose host
// folder is missing (the emulator would refuse to start), is left out and logged.
std::vector<QemuMachineConfig::Share> qemuSharesOf(const std::vector<MacVMSpec::Mount>& mounts);

// `text` as one station's MAC address, six octets of one or two hexadecimal digits joined by
// ":", in lower-case two-digit form; none for anything else, a group (multicast) address or
// all zeros included.
std::optional<std::string> qemuUnicastMAC(std::string_view text);

// Ends (SIGKILL) the emulators that the run folders directly under `runtimeRoot` record in their
// file "emulator" (its process id and start time) and that still run, left by an earlier life of
// the application. A process is taken for the recorded emulator only when it started when the
// record says and its command line names that folder's machine socket, so a reused process id is
// never killed; this process's own children are left alone. How many it ended.
int endRecordedQemuMachines(const std::filesystem::path& runtimeRoot);

// Whether the emulator of `config` runs in a network namespace of its own: a network that lets
// the guest out.
bool qemuNetworkOfItsOwn(const QemuMachineConfig& config);

// The emulator's argument vector (program first: `unshareExecutable` in front of the emulator
// when the network lets the guest out) for `config` under `accel`; each value is one element and
// nothing goes through a shell. `incomingFd` starts the machine receiving a saved
// state from that inherited descriptor. Throws std::invalid_argument for a network card address
// that is not one station's.
std::vector<std::string> qemuCommandLine(const QemuMachineConfig& config, QemuAccel accel,
                                         std::optional<int> incomingFd = std::nullopt);

class QemuMachine final : public MacVMInstance {
public:
    QemuMachine(const boost::asio::any_io_executor& executor, QemuMachineConfig config, std::string label);
    ~QemuMachine() override;

    // The accelerator this machine runs (or will run) under, for the settings to show.
    QemuAccel accelerator() const { return accel_; }
    // The emulator's argument vector a cold boot of this machine runs (`qemuCommandLine` of its
    // configuration, the forwards' host ports chosen).
    std::vector<std::string> bootCommandLine() const;
    // The guest's ports through the forwards, their host ports chosen; usable once it runs.
    std::shared_ptr<MacVMGuestChannel> guestChannel() const { return channel_; }

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<bool> pause() override;
    boost::asio::awaitable<bool> resume() override;
    // Not with shares: the guest mounts every share at boot, and the emulator refuses to save a
    // guest with a 9p share mounted. A save it refuses for another reason says why it was blocked.
    bool canSaveState() const override;
    boost::asio::awaitable<void> save(std::filesystem::path file) override;
    boost::asio::awaitable<void> restore(std::filesystem::path file) override;
    std::optional<pid_t> processID() const override;

    // The guest's display for the surface host: the VNC socket, and the machine protocol's
    // screen dump (none while the machine is not reachable). Holds the machine weakly.
    QemuDisplayEndpoint displayEndpoint() const;

    // The emulator's run state ("running", "paused", "prelaunch", "postmigrate", …); empty when
    // the machine is not reachable.
    boost::asio::awaitable<std::string> runState();

    struct Core;

private:
    QemuAccel accel_;
    std::shared_ptr<MacVMGuestChannel> channel_;
    std::shared_ptr<Core> core_;
};

} // namespace morvane
