#include "TranscriptList/TranscriptListView.h"

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimerEvent>
#include <QWidget>
#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <utility>

#include "Widgets/AnimationTimer.h"

namespace morvane {

namespace {

// Widgets kept for reuse per kind beyond those in view. A jump across the list hands back every
// widget and takes as many again, so the pool holds up to the most ever alive at once.
constexpr std::size_t poolLimit = 32;

// Exact heights a row keeps: the widths of a window moved between two sizes and one more.
constexpr std::size_t rowHeightWidthsKept = 3;
// Widths a kind keeps what its rows measured at, for the estimates.
constexpr std::size_t kindStatsWidthsKept = 8;
// Placing the band measures the rows that come into it, which moves the band; it settles in a
// pass or two, and a bad estimate never makes a layout loop for long.
constexpr int bandLayoutPasses = 16;
constexpr std::chrono::milliseconds rowFadeFrame{16};
// An idle slice gives the event loop back after this long, however many rows are left.
constexpr std::chrono::milliseconds idleSliceBudget{4};
// New rows in a new list past which the other rows' estimates are worked out again.
constexpr std::size_t refineAfterNewRows = 64;

TranscriptListModel::Frame frameOf(const TranscriptListView::Geometry& geometry) {
    return {geometry.topPadding, geometry.spacing, geometry.bottomPadding};
}

// A repeated id gets a key of its own, so that each copy has its own widget and height.
std::vector<std::string> uniqueKeys(const std::vector<TranscriptListRow>& rows) {
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    std::unordered_set<std::string> seen;
    seen.reserve(rows.size());
    for (const TranscriptListRow& row : rows) {
        std::string key = row.id;
        for (int copy = 2; !seen.insert(key).second; ++copy)
            key = row.id + '\0' + std::to_string(copy);
        keys.push_back(std::move(key));
    }
    return keys;
}

// The standard curves as cubic Béziers from (0, 0) to (1, 1), for the glides.
double transcriptListEaseOut(double progress) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

double transcriptListEaseInOut(double progress) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

double transcriptGlideProgress(int frame, std::chrono::milliseconds duration) {
    return double(frame * rowFadeFrame.count()) / double(duration.count());
}

} // namespace

TranscriptListView::TranscriptListView(QWidget* parent) : TranscriptListView(Geometry{}, parent) {}

TranscriptListView::TranscriptListView(Geometry geometry, QWidget* parent)
    : QAbstractScrollArea(parent), geometry_(geometry), model_(frameOf(geometry)) {
    setFrameShape(QFrame::NoFrame);
    // A scroll bar that came and went with the content would change the rows' width and so
    // every row's height, which could bring it back.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(24);
    // The column's surface shows through between the rows.
    viewport()->setBackgroundRole(QPalette::Window);
}

TranscriptListView::~TranscriptListView() {
    fadeTimer_.reset();
    widthGlide_.reset();
    endGlide_.reset();
    idleQuietTimer_.stop();
    idleSlice_.stop();
    // The kinds may hold what their widgets need: the widgets go first, also those whose
    // deletion was only scheduled.
    live_.clear();
    pools_.clear();
    qDeleteAll(viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void TranscriptListView::registerKind(const std::string& name, std::unique_ptr<TranscriptRowKind> kind) {
    assert(kind);
    int index = int(kinds_.size());
    if (const auto found = kindIndex_.find(name); found != kindIndex_.end()) {
        index = found->second;
        // The widgets of the kind replaced cannot show rows of the new one.
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->second.kind != index) {
                ++it;
                continue;
            }
            stopFade(it->first, it->second.widget);
            release(it->second);
            it = live_.erase(it);
        }
        for (QWidget* widget : pools_[std::size_t(index)])
            delete widget;
        pools_[std::size_t(index)].clear();
        kinds_[std::size_t(index)] = std::move(kind);
    } else {
        kindIndex_.emplace(name, index);
        kinds_.push_back(std::move(kind));
        pools_.emplace_back();
    }
    kinds_[std::size_t(index)]->listFontChanged(font());
    stats_.resize(kinds_.size());
    stats_[std::size_t(index)].clear();
    if (rows_.empty()) return;
    // Rows already given may be of this kind.
    const Anchor anchor = captureAnchor();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].row.kind == name) {
            rows_[i].kind = index;
            rows_[i].heights.clear();
            model_.setEstimate(i, estimateRow(i, measuredWidth_));
        }
    relayout(anchor);
}

