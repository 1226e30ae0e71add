#pragma once

// Observation of main-thread state, free of any interface toolkit. A registrar belongs to one
// observable object and numbers its observed properties 0..count-1. Reading a property inside
// `withObservationTracking` records it; the tracking's change action then runs once, right after
// the next write of any property it read, and never when its token was dropped first. Views
// use `TrackedReader`, which re-runs its reader at most once per main-loop turn however many
// writes land in that turn.
//
// Everything here is confined to the main thread, like the objects it observes.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace morvane {

class MainExecutor;

using ObservationKey = std::uint32_t;

class ObservationRegistrar {
public:
    explicit ObservationRegistrar(std::size_t keyCount = 0);
    ObservationRegistrar(const ObservationRegistrar&) = delete;
    ObservationRegistrar& operator=(const ObservationRegistrar&) = delete;

    // Records a read of `key` for the tracking being evaluated, if any.
    void access(ObservationKey key) const;
    // Brackets a change of `key`: the trackers that read it fire once the change is done.
    void willSet(ObservationKey key) const;
    void didSet(ObservationKey key) const;

    // Trackers waiting for a change of `key` (for tests and diagnostics).
    std::size_t pendingTrackerCount(ObservationKey key) const;

    struct Tracker;
    void addTracker(ObservationKey key, const std::shared_ptr<Tracker>& tracker) const;

private:
    mutable std::vector<std::vector<std::weak_ptr<Tracker>>> trackersByKey_;
};

// Keeps a tracking alive; dropping it cancels the change action.
class ObservationToken {
public:
    ObservationToken() = default;
    explicit ObservationToken(std::shared_ptr<void> state) : state_(std::move(state)) {}
    explicit operator bool() const { return state_ != nullptr; }
    void reset() { state_.reset(); }

private:
    std::shared_ptr<void> state_;
};

// Runs `read` now; `onChange` runs once, after the first write of any observed property `read`
// read. Trackings nest: a read belongs to the innermost one.
[[nodiscard]] ObservationToken withObservationTracking(const std::function<void()>& read,
                                                       std::function<void()> onChange);

// A reader (a view's render) kept current: it runs at construction and again, on the main
// executor, once per loop turn after properties it read have changed. Dropping it stops it.
class TrackedReader {
public:
    TrackedReader(std::shared_ptr<MainExecutor> executor, std::function<void()> read);
    ~TrackedReader();
    TrackedReader(const TrackedReader&) = delete;
    TrackedReader& operator=(const TrackedReader&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
