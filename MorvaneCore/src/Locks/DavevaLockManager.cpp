/*
 * Grants path locks to sessions, grouped by domain, and queues requests whose paths are not free
 * yet. The awaitable public methods hop onto one strand and run a static body from Bodies there,
 * so the tables need no mutex, but other bodies can run wherever a body suspends. A grant moves a
 * request's missing paths into the holder tables; a release takes them out, may park them behind a
 * fence of required heads, and then polls the domain so that waiters can move up. Each of these
 * steps is also written to a ledger, in call order, through a chain of one-shot events. Lock
 * events and a reconcile signal tell outside listeners about the changes.
 */
#include "MorvaneCore/Locks/DavevaLockManager.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/WaiterList.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

using Kind = DavevaLockEvent::Kind;
using Paths = std::set<std::string>;

// Where a queued request's outcome is handed back: set once, then the event.
struct DavevaLockManager::WaiterSlot {
    // The slot is shared between the queue entry and the suspended acquire(), so it outlives
    // whichever of the two goes first.
    OneShotEvent done;
    // Starts as cancelled so that an acquire() whose wait ends before resume() has run reports a
    // cancelled request and not a grant.
    AcquireOutcome outcome = AcquireOutcome::cancelled();
    bool resumed = false;

    // The first result wins and later calls do nothing. The outcome is stored before the event is
    // set, because the woken acquire() reads it straight away.
    void resume(AcquireOutcome result) {
        if (resumed) return;
        resumed = true;
        outcome = std::move(result);
        done.set();
    }
};

// The reconcile signal: a pending flag that collapses every signal sent before it is read.
struct DavevaLockManager::Signal {
    // Guards both flags. The manager sends from its strand, but the reader calls next() and
    // finish() without hopping onto it, so the strand alone does not order them.
    std::mutex mutex;
    bool pending = false;
    bool finished = false;
    WaiterList waiters;

    // Three sends before the reader looks leave one pending flag, and so one wake-up. The signal
    // carries no detail about what changed; a reader has to look at the manager's state itself.
    void send() {
        std::lock_guard guard(mutex);
        if (finished) return;
        pending = true;
        waiters.notifyAll();
    }
    void finish() {
        std::lock_guard guard(mutex);
        finished = true;
        waiters.notifyAll();
    }
};

namespace {

// Turns the shared Signal into a stream. Dropping the reader finishes the signal, after which the
// manager's sends return early instead of raising a flag nobody will read.
class SignalReader final : public EventStream<std::monostate> {
public:
    explicit SignalReader(std::shared_ptr<DavevaLockManager::Signal> signal) : signal_(std::move(signal)) {}
    ~SignalReader() override { signal_->finish(); }

    asio::awaitable<std::optional<std::monostate>> next() override {
        auto& signal = *signal_;
        co_await signal.waiters.wait(signal.mutex, [&] { return signal.pending || signal.finished; });
        std::lock_guard guard(signal.mutex);
        // Pending is tested before finished, so a signal sent just before finish() is still
        // delivered once; the call after that returns nullopt and ends the stream.
        if (!signal.pending) co_return std::nullopt;
        signal.pending = false;
        co_return std::monostate{};
    }

private:
    std::shared_ptr<DavevaLockManager::Signal> signal_;
};

std::vector<std::string> sorted(const Paths& paths) {
    return {paths.begin(), paths.end()};
}

// Splits on slashes and skips empty parts, so leading, doubled and trailing slashes make no
// difference: "a//b/" gives "a" and "b". A path made of slashes alone gives an empty list.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Maps what the update did to what the requester is told. A changed result hands over files and
// diff, a conflict only the files, and a clean one is a plain grant.
AcquireOutcome outcomeOf(LockUpdateResult result) {
    switch (result.kind) {
    case LockUpdateResult::Kind::changed:
        return {AcquireOutcome::Kind::grantedNeedsReground, std::move(result.files), std::move(result.diff)};
    case LockUpdateResult::Kind::conflicted:
        return {AcquireOutcome::Kind::updateConflict, std::move(result.files), {}};
    case LockUpdateResult::Kind::clean:
        break;
    }
    return AcquireOutcome::granted();
}

// Runs detached, so the arguments are taken by value and live in the coroutine's own frame.
// Exceptions are logged here because no caller is left to receive them.
asio::awaitable<void> deliverEvent(DavevaLockManager::LockEventHandler handler, SessionID session,
                                   LockEvent event) {
    try {
        co_await handler(std::move(session), std::move(event));
    } catch (...) {
        logDroppedError(LogCategory::locks, "A lock event was not delivered");
    }
}

// One link of the ledger chain: it waits for the link before it, appends, then opens the way for
// the next.
asio::awaitable<void> appendAfter(DavevaLockManager::LedgerAppend append, DavevaLockLedgerRecord record,
                                  std::shared_ptr<OneShotEvent> previous,
                                  std::shared_ptr<OneShotEvent> done) {
    if (previous) co_await previous->waitUnlessCancelled();
    try {
        co_await append(std::move(record));
    } catch (...) {
        logDroppedError(LogCategory::locks, "A lock ledger record was not appended");
    }
    // Set after a failed append too. Otherwise one failure would leave the later records, and
    // anyone in ledgerQuiesce(), waiting on an event that never comes.
    done->set();
}

} // namespace