std::vector<TranscriptListView::Row> TranscriptListView::makeRows(std::vector<TranscriptListRow> rows) {
    std::vector<Row> made;
    made.reserve(rows.size());
    for (TranscriptListRow& row : rows) {
        const auto kind = kindIndex_.find(row.kind);
        TranscriptItemPath path{row.id};
        made.push_back(Row{std::move(row), kind == kindIndex_.end() ? -1 : kind->second,
                           TranscriptRowState(state_, std::move(path), this)});
    }
    return made;
}

void TranscriptListView::markChanged(const TranscriptListDiff& diff) {
    for (std::size_t changed : diff.changed)
        if (const auto live = live_.find(model_.id(changed)); live != live_.end()) live->second.stale = true;
}

void TranscriptListView::setRows(std::vector<TranscriptListRow> rows) {
    bool glide = false;
    const Anchor anchor = changeAnchor(glide);
    std::vector<std::string> keys = uniqueKeys(rows);
    std::vector<Row> next = makeRows(std::move(rows));
    const TranscriptListDiff diff =
        model_.replace(std::move(keys), [&](std::size_t before, std::size_t after) {
            return rows_[before].kind == next[after].kind && rows_[before].row.sameContent(next[after].row);
        });
    markChanged(diff);
    carryHeights(next, 0, diff);
    noteArrivals(diff, 0);
    rows_ = std::move(next);
    estimateNewRows(diff);
    // A new chat's rows were estimated before any of them was measured at this width; a few
    // rows more in a list already measured are not worth a pass over the whole list.
    const std::size_t continued = std::size_t(
        std::ranges::count_if(diff.previous, [](const auto& before) { return before.has_value(); }));
    if (rows_.size() - continued > refineAfterNewRows) estimatesStale_ = true;
    lastReplacedFrom_ = 0;
    relayout(anchor);
    // Measured after the new rows' estimates are in.
    interruptIdle();
    if (glide) scrollToEnd(true);
}

