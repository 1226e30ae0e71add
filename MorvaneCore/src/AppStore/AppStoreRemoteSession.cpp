// Following a chat that another computer owns while it is the open chat: the transcript seeded from
// the local mirror when the owner's revert epoch allows (else the owner's latest events, then the
// older ones fetched behind them), then the owner's updates through the peer client, one at a
// time, for as long as the chat stays open.
//
// A subscription ends with the link that carried it, whatever the transport. The chat is then
// followed again as soon as its owner is linked once more, from the last event it holds without
// a break; a number that jumps ahead is fetched before what follows it is shown, and an event
// that comes twice, or late, is shown once and in its place. A copy the owner's revert made
// stale, or a history not yet whole when the link went, is asked for again from the start.
//
// One subscription exists at a time and the client ends an earlier one when a new one opens, so
// the calls must reach it in the order the user moved: every stream or close started before a
// new stream ends before that stream subscribes.

#include <algorithm>
#include <cstddef>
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
#include "MorvaneCore/AppStore/State/Observation.h"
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

bool linkedTo(const std::vector<PeerPresence>& peers, const std::string& host) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerPresence& peer) { return peer.deviceID == host && peer.connected; });
}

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

// The numbers shown of the open remote chat, and what its stream carries from one subscription
// to the next. The store holds it for as long as it lives.
struct AppStore::RemoteShownSeqs {
    std::unordered_set<std::uint64_t> seqs;
    std::int64_t version = -1; // the `openTranscriptVersion` the set describes
    std::size_t count = 0;

    // The chat whose subscription ended with its link, to be followed again once its owner is
    // linked, and the watch of the peers and of the client that tries that on their next change.
    std::optional<std::pair<SessionID, std::string>> lost;
    ObservationToken returnWatch;
    // What is shown is the owner's history from its first event on (not while the latest events
    // wait for the older ones, nor while a subscription from the start waits for its snapshot).
    bool whole = false;
    // The owner's revert epoch of the events shown, when it is known.
    std::optional<std::uint64_t> epoch;
    // What `lastError` was set to when the owner's link ended, until the owner is heard again.
    std::optional<std::string> offlineNotice;
};

struct AppStoreRemoteSessionBodies {
    using Update = PeerClient::RemoteSessionUpdate;
    using Followed = std::function<bool()>;

    // How one subscription asks for the chat.
    enum class Ask {
        after,     // the events after a number whose events up to it are all shown
        latest,    // the owner's latest events, with the older ones fetched behind them
        fromStart, // the whole history, which replaces what is shown once it comes
    };

    static AppStore::RemoteShownSeqs& state(AppStore& store) {
        if (!store.remoteShownSeqs_) store.remoteShownSeqs_ = std::make_shared<AppStore::RemoteShownSeqs>();
        return *store.remoteShownSeqs_;
    }

    // No chat waits for its owner's return any longer.
    static void forgetLost(AppStore& store) {
        if (!store.remoteShownSeqs_) return;
        store.remoteShownSeqs_->lost.reset();
        store.remoteShownSeqs_->returnWatch.reset();
    }

    static TaskHandle start(AppStore& store, const SessionID& id, const std::string& host, bool resuming) {
        std::vector<TaskHandle> before;
        if (store.remoteSessionTask()) before.push_back(*store.remoteSessionTask());
        if (store.remoteCloseTask_) before.push_back(*store.remoteCloseTask_);
        std::weak_ptr<AppStore> weak = store.weak_from_this();
        return store.startMainTask([weak, id, host, before = std::move(before), resuming](TaskHandle self) {
            return follow(weak, id, host, std::move(self), before, resuming);
        });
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
        AppStore::RemoteShownSeqs& shown = state(store);
        const auto& events = store.openChat().openTranscript();
        if (shown.version == store.openChat().openTranscriptVersion() && shown.count == events.size())
            return shown;
        shown.seqs.clear();
        shown.seqs.reserve(events.size());
        for (const SharedAgentEvent& event : events)
            if (event) shown.seqs.insert(event->seq);
        shown.version = store.openChat().openTranscriptVersion();
        shown.count = events.size();
        return shown;
    }

