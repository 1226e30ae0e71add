// Following a chat that another Mac owns while it is the open chat: the transcript seeded from
// the local mirror when the owner's revert epoch allows (else the owner's latest events, then the
// older ones fetched behind them), then the owner's updates through the peer client, one at a
// time, for as long as the chat stays open.
//
// One subscription exists at a time and the client ends an earlier one when a new one opens, so
// the calls must reach it in the order the user moved: every stream or close started before a
// new stream ends before that stream subscribes.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr const char* offlineSuffix = "'s computer went offline.";

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

const wire::SessionSummary* listedOn(const std::vector<PeerPresence>& peers, const std::string& host,
                                     const SessionID& id) {
    for (const PeerPresence& peer : peers) {
        if (peer.deviceID != host) continue;
        for (const wire::SessionSummary& summary : peer.sessions)
            if (summary.sessionID == id) return &summary;
        return nullptr;
    }
    return nullptr;
}

// The mirror's events when it may stand for the owner's transcript: its recorded epoch is the
// owner's (a mirror without one counts as epoch 0); none when the owner states no epoch. A
// mirror that cannot be read seeds nothing.
std::vector<AgentEvent> trustedMirrorEvents(TranscriptMirrorStore& mirror, const SessionID& id,
                                            std::optional<std::uint64_t> ownerEpoch) {
    try {
        if (ownerEpoch) {
            const std::optional<std::uint64_t> held = mirror.heldEpoch(id);
            if (held.value_or(0) != *ownerEpoch) return {};
        }
        const std::optional<std::filesystem::path> url = mirror.url(id);
        if (!url) return {};
        return TranscriptReader(*url).read().events;
    } catch (...) {
        return {};
    }
}

} // namespace

struct AppStore::RemoteShownSeqs {
    std::unordered_set<std::uint64_t> seqs;
    std::int64_t version = -1; // the `openTranscriptVersion` the set describes
    std::size_t count = 0;
};

struct AppStoreRemoteSessionBodies {
    using Update = PeerClient::RemoteSessionUpdate;