void TranscriptListView::replaceRowsFrom(int from, std::vector<TranscriptListRow> tail) {
    const std::size_t start = std::size_t(std::clamp(from, 0, count()));
    bool glide = false;
    const Anchor anchor = changeAnchor(glide);
    // The keys setRows would give: a repeated id counts its copies in the kept rows too.
    std::vector<std::string> keys;
    keys.reserve(tail.size());
    std::unordered_set<std::string> taken;
    taken.reserve(tail.size());
    const auto kept = [&](const std::string& key) {
        const auto index = model_.indexOf(key);
        return (index && *index < start) || taken.contains(key);
    };
    for (const TranscriptListRow& row : tail) {
        std::string key = row.id;
        for (int copy = 2; kept(key); ++copy)
            key = row.id + '\0' + std::to_string(copy);
        taken.insert(key);
        keys.push_back(std::move(key));
    }
    std::vector<Row> next = makeRows(std::move(tail));
    const TranscriptListDiff diff =
        model_.replaceTail(start, std::move(keys), [&](std::size_t before, std::size_t after) {
            const Row& added = next[after - start];
            return rows_[before].kind == added.kind && rows_[before].row.sameContent(added.row);
        });
    markChanged(diff);
    carryHeights(next, start, diff);
    noteArrivals(diff, start);
    rows_.erase(rows_.begin() + std::ptrdiff_t(start), rows_.end());
    rows_.insert(rows_.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    estimateNewRows(diff);
    lastReplacedFrom_ = int(start);
    relayout(anchor);
    // Measured after the new rows' estimates are in.
    interruptIdle();
    if (glide) scrollToEnd(true);
}

void TranscriptListView::reset() {
    endGlide_.reset();
    widthGlide_.reset();
    setRows({});
    state_.clear();
    pending_.reset();
    arrivals_.clear();
    laidOut_ = false;
    verticalScrollBar()->setValue(0);
    // The next list's first layout reports afresh.
    reportedDistance_.reset();
    reportedHeight_.reset();
}

void TranscriptListView::scrollToEnd() {
    stopEndGlide();
    if (pending_) {
        pending_->atEnd = true;
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    if (bar->value() == bar->maximum()) {
        // A glide stopped at its end: the owner hears where the list really is.
        reportGeometry();
        return;
    }
    bar->setValue(bar->maximum());
}

void TranscriptListView::scrollToEnd(bool animated) {
    if (!animated || pending_ || !laidOut_ || !isVisible() || AnimationTimer::reducesMotion()) {
        scrollToEnd();
        return;
    }
    const QScrollBar* bar = verticalScrollBar();
    if (endGlide_ || bar->value() >= bar->maximum()) return;
    endGlide_.emplace();
    endGlide_->from = bar->value();
    endGlide_->timer = AnimationTimer::shared().every(rowFadeFrame, [this] { stepEndGlide(); });
    reportGeometry();
}

void TranscriptListView::stepEndGlide() {
    if (!endGlide_) return;
    const double progress = transcriptGlideProgress(++endGlide_->frame, endGlide);
    QScrollBar* bar = verticalScrollBar();
    // The end moves as rows are measured and arrive on the way: each frame heads for it anew.
    const int target = bar->maximum();
    const int from = endGlide_->from;
    const bool last = progress >= 1;
    const int value =
        last ? target : from + int(std::lround((target - from) * transcriptListEaseInOut(progress)));
    if (last) endGlide_.reset();
    gliding_ = true;
    bar->setValue(value);
    gliding_ = false;
    if (last) reportGeometry();
}

void TranscriptListView::stopEndGlide() {
    endGlide_.reset();
}

void TranscriptListView::setAnimated(bool animated) {
    if (animated == animated_) return;
    animated_ = animated;
    if (animated || !widthGlide_) return;
    // Rows caught mid-way go to their places.
    widthGlide_.reset();
    if (!laidOut_ || inLayout_) return;
    inLayout_ = true;
    relayoutAgain_ = false;
    placeWidgets();
    inLayout_ = false;
    if (relayoutAgain_) relayout(captureAnchor());
}

bool TranscriptListView::isAtEnd() const {
    if (endGlide_) return true;
    if (pending_) return pending_->atEnd;
    const QScrollBar* bar = verticalScrollBar();
    return bar->maximum() - bar->value() <= geometry_.followThreshold;
}

int TranscriptListView::distanceFromEnd() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->maximum() - bar->value();
}

void TranscriptListView::setHoldsEnd(bool holds) {
    if (holds == holdsEnd_) return;
    holdsEnd_ = holds;
    if (holds && pending_) pending_->atEnd = true;
}

void TranscriptListView::reportGeometry() {
    if (pending_ || !laidOut_) return;
    const std::int64_t height = model_.contentHeight();
    // Gliding to the end, the list is where it is headed.
    const int distance = endGlide_ ? 0 : distanceFromEnd();
    // Each report may scroll the list again and so report anew from inside this one.
    if (reportedHeight_ != height) {
        reportedHeight_ = height;
        Q_EMIT contentHeightChanged(qint64(height));
    }
    if (reportedDistance_ != distance) {
        reportedDistance_ = distance;
        Q_EMIT distanceFromEndChanged(distance);
    }
}

int TranscriptListView::rowWidth() const {
    const int available = viewport()->width() - 2 * geometry_.inset;
    return std::max(0, std::min(available, geometry_.maxRowWidth));
}

QRect TranscriptListView::rowRect(int index) const {
    const std::size_t row = std::size_t(index);
    const int width = rowWidth();
    const std::int64_t top = model_.top(row) - verticalScrollBar()->value();
    return QRect((viewport()->width() - width) / 2, int(top), width, model_.height(row));
}

QWidget* TranscriptListView::widgetForRow(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    const auto live = live_.find(model_.id(std::size_t(index)));
    return live == live_.end() ? nullptr : live->second.widget;
}

void TranscriptListView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() != QEvent::FontChange) return;
    const Anchor anchor = captureAnchor();
    for (const auto& kind : kinds_)
        kind->listFontChanged(font());
    // Heights kept in the old font hold no more; the rows keep their room as an estimate.
    for (auto& stats : stats_)
        stats.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i].heights.clear();
        model_.setEstimate(i, model_.height(i));
    }
    for (auto& [key, live] : live_)
        live.stale = true;
    relayout(anchor);
    interruptIdle();
}

