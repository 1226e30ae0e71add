#include "Dashboard/TodoSections.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Dashboard/TodoGroupView.h"
#include "Dashboard/TodoRowView.h"
#include "Dashboard/TriageControls.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TodoSectionRules.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SearchField.h"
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

TodoSectionBase::TodoSectionBase(std::shared_ptr<AppStoreState> state, TodoList& todos,
                                 UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), todos_(todos), defaults_(defaults) {}

// The reader's callback draws into this widget, so it goes before the other members and the child
// widgets.
TodoSectionBase::~TodoSectionBase() {
    reader_.reset();
}

// Fills the column with header, search field, empty text and card area, in that order. A null
// badge means a header without a count; otherwise the new label is handed back through the
// pointer.
void TodoSectionBase::buildFrame(QLabel** badge) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(makeSectionTitle(rules::title, this), 0, Qt::AlignVCenter);
    if (badge) {
        *badge = makeTodoCountBadge(this);
        header->addWidget(*badge, 0, Qt::AlignVCenter);
    }
    header->addStretch(1);
    triage_ = new TriageButton(state_, storeOwned(state_, todos_), storedPalette(defaults_, false), this);
    header->addWidget(triage_, 0, Qt::AlignVCenter);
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
        // Stored first, because render() filters by searchText_ and not by the field's content.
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

    // The palette's accent follows the colour-vision setting.
    connect(&defaults_, &UserDefaults::changed, this,
            [this] { triage_->setAppPalette(storedPalette(defaults_, false)); });
}

// Called by the derived constructors and not by the base one: render() is theirs, and it uses
// members that do not exist while the base is being built.
void TodoSectionBase::startReading() {
    reader_ = std::make_unique<TrackedReader>(state_->mainExecutor(), [this] { render(); });
}

// Stores the text and draws by itself, so it does not count on the field reporting a change made
// in code.
void TodoSectionBase::setSearchText(const QString& text) {
    search_->setText(text);
    searchText_ = text;
    render();
}

void TodoSectionBase::clearCards() {
    for (QWidget* old : shown_) {
        // Deletion waits for the event loop, so the old card is taken out of the layout and hidden
        // now; otherwise it would linger among the new ones.
        cards_->removeWidget(old);
        old->hide();
        // Later: a row's own menu may be what made the section draw again.
        old->deleteLater();
    }
    // rows_ points into the cards just given up, so it has to be emptied with them.
    // secondaryLabels_ is filled again by the render that follows.
    shown_.clear();
    rows_.clear();
    secondaryLabels_.clear();
}

// Registers the rows but neither places the card nor adds it to shown_. The caller must do both,
// or clearCards() will not find it.
QWidget* TodoSectionBase::ideasCard(const std::vector<Todo>& todos) {
    auto* card = new TodoIdeasCard(state_, todos_, defaults_, storedPalette(defaults_, false), todos, this);
    keepRows(card->rows());
    return card;
}

// Appends, so that with several groups rows_ runs through them in the order they were built, and
// shownIdeas() lists the texts in that order.
void TodoSectionBase::keepRows(const std::vector<TodoRowView*>& rows) {
    rows_.insert(rows_.end(), rows.begin(), rows.end());
}

QStringList TodoSectionBase::shownIdeas() const {
    QStringList texts;
    for (const TodoRowView* row : rows_)
        texts.push_back(QString::fromStdString(row->todo().text));
    return texts;
}

void TodoSectionBase::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

// Needs the frame, and runs at the end of each render so that newly listed labels are coloured
// too.
void TodoSectionBase::restyle() {
    const QColor secondary = TextColours::secondary(*this);
    TextColours::setTextColour(*empty_, secondary);
    for (QLabel* label : secondaryLabels_)
        TextColours::setTextColour(*label, secondary);
    setButtonSymbol(*add_, "plus", palette().color(QPalette::ButtonText));
}

TodoSection::TodoSection(std::shared_ptr<AppStoreState> state, TodoList& todos, OpenChat& openChat,
                         UserDefaults& defaults, QWidget* parent)
    : TodoSectionBase(std::move(state), todos, defaults, parent), openChat_(openChat) {
    setObjectName(QStringLiteral("todoSection"));
    buildFrame(nullptr);
    add_->setToolTip(qtText(rules::addIdeaHelp));
    // The context project is asked for at the click, so the idea goes by the chat that is open
    // then.
    connect(add_, &QPushButton::clicked, this,
            [this] { todos_.presentQuickTodo(openChat_.contextProjectID()); });
    startReading();
}

