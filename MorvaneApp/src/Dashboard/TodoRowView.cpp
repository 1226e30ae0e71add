/*
 * Builds the row of one idea and turns its controls into store tasks. The constructor resolves the
 * idea's project, adds the text area, the dispatch control and the overflow button from left to
 * right, and ends with restyle(), which sets the icons and colours that depend on the palette. The
 * form of the dispatch control decides which of its pointers are set, and restyle() tells the
 * forms apart by which are null. Menu and button handlers carry copies of the identifiers and
 * projects they need, while a drag only sends the identifier out as text and leaves the move to
 * the drop target.
 */
#include "Dashboard/TodoRowView.h"

#include <QApplication>
#include <QDrag>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Dashboard/TriageControls.h"
#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace rowRules = TodoViewRules;

namespace {

// The new chat's identifier is the store's business; the row does not follow it itself.
// Holding the state keeps the store, and so the to-do list, alive until the dispatch ends.
boost::asio::awaitable<void> dispatchIdeaTask(std::shared_ptr<AppStoreState> state, TodoList& todos,
                                              TodoID id, Project project, std::optional<std::string> model,
                                              bool follow) {
    // Made before it is awaited: g++ 12 destroys temporaries of an awaiting expression twice.
    boost::asio::awaitable<std::optional<SessionID>> dispatching =
        todos.dispatchTodo(std::move(id), std::move(project), std::move(model), follow);
    // An awaitable can only be moved and awaited once, hence the std::move. The identifier,
    // project and model were taken by value, so they live in this coroutine's frame and do not
    // depend on the row that started it.
    const std::optional<SessionID> chat = co_await std::move(dispatching);
    (void)chat;
    (void)state;
}

// Removes the arrow a tool button draws for its menu; restyle() supplies a chevron or an ellipsis
// instead.
constexpr auto hiddenIndicator = "QToolButton::menu-indicator { image: none; width: 0; }";

// The text area: its whole rectangle, gaps included, starts the drag of the idea.
class TodoDragArea : public QWidget {
public:
    TodoDragArea(TodoID id, QWidget* parent) : QWidget(parent), id_(std::move(id)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Only a left press arms the drag; pressedAt_ stays empty otherwise, and mouseMoveEvent()
        // then does nothing.
        if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || !pressedAt_) return;
        // The distance is the sum of both axes. With a start distance of 10, a press at (20, 20)
        // and a move to (26, 23) gives 6 + 3 = 9 and is still a click; (27, 23) gives 10 and
        // starts the drag.
        if ((event->position().toPoint() - *pressedAt_).manhattanLength() < QApplication::startDragDistance())
            return;
        // Disarmed before exec(), which blocks until the drag ends and may swallow the button's
        // release. A position left behind could start a second drag from the next move.
        pressedAt_.reset();
        // Qt disposes of the drag object after it has run, and the drag owns its mime data, so
        // neither is deleted here.
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setText(TodoRowView::dragText(id_));
        drag->setMimeData(data);
        drag->setPixmap(grab());
        // Move is both offered and proposed, so a target that accepts the proposed action gets a
        // move. The result is not needed: the target does the work, and the row changes nothing
        // itself.
        drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release before the start distance was a plain click, so the next move must not count
        // from this press.
        pressedAt_.reset();
        QWidget::mouseReleaseEvent(event);
    }

private:
    TodoID id_;
    std::optional<QPoint> pressedAt_;
};

// The font is set here, before setTwoLines() measures the label with it.
QLabel* todoRowLabel(QWidget* parent, TextStyle style) {
    QLabel* label = makePlainLabel(parent);
    label->setFont(TextStyles::font(style));
    label->setWordWrap(true);
    return label;
}

// At most two lines of `text` at the label's width: the rest is cut with an ellipsis.
void setTwoLines(QLabel& label, const QString& text) {
    label.setText(text);
    // The label may show only part of the text, so the accessible name always carries all of it.
    // The tooltip goes by length and not by what fits: 120 characters get none, 121 get one.
    // Converting from plain text escapes markup in the idea and lets a long tooltip wrap.
    label.setAccessibleName(text);
    label.setToolTip(text.size() > 120 ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : QString());
    // From the top, so that a longer text loses its third line and the first two stay whole.
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The height comes from the label's current font, so a font set later would need this again.
    // With a line spacing of 17 and no margins the limit is 17 * 2 + 0 + 0 + 1 = 35 points; a
    // shorter text may take less.
    const QFontMetrics metrics(label.font());
    label.setMaximumHeight(metrics.lineSpacing() * 2 + label.contentsMargins().top() +
                           label.contentsMargins().bottom() + 1);
}