// The bodies that run on the strand. Each coroutine takes the manager as a shared pointer by
// value, which keeps it alive across suspensions even if the caller lets go of it.
struct DavevaLockManager::Bodies {
    using Self = std::shared_ptr<DavevaLockManager>;

    static Paths heldPathsOf(const DavevaLockManager& m, const SessionID& session) {
        Paths held;
        auto found = m.heldBySession_.find(session);
        if (found == m.heldBySession_.end()) return held;
        for (const auto& key : found->second)
            held.insert(key.path);
        return held;
    }

    // Tells whether the session could take all the given paths now. Paths that contain one another
    // clash too, so a key lookup is not enough and the tables are scanned with overlaps(). The
    // session's own holds do not block it, but a releasing path blocks everyone, including the
    // session that gave it up. Queued waiters are not looked at.
    static bool isFree(const DavevaLockManager& m, const Paths& paths, const LockDomain& domain,
                       const SessionID& session, const Paths& extra) {
        for (const auto& path : paths) {
            for (const auto& [key, holder] : m.holderOf_)
                if (key.domain == domain && holder != session && overlaps(key.path, path)) return false;
            for (const auto& [key, heads] : m.releasing_)
                if (key.domain == domain && overlaps(key.path, path)) return false;
            for (const auto& blocked : extra)
                if (overlaps(blocked, path)) return false;
        }
        return true;
    }

    // Writes both tables together: holderOf_ answers who has a key, heldBySession_ what a session
    // has, and the two must stay mirror images. It checks nothing itself, so callers must have
    // tested the paths first.
    static void grant(DavevaLockManager& m, const Paths& paths, const SessionID& session,
                      const LockDomain& domain) {
        for (const auto& path : paths) {
            LockKey key{domain, path};
            // The key is copied here and moved on the next line; swapping the two would store an
            // emptied key.
            m.holderOf_[key] = session;
            m.heldBySession_[session].insert(std::move(key));
        }
        if (m.reconcileSignal_) m.reconcileSignal_->send();
    }

    static void appendLedger(DavevaLockManager& m, Kind kind, const LockDomain& domain,
                             const SessionID& session, std::vector<std::string> paths,
                             std::vector<DavevaHead> requiredHeads) {
        if (!m.ledgerAppend_) return;
        DavevaLockLedgerRecord record{kind, domain, session, std::move(paths), std::move(requiredHeads)};
        auto done = std::make_shared<OneShotEvent>();
        // The tail is swapped here, during the call, and not inside the spawned coroutine. That
        // makes the order of appendLedger() calls the order of the records, however the spawned
        // coroutines are scheduled. The first record finds no previous event and starts at once.
        auto previous = std::exchange(m.ledgerTail_, done);
        asio::co_spawn(m.strand_, appendAfter(m.ledgerAppend_, std::move(record), std::move(previous), done),
                       asio::detached);
    }

    // Hands the event to the handler without waiting for it, so a slow handler does not hold up
    // the lock operation that caused the event.
    static void emitLockEvent(DavevaLockManager& m, const SessionID& session, LockEvent event) {
        if (!m.onLockEvent_) return;
        asio::co_spawn(m.strand_, deliverEvent(m.onLockEvent_, session, std::move(event)), asio::detached);
    }

    // Runs the update hook for paths the session already holds, so nobody else can take them while
    // the hook is suspended. Without a hook the grant is reported as it is.
    static asio::awaitable<AcquireOutcome> completeGrant(Self self, SessionID session, Paths files) {
        if (!self->updateOnGrant_) co_return AcquireOutcome::granted();
        // Works on a copy of the callback, so replacing it through the setter during the await
        // does not destroy the one that is running.
        UpdateOnGrant update = self->updateOnGrant_;
        // Taken before the session is moved into the hook, because the error message below still
        // needs the name.
        const std::string who = session.rawValue();
        try {
            LockUpdateResult result = co_await update(std::move(session), sorted(files));
            co_return outcomeOf(std::move(result));
        } catch (...) {
            // The lock is held either way; the chat re-reads what it edits.
            logDroppedError(LogCategory::locks, "Could not update " + who + " at its grant");
        }
        co_return AcquireOutcome::granted();
    }

