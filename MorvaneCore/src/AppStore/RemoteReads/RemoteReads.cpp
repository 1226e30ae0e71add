// What paired devices read of this computer's chats: the model catalog, a chat's state on
// subscribe, its transcript events from a number on, and its worktree's diff.

#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/Diff.h"
#include "MorvaneCore/Git/DiffOptions.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::vector<AgentEvent> remoteReadsEventsAfter(std::vector<AgentEvent> events, std::uint64_t afterSeq) {
    // From 0 everything goes, an event numbered 0 included.
    if (afterSeq == 0) return events;
    std::erase_if(events, [afterSeq](const AgentEvent& event) { return event.seq <= afterSeq; });
    return events;
}

// The copies of the shared events numbered after `afterSeq`, in their order; from 0, all of them.
std::vector<AgentEvent> remoteReadsCopyAfter(const std::vector<SharedAgentEvent>& events,
                                             std::uint64_t afterSeq) {
    auto wanted = [afterSeq](const SharedAgentEvent& event) {
        return event && (afterSeq == 0 || event->seq > afterSeq);
    };
    std::vector<AgentEvent> copy;
    copy.reserve(static_cast<std::size_t>(std::count_if(events.begin(), events.end(), wanted)));
    for (const SharedAgentEvent& event : events)
        if (wanted(event)) copy.push_back(*event);
    return copy;
}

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
    try {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) return std::nullopt;
        return TranscriptReader(path).read();
    } catch (...) {
        return std::nullopt;
    }
}

struct RemoteReadsBodies {
    static std::shared_ptr<SessionController> liveController(const AppStoreState& state,
                                                             const SessionID& id) {
        auto found = state.controllers().find(id);
        return found == state.controllers().end() ? nullptr : found->second;
    }

    // A chat whose controller this computer runs and that is not being moved away.
    static std::shared_ptr<SessionController> servedController(const AppStoreState& state,
                                                               const SessionID& id) {
        if (state.transferringSessions().contains(id)) return nullptr;
        return liveController(state, id);
    }

    static asio::awaitable<std::optional<TranscriptEventsAnswer>>
    fromLiveChat(std::shared_ptr<SessionController> chat, asio::any_io_executor blocking,
                 std::uint64_t afterSeq) {
        // The chat's strand hands out its history as shared events, and the copy the answer
        // needs is made off it: for a long chat that copy takes tens of milliseconds, which the
        // strand's loop would otherwise spend on it instead of on every other chat and
        // connection it serves.
        SessionController::DisplayState live = co_await chat->displayState(0);
        auto copy = [held = std::move(live.newEvents), afterSeq] {
            return remoteReadsCopyAfter(held, afterSeq);
        };
        TranscriptEventsAnswer answer;
        answer.revertEpoch = live.snapshot.session.revertEpoch;
        answer.events = co_await callOn(blocking, std::move(copy));
        if (afterSeq == 0) {
            auto read = [path = live.snapshot.session.transcriptPath] { return remoteReadsHeaderLine(path); };
            answer.header = co_await callOn(blocking, std::move(read));
            if (answer.header) answer.header->revertEpoch = live.snapshot.session.revertEpoch;
        }
        co_return answer;
    }

    // The stored chat's transcript; nothing sends the caller on to the mirror.
    static asio::awaitable<std::optional<TranscriptEventsAnswer>>
    fromStoredChat(std::shared_ptr<SessionMetadataStore> database, asio::any_io_executor blocking,
                   SessionID id, std::uint64_t afterSeq) {
        if (!database) co_return std::nullopt;
        std::optional<Session> stored;
        try {
            auto load = [database, id] { return database->loadSession(id); };
            stored = co_await callOn(blocking, std::move(load));
        } catch (...) {
            stored.reset();
        }
        if (!stored) co_return std::nullopt;
        auto read = [path = stored->transcriptPath] { return remoteReadsWholeFile(path); };
        std::optional<TranscriptReader::Contents> contents = co_await callOn(blocking, std::move(read));
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        answer.revertEpoch = stored->revertEpoch;
        answer.events = remoteReadsEventsAfter(std::move(contents->events), afterSeq);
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
        std::optional<TranscriptReader::Contents> contents = co_await callOn(blocking, std::move(read));
        if (!contents) co_return std::nullopt;
        TranscriptEventsAnswer answer;
        answer.revertEpoch = contents->header.revertEpoch;
        answer.events = remoteReadsEventsAfter(std::move(contents->events), afterSeq);
        if (afterSeq == 0) answer.header = std::move(contents->header);
        co_return answer;
    }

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

} // namespace

