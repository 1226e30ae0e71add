// A chat brought back from this computer's Copies: the worktree first (a refusal there costs
// nothing), then the agent's transcript, then the chat's own transcript, record and controller;
// the chat is listed only once its record is stored.

#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/ProjectMatching.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/PrivateFolderExclusion.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A refusal the user reads; everything else that goes wrong is described as it is.
struct Refused {
    std::string sentence;
};

std::string quoted(const std::string& text) {
    return "\u201c" + text + "\u201d";
}

const Project* projectOfUUID(const std::vector<Project>& projects, const std::string& projectUUID) {
    for (const Project& project : projects)
        if (!project.archivedAt && DavevaService::projectUUID(project.id.rawValue()) == projectUUID)
            return &project;
    return nullptr;
}

// The project here that a Copy's project is when this computer knows it by another identifier:
// its own clone of the same repository, added here apart.
asio::awaitable<std::optional<Project>> projectOfCopy(AppStoreState& state, const DavevaManifest& copy) {
    ProjectDescriptor descriptor;
    descriptor.projectID = ProjectID(copy.project.uuid);
    descriptor.rootCommitSHA = copy.project.rootCommitSHA;
    descriptor.normalizedRemote = copy.project.normalizedRemote;
    co_return co_await projectMatching(state, std::move(descriptor));
}

// The chat's row as another computer lists it, and that computer.
struct Listed {
    wire::SessionSummary row;
    std::string hostID;
};
std::optional<Listed> listedElsewhere(const std::vector<PeerPresence>& peers, const SessionID& id) {
    for (const PeerPresence& peer : peers)
        for (const wire::SessionSummary& row : peer.sessions)
            if (row.sessionID == id) return Listed{row, peer.deviceID};
    return std::nullopt;
}

// The name the worktree manager gives a chat's folder: its branch without the manager's prefix.
std::string folderNameOf(const std::string& branch) {
    const std::string prefix = "morvane/";
    std::string name = branch.starts_with(prefix) ? branch.substr(prefix.size()) : branch;
    for (char& c : name)
        if (c == '/') c = '-';
    return name;
}

bool usableAsFolderName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.front() == '-') return false;
    return name.find("..") == std::string::npos && name.find('\0') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

std::string invalidBranchSentence(const std::string& branch) {
    return "The chat's branch name " + quoted(branch) + " can't be used on this computer.";
}

std::string titleOf(const std::optional<Listed>& listed, const std::string& branch) {
    if (listed && !listed->row.title.empty()) return listed->row.title;
    return folderNameOf(branch);
}

bool isHereAlready(AppStoreState& state, const SessionID& id) {
    if (state.controllers().contains(id)) return true;
    for (const SessionSummary& row : state.summaries())
        if (row.id == id && !row.hostID) return true;
    return false;
}

std::string refusalOf(const DavevaRestoreError& error) {
    if (const auto* collision = error.as<DavevaRestoreError::BranchCollision>())
        return ChatRestore::branchCollisionSentence(collision->branch);
    if (const auto* exists = error.as<DavevaRestoreError::WorktreeExists>())
        return ChatRestore::worktreeExistsSentence(exists->path);
    if (error.as<DavevaRestoreError::NoSnapshotForSession>()) return ChatRestore::noCopySentence();
    if (error.as<DavevaRestoreError::KeyMissing>()) return ChatRestore::keyMissingSentence();
    if (error.as<DavevaRestoreError::MissingManifest>() || error.as<DavevaRestoreError::MissingShard>())
        return ChatRestore::incompleteSentence();
    if (const auto* invalid = error.as<DavevaRestoreError::InvalidRef>())
        return invalidBranchSentence(invalid->ref);
    if (const auto* failed = error.as<DavevaRestoreError::PackApplyFailed>())
        return "Git couldn't take in the chat's history: " + failed->stderr;
    return "The chat couldn't be restored.";
}

} // namespace

struct ChatRestore::Bodies {
    // What a restore made on disk so far, taken away again when a later step fails.
    struct Made {
        std::string projectRoot;
        std::optional<fs::path> worktree;
        std::optional<fs::path> transcriptFolder;
        std::optional<fs::path> nativeTranscript;

