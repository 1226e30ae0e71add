/*
 * Keeps agent containers running while they have users and stops, restarts, updates or removes
 * them through a ContainerEngine once they have none. Operations that touch the use counts, idle
 * timeouts, pins or pending steps hop onto one strand and run as static coroutines of Bodies; the
 * others call the engine directly and at most read the physical names, which have their own mutex.
 * A successful start is paired with one finish, and the last finish arms an idle timer that ends
 * in a stop. Idle stops and restarts of one name queue behind each other in pendingLifecycle_, and
 * a start waits for the step it finds there. Other work can use the strand during a co_await, so
 * use counts are read again after a suspension.
 */
#include "MorvaneCore/Containers/LinuxContainerManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace asio = boost::asio;

using Manager = LinuxContainerManager;

// The size is part of the type: a new word needs a larger count here and in the declaration, and a
// count larger than the list would leave empty words at the end for randomFunWord to draw.
const std::array<std::string_view, 118> LinuxContainerManager::funWords = {
    "wobble",      "kerfuffle", "noodle",       "quokka",      "zephyr",      "pickle",
    "bumble",      "gizmo",     "waffle",       "snazzy",      "doodad",      "kumquat",
    "flapjack",    "wombat",    "gadget",       "muffin",      "pretzel",     "narwhal",
    "tangelo",     "bramble",   "fiddle",       "galoot",      "hodgepodge",  "jamboree",
    "kazoo",       "lollop",    "moxie",        "nincompoop",  "oodles",      "persnickety",
    "quibble",     "razzle",    "skedaddle",    "tumbleweed",  "umpteen",     "vortex",
    "whirligig",   "yonder",    "zigzag",       "bonbon",      "cattywampus", "discombobulate",
    "doozy",       "flummox",   "gobbledygook", "hullabaloo",  "lollygag",    "malarkey",
    "nifty",       "obelisk",   "pumpernickel", "quagmire",    "rumpus",      "snickerdoodle",
    "thingamajig", "widget",    "zonk",         "blunderbuss", "cahoots",     "dingus",
    "epiphany",    "frippery",  "gubbins",      "haberdash",   "iguana",      "junket",
    "kerplunk",    "limerick",  "mollusk",      "nimbus",      "ottoman",     "platypus",
    "quasar",      "rutabaga",  "squiggle",     "trundle",     "ukulele",     "vagabond",
    "walrus",      "xylophone", "yodel",        "ziggurat",    "abacus",      "bazooka",
    "conundrum",   "dapper",    "embiggen",     "flabbergast", "gizzard",     "hobnob",
    "inkling",     "jubilee",   "kerchief",     "loofah",      "marmalade",   "nugget",
    "octopus",     "paprika",   "quokkas",      "ricochet",    "sasquatch",   "tadpole",
    "umbrella",    "verbena",   "whatsit",      "yowza",       "zucchini",    "bumblebee",
    "cucumber",    "doohickey", "fandango",     "gargoyle",    "hiccup",      "jellybean",
    "kookaburra",  "lemur",     "meerkat",      "noggin"};

// ---------------------------------------------------------------------------------------------
// Naming

std::string LinuxContainerManager::containerName(const SessionID& session) {
    // The name follows from the session alone, so teardown, reconcile and the background holds can
    // build it again without looking anything up.
    std::string shortForm = session.shortForm();
    // The character goes in as unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    std::transform(shortForm.begin(), shortForm.end(), shortForm.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return "morvane-" + shortForm + std::string(channelSuffix);
}

// Without the split every backend shares the generic container. With it a backend gets the
// container of its family, so codex and codexExec meet in one and share its use count and idle
// timer.
std::string LinuxContainerManager::sharedContainerName(BackendID backend, bool split) {
    if (!split) return std::string(sharedControlContainerName);
    // There is no default label, so a compiler can warn when a new enumerator has no case here.
    switch (backend) {
    case BackendID::claudeCode:
        return std::string(claudeControlContainerName);
    case BackendID::codex:
    case BackendID::codexExec:
        return std::string(codexControlContainerName);
    case BackendID::grok:
        return std::string(xaiControlContainerName);
    case BackendID::opencode:
        return std::string(opencodeControlContainerName);
    case BackendID::hermes:
        return std::string(hermesControlContainerName);
    case BackendID::cursorAgent:
        return std::string(cursorControlContainerName);
    case BackendID::openclaw:
        return std::string(openclawControlContainerName);
    // This backend has no container of its own and leaves the switch for the generic name below.
    case BackendID::acp:
        break;
    }
    return std::string(sharedControlContainerName);
}

// Looks at the end of the name alone, which is why containerName and physicalControlName both put
// the channel suffix last.
bool LinuxContainerManager::ownsContainer(std::string_view name) {
    return name.ends_with(channelSuffix);
}

