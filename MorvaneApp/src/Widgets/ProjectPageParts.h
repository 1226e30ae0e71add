#pragma once

// The pieces both project pages are made of: the statistics card, the rounded card that holds
// a list or an empty state, a chat's row with its status light and meta line, and the header's
// texts. Texts from the store and from peers are shown as plain text, on one line, elided.

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/ProjectPageRules.h"
#include "Theme/AppPalette.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class ElidedLineLabel;

QString qtText(std::string_view text);

// sRGB 0.62, 0.51, 0.93: the Control badge's and "Morvane Control active"'s colour.
QColor controlPurple();

// A rounded card on the surface colour with a hairline border (or the attention colour at 0.28
// for a card that calls for attention) drawn inside the same shape.
class PageCard : public QWidget {
    Q_OBJECT
public:
    PageCard(int radius, QWidget* parent = nullptr);
    // Draws the border in this colour at 0.28 opacity; none: the hairline.
    void setAttentionBorder(std::optional<ThemeColour> colour);
    int radius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int radius_;
    std::optional<ThemeColour> attention_;
};

// A card that stacks its entries with no spacing and a divider above each but the first.
class PageListCard : public PageCard {
    Q_OBJECT
public:
    explicit PageListCard(QWidget* parent = nullptr);
    // Takes `entries` in order in place of the ones it held.
    void setEntries(const std::vector<QWidget*>& entries);
    const std::vector<QWidget*>& entries() const { return entries_; }

private:
    QVBoxLayout* column_;
    std::vector<QWidget*> entries_;
    std::vector<QWidget*> dividers_;
};

// One statistics card: its symbol, number and label.
class ProjectStatCard : public PageCard {
    Q_OBJECT
public:
    explicit ProjectStatCard(QWidget* parent = nullptr);
    void setStat(const ProjectPageRules::ProjectStat& stat, const AppPalette& palette);
    const ProjectPageRules::ProjectStat& stat() const { return stat_; }
    QLabel* valueLabel() const { return value_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    ProjectPageRules::ProjectStat stat_;
    AppPalette palette_;
    QLabel* icon_;
    QLabel* value_;
    QLabel* label_;
    bool restyling_ = false;
};

// A chat's row: a button whose whole rectangle opens the chat.
class ProjectChatRow : public QAbstractButton {
    Q_OBJECT
public:
    ProjectChatRow(ProjectPageRules::ChatRow row, const AppPalette& palette, std::function<void()> open,
                   QWidget* parent = nullptr);
    const ProjectPageRules::ChatRow& row() const { return row_; }
    ElidedLineLabel* titleLabel() const { return title_; }
    // The meta line's words, as shown ("Running", "·", "5 min. ago", ...).
    QString metaText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    void restyle();

    ProjectPageRules::ChatRow row_;
    AppPalette palette_;
    QWidget* dot_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    std::vector<ElidedLineLabel*> meta_;
    std::vector<QLabel*> metaIcons_;
    ElidedLineLabel* branch_ = nullptr;
    QLabel* chevron_ = nullptr;
    bool restyling_ = false;
};

// The page's main button: the default one, in a heavier weight.
void makeProminent(QPushButton& button);
// The "No chats yet" card with its hint below.
PageCard* makeEmptyState(std::string_view detail, QWidget* parent);
// A section's title in the headline font.
QLabel* makeSectionTitle(std::string_view text, QWidget* parent);
// A plain-text label that takes no interaction.
QLabel* makePlainLabel(QWidget* parent);
// A symbol drawn at the height of `font` in `colour`.
void setSymbol(QLabel& label, std::string_view symbol, int side, const QColor& colour);
// Shows `text` on `label`; a text too long to read there whole is its tooltip too, escaped so
// that markup in it shows as written.
void setLineText(ElidedLineLabel& label, const QString& text);
// A button's symbol in `colour` (the page's button text colour: the button's own palette may
// not have followed a change of appearance yet).
void setButtonSymbol(QPushButton& button, std::string_view symbol, const QColor& colour);
// Colours the empty state's hint for the appearance in force.
void restyleEmptyState(QWidget& card, const QColor& secondary);

} // namespace morvane
