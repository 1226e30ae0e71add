/*
 * Drives the sync coordinator against a mirror store in a temporary directory and scripted peers,
 * then checks who was asked, from which sequence number, and what landed on disk. Each sync takes
 * session refs and candidate holders; for a fetch, the coordinator calls a function that logs the
 * request and opens a stream replaying that holder's script. A sync can return while its fetches
 * still run, so tests settle before they read results. Answers can also be held back per session,
 * to look at the state while tasks are in flight. Test and pool threads share the fake peers,
 * whose containers are guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "SessionFileTestSupport.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;
using namespace std::chrono_literals;

using FetchUpdate = PeerClient::TranscriptFetchUpdate;
using Ref = TranscriptSyncCoordinator::SessionRef;

// Applies to each wait by itself, so a test with several waits can take longer than this in total
// before it fails.
constexpr auto waitBound = 30s;

const Date syncDay = Date::fromUnixSeconds(1714564800);
const SessionID syncedChat("S-1");

// Blocks the calling thread until the coroutine has finished on the pool, so call it from the test
// thread; on a pool thread it would occupy one of the threads the work needs. An exception from
// the coroutine is rethrown by get. A timeout throws but does not cancel the coroutine, which goes
// on running.
template <class T> T awaitOn(asio::thread_pool& pool, asio::awaitable<T> work) {
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    if (future.wait_for(waitBound) != std::future_status::ready)
        throw std::runtime_error("bounded wait exceeded");
    return future.get();
}

// Runs the condition on the calling thread, at least once and then about every 2 ms. The condition
// reads state that pool threads change, so it has to go through a lock, an atomic or the
// coordinator.
bool eventuallyHolds(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + waitBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The creation date is fixed, so two headers made with the same arguments are equal. That lets a
// test compare the header read back from disk with a freshly made one.
SessionHeader syncedHeader(std::optional<std::uint64_t> epoch = std::nullopt, SessionID id = syncedChat) {
    SessionHeader h;
    h.sessionID = std::move(id);
    h.worktree = "/work/trees/S-1";
    h.createdAt = syncDay;
    h.revertEpoch = epoch;
    return h;
}

// The sequence number is appended to the text, so number 4 with the text good reads good4. The
// session inside the event is S-1 even where a test writes it into another chat's mirror.
AgentEvent syncedEvent(std::uint64_t seq, const std::string& text) {
    return AgentEvent{
        syncedChat,   seq,
        syncDay,      BackendID::claudeCode,
        std::nullopt, AgentEvent::Kind(kind::UserText{TextChunk{"m", text + std::to_string(seq)}})};
}

std::vector<AgentEvent> syncedEvents(std::initializer_list<std::uint64_t> seqs,
                                     const std::string& text = "e") {
    std::vector<AgentEvent> out;
    for (auto s : seqs)
        out.push_back(syncedEvent(s, text));
    return out;
}

// "<seq>:<text>" per event, so a test sees which peer's copy landed.
std::vector<std::string> linesIn(const fs::path& file) {
    std::vector<std::string> out;
    // Expects UserText events only, as syncedEvent makes them, because the payload pointer is used
    // without a check.
    for (const AgentEvent& e : TranscriptReader(file).read().events)
        out.push_back(std::to_string(e.seq) + ":" + e.kind.payloadIf<kind::UserText>()->text);
    return out;
}

// The chunk names session S-1 even when the stream serves another chat. The tests with several
// chats still expect the events in the mirror of the chat that was asked for.
FetchUpdate chunk(std::vector<AgentEvent> batch) {
    return FetchUpdate::chunk(TranscriptChunk{"R", syncedChat, 0, std::move(batch)});
}

// Takes the header as raw text so that a test can serve a cut-off one. The epoch is a separate
// argument, which lets the completion and its header disagree. No header stays distinct from an
// empty one.
FetchUpdate completeWithBytes(std::optional<std::string> headerJSON, std::optional<std::uint64_t> epoch) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (headerJSON) bytes.emplace(headerJSON->begin(), headerJSON->end());
    return FetchUpdate::complete(TranscriptFetchComplete{"R", syncedChat, 0, std::move(bytes), epoch});
}

// Leaving the header out suits a tail, which is added to a mirror that has one already; a full
// copy served this way is rejected.
FetchUpdate completeServing(std::optional<SessionHeader> served, std::optional<std::uint64_t> epoch) {
    std::optional<std::string> text;
    if (served) text = served->encodedForWire();
    return completeWithBytes(std::move(text), epoch);
}

FetchUpdate unavailable(TranscriptUnavailable::Reason reason) {
    return FetchUpdate::unavailable(TranscriptUnavailable{"R", syncedChat, std::move(reason)});
}

// The peers as the test scripts them: what each answers, which sessions' answers wait until
// the test lets them go (a peer that does not answer yet), and every fetch asked of them.
struct FakePeers {
    struct Call {
        std::string session;
        std::uint64_t afterSeq;
        std::string holder;
        bool operator==(const Call&) const = default;
    };

    std::mutex mutex;
    std::map<std::string, std::vector<FetchUpdate>> scripts; // by holder; an unscripted peer is not connected
    std::set<std::string> heldSessions;
    std::vector<Call> calls;
    // Streams built and not yet destroyed. It is atomic, so tests and the harness can poll it
    // without taking the mutex.
    std::atomic<int> openStreams{0};

    // Replaces the holder's earlier script. A stream copies the script when it is opened, so a
    // change affects later fetches only, and each new fetch from that holder replays it from the
    // start.
    void script(const std::string& holder, std::vector<FetchUpdate> updates) {
        std::lock_guard lock(mutex);
        scripts[holder] = std::move(updates);
    }
    // Holds by session and not by holder: the stream opens and the call is logged, but its updates
    // wait until the session is released.
    void hold(const std::string& session) {
        std::lock_guard lock(mutex);
        heldSessions.insert(session);
    }
    void release(const std::string& session) {
        std::lock_guard lock(mutex);
        heldSessions.erase(session);
    }
    void releaseAll() {
        std::lock_guard lock(mutex);
        heldSessions.clear();
    }
    bool isHeld(const std::string& session) {
        std::lock_guard lock(mutex);
        return heldSessions.contains(session);
    }
    // Returns a copy taken under the lock, so the test can compare it while pool threads go on
    // adding calls.
    std::vector<Call> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<std::string> holdersAsked() {
        std::vector<std::string> out;
        // Takes no lock of its own, because callsSoFar locks the same mutex, which must not be
        // locked twice by one thread.
        for (const Call& c : callsSoFar())
            out.push_back(c.holder);
        return out;
    }
};

class ScriptedStream final : public PeerClient::TranscriptFetchStream {
public:
    ScriptedStream(std::shared_ptr<FakePeers> peers, std::string session, std::deque<FetchUpdate> updates)
        : peers_(std::move(peers)), session_(std::move(session)), updates_(std::move(updates)) {
        ++peers_->openStreams;
    }
    ~ScriptedStream() override { --peers_->openStreams; }

    asio::awaitable<std::optional<FetchUpdate>> next() override {
        // Waits on a timer instead of blocking. Three held streams would otherwise occupy all
        // three pool threads, and neither a further sync nor isFetching could run.
        while (peers_->isHeld(session_)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // With the script used up the stream simply ends. A script without a completion therefore
        // plays a peer that stops midway.
        if (updates_.empty()) co_return std::nullopt;
        FetchUpdate update = std::move(updates_.front());
        updates_.pop_front();
        co_return update;
    }

private:
    std::shared_ptr<FakePeers> peers_;
    std::string session_;
    std::deque<FetchUpdate> updates_;
};

// The arguments are taken by value, so the coroutine keeps its own copies and does not depend on
// the caller's variables once it is suspended.
asio::awaitable<TranscriptSyncCoordinator::TranscriptFetchStreamPtr>
openStream(std::shared_ptr<FakePeers> peers, SessionID id, std::uint64_t afterSeq, std::string holder) {
    std::deque<FetchUpdate> updates;
    {
        // Logging the call and copying the script happen under one lock, which is released at the
        // end of the block, before the stream is built.
        std::lock_guard lock(peers->mutex);
        peers->calls.push_back({id.rawValue(), afterSeq, holder});
        // A holder without a script still gets a stream, whose single update is a disconnect. The
        // attempt thus shows up among the calls and then fails.
        const auto it = peers->scripts.find(holder);
        if (it == peers->scripts.end())
            updates.push_back(FetchUpdate::disconnected());
        else
            updates.assign(it->second.begin(), it->second.end());
    }
    co_return std::make_unique<ScriptedStream>(peers, id.rawValue(), std::move(updates));
}

struct Harness {
    // Members are destroyed in reverse order: the coordinator goes before the pool it runs on, and
    // the temporary directory goes last, after the store that writes into it.
    TempDir tmp{"morvane-msync"};
    fs::path root = tmp.path / "mirrors";
    std::shared_ptr<TranscriptMirrorStore> store = std::make_shared<TranscriptMirrorStore>(root);
    std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
    asio::thread_pool pool{3};
    std::shared_ptr<TranscriptSyncCoordinator> coordinator;

    explicit Harness(int maxConcurrent = 3) {
        // Captures a copy of the shared pointer and not the harness, so a fetch that is still open
        // keeps the fake peers alive by itself.
        auto fetch = [peers = peers](SessionID id, std::uint64_t afterSeq, std::string holder) {
            return openStream(peers, std::move(id), afterSeq, std::move(holder));
        };
        coordinator = TranscriptSyncCoordinator::create(pool.get_executor(), store, maxConcurrent, fetch);
    }
    ~Harness() {
        // The order matters. A held stream polls until it is released, and join waits for all work
        // on the pool, so joining first could block for good. Releasing lets the streams run out,
        // and the bounded wait gives them time to close.
        peers->releaseAll();
        eventuallyHolds([&] { return peers->openStreams == 0; });
        pool.join();
    }

    // Returns when the pass itself has ended, not when its fetches have; use settle before
    // checking what they wrote.
    void sync(std::vector<Ref> refs, std::vector<std::string> candidates) {
        awaitOn(pool, coordinator->sync(std::move(refs), std::move(candidates)));
    }
    bool fetching(const std::string& session) {
        return awaitOn(pool, coordinator->isFetching(SessionID(session)));
    }
    // Every task of these sessions has ended.
    void settle(std::initializer_list<std::string> sessions = {"S-1"}) {
        // A fatal failure leaves only this function, and the calling test goes on with its later
        // checks.
        for (const std::string& s : sessions)
            ASSERT_TRUE(eventuallyHolds([&] { return !fetching(s); })) << s << " stays in flight";
    }
    // Dereferences the optional unchecked, so the store must be able to give a location for S-1 at
    // that moment.
    fs::path file() const { return *store->url(syncedChat); }
};

Ref ref(std::uint64_t lastSeq, std::optional<std::uint64_t> epoch = std::nullopt, std::string owner = "dev-A",
        std::string session = "S-1") {
    // The false is the archived flag; tests that need an archived chat set it on the returned ref.
    return Ref{SessionID(std::move(session)), lastSeq, epoch, false, std::move(owner)};
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptSyncCoordinatorFetch, FetchesTheMissingTailAndThenRests) {
    Harness h;
    // The mirror holds events 1 to 3 while the ref announces 5, so the chat is two events behind.
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(), syncedEvents({1, 2, 3}));
    h.peers->script("dev-A", {chunk(syncedEvents({4})), chunk(syncedEvents({5})),
                              completeServing(std::nullopt, std::nullopt)});

    h.sync({ref(5)}, {});
    EXPECT_FALSE(h.fetching("S-1")) << "no candidate connected: nothing to ask";
    EXPECT_TRUE(h.peers->callsSoFar().empty());

    h.sync({ref(5)}, {"dev-A"});
    h.settle();
    // The request starts after 3, the last number held. Starting from 0 would copy the whole chat
    // again.
    EXPECT_EQ(h.peers->callsSoFar(), (std::vector<FakePeers::Call>{{"S-1", 3, "dev-A"}}));
    EXPECT_EQ(h.store->heldSeq(syncedChat), 5u);
    EXPECT_EQ(linesIn(h.file()), (std::vector<std::string>{"1:e1", "2:e2", "3:e3", "4:e4", "5:e5"}));

    // Held and announced number are now both 5 and neither side has an epoch, so the pass has
    // nothing to do for this chat.
    h.sync({ref(5)}, {"dev-A"});
    h.settle();
    EXPECT_EQ(h.peers->callsSoFar().size(), 1u) << "a chat in step asks nobody";
}

TEST(TranscriptSyncCoordinatorFetch, OwnerIsAskedFirstThenTheOthersInOrder) {
    // The owner is dev-A. In the first case it moves to the front and its second mention is
    // dropped, so C, A, B, A is asked as A, C, B. The others keep their order and their repeats,
    // and an owner missing from the candidates is not added.
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::vector<std::string> asked;
    } cases[] = {
        {"owner listed late and twice", {"dev-C", "dev-A", "dev-B", "dev-A"}, {"dev-A", "dev-C", "dev-B"}},
        {"owner not connected", {"dev-C", "dev-B"}, {"dev-C", "dev-B"}},
        {"other duplicates stay", {"dev-C", "dev-C"}, {"dev-C", "dev-C"}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.store->writeFull(syncedChat, "dev-A", syncedHeader(), syncedEvents({1}));
        h.sync({ref(2)}, c.candidates); // no peer is scripted, so every attempt fails
        h.settle();
        EXPECT_EQ(h.peers->holdersAsked(), c.asked) << c.name;
        // Two or three failed attempts in a row must leave the mirror with its one event.
        EXPECT_EQ(h.store->heldSeq(syncedChat), 1u) << c.name;
    }
}

// Each failing answer from the owner: a first pass with only the owner connected writes nothing,
// and a second pass goes on from the owner to the next peer, whose copy is the one that lands.
TEST(TranscriptSyncCoordinatorFetch, AFailedAnswerWritesNothingAndTheNextPeerIsAsked) {
    // The full encoding of a header with epoch 2; one case below serves only its first 20
    // characters as the unreadable header.
    const std::string headerBytes = syncedHeader(2).encodedForWire();
    struct Case {
        const char* name;
        bool incremental; // else the mirror is missing and the fetch is a full copy
        // Stays in place for both passes, so the owner fails the same way twice. Its events carry
        // the text bad, which would show in the file if one of them landed.
        std::vector<FetchUpdate> ownerAnswer;
    } cases[] = {
        {"not connected", true, {FetchUpdate::disconnected()}},
        {"link drops after a chunk", true, {chunk(syncedEvents({4, 5}, "bad")), FetchUpdate::disconnected()}},
        {"stream ends without a completion", true, {chunk(syncedEvents({4, 5}, "bad"))}},
        {"unavailable", true, {unavailable(TranscriptUnavailable::Reason::notHeld())}},
        {"unknown unavailability", false, {unavailable(TranscriptUnavailable::Reason("busy"))}},
        {"completion of another epoch",
         true,
         {chunk(syncedEvents({4, 5}, "bad")), completeServing(syncedHeader(2), 1)}},
        {"full copy of another epoch",
         false,
         {chunk(syncedEvents({1, 2}, "bad")), completeServing(syncedHeader(2), 1)}},
        {"full copy without a header",
         false,
         {chunk(syncedEvents({1, 2}, "bad")), completeServing(std::nullopt, 2)}},
        {"full copy with an unreadable header",
         false,
         {chunk(syncedEvents({1, 2}, "bad")), completeWithBytes(headerBytes.substr(0, 20), 2)}},
        {"full copy whose header has another epoch",
         false,
         {chunk(syncedEvents({1, 2}, "bad")), completeServing(syncedHeader(1), std::nullopt)}},
    };
    for (const Case& c : cases) {
        Harness h;
        // The mirror's epoch equals the one in the ref, so the pass asks for the tail after 3. A
        // different epoch would drop the mirror and turn the case into a full copy.
        if (c.incremental) h.store->writeFull(syncedChat, "dev-A", syncedHeader(2), syncedEvents({1, 2, 3}));
        // The complete contents are kept for comparison, so even a partly written batch would be
        // noticed.
        const std::string before = c.incremental ? readFile(h.file()) : "";
        h.peers->script("dev-A", c.ownerAnswer);
        // The good full copy ends at 2 although the ref announces 5. It is still accepted, so a
        // complete answer need not reach the announced number.
        const std::vector<AgentEvent> good =
            c.incremental ? syncedEvents({4, 5}, "good") : syncedEvents({1, 2}, "good");
        h.peers->script("dev-B", {chunk(good), completeServing(syncedHeader(2), 2)});

        h.sync({ref(5, 2)}, {"dev-A"});
        h.settle();
        if (c.incremental) {
            EXPECT_EQ(readFile(h.file()), before) << c.name;
            EXPECT_EQ(h.store->heldSeq(syncedChat), 3u) << c.name;
        } else {
            EXPECT_FALSE(h.store->has(syncedChat)) << c.name;
        }

        h.sync({ref(5, 2)}, {"dev-B", "dev-A"});
        h.settle();
        // The list covers both passes: dev-A alone in the first, then dev-A and dev-B in the
        // second. The owner goes first although dev-B was listed ahead of it.
        EXPECT_EQ(h.peers->holdersAsked(), (std::vector<std::string>{"dev-A", "dev-A", "dev-B"})) << c.name;
        if (c.incremental) {
            EXPECT_EQ(linesIn(h.file()),
                      (std::vector<std::string>{"1:e1", "2:e2", "3:e3", "4:good4", "5:good5"}))
                << c.name;
        } else {
            ASSERT_TRUE(h.store->has(syncedChat)) << c.name;
            EXPECT_EQ(linesIn(h.file()), (std::vector<std::string>{"1:good1", "2:good2"})) << c.name;
            EXPECT_EQ(h.store->sourceDeviceID(syncedChat), "dev-B")
                << c.name << ": filed under the peer that served it";
            EXPECT_EQ(TranscriptReader(h.file()).read().header, syncedHeader(2)) << c.name;
        }
    }
}

TEST(TranscriptSyncCoordinatorFetch, ATailAfterAGapStillCountsAsServed) {
    Harness h;
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(), syncedEvents({1, 2, 3}));
    // The mirror ends at 3 and the owner sends 6 and 7, leaving out 4 and 5. dev-B could fill the
    // gap but is not asked, because the owner's completed answer already ends the fetch.
    h.peers->script("dev-A", {chunk(syncedEvents({6, 7})), completeServing(std::nullopt, std::nullopt)});
    h.peers->script("dev-B",
                    {chunk(syncedEvents({4, 5, 6, 7})), completeServing(std::nullopt, std::nullopt)});
    h.sync({ref(7)}, {"dev-A", "dev-B"});
    h.settle();
    EXPECT_EQ(h.peers->holdersAsked(), std::vector<std::string>{"dev-A"});
    EXPECT_EQ(h.store->heldSeq(syncedChat), 7u) << "the mirror store keeps numbers the owner skipped";
}

TEST(TranscriptSyncCoordinatorFetch, AMirrorThatCannotBeWrittenFailsTheAttempt) {
    Harness h;
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(), syncedEvents({1}));
    const std::string before = readFile(h.file());
    // Eight events of about 2000 characters each, while the limit below leaves room for 100 more
    // bytes, so not even the first one fits.
    const std::vector<AgentEvent> big = syncedEvents({2, 3, 4, 5, 6, 7, 8, 9}, std::string(2000, 'x'));
    h.peers->script("dev-A", {chunk(big), completeServing(std::nullopt, std::nullopt)});
    h.peers->script("dev-B", {chunk(big), completeServing(std::nullopt, std::nullopt)});
    {
        // Both the pass and settle sit inside the block because the limit must still hold when the
        // tasks write. It ends before the file is read back.
        FileSizeLimit limit(before.size() + 100);
        h.sync({ref(9)}, {"dev-A", "dev-B"});
        h.settle();
    }
    EXPECT_EQ(h.peers->holdersAsked(), (std::vector<std::string>{"dev-A", "dev-B"}))
        << "a failed write is no success";
    EXPECT_EQ(linesIn(h.file()), std::vector<std::string>{"1:e1"}) << "no partial batch is kept";
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptSyncCoordinatorHeal, OwnerBehindTheMirrorDropsItAtOnceAndFetchesAgainInFull) {
    Harness h;
    // The mirror reaches 5 while the ref announces 3, so the copy holds events its owner no longer
    // counts. Adding a tail cannot mend that; the copy has to be replaced.
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(), syncedEvents({1, 2, 3, 4, 5}));
    h.peers->script("dev-A", {chunk(syncedEvents({1, 2, 3}, "new")), completeServing(syncedHeader(1), 1)});
    h.peers->hold("S-1");

    h.sync({ref(3)}, {"dev-A"});
    // An open stream shows that the fetch has started, and the hold keeps its answer back, so the
    // checks that follow see the state between the drop and the new copy.
    ASSERT_TRUE(eventuallyHolds([&] { return h.peers->openStreams == 1; }));
    EXPECT_FALSE(h.store->has(syncedChat)) << "the stale copy is gone before any peer answers";
    EXPECT_FALSE(fs::exists(h.root / "dev-A" / "S-1"));

    h.peers->release("S-1");
    h.settle();
    // With the mirror gone the request starts from 0 and brings the whole chat.
    EXPECT_EQ(h.peers->callsSoFar(), (std::vector<FakePeers::Call>{{"S-1", 0, "dev-A"}}));
    EXPECT_EQ(linesIn(h.file()), (std::vector<std::string>{"1:new1", "2:new2", "3:new3"}));
    // The ref carried no epoch; the 1 comes from the header that was served with the new copy.
    EXPECT_EQ(h.store->heldEpoch(syncedChat), 1u);
}

TEST(TranscriptSyncCoordinatorHeal, NewEpochHealsAgainOnlyWhileTheOwnerCanBeAsked) {
    Harness h;
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(1), syncedEvents({1, 2, 3}));
    // Another peer serves a copy whose header carries no epoch; the owner serves its own.
    h.peers->script("dev-B",
                    {chunk(syncedEvents({1, 2, 3}, "b")), completeServing(syncedHeader(), std::nullopt)});
    h.peers->script("dev-A", {chunk(syncedEvents({1, 2, 3}, "a")), completeServing(syncedHeader(2), 2)});

    // Both sides stand at 3, so only the epochs, 1 held against 2 announced, call for the heal.
    // The copy from dev-B names no epoch and is accepted; a copy that names a different one is
    // refused, as the failure cases above show.
    h.sync({ref(3, 2)}, {"dev-B"});
    h.settle();
    EXPECT_EQ(h.peers->callsSoFar(), (std::vector<FakePeers::Call>{{"S-1", 0, "dev-B"}}));
    EXPECT_EQ(h.store->sourceDeviceID(syncedChat), "dev-B");
    EXPECT_FALSE(h.store->heldEpoch(syncedChat)) << "the served copy records no epoch";

    // The new mirror has no epoch and so still does not match 2. Without a record of the heal,
    // each pass would drop this copy and fetch the same one from dev-B again.
    h.sync({ref(3, 2)}, {"dev-B"});
    h.settle();
    EXPECT_EQ(h.peers->callsSoFar().size(), 1u) << "healed for epoch 2 already, owner out of reach";

    // Now the owner is among the candidates and can settle the question, so a second heal for the
    // same epoch is allowed. It is asked ahead of dev-B and starts from 0.
    h.sync({ref(3, 2)}, {"dev-B", "dev-A"});
    h.settle();
    ASSERT_EQ(h.peers->callsSoFar().size(), 2u);
    EXPECT_EQ(h.peers->callsSoFar()[1], (FakePeers::Call{"S-1", 0, "dev-A"}));
    EXPECT_EQ(h.store->heldEpoch(syncedChat), 2u);
    EXPECT_EQ(h.store->sourceDeviceID(syncedChat), "dev-A");
    EXPECT_EQ(linesIn(h.file()), (std::vector<std::string>{"1:a1", "2:a2", "3:a3"}));

    h.sync({ref(3, 2)}, {"dev-B", "dev-A"});
    h.settle();
    EXPECT_EQ(h.peers->callsSoFar().size(), 2u) << "in step at the owner's epoch";
}

TEST(TranscriptSyncCoordinatorHeal, AHealNobodyServesLeavesNoMirrorAndTheNextPassFetchesInFull) {
    Harness h;
    h.store->writeFull(syncedChat, "dev-A", syncedHeader(1), syncedEvents({1, 2, 3}));
    // The stale mirror is dropped before a holder is found, so with no candidates the chat is left
    // without a copy.
    h.sync({ref(3, 2)}, {}); // a heal starts even with nobody to ask
    h.settle();
    EXPECT_FALSE(h.store->has(syncedChat));
    EXPECT_TRUE(h.peers->callsSoFar().empty());

    h.peers->script("dev-A", {chunk(syncedEvents({1, 2, 3})), completeServing(syncedHeader(2), 2)});
    // The earlier heal for epoch 2 does not hold this pass back: with no mirror left, the chat
    // counts as missing and is fetched from 0.
    h.sync({ref(3, 2)}, {"dev-A"});
    h.settle();
    EXPECT_EQ(h.peers->callsSoFar(), (std::vector<FakePeers::Call>{{"S-1", 0, "dev-A"}}));
    EXPECT_EQ(h.store->heldSeq(syncedChat), 3u);
    EXPECT_EQ(h.store->heldEpoch(syncedChat), 2u);
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptSyncCoordinatorPass, ArchivedChatsLoseTheirMirrorEvenWithEverySlotTaken) {
    Harness h;
    std::vector<Ref> refs;
    // Three held chats take the three slots of the default harness, so the archived chats meet a
    // coordinator with no slot free.
    for (const char* s : {"S-1", "S-2", "S-3"}) {
        h.store->writeFull(SessionID(s), "dev-A", syncedHeader(std::nullopt, SessionID(s)),
                           syncedEvents({1}));
        h.peers->hold(s);
        refs.push_back(ref(2, std::nullopt, "dev-A", s));
    }
    h.store->writeFull(SessionID("S-old"), "dev-A", syncedHeader(), syncedEvents({1, 2}));
    h.peers->script("dev-A", {chunk(syncedEvents({2})), completeServing(std::nullopt, std::nullopt)});
    h.sync(refs, {"dev-A"});
    ASSERT_TRUE(h.fetching("S-3"));

    Ref archived = ref(2, std::nullopt, "dev-A", "S-old");
    archived.archived = true;
    // This chat has no mirror, and its ref announces 9. Without the archived flag it would count
    // as missing; with it, the pass must neither fetch nor fail on the absent copy.
    Ref archivedUnmirrored = ref(9, std::nullopt, "dev-A", "S-gone");
    archivedUnmirrored.archived = true;
    h.sync({archived, archivedUnmirrored}, {"dev-A"});
    EXPECT_FALSE(h.store->has(SessionID("S-old")));
    EXPECT_FALSE(fs::exists(h.root / "dev-A" / "S-old"));
    EXPECT_FALSE(h.store->has(SessionID("S-gone")));
    EXPECT_FALSE(h.fetching("S-old"));
    EXPECT_FALSE(h.fetching("S-gone"));
    // The three calls are those of the first pass; the archived refs added none.
    EXPECT_EQ(h.peers->callsSoFar().size(), 3u) << "archived chats are never fetched";
}

TEST(TranscriptSyncCoordinatorPass, AtMostMaxConcurrentTasksAndOnePerChat) {
    Harness h;
    // One chat more than the default of three slots, so one must wait.
    const std::vector<std::string> chats{"S-1", "S-2", "S-3", "S-4"};
    std::vector<Ref> refs;
    for (const std::string& s : chats) {
        h.store->writeFull(SessionID(s), "dev-A", syncedHeader(std::nullopt, SessionID(s)),
                           syncedEvents({1}));
        h.peers->hold(s); // a peer that does not answer (yet)
        refs.push_back(ref(2, std::nullopt, "dev-A", s));
    }
    h.peers->script("dev-A", {chunk(syncedEvents({2})), completeServing(std::nullopt, std::nullopt)});

    h.sync(refs, {"dev-A"});
    // The held streams keep the three tasks in flight, so their slots stay taken through the next
    // pass as well.
    EXPECT_EQ(h.peers->callsSoFar().size(), 3u);
    EXPECT_TRUE(h.fetching("S-1") && h.fetching("S-2") && h.fetching("S-3"));
    EXPECT_FALSE(h.fetching("S-4")) << "no free slot";

    h.sync(refs, {"dev-A"});
    EXPECT_EQ(h.peers->callsSoFar().size(), 3u) << "chats in flight are skipped, and no slot is free";

    // Only S-2 may answer. Its task ends and frees one slot, while S-1 and S-3 stay in flight.
    h.peers->release("S-2");
    h.settle({"S-2"});
    EXPECT_EQ(h.store->heldSeq(SessionID("S-2")), 2u);
    // The refs are the same as before. S-1 and S-3 are skipped as in flight, and S-2 is in step at
    // 2, which leaves S-4.
    h.sync(refs, {"dev-A"});
    const auto calls = h.peers->callsSoFar();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].session, "S-4") << "the freed slot goes to the chat still behind";
    EXPECT_TRUE(h.fetching("S-1")) << "a silent peer keeps its slot until its stream ends";

    h.peers->releaseAll();
    h.settle({"S-1", "S-3", "S-4"});
    for (const std::string& s : chats)
        EXPECT_EQ(h.store->heldSeq(SessionID(s)), 2u) << s;
}

TEST(TranscriptSyncCoordinatorPass, InterleavedPassesNeverDoubleATaskOrASlot) {
    Harness h;
    std::vector<Ref> refs;
    for (const char* s : {"S-1", "S-2", "S-3", "S-4", "S-5"}) {
        h.store->writeFull(SessionID(s), "dev-A", syncedHeader(std::nullopt, SessionID(s)),
                           syncedEvents({1}));
        h.peers->hold(s);
        refs.push_back(ref(2, std::nullopt, "dev-A", s));
    }
    // Six passes with the same five refs are started without waiting in between, so they can
    // overlap on the pool. Each sees the chats as behind, and only the coordinator's own
    // bookkeeping keeps them from starting the same task twice.
    std::vector<std::future<void>> passes;
    for (int i = 0; i < 6; ++i)
        passes.push_back(asio::co_spawn(h.pool, h.coordinator->sync(refs, {"dev-A"}), asio::use_future));
    for (auto& pass : passes)
        ASSERT_EQ(pass.wait_for(waitBound), std::future_status::ready);

    std::set<std::string> sessions;
    // insert reports false when the session is already in the set, which would mean a second fetch
    // for a chat whose first is still held.
    for (const auto& call : h.peers->callsSoFar())
        EXPECT_TRUE(sessions.insert(call.session).second) << call.session << " fetched twice at once";
    // Thirty requests in all, six passes of five refs, still come down to one fetch per slot. The
    // test counts the chats without saying which ones got in.
    EXPECT_EQ(sessions.size(), 3u);
}

TEST(TranscriptSyncCoordinatorPass, PeerIdentifiersWriteNothingOutsideTheMirrorsRoot) {
    Harness h;
    // A file beside the mirrors root, there to be found unchanged at the end.
    writeFile(h.tmp.path / "keep", "k");
    // Joined to the root as they are, both identifiers would lead out of it: mirrors/../x is a
    // sibling of mirrors, and the session id climbs two levels more.
    const std::string device = "../x";
    const SessionID session("../../escape");
    h.peers->script(device, {chunk(syncedEvents({1, 2})),
                             completeServing(syncedHeader(std::nullopt, session), std::nullopt)});

    h.sync({ref(2, std::nullopt, device, session.rawValue())}, {device});
    h.settle({session.rawValue()});
    ASSERT_TRUE(h.store->has(session));
    EXPECT_TRUE(isStrictlyInside(h.root, *h.store->url(session)));
    // The temporary directory must hold just the file and the root, so a directory named x beside
    // them would fail here.
    EXPECT_EQ(namesIn(h.tmp.path), (std::vector<std::string>{"keep", "mirrors"}));
    for (const auto& entry : fs::recursive_directory_iterator(h.tmp.path)) {
        if (entry.is_regular_file() && entry.path() != h.tmp.path / "keep") {
            EXPECT_TRUE(isStrictlyInside(h.root, entry.path())) << entry.path();
        }
    }

    // Removal takes the same two identifiers. It must find the mirror that was written for them,
    // and neither the neighbouring file nor the root itself may go with it.
    Ref archived = ref(2, std::nullopt, device, session.rawValue());
    archived.archived = true;
    h.sync({archived}, {device});
    EXPECT_FALSE(h.store->has(session));
    EXPECT_EQ(readFile(h.tmp.path / "keep"), "k");
    EXPECT_TRUE(fs::exists(h.root));
}

} // namespace
} // namespace morvane
