/*
 * Builds the store's central state and guards every change to it. The constructor settles the
 * executors, the clock and the property values, with fallbacks for what the arguments leave out;
 * startMainTask runs background work on the main thread under a handle that can cancel it. The
 * properties come from one table, which is included several times with different macros for
 * checks, initial values and setters. A change goes either through a setter and write, or in place
 * between beginMutation and endMutation; both ways require the main thread, tell the observation
 * registrar, and run the follow-up work of a few properties.
 */
#include "MorvaneCore/AppStore/State/AppStoreState.h"

#include <date/tz.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "ComputerName.h"
#include "MorvaneCore/AppStore/State/StoreServices.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

// The last byte of the buffer is never offered to gethostname, so the name stays terminated even
// when the system cuts it short. A failed call and an empty name both give the fallback.
std::string thisComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "This computer";
}

// A missing setting and one that does not parse as ISO 8601 both read as distantPast, so a damaged
// value raises no error.
Date readFeedLastSeenAt(const SettingsStore& settings) {
    auto text = settings.stringValue(feedLastSeenAtKey);
    if (!text) return distantPast;
    return Date::parseISO8601(*text).value_or(distantPast);
}

namespace {

// "…/sessions/" names the same directory as "…/sessions"; its parent is the one above.
std::filesystem::path besideTranscripts(const std::filesystem::path& transcriptsDir, std::string_view name) {
    // With "/data/sessions/" the path has no filename, so the step below turns it into
    // "/data/sessions", and the result for "mirrors" is "/data/mirrors". Without that step the
    // parent would be "/data/sessions" and the new directory would land inside the transcripts.
    auto dir = transcriptsDir;
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
    return dir.parent_path() / name;
}

} // namespace

std::filesystem::path mirrorsDirectory(const std::filesystem::path& transcriptsDir) {
    return besideTranscripts(transcriptsDir, "mirrors");
}

std::filesystem::path scratchDirectory(const std::filesystem::path& transcriptsDir) {
    return besideTranscripts(transcriptsDir, "scratch");
}

