/*
 * Keeps view state for transcript items, keyed by item path and name: flags that are on, and
 * counts. TranscriptRowState is a handle that ties one path to a shared store; its setters write
 * through and tell the observer only when the store reports a real change.
 */
#include "MorvaneAppRules/TranscriptViewState.h"

namespace morvane {

bool TranscriptViewState::flag(const TranscriptItemPath& path, std::string_view name) const {
    if (flags_.empty()) return false;
    return flags_.find(KeyView{path, name}) != flags_.end();
}

bool TranscriptViewState::setFlag(const TranscriptItemPath& path, std::string_view name, bool value) {
    const auto found = flags_.find(KeyView{path, name});
    // A flag is on when its key is present. Past this check a false value means that found is a
    // real entry, so erase never receives end().
    if (value == (found != flags_.end())) return false;
    if (value)
        flags_.emplace(path, std::string(name));
    else
        flags_.erase(found);
    return true;
}

std::int64_t TranscriptViewState::count(const TranscriptItemPath& path, std::string_view name,
                                        std::int64_t start) const {
    if (counts_.empty()) return start;
    const auto found = counts_.find(KeyView{path, name});
    return found == counts_.end() ? start : found->second;
}

bool TranscriptViewState::setCount(const TranscriptItemPath& path, std::string_view name,
                                   std::int64_t value) {
    const auto found = counts_.find(KeyView{path, name});
    if (found != counts_.end()) {
        if (found->second == value) return false;
        found->second = value;
        return true;
    }
    // A first set reports a change even if the value equals the start a reader passes to count().
    counts_.emplace(Key{path, std::string(name)}, value);
    return true;
}

void TranscriptViewState::clear() {
    flags_.clear();
    counts_.clear();
}

void TranscriptRowState::setFlag(std::string_view name, bool value) {
    if (store_->setFlag(path_, name, value) && observer_) observer_->rowStateChanged(path_);
}

void TranscriptRowState::setCount(std::string_view name, std::int64_t value) {
    if (store_->setCount(path_, name, value) && observer_) observer_->rowStateChanged(path_);
}

// The child shares this row's store and observer; only the path is a copy, one id longer.
TranscriptRowState TranscriptRowState::child(const std::string& id) const {
    TranscriptItemPath path = path_;
    path.push_back(id);
    return TranscriptRowState(*store_, std::move(path), observer_);
}

} // namespace morvane