void TranscriptListView::setTopPadding(int topPadding) {
    if (topPadding == geometry_.topPadding) return;
    geometry_.topPadding = topPadding;
    model_.setTopPadding(topPadding);
    relayout(captureAnchor());
}

void TranscriptListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout(captureAnchor());
    interruptIdle();
}

void TranscriptListView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    if (pending_) relayout(*pending_);
    interruptIdle();
}

void TranscriptListView::hideEvent(QHideEvent* event) {
    QAbstractScrollArea::hideEvent(event);
    idleSlice_.stop();
    idleQuietTimer_.stop();
    // Nobody sees the rest of a glide: it ends where it was going.
    if (endGlide_) scrollToEnd();
    if (widthGlide_) {
        widthGlide_.reset();
        if (laidOut_ && !inLayout_) {
            inLayout_ = true;
            placeWidgets();
            inLayout_ = false;
        }
    }
}

bool TranscriptListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::TouchBegin:
        interruptIdle();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TranscriptListView::scrollContentsBy(int, int) {
    // The rows are widgets placed by the list, not pixels to shift.
    if (inLayout_) return;
    // The user's own scroll stops a glide to the end where it is.
    if (!gliding_) endGlide_.reset();
    interruptIdle();
    if (!bandMeasured()) {
        // Rows scrolled into the band carry estimates: measure them, keeping what the user
        // scrolled to in place. Where the user scrolled wins over holding or following the
        // end; the owner hears of the new distance and decides.
        const QScrollBar* bar = verticalScrollBar();
        const auto row = model_.rowAtOrBelow(bar->value());
        if (bar->value() >= bar->maximum() || !row)
            relayout(Anchor{});
        else
            relayout(Anchor{false, model_.id(*row), bar->value() - model_.top(*row)});
        return;
    }
    inLayout_ = true;
    relayoutAgain_ = false;
    placeWidgets();
    inLayout_ = false;
    if (relayoutAgain_)
        relayout(captureAnchor());
    else
        reportGeometry();
}

void TranscriptListView::rowStateChanged(const TranscriptItemPath& path) {
    if (path.empty()) return;
    const auto index = model_.indexOf(path.front());
    if (!index) return;
    // A row inside a sub-agent's stream is measured as part of its top-level row.
    const Anchor anchor = captureAnchor();
    forgetHeights(*index);
    if (const auto live = live_.find(model_.id(*index)); live != live_.end()) live->second.stale = true;
    relayout(anchor);
    interruptIdle();
}

TranscriptListView::Anchor TranscriptListView::captureAnchor() const {
    if (pending_) return *pending_;
    // A list not laid out yet opens at its end.
    if (!laidOut_ || model_.size() == 0) return Anchor{};
    // Gliding to the end, the glide carries the viewport there: until then what is in view
    // stays put.
    if (!endGlide_ && (holdsEnd_ || isAtEnd())) return Anchor{};
    const int y = verticalScrollBar()->value();
    const auto row = model_.rowAtOrBelow(y);
    if (!row) return Anchor{};
    return Anchor{false, model_.id(*row), y - model_.top(*row)};
}

TranscriptListView::Anchor TranscriptListView::changeAnchor(bool& glide) const {
    Anchor anchor = captureAnchor();
    glide = false;
    if (!anchor.atEnd || !animated_ || pending_ || !laidOut_ || !isVisible() || model_.size() == 0 ||
        AnimationTimer::reducesMotion())
        return anchor;
    // Rows arriving at the end keep what is in view for a moment and carry it down to them.
    const int y = verticalScrollBar()->value();
    const auto row = model_.rowAtOrBelow(y);
    if (!row) return anchor;
    glide = true;
    return Anchor{false, model_.id(*row), y - model_.top(*row)};
}

int TranscriptListView::measureRow(std::size_t index, int width) {
    const Row& row = rows_[index];
    if (row.kind < 0) return 0;
    return kinds_[std::size_t(row.kind)]->measure(row.row, width, row.state);
}

