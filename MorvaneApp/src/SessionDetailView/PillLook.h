#pragma once

// The compact look of the composer's run controls: a small rounded pill behind a short label,
// faintly filled and outlined. `PillButton` is such a control (a plain push or a menu button);
// `PillLook::paint` draws the pill alone for a control that lays out its own content.

#include <QColor>
#include <QIcon>
#include <QMargins>
#include <QString>
#include <QToolButton>
#include <optional>

class QPainter;
class QRectF;

namespace morvane {

namespace PillLook {
inline constexpr int horizontalPadding = 8;
inline constexpr int verticalPadding = 4;
inline constexpr qreal cornerRadius = 6;
inline constexpr qreal borderWidth = 1;

QMargins padding();
// The border's usual colour: the quaternary text colour of `widget`'s palette.
QColor defaultBorder(const QWidget& widget);
// Fills `rect` with the pill and strokes its inside edge in `border`.
void paint(QPainter& painter, const QRectF& rect, const QWidget& widget, const QColor& border);
} // namespace PillLook

// A pill with an optional leading icon, a title, an optional badge in the secondary colour and,
// when it carries a menu, a small chevron. The whole pill takes clicks and opens the menu at
// once. Titles and badges are shown as plain text.
class PillButton : public QToolButton {
    Q_OBJECT
public:
    explicit PillButton(QWidget* parent = nullptr);

    // Everything the pill shows; an invalid colour draws the title in the text colour.
    void setContent(const QIcon& leading, const QString& title, const std::optional<QString>& badge,
                    const QColor& titleColour = {});
    // An invalid colour gives the usual border.
    void setBorderColour(const QColor& colour);

    QString title() const { return title_; }
    std::optional<QString> badge() const { return badge_; }
    QColor titleColour() const { return titleColour_; }
    QColor borderColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon leading_;
    QString title_;
    std::optional<QString> badge_;
    QColor titleColour_;
    QColor borderColour_;
};

} // namespace morvane
