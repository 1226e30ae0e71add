#include "MorvaneCore/Guests/QemuAccelChoice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMRuntimeChild.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/ChildExitWait.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<QemuAccelPreference, std::string_view>, 3> preferenceNames{{
    {QemuAccelPreference::automatic, "auto"},
    {QemuAccelPreference::kvm, "kvm"},
    {QemuAccelPreference::tcg, "tcg"},
}};

void preparePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the private folder " + folder.string());
}

// A child that is killed and reaped when its owner goes without having seen it end: a probe
// abandoned half-way (its coroutine destroyed) must not leave an emulator spinning.
class ProbeChild {
public:
    explicit ProbeChild(MacVMRuntimeChild child) : child_(std::move(child)) {}
    ProbeChild(const ProbeChild&) = delete;
    ProbeChild& operator=(const ProbeChild&) = delete;
    ~ProbeChild() {
        if (reaped_) return;
        ::kill(-child_.pid, SIGKILL);
        int status = 0;
        while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // Waits within `grace` for the child to end, killing its group first with `killFirst`, else
    // once the grace has passed; then reaps it. The group is signalled only while the child is
    // unreaped, so its id cannot have been reused.
    asio::awaitable<void> end(std::chrono::milliseconds grace, bool killFirst) {
        if (killFirst) ::kill(-child_.pid, SIGKILL);
        const auto executor = co_await asio::this_coro::executor;
        auto watch = std::make_shared<asio::posix::stream_descriptor>(executor, child_.pidfd.release());
        auto waiting = endedWithin(watch, grace);
        if (!co_await std::move(waiting)) {
            ::kill(-child_.pid, SIGKILL);
            auto killed = endedWithin(watch, std::chrono::seconds(10));
            co_await std::move(killed);
        }
        // One that outlives SIGKILL and that wait is left to the destructor's blocking one.
        reaped_ = reapMacVMRuntimeChild(child_.pid);
    }

private:
    static asio::awaitable<bool> endedWithin(std::shared_ptr<asio::posix::stream_descriptor> watch,
                                             std::chrono::milliseconds bound) {
        asio::steady_timer deadline(watch->get_executor(), bound);
        auto timedOut = std::make_shared<bool>(false);
        deadline.async_wait([watch, timedOut](const boost::system::error_code& error) {
            if (error) return;
            *timedOut = true;
            watch->cancel();
        });
        auto ending = awaitChildExit(*watch);
        co_await std::move(ending);
        deadline.cancel();
        co_return !*timedOut;
    }

    MacVMRuntimeChild child_;
    bool reaped_ = false;
};

// Reads `descriptor` until `stop` says enough was read, end of file, or `bound` passes; whether
// `stop` said so. Only a tail of the text is kept, enough for any line `stop` looks for.
template <class Stop>
asio::awaitable<bool> readUntil(UniqueFd descriptor, std::chrono::milliseconds bound, Stop stop) {
    const auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<asio::posix::stream_descriptor>(executor, descriptor.release());
    asio::steady_timer deadline(executor, bound);
    deadline.async_wait([stream](const boost::system::error_code& error) {
        if (!error) stream->cancel();
    });
    std::string text;
    std::array<char, 4096> buffer{};
    bool stopped = false;
    while (!stopped) {
        auto reading = stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        const auto [error, count] = co_await std::move(reading);
        text.append(buffer.data(), count);
        stopped = stop(text);
        if (error) break;
        if (text.size() > 8192) text.erase(0, text.size() - 1024);
    }
    deadline.cancel();
    co_return stopped;
}

// The kernel has run through its start-up to the root mount: with no disk and no initial RAM
// disk it cannot mount one and says so. Under a hardware accelerator that does not work here it
// never gets there, still unpacking itself.
bool reachedRootMount(const std::string& console) {
    return console.find("Unable to mount root fs") != std::string::npos ||
           console.find("VFS: Cannot open root device") != std::string::npos;
}

std::string firstLineOf(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string hostCPUModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

std::string hostKernelRelease() {
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

} // namespace

std::string_view rawValue(QemuAccelPreference preference) {
    for (const auto& [value, name] : preferenceNames)
        if (value == preference) return name;
    return {};
}

std::optional<QemuAccelPreference> qemuAccelPreferenceFromRaw(std::string_view raw) {
    for (const auto& [value, name] : preferenceNames)
        if (name == raw) return value;
    return std::nullopt;
}

asio::awaitable<QemuHostIdentity> currentQemuHostIdentity(fs::path emulator, fs::path folder,
                                                          std::chrono::milliseconds bound) {
    QemuHostIdentity identity{hostKernelRelease(), hostCPUModel(), {}};
    const fs::path log = folder / "version.log";
    std::optional<ProbeChild> child;
    try {
        preparePrivateFolder(folder);
        std::error_code ignored;
        fs::remove(log, ignored);
        MacVMRuntimeSpawn spawn;
        spawn.argv = {emulator.string(), "--version"};
        spawn.logFile = log;
        child.emplace(spawnMacVMRuntimeChild(spawn));
    } catch (const std::exception& error) {
        logNotice(LogCategory::platform, std::string("qemu: no version of the emulator: ") + error.what());
        co_return identity;
    }
    // The version is what the emulator printed before it ended; one still running at the bound
    // is killed, and what it printed by then counts.
    auto ending = child->end(bound, false);
    co_await std::move(ending);
    identity.emulatorVersion = firstLineOf(log);
    co_return identity;
}

std::vector<std::string> qemuBareKernelCommandLine(const fs::path& emulator, const fs::path& kernel,
                                                   QemuAccel accel, const std::string& console) {
    return {emulator.string(),
            "-machine",
            "q35",
            "-accel",
            std::string(qemuAccelName(accel)),
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-m",
            "256",
            "-no-reboot",
            "-kernel",
            kernel.string(),
            "-append",
            "console=ttyS0 panic=-1",
            "-serial",
            "file:" + console};
}

asio::awaitable<bool> probeKVMBoot(fs::path emulator, fs::path kernel, fs::path folder,
                                   std::chrono::milliseconds bound) {
    preparePrivateFolder(folder);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("no pipe for the probe's console: ") + std::strerror(errno));
    UniqueFd console(ends[0]);
    UniqueFd consoleEnd(ends[1]);
    MacVMRuntimeSpawn spawn;
    // Its console is the pipe the probe reads, kept as descriptor 3.
    spawn.argv = qemuBareKernelCommandLine(emulator, kernel, QemuAccel::kvm, "/dev/fd/3");
    spawn.logFile = folder / "probe.log";
    spawn.keptFd = consoleEnd.get();
    spawn.keptFdNumber = 3;
    ProbeChild child(spawnMacVMRuntimeChild(spawn));
    // Only the emulator holds the pipe's far end now, so its end is the end of the console.
    consoleEnd.reset();
    auto reading = readUntil(std::move(console), bound, reachedRootMount);
    const bool reached = co_await std::move(reading);
    auto ending = child.end(std::chrono::seconds(10), true);
    co_await std::move(ending);
    co_return reached;
}

// ---- The choice -------------------------------------------------------------------------------

namespace {

// One automatic choice under way, shared by every caller that asks meanwhile.
struct QemuAccelDecision {
    OneShotEvent done;
    QemuAccel accel = QemuAccel::tcg;
};

} // namespace

struct QemuAccelChoice::State {
    std::shared_ptr<QemuAccelDecision> pending;
    // The last verdict, when the options keep none.
    std::optional<QemuKVMProbeRecord> kept;
};

struct QemuAccelChoice::Bodies {
    using Self = std::shared_ptr<QemuAccelChoice>;