    // The number of the last numbered event shown.
    static std::optional<std::uint64_t> lastShown(AppStore& store) {
        const auto& events = store.openChat().openTranscript();
        for (auto event = events.rbegin(); event != events.rend(); ++event)
            if (*event && (*event)->seq != 0) return (*event)->seq;
        return std::nullopt;
    }

    // The number up to which the events shown follow one another from the first without a gap.
    static std::optional<std::uint64_t> shownWithoutGap(AppStore& store) {
        std::optional<std::uint64_t> through;
        for (const SharedAgentEvent& event : store.openChat().openTranscript()) {
            if (!event || event->seq == 0) continue;
            if (through && event->seq > *through + 1) break;
            if (!through || event->seq > *through) through = event->seq;
        }
        return through;
    }

    // `shown` with `late` put in by number; an event without a number stays where it is, or goes
    // last.
    static std::vector<SharedAgentEvent> inSequence(const std::vector<SharedAgentEvent>& shown,
                                                    std::vector<SharedAgentEvent> late) {
        std::vector<SharedAgentEvent> numbered;
        std::vector<SharedAgentEvent> unnumbered;
        for (SharedAgentEvent& event : late)
            (event->seq == 0 ? unnumbered : numbered).push_back(std::move(event));
        std::stable_sort(
            numbered.begin(), numbered.end(),
            [](const SharedAgentEvent& a, const SharedAgentEvent& b) { return a->seq < b->seq; });
        std::vector<SharedAgentEvent> all;
        all.reserve(shown.size() + late.size());
        std::size_t next = 0;
        for (const SharedAgentEvent& event : shown) {
            if (event && event->seq != 0)
                while (next < numbered.size() && numbered[next]->seq < event->seq)
                    all.push_back(numbered[next++]);
            all.push_back(event);
        }
        all.insert(all.end(), numbered.begin() + static_cast<std::ptrdiff_t>(next), numbered.end());
        all.insert(all.end(), unnumbered.begin(), unnumbered.end());
        return all;
    }

    // Adds the events whose numbers are not shown yet, none renumbered: after what is shown when
    // they come after it, as the owner sends them; an event that comes late (one a newer
    // subscription replays, one sent before its subscription's snapshot) goes in at its number,
    // so that the chat reads in the owner's order. A number repeated within the batch is taken
    // once.
    static void merge(AppStore& store, std::vector<AgentEvent> incoming, const SessionID& id) {
        if (store.openSessionID() != id || incoming.empty()) return;
        AppStore::RemoteShownSeqs& shown = shownSeqs(store);
        std::uint64_t previous = lastShown(store).value_or(0);
        bool inOrder = true;
        std::vector<SharedAgentEvent> kept;
        for (AgentEvent& event : incoming) {
            if (!shown.seqs.insert(event.seq).second) continue;
            if (event.seq != 0) {
                if (event.seq < previous) inOrder = false;
                previous = event.seq;
            }
            kept.push_back(std::make_shared<const AgentEvent>(std::move(event)));
        }
        if (kept.empty()) return;
        if (inOrder)
            store.openChat().appendToOpenTranscript(kept, 0);
        else
            store.openChat().replaceOpenTranscript(
                inSequence(store.openChat().openTranscript(), std::move(kept)));
        shown.version = store.openChat().openTranscriptVersion();
        shown.count = store.openChat().openTranscript().size();
    }

    // The events older than the first one shown, fetched from the owner and put before it, in
    // their order. Only a whole answer is put in: a part would leave a gap in the chat's middle.
    // False when the older events did not come while the chat is still followed.
    static asio::awaitable<bool> fillOlder(AppStore& store, PeerClient& peer, SessionID id, std::string host,
                                           Followed followed) {
        std::optional<std::uint64_t> first;
        for (const SharedAgentEvent& event : store.openChat().openTranscript())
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
        const auto& shown = store.openChat().openTranscript();
        std::vector<SharedAgentEvent> all;
        all.reserve(older.size() + shown.size());
        for (AgentEvent& event : older)
            all.push_back(std::make_shared<const AgentEvent>(std::move(event)));
        all.insert(all.end(), shown.begin(), shown.end());
        store.openChat().replaceOpenTranscript(std::move(all));
        co_return true;
    }

