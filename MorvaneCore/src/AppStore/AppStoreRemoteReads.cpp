// What paired devices read of this computer's chats: the model catalog, a chat's state on
// subscribe, its transcript events from a number on, and its worktree's diff.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/Diff.h"
#include "MorvaneCore/Git/DiffOptions.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

// Takes the list by value, so a caller that is done with its events can move them in and they are
// filtered in place, in the order they came.
std::vector<AgentEvent> remoteReadsEventsAfter(std::vector<AgentEvent> events, std::uint64_t afterSeq) {
    // From 0 everything goes, an event numbered 0 included.
    if (afterSeq == 0) return events;
    // The bound is exclusive: with afterSeq 5, events 4, 5 and 6 leave only 6. An event numbered 0
    // falls under any nonzero bound, so it goes out only in an answer from the start.
    std::erase_if(events, [afterSeq](const AgentEvent& event) { return event.seq <= afterSeq; });
    return events;
}

// Serves the live path, which already has its events from the controller and needs only the header
// from the file. It blocks on the disk, so it is run through onBlocking.
std::optional<SessionHeader> remoteReadsHeaderLine(const std::filesystem::path& path) {
    try {
        return TranscriptReader(path).readHeader();
    } catch (...) {
        // A missing file or a first line that is no header: the answer goes without one.
        return std::nullopt;
    }
}

