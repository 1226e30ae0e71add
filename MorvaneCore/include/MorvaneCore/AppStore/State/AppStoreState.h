#pragma once

// The state every view binds to: the central store's property table, its observation and the main
// thread's executor, without the operations of its domains. Confined to the main thread: every
// property read or write checks that it runs there. Observed properties register their reads with
// the registrar and notify after a write that changes them (a write of an equal value stores it and
// notifies nobody; a property whose type has no value equality always notifies; an in-place change
// always notifies). The property list itself lives once, in AppStoreProperties.def, from which the
// members, accessors, observation keys and the ordered listing below are generated.
//
// Accessors per kind of property:
//   observed  `name()`, `setName(value)` (the comparing write), `modifyName(fn)` (in place)
//   plain     `name()`, `setName(value)` (stores, notifies nobody)
//   lazy      `name()` (built on first read and kept; notifies nobody)
//   constant  `name()`

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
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

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/Continuation.h"
#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/AppStore/State/CreateSessionOptions.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/RoomLog.h"
#include "MorvaneCore/AppStore/State/StoreEvents.h"
#include "MorvaneCore/AppStore/State/StoreServiceTypes.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Containers/AgentCLIUpdateResult.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Intelligence/AFMSessionRef.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/FifoGate.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneCore/Store/ChatStatusSound.h"
#include "MorvaneCore/Store/DashboardStats.h"
#include "MorvaneCore/Store/HeuristicTriage.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/MoveProgress.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneCore/Store/TodoGroup.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace date {
class time_zone;
}

namespace morvane {

struct HostInfo;
struct SyncedSettings;
struct WireCapabilities;
enum class ReleaseChannel;
class DavevaDataLayer;
class MeshPeerClient;
class DeviceIdentity;
class HTTPSClient;
class Keychain;
// Remote access's outside services.
class PushRelayClient;
class TailnetNode;
struct WireRelayMembership;
class MeshCredentialRevocation;
class MonotonicClock;
class OneShotEvent;
class SettingsStore;
struct SessionTransferLock;
struct ShipRequest;
struct SpanfieldSessionDiagnostic;
struct ShipUpdate;

// When the user last looked at the activity feed, as ISO 8601 text in the settings; a value
// that is missing or is no such date reads as `distantPast`, so every feed item is unread.
inline constexpr std::string_view feedLastSeenAtKey = "morvane.feed.lastSeenAt";
// 0001-01-01T00:00:00Z: earlier than every real date.
inline constexpr Date distantPast = Date::fromReferenceSeconds(-63114076800.0);
Date readFeedLastSeenAt(const SettingsStore& settings);

// The directory the transcript mirrors of other Macs live in: "mirrors" beside the
// transcripts directory.
std::filesystem::path mirrorsDirectory(const std::filesystem::path& transcriptsDir);
// The directory of the ephemeral chats' repositories, one per chat named by its identifier:
// "scratch" beside the transcripts directory.
std::filesystem::path scratchDirectory(const std::filesystem::path& transcriptsDir);

#define MORVANE_APP_STORE_STRIP(...) __VA_ARGS__

class AppStoreState {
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
    using AugmentedMessage = app_store::AugmentedMessage;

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
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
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
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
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
        // The calendar of activity days; the system's time zone when absent.
        const date::time_zone* calendar = nullptr;
        // How many blocking calls the blocking-work executor runs at once: the start-up reads
        // of transcripts keep no more than this many in flight.
        std::size_t blockingWidth = 0;
        // Where the application's own shells report; without one their reports reach no store.
        std::shared_ptr<HostShellEventListener> hostShellEvents;
        // Takes the trunk's part of the event fold in place of the store's own trunk road;
        // without one the store lands, notes and integrates trunk chats' work itself.
        std::shared_ptr<SkerrowIntegration> skerrowIntegration;
        std::shared_ptr<DashboardService> dashboardService;
        std::shared_ptr<ProviderStatusService> providerStatusService;
        std::shared_ptr<SpanfieldRebalancer> spanfieldRebalancer;
        // GitHub access for the store's own git runs: clones, first commits and trunk commits.
        // Empty sources stand for none configured.
        ProjectCloner::Credentials gitCredentials;
        // Where sandboxed chats' stored vendor keys and GitHub secrets are read; may be null.
        std::shared_ptr<Keychain> secrets;
        // The mesh's side of deleting a credential on every device; none without a mesh.
        std::shared_ptr<MeshCredentialRevocation> meshCredentialRevocation;
    };
    // How the lazy services whose owners live elsewhere are built on first read. Reading one
    // that has no builder is a wiring fault and throws std::logic_error.
    struct LazyBuilders {
        std::function<std::shared_ptr<AgentLoginCoordinator>()> agentLoginCoordinator;
        std::function<std::shared_ptr<DavevaService>()> davevaService;
        std::function<std::string()> localDeviceFingerprint;
    };

