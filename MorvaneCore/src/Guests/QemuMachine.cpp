#include "MorvaneCore/Guests/QemuMachine.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMRuntimeChild.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Platform/ChildExitWait.h"
#include "MorvaneCore/Platform/FifoGate.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "QMPClient.h"

namespace morvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using QemuClock = std::chrono::steady_clock;

// Option values of the emulator are split at commas; a comma inside a value is written twice.
std::string qemuOptionValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    return escaped;
}

// The last lines the emulator wrote, for the error of a machine that did not come up.
std::string qemuLogTail(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    std::deque<std::string> lines;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > 5) lines.pop_front();
    }
    std::string tail;
    for (const auto& kept : lines)
        tail += (tail.empty() ? "" : " / ") + kept;
    return tail;
}

void prepareRuntimeDirectory(const std::filesystem::path& folder) {
    if (folder.empty()) throw std::runtime_error("the machine has no runtime folder");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::runtime_error("cannot make the runtime folder " + folder.string() + ": " +
                                 error.message());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error("the runtime folder " + folder.string() + " is not a folder of this user");
    if (::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the runtime folder " + folder.string() + " private");
    if ((folder / "qmp.sock").string().size() >= sizeof(sockaddr_un{}.sun_path))
        throw std::runtime_error("the runtime folder's path is too long for a socket: " + folder.string());
}

constexpr std::string_view qemuAgentKeyName = "opt/morvane/agent-key";
// The guest's user takes these ids, so that the shares' files are its own in the guest.
constexpr std::string_view qemuHostUserName = "opt/morvane/host-user";

std::string qemuHostUser() {
    return std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
}

// A new key for the guest agent of one boot: 32 random bytes in hexadecimal.
std::string qemuNewAgentKey() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            throw std::runtime_error(std::string("no random bytes for the guest's key: ") +
                                     std::strerror(errno));
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 0xf];
    }
    return key;
}

// A file the emulator reads as it starts (the key, the host user): this user's alone, made anew.
void writeQemuRunFile(const std::filesystem::path& file, const std::string& text) {
    ::unlink(file.c_str());
    const UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out || ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write the guest's " + file.filename().string() + " " +
                                 file.string() + ": " + std::strerror(errno));
}

// A loopback port free at this moment, found by binding port 0; the port stays taken while the
// socket is held, so that two forwards never get one port. The emulator binds it a little later;
// a port taken in between makes the start fail with the emulator's own message.
UniqueFd reserveLoopbackPort(std::uint16_t& port) {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!probe || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("no free loopback port for the guest: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return probe;
}

} // namespace

std::string_view qemuAccelName(QemuAccel accel) {
    return accel == QemuAccel::kvm ? "kvm" : "tcg";
}