// The menu starts empty and belongs to the button; callers fetch it with menu() and fill it.
// InstantPopup opens it on the press, so the button needs no click handler.
QToolButton* menuButton(QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet(QString::fromLatin1(hiddenIndicator));
    button->setMenu(new QMenu(button));
    return button;
}

} // namespace

TodoRowView::TodoRowView(std::shared_ptr<AppStoreState> state, TodoList& todos, UserDefaults& defaults,
                         AppPalette palette, Todo todo, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), todos_(todos), defaults_(defaults),
      palette_(std::move(palette)), todo_(std::move(todo)) {
    setObjectName(QStringLiteral("todoRow"));
    // An identifier that no longer resolves is no project to start it in.
    if (todo_.projectID) dispatchProject_ = resolvedProject(*state_, *todo_.projectID);
    // Installed before the build steps, because buildDispatchControl() and buildOverflowMenu()
    // fetch it through layout() and append to it. Their order is the order on screen. restyle()
    // comes last since it uses overflowButton_ without a null check.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    buildTextArea();
    row->addWidget(textArea_, 1, Qt::AlignVCenter);
    buildDispatchControl();
    buildOverflowMenu();
    restyle();
}

QString TodoRowView::dragText(const TodoID& id) {
    return QString::fromStdString(id.rawValue());
}

