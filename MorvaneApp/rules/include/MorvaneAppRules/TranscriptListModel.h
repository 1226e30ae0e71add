#pragma once

// The bookkeeping of the virtualised transcript list, free of Qt: which rows of a new list
// continue rows of the previous one, every row's measured height and where it sits, and which
// rows meet a band of the content (the viewport plus a margin). The list measures exactly only
// the rows near that band and gives the others an estimate, and builds widgets only for the
// rows in the band, so a new list must tell it exactly which rows changed, and a scroll must
// find its rows without walking the whole transcript.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane {

struct TranscriptListDiff {
    // Per row of the new list: the row of the old list with the same id, if there was one.
    std::vector<std::optional<std::size_t>> previous;
    // The rows of the new list to bind and measure again, in order: new ones and those that
    // compare unequal to the row they continue.
    std::vector<std::size_t> changed;
};

// `equal(oldIndex, newIndex)` is asked only for rows with the same id. An id that occurs twice
// in the new list continues its old row once; the later copies are new rows.
TranscriptListDiff diffTranscriptList(std::span<const std::string> oldIDs,
                                      std::span<const std::string> newIDs,
                                      const std::function<bool(std::size_t, std::size_t)>& equal);

class TranscriptListModel {
public:
    // The list's vertical frame, in pixels: room above the first row, between rows and after
    // the last.
    struct Frame {
        int topPadding = 0;
        int spacing = 0;
        int bottomPadding = 0;
    };
    // Rows [first, last) in list order.
    struct Range {
        std::size_t first = 0;
        std::size_t last = 0;
        bool empty() const { return first >= last; }
        std::size_t size() const { return empty() ? 0 : last - first; }
        friend bool operator==(const Range&, const Range&) = default;
    };

    TranscriptListModel() = default;
    explicit TranscriptListModel(Frame frame) : frame_(frame) {}

    // Takes the ids of the new list. Heights of rows that continue unchanged are kept; the
    // changed rows are unmeasured until `setHeight`, those that continue an old row keeping its
    // height as their estimate.
    TranscriptListDiff replace(std::vector<std::string> ids,
                               const std::function<bool(std::size_t, std::size_t)>& equal);

    // Keeps rows [0, from) as they are, with their heights and places, and takes `tailIDs` as
    // the rows from `from` on (a `from` past the end counts as the end). Rows of the old tail
    // that continue unchanged in the new one keep their heights. The work is the tail's, never
    // the whole list's, so the list's ids are expected to be unique, as the view makes them.
    // `equal` and `changed` count in indices of the whole list; `previous[i]` is for row
    // from + i.
    TranscriptListDiff replaceTail(std::size_t from, std::vector<std::string> tailIDs,
                                   const std::function<bool(std::size_t, std::size_t)>& equal);

    // Room above the first row changes, as when something floats over the list's top.
    void setTopPadding(int topPadding);

    std::size_t size() const { return ids_.size(); }
    const std::string& id(std::size_t row) const { return ids_[row]; }
    const std::vector<std::string>& ids() const { return ids_; }
    // The first row with `id`.
    std::optional<std::size_t> indexOf(const std::string& id) const;

    // An unmeasured row takes no room until it is measured or given an estimate; an estimated
    // row takes its estimate's room but still counts as unmeasured.
    bool measured(std::size_t row) const { return heights_[row] >= 0 && !estimated_[row]; }
    bool estimated(std::size_t row) const { return heights_[row] >= 0 && estimated_[row]; }
    int height(std::size_t row) const { return heights_[row] < 0 ? 0 : heights_[row]; }
    void setHeight(std::size_t row, int height);
    void setEstimate(std::size_t row, int height);
    void invalidate(std::size_t row);
    // After a change of width every row's height is unknown.
    void invalidateAll();
    std::size_t unmeasuredCount() const { return unmeasured_; }

    // Where a row begins, counted from the top of the content.
    std::int64_t top(std::size_t row) const;
    std::int64_t bottom(std::size_t row) const { return top(row) + height(row); }
    std::int64_t contentHeight() const;
    // The rows that meet [from, to) of the content; a band inside a gap between rows is empty.
    Range rowsIn(std::int64_t from, std::int64_t to) const;
    // The row that covers `y`, or the next one below when `y` falls into a gap; none past the end.
    std::optional<std::size_t> rowAtOrBelow(std::int64_t y) const;

private:
    void settleTops() const;

    Frame frame_;
    std::vector<std::string> ids_;
    std::unordered_map<std::string, std::size_t> firstIndex_;
    std::vector<int> heights_;            // -1: unmeasured
    std::vector<std::uint8_t> estimated_; // 1: heights_ holds an estimate
    std::size_t unmeasured_ = 0;
    // tops_[i] is where row i begins; tops_[size()] is past the last row's spacing. Valid up
    // to `settled_`: a changed height moves every row below it, recomputed on the next read.
    mutable std::vector<std::int64_t> tops_{0};
    mutable std::size_t settled_ = 0;
};

} // namespace morvane