    static std::optional<QemuKVMProbeRecord> remembered(const Self& self) {
        if (!self->options_.remembered) return self->state_->kept;
        try {
            return self->options_.remembered();
        } catch (...) {
            logDroppedError(LogCategory::platform,
                            "Could not read the remembered probe of hardware virtualisation");
            return std::nullopt;
        }
    }

    static void remember(const Self& self, const QemuKVMProbeRecord& record) {
        self->state_->kept = record;
        if (!self->options_.remember) return;
        try {
            self->options_.remember(record);
        } catch (...) {
            // The verdict still holds for this run; the next run probes again.
            logDroppedError(LogCategory::platform, "Could not remember the probe of hardware virtualisation");
        }
    }

    static asio::awaitable<QemuAccel> decideAutomatic(Self self, fs::path kernel) {
        const Options& options = self->options_;
        auto identifying =
            currentQemuHostIdentity(options.emulator, options.runtimeDirectory, options.versionBound);
        const QemuHostIdentity identity = co_await std::move(identifying);
        if (const auto known = remembered(self); known && known->identity == identity)
            co_return known->kvmRuns ? QemuAccel::kvm : QemuAccel::tcg;
        std::error_code ignored;
        if (kernel.empty() || !fs::is_regular_file(kernel, ignored)) {
            logNotice(
                LogCategory::platform,
                "qemu: no guest kernel to probe hardware virtualisation with; this guest runs under TCG");
            co_return QemuAccel::tcg;
        }
        const auto started = std::chrono::steady_clock::now();
        auto probing = probeKVMBoot(options.emulator, kernel, options.runtimeDirectory, options.probeBound);
        const bool runs = co_await std::move(probing);
        char line[160];
        std::snprintf(line, sizeof line,
                      "qemu: a guest kernel under KVM %s in %.1f s; Linux guests run under %s",
                      runs ? "reached its root mount" : "did not reach its root mount",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                      runs ? "KVM" : "TCG");
        logNotice(LogCategory::platform, line);
        remember(self, {runs, identity});
        co_return runs ? QemuAccel::kvm : QemuAccel::tcg;
    }