// Expects a logical name. The answer decides in materializePhysical whether a word is drawn or the
// name is used as it stands.
bool LinuxContainerManager::isRandomizedControlName(std::string_view name) {
    return std::find(randomizedControlNames.begin(), randomizedControlNames.end(), name) !=
           randomizedControlNames.end();
}

// Expects the logical name: a physical name with a drawn word matches no row and would come out as
// "Shared", like the generic container.
std::string LinuxContainerManager::controlTypeLabel(std::string_view logicalName) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> labels = {{
        {claudeControlContainerName, "Claude"},
        {codexControlContainerName, "Codex"},
        {xaiControlContainerName, "xAI"},
        {opencodeControlContainerName, "OpenCode"},
        {openclawControlContainerName, "OpenClaw"},
        {hermesControlContainerName, "Hermes"},
        {cursorControlContainerName, "Cursor"},
    }};
    for (const auto& [name, label] : labels)
        if (name == logicalName) return std::string(label);
    return "Shared";
}

std::string LinuxContainerManager::randomFunWord() {
    // One source per thread, so concurrent callers need no lock.
    thread_local std::random_device source;
    // Both bounds are inclusive, hence the minus one: 118 words give the indexes 0 to 117.
    std::uniform_int_distribution<std::size_t> pick(0, funWords.size() - 1);
    return std::string(funWords[pick(source)]);
}

// The word "wombat" gives "morvane-control-wombat" followed by the channel suffix.
std::string LinuxContainerManager::physicalControlName(std::string_view word) {
    return "morvane-control-" + std::string(word) + std::string(channelSuffix);
}

// ---------------------------------------------------------------------------------------------
// Construction

std::shared_ptr<LinuxContainerManager> LinuxContainerManager::create(
    asio::any_io_executor executor, std::shared_ptr<ContainerEngine> engine, const SettingsStore& settings,
    OnSharedContainerRemoved onSharedContainerRemoved, std::shared_ptr<MonotonicClock> clock) {
    // The manager has to live in a shared_ptr, because its operations call shared_from_this and
    // its idle timers weak_from_this.
    return std::make_shared<LinuxContainerManager>(ConstructionKey{}, std::move(executor), std::move(engine),
                                                   settings, std::move(onSharedContainerRemoved),
                                                   std::move(clock));
}

// The idle timers are built from the members strand_ and clock_, not from the parameters: the
// clock argument may be null and has been moved from by then. Both members must therefore be
// declared before idleTimers_, as members are initialised in the order of declaration.
LinuxContainerManager::LinuxContainerManager(ConstructionKey, asio::any_io_executor executor,
                                             std::shared_ptr<ContainerEngine> engine,
                                             const SettingsStore& settings,
                                             OnSharedContainerRemoved onSharedContainerRemoved,
                                             std::shared_ptr<MonotonicClock> clock)
    : strand_(asio::make_strand(executor)), engine_(std::move(engine)), settings_(settings),
      onSharedContainerRemoved_(std::move(onSharedContainerRemoved)),
      clock_(clock ? std::move(clock) : MonotonicClock::steady(executor)), wordSource_(&randomFunWord),
      idleTimers_(strand_, clock_, LogCategory::containers) {
    // Later code calls engine_ without testing it, so a null engine is caught here.
    MORVANE_CHECK(engine_ != nullptr, "a container manager needs an engine");
}

LinuxContainerManager::~LinuxContainerManager() = default;

// Takes neither the strand nor a lock, while materializePhysical calls the source on the strand.
// Set it before the first container is started.
void LinuxContainerManager::setWordSourceForTesting(std::function<std::string()> source) {
    wordSource_ = std::move(source);
}

void LinuxContainerManager::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

// ---------------------------------------------------------------------------------------------
// Tables, on the strand

std::string LinuxContainerManager::physical(const std::string& name) const {
    // The lock lets threads off the strand, such as those in exec and the status walks, look names
    // up. A name without an entry, before its first start or after its removal, comes back
    // unchanged. The result is a copy and stays valid after the unlock.
    std::lock_guard lock(physicalMutex_);
    const auto found = physicalNames_.find(name);
    return found == physicalNames_.end() ? name : found->second;
}

