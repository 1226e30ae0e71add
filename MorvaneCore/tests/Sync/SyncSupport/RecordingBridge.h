/*
 * Runs each host call through one path: the overridden requirement awaits `enter`, which logs the
 * call, waits at a gate if the test set one and raises a chosen failure. It then copies its answer
 * out through `read`, and where the field is an unset optional it awaits the base class's version
 * instead. Broadcasts go the other way: `push` queues a copy in every open feed state that
 * `broadcasts()` registered, and the host drains it through `next`. The log, answers, failures,
 * gates and feed list share one mutex, and each feed state has its own, taken second when both are
 * needed.
 */
#pragma once

// A store stand-in for the sync host: records every requirement the host calls, with its
// arguments, and answers from fields the test sets. An answer left unset falls back to the
// bridge's own default, so an untouched RecordingBridge behaves like a store that provides only
// the requirements without one. Safe from any thread: the host calls it from every connection's
// strand at once.
//
//   bridge.snapshots[SessionID("S-1")] = snapshot;       // what `snapshot` answers
//   bridge.fail("interrupt", WireError(...));            // every later `interrupt` raises it
//   bridge.hold("davevaLockAcquire");                    // calls wait until release(...)
//   bridge.waitForCalls("meshPeersChanged", 2);          // blocks the test thread, bounded
//   bridge.last("mergeMeshRoster").arg<MeshRosterPush>(0)
//
// Set answers before the calls that read them, or through `update` while a host runs.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/WaiterList.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"

namespace morvane::testing {

// One requirement the host called: its name as the bridge declares it, and its arguments in
// declared order, each held as its own type (`from:` arguments as std::string, the send
// operations as SyncHostBridge::SendHostMsg / SendIntelligenceRequest).
struct BridgeCall {
    std::string name;
    // Each argument sits in its own std::any, so its type must be copyable. The stored type is the
    // parameter type of the requirement, optionals included: a `sinceSeq` of 7 is kept as
    // std::optional<std::uint64_t>, not as a plain integer.
    std::vector<std::any> args;

    // The type must match the stored one exactly, since std::any_cast does no conversions and
    // throws std::bad_any_cast on a mismatch. The reference points into this BridgeCall. With
    // `bridge.last("x").arg<T>(0)` the call is a temporary, so copy the value if it is needed
    // after that statement.
    template <class T> const T& arg(std::size_t index) const {
        if (index >= args.size()) throw std::out_of_range(name + " has no argument " + std::to_string(index));
        return std::any_cast<const T&>(args[index]);
    }
};

// The broadcast stream the host reads: whatever the test `push`es, in order, until `finish`.
class RecordingBroadcastFeed final : public HostBroadcastFeed {
public:
    // Owned jointly by the feed the host reads and by the bridge's `feeds_`, so either side may go
    // first. `mutex` guards `queued` and `finished`, and whoever changes one of them must then
    // notify `waiters`, or a reader already suspended in `next` has nothing to wake it.
    struct State {
        std::mutex mutex;
        std::deque<HostBroadcast> queued;
        bool finished = false;
        WaiterList waiters;
    };

    explicit RecordingBroadcastFeed(std::shared_ptr<State> state) : state_(std::move(state)) {}

    boost::asio::awaitable<std::optional<HostBroadcast>> next() override {
        // The state outlives the wait even when the bridge drops it meanwhile.
        std::shared_ptr<State> state = state_;
        // The state is checked again from the top after each wait, because a wake only says that
        // something changed: with two readers on one state, the other may already have taken the
        // entry.
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                // The queue is looked at before `finished`, so broadcasts pushed before the finish
                // are still delivered. With two queued and the feed finished, `next` gives the
                // first, then the second, then nothing.
                if (!state->queued.empty()) {
                    HostBroadcast front = std::move(state->queued.front());
                    state->queued.pop_front();
                    co_return front;
                }
                if (state->finished) co_return std::nullopt;
            }
            // The lock_guard's scope has closed by here. A std::mutex must be unlocked by the
            // thread that locked it, and a coroutine on a pool may resume on another thread, so no
            // guard may span this co_await. The predicate tests the same two conditions that the
            // loop handles.
            co_await state->waiters.wait(state->mutex,
                                         [&state] { return !state->queued.empty() || state->finished; });
        }
    }

private:
    std::shared_ptr<State> state_;
};

