#pragma once

// Two computers' worth of session transfer in one process: a sending side (a repository with a
// chat's worktree, its transcript, a metadata store) and a receiving side (a clone of the same
// repository, its own store and an importer), joined by an in-memory transfer channel that can
// lose the link, go silent or pass every message at a chosen step.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/PeerClient/PeerClientTransferChannel.h"
#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/StoreError.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostMsg.h"
#include "Support/TempDir.h"

namespace morvane::transfer_rig {

namespace fs = std::filesystem;

// Runs `work` on `pool` and waits for it; rethrows what it raised.
template <class T> T syncRun(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future).get();
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// git in `folder`, with a fixed identity; raises on a non-zero status.
inline std::string git(const std::vector<std::string>& arguments, const fs::path& folder) {
    GitRunner runner("git");
    GitRunner::Environment env{{"GIT_AUTHOR_NAME", "Test"},    {"GIT_AUTHOR_EMAIL", "test@example.com"},
                               {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.com"},
                               {"GIT_CONFIG_NOSYSTEM", "1"},   {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    return runner.checked(arguments, folder.string(), env);
}

// A fresh repository with one commit on "main".
inline void makeRepository(const fs::path& folder) {
    fs::create_directories(folder);
    git({"init", "-q", "-b", "main"}, folder);
    writeFile(folder / "README.md", "hello\n");
    git({"add", "README.md"}, folder);
    git({"commit", "-q", "-m", "first"}, folder);
}

// The lines of a file after its first (the header), byte for byte.
inline std::string afterHeader(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

// Kinds of trouble the channel can make at one message.
enum class Fault {
    none,
    dropBefore,  // the link goes down before the message is delivered
    dropAfter,   // the message is delivered, then the link goes down before any reply
    silentAfter, // the message is delivered; from then on no reply comes back
    corrupt,     // a chunk arrives with one byte of its data changed
};

inline const char* stepName(const ClientMsg& message) {
    if (message.payloadIf<ClientMsg::TransferOfferCase>()) return "offer";
    if (message.payloadIf<ClientMsg::TransferChunkCase>()) return "chunk";
    if (message.payloadIf<ClientMsg::TransferCommit>()) return "commit";
    if (message.payloadIf<ClientMsg::TransferCancel>()) return "cancel";
    return "other";
}

inline std::optional<TransferReply> replyOf(const HostMsg& message) {
    if (const auto* accept = message.payloadIf<HostMsg::TransferAcceptCase>())
        return TransferReply::accept(accept->accept);
    if (const auto* reject = message.payloadIf<HostMsg::TransferRejectCase>())
        return TransferReply::reject(reject->reject);
    if (const auto* ready = message.payloadIf<HostMsg::TransferReady>())
        return TransferReply::ready(ready->transferID);
    if (const auto* done = message.payloadIf<HostMsg::TransferCommitted>())
        return TransferReply::committed(done->transferID);
    if (const auto* ack = message.payloadIf<HostMsg::TransferChunkAckCase>())
        return TransferReply::chunkAck(ack->ack);
    return std::nullopt;
}

// The sender's end of a link to an importer, as the peer client's channel behaves: messages
// reach the importer in order, its replies come back in order, a lost link is a `disconnected`
// reply and later sends are not delivered.
class LoopbackTransferChannel final : public TransferChannel {
public:
    LoopbackTransferChannel(std::shared_ptr<SessionTransferImporter> importer, std::string fromDevice)
        : importer_(std::move(importer)), from_(std::move(fromDevice)),
          writer_(std::make_shared<EventChannel<TransferReply>>()),
          reader_(EventChannel<TransferReply>::reader(writer_)) {}

    // Decides the fault of each message: step name ("offer", "chunk", "commit", "cancel") and
    // how many messages of that step came before it.
    std::function<Fault(const std::string& step, int ordinal)> faults;
    // Every message the importer received, by step name.
    std::vector<std::string> delivered;

    boost::asio::awaitable<void> send(ClientMsg message) override {
        const std::string step = stepName(message);
        const int ordinal = counts_[step]++;
        const Fault fault = faults ? faults(step, ordinal) : Fault::none;
        if (down_ || fault == Fault::dropBefore) {
            goDown();
            co_return;
        }
        delivered.push_back(step);
        std::vector<HostMsg> replies;
        if (const auto* offer = message.payloadIf<ClientMsg::TransferOfferCase>()) {
            auto pending63 = importer_->receiveOffer(offer->offer, from_);
            replies = co_await std::move(pending63);
        } else if (const auto* chunk = message.payloadIf<ClientMsg::TransferChunkCase>()) {
            TransferChunk sent = chunk->chunk;
            if (fault == Fault::corrupt) {
                if (sent.data.empty())
                    sent.data.push_back(0x42);
                else
                    sent.data[sent.data.size() / 2] ^= 0x01;
            }
            auto pending64 = importer_->receiveChunk(std::move(sent), from_);
            replies = co_await std::move(pending64);
        } else if (const auto* commit = message.payloadIf<ClientMsg::TransferCommit>()) {
            auto pending65 = importer_->receiveCommit(commit->transferID, from_);
            replies = co_await std::move(pending65);
        } else if (const auto* cancel = message.payloadIf<ClientMsg::TransferCancel>()) {
            auto pending66 = importer_->receiveCancel(cancel->transferID, from_);
            co_await std::move(pending66);
        }
        if (fault == Fault::dropAfter) {
            goDown();
            co_return;
        }
        if (fault == Fault::silentAfter) silent_ = true;
        if (silent_) co_return;
        for (const auto& reply : replies)
            if (auto converted = replyOf(reply)) writer_->yield(std::move(*converted));
    }

    std::shared_ptr<TransferReplyStream> replies() override { return reader_; }
    void close() { writer_->finish(); }
    ~LoopbackTransferChannel() override { writer_->finish(); }

private:
    void goDown() {
        if (!down_) writer_->yield(TransferReply::disconnected("connection to the other Mac dropped"));
        down_ = true;
    }

    std::shared_ptr<SessionTransferImporter> importer_;
    std::string from_;
    std::shared_ptr<EventChannel<TransferReply>> writer_;
    std::shared_ptr<TransferReplyStream> reader_;
    std::map<std::string, int> counts_;
    bool down_ = false;
    bool silent_ = false;
};

// A metadata store that passes everything on to another; tests override the calls they cut.
class ForwardingMetadataStore : public SessionMetadataStore {
public:
    explicit ForwardingMetadataStore(std::shared_ptr<SessionMetadataStore> inner)
        : inner_(std::move(inner)) {}

    void saveProject(const Project& p) override { inner_->saveProject(p); }
    std::vector<Project> loadProjects() override { return inner_->loadProjects(); }
    void deleteProject(const ProjectID& id) override { inner_->deleteProject(id); }
    void saveSession(const Session& s) override { inner_->saveSession(s); }
    std::optional<Session> loadSession(const SessionID& id) override { return inner_->loadSession(id); }
    std::vector<Session> loadSessions(const ProjectID& id) override { return inner_->loadSessions(id); }
    std::vector<Session> loadAllSessions() override { return inner_->loadAllSessions(); }
    void deleteSession(const SessionID& id) override { inner_->deleteSession(id); }
    std::map<SessionID, ActivityCacheEntry> loadActivityCache() override {
        return inner_->loadActivityCache();
    }
    void saveActivityCache(const SessionID& id, const ActivityCacheEntry& e) override {
        inner_->saveActivityCache(id, e);
    }
    std::vector<ToolSummaryCacheEntry> loadToolSummaries(const SessionID& id) override {
        return inner_->loadToolSummaries(id);
    }
    void saveToolSummaries(const std::vector<ToolSummaryCacheEntry>& e, const SessionID& id) override {
        inner_->saveToolSummaries(e, id);
    }
    void saveApproval(const ApprovalRequest& r) override { inner_->saveApproval(r); }
    void resolveApproval(const ApprovalResolved& r) override { inner_->resolveApproval(r); }
    std::vector<ApprovalRequest> pendingApprovals(const SessionID& id) override {
        return inner_->pendingApprovals(id);
    }
    void saveTodo(const Todo& t) override { inner_->saveTodo(t); }
    std::vector<Todo> loadTodos() override { return inner_->loadTodos(); }
    void deleteTodo(const TodoID& id) override { inner_->deleteTodo(id); }
    void beginTransfer(const SessionTransferLock& l) override { inner_->beginTransfer(l); }
    void updateTransferState(const std::string& id, SessionTransferState state, Date at) override {
        inner_->updateTransferState(id, state, at);
    }
    void clearTransfer(const std::string& id) override { inner_->clearTransfer(id); }
    std::optional<SessionTransferLock> transfer(const std::string& id) override {
        return inner_->transfer(id);
    }
    std::optional<SessionTransferLock> activeTransfer(const SessionID& id) override {
        return inner_->activeTransfer(id);
    }
    std::vector<SessionTransferLock> allActiveTransfers() override { return inner_->allActiveTransfers(); }
    void tombstoneSession(const SessionID& id, const std::string& to, Date at) override {
        inner_->tombstoneSession(id, to, at);
    }
    void tombstoneTransferredSession(const SessionID& id, const std::string& to,
                                     const std::string& transferID, Date at) override {
        inner_->tombstoneTransferredSession(id, to, transferID, at);
    }
    void activateTransferredSession(const Session& s, const std::string& id) override {
        inner_->activateTransferredSession(s, id);
    }

protected:
    std::shared_ptr<SessionMetadataStore> inner_;
};

// A metadata store that refuses to record one transfer state and passes everything else on.
class RefusingStateStore final : public ForwardingMetadataStore {
public:
    RefusingStateStore(std::shared_ptr<SessionMetadataStore> inner, SessionTransferState refused)
        : ForwardingMetadataStore(std::move(inner)), refused_(refused) {}
    void updateTransferState(const std::string& id, SessionTransferState state, Date at) override {
        if (state == refused_) throw StoreError("disk full");
        inner_->updateTransferState(id, state, at);
    }
    void tombstoneTransferredSession(const SessionID& id, const std::string& to,
                                     const std::string& transferID, Date at) override {
        if (refused_ == SessionTransferState::tombstoned) throw StoreError("disk full");
        inner_->tombstoneTransferredSession(id, to, transferID, at);
    }

private:
    SessionTransferState refused_;
};

// One computer of the pair: its folders, repository clone, store and worktree manager.
struct Side {
    fs::path root;
    fs::path repo;
    fs::path transcripts;
    std::shared_ptr<SQLiteMetadataStore> store = SQLiteMetadataStore::openInMemory();
    std::shared_ptr<GitWorktreeManager> worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    Project project;

    fs::path stagingRoot() const { return transferStagingRoot(transcripts); }
    // Folders left under the staging root.
    std::vector<std::string> stagingLeft() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(stagingRoot(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }
};

// The sending computer A with a chat whose worktree holds a commit and uncommitted-free work,
// and the receiving computer B with a clone of the same origin and an importer.
struct Pair {
    testing::TempDir temp{"morvane-transfer"};
    boost::asio::thread_pool pool{4};
    Side a;
    Side b;
    fs::path origin;
    Session session;
    Worktree worktree;
    std::string sourceDevice = "device-a";
    std::string destinationDevice = "device-b";
    SessionTransferImporter::Config importerConfig;
    std::shared_ptr<SessionTransferImporter> importer;
    std::vector<Session> activated; // what B's application was handed
    std::mutex activatedMutex;

    explicit Pair(SessionTransferImporter::Config config = {}) : importerConfig(std::move(config)) {
        origin = temp.path / "origin";
        makeRepository(origin);
        setUpSide(a, "a");
        setUpSide(b, "b");

        session.id = SessionID("0f3c2a8e-1111-4c6b-9d7e-a1b2c3d4e5f6");
        session.projectID = a.project.id;
        session.title = "Moving chat";
        session.status = SessionStatus::awaitingInput;
        session.createdAt = Date::fromUnixSeconds(1'700'000'000);
        session.updatedAt = session.createdAt;
        worktree = a.worktrees->create(session.id, a.project, GitRef("main"), "moving-chat");
        writeFile(fs::path(worktree.path) / "work.txt", "the chat's work\n");
        git({"add", "work.txt"}, worktree.path);
        git({"commit", "-q", "-m", "work"}, worktree.path);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        session.lastSeq = 3;
        const fs::path transcript = a.transcripts / session.id.rawValue() / "transcript.jsonl";
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = worktree.path;
        header.createdAt = session.createdAt;
        writeFile(transcript, header.encodedLine() + "\n{\"seq\":1}\n{\"seq\":2}\n{\"seq\":3}\n");
        session.transcriptPath = transcript.string();
        a.store->saveProject(a.project);
        a.store->saveSession(session);
        b.store->saveProject(b.project);
        restartImporter();
    }

    // The importer goes first: its pending deadlines are work the pool would wait for.
    ~Pair() {
        importer.reset();
        pool.join();
    }

    void setUpSide(Side& side, const std::string& name) {
        side.root = temp.path / name;
        side.repo = side.root / "repo";
        side.transcripts = side.root / "data" / "transcripts";
        fs::create_directories(side.transcripts);
        git({"clone", "-q", origin.string(), side.repo.string()}, temp.path);
        side.project.id = ProjectID(name == "a" ? "project-a" : "project-b");
        side.project.name = "Project";
        side.project.rootPath = side.repo.string();
        side.project.defaultBranch = GitRef("main");
    }

    // B's importer as a fresh start makes it: nothing in memory, the same store and folders.
    void restartImporter() {
        auto environment = std::make_shared<StandardTransferImportEnvironment>(
            b.transcripts, [this](ProjectDescriptor) { return resolved(b.project); },
            [this](Session s) { return noteActivated(this, std::move(s)); },
            StandardTransferImportEnvironment::Mirror{}, nullptr, temp.path / "home-b");
        importer = SessionTransferImporter::create(
            pool.get_executor(), pool.get_executor(),
            SessionTransferImporter::Arguments{b.store, b.worktrees, environment, b.stagingRoot(),
                                               [] { return Date::now(); }, importerConfig});
    }

    static boost::asio::awaitable<std::optional<Project>> resolved(Project project) { co_return project; }
    static boost::asio::awaitable<void> noteActivated(Pair* pair, Session session) {
        std::lock_guard lock(pair->activatedMutex);
        pair->activated.push_back(std::move(session));
        co_return;
    }

    std::shared_ptr<LoopbackTransferChannel> channel() {
        return std::make_shared<LoopbackTransferChannel>(importer, sourceDevice);
    }

    std::shared_ptr<SessionDavevaCopy> package(const std::string& transferID) {
        const std::string tip = git({"rev-parse", "HEAD"}, worktree.path);
        ProjectDescriptor descriptor{a.project.id, a.project.name, std::nullopt, std::nullopt, "main"};
        return SessionDavevaCopy::prepare(SessionDavevaCopy::Preparation{
            transferID, session, a.project, descriptor, worktree, fs::path(session.transcriptPath),
            std::nullopt, tip, 1, a.stagingRoot(), a.worktrees});
    }

    // One whole move from A to B as the store runs it, over `channel`.
    void move(const std::string& transferID, const std::shared_ptr<LoopbackTransferChannel>& channel,
              SessionTransferCoordinator::Config config = {},
              std::shared_ptr<SessionMetadataStore> senderStore = nullptr) {
        auto copy = package(transferID);
        auto coordinator = SessionTransferCoordinator::create(
            pool.get_executor(), pool.get_executor(),
            SessionTransferCoordinator::Arguments{session, a.project, worktree, destinationDevice, copy,
                                                  channel, senderStore ? senderStore : a.store, a.worktrees,
                                                  config});
        std::exception_ptr failure;
        try {
            syncRun(pool, coordinator->run(Date::now()));
        } catch (...) {
            failure = std::current_exception();
        }
        channel->close();
        if (failure) std::rethrow_exception(failure);
    }

    // Whether B holds the chat as a local chat (its row stored by activation).
    bool onB() { return b.store->loadSession(session.id).has_value(); }
    // Whether A still holds it (its row not marked moved).
    bool onA() {
        auto row = a.store->loadSession(session.id);
        return row && !row->movedToDeviceID;
    }
};

} // namespace morvane::transfer_rig
