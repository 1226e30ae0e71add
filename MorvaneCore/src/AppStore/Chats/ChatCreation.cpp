// Every chat of this computer is born here: its identifier, model, effort and backend, the folder its
// agent works in, the first line of its transcript, its record and controller; then it is
// registered, stored, listed, announced and, when asked, given its first turn and a name.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Git/EphemeralScratch.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/EphemeralChatPolicy.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using chats_work::onBlocking;

namespace {

// The efforts that make a chat in a Control project a supervisor of workers.
bool isOrchestraEffort(std::string_view effort) {
    const std::string settled = text::lowercased(text::trimmed(effort));
    return settled == "orchestra" || settled == "ultracode";
}

// What a creation made on disk so far, removed again when a later step fails. A trunk it
// ensured is not among it: that checkout is the project's, and other chats work in it.
struct Leftovers {
    std::optional<fs::path> scratch{};
    std::optional<fs::path> transcriptFolder{};
    std::optional<Worktree> worktree{};
    Project project{};
    std::shared_ptr<WorktreeManaging> worktrees{};

    void remove() const {
        if (worktree && worktrees) {
            try {
                worktrees->discard(*worktree, project, true);
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "Could not remove the worktree of a chat that was not made");
            }
        }
        std::error_code ignored;
        if (scratch) fs::remove_all(*scratch, ignored);
        if (transcriptFolder) fs::remove_all(*transcriptFolder, ignored);
    }
};

// The model a chat is made with and the backend that runs it: the one asked for, else the
// default; a supervisor's in a Control project when the effort makes the chat one.
std::pair<std::optional<std::string>, BackendID> chosenModel(const AppStoreState& state, const Project& in,
                                                             std::optional<std::string> model,
                                                             const std::optional<std::string>& effort) {
    if (!model) model = state.defaultModel();
    if (effort && isOrchestraEffort(*effort) && isMorvaneControlled(in) && state.defaultSupervisorModel())
        model = state.defaultSupervisorModel();
    const BackendID backend =
        backendForModel(model).value_or(in.defaultBackend.value_or(BackendID::claudeCode));
    return {std::move(model), backend};
}

} // namespace

std::optional<std::string> Chats::sandboxRefusal(const Project& in, const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort) const {
    const std::optional<std::string> settled = effort ? effort : state_.defaultEffort();
    const BackendID backend = chosenModel(state_, in, model, settled).second;
    return SessionRunPolicy::sandboxCannotRunReason(
        ContainerServiceSettings::serviceEnabled(state_.userDefaults()), isMorvaneControlled(in), in,
        backend);
}

