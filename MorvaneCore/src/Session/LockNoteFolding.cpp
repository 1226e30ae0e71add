#include "MorvaneCore/Session/LockNoteFolding.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "MorvaneCore/Commands/RiskClassifier.h"

namespace morvane::LockNoteFolding {

namespace {

// The path form the conflict detection compares: spaces and tabs trimmed (line breaks kept, as
// they may be part of a name), then leading "./", leading "/" and trailing "/" removed as often
// as they occur.
std::string normalizedPath(std::string_view p) {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t'))
        p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t'))
        p.remove_suffix(1);
    while (p.starts_with("./"))
        p.remove_prefix(2);
    while (p.starts_with('/'))
        p.remove_prefix(1);
    while (p.ends_with('/'))
        p.remove_suffix(1);
    return std::string(p);
}

// The next non-empty "/"-separated component of p from pos on; empty at the end.
std::string_view nextComponent(std::string_view p, std::size_t& pos) {
    while (pos < p.size() && p[pos] == '/')
        ++pos;
    std::size_t start = pos;
    while (pos < p.size() && p[pos] != '/')
        ++pos;
    return p.substr(start, pos - start);
}

// Edits by the first component of their paths, so that finding a lock path's owner looks only
// at edits that can match it: a transcript holds thousands of edits and of lock notes, and a
// walk over every earlier edit per note would grow with the square of its length.
class EditIndex {
public:
    // `order` ranks the edits: the owner is the matching edit of the highest order below a bound.
    void add(std::size_t order, const PriorEdit* edit) {
        all_.push_back({order, edit});
        for (auto& path : edit->paths) {
            std::size_t pos = 0;
            auto& bucket = buckets_[nextComponent(path, pos)]; // "" for a path of slashes alone
            if (bucket.empty() || bucket.back().edit != edit) bucket.push_back({order, edit});
        }
    }

    const PriorEdit* owner(std::string_view lockPath, std::size_t below) const {
        if (lockPath.empty()) return nullptr;
        std::size_t pos = 0;
        auto first = nextComponent(lockPath, pos);
        if (first.empty()) return nearestMatch(all_, lockPath, below).edit; // a lock on "/" covers everything
        Entry best{};
        for (auto key : {first, std::string_view()}) {
            auto bucket = buckets_.find(key);
            if (bucket == buckets_.end()) continue;
            auto found = nearestMatch(bucket->second, lockPath, below);
            if (found.edit && (!best.edit || found.order > best.order)) best = found;
        }
        return best.edit;
    }

private:
    struct Entry {
        std::size_t order = 0;
        const PriorEdit* edit = nullptr;
    };

    // Entries are in ascending order, as they were added.
    static Entry nearestMatch(const std::vector<Entry>& entries, std::string_view lockPath,
                              std::size_t below) {
        auto end = std::lower_bound(entries.begin(), entries.end(), below,
                                    [](const Entry& e, std::size_t bound) { return e.order < bound; });
        for (auto it = end; it != entries.begin();) {
            --it;
            for (auto& path : it->edit->paths)
                if (lockPathMatches(lockPath, path)) return *it;
        }
        return {};
    }

