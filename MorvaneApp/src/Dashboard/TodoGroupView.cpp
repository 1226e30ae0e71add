#include "Dashboard/TodoGroupView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Dashboard/TodoRowView.h"
#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

TodoIdeasCard::TodoIdeasCard(std::shared_ptr<AppStoreState> state, TodoList& todoList, UserDefaults& defaults,
                             AppPalette palette, const std::vector<Todo>& todos, QWidget* parent)
    : PageListCard(parent), palette_(std::move(palette)) {
    // The same row pointers go into two lists: rows_ keeps their type for callers of rows(),
    // entries passes them to the base card as plain widgets. The rows are children of this card,
    // which deletes them.
    setObjectName(QStringLiteral("ideasCard"));
    std::vector<QWidget*> entries;
    for (const Todo& todo : todos) {
        auto* row = new TodoRowView(state, todoList, defaults, palette_, todo, this);
        rows_.push_back(row);
        entries.push_back(row);
    }
    setEntries(entries);
}

void TodoIdeasCard::setDropTargeted(bool targeted) {
    // A repeated value returns here, so only a real change costs a repaint.
    if (targeted == targeted_) return;
    targeted_ = targeted;
    update();
}

void TodoIdeasCard::paintEvent(QPaintEvent* event) {
    // The base card paints first, so the accent stroke lies on top of it.
    PageListCard::paintEvent(event);
    if (!targeted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inside the same shape: a 2-point stroke sits one point in from the edge.
    QPainterPath shape;
    // On a 200 by 100 card the path runs from 1 to 199 across and 1 to 99 down. The pen covers one
    // point on each side of it, so the stroke fills the outer two points and none of it is
    // clipped. No brush is set, so the rows' background is not painted over.
    shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius(), radius());
    painter.setPen(QPen(TextColours::resolved(palette_.accent), 2));
    painter.drawPath(shape);
}

QLabel* makeTodoCountBadge(QWidget* parent) {
    QLabel* badge = makePlainLabel(parent);
    // The style sheet below selects the label by this name; change both together or the capsule
    // disappears.
    badge->setObjectName(QStringLiteral("todoCount"));
    QFont font = TextStyles::font(TextStyle::caption2);
    badge->setFont(font);
    badge->setContentsMargins(6, 1, 6, 1);
    // A capsule in a faint fill, whatever the appearance.
    badge->setStyleSheet(
        QStringLiteral("QLabel#todoCount { background: rgba(128, 128, 128, 0.18); border-radius: 7px; }"));
    return badge;
}

TodoGroupView::TodoGroupView(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                             AppPalette palette, TodoGroup group, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), todos_(todos), group_(std::move(group)) {
    // state and group have been moved into members by now, so the body must read state_ and
    // group_.
    setObjectName(QStringLiteral("todoGroup"));
    setAcceptDrops(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    symbol_ = makePlainLabel(this);
    header->addWidget(symbol_, 0, Qt::AlignVCenter);
    title_ = makePlainLabel(this);
    QFont semibold = TextStyles::font(TextStyle::subheadline);
    semibold.setWeight(QFont::DemiBold);
    title_->setFont(semibold);
    title_->setText(QString::fromStdString(group_.projectName));
    header->addWidget(title_, 0, Qt::AlignVCenter);
    count_ = makeTodoCountBadge(this);
    // Counted once, from the group as it was given.
    count_->setText(QString::number(group_.todos.size()));
    header->addWidget(count_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    column->addLayout(header);

    if (!group_.summary.empty()) {
        summary_ = makePlainLabel(this);
        summary_->setObjectName(QStringLiteral("todoGroupSummary"));
        summary_->setFont(TextStyles::font(TextStyle::caption));
        summary_->setWordWrap(true);
        summary_->setText(QString::fromStdString(group_.summary));
        column->addWidget(summary_);
    }

    // This moves the palette away, so it has to stay the last use of it.
    card_ = new TodoIdeasCard(state_, todos_, defaults, std::move(palette), group_.todos, this);
    column->addWidget(card_);
    restyle();
}

QString TodoGroupView::symbol() const {
    return group_.projectID ? QStringLiteral("folder") : QStringLiteral("tray");
}

// True means that moves were started, not that they succeeded. A group without a project passes
// its empty projectID on, which asks for a move to no project.
bool TodoGroupView::dropIdeas(const QString& text) {
    const std::vector<TodoID> ids = TodoViewRules::droppedTodoIDs(text.toStdString());
    if (ids.empty()) return false;
    // One task per idea; the store ignores identifiers it does not hold and ideas already here.
    for (const TodoID& id : ids)
        startStoreTask(*state_, todos_.moveTodo(id, group_.projectID), "Moving a to-do failed");
    return true;
}

void TodoGroupView::dragEnterEvent(QDragEnterEvent* event) {
    // Only the presence of text is checked here; whether it holds identifiers is settled at the
    // drop.
    if (!event->mimeData()->hasText()) return;
    event->acceptProposedAction();
    card_->setDropTargeted(true);
}

void TodoGroupView::dragLeaveEvent(QDragLeaveEvent* event) {
    QWidget::dragLeaveEvent(event);
    card_->setDropTargeted(false);
}

void TodoGroupView::dropEvent(QDropEvent* event) {
    // Cleared before either way out, because Qt sends no leave event after a drop.
    card_->setDropTargeted(false);
    if (!event->mimeData()->hasText() || !dropIdeas(event->mimeData()->text())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void TodoGroupView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // restyle() changes child widgets; the flag keeps a palette change that reaches this widget
    // meanwhile from starting it again.
    if (event->type() != QEvent::PaletteChange || restyling_) return;
    restyling_ = true;
    restyle();
    restyling_ = false;
}

void TodoGroupView::restyle() {
    const QColor secondary = TextColours::secondary(*this);
    setSymbol(*symbol_, symbol().toStdString(), TextStyles::pixels(TextStyle::caption), secondary);
    TextColours::setTextColour(*count_, secondary);
    if (summary_) TextColours::setTextColour(*summary_, secondary);
}

} // namespace morvane