    const std::shared_ptr<MainExecutor>& mainExecutor() const { return mainExecutor_; }
    // What the domains raise for the store that composes them to do; see StoreEvents.h.
    StoreEvents& events() { return events_; }
    // Where the application's own shells (the build-and-run console's) report; null when none
    // was given.
    const std::shared_ptr<HostShellEventListener>& hostShellEvents() const { return hostShellEvents_; }
    // Where stored GitHub secrets are read; may be null.
    const std::shared_ptr<Keychain>& secrets() const { return secrets_; }
    SettingsStore& userDefaults() const { return userDefaults_; }
    const boost::asio::any_io_executor& engineExecutor() const { return engineExecutor_; }
    const boost::asio::any_io_executor& blockingExecutor() const { return blockingExecutor_; }
    MonotonicClock& monotonicClock() const { return *monotonicClock_; }
    // The clock itself, for a wait that must keep it alive while it sleeps.
    const std::shared_ptr<MonotonicClock>& sharedMonotonicClock() const { return monotonicClock_; }
    // The state while it lives, for an operation that awaits: what `weakState` holds.
    std::shared_ptr<AppStoreState> sharedState() { return weakState().lock(); }
    // The state while the store lives: what a domain's background work holds, since each domain
    // lives as long as the store that owns it.
    virtual std::weak_ptr<AppStoreState> weakState() = 0;
    // Starts `body` as a task on the main thread; the handle cancels it (its waits end early and
    // the body checks `isCancelled` after each) and reports its end. A body that raises is logged.
    TaskHandle startMainTask(std::function<boost::asio::awaitable<void>(TaskHandle)> body);
    const date::time_zone* calendar() const { return calendar_; }
    // The Daveva service, built on first read; null where the application wired none (a store
    // of a test or a tool), which the domains that use it treat as Copies switched off.
    std::shared_ptr<DavevaService> davevaServiceIfWired();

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
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
#undef MORVANE_APP_STORE_ACCESSORS_observed
#undef MORVANE_APP_STORE_ACCESSORS_plain
#undef MORVANE_APP_STORE_ACCESSORS_constant
#undef MORVANE_APP_STORE_ACCESSORS_lazy

    // The built-in project of scratch chats: they stay on this computer, the timer never archives
    // them and other devices are never shown them.
    static constexpr std::string_view ephemeralProjectID = "morvane.ephemeral";

    // --- Orders, filters and derived values of the store's rows ---
    // Pure functions of their arguments (the member functions excepted), for the list
    // operations, which run them on the main thread. Every sort is stable: elements whose keys
    // tie keep the order they had. Dates compare strictly; "newest first" is descending.
    using TransferDestination = app_store::TransferDestination;
    using ActivityContribution = app_store::ActivityContribution;

