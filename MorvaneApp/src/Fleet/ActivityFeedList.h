#pragma once

// The fleet's activity feed as the bell's popover shows it: one row per event of the store's
// feed, newest first, or a short explanation while the feed is empty. Only the rows in view are
// laid out and painted, however many of the store's events there are; a click on a row opens
// its chat and closes the popover. The rows keep nothing of their own but the hover the view
// tracks. Main thread only.

#include <QAbstractListModel>
#include <QListView>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/ActivityFeedRules.h"

class QLabel;
class QStackedLayout;

namespace morvane {

class AppStoreState;
class TrackedReader;

// The feed's events, newest first, with what each row says worked out once per event. A newer
// feed that only adds events at the top and drops old ones at the bottom (the store's usual
// change) moves only those rows; any other change resets the list.
class ActivityFeedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        std::string identity;
        SessionID sessionID;
        QString title;
        QString subtitle;
        std::string_view symbol;
        ActivityFeedRules::Tint tint = ActivityFeedRules::Tint::secondary;
        Date at;
        // The relative time as last written, and for which second of the clock.
        mutable QString when;
        mutable double whenSecond = -1;
        // The subtitle's lines as drawn at the text width they were last laid out for.
        mutable QStringList subtitleLines;
        mutable int linesWidth = -1;
        // The row's height at the row width it was last measured at.
        mutable int height = 0;
        mutable int heightWidth = -1;
    };

    // `now` is the clock the times are told against.
    explicit ActivityFeedListModel(std::function<Date()> now, QObject* parent = nullptr);

    void apply(const std::vector<ActivityFeedItem>& feed);
    const Row& row(int index) const { return rows_[std::size_t(index)]; }
    // The row's time relative to the clock, rewritten only when the clock's second changed.
    const QString& whenText(const Row& row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    static Row makeRow(const ActivityFeedItem& item);

    std::function<Date()> now_;
    std::vector<Row> rows_;
};

// How one event of the feed looks: its kind's symbol in its tint, the chat's title and when it
// happened on one line, what happened, in which project on which computer under it, on a
// rounded highlight while the pointer is over it, with a divider below.
class ActivityFeedRow : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int outerInset = 4;
    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 7;
    static constexpr int symbolWidth = 16;
    static constexpr int columnGap = 10;
    static constexpr int dividerIndent = 34;

    explicit ActivityFeedRow(const ActivityFeedListModel& model, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row's height at `width`: the subtitle takes one or two lines.
    int heightForWidth(const ActivityFeedListModel::Row& row, int width) const;
    // The subtitle's lines at `textWidth`, laid out once per width.
    static const QStringList& subtitleLines(const ActivityFeedListModel::Row& row, int textWidth);

private:
    const ActivityFeedListModel& model_;
};

// The popover's content. `dismiss` closes the popover.
class ActivityFeedList : public QWidget {
    Q_OBJECT
public:
    ActivityFeedList(std::shared_ptr<AppStoreState> store, std::function<void()> dismiss,
                     QWidget* parent = nullptr);
    ~ActivityFeedList() override;

    bool showsEmptyState() const;
    QListView* rowsView() const { return view_; }
    ActivityFeedListModel* model() const { return model_; }
    // Opens the chat of the row at `index` (newest first), as a click on it does.
    void openRow(int index);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void recolour();

    std::shared_ptr<AppStoreState> store_;
    std::function<void()> dismiss_;
    QStackedLayout* pages_ = nullptr;
    QWidget* empty_ = nullptr;
    QListView* view_ = nullptr;
    ActivityFeedListModel* model_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
