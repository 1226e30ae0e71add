// The engine's pure pieces: bundles, MAC addresses, lease files, remote scripts, probe parsers,
// and the base folders and machine factories that are injected into it.

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "MacVMRuntimeChild.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace {

std::string_view engineModelTrimmed(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> engineModelLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        const auto line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool engineModelStartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The number made of every decimal digit in the text, in order.
std::optional<std::uint64_t> engineModelTrailingUInt(std::string_view text) {
    std::uint64_t value = 0;
    bool any = false;
    for (const char c : text) {
        if (c < '0' || c > '9') continue;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        any = true;
    }
    if (!any) return std::nullopt;
    return value;
}

// Shares the source's blocks where the file system can, else copies the bytes.
void engineModelCloneFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    const UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() >= 0) {
        const UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (target.get() >= 0 && ::ioctl(target.get(), FICLONE, source.get()) == 0) return;
    }
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A folder for one run of one guest. Unix socket paths are short, so runs are numbered rather
// than named after their guest.
std::filesystem::path engineModelRunFolder(const std::filesystem::path& root) {
    ensureOwnedPrivateDirectory(root);
    static std::atomic<std::uint64_t> counter{0};
    for (;;) {
        const auto folder =
            root / ("g" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
        std::error_code exists;
        if (std::filesystem::exists(folder, exists)) continue;
        ensureOwnedPrivateDirectory(folder);
        return folder;
    }
}

bool engineModelIsQcow2(const std::filesystem::path& disk) {
    std::ifstream in(disk, std::ios::binary);
    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    return in && magic == std::array<char, 4>{'Q', 'F', 'I', '\xfb'};
}

constexpr const char* engineModelQemuImg = "/usr/bin/qemu-img";

// A qcow2 base disk is not copied: the clone is an overlay that reads the base and writes only
// its own changes. Bases are built once per recipe and never changed in place, so an overlay
// stays valid for as long as its base exists.
bool engineModelOverlayDisk(const std::filesystem::path& base, const std::filesystem::path& clone) {
    if (!engineModelIsQcow2(base) || ::access(engineModelQemuImg, X_OK) != 0) return false;
    MacVMRuntimeSpawn spawn;
    spawn.argv = {engineModelQemuImg,
                  "create",
                  "-q",
                  "-f",
                  "qcow2",
                  "-F",
                  "qcow2",
                  "-b",
                  std::filesystem::absolute(base).string(),
                  clone.string()};
    const MacVMRuntimeChild child = spawnMacVMRuntimeChild(spawn);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    throw std::runtime_error("qemu-img could not make an overlay of " + base.string());
}

} // namespace

// ---- Bundles and MAC addresses ------------------------------------------------------------

const std::vector<std::string_view>& MacVMBundle::requiredFiles(GuestOS os) {
    static const std::vector<std::string_view> macOS{"HardwareModel", "MachineIdentifier", "AuxiliaryStorage",
                                                     "Disk.img"};
    static const std::vector<std::string_view> linux{"vmlinux", "initrd.img", "Disk.img"};
    return os == GuestOS::macOS ? macOS : linux;
}

bool MacVMBundle::isComplete(GuestOS os) const {
    for (const std::string_view file : requiredFiles(os)) {
        std::error_code error;
        if (!std::filesystem::exists(root / file, error)) return false;
    }
    return true;
}

