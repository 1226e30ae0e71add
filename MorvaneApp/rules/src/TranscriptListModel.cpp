/*
 * Keeps the vertical layout of a list of rows and updates it when the rows change.
 * diffTranscriptList matches old and new rows by id, and replace and replaceTail use that match to
 * carry known heights over. A height change only lowers settled_, the row up to which tops_ is
 * still right; the position queries call settleTops before they read tops_, and it recomputes from
 * there on. The vectors, firstIndex_ and unmeasured_ describe the same rows and have to change
 * together.
 */
#include "MorvaneAppRules/TranscriptListModel.h"

#include <algorithm>
#include <cassert>
#include <ranges>
#include <utility>

namespace morvane {

TranscriptListDiff diffTranscriptList(std::span<const std::string> oldIDs,
                                      std::span<const std::string> newIDs,
                                      const std::function<bool(std::size_t, std::size_t)>& equal) {
    std::unordered_map<std::string_view, std::size_t> oldIndex;
    oldIndex.reserve(oldIDs.size());
    // With a repeated old id, emplace keeps the first row, and the later ones are never matched.
    for (std::size_t i = 0; i < oldIDs.size(); ++i)
        oldIndex.emplace(oldIDs[i], i);

    TranscriptListDiff diff;
    diff.previous.resize(newIDs.size());
    for (std::size_t i = 0; i < newIDs.size(); ++i) {
        const auto found = oldIndex.find(newIDs[i]);
        if (found == oldIndex.end()) {
            diff.changed.push_back(i);
            continue;
        }
        const std::size_t old = found->second;
        // A repeated id must not hand one old row's widget and height to two new rows.
        oldIndex.erase(found);
        diff.previous[i] = old;
        if (!equal(old, i)) diff.changed.push_back(i);
    }
    return diff;
}

TranscriptListDiff TranscriptListModel::replace(std::vector<std::string> ids,
                                                const std::function<bool(std::size_t, std::size_t)>& equal) {
    TranscriptListDiff diff = diffTranscriptList(ids_, ids, equal);
    std::vector<int> heights(ids.size(), -1);
    std::vector<std::uint8_t> estimated(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (diff.previous[i]) {
            heights[i] = heights_[*diff.previous[i]];
            estimated[i] = estimated_[*diff.previous[i]];
        }
    // A changed row keeps its old height as an estimate until it is measured again, so that
    // the rows around it do not jump in the meantime.
    for (std::size_t changed : diff.changed)
        estimated[changed] = heights[changed] >= 0 ? 1 : 0;

    // The old vectors can be replaced only now, since diff.previous holds indexes into them.
    ids_ = std::move(ids);
    heights_ = std::move(heights);
    estimated_ = std::move(estimated);
    unmeasured_ = 0;
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (!measured(i)) ++unmeasured_;
    firstIndex_.clear();
    firstIndex_.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i)
        firstIndex_.emplace(ids_[i], i);
    // There is one entry more than there are rows: the last tells where a further row would start,
    // and contentHeight builds on it.
    tops_.assign(ids_.size() + 1, 0);
    tops_[0] = frame_.topPadding;
    settled_ = 0;
    return diff;
}

TranscriptListDiff
TranscriptListModel::replaceTail(std::size_t from, std::vector<std::string> tailIDs,
                                 const std::function<bool(std::size_t, std::size_t)>& equal) {
    from = std::min(from, ids_.size());
    const std::span<const std::string> oldTail = std::span<const std::string>(ids_).subspan(from);
    TranscriptListDiff diff =
        diffTranscriptList(oldTail, tailIDs, [&](std::size_t before, std::size_t after) {
            return equal(from + before, from + after);
        });
    std::vector<int> heights(tailIDs.size(), -1);
    std::vector<std::uint8_t> estimated(tailIDs.size(), 0);
    for (std::size_t i = 0; i < tailIDs.size(); ++i)
        if (diff.previous[i]) {
            heights[i] = heights_[from + *diff.previous[i]];
            estimated[i] = estimated_[from + *diff.previous[i]];
        }
    for (std::size_t& changed : diff.changed) {
        estimated[changed] = heights[changed] >= 0 ? 1 : 0;
        // Shifted to rows of the full list: with `from` 10, tail row 2 is reported as 12. The
        // entries of diff.previous are not shifted and stay counted from `from`.
        changed += from;
    }

    for (std::size_t i = from; i < ids_.size(); ++i) {
        if (!measured(i)) --unmeasured_;
        // An id that also occurs before the tail keeps its entry, because that entry names the
        // earlier row; only entries that point at a removed row go.
        if (const auto found = firstIndex_.find(ids_[i]); found != firstIndex_.end() && found->second == i)
            firstIndex_.erase(found);
    }
    ids_.resize(from);
    heights_.resize(from);
    estimated_.resize(from);
    ids_.reserve(from + tailIDs.size());
    heights_.reserve(from + tailIDs.size());
    estimated_.reserve(from + tailIDs.size());
    for (std::size_t i = 0; i < tailIDs.size(); ++i) {
        // An existing entry is left alone by emplace, so firstIndex_ goes on naming the first row
        // with an id. This has to come before the next line moves the string away.
        firstIndex_.emplace(tailIDs[i], from + i);
        ids_.push_back(std::move(tailIDs[i]));
        heights_.push_back(heights[i]);
        estimated_.push_back(estimated[i]);
        if (heights[i] < 0 || estimated[i]) ++unmeasured_;
    }
    tops_.resize(ids_.size() + 1, 0);
    tops_[0] = frame_.topPadding;
    // The tops up to and including `from` depend only on rows that were kept, so a change at the
    // end does not force the rows above to be added up again.
    settled_ = std::min(settled_, from);
    return diff;
}

std::optional<std::size_t> TranscriptListModel::indexOf(const std::string& id) const {
    const auto found = firstIndex_.find(id);
    if (found == firstIndex_.end()) return std::nullopt;
    return found->second;
}

void TranscriptListModel::setHeight(std::size_t row, int height) {
    assert(row < heights_.size());
    height = std::max(height, 0);
    // The count is adjusted before the flag is cleared, since measured(row) must still see the old
    // state.
    if (!measured(row)) --unmeasured_;
    estimated_[row] = 0;
    if (heights_[row] == height) return;
    heights_[row] = height;
    // A row's own top does not depend on its height, so only the tops after it have to be computed
    // again.
    settled_ = std::min(settled_, row);
}

void TranscriptListModel::setEstimate(std::size_t row, int height) {
    assert(row < heights_.size());
    height = std::max(height, 0);
    if (measured(row)) ++unmeasured_;
    estimated_[row] = 1;
    if (heights_[row] == height) return;
    heights_[row] = height;
    settled_ = std::min(settled_, row);
}

void TranscriptListModel::invalidate(std::size_t row) {
    assert(row < heights_.size());
    if (heights_[row] < 0) return;
    if (measured(row)) ++unmeasured_;
    heights_[row] = -1;
    estimated_[row] = 0;
    settled_ = std::min(settled_, row);
}

void TranscriptListModel::setTopPadding(int topPadding) {
    if (topPadding == frame_.topPadding) return;
    frame_.topPadding = topPadding;
    tops_[0] = topPadding;
    settled_ = 0;
}

void TranscriptListModel::invalidateAll() {
    std::ranges::fill(heights_, -1);
    std::ranges::fill(estimated_, 0);
    unmeasured_ = heights_.size();
    settled_ = 0;
}

// Fills in the cached tops from settled_ on, even though the method is const. With top padding 8,
// spacing 4 and heights 20 and 30, the entries are 8, 32 and 66.
void TranscriptListModel::settleTops() const {
    for (std::size_t i = settled_; i < ids_.size(); ++i)
        tops_[i + 1] = tops_[i] + height(i) + frame_.spacing;
    settled_ = ids_.size();
}

std::int64_t TranscriptListModel::top(std::size_t row) const {
    assert(row < ids_.size());
    settleTops();
    return tops_[row];
}

std::int64_t TranscriptListModel::contentHeight() const {
    if (ids_.empty()) return 0;
    settleTops();
    // The spacing after the last row is taken back: with the rows from the settleTops example and
    // bottom padding 10, 66 - 4 + 10 gives 72.
    return tops_[ids_.size()] - frame_.spacing + frame_.bottomPadding;
}

TranscriptListModel::Range TranscriptListModel::rowsIn(std::int64_t from, std::int64_t to) const {
    // Merely touching a bound does not count as overlap. In the settleTops example the rows cover
    // 8 to 28 and 32 to 62, so 28 to 32 falls into the gap and gives the empty range {1, 1}, while
    // 27 to 33 gives {0, 2}.
    if (from >= to || ids_.empty()) return {};
    settleTops();
    const auto rows = std::views::iota(std::size_t(0), ids_.size());
    // Both bounds rise with the row, so each is one binary search.
    const std::size_t first = std::size_t(
        std::ranges::partition_point(rows, [&](std::size_t i) { return tops_[i] + height(i) <= from; }) -
        rows.begin());
    const std::size_t last = std::size_t(
        std::ranges::partition_point(rows, [&](std::size_t i) { return tops_[i] < to; }) - rows.begin());
    if (first >= last) return {first, first};
    return {first, last};
}

std::optional<std::size_t> TranscriptListModel::rowAtOrBelow(std::int64_t y) const {
    if (ids_.empty()) return std::nullopt;
    settleTops();
    const auto rows = std::views::iota(std::size_t(0), ids_.size());
    // A y in the gap between two rows yields the row below it, and one at or past the bottom of
    // the last row yields nothing.
    const auto found =
        std::ranges::partition_point(rows, [&](std::size_t i) { return tops_[i] + height(i) <= y; });
    if (found == rows.end()) return std::nullopt;
    return std::size_t(found - rows.begin());
}

} // namespace morvane