    // A request is granted whole or queued whole; nothing is held for it while part of it is
    // blocked. Only the delta, the paths not held yet, is tested, granted and recorded. A session
    // holding "a" that asks for "a" and "b" can queue for "b" alone and keeps "a" meanwhile.
    static asio::awaitable<AcquireOutcome> acquire(Self self, SessionID session, LockDomain domain,
                                                   std::vector<std::string> files) {
        DavevaLockManager& m = *self;
        const Paths requested = normalize(files);
        const Paths held = heldPathsOf(m, session);
        Paths delta;
        for (const auto& path : requested)
            if (!held.contains(path)) delta.insert(path);
        if (delta.empty()) {
            logInfo(LogCategory::locks, "LOCKTRACE acquire noop session=" + session.rawValue() +
                                            " already-holds " + text::joined(sorted(requested), ","));
            co_return AcquireOutcome::granted();
        }
        const std::string listed = text::joined(sorted(delta), ",");
        // There is no suspension between this test and grant(), so no other body can take the
        // paths in between. An await placed here would break that.
        if (isFree(m, delta, domain, session, {})) {
            grant(m, delta, session, domain);
            appendLedger(m, Kind::acquired, domain, session, sorted(delta), {});
            // The lock and its ledger record come before the update, while the acquired event goes
            // out after it, when the files have been brought up to date or the attempt has ended.
            AcquireOutcome outcome = co_await completeGrant(self, session, delta);
            logInfo(LogCategory::locks, "LOCKTRACE acquire granted session=" + session.rawValue() +
                                            " domain=" + domain.ref + " files=" + listed);
            emitLockEvent(m, session, {LockEvent::Kind::acquired, sorted(delta)});
            co_return outcome;
        }
        logInfo(LogCategory::locks, "LOCKTRACE acquire queued session=" + session.rawValue() +
                                        " domain=" + domain.ref + " delta=" + listed);
        // The id marks this one request. A session can have several requests queued, so its name
        // would not tell them apart when dead waiters are removed after a suspension.
        const std::uint64_t id = m.nextWaiterID_++;
        appendLedger(m, Kind::queued, domain, session, sorted(delta), {});
        auto slot = std::make_shared<WaiterSlot>();
        // The waiter must be in the queue before the coroutine suspends below, since poll(),
        // reaping and releaseAll() find the slot to resume through the queue.
        m.queues_[domain].push_back(Waiter{id, session, domain, delta, slot});
        if (m.reconcileSignal_) m.reconcileSignal_->send();
        emitLockEvent(m, session, {LockEvent::Kind::waiting, sorted(delta)});
        co_await slot->done.waitUnlessCancelled();
        co_return slot->outcome;
    }

    // Makes the same test as acquire() but neither grants nor queues. The answer holds for the
    // moment it is computed; a later acquire() can still come out differently.
    static asio::awaitable<bool> wouldBlock(Self self, SessionID session, LockDomain domain,
                                            std::vector<std::string> files) {
        const Paths requested = normalize(files);
        const Paths held = heldPathsOf(*self, session);
        Paths delta;
        for (const auto& path : requested)
            if (!held.contains(path)) delta.insert(path);
        if (delta.empty()) co_return false;
        co_return !isFree(*self, delta, domain, session, {});
    }

    // Goes through the queue once, front to back, and grants every waiter whose whole delta is
    // free. A blocked waiter does not stop those behind it: with x held elsewhere and y free, a
    // queue of "wants x", "wants y" grants the second and keeps the first. It does not suspend, so
    // the queue can be moved out and put back without anyone seeing it empty.
    static std::vector<Waiter> grantReadyWaiters(DavevaLockManager& m, const LockDomain& domain) {
        auto queue = m.queues_.find(domain);
        if (queue == m.queues_.end()) return {};
        std::vector<Waiter> waiting = std::move(queue->second);
        std::vector<Waiter> granted;
        std::vector<Waiter> remaining;
        // Paths granted in this pass. Other sessions are already stopped by the holder table; this
        // also holds back a later waiter of the same session that overlaps, which the holder test
        // would let through.
        Paths taken;
        for (auto& waiter : waiting) {
            if (isFree(m, waiter.delta, domain, waiter.session, taken)) {
                grant(m, waiter.delta, waiter.session, domain);
                appendLedger(m, Kind::acquired, domain, waiter.session, sorted(waiter.delta), {});
                taken.insert(waiter.delta.begin(), waiter.delta.end());
                granted.push_back(std::move(waiter));
            } else {
                remaining.push_back(std::move(waiter));
            }
        }
        // A head blocked on its own merits lets the next one go first, so that two waiters
        // stuck behind the same holders take turns at the head.
        if (remaining.size() > 1 && !isFree(m, remaining[0].delta, domain, remaining[0].session, {}))
            std::swap(remaining[0], remaining[1]);
        // Empty queues are erased and not kept, because isIdle() takes any entry in queues_ as
        // work still waiting.
        if (remaining.empty())
            m.queues_.erase(domain);
        else
            m.queues_[domain] = std::move(remaining);
        return granted;
    }