        void remove() const {
            std::error_code ignored;
            if (worktree) {
                const GitRunner git("git");
                try {
                    git.run({"worktree", "remove", "--force", "--end-of-options", worktree->string()},
                            projectRoot);
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not remove a restored chat's worktree");
                }
                fs::remove_all(*worktree, ignored);
                try {
                    git.run({"worktree", "prune"}, projectRoot);
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not prune the worktrees of a restore");
                }
            }
            if (nativeTranscript) fs::remove(*nativeTranscript, ignored);
            if (transcriptFolder) fs::remove_all(*transcriptFolder, ignored);
        }
    };

    static asio::awaitable<Outcome> restore(ChatRestore& self, SessionID id) {
        AppStoreState& state = self.state_;
        auto hold = state.sharedState();
        std::shared_ptr<DavevaService> service = state.davevaServiceIfWired();
        if (!service || !service->store()) co_return Outcome{std::nullopt, noCopySentence()};
        if (isHereAlready(state, id)) co_return Outcome{std::nullopt, alreadyHereSentence()};
        // A chat moved away from here keeps its record, and one record is all an id may have.
        if (std::shared_ptr<SessionMetadataStore> database = state.database()) {
            auto look = [database, id] { return database->loadSession(id).has_value(); };
            bool stored = false;
            try {
                stored = co_await callOn(state.blockingExecutor(), std::move(look));
            } catch (...) {
                co_return Outcome{std::nullopt,
                                  "The chat couldn't be restored: " + describe(std::current_exception())};
            }
            if (stored) co_return Outcome{std::nullopt, alreadyHereSentence()};
        }

        Made made;
        std::exception_ptr failure;
        std::optional<Outcome> refused;
        try {
            co_return co_await build(self, service, id, made);
        } catch (const Refused& refusal) {
            refused = Outcome{std::nullopt, refusal.sentence};
        } catch (const DavevaRestoreError& error) {
            // Whatever lies at the path then came after the check, and is not the restore's.
            if (error.as<DavevaRestoreError::WorktreeExists>()) made.worktree.reset();
            refused = Outcome{std::nullopt, refusalOf(error)};
        } catch (const DavevaStoreError& error) {
            refused =
                Outcome{std::nullopt, std::holds_alternative<DavevaStoreError::KeyMissing>(error.which())
                                          ? keyMissingSentence()
                                          : incompleteSentence()};
        } catch (...) {
            failure = std::current_exception();
        }
        auto removeMade = [made] { made.remove(); };
        co_await callOn(state.blockingExecutor(), std::move(removeMade));
        if (refused) co_return *refused;
        co_return Outcome{std::nullopt, "The chat couldn't be restored: " + describe(failure)};
    }