std::string LinuxContainerManager::materializePhysical(const std::string& name) {
    checkOnStrand();
    std::lock_guard lock(physicalMutex_);
    // An existing entry wins, so a container that was stopped and is started again keeps its
    // physical name. A new word is drawn after forgetPhysical has erased the entry.
    if (const auto found = physicalNames_.find(name); found != physicalNames_.end()) return found->second;
    if (!isRandomizedControlName(name)) return physicalNames_[name] = name;

    // Gathers the physical names in use, so that two control containers do not end up with the
    // same one while free words are left.
    std::set<std::string> taken;
    for (const auto& [logical, physicalName] : physicalNames_)
        taken.insert(physicalName);
    // Bounded: with every word taken the last draw is used anyway.
    constexpr int maxRedraws = 50;
    // One draw comes before the loop, so the source is called at most 51 times. With "wombat"
    // taken, the draws wombat, wombat, kazoo end after two redraws with the kazoo name. The source
    // runs while physicalMutex_ is held, so it must not ask this manager for a name.
    std::string candidate = physicalControlName(wordSource_());
    for (int redraws = 0; taken.contains(candidate) && redraws < maxRedraws; ++redraws)
        candidate = physicalControlName(wordSource_());
    return physicalNames_[name] = candidate;
}

// Call this after the engine has been given the physical name: once the entry is gone, physical()
// answers with the logical name, and a randomized container could no longer be found by it.
void LinuxContainerManager::forgetPhysical(const std::string& name) {
    std::lock_guard lock(physicalMutex_);
    physicalNames_.erase(name);
}

std::int64_t LinuxContainerManager::activeCount(const std::string& name) const {
    checkOnStrand();
    // Uses find and not operator[], so asking about an unknown name adds no entry; a missing entry
    // counts as 0.
    const auto found = active_.find(name);
    return found == active_.end() ? 0 : found->second;
}

// Drops the timer, the count and the timeout together, whoever still uses the container. A finish
// that arrives later from such a user finds a count of 0, which finishOnStrand copes with.
void LinuxContainerManager::forgetUse(const std::string& name) {
    cancelIdleTimer(name);
    active_.erase(name);
    idleTimeouts_.erase(name);
}

void LinuxContainerManager::finishOnStrand(const std::string& name) {
    checkOnStrand();
    // A count of 2 becomes 1 and nothing more happens; 1 becomes 0 and arms the timer. With no
    // user recorded the result is -1, which is stored as 0 so that the next start counts from 0
    // again, and the timer is armed as well.
    const std::int64_t remaining = activeCount(name) - 1;
    active_[name] = std::max<std::int64_t>(remaining, 0);
    if (remaining <= 0) armIdleTimer(name);
}

// Uses the timeout recorded by the latest start of the name. Without one, after forgetUse for
// example, the default applies.
std::uint64_t LinuxContainerManager::idleTimeoutNanos(const std::string& name) const {
    const auto found = idleTimeouts_.find(name);
    return IdleTimers::timeoutNanos(found == idleTimeouts_.end() ? std::nullopt
                                                                 : std::optional(found->second),
                                    defaultIdleTimeoutSeconds);
}

// ---------------------------------------------------------------------------------------------
// Bodies

struct LinuxContainerManager::Bodies {
    using Self = std::shared_ptr<Manager>;
    using Body = std::function<asio::awaitable<void>()>;

    // Counts the caller as a user, waits for a stop or restart under way and then lets the engine
    // start the container under its physical name. The result carries the logical name, which is
    // the one that finished and exec expect back.
    static asio::awaitable<Started> ensureRunning(Self self, ContainerSpec spec) {
        self->checkOnStrand();
        const std::string name = spec.name();
        // Counted before the first suspension, so an idle stop that runs meanwhile leaves it.
        self->cancelIdleTimer(name);
        self->active_[name] += 1;
        self->idleTimeouts_[name] = spec.idleTimeout();
        if (const auto pending = self->pendingLifecycle_.find(name);
            pending != self->pendingLifecycle_.end()) {
            // Holds its own reference to the event, because a later lifecycle step may replace the
            // map entry during the wait.
            const std::shared_ptr<OneShotEvent> stopUnderWay = pending->second;
            co_await stopUnderWay->waitUnlessCancelled();
        }
        // The engine sees the physical name only. A first start of a randomized name draws its
        // word here.
        ContainerSpec renamed = spec.renamed(self->materializePhysical(name));
        // When the engine fails to start the container, the use counted above is given back and
        // the exception goes on to the caller. A caller whose start threw must therefore not call
        // finished, or one use would be taken off twice.
        std::exception_ptr failure;
        try {
            const Started started = co_await self->engine_->ensureRunning(std::move(renamed));
            co_return Started{name, started.hostGateway};
        } catch (...) {
            failure = std::current_exception();
        }
        self->finishOnStrand(name);
        std::rethrow_exception(failure);
    }

    static asio::awaitable<void> finished(Self self, std::string name) {
        self->finishOnStrand(name);
        co_return;
    }

    // The timer holds the manager weakly, so a pending timeout does not keep it alive. Once
    // locked, self keeps it alive until the stop has ended.
    static asio::awaitable<void> idleExpired(std::weak_ptr<Manager> weak, std::string name) {
        const Self self = weak.lock();
        if (!self) co_return;
        co_await stopIfIdle(self, std::move(name));
    }