// The public answer fields are plain data with no lock of their own. The host's calls read them
// under `mutex_`, so a test may assign them directly only while no host is calling; after that,
// changes go through `update`.
class RecordingBridge : public SyncHostBridge {
private:
    // Returns a copy of the mapped value, not a pointer into the map, so the result stays valid
    // after the caller's lock is gone. It takes no lock itself and is meant to be called inside
    // `read`.
    template <class M, class K>
    static std::optional<typename M::mapped_type> lookup(const M& map, const K& key) {
        auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }

    // The plain `auto` return type drops references, so the answer is copied while the lock is
    // still held. `answer` must not call a member that locks `mutex_`, such as `count` or `hold`,
    // because the mutex is not recursive.
    template <class F> auto read(F answer) {
        std::lock_guard lock(mutex_);
        return answer(*this);
    }

    // Records the call, waits while the requirement is held, then raises its failure if one is set.
    template <class... A> boost::asio::awaitable<void> enter(const char* requirement, A... args) {
        // The gate is picked up in the same locked step that records the call, so a later `hold`
        // does not stop a call that is already past this point. The shared pointer keeps the event
        // alive after `release` has erased it from `holds_`.
        std::shared_ptr<OneShotEvent> gate;
        {
            std::lock_guard lock(mutex_);
            BridgeCall call{requirement, {}};
            (call.args.emplace_back(std::move(args)), ...);
            calls_.push_back(std::move(call));
            auto held = holds_.find(requirement);
            if (held != holds_.end()) gate = held->second;
        }
        // Notified before the wait at the gate, so `waitForCalls` can see a held call. A test can
        // thus hold a requirement, wait until the host is inside it, change something and only
        // then release it.
        called_.notify_all();
        if (gate) co_await gate->wait();
        std::exception_ptr failure;
        {
            // The failure is looked up only after the gate has opened, under a fresh lock. A
            // `fail` or `clearFailure` made while the call was held therefore decides how that
            // same call ends.
            std::lock_guard lock(mutex_);
            auto failed = failures_.find(requirement);
            if (failed != failures_.end()) failure = failed->second;
        }
        // Raised outside the lock and before the requirement reads its answer, so a set failure
        // wins over a set answer and over the base class's default.
        if (failure) std::rethrow_exception(failure);
    }

public:
    using Outcome = DavevaLockDecisionMsg::Outcome;

    // ---- Answers. Optional ones fall back to the bridge's default when unset. ----
    HostInfo info{"host-0000", "Test Host"};
    WireCapabilities caps{};
    std::optional<PeerKind> kind;
    WireModelCatalog catalog{};
    // The two levels mean different things. With the outer one unset, the base class answers; with
    // the outer one set around an empty inner one, the host is told there is no channel.
    // `channel.emplace(std::nullopt)` gives the second case, while `channel = std::nullopt` gives
    // the first. The other nested optionals below work the same way.
    std::optional<std::optional<ReleaseChannel>> channel;
    std::vector<wire::SessionSummary> summaries;
    std::map<SessionID, SessionSnapshot> snapshots; // absent: "no such session"
    DashboardSnapshot dashboard{};
    std::map<SessionID, WireSessionDiff> diffs;
    std::map<SessionID, TranscriptEventsAnswer> transcripts;
    // A set but empty list is an answer in its own right: the host gets no heads and the base
    // class is not asked. The same goes for the other optional lists here.
    std::optional<std::vector<DavevaHead>> heads;
    std::map<std::string, std::vector<std::uint8_t>> manifestBlobs; // by blob id
    std::map<std::string, std::vector<std::uint8_t>> shardBlobs;
    // Independent of `lockOutcome`: no lock table stands behind the two. If this is false and
    // `lockOutcome` is unset, the would-block question is answered with false while the acquire
    // still goes to the base class.
    std::optional<bool> lockWouldBlock;
    std::optional<Outcome> lockOutcome;
    std::optional<std::vector<PeerSummary>> peers;
    std::optional<std::optional<PeerAddresses>> addresses;
    std::optional<bool> approvePairing;
    std::optional<MeshRosterPush> roster;
    std::optional<std::optional<std::string>> pairingCode;
    // The whole reply to an offer, returned unchanged for every offer whatever its transfer or
    // sender. Chunks and commits have their own lists, so a test that plays a full transfer sets
    // all three.
    std::optional<std::vector<HostMsg>> transferOfferReplies;
    std::optional<std::vector<HostMsg>> transferChunkReplies;
    std::optional<std::vector<HostMsg>> transferCommitReplies;
    bool transferSessionSucceeds = false; // false: the default's refusal
    std::optional<std::optional<WireCredentialNeed>> credentialNeedAnswer;
    std::optional<std::vector<CredentialTombstone>> tombstones;
    std::optional<std::optional<WireRunnerPoolCredential>> poolCredential;
    std::optional<DavevaProjectKeys> projectKeys;     // unset: the default's none
    std::optional<WireProjectCreated> projectCreated; // unset: the default's refusal
    std::optional<std::vector<CastTip>> tips;
    std::map<std::string, std::vector<CastCatchUp>> catchUps; // by "origin|channel"
    std::optional<WireChatStarted> chatStarted;               // unset: the default's refusal
    bool brokersAgentLogin = false;                           // false: the default's refusal
    std::optional<std::vector<WireProviderAuthStatus>> authStatuses;
    std::optional<SyncedSettings> settings;

