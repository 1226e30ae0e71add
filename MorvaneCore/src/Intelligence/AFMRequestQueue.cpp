/*
 * Grants a limited number of concurrent slots to prioritised requests. A caller awaits `acquire`,
 * which hops onto the queue's strand and gets a ticket at once, or waits there on a shared `Turn`
 * until it is promoted, superseded or cancelled. The ticket must later go to `release`, which
 * files the request in a bounded history and promotes the next waiter. Freezing stops new
 * admissions but leaves running requests alone. Lists and flags change only on the strand, so they
 * need no lock.
 */
#include "MorvaneCore/Intelligence/AFMRequestQueue.h"

#include <algorithm>
#include <deque>
#include <limits>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// Members from `nextSeq` down belong to the strand. `strand` is never reassigned and the `const`
// members never change, so those may be read from any thread.
struct AFMRequestQueue::State {
    struct Entry {
        // Doubles as the ticket: `acquire` returns it and `releaseNow` looks the entry up by it.
        std::uint64_t seq = 0;
        Priority priority = Priority::background;
        std::string label;
        std::string detail;
        std::optional<std::string> coalesceKey;
        std::optional<AFMSessionRef> session;
        Date enqueuedAt;
        std::optional<Date> startedAt;
        std::optional<Date> finishedAt;
        std::optional<std::string> result;
    };

    // How a waiting caller learns its fate. Written on the strand before `decided` is set; the
    // caller reads it only once `decided` is set, or after a hop through the strand.
    struct Turn {
        OneShotEvent decided;
        bool admitted = false;
    };

    // The turn is shared with the suspended caller, so it outlives this record once the waiter
    // leaves the list.
    struct Waiter {
        Entry entry;
        std::shared_ptr<Turn> turn;
    };

    // What the strand answers an enqueue: a ticket at once, a turn to wait on, or neither (a
    // caller already cancelled that found no free slot).
    struct Admission {
        std::uint64_t seq = 0;
        std::optional<std::uint64_t> ticket;
        std::shared_ptr<Turn> turn;
    };

    static constexpr std::size_t maxHistory = 50;

    // A limit below 2 becomes 1, so 0 or a negative number still lets one request run at a time.
    // An empty `clock` falls back to `Date::now`.
    State(asio::any_io_executor executor, std::int64_t limit, bool cloud, std::function<Date()> clock)
        : strand(asio::make_strand(std::move(executor))), maxConcurrent(limit < 2 ? 1 : limit),
          isCloud(cloud), now(clock ? std::move(clock) : std::function<Date()>(&Date::now)) {}

    // Kept as the executor type the header names, so `HeldStrand` can check it.
    asio::any_io_executor strand;
    const std::int64_t maxConcurrent;
    const bool isCloud;
    const std::function<Date()> now;

    std::uint64_t nextSeq = 0;
    std::vector<Entry> running;  // admission order
    std::vector<Waiter> waiters; // enqueue order; the next one is found by a scan
    std::deque<Entry> history;   // oldest first
    bool frozen = false;

    // The size is cast to signed so that it compares with `maxConcurrent` without a mixed-sign
    // conversion.
    bool hasFreeSlot() const { return static_cast<std::int64_t>(running.size()) < maxConcurrent; }

    // Callers take the waiter out of the list first, so each turn is decided only once.
    static void resume(const std::shared_ptr<Turn>& turn, bool admitted) {
        turn->admitted = admitted;
        turn->decided.set();
    }

    // Drops waiters that carry the same key; their `acquire` returns no ticket. Running requests
    // are untouched, and a waiter without a key never matches. Turns are collected first and
    // resumed only after the erase, when the list is consistent again.
    void supersede(const std::string& key) {
        std::vector<std::shared_ptr<Turn>> dropped;
        std::erase_if(waiters, [&](Waiter& waiter) {
            if (waiter.entry.coalesceKey != key) return false;
            dropped.push_back(std::move(waiter.turn));
            return true;
        });
        for (const auto& turn : dropped)
            resume(turn, false);
    }