    static asio::awaitable<void> stopIfIdle(Self self, std::string name) {
        self->checkOnStrand();
        // A start may have come in between the expiry and this point. Its use is already counted,
        // so the stop is given up.
        if (self->activeCount(name) != 0) co_return;
        logInfo(LogCategory::containers, "Stopping the idle container " + name);
        // The body gets its own copies of the engine and the physical name, because it may run
        // much later, behind earlier steps of the same name.
        std::shared_ptr<ContainerEngine> engine = self->engine_;
        std::string physicalName = self->physical(name);
        Body body = [engine, physicalName] { return engine->stop(physicalName); };
        co_await runExclusiveLifecycle(self, std::move(name), std::move(body));
    }

    // Runs `body` once every earlier stop or restart of the name has ended.
    static asio::awaitable<void> runExclusiveLifecycle(Self self, std::string name, Body body) {
        self->checkOnStrand();
        // No suspension lies between reading the previous event and storing the new one, so steps
        // form a chain: with A running, B waits for A and a later C waits for B. Entries stay in
        // the map after their step; whoever finds one then waits on an event that is already set.
        std::shared_ptr<OneShotEvent> previous;
        if (const auto found = self->pendingLifecycle_.find(name); found != self->pendingLifecycle_.end())
            previous = found->second;
        auto done = std::make_shared<OneShotEvent>();
        self->pendingLifecycle_[name] = done;
        // The step is spawned on its own and not awaited directly, so cancelling the caller ends
        // the caller's wait and not a stop or restart halfway through.
        asio::co_spawn(self->strand_, lifecycleStep(previous, done, std::move(body), std::move(name)),
                       asio::detached);
        co_await done->waitUnlessCancelled();
    }

    static asio::awaitable<void> lifecycleStep(std::shared_ptr<OneShotEvent> previous,
                                               std::shared_ptr<OneShotEvent> done, Body body,
                                               std::string name) {
        if (previous) co_await previous->waitUnlessCancelled();
        // An exception is logged and goes no further. Otherwise done would stay unset, and later
        // steps and starts of this name would wait for it without end. Callers of
        // runExclusiveLifecycle therefore do not learn of a failure.
        try {
            co_await body();
        } catch (...) {
            logDroppedError(LogCategory::containers,
                            "A stop or restart of the container " + name + " failed");
        }
        done->set();
    }

    static asio::awaitable<bool> isRunning(Self self, std::string name) {
        std::string physicalName = self->physical(name);
        const bool running = co_await self->engine_->isRunning(std::move(physicalName));
        co_return running;
    }

    // Stops the container even when it has users. The physical name is kept, so the next start
    // asks the engine for the same container.
    static asio::awaitable<void> stopAgentContainer(Self self, std::string name) {
        self->checkOnStrand();
        self->forgetUse(name);
        std::string physicalName = self->physical(name);
        co_await self->engine_->stop(std::move(physicalName));
    }

    static asio::awaitable<bool> removeAgentContainer(Self self, std::string name) {
        self->checkOnStrand();
        self->forgetUse(name);
        // The physical name has to be read before the entry is erased. It is erased even when the
        // engine reports that something was left, so a randomized container starts next time under
        // a newly drawn name.
        std::string physicalName = self->physical(name);
        const bool gone = co_await self->engine_->remove(std::move(physicalName));
        self->forgetPhysical(name);
        co_return gone;
    }

    // Returns nothing when the container is gone and its name when the removal left something
    // behind, so the caller can tell which one remains.
    static asio::awaitable<std::optional<std::string>> teardown(Self self, SessionID session,
                                                                bool waitForActive) {
        self->checkOnStrand();
        const std::string name = containerName(session);
        // Bounded, so a chat whose processes never end is torn down all the same. A sleep cut
        // short by cancellation counts as a sleep.
        for (int polls = 0; waitForActive && self->activeCount(name) > 0 && polls < teardownMaxPolls; ++polls)
            co_await sleepFor(*self->clock_, teardownPollNanos);
        // From here on the chat counts as ended even if the wait ran out: its uses and its pin are
        // dropped before the removal, so no idle timer is left to fire for it.
        self->forgetUse(name);
        self->pinned_.erase(name);
        std::string physicalName = self->physical(name);
        const bool gone = co_await self->engine_->remove(std::move(physicalName));
        self->forgetPhysical(name);
        if (gone) co_return std::nullopt;
        co_return name;
    }

