/*
 * Builds the location card once and afterwards only fills, shows, hides or enables its parts. The
 * constructor sets what never changes, such as the path and the warning's wording, and render()
 * applies a LocationCard to the rest. Clicks leave as signals, so the card itself neither moves
 * nor converts anything.
 */
#include "ProjectView/RepositoryLocationSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ProjectView/ProjectSettingsCards.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace cards = ProjectSettingsCards;

// The parent must not be null: its palette gives the path its first colour, before the card has
// been shown.
RepositoryLocationSection::RepositoryLocationSection(const std::string& rootPath, QWidget* parent)
    : PageCard(12, parent) {
    setObjectName(QStringLiteral("repositoryLocationSection"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(8);

    auto* top = new QHBoxLayout;
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    QLabel* title = makePlainLabel(this);
    title->setText(QStringLiteral("Repository location"));
    heading->addWidget(title);
    badge_ = cards::badge(QStringLiteral("Morvane Control"), false, 6, this, "lock.shield");
    heading->addWidget(badge_);
    heading->addStretch(1);
    lines->addLayout(heading);
    // Eliding in the middle keeps both ends of a long path readable, the top folders and the
    // repository's own name.
    path_ = new ElidedLineLabel(Qt::ElideMiddle, this, true);
    path_->setFont(TextStyles::font(TextStyle::caption));
    path_->setText(QString::fromStdString(rootPath));
    path_->setAccessibleName(path_->text());
    // A long path shortens instead of widening the sheet.
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    recolour(*parent);
    lines->addWidget(path_);
    top->addLayout(lines, 1);
    convert_ = new QPushButton(QStringLiteral("Enable Morvane Control\u2026"), this);
    // Inside a dialog a push button is auto-default unless told otherwise, and Return could then
    // press it.
    convert_->setAutoDefault(false);
    // Its title is never shortened.
    convert_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    move_ = new QPushButton(QStringLiteral("Move\u2026"), this);
    move_->setAutoDefault(false);
    top->addWidget(convert_, 0, Qt::AlignTop);
    top->addWidget(move_, 0, Qt::AlignTop);
    rows->addLayout(top);
    connect(convert_, &QPushButton::clicked, this, &RepositoryLocationSection::convertRequested);
    connect(move_, &QPushButton::clicked, this, &RepositoryLocationSection::moveRequested);

    // The caption stays empty until the first render() supplies its text.
    caption_ = cards::caption({}, this);
    rows->addWidget(caption_);
    warning_ = cards::caption(
        QStringLiteral(
            "Converting to Morvane Control needs the container service \u2014 turn it on in Settings \u2192 "
            "Sandbox."),
        this);
    rows->addWidget(warning_);
}

// Both buttons appear and vanish together, but only the conversion can be shown and still
// disabled. Every part is set on each call, so nothing of an earlier card remains.
void RepositoryLocationSection::render(const ProjectSettings::LocationCard& card) {
    badge_->setVisible(card.showsBadge);
    convert_->setVisible(card.showsButtons);
    move_->setVisible(card.showsButtons);
    convert_->setEnabled(card.convertEnabled);
    caption_->setText(QString::fromStdString(card.caption));
    warning_->setVisible(card.showsServiceWarning);
}

QString RepositoryLocationSection::pathText() const {
    return path_->text();
}

void RepositoryLocationSection::recolour(const QWidget& reference) {
    path_->setColour(TextColours::secondary(reference));
}

} // namespace morvane