    // Removes waiters whose session the reap check reports as gone, so that a lock is not granted
    // to a session that can no longer release it. Without a check nobody is removed.
    static asio::awaitable<void> reapDeadWaiters(Self self, LockDomain domain) {
        DavevaLockManager& m = *self;
        if (!m.reapCheck_) co_return;
        auto queue = m.queues_.find(domain);
        if (queue == m.queues_.end()) co_return;
        // The checks suspend, and the queue can grow, shrink or vanish meanwhile, so the loop runs
        // over a copy and collects ids only.
        const std::vector<Waiter> copy = queue->second;
        ReapCheck check = m.reapCheck_;
        std::set<std::uint64_t> dead;
        for (const auto& waiter : copy) {
            bool isDead = false;
            try {
                // If the check throws, isDead stays false and the waiter keeps its place: not
                // knowing counts as alive.
                isDead = co_await check(waiter.session);
            } catch (...) {
                logDroppedError(LogCategory::locks,
                                "Could not tell whether " + waiter.session.rawValue() + " is still alive");
            }
            if (isDead) dead.insert(waiter.id);
        }
        if (dead.empty()) co_return;
        // Looked up again because the iterator from before the awaits may no longer be valid.
        // Waiters that joined in the meantime are not in the dead set and are kept.
        queue = m.queues_.find(domain);
        if (queue == m.queues_.end()) co_return;
        std::vector<Waiter> kept;
        for (auto& waiter : queue->second) {
            if (!dead.contains(waiter.id)) {
                kept.push_back(std::move(waiter));
                continue;
            }
            waiter.slot->resume(AcquireOutcome::cancelled());
            // The waiter never got its delta, so the record that ends its wait names no paths.
            appendLedger(m, Kind::released, domain, waiter.session, {}, {});
        }
        if (kept.empty())
            m.queues_.erase(domain);
        else
            queue->second = std::move(kept);
    }

    // Reaps first so that dead waiters do not win a grant. All ready waiters hold their locks
    // before the first update runs; the updates then go one after another, and each requester is
    // resumed only after its own.
    static asio::awaitable<void> poll(Self self, LockDomain domain) {
        co_await reapDeadWaiters(self, domain);
        std::vector<Waiter> ready = grantReadyWaiters(*self, domain);
        for (auto& waiter : ready) {
            AcquireOutcome outcome = co_await completeGrant(self, waiter.session, waiter.delta);
            emitLockEvent(*self, waiter.session, {LockEvent::Kind::acquired, sorted(waiter.delta)});
            waiter.slot->resume(std::move(outcome));
        }
    }

    // Drops the fences among the given keys whose required heads have been reached, which makes
    // their paths free again. With no check installed there is nothing to wait for and the fences
    // are dropped outright.
    static asio::awaitable<void> resolveFences(Self self, std::vector<LockKey> keys) {
        DavevaLockManager& m = *self;
        if (!m.fenceCheck_) {
            for (const auto& key : keys)
                m.releasing_.erase(key);
            co_return;
        }
        FenceCheck check = m.fenceCheck_;
        // One release puts the same heads on all of its paths, so the answers are remembered:
        // three paths with equal heads cost one check. The memo lives for this call only, and a
        // later recheck asks again.
        std::vector<std::pair<std::vector<DavevaHead>, bool>> memo;
        for (const auto& key : keys) {
            auto entry = m.releasing_.find(key);
            if (entry == m.releasing_.end()) continue;
            // Copied because the entry can disappear from the table while the check is suspended;
            // for the same reason the erase below goes by key and not by iterator.
            const std::vector<DavevaHead> heads = entry->second;
            std::optional<bool> answer;
            for (const auto& [seen, passed] : memo)
                if (seen == heads) answer = passed;
            if (!answer) {
                bool passed = false;
                try {
                    // A check that throws leaves passed at false, so the fence stays and the path
                    // remains blocked until a later recheck.
                    passed = co_await check(heads);
                } catch (...) {
                    logDroppedError(LogCategory::locks, "A lock fence could not be checked");
                }
                memo.emplace_back(heads, passed);
                answer = passed;
            }
            if (*answer) m.releasing_.erase(key);
        }
    }

    static asio::awaitable<void> pollEach(Self self, std::set<LockDomain> domains) {
        for (const auto& domain : domains)
            co_await poll(self, domain);
    }

