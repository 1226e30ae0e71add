#pragma once

// The restore of chats built alone over the chats, the locks and remote access, against Copies
// that another computer ("device-a") made with the real snapshotter straight into this
// computer's content store, as replication would have left them: the histories, the agent's
// transcript, the chat's own transcript and the worktree of a chat full of uncommitted work in
// repository A, sealed under the project key A made, which this computer's Daveva service holds
// from its escrow. This computer has the project as clone B of A, made before A's main branch
// moved on, under an identifier of its own, so that it knows A's project by its repository
// alone. The state's metadata is real SQLite, its Daveva service a real one over the content
// store in the test's folder; the restore's file and git work runs on a blocking pool of the
// rig's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "../Orchestration/ChatDomainTest.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::testing {

class ChatRestoreAlone : public ChatsOverRealRepository {
protected:
    // What a user looks at to know a worktree's uncommitted state.
    struct WorktreeView {
        std::string diff;
        std::string staged;
        std::string status;
        friend bool operator==(const WorktreeView&, const WorktreeView&) = default;
    };

    void SetUp() override {
        ChatsOverRealRepository::SetUp();
        if (HasFatalFailure()) return;
        clone = tmp / "b";
        git(tmp, {"clone", "-q", repo.string(), clone.string()});
        projectOnB = project("project-b", clone);
        addProject(projectOnB);
    }

    std::unique_ptr<DomainRig> newRig() override {
        if (!service) {
            contentRoot = tmp / "daveva";
            DavevaService::Configuration configuration;
            configuration.root = contentRoot;
            configuration.blocking = blocking.get_executor();
            // The key A made reached this computer's escrow, where the service finds it.
            configuration.recover =
                [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
                if (uuid != projectUUID()) return std::nullopt;
                return keyOfA;
            };
            service = std::make_shared<DavevaService>(std::move(configuration));
        }
        AppStoreState::LazyBuilders lazy;
        lazy.davevaService = [this]() -> std::shared_ptr<DavevaService> {
            service->setSettings([this] { return DavevaSettings::stored(rig->loop.settings); });
            return service;
        };
        return std::make_unique<DomainRig>(arguments(), std::move(lazy));
    }
    AppStoreState::Arguments arguments() override {
        AppStoreState::Arguments made = ChatsOverRealRepository::arguments();
        made.blockingExecutor = blocking.get_executor();
        made.blockingWidth = 2;
        return made;
    }
    void addDomains(DomainRig& domains) override {
        ChatsOverRealRepository::addDomains(domains);
        domains.addChatRestore();
    }

    ChatRestore& chatRestore() { return rig->get<ChatRestore>(); }
    // Runs `work` on the main loop until it ends, the blocking pool working meanwhile.
    template <class T> T finished(boost::asio::awaitable<T> work) {
        return runBounded(rig->loop.context, std::move(work));
    }
    ChatRestore::Outcome restore(const std::string& chat) {
        return finished(chatRestore().restoreChat(SessionID(chat)));
    }
    std::vector<ChatRestore::Restorable> restorable() { return finished(chatRestore().restorableChats()); }

    bool listed(const std::string& chat) {
        return onMainValue([&] {
            const auto& rows = state().summaries();
            return std::any_of(rows.begin(), rows.end(),
                               [&](const SessionSummary& row) { return row.id == SessionID(chat); });
        });
    }
    bool hasController(const std::string& chat) {
        return onMainValue([&] { return state().controllers().contains(SessionID(chat)); });
    }

    WorktreeView viewOf(const std::filesystem::path& worktree) const {
        return {gitResult(worktree, {"diff"}).stdout, gitResult(worktree, {"diff", "--cached"}).stdout,
                gitResult(worktree, {"status", "--porcelain"}).stdout};
    }

    std::string projectUUID() const { return DavevaService::projectUUID(copiedProject); }

