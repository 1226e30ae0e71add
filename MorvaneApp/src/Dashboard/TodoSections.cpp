#include "Dashboard/TodoSections.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "MorvaneAppRules/TodoSectionRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "ProjectView/ProjectPageParts.h"
#include "RootView/SearchField.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace rules = TodoSectionRules;

namespace {

QLabel* sectionText(QWidget* parent, TextStyle style, bool wraps) {
    QLabel* label = makePlainLabel(parent);
    label->setFont(TextStyles::font(style));
    label->setWordWrap(wraps);
    return label;
}

} // namespace

TodoSectionBase::TodoSectionBase(std::shared_ptr<AppStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {}

TodoSectionBase::~TodoSectionBase() {
    reader_.reset();
}

void TodoSectionBase::buildFrame(QLabel** badge) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(makeSectionTitle(rules::title, this), 0, Qt::AlignVCenter);
    if (badge) {
        *badge = sectionText(this, TextStyle::caption2, false);
        (*badge)->setObjectName(QStringLiteral("todoCount"));
        (*badge)->setContentsMargins(6, 1, 6, 1);
        header->addWidget(*badge, 0, Qt::AlignVCenter);
    }
    header->addStretch(1);
    add_ = new QPushButton(qtText(rules::addIdeaTitle), this);
    add_->setFlat(true);
    add_->setFont(TextStyles::font(TextStyle::callout));
    add_->setAccessibleName(add_->text());
    header->addWidget(add_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    search_ = new SearchField(qtText(rules::searchPlaceholder), this);
    search_->setObjectName(QStringLiteral("todoSearch"));
    column->addWidget(search_);
    connect(search_, &SearchField::textEdited, this, [this](const QString& text) {
        searchText_ = text;
        render();
    });

    empty_ = sectionText(this, TextStyle::callout, true);
    empty_->setObjectName(QStringLiteral("todoEmpty"));
    column->addWidget(empty_);

    cards_ = new QVBoxLayout;
    cards_->setContentsMargins(0, 0, 0, 0);
    cards_->setSpacing(16);
    column->addLayout(cards_);
}

void TodoSectionBase::startReading() {
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

void TodoSectionBase::setSearchText(const QString& text) {
    search_->setText(text);
    searchText_ = text;
    render();
}

void TodoSectionBase::clearCards() {
    for (QWidget* old : shown_) {
        cards_->removeWidget(old);
        old->hide();
        // Later: a row's own click may be what made the section draw again.
        old->deleteLater();
    }
    shown_.clear();
    ideaLabels_.clear();
    secondaryLabels_.clear();
}

QWidget* TodoSectionBase::ideasCard(const std::vector<Todo>& todos) {
    auto* card = new PageListCard(this);
    card->setObjectName(QStringLiteral("ideasCard"));
    std::vector<QWidget*> rows;
    for (const Todo& todo : todos) {
        auto* row = new QWidget(card);
        auto* lines = new QVBoxLayout(row);
        lines->setContentsMargins(14, 10, 14, 10);
        lines->setSpacing(2);
        QLabel* text = sectionText(row, TextStyle::body, true);
        text->setObjectName(QStringLiteral("ideaText"));
        text->setText(qtText(todo.text));
        text->setAccessibleName(text->text());
        lines->addWidget(text);
        ideaLabels_.push_back(text);
        if (todo.summary && !todo.summary->empty() && *todo.summary != todo.text) {
            QLabel* summary = sectionText(row, TextStyle::caption, true);
            summary->setText(qtText(*todo.summary));
            lines->addWidget(summary);
            secondaryLabels_.push_back(summary);
        }
        rows.push_back(row);
    }
    card->setEntries(rows);
    return card;
}

QStringList TodoSectionBase::shownIdeas() const {
    QStringList texts;
    for (QLabel* label : ideaLabels_)
        texts.push_back(label->text());
    return texts;
}

void TodoSectionBase::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

void TodoSectionBase::restyle() {
    const QColor secondary = TextColours::secondary(*this);
    TextColours::setTextColour(*empty_, secondary);
    for (QLabel* label : secondaryLabels_)
        TextColours::setTextColour(*label, secondary);
    setButtonSymbol(*add_, "plus", palette().color(QPalette::ButtonText));
}

TodoSection::TodoSection(std::shared_ptr<AppStore> store, QWidget* parent)
    : TodoSectionBase(std::move(store), parent) {
    setObjectName(QStringLiteral("todoSection"));
    buildFrame(nullptr);
    add_->setToolTip(qtText(rules::addIdeaHelp));
    connect(add_, &QPushButton::clicked, this, [this] { store_->presentQuickTodo(); });
    startReading();
}

QStringList TodoSection::shownGroups() const {
    QStringList names;
    for (QLabel* title : groupTitles_)
        names.push_back(title->text());
    return names;
}

void TodoSection::render() {
    const rules::AllIdeas ideas = rules::allIdeas(store_->todoGroups(), searchText_.toStdString());
    clearCards();
    groupTitles_.clear();
    search_->setVisible(ideas.hasIdeas);
    empty_->setVisible(ideas.content != rules::Content::list);
    if (ideas.content == rules::Content::noIdeas) empty_->setText(qtText(rules::noIdeasText));
    if (ideas.content == rules::Content::noMatch)
        empty_->setText(qtText(rules::noMatchText(searchText_.toStdString())));
    for (const TodoGroup& group : ideas.visible) {
        auto* block = new QWidget(this);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        QLabel* title = sectionText(block, TextStyle::subheadline, false);
        QFont semibold = title->font();
        semibold.setWeight(QFont::DemiBold);
        title->setFont(semibold);
        title->setText(qtText(group.projectName));
        titleRow->addWidget(title);
        groupTitles_.push_back(title);
        QLabel* count = sectionText(block, TextStyle::caption2, false);
        count->setText(QString::number(group.todos.size()));
        titleRow->addWidget(count);
        secondaryLabels_.push_back(count);
        titleRow->addStretch(1);
        column->addLayout(titleRow);
        if (!group.summary.empty()) {
            QLabel* summary = sectionText(block, TextStyle::caption, true);
            summary->setText(qtText(group.summary));
            column->addWidget(summary);
            secondaryLabels_.push_back(summary);
        }
        QWidget* card = ideasCard(group.todos);
        card->setParent(block);
        column->addWidget(card);
        cards_->addWidget(block);
        shown_.push_back(block);
    }
    restyle();
}

ProjectTodoSection::ProjectTodoSection(std::shared_ptr<AppStore> store, ProjectID projectID, QWidget* parent)
    : TodoSectionBase(std::move(store), parent), projectID_(std::move(projectID)) {
    setObjectName(QStringLiteral("projectTodoSection"));
    buildFrame(&badge_);
    // A capsule in a faint fill, whatever the appearance.
    badge_->setStyleSheet(QStringLiteral("QLabel#todoCount { background: rgba(128, 128, 128, 0.18); "
                                         "border-radius: 7px; }"));
    add_->setToolTip(qtText(rules::addProjectIdeaHelp));
    connect(add_, &QPushButton::clicked, this, [this] { store_->presentQuickTodo(projectID_); });
    summary_ = sectionText(this, TextStyle::caption, true);
    summary_->setObjectName(QStringLiteral("todoSummary"));
    static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->indexOf(empty_), summary_);
    startReading();
}

void ProjectTodoSection::setProjectID(ProjectID projectID) {
    if (projectID == projectID_) return;
    projectID_ = std::move(projectID);
    render();
}

void ProjectTodoSection::render() {
    const rules::ProjectIdeas ideas =
        rules::projectIdeas(store_->todoGroups(), projectID_, searchText_.toStdString());
    clearCards();
    const bool any = ideas.count > 0;
    badge_->setVisible(any);
    badge_->setText(QString::number(ideas.count));
    search_->setVisible(any);
    summary_->setVisible(ideas.summary.has_value());
    summary_->setText(ideas.summary ? qtText(*ideas.summary) : QString());
    empty_->setVisible(ideas.content != rules::Content::list);
    if (ideas.content == rules::Content::noIdeas) empty_->setText(qtText(rules::noProjectIdeasText));
    if (ideas.content == rules::Content::noMatch)
        empty_->setText(qtText(rules::noMatchText(searchText_.toStdString())));
    if (!ideas.shown.empty()) {
        QWidget* card = ideasCard(ideas.shown);
        cards_->addWidget(card);
        shown_.push_back(card);
    }
    secondaryLabels_.push_back(summary_);
    secondaryLabels_.push_back(badge_);
    restyle();
}

} // namespace morvane
