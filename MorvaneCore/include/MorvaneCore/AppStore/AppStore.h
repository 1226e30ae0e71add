#pragma once

// The one store of application state that every view binds to. Confined to the main thread:
// it is built with the main executor and every property read or write checks that it runs
// there. Observed properties register their reads with the store's registrar and notify after
// a write that changes them (a write of an equal value stores it and notifies nobody; a
// property whose type has no value equality always notifies; an in-place change always
// notifies). The property list itself lives once, in AppStoreProperties.def, from which the
// members, accessors, observation keys and the ordered listing below are generated.
//
// Accessors per kind of property:
//   observed  `name()`, `setName(value)` (the comparing write), `modifyName(fn)` (in place)
//   plain     `name()`, `setName(value)` (stores, notifies nobody)
//   lazy      `name()` (built on first read and kept; notifies nobody)
//   constant  `name()`

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStoreTypes.h"
#include "MorvaneCore/AppStore/Continuation.h"
#include "MorvaneCore/AppStore/MainExecutor.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/AppStore/StoreServiceTypes.h"
#include "MorvaneCore/AppStore/StoreValueTypes.h"
#include "MorvaneCore/AppStore/TaskHandle.h"
#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Store/ChatStatusSound.h"
#include "MorvaneCore/Store/DashboardStats.h"
#include "MorvaneCore/Store/MoveProgress.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class MonotonicClock;
class SettingsStore;
struct SessionTransferLock;

// When the user last looked at the activity feed, as ISO 8601 text in the settings; a value
// that is missing or is no such date reads as `distantPast`, so every feed item is unread.
inline constexpr std::string_view feedLastSeenAtKey = "morvane.feed.lastSeenAt";
// 0001-01-01T00:00:00Z: earlier than every real date.
inline constexpr Date distantPast = Date::fromReferenceSeconds(-63114076800.0);
Date readFeedLastSeenAt(const SettingsStore& settings);

// The directory the transcript mirrors of other Macs live in: "mirrors" beside the
// transcripts directory.
std::filesystem::path mirrorsDirectory(const std::filesystem::path& transcriptsDir);

#define MORVANE_APP_STORE_STRIP(...) __VA_ARGS__