std::string randomLocalMACAddress() {
    std::random_device device;
    std::array<unsigned, 6> bytes{};
    for (unsigned& byte : bytes)
        byte = device() & 0xff;
    // Locally administered, unicast.
    bytes[0] = (bytes[0] | 0x02) & 0xfe;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

std::string MacVMHostEngine::normalizeMAC(std::string_view mac) {
    std::string normalized;
    std::size_t start = 0;
    while (start <= mac.size()) {
        const auto end = mac.find(':', start);
        const auto part =
            mac.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool hex =
            !part.empty() && part.size() <= 2 &&
            std::all_of(part.begin(), part.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
        if (hex) {
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02x",
                          static_cast<unsigned>(std::stoul(std::string(part), nullptr, 16)));
            if (!normalized.empty()) normalized += ':';
            normalized += byte;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return normalized;
}

std::optional<std::string> MacVMHostEngine::parseLeases(std::string_view leases, std::string_view mac) {
    const std::string target = normalizeMAC(mac);
    std::optional<std::string> current;
    std::optional<std::string> result;
    for (const std::string_view raw : engineModelLines(leases)) {
        const std::string_view line = engineModelTrimmed(raw, " \t");
        if (line == "{") {
            current.reset();
        } else if (engineModelStartsWith(line, "ip_address=")) {
            current = std::string(line.substr(11));
        } else if (engineModelStartsWith(line, "hw_address=")) {
            std::string_view address = line.substr(11);
            if (const auto comma = address.find(','); comma != std::string_view::npos)
                address = address.substr(comma + 1);
            if (current && normalizeMAC(address) == target) result = current;
        }
    }
    return result;
}

// ---- Remote scripts -----------------------------------------------------------------------

std::string MacVMHostEngine::shellQuoted(std::string_view text) {
    return morvane::shellQuoted(text);
}

bool MacVMHostEngine::isShellName(std::string_view key) {
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

std::string MacVMHostEngine::remoteScript(const std::optional<std::string>& workdir,
                                          const std::map<std::string, std::string>& env,
                                          std::string_view body) {
    std::string script;
    // A key goes into the script unquoted, so one that is no shell name could run a command
    // of its own; it is refused rather than quoted into a different variable.
    for (const auto& [key, value] : env) {
        if (!isShellName(key)) throw std::invalid_argument("not a shell variable name: " + shellQuoted(key));
        script += "export " + key + "=" + shellQuoted(value) + "; ";
    }
    if (workdir && !workdir->empty()) script += "cd " + shellQuoted(*workdir) + " || exit 1; ";
    script += body;
    return script;
}

std::string MacVMHostEngine::timeoutNote(std::uint64_t timeoutNanos) {
    const std::uint64_t minutes = timeoutNanos / 60'000'000'000ULL;
    return "… mac_vm_exec command exceeded " + std::to_string(minutes) +
           "m with no exit and was terminated (its guest "
           "process was signalled). A headless command must run non-interactively and exit on its own: "
           "don't launch a server or foreground a .app that never returns (use mac_vm_computer to drive "
           "a GUI), and don't wrap a long, quiet build in `| tail` — that withholds all output until the "
           "command finishes. Re-run with a narrower scope if it legitimately needs longer.";
}

std::string MacVMHostEngine::commandMarker(std::string_view command) {
    const auto lineFeed = command.find('\n');
    return "$ " + std::string(engineModelTrimmed(command.substr(0, lineFeed), " \t"));
}

// ---- Resource probes ----------------------------------------------------------------------

MacVMResourceSample MacVMHostEngine::parseResourceProbe(std::string_view output, std::uint64_t memoryTotal) {
    std::uint64_t pageSize = 4096, active = 0, wired = 0, compressed = 0;
    double cpu = 0;
    for (const std::string_view raw : engineModelLines(output)) {
        const std::string_view line = engineModelTrimmed(raw, " \t");
        const auto number = engineModelTrailingUInt(line);
        if (line.find("page size of") != std::string_view::npos && number) {
            pageSize = *number;
        } else if (engineModelStartsWith(line, "Pages active:") && number) {
            active = *number;
        } else if (engineModelStartsWith(line, "Pages wired down:") && number) {
            wired = *number;
        } else if (engineModelStartsWith(line, "Pages occupied by compressor:") && number) {
            compressed = *number;
        } else if (line.find("CPU usage") != std::string_view::npos) {
            const auto idleAt = line.find("% idle");
            if (idleAt == std::string_view::npos) continue;
            std::size_t begin = idleAt;
            while (begin > 0 &&
                   (std::isdigit(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '.'))
                --begin;
            const std::string figure(line.substr(begin, idleAt - begin));
            char* end = nullptr;
            const double idle = std::strtod(figure.c_str(), &end);
            if (figure.empty() || end != figure.c_str() + figure.size()) continue;
            const double busy = 100 - idle;
            cpu = std::isnan(busy) || busy < 0 ? 0 : busy;
        }
    }
    return MacVMResourceSample::make(std::min(cpu, 100.0), pageSize * (active + wired + compressed),
                                     memoryTotal);
}

MacVMResourceSample MacVMHostEngine::parseLinuxResourceProbe(std::string_view output,
                                                             std::uint64_t memoryTotal) {
    std::optional<std::uint64_t> totalKiB, availableKiB;
    std::vector<std::vector<std::uint64_t>> cpuLines;
    for (const std::string_view raw : engineModelLines(output)) {
        const std::string_view line = engineModelTrimmed(raw, " \t");
        if (engineModelStartsWith(line, "MemTotal:")) totalKiB = engineModelTrailingUInt(line);
        if (engineModelStartsWith(line, "MemAvailable:")) availableKiB = engineModelTrailingUInt(line);
        if (!engineModelStartsWith(line, "cpu ")) continue;
        std::vector<std::uint64_t> fields;
        std::size_t at = 3;
        while (at < line.size()) {
            const auto start = line.find_first_not_of(' ', at);
            if (start == std::string_view::npos) break;
            const auto end = std::min(line.find(' ', start), line.size());
            const auto field = engineModelTrailingUInt(line.substr(start, end - start));
            fields.push_back(field.value_or(0));
            at = end;
        }
        cpuLines.push_back(std::move(fields));
    }
    std::uint64_t used = 0;
    if (totalKiB && availableKiB && *availableKiB <= *totalKiB) used = (*totalKiB - *availableKiB) * 1024;
    double cpu = 0;
    if (cpuLines.size() >= 2 && cpuLines[0].size() >= 4 && cpuLines.back().size() >= 4) {
        // user nice system idle iowait irq softirq steal: idle and iowait are the idle time.
        const auto totals = [](const std::vector<std::uint64_t>& f) {
            std::uint64_t all = 0;
            for (std::size_t i = 0; i < std::min<std::size_t>(f.size(), 8); ++i)
                all += f[i];
            const std::uint64_t idle = f[3] + (f.size() > 4 ? f[4] : 0);
            return std::pair{all, idle};
        };
        const auto [all0, idle0] = totals(cpuLines[0]);
        const auto [all1, idle1] = totals(cpuLines.back());
        if (all1 > all0 && idle1 >= idle0) {
            const double busy = static_cast<double>((all1 - all0) - std::min(all1 - all0, idle1 - idle0));
            cpu = busy / static_cast<double>(all1 - all0) * 100;
        }
    }
    return MacVMResourceSample::make(cpu, used, memoryTotal);
}

// ---- Restore failures ---------------------------------------------------------------------

// The machines here carry no error domain with numbered codes; the reason is the error's text.
std::string MacVMHostEngine::restoreFailureReason(std::exception_ptr error) {
    return describe(error);
}

std::string MacVMHostEngine::restoreFailureNote(std::string_view reason) {
    return "Its suspended state could not be restored (" + std::string(reason) +
           "), so it cold-booted instead — anything the guest held in memory or in unsaved files is gone. "
           "Work on its disk survived.";
}

// ---- Base folders -------------------------------------------------------------------------

MacVMBaseImages::~MacVMBaseImages() = default;

MacVMFolderBaseImages::MacVMFolderBaseImages(std::filesystem::path macOSBase, std::filesystem::path linuxBase,
                                             boost::asio::any_io_executor fileExecutor)
    : macOSBase_(std::move(macOSBase)), linuxBase_(std::move(linuxBase)),
      fileExecutor_(std::move(fileExecutor)) {}

boost::asio::awaitable<MacVMBundle> MacVMFolderBaseImages::ensureBaseBundle(GuestOS os) {
    MacVMBundle base{os == GuestOS::macOS ? macOSBase_ : linuxBase_};
    if (!base.isComplete(os))
        throw MacVMError(MacVMError::Kind::baseImageMissing,
                         std::string(os == GuestOS::macOS ? "no macOS" : "no Linux") + " base image at " +
                             base.root.string() + " — build the base image first.");
    co_return base;
}

std::string MacVMFolderBaseImages::cloneBlocking(const MacVMBundle& base, const MacVMBundle& instance,
                                                 GuestOS os) {
    try {
        std::filesystem::remove_all(instance.root);
        std::filesystem::create_directories(instance.root);
        for (const std::string_view file : MacVMBundle::requiredFiles(os)) {
            if (file == "Disk.img" && engineModelOverlayDisk(base.root / file, instance.root / file))
                continue;
            engineModelCloneFile(base.root / file, instance.root / file);
        }
        // The kernel's command line, where the base keeps the one its kernel was built for.
        std::error_code noCommandLine;
        if (os == GuestOS::linux && std::filesystem::exists(base.root / "cmdline", noCommandLine))
            engineModelCloneFile(base.root / "cmdline", instance.root / "cmdline");
    } catch (const std::exception& failure) {
        throw MacVMError(MacVMError::Kind::cloneFailed, failure.what());
    }
    std::string mac = randomLocalMACAddress();
    std::ofstream(instance.macAddressURL()) << mac;
    return mac;
}

boost::asio::awaitable<std::string> MacVMFolderBaseImages::cloneBase(MacVMBundle base, MacVMBundle instance,
                                                                     GuestOS os) {
    auto copying = callOn(fileExecutor_, [base, instance, os] { return cloneBlocking(base, instance, os); });
    co_return co_await std::move(copying);
}

// ---- Machine factories --------------------------------------------------------------------

MacVMMachineFactory localProcessMachineFactory(std::filesystem::path agentExecutable,
                                               std::filesystem::path runtimeRoot,
                                               std::vector<std::pair<std::string, std::string>> environment) {
    return [agentExecutable, runtimeRoot, environment](const MacVMMachineRequest& request,
                                                       const boost::asio::any_io_executor& executor) {
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = engineModelRunFolder(runtimeRoot);
        auto channel = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        config.argv = {agentExecutable.string(), "--socket",
                       channel->socketPath(MacVMAgentWire::agentPort).string()};
        config.environment = environment;
        config.stopGrace = std::chrono::seconds(5);
        MacVMMachine machine;
        machine.instance =
            std::make_shared<MacVMLocalProcessInstance>(executor, std::move(config), request.name);
        machine.channel = std::move(channel);
        return machine;
    };
}

std::filesystem::path guestRunFolder(const std::filesystem::path& root) {
    return engineModelRunFolder(root);
}

} // namespace morvane