int TranscriptListView::estimateRow(std::size_t index, int width) const {
    const Row& row = rows_[index];
    if (row.kind < 0) return 0;
    const std::vector<WidthStats>& stats = stats_[std::size_t(row.kind)];
    const auto meanAt = [&](int at) -> std::optional<std::int64_t> {
        for (const WidthStats& s : stats)
            if (s.width == at && s.count > 0) return s.sum / s.count;
        return std::nullopt;
    };
    if (!row.heights.empty()) {
        const Measured& last = row.heights.back();
        // Text wraps into more lines as the width shrinks: the row scales as its kind's rows
        // scaled between the two widths.
        const auto now = meanAt(width);
        const auto then = meanAt(last.width);
        if (now && then && *then > 0) return int(std::int64_t(last.height) * *now / *then);
        return last.height;
    }
    if (const auto now = meanAt(width)) return int(*now);
    if (!stats.empty() && stats.back().count > 0) return int(stats.back().sum / stats.back().count);
    return 2 * fontMetrics().lineSpacing();
}

void TranscriptListView::measureExactly(std::size_t index, int width) {
    Row& row = rows_[index];
    for (const Measured& kept : row.heights)
        if (kept.width == width) {
            model_.setHeight(index, kept.height);
            return;
        }
    const int height = measureRow(index, width);
    model_.setHeight(index, height);
    if (row.kind < 0) return;
    if (row.heights.size() >= rowHeightWidthsKept) row.heights.erase(row.heights.begin());
    row.heights.push_back({width, height});
    measuredNow_.push_back(index);
    std::vector<WidthStats>& stats = stats_[std::size_t(row.kind)];
    auto found = std::ranges::find(stats, width, &WidthStats::width);
    if (found == stats.end()) {
        if (stats.size() >= kindStatsWidthsKept) stats.erase(stats.begin());
        stats.push_back({width, 0, 0});
        found = stats.end() - 1;
    } else if (found != stats.end() - 1) {
        // The width in use stays last, as the one seen most recently.
        std::rotate(found, found + 1, stats.end());
        found = stats.end() - 1;
    }
    found->sum += height;
    ++found->count;
}

void TranscriptListView::estimateAll(int width) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        const auto kept = std::ranges::find(row.heights, width, &Measured::width);
        if (row.kind < 0)
            model_.setHeight(i, 0);
        else if (kept != row.heights.end())
            model_.setHeight(i, kept->height);
        else
            model_.setEstimate(i, estimateRow(i, width));
    }
}

void TranscriptListView::refineEstimates(int width) {
    // How the rows measured in view changed from the previous width, by kind: a better scale for
    // the others than the means of two different sets of rows.
    std::vector<std::pair<std::int64_t, std::int64_t>> scale(kinds_.size(), {0, 0});
    for (std::size_t index : measuredNow_) {
        const Row& row = rows_[index];
        if (row.kind < 0 || row.heights.empty() || row.heights.back().width != width) continue;
        const auto before = std::ranges::find(row.heights, previousWidth_, &Measured::width);
        if (before == row.heights.end()) continue;
        scale[std::size_t(row.kind)].first += row.heights.back().height;
        scale[std::size_t(row.kind)].second += before->height;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (model_.measured(i)) continue;
        const Row& row = rows_[i];
        if (row.kind < 0) continue;
        const auto& [now, then] = scale[std::size_t(row.kind)];
        const auto before = std::ranges::find(row.heights, previousWidth_, &Measured::width);
        if (before != row.heights.end() && then > 0)
            model_.setEstimate(i, int(std::int64_t(before->height) * now / then));
        else
            model_.setEstimate(i, estimateRow(i, width));
    }
}

void TranscriptListView::estimateNewRows(const TranscriptListDiff& diff) {
    for (std::size_t changed : diff.changed)
        if (!model_.measured(changed) && !model_.estimated(changed))
            model_.setEstimate(changed, estimateRow(changed, measuredWidth_));
}

void TranscriptListView::carryHeights(std::vector<Row>& next, std::size_t offset,
                                      const TranscriptListDiff& diff) {
    std::vector<bool> changed(next.size(), false);
    for (std::size_t index : diff.changed)
        changed[index - offset] = true;
    for (std::size_t i = 0; i < next.size(); ++i)
        if (diff.previous[i] && !changed[i])
            next[i].heights = std::move(rows_[offset + *diff.previous[i]].heights);
}

