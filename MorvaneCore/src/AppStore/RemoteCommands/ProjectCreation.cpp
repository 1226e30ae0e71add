// Projects a paired device asks this computer to make from a git URL: a project already tracking
// that repository is reused, otherwise the URL is cloned into the managed folder. The URL and the
// branch come from another device, so only network remotes are cloned and the branch must be a
// plain branch name.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/RemoteURLCredentials.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/Text.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteCommandsWork.h"

namespace morvane {

namespace asio = boost::asio;
using remote_commands_work::onBlocking;

struct RemoteProjectsBodies {
    static constexpr double gitQueryTimeout = 30;
    static constexpr std::string_view runnerHint =
        " \u2014 no git credential has landed on this runner yet; check that the connected device holds a "
        "GitHub token or Managed Git key";

    static std::string lowercased(std::string_view text) {
        std::string out(text);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    static bool isHostCharacter(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    }
    // A host as a URL or the scp form names it: a name or address, or a bracketed IPv6 address,
    // never starting with "-", which ssh would take for an option.
    static bool isHost(std::string_view host) {
        if (host.empty() || host.front() == '-') return false;
        if (host.front() == '[') return host.size() > 2 && host.back() == ']';
        for (char c : host)
            if (!isHostCharacter(c)) return false;
        return true;
    }

    // Whether a device's URL names a network repository: https or ssh, or the scp form
    // "[user@]host:path". Everything else (local paths, file://, git://, remote helpers such as
    // "ext::", an option) would let a device reach what git can read or run on this computer.
    static bool isCloneableRemote(std::string_view url) {
        if (url.empty() || url.front() == '-') return false;
        for (char c : url)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
            const std::string name = lowercased(url.substr(0, scheme));
            if (name != "https" && name != "ssh") return false;
            std::string_view authority = url.substr(scheme + 3);
            authority = authority.substr(0, authority.find('/'));
            if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
                authority = authority.substr(at + 1);
            // A port follows the last colon outside an IPv6 address's brackets.
            if (const std::size_t port = authority.rfind(':');
                port != std::string_view::npos && authority.find(']', port) == std::string_view::npos)
                authority = authority.substr(0, port);
            return isHost(authority);
        }
        // git reads "host:path" as ssh only while no "/" comes before the colon.
        const std::size_t colon = url.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view host = url.substr(0, colon);
        if (host.find('/') != std::string_view::npos) return false;
        const std::string_view path = url.substr(colon + 1);
        if (path.empty() || path.front() == ':') return false;
        if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
            const std::string_view user = host.substr(0, at);
            if (user.empty() || user.front() == '-') return false;
            for (char c : user)
                if (!isHostCharacter(c)) return false;
            host = host.substr(at + 1);
        }
        return isHost(host);
    }

    // Any thread. A name git accepts as a branch, as it stands.
    static bool isBranchName(const std::string& branch) {
        if (branch.empty() || branch.front() == '-') return false;
        const GitCommandResult checked =
            GitRunner("git").run({"check-ref-format", "--branch", branch}, "/", {}, gitQueryTimeout);
        return checked.ok() && text::trimmed(checked.stdout) == branch;
    }

    static asio::awaitable<bool> gitCredentialActive(AppStoreState& store) {
        auto read = [&settings = store.userDefaults(), secrets = store.secrets()] {
            return GitHubCredentialConfig::current(settings, GitHubCredentialStore(secrets)).isActive();
        };
        co_return co_await onBlocking(store.blockingExecutor(), std::move(read));
    }

    static WireProjectCreated created(const std::optional<std::string>& requestID, const Project& project) {
        return WireProjectCreated{
            .requestID = requestID, .projectID = project.id, .name = project.name, .error = std::nullopt};
    }
};

asio::awaitable<std::optional<Project>> RemoteCommands::projectMatching(std::string remote) {
    const std::string wanted = RepositoryIdentity::normalizedRemoteOf(remote);
    if (wanted.empty()) co_return std::nullopt;
    auto self = state_.sharedState();
    // Taken once: the list may change while the folders are asked one after another.
    const std::vector<Project> candidates = state_.projects();
    for (const Project& project : candidates) {
        RepositoryIdentity identity;
        try {
            auto query = [root = project.rootPath] {
                return GitRepositoryProbe{GitRunner("git"), RemoteProjectsBodies::gitQueryTimeout}.identity(
                    root);
            };
            identity = co_await onBlocking(state_.blockingExecutor(), std::move(query));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the origin of " + project.rootPath);
            continue;
        }
        // Only the remote counts: the device names a URL, not a history.
        if (identity.normalizedRemote == wanted) co_return project;
    }
    co_return std::nullopt;
}

asio::awaitable<void> RemoteCommands::waitForGitCredential(Duration timeout) {
    if (!state_.runnerCredentialVault()) co_return;
    auto self = state_.sharedState();
    if (co_await RemoteProjectsBodies::gitCredentialActive(state_)) co_return;
    MonotonicClock& clock = state_.monotonicClock();
    const auto nanos = [](Duration d) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
    };
    const std::uint64_t deadline = clock.nowNanos() + nanos(timeout);
    while (clock.nowNanos() < deadline) {
        // A cancelled sleep returns early; the loop still ends at the deadline.
        co_await sleepFor(clock, nanos(gitCredentialPoll_));
        if (co_await RemoteProjectsBodies::gitCredentialActive(state_)) co_return;
    }
}

asio::awaitable<WireProjectCreated> RemoteCommands::createProject(WireCreateProjectRequest request) {
    const std::string url = text::trimmed(request.gitURL);
    if (url.empty()) throw WireError(WireError::Code::malformed, "createProject: empty git URL");
    auto self = state_.sharedState();

    if (std::optional<Project> existing = co_await projectMatching(url)) {
        co_await refreshDashboard();
        co_return RemoteProjectsBodies::created(request.requestID, *existing);
    }

    if (!RemoteProjectsBodies::isCloneableRemote(url))
        throw WireError(WireError::Code::malformed,
                        "createProject: only https and ssh git URLs can be cloned");
    std::optional<GitRef> branch;
    if (request.branch) {
        auto check = [name = *request.branch] { return RemoteProjectsBodies::isBranchName(name); };
        if (!co_await onBlocking(state_.blockingExecutor(), std::move(check)))
            throw WireError(WireError::Code::malformed, "createProject: invalid branch name");
        branch = GitRef(*request.branch);
    }

    co_await waitForGitCredential(gitCredentialWait_);

    // Whatever the banner held before is no answer to this clone.
    state_.setLastError(std::nullopt);
    std::optional<Project> project = co_await services_.projectRegistry.addClonedProject(
        request.name.value_or(""), url, true, std::nullopt, std::move(branch));
    if (!project) {
        std::string message = state_.lastError().value_or("");
        if (message.empty()) message = "createProject: clone failed";
        if (state_.runnerCredentialVault() && !co_await RemoteProjectsBodies::gitCredentialActive(state_))
            message += RemoteProjectsBodies::runnerHint;
        throw WireError(WireError::Code::backpressure,
                        RemoteURLCredentials::redacted(std::move(message), url));
    }
    co_await refreshDashboard();
    co_return RemoteProjectsBodies::created(request.requestID, *project);
}

} // namespace morvane