RemoteReads::RemoteReads(AppStoreState& state, OpenChat& openChat) : state_(state), openChat_(openChat) {}

WireModelCatalog RemoteReads::modelCatalog() const {
    return state_.injectedModelCatalog();
}

asio::awaitable<std::optional<SessionSnapshot>> RemoteReads::snapshot(SessionID id,
                                                                      std::optional<std::uint64_t> sinceSeq) {
    using Bodies = RemoteReadsBodies;
    auto self = state_.sharedState();
    std::shared_ptr<SessionController> chat = Bodies::servedController(state_, id);
    if (!chat) co_return std::nullopt;
    SessionController::Snapshot live = co_await chat->snapshot();
    // Scratch chats are never shown to other devices.
    if (live.session.projectID.rawValue() == AppStoreState::ephemeralProjectID) co_return std::nullopt;
    // A follower without a copy gets the latest events only: the rest of a long history is not
    // copied for it.
    std::vector<AgentEvent> history;
    if (sinceSeq)
        history = co_await chat->transcriptSoFar();
    else
        history = co_await chat->transcriptTail(SessionSnapshot::recentEventLimit);
    SnapshotStream stream = snapshotStream(history, sinceSeq, live.session.lastSeq);
    SessionSnapshot answer;
    answer.summary = openChat_.wireSummary(live.session, live.pendingApprovals);
    answer.recentEvents = std::move(stream.recentEvents);
    answer.pendingApprovals = std::move(live.pendingApprovals);
    answer.cursor = stream.cursor;
    answer.toolSummaries = openChat_.toolSummaryLinesForSnapshot(id);
    co_return answer;
}

asio::awaitable<std::optional<TranscriptEventsAnswer>> RemoteReads::transcriptEvents(SessionID id,
                                                                                     std::uint64_t afterSeq) {
    using Bodies = RemoteReadsBodies;
    auto self = state_.sharedState();
    const asio::any_io_executor blocking = state_.blockingExecutor();
    if (std::shared_ptr<SessionController> chat = Bodies::servedController(state_, id)) {
        std::optional<TranscriptEventsAnswer> live = co_await Bodies::fromLiveChat(chat, blocking, afterSeq);
        co_return live;
    }
    std::optional<TranscriptEventsAnswer> stored =
        co_await Bodies::fromStoredChat(state_.database(), blocking, id, afterSeq);
    if (stored) co_return stored;
    // The mirror store is made on first use, from the main thread.
    std::shared_ptr<TranscriptMirrorStore> mirrors = state_.mirrorStore();
    std::optional<TranscriptEventsAnswer> mirrored =
        co_await Bodies::fromMirror(mirrors, blocking, id, afterSeq);
    co_return mirrored;
}

asio::awaitable<std::optional<WireSessionDiff>> RemoteReads::sessionDiff(SessionID id) {
    using Bodies = RemoteReadsBodies;
    auto self = state_.sharedState();
    // A chat being moved away has its controller detached, so it is not found here either.
    std::shared_ptr<SessionController> chat = Bodies::liveController(state_, id);
    if (!chat) co_return std::nullopt;
    std::optional<Diff> diff;
    try {
        // Raises without a worktree manager or a worktree, as a failed diff does.
        diff = co_await chat->diff(DiffOptions{.includeUntracked = true});
    } catch (...) {
        diff.reset();
    }
    if (!diff) co_return std::nullopt;
    co_return WireSessionDiff::make(id, diff->stat, Bodies::wireFiles(diff->files), diff->patch);
}

} // namespace morvane
