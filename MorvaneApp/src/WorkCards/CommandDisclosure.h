#pragma once

// "Show command" / "Hide command": the literal command line under a card's readable steps,
// collapsed until the user opens it. The chevron turns over 0.15 s as the box comes and goes.

#include <QWidget>
#include <memory>

#include "Theme/AppPalette.h"

class QLabel;

namespace morvane {

class TimerHandle;

namespace WorkCardText {
class SymbolLabel;
}

class CommandDisclosure : public QWidget {
    Q_OBJECT
public:
    explicit CommandDisclosure(QWidget* parent = nullptr);
    ~CommandDisclosure() override;

    // A different command is a different disclosure and starts collapsed; the same one keeps
    // its state across rebinding.
    void setCommand(const QString& command, const ThemeColour& accent);
    const QString& command() const { return command_; }

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    void toggle();

    QString toggleTitle() const;
    // The chevron's turn in degrees: 0 collapsed, 90 expanded, between them while turning.
    double chevronAngle() const { return angle_; }
    QLabel* commandLabel() const { return commandLabel_; }
    QWidget* toggleRow() const { return toggleRow_; }

    // Only the open command wraps: collapsed, the disclosure is one line tall at any width. A
    // layout asks the widget's own layout, not this override, whenever the widget has one.
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyColours();
    void drawChevron();

    QString command_;
    ThemeColour accent_;
    bool expanded_ = false;
    double angle_ = 0;
    std::unique_ptr<TimerHandle> turning_;
    QWidget* toggleRow_ = nullptr;
    QLabel* chevron_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* box_ = nullptr;
    QLabel* commandLabel_ = nullptr;
};

} // namespace morvane
