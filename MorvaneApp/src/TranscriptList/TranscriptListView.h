#pragma once

// The scrolling list of a chat's transcript. A long chat holds up to 100,000 rows, so the list
// measures exactly only the rows in view plus a margin, with their kind's measurer (no widget
// per row), and makes widgets only for those rows, reusing them by kind as rows scroll in and
// out. What the user opened in a row is kept by the item's id, so it survives scrolling and new
// lists; a new list binds and measures again only the rows whose content changed.
//
// Heights are kept per row at the last few widths in the list's font, and reused when the
// width comes back; a row whose content or view state changed, or a new font, drops them. A
// row not measured at the current width takes an estimate: its height at the previous width
// scaled by how its kind's rows measured in view changed between the two widths, else the mean
// of its kind's rows measured at this width, else its kind's mean at the width seen last, else
// two lines of the list's font. Opening, resizing and scrolling measure the rows that come into
// the band and correct the content's height, keeping the anchor (the end while following, else
// the first row in view at its offset into it), so nothing on screen jumps; the scroll bar's
// range follows the estimated height. A scroll to the top or the end lands exactly on the
// first or the last row, since the rows there are measured before the list is placed.
//
// A row that arrives in a list already shown fades in over `rowFadeIn`, on the views' timers.
// While the owner lets the list move (`setAnimated`), rows laid out again at a new width glide
// from where they were to their new places over `widthGlide` (ease-out), and rows arriving while
// the end is held carry the viewport down to the new end over `endGlide` (ease-in-out), as an
// animated `scrollToEnd` does; the user's own scroll stops such a glide where it is. Reduced
// motion moves everything at once.
//
// While nothing else happens the list measures the rows still estimated, a slice of a few
// milliseconds at a time, so that the scroll bar comes to span the real heights and a thumb
// dragged anywhere lands where they put it. A scroll, new rows, a new width or the user's
// input stop it at once; it goes on once the list has been left alone for `idleQuiet`.
//
// Rows are laid out in a column at most `maxRowWidth` wide, centred, with `inset` on either
// side. While the user is at the end (within `followThreshold`), the list follows it as rows
// grow or arrive; elsewhere the first row in view keeps its place. Main thread only.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QRect>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MorvaneAppRules/TranscriptListModel.h"
#include "MorvaneAppRules/TranscriptViewState.h"
#include "TranscriptList/TranscriptRowKind.h"

namespace morvane {

class TimerHandle;

class TranscriptListView : public QAbstractScrollArea, private TranscriptRowStateObserver {
    Q_OBJECT
public:
    // In pixels.
    struct Geometry {
        int inset = 28;
        int maxRowWidth = 720;
        int topPadding = 14;
        int spacing = 6;
        int bottomPadding = 36;
        int followThreshold = 24;
        // Rows this far above and below the viewport keep their widgets, so that a short
        // scroll shows rows already bound.
        int margin = 400;
    };

    static constexpr std::chrono::milliseconds rowFadeIn{220};
    static constexpr std::chrono::milliseconds widthGlide{200};
    static constexpr std::chrono::milliseconds endGlide{350};
    static constexpr std::chrono::milliseconds idleQuiet{400};
    // The most rows one idle slice measures, whatever its time allows.
    static constexpr int idleSliceRows = 128;

    explicit TranscriptListView(QWidget* parent = nullptr);
    TranscriptListView(Geometry geometry, QWidget* parent);
    ~TranscriptListView() override;

    // Rows of kind `name` are measured and drawn by `kind`. A row whose kind is not registered
    // takes no room and gets no widget.
    void registerKind(const std::string& name, std::unique_ptr<TranscriptRowKind> kind);

    void setRows(std::vector<TranscriptListRow> rows);
    // Keeps rows [0, from) with their widgets, heights and view state untouched and takes
    // `tail` as the rows from `from` on; the work is the tail's, however long the list. A
    // `from` past the end appends. The list ends as `setRows` of the whole would leave it.
    void replaceRowsFrom(int from, std::vector<TranscriptListRow> tail);
    // Where the last of those changes began: 0 after `setRows`.
    int lastReplacedFrom() const { return lastReplacedFrom_; }
    // Forgets the rows and their view state, for a list that starts afresh (another chat).
    void reset();