    static asio::awaitable<void> teardownShared(Self self) {
        self->checkOnStrand();
        for (const std::string_view shared : sharedControlContainerNames) {
            const std::string name(shared);
            // Checked anew for each name, because a start may have come in while an earlier
            // container was being removed.
            if (self->activeCount(name) != 0) continue;
            self->forgetUse(name);
            std::string physicalName = self->physical(name);
            const bool gone = co_await self->engine_->remove(std::move(physicalName));
            if (!gone)
                logError(LogCategory::containers, "The disk of the container " + name + " survived removal");
            self->forgetPhysical(name);
            // The callback gets the logical name and runs even when the disk survived. A failure
            // in it is logged, so the remaining containers still get their turn.
            if (!self->onSharedContainerRemoved_) continue;
            try {
                auto removed = self->onSharedContainerRemoved_(name);
                co_await std::move(removed);
            } catch (...) {
                logDroppedError(LogCategory::containers,
                                "Cleaning up after the removed container " + name + " failed");
            }
        }
    }

    // The containers go before the root filesystem they were started from. Containers in use are
    // skipped by teardownShared, and the root filesystem is removed all the same.
    static asio::awaitable<void> recreateShared(Self self) {
        co_await teardownShared(self);
        co_await self->engine_->removeDefaultRootfs();
    }

    static asio::awaitable<void> restartShared(Self self) {
        self->checkOnStrand();
        for (const std::string_view shared : sharedControlContainerNames) {
            const std::string name(shared);
            // A restart would end the runs of its chats.
            if (self->activeCount(name) != 0) continue;
            // The engine restarts a stopped container from the settings it last started with too, and
            // only stops one it has none for.
            std::string physicalName = self->physical(name);
            std::shared_ptr<ContainerEngine> engine = self->engine_;
            // The lambda is no coroutine itself: it passes its captures on as arguments, and
            // restartBody keeps copies of them in its own frame. The coroutine thus does not
            // depend on the lambda staying alive.
            Body body = [engine, physicalName]() -> asio::awaitable<void> {
                return restartBody(engine, physicalName);
            };
            // An idle stop that fired during the restart would queue up behind it and end the
            // container that had just come back.
            self->cancelIdleTimer(name);
            co_await runExclusiveLifecycle(self, name, std::move(body));
        }
    }

    static asio::awaitable<void> restartBody(std::shared_ptr<ContainerEngine> engine,
                                             std::string physicalName) {
        const bool restarted = co_await engine->restart(physicalName);
        if (!restarted)
            logError(LogCategory::containers, "The container " + physicalName + " did not restart");
    }

    // Goes through the shared containers one after another. Those that are not running are left
    // out, so the list is empty when none runs.
    static asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs(Self self) {
        self->checkOnStrand();
        std::vector<AgentCLIUpdateResult> results;
        for (const std::string_view shared : sharedControlContainerNames) {
            const std::string name(shared);
            std::string physicalName = self->physical(name);
            const bool running = co_await self->engine_->isRunning(physicalName);
            if (!running) continue;
            std::string label = controlTypeLabel(name);
            // Held as a user, so no idle stop or recovery restart ends the install halfway.
            self->cancelIdleTimer(name);
            self->active_[name] += 1;
            // Failures of the engine come back as a result and not as an exception, so the use
            // counted above is given back below in either case, and the idle timer starts again
            // when it was the last.
            AgentCLIUpdateResult result = co_await updateOne(self, std::move(physicalName));
            result.container = std::move(label);
            results.push_back(std::move(result));
            self->finishOnStrand(name);
        }
        co_return results;
    }

    // Runs the command as uid 0 and gid 0, in line with the HOME of agentCLIUpdateEnvironment. An
    // empty result means either that the engine had no answer or that it threw. argv is a
    // reference held across a suspension, so pass vectors that outlive the call, as the static
    // command lists do.
    static asio::awaitable<std::optional<ContainerEngine::Captured>>
    capture(Self self, std::string physicalName, const std::vector<std::string>& argv) {
        try {
            co_return co_await self->engine_->runCapturing(std::move(physicalName), argv,
                                                           agentCLIUpdateEnvironment(), 0, 0);
        } catch (...) {
            logDroppedError(LogCategory::containers, "Running " + argv.front() + " in a container failed");
        }
        co_return std::nullopt;
    }

    static asio::awaitable<AgentCLIUpdateResult> updateOne(Self self, std::string physicalName) {
        const auto installed = co_await capture(self, physicalName, agentCLIUpdateCommand());
        if (!installed) co_return AgentCLIUpdateResult{{}, false, "Container not running"};
        if (installed->exitCode != 0)
            co_return AgentCLIUpdateResult{{}, false, trimmedText(installed->output)};
        // The install has succeeded by now, so a version query that fails or prints nothing still
        // counts as a success, with the plain detail "Updated".
        const auto version = co_await capture(self, std::move(physicalName), agentCLIVersionCommand());
        std::string detail = version ? trimmedText(version->output) : std::string();
        if (detail.empty()) co_return AgentCLIUpdateResult{{}, true, "Updated"};
        // A tool that reports another version than the one installed is not what was asked for
        // (an npm prefix or PATH that shadows it).
        for (const std::string_view pinned : {pinnedCodexVersion, pinnedClaudeCodeVersion})
            if (detail.find(pinned) == std::string::npos)
                co_return AgentCLIUpdateResult{
                    {}, false, "Expected version " + std::string(pinned) + ", the tools report: " + detail};
        co_return AgentCLIUpdateResult{{}, true, std::move(detail)};
    }

