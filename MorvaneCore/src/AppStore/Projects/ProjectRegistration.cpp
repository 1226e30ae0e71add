// Bringing projects into the store: adopting an existing checkout, cloning a URL, creating a
// new folder (optionally a fresh repository), and saving a project's edited settings.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/RemoteURLCredentials.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/Text.h"
#include "ProjectRootPaths.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace settings = ContainerServiceSettings;

// A typed URL decides which transport git runs. Only the network transports are allowed, and
// git itself refuses the rest whatever the user's git configuration says: `ext::` runs a
// command, and `file` (a file:// URL or a plain path) would copy any repository this account
// can read, the application's own folders included.
constexpr const char* allowedCloneProtocols = "https:ssh:git";

// The user's GitHub access, with the clone transports narrowed whatever it sets.
ProjectCloner cloner(const ProjectCloner::Credentials& gitHub) {
    // The caller's provider is wrapped rather than copied, so the transport limit is applied each
    // time the host credentials are asked for. With no provider set, the wrapper starts from empty
    // credentials and still adds the limit.
    ProjectCloner::Credentials credentials;
    credentials.host = [gitHub = gitHub.host] {
        ProjectCloner::HostCredentials host = gitHub ? gitHub() : ProjectCloner::HostCredentials{};
        // Set after the provider has run, so a value it put under the same key is overwritten.
        host.env["GIT_ALLOW_PROTOCOL"] = allowedCloneProtocols;
        return host;
    };
    credentials.commit = gitHub.commit;
    return ProjectCloner(GitRunner("git"), std::move(credentials));
}

using app_store_paths::resolvedProjectRoot;

// The first active project whose root is the folder `path` names.
std::optional<Project> projectUsing(const std::vector<Project>& projects, const std::string& path) {
    // Both sides go through resolvedProjectRoot before they are compared, so the match is between
    // two resolved paths and not between two spellings as typed or stored.
    const std::string candidate = resolvedProjectRoot(path);
    for (const auto& project : projects)
        if (resolvedProjectRoot(project.rootPath) == candidate) return project;
    return std::nullopt;
}