void TranscriptListView::forgetHeights(std::size_t index) {
    rows_[index].heights.clear();
    // The old height stands in until the row is measured, so the rows around it stay put.
    model_.setEstimate(index, model_.height(index));
}

TranscriptListModel::Range TranscriptListView::band() const {
    const std::int64_t y = verticalScrollBar()->value();
    return model_.rowsIn(y - geometry_.margin, y + viewport()->height() + geometry_.margin);
}

bool TranscriptListView::bandMeasured() const {
    if (model_.unmeasuredCount() == 0) return true;
    const TranscriptListModel::Range range = band();
    for (std::size_t i = range.first; i < range.last; ++i)
        if (!model_.measured(i)) return false;
    return true;
}

void TranscriptListView::relayout(const Anchor& anchor) {
    if (inLayout_) {
        // A binding changed a row's state while the list was placing it.
        relayoutAgain_ = true;
        return;
    }
    if (!isVisible()) {
        pending_ = anchor;
        return;
    }
    pending_.reset();
    // Rows laid out at a new width glide there from where they were drawn (mid-way through
    // an earlier glide, if one runs).
    std::unordered_map<std::string, QRect> before;
    QRect beforeColumn;
    const bool glide = animated_ && laidOut_ && measuredWidth_ >= 0 && rowWidth() != measuredWidth_ &&
                       !live_.empty() && !AnimationTimer::reducesMotion();
    if (glide) {
        before.reserve(live_.size());
        for (const auto& [key, live] : live_)
            if (live.widget && !live.widget->isHidden()) before.emplace(key, live.widget->geometry());
        beforeColumn = placedColumn_;
        widthGlide_.reset();
    }
    inLayout_ = true;
    Anchor keep = anchor;
    QScrollBar* bar = verticalScrollBar();
    const auto place = [&] {
        const std::int64_t height = viewport()->height();
        const std::int64_t maximum = std::max<std::int64_t>(0, model_.contentHeight() - height);
        bar->setRange(0, int(std::min<std::int64_t>(maximum, INT_MAX)));
        bar->setPageStep(int(std::max<std::int64_t>(1, height)));
        if (keep.atEnd) {
            bar->setValue(bar->maximum());
        } else if (const auto row = model_.indexOf(keep.key)) {
            bar->setValue(int(std::clamp<std::int64_t>(model_.top(*row) + keep.offset, 0, bar->maximum())));
        }
    };
    do {
        relayoutAgain_ = false;
        measuredNow_.clear();
        const int width = rowWidth();
        if (width != measuredWidth_) {
            previousWidth_ = measuredWidth_;
            measuredWidth_ = width;
            estimateAll(width);
            estimatesStale_ = true;
        }
        for (int pass = 0;; ++pass) {
            place();
            if (model_.unmeasuredCount() == 0) break;
            const TranscriptListModel::Range range = band();
            bool measuredAny = false;
            for (std::size_t i = range.first; i < range.last; ++i)
                if (!model_.measured(i)) {
                    measureExactly(i, width);
                    measuredAny = true;
                }
            if (!measuredAny) break;
            if (estimatesStale_) {
                estimatesStale_ = false;
                refineEstimates(width);
            }
            if (pass == bandLayoutPasses) {
                place();
                break;
            }
        }
        estimatesStale_ = false;
        laidOut_ = true;
        placeWidgets();
        // A binding changed a row's state: measure it and place again, keeping what the user
        // saw before.
    } while (relayoutAgain_);
    if (glide) startWidthGlide(before, beforeColumn);
    inLayout_ = false;
    arrivals_.clear();
    reportGeometry();
}

