#include "TranscriptList/TranscriptListView.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QWidget>
#include <algorithm>
#include <cassert>
#include <climits>
#include <unordered_set>
#include <utility>

namespace morvane {

namespace {

// Widgets kept for reuse per kind beyond those in view. A jump across the list hands back every
// widget and takes as many again, so the pool holds up to the most ever alive at once.
constexpr std::size_t poolLimit = 32;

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
    if (rows_.empty()) return;
    // Rows already given may be of this kind.
    const Anchor anchor = captureAnchor();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].row.kind == name) {
            rows_[i].kind = index;
            model_.invalidate(i);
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
    const Anchor anchor = captureAnchor();
    std::vector<std::string> keys = uniqueKeys(rows);
    std::vector<Row> next = makeRows(std::move(rows));
    const TranscriptListDiff diff =
        model_.replace(std::move(keys), [&](std::size_t before, std::size_t after) {
            return rows_[before].kind == next[after].kind && rows_[before].row.sameContent(next[after].row);
        });
    markChanged(diff);
    rows_ = std::move(next);
    lastReplacedFrom_ = 0;
    relayout(anchor);
}

void TranscriptListView::replaceRowsFrom(int from, std::vector<TranscriptListRow> tail) {
    const std::size_t start = std::size_t(std::clamp(from, 0, count()));
    const Anchor anchor = captureAnchor();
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
    rows_.erase(rows_.begin() + std::ptrdiff_t(start), rows_.end());
    rows_.insert(rows_.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    lastReplacedFrom_ = int(start);
    relayout(anchor);
}

void TranscriptListView::reset() {
    setRows({});
    state_.clear();
    pending_.reset();
    laidOut_ = false;
    verticalScrollBar()->setValue(0);
    // The next list's first layout reports afresh.
    reportedDistance_.reset();
    reportedHeight_.reset();
}

void TranscriptListView::scrollToEnd() {
    if (pending_) {
        pending_->atEnd = true;
        return;
    }
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool TranscriptListView::isAtEnd() const {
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
    const int distance = distanceFromEnd();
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
    model_.invalidateAll();
    for (auto& [key, live] : live_)
        live.stale = true;
    relayout(anchor);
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
}

void TranscriptListView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    if (pending_) relayout(*pending_);
}

void TranscriptListView::scrollContentsBy(int, int) {
    // The rows are widgets placed by the list, not pixels to shift.
    if (inLayout_) return;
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
    model_.invalidate(*index);
    if (const auto live = live_.find(model_.id(*index)); live != live_.end()) live->second.stale = true;
    relayout(anchor);
}

TranscriptListView::Anchor TranscriptListView::captureAnchor() const {
    if (pending_) return *pending_;
    // A list not laid out yet opens at its end.
    if (!laidOut_ || model_.size() == 0) return Anchor{};
    if (holdsEnd_ || isAtEnd()) return Anchor{};
    const int y = verticalScrollBar()->value();
    const auto row = model_.rowAtOrBelow(y);
    if (!row) return Anchor{};
    return Anchor{false, model_.id(*row), y - model_.top(*row)};
}

int TranscriptListView::measureRow(std::size_t index, int width) {
    const Row& row = rows_[index];
    if (row.kind < 0) return 0;
    return kinds_[std::size_t(row.kind)]->measure(row.row, width, row.state);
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
    inLayout_ = true;
    Anchor keep = anchor;
    do {
        relayoutAgain_ = false;
        const int width = rowWidth();
        if (width != measuredWidth_) {
            model_.invalidateAll();
            measuredWidth_ = width;
        }
        if (model_.unmeasuredCount() > 0)
            for (std::size_t i = 0; i < model_.size(); ++i)
                if (!model_.measured(i)) model_.setHeight(i, measureRow(i, width));

        QScrollBar* bar = verticalScrollBar();
        const std::int64_t height = viewport()->height();
        const std::int64_t maximum = std::max<std::int64_t>(0, model_.contentHeight() - height);
        bar->setRange(0, int(std::min<std::int64_t>(maximum, INT_MAX)));
        bar->setPageStep(int(std::max<std::int64_t>(1, height)));
        if (keep.atEnd) {
            bar->setValue(bar->maximum());
        } else if (const auto row = model_.indexOf(keep.key)) {
            bar->setValue(int(std::clamp<std::int64_t>(model_.top(*row) + keep.offset, 0, bar->maximum())));
        }
        laidOut_ = true;
        placeWidgets();
        // A binding changed a row's state: measure it and place again, keeping what the user
        // saw before.
    } while (relayoutAgain_);
    inLayout_ = false;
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
        release(it->second);
        it = live_.erase(it);
    }

    const int width = rowWidth();
    const int x = (viewport()->width() - width) / 2;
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
            kinds_[std::size_t(row.kind)]->bind(*live.widget, row.row, row.state);
        }
        live.widget->setGeometry(x, int(model_.top(i) - y), width, model_.height(i));
        if (live.widget->isHidden()) live.widget->show();
    }
    peakLive_ = std::max(peakLive_, int(live_.size()));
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
