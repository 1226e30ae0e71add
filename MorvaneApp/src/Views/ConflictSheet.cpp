/*
 * Puts a question about overlapping work to the user and passes the pressed answer on without
 * closing itself. build() runs once in the constructor and makes the widgets, keeping pointers in
 * State to those that vary; render() then fills them from the stored prompt, and setPrompt()
 * repeats only that second step. A press goes through resolve(), which starts a store task and
 * emits choiceMade. The key and close handlers hold back Escape and the window's own close button,
 * so the answer has to come from a button and the closing from outside.
 */
#include "Views/ConflictSheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/ConflictSheetRules.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace conflictSheetRules = ConflictSheetRules;

namespace {

// Used on all four sides, so of the sheet's width of 480 there are 440 left for texts and buttons.
constexpr int conflictSheetInset = 20;

// The task's box: the theme's raised surface in a rounded shape with a hairline inside its edge.
class ConflictTaskBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // A pen of width 1 is centred on its path, so the shape is drawn half a unit in: in a box 100
    // wide the path runs from 0.5 to 99.5 and the line fills 0 to 1 and 99 to 100. On the full
    // rectangle, half of the line would be cut off at the edge.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(shape, 10, 10);
        painter.fillPath(path, TextColours::resolved(AppTheme::surface()));
        painter.setPen(QPen(TextColours::resolved(AppTheme::hairline()), 1));
        painter.drawPath(path);
    }
};

// The label starts without text, which the caller sets; wrapping lets it grow in height within the
// sheet's fixed width. A label that isn't secondary is given no colour here.
QLabel* conflictSheetLabel(QWidget* parent, TextStyle style, bool secondary) {
    auto* label = new QLabel(parent);
    // Titles and the task are the agent's and the user's words: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style));
    if (secondary) TextColours::followTextColour(*label, TextColours::Step::secondary);
    return label;
}