    // The events numbered between `after` and `before`, which a batch jumped past, fetched from
    // the owner and put in before the batch is. What does not come (a number the owner used up
    // on an event it could not record, a link that went meanwhile) leaves the gap as it is.
    static asio::awaitable<void> fillGap(AppStore& store, PeerClient& peer, SessionID id, std::string host,
                                         std::uint64_t after, std::uint64_t before, Followed followed) {
        std::unique_ptr<PeerClient::TranscriptFetchStream> fetch;
        try {
            fetch = co_await peer.fetchTranscript(id, after, host);
        } catch (...) {
            logNotice(LogCategory::store, "Could not fetch the missing events of " + id.rawValue() + ": " +
                                              describe(std::current_exception()));
            co_return;
        }
        if (!fetch) co_return;
        std::vector<AgentEvent> missing;
        for (bool through = false; !through;) {
            std::optional<PeerClient::TranscriptFetchUpdate> update;
            try {
                update = co_await fetch->next();
            } catch (...) {
                // A cancelled wait: the chat is no longer followed.
                co_return;
            }
            if (!update || !followed()) break;
            auto* chunk = std::get_if<TranscriptChunk>(&update->value);
            if (!chunk) break;
            for (AgentEvent& event : chunk->events) {
                if (event.seq >= before) {
                    through = true;
                    break;
                }
                if (event.seq > after) missing.push_back(std::move(event));
            }
        }
        if (!followed()) co_return;
        if (missing.size() + 1 < before - after)
            logNotice(LogCategory::store, "Events " + std::to_string(after + 1) + " to " +
                                              std::to_string(before - 1) + " of " + id.rawValue() +
                                              " did not all come from " + host);
        merge(store, std::move(missing), id);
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
                    for (const SharedAgentEvent& event : store.openChat().openTranscript())
                        if (event && event->seq <= reverted.throughSeq) kept.push_back(event);
                    store.openChat().replaceOpenTranscript(std::move(kept));
                    return true;
                },
                [&](Update::Disconnected&) {
                    const std::optional<Session>& open = store.openSession();
                    std::string notice = (open ? open->title : std::string("That chat")) + offlineSuffix;
                    state(store).offlineNotice = notice;
                    store.setLastError(std::move(notice));
                    return false;
                },
            },
            update.value);
    }

    static asio::awaitable<std::unique_ptr<PeerClient::RemoteSessionStream>>
    subscribe(PeerClient& peer, SessionID id, std::string host, Ask ask, std::uint64_t after) {
        std::optional<std::uint64_t> since;
        if (ask == Ask::after) since = after;
        if (ask == Ask::fromStart) since = 0;
        try {
            co_return co_await peer.openRemoteSession(id, host, since);
        } catch (...) {
            logNotice(LogCategory::store, "Could not follow the chat " + id.rawValue() + " on " + host +
                                              ": " + describe(std::current_exception()));
        }
        co_return nullptr;
    }

    // The chat's subscription ended with its link, or found none: it is followed again once its
    // owner is linked. At once when the owner still shows as linked after a subscription that
    // heard from it (a newer link may have taken the place of the one that ended, and the peers
    // may not have changed yet); otherwise at the next change of the peers or of the client.
    static void awaitReturn(AppStore& store, const SessionID& id, const std::string& host, bool heard) {
        AppStore::RemoteShownSeqs& between = state(store);
        between.lost.emplace(id, host);
        if (heard && store.peerClient() && linkedTo(store.meshPeers(), host)) {
            between.returnWatch.reset();
            std::weak_ptr<AppStore> weak = store.weak_from_this();
            store.startMainTask([weak](TaskHandle) { return resume(weak); });
            return;
        }
        watchForReturn(store);
    }

    static void watchForReturn(AppStore& store) {
        std::weak_ptr<AppStore> weak = store.weak_from_this();
        state(store).returnWatch = withObservationTracking(
            [&store] {
                (void)store.meshPeers();
                (void)store.peerClient();
            },
            [weak] {
                if (std::shared_ptr<AppStore> held = weak.lock())
                    held->startMainTask([weak](TaskHandle) { return resume(weak); });
            });
    }

    // Follows the chat that lost its link again when it is still open and its owner is linked.
    static asio::awaitable<void> resume(std::weak_ptr<AppStore> weak) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        const std::optional<std::pair<SessionID, std::string>> lost = state(*store).lost;
        if (!lost) co_return;
        const auto& [id, host] = *lost;
        if (store->openSessionID() != id || store->openHostID() != host) {
            forgetLost(*store);
            co_return;
        }
        if (!store->peerClient() || !linkedTo(store->meshPeers(), host)) {
            watchForReturn(*store);
            co_return;
        }
        forgetLost(*store);
        store->setRemoteSessionTask(start(*store, id, host, true));
    }

    // Follows the open chat `id` of `host`: from the mirror's copy or the owner's latest events
    // on a fresh start, from what is shown when `resuming` after its link was lost.
    static asio::awaitable<void> follow(std::weak_ptr<AppStore> weak, SessionID id, std::string host,
                                        TaskHandle self, std::vector<TaskHandle> before, bool resuming) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store || self.isCancelled()) co_return;
        Followed followed = [&store, &self, &id, &host] {
            return !self.isCancelled() && store->openSessionID() == id && store->openHostID() == host;
        };

        std::optional<std::uint64_t> ownerEpoch;
        if (const wire::SessionSummary* listed = listedOn(store->meshPeers(), host, id))
            ownerEpoch = listed->revertEpoch;
        // None: nothing is held to go on from, and the owner is asked for its latest events.
        std::optional<Ask> ask;
        std::uint64_t cursor = 0;
        if (!resuming) {
            std::shared_ptr<TranscriptMirrorStore> mirror = store->mirrorStore();
            auto read = [mirror, id, ownerEpoch] { return trustedMirrorEvents(*mirror, id, ownerEpoch); };
            std::vector<AgentEvent> seeded =
                co_await app_store_work::onBlocking(store->blockingExecutor(), std::move(read));
            if (!seeded.empty()) {
                ask = Ask::after;
                cursor = seeded.back().seq;
                store->openChat().applyOpenTranscript(shareEvents(std::move(seeded)), id);
                // The numbers shown are collected here, with the seed, rather than on the first
                // update.
                if (store->openSessionID() == id) shownSeqs(*store);
            }
        }

        for (const TaskHandle& task : before)
            co_await task.completion();
        if (!followed()) co_return;
        if (!resuming) {
            state(*store).whole = ask.has_value();
            state(*store).epoch = ask ? ownerEpoch : std::nullopt;
        } else if (const std::optional<std::uint64_t> through = shownWithoutGap(*store)) {
            ask = state(*store).whole ? Ask::after : Ask::fromStart;
            cursor = *through;
            logNotice(LogCategory::store, "Following the chat " + id.rawValue() + " on " + host + " again " +
                                              (*ask == Ask::after ? "after event " + std::to_string(cursor)
                                                                  : std::string("from its start")));
        }

        std::shared_ptr<PeerClient> peer = store->peerClient();
        if (!peer) {
            awaitReturn(*store, id, host, false);
            co_return;
        }
        // Without a copy here, the owner sends its latest events first and the older ones are
        // fetched behind them, so that a long chat's first screen does not wait for its whole
        // history. An owner that serves no fetches sends everything at once, as it always did.
        if (!ask) {
            std::map<std::string, WireCapabilities> capabilities;
            try {
                capabilities = co_await peer->peerCapabilities();
            } catch (...) {
                // Asked as an owner that serves no fetches is: from the first event.
                logDroppedError(LogCategory::store, "Could not read what " + host + " serves");
                capabilities.clear();
            }
            const auto found = capabilities.find(host);
            ask = found != capabilities.end() && found->second.canSyncTranscripts ? Ask::latest : Ask::after;
            if (!followed()) co_return;
        }
        // Only a subscription after events already shown goes on from a whole history.
        if (*ask != Ask::after || cursor == 0) state(*store).whole = false;

        std::unique_ptr<PeerClient::RemoteSessionStream> stream =
            co_await subscribe(*peer, id, host, *ask, cursor);
        if (!followed()) co_return;
        // Set while the whole history is asked for again: its snapshot replaces what is shown.
        bool startingOver = *ask == Ask::fromStart;
        bool paged = *ask == Ask::latest;
        // The current subscription's snapshot came, and the subscription was heard from at all.
        bool snapshotSeen = false;
        bool heard = false;
        auto subscribeFromStart = [&] {
            startingOver = true;
            snapshotSeen = false;
            heard = false;
            state(*store).whole = false;
        };
        while (stream) {
            std::optional<PeerClient::RemoteSessionUpdate> update;
            try {
                update = co_await stream->next();
            } catch (...) {
                // A cancelled wait ends here; a stream that failed is a link that ended: the
                // chat keeps what it shows and waits for the owner.
                if (!followed()) co_return;
                logDroppedError(LogCategory::store, "The stream of the chat " + id.rawValue() + " failed");
                break;
            }
            if (!followed()) co_return;
            if (!update) {
                // Asked again without a link, the chat keeps its latest events and says why.
                if (startingOver) apply(*store, id, host, Update::disconnected());
                break;
            }
            if (std::holds_alternative<Update::Disconnected>(update->value)) {
                apply(*store, id, host, std::move(*update));
                break;
            }
            // The owner is heard from again: a notice of its going offline no longer holds.
            if (std::optional<std::string> notice = std::exchange(state(*store).offlineNotice, std::nullopt);
                notice && store->lastError() == notice)
                store->setLastError(std::nullopt);
            heard = true;

            AppStore::RemoteShownSeqs& between = state(*store);
            if (auto* snapshot = std::get_if<SessionSnapshot>(&update->value)) {
                const std::optional<std::uint64_t> epoch = snapshot->summary.revertEpoch;
                // A copy shown from before a revert of the owner does not go on: the chat starts
                // over from the owner's whole history.
                if (!startingOver && !paged && between.epoch && epoch && *between.epoch != *epoch &&
                    lastShown(*store)) {
                    subscribeFromStart();
                    stream = co_await subscribe(*peer, id, host, Ask::fromStart, 0);
                    if (!followed()) co_return;
                    continue;
                }
                if (epoch) between.epoch = epoch;
                if (startingOver) {
                    startingOver = false;
                    store->openChat().replaceOpenTranscript({});
                }
            } else if (auto* batch = std::get_if<Update::Events>(&update->value);
                       batch && between.whole && snapshotSeen) {
                const std::optional<std::uint64_t> last = lastShown(*store);
                std::optional<std::uint64_t> next;
                for (const AgentEvent& event : batch->events)
                    if (event.seq != 0 && (!last || event.seq > *last) && (!next || event.seq < *next))
                        next = event.seq;
                if (last && next && *next > *last + 1) {
                    co_await fillGap(*store, *peer, id, host, *last, *next, followed);
                    if (!followed()) co_return;
                }
            } else if (std::holds_alternative<Update::Reverted>(update->value)) {
                // The epoch after the cut is not told here.
                between.epoch.reset();
            }

            const bool isSnapshot = std::holds_alternative<SessionSnapshot>(update->value);
            apply(*store, id, host, std::move(*update));
            if (!isSnapshot) continue;
            snapshotSeen = true;
            if (!paged) {
                state(*store).whole = true;
                continue;
            }
            paged = false;
            const bool filled = co_await fillOlder(*store, *peer, id, host, followed);
            if (!followed()) co_return;
            if (filled) {
                state(*store).whole = true;
                continue;
            }
            // The whole history then, as an owner that serves no fetches sends it: the chat
            // starts over from it rather than showing its latest events alone.
            subscribeFromStart();
            stream = co_await subscribe(*peer, id, host, Ask::fromStart, 0);
            if (!followed()) co_return;
        }
        logNotice(LogCategory::store, "The chat " + id.rawValue() + " on " + host +
                                          " is no longer linked; it is followed again once " + host + " is");
        awaitReturn(*store, id, host, heard);
    }
};

using RemoteBodies = AppStoreRemoteSessionBodies;

TaskHandle AppStore::startRemoteStream(const SessionID& id, const std::string& host) {
    RemoteBodies::forgetLost(*this);
    return RemoteBodies::start(*this, id, host, false);
}

void AppStore::closeLeftRemoteSession() {
    RemoteBodies::forgetLost(*this);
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
    return RemoteBodies::follow(weak_from_this(), std::move(id), std::move(host), std::move(self),
                                std::move(before), false);
}

} // namespace morvane
