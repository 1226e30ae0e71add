#pragma once

// What the user did to the transcript's rows (expanded one, revealed more of a list, opened a
// disclosure), kept by the item's identity rather than by the widget that showed it: the list
// hands a widget to whatever row scrolls into view, and rebuilds a row when its item changes,
// and neither may fold a row the user opened. A row inside a sub-agent's stream is named by the
// path of ids from the top-level item down to it. Main thread only.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {

// The ids from a top-level transcript item down to a row of a sub-agent's stream; one id for a
// top-level row.
using TranscriptItemPath = std::vector<std::string>;

class TranscriptViewState {
public:
    // A flag never set reads false: every row starts collapsed and without details.
    bool flag(const TranscriptItemPath& path, std::string_view name) const;
    // Answers whether the value changed.
    bool setFlag(const TranscriptItemPath& path, std::string_view name, bool value);

    // A count never set reads `start` (a sub-agent's stream first reveals 40 items).
    std::int64_t count(const TranscriptItemPath& path, std::string_view name, std::int64_t start) const;
    bool setCount(const TranscriptItemPath& path, std::string_view name, std::int64_t value);

    // A freshly opened chat starts with every row as first shown.
    void clear();
    bool empty() const { return flags_.empty() && counts_.empty(); }

private:
    // Paths are compared id by id, so no id can pass for two (["a/b"] is not ["a", "b"]).
    using Key = std::pair<TranscriptItemPath, std::string>;
    struct KeyView {
        const TranscriptItemPath& path;
        std::string_view name;
    };
    // Looks keys up without copying the path: rows read their state every time they are measured.
    struct KeyOrder {
        using is_transparent = void;
        static KeyView view(const Key& key) { return {key.first, key.second}; }
        static KeyView view(const KeyView& key) { return key; }
        template <class A, class B> bool operator()(const A& a, const B& b) const {
            const KeyView x = view(a), y = view(b);
            if (x.path != y.path) return x.path < y.path;
            return x.name < y.name;
        }
    };
    // Only flags that are set: the store grows with what the user opened, not with the rows.
    std::set<Key, KeyOrder> flags_;
    std::map<Key, std::int64_t, KeyOrder> counts_;
};

// Told when a row's view state changes, so that its host measures and draws the row again.
class TranscriptRowStateObserver {
public:
    virtual void rowStateChanged(const TranscriptItemPath& path) = 0;

protected:
    ~TranscriptRowStateObserver() = default;
};

// One row's view of the store, handed to a row kind when it measures the row and when it binds
// a widget to it; a widget keeps it to record what its controls change. The store and observer
// must outlive the handle (the list that made it owns both and the widgets that hold it).
class TranscriptRowState {
public:
    TranscriptRowState(TranscriptViewState& store, TranscriptItemPath path,
                       TranscriptRowStateObserver* observer = nullptr)
        : store_(&store), observer_(observer), path_(std::move(path)) {}

    const TranscriptItemPath& path() const { return path_; }

    bool flag(std::string_view name) const { return store_->flag(path_, name); }
    std::int64_t count(std::string_view name, std::int64_t start) const {
        return store_->count(path_, name, start);
    }
    // A change tells the observer; writing the value already held does not.
    void setFlag(std::string_view name, bool value);
    void setCount(std::string_view name, std::int64_t value);

    // The state of the row `id` of this row's sub-agent stream.
    TranscriptRowState child(const std::string& id) const;

private:
    TranscriptViewState* store_;
    TranscriptRowStateObserver* observer_;
    TranscriptItemPath path_;
};

} // namespace morvane
