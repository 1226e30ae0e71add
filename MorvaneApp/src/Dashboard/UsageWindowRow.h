#pragma once

// One usage window drawn as the usage cards show it: symbol, name and percentage on a line, the
// bar under it and the reset caption below, or the greyed stand-in of a window not yet known.
// The colour follows the share (QuotaFormat::usageLevel). Main thread only.

#include <QColor>
#include <QWidget>

#include "MorvaneAppRules/QuotaFormat.h"
#include "Theme/AppPalette.h"

namespace morvane {

// The colour of a tone in the appearance `widget` draws in.
QColor usageToneColour(QuotaFormat::Tone tone, const AppPalette& palette, const QWidget& widget);

// A 6-point capsule over the full width with the fraction filled from the leading edge; never
// less than a 3-point sliver of fill, never more than the full width.
class UsageBar final : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 6;
    static constexpr double minimumFill = 3;

    explicit UsageBar(QWidget* parent = nullptr);
    void setFill(double fraction, const QColor& colour);
    // No fill at all: the track of a stand-in row, at half opacity like the rest of it.
    void setEmpty();
    // The fill's width at `width`; none for an empty bar.
    std::optional<double> fillWidth(double width) const;
    double fraction() const { return fraction_; }
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
    QColor colour_;
    bool empty_ = false;
};

class UsageWindowRow final : public QWidget {
    Q_OBJECT
public:
    // The stand-in of a window without figures: "—", no fill, everything at half opacity.
    struct Placeholder {
        std::string label;
        std::string icon;
    };

    explicit UsageWindowRow(QWidget* parent = nullptr);
    void setRow(const UsageCardRules::Row& row, const AppPalette& palette);
    void setPlaceholder(const Placeholder& placeholder);

    const UsageCardRules::Row& row() const { return row_; }
    bool isPlaceholder() const { return placeholder_; }
    // What the trailing figure reads: "87%", or "—" for a stand-in.
    QString figureText() const;
    QColor levelColour() const;
    UsageBar* bar() const { return bar_; }
    // The number of lines: two, and a third for the reset caption.
    int lineCount() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int firstLineHeight() const;
    int captionHeight() const;
    void place();

    UsageCardRules::Row row_;
    AppPalette palette_{};
    bool placeholder_ = false;
    UsageBar* bar_ = nullptr;
};

} // namespace morvane