    // For " \n1.0\r\n" first is 2 and last is 4, so substr(2, 3) gives "1.0". Text of nothing but
    // white space gives an empty string, which updateOne relies on to notice a silent version
    // query.
    static std::string trimmedText(const std::string& text) {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return {};
        const auto last = text.find_last_not_of(" \t\r\n");
        return text.substr(first, last - first + 1);
    }

    static asio::awaitable<void> requestRecovery(Self self, std::string name) {
        self->checkOnStrand();
        // A second request for the name while one is under way returns at once and does not wait
        // for the outcome.
        if (!self->recoveryPending_.insert(name).second) co_return;
        // Cleared however the recovery ends, so a later request is heard.
        struct Pending {
            // The guard holds its own copies, so the manager is still there when the destructor
            // erases the entry, also when recover throws.
            Self self;
            std::string name;
            ~Pending() { self->recoveryPending_.erase(name); }
        } pending{self, name};
        // recover takes the name by reference. That works because this frame, which owns the
        // string, stays alive until the await ends.
        co_await recover(self, name);
    }

    // Restarts a container whose control plane leaves several probes in a row unanswered. One good
    // answer, a new user or a container that is no longer running calls the restart off.
    static asio::awaitable<void> recover(Self self, const std::string& name) {
        // A sleep cut short by cancellation counts as a sleep, so the wait stays bounded.
        for (int polls = 0; self->activeCount(name) > 0 && polls < recoveryMaxPolls; ++polls)
            co_await sleepFor(*self->clock_, recoveryPollNanos);
        // A container in use is never restarted.
        if (self->activeCount(name) > 0) co_return;
        const std::string physicalName = self->physical(name);
        if (!co_await self->engine_->isRunning(physicalName)) co_return;
        // The pause comes after the exit test, so the last failed probe is followed by none: with
        // three probes there would be two pauses.
        for (int probe = 1;; ++probe) {
            const ControlPlaneProbe answer = co_await self->engine_->probeControlPlane(physicalName);
            if (std::holds_alternative<ControlPlaneResponsive>(answer)) co_return;
            if (self->activeCount(name) > 0) co_return;
            if (probe == recoveryProbes) break;
            co_await sleepFor(*self->clock_, recoveryProbePauseNanos);
        }
        // The last probe was a suspension as well, so both conditions are tested again. The count
        // comes first, which saves asking the engine about a container in use.
        if (self->activeCount(name) > 0 || !co_await self->engine_->isRunning(physicalName)) co_return;
        logNotice(LogCategory::containers,
                  "Restarting the container " + physicalName + ": its control plane stopped answering");
        std::shared_ptr<ContainerEngine> engine = self->engine_;
        Body body = [engine, physicalName]() -> asio::awaitable<void> {
            return restartBody(engine, physicalName);
        };
        // Waits for the restart, so the name stays in recoveryPending_ until it has ended and
        // requests made meanwhile do not start a second one.
        co_await runExclusiveLifecycle(self, name, std::move(body));
    }

    // The pin makes armIdleTimer return early, so the container stays up even when its last user
    // finishes. Pins are a set and not a count: two holds of one session are undone by a single
    // release.
    static asio::awaitable<void> holdForBackgroundWait(Self self, SessionID session) {
        self->checkOnStrand();
        const std::string name = containerName(session);
        self->pinned_.insert(name);
        self->cancelIdleTimer(name);
        co_return;
    }

    static asio::awaitable<void> releaseBackgroundWait(Self self, SessionID session) {
        self->checkOnStrand();
        const std::string name = containerName(session);
        // A release without a hold changes nothing. Going on would cancel a timer that is already
        // running and start its timeout afresh.
        if (self->pinned_.erase(name) == 0) co_return;
        // The last `finished` arms the timer of a container still in use.
        if (self->activeCount(name) != 0) co_return;
        self->armIdleTimer(name);
    }
};

void LinuxContainerManager::armIdleTimer(const std::string& name) {
    checkOnStrand();
    // The old timer goes even when the container is pinned, so a name has no more than one timer
    // and a pinned one has none.
    idleTimers_.cancel(name);
    if (pinned_.contains(name)) return;
    // The timers are a member of the manager, so a shared pointer in their callback would be a
    // cycle that keeps the manager alive.
    std::weak_ptr<Manager> weak = weak_from_this();
    idleTimers_.arm(name, idleTimeoutNanos(name),
                    [weak](std::string expired) { return Bodies::idleExpired(weak, std::move(expired)); });
}

