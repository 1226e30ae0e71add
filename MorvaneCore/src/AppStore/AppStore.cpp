#include "MorvaneCore/AppStore/AppStore.h"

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
#include "MorvaneCore/AppStore/StoreServices.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"

namespace morvane {

std::string thisComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "This computer";
}

Date readFeedLastSeenAt(const SettingsStore& settings) {
    auto text = settings.stringValue(feedLastSeenAtKey);
    if (!text) return distantPast;
    return Date::parseISO8601(*text).value_or(distantPast);
}

namespace {

// "…/sessions/" names the same directory as "…/sessions"; its parent is the one above.
std::filesystem::path besideTranscripts(const std::filesystem::path& transcriptsDir, std::string_view name) {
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

std::shared_ptr<AppStore> AppStore::create(std::shared_ptr<MainExecutor> mainExecutor,
                                           SettingsStore& userDefaults, Arguments arguments,
                                           LazyBuilders lazyBuilders) {
    // The sign-in coordinator for paired devices is the store's own unless the caller builds it.
    if (!lazyBuilders.agentLoginCoordinator) {
        boost::asio::any_io_executor executor = arguments.engineExecutor ? arguments.engineExecutor
                                                : mainExecutor           ? mainExecutor->asioExecutor()
                                                                         : boost::asio::any_io_executor();
        lazyBuilders.agentLoginCoordinator = [executor, claude = arguments.claudeCredentialBroker,
                                              codex = arguments.codexCredentialBroker] {
            return AgentLoginCoordinator::create(executor, claude, codex);
        };
    }
    auto store = std::make_shared<AppStore>(ConstructionKey{}, std::move(mainExecutor), userDefaults,
                                            std::move(arguments), std::move(lazyBuilders));
    store->startShellEventSink();
    return store;
}

AppStore::AppStore(ConstructionKey, std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
                   Arguments arguments, LazyBuilders lazyBuilders)
    : AppStoreState(std::move(mainExecutor), userDefaults, arguments, lazyBuilders),
      gitCredentials_(arguments.gitCredentials),
      meshCredentialRevocation_(arguments.meshCredentialRevocation) {}

AppStore::~AppStore() = default;

void AppStore::settingChanged(Property p) {
    switch (p) {
    // A new banner text drops what the old one was tied to; a writer that ties it to a chat or
    // marks it as information does so after writing it.
    case Property::lastError:
        setLastErrorSessionID(std::nullopt);
        setLastErrorIsBenign(false);
        break;
    case Property::toolSummaryScope:
        clearToolSummaryCaches();
        refreshToolGroupSummaries();
        break;
    case Property::summarizeToolCalls:
        refreshToolGroupSummaries();
        break;
    case Property::enabledStatusProviders:
        enabledStatusProvidersChanged();
        break;
    default:
        break;
    }
}

std::int64_t AppStore::localTurnInFlightCount() const {
    std::int64_t count = 0;
    for (const auto& row : summaries()) {
        if (row.hostID) continue;
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            ++count;
    }
    return count;
}

} // namespace morvane