    // The strict `>` keeps the earlier waiter on a tie: with raw priorities 1, 3, 3, 0 the result
    // is index 1. An empty list gives no index.
    std::optional<std::size_t> nextWaiterIndex() const {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            // Enqueue order is seq order, so the first of the highest priority is the earliest.
            if (!best || waiters[i].entry.priority > waiters[*best].entry.priority) best = i;
        }
        return best;
    }

    // Needs a valid index, and checks neither the limit nor `frozen`; callers do that. The entry
    // is in `running` before its caller is woken, so the slot is already taken when that caller
    // goes on.
    void admit(std::size_t index) {
        Waiter waiter = std::move(waiters[index]);
        waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(index));
        waiter.entry.startedAt = now();
        running.push_back(std::move(waiter.entry));
        resume(waiter.turn, true);
    }

    // Returns whether a waiter was admitted, so it can drive a loop. It does not look at `frozen`;
    // both callers test that themselves.
    bool promoteNextWaiter() {
        if (!hasFreeSlot()) return false;
        const std::optional<std::size_t> index = nextWaiterIndex();
        if (!index) return false;
        admit(*index);
        return true;
    }

    Request request(const Entry& entry) const {
        Request out;
        out.id = entry.seq;
        out.priority = entry.priority;
        out.label = entry.label;
        out.detail = entry.detail;
        out.enqueuedAt = entry.enqueuedAt;
        out.startedAt = entry.startedAt;
        out.finishedAt = entry.finishedAt;
        out.result = entry.result;
        out.isCloud = isCloud;
        out.session = entry.session;
        return out;
    }

    // The strand's halves of the public operations.

    static asio::awaitable<Admission> enqueueOnStrand(std::shared_ptr<AFMRequestQueue> self,
                                                      Priority priority, std::string label,
                                                      std::string detail,
                                                      std::optional<std::string> coalesceKey,
                                                      std::optional<AFMSessionRef> session, bool cancelled) {
        // `self` is held by value in the coroutine frame, which keeps the queue and this reference
        // alive until the step ends.
        State& state = *self->state_;
        MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
        // Must come before the key is moved into the entry. It runs whatever becomes of the new
        // request, so even a caller already cancelled displaces older waiters with its key.
        if (coalesceKey) state.supersede(*coalesceKey);
        Admission admission;
        admission.seq = state.nextSeq++;
        const Date at = state.now();
        Entry entry{admission.seq,      priority, std::move(label), std::move(detail), std::move(coalesceKey),
                    std::move(session), at,       std::nullopt,     std::nullopt,      std::nullopt};
        // This cannot overtake anyone: while the queue is not frozen, a free slot means that
        // nobody waits, since releases and unfreezing fill slots from the line. When frozen, a
        // request joins the line even if slots are free.
        if (!state.frozen && state.hasFreeSlot()) {
            entry.startedAt = at;
            state.running.push_back(std::move(entry));
            admission.ticket = admission.seq;
            co_return admission;
        }
        // Checked after the free slot, so a cancelled caller can still receive a ticket and must
        // then release it. Here it gets neither ticket nor turn, and its number is simply skipped.
        if (cancelled) co_return admission;
        admission.turn = std::make_shared<Turn>();
        state.waiters.push_back({std::move(entry), admission.turn});
        co_return admission;
    }

    static asio::awaitable<void> cancelWaiterOnStrand(std::shared_ptr<AFMRequestQueue> self,
                                                      std::uint64_t seq) {
        State& state = *self->state_;
        MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
        auto it = std::find_if(state.waiters.begin(), state.waiters.end(),
                               [seq](const Waiter& waiter) { return waiter.entry.seq == seq; });
        // Not found means the waiter was promoted or superseded before this step reached the
        // strand; that decision stands.
        if (it == state.waiters.end()) co_return;
        auto turn = std::move(it->turn);
        state.waiters.erase(it);
        resume(turn, false);
    }

    // A ticket that is not running, such as one released twice, adds nothing to the history and
    // frees no slot.
    void releaseNow(std::uint64_t seq, std::optional<std::string> result) {
        State& state = *this;
        MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
        auto it = std::find_if(state.running.begin(), state.running.end(),
                               [seq](const Entry& entry) { return entry.seq == seq; });
        if (it != state.running.end()) {
            Entry entry = std::move(*it);
            state.running.erase(it);
            entry.finishedAt = state.now();
            // A blank result is stored as none, so a reader of the history sees either real text
            // or no result.
            if (result && !isBlank(*result)) entry.result = std::move(result);
            state.history.push_back(std::move(entry));
            // The 51st finished request pushes out the oldest one.
            while (state.history.size() > maxHistory)
                state.history.pop_front();
        }
        // While frozen the slot stays empty; `setFrozenOnStrand` fills it later.
        if (!state.frozen) state.promoteNextWaiter();
    }

    static asio::awaitable<void> setFrozenOnStrand(std::shared_ptr<AFMRequestQueue> self, bool frozen) {
        State& state = *self->state_;
        MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
        if (frozen == state.frozen) co_return;
        state.frozen = frozen;
        if (frozen) co_return;
        // Several slots may have emptied during the freeze, so one promotion is not enough. With a
        // limit of 3, nothing left running and 5 waiting, three are admitted and two stay in line.
        while (state.promoteNextWaiter()) {
        }
    }

    static asio::awaitable<bool> isFrozenOnStrand(std::shared_ptr<AFMRequestQueue> self) {
        co_return self->state_->frozen;
    }

    static asio::awaitable<Snapshot> snapshotOnStrand(std::shared_ptr<AFMRequestQueue> self) {
        const State& state = *self->state_;
        MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
        Snapshot snapshot;
        snapshot.frozen = state.frozen;
        snapshot.running.reserve(state.running.size());
        for (const Entry& entry : state.running)
            snapshot.running.push_back(state.request(entry));
        // Pointers avoid copying entries just to sort them. They stay valid because nothing
        // suspends or changes `waiters` before they are read.
        std::vector<const Entry*> waiting;
        waiting.reserve(state.waiters.size());
        for (const Waiter& waiter : state.waiters)
            waiting.push_back(&waiter.entry);
        // Highest priority first, then lowest `seq`: the order in which `nextWaiterIndex` would
        // pick them, so the list shows who goes next.
        std::sort(waiting.begin(), waiting.end(), [](const Entry* a, const Entry* b) {
            if (a->priority != b->priority) return a->priority > b->priority;
            return a->seq < b->seq;
        });
        snapshot.waiting.reserve(waiting.size());
        for (const Entry* entry : waiting)
            snapshot.waiting.push_back(state.request(*entry));
        snapshot.history.reserve(state.history.size());
        // Stored oldest first, reported newest first.
        for (auto it = state.history.rbegin(); it != state.history.rend(); ++it)
            snapshot.history.push_back(state.request(*it));
        co_return snapshot;
    }

    // True when the text holds nothing but white space and line breaks (the Unicode White_Space
    // set); a text that is not valid UTF-8 counts as holding something.
    static bool isBlank(std::string_view text) {
        // Decodes one scalar at a time and stops at the first that is not white space. Empty text
        // is blank.
        std::size_t i = 0;
        while (i < text.size()) {
            const auto lead = static_cast<unsigned char>(text[i]);
            // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
            // one.
            std::size_t length = lead < 0x80           ? 1
                                 : (lead >> 5) == 0x6  ? 2
                                 : (lead >> 4) == 0xE  ? 3
                                 : (lead >> 3) == 0x1E ? 4
                                                       : 0;
            if (length == 0 || i + length > text.size()) return false;
            // The mask strips the length bits from the lead byte, leaving 0x1F, 0x0F or 0x07 for
            // two, three or four bytes. For E2 80 83 the value goes 0x2, 0x80, 0x2003, which is
            // white space.
            char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                scalar = (scalar << 6) | (next & 0x3F);
            }
            if (!isWhiteSpace(scalar)) return false;
            i += length;
        }
        return true;
    }

    static bool isWhiteSpace(char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x3000;
    }
};