void LinuxContainerManager::cancelIdleTimer(const std::string& name) {
    checkOnStrand();
    idleTimers_.cancel(name);
}

// ---------------------------------------------------------------------------------------------
// Operations

asio::awaitable<Manager::Started> LinuxContainerManager::ensureRunningWithGateway(ContainerSpec spec) {
    // shared_from_this hands the body an owner of its own, so the manager outlives the operation
    // even if the caller lets go of it. The other operations that hop onto the strand do the same.
    co_return co_await onStrand(strand_, &Bodies::ensureRunning, shared_from_this(), std::move(spec));
}

asio::awaitable<std::string> LinuxContainerManager::ensureRunning(ContainerSpec spec) {
    const Started started = co_await ensureRunningWithGateway(std::move(spec));
    co_return started.name;
}

asio::awaitable<void> LinuxContainerManager::finished(std::string name) {
    co_await onStrand(strand_, &Bodies::finished, shared_from_this(), std::move(name));
}

// For callers that cannot await. On the strand the count drops before this returns; from elsewhere
// the work is queued and the count may drop later.
void LinuxContainerManager::finishBookkeeping(const std::string& name) {
    asio::dispatch(strand_, [self = shared_from_this(), name] { self->finishOnStrand(name); });
}

// Counts no user, so the caller must hold the container through ensureRunning for as long as the
// process runs. Otherwise an idle stop can end it.
asio::awaitable<std::shared_ptr<ProcessHandle>>
LinuxContainerManager::exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
                            std::vector<std::string> argv, std::optional<std::int64_t> uid,
                            std::optional<std::int64_t> gid) {
    // Limits of 2^33 GiB and more would not fit the byte count, and no machine has that much
    // memory to hold back: they mean no limit.
    constexpr std::int64_t largestLimitGiB = (std::int64_t(1) << 33) - 1;
    std::optional<std::uint64_t> memoryLimitBytes;
    // Compares logical names, which is why this comes before the translation below. The containers
    // of single chats get no limit per process.
    const bool shared = std::find(sharedControlContainerNames.begin(), sharedControlContainerNames.end(),
                                  name) != sharedControlContainerNames.end();
    if (shared) {
        const std::int64_t gib = ContainerServiceSettings::controlPerSessionMemoryGiB(settings_);
        // A setting of 4 gives 4 · 2^30 = 4294967296 bytes, and the largest accepted one stays
        // below 2^63, so the shift loses no bits. Zero and negative settings leave the limit
        // unset.
        if (gib > 0 && gib <= largestLimitGiB) memoryLimitBytes = std::uint64_t(gib) << 30;
    }
    std::string physicalName = physical(name);
    std::shared_ptr<ProcessHandle> handle =
        co_await engine_->exec(std::move(physicalName), std::move(workdir), std::move(env), std::move(argv),
                               uid, gid, memoryLimitBytes);
    co_return handle;
}

asio::awaitable<bool> LinuxContainerManager::isRunning(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::isRunning, shared_from_this(), std::move(name));
}

asio::awaitable<void> LinuxContainerManager::stopAgentContainer(std::string name) {
    co_await onStrand(strand_, &Bodies::stopAgentContainer, shared_from_this(), std::move(name));
}

asio::awaitable<bool> LinuxContainerManager::removeAgentContainer(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::removeAgentContainer, shared_from_this(), std::move(name));
}

asio::awaitable<void> LinuxContainerManager::reconcile(std::vector<SessionID> activeSessions) {
    // The shared names are not kept: a per-family container gets a new physical name after a
    // relaunch in any case, and the generic one is made again from the current image.
    std::set<std::string> keep;
    // Logical names suffice here: materializePhysical maps every name outside
    // randomizedControlNames to itself, so these are the names the engine knows.
    for (const SessionID& session : activeSessions)
        keep.insert(containerName(session));
    co_await engine_->reconcileDisk(std::move(keep));
}

asio::awaitable<std::optional<std::string>> LinuxContainerManager::teardown(SessionID session,
                                                                            bool waitForActive) {
    co_return co_await onStrand(strand_, &Bodies::teardown, shared_from_this(), std::move(session),
                                waitForActive);
}

asio::awaitable<void> LinuxContainerManager::teardownShared() {
    co_await onStrand(strand_, &Bodies::teardownShared, shared_from_this());
}

asio::awaitable<void> LinuxContainerManager::recreateShared() {
    co_await onStrand(strand_, &Bodies::recreateShared, shared_from_this());
}

asio::awaitable<void> LinuxContainerManager::restartShared() {
    co_await onStrand(strand_, &Bodies::restartShared, shared_from_this());
}

asio::awaitable<std::vector<AgentCLIUpdateResult>> LinuxContainerManager::updateAgentCLIs() {
    co_return co_await onStrand(strand_, &Bodies::updateAgentCLIs, shared_from_this());
}