asio::awaitable<SessionID> Chats::createSession(Project in, CreateSessionOptions options) {
    auto hold = state_.sharedState();
    std::optional<TaskHandle> locks = state_.startupLockReconciliation();
    if (locks) co_await locks->completion();

    const SessionID id = SessionID::generate();
    if (!options.ephemeral) {
        // git run in a folder that is gone says only that it found no such file.
        std::error_code error;
        if (!fs::is_directory(in.rootPath, error))
            throw std::runtime_error("the project folder \u201c" + in.rootPath +
                                     "\u201d is missing \u2014 it was moved or deleted.");
    }
    const bool controlled = isMorvaneControlled(in);
    const std::optional<std::string> effort = options.effort ? options.effort : state_.defaultEffort();
    const std::pair<std::optional<std::string>, BackendID> chosen =
        chosenModel(state_, in, options.model, effort);
    const std::optional<std::string>& model = chosen.first;
    const BackendID backend = chosen.second;
    const GitRef base = options.base ? *options.base : in.defaultBranch;

    Leftovers made{.project = in, .worktrees = state_.worktrees()};
    std::optional<std::string> scratchPath;
    std::optional<std::string> trunkPath;
    std::optional<Worktree> worktree;
    Session record;
    std::shared_ptr<SessionController> controller;
    std::string firstMessage;
    std::exception_ptr failure;
    try {
        // A trunk chat works in the project's one shared trunk checkout, never in a worktree of
        // its own: its edits land there as commits and reach the base branch by promotion. The
        // trunk always starts from the default branch, whatever this chat's base.
        if (in.skerrowActive(controlled)) {
            std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
            if (!trunk) throw std::runtime_error("No trunk is set up.");
            const std::string path = in.resolvedTrunkPath();
            co_await trunk->ensureTrunk(in.rootPath, path, in.skerrow->trunkBranch, in.defaultBranch.value);
            trunkPath = path;
        }
        if (options.ephemeral) {
            const fs::path scratchBase = scratchDirectory(state_.transcriptsDir());
            made.scratch = EphemeralScratch::dir(scratchBase, id);
            auto makeScratch = [scratchBase, id] {
                return EphemeralScratch::create(scratchBase, id, GitRunner("git"));
            };
            scratchPath = co_await onBlocking(state_.blockingExecutor(), std::move(makeScratch));
        } else if (options.useWorktree && !trunkPath) {
            std::shared_ptr<WorktreeManaging> manager = state_.worktrees();
            if (!manager) throw std::runtime_error("No worktree manager is set up.");
            auto cut = [manager, id, in, base, slug = options.title] {
                return manager->create(id, in, base, slug);
            };
            worktree = co_await onBlocking(state_.blockingExecutor(), std::move(cut));
            made.worktree = worktree;
        }
        const std::string workingDirectory = scratchPath ? *scratchPath
                                             : trunkPath ? *trunkPath
                                             : worktree  ? worktree->path
                                                         : in.rootPath;

        const fs::path transcriptURL = transcriptLocation(state_.transcriptsDir(), id);
        made.transcriptFolder = transcriptURL.parent_path();
        SessionHeader header;
        header.sessionID = id;
        header.backend = backend;
        header.worktree = workingDirectory;
        header.createdAt = state_.now()();
        auto openTranscript = [transcriptURL, header] {
            return std::make_shared<TranscriptWriter>(transcriptURL, header);
        };
        std::shared_ptr<TranscriptWriter> transcript =
            co_await onBlocking(state_.blockingExecutor(), std::move(openTranscript));

        std::string prompt = text::trimmed(options.prompt);
        std::vector<PendingAttachment> attachments = std::move(options.attachments);
        std::optional<std::string> attachIn = workingDirectory;
        app_store::AugmentedMessage augmented =
            co_await augmentWithAttachments(std::move(prompt), std::move(attachments), std::move(attachIn));
        firstMessage = std::move(augmented.text);

        const bool autoShip = options.autoShip.value_or(state_.defaultAutoShip()) && controlled;
        const bool autoApprove = autoShip || options.auto_.value_or(state_.defaultAuto()) || controlled;

        std::optional<Session> parent;
        if (!options.ephemeral && !trunkPath) {
            std::string baseBranch = base.value;
            parent = co_await liveSession(std::move(baseBranch));
        }

        record.id = id;
        record.projectID = in.id;
        record.backend = backend;
        record.title = options.title;
        record.status = firstMessage.empty() ? SessionStatus::awaitingInput : SessionStatus::running;
        record.worktreePath = workingDirectory;
        if (trunkPath) {
            // Every chat of the trunk stands on the trunk branch, not on one another.
            record.branch = in.skerrow->trunkBranch;
            record.parentRef = in.skerrow->trunkBranch;
            record.rootRef = in.skerrow->trunkBranch;
        } else {
            record.branch = worktree ? worktree->branch : base.value;
            if (worktree) record.baseSHA = worktree->baseSHA;
            record.parentRef = base.value;
            record.rootRef = parent && parent->rootRef ? *parent->rootRef : base.value;
            if (parent) record.parentSessionID = parent->id;
        }
        record.spawnedBySessionID = options.spawnedBy;
        if (options.spawnedBy) {
            record.rootSpawnedBySessionID = options.spawnedBy;
            for (const auto& row : state_.summaries()) {
                if (row.id != *options.spawnedBy) continue;
                if (row.rootSpawnedBySessionID) record.rootSpawnedBySessionID = row.rootSpawnedBySessionID;
                break;
            }
        }
        record.model = model;
        record.effort = effort;
        record.transcriptPath = transcriptURL.string();
        record.auto_ = autoApprove;
        record.autoShip = autoShip;
        record.spanfieldOriginDeviceID = options.spanfieldOriginDeviceID;
        record.createdAt = state_.now()();
        record.updatedAt = state_.now()();

        controller = hooks_.makeController(record, in, std::move(transcript), worktree, {});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto removeLeftovers = [made] { made.remove(); };
        co_await onBlocking(state_.blockingExecutor(), std::move(removeLeftovers));
        std::rethrow_exception(failure);
    }

    // A chat without its record would vanish at the next launch and leave its worktree behind:
    // it is not made at all then.
    if (std::shared_ptr<SessionMetadataStore> store = state_.database()) {
        try {
            auto save = [store, record] { store->saveSession(record); };
            co_await onBlocking(state_.blockingExecutor(), std::move(save));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                co_await controller->shutdown();
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not shut down the chat that was not stored");
            }
            auto removeLeftovers = [made] { made.remove(); };
            co_await onBlocking(state_.blockingExecutor(), std::move(removeLeftovers));
            throw std::runtime_error("Couldn't store the chat: " + describe(failure));
        }
    }

    state_.modifyControllers([&](auto& all) { all[id] = controller; });
    table_.modifySessionsCreatedThisRun([&](auto& created) { created.insert(id); });

    state_.events().rowChanged(SessionSummary(record, std::vector<ApprovalRequest>{}));
    state_.events().chatMade(id);
    if (!options.ephemeral) {
        state_.events().broadcast(
            HostBroadcast::sessionUpdated(wireSummary(state_, remoteAccess_.pairedDevices(), record, {})));
    } else if (EphemeralChatPolicy::savedByDefault(state_.userDefaults())) {
        state_.modifyEphemeralPersistedSessions([&](auto& persisted) { persisted.insert(id); });
    }
    hooks_.observe(controller, id);

    if (options.startRun && !firstMessage.empty()) {
        AgentInput input = AgentInput::ofText(firstMessage);
        std::exception_ptr turnFailure;
        try {
            co_await controller->start(std::move(input));
        } catch (...) {
            turnFailure = std::current_exception();
        }
        if (turnFailure) {
            // The creation is reported as failed, so no chat of it may stay behind.
            co_await deleteSession(id);
            if (table_.sessionsCreatedThisRun().contains(id))
                table_.modifySessionsCreatedThisRun([&](auto& created) { created.erase(id); });
            if (state_.ephemeralPersistedSessions().contains(id))
                state_.modifyEphemeralPersistedSessions([&](auto& persisted) { persisted.erase(id); });
            Leftovers rest = made;
            rest.worktree.reset();
            auto removeRest = [rest] { rest.remove(); };
            co_await onBlocking(state_.blockingExecutor(), std::move(removeRest));
            std::rethrow_exception(turnFailure);
        }
        maybeNameSession(id, firstMessage);
    }
    co_return id;
}