QStringList TodoSection::shownGroups() const {
    QStringList names;
    for (const TodoGroupView* group : groups_)
        names.push_back(group->titleLabel()->text());
    return names;
}

void TodoSection::render() {
    const rules::AllIdeas ideas = rules::allIdeas(todos_.todoGroups(), searchText_.toStdString());
    clearCards();
    // These point to the views that clearCards() has just scheduled for deletion; the base does
    // not know this list.
    groups_.clear();
    // Search and triage follow hasIdeas and not the outcome of the search, so the field need not
    // vanish when a query matches nothing.
    search_->setVisible(ideas.hasIdeas);
    triage_->setVisible(ideas.hasIdeas);
    // The label shows for both empty outcomes, and the two tests below pick its text. For a list
    // it is hidden and keeps its old text.
    empty_->setVisible(ideas.content != rules::Content::list);
    if (ideas.content == rules::Content::noIdeas) empty_->setText(qtText(rules::noIdeasText));
    if (ideas.content == rules::Content::noMatch)
        empty_->setText(qtText(rules::noMatchText(searchText_.toStdString())));
    const AppPalette palette = storedPalette(defaults_, false);
    // Each view goes into three places: the layout for display, shown_ for the next clearCards(),
    // and groups_ for shownGroups().
    for (const TodoGroup& group : ideas.visible) {
        auto* view = new TodoGroupView(state_, todos_, defaults_, palette, group, this);
        keepRows(view->card()->rows());
        cards_->addWidget(view);
        shown_.push_back(view);
        groups_.push_back(view);
    }
    restyle();
}

ProjectTodoSection::ProjectTodoSection(std::shared_ptr<AppStoreState> state, TodoList& todos,
                                       UserDefaults& defaults, ProjectID projectID, QWidget* parent)
    : TodoSectionBase(std::move(state), todos, defaults, parent), projectID_(std::move(projectID)) {
    setObjectName(QStringLiteral("projectTodoSection"));
    buildFrame(&badge_);
    add_->setToolTip(qtText(rules::addProjectIdeaHelp));
    // Reads projectID_ at the click, so it follows a later setProjectID().
    connect(add_, &QPushButton::clicked, this, [this] { todos_.presentQuickTodo(projectID_); });
    summary_ = sectionText(this, TextStyle::caption, true);
    summary_->setObjectName(QStringLiteral("todoSummary"));
    // Puts the summary in front of the empty text. The frame holds header 0, search 1, empty text
    // 2 and cards 3, so the summary takes index 2 and the last two move to 3 and 4.
    static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->indexOf(empty_), summary_);
    startReading();
}

void ProjectTodoSection::setProjectID(ProjectID projectID) {
    // The same project needs no redraw. A new one keeps the search text, which then filters the
    // new project's ideas.
    if (projectID == projectID_) return;
    projectID_ = std::move(projectID);
    render();
}

void ProjectTodoSection::render() {
    const rules::ProjectIdeas ideas =
        rules::projectIdeas(todos_.todoGroups(), projectID_, searchText_.toStdString());
    clearCards();
    // Goes by the project's count and not by the ideas shown, so it is separate from the test on
    // ideas.shown below.
    const bool any = ideas.count > 0;
    badge_->setVisible(any);
    badge_->setText(QString::number(ideas.count));
    search_->setVisible(any);
    triage_->setVisible(any);
    summary_->setVisible(ideas.summary.has_value());
    summary_->setText(ideas.summary ? qtText(*ideas.summary) : QString());
    empty_->setVisible(ideas.content != rules::Content::list);
    if (ideas.content == rules::Content::noIdeas) empty_->setText(qtText(rules::noProjectIdeasText));
    if (ideas.content == rules::Content::noMatch)
        empty_->setText(qtText(rules::noMatchText(searchText_.toStdString())));
    // Without this test an empty result would leave a card with no rows under the message.
    if (!ideas.shown.empty()) {
        QWidget* card = ideasCard(ideas.shown);
        cards_->addWidget(card);
        shown_.push_back(card);
    }
    // clearCards() emptied the list, though these two labels are permanent, so they are entered
    // again on every render and before restyle() colours them.
    secondaryLabels_.push_back(summary_);
    secondaryLabels_.push_back(badge_);
    restyle();
}

} // namespace morvane