bool kvmUsable() {
    const UniqueFd device(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
    if (!device) return false;
    return ::ioctl(device.get(), KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
}

std::vector<QemuMachineConfig::Share> qemuSharesOf(const std::vector<MacVMSpec::Mount>& mounts) {
    std::vector<QemuMachineConfig::Share> shares;
    for (const MacVMSpec::Mount& mount : mounts) {
        // The guest makes a folder of the name as root: nothing that could climb out of the
        // share root, and short enough for a 9p tag.
        const bool plainName =
            !mount.name.empty() && mount.name.size() <= 64 && mount.name != "." && mount.name != ".." &&
            std::all_of(mount.name.begin(), mount.name.end(),
                        [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
        std::error_code error;
        if (!plainName || mount.host.empty() || !std::filesystem::is_directory(mount.host, error)) {
            logNotice(LogCategory::platform, "qemu: not sharing '" + mount.host + "' as '" + mount.name +
                                                 "': no such folder, or not a plain share name");
            continue;
        }
        shares.push_back({mount.host, "morvane-" + mount.name, mount.readOnly});
    }
    return shares;
}

std::optional<std::string> qemuUnicastMAC(std::string_view text) {
    std::string normalized;
    unsigned first = 0;
    bool anySet = false;
    std::size_t start = 0;
    for (int octet = 0; octet < 6; ++octet) {
        const std::size_t end = octet < 5 ? text.find(':', start) : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > 2 ||
            !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return std::nullopt;
        const unsigned value = static_cast<unsigned>(std::stoul(std::string(part), nullptr, 16));
        if (octet == 0) first = value;
        anySet = anySet || value != 0;
        static constexpr char digits[] = "0123456789abcdef";
        if (octet > 0) normalized += ':';
        normalized += digits[value >> 4];
        normalized += digits[value & 0xf];
        start = end + 1;
    }
    // A group address would put the card on a multicast group rather than give it one of its own.
    if ((first & 0x01) != 0 || !anySet) return std::nullopt;
    return normalized;
}

std::vector<std::string> qemuCommandLine(const QemuMachineConfig& config, QemuAccel accel,
                                         std::optional<int> incomingFd) {
    const std::filesystem::path& folder = config.runtimeDirectory;
    const bool networked = config.userNetwork || !config.forwards.empty();
    std::optional<std::string> mac;
    if (networked && config.macAddress) {
        mac = qemuUnicastMAC(*config.macAddress);
        if (!mac)
            throw std::invalid_argument("the guest's network card address is not one station's MAC address "
                                        "(six octets such as 02:00:00:00:00:01)");
    }
    std::vector<std::string> argv{config.executable.string(),
                                  "-machine",
                                  qemuOptionValue(config.machineType),
                                  "-accel",
                                  std::string(qemuAccelName(accel)),
                                  "-nodefaults",
                                  "-no-user-config",
                                  "-display",
                                  "none",
                                  "-smp",
                                  std::to_string(std::max(config.cpus, 1)),
                                  "-m",
                                  std::to_string(std::max<std::int64_t>(config.memoryMiB, 16)) + "M",
                                  "-chardev",
                                  "socket,id=qmp,path=" + qemuOptionValue((folder / "qmp.sock").string()) +
                                      ",server=on,wait=off",
                                  "-mon",
                                  "chardev=qmp,mode=control",
                                  "-S"};
    auto add = [&](std::initializer_list<std::string> values) { argv.insert(argv.end(), values); };
    if (config.diskImage)
        add({"-drive", "file=" + qemuOptionValue(config.diskImage->string()) +
                           ",format=" + qemuOptionValue(config.diskFormat) + ",if=virtio"});
    for (const QemuMachineConfig::Drive& drive : config.extraDrives)
        add({"-drive", "file=" + qemuOptionValue(drive.file.string()) +
                           ",format=" + qemuOptionValue(drive.format) + ",if=virtio" +
                           (drive.readOnly ? ",readonly=on" : "")});
    if (config.kernel) add({"-kernel", config.kernel->string()});
    if (config.initrd) add({"-initrd", config.initrd->string()});
    if (config.kernelAppend) add({"-append", *config.kernelAppend});
    if (networked) {
        // The forwards go to the guest's fixed user-network address, where the agent listens.
        std::string netdev = config.isolatedNetwork ? "user,id=net0,restrict=on" : "user,id=net0";
        for (const auto& forward : config.forwards)
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(forward.hostPort) +
                      "-10.0.2.15:" + std::to_string(forward.guestPort);
        add({"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0" + (mac ? ",mac=" + *mac : "")});
    }
    if (!config.forwards.empty())
        // The key is read from a file in the private folder: on the command line every local
        // user could read it.
        add({"-fw_cfg",
             "name=" + std::string(qemuAgentKeyName) +
                 ",file=" + qemuOptionValue((folder / "agent-key").string()),
             "-fw_cfg",
             "name=" + std::string(qemuHostUserName) +
                 ",file=" + qemuOptionValue((folder / "host-user").string())});
    for (std::size_t i = 0; i < config.shares.size(); ++i) {
        const QemuMachineConfig::Share& share = config.shares[i];
        const std::string id = "share" + std::to_string(i);
        add({"-fsdev",
             "local,id=" + id + ",path=" + qemuOptionValue(share.host.string()) + ",security_model=none" +
                 (share.readOnly ? ",readonly=on" : ""),
             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + qemuOptionValue(share.tag)});
    }
    if (config.displaySurface)
        // The display surface posts every modifier itself; QEMU's lock-key sync would read a
        // letter's keysym sent with Shift held as Caps Lock being on, and toggle it in the guest.
        add({"-device", "VGA", "-device", "qemu-xhci,id=xhci", "-device", "usb-tablet,bus=xhci.0", "-vnc",
             "unix:" + qemuOptionValue((folder / "vnc.sock").string()) + ",lock-key-sync=off"});
    if (config.serialConsole)
        add({"-chardev", "file,id=console,path=" + qemuOptionValue((folder / "console.log").string()),
             "-serial", "chardev:console"});
    if (incomingFd) add({"-incoming", "fd:" + std::to_string(*incomingFd)});
    return argv;
}

struct QemuMachine::Core {
    using Strand = asio::strand<asio::any_io_executor>;

    Core(Strand queue, QemuMachineConfig machineConfig, QemuAccel chosen, std::shared_ptr<StopRelay> stops)
        : strand(std::move(queue)), config(std::move(machineConfig)), accel(chosen), relay(std::move(stops)) {
    }

    Strand strand;
    QemuMachineConfig config;
    QemuAccel accel;
    // What the guest's agent asks of each connection; empty for a machine without forwards.
    std::string agentKey;
    std::shared_ptr<StopRelay> relay;
    std::shared_ptr<QMPClient> qmp;
    std::unique_ptr<asio::posix::stream_descriptor> exitWatch;
    std::atomic<pid_t> pid{-1};
    bool launched = false;
    bool exited = false;
    // One lifecycle operation at a time: each reads the machine's state and acts on it.
    FifoGate operations;

    std::filesystem::path logFile() const { return config.runtimeDirectory / "qemu.log"; }

    static asio::awaitable<void> watchExit(std::shared_ptr<Core> core) {
        auto waiting = awaitChildExit(*core->exitWatch);
        co_await std::move(waiting);
        const pid_t child = core->pid.exchange(-1);
        if (child > 0) reapMacVMRuntimeChild(child);
        core->exited = true;
        core->exitWatch.reset();
        if (core->qmp) core->qmp->close();
        core->relay->fire();
    }

    // Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
    template <class Done>
    static asio::awaitable<bool> waitFor(Strand strand, std::chrono::seconds limit, Done done) {
        const auto deadline = QemuClock::now() + limit;
        while (!done()) {
            if (QemuClock::now() >= deadline) co_return false;
            asio::steady_timer nap(strand, std::chrono::milliseconds(50));
            auto napping = nap.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(napping);
        }
        co_return true;
    }

    static asio::awaitable<void> kill(std::shared_ptr<Core> core) {
        if (core->exited) co_return;
        if (const pid_t child = core->pid.load(); child > 0) ::kill(child, SIGKILL);
        auto waiting = waitFor(core->strand, core->config.stopTimeout, [core] { return core->exited; });
        co_await std::move(waiting);
    }

    static asio::awaitable<void> launch(std::shared_ptr<Core> core, int incomingFd) {
        prepareRuntimeDirectory(core->config.runtimeDirectory);
        std::error_code ignored;
        std::filesystem::remove(core->config.runtimeDirectory / "qmp.sock", ignored);
        const std::filesystem::path keyFile = core->config.runtimeDirectory / "agent-key";
        if (!core->config.forwards.empty()) {
            writeQemuRunFile(keyFile, core->agentKey);
            writeQemuRunFile(core->config.runtimeDirectory / "host-user", qemuHostUser());
        }
        MacVMRuntimeSpawn spawn;
        spawn.argv = qemuCommandLine(core->config, core->accel,
                                     incomingFd >= 0 ? std::optional<int>(3) : std::nullopt);
        spawn.logFile = core->logFile();
        spawn.keptFd = incomingFd;
        spawn.keptFdNumber = 3;
        MacVMRuntimeChild child = spawnMacVMRuntimeChild(spawn);
        core->launched = true;
        core->pid = child.pid;
        core->exitWatch =
            std::make_unique<asio::posix::stream_descriptor>(core->strand, child.pidfd.release());
        asio::co_spawn(core->strand, watchExit(core), asio::detached);

        std::weak_ptr<StopRelay> relay = core->relay;
        core->qmp = std::make_shared<QMPClient>(core->strand, [relay](const std::string& event) {
            // The guest powered itself off (or the emulator was told to quit); the process
            // ends next, and the relay fires once either way.
            if (event == "SHUTDOWN")
                if (auto held = relay.lock()) held->fire();
        });
        std::string failure;
        try {
            auto connecting = core->qmp->connect((core->config.runtimeDirectory / "qmp.sock").string(),
                                                 QemuClock::now() + core->config.startTimeout,
                                                 [core] { return !core->exited; });
            co_await std::move(connecting);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // An emulator that answers its machine protocol has read its firmware files.
        std::filesystem::remove(keyFile, ignored);
        if (!failure.empty()) {
            auto killing = kill(core);
            co_await std::move(killing);
            const std::string tail = qemuLogTail(core->logFile());
            throw std::runtime_error(failure + (tail.empty() ? "" : " (" + tail + ")"));
        }
    }

    static asio::awaitable<std::string> status(std::shared_ptr<Core> core) {
        if (!core->qmp || !core->qmp->connected()) co_return std::string();
        try {
            auto querying = core->qmp->execute("query-status");
            const json::value reply = co_await std::move(querying);
            const auto* state = reply.is_object() ? reply.as_object().if_contains("status") : nullptr;
            co_return state && state->is_string() ? std::string(state->as_string()) : std::string();
        } catch (...) {
            logDroppedError(LogCategory::platform, "machine status");
        }
        co_return std::string();
    }

    // The screen as the machine protocol dumps it, through a file in the private runtime folder
    // that is removed again.
    static asio::awaitable<std::optional<GuestFrame>> screendump(std::shared_ptr<Core> core) {
        if (!core->qmp || !core->qmp->connected()) co_return std::nullopt;
        const std::filesystem::path file = core->config.runtimeDirectory / "screendump.ppm";
        std::optional<GuestFrame> frame;
        try {
            auto dumping = core->qmp->execute("screendump", {{"filename", file.string()}});
            co_await std::move(dumping);
            frame = readGuestFramePPM(file);
        } catch (...) {
            logDroppedError(LogCategory::platform, "machine screen dump");
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        co_return frame;
    }

    static asio::awaitable<std::optional<GuestFrame>> screendumpOf(std::weak_ptr<Core> weak) {
        std::shared_ptr<Core> core = weak.lock();
        if (!core) co_return std::nullopt;
        auto pending = runOn(core->strand, screendump(core));
        co_return co_await std::move(pending);
    }

    static asio::awaitable<void> execute(std::shared_ptr<Core> core, std::string command,
                                         json::object arguments = {}, int passFd = -1) {
        if (!core->qmp) throw QMPError("the machine is not running");
        auto executing = core->qmp->execute(std::move(command), std::move(arguments), passFd);
        co_await std::move(executing);
    }

    // The bodies below run on the strand, one at a time (see `operations`).

    static asio::awaitable<void> startBody(std::shared_ptr<Core> core) {
        if (core->launched) throw std::runtime_error("the machine was already started");
        auto launching = launch(core, -1);
        co_await std::move(launching);
        auto continuing = execute(core, "cont");
        co_await std::move(continuing);
    }

    static asio::awaitable<void> stopBody(std::shared_ptr<Core> core) {
        if (!core->launched || core->exited) co_return;
        try {
            auto quitting = execute(core, "quit");
            co_await std::move(quitting);
        } catch (const std::exception& error) {
            // A socket that closes as the emulator quits is the ordinary end.
            logDebug(LogCategory::platform, std::string("machine quit: ") + error.what());
        }
        auto exiting = waitFor(core->strand, core->config.stopTimeout, [core] { return core->exited; });
        if (co_await std::move(exiting)) co_return;
        logError(LogCategory::platform, "machine did not quit in time; killing it");
        auto killing = kill(core);
        co_await std::move(killing);
    }

    static asio::awaitable<bool> pauseBody(std::shared_ptr<Core> core) {
        auto reading = status(core);
        if (co_await std::move(reading) != "running") co_return false;
        try {
            auto stopping = execute(core, "stop");
            co_await std::move(stopping);
            co_return true;
        } catch (...) {
            logDroppedError(LogCategory::platform, "machine pause");
        }
        co_return false;
    }

    static asio::awaitable<bool> resumeBody(std::shared_ptr<Core> core) {
        auto reading = status(core);
        const std::string state = co_await std::move(reading);
        if (state != "paused" && state != "prelaunch") co_return false;
        try {
            auto continuing = execute(core, "cont");
            co_await std::move(continuing);
            co_return true;
        } catch (...) {
            logDroppedError(LogCategory::platform, "machine resume");
        }
        co_return false;
    }

    static asio::awaitable<void> saveBody(std::shared_ptr<Core> core, std::filesystem::path file) {
        auto reading = status(core);
        const std::string state = co_await std::move(reading);
        if (state == "running") {
            auto stopping = execute(core, "stop");
            co_await std::move(stopping);
        } else if (state != "paused") {
            throw std::runtime_error("the machine is not paused (" + (state.empty() ? "gone" : state) + ")");
        }
        // What the emulator says keeps it from saving (a mounted 9p share, a device that cannot
        // migrate), before a file is made: a migration it blocks fails without saying why.
        {
            auto asking = core->qmp->execute("query-migrate");
            const json::value reply = co_await std::move(asking);
            const json::object* info = reply.if_object();
            const json::value* blocked = info ? info->if_contains("blocked-reasons") : nullptr;
            if (blocked && blocked->is_array() && !blocked->as_array().empty()) {
                std::string reasons;
                for (const json::value& reason : blocked->as_array())
                    if (reason.is_string())
                        reasons += (reasons.empty() ? "" : "; ") + std::string(reason.as_string());
                throw std::runtime_error("the emulator cannot save this machine: " +
                                         (reasons.empty() ? std::string("migration is blocked") : reasons));
            }
        }
        // The state is written beside the file and moved over it once complete, so that a
        // failed save leaves an earlier state intact.
        std::filesystem::path partial = file;
        partial += ".partial";
        UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out) throw std::runtime_error("cannot write " + partial.string() + ": " + std::strerror(errno));
        std::string failure;
        try {
            auto passing = execute(core, "getfd", json::object{{"fdname", "morvane-save"}}, out.get());
            co_await std::move(passing);
            auto migrating = execute(core, "migrate", json::object{{"uri", "fd:morvane-save"}});
            co_await std::move(migrating);
            const auto deadline = QemuClock::now() + core->config.saveTimeout;
            for (;;) {
                auto querying = core->qmp->execute("query-migrate");
                const json::value reply = co_await std::move(querying);
                const json::object* info = reply.if_object();
                const json::value* progress = info ? info->if_contains("status") : nullptr;
                const std::string phase =
                    progress && progress->is_string() ? std::string(progress->as_string()) : "";
                if (phase == "completed") break;
                if (phase == "failed" || phase == "cancelled") {
                    const json::value* why = info->if_contains("error-desc");
                    throw std::runtime_error(why && why->is_string() ? std::string(why->as_string())
                                                                     : "saving the machine state failed");
                }
                if (QemuClock::now() >= deadline) {
                    auto cancelling = core->qmp->execute("migrate_cancel");
                    co_await std::move(cancelling);
                    throw std::runtime_error("saving the machine state did not finish in time");
                }
                asio::steady_timer nap(core->strand, std::chrono::milliseconds(100));
                auto napping = nap.async_wait(asio::as_tuple(asio::use_awaitable));
                co_await std::move(napping);
            }
            if (::fsync(out.get()) != 0)
                throw std::runtime_error(std::string("cannot flush the state: ") + std::strerror(errno));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        out.reset();
        std::error_code ignored;
        if (!failure.empty()) {
            std::filesystem::remove(partial, ignored);
            throw std::runtime_error(failure);
        }
        std::error_code renameError;
        std::filesystem::rename(partial, file, renameError);
        if (renameError) {
            std::filesystem::remove(partial, ignored);
            throw std::runtime_error("cannot store the state as " + file.string() + ": " +
                                     renameError.message());
        }
    }

    static asio::awaitable<void> restoreBody(std::shared_ptr<Core> core, std::filesystem::path file) {
        if (core->launched) throw std::runtime_error("the machine was already started");
        UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
        auto launching = launch(core, in.get());
        co_await std::move(launching);
        in.reset();
        std::string state;
        const auto deadline = QemuClock::now() + core->config.saveTimeout;
        for (;;) {
            auto reading = status(core);
            state = co_await std::move(reading);
            if (state != "inmigrate" || core->exited || QemuClock::now() >= deadline) break;
            asio::steady_timer nap(core->strand, std::chrono::milliseconds(100));
            auto napping = nap.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(napping);
        }
        if (state == "paused" || state == "prelaunch") co_return;
        auto killing = kill(core);
        co_await std::move(killing);
        const std::string tail = qemuLogTail(core->logFile());
        throw std::runtime_error("the saved state could not be restored" +
                                 (tail.empty() ? std::string() : " (" + tail + ")"));
    }

    // Runs one lifecycle body holding `operations`.
    template <class R, class... Args>
    static asio::awaitable<R> serialised(std::shared_ptr<Core> core,
                                         asio::awaitable<R> (*body)(std::shared_ptr<Core>, Args...),
                                         Args... args) {
        auto acquiring = core->operations.acquire();
        co_await std::move(acquiring);
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        try {
            if constexpr (std::is_void_v<R>) {
                auto running = body(core, std::move(args)...);
                co_await std::move(running);
                value = true;
            } else {
                auto running = body(core, std::move(args)...);
                value = co_await std::move(running);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        core->operations.release();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) co_return std::move(*value);
    }
};

QemuMachine::QemuMachine(const asio::any_io_executor& executor, QemuMachineConfig config, std::string label)
    : MacVMInstance(executor, std::move(label)),
      accel_(config.accel ? *config.accel : (kvmUsable() ? QemuAccel::kvm : QemuAccel::tcg)) {
    std::map<std::uint32_t, std::uint16_t> ports;
    std::vector<UniqueFd> reserved;
    for (auto& forward : config.forwards) {
        if (forward.hostPort == 0) reserved.push_back(reserveLoopbackPort(forward.hostPort));
        ports[forward.guestPort] = forward.hostPort;
    }
    // One machine is one boot (or one restore): its key is its own.
    std::string agentKey = config.forwards.empty() ? std::string() : qemuNewAgentKey();
    channel_ = std::make_shared<MacVMLoopbackForwardChannel>(std::move(ports), agentKey);
    // The instance's queue is a strand made from `executor`; the core runs on that same strand.
    core_ = std::make_shared<Core>(*queue().target<Core::Strand>(), std::move(config), accel_, stopRelay());
    core_->agentKey = std::move(agentKey);
}

QemuMachine::~QemuMachine() {
    asio::post(core_->strand, [core = core_] {
        core->relay->handler = nullptr;
        if (!core->exited)
            if (const pid_t child = core->pid.load(); child > 0) ::kill(child, SIGKILL);
        if (core->qmp) core->qmp->close();
    });
}

asio::awaitable<void> QemuMachine::start() {
    auto pending = runOn(core_->strand, Core::serialised(core_, &Core::startBody));
    co_await std::move(pending);
}

asio::awaitable<void> QemuMachine::stop() {
    try {
        auto pending = runOn(core_->strand, Core::serialised(core_, &Core::stopBody));
        co_await std::move(pending);
    } catch (...) {
        logDroppedError(LogCategory::platform, "machine stop");
    }
}

asio::awaitable<bool> QemuMachine::pause() {
    auto pending = runOn(core_->strand, Core::serialised(core_, &Core::pauseBody));
    co_return co_await std::move(pending);
}

asio::awaitable<bool> QemuMachine::resume() {
    auto pending = runOn(core_->strand, Core::serialised(core_, &Core::resumeBody));
    co_return co_await std::move(pending);
}

asio::awaitable<void> QemuMachine::save(std::filesystem::path file) {
    auto pending = runOn(core_->strand, Core::serialised(core_, &Core::saveBody, std::move(file)));
    co_await std::move(pending);
}

asio::awaitable<void> QemuMachine::restore(std::filesystem::path file) {
    auto pending = runOn(core_->strand, Core::serialised(core_, &Core::restoreBody, std::move(file)));
    co_await std::move(pending);
}

QemuDisplayEndpoint QemuMachine::displayEndpoint() const {
    QemuDisplayEndpoint endpoint;
    endpoint.vncSocket = core_->config.runtimeDirectory / "vnc.sock";
    std::weak_ptr<Core> weak = core_;
    // Not a coroutine itself: the returned operation holds the machine weakly, not the function.
    endpoint.screendump = [weak] { return Core::screendumpOf(weak); };
    return endpoint;
}

asio::awaitable<std::string> QemuMachine::runState() {
    auto pending = runOn(core_->strand, Core::status(core_));
    co_return co_await std::move(pending);
}

bool QemuMachine::canSaveState() const {
    return core_->config.shares.empty();
}

std::optional<pid_t> QemuMachine::processID() const {
    const pid_t child = core_->pid.load();
    if (child <= 0) return std::nullopt;
    return child;
}

} // namespace morvane