    static asio::awaitable<void> settle(Self self, std::shared_ptr<QemuAccelDecision> decision,
                                        fs::path kernel) {
        try {
            auto deciding = decideAutomatic(self, std::move(kernel));
            decision->accel = co_await std::move(deciding);
        } catch (...) {
            // Where even the probe's emulator cannot start, no guest will: the guest's own start
            // says why, under the translator, which needs nothing of the host.
            logDroppedError(LogCategory::platform, "Could not probe hardware virtualisation");
            decision->accel = QemuAccel::tcg;
        }
        self->state_->pending.reset();
        decision->done.set();
    }

    static asio::awaitable<QemuAccel> choose(Self self, fs::path kernel) {
        const Options& options = self->options_;
        const QemuAccelPreference preference =
            options.preference ? options.preference() : QemuAccelPreference::automatic;
        if (preference == QemuAccelPreference::tcg) co_return QemuAccel::tcg;
        const bool usable = options.kvmUsable ? options.kvmUsable() : kvmUsable();
        if (preference == QemuAccelPreference::kvm) {
            if (!usable) throw std::runtime_error(std::string(qemuForcedKVMUnusableSentence));
            co_return QemuAccel::kvm;
        }
        if (!usable) co_return QemuAccel::tcg;
        std::shared_ptr<QemuAccelDecision> decision = self->state_->pending;
        if (!decision) {
            decision = self->state_->pending = std::make_shared<QemuAccelDecision>();
            asio::co_spawn(self->strand_, settle(self, decision, std::move(kernel)), asio::detached);
        }
        auto waiting = decision->done.wait();
        co_await std::move(waiting);
        co_return decision->accel;
    }
};

QemuAccelChoice::QemuAccelChoice(const asio::any_io_executor& executor, Options options)
    : strand_(asio::make_strand(executor)), options_(std::move(options)), state_(std::make_shared<State>()) {}

std::shared_ptr<QemuAccelChoice> QemuAccelChoice::make(const asio::any_io_executor& executor,
                                                       Options options) {
    if (options.runtimeDirectory.empty())
        throw std::invalid_argument("the accelerator's probe needs a folder");
    return std::shared_ptr<QemuAccelChoice>(new QemuAccelChoice(executor, std::move(options)));
}

asio::awaitable<QemuAccel> QemuAccelChoice::choose(fs::path kernel) {
    co_return co_await onStrand(strand_, &Bodies::choose, shared_from_this(), std::move(kernel));
}

} // namespace morvane