class AppStore final : public std::enable_shared_from_this<AppStore> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    using Duration = std::chrono::nanoseconds;
    using MonotonicInstant = std::chrono::steady_clock::time_point;
    using ChatCueState = app_store::ChatCueState;
    using LockWaitInfo = app_store::LockWaitInfo;
    using RemoteLockSession = app_store::RemoteLockSession;
    using DeviceCredentialRecord = app_store::DeviceCredentialRecord;
    using RunnerProvisionPhase = app_store::RunnerProvisionPhase;
    using OrchestraWorkerWaiter = app_store::OrchestraWorkerWaiter;
    using MeshMessageWaiter = app_store::MeshMessageWaiter;
    using RecentDispatch = app_store::RecentDispatch;
    using PublishedDevice = app_store::PublishedDevice;
    using ApprovalMeta = app_store::ApprovalMeta;

    // A value built by its first read and kept for the life of the store.
    template <class T> class Lazy {
    public:
        using Value = T;
        Lazy() = default;
        explicit Lazy(std::function<T()> build) : build_(std::move(build)) {}
        const T& get(std::string_view name) const {
            if (!value_) {
                if (!build_) missingBuilder(name);
                value_.emplace(build_());
            }
            return *value_;
        }
        bool isBuilt() const { return value_.has_value(); }

    private:
        std::function<T()> build_;
        mutable std::optional<T> value_;
    };

    enum class PropertyKind : std::uint8_t { observed, plain, lazy, constant };
    enum class PropertyEquality : std::uint8_t { compares, alwaysNotifies };

    // The observation key of each property: its position in declaration order, from 0.
    enum class Property : std::uint16_t {
#define MORVANE_APP_STORE_PROPERTY(number, name, ...) name,
#include "MorvaneCore/AppStore/AppStoreProperties.def"
    };

    struct PropertyInfo {
        int number; // 1-based declaration order
        std::string_view name;
        PropertyKind kind;
        bool isPrivate;
        PropertyEquality equality;
    };
    static constexpr std::array properties{
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, value, kind, isPrivate, equality)                \
    PropertyInfo{number, #name, PropertyKind::kind, isPrivate, PropertyEquality::equality},
#include "MorvaneCore/AppStore/AppStoreProperties.def"
    };
    static constexpr std::size_t propertyCount = properties.size();
    static constexpr ObservationKey key(Property p) { return static_cast<ObservationKey>(p); }

    // What the initializer hands in, in its order; each is kept in the constant of its name.
    struct Arguments {
        std::shared_ptr<SessionMetadataStore> database;
        std::shared_ptr<WorktreeManaging> worktrees;
        std::filesystem::path transcriptsDir;
        std::shared_ptr<ContainerManager> containerManager;
        std::shared_ptr<ClaudeCredentialBroker> claudeCredentialBroker;
        std::shared_ptr<CodexCredentialBroker> codexCredentialBroker;
        std::shared_ptr<MacVMManager> macVMManager;
        std::shared_ptr<ConflictCoordinator> conflictCoordinator;
        std::function<Date()> now;
        BackendFactory backendFactory;
        // Where the store's services and the controllers it builds run, where their file and
        // database work runs, and what their waits are measured on (steady timers on the
        // engine executor when absent).
        boost::asio::any_io_executor engineExecutor;
        boost::asio::any_io_executor blockingExecutor;
        std::shared_ptr<MonotonicClock> monotonicClock;
    };
    // How the lazy services whose owners live elsewhere are built on first read. Reading one
    // that has no builder is a wiring fault and throws std::logic_error.
    struct LazyBuilders {
        std::function<std::shared_ptr<AgentLoginCoordinator>()> agentLoginCoordinator;
        std::function<std::shared_ptr<DavevaService>()> davevaService;
        std::function<std::string()> localDeviceFingerprint;
    };

    // Every property starts at its default; `feedLastSeenAt` is read from `userDefaults`, which
    // must outlive the store. On the main thread; starts the store's own background work, so
    // that work can hold the store weakly.
    static std::shared_ptr<AppStore> create(std::shared_ptr<MainExecutor> mainExecutor,
                                            SettingsStore& userDefaults, Arguments arguments,
                                            LazyBuilders lazyBuilders = {});
    AppStore(ConstructionKey, std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
             Arguments arguments, LazyBuilders lazyBuilders);
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    const std::shared_ptr<MainExecutor>& mainExecutor() const { return mainExecutor_; }
    SettingsStore& userDefaults() const { return userDefaults_; }
    const boost::asio::any_io_executor& engineExecutor() const { return engineExecutor_; }
    const boost::asio::any_io_executor& blockingExecutor() const { return blockingExecutor_; }
    MonotonicClock& monotonicClock() const { return *monotonicClock_; }

    // --- Start-up -------------------------------------------------------------------------

    // Reloads every stored project, then republishes this Mac's runner presence and brings the
    // container service in line with the projects. Never raises.
    boost::asio::awaitable<void> loadProjects();
    // One publication of the runner presence, 2 s after the last of a burst of requests.
    void publishRunnerPresence();
    void reconcileContainerService();
    void startImageUpdateChecksIfNeeded();

    // Rows for every stored chat of an active project, then a rebuilt controller with its event
    // pipeline for each chat this Mac runs. With `deferringStartupMaintenance` the lock and trunk
    // reconciliation runs in a task of its own and the rest waits for
    // `runDeferredStartupMaintenanceOnce`. A later call adds only chats without a controller.
    boost::asio::awaitable<void> loadSessions(bool deferringStartupMaintenance);
    // Where a chat moved to: the paired Mac's label, or "another Mac".
    std::optional<MovedDestination> movedDestination(const Session& session) const;
    // The project of an identifier, the built-in scratch project included.
    std::optional<Project> resolvedProject(const ProjectID& id) const;
    // The built-in project of ephemeral chats ("morvane.ephemeral", "Scratch", the folder
    // "scratch" beside the transcripts directory).
    Project ephemeralProject() const;

    // Mirrors of chats handed to other hosts, kept 7 days; loaded once per process.
    void loadSpanfieldMirrors();
    boost::asio::awaitable<void> rehydratePendingSpanfield();

    // File locks of the live chats, rebuilt from their unmerged files.
    boost::asio::awaitable<void> reconstructLocks();
    // The once-only maintenance after the window shows; a second call does nothing.
    void runDeferredStartupMaintenanceOnce();
    boost::asio::awaitable<void> recoverInterruptedTransfers();
    void sweepOrphanedScratchDirs();
    boost::asio::awaitable<void> reprovisionStaleMacVMBasesIfNeeded();

    // --- Chats ------------------------------------------------------------------------------

    // The agents' mesh messaging for one chat, or nothing while the user has it switched off.
    std::optional<MeshMessagingHandlers> meshMessagingHandlers(const SessionID& session);
    boost::asio::awaitable<std::string> sendMeshMessage(SessionID from, MeshSendRequest request);
    boost::asio::awaitable<std::string> subscribeMeshTopic(SessionID session, std::string topic);
    boost::asio::awaitable<std::string> waitForMeshMessage(SessionID session,
                                                           std::optional<std::string> topic,
                                                           std::optional<std::int64_t> timeoutSeconds);
    // Where the output of a chat's background monitors goes.
    MonitorEventSink monitorEventSink(const SessionID& session);

    // Shuts the chat's controller down and drops its pipeline, its row and its stored record.
    boost::asio::awaitable<void> deleteSession(SessionID id);
    // Asks once per run for a chat's search keywords.
    void scheduleSessionKeywords(const SessionID& id);
    // The receiver of chats moved here, made on first use.
    std::shared_ptr<SessionTransferImporter> transferImporter();

    // The Mac that arbitrates a project's locks when it is not this one.
    std::optional<std::string> remoteLockAuthority(const std::string& projectUUID) const;
    void startLockReconcileIfNeeded();
    boost::asio::awaitable<void> refreshSkerrowPending(ProjectID project);
    boost::asio::awaitable<void> publishRunnerPresenceNow();
    // Finishes, with the receiving Mac, an outbound move whose commit was never confirmed.
    boost::asio::awaitable<void> completeTombstonedTransfer(SessionTransferLock lock);

    // Local chats whose agent is working (provisioning, running or awaiting an approval); rows
    // of other Macs never count. Observed through `summaries`.
    std::int64_t localTurnInFlightCount() const;