// Keeps an unchecked number from becoming a `Priority`: 0 to 4 convert, while -1 or 5 give none.
std::optional<AFMRequestQueue::Priority> AFMRequestQueue::priority(int raw) {
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<Priority>(raw);
}

std::string_view AFMRequestQueue::label(Priority priority) {
    switch (priority) {
    case Priority::background:
        return "Background";
    case Priority::completion:
        return "Completion";
    case Priority::bashSummary:
        return "Bash";
    case Priority::turnClassification:
        return "Turn status";
    case Priority::interactive:
        return "Interactive";
    }
    // Reached only by a value that matches no case above.
    return "Background";
}

// Each queue numbers from 0, so the prefix tells a local request from a cloud one with the same
// number: `afm:7` and `pcc:7`.
std::string AFMRequestQueue::Request::traceID() const {
    return std::string(isCloud ? "pcc" : "afm") + ":" + std::to_string(id);
}

// Clamped at zero in case the clock was set back. It ignores `startedAt`, so it is a waiting time
// only while the request still waits.
double AFMRequestQueue::Request::queuedFor(Date now) const {
    return std::max(0.0, now.secondsSince(enqueuedAt));
}

// None before admission. It does not look at `finishedAt`; `ranFor` gives the span of a finished
// request.
std::optional<double> AFMRequestQueue::Request::runningFor(Date now) const {
    if (!startedAt) return std::nullopt;
    return std::max(0.0, now.secondsSince(*startedAt));
}

std::optional<double> AFMRequestQueue::Request::ranFor() const {
    if (!startedAt || !finishedAt) return std::nullopt;
    return std::max(0.0, finishedAt->secondsSince(*startedAt));
}

AFMRequestQueue::AFMRequestQueue(asio::any_io_executor executor, std::int64_t maxConcurrent, bool isCloud,
                                 std::function<Date()> now)
    : state_(std::make_unique<State>(std::move(executor), maxConcurrent, isCloud, std::move(now))) {}