asio::awaitable<std::optional<SessionID>> Chats::startChat(Project in, std::string message,
                                                           StartChatOptions options) {
    auto hold = state_.sharedState();
    CreateSessionOptions creation{
        .title = RandomName::generate(),
        .prompt = text::trimmed(message),
        .base = std::move(options.base),
        .model = std::move(options.model),
        .effort = std::move(options.effort),
        .useWorktree = options.useWorktree,
        .auto_ = options.auto_,
        .autoShip = options.autoShip,
        .attachments = std::move(options.attachments),
        .ephemeral = false,
        .spawnedBy = std::nullopt,
        .startRun = true,
        .spanfieldOriginDeviceID = std::move(options.spanfieldOriginDeviceID),
    };
    std::optional<SessionID> id =
        co_await createSessionReporting(std::move(in), std::move(creation), "New chat failed: ");
    if (id && options.reveal) state_.setOpenSessionID(id);
    co_return id;
}

asio::awaitable<std::optional<SessionID>>
Chats::createSessionReporting(Project in, CreateSessionOptions options, std::string_view failurePrefix) {
    auto hold = state_.sharedState();
    std::optional<SessionID> id;
    std::exception_ptr failure;
    try {
        id = co_await createSession(std::move(in), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError(std::string(failurePrefix) + describe(failure));
        co_return std::nullopt;
    }
    co_return id;
}

asio::awaitable<std::optional<SessionID>> Chats::newSession(Project in) {
    auto hold = state_.sharedState();
    CreateSessionOptions creation{.title = RandomName::generate(), .useWorktree = true, .startRun = true};
    std::optional<SessionID> id =
        co_await createSessionReporting(std::move(in), std::move(creation), "New session failed: ");
    if (id) state_.setOpenSessionID(id);
    co_return id;
}

asio::awaitable<std::optional<SessionID>> Chats::newSessionInCurrentProject() {
    std::optional<Project> project = currentProject();
    if (!project) co_return std::nullopt;
    co_return co_await newSession(std::move(*project));
}

std::optional<Project> Chats::currentProject() const {
    if (const auto& open = state_.openSession()) {
        if (auto found = state_.projectsByID().find(open->projectID); found != state_.projectsByID().end())
            return found->second;
    }
    if (state_.projects().empty()) return std::nullopt;
    return state_.projects().front();
}

bool Chats::orchestraActive(const SessionSummary& row) const {
    if (!row.effort || !isOrchestraEffort(*row.effort)) return false;
    const std::optional<ProjectSummary> summary = projectSummary(state_, row.projectID);
    return summary && summary->isMorvaneControlled;
}

} // namespace morvane