    static asio::awaitable<Outcome> build(ChatRestore& self, std::shared_ptr<DavevaService> service,
                                          SessionID id, Made& made) {
        AppStoreState& state = self.state_;
        const std::vector<DavevaHead> heads = co_await service->headsSnapshot(std::nullopt);
        std::optional<DavevaHead> head;
        for (const DavevaHead& candidate : heads)
            if (candidate.key.stream == DavevaStreamKind::worktreeSnapshot &&
                candidate.key.sessionID == id.rawValue())
                head = candidate;
        if (!head) throw Refused{noCopySentence()};
        const auto holds = [&](DavevaStreamKind stream, const std::string& session) {
            return std::any_of(heads.begin(), heads.end(), [&](const DavevaHead& candidate) {
                return candidate.key.projectUUID == head->key.projectUUID && candidate.key.stream == stream &&
                       candidate.key.sessionID == session;
            });
        };
        const std::string projectUUID = head->key.projectUUID;
        // The folder is named from the branch, as the worktree manager names a chat's folder, so
        // the tip is read before anything is made.
        std::optional<DavevaManifest> tip;
        // Read after the wait, as every step below: the project may have gone meanwhile.
        std::optional<Project> found;
        if (const Project* same = projectOfUUID(state.projects(), projectUUID)) {
            found = *same;
        } else {
            // Only the tip says which repository the project is; a tip this computer cannot read
            // says why better than "no project" would.
            tip = co_await service->store()->manifest(projectUUID, head->manifestID);
            if (tip) found = co_await projectOfCopy(state, *tip);
        }
        if (!found) throw Refused{noProjectSentence()};
        const Project project = *found;
        made.projectRoot = project.rootPath;

        if (!tip) tip = co_await service->store()->manifest(projectUUID, head->manifestID);
        if (!tip || !tip->branch) throw Refused{incompleteSentence()};
        // The transcripts the chat's computer held when it took this snapshot are part of the
        // chat: until they are here too the chat would come back without its history, or with an
        // agent that has forgotten it.
        for (const std::string& stream : tip->transcriptStreams.value_or(std::vector<std::string>{}))
            if (!holds(DavevaStreamKind::nativeTranscript, stream)) throw Refused{incompleteSentence()};
        // The branch comes from another computer; the engine checks it before git sees it, but
        // the folder is named from it before that.
        if (!usableAsFolderName(folderNameOf(*tip->branch)))
            throw Refused{invalidBranchSentence(*tip->branch)};
        const std::optional<Listed> listed = listedElsewhere(state.meshPeers(), id);
        const std::string worktreeBase = project.resolvedWorktreeBase();
        const fs::path worktreePath = fs::path(worktreeBase) / folderNameOf(*tip->branch);

        const DavevaRestore restore(state.blockingExecutor(), service->git(), service->store(),
                                    service->keyProvider());
        auto prepare = [root = project.rootPath, worktreeBase, parent = worktreePath.parent_path()] {
            fs::create_directories(parent);
            // A worktree inside the repository's private folder must not show in its status.
            const std::string privateFolder = (fs::path(root) / ".morvane").string();
            if (worktreeBase == privateFolder || worktreeBase.starts_with(privateFolder + "/"))
                excludePrivateFolder(GitRunner("git"), root);
        };
        co_await callOn(state.blockingExecutor(), std::move(prepare));
        // Anything at the path is someone else's: only what the engine adds there is ours to undo.
        std::error_code probe;
        const bool occupied = fs::exists(fs::symlink_status(worktreePath, probe));
        if (occupied) throw Refused{worktreeExistsSentence(worktreePath.string())};
        made.worktree = worktreePath;
        const DavevaRestore::RestoredSession restored = co_await restore.materializeWorktree(
            project.rootPath, projectUUID, id.rawValue(), worktreePath.string(), head->manifestID);

        // The agent's own session id is known only once its transcript is rebuilt, and where the
        // agent looks for that transcript depends on it; so it is rebuilt beside the chat's own.
        const fs::path transcriptURL = transcriptLocation(state.transcriptsDir(), id);
        made.transcriptFolder = transcriptURL.parent_path();
        const fs::path staged = transcriptURL.parent_path() / "restored-native.jsonl";
        // Both transcripts quote whatever the agent saw: their folder is the user's alone, as a
        // chat's folder is wherever it is made.
        auto privateFolder = [folder = transcriptURL.parent_path()] {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        };
        co_await callOn(state.blockingExecutor(), std::move(privateFolder));
        const std::optional<std::string> backendSessionID =
            co_await restore.restoreNativeTranscript(projectUUID, id.rawValue(), staged);
        // The chat's own transcript as its computer last stored it: its header says which agent
        // the chat runs and how it was set up, its events are the history the user reads.
        const bool transcriptRestored =
            co_await restore.restoreChatTranscript(projectUUID, id.rawValue(), transcriptURL);
        std::optional<TranscriptReader::Contents> history;
        if (transcriptRestored) {
            auto read = [transcriptURL] { return TranscriptReader(transcriptURL).read(); };
            try {
                history = co_await callOn(state.blockingExecutor(), std::move(read));
            } catch (...) {
                logDroppedError(LogCategory::store, "A restored chat's transcript does not read as one");
                throw Refused{incompleteSentence()};
            }
            // Another chat's transcript under this one's name is a damaged Copy.
            if (history->header.sessionID != id) throw Refused{incompleteSentence()};
        } else {
            logInfo(LogCategory::store,
                    "Daveva: the Copies of " + id.rawValue() +
                        " hold no transcript of the chat; it is restored without its history");
        }
        std::optional<fs::path> nativePath;
        if (backendSessionID) {
            const char* env = std::getenv("HOME");
            const fs::path home = env && *env ? fs::path(env) : fs::path("/");
            nativePath =
                nativeTranscriptLocation(state.transcriptsDir(), id, project,
                                         ContainerServiceSettings::serviceEnabled(state.userDefaults()),
                                         worktreePath.string(), *backendSessionID, home);
            std::error_code there;
            if (fs::exists(*nativePath, there))
                throw Refused{agentTranscriptExistsSentence(nativePath->string())};
        }

        Session record;
        record.id = id;
        record.projectID = project.id;
        record.backend = history  ? history->header.backend
                         : listed ? listed->row.backend
                                  : BackendID::claudeCode;
        record.backendSessionID = backendSessionID;
        record.title = titleOf(listed, restored.branch);
        record.status = SessionStatus::awaitingInput;
        record.worktreePath = worktreePath.string();
        record.branch = restored.branch;
        record.baseSHA =
            restored.baseSHA ? restored.baseSHA : std::optional<std::string>(restored.branchTipSHA);
        record.parentRef = project.defaultBranch.value;
        record.rootRef = project.defaultBranch.value;
        if (listed) {
            record.model = listed->row.model;
            record.effort = listed->row.effort;
            record.auto_ = listed->row.auto_;
        }
        record.transcriptPath = transcriptURL.string();
        if (nativePath) record.nativeTranscriptPath = nativePath->string();
        record.createdAt = state.now()();
        record.updatedAt = record.createdAt;
        if (history) {
            if (history->header.model) record.model = history->header.model;
            record.createdAt = history->header.createdAt;
            record.revertEpoch = history->header.revertEpoch.value_or(0);
            for (const AgentEvent& event : history->events)
                record.lastSeq = std::max(record.lastSeq, event.seq);
        }

        SessionHeader header;
        header.sessionID = id;
        header.backend = record.backend;
        header.backendSessionID = backendSessionID;
        header.worktree = worktreePath.string();
        header.model = record.model;
        header.nativeTranscriptPath = record.nativeTranscriptPath;
        header.createdAt = record.createdAt;
        // The header names the other computer's folders; this computer's take their place.
        if (history)
            header = TranscriptHeaderRewriter::destinationHeader(
                history->header, worktreePath.string(), record.nativeTranscriptPath, backendSessionID);
        const std::uint64_t lastSeq = record.lastSeq;
        auto place = [staged, nativePath, transcriptURL, header, lastSeq,
                      restoredHistory = history.has_value(), &made]() -> std::shared_ptr<TranscriptWriter> {
            if (nativePath) {
                fs::create_directories(nativePath->parent_path());
                made.nativeTranscript = *nativePath;
                // The agent's folder may lie on another file system than the chat's.
                std::error_code moved;
                fs::rename(staged, *nativePath, moved);
                if (moved) fs::copy_file(staged, *nativePath);
            }
            std::error_code ignored;
            fs::remove(staged, ignored);
            if (!restoredHistory) return std::make_shared<TranscriptWriter>(transcriptURL, header);
            TranscriptHeaderRewriter::rewrite(transcriptURL, header);
            return std::make_shared<TranscriptWriter>(TranscriptWriter::AppendingTo{transcriptURL, lastSeq});
        };
        std::shared_ptr<TranscriptWriter> transcript =
            co_await callOn(state.blockingExecutor(), std::move(place));

        const Worktree worktree{id, worktreePath.string(), restored.branch, *record.baseSHA,
                                record.createdAt};
        std::shared_ptr<SessionController> controller =
            self.hooks_.makeController(record, project, std::move(transcript), worktree,
                                       history ? std::move(history->events) : std::vector<AgentEvent>{});
        // Made here by other means while this one waited: that one stays, this one goes.
        const bool overtaken = isHereAlready(state, id);
        std::exception_ptr unsaved;
        if (std::shared_ptr<SessionMetadataStore> database = state.database(); database && !overtaken) {
            try {
                auto save = [database, record] { database->saveSession(record); };
                co_await callOn(state.blockingExecutor(), std::move(save));
            } catch (...) {
                unsaved = std::current_exception();
            }
        }
        if (overtaken || unsaved) {
            try {
                co_await controller->shutdown();
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not shut down a restored chat that was not kept");
            }
            if (unsaved) std::rethrow_exception(unsaved);
            throw Refused{alreadyHereSentence()};
        }

        state.modifyControllers([&](auto& all) { all[id] = controller; });
        state.modifyNamedSessions([&](auto& named) { named.insert(id); });
        self.state_.events().rowChanged(SessionSummary(record, std::vector<ApprovalRequest>{}));
        self.state_.events().chatMade(id);
        self.state_.events().broadcast(HostBroadcast::sessionUpdated(
            wireSummary(self.state_, self.remoteAccess_.pairedDevices(), record, {})));
        self.hooks_.observe(controller, id);
        self.offered_.erase(id);
        if (!transcriptRestored) {
            try {
                co_await controller->note(withoutHistorySentence());
            } catch (...) {
                logDroppedError(LogCategory::store,
                                "A restored chat could not say it came without its history");
            }
        }
        co_return Outcome{id, {}};
    }
};