    static asio::awaitable<void> stream(std::weak_ptr<AppStore> weak, SessionID id, std::string host,
                                        TaskHandle self, std::vector<TaskHandle> before) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->streamRemoteSession(std::move(id), std::move(host), std::move(self),
                                            std::move(before));
    }

    static asio::awaitable<void> close(std::weak_ptr<AppStore> weak, std::vector<TaskHandle> before) {
        for (const TaskHandle& task : before)
            co_await task.completion();
        auto store = weak.lock();
        if (!store) co_return;
        std::shared_ptr<PeerClient> peer = store->peerClient();
        if (!peer) co_return;
        try {
            co_await peer->closeRemoteSession();
        } catch (...) {
            logNotice(LogCategory::store,
                      "Could not close a remote chat's subscription: " + describe(std::current_exception()));
        }
    }

    // The set of shown numbers, rebuilt when the transcript changed since it was last brought
    // up to date.
    static AppStore::RemoteShownSeqs& shownSeqs(AppStore& store) {
        if (!store.remoteShownSeqs_) store.remoteShownSeqs_ = std::make_shared<AppStore::RemoteShownSeqs>();
        AppStore::RemoteShownSeqs& shown = *store.remoteShownSeqs_;
        const auto& events = store.openTranscript();
        if (shown.version == store.openTranscriptVersion() && shown.count == events.size()) return shown;
        shown.seqs.clear();
        shown.seqs.reserve(events.size());
        for (const SharedAgentEvent& event : events)
            if (event) shown.seqs.insert(event->seq);
        shown.version = store.openTranscriptVersion();
        shown.count = events.size();
        return shown;
    }

    // Appends the events whose numbers are not shown yet, in their order; nothing is reordered
    // or renumbered. A number repeated within the batch is taken once.
    static void merge(AppStore& store, std::vector<AgentEvent> incoming, const SessionID& id) {
        if (store.openSessionID() != id || incoming.empty()) return;
        AppStore::RemoteShownSeqs& shown = shownSeqs(store);
        std::vector<SharedAgentEvent> kept;
        for (AgentEvent& event : incoming)
            if (shown.seqs.insert(event.seq).second)
                kept.push_back(std::make_shared<const AgentEvent>(std::move(event)));
        if (kept.empty()) return;
        store.openChat().appendToOpenTranscript(kept, 0);
        shown.version = store.openTranscriptVersion();
        shown.count = store.openTranscript().size();
    }

    // The events older than the first one shown, fetched from the owner and put before it, in
    // their order. Only a whole answer is put in: a part would leave a gap in the chat's middle.
    // False when the older events did not come while the chat is still followed.
    static asio::awaitable<bool> fillOlder(AppStore& store, PeerClient& peer, SessionID id, std::string host,
                                           std::function<bool()> followed) {
        std::optional<std::uint64_t> first;
        for (const SharedAgentEvent& event : store.openTranscript())
            if (event && (!first || event->seq < *first)) first = event->seq;
        if (!first) co_return true;
        std::unique_ptr<PeerClient::TranscriptFetchStream> fetch;
        try {
            fetch = co_await peer.fetchTranscript(id, 0, host);
        } catch (...) {
            logNotice(LogCategory::store, "Could not fetch the older events of " + id.rawValue() + ": " +
                                              describe(std::current_exception()));
            co_return !followed();
        }
        if (!fetch) co_return !followed();
        std::vector<AgentEvent> older;
        bool whole = false;
        while (!whole) {
            std::optional<PeerClient::TranscriptFetchUpdate> update;
            try {
                update = co_await fetch->next();
            } catch (...) {
                // A cancelled wait: the chat is no longer followed.
                co_return true;
            }
            if (!update || !followed()) break;
            if (auto* chunk = std::get_if<TranscriptChunk>(&update->value)) {
                for (AgentEvent& event : chunk->events) {
                    // The shown events and those after them are here already or come with the
                    // subscription: the rest of the answer is not needed.
                    if (event.seq >= *first) {
                        whole = true;
                        break;
                    }
                    if (older.empty() || event.seq > older.back().seq) older.push_back(std::move(event));
                }
            } else {
                whole = std::holds_alternative<TranscriptFetchComplete>(update->value);
                if (!whole) break;
            }
        }
        if (!followed()) co_return true;
        if (!whole) {
            logNotice(LogCategory::store, "The older events of " + id.rawValue() + " did not come from " +
                                              host + "; its whole history is asked for instead");
            co_return false;
        }
        if (older.empty()) co_return true;
        const auto& shown = store.openTranscript();
        std::vector<SharedAgentEvent> all;
        all.reserve(older.size() + shown.size());
        for (AgentEvent& event : older)
            all.push_back(std::make_shared<const AgentEvent>(std::move(event)));
        all.insert(all.end(), shown.begin(), shown.end());
        store.openChat().replaceOpenTranscript(std::move(all));
        co_return true;
    }

    // False when the stream is over.
    static bool apply(AppStore& store, const SessionID& id, const std::string& host, Update update) {
        return std::visit(
            Overloaded{
                [&](SessionSnapshot& snapshot) {
                    merge(store, std::move(snapshot.recentEvents), id);
                    store.setOpenApprovals(std::move(snapshot.pendingApprovals));
                    store.openChat().applyRemoteToolSummaries(snapshot.toolSummaries, id);
                    if (const wire::SessionSummary* listed = listedOn(store.meshPeers(), host, id))
                        store.setOpenSession(OpenChat::remoteSession(*listed));
                    return true;
                },
                [&](Update::Events& events) {
                    merge(store, std::move(events.events), id);
                    return true;
                },
                [&](ApprovalRequest& request) {
                    const auto& shown = store.openApprovals();
                    const bool known = std::any_of(shown.begin(), shown.end(), [&](const ApprovalRequest& r) {
                        return r.id == request.id;
                    });
                    if (!known)
                        store.modifyOpenApprovals(
                            [&](std::vector<ApprovalRequest>& all) { all.push_back(std::move(request)); });
                    return true;
                },
                [&](ApprovalResolved& resolved) {
                    const auto& shown = store.openApprovals();
                    const bool known = std::any_of(shown.begin(), shown.end(), [&](const ApprovalRequest& r) {
                        return r.id == resolved.id;
                    });
                    if (known)
                        store.modifyOpenApprovals([&](std::vector<ApprovalRequest>& all) {
                            std::erase_if(all, [&](const ApprovalRequest& r) { return r.id == resolved.id; });
                        });
                    return true;
                },
                [&](Update::ToolSummaries& summaries) {
                    store.openChat().applyRemoteToolSummaries(summaries.lines, id);
                    return true;
                },
                [&](Update::Reverted& reverted) {
                    std::vector<SharedAgentEvent> kept;
                    for (const SharedAgentEvent& event : store.openTranscript())
                        if (event && event->seq <= reverted.throughSeq) kept.push_back(event);
                    store.openChat().replaceOpenTranscript(std::move(kept));
                    return true;
                },
                [&](Update::Disconnected&) {
                    const std::optional<Session>& open = store.openSession();
                    store.setLastError((open ? open->title : std::string("That chat")) + offlineSuffix);
                    return false;
                },
            },
            update.value);
    }
};

using RemoteBodies = AppStoreRemoteSessionBodies;

TaskHandle AppStore::startRemoteStream(const SessionID& id, const std::string& host) {
    std::vector<TaskHandle> before;
    if (remoteSessionTask()) before.push_back(*remoteSessionTask());
    if (remoteCloseTask_) before.push_back(*remoteCloseTask_);
    std::weak_ptr<AppStore> weak = weak_from_this();
    return startMainTask([weak, id, host, before = std::move(before)](TaskHandle self) {
        return RemoteBodies::stream(weak, id, host, std::move(self), before);
    });
}

