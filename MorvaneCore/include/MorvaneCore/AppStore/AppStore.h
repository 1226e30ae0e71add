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

#include "MorvaneCore/AppStore/AppStoreTypes.h"
#include "MorvaneCore/AppStore/Continuation.h"
#include "MorvaneCore/AppStore/MainExecutor.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/AppStore/StoreServiceTypes.h"
#include "MorvaneCore/AppStore/StoreValueTypes.h"
#include "MorvaneCore/AppStore/TaskHandle.h"
#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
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

class SettingsStore;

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

class AppStore final {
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
    };
    // How the lazy services whose owners live elsewhere are built on first read. Reading one
    // that has no builder is a wiring fault and throws std::logic_error.
    struct LazyBuilders {
        std::function<std::shared_ptr<AgentLoginCoordinator>()> agentLoginCoordinator;
        std::function<std::shared_ptr<DavevaService>()> davevaService;
        std::function<std::string()> localDeviceFingerprint;
    };

    // Every property starts at its default; `feedLastSeenAt` is read from `userDefaults`.
    AppStore(std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults, Arguments arguments,
             LazyBuilders lazyBuilders = {});
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    const std::shared_ptr<MainExecutor>& mainExecutor() const { return mainExecutor_; }

    // Local chats whose agent is working (provisioning, running or awaiting an approval); rows
    // of other Macs never count. Observed through `summaries`.
    std::int64_t localTurnInFlightCount() const;

private:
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
