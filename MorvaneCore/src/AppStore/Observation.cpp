/*
 * Calls an action once when a property that a function has read is next set. While
 * withObservationTracking evaluates the function, access notes registrar and key in a thread-local
 * scope; afterwards one shared tracker is registered under each noted key, and didSet fires it.
 * Registrars refer to trackers weakly, so the returned token keeps the registration alive.
 * TrackedReader builds on this: it reads at construction, and a later change posts a new read to
 * its executor, which registers afresh.
 */
#include "MorvaneCore/AppStore/State/Observation.h"

#include <algorithm>
#include <utility>

#include "MorvaneCore/AppStore/State/MainExecutor.h"

namespace morvane {

// One tracker can stand in the lists of several keys; fired lets the first didSet win and the
// others skip it.
struct ObservationRegistrar::Tracker {
    std::function<void()> onChange;
    bool fired = false;
};

namespace {

// The reads of the tracking being evaluated on this thread; nested trackings stack.
struct TrackingScope {
    std::vector<std::pair<const ObservationRegistrar*, ObservationKey>> reads;
    TrackingScope* outer = nullptr;
};
thread_local TrackingScope* currentScope = nullptr;

} // namespace

ObservationRegistrar::ObservationRegistrar(std::size_t keyCount) : trackersByKey_(keyCount) {}

void ObservationRegistrar::access(ObservationKey key) const {
    if (currentScope) currentScope->reads.emplace_back(this, key);
}

void ObservationRegistrar::willSet(ObservationKey) const {}

void ObservationRegistrar::didSet(ObservationKey key) const {
    // A key past the end has no tracker, since addTracker grows the table before it registers one.
    if (key >= trackersByKey_.size()) return;
    // Taken out first: a change action may read and register again (or write again), and
    // those registrations wait for the next change, not this one.
    auto waiting = std::exchange(trackersByKey_[key], {});
    for (auto& weak : waiting) {
        auto tracker = weak.lock();
        if (!tracker || tracker->fired) continue;
        tracker->fired = true;
        auto onChange = std::move(tracker->onChange);
        if (onChange) onChange();
    }
}

std::size_t ObservationRegistrar::pendingTrackerCount(ObservationKey key) const {
    if (key >= trackersByKey_.size()) return 0;
    return std::count_if(trackersByKey_[key].begin(), trackersByKey_[key].end(), [](const auto& weak) {
        auto tracker = weak.lock();
        return tracker && !tracker->fired;
    });
}

void ObservationRegistrar::addTracker(ObservationKey key, const std::shared_ptr<Tracker>& tracker) const {
    if (key >= trackersByKey_.size()) trackersByKey_.resize(key + 1);
    auto& list = trackersByKey_[key];
    // A property that is read often and written rarely would otherwise collect dead entries.
    std::erase_if(list, [](const auto& weak) {
        auto t = weak.lock();
        return !t || t->fired;
    });
    list.push_back(tracker);
}

ObservationToken withObservationTracking(const std::function<void()>& read, std::function<void()> onChange) {
    TrackingScope scope;
    scope.outer = currentScope;
    currentScope = &scope;
    try {
        read();
    } catch (...) {
        // The scope lives in this stack frame, so the thread-local pointer must leave it on a
        // throw as well.
        currentScope = scope.outer;
        throw;
    }
    currentScope = scope.outer;

    auto tracker = std::make_shared<ObservationRegistrar::Tracker>();
    tracker->onChange = std::move(onChange);
    auto& reads = scope.reads;
    // Reading key 0, key 1 and key 0 again leaves two pairs; a repeat would make
    // pendingTrackerCount count the tracker twice.
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    for (const auto& [registrar, key] : reads)
        registrar->addTracker(key, tracker);
    return ObservationToken(std::move(tracker));
}

struct TrackedReader::State {
    std::shared_ptr<MainExecutor> executor;
    std::function<void()> read;
    ObservationToken token;
    bool rerunPosted = false;
    bool stopped = false;

    static void run(const std::shared_ptr<State>& self) {
        // The state owns the token and through it the action; a strong capture would close a cycle
        // that keeps the state alive.
        std::weak_ptr<State> weak = self;
        self->token = withObservationTracking(self->read, [weak] { changed(weak); });
    }
    static void changed(const std::weak_ptr<State>& weak) {
        auto self = weak.lock();
        if (!self || self->stopped || self->rerunPosted) return;
        self->rerunPosted = true;
        self->executor->post([weak] {
            auto state = weak.lock();
            if (!state || state->stopped) return;
            // Cleared before the new tracker is registered: with the flag still set, its action
            // would return early and no read would follow.
            state->rerunPosted = false;
            run(state);
        });
    }
};

TrackedReader::TrackedReader(std::shared_ptr<MainExecutor> executor, std::function<void()> read)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->read = std::move(read);
    State::run(state_);
}

TrackedReader::~TrackedReader() {
    state_->stopped = true;
    state_->token.reset();
}

} // namespace morvane
