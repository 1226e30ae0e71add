#include "MorvaneCore/Guests/QemuMachine.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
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
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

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
// The guest names the server of this file in its /etc/resolv.conf; without the file it has none.
constexpr std::string_view qemuNameServerName = "opt/morvane/nameserver";
// The network slirp4netns gives the emulator's namespace: not the emulator's own 10.0.2.0/24, so
// that the guest's lookups of `qemuGuestNameServer` leave the emulator as ordinary packets and
// reach slirp4netns, which forwards them to the host's resolver from the host's own namespace.
// A documentation range, which no real host holds, so the guest loses no address it could reach.
// The forwards then arrive in the guest from its gateway 192.0.2.2, which the guest agent serves
// beside the emulator's own 10.0.2.2.
constexpr std::string_view qemuNamespaceNetwork = "192.0.2.0/24";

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

// Asks slirp4netns, on its API socket, to forward loopback port `port` of the host to the same
// port of the emulator's namespace, where the emulator's own forward listens. Throws with
// slirp4netns's own words when it refuses, and when it does not answer within a few seconds.
void slirpAddForward(const std::filesystem::path& socketPath, std::uint16_t port) {
    const std::string path = socketPath.string();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("no socket for slirp4netns's requests");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const timeval bound{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("cannot reach slirp4netns: ") + std::strerror(errno));
    const std::string number = std::to_string(port);
    const std::string request =
        R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1",)"
        R"("host_port":)" +
        number + R"(,"guest_port":)" + number + "}}";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::runtime_error(std::string("cannot ask slirp4netns for a forward: ") +
                                 std::strerror(errno));
    std::string reply;
    char buffer[1024];
    // slirp4netns closes the connection after its one reply.
    while (reply.size() < 16384) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    boost::system::error_code error;
    const json::value answer = json::parse(reply, error);
    if (!error && answer.is_object() && answer.as_object().contains("return")) return;
    throw std::runtime_error("slirp4netns did not forward loopback port " + number + ": " +
                             (reply.empty() ? std::string("no answer") : reply));
}

// Fields of /proc/<pid>/stat after the command's name (which may hold spaces and parentheses),
// from the state on; none for a process that is gone.
std::vector<std::string> qemuProcessStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// When the process started, in clock ticks since boot (the stat's 22nd field): with the pid, what
// names one process across pid reuse.
std::string qemuProcessStartTime(pid_t pid) {
    const std::vector<std::string> fields = qemuProcessStat(pid);
    return fields.size() > 19 ? fields[19] : std::string();
}

} // namespace

int endRecordedQemuMachines(const std::filesystem::path& runtimeRoot) {
    int ended = 0;
    std::error_code error;
    std::filesystem::directory_iterator at(runtimeRoot, error);
    for (const std::filesystem::directory_iterator end; !error && at != end; at.increment(error)) {
        const std::filesystem::path folder = at->path();
        std::ifstream in(folder / "emulator");
        long long recorded = 0;
        std::string started;
        if (!(in >> recorded >> started) || recorded <= 1 || recorded > std::numeric_limits<pid_t>::max())
            continue;
        const auto pid = static_cast<pid_t>(recorded);
        const std::vector<std::string> stat = qemuProcessStat(pid);
        // A machine of this process's own is not a left one.
        if (stat.size() <= 19 || stat[19] != started || stat[1] == std::to_string(::getpid())) continue;
        std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
        if (line.find("path=" + qemuOptionValue((folder / "qmp.sock").string()) + ",") == std::string::npos)
            continue;
        if (::kill(pid, SIGKILL) == 0) {
            ++ended;
            logNotice(LogCategory::platform, "qemu: ended the emulator left running in " + folder.string());
        }
    }
    return ended;
}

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

namespace {

// The standard VGA adapter whose display data offers `width` × `height` as its preferred mode,
// with video memory (a power of two MiB, as the adapter takes it) for two frames of it at 32 bits
// a pixel, so that the guest's driver can flip between them.
std::string qemuDisplayAdapter(int width, int height) {
    width = std::clamp(width, 640, 8192);
    height = std::clamp(height, 480, 8192);
    const std::int64_t needed = std::int64_t{width} * height * 4 * 2;
    std::int64_t mebibytes = 16;
    while (mebibytes < 512 && mebibytes * 1024 * 1024 < needed)
        mebibytes *= 2;
    return "VGA,vgamem_mb=" + std::to_string(mebibytes) + ",xres=" + std::to_string(width) +
           ",yres=" + std::to_string(height);
}

} // namespace