    // A's chat on the branch morvane/chat-1, made from A's main once main moved on past what B
    // holds, with every kind of uncommitted work, an agent transcript and a transcript of its
    // own, and A's Copies of it in this computer's content store, made as A's Daveva service
    // makes them at a tick: the chat's branch history, its transcripts, then its worktree naming
    // the transcript streams held by then, then the project's base history.
    void produceCopiesOfA() {
        commitFile(repo, "tracked.txt", "one\ntwo\n", "tracked");
        commitFile(repo, "staged.txt", "first\n", "staged");
        mainTipOnA = git(repo, {"rev-parse", "HEAD"});
        worktreeOnA = tmp / "a-worktrees" / "chat-1";
        std::filesystem::create_directories(worktreeOnA.parent_path());
        git(repo, {"worktree", "add", "-q", "-b", "morvane/chat-1", worktreeOnA.string(), mainTipOnA});
        // The three kinds of uncommitted work: a modified tracked file, a staged change (itself
        // changed again after staging), an untracked file.
        gittest::writeFile(worktreeOnA / "tracked.txt", "one\nTWO\nthree\n");
        gittest::writeFile(worktreeOnA / "staged.txt", "first\nstaged\n");
        git(worktreeOnA, {"add", "staged.txt"});
        gittest::writeFile(worktreeOnA / "staged.txt", "first\nstaged\nand after\n");
        gittest::writeFile(worktreeOnA / "src" / "new.cpp", "// not yet added\n");
        before = viewOf(worktreeOnA);
        ASSERT_FALSE(before.diff.empty());
        ASSERT_FALSE(before.staged.empty());
        ASSERT_NE(before.status.find("?? src/"), std::string::npos) << before.status;
        ASSERT_FALSE(gitResult(clone, {"cat-file", "-e", mainTipOnA + "^{commit}"}).ok())
            << "B holds A's main already: the restore would import no history";

        writeChatTranscriptOfA();
        agentTranscriptOfA = tmp / "a-agent" / (agentSessionID + ".jsonl");
        gittest::writeFile(agentTranscriptOfA, agentTranscript);

        const RepositoryIdentity identity = GitRepositoryProbe{}.identity(repo.string());
        DavevaManifest::ProjectRef ref{.uuid = projectUUID(),
                                       .rootCommitSHA = identity.rootCommitSHA,
                                       .normalizedRemote = identity.normalizedRemote,
                                       .localOnly = !identity.normalizedRemote.has_value()};
        DavevaSnapshotter producer(blocking.get_executor(), GitRunner(), service->store(),
                                   [this](const std::string& uuid) -> std::optional<DavevaCrypto::KeyRing> {
                                       if (uuid != projectUUID()) return std::nullopt;
                                       return DavevaCrypto::KeyRing(keyOfA);
                                   });
        DavevaSnapshotter::SessionContext context{.sessionID = copiedChat,
                                                  .worktreePath = worktreeOnA.string(),
                                                  .branch = "morvane/chat-1",
                                                  .baseSHA = mainTipOnA,
                                                  .project = ref,
                                                  .ownerDeviceID = "device-a",
                                                  .ownerGeneration = DavevaService::ownerGeneration,
                                                  .transcriptStreams = std::nullopt};
        ASSERT_TRUE(finished(producer.snapshotHistory(ref, copiedChat, worktreeOnA.string(),
                                                      "refs/heads/morvane/chat-1", mainTipOnA, std::nullopt,
                                                      "device-a", DavevaService::ownerGeneration)));
        ASSERT_TRUE(finished(producer.snapshotChatTranscript(context, chatTranscriptOfA)));
        ASSERT_TRUE(finished(producer.snapshotNativeTranscript(context, agentTranscriptOfA, agentSessionID)));
        const DavevaShardStore::HeadsTable heads = finished(service->store()->heads(projectUUID()));
        std::vector<std::string> held;
        for (const std::string& stream : {copiedChat, davevaChatTranscriptStream(copiedChat)})
            if (heads.contains(DavevaStreamKey{projectUUID(), DavevaStreamKind::nativeTranscript, stream}))
                held.push_back(stream);
        ASSERT_EQ(held.size(), 2u);
        context.transcriptStreams = std::move(held);
        const DavevaSnapshotter::Outcome worktree = finished(producer.snapshotWorktree(context));
        ASSERT_TRUE(worktree.manifestID()) << worktree.name();
        ASSERT_TRUE(finished(producer.snapshotHistory(ref, std::nullopt, repo.string(), "refs/heads/main",
                                                      std::nullopt, std::nullopt, "device-a",
                                                      DavevaService::ownerGeneration)));
    }