// The observation keys are the declaration numbers less one; a row moved in the table without
// renumbering it fails here rather than in a view that listens to the wrong property.
#define MORVANE_APP_STORE_PROPERTY(number, name, ...)                                                        \
    static_assert(static_cast<int>(AppStoreState::Property::name) + 1 == number, #name " is out of order");
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
// Adding or removing a property means changing this number too, since the order check above says
// nothing about the total.
static_assert(AppStoreState::propertyCount == 119);

// Throws std::logic_error, the type that davevaServiceIfWired turns into a null pointer.
void AppStoreState::missingBuilder(std::string_view name) {
    throw std::logic_error("AppStore: nothing builds " + std::string(name));
}

// Any std::logic_error raised while the service is fetched counts as "not wired" and gives null,
// including types derived from it such as std::invalid_argument. Other exceptions reach the
// caller.
std::shared_ptr<DavevaService> AppStoreState::davevaServiceIfWired() {
    try {
        return davevaService();
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

namespace {

std::set<StatusProvider> allStatusProviders() {
    auto cases = allCases<StatusProvider>();
    return {cases.begin(), cases.end()};
}

// The directory is worked out now and copied into the builder, because the caller's path may be
// gone by the time the builder runs.
AppStoreState::Lazy<std::shared_ptr<TranscriptMirrorStore>>
mirrorStoreBuilder(const std::filesystem::path& transcriptsDir) {
    auto root = mirrorsDirectory(transcriptsDir);
    return AppStoreState::Lazy<std::shared_ptr<TranscriptMirrorStore>>(
        [root] { return std::make_shared<TranscriptMirrorStore>(root); });
}

} // namespace

// The property members are initialised by the table, one initialiser per row, before the body
// runs. The body then fills in what the arguments left empty, and the order matters: the blocking
// executor and the clock both fall back on the engine executor, so that one has to be settled
// first.
AppStoreState::AppStoreState(std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
                             const Arguments& arguments, LazyBuilders& lazyBuilders)
    : mainExecutor_(std::move(mainExecutor)), userDefaults_(userDefaults),
      engineExecutor_(arguments.engineExecutor), blockingExecutor_(arguments.blockingExecutor),
      monotonicClock_(arguments.monotonicClock), hostShellEvents_(arguments.hostShellEvents),
      secrets_(arguments.secrets)
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, value, ...)                                      \
    , name##_ {                                                                                              \
        MORVANE_APP_STORE_STRIP value                                                                        \
    }
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"
{
    // Checked before the next line dereferences it; a store without a main executor cannot be
    // built.
    if (!mainExecutor_) throw std::invalid_argument("AppStore needs a main executor");
    mainAsio_ = mainExecutor_->asioExecutor();
    // Without an engine of its own (state-only tests) the store's services and controllers run on
    // the main thread's executor; the application always passes its pool.
    if (!engineExecutor_) engineExecutor_ = mainAsio_;
    if (!blockingExecutor_) blockingExecutor_ = engineExecutor_;
    if (!monotonicClock_) monotonicClock_ = MonotonicClock::steady(engineExecutor_);
    calendar_ = arguments.calendar ? arguments.calendar : date::current_zone();
    // hardware_concurrency may answer 0 when the count is unknown, so the default width is at
    // least 1. With 8 reported threads and no width given, it is 8.
    blockingWidth_ =
        arguments.blockingWidth ? arguments.blockingWidth : std::max(1u, std::thread::hardware_concurrency());
}

AppStoreState::~AppStoreState() = default;

namespace {

// Keeps the callable in this coroutine's frame until its coroutine has ended. A lambda's captures
// live in the lambda object and not in the coroutine it returns, so calling the body directly in
// co_spawn would leave them dangling at the first suspension.
boost::asio::awaitable<void> runMainTaskBody(std::function<boost::asio::awaitable<void>(TaskHandle)> body,
                                             TaskHandle handle) {
    co_await body(handle);
}

} // namespace

// Starts the body on the main executor and returns its handle, which is also passed to the body.
// The handle ends through finish when the body returns, or through fail when it throws, and then
// the error is logged as well. Callers that ignore the handle therefore still leave a trace of a
// failure.
TaskHandle AppStoreState::startMainTask(std::function<boost::asio::awaitable<void>(TaskHandle)> body) {
    namespace asio = boost::asio;
    TaskHandle handle;
    // Shared by the cancel handler and the completion handler: the coroutine's slot belongs to
    // this signal, so the signal has to live until the coroutine has completed, even if nobody
    // cancels.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The signal and the coroutine it cancels live on the main thread; a cancel from anywhere
    // reaches it there.
    handle.onCancel([main = mainAsio_, signal] {
        asio::post(main, [signal] { signal->emit(asio::cancellation_type::all); });
    });
    asio::co_spawn(mainAsio_, runMainTaskBody(std::move(body), handle),
                   asio::bind_cancellation_slot(signal->slot(), [signal, handle](std::exception_ptr error) {
                       if (!error) {
                           handle.finish();
                           return;
                       }
                       logDroppedError(LogCategory::store, "A background task of the store failed", error);
                       handle.fail(error);
                   }));
    return handle;
}

void AppStoreState::checkMain(Property p) const {
    requireMainThread(*mainExecutor_, properties[key(p)].name);
}

// Records a read with the registrar, which is how an observer comes to depend on the property.
void AppStoreState::touchObserved(Property p) const {
    checkMain(p);
    observationRegistrar_.access(key(p));
}

// First half of a change made in place. The old value is overwritten by the change itself, so the
// properties with follow-up work are copied here for endMutation to compare. The two calls belong
// together around one change, with the same property.
void AppStoreState::beginMutation(Property p) {
    touchObserved(p);
    if (p == Property::openSessionID) openSessionIDBeforeMutation_ = openSessionID_;
    if (p == Property::lastError) lastErrorBeforeMutation_ = lastError_;
    if (p == Property::summarizeToolCalls) summarizeToolCallsBeforeMutation_ = summarizeToolCalls_;
    if (p == Property::toolSummaryScope) toolSummaryScopeBeforeMutation_ = toolSummaryScope_;
    if (p == Property::enabledStatusProviders)
        enabledStatusProvidersBeforeMutation_ = enabledStatusProviders_;
    observationRegistrar_.willSet(key(p));
}

void AppStoreState::endMutation(Property p) {
    observationRegistrar_.didSet(key(p));
    // Runs after each in-place change of the open chat, equal or not, and receives the previous
    // id. The exchange also empties the saved copy.
    if (p == Property::openSessionID) openSessionIDChanged(std::exchange(openSessionIDBeforeMutation_, {}));
    // Each comparison is reached only for its own property, so the saved copies of the others are
    // neither read nor cleared. An in-place change that ends with the same value notifies
    // observers but does not call settingChanged.
    const bool changed =
        (p == Property::lastError && lastError_ != std::exchange(lastErrorBeforeMutation_, {})) ||
        (p == Property::summarizeToolCalls && summarizeToolCalls_ != summarizeToolCallsBeforeMutation_) ||
        (p == Property::toolSummaryScope && toolSummaryScope_ != toolSummaryScopeBeforeMutation_) ||
        (p == Property::enabledStatusProviders &&
         enabledStatusProviders_ != enabledStatusProvidersBeforeMutation_);
    if (changed) settingChanged(p);
}

// The path behind the observed setters. For a property that compares, an equal value is stored but
// neither observers nor settingChanged hear of it; for the others, every write notifies, even when
// nothing differs. The new value is in the slot before didSet and settingChanged run, so both see
// it.
template <AppStoreState::PropertyEquality E, class T>
void AppStoreState::write(Property p, T& slot, T&& value) {
    checkMain(p);
    if constexpr (E == PropertyEquality::compares) {
        if (valueEquals(slot, value)) {
            slot = std::move(value);
            return;
        }
    }
    observationRegistrar_.willSet(key(p));
    slot = std::move(value);
    observationRegistrar_.didSet(key(p));
    if (p == Property::lastError || p == Property::summarizeToolCalls || p == Property::toolSummaryScope ||
        p == Property::enabledStatusProviders)
        settingChanged(p);
}

// Opening another chat and a new presence list have consequences of their own; every other write
// only stores and notifies.
#define MORVANE_APP_STORE_SETTER_observed(name, cap, type, equality)                                         \
    void AppStoreState::set##cap(MORVANE_APP_STORE_STRIP type value) {                                       \
        if constexpr (Property::name == Property::openSessionID) {                                           \
            std::optional<SessionID> before = openSessionID_;                                                \
            write<PropertyEquality::equality>(Property::name, name##_, std::move(value));                    \
            openSessionIDChanged(before);                                                                    \
        } else if constexpr (Property::name == Property::meshPeers) {                                        \
            write<PropertyEquality::equality>(Property::name, name##_, std::move(value));                    \
            refreshOpenRemoteSessionStatus();                                                                \
        } else {                                                                                             \
            write<PropertyEquality::equality>(Property::name, name##_, std::move(value));                    \
        }                                                                                                    \
    }
// Plain properties are checked for the main thread but tell no observer about a write.
#define MORVANE_APP_STORE_SETTER_plain(name, cap, type, equality)                                            \
    void AppStoreState::set##cap(MORVANE_APP_STORE_STRIP type value) {                                       \
        checkMain(Property::name);                                                                           \
        name##_ = std::move(value);                                                                          \
    }
// Constant and lazy properties expand to nothing here, so they get no setter.
#define MORVANE_APP_STORE_SETTER_constant(name, cap, type, equality)
#define MORVANE_APP_STORE_SETTER_lazy(name, cap, type, equality)
// The row's kind picks the macro by token pasting: a row of kind plain becomes
// MORVANE_APP_STORE_SETTER_plain. A new kind needs a macro of that name, or the table no longer
// compiles.
#define MORVANE_APP_STORE_PROPERTY(number, name, cap, type, value, kind, isPrivate, equality)                \
    MORVANE_APP_STORE_SETTER_##kind(name, cap, type, equality)
#include "MorvaneCore/AppStore/State/AppStoreProperties.def"

} // namespace morvane
