/*
 * Lays out the trunk card and shows whatever card it is handed. Edits go straight into the form
 * shared by reference with the owner, while the toggle and the promote button also emit signals,
 * which the owner answers by calling render() with a new card. The constructor leaves the
 * state-dependent texts empty, so the section needs a render() before it is complete.
 */
#include "ProjectView/ProjectSkerrowSection.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ProjectView/ProjectSettingsCards.h"
#include "Widgets/BusySpinner.h"

namespace morvane {

namespace cards = ProjectSettingsCards;

// Keeps a reference to the form, not a copy, so the form must outlive any use of this section.
// Each control is seeded from it here; afterwards render() sets the toggle again, but not the
// stepper or the check field.
ProjectSkerrowSection::ProjectSkerrowSection(ProjectSettings::Form& form, QWidget* parent)
    : PageCard(12, parent), form_(form) {
    setObjectName(QStringLiteral("skerrowSection"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(10);

    // The toggle's label: the name with its badge, and the caption below.
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    toggle_ = new QCheckBox(QStringLiteral("skerrow"), this);
    toggle_->setAccessibleName(QStringLiteral("skerrow"));
    head->addWidget(toggle_);
    head->addWidget(cards::badge(QStringLiteral("BETA"), true, 5, this));
    head->addStretch(1);
    rows->addLayout(head);
    QLabel* about = cards::caption(
        QStringLiteral("skerrow is a version-control system built for agentic workflows. It lets Morvane "
                       "Control operate orders of magnitude faster and integrates with your existing Git "
                       "repos, but may complicate some workflows."),
        this);
    about->setContentsMargins(24, 0, 0, 0);
    rows->addWidget(about);
    toggle_->setChecked(form_.skerrowEnabled);
    // The form is written before the signal goes out, because the receiver computes the next card
    // from the form.
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
        form_.skerrowEnabled = on;
        Q_EMIT toggled();
    });

    // Starts empty and gets its text from render(), which hides it when there is nothing to say.
    unavailable_ = cards::caption({}, this);
    rows->addWidget(unavailable_);

    details_ = new QWidget(this);
    auto* detail = new QVBoxLayout(details_);
    detail->setContentsMargins(0, 0, 0, 0);
    detail->setSpacing(10);
    detail->addWidget(cards::divider(details_));
    keepWarm_ = cards::boundedStepper(
        ProjectSettings::minKeepWarmSeconds, ProjectSettings::maxKeepWarmSeconds, form_.skerrowKeepWarm,
        [this](int seconds) { form_.skerrowKeepWarm = seconds; }, details_);
    keepWarm_->setPrefix(QStringLiteral("Release an idle file after "));
    keepWarm_->setSuffix(QStringLiteral("s"));
    keepWarm_->setAccessibleName(QStringLiteral("Keep-warm seconds"));
    detail->addWidget(keepWarm_, 0, Qt::AlignLeft);
    detail->addWidget(cards::caption(
        QStringLiteral("Keep-warm window: a file you've stopped editing is handed to a waiting session after "
                       "this long, even mid-chat. Lower = faster hand-off, more re-reads."),
        details_));
    detail->addWidget(cards::divider(details_));
    preland_ = cards::labelledField(detail, QStringLiteral("Pre-land check"), details_);
    preland_->setPlaceholderText(QStringLiteral("optional command \u2014 e.g. skerrow-check"));
    preland_->setText(QString::fromStdString(form_.skerrowPrelandHook));
    // Stored as typed with no signal to the owner, since an edit here changes nothing else on the
    // card.
    connect(preland_, &QLineEdit::textEdited, this,
            [this](const QString& text) { form_.skerrowPrelandHook = text.toStdString(); });
    detail->addWidget(cards::caption(
        QStringLiteral("Runs on the edited files before each lands in trunk. Non-zero exit rejects that edit "
                       "back to the agent. Leave blank to land immediately."),
        details_));
    detail->addWidget(cards::divider(details_));
    auto* promoteRow = new QHBoxLayout;
    promoteRow->setSpacing(8);
    promote_ = new QPushButton(details_);
    promote_->setAutoDefault(false);
    // While a promotion runs the button holds the spinner in place of its title.
    auto* inside = new QHBoxLayout(promote_);
    inside->setContentsMargins(0, 0, 0, 0);
    spinner_ = new BusySpinner(12, {}, promote_);
    inside->addWidget(spinner_, 0, Qt::AlignCenter);
    // Passed on as a signal: the section starts nothing itself and shows the spinner when the
    // owner renders a card for a running promotion.
    connect(promote_, &QPushButton::clicked, this, &ProjectSkerrowSection::promoteRequested);
    promoteRow->addWidget(promote_, 0, Qt::AlignVCenter);
    promoteRow->addStretch(1);
    detail->addLayout(promoteRow);
    promoteCaption_ = cards::caption({}, details_);
    detail->addWidget(promoteCaption_);
    rows->addWidget(details_);
}

// Applies a finished card without deciding anything, apart from reading the tick from the form. It
// may be called repeatedly, also in answer to this section's own toggled signal.
void ProjectSkerrowSection::render(const ProjectSettings::SkerrowCard& card) {
    {
        // Blocked so that setting the tick does not emit toggled and make the owner render again.
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(form_.skerrowEnabled);
    }
    toggle_->setEnabled(card.toggleEnabled);
    unavailable_->setText(QString::fromStdString(card.unavailableCaption));
    unavailable_->setVisible(!card.unavailableCaption.empty());
    details_->setVisible(card.showsDetails);
    // An empty label is the card's sign that a promotion is running; there is no separate flag for
    // it.
    const bool promoting = card.promoteLabel.empty();
    if (!promoting) {
        promote_->setText(QString::fromStdString(card.promoteLabel));
        promote_->setAccessibleName(promote_->text());
        // Lifts the width held during a promotion, so that the button can fit its new title.
        promote_->setMinimumWidth(0);
    } else {
        // Keeps the width it had with its title.
        promote_->setMinimumWidth(promote_->width());
        // Cleared after the width is pinned. A button 140 wide gets a minimum of 140 first and so
        // stays 140 around the spinner; clearing the text first could let it shrink.
        promote_->setText({});
    }
    spinner_->setVisible(promoting);
    promote_->setEnabled(card.promoteEnabled);
    promoteCaption_->setText(QString::fromStdString(card.promoteCaption));
}

} // namespace morvane