// A plain text comparison, so both arguments must already be resolved. It also holds when the two
// are equal: "/a/b/c" and "/a/b" are both inside "/a/b", while "/a/bc" is not, because the
// character after the prefix is "c" and not a slash.
bool sameOrInside(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    // The root needs its own case: for "/home" the test below would look for a slash at index 1
    // and find "h".
    if (folder == "/") return true;
    // The length test comes first because it makes the index into `path` valid.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Deleting a Control project removes its folder, so no project may hold another's folder or
// sit inside it, nor be the Control folder itself, which holds every Control checkout.
std::optional<std::string> nestingRefusal(const std::vector<Project>& projects, const std::string& path) {
    const std::string candidate = resolvedProjectRoot(path);
    // Only the Control folder itself is refused here. A folder inside it goes on to the loop,
    // where it is measured against each project.
    if (candidate == resolvedProjectRoot(ProjectCloner::controlBase()))
        return "The Morvane Control folder holds every Control project \u2014 add one of the projects "
               "inside it instead.";
    for (const auto& project : projects) {
        const std::string root = resolvedProjectRoot(project.rootPath);
        // Equal roots also end here and read as "inside", which is why the callers run
        // projectUsing first and give that case a sentence of its own.
        if (sameOrInside(candidate, root)) return "That folder is inside \u201c" + project.name + "\u201d.";
        // The same test with the arguments swapped: with a project at "/code/app", choosing
        // "/code" is refused here, and choosing "/code/app/lib" by the line before.
        if (sameOrInside(root, candidate)) return "\u201c" + project.name + "\u201d is inside that folder.";
    }
    return std::nullopt;
}

// Something at the path, a dangling symbolic link included.
bool occupied(const fs::path& path) {
    // symlink_status looks at the link and not at its target, which is how a dangling link still
    // counts. The error_code overload reports a failure without throwing.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Used to undo a half-finished registration. A path that was never created is no error for
// remove_all, so it can be called however far the work got. Other failures are logged and not
// thrown, so they neither replace the failure being reported nor skip the caller's remaining
// steps.
void removeQuietly(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        logDroppedError(LogCategory::store, "Could not remove the abandoned project folder " + path,
                        std::make_exception_ptr(fs::filesystem_error("remove", path, error)));
}

std::string inQuotes(const std::string& text) {
    return "\u201c" + text + "\u201d";
}

// Why a clone failed, after "Clone failed: ": which URL, and git's own last line (without its "fatal:")
// as the reason, rather than the command line and every line git wrote.
std::string cloneFailureSentence(const std::exception_ptr& failure, const std::string& url) {
    // The exception is rethrown only to sort it by type. The URL goes into the sentence as it was
    // given, so the caller has to redact the result before showing it.
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const GitError& error) {
        if (const auto* failed = std::get_if<GitError::CommandFailed>(&error.value())) {
            // git's last "fatal:" or "error:" line says why; advice such as ssh's "Please make
            // sure … and the repository exists." may follow it. Without one, its last line.
            std::string_view said = failed->stderr;
            std::string last, tagged;
            // Walks the lines from the end and stops at the first tagged one. For "fatal: not
            // found", then "Please make sure", then a final newline, it sees an empty line, keeps
            // "Please make sure" in `last`, then puts "not found" in `tagged`, which wins.
            while (tagged.empty() && !said.empty()) {
                // `said` is not empty inside the loop, so size() - 1 cannot wrap. A newline in the
                // last position gives an empty line, which is skipped.
                const std::size_t cut = said.find_last_of('\n', said.size() - 1);
                std::string line = text::trimmed(cut == std::string_view::npos ? said : said.substr(cut + 1));
                // Without a newline left, `said` becomes empty and the loop ends after this line.
                said = cut == std::string_view::npos ? std::string_view() : said.substr(0, cut);
                for (const std::string_view tag : {"fatal: ", "error: "})
                    if (std::string_view(line).starts_with(tag)) tagged = line.substr(tag.size());
                // Only the first non-empty line met, which is the last one git wrote, is kept as
                // the fallback. The move is harmless to `tagged`, which holds its own copy.
                if (last.empty()) last = std::move(line);
            }
            if (!tagged.empty()) last = std::move(tagged);
            // With nothing usable on stderr the exit status is all there is to report, as in "git
            // ended with status 128".
            reason = last.empty() ? "git ended with status " + std::to_string(failed->status) : last;
        } else if (const auto* late = std::get_if<GitError::TimedOut>(&error.value())) {
            reason = "git gave up after " + std::to_string(int(late->seconds)) + " seconds";
        } else {
            reason = error.what();
        }
    } catch (const std::filesystem::filesystem_error& error) {
        reason = error.code().message() + " (" + error.path1().string() + ")";
    } catch (...) {
        reason = describe(failure);
    }
    // Ends the reason with a full stop unless it already closes with punctuation. The empty test
    // must come first, since back() on an empty string is undefined.
    if (!reason.empty() && reason.back() != '.' && reason.back() != '!' && reason.back() != '?')
        reason += '.';
    return "Clone failed: " + inQuotes(url) + ": " + reason;
}

// The folder a new project gets inside the one the user chose, or the sentence refusing it.
struct Placement {
    // Empty when the placement was refused, so callers look at `refusal` before they use it.
    std::string destination;
    std::string refusal; // empty when placed
};
Placement placeInside(const std::optional<std::string>& chosenParent, const std::string& folder,
                      std::string noParent, std::string_view verb) {
    // A missing parent and a blank one are treated alike, and both give the caller's own
    // `noParent` sentence.
    const std::string parent = chosenParent ? text::trimmed(*chosenParent) : std::string();
    if (parent.empty()) return {{}, std::move(noParent)};
    std::string destination = (fs::path(parent) / folder).string();
    // This refusal also protects what is on disk: cloning and creating delete the destination when
    // a later step fails, so a folder that was there before must not be accepted as one.
    if (occupied(destination))
        return {{}, "Can't " + std::string(verb) + ": " + inQuotes(destination) + " already exists."};
    return {std::move(destination), {}};
}

// The sentence refusing a destination an active project already lives in.
std::optional<std::string> takenBy(const std::vector<Project>& projects, const std::string& destination) {
    // The exact match is tested before nesting, so a shared folder is reported as already in use
    // and not as lying inside the project.
    if (const auto user = projectUsing(projects, destination))
        return inQuotes(user->name) + " already uses that location.";
    return nestingRefusal(projects, destination);
}

// The sentence refusing a checkout to adopt: a name and an existing folder no project overlaps.
std::optional<std::string> adoptionRefusal(const std::vector<Project>& projects, const std::string& name,
                                           const std::string& rootPath) {
    // The blank tests come first, so an empty path is never resolved or looked up on disk.
    // Trimming serves these tests only; the values themselves are not changed.
    if (text::trimmed(name).empty()) return "Enter a name for the project.";
    if (text::trimmed(rootPath).empty()) return "Choose the project's folder.";
    if (const auto user = projectUsing(projects, rootPath))
        return inQuotes(user->name) + " already uses that repository.";
    std::error_code error;
    // The error_code overloads keep a failing file system query from throwing out of the
    // coroutine.
    if (!fs::exists(rootPath, error)) return "Can't add: " + inQuotes(rootPath) + " does not exist.";
    if (!fs::is_directory(rootPath, error)) return "Can't add: " + inQuotes(rootPath) + " is not a folder.";
    return nestingRefusal(projects, rootPath);
}

// Builds the record in memory only, with a fresh id on each call; nothing is stored until
// saveProjectOffMain runs. Adopting, cloning and creating all come through here, so a default set
// here applies to the three of them.
Project newProject(const SettingsStore& defaults, std::string name, std::string rootPath,
                   GitRef defaultBranch, bool controlled, Date createdAt) {
    Project project;
    project.id = ProjectID::generate();
    project.name = std::move(name);
    project.rootPath = std::move(rootPath);
    project.defaultBranch = std::move(defaultBranch);
    project.defaultBackend = BackendID::claudeCode;
    project.setupPolicy = SetupPolicy::block;
    // When the default is off, `sandbox` stays unset, which updateProject reads the same way as a
    // sandbox that is present but not enabled.
    if (settings::sandboxByDefault(defaults)) {
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        sandbox.idleTimeoutSeconds = ProjectSandbox::defaultIdleTimeoutSeconds;
        sandbox.allowHostExec = true;
        sandbox.perSessionContainers = false;
        project.sandbox = sandbox;
    }
    // Needs both the setting and a controlled project; a project elsewhere is left without it even
    // when the default is on.
    if (controlled && settings::skerrowByDefault(defaults)) {
        ProjectSkerrow skerrow;
        skerrow.enabled = true;
        project.skerrow = skerrow;
    }
    project.createdAt = createdAt;
    return project;
}

// Gives a task body something to return when there is no work left, since it must hand back an
// awaitable in either case.
asio::awaitable<void> doNothing() {
    co_return;
}

// Runs `work`, an operation of the registry, keeping the store that owns it alive until it ends.
asio::awaitable<void> whileHolding(std::shared_ptr<AppStoreState> state, asio::awaitable<void> work) {
    // `state` is a by-value parameter, so it lives in the coroutine frame and holds the store
    // through each suspension of `work`. It is released only once `work` has ended.
    co_await std::move(work);
    state.reset();
}

// Saves on the blocking executor; the failure's description, or nothing when it was saved.
asio::awaitable<std::optional<std::string>> saveProjectOffMain(std::shared_ptr<SessionMetadataStore> db,
                                                               asio::any_io_executor executor,
                                                               Project project) {
    // Without a database there is nothing to write and the result counts as saved, so callers
    // carry on to the reload.
    if (!db) co_return std::nullopt;
    std::exception_ptr failure;
    try {
        // The lambda owns its copy of the project and a share of the database, so neither depends
        // on the caller while the save runs on the other executor.
        auto save = [db, project = std::move(project)] { db->saveProject(project); };
        co_await callOn(executor, std::move(save));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return describe(failure);
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::optional<Project>> ProjectRegistry::addProject(std::string name, std::string rootPath,
                                                                    GitRef defaultBranch) {
    // Holds the store across the suspensions below; without it the store, and this registry with
    // it, could go away while the save is running.
    auto self = state_.sharedState();
    if (std::optional<std::string> refusal = adoptionRefusal(state_.projects(), name, rootPath)) {
        state_.setLastError(std::move(*refusal));
        co_return std::nullopt;
    }
    // Asked before `rootPath` is moved into the call below. As an argument of that call it might
    // be evaluated after the move and see an emptied string.
    const bool controlled = ProjectCloner::isControlled(rootPath);
    Project project = newProject(state_.userDefaults(), std::move(name), std::move(rootPath),
                                 std::move(defaultBranch), controlled, state_.now()());
    std::optional<std::string> failure =
        co_await saveProjectOffMain(state_.database(), state_.blockingExecutor(), project);
    if (failure) {
        // The checkout is the user's: it stays whatever happened.
        state_.setLastError("Add project failed: " + *failure);
        co_return std::nullopt;
    }
    co_await hooks_.reloadProjects();
    co_return project;
}

asio::awaitable<std::optional<Project>>
ProjectRegistry::addClonedProject(std::string name, std::string gitURL, bool morvaneControl,
                                  std::optional<std::string> destinationParent,
                                  std::optional<GitRef> branch) {
    // A second request during a clone returns without an error message. There is no co_await
    // between this test and setCloning(true), so two calls on the same strand cannot both get
    // through.
    if (table_.cloning()) co_return std::nullopt;
    auto self = state_.sharedState();
    const std::string url = text::trimmed(gitURL);
    // Must precede the look at url.front(), which needs a character to be there.
    if (url.empty()) {
        state_.setLastError("Enter a git URL to clone.");
        co_return std::nullopt;
    }
    // Even behind "--end-of-options" a leading "-" is no URL anyone means; it is refused before
    // any folder is chosen.
    if (url.front() == '-') {
        state_.setLastError(
            RemoteURLCredentials::redacted("Clone failed: " + inQuotes(url) + " is not a git URL.", url));
        co_return std::nullopt;
    }
    // git refuses the other transports too (see `allowedCloneProtocols`), but in words of its own.
    if (!ProjectCloner::clonesOverNetwork(url)) {
        state_.setLastError(RemoteURLCredentials::redacted(
            "Can't clone " + inQuotes(url) + ": only an https, ssh or git URL can be cloned.", url));
        co_return std::nullopt;
    }
    // Names the checkout's folder and also stands in for the project name when that is left blank.
    const std::string folder = ProjectCloner::repoFolderName(url);

    std::string destination;
    if (morvaneControl) {
        // Under Control the place is chosen here and `destinationParent` is not consulted.
        destination = ProjectCloner::uniqueDestination(ProjectCloner::controlBase(), folder);
    } else {
        Placement placed = placeInside(destinationParent, folder,
                                       "Choose a folder to clone into, or enable Morvane Control.", "clone");
        if (!placed.refusal.empty()) {
            state_.setLastError(std::move(placed.refusal));
            co_return std::nullopt;
        }
        destination = std::move(placed.destination);
    }
    // Still needed after the checks on disk: a project whose folder has been deleted leaves the
    // path free there but keeps its claim on it in the list.
    if (std::optional<std::string> refusal = takenBy(state_.projects(), destination)) {
        state_.setLastError(std::move(*refusal));
        co_return std::nullopt;
    }

    // From here on each way out has to clear the flag again, or later clones would be turned away
    // at the top.
    table_.setCloning(true);
    std::exception_ptr cloneFailure;
    // A starting value only. A successful clone replaces it with the detected branch, and a failed
    // one returns before it is read.
    GitRef defaultBranch("main");
    try {
        // Everything is captured by copy because the work runs on the blocking executor. `branch`
        // only steers the clone; the project records what detectDefaultBranch finds in the
        // finished checkout.
        auto work = [url, destination, branch, credentials = gitCredentials_] {
            const ProjectCloner git = cloner(credentials);
            git.clone(url, destination, branch);
            return git.detectDefaultBranch(destination);
        };
        defaultBranch = co_await callOn(state_.blockingExecutor(), std::move(work));
    } catch (...) {
        cloneFailure = std::current_exception();
    }
    // Handled after the catch block because co_await is not allowed inside a handler, and the
    // cleanup has to be awaited.
    if (cloneFailure) {
        // The partial checkout goes before the flag is cleared. Otherwise a quick retry could
        // start while the folder is still being deleted.
        auto remove = [destination] { removeQuietly(destination); };
        co_await callOn(state_.blockingExecutor(), std::move(remove));
        // git's message quotes the URL, and a banner is no place for the token it may carry.
        state_.setLastError(RemoteURLCredentials::redacted(cloneFailureSentence(cloneFailure, url), url));
        table_.setCloning(false);
        co_return std::nullopt;
    }

    std::string projectName = text::trimmed(name);
    if (projectName.empty()) projectName = folder;
    // `destination` is copied and not moved, because the cleanup after a failed save still needs
    // it.
    Project project = newProject(state_.userDefaults(), std::move(projectName), destination,
                                 std::move(defaultBranch), morvaneControl, state_.now()());
    std::optional<std::string> saveFailure =
        co_await saveProjectOffMain(state_.database(), state_.blockingExecutor(), project);
    // Unlike an adopted checkout, this folder was made by the clone above, so it is removed when
    // the project cannot be stored.
    if (saveFailure) {
        auto remove = [destination] { removeQuietly(destination); };
        co_await callOn(state_.blockingExecutor(), std::move(remove));
        state_.setLastError("Add project failed: " + *saveFailure);
        table_.setCloning(false);
        co_return std::nullopt;
    }
    // The flag stays set until the reload has finished, so the next clone does not begin its
    // checks in the middle of it.
    co_await hooks_.reloadProjects();
    table_.setCloning(false);
    co_return project;
}

asio::awaitable<std::optional<Project>> ProjectRegistry::createProject(std::string name,
                                                                       std::optional<std::string> parentDir,
                                                                       bool morvaneControl,
                                                                       bool initGitRepo) {
    auto self = state_.sharedState();
    const std::string projectName = text::trimmed(name);
    if (projectName.empty()) {
        state_.setLastError("Enter a name for the project.");
        co_return std::nullopt;
    }
    // Only the folder takes the sanitized form; the project keeps the trimmed name as it was
    // typed.
    const std::string folder = Slug::sanitize(projectName, "project");

    std::string destination;
    if (morvaneControl) {
        // Checked before anything is created, so a refusal leaves no folder behind.
        if (!settings::serviceEnabled(state_.userDefaults())) {
            state_.setLastError(
                "Morvane Control needs the container service \u2014 enable it in Settings \u2192 "
                "Sandbox first.");
            co_return std::nullopt;
        }
        const std::string base = ProjectCloner::controlBase();
        auto makeBase = [base] {
            // An error here can be ignored: creating the destination makes missing parents too,
            // and throws if the base still cannot be made.
            std::error_code ignored;
            fs::create_directories(base, ignored);
        };
        co_await callOn(state_.blockingExecutor(), std::move(makeBase));
        destination = ProjectCloner::uniqueDestination(base, folder);
    } else {
        Placement placed =
            placeInside(parentDir, folder, "Choose a parent folder for the new project.", "create");
        if (!placed.refusal.empty()) {
            state_.setLastError(std::move(placed.refusal));
            co_return std::nullopt;
        }
        destination = std::move(placed.destination);
    }
    // The project list is read after the suspension above, so the test uses its current contents.
    if (std::optional<std::string> refusal = takenBy(state_.projects(), destination)) {
        state_.setLastError(std::move(*refusal));
        co_return std::nullopt;
    }

    std::exception_ptr failure;
    try {
        // The throwing overload is wanted here, so that the reason for a failure reaches the
        // message below.
        auto makeFolder = [destination] { fs::create_directories(destination); };
        co_await callOn(state_.blockingExecutor(), std::move(makeFolder));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError("Couldn't create the project folder: " + describe(failure));
        co_return std::nullopt;
    }
    // A Control project gets a repository whatever `initGitRepo` says; the flag decides only for
    // folders elsewhere.
    if (morvaneControl || initGitRepo) {
        try {
            auto init = [destination, credentials = gitCredentials_] {
                // The same branch name is recorded in the project below, so the two must be
                // changed together.
                cloner(credentials).initRepo(destination, GitRef("main"));
            };
            co_await callOn(state_.blockingExecutor(), std::move(init));
        } catch (...) {
            failure = std::current_exception();
        }
        // The folder was made a moment ago by this call, so it is removed again, which also leaves
        // the name free for another try.
        if (failure) {
            auto remove = [destination] { removeQuietly(destination); };
            co_await callOn(state_.blockingExecutor(), std::move(remove));
            state_.setLastError("Couldn't initialize a git repo: " + describe(failure));
            co_return std::nullopt;
        }
    }

    // Derived from where the folder ended up and not from the `morvaneControl` argument.
    const bool controlled = ProjectCloner::isControlled(destination);
    Project project = newProject(state_.userDefaults(), projectName, destination, GitRef("main"), controlled,
                                 state_.now()());
    std::optional<std::string> saveFailure =
        co_await saveProjectOffMain(state_.database(), state_.blockingExecutor(), project);
    if (saveFailure) {
        auto remove = [destination] { removeQuietly(destination); };
        co_await callOn(state_.blockingExecutor(), std::move(remove));
        state_.setLastError("Add project failed: " + *saveFailure);
        co_return std::nullopt;
    }
    co_await hooks_.reloadProjects();
    co_return project;
}

asio::awaitable<void> ProjectRegistry::updateProject(Project project) {
    auto self = state_.sharedState();
    // The old sandbox state must be read before the save and reload, after which the stored
    // project may already carry the new settings. The iterator is not used past the first
    // suspension, since a reload may change the map.
    const auto stored = state_.projectsByID().find(project.id);
    const bool wasSandboxed =
        stored != state_.projectsByID().end() && stored->second.sandbox && stored->second.sandbox->enabled;
    std::optional<std::string> failure =
        co_await saveProjectOffMain(state_.database(), state_.blockingExecutor(), project);
    // A failed save returns before the cleanup, so the containers stay as long as the stored
    // settings do.
    if (failure) {
        state_.setLastError("Update project failed: " + *failure);
        co_return;
    }
    co_await hooks_.reloadProjects();
    const bool sandboxed = project.sandbox && project.sandbox->enabled;
    // Only a change from on to off continues. Off to on, on to on and off to off all return here,
    // because none of them leaves containers behind to clear.
    if (!wasSandboxed || sandboxed) co_return;
    // The containers go in the background: a busy one is waited for, up to minutes.
    auto body = [weak = state_.weakState(), self = this,
                 id = project.id](TaskHandle) -> asio::awaitable<void> {
        // The task holds the store weakly, so a waiting cleanup does not keep it alive. `self` is
        // a bare pointer and may be used only after the lock has succeeded; whileHolding then
        // carries that share through the cleanup.
        const auto state = weak.lock();
        if (!state) return doNothing();
        return whileHolding(state, self->cleanupProjectContainers(id, true));
    };
    // The task is started and not awaited, so updateProject returns while the containers may still
    // be going away.
    state_.startMainTask(std::move(body));
}

} // namespace morvane