void TranscriptListView::placeWidgets() {
    assert(inLayout_);
    const std::int64_t y = verticalScrollBar()->value();
    const TranscriptListModel::Range range =
        model_.rowsIn(y - geometry_.margin, y + viewport()->height() + geometry_.margin);

    for (auto it = live_.begin(); it != live_.end();) {
        const auto index = model_.indexOf(it->first);
        const bool keep =
            index && *index >= range.first && *index < range.last && rows_[*index].kind == it->second.kind;
        if (keep) {
            ++it;
            continue;
        }
        stopFade(it->first, it->second.widget);
        release(it->second);
        it = live_.erase(it);
    }

    const int width = rowWidth();
    const int x = (viewport()->width() - width) / 2;
    placedColumn_ = placedRect(0, {}, x, width, 0);
    placedColumn_.setHeight(0);
    placedColumn_.moveTop(0);
    for (std::size_t i = range.first; i < range.last; ++i) {
        Row& row = rows_[i];
        if (row.kind < 0) continue;
        Live& live = live_[model_.id(i)];
        if (!live.widget) {
            live.widget = acquire(row.kind);
            live.kind = row.kind;
            live.stale = true;
        }
        if (live.stale) {
            live.stale = false;
            TranscriptRowKind& kind = *kinds_[std::size_t(row.kind)];
            kind.bind(*live.widget, row.row, row.state);
            if (const QString name = kind.accessibleName(row.row); !name.isEmpty())
                live.widget->setAccessibleName(name);
        }
        if (!arrivals_.empty()) {
            if (const auto arrived = arrivals_.find(model_.id(i)); arrived != arrivals_.end()) {
                arrivals_.erase(arrived);
                fadeIn(model_.id(i), *live.widget);
            }
        }
        live.widget->setGeometry(placedRect(i, model_.id(i), x, width, y));
        if (live.widget->isHidden()) live.widget->show();
    }
    peakLive_ = std::max(peakLive_, int(live_.size()));
}

QRect TranscriptListView::placedRect(std::size_t index, const std::string& key, int x, int width,
                                     std::int64_t y) const {
    const QRect place(x, model_.size() ? int(model_.top(index) - y) : 0, width,
                      model_.size() ? model_.height(index) : 0);
    if (!widthGlide_) return place;
    const auto found = widthGlide_->offsets.find(key);
    const Offset& offset = found != widthGlide_->offsets.end() ? found->second : widthGlide_->column;
    const double left = widthGlide_->left;
    const auto part = [left](int delta) { return int(std::lround(delta * left)); };
    return QRect(place.x() + part(offset.dx), place.y() + part(offset.dy),
                 std::max(0, place.width() + part(offset.dw)), std::max(0, place.height() + part(offset.dh)));
}

void TranscriptListView::startWidthGlide(const std::unordered_map<std::string, QRect>& before,
                                         QRect beforeColumn) {
    assert(inLayout_);
    WidthGlide glide;
    const QRect column = placedColumn_;
    glide.column = {beforeColumn.x() - column.x(), 0, beforeColumn.width() - column.width(), 0};
    for (const auto& [key, live] : live_) {
        if (!live.widget) continue;
        const QRect now = live.widget->geometry();
        const auto was = before.find(key);
        // A row new to the band moves with the column, from where its neighbours' edges were.
        if (was == before.end()) {
            glide.offsets.emplace(key, glide.column);
            continue;
        }
        const QRect& from = was->second;
        glide.offsets.emplace(key, Offset{from.x() - now.x(), from.y() - now.y(), from.width() - now.width(),
                                          from.height() - now.height()});
    }
    glide.timer = AnimationTimer::shared().every(rowFadeFrame, [this] { stepWidthGlide(); });
    widthGlide_ = std::move(glide);
    // Drawn where they were; the glide takes them to their places.
    placeWidgets();
}

void TranscriptListView::stepWidthGlide() {
    if (!widthGlide_ || inLayout_) return;
    const double progress = transcriptGlideProgress(++widthGlide_->frame, widthGlide);
    if (progress >= 1)
        widthGlide_.reset();
    else
        widthGlide_->left = 1 - transcriptListEaseOut(progress);
    inLayout_ = true;
    relayoutAgain_ = false;
    placeWidgets();
    inLayout_ = false;
    if (relayoutAgain_) relayout(captureAnchor());
}

void TranscriptListView::interruptIdle() {
    idleSlice_.stop();
    if (!isVisible() || model_.unmeasuredCount() == 0) {
        idleQuietTimer_.stop();
        return;
    }
    idleQuietTimer_.start(int(idleQuiet_.count()), this);
}

void TranscriptListView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == idleQuietTimer_.timerId()) {
        idleQuietTimer_.stop();
        if (isVisible() && laidOut_ && model_.unmeasuredCount() > 0) idleSlice_.start(0, this);
        return;
    }
    if (event->timerId() != idleSlice_.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    measureIdleSlice();
}