    // Plain string order: Unicode scalar values after canonical normalisation (NFC);
    // case-sensitive and not locale-aware, so "Zeta" sorts before "alpha".
    static bool plainStringLess(std::string_view a, std::string_view b);
    // Favourites first; then the later activity (`lastUserMessageAt`, else `createdAt`) first.
    static bool sidebarOrder(const SessionSummary& a, const SessionSummary& b);
    static bool updatedNewestFirst(const SessionSummary& a, const SessionSummary& b);
    static bool updatedNewestFirst(const wire::SessionSummary& a, const wire::SessionSummary& b);
    static bool updatedNewestFirst(const Session& a, const Session& b);
    static bool updatedNewestFirst(const Todo& a, const Todo& b);
    static bool createdOldestFirst(const SessionSummary& a, const SessionSummary& b);
    static bool createdOldestFirst(const ApprovalRequest& a, const ApprovalRequest& b);
    static bool createdOldestFirst(const Todo& a, const Todo& b);
    // By `name` in plain string order, ascending.
    static bool nameOrder(const Project& a, const Project& b);
    static bool nameOrder(const ProjectSummary& a, const ProjectSummary& b);
    // By `archivedAt`, newest first; a project not archived goes after every archived one.
    static bool archivedNewestFirst(const Project& a, const Project& b);
    // By `triageRank` (untriaged after every triaged to-do), then `createdAt`, oldest first.
    static bool triageOrder(const Todo& a, const Todo& b);
    template <class T, class Less> static std::vector<T> stableSorted(std::vector<T> items, Less less) {
        std::stable_sort(items.begin(), items.end(), less);
        return items;
    }
    // The entries of a to-do summary cache (`todoSummaries`, `todoSummarySignatures`) whose key
    // is the `id` of one of `groups`; nothing is added.
    static std::map<std::string, std::string>
    keepingCurrentGroups(const std::map<std::string, std::string>& cache,
                         const std::vector<TodoGroup>& groups);
    static std::map<std::string, std::int64_t>
    keepingCurrentGroups(const std::map<std::string, std::int64_t>& cache,
                         const std::vector<TodoGroup>& groups);
    // The entries of `projectDescriptorCache` whose project is still in `projectsByID`.
    static std::map<ProjectID, ProjectDescriptor>
    keepingKnownProjects(const std::map<ProjectID, ProjectDescriptor>& cache,
                         const std::map<ProjectID, Project>& projectsByID);
    // The control panel's title order: ascending by the localized case-insensitive comparison,
    // so "alpha" goes before "Beta" and "Build" ties with "build".
    static bool localizedTitleLess(std::string_view a, std::string_view b);
    // The per-guest caches (`macVMUsageSamples`, `macVMUsageProbes`) without the guests that
    // are not among `names`.
    static std::map<std::string, MacVMResourceSample>
    keepingRegisteredVMs(const std::map<std::string, MacVMResourceSample>& samples,
                         const std::set<std::string>& names);
    static std::set<std::string> keepingRegisteredVMs(const std::set<std::string>& probes,
                                                      const std::set<std::string>& names);
    // `participants` with every later participant of an already listed chat left out.
    static std::vector<LockParticipant> dedupedParticipants(std::vector<LockParticipant> participants);

protected:
    // `lazyBuilders` is moved from; `userDefaults` must outlive the state.
    AppStoreState(std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
                  const Arguments& arguments, LazyBuilders& lazyBuilders);
    virtual ~AppStoreState();
    AppStoreState(const AppStoreState&) = delete;
    AppStoreState& operator=(const AppStoreState&) = delete;

    // What a change of these properties sets off in the store that composes the domains: a
    // change of the open chat, of a setting with side effects, of the mesh's peers.
    virtual void openSessionIDChanged(const std::optional<SessionID>& before) = 0;
    virtual void settingChanged(Property p) = 0;
    virtual void refreshOpenRemoteSessionStatus() = 0;

    [[noreturn]] static void missingBuilder(std::string_view name);
    void checkMain(Property p) const;
    void touchObserved(Property p) const;
    void beginMutation(Property p);
    void endMutation(Property p);
    template <PropertyEquality E, class T> void write(Property p, T& slot, T&& value);

    class MutationScope {
    public:
        MutationScope(AppStoreState& store, Property p) : store_(store), p_(p) { store_.beginMutation(p_); }
        ~MutationScope() { store_.endMutation(p_); }
        MutationScope(const MutationScope&) = delete;
        MutationScope& operator=(const MutationScope&) = delete;

    private:
        AppStoreState& store_;
        Property p_;
    };

    std::shared_ptr<MainExecutor> mainExecutor_;
    StoreEvents events_{mainExecutor_};
    SettingsStore& userDefaults_;
    boost::asio::any_io_executor mainAsio_;
    boost::asio::any_io_executor engineExecutor_;
    boost::asio::any_io_executor blockingExecutor_;
    std::shared_ptr<MonotonicClock> monotonicClock_;
    const date::time_zone* calendar_ = nullptr;
    std::size_t blockingWidth_ = 1;
    std::shared_ptr<HostShellEventListener> hostShellEvents_;
    std::shared_ptr<Keychain> secrets_;

private:
    // The values of the properties with side effects when an in-place change of them began, to
    // tell whether it changed them.
    std::optional<SessionID> openSessionIDBeforeMutation_;
    std::optional<std::string> lastErrorBeforeMutation_;
    bool summarizeToolCallsBeforeMutation_ = false;
    ToolSummaryScope toolSummaryScopeBeforeMutation_{};
    std::set<StatusProvider> enabledStatusProvidersBeforeMutation_;

protected:
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, ...) MORVANE_APP_STORE_STRIP type name##_;
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
};

} // namespace morvane
