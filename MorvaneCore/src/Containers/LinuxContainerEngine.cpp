/*
 * Runs sandbox containers and keeps their bookkeeping on one strand. The public methods at the end
 * hop there and run a coroutine from Bodies or SmallBodies, which reads and changes the shared
 * maps and counters. A start goes through the runtime probe, the instance's folder, the runtime
 * itself and the seeding; exec and runCapturing then need the name in live_, and stop takes it
 * out. Other bodies may run on the strand during a co_await, so state is fetched through st(self)
 * again afterwards and what was seen before it may have changed.
 */
#include "MorvaneCore/Containers/LinuxContainerEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "LinuxContainerEngineInternal.h"
#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Containers/MemoryBalloon.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::int64_t maxID = std::numeric_limits<std::uint32_t>::max();

// Checks the range before narrowing. A plain cast would turn 4294967296 into 0, which is root, and
// -1 into 4294967295; here both end the start or exec with an error that names the id.
std::uint32_t checkedID(std::int64_t id, std::string_view what) {
    if (id < 0 || id > maxID)
        throw ContainerError::startFailed(std::string(what) + " " + std::to_string(id) +
                                          " lies outside 0 to 4294967295");
    return std::uint32_t(id);
}

// The mount that holds the working directory (the longest container path above it), else the
// first: its host owner is the user the container's agent stands for.
const ContainerSpec::Mount* ownerMount(const ContainerSpec& spec) {
    // Stays null only for a spec without mounts, which containerConfig takes as no user to map.
    const ContainerSpec::Mount* best = nullptr;
    for (const auto& mount : spec.mounts()) {
        const std::string& inside = mount.container;
        // A prefix counts only where a path component ends: "/work" holds "/work/src" but not
        // "/workspace". Indexing at inside.size() stays within the text, because the equal case
        // was settled before it and the prefix matched.
        const bool holds =
            spec.workdir() == inside || (spec.workdir().starts_with(inside) &&
                                         (inside.ends_with('/') || spec.workdir()[inside.size()] == '/'));
        // Only a strictly longer path replaces the best one, so of two mounts at the same
        // container path the earlier wins.
        if (holds && (!best || inside.size() > best->container.size())) best = &mount;
    }
    if (!best && !spec.mounts().empty()) best = &spec.mounts().front();
    return best;
}

// Reads a stream to its end and returns the first lines of it. Errors are swallowed here because
// runCapturing joins this with two other coroutines, and an exception from one of them would
// cancel the rest.
asio::awaitable<std::vector<std::string>> keptLines(LineStream stream) {
    std::vector<std::string> kept;
    try {
        for (;;) {
            auto line = co_await stream.next();
            if (!line) break;
            // Reading goes on after the limit is reached, so that the process is not left writing
            // to a stream without a reader. A line that is not valid UTF-8 is dropped whole and
            // does not count towards the limit.
            if (kept.size() < LinuxContainerEngine::capturedLinesKept && text::isValidUTF8(*line))
                kept.push_back(std::move(*line));
        }
    } catch (const std::exception&) {
        // A stream that fails only shortens what was captured.
        logDroppedError(LogCategory::containers, "A captured container process's output ended with an error");
    }
    co_return kept;
}

// Takes the handle by value so that the coroutine's frame shares its ownership for as long as the
// wait lasts.
asio::awaitable<std::int32_t> exitStatus(std::shared_ptr<ProcessHandle> handle) {
    try {
        co_return co_await handle->wait();
    } catch (const std::exception&) {
        // Its exit could not be learned: the captured run reports -1.
        logDroppedError(LogCategory::containers, "Could not wait for a container process");
    }
    co_return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

LinuxContainerEngine::LinuxContainerEngine(asio::any_io_executor executor, Configuration configuration,
                                           std::shared_ptr<ContainerRuntime> runtime,
                                           std::shared_ptr<ContainerImageStore> images,
                                           const SettingsStore& settings)
    : strand_(asio::make_strand(executor)),
      storageRoot_(configuration.storageRoot.empty() ? defaultStorageRoot() : configuration.storageRoot),
      environment_(std::move(configuration.environment)),
      clock_(configuration.clock ? configuration.clock : MonotonicClock::steady(executor)),
      runtime_(std::move(runtime)), images_(std::move(images)), settings_(settings),
      blocking_(std::make_unique<asio::thread_pool>(1)), runtimeProbed_(std::make_shared<OneShotEvent>()) {}

// The public methods call shared_from_this, which needs an engine already owned by a shared_ptr;
// this is the way to get one.
std::shared_ptr<LinuxContainerEngine>
LinuxContainerEngine::create(asio::any_io_executor executor, Configuration configuration,
                             std::shared_ptr<ContainerRuntime> runtime,
                             std::shared_ptr<ContainerImageStore> images, const SettingsStore& settings) {
    return std::shared_ptr<LinuxContainerEngine>(new LinuxContainerEngine(
        std::move(executor), std::move(configuration), std::move(runtime), std::move(images), settings));
}

// Folders on their way out are finished before the engine goes.
LinuxContainerEngine::~LinuxContainerEngine() {
    // Blocks the destroying thread until the pool's single thread has finished its outstanding
    // work.
    blocking_->join();
}

// Used when the configuration leaves the storage root empty.
fs::path LinuxContainerEngine::defaultStorageRoot() {
    return applicationSupportDirectory() / "containers";
}

// The way from a handle to the engine's state, with a check that the caller is on the strand.
// Bodies call it again after a co_await, which repeats the check at the point where the state is
// next touched.
LinuxContainerEngine& Bodies::st(const Engine& self) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
    return *self;
}