// Defined here because `unique_ptr` needs the complete `State` type to delete it.
AFMRequestQueue::~AFMRequestQueue() = default;

// The operations call `shared_from_this`, so a queue has to be owned by a `shared_ptr` from the
// start.
std::shared_ptr<AFMRequestQueue> AFMRequestQueue::create(asio::any_io_executor executor,
                                                         std::int64_t maxConcurrent, bool isCloud,
                                                         std::function<Date()> now) {
    return std::shared_ptr<AFMRequestQueue>(
        new AFMRequestQueue(std::move(executor), maxConcurrent, isCloud, std::move(now)));
}

std::int64_t AFMRequestQueue::maxConcurrent() const {
    return state_->maxConcurrent;
}

bool AFMRequestQueue::isCloud() const {
    return state_->isCloud;
}

// Yields a ticket once admitted, or none if the request was superseded or left the line on
// cancellation. Every ticket must be passed to `release`, or its slot stays taken.
asio::awaitable<std::optional<std::uint64_t>> AFMRequestQueue::acquire(Priority priority, std::string label,
                                                                       std::string detail,
                                                                       std::optional<std::string> coalesceKey,
                                                                       std::optional<AFMSessionRef> session) {
    auto self = shared_from_this();
    // A caller's cancellation decides only whether it keeps waiting: the hops below must run
    // even for a cancelled caller, or a waiter would stay listed with nobody to take its turn.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto isCancelled = [](const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    };
    const bool cancelledBefore = isCancelled(co_await asio::this_coro::cancellation_state);
    State::Admission admission =
        co_await onStrand(state_->strand, &State::enqueueOnStrand, self, priority, std::move(label),
                          std::move(detail), std::move(coalesceKey), std::move(session), cancelledBefore);
    std::optional<std::uint64_t> ticket = admission.ticket;
    if (auto turn = admission.turn) {
        // A cancellation that came during the hop reached no wait; it is seen here instead.
        if (!isCancelled(co_await asio::this_coro::cancellation_state))
            co_await turn->decided.waitUnlessCancelled();
        // Cancelled while waiting: leave the line, unless the strand decided this turn first
        // (a promotion that got there before the cancellation keeps its ticket).
        if (!turn->decided.isSet())
            co_await onStrand(state_->strand, &State::cancelWaiterOnStrand, self, admission.seq);
        // If a promotion slips in between the `isSet` check and the cancelling hop, that hop finds
        // no waiter and `admitted` is already true. The ticket is then returned, so the slot is
        // not lost.
        if (turn->admitted) ticket = admission.seq;
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return ticket;
}

asio::awaitable<void> AFMRequestQueue::release(std::uint64_t ticket, std::optional<std::string> result) {
    // Nothing to answer, so the caller goes on at once; whoever looks at the queue next reaches
    // the strand after this release, since a strand runs what it is handed in order.
    asio::post(state_->strand, [self = shared_from_this(), ticket, result = std::move(result)]() mutable {
        self->state_->releaseNow(ticket, std::move(result));
    });
    co_return;
}

// Completes after the change is made; on unfreezing, the waiters that fit have been admitted by
// then.
asio::awaitable<void> AFMRequestQueue::setFrozen(bool frozen) {
    co_await onStrand(state_->strand, &State::setFrozenOnStrand, shared_from_this(), frozen);
}

asio::awaitable<bool> AFMRequestQueue::isFrozen() {
    co_return co_await onStrand(state_->strand, &State::isFrozenOnStrand, shared_from_this());
}

asio::awaitable<AFMRequestQueue::Snapshot> AFMRequestQueue::snapshot() {
    co_return co_await onStrand(state_->strand, &State::snapshotOnStrand, shared_from_this());
}

// The local queue runs one request at a time. The cloud queue has no practical limit, so its
// requests wait only while it is frozen.
ModelRequestQueues ModelRequestQueues::create(asio::any_io_executor executor, std::function<Date()> now) {
    ModelRequestQueues queues;
    queues.shared = AFMRequestQueue::create(executor, 1, false, now);
    queues.sharedCloud = AFMRequestQueue::create(
        std::move(executor), std::numeric_limits<std::int64_t>::max(), true, std::move(now));
    return queues;
}

// Taking `queues` by value keeps both alive across the awaits. The two snapshots are taken one
// after the other, so they may show different moments; a null queue leaves its half at the
// default.
asio::awaitable<ModelRequestQueues::Snapshots> ModelRequestQueues::snapshots(ModelRequestQueues queues) {
    Snapshots both;
    if (queues.shared) both.local = co_await queues.shared->snapshot();
    if (queues.sharedCloud) both.cloud = co_await queues.sharedCloud->snapshot();
    co_return both;
}

} // namespace morvane
