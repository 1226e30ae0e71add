#pragma once

// The two rows only the sidebar's list shows: a chat parked until a cloud runner can take it,
// and a to-do that matches the search. Each draws what its row says and reports a click.

#include <QWidget>
#include <functional>

#include "MorvaneAppRules/SidebarListRules.h"
#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class BusySpinner;
class ElidedLineLabel;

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