    // Gives up the listed paths the session really holds and ignores the rest. Paths must match
    // exactly after normalizing: releasing "src" does not release a separately held "src/a.cpp".
    static asio::awaitable<void> release(Self self, SessionID session, std::vector<std::string> paths,
                                         std::vector<DavevaHead> requiredHeads) {
        DavevaLockManager& m = *self;
        const Paths wanted = normalize(paths);
        auto found = m.heldBySession_.find(session);
        if (found == m.heldBySession_.end()) co_return;
        // Collected first, since the loop that follows erases from the very set this one walks.
        std::vector<LockKey> released;
        for (const auto& key : found->second)
            if (wanted.contains(key.path)) released.push_back(key);
        if (released.empty()) co_return;
        for (const auto& key : released) {
            m.holderOf_.erase(key);
            found->second.erase(key);
            // The hold and the fence change places without a suspension in between, so a fenced
            // path is never seen as free on its way from one table to the other.
            if (!requiredHeads.empty()) m.releasing_[key] = requiredHeads;
        }
        // Counted before the erase on the next line, which invalidates the iterator. A session
        // left with no keys is removed altogether, because sessionsHoldingLocks() lists every
        // entry of this table.
        const long remaining = static_cast<long>(found->second.size());
        if (found->second.empty()) m.heldBySession_.erase(found);

        std::vector<std::string> all;
        std::map<LockDomain, std::vector<std::string>> byDomain;
        for (const auto& key : released) {
            all.push_back(key.path);
            byDomain[key.domain].push_back(key.path);
        }
        std::sort(all.begin(), all.end());
        logNotice(LogCategory::locks, "LOCKTRACE release session=" + session.rawValue() + " paths=" +
                                          text::joined(all, ",") + " remaining=" + std::to_string(remaining) +
                                          " fenced=" + (requiredHeads.empty() ? "0" : "1"));
        std::set<LockDomain> domains;
        for (auto& [domain, list] : byDomain) {
            std::sort(list.begin(), list.end());
            appendLedger(m, Kind::released, domain, session, list, requiredHeads);
            domains.insert(domain);
        }
        emitLockEvent(m, session, {LockEvent::Kind::released, all});
        // The fence may be met already, so it is checked once before polling; if it passes,
        // waiters can get the paths in this same call. If not, the paths stay blocked until
        // recheckFences().
        if (!requiredHeads.empty()) co_await resolveFences(self, released);
        co_await pollEach(self, std::move(domains));
    }

    // Ends everything a session has in the manager: its holds in all domains, with or without a
    // fence, and its queued requests, whose callers receive a cancelled outcome.
    static asio::awaitable<void> releaseAll(Self self, SessionID session,
                                            std::vector<DavevaHead> requiredHeads) {
        DavevaLockManager& m = *self;
        std::vector<LockKey> released;
        std::set<LockDomain> domains;
        auto found = m.heldBySession_.find(session);
        if (found != m.heldBySession_.end()) {
            released.assign(found->second.begin(), found->second.end());
            m.heldBySession_.erase(found);
            std::vector<std::string> all;
            std::map<LockDomain, std::vector<std::string>> byDomain;
            for (const auto& key : released) {
                m.holderOf_.erase(key);
                domains.insert(key.domain);
                if (!requiredHeads.empty()) m.releasing_[key] = requiredHeads;
                all.push_back(key.path);
                byDomain[key.domain].push_back(key.path);
            }
            std::sort(all.begin(), all.end());
            logNotice(LogCategory::locks, "LOCKTRACE releaseAll session=" + session.rawValue() +
                                              " paths=" + text::joined(all, ","));
            for (auto& [domain, list] : byDomain) {
                std::sort(list.begin(), list.end());
                appendLedger(m, Kind::released, domain, session, list, requiredHeads);
            }
            emitLockEvent(m, session, {LockEvent::Kind::released, all});
        } else {
            logNotice(LogCategory::locks,
                      "LOCKTRACE releaseAll session=" + session.rawValue() + " held-nothing");
        }

        for (auto queue = m.queues_.begin(); queue != m.queues_.end();) {
            // A copy, because the erase further down destroys the map key while the name is still
            // needed for the ledger and the poll. The loop header has no increment for a similar
            // reason: erase() already returns the next position.
            const LockDomain domain = queue->first;
            const bool touched = std::any_of(queue->second.begin(), queue->second.end(),
                                             [&](const Waiter& waiter) { return waiter.session == session; });
            if (!touched) {
                ++queue;
                continue;
            }
            std::vector<Waiter> kept;
            for (auto& waiter : queue->second) {
                if (waiter.session != session)
                    kept.push_back(std::move(waiter));
                else
                    waiter.slot->resume(AcquireOutcome::cancelled());
            }
            if (kept.empty()) {
                queue = m.queues_.erase(queue);
            } else {
                queue->second = std::move(kept);
                ++queue;
            }
            // A domain where the session held paths has its released record by now. A session that
            // held in D1 and waited in D1 and D2 gets one record with paths for D1 and one without
            // paths for D2.
            if (!domains.contains(domain)) {
                appendLedger(m, Kind::released, domain, session, {}, {});
                domains.insert(domain);
            }
        }
        if (!requiredHeads.empty()) co_await resolveFences(self, released);
        co_await pollEach(self, std::move(domains));
    }

