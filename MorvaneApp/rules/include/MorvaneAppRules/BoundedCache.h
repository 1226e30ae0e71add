#pragma once

// A least-recently-used cache of immutable values, bounded by a count of entries and by a byte
// budget over keys and values, safe from any thread. The renderers keep what they made here:
// a streamed answer is rendered again on every update, and each near-copy would otherwise stay.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morvane {

template <typename Key, typename Value, typename Hash = std::hash<Key>> class BoundedCache {
public:
    struct Limits {
        std::size_t entries = 0;
        // Zero: no byte budget.
        std::size_t bytes = 0;
    };
    // What one entry weighs against the byte budget: its key and value as stored.
    using Weigh = std::function<std::size_t(const Key&, const Value&)>;

    BoundedCache(Limits limits, Weigh weigh) : limits_(limits), weigh_(std::move(weigh)) {}

    std::shared_ptr<const Value> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return found->second->value;
    }

    // Keeps `value` under `key`, replacing what was there, and answers the kept value. A value
    // heavier than the whole budget is answered but not kept.
    std::shared_ptr<const Value> insert(const Key& key, Value value) {
        auto shared = std::make_shared<const Value>(std::move(value));
        const std::size_t weight = weigh_(key, *shared);
        std::lock_guard lock(mutex_);
        if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
        if (limits_.entries == 0 || (limits_.bytes != 0 && weight > limits_.bytes)) return shared;
        order_.push_front(Entry{key, shared, weight});
        index_.emplace(key, order_.begin());
        bytes_ += weight;
        while (order_.size() > limits_.entries || (limits_.bytes != 0 && bytes_ > limits_.bytes))
            erase(std::prev(order_.end()));
        return shared;
    }

    // The kept value, or `make()`'s, kept. `make` runs outside the lock: two threads asking for
    // one key at once may both make it, and the later one is kept.
    template <typename Make> std::shared_ptr<const Value> findOrInsert(const Key& key, Make&& make) {
        if (auto found = find(key)) return found;
        return insert(key, std::forward<Make>(make)());
    }

    void clear() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
        bytes_ = 0;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return order_.size();
    }
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        Key key;
        std::shared_ptr<const Value> value;
        std::size_t weight = 0;
    };
    using Position = typename std::list<Entry>::iterator;

    void erase(Position position) {
        bytes_ -= position->weight;
        index_.erase(position->key);
        order_.erase(position);
    }

    Limits limits_;
    Weigh weigh_;
    mutable std::mutex mutex_;
    std::list<Entry> order_; // most recently used first
    std::unordered_map<Key, Position, Hash> index_;
    std::size_t bytes_ = 0;
};

} // namespace morvane