    // Runs `change` on the answers under the bridge's lock.
    template <class F> void update(F change) {
        // `change` runs with `mutex_` held, so several fields set in one `update` become visible
        // to the host together. It should only touch fields: calling `hold`, `fail`, `push` or
        // `calls` from inside it would lock the same non-recursive mutex again.
        std::lock_guard lock(mutex_);
        change(*this);
    }

    // Every later call of `requirement` raises `error` (after recording the call).
    template <class E> void fail(const std::string& requirement, E error) {
        std::lock_guard lock(mutex_);
        // The failure stays until `clearFailure`, and a second `fail` for the same name replaces
        // the first. The name must equal the string the method passes to `enter`; any other name
        // is stored and never matched. The exception is kept as the static type E, so pass the
        // concrete type the host is expected to catch.
        failures_[requirement] = std::make_exception_ptr(std::move(error));
    }
    void clearFailure(const std::string& requirement) {
        std::lock_guard lock(mutex_);
        failures_.erase(requirement);
    }

    // Calls of `requirement` made from now on wait, after being recorded, until `release`.
    void hold(const std::string& requirement) {
        std::lock_guard lock(mutex_);
        // Each hold installs a new event under the name, and `release` sets the one found there,
        // so pair every `hold` with one `release` before holding the same requirement again. Calls
        // that entered before this line are not affected.
        holds_[requirement] = std::make_shared<OneShotEvent>();
    }
    void release(const std::string& requirement) {
        std::shared_ptr<OneShotEvent> gate;
        {
            std::lock_guard lock(mutex_);
            auto found = holds_.find(requirement);
            // Releasing something that is not held does nothing, so cleanup code may call it
            // without checking first.
            if (found == holds_.end()) return;
            gate = std::move(found->second);
            holds_.erase(found);
        }
        // Set after the lock is dropped, since each resumed call takes `mutex_` again in `enter`
        // to look for its failure. The entry is already erased, so calls arriving from now on find
        // no gate and go straight through.
        gate->set();
    }

    // Hands a broadcast to every stream the host took from `broadcasts()`.
    void push(const HostBroadcast& broadcast) {
        // The lock order is the bridge's mutex, then the feed's; `next` takes only the feed's, so
        // the two cannot wait on each other. Holding `mutex_` across the whole loop also gives all
        // feeds the same order when two threads push at once. With no feed registered yet, the
        // broadcast goes nowhere: it is not kept for later ones.
        std::lock_guard lock(mutex_);
        for (const auto& feed : feeds_) {
            std::lock_guard feedLock(feed->mutex);
            if (feed->finished) continue;
            feed->queued.push_back(broadcast);
            feed->waiters.notifyAll();
        }
    }
    void finishBroadcasts() {
        // Ends only the feeds taken so far; one the host takes afterwards starts open. Entries
        // already queued are still read before the host sees the end of the stream.
        std::lock_guard lock(mutex_);
        for (const auto& feed : feeds_) {
            std::lock_guard feedLock(feed->mutex);
            feed->finished = true;
            feed->waiters.notifyAll();
        }
    }

