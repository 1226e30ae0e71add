/*
 * Shows a chat's lock wait as a tinted card: a title with a symbol, an explanation, and one button
 * per entry in the content's releases. setWait turns the wait into a Content value through the
 * rules and redraws only when that value differs from the one held. render then makes the buttons
 * anew and calls restyle, which writes texts, fonts and colours from the same Content. A change of
 * palette or font goes to restyle alone, so the buttons and the holders their handlers captured
 * survive it.
 */
#include "SessionDetailView/LockContentionBanner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

namespace lockBannerRules = LockContentionBannerRules;

namespace {

QFont lockBannerTitleFont() {
    return TextStyles::font(TextStyles::points(TextStyle::callout), QFont::DemiBold);
}

} // namespace

LockContentionBanner::LockContentionBanner(AppPalette palette, ReleaseHolder onReleaseHolder, QWidget* parent)
    : QWidget(parent), palette_(std::move(palette)), onReleaseHolder_(std::move(onReleaseHolder)) {
    setObjectName(QStringLiteral("LockContentionBanner"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    icon_ = new QLabel(this);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    titleRow->addWidget(icon_, 0, Qt::AlignVCenter);
    titleRow->addWidget(title_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    // File paths and chat titles come from outside: never read as markup.
    explanation_ = new QLabel(this);
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setWordWrap(true);
    column->addWidget(explanation_);

    // The buttons have a widget of their own so that the whole row can be hidden when there is
    // nothing to release.
    buttonRow_ = new QWidget(this);
    buttonLayout_ = new QHBoxLayout(buttonRow_);
    buttonLayout_->setContentsMargins(0, 0, 0, 0);
    buttonLayout_->setSpacing(buttonSpacing);
    buttonLayout_->addStretch(1);
    column->addWidget(buttonRow_);
    // Draws the default content once, so that fonts and colours are in place before the first
    // setWait.
    render();
}

LockContentionBanner::~LockContentionBanner() = default;

void LockContentionBanner::setWait(const LockWaitInfo& wait, bool deadlocked) {
    lockBannerRules::Content next = lockBannerRules::content(wait, deadlocked);
    // An empty title counts as not drawn yet: the same content is then rendered again instead of
    // being skipped.
    if (next == content_ && !title_->text().isEmpty()) return;
    content_ = std::move(next);
    render();
}

void LockContentionBanner::render() {
    restyle();
    for (QPushButton* button : buttons_) {
        buttonLayout_->removeWidget(button);
        // A button may be the one whose press led here.
        button->hide();
        // The press that led here may still be running inside this button, so it is freed only
        // once control is back in the event loop; taking it out of the layout and hiding it
        // removes it from view now.
        button->deleteLater();
    }
    buttons_.clear();
    for (std::size_t i = 0; i < content_.releases.size(); ++i) {
        const LockWaitInfo::Holder& holder = content_.releases[i];
        const QString text = QString::fromStdString(lockBannerRules::releaseTitle(holder.title));
        auto* button = new QPushButton(text, buttonRow_);
        button->setFont(TextStyles::font(TextStyle::footnote));
        button->setAutoDefault(false);
        button->setToolTip(QString::fromStdString(std::string(lockBannerRules::releaseHelp)));
        button->setAccessibleName(text);
        // The holder as it was when the banner was drawn: a later wait draws new buttons.
        connect(button, &QPushButton::clicked, this, [this, holder] {
            // An empty callback makes the press do nothing; the banner that only measures is built
            // with one.
            if (onReleaseHolder_) onReleaseHolder_(holder);
        });
        // The old buttons have left the layout, so index i lies before the stretch from the
        // constructor: two holders take 0 and 1, and the stretch ends up at 2 and keeps them at
        // the leading edge.
        buttonLayout_->insertWidget(int(i), button);
        buttons_.push_back(button);
    }
    buttonRow_->setVisible(!buttons_.empty());
    setAccessibleName(QString::fromStdString(content_.title));
    // Drops the layout's cached sizes, so that a heightForWidth asked right after setWait measures
    // the new texts and buttons.
    layout()->invalidate();
    update();
}

void LockContentionBanner::restyle() {
    const bool attention = content_.attentionTitle;
    // The title's colour follows attentionTitle, while the card's follows tint in paintEvent; the
    // two are chosen separately.
    const QColor titleColour =
        attention ? TextColours::resolved(palette_.attention) : TextColours::secondary();
    const QFont titleFont = lockBannerTitleFont();
    title_->setFont(titleFont);
    title_->setText(QString::fromStdString(content_.title));
    TextColours::setTextColour(*title_, titleColour);
    // The symbol is a square as high as a line of the title's font, so it grows with the text
    // size.
    const int side = QFontMetrics(titleFont).height();
    if (content_.symbol.empty())
        icon_->clear();
    else
        icon_->setPixmap(SymbolIcons::tinted(content_.symbol, side, titleColour, devicePixelRatioF()));
    icon_->setVisible(!content_.symbol.empty());

    explanation_->setFont(TextStyles::font(TextStyle::caption));
    explanation_->setText(QString::fromStdString(content_.explanation));
    TextColours::followTextColour(*explanation_, TextColours::Step::secondary);

    for (QPushButton* button : buttons_)
        button->setFont(TextStyles::font(TextStyle::footnote));
    update();
}

int LockContentionBanner::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void LockContentionBanner::paintEvent(QPaintEvent*) {
    const QColor colour = content_.tint == lockBannerRules::Tint::attention
                              ? TextColours::resolved(palette_.attention)
                              : TextColours::primary();
    paintTintedCard(*this, colour, content_.fillOpacity, content_.strokeOpacity, cornerRadius);
}

// restyle sets fonts and colours on the labels and buttons, not on the banner itself, so it does
// not bring another change event back here.
void LockContentionBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const QEvent::Type type = event->type();
    if (type == QEvent::PaletteChange || type == QEvent::FontChange || type == QEvent::ApplicationFontChange)
        restyle();
}

} // namespace morvane