const std::map<std::string, std::string>& LinuxContainerManager::agentCLIUpdateEnvironment() {
    static const std::map<std::string, std::string> environment = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", "/root"},
        {"NO_UPDATE_NOTIFIER", "1"}};
    return environment;
}

// Built from the same constants that updateOne looks for in the version output, so a changed pin
// takes effect in both places. The vector is static, so references to it stay valid while a
// coroutine is suspended.
const std::vector<std::string>& LinuxContainerManager::agentCLIUpdateCommand() {
    static const std::vector<std::string> command = {
        "npm", "install", "-g", "@openai/codex@" + std::string(pinnedCodexVersion),
        "@anthropic-ai/claude-code@" + std::string(pinnedClaudeCodeVersion)};
    return command;
}

// The semicolon runs the second tool even when the first fails or is missing. The exit code is
// that of the last command alone, so updateOne goes by the text and ignores the code.
const std::vector<std::string>& LinuxContainerManager::agentCLIVersionCommand() {
    static const std::vector<std::string> command = {
        "sh", "-c", "codex --version 2>/dev/null; claude --version 2>/dev/null"};
    return command;
}

// The walks below read only the physical names, which any thread may.
asio::awaitable<ControlContainerStatus> LinuxContainerManager::controlContainerStatus() {
    ControlContainerStatus status;
    for (const std::string_view shared : sharedControlContainerNames) {
        const std::string physicalName = physical(std::string(shared));
        // A running container settles both answers, so the walk ends there. Otherwise it goes on
        // through all names, since a later one may still be running.
        if (co_await engine_->isRunning(physicalName)) co_return ControlContainerStatus{true, true};
        if (co_await engine_->containerExists(physicalName)) status.exists = true;
    }
    co_return status;
}

asio::awaitable<std::vector<SharedControlContainer>> LinuxContainerManager::controlContainers() {
    std::vector<SharedControlContainer> entries;
    for (const std::string_view shared : sharedControlContainerNames) {
        std::string physicalName = physical(std::string(shared));
        const bool running = co_await engine_->isRunning(physicalName);
        // Existence is asked about only when the container does not run. The entry carries the
        // physical name, which diagnoseKill and probeControlPlane take without translating it.
        if (!running && !co_await engine_->containerExists(physicalName)) continue;
        entries.push_back({controlTypeLabel(shared), std::move(physicalName), running});
    }
    co_return entries;
}

// Returns the sample of the first container that has one, in the order of the shared names, and
// not a sum over all of them.
asio::awaitable<std::optional<ContainerResourceSample>> LinuxContainerManager::controlContainerUsage() {
    for (const std::string_view shared : sharedControlContainerNames) {
        std::optional<ContainerResourceSample> sample =
            co_await engine_->sampleResourceUsage(physical(std::string(shared)));
        if (sample) co_return sample;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<ContainerDownloadProgress>> LinuxContainerManager::controlDownloadProgress() {
    co_return co_await engine_->currentDownloadProgress();
}

asio::awaitable<ImageUpdateStatus> LinuxContainerManager::checkImageUpdate() {
    co_return co_await engine_->checkDefaultImageUpdate();
}

asio::awaitable<void> LinuxContainerManager::reclaimMemoryNow() {
    co_await engine_->reclaimMemoryNow();
}

asio::awaitable<void> LinuxContainerManager::holdForBackgroundWait(SessionID session) {
    co_await onStrand(strand_, &Bodies::holdForBackgroundWait, shared_from_this(), std::move(session));
}

asio::awaitable<void> LinuxContainerManager::releaseBackgroundWait(SessionID session) {
    co_await onStrand(strand_, &Bodies::releaseBackgroundWait, shared_from_this(), std::move(session));
}

std::vector<std::string> LinuxContainerManager::allSharedControlContainerNames() const {
    return {sharedControlContainerNames.begin(), sharedControlContainerNames.end()};
}

// Takes the physical name and passes it on unchanged; a logical name of a randomized container
// would not be translated.
asio::awaitable<ContainerKillDiagnosis> LinuxContainerManager::diagnoseKill(std::string physicalName) {
    co_return co_await engine_->diagnoseKill(std::move(physicalName));
}

asio::awaitable<ControlPlaneProbe> LinuxContainerManager::probeControlPlane(std::string physicalName) {
    co_return co_await engine_->probeControlPlane(std::move(physicalName));
}

// Takes the logical name, unlike the probe above, because the use counts are kept under it. It
// returns when the recovery has ended or turned out not to be needed.
asio::awaitable<void> LinuxContainerManager::requestControlPlaneRecovery(std::string name) {
    co_await onStrand(strand_, &Bodies::requestRecovery, shared_from_this(), std::move(name));
}

} // namespace morvane
