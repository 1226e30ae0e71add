// What the mesh dispatch asks of the store around a chat it hands to another host: settling a
// parked dispatch once it started somewhere, and the URL that host clones the project from.

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr double cloneURLTimeout = 120;

bool spanfieldDispatchIsWebScheme(std::string_view scheme) {
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "http" || lower == "https";
}

// A URL without the secrets its authority may carry, since the URL goes to another host: an
// http(s) URL loses its user name and password, any other (ssh) keeps its user, which ssh needs
// and which is no secret, but loses a password written after it. scp-like "user@host:path"
// has no room for a password and stays as it is.
std::string withoutWebCredentials(std::string url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    if (authorityEnd == authorityStart) return url;
    const std::size_t at = url.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    if (spanfieldDispatchIsWebScheme(std::string_view(url).substr(0, schemeEnd))) {
        url.erase(authorityStart, at + 1 - authorityStart);
        return url;
    }
    const std::size_t colon = url.find(':', authorityStart);
    if (colon != std::string::npos && colon < at) url.erase(colon, at - colon);
    return url;
}

} // namespace

void Runners::resolvePendingSpanfield(const std::string& recordID, const std::string&,
                                      const SessionID& landedSession) {
    const bool wasOpen = state_.openPendingSpanfield() && state_.openPendingSpanfield()->id == recordID;
    state_.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; });
    });
    if (!wasOpen) return;
    state_.setOpenPendingSpanfield(std::nullopt);
    state_.setOpenSessionID(landedSession);
}

boost::asio::awaitable<std::optional<std::string>> Runners::projectCloneURL(Project project) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    auto ask = [root = project.rootPath] {
        return GitRunner("git").run({"remote", "get-url", "origin"}, root, {}, cloneURLTimeout);
    };
    GitCommandResult result;
    try {
        result = co_await callOn(state_.blockingExecutor(), std::move(ask));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not ask git for the origin of " + project.rootPath);
        co_return std::nullopt;
    }
    // A repository without an origin makes git fail: there is nothing another host could clone.
    if (!result.ok()) co_return std::nullopt;
    std::string url = text::trimmed(result.stdout);
    if (url.empty()) co_return std::nullopt;
    co_return withoutWebCredentials(std::move(url));
}

} // namespace morvane