    // The chat's own transcript as A's store keeps it: a header naming A's worktree and agent
    // transcript, and one message and its reply.
    void writeChatTranscriptOfA() {
        chatTranscriptOfA = transcriptLocation(tmp / "a-sessions", SessionID(copiedChat));
        SessionHeader header;
        header.sessionID = SessionID(copiedChat);
        header.backend = BackendID::codex;
        header.backendSessionID = agentSessionID;
        header.worktree = worktreeOnA.string();
        header.model = "model-of-a";
        header.nativeTranscriptPath = (tmp / "a-agent" / (agentSessionID + ".jsonl")).string();
        header.createdAt = Date::fromUnixSeconds(1'700'000'000);
        TranscriptWriter writer(chatTranscriptOfA, header);
        auto event = [](AgentEvent::Kind kind) {
            AgentEvent e;
            e.sessionID = SessionID(copiedChat);
            e.at = Date::fromUnixSeconds(1'700'000'000);
            e.kind = std::move(kind);
            return e;
        };
        writer.append(event(kind::UserText{{"user-1", "Start"}}));
        writer.append(event(kind::AssistantText{{"reply-1", "Reply Start"}}));
        writer.sync();
    }

    // The newest worktree Copy of the chat, and the key ring this computer opens it with.
    std::optional<DavevaManifest> newestWorktreeCopy() {
        const DavevaShardStore::HeadsTable heads = finished(service->store()->heads(projectUUID()));
        const auto head =
            heads.find(DavevaStreamKey{projectUUID(), DavevaStreamKind::worktreeSnapshot, copiedChat});
        if (head == heads.end()) return std::nullopt;
        return finished(service->store()->manifest(projectUUID(), head->second.manifestID));
    }
    void fileAsHead(const DavevaManifest& copy) {
        const std::optional<DavevaCrypto::KeyRing> ring = service->custody()->keyRing(projectUUID());
        ASSERT_TRUE(ring);
        const DavevaCrypto::Sealed sealed = copy.sealed(DavevaCrypto(*ring));
        finished(service->store()->putManifest(projectUUID(), sealed.ciphertext, sealed.id));
        finished(service->store()->advanceHead(copy.head(sealed.id)));
    }

    // The head of the chat's worktree Copies moved on to a copy of the newest one, which also
    // names `missing` among the transcript streams held when it was made.
    void advanceWorktreeCopy(const std::optional<std::string>& missing) {
        std::optional<DavevaManifest> copy = newestWorktreeCopy();
        ASSERT_TRUE(copy && copy->transcriptStreams);
        std::erase_if(*copy->transcriptStreams,
                      [](const std::string& stream) { return stream.ends_with("/on-its-way"); });
        if (missing) copy->transcriptStreams->push_back(*missing);
        copy->snapshotSeq += 1;
        fileAsHead(*copy);
    }

    // The newest worktree Copy of the chat as a computer that kept no transcript of its chats
    // would have made it for the chat `chat`: naming no transcript stream, and with neither of
    // the chat's transcripts beside it.
    void forgeCopyOfAnEarlierComputer(const std::string& chat) {
        std::optional<DavevaManifest> copy = newestWorktreeCopy();
        ASSERT_TRUE(copy);
        copy->sessionID = chat;
        copy->transcriptStreams.reset();
        fileAsHead(*copy);
    }

    // Where this computer puts the worktree of a chat on the branch morvane/chat-1.
    std::filesystem::path worktreeOnB() const {
        return std::filesystem::path(projectOnB.resolvedWorktreeBase()) / "chat-1";
    }
    // Where the agent of the chat restored here resumes its transcript from.
    std::filesystem::path agentTranscriptOnB() const {
        return nativeTranscriptLocation(data / "sessions", SessionID(copiedChat), projectOnB, false,
                                        worktreeOnB().string(), agentSessionID, home);
    }

    static constexpr const char* copiedProject = "6C1B2D3E-4F50-4A61-8B72-9C83D4E5F607";
    static inline const std::string copiedChat = "0B1C2D3E-0000-4000-8000-000000000001";
    const std::string agentSessionID = "5F0C1B2A-7E3D-4C9B-A8F1-2D6E4B3C1A09";
    const std::string agentTranscript = "{\"type\":\"user\",\"text\":\"start\"}\n"
                                        "{\"type\":\"assistant\",\"text\":\"on it\"}\n";

    // Before the service, which runs on it.
    boost::asio::thread_pool blocking{2};
    const DavevaCrypto::ProjectKey keyOfA = DavevaCrypto::ProjectKey::random();
    std::filesystem::path contentRoot;
    std::shared_ptr<DavevaService> service;
    std::filesystem::path clone;
    Project projectOnB;
    std::string mainTipOnA;
    std::filesystem::path worktreeOnA;
    std::filesystem::path chatTranscriptOfA;
    std::filesystem::path agentTranscriptOfA;
    WorktreeView before;
};

} // namespace morvane::testing