ChatRestore::ChatRestore(AppStoreState& state, const Chats::Hooks& hooks, const RemoteAccess& remoteAccess)
    : state_(state), hooks_(hooks), remoteAccess_(remoteAccess) {}

asio::awaitable<std::vector<ChatRestore::Restorable>> ChatRestore::restorableChats() {
    auto hold = state_.sharedState();
    std::vector<Restorable> chats;
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    if (!service) co_return chats;
    std::vector<DavevaHead> heads;
    try {
        heads = co_await service->headsSnapshot(std::nullopt);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not list the chats this computer's Copies hold");
        co_return chats;
    }
    // Another computer's project that this computer holds by a clone of its own is matched once
    // per listing, by the first of its chats' tips that can be read.
    std::map<std::string, std::optional<Project>> matched;
    for (const DavevaHead& head : heads) {
        if (head.key.stream != DavevaStreamKind::worktreeSnapshot || !head.key.sessionID) continue;
        const SessionID id(*head.key.sessionID);
        if (isHereAlready(state_, id)) continue;
        std::optional<DavevaManifest> tip;
        bool tipRead = false;
        auto readTip = [&]() -> asio::awaitable<void> {
            if (tipRead) co_return;
            tipRead = true;
            try {
                tip = co_await service->store()->manifest(head.key.projectUUID, head.manifestID);
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not read the newest Copy of a restorable chat");
                tip = std::nullopt;
            }
        };
        std::optional<Project> project;
        if (const Project* same = projectOfUUID(state_.projects(), head.key.projectUUID)) {
            project = *same;
        } else if (auto known = matched.find(head.key.projectUUID); known != matched.end()) {
            project = known->second;
        } else {
            co_await readTip();
            if (!tip) continue;
            project = co_await projectOfCopy(state_, *tip);
            matched.emplace(head.key.projectUUID, project);
        }
        if (!project) continue;
        const std::optional<Listed> listed = listedElsewhere(state_.meshPeers(), id);
        std::string title = listed && !listed->row.title.empty() ? listed->row.title : std::string();
        if (title.empty()) {
            // Named after its identifier when the tip cannot be read.
            co_await readTip();
            title = tip && tip->branch ? folderNameOf(*tip->branch) : id.rawValue();
        }
        chats.push_back(Restorable{id, project->id, project->name, std::move(title),
                                   listed ? std::optional<std::string>(listed->hostID) : std::nullopt});
    }
    offered_.clear();
    for (const Restorable& chat : chats)
        offered_.insert(chat.sessionID);
    co_return chats;
}