void TranscriptListView::measureIdleSlice() {
    if (inLayout_ || pending_ || !laidOut_ || !isVisible() || model_.unmeasuredCount() == 0) {
        idleSlice_.stop();
        return;
    }
    // A thumb held down would move under the pointer as the range changed.
    if (verticalScrollBar()->isSliderDown()) {
        interruptIdle();
        return;
    }
    const int width = rowWidth();
    if (width != measuredWidth_) {
        // A resize is on its way; its layout starts the pass again.
        idleSlice_.stop();
        return;
    }
    const Anchor anchor = captureAnchor();
    QElapsedTimer spent;
    spent.start();
    const std::size_t count = rows_.size();
    int measured = 0;
    for (std::size_t seen = 0; seen < count && measured < idleSliceRows; ++seen) {
        if (idleCursor_ >= count) idleCursor_ = 0;
        const std::size_t index = idleCursor_++;
        if (model_.measured(index)) continue;
        measureExactly(index, width);
        ++measured;
        if (spent.elapsed() >= idleSliceBudget.count()) break;
    }
    if (model_.unmeasuredCount() == 0) idleSlice_.stop();
    // The content's height takes the real heights; what is in view stays where it is.
    if (measured > 0) relayout(anchor);
}

void TranscriptListView::noteArrivals(const TranscriptListDiff& diff, std::size_t offset) {
    // The first list of a chat appears as a whole (nothing shown before, or nothing of it
    // continued); only rows that arrive later fade in.
    if (!laidOut_ || pending_ || rows_.empty() || AnimationTimer::reducesMotion()) return;
    if (offset == 0 &&
        std::ranges::none_of(diff.previous, [](const auto& before) { return before.has_value(); }))
        return;
    for (std::size_t i = 0; i < diff.previous.size(); ++i)
        if (!diff.previous[i]) arrivals_.insert(model_.id(offset + i));
}

void TranscriptListView::fadeIn(const std::string& key, QWidget& widget) {
    auto* effect = new QGraphicsOpacityEffect(&widget);
    effect->setOpacity(0.0);
    widget.setGraphicsEffect(effect);
    fading_[key] = 0;
    if (!fadeTimer_) fadeTimer_ = AnimationTimer::shared().every(rowFadeFrame, [this] { stepFades(); });
}

void TranscriptListView::stepFades() {
    const int frames = int(rowFadeIn / rowFadeFrame);
    for (auto it = fading_.begin(); it != fading_.end();) {
        const auto live = live_.find(it->first);
        QWidget* widget = live == live_.end() ? nullptr : live->second.widget;
        const int shown = ++it->second;
        if (!widget || shown >= frames) {
            // A finished fade leaves no effect behind: it would make every paint of the row
            // go through an offscreen copy.
            if (widget) widget->setGraphicsEffect(nullptr);
            it = fading_.erase(it);
            continue;
        }
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
            effect->setOpacity(double(shown) / double(frames));
        ++it;
    }
    if (fading_.empty()) fadeTimer_.reset();
}

void TranscriptListView::stopFade(const std::string& key, QWidget* widget) {
    if (fading_.erase(key) == 0) return;
    if (widget) widget->setGraphicsEffect(nullptr);
    if (fading_.empty()) fadeTimer_.reset();
}

void TranscriptListView::release(Live& live) {
    if (!live.widget) return;
    QWidget* widget = live.widget;
    live.widget = nullptr;
    kinds_[std::size_t(live.kind)]->unbind(*widget);
    widget->hide();
    auto& pool = pools_[std::size_t(live.kind)];
    if (pool.size() < std::max(poolLimit, std::size_t(peakLive_)))
        pool.push_back(widget);
    else
        // It may be the widget whose own control changed the layout.
        widget->deleteLater();
}

QWidget* TranscriptListView::acquire(int kind) {
    auto& pool = pools_[std::size_t(kind)];
    if (!pool.empty()) {
        QWidget* widget = pool.back();
        pool.pop_back();
        return widget;
    }
    ++created_;
    QWidget* widget = kinds_[std::size_t(kind)]->createWidget(viewport());
    assert(widget);
    if (widget->parentWidget() != viewport()) widget->setParent(viewport());
    return widget;
}

} // namespace morvane