    int count() const { return int(rows_.size()); }
    const TranscriptListRow& row(int index) const { return rows_[std::size_t(index)].row; }
    TranscriptViewState& viewState() { return state_; }
    const Geometry& listGeometry() const { return geometry_; }

    void scrollToEnd();
    // Animated: glides to the end over `endGlide`, following the end as it moves, unless motion
    // is reduced or the list is not shown. While it glides the list reports itself at the end.
    void scrollToEnd(bool animated);
    bool glidesToEnd() const { return endGlide_.has_value(); }
    // Whether width changes and rows followed at the end glide; off until the owner says the
    // list is drawn and settled.
    void setAnimated(bool animated);
    bool isAtEnd() const;
    // How far the viewport's bottom is above the content's end, and the content's height, as
    // last laid out.
    int distanceFromEnd() const;
    std::int64_t contentHeight() const { return model_.contentHeight(); }
    // While set, every change keeps the end in view, however far from it the viewport is: the
    // list's owner says the user is at the end while the first layout settles.
    void setHoldsEnd(bool holds);
    // The room above the first row.
    void setTopPadding(int topPadding);
    bool holdsEnd() const { return holdsEnd_; }

Q_SIGNALS:
    // After a layout or a scroll moved the viewport against the content's end.
    void distanceFromEndChanged(int distance);
    void contentHeightChanged(qint64 height);

public:
    // Where row `index` sits in the viewport's coordinates (as last laid out).
    QRect rowRect(int index) const;
    int rowWidth() const;
    // The widget showing row `index`, or null when the row has none now.
    QWidget* widgetForRow(int index) const;
    // Widgets showing a row now, the most at any time so far, and all ever made.
    int liveRowCount() const { return int(live_.size()); }
    int peakLiveRowCount() const { return peakLive_; }
    int createdWidgetCount() const { return created_; }
    // Rows whose height is an estimate now.
    int estimatedRowCount() const { return int(model_.unmeasuredCount()); }
    // Rows fading in now.
    int fadingRowCount() const { return int(fading_.size()); }
    // Rows gliding to a new width's places now.
    int glidingRowCount() const { return widthGlide_ ? int(widthGlide_->offsets.size()) : 0; }
    // Whether the idle measuring pass waits for its next slice.
    bool idleMeasuring() const { return idleSlice_.isActive(); }
    // How long the list must be left alone before the idle pass goes on (`idleQuiet`); on the
    // real clock, as idleness is.
    void setIdleQuiet(std::chrono::milliseconds quiet) { idleQuiet_ = quiet; }

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Measured {
        int width = 0;
        int height = 0;
    };
    struct Row {
        TranscriptListRow row;
        int kind = -1; // into kinds_
        TranscriptRowState state;
        // Exact heights at the last few widths, in the list's font, the newest last.
        std::vector<Measured> heights;
    };
    // What a kind's rows measured at one width, for the estimates of the others.
    struct WidthStats {
        int width = 0;
        std::int64_t sum = 0;
        std::int64_t count = 0;
    };
    struct Live {
        QWidget* widget = nullptr;
        int kind = -1;
        bool stale = true; // to be bound before it is shown again
    };
    // What must stay put across a change: the end, or the first row in view and how far into it
    // the viewport begins.
    struct Anchor {
        bool atEnd = true;
        std::string key;
        std::int64_t offset = 0;
    };

