#pragma once

// The impact views of the ideas: `TriageButton`, the ideas sections' toggle between oldest-first
// and impact order with a spinner while a triage pass runs; `TriageBadge`, a tinted capsule
// naming one idea's level in the encouraging or the plain wording the user chose; and
// `TriageLabelCell`, the badge in a cell as wide as the widest badge, so that the rows' badges
// line up. Main thread only.

#include <QPushButton>
#include <QWidget>
#include <memory>

#include "MorvaneCore/Store/HeuristicTriage.h"
#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class AppStoreState;
class BusySpinner;
class TodoList;
class TrackedReader;
class UserDefaults;

// Whether badges use the encouraging wording ("morvane.triageEncouragingLabels", true when
// absent or not a boolean).
bool encouragingTriageLabels(const UserDefaults& defaults);

class TriageButton : public QPushButton {
    Q_OBJECT
public:
    TriageButton(std::shared_ptr<AppStoreState> store, std::shared_ptr<TodoList> todos, AppPalette palette,
                 QWidget* parent = nullptr);
    ~TriageButton() override;

    void setAppPalette(const AppPalette& palette);
    // The symbol drawn now ("checkmark.circle.fill" or "wand.and.stars").
    QString symbol() const { return symbol_; }
    BusySpinner* spinner() const { return spinner_; }
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<TodoList> todos_;
    AppPalette palette_;
    BusySpinner* spinner_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QString symbol_;
    bool restyling_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

class TriageBadge : public QWidget {
    Q_OBJECT
public:
    // The wording follows `defaults` at once when the key changes.
    TriageBadge(TriageItem item, UserDefaults& defaults, QWidget* parent = nullptr);

    const TriageItem& item() const { return item_; }
    bool encouraging() const;
    QString label() const;
    QColor tint() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TriageItem item_;
    UserDefaults& defaults_;
};

class TriageLabelCell : public QWidget {
    Q_OBJECT
public:
    TriageLabelCell(TriageItem item, UserDefaults& defaults, QWidget* parent = nullptr);

    TriageBadge* badge() const { return badge_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    void relayout();

    UserDefaults& defaults_;
    TriageBadge* badge_ = nullptr;
};

} // namespace morvane