void AppStore::closeLeftRemoteSession() {
    std::vector<TaskHandle> before;
    if (std::optional<TaskHandle> left = remoteSessionTask()) {
        left->cancel();
        before.push_back(*left);
        setRemoteSessionTask(std::nullopt);
    }
    if (remoteCloseTask_) before.push_back(*remoteCloseTask_);
    std::weak_ptr<AppStore> weak = weak_from_this();
    remoteCloseTask_ = startMainTask(
        [weak, before = std::move(before)](TaskHandle) { return RemoteBodies::close(weak, before); });
}

asio::awaitable<void> AppStore::streamRemoteSession(SessionID id, std::string host, TaskHandle self,
                                                    std::vector<TaskHandle> before) {
    if (self.isCancelled()) co_return;
    auto followed = [&] { return !self.isCancelled() && openSessionID() == id && openHostID() == host; };

    std::optional<std::uint64_t> ownerEpoch;
    if (const wire::SessionSummary* listed = listedOn(meshPeers(), host, id))
        ownerEpoch = listed->revertEpoch;
    std::shared_ptr<TranscriptMirrorStore> mirror = mirrorStore();
    auto read = [mirror, id, ownerEpoch] { return trustedMirrorEvents(*mirror, id, ownerEpoch); };
    std::vector<AgentEvent> seeded = co_await app_store_work::onBlocking(blockingExecutor(), std::move(read));

    std::uint64_t cursor = 0;
    const bool seededAny = !seeded.empty();
    if (seededAny) {
        cursor = seeded.back().seq;
        openChat_->applyOpenTranscript(shareEvents(std::move(seeded)), id);
        // The numbers shown are collected here, with the seed, rather than on the first update.
        if (openSessionID() == id) RemoteBodies::shownSeqs(*this);
    }
    std::shared_ptr<PeerClient> peer = peerClient();
    if (!peer) co_return;

    for (const TaskHandle& task : before)
        co_await task.completion();
    if (!followed()) co_return;

    // Without a copy here, the owner sends its latest events first and the older ones are
    // fetched behind them, so that a long chat's first screen does not wait for its whole
    // history. An owner that serves no fetches sends everything at once, as it always did.
    bool paged = false;
    if (!seededAny) {
        std::map<std::string, WireCapabilities> capabilities;
        try {
            capabilities = co_await peer->peerCapabilities();
        } catch (...) {
            // Asked as an owner that serves no fetches is: from the first event.
            logDroppedError(LogCategory::store, "Could not read what " + host + " serves");
            capabilities.clear();
        }
        const auto found = capabilities.find(host);
        paged = found != capabilities.end() && found->second.canSyncTranscripts;
        if (!followed()) co_return;
    }

    std::unique_ptr<PeerClient::RemoteSessionStream> stream;
    try {
        stream = co_await peer->openRemoteSession(
            id, host, paged ? std::nullopt : std::optional<std::uint64_t>(cursor));
    } catch (...) {
        logNotice(LogCategory::store, "Could not follow the chat " + id.rawValue() + " on " + host + ": " +
                                          describe(std::current_exception()));
        co_return;
    }
    if (!stream) co_return;

    // Set while the whole history is asked for again: its snapshot replaces what is shown.
    bool startingOver = false;
    for (;;) {
        std::optional<PeerClient::RemoteSessionUpdate> update;
        try {
            update = co_await stream->next();
        } catch (...) {
            // A cancelled wait ends here, as does a stream that failed: the chat keeps what it
            // shows.
            co_return;
        }
        if (!followed()) co_return;
        if (!update) {
            // Asked again without a link, the chat keeps its latest events and says why.
            if (startingOver)
                RemoteBodies::apply(*this, id, host, PeerClient::RemoteSessionUpdate::disconnected());
            co_return;
        }
        const bool isSnapshot = std::holds_alternative<SessionSnapshot>(update->value);
        const bool firstScreen = paged && isSnapshot;
        if (startingOver && isSnapshot) {
            startingOver = false;
            openChat_->replaceOpenTranscript({});
        }
        if (!RemoteBodies::apply(*this, id, host, std::move(*update))) co_return;
        if (firstScreen) {
            paged = false;
            const bool filled = co_await RemoteBodies::fillOlder(*this, *peer, id, host, followed);
            if (!filled) {
                // The whole history then, as an owner that serves no fetches sends it: the chat
                // starts over from it rather than showing its latest events alone.
                startingOver = true;
                try {
                    stream = co_await peer->openRemoteSession(id, host, std::optional<std::uint64_t>(0));
                } catch (...) {
                    logNotice(LogCategory::store, "Could not follow the chat " + id.rawValue() + " on " +
                                                      host + ": " + describe(std::current_exception()));
                    co_return;
                }
                if (!stream) co_return;
            }
        }
    }
}

} // namespace morvane
