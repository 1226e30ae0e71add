#pragma once

// A small square button that puts a text on the clipboard and confirms with a green checkmark
// for 1.4 seconds, and the affordance that lays one over the top trailing corner of a view,
// shown only while the pointer is over it.

#include <QAbstractButton>
#include <QPointer>
#include <chrono>
#include <memory>

#include "Widgets/AnimationTimer.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace morvane {

inline constexpr std::chrono::milliseconds copyConfirmationTime{1400};

class CopyButton : public QAbstractButton {
    Q_OBJECT
public:
    CopyButton(QString text, QString help, double size, QWidget* parent = nullptr);
    ~CopyButton() override;

    void setText(const QString& text) { text_ = text; }
    const QString& copyText() const { return text_; }
    bool copied() const { return copied_; }
    bool resetPending() const { return resetTask_ != nullptr; }

    // Puts the text on the clipboard, replacing all it held, and restarts the confirmation.
    void perform();
    // Ends a confirmation at once (the button is put to other use).
    void reset();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setCopied(bool copied);

    QString text_;
    QString help_;
    double size_;
    bool copied_ = false;
    std::unique_ptr<TimerHandle> resetTask_;
};

class CopyAffordance : public QObject {
    Q_OBJECT
public:
    // Follows the pointer over `host` and copies `text`.
    CopyAffordance(QWidget* host, QString text, QString help);
    // For a host that shows several copyable areas itself: it places and shows the button.
    struct Manual {};
    CopyAffordance(Manual, QWidget* host, QString help);

    // The area the button sits in the top trailing corner of, and the text it copies.
    void setArea(const QRect& area, const QString& text);
    void setHovering(bool hovering);
    bool hovering() const { return hovering_; }
    qreal opacity() const;
    CopyButton* button() const { return button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> host_;
    CopyButton* button_;
    QGraphicsOpacityEffect* opacity_;
    QVariantAnimation* fade_;
    QRect area_;
    bool follows_ = false;
    bool hovering_ = false;
};

} // namespace morvane