    // Tries the pending fences again. Nothing in this class calls it by itself, so a fence that
    // was not met at release time stays until a caller comes here.
    static asio::awaitable<void> recheckFences(Self self) {
        DavevaLockManager& m = *self;
        if (m.releasing_.empty()) co_return;
        // The keys are copied because resolveFences() erases from the table and suspends.
        // Comparing this list with the table afterwards shows which domains had a path freed, and
        // only those are polled.
        std::vector<LockKey> keys;
        for (const auto& [key, heads] : m.releasing_)
            keys.push_back(key);
        co_await resolveFences(self, keys);
        std::set<LockDomain> freed;
        for (const auto& key : keys)
            if (!m.releasing_.contains(key)) freed.insert(key.domain);
        co_await pollEach(self, std::move(freed));
    }

    static std::vector<std::string> releasingIn(const DavevaLockManager& m, const LockDomain& domain) {
        std::vector<std::string> paths;
        for (const auto& [key, heads] : m.releasing_)
            if (key.domain == domain) paths.push_back(key.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static asio::awaitable<std::vector<std::string>> releasingPaths(Self self, LockDomain domain) {
        co_return releasingIn(*self, domain);
    }

    static asio::awaitable<std::vector<std::string>> allReleasingPaths(Self self) {
        Paths paths;
        for (const auto& [key, heads] : self->releasing_)
            paths.insert(key.path);
        co_return sorted(paths);
    }

    // Searches from each session along its edges and reports it only if the search comes back to
    // it. With A to B, B to C and C to B, the result is B and C; A waits on the cycle but is not
    // part of it. The visited set keeps the search from A from circling forever.
    static std::set<SessionID> sessionsOnCycle(const std::map<SessionID, std::set<SessionID>>& graph) {
        std::set<SessionID> onCycle;
        for (const auto& [start, first] : graph) {
            std::vector<SessionID> stack(first.begin(), first.end());
            std::set<SessionID> visited;
            while (!stack.empty()) {
                SessionID next = stack.back();
                stack.pop_back();
                if (next == start) {
                    onCycle.insert(start);
                    break;
                }
                if (!visited.insert(next).second) continue;
                auto edges = graph.find(next);
                if (edges != graph.end())
                    stack.insert(stack.end(), edges->second.begin(), edges->second.end());
            }
        }
        return onCycle;
    }

    // Builds a graph with an edge from each waiting session to every session holding an
    // overlapping path in the same domain. It only reports the cycles and resolves none. Paths
    // behind a fence add no edge, as they have no holder to wait for.
    static asio::awaitable<std::set<SessionID>> deadlockedSessions(Self self) {
        std::map<SessionID, std::set<SessionID>> graph;
        for (const auto& [domain, queue] : self->queues_)
            for (const auto& waiter : queue)
                for (const auto& [key, holder] : self->holderOf_) {
                    // A session's own holds do not block it; an edge to itself would make it look
                    // deadlocked alone.
                    if (key.domain != domain || holder == waiter.session) continue;
                    const bool blocks =
                        std::any_of(waiter.delta.begin(), waiter.delta.end(),
                                    [&](const std::string& path) { return overlaps(path, key.path); });
                    if (blocks) graph[waiter.session].insert(holder);
                }
        co_return sessionsOnCycle(graph);
    }

    // Fills the holder tables from stored locks. It runs no update hook and emits no lock events,
    // but it does write acquired records, one per domain and holder with the paths sorted.
    static asio::awaitable<void> restore(Self self, std::vector<PersistedLock> locks) {
        DavevaLockManager& m = *self;
        std::map<LockDomain, std::map<SessionID, std::vector<std::string>>> restored;
        for (auto& lock : locks) {
            // The store hands over normal forms already; folding again costs nothing and keeps
            // every key of the table in the one form the free test compares.
            std::string path = ConflictDetector::normalize(lock.path);
            if (path.empty()) continue;
            LockDomain domain{lock.domain};
            // A key that is already held keeps its holder, so of two stored entries for the same
            // domain and path the first one counts.
            if (m.holderOf_.contains(LockKey{domain, path})) continue;
            grant(m, Paths{path}, lock.holder, domain);
            restored[domain][lock.holder].push_back(std::move(path));
        }
        for (auto& [domain, holders] : restored)
            for (auto& [holder, paths] : holders) {
                std::sort(paths.begin(), paths.end());
                appendLedger(m, Kind::acquired, domain, holder, std::move(paths), {});
            }
        co_return;
    }

    // A snapshot of one domain: holders ordered by session with sorted paths, and waiters in their
    // queue order, each with only the paths it still lacks.
    static asio::awaitable<DomainLockState> state(Self self, LockDomain domain) {
        DomainLockState view;
        std::map<SessionID, std::vector<std::string>> byHolder;
        for (const auto& [key, holder] : self->holderOf_)
            if (key.domain == domain) byHolder[holder].push_back(key.path);
        for (auto& [holder, paths] : byHolder) {
            std::sort(paths.begin(), paths.end());
            view.holders.push_back({holder, std::move(paths)});
        }
        auto queue = self->queues_.find(domain);
        if (queue != self->queues_.end())
            for (const auto& waiter : queue->second)
                view.waiters.push_back({waiter.session, sorted(waiter.delta)});
        view.releasing = releasingIn(*self, domain);
        co_return view;
    }

    static asio::awaitable<RawState> rawState(Self self) {
        RawState raw;
        for (const auto& [key, holder] : self->holderOf_)
            raw.holds.push_back({holder, key.domain, key.path});
        for (const auto& [domain, queue] : self->queues_)
            for (const auto& waiter : queue)
                raw.waits.push_back({waiter.session, domain, sorted(waiter.delta)});
        co_return raw;
    }

    static asio::awaitable<std::vector<std::string>> heldPaths(Self self, SessionID session) {
        std::vector<std::string> paths;
        auto found = self->heldBySession_.find(session);
        if (found != self->heldBySession_.end())
            for (const auto& key : found->second)
                paths.push_back(key.path);
        std::sort(paths.begin(), paths.end());
        co_return paths;
    }

    static asio::awaitable<bool> isWaiting(Self self, SessionID session) {
        for (const auto& [domain, queue] : self->queues_)
            for (const auto& waiter : queue)
                if (waiter.session == session) co_return true;
        co_return false;
    }

    static asio::awaitable<std::vector<SessionID>> sessionsHoldingLocks(Self self) {
        std::vector<SessionID> sessions;
        for (const auto& [session, keys] : self->heldBySession_)
            sessions.push_back(session);
        co_return sessions;
    }

    // Fences do not count: this can be true while releasing_ still has paths that block new
    // requests.
    static asio::awaitable<bool> isIdle(Self self) {
        co_return self->holderOf_.empty() && self->queues_.empty();
    }

    // One stream is current at a time. Asking for a new one finishes the earlier signal, whose
    // reader gets a last pending wake-up if there is one and then the end of its stream.
    static asio::awaitable<std::unique_ptr<SignalStream>> reconcileSignals(Self self) {
        auto signal = std::make_shared<Signal>();
        if (auto earlier = std::exchange(self->reconcileSignal_, signal)) earlier->finish();
        co_return std::make_unique<SignalReader>(std::move(signal));
    }

    static asio::awaitable<std::shared_ptr<OneShotEvent>> ledgerTail(Self self) {
        co_return self->ledgerTail_;
    }

    // The member to set is a template argument, so one body serves all the setters and the
    // assignment still happens on the strand.
    template <class Callback, Callback DavevaLockManager::*Field>
    static asio::awaitable<void> setCallback(Self self, Callback callback) {
        (*self).*Field = std::move(callback);
        co_return;
    }
};

// An empty executor is refused here, before a strand is built on it.
DavevaLockManager::DavevaLockManager(asio::any_io_executor executor) {
    if (!executor) throw std::invalid_argument("DavevaLockManager needs an executor");
    strand_ = asio::make_strand(executor);
}

// Finishing the signal wakes a reader still waiting in next() and ends its stream; the reader
// shares the signal and can outlive the manager.
DavevaLockManager::~DavevaLockManager() {
    if (reconcileSignal_) reconcileSignal_->finish();
}

// Brings paths into the form used for table keys. Empty results are dropped and duplicates
// collapse in the set, so a request made only of such paths ends as an empty delta and is granted
// as a no-op.
std::set<std::string> DavevaLockManager::normalize(const std::vector<std::string>& paths) {
    Paths normal;
    for (const auto& path : paths) {
        std::string one = ConflictDetector::normalize(path);
        if (!one.empty()) normal.insert(std::move(one));
    }
    return normal;
}

// True when one path equals the other or lies above it, compared part by part: "src" overlaps
// "src/a.cpp" but not "src2". An empty path overlaps nothing, while a non-empty one without parts,
// such as "/", overlaps every non-empty path.
bool DavevaLockManager::overlaps(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    const auto left = components(a);
    const auto right = components(b);
    const std::size_t shorter = std::min(left.size(), right.size());
    return std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(shorter), right.begin());
}

// Like the other awaitable methods, this needs the manager to be owned by a shared_ptr already,
// since shared_from_this() throws otherwise. The callback applies to operations that read it
// afterwards.
asio::awaitable<void> DavevaLockManager::setReapCheck(ReapCheck check) {
    co_await onStrand(strand_, &Bodies::setCallback<ReapCheck, &DavevaLockManager::reapCheck_>,
                      shared_from_this(), std::move(check));
}
asio::awaitable<void> DavevaLockManager::setUpdateOnGrant(UpdateOnGrant update) {
    co_await onStrand(strand_, &Bodies::setCallback<UpdateOnGrant, &DavevaLockManager::updateOnGrant_>,
                      shared_from_this(), std::move(update));
}
asio::awaitable<void> DavevaLockManager::setLockEventHandler(LockEventHandler handler) {
    co_await onStrand(strand_, &Bodies::setCallback<LockEventHandler, &DavevaLockManager::onLockEvent_>,
                      shared_from_this(), std::move(handler));
}
asio::awaitable<void> DavevaLockManager::setLedgerAppend(LedgerAppend append) {
    co_await onStrand(strand_, &Bodies::setCallback<LedgerAppend, &DavevaLockManager::ledgerAppend_>,
                      shared_from_this(), std::move(append));
}
asio::awaitable<void> DavevaLockManager::setFenceCheck(FenceCheck check) {
    co_await onStrand(strand_, &Bodies::setCallback<FenceCheck, &DavevaLockManager::fenceCheck_>,
                      shared_from_this(), std::move(check));
}

asio::awaitable<AcquireOutcome> DavevaLockManager::acquire(SessionID session, LockDomain domain,
                                                           std::vector<std::string> files) {
    co_return co_await onStrand(strand_, &Bodies::acquire, shared_from_this(), std::move(session),
                                std::move(domain), std::move(files));
}
asio::awaitable<bool> DavevaLockManager::wouldBlock(SessionID session, LockDomain domain,
                                                    std::vector<std::string> files) {
    co_return co_await onStrand(strand_, &Bodies::wouldBlock, shared_from_this(), std::move(session),
                                std::move(domain), std::move(files));
}
asio::awaitable<void> DavevaLockManager::poll(LockDomain domain) {
    co_await onStrand(strand_, &Bodies::poll, shared_from_this(), std::move(domain));
}
asio::awaitable<void> DavevaLockManager::release(SessionID session, std::vector<std::string> paths,
                                                 std::vector<DavevaHead> requiredHeads) {
    co_await onStrand(strand_, &Bodies::release, shared_from_this(), std::move(session), std::move(paths),
                      std::move(requiredHeads));
}
asio::awaitable<void> DavevaLockManager::releaseAll(SessionID session,
                                                    std::vector<DavevaHead> requiredHeads) {
    co_await onStrand(strand_, &Bodies::releaseAll, shared_from_this(), std::move(session),
                      std::move(requiredHeads));
}
asio::awaitable<void> DavevaLockManager::recheckFences() {
    co_await onStrand(strand_, &Bodies::recheckFences, shared_from_this());
}
asio::awaitable<std::vector<std::string>> DavevaLockManager::releasingPaths(LockDomain domain) {
    co_return co_await onStrand(strand_, &Bodies::releasingPaths, shared_from_this(), std::move(domain));
}
asio::awaitable<std::vector<std::string>> DavevaLockManager::allReleasingPaths() {
    co_return co_await onStrand(strand_, &Bodies::allReleasingPaths, shared_from_this());
}
asio::awaitable<std::set<SessionID>> DavevaLockManager::deadlockedSessions() {
    co_return co_await onStrand(strand_, &Bodies::deadlockedSessions, shared_from_this());
}
asio::awaitable<void> DavevaLockManager::restore(std::vector<PersistedLock> locks) {
    co_await onStrand(strand_, &Bodies::restore, shared_from_this(), std::move(locks));
}
asio::awaitable<DomainLockState> DavevaLockManager::state(LockDomain domain) {
    co_return co_await onStrand(strand_, &Bodies::state, shared_from_this(), std::move(domain));
}
asio::awaitable<DavevaLockManager::RawState> DavevaLockManager::rawState() {
    co_return co_await onStrand(strand_, &Bodies::rawState, shared_from_this());
}
asio::awaitable<std::vector<std::string>> DavevaLockManager::heldPaths(SessionID session) {
    co_return co_await onStrand(strand_, &Bodies::heldPaths, shared_from_this(), std::move(session));
}
asio::awaitable<bool> DavevaLockManager::isWaiting(SessionID session) {
    co_return co_await onStrand(strand_, &Bodies::isWaiting, shared_from_this(), std::move(session));
}
asio::awaitable<std::vector<SessionID>> DavevaLockManager::sessionsHoldingLocks() {
    co_return co_await onStrand(strand_, &Bodies::sessionsHoldingLocks, shared_from_this());
}
asio::awaitable<bool> DavevaLockManager::isIdle() {
    co_return co_await onStrand(strand_, &Bodies::isIdle, shared_from_this());
}
asio::awaitable<std::unique_ptr<DavevaLockManager::SignalStream>> DavevaLockManager::reconcileSignals() {
    co_return co_await onStrand(strand_, &Bodies::reconcileSignals, shared_from_this());
}
// Waits for the ledger records queued so far. The last event is enough, because each link sets its
// own only after the one before it has finished. Records added after the tail is read are not
// waited for, and a return does not mean that every append succeeded, as failures are only logged.
asio::awaitable<void> DavevaLockManager::ledgerQuiesce() {
    std::shared_ptr<OneShotEvent> tail = co_await onStrand(strand_, &Bodies::ledgerTail, shared_from_this());
    if (tail) co_await tail->waitUnlessCancelled();
}

} // namespace morvane