QColor conflictSheetOrange() {
    return isDarkAppearance() ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

QColor conflictSheetRed() {
    return isDarkAppearance() ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

// The pointer is taken by value, so it lives in the coroutine's frame and keeps the locks alive
// until resolveConflict() has finished, even if the sheet is destroyed first.
boost::asio::awaitable<void> handConflictChoice(std::shared_ptr<FileLocks> locks, ConflictChoice choice) {
    co_await locks->resolveConflict(choice);
}

} // namespace

// The widget pointers own nothing: the widgets belong to their Qt parents and go with the dialog.
// render() replaces the entries; the other widget pointers are set once by build().
struct ConflictSheet::State {
    std::shared_ptr<AppStoreState> state;
    std::shared_ptr<FileLocks> locks;
    ConflictPrompt prompt;
    QLabel* subtitle = nullptr;
    QLabel* task = nullptr;
    QVBoxLayout* matches = nullptr;
    std::vector<QWidget*> entries;
    std::vector<std::pair<ConflictChoice, QPushButton*>> buttons;
};

// The prompt has to be stored before render() reads it, and build() has to come first because
// render() writes into the labels and the layout made there.
ConflictSheet::ConflictSheet(std::shared_ptr<AppStoreState> state, std::shared_ptr<FileLocks> locks,
                             ConflictPrompt prompt, QWidget* parent)
    : QDialog(parent), state_(std::make_unique<State>()) {
    state_->state = std::move(state);
    state_->locks = std::move(locks);
    state_->prompt = std::move(prompt);
    build();
    render();
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ConflictSheet::~ConflictSheet() = default;

void ConflictSheet::build() {
    State& s = *state_;
    setWindowTitle(qs(conflictSheetRules::title));
    setAccessibleName(qs(conflictSheetRules::title));
    setWindowModality(Qt::WindowModal);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The dialog takes its layout's size hint as a fixed size, so it can't be resized by hand.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    // The width is fixed; wrapped texts make the height.
    auto* content = new QWidget(this);
    content->setFixedWidth(sheetWidth);
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(conflictSheetInset, conflictSheetInset, conflictSheetInset,
                               conflictSheetInset);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    const QFont title2 = TextStyles::font(TextStyle::title2);
    auto* icon = new QLabel(content);
    // The icon is as high as a line of the title's font, so the two stay in proportion if the text
    // style changes.
    const int side = QFontMetrics(title2).height();
    icon->setPixmap(
        SymbolIcons::tinted(conflictSheetRules::symbol, side, conflictSheetOrange(), devicePixelRatioF()));
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* headerText = new QVBoxLayout;
    headerText->setSpacing(2);
    QLabel* title = conflictSheetLabel(content, TextStyle::title2, false);
    // The helper gave the style's usual font; this puts the bold one of the same size in its
    // place.
    title->setFont(TextStyles::font(TextStyles::points(TextStyle::title2), QFont::Bold));
    title->setText(qs(conflictSheetRules::title));
    headerText->addWidget(title);
    s.subtitle = conflictSheetLabel(content, TextStyle::callout, true);
    headerText->addWidget(s.subtitle);
    header->addLayout(headerText, 1);
    column->addLayout(header);

    auto* box = new ConflictTaskBox(content);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(12, 12, 12, 12);
    boxColumn->setSpacing(6);
    QLabel* taskCaption = conflictSheetLabel(box, TextStyle::caption, true);
    taskCaption->setText(qs(conflictSheetRules::taskCaption));
    boxColumn->addWidget(taskCaption);
    s.task = conflictSheetLabel(box, TextStyle::callout, false);
    s.task->setAccessibleName(qs(conflictSheetRules::taskCaption));
    boxColumn->addWidget(s.task);
    column->addWidget(box);

    auto* conflicts = new QVBoxLayout;
    conflicts->setSpacing(8);
    QLabel* conflictsCaption = conflictSheetLabel(content, TextStyle::caption, true);
    conflictsCaption->setText(qs(conflictSheetRules::conflictsCaption));
    conflicts->addWidget(conflictsCaption);
    // Left empty for render(). With a layout of its own, the list can be emptied and refilled
    // without disturbing the caption above it or the note below.
    s.matches = new QVBoxLayout;
    s.matches->setSpacing(8);
    conflicts->addLayout(s.matches);
    column->addLayout(conflicts);

    QLabel* note = conflictSheetLabel(content, TextStyle::caption, true);
    note->setText(qs(conflictSheetRules::waitNote));
    column->addWidget(note);
    column->addWidget(new HairlineDivider(Qt::Horizontal, content));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    for (const conflictSheetRules::Button& offered : conflictSheetRules::buttons) {
        auto* button = new QPushButton(qs(offered.label), content);
        button->setAccessibleName(qs(offered.label));
        // In a dialog a push button is auto-default unless told otherwise and takes over Return
        // once it has the focus. Switched off, so that Return stays with the button made default
        // below.
        button->setAutoDefault(false);
        if (offered.role == conflictSheetRules::ButtonRole::destructive) {
            QPalette destructive = button->palette();
            destructive.setColor(QPalette::ButtonText, conflictSheetRed());
            button->setPalette(destructive);
        }
        if (offered.role == conflictSheetRules::ButtonRole::defaultAction) {
            // Return answers with it; filled with the accent, as the one suggested way.
            button->setDefault(true);
            const QColor accent = qColor(AppPalette::make(ColorVisionMode::standard, false).accent);
            QPalette prominent = button->palette();
            prominent.setColor(QPalette::Button, accent);
            // The text colour follows the accent's lightness, the mean of its largest and smallest
            // channel: (0, 122, 255) has 0.5 and gets white text, (153, 204, 255) has 0.8 and gets
            // black.
            prominent.setColor(QPalette::ButtonText, accent.lightnessF() > 0.6 ? Qt::black : Qt::white);
            button->setPalette(prominent);
        }
        const ConflictChoice choice = offered.choice;
        connect(button, &QPushButton::clicked, this, [this, choice] { resolve(choice); });
        buttons->addWidget(button);
        // The stretch takes up the free width, which sets this button apart from those added after
        // it and moves them to the right.
        if (offered.role == conflictSheetRules::ButtonRole::destructive) buttons->addStretch(1);
        s.buttons.emplace_back(choice, button);
    }
    column->addLayout(buttons);
}

// Can be run again at any time after build(): it overwrites the two texts and rebuilds the whole
// list of matches.
void ConflictSheet::render() {
    State& s = *state_;
    s.subtitle->setText(QString::fromStdString(conflictSheetRules::subtitle(s.prompt.sessionTitle)));
    s.task->setText(QString::fromStdString(s.prompt.task));
    for (QWidget* entry : s.entries)
        delete entry;
    // A deleted widget takes itself out of its layout, so s.matches is empty by now. The pointers
    // left in the vector are dead and have to go before new ones are added.
    s.entries.clear();
    // The subtitle's parent is the fixed-width content widget, so the entries become its children
    // too and wrap within the same width.
    QWidget* parent = s.subtitle->parentWidget();
    for (const ConflictMatch& match : s.prompt.matches) {
        auto* entry = new QWidget(parent);
        // Two chats may share a title: an entry is the chat's, by its id.
        entry->setObjectName(QString::fromStdString(match.id()));
        auto* lines = new QVBoxLayout(entry);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        QLabel* name = conflictSheetLabel(entry, TextStyle::callout, false);
        name->setFont(TextStyles::font(TextStyles::points(TextStyle::callout), QFont::Bold));
        name->setText(QString::fromStdString(match.sessionTitle));
        lines->addWidget(name);
        QLabel* reason = conflictSheetLabel(entry, TextStyle::caption, true);
        reason->setText(QString::fromStdString(match.reason));
        lines->addWidget(reason);
        s.matches->addWidget(entry);
        s.entries.push_back(entry);
    }
    // Makes the layout work out its sizes now instead of when a posted layout request is handled.
    layout()->activate();
}

void ConflictSheet::setPrompt(const ConflictPrompt& prompt) {
    // For an equal prompt the entries, and the pointers matchEntries() gave out, stay as they are.
    // Any other prompt deletes and recreates them.
    if (prompt == state_->prompt) return;
    state_->prompt = prompt;
    render();
}

const ConflictPrompt& ConflictSheet::prompt() const {
    // Refers to the sheet's own copy, so its contents change with setPrompt() and it ends with the
    // sheet.
    return state_->prompt;
}

// choiceMade goes out right after the task is started, so a listener learns what was pressed, not
// whether the store could act on it.
void ConflictSheet::resolve(ConflictChoice choice) {
    // Not awaited: the store answers by clearing the prompt, which closes the sheet.
    startStoreTask(*state_->state, handConflictChoice(state_->locks, choice),
                   "Answering an overlap question failed");
    Q_EMIT choiceMade(choice);
}

void ConflictSheet::keyPressEvent(QKeyEvent* event) {
    // Escape would reject the dialog; only the store's clearing of the prompt closes it.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    // Other keys keep the dialog's own handling, which is what lets Return press the default
    // button.
    QDialog::keyPressEvent(event);
}

void ConflictSheet::closeEvent(QCloseEvent* event) {
    // The window's close button or the window manager; the presenter's own close goes through
    // `reject()` and never comes here.
    if (event->spontaneous()) {
        // A spontaneous event comes from the window system, and ignoring it leaves the window
        // open. A close() called by the program isn't spontaneous and gets through to the base
        // class.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

QPushButton* ConflictSheet::button(ConflictChoice choice) const {
    for (const auto& [c, button] : state_->buttons)
        if (c == choice) return button;
    // Reached when the rules' list has no button for this choice, so callers have to expect null.
    return nullptr;
}

QLabel* ConflictSheet::subtitleLabel() const {
    return state_->subtitle;
}

QLabel* ConflictSheet::taskLabel() const {
    return state_->task;
}

std::vector<QWidget*> ConflictSheet::matchEntries() const {
    // The vector is a copy, but the widgets in it remain the sheet's and last only until the next
    // rebuild.
    return state_->entries;
}

} // namespace morvane