// A transcript file read whole; nothing when it is missing or unreadable.
std::optional<TranscriptReader::Contents> remoteReadsWholeFile(const std::filesystem::path& path) {
    // The try also covers the read, since a file that passes the existence check can still vanish
    // or prove malformed before it has been read.
    try {
        std::error_code error;
        // The overload with an error code does not throw on a failed check; such a failure reads
        // as a missing file.
        if (!std::filesystem::exists(path, error)) return std::nullopt;
        return TranscriptReader(path).read();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

struct AppStoreRemoteReadsBodies {
    // Looks at the controllers alone and gives null when the chat has none; whether the chat is
    // being moved away is for servedController to ask.
    static std::shared_ptr<SessionController> liveController(AppStore& store, const SessionID& id) {
        auto found = store.controllers().find(id);
        return found == store.controllers().end() ? nullptr : found->second;
    }

    // A chat whose controller this computer runs and that is not being moved away.
    static std::shared_ptr<SessionController> servedController(AppStore& store, const SessionID& id) {
        // With null here, snapshot answers nothing, while transcriptEvents goes on to the stored
        // transcript.
        if (store.transferringSessions().contains(id)) return nullptr;
        return liveController(store, id);
    }

    // Answers from the running controller's own history rather than from the file. The answer
    // always holds a value, even with no events after the number, so the caller never goes on to
    // the other sources for a live chat.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>>
    fromLiveChat(std::shared_ptr<SessionController> chat, asio::any_io_executor blocking,
                 std::uint64_t afterSeq) {
        std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
        SessionController::Snapshot live = co_await chat->snapshot();
        TranscriptEventsAnswer answer;
        answer.revertEpoch = live.session.revertEpoch;
        answer.events = remoteReadsEventsAfter(std::move(history), afterSeq);
        // The header goes only with an answer from the start; a device that asks from 12 on gets
        // events and the epoch alone.
        if (afterSeq == 0) {
            auto read = [path = live.session.transcriptPath] { return remoteReadsHeaderLine(path); };
            answer.header = co_await onBlocking(blocking, std::move(read));
            // The epoch in the file's header gives way to the session's, so that the header and
            // the answer state the same one.
            if (answer.header) answer.header->revertEpoch = live.session.revertEpoch;
        }
        co_return answer;
    }

    // The stored chat's transcript; nothing sends the caller on to the mirror.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>>
    fromStoredChat(std::shared_ptr<SessionMetadataStore> database, asio::any_io_executor blocking,
                   SessionID id, std::uint64_t afterSeq) {
        if (!database) co_return std::nullopt;
        std::optional<Session> stored;
        // A load that throws counts as a chat that is not stored, which leaves the mirror its turn
        // instead of failing the whole read.
        try {
            auto load = [database, id] { return database->loadSession(id); };
            stored = co_await onBlocking(blocking, std::move(load));
        } catch (...) {
            stored.reset();
        }
        if (!stored) co_return std::nullopt;
        auto read = [path = stored->transcriptPath] { return remoteReadsWholeFile(path); };
        std::optional<TranscriptReader::Contents> contents = co_await onBlocking(blocking, std::move(read));
        // A stored row whose file is gone or unreadable gives nothing too, not an empty
        // transcript, so the mirror is still tried.
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        answer.revertEpoch = stored->revertEpoch;
        answer.events = remoteReadsEventsAfter(std::move(contents->events), afterSeq);
        // Events and header are separate members of contents, so moving the events out above
        // leaves the header intact for this step.
        if (afterSeq == 0) {
            answer.header = std::move(contents->header);
            answer.header->revertEpoch = stored->revertEpoch;
        }
        co_return answer;
    }

    // Another computer's chat as mirrored here: its header keeps the epoch the owner gave it.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>>
    fromMirror(std::shared_ptr<TranscriptMirrorStore> mirrors, asio::any_io_executor blocking, SessionID id,
               std::uint64_t afterSeq) {
        if (!mirrors) co_return std::nullopt;
        // The lookup of the mirror's path and the read of its file run in one trip to the blocking
        // executor. The lambda holds the mirror store by shared pointer, which keeps it alive
        // until both are done.
        auto read = [mirrors, id]() -> std::optional<TranscriptReader::Contents> {
            std::optional<std::filesystem::path> url;
            try {
                url = mirrors->url(id);
            } catch (...) {
                return std::nullopt;
            }
            if (!url) return std::nullopt;
            return remoteReadsWholeFile(*url);
        };
        std::optional<TranscriptReader::Contents> contents = co_await onBlocking(blocking, std::move(read));
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        // Read before the header is moved into the answer below.
        answer.revertEpoch = contents->header.revertEpoch;
        answer.events = remoteReadsEventsAfter(std::move(contents->events), afterSeq);
        if (afterSeq == 0) answer.header = std::move(contents->header);
        co_return answer;
    }

    // Carries each file's paths, status and line counts, in the diff's order; the text of the
    // changes travels once for all files, as the patch that sessionDiff adds.
    static std::vector<WireFileDiff> wireFiles(const std::vector<FileDiff>& files) {
        std::vector<WireFileDiff> wire;
        wire.reserve(files.size());
        for (const FileDiff& file : files)
            wire.push_back(WireFileDiff{.path = file.path,
                                        .oldPath = file.oldPath,
                                        .status = std::string(rawValue(file.status)),
                                        .added = file.added,
                                        .removed = file.removed});
        return wire;
    }
};

WireModelCatalog AppStore::modelCatalog() const {
    return injectedModelCatalog();
}

// Answers only for a chat with a controller here that is not being moved; a chat that is merely
// stored or mirrored gives nothing.
asio::awaitable<std::optional<SessionSnapshot>> AppStore::snapshot(SessionID id,
                                                                   std::optional<std::uint64_t> sinceSeq) {
    using Bodies = AppStoreRemoteReadsBodies;
    // Keeps the store alive across the suspensions below, since a coroutine's this pointer owns
    // nothing.
    auto self = shared_from_this();
    std::shared_ptr<SessionController> chat = Bodies::servedController(*this, id);
    if (!chat) co_return std::nullopt;
    // The project is known only from this snapshot, so the scratch check has to follow it; it
    // comes before the history is fetched.
    SessionController::Snapshot live = co_await chat->snapshot();
    // Scratch chats are never shown to other devices.
    if (live.session.projectID.rawValue() == AppStore::ephemeralProjectID) co_return std::nullopt;
    std::vector<AgentEvent> history = co_await chat->transcriptSoFar();
    SnapshotStream stream = snapshotStream(history, sinceSeq, live.session.lastSeq);
    SessionSnapshot answer;
    // The summary takes the pending approvals into account, so it is built before they are moved
    // into the answer.
    answer.summary = openChat_->wireSummary(live.session, live.pendingApprovals);
    answer.recentEvents = std::move(stream.recentEvents);
    answer.pendingApprovals = std::move(live.pendingApprovals);
    answer.cursor = stream.cursor;
    answer.toolSummaries = openChat_->toolSummaryLinesForSnapshot(id);
    co_return answer;
}

// Tries three sources in turn, the running chat, the stored transcript and the mirror, and returns
// the first that has an answer. An empty list of events counts as an answer; only a missing value
// moves on to the next source.
asio::awaitable<std::optional<TranscriptEventsAnswer>> AppStore::transcriptEvents(SessionID id,
                                                                                  std::uint64_t afterSeq) {
    using Bodies = AppStoreRemoteReadsBodies;
    auto self = shared_from_this();
    const asio::any_io_executor blocking = blockingExecutor();
    if (std::shared_ptr<SessionController> chat = Bodies::servedController(*this, id)) {
        std::optional<TranscriptEventsAnswer> live = co_await Bodies::fromLiveChat(chat, blocking, afterSeq);
        co_return live;
    }
    std::optional<TranscriptEventsAnswer> stored =
        co_await Bodies::fromStoredChat(database(), blocking, id, afterSeq);
    if (stored) co_return stored;
    // The mirror store is made on first use, from the main thread.
    std::shared_ptr<TranscriptMirrorStore> mirrors = mirrorStore();
    std::optional<TranscriptEventsAnswer> mirrored =
        co_await Bodies::fromMirror(mirrors, blocking, id, afterSeq);
    // Without a value when none of the three sources has the chat.
    co_return mirrored;
}

asio::awaitable<std::optional<WireSessionDiff>> AppStore::sessionDiff(SessionID id) {
    using Bodies = AppStoreRemoteReadsBodies;
    auto self = shared_from_this();
    // A chat being moved away has its controller detached, so it is not found here either.
    std::shared_ptr<SessionController> chat = Bodies::liveController(*this, id);
    if (!chat) co_return std::nullopt;
    // Declared outside the try so that the result outlives it. A diff that raises ends as no
    // value, the same answer as for a chat without a controller.
    std::optional<Diff> diff;
    try {
        // Raises without a worktree manager or a worktree, as a failed diff does.
        diff = co_await chat->diff(DiffOptions{.includeUntracked = true});
    } catch (...) {
        diff.reset();
    }
    if (!diff) co_return std::nullopt;
    // A diff that lists no files still gives an answer, with an empty file list, which a device
    // can tell from no diff at all.
    co_return WireSessionDiff::make(id, diff->stat, Bodies::wireFiles(diff->files), diff->patch);
}

} // namespace morvane