    // ---- What was called. ----
    std::vector<BridgeCall> allCalls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<BridgeCall> calls(const std::string& requirement) const {
        // Returns copies, so the test can examine them without the lock while the host goes on
        // recording.
        std::lock_guard lock(mutex_);
        std::vector<BridgeCall> named;
        for (const auto& call : calls_)
            if (call.name == requirement) named.push_back(call);
        return named;
    }
    std::size_t count(const std::string& requirement) const { return calls(requirement).size(); }
    // The latest call of `requirement`; raises when there was none.
    BridgeCall last(const std::string& requirement) const {
        std::vector<BridgeCall> named = calls(requirement);
        if (named.empty()) throw std::logic_error("the bridge's " + requirement + " was not called");
        return named.back();
    }
    // The names of every call in order, for tests of ordering and of "nothing else was called".
    std::vector<std::string> callNames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& call : calls_)
            names.push_back(call.name);
        return names;
    }
    // Blocks the calling thread until `requirement` was called `times` times in all, or the time
    // runs out (then false). For tests whose host runs on other threads.
    bool waitForCalls(const std::string& requirement, std::size_t times = 1,
                      std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        // The count covers everything recorded since the start or the last `clearCalls`, not just
        // calls made during the wait. If one call is already there, `times = 2` returns on the
        // next one and `times = 1` returns at once. The wait gives up the lock, which is what lets
        // `enter` add the call.
        std::unique_lock lock(mutex_);
        return called_.wait_for(lock, within, [&] {
            std::size_t seen = 0;
            for (const auto& call : calls_)
                if (call.name == requirement) ++seen;
            return seen >= times;
        });
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        // Forgets the log only. Answers, failures, holds and open feeds stay as they were, and
        // `count` and `waitForCalls` start again from zero.
        calls_.clear();
    }

    // ---- The requirements. ----
    boost::asio::awaitable<HostInfo> hostInfo() override {
        // The answer is read after `enter`, not before, so a test can hold this call, change
        // `info` through `update` and release it to have the new value returned.
        co_await enter("hostInfo");
        co_return read([](RecordingBridge& b) { return b.info; });
    }
    boost::asio::awaitable<WireCapabilities> capabilities() override {
        co_await enter("capabilities");
        co_return read([](RecordingBridge& b) { return b.caps; });
    }
    boost::asio::awaitable<PeerKind> hostKind() override {
        co_await enter("hostKind");
        // The optional is copied out and the lock dropped before anything is awaited. The
        // qualified call to the base class below matters too: an unqualified `hostKind()` would
        // dispatch back to this override and never end.
        std::optional<PeerKind> answer = read([](RecordingBridge& b) { return b.kind; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::hostKind();
    }
    boost::asio::awaitable<WireModelCatalog> modelCatalog() override {
        co_await enter("modelCatalog");
        co_return read([](RecordingBridge& b) { return b.catalog; });
    }
    boost::asio::awaitable<std::optional<ReleaseChannel>> releaseChannel() override {
        co_await enter("releaseChannel");
        auto answer = read([](RecordingBridge& b) { return b.channel; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::releaseChannel();
    }

    boost::asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries() override {
        co_await enter("sessionSummaries");
        co_return read([](RecordingBridge& b) { return b.summaries; });
    }
    // `sinceSeq` is recorded but does not shape the answer: asking for S-1 since 7 and asking for
    // it with no sequence return the same stored snapshot. A test of incremental reads must store
    // the snapshot it expects.
    boost::asio::awaitable<std::optional<SessionSnapshot>>
    snapshot(SessionID session, std::optional<std::uint64_t> sinceSeq) override {
        co_await enter("snapshot", session, sinceSeq);
        co_return read([&session](RecordingBridge& b) -> std::optional<SessionSnapshot> {
            auto found = b.snapshots.find(session);
            if (found == b.snapshots.end()) return std::nullopt;
            return found->second;
        });
    }
    // Requirements of this shape only go through `enter`: the base class's version is not called
    // and no answer field changes. They can still be held or made to fail like the others.
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision,
                                                   std::string by) override {
        co_await enter("respondToApproval", approval, decision, by);
    }
    boost::asio::awaitable<void> sendInput(SessionID session, AgentInput input) override {
        co_await enter("sendInput", session, input);
    }
    boost::asio::awaitable<void> interrupt(SessionID session) override {
        co_await enter("interrupt", session);
    }
    boost::asio::awaitable<void> cancelQueuedMessage(SessionID session, std::string messageID) override {
        co_await enter("cancelQueuedMessage", session, messageID);
    }
    boost::asio::awaitable<void> resolveProcessStall(SessionID session, std::string stallID,
                                                     bool kill) override {
        co_await enter("resolveProcessStall", session, stallID, kill);
    }
    boost::asio::awaitable<DashboardSnapshot> dashboardSnapshot() override {
        co_await enter("dashboardSnapshot");
        co_return read([](RecordingBridge& b) { return b.dashboard; });
    }
    boost::asio::awaitable<void> startChat(StartChatRequest request) override {
        co_await enter("startChat", request);
    }
    boost::asio::awaitable<void> captureTodo(CaptureTodoRequest request) override {
        co_await enter("captureTodo", request);
    }
    boost::asio::awaitable<void> dispatchTodo(TodoID todo, ProjectID project) override {
        co_await enter("dispatchTodo", todo, project);
    }
    boost::asio::awaitable<void> remoteSetTodoStatus(TodoID todo, TodoStatus status) override {
        co_await enter("remoteSetTodoStatus", todo, status);
    }
    boost::asio::awaitable<void> remoteDeleteTodo(TodoID todo) override {
        co_await enter("remoteDeleteTodo", todo);
    }
    boost::asio::awaitable<void> renameSession(SessionID session, std::string title) override {
        co_await enter("renameSession", session, title);
    }
    boost::asio::awaitable<void> setFavorite(SessionID session, bool favorite) override {
        co_await enter("setFavorite", session, favorite);
    }
    boost::asio::awaitable<void> setArchived(SessionID session, bool archived) override {
        co_await enter("setArchived", session, archived);
    }
    // The recorded delete removes nothing from `snapshots`, `diffs` or `transcripts`, so the
    // session goes on being answered. A test that needs it gone erases those entries through
    // `update`.
    boost::asio::awaitable<void> deleteSessionRemote(SessionID session) override {
        co_await enter("deleteSessionRemote", session);
    }
    boost::asio::awaitable<void> integrate(SessionID session, IntegrationMode mode) override {
        co_await enter("integrate", session, mode);
    }
    boost::asio::awaitable<void> discard(SessionID session) override { co_await enter("discard", session); }
    // The model is recorded as the optional it arrived in, so a cleared model can be told from a
    // named one: read it with `arg<std::optional<std::string>>(1)`.
    boost::asio::awaitable<void> setSessionModel(SessionID session,
                                                 std::optional<std::string> model) override {
        co_await enter("setSessionModel", session, model);
    }
    boost::asio::awaitable<void> setSessionEffort(SessionID session,
                                                  std::optional<std::string> effort) override {
        co_await enter("setSessionEffort", session, effort);
    }
    boost::asio::awaitable<void> setSessionAuto(SessionID session, bool on) override {
        co_await enter("setSessionAuto", session, on);
    }
    boost::asio::awaitable<void> setSessionAutoShip(SessionID session, bool on) override {
        co_await enter("setSessionAutoShip", session, on);
    }
    boost::asio::awaitable<void> setSessionShipBranch(SessionID session,
                                                      std::optional<std::string> branch) override {
        co_await enter("setSessionShipBranch", session, branch);
    }
    boost::asio::awaitable<std::optional<WireSessionDiff>> sessionDiff(SessionID session) override {
        co_await enter("sessionDiff", session);
        co_return read([&session](RecordingBridge& b) -> std::optional<WireSessionDiff> {
            auto found = b.diffs.find(session);
            if (found == b.diffs.end()) return std::nullopt;
            return found->second;
        });
    }
    // `afterSeq` is only recorded. The stored answer comes back whole even if it holds events at
    // or before that number, and an unknown session gives nothing.
    boost::asio::awaitable<std::optional<TranscriptEventsAnswer>>
    transcriptEvents(SessionID session, std::uint64_t afterSeq) override {
        co_await enter("transcriptEvents", session, afterSeq);
        co_return read([&session](RecordingBridge& b) -> std::optional<TranscriptEventsAnswer> {
            auto found = b.transcripts.find(session);
            if (found == b.transcripts.end()) return std::nullopt;
            return found->second;
        });
    }

    // The project is recorded but does not filter `heads`: a set list is returned for any project,
    // or for none.
    boost::asio::awaitable<std::vector<DavevaHead>>
    davevaHeads(std::optional<std::string> projectUUID) override {
        co_await enter("davevaHeads", projectUUID);
        auto answer = read([](RecordingBridge& b) { return b.heads; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::davevaHeads(std::move(projectUUID));
    }
    // The unnamed third parameter is not recorded, so this call has two arguments and `arg(2)`
    // throws. The blob is chosen by `id` alone, and an unknown id gives nothing without asking the
    // base class.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaManifestBlob(std::string id, std::string projectUUID, std::string) override {
        co_await enter("davevaManifestBlob", id, projectUUID);
        co_return read([&id](RecordingBridge& b) { return lookup(b.manifestBlobs, id); });
    }
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaShardBlob(std::string id, std::string projectUUID, std::string) override {
        co_await enter("davevaShardBlob", id, projectUUID);
        co_return read([&id](RecordingBridge& b) { return lookup(b.shardBlobs, id); });
    }
    boost::asio::awaitable<bool> davevaLockWouldBlock(DavevaLockRequest request, std::string from) override {
        co_await enter("davevaLockWouldBlock", request, from);
        auto answer = read([](RecordingBridge& b) { return b.lockWouldBlock; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::davevaLockWouldBlock(std::move(request), std::move(from));
    }
    // No lock is really taken, so repeated acquires get the same outcome whoever asks, and a
    // recorded release does not change it. To act out a lock that is granted late, hold this
    // requirement and release it when the grant is due.
    boost::asio::awaitable<Outcome> davevaLockAcquire(DavevaLockRequest request, std::string from) override {
        co_await enter("davevaLockAcquire", request, from);
        auto answer = read([](RecordingBridge& b) { return b.lockOutcome; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::davevaLockAcquire(std::move(request), std::move(from));
    }
    boost::asio::awaitable<void> davevaLockRelease(DavevaLockRequest request, std::string from) override {
        co_await enter("davevaLockRelease", request, from);
    }

    // Every call creates a separate state, so two streams each receive their own copy of a
    // broadcast. Registration happens under `mutex_`, so a concurrent `push` either reaches the
    // new feed or comes wholly before it. States stay in `feeds_` even after the host destroys its
    // feed.
    boost::asio::awaitable<std::unique_ptr<HostBroadcastFeed>> broadcasts() override {
        co_await enter("broadcasts");
        auto state = std::make_shared<RecordingBroadcastFeed::State>();
        {
            std::lock_guard lock(mutex_);
            feeds_.push_back(state);
        }
        co_return std::make_unique<RecordingBroadcastFeed>(std::move(state));
    }
    boost::asio::awaitable<std::vector<PeerSummary>> peerSummaries() override {
        co_await enter("peerSummaries");
        auto answer = read([](RecordingBridge& b) { return b.peers; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::peerSummaries();
    }
    boost::asio::awaitable<std::optional<PeerAddresses>> localAddresses() override {
        co_await enter("localAddresses");
        auto answer = read([](RecordingBridge& b) { return b.addresses; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::localAddresses();
    }
    boost::asio::awaitable<bool> approveMacPairing(std::string deviceID, std::string label,
                                                   std::string fingerprint) override {
        co_await enter("approveMacPairing", deviceID, label, fingerprint);
        auto answer = read([](RecordingBridge& b) { return b.approvePairing; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::approveMacPairing(std::move(deviceID), std::move(label),
                                                             std::move(fingerprint));
    }
    boost::asio::awaitable<void> meshPeersChanged() override { co_await enter("meshPeersChanged"); }
    boost::asio::awaitable<MeshRosterPush> meshRoster() override {
        co_await enter("meshRoster");
        auto answer = read([](RecordingBridge& b) { return b.roster; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::meshRoster();
    }
    boost::asio::awaitable<void> mergeMeshRoster(MeshRosterPush push, std::string from) override {
        co_await enter("mergeMeshRoster", push, from);
    }
    boost::asio::awaitable<std::optional<std::string>> mintPairingCode() override {
        co_await enter("mintPairingCode");
        auto answer = read([](RecordingBridge& b) { return b.pairingCode; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::mintPairingCode();
    }
    boost::asio::awaitable<void> cancelPairingCode() override { co_await enter("cancelPairingCode"); }
    boost::asio::awaitable<void> respondToMacPairing(std::string deviceID, bool approve) override {
        co_await enter("respondToMacPairing", deviceID, approve);
    }

    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferOffer(TransferOffer offer,
                                                                      std::string from) override {
        co_await enter("receiveTransferOffer", offer, from);
        auto answer = read([](RecordingBridge& b) { return b.transferOfferReplies; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::receiveTransferOffer(std::move(offer), std::move(from));
    }
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferChunk(TransferChunk chunk,
                                                                      std::string from) override {
        co_await enter("receiveTransferChunk", chunk, from);
        auto answer = read([](RecordingBridge& b) { return b.transferChunkReplies; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::receiveTransferChunk(std::move(chunk), std::move(from));
    }
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferCommit(std::string transferID,
                                                                       std::string from) override {
        co_await enter("receiveTransferCommit", transferID, from);
        auto answer = read([](RecordingBridge& b) { return b.transferCommitReplies; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::receiveTransferCommit(std::move(transferID), std::move(from));
    }
    boost::asio::awaitable<void> receiveTransferCancel(std::string transferID, std::string from) override {
        co_await enter("receiveTransferCancel", transferID, from);
    }
    // The call is recorded whichever way it ends, so a refused transfer still counts in
    // `count("transferSession")`.
    boost::asio::awaitable<void> transferSession(SessionID session,
                                                 std::string destinationDeviceID) override {
        co_await enter("transferSession", session, destinationDeviceID);
        if (read([](RecordingBridge& b) { return b.transferSessionSucceeds; })) co_return;
        co_await SyncHostBridge::transferSession(std::move(session), std::move(destinationDeviceID));
    }

    boost::asio::awaitable<void> receiveIntelligenceResult(WireIntelligenceResult result,
                                                           std::string from) override {
        co_await enter("receiveIntelligenceResult", result, from);
    }
    // The `send` operation is kept as the fourth argument. A test can take it with
    // `arg<SyncHostBridge::SendIntelligenceRequest>(3)` and send to the worker itself. The record
    // also keeps alive whatever the operation captures, until `clearCalls` or the end of the
    // bridge.
    boost::asio::awaitable<void> intelligenceWorkerConnected(std::string deviceID, std::string connectionID,
                                                             IntelligenceWorkerProfile profile,
                                                             SendIntelligenceRequest send) override {
        co_await enter("intelligenceWorkerConnected", deviceID, connectionID, profile, send);
    }
    boost::asio::awaitable<void> intelligenceWorkerDisconnected(std::string deviceID,
                                                                std::string connectionID) override {
        co_await enter("intelligenceWorkerDisconnected", deviceID, connectionID);
    }

    boost::asio::awaitable<void> receiveCredentialManifest(CredentialManifest manifest,
                                                           std::string from) override {
        co_await enter("receiveCredentialManifest", manifest, from);
    }
    boost::asio::awaitable<void> receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                            std::string from) override {
        co_await enter("receiveCredentialProvision", envelope, from);
    }
    boost::asio::awaitable<std::optional<WireCredentialNeed>> credentialNeed() override {
        co_await enter("credentialNeed");
        auto answer = read([](RecordingBridge& b) { return b.credentialNeedAnswer; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::credentialNeed();
    }
    boost::asio::awaitable<void> receiveCredentialRevocation(std::vector<CredentialTombstone> revoked,
                                                             std::string from) override {
        co_await enter("receiveCredentialRevocation", revoked, from);
    }
    boost::asio::awaitable<std::vector<CredentialTombstone>> credentialTombstones() override {
        co_await enter("credentialTombstones");
        auto answer = read([](RecordingBridge& b) { return b.tombstones; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::credentialTombstones();
    }
    boost::asio::awaitable<std::optional<WireRunnerPoolCredential>> runnerPoolCredential() override {
        co_await enter("runnerPoolCredential");
        auto answer = read([](RecordingBridge& b) { return b.poolCredential; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::runnerPoolCredential();
    }

    // A set answer is the same for every `recipient`. To check whom the keys were requested for,
    // read the recorded bytes.
    boost::asio::awaitable<DavevaProjectKeys>
    davevaProjectKeys(std::vector<std::uint8_t> recipient) override {
        co_await enter("davevaProjectKeys", recipient);
        auto answer = read([](RecordingBridge& b) { return b.projectKeys; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::davevaProjectKeys(std::move(recipient));
    }

    boost::asio::awaitable<WireProjectCreated> createProject(WireCreateProjectRequest request) override {
        co_await enter("createProject", request);
        auto answer = read([](RecordingBridge& b) { return b.projectCreated; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::createProject(std::move(request));
    }
    boost::asio::awaitable<std::vector<CastTip>> castTips() override {
        co_await enter("castTips");
        auto answer = read([](RecordingBridge& b) { return b.tips; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::castTips();
    }
    boost::asio::awaitable<std::vector<CastCatchUp>> castCatchUp(std::string origin, std::string channelName,
                                                                 std::uint64_t afterSeq) override {
        co_await enter("castCatchUp", origin, channelName, afterSeq);
        // The key must match how the test filled `catchUps`: origin "A" and channel "main" look up
        // "A|main". A missing key gives an empty list, not the base class's answer, and `afterSeq`
        // is recorded without trimming the list.
        const std::string key = origin + "|" + channelName;
        co_return read([&key](RecordingBridge& b) {
            return lookup(b.catchUps, key).value_or(std::vector<CastCatchUp>{});
        });
    }
    boost::asio::awaitable<void> receiveComposerTyping(WireComposerTyping typing, std::string from) override {
        co_await enter("receiveComposerTyping", typing, from);
    }
    // Logged under its own name, so it does not add to `count("startChat")`. The set answer is
    // returned as it is for any `requestID`; a test that compares ids has to put the expected one
    // in `chatStarted`.
    boost::asio::awaitable<WireChatStarted> startChatAcknowledged(StartChatRequest request,
                                                                  std::string requestID) override {
        co_await enter("startChatAcknowledged", request, requestID);
        auto answer = read([](RecordingBridge& b) { return b.chatStarted; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::startChatAcknowledged(std::move(request), std::move(requestID));
    }
    // `send` is copied into the record before it may be moved on to the base class, so a test can
    // play the login's later messages through `arg<SyncHostBridge::SendHostMsg>(2)`. With
    // `brokersAgentLogin` set, nothing is sent unless the test does so.
    boost::asio::awaitable<void> beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                                 SendHostMsg send) override {
        co_await enter("beginAgentLogin", begin, from, send);
        if (read([](RecordingBridge& b) { return b.brokersAgentLogin; })) co_return;
        co_await SyncHostBridge::beginAgentLogin(std::move(begin), std::move(from), std::move(send));
    }
    boost::asio::awaitable<void> deliverAgentLoginCallback(WireAgentLoginCallback callback) override {
        co_await enter("deliverAgentLoginCallback", callback);
    }
    boost::asio::awaitable<void> cancelAgentLogin(std::string requestID) override {
        co_await enter("cancelAgentLogin", requestID);
    }
    boost::asio::awaitable<std::vector<WireProviderAuthStatus>> providerAuthStatuses() override {
        co_await enter("providerAuthStatuses");
        auto answer = read([](RecordingBridge& b) { return b.authStatuses; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::providerAuthStatuses();
    }
    boost::asio::awaitable<SyncedSettings> syncedSettings() override {
        co_await enter("syncedSettings");
        auto answer = read([](RecordingBridge& b) { return b.settings; });
        if (answer) co_return *answer;
        co_return co_await SyncHostBridge::syncedSettings();
    }
    // The new settings are recorded but not written to `settings`, so `syncedSettings` keeps its
    // earlier answer until the test changes it through `update`.
    boost::asio::awaitable<void> updateSyncedSettings(SyncedSettings newSettings) override {
        co_await enter("updateSyncedSettings", newSettings);
    }

    // --- other owners: fields and helpers of your own below, one marked section each ---

private:
    // Guards the members below and the answer fields above, and is mutable so that the const
    // queries can lock it. It must not be held across a co_await, which is why `enter` and `read`
    // close their guards before anything is awaited.
    mutable std::mutex mutex_;
    // Signalled only by `enter`, since recording a call is the one change that can make the
    // predicate of `waitForCalls` come true.
    mutable std::condition_variable called_;
    std::vector<BridgeCall> calls_;
    std::map<std::string, std::exception_ptr> failures_;
    // Shared pointers, because a waiting call still needs its event after `release` has taken the
    // entry out of the map.
    std::map<std::string, std::shared_ptr<OneShotEvent>> holds_;
    std::vector<std::shared_ptr<RecordingBroadcastFeed::State>> feeds_;
};

} // namespace morvane::testing