asio::awaitable<ChatRestore::Outcome> ChatRestore::restoreChat(SessionID sessionID) {
    try {
        co_return co_await Bodies::restore(*this, std::move(sessionID));
    } catch (...) {
        co_return Outcome{std::nullopt,
                          "The chat couldn't be restored: " + describe(std::current_exception())};
    }
}

std::string ChatRestore::alreadyHereSentence() {
    return "This chat is already on this computer.";
}

std::string ChatRestore::noProjectSentence() {
    return "This computer doesn't have the chat's project. Add the project here, then restore the chat.";
}

std::string ChatRestore::branchCollisionSentence(const std::string& branch) {
    return "A branch named " + quoted(branch) +
           " already exists here with other work on it. Rename or delete that branch, then try again.";
}

std::string ChatRestore::worktreeExistsSentence(const std::string& path) {
    return "A folder already exists at " + quoted(path) + ". Move or delete it, then try again.";
}

std::string ChatRestore::agentTranscriptExistsSentence(const std::string& path) {
    return "The agent already has a transcript at " + quoted(path) + ". Move or delete it, then try again.";
}

std::string ChatRestore::noCopySentence() {
    return "This computer holds no Copy of this chat's work.";
}

std::string ChatRestore::incompleteSentence() {
    return "Some of this chat's Copies haven't reached this computer, or are damaged. Keep it connected "
           "to your other computers so they can send them, then try again.";
}

std::string ChatRestore::withoutHistorySentence() {
    return "This chat's Copies were made before they kept its history, so it goes on from here.";
}

std::string ChatRestore::keyMissingSentence() {
    return "This computer doesn't have the key to this project's Copies yet. Connect it to one of your "
           "computers that has the key, then try again.";
}

} // namespace morvane