void TodoRowView::buildTextArea() {
    textArea_ = new TodoDragArea(todo_.id, this);
    textArea_->setObjectName(QStringLiteral("todoTextArea"));
    auto* area = new QHBoxLayout(textArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(10);
    // The badge only while impact order is on and the idea has a verdict.
    const std::optional<TriageItem> item =
        todos_.triageSortEnabled() ? todos_.triageItem(todo_.id) : std::optional<TriageItem>();
    // Exactly one of cell_ and bulb_ is set from here on, and restyle() relies on the null one to
    // know that there is no bulb to tint. The choice is made once, when the row is built.
    if (item) {
        cell_ = new TriageLabelCell(*item, defaults_, textArea_);
        area->addWidget(cell_, 0, Qt::AlignVCenter);
    } else {
        bulb_ = makePlainLabel(textArea_);
        bulb_->setObjectName(QStringLiteral("todoBulb"));
        area->addWidget(bulb_, 0, Qt::AlignVCenter);
    }
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    const QString text = QString::fromStdString(todo_.text);
    // With a summary the model's line takes the body style and the idea's own text drops to a
    // caption below it. Without one the idea's text is the body line, and summary_ and sparkles_
    // stay null.
    if (const std::optional<std::string> line = rowRules::summaryLine(todo_)) {
        auto* top = new QHBoxLayout;
        top->setSpacing(4);
        sparkles_ = makePlainLabel(textArea_);
        sparkles_->setToolTip(qtText(rowRules::summarizedHelp));
        top->addWidget(sparkles_, 0, Qt::AlignVCenter);
        summary_ = todoRowLabel(textArea_, TextStyle::body);
        summary_->setObjectName(QStringLiteral("todoSummary"));
        setTwoLines(*summary_, QString::fromStdString(*line));
        top->addWidget(summary_, 1);
        lines->addLayout(top);
        text_ = todoRowLabel(textArea_, TextStyle::caption);
    } else {
        text_ = todoRowLabel(textArea_, TextStyle::body);
    }
    text_->setObjectName(QStringLiteral("todoText"));
    setTwoLines(*text_, text);
    lines->addWidget(text_);
    area->addLayout(lines, 1);
}

void TodoRowView::buildDispatchControl() {
    // The constructor installed a QHBoxLayout, which is what makes this cast valid.
    auto* row = static_cast<QHBoxLayout*>(layout());
    const QString title = QStringLiteral("Dispatch");
    // The form is fixed for the life of the row. The direct form sets both dispatch_ and
    // dispatchMenuButton_, the project picker only the menu button, and the unavailable form only
    // dispatch_; restyle() depends on this pattern.
    switch (rowRules::dispatchForm(dispatchProject_.has_value(), !state_->projects().empty())) {
    case rowRules::DispatchForm::direct: {
        // Dereferenced without a check, so the direct form may only be chosen when a project was
        // resolved. The handlers below each keep a copy of it.
        const Project project = *dispatchProject_;
        auto* pair = new QHBoxLayout;
        pair->setSpacing(4);
        dispatch_ = new QPushButton(title, this);
        dispatch_->setObjectName(QStringLiteral("todoDispatch"));
        dispatch_->setToolTip(QString::fromStdString(rowRules::directHelp(project.name)));
        dispatch_->setAutoDefault(false);
        // The plain click passes no model, just as the menu's default entry does, and does not
        // follow the new chat.
        connect(dispatch_, &QPushButton::clicked, this,
                [this, project] { dispatch(project, std::nullopt, false); });
        pair->addWidget(dispatch_);
        dispatchMenuButton_ = menuButton(this);
        dispatchMenuButton_->setObjectName(QStringLiteral("todoDispatchModels"));
        dispatchMenuButton_->setToolTip(QString::fromStdString(rowRules::modelMenuHelp(project.name)));
        dispatchMenuButton_->setAccessibleName(dispatchMenuButton_->toolTip());
        dispatchMenu_ = dispatchMenuButton_->menu();
        addModelItems(*dispatchMenu_, [this, project](std::optional<std::string> model) {
            dispatch(project, std::move(model), false);
        });
        pair->addWidget(dispatchMenuButton_);
        row->addLayout(pair);
        break;
    }
    case rowRules::DispatchForm::pickProject: {
        dispatchMenuButton_ = menuButton(this);
        dispatchMenuButton_->setObjectName(QStringLiteral("todoDispatchPick"));
        // The label: the plane and "Dispatch", then the chevron that says a menu opens.
        auto* label = new QHBoxLayout(dispatchMenuButton_);
        // The labels sit in a layout inside the button, whose own size hint does not take them
        // into account; restyle() therefore fixes the button's size from this layout.
        label->setContentsMargins(6, 2, 6, 2);
        label->setSpacing(6);
        pickPlane_ = makePlainLabel(dispatchMenuButton_);
        auto* text = makePlainLabel(dispatchMenuButton_);
        text->setText(title);
        pickChevron_ = makePlainLabel(dispatchMenuButton_);
        for (QLabel* part : {pickPlane_, text, pickChevron_}) {
            // Presses must fall through the labels to the button beneath, or clicking on the word
            // would not open the menu.
            part->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->addWidget(part, 0, Qt::AlignVCenter);
        }
        dispatchMenuButton_->setToolTip(qtText(rowRules::pickProjectHelp));
        dispatchMenuButton_->setAccessibleName(title);
        dispatchMenu_ = dispatchMenuButton_->menu();
        // One submenu per project, in the store's order, as it stands while the row is built.
        for (const Project& project : state_->projects()) {
            QMenu* models = dispatchMenu_->addMenu(QString::fromStdString(project.name));
            // Picking the project here takes the user to the new chat.
            addModelItems(*models, [this, project](std::optional<std::string> model) {
                dispatch(project, std::move(model), true);
            });
        }
        row->addWidget(dispatchMenuButton_, 0, Qt::AlignVCenter);
        break;
    }
    // The button is there only to carry the tooltip, so no handler is connected, and the menu
    // pointers stay null.
    case rowRules::DispatchForm::unavailable:
        dispatch_ = new QPushButton(title, this);
        dispatch_->setObjectName(QStringLiteral("todoDispatch"));
        dispatch_->setToolTip(qtText(rowRules::addProjectFirstHelp));
        dispatch_->setEnabled(false);
        dispatch_->setAutoDefault(false);
        row->addWidget(dispatch_, 0, Qt::AlignVCenter);
        break;
    }
}

void TodoRowView::addModelItems(QMenu& menu,
                                const std::function<void(std::optional<std::string>)>& dispatch) {
    // The default model is read while the menu is being built, not when it is opened.
    const std::string defaultModel = rowRules::defaultModelID(state_->defaultModel());
    for (const rowRules::ModelEntry& entry : rowRules::modelEntries(defaultModel)) {
        if (entry.divider) {
            menu.addSeparator();
            continue;
        }
        QString title = QString::fromStdString(entry.title);
        if (!entry.badge.empty()) title += QLatin1Char(' ') + QString::fromStdString(entry.badge);
        QAction* action = menu.addAction(title);
        if (entry.house) action->setIcon(SymbolIcons::icon("house"));
        // The default entry hands on no model, whatever the entry itself carries.
        const std::optional<std::string> model = entry.isDefaultEntry ? std::nullopt : entry.model;
        // The callback is captured by value: the parameter refers to a temporary of the caller
        // that is gone once the menu is filled, long before an item is picked.
        connect(action, &QAction::triggered, this, [dispatch, model] { dispatch(model); });
    }
}

// The task gets its own copies of the state, identifier and project and nothing of the row, so it
// can outlive a row that is redrawn in the meantime.
void TodoRowView::dispatch(const Project& project, std::optional<std::string> model, bool follow) {
    // Each click starts its own chat; nothing waits for the last one.
    startStoreTask(*state_, dispatchIdeaTask(state_, todos_, todo_.id, project, std::move(model), follow),
                   "Starting a chat on a to-do failed");
}

void TodoRowView::buildOverflowMenu() {
    overflowButton_ = menuButton(this);
    overflowButton_->setObjectName(QStringLiteral("todoMore"));
    overflowButton_->setAutoRaise(true);
    overflowButton_->setToolTip(qtText(rowRules::moreActionsHelp));
    overflowButton_->setAccessibleName(overflowButton_->toolTip());
    overflowMenu_ = overflowButton_->menu();
    // The handlers capture this copy. They also use the row as their context object, so Qt drops
    // the connections when the row is destroyed.
    const TodoID id = todo_.id;
    overflowMenu_->addAction(SymbolIcons::icon("pencil"), QStringLiteral("Edit\u2026"), this,
                             [this, id] { state_->setEditingTodoID(id); });
    QMenu* move = overflowMenu_->addMenu(SymbolIcons::icon("folder"), QStringLiteral("Move to"));
    const std::vector<rowRules::MoveEntry> entries = rowRules::moveEntries(todo_, state_->projects());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const rowRules::MoveEntry& entry = entries[i];
        // Sets the first entry apart from the rest: three entries give the first, a separator,
        // then the other two, while a single entry gets no separator.
        if (i == 1) move->addSeparator();
        // The tick for the current place wins over the kind of place; otherwise an entry without a
        // project shows the tray.
        const char* symbol = entry.current ? "checkmark" : (entry.project ? "folder" : "tray");
        move->addAction(SymbolIcons::icon(symbol), QString::fromStdString(entry.title), this,
                        [this, id, project = entry.project] {
                            startStoreTask(*state_, todos_.moveTodo(id, project), "Moving a to-do failed");
                        });
    }
    overflowMenu_->addAction(
        SymbolIcons::icon("checkmark.circle"), QStringLiteral("Mark done"), this, [this, id] {
            startStoreTask(*state_, todos_.setTodoStatus(id, TodoStatus::done), "Finishing a to-do failed");
        });
    overflowMenu_->addSeparator();
    // No confirmation: the row goes at once.
    overflowMenu_->addAction(SymbolIcons::icon("trash"), QStringLiteral("Delete"), this, [this, id] {
        startStoreTask(*state_, todos_.deleteTodo(id), "Deleting a to-do failed");
    });
    static_cast<QHBoxLayout*>(layout())->addWidget(overflowButton_, 0, Qt::AlignVCenter);
}

void TodoRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The flag stops a palette change that arrives during restyle() from entering it again.
    if (event->type() != QEvent::PaletteChange || restyling_) return;
    restyling_ = true;
    restyle();
    restyling_ = false;
}

// Runs at the end of construction and on each palette change, so it must cope with all three
// dispatch forms and with missing optional labels.
void TodoRowView::restyle() {
    const QColor secondary = TextColours::secondary(*this);
    const QColor buttonText = palette().color(QPalette::ButtonText);
    if (bulb_) setSymbol(*bulb_, "lightbulb", TextStyles::pixels(TextStyle::body), secondary);
    if (sparkles_)
        setSymbol(*sparkles_, "sparkles", TextStyles::pixels(TextStyle::caption2),
                  TextColours::resolved(palette_.accent));
    // The test is on the summary but the colour goes to the idea's text: it steps back only when a
    // summary stands above it, and otherwise keeps its normal colour.
    if (summary_) TextColours::setTextColour(*text_, TextColours::tertiary(*this));
    const int small = TextStyles::pixels(TextStyle::caption2);
    if (dispatch_)
        setButtonSymbol(*dispatch_, "paperplane.fill", dispatch_->isEnabled() ? buttonText : secondary);
    if (dispatchMenuButton_) {
        // Both pointers set means the direct form, where the menu button is a bare chevron.
        // Without dispatch_ this is the project picker, and only there do pickPlane_ and
        // pickChevron_ exist.
        if (dispatch_) {
            dispatchMenuButton_->setIcon(QIcon(SymbolIcons::tinted("chevron.down", small, buttonText)));
        } else {
            setSymbol(*pickPlane_, "paperplane.fill", 16, buttonText);
            setSymbol(*pickChevron_, "chevron.down", small, buttonText);
            // The new symbols may change the labels' sizes, so the layout's cached hint is dropped
            // before the button is fixed to it. In the other order the button could keep a size
            // taken from empty labels.
            dispatchMenuButton_->layout()->invalidate();
            dispatchMenuButton_->setFixedSize(dispatchMenuButton_->layout()->sizeHint());
        }
    }
    overflowButton_->setIcon(QIcon(SymbolIcons::tinted("ellipsis", 16, buttonText)));
}

} // namespace morvane