// ---------------------------------------------------------------------------------------------
// Support, leftovers, credentials.

asio::awaitable<std::optional<std::string>> Bodies::runtimeReady(Engine self) {
    auto& s = st(self);
    // The first caller probes, and later ones wait for its event and share its answer. The flag is
    // set before the first co_await, so a second caller on the strand cannot begin another probe.
    // The answer is kept for the engine's lifetime.
    if (s.runtimeProbeStarted_) {
        const auto probed = s.runtimeProbed_;
        co_await probed->waitUnlessCancelled();
        co_return st(self).unsupportedReason_;
    }
    s.runtimeProbeStarted_ = true;
    std::optional<std::string> reason;
    try {
        reason = co_await s.runtime_->unsupportedReason();
    } catch (const std::exception& error) {
        // A probe that throws counts as an unsupported host, with the exception's text as the
        // reason.
        reason = error.what();
    }
    if (reason) {
        logError(LogCategory::containers, "Containers cannot run here: " + *reason);
    } else {
        // Clean-up happens only where the runtime works, and its failure is logged without making
        // the runtime count as unsupported.
        try {
            co_await s.runtime_->removeLeftovers();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::containers, "Could not remove the containers of an earlier run");
        }
        removeUnfinishedFiles(st(self));
    }
    auto& after = st(self);
    // The reason must be stored before the event is set, since the waiters read it from here once
    // they wake.
    after.unsupportedReason_ = reason;
    after.runtimeProbed_->set();
    co_return reason;
}

// For callers that cannot go on without a runtime: the reason becomes an exception. remove calls
// runtimeReady directly instead, because a folder can go even where containers cannot run.
asio::awaitable<void> Bodies::requireRuntime(Engine self) {
    const auto reason = co_await runtimeReady(self);
    if (reason) throw ContainerError::unavailable(*reason);
}

