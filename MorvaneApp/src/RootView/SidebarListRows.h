#pragma once

// The two rows only the sidebar's list shows: a chat parked until a cloud runner can take it,
// and a to-do that matches the search. Each draws what its row says and reports a click. The
// list paints them with the functions below; the widgets draw the same parts.

#include <QWidget>
#include <functional>

#include "MorvaneAppRules/SidebarListRules.h"
#include "Theme/AppPalette.h"

class QLabel;
class QPainter;

namespace morvane {

class BusySpinner;
class ElidedLineLabel;

// The heights of the painted rows, from the fonts of the text size in force.
int pendingDispatchRowHeight();
int todoResultRowHeight();
// A waiting row drawn into `rect`: the failure mark or the spinner at `spinnerStep`, the title
// and its globe, the status line, and the open row's tint.
void paintPendingDispatchRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                             const AppPalette& palette, int spinnerStep, const QWidget& styleSource);
// A to-do result drawn into `rect`: the open circle and the title.
void paintTodoResultRow(QPainter& painter, const QRect& rect, const SidebarRow& row,
                        const QWidget& styleSource);

class PendingDispatchRow : public QWidget {
    Q_OBJECT
public:
    PendingDispatchRow(const SidebarRow& row, const AppPalette& palette, QWidget* parent = nullptr);
    void setRow(const SidebarRow& row, const AppPalette& palette);

    bool isOpen() const { return open_; }
    bool showsFailure() const;
    QString titleText() const;
    QString statusText() const;

Q_SIGNALS:
    void clicked();
    void cancelRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QLabel* failureMark_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    QLabel* globe_ = nullptr;
    ElidedLineLabel* status_ = nullptr;
    AppPalette palette_;
    bool open_ = false;
};

class TodoResultRow : public QWidget {
    Q_OBJECT
public:
    TodoResultRow(const SidebarRow& row, QWidget* parent = nullptr);
    void setRow(const SidebarRow& row);
    QString titleText() const;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ElidedLineLabel* title_ = nullptr;
};

} // namespace morvane