private:
    friend struct AppStoreBodies;
    friend struct AppStoreStartupBodies;
    // The start-up tests drive the private steps of the start-up through it.
    friend struct AppStoreStartupTestAccess;

    // A chat's events, folded into the store a batch at a time.
    boost::asio::awaitable<void> ingestUI(SessionID id, std::vector<AgentEvent> events);
    void upsertSummary(SessionSummary row);
    void upsertSummaries(std::vector<SessionSummary> rows);
    std::shared_ptr<SessionController> reconstructController(const Session& session, const Project& project,
                                                             std::vector<AgentEvent> events);
    void observe(std::shared_ptr<SessionController> controller, SessionID id);
    void beginStartupLockReconciliation();
    boost::asio::awaitable<void> reconcileSkerrowTrunks();
    boost::asio::awaitable<void> reconcileSessionEnvironments();
    boost::asio::awaitable<void> sweepOrphanedOrchestraWorkers(std::vector<Session> sessions);
    // The two clean-ups with the chats stored in this run counted as present too, whether or not
    // a controller could be built for them.
    boost::asio::awaitable<void> reconcileSessionEnvironments(std::set<SessionID> storedSessions);
    void sweepOrphanedScratchDirs(const std::set<SessionID>& storedSessions);
    void backfillSessionKeywords();

    // Starts `body` as a task on the main thread; the handle cancels it (its waits end early and
    // the body checks `isCancelled` after each) and reports its end. A body that raises is logged.
    TaskHandle startMainTask(std::function<boost::asio::awaitable<void>(TaskHandle)> body);

    [[noreturn]] static void missingBuilder(std::string_view name);
    void checkMain(Property p) const;
    void touchObserved(Property p) const;
    void beginMutation(Property p);
    void endMutation(Property p);
    template <PropertyEquality E, class T> void write(Property p, T& slot, T&& value);

    class MutationScope {
    public:
        MutationScope(AppStore& store, Property p) : store_(store), p_(p) { store_.beginMutation(p_); }
        ~MutationScope() { store_.endMutation(p_); }
        MutationScope(const MutationScope&) = delete;
        MutationScope& operator=(const MutationScope&) = delete;

    private:
        AppStore& store_;
        Property p_;
    };

    std::shared_ptr<MainExecutor> mainExecutor_;
    SettingsStore& userDefaults_;
    boost::asio::any_io_executor mainAsio_;
    boost::asio::any_io_executor engineExecutor_;
    boost::asio::any_io_executor blockingExecutor_;
    std::shared_ptr<MonotonicClock> monotonicClock_;

public:
#define MORVANE_APP_STORE_ACCESSORS_observed(name, cap, type)                                                \
    const MORVANE_APP_STORE_STRIP type& name() const {                                                       \
        touchObserved(Property::name);                                                                       \
        return name##_;                                                                                      \
    }                                                                                                        \
    void set##cap(MORVANE_APP_STORE_STRIP type value);                                                       \
    template <class F> void modify##cap(F&& change) {                                                        \
        MutationScope scope(*this, Property::name);                                                          \
        std::forward<F>(change)(name##_);                                                                    \
    }
#define MORVANE_APP_STORE_ACCESSORS_plain(name, cap, type)                                                   \
    const MORVANE_APP_STORE_STRIP type& name() const {                                                       \
        checkMain(Property::name);                                                                           \
        return name##_;                                                                                      \
    }                                                                                                        \
    void set##cap(MORVANE_APP_STORE_STRIP type value);
#define MORVANE_APP_STORE_ACCESSORS_constant(name, cap, type)                                                \
    const MORVANE_APP_STORE_STRIP type& name() const {                                                       \
        checkMain(Property::name);                                                                           \
        return name##_;                                                                                      \
    }
#define MORVANE_APP_STORE_ACCESSORS_lazy(name, cap, type)                                                    \
    const MORVANE_APP_STORE_STRIP type::Value& name() const {                                                \
        checkMain(Property::name);                                                                           \
        return name##_.get(#name);                                                                           \
    }
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, value, kind, isPrivate, equality)                \
    MORVANE_APP_STORE_ACCESSORS_##kind(name, cap, type)
#include "MorvaneCore/AppStore/AppStoreProperties.def"
#undef MORVANE_APP_STORE_ACCESSORS_observed
#undef MORVANE_APP_STORE_ACCESSORS_plain
#undef MORVANE_APP_STORE_ACCESSORS_constant
#undef MORVANE_APP_STORE_ACCESSORS_lazy

private:
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, ...) MORVANE_APP_STORE_STRIP type name##_;
#include "MorvaneCore/AppStore/AppStoreProperties.def"
};

} // namespace morvane