std::optional<std::string> Bodies::environmentValue(const LinuxContainerEngine& s, const std::string& name) {
    std::optional<std::string> value;
    // A configured environment replaces the process's own entirely: a name missing from it is not
    // looked up with getenv.
    if (s.environment_) {
        if (auto it = s.environment_->find(name); it != s.environment_->end()) value = it->second;
    } else if (const char* raw = std::getenv(name.c_str())) {
        value = raw;
    }
    // An empty variable counts as unset, so registryAuth moves on to its next source instead of
    // signing in with an empty name or token.
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Decides whether a pull carries credentials. The result is empty when the reference names another
// registry than the default image's, or when no token is set; the user name alone is not enough.
std::optional<RegistryAuth> Bodies::registryAuth(const LinuxContainerEngine& s, std::string_view reference) {
    // Splits at slashes and drops empty pieces: "host/team/app:1" gives "host", "team" and
    // "app:1", and a leading or doubled slash adds nothing.
    const auto parts = [](std::string_view text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto slash = text.find('/', start);
            const auto end = slash == std::string_view::npos ? text.size() : slash;
            if (end > start) out.emplace_back(text.substr(start, end - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        return out;
    };
    const auto referenceParts = parts(reference);
    const auto defaultParts = parts(ProjectSandbox::defaultImage);
    const std::string host = referenceParts.empty() ? std::string() : referenceParts.front();
    // Tokens go to the default image's registry alone.
    if (defaultParts.empty() || host != defaultParts.front()) return std::nullopt;
    // The GitHub token stored by the user would serve GitHub's registry; ours is another.
    const auto token = environmentValue(s, "MORVANE_REGISTRY_TOKEN");
    if (!token) return std::nullopt;
    // The first source that has a name wins: the environment, then the settings, then the
    // reference's second part, then a fixed name. So "host/team/app:1" signs in as "team" when
    // neither of the first two is set.
    std::string user;
    if (auto fromEnvironment = environmentValue(s, "MORVANE_REGISTRY_USER"))
        user = *fromEnvironment;
    else if (auto fromSettings = ContainerServiceSettings::registryUsername(s.settings_))
        user = *fromSettings;
    else if (referenceParts.size() > 1)
        user = referenceParts[1];
    else
        user = "x-access-token";
    return RegistryAuth{user, *token};
}

// ---------------------------------------------------------------------------------------------
// Download progress.

void Bodies::beginDownload(LinuxContainerEngine& s, ContainerDownloadProgress::Phase phase) {
    // Downloads may overlap. The depth counts the open ones, while the byte counts are a single
    // pair that starts from zero with each begin; a begin must be paired with an endDownload.
    s.downloadDepth_ += 1;
    s.downloadReceived_ = 0;
    s.downloadTotal_ = 0;
    s.downloadProgress_ = ContainerDownloadProgress{0, 0, phase};
}

void Bodies::advanceDownload(LinuxContainerEngine& s, std::int64_t addReceived, std::int64_t addTotal,
                             ContainerDownloadProgress::Phase phase) {
    // A report that arrives after its download ended brings no progress back.
    if (s.downloadDepth_ <= 0) return;
    // The amounts are increments and may be negative. Only the published copy is held at zero or
    // above, while the running sums keep their sign: a total of 100 changed by -150 shows 0, and a
    // further +60 shows 10, not 60.
    s.downloadReceived_ += addReceived;
    s.downloadTotal_ += addTotal;
    s.downloadProgress_ = ContainerDownloadProgress{std::max<std::int64_t>(s.downloadReceived_, 0),
                                                    std::max<std::int64_t>(s.downloadTotal_, 0), phase};
}

// A new phase counts from zero again. The depth stays as it is, because the same download goes on
// and its one endDownload is still to come.
void Bodies::setDownloadPhase(LinuxContainerEngine& s, ContainerDownloadProgress::Phase phase) {
    s.downloadReceived_ = 0;
    s.downloadTotal_ = 0;
    s.downloadProgress_ = ContainerDownloadProgress{0, 0, phase};
}

void Bodies::endDownload(LinuxContainerEngine& s) {
    // Progress goes with the last open download: 2 to 1 keeps it, 1 to 0 clears it. An end without
    // a begin leaves 0 rather than -1; from -1 the next begin would reach only 0, and
    // advanceDownload would drop its reports.
    const int before = s.downloadDepth_;
    s.downloadDepth_ = std::max(before - 1, 0);
    if (before <= 1) s.downloadProgress_.reset();
}

// ---------------------------------------------------------------------------------------------
// Starting.

RuntimeContainerConfig Bodies::containerConfig(const LinuxContainerEngine& s, const ContainerSpec& spec,
                                               const Instance& instance) {
    // Translates the spec into what the runtime takes. The tree is found by the image under the
    // shared rootfs folder, while the upper and work folders lie in the instance's own folder, so
    // instances of one image do not mix theirs.
    RuntimeContainerConfig config;
    config.name = spec.name();
    config.imageTree = (rootfsDir(s) / instance.image.tree).string();
    config.upperDir = (instance.dir / "upper").string();
    config.workDir = (instance.dir / "work").string();
    config.initArgs = {"/bin/sh", "-c", initCommandLine(spec)};
    config.imageEnv = instance.image.env;
    config.cpus = spec.cpus();
    // Widened before the multiplication, as 4 GiB is already 4294967296 bytes and no longer fits
    // 32 bits.
    config.memoryBytes = std::uint64_t(spec.memoryGiB()) * gib;
    for (const auto& mount : spec.mounts())
        config.mounts.push_back(RuntimeMount{mount.host, mount.container, mount.readOnly});
    // The proxy's relay depends on the control socket: a spec that has only a proxy socket gets no
    // relay.
    if (const auto& control = spec.controlSocketHostPath()) {
        config.relays.push_back(
            RuntimeSocketRelay{*control, std::string(ContainerSpec::controlSocketGuestPath)});
        if (const auto& proxy = spec.proxySocketHostPath())
            config.relays.push_back(
                RuntimeSocketRelay{*proxy, std::string(ContainerSpec::proxySocketGuestPath)});
    }
    // A user is mapped only when the spec asks for one and has a mount to take the host owner
    // from. With uid 1000 and a folder owned by host user 1001, container user 1000 stands for
    // host user 1001.
    if (const auto& uid = spec.runAsUID()) {
        if (const auto* mount = ownerMount(spec)) {
            struct stat info {};
            // stat follows links, so the owner is that of the folder behind the path. A host path
            // that cannot be read fails the start here, before the runtime is asked for anything.
            if (::stat(mount->host.c_str(), &info) != 0)
                throw ContainerError::startFailed(mount->host + ": " + std::strerror(errno));
            RuntimeMappedUser user;
            user.containerUID = checkedID(*uid, "the user id");
            // Without a group id the user id serves as one: 1000 alone gives 1000:1000. exec falls
            // back to group 0 instead.
            user.containerGID = checkedID(spec.runAsGID().value_or(*uid), "the group id");
            user.hostUID = info.st_uid;
            user.hostGID = info.st_gid;
            config.mappedUser = user;
        }
    }
    return config;
}

// One start, shared by the callers that ask for the same name while it runs. Once done is set,
// exactly one of started and failure is filled. Waiters hold it through a shared_ptr, because its
// entry leaves starting_ before they wake.
struct LinuxContainerEngine::PendingStart {
    OneShotEvent done;
    std::optional<Started> started;
    std::exception_ptr failure;
};

asio::awaitable<ContainerEngine::Started> Bodies::ensureRunning(Engine self, ContainerSpec spec) {
    auto& s = st(self);
    const std::string name = spec.name();
    // Recorded before anything can fail, so that restart has a spec even after a failed start. A
    // container that already runs keeps the spec it was started with, although this one replaces
    // the record.
    s.lastSpec_.insert_or_assign(name, spec);
    // Joined before the live check: the first start counts its container live before it has
    // seeded it, and a joiner must not use it before then.
    if (const auto pending = s.starting_.find(name); pending != s.starting_.end()) {
        const std::shared_ptr<PendingStart> first = pending->second;
        // A cancelled wait throws rather than start the container beside the first.
        co_await first->done.wait();
        // Joiners get the first caller's exception rather than try again themselves, so one failed
        // start is reported to all who waited for it.
        if (first->failure) std::rethrow_exception(first->failure);
        if (first->started) co_return *first->started;
    }
    // No co_await lies between this look and the entry in starting_ below. That is what keeps two
    // callers from both finding the name free and starting it twice.
    auto& now = st(self);
    if (auto it = now.live_.find(name); it != now.live_.end()) co_return Started{name, it->second.gateway};

    auto pending = std::make_shared<PendingStart>();
    now.starting_.insert_or_assign(name, pending);
    try {
        pending->started = co_await startContainer(self, std::move(spec));
    } catch (...) {
        // Catches everything, a cancellation included, and rethrows only at the end. Leaving early
        // would keep the entry in starting_, and later callers would wait on an event that nobody
        // sets.
        pending->failure = std::current_exception();
    }
    auto& after = st(self);
    // Compares the pointer too, so that this start removes only an entry of its own. The erase
    // comes before the event, so a woken waiter does not find a finished start in the map.
    if (const auto it = after.starting_.find(name); it != after.starting_.end() && it->second == pending)
        after.starting_.erase(it);
    pending->done.set();
    if (pending->failure) std::rethrow_exception(pending->failure);
    co_return *pending->started;
}

// Does the actual start and is called through ensureRunning, which keeps a second start of the
// same name away. Nothing is entered in live_ until the runtime has started the container, so a
// failure up to that point leaves no entry behind.
asio::awaitable<ContainerEngine::Started> Bodies::startContainer(Engine self, ContainerSpec spec) {
    const std::string name = spec.name();
    co_await requireRuntime(self);
    Instance instance = co_await instanceRootfs(self, spec);
    const std::string gateway = st(self).runtime_->gatewayAddress();
    // Checked before the start, so a missing gateway address leaves no running container to clear
    // away.
    if (gateway.empty()) throw ContainerError::gatewayUnavailable();

    const std::uint64_t memoryBytes = std::uint64_t(spec.memoryGiB()) * gib;
    auto balloon = std::make_shared<MemoryBalloon>();
    RuntimeContainerConfig config = containerConfig(st(self), spec, instance);

    // The exception is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the clean-up below has to await the runtime's stop.
    std::exception_ptr startError;
    try {
        co_await st(self).runtime_->start(std::move(config));
    } catch (const std::exception&) {
        startError = std::current_exception();
    }
    if (startError) {
        // What the failed start left goes; a container that runs under the name is not its.
        if (!st(self).live_.contains(name)) co_await st(self).runtime_->stop(name);
        try {
            // Rethrown to get at its text. Callers then see one kind of error, startFailed,
            // whatever std::exception the runtime threw.
            std::rethrow_exception(startError);
        } catch (const std::exception& error) {
            logError(LogCategory::containers, "Could not start " + name + ": " + error.what());
            throw ContainerError::startFailed(error.what());
        }
    }

    auto& started = st(self);
    {
        // The callback holds the runtime weakly, so a balloon does not keep it alive, and a target
        // set after the runtime is gone does nothing. The change runs on the engine's strand, and
        // nobody awaits it: a failure is only logged.
        std::weak_ptr<ContainerRuntime> runtime = started.runtime_;
        const asio::any_io_executor strand = started.strand_;
        balloon->attach([runtime, strand, name](std::uint64_t bytes) {
            if (auto held = runtime.lock())
                asio::co_spawn(strand, held->setMemoryTarget(name, bytes), [name](std::exception_ptr error) {
                    if (error)
                        logDroppedError(LogCategory::containers, "Could not set the memory target of " + name,
                                        error);
                });
        });
    }
    // Entered before the seeding, since exec and runCapturing turn away a name that is not in
    // live_. Callers of ensureRunning still do not get the container early, because they wait on
    // the entry in starting_.
    started.live_.insert_or_assign(
        name, LiveContainer{gateway, instance.freshlyCloned, balloon, memoryBytes, spec.cpus()});
    logInfo(LogCategory::containers, "Started " + name);
    updateBackgroundActivity(started);
    startBalloonLoopIfNeeded(self);

    // The recipe is recorded only after a seeding that reports success. One that returns false
    // leaves no record, and the start still goes through.
    if (instance.needsSeed) {
        const bool seeded = co_await seed(self, spec);
        if (seeded) recordSeedRecipe(st(self), name);
    }
    // Only a fresh clone that has a control socket is checked; a later start of the same instance
    // skips this.
    if (instance.freshlyCloned && spec.controlSocketHostPath()) co_await verifyControlBridge(self, spec);
    co_return Started{name, gateway};
}

// Call it after live_ has changed. It acts only when the map goes between empty and not empty: a
// second container starting, or one of two stopping, changes nothing.
void Bodies::updateBackgroundActivity(LinuxContainerEngine& s) {
    // No system call stands behind it here: the bookkeeping keeps the rule visible (held
    // exactly while a container runs) for whatever comes to need it.
    if (!s.live_.empty() && !s.backgroundActivity_) {
        s.backgroundActivity_ = true;
        logDebug(LogCategory::containers, "Morvane sandbox container running");
    } else if (s.live_.empty() && s.backgroundActivity_) {
        s.backgroundActivity_ = false;
        logDebug(LogCategory::containers, "No sandbox container runs any more");
    }
}

// ---------------------------------------------------------------------------------------------
// Processes.

asio::awaitable<std::shared_ptr<ProcessHandle>>
Bodies::exec(Engine self, std::string name, std::string workdir, std::map<std::string, std::string> env,
             std::vector<std::string> argv, std::optional<std::int64_t> uid, std::optional<std::int64_t> gid,
             std::optional<std::uint64_t> memoryLimitBytes) {
    auto& s = st(self);
    // Refused here with the container's name, before the runtime is asked. A container must have
    // come through ensureRunning first.
    if (!s.live_.contains(name)) throw ContainerError::notRunning(name);
    RuntimeProcessConfig config;
    config.argv = std::move(argv);
    for (const auto& [key, value] : env)
        config.env.push_back(key + "=" + value);
    config.workdir = std::move(workdir);
    // Missing ids mean root inside the container. The group does not follow the user: uid 1000
    // without a gid runs as 1000:0.
    config.uid = checkedID(uid.value_or(0), "the user id");
    config.gid = checkedID(gid.value_or(0), "the group id");
    config.memoryLimitBytes = memoryLimitBytes;
    co_return co_await s.runtime_->exec(name, std::move(config));
}

asio::awaitable<std::optional<ContainerEngine::Captured>>
Bodies::runCapturing(Engine self, std::string name, std::vector<std::string> argv,
                     std::map<std::string, std::string> env, std::int64_t uid, std::int64_t gid) {
    // Callers can tell three outcomes apart by where they come from: no value when the container
    // is not live, -1 with the error's text when the process could not be started, and otherwise
    // the exit code with the output.
    if (!st(self).live_.contains(name)) co_return std::nullopt;
    std::shared_ptr<ProcessHandle> handle;
    std::string failure;
    try {
        handle = co_await exec(self, name, "/", std::move(env), std::move(argv), uid, gid, std::nullopt);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!handle) co_return Captured{-1, failure};

    using namespace asio::experimental::awaitable_operators;
    // These coroutines do nothing until they are awaited. Joined below, they read both streams
    // while waiting for the exit; reading one after the other could leave the process stuck on a
    // full stream that is not being read yet.
    auto out = keptLines(handle->stdoutLines());
    auto err = keptLines(handle->stderrLines());
    auto waiting = exitStatus(handle);
    auto all = std::move(waiting) && std::move(out) && std::move(err);
    // The values come in the order of the operands, so the exit status stays first.
    auto [exitCode, outLines, errLines] = co_await std::move(all);

    // Keeps the tail of the output, with the whole of stdout placed before stderr rather than in
    // the order of writing. Were the limit 3, stdout a, b and stderr x, y would give b, x, y, so
    // error lines outlast ordinary ones.
    std::deque<std::string> last;
    for (auto* lines : {&outLines, &errLines})
        for (auto& line : *lines) {
            last.push_back(std::move(line));
            if (last.size() > LinuxContainerEngine::capturedLinesReturned) last.pop_front();
        }
    std::string output;
    for (std::size_t i = 0; i < last.size(); ++i) {
        // The break goes between lines, so the text ends without one, and no lines give an empty
        // text.
        if (i) output += '\n';
        output += last[i];
    }
    co_return Captured{exitCode, std::move(output)};
}

// ---------------------------------------------------------------------------------------------
// Stopping.

asio::awaitable<void> Bodies::stop(Engine self, std::string name) {
    // A name that is not live is no error, which lets restart and remove call this without a look
    // first.
    if (!st(self).live_.contains(name)) co_return;
    try {
        co_await st(self).runtime_->stop(name);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::containers, "Could not stop " + name);
    }
    // Reached also when the runtime's stop threw. The entry goes either way, so the next
    // ensureRunning makes a new start instead of answering from the old entry.
    auto& s = st(self);
    s.live_.erase(name);
    logInfo(LogCategory::containers, "Stopped " + name);
    updateBackgroundActivity(s);
}

asio::awaitable<bool> Bodies::restart(Engine self, std::string name) {
    std::optional<ContainerSpec> spec;
    // Copied before the stop suspends, since another body may replace or erase the record
    // meanwhile. Without a record the container is still stopped, and the result is false.
    if (auto it = st(self).lastSpec_.find(name); it != st(self).lastSpec_.end()) spec = it->second;
    co_await stop(self, name);
    if (!spec) co_return false;
    try {
        // Goes through ensureRunning, so a restart joins a start of the same name that another
        // caller has begun in the meantime.
        co_await ensureRunning(self, *spec);
    } catch (const std::exception& error) {
        logError(LogCategory::containers, "Could not restart " + name + ": " + error.what());
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Bodies::remove(Engine self, std::string name) {
    co_await stop(self, name);
    auto& s = st(self);
    // Forgotten along with the folder: a later restart of this name returns false rather than
    // bring the container back.
    s.lastSpec_.erase(name);
    fs::path dir;
    try {
        dir = instanceDir(s, name);
    } catch (const std::exception&) {
        co_return true; // a name that cannot be a folder of ours has none
    }
    std::error_code error;
    // The runtime unmounts a container's layer when it stops it, and an earlier run's mounts go
    // at the first use; only then may its folder go.
    co_await runtimeReady(self);
    discardFolder(st(self), dir);
    removeUnusedTrees(st(self));
    // The answer comes from the disk and not from the calls above: true when nothing is left at
    // the path, also when there was no folder to begin with. A link counts as something left,
    // since symlink_status does not follow it.
    co_return !fs::exists(fs::symlink_status(dir, error));
}

asio::awaitable<void> Bodies::shutdown(Engine self) {
    auto& s = st(self);
    // The loop is told to end first, and then the containers are stopped one after the other.
    if (s.balloonLoopCancel_) s.balloonLoopCancel_->emit(asio::cancellation_type::terminal);
    // The names are copied because stop erases from live_ and suspends in between, so an iteration
    // over the map itself would not survive it.
    std::vector<std::string> names;
    for (const auto& [name, entry] : s.live_)
        names.push_back(name);
    for (const auto& name : names)
        co_await stop(self, name);
}

// ---------------------------------------------------------------------------------------------
// Readings.

asio::awaitable<std::optional<ContainerStatistics>> Bodies::statistics(Engine self, std::string name) {
    // A failed reading becomes an empty result and a log entry, so a caller such as
    // sampleResourceUsage needs no handler of its own.
    try {
        co_return co_await st(self).runtime_->statistics(name);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::containers, "Could not read the statistics of " + name);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<ContainerResourceSample>> Bodies::sampleResourceUsage(Engine self,
                                                                                    std::string name) {
    // The iterator is used only up to the first co_await; what is needed later is copied out,
    // because a stop may erase the entry during the readings.
    auto it = st(self).live_.find(name);
    if (it == st(self).live_.end()) co_return std::nullopt;
    // At least one processor, so the division below has no zero in it.
    const std::uint64_t cpus = std::uint64_t(std::max(it->second.cpus, 1));
    const auto clock = st(self).clock_;
    const auto first = co_await statistics(self, name);
    if (!first) co_return std::nullopt;
    // CPU use is a growing counter, so a share needs two readings and the time between them. The
    // clock is read after each reading, and the 200 ms sleep leaves the strand to other bodies.
    const std::uint64_t t0 = clock->nowNanos();
    co_await sleepFor(*clock, 200'000'000);
    const auto second = co_await statistics(self, name);
    if (!second) co_return std::nullopt;
    const std::uint64_t t1 = clock->nowNanos();

    // At least one microsecond, so that a clock that has not moved does not cause a division by
    // zero. The comparison of t1 and t0 keeps the unsigned difference from wrapping.
    const double elapsedMicros = std::max<double>(double(t1 > t0 ? t1 - t0 : 0) / 1000.0, 1.0);
    const double before = double(first->cpuUsageMicros.value_or(0));
    const double after = double(second->cpuUsageMicros.value_or(0));
    // A counter that went back, as after a restart between the readings, gives 0 rather than a
    // negative share.
    const double delta = std::max(after - before, 0.0);
    // The share is of all the container's processors together: 100000 µs used in 200000 µs on 2
    // processors is 100000 / 400000, or 25 percent. Both ends are clamped because the readings and
    // the clock are not taken at the same instant.
    const double percent = std::clamp(delta / (elapsedMicros * double(cpus)) * 100.0, 0.0, 100.0);
    ContainerResourceSample sample;
    sample.cpuPercent = percent;
    // Memory is a current value, so the later reading alone serves. Without it the sample keeps
    // its default memory fields and still carries the processor share.
    if (second->memory) {
        sample.memoryUsedBytes = second->memory->usageBytes;
        sample.memoryTotalBytes = second->memory->limitBytes;
    }
    co_return sample;
}

asio::awaitable<ControlPlaneProbe> Bodies::probeControlPlane(Engine self, std::string name) {
    std::vector<std::string> argv{"node", "-e", controlPlaneProbeScript()};
    // Runs as root in the container. The result goes on unopened, so the verdict also has to deal
    // with no value, for a container that is not live, and with -1, for a script that could not be
    // started.
    const auto result = co_await runCapturing(self, std::move(name), std::move(argv), {}, 0, 0);
    co_return controlPlaneVerdict(result);
}

// ---------------------------------------------------------------------------------------------
// The public operations: each hops onto the strand.

asio::awaitable<std::optional<std::string>> LinuxContainerEngine::unsupportedReason() {
    // The pattern of the methods below: onStrand runs the named body on the strand, and
    // shared_from_this becomes its self argument, so the engine stays alive until the body is
    // done.
    co_return co_await onStrand(strand_, &Bodies::runtimeReady, shared_from_this());
}

asio::awaitable<bool> LinuxContainerEngine::isSupported() {
    const auto reason = co_await unsupportedReason();
    co_return !reason.has_value();
}

namespace {
// Coroutine forms of plain functions, so that onStrand can run them like the longer bodies. Text
// arguments are taken by value: they then live in the coroutine's frame and do not depend on the
// caller's variables.
struct SmallBodies {
    using Phase = ContainerDownloadProgress::Phase;
    static asio::awaitable<std::optional<RegistryAuth>> registryAuth(Engine self, std::string reference) {
        co_return Bodies::registryAuth(Bodies::st(self), reference);
    }
    static asio::awaitable<std::optional<std::string>> recordedDigest(Engine self, std::string reference) {
        co_return Bodies::recordedRootfsDigest(Bodies::st(self), reference);
    }
    static asio::awaitable<void> begin(Engine self, Phase phase) {
        Bodies::beginDownload(Bodies::st(self), phase);
        co_return;
    }
    static asio::awaitable<void> advance(Engine self, std::int64_t received, std::int64_t total,
                                         Phase phase) {
        Bodies::advanceDownload(Bodies::st(self), received, total, phase);
        co_return;
    }
    static asio::awaitable<void> setPhase(Engine self, Phase phase) {
        Bodies::setDownloadPhase(Bodies::st(self), phase);
        co_return;
    }
    static asio::awaitable<void> end(Engine self) {
        Bodies::endDownload(Bodies::st(self));
        co_return;
    }
    // These are only declared here, since their definitions use Bodies::Reads, which has to be
    // complete first.
    static asio::awaitable<std::optional<ContainerDownloadProgress>> progress(Engine self);
    static asio::awaitable<std::optional<ContainerSpec>> lastSpec(Engine self, std::string name);
    static asio::awaitable<bool> activity(Engine self);
    static asio::awaitable<bool> loop(Engine self);
    static asio::awaitable<bool> isRunning(Engine self, std::string name);
    static asio::awaitable<bool> exists(Engine self, std::string name);
    static asio::awaitable<std::vector<std::string>> list(Engine self);
    static asio::awaitable<void> removeDefault(Engine self);
};
} // namespace

// Reads of the actor's state, kept apart from the bodies above.
struct LinuxContainerEngine::Bodies::Reads {
    // As a struct nested in the engine, Reads may touch its private members; SmallBodies stands
    // outside the engine and goes through it. The results are copies, so what leaves the strand is
    // a snapshot that later changes do not reach.
    static std::optional<ContainerDownloadProgress> progress(const LinuxContainerEngine& s) {
        return s.downloadProgress_;
    }
    static std::optional<ContainerSpec> lastSpec(const LinuxContainerEngine& s, const std::string& name) {
        if (auto it = s.lastSpec_.find(name); it != s.lastSpec_.end()) return it->second;
        return std::nullopt;
    }
    static bool activity(const LinuxContainerEngine& s) { return s.backgroundActivity_; }
    static bool loop(const LinuxContainerEngine& s) { return s.balloonLoop_; }
    static bool isRunning(const LinuxContainerEngine& s, const std::string& name) {
        return s.live_.contains(name);
    }
    static std::vector<std::string> list(const LinuxContainerEngine& s) {
        std::vector<std::string> names;
        for (const auto& [name, entry] : s.live_)
            names.push_back(name);
        return names;
    }
};

asio::awaitable<std::optional<ContainerDownloadProgress>> SmallBodies::progress(Engine self) {
    co_return Bodies::Reads::progress(Bodies::st(self));
}
asio::awaitable<std::optional<ContainerSpec>> SmallBodies::lastSpec(Engine self, std::string name) {
    co_return Bodies::Reads::lastSpec(Bodies::st(self), name);
}
asio::awaitable<bool> SmallBodies::activity(Engine self) {
    co_return Bodies::Reads::activity(Bodies::st(self));
}
asio::awaitable<bool> SmallBodies::loop(Engine self) {
    co_return Bodies::Reads::loop(Bodies::st(self));
}
asio::awaitable<bool> SmallBodies::isRunning(Engine self, std::string name) {
    co_return Bodies::Reads::isRunning(Bodies::st(self), name);
}
asio::awaitable<bool> SmallBodies::exists(Engine self, std::string name) {
    // A live container exists whatever the disk says; otherwise its folder decides, which also
    // finds containers that are stopped.
    if (Bodies::Reads::isRunning(Bodies::st(self), name)) co_return true;
    try {
        std::error_code error;
        // A link in the folder's place does not count as a directory, because its own status is
        // taken and not its target's.
        co_return fs::is_directory(fs::symlink_status(Bodies::instanceDir(Bodies::st(self), name), error));
    } catch (const std::exception&) {
    }
    co_return false;
}
asio::awaitable<std::vector<std::string>> SmallBodies::list(Engine self) {
    co_return Bodies::Reads::list(Bodies::st(self));
}
asio::awaitable<void> SmallBodies::removeDefault(Engine self) {
    co_await Bodies::discardCachedRootfs(self, std::string(ProjectSandbox::defaultImage));
}

asio::awaitable<std::optional<RegistryAuth>> LinuxContainerEngine::registryAuth(std::string reference) {
    co_return co_await onStrand(strand_, &SmallBodies::registryAuth, shared_from_this(),
                                std::move(reference));
}
asio::awaitable<std::optional<std::string>>
LinuxContainerEngine::recordedRootfsDigest(std::string reference) {
    co_return co_await onStrand(strand_, &SmallBodies::recordedDigest, shared_from_this(),
                                std::move(reference));
}
asio::awaitable<void> LinuxContainerEngine::pruneObsoleteRootfs() {
    co_await onStrand(strand_, &Bodies::pruneObsoleteRootfs, shared_from_this());
}
asio::awaitable<void> LinuxContainerEngine::beginDownload(ContainerDownloadProgress::Phase phase) {
    co_await onStrand(strand_, &SmallBodies::begin, shared_from_this(), phase);
}
asio::awaitable<void> LinuxContainerEngine::advanceDownload(std::int64_t addReceived, std::int64_t addTotal,
                                                            ContainerDownloadProgress::Phase phase) {
    co_await onStrand(strand_, &SmallBodies::advance, shared_from_this(), addReceived, addTotal, phase);
}
asio::awaitable<void> LinuxContainerEngine::setDownloadPhase(ContainerDownloadProgress::Phase phase) {
    co_await onStrand(strand_, &SmallBodies::setPhase, shared_from_this(), phase);
}
asio::awaitable<void> LinuxContainerEngine::endDownload() {
    co_await onStrand(strand_, &SmallBodies::end, shared_from_this());
}
// No value means that no progress is held. The answer may be out of date by the time the caller
// reads it.
asio::awaitable<std::optional<ContainerDownloadProgress>> LinuxContainerEngine::currentDownloadProgress() {
    co_return co_await onStrand(strand_, &SmallBodies::progress, shared_from_this());
}
// The spec last given to ensureRunning, whether or not that start succeeded. It outlives a stop
// and goes with remove.
asio::awaitable<std::optional<ContainerSpec>> LinuxContainerEngine::lastSpec(std::string name) {
    co_return co_await onStrand(strand_, &SmallBodies::lastSpec, shared_from_this(), std::move(name));
}
asio::awaitable<bool> LinuxContainerEngine::holdsBackgroundActivity() {
    co_return co_await onStrand(strand_, &SmallBodies::activity, shared_from_this());
}
asio::awaitable<bool> LinuxContainerEngine::balloonLoopRunning() {
    co_return co_await onStrand(strand_, &SmallBodies::loop, shared_from_this());
}
// Stops the live containers and the memory loop. The destructor does neither, so an owner that
// wants them stopped awaits this before letting the engine go.
asio::awaitable<void> LinuxContainerEngine::shutdown() {
    co_await onStrand(strand_, &Bodies::shutdown, shared_from_this());
}
asio::awaitable<ImageUpdateStatus> LinuxContainerEngine::checkDefaultImageUpdate() {
    co_return co_await onStrand(strand_, &Bodies::checkDefaultImageUpdate, shared_from_this());
}
// Runs the same pass as reclaimMemoryNow, whatever number is given.
asio::awaitable<void> LinuxContainerEngine::adjustBalloons(std::int64_t) {
    co_await onStrand(strand_, &Bodies::reclaimMemoryNow, shared_from_this());
}
asio::awaitable<void> LinuxContainerEngine::reclaimMemoryNow() {
    co_await onStrand(strand_, &Bodies::reclaimMemoryNow, shared_from_this());
}
// Callers may overlap: for one name they share a start, and for different names the starts
// interleave wherever one of them suspends.
asio::awaitable<ContainerEngine::Started> LinuxContainerEngine::ensureRunning(ContainerSpec spec) {
    co_return co_await onStrand(strand_, &Bodies::ensureRunning, shared_from_this(), std::move(spec));
}
// Ids out of range and names that are not live are found in the body, so those errors arrive when
// the result is awaited.
asio::awaitable<std::shared_ptr<ProcessHandle>>
LinuxContainerEngine::exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
                           std::vector<std::string> argv, std::optional<std::int64_t> uid,
                           std::optional<std::int64_t> gid, std::optional<std::uint64_t> memoryLimitBytes) {
    co_return co_await onStrand(strand_, &Bodies::exec, shared_from_this(), std::move(name),
                                std::move(workdir), std::move(env), std::move(argv), uid, gid,
                                memoryLimitBytes);
}
asio::awaitable<std::optional<ContainerEngine::Captured>>
LinuxContainerEngine::runCapturing(std::string name, std::vector<std::string> argv,
                                   std::map<std::string, std::string> env, std::int64_t uid,
                                   std::int64_t gid) {
    co_return co_await onStrand(strand_, &Bodies::runCapturing, shared_from_this(), std::move(name),
                                std::move(argv), std::move(env), uid, gid);
}
asio::awaitable<void> LinuxContainerEngine::stop(std::string name) {
    co_await onStrand(strand_, &Bodies::stop, shared_from_this(), std::move(name));
}
asio::awaitable<bool> LinuxContainerEngine::restart(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::restart, shared_from_this(), std::move(name));
}
asio::awaitable<bool> LinuxContainerEngine::remove(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::remove, shared_from_this(), std::move(name));
}
// Turns true as soon as the runtime has started the container, even while it is still being
// seeded. To wait until it can be used, await ensureRunning.
asio::awaitable<bool> LinuxContainerEngine::isRunning(std::string name) {
    co_return co_await onStrand(strand_, &SmallBodies::isRunning, shared_from_this(), std::move(name));
}
asio::awaitable<bool> LinuxContainerEngine::containerExists(std::string name) {
    co_return co_await onStrand(strand_, &SmallBodies::exists, shared_from_this(), std::move(name));
}
// Names the containers in live_ alone; a stopped one whose folder remains shows up in
// containerExists but not here.
asio::awaitable<std::vector<std::string>> LinuxContainerEngine::list() {
    co_return co_await onStrand(strand_, &SmallBodies::list, shared_from_this());
}
// Takes at least the 200 ms between its two readings, during which other calls can use the strand.
asio::awaitable<std::optional<ContainerResourceSample>>
LinuxContainerEngine::sampleResourceUsage(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::sampleResourceUsage, shared_from_this(), std::move(name));
}
asio::awaitable<ControlPlaneProbe> LinuxContainerEngine::probeControlPlane(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::probeControlPlane, shared_from_this(), std::move(name));
}
asio::awaitable<ContainerKillDiagnosis> LinuxContainerEngine::diagnoseKill(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::diagnoseKill, shared_from_this(), std::move(name));
}
asio::awaitable<void> LinuxContainerEngine::reconcileDisk(std::set<std::string> keepNames) {
    co_await onStrand(strand_, &Bodies::reconcileDisk, shared_from_this(), std::move(keepNames));
}
asio::awaitable<void> LinuxContainerEngine::removeDefaultRootfs() {
    co_await onStrand(strand_, &SmallBodies::removeDefault, shared_from_this());
}

} // namespace morvane