bool qemuNetworkOfItsOwn(const QemuMachineConfig& config) {
    return (config.userNetwork || !config.forwards.empty()) && !config.isolatedNetwork;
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
        // The forwards go to the guest's fixed user-network address, where the agent listens. In
        // a namespace of its own the emulator listens on every address there, since slirp4netns
        // brings the namespace's interface up only after the emulator started.
        std::string netdev = config.isolatedNetwork ? "user,id=net0,restrict=on" : "user,id=net0";
        const std::string listen = config.isolatedNetwork ? "127.0.0.1" : "";
        for (const auto& forward : config.forwards)
            netdev += ",hostfwd=tcp:" + listen + ":" + std::to_string(forward.hostPort) +
                      "-10.0.2.15:" + std::to_string(forward.guestPort);
        add({"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0" + (mac ? ",mac=" + *mac : "")});
    }
    if (qemuNetworkOfItsOwn(config))
        add({"-fw_cfg",
             "name=" + std::string(qemuNameServerName) + ",string=" + std::string(qemuGuestNameServer)});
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
        add({"-device", qemuDisplayAdapter(config.displayWidth, config.displayHeight), "-device",
             "qemu-xhci,id=xhci", "-device", "usb-tablet,bus=xhci.0", "-vnc",
             "unix:" + qemuOptionValue((folder / "vnc.sock").string()) + ",lock-key-sync=off"});
    if (config.serialConsole)
        add({"-chardev", "file,id=console,path=" + qemuOptionValue((folder / "console.log").string()),
             "-serial", "chardev:console"});
    if (incomingFd) add({"-incoming", "fd:" + std::to_string(*incomingFd)});
    if (qemuNetworkOfItsOwn(config))
        // The current user stays itself in the namespace: the shares' files keep their owners.
        argv.insert(argv.begin(),
                    {config.unshareExecutable.string(), "--user", "--map-current-user", "--net", "--"});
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
    // The write end of the exit pipe of slirp4netns, for a network of its own: slirp4netns ends
    // once it closes, with the emulator or with this process.
    UniqueFd networkExit;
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
        std::error_code ignored;
        std::filesystem::remove(core->config.runtimeDirectory / "emulator", ignored);
        core->networkExit.reset();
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

    static asio::awaitable<void> reapNetwork(std::shared_ptr<asio::posix::stream_descriptor> watch,
                                             pid_t pid) {
        auto waiting = awaitChildExit(*watch);
        co_await std::move(waiting);
        reapMacVMRuntimeChild(pid);
    }

    // Gives the emulator's namespace its way out: slirp4netns, which refuses the host's loopback,
    // on an interface of that namespace, and the host's loopback ports of the forwards. Run once
    // the emulator answers, when it is surely in its namespace.
    static asio::awaitable<void> startNetwork(std::shared_ptr<Core> core) {
        const std::filesystem::path& folder = core->config.runtimeDirectory;
        const std::filesystem::path socket = folder / "network.sock";
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
        int exitPipe[2];
        if (::pipe2(exitPipe, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("no pipe for the guest's network: ") + std::strerror(errno));
        UniqueFd exitRead(exitPipe[0]);
        UniqueFd exitWrite(exitPipe[1]);
        int readyPipe[2];
        if (::pipe2(readyPipe, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("no pipe for the guest's network: ") + std::strerror(errno));
        UniqueFd readyRead(readyPipe[0]);
        UniqueFd readyWrite(readyPipe[1]);
        MacVMRuntimeSpawn spawn;
        spawn.argv = {core->config.slirpExecutable.string(),
                      "--configure",
                      "--mtu=65520",
                      "--cidr=" + std::string(qemuNamespaceNetwork),
                      "--disable-host-loopback",
                      "--exit-fd=3",
                      "--ready-fd=4",
                      "--api-socket",
                      socket.string(),
                      std::to_string(core->pid.load()),
                      "tap0"};
        spawn.logFile = folder / "network.log";
        spawn.moreKeptFds = {exitRead.get(), readyWrite.get()};
        MacVMRuntimeChild child = spawnMacVMRuntimeChild(spawn);
        core->networkExit = std::move(exitWrite);
        exitRead.reset();
        readyWrite.reset();
        auto watch = std::make_shared<asio::posix::stream_descriptor>(core->strand, child.pidfd.release());
        asio::co_spawn(core->strand, reapNetwork(watch, child.pid), asio::detached);

        const int ready = readyRead.get();
        auto waiting = waitFor(core->strand, core->config.startTimeout, [ready] {
            pollfd readable{ready, POLLIN, 0};
            return ::poll(&readable, 1, 0) != 0;
        });
        const bool answered = co_await std::move(waiting);
        char byte = 0;
        if (!answered || ::read(ready, &byte, 1) != 1 || byte != '1') {
            const std::string tail = qemuLogTail(folder / "network.log");
            throw std::runtime_error("slirp4netns did not set up the guest's network" +
                                     (tail.empty() ? std::string() : " (" + tail + ")"));
        }
        for (const QemuMachineConfig::PortForward& forward : core->config.forwards)
            slirpAddForward(socket, forward.hostPort);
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
        // For the next life of the application to end, should this one end without it.
        try {
            writeQemuRunFile(core->config.runtimeDirectory / "emulator",
                             std::to_string(child.pid) + " " + qemuProcessStartTime(child.pid) + "\n");
        } catch (...) {
            logDroppedError(LogCategory::platform, "record of the emulator's process");
        }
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
        if (failure.empty() && qemuNetworkOfItsOwn(core->config)) try {
                auto starting = startNetwork(core);
                co_await std::move(starting);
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

std::vector<std::string> QemuMachine::bootCommandLine() const {
    return qemuCommandLine(core_->config, accel_);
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
