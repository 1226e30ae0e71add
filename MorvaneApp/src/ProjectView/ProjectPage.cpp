/*
 * Builds the common skeleton of a project page in steps that a derived page calls in order:
 * `buildFrame`, then the header pieces, then `addSections`, which appends the sections below the
 * header and puts the content in the scroll area. Later refreshes go through `showChats`, which
 * refills the existing cards and lists rather than building them again. The widgets are owned by
 * their Qt parents; the members are plain pointers that stay null until the step that makes them
 * has run.
 */
#include "ProjectView/ProjectPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "MorvaneAppRules/ProjectPageRules.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace rules = ProjectPageRules;

ProjectPage::ProjectPage(std::shared_ptr<AppStoreState> store, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), defaults_(defaults) {}

// Defined here because destroying `reader_` needs the complete `TrackedReader`, which the header
// only declares.
ProjectPage::~ProjectPage() = default;

// To be called once per page, since a widget accepts a single layout. The content widget is not
// yet set on the scroll area when this returns.
ProjectPage::Frame ProjectPage::buildFrame() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The detail column's surface shows through.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(28);
    return Frame{scroll, content, column};
}

// The returned layout has no parent yet: the caller must add it to the column. Setting `name_`
// also opens the way for `changeEvent` to call `renderHeader`, so whatever a derived page draws
// there must cope with a header still being built.
QHBoxLayout* ProjectPage::buildNameLine(QWidget* content) {
    auto* line1 = new QHBoxLayout;
    name_ = new ElidedLineLabel(Qt::ElideRight, content);
    name_->setFont(TextStyles::font(34, QFont::Bold));
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    line1->addWidget(name_, 0, Qt::AlignVCenter);
    return line1;
}

void ProjectPage::addNewChatButton(QHBoxLayout& line1, QWidget* content) {
    newChat_ = new QPushButton(qtText(rules::newChatTitle), content);
    makeProminent(*newChat_);
    line1.addWidget(newChat_, 0, Qt::AlignVCenter);
}

QLabel* ProjectPage::makeControlLabel(QWidget* content) {
    control_ = makePlainLabel(content);
    QFont headline = TextStyles::font(TextStyle::headline);
    headline.setWeight(QFont::DemiBold);
    control_->setFont(headline);
    control_->setText(qtText(rules::controlActiveText));
    return control_;
}

// The sections are appended to the frame's column, so the header lines have to be in it before
// this call. Nothing is hidden here; the first `showChats` decides between the recent list and the
// empty state and whether the attention section appears.
QWidget* ProjectPage::addSections(const Frame& frame, std::string_view emptyDetail) {
    QWidget* content = frame.content;
    auto* stats = new QHBoxLayout;
    stats->setSpacing(16);
    for (int i = 0; i < 4; ++i) {
        auto* card = new ProjectStatCard(content);
        stats->addWidget(card, 0, Qt::AlignVCenter);
        // The order matters: `showChats` gives the card at index i the statistic at index i.
        cards_.push_back(card);
    }
    stats->addStretch(1);
    frame.column->addLayout(stats);

    attention_ = new QWidget(content);
    attention_->setObjectName(QStringLiteral("attentionSection"));
    auto* attention = new QVBoxLayout(attention_);
    attention->setContentsMargins(0, 0, 0, 0);
    attention->setSpacing(12);
    attention->addWidget(makeSectionTitle(rules::attentionTitle, attention_));
    attentionList_ = new PageListCard(attention_);
    attention->addWidget(attentionList_);
    frame.column->addWidget(attention_);

    auto* recentSection = new QWidget(content);
    auto* recent = new QVBoxLayout(recentSection);
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setSpacing(12);
    recent->addWidget(makeSectionTitle(rules::recentTitle, recentSection));
    recentList_ = new PageListCard(recentSection);
    recent->addWidget(recentList_);
    empty_ = makeEmptyState(emptyDetail, recentSection);
    recent->addWidget(empty_);
    frame.column->addWidget(recentSection);
    // Takes up the spare height on a tall page, so the sections stay together at the top.
    frame.column->addStretch(1);
    // The scroll area takes ownership of the content, whose layout must already be installed at
    // this point.
    frame.scroll->setWidget(content);
    return recentSection;
}

// Needs `addSections` to have run, as the lists are used without a null check.
void ProjectPage::showChats(const rules::Counts& counts, const std::vector<QWidget*>& attention,
                            const std::vector<QWidget*>& recent, const AppPalette& palette) {
    const std::vector<rules::ProjectStat> stats = rules::stats(counts);
    // Stops at the shorter of the two: with four cards and three statistics, the fourth card would
    // keep what it showed before.
    for (std::size_t i = 0; i < cards_.size() && i < stats.size(); ++i)
        cards_[i]->setStat(stats[i], palette);
    attentionList_->setEntries(attention);
    attentionList_->setAttentionBorder(palette.attention);
    // Hides the title along with the list, whereas the recent section keeps its title and swaps
    // its list for the empty state.
    attention_->setVisible(!attention.empty());
    recentList_->setEntries(recent);
    recentList_->setVisible(!recent.empty());
    empty_->setVisible(recent.empty());
}

void ProjectPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Palette events can arrive before the header exists, which the null `name_` tells. While
    // `restyling_` is set they are ignored too, so a restyle that changes palettes does not come
    // back in here.
    if (restyling_ || !name_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        renderHeader();
}

} // namespace morvane