    std::vector<Entry> all_;
    std::unordered_map<std::string_view, std::vector<Entry>> buckets_;
};

} // namespace

std::vector<std::string> editedPaths(const ToolCall& call, std::optional<std::string_view> worktreeRoot) {
    std::vector<std::string> paths;
    for (auto& raw : RiskClassifier::editedPaths(call.name, call.input)) {
        std::string_view p = raw;
        if (worktreeRoot && !worktreeRoot->empty() && p.starts_with(*worktreeRoot))
            p.remove_prefix(worktreeRoot->size());
        auto normal = normalizedPath(p);
        if (!normal.empty()) paths.push_back(std::move(normal));
    }
    return paths;
}

std::vector<PriorEdit> edits(const std::vector<TranscriptItem>& items,
                             std::optional<std::string_view> worktreeRoot) {
    std::vector<PriorEdit> result;
    for (auto& item : items) {
        auto* tool = item.as<TranscriptItem::Tool>();
        if (!tool) continue;
        auto paths = editedPaths(*tool->call, worktreeRoot);
        if (!paths.empty()) result.push_back(PriorEdit{tool->call->toolCallID, std::move(paths)});
    }
    return result;
}

bool lockPathMatches(std::string_view lockPath, std::string_view editPath) {
    if (lockPath.empty() || editPath.empty()) return false;
    std::size_t lockPos = 0, editPos = 0;
    for (;;) {
        auto l = nextComponent(lockPath, lockPos);
        auto e = nextComponent(editPath, editPos);
        if (l.empty() || e.empty()) return true; // one of them ran out: the shorter prefix agreed
        if (l != e) return false;
    }
}

LockNoteFold foldLockNotes(std::vector<TranscriptItem> items, std::optional<std::string_view> worktreeRoot,
                           const std::vector<PriorEdit>& priorEdits) {
    LockNoteFold fold;

    std::vector<PriorEdit> segmentEdits;
    std::vector<std::size_t> editPositions;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* tool = items[i].as<TranscriptItem::Tool>();
        if (!tool) continue;
        auto paths = editedPaths(*tool->call, worktreeRoot);
        if (paths.empty()) continue;
        segmentEdits.push_back(PriorEdit{tool->call->toolCallID, std::move(paths)});
        editPositions.push_back(i);
    }
    if (segmentEdits.empty() && priorEdits.empty()) {
        fold.items = std::move(items);
        return fold;
    }
    EditIndex segmentIndex;
    for (std::size_t k = 0; k < segmentEdits.size(); ++k)
        segmentIndex.add(editPositions[k], &segmentEdits[k]);
    // Prior edits rank by their place in the list; built only once a path misses the segment.
    std::optional<EditIndex> priorIndex;
    auto findOwner = [&](std::string_view lockPath, std::size_t notePosition) -> const PriorEdit* {
        // The nearest earlier edit wins; edits after the note never count.
        if (auto* owner = segmentIndex.owner(lockPath, notePosition)) return owner;
        if (priorEdits.empty()) return nullptr;
        if (!priorIndex) {
            priorIndex.emplace();
            for (std::size_t k = 0; k < priorEdits.size(); ++k)
                priorIndex->add(k, &priorEdits[k]);
        }
        return priorIndex->owner(lockPath, priorEdits.size());
    };

    std::vector<bool> folded(items.size(), false);
    bool anyFolded = false;
    for (std::size_t j = 0; j < items.size(); ++j) {
        auto* row = items[j].as<TranscriptItem::Event>();
        if (!row) continue;
        auto* note = row->event->kind.payloadIf<kind::Note>();
        if (!note || !note->lock || note->lock->paths.empty()) continue;

        std::vector<std::pair<const std::string*, std::vector<std::string>>> groups;
        bool everyPathOwned = true;
        for (auto& lockPath : note->lock->paths) {
            auto* owner = findOwner(lockPath, j);
            if (!owner) {
                everyPathOwned = false;
                break;
            }
            auto group = groups.begin();
            while (group != groups.end() && *group->first != owner->toolCallID)
                ++group;
            if (group == groups.end()) group = groups.insert(groups.end(), {&owner->toolCallID, {}});
            group->second.push_back(lockPath);
        }
        if (!everyPathOwned) continue;

        for (auto& [toolCallID, paths] : groups)
            fold.lockLines[*toolCallID].push_back(NoteLock{note->lock->state, std::move(paths)});
        folded[j] = true;
        anyFolded = true;
    }

    if (!anyFolded) {
        fold.items = std::move(items);
        return fold;
    }
    fold.items.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!folded[i]) fold.items.push_back(std::move(items[i]));
    return fold;
}

} // namespace morvane::LockNoteFolding