    std::vector<Row> makeRows(std::vector<TranscriptListRow> rows);
    void markChanged(const TranscriptListDiff& diff);
    void rowStateChanged(const TranscriptItemPath& path) override;
    Anchor captureAnchor() const;
    // The anchor of a new list; `glide` says whether the viewport then glides to the end.
    Anchor changeAnchor(bool& glide) const;
    void relayout(const Anchor& anchor);
    void placeWidgets();
    void reportGeometry();
    void release(Live& live);
    QWidget* acquire(int kind);
    int measureRow(std::size_t index, int width);
    // Gives row `index` its exact height at `width`, from its kept heights or measured.
    void measureExactly(std::size_t index, int width);
    int estimateRow(std::size_t index, int width) const;
    void estimateAll(int width);
    void refineEstimates(int width);
    void estimateNewRows(const TranscriptListDiff& diff);
    void carryHeights(std::vector<Row>& next, std::size_t offset, const TranscriptListDiff& diff);
    void forgetHeights(std::size_t index);
    bool bandMeasured() const;
    TranscriptListModel::Range band() const;
    void noteArrivals(const TranscriptListDiff& diff, std::size_t offset);
    void fadeIn(const std::string& key, QWidget& widget);
    void stepFades();
    void stopFade(const std::string& key, QWidget* widget);
    QRect placedRect(std::size_t index, const std::string& key, int x, int width, std::int64_t y) const;
    void startWidthGlide(const std::unordered_map<std::string, QRect>& before, QRect beforeColumn);
    void stepWidthGlide();
    void stepEndGlide();
    void stopEndGlide();
    // Something happened: the idle pass stops and waits for quiet again.
    void interruptIdle();
    void measureIdleSlice();

    Geometry geometry_;
    TranscriptViewState state_;
    TranscriptListModel model_;
    std::vector<Row> rows_;
    std::vector<std::unique_ptr<TranscriptRowKind>> kinds_;
    std::unordered_map<std::string, int> kindIndex_;
    // By the row's key (its id, made unique for a repeated id).
    std::unordered_map<std::string, Live> live_;
    std::vector<std::vector<QWidget*>> pools_; // by kind
    int measuredWidth_ = -1;
    int previousWidth_ = -1;
    std::vector<std::vector<WidthStats>> stats_; // by kind
    // Set by a new width or a new list: once the band is measured, the estimates of the other
    // rows are worked out again from what it measured.
    bool estimatesStale_ = false;
    std::vector<std::size_t> measuredNow_; // rows measured in the current layout
    // Rows that arrived in a list already shown and fade in once they get a widget.
    std::unordered_set<std::string> arrivals_;
    std::unordered_map<std::string, int> fading_; // key -> frames shown
    std::unique_ptr<TimerHandle> fadeTimer_;
    bool animated_ = false;
    // Rows placed at a new width, drawn shifted from their places by what is left of the offset
    // they began with.
    struct Offset {
        int dx = 0, dy = 0, dw = 0, dh = 0;
    };
    struct WidthGlide {
        std::unordered_map<std::string, Offset> offsets;
        Offset column; // for rows that come into the band while it runs
        int frame = 0;
        double left = 1; // of each offset, eased
        std::unique_ptr<TimerHandle> timer;
    };
    std::optional<WidthGlide> widthGlide_;
    // The column as last placed, offsets included.
    QRect placedColumn_;
    struct EndGlide {
        int from = 0;
        int frame = 0;
        std::unique_ptr<TimerHandle> timer;
    };
    std::optional<EndGlide> endGlide_;
    bool gliding_ = false; // the end glide moves the scroll bar now
    QBasicTimer idleSlice_;
    QBasicTimer idleQuietTimer_;
    std::chrono::milliseconds idleQuiet_ = idleQuiet;
    std::size_t idleCursor_ = 0;
    // Set while a change waits for the list to be shown: measuring 10,000 rows at the width of
    // a widget not yet laid out would be done again at once.
    std::optional<Anchor> pending_;
    bool laidOut_ = false;
    bool inLayout_ = false;
    bool relayoutAgain_ = false;
    bool holdsEnd_ = false;
    std::optional<int> reportedDistance_;
    std::optional<std::int64_t> reportedHeight_;
    int peakLive_ = 0;
    int lastReplacedFrom_ = 0;
    int created_ = 0;
};

} // namespace morvane
