/*
 * Draws one question of an agent's request at a time and turns clicks and keys into a decision.
 * All choices, typed text and the current step live in `state_`; the widgets only mirror it.
 * buildQuestion() throws the question's widgets away and makes new ones when the question, request
 * or colours change, while refresh() copies the state into the existing widgets after each choice
 * or edit. The button row is made once and outlives every question. Going forward either steps on
 * or sends the submission through the responder, under the id of the request held at that moment.
 */
#include "SessionDetailView/AskUserQuestionBar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "Foundation/QtText.h"
#include "SessionDetailView/ApprovalAreaLook.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {

using AskUserQuestion::Question;

constexpr int blockSpacing = 6;
constexpr int questionRowSpacing = 8;
constexpr int questionLabelSpacing = 2;
constexpr int rowInset = 3;

// Assistive technology hears what the bar shows of an agent's text, never a whole runaway one.
QString accessibleText(std::string_view text) {
    return qs(QuestionBar::shownText(text));
}

// --- The pieces of a question ---

// A row's selection mark, drawn rather than taken from the icon theme, whose check boxes and
// radio buttons differ from desktop to desktop: a ring or a ring around a dot for one choice, a
// rounded square or a filled one with a check for several.
class SelectionMark : public QAbstractButton {
public:
    // The mark is a square a little larger than the body text, in a widget at least one text line
    // high. With 13 pixels of body text and a line height of 18, the side is 16 and the widget is
    // 16 by 18.
    SelectionMark(bool multiSelect, int lineHeight, QWidget* parent)
        : QAbstractButton(parent), multi_(multiSelect) {
        side_ = TextStyles::pixels(TextStyle::body) + 3;
        setCheckable(true);
        setFixedSize(side_, std::max(side_, lineHeight));
        setCursor(Qt::PointingHandCursor);
    }

    // A checkable button flips itself on a click before anyone hears of it, so the checked state
    // is written back from the bar's state here. The explicit update() is for a changed colour,
    // since setChecked() with the same value repaints nothing.
    void display(bool on, const QColor& attention) {
        setChecked(on);
        attention_ = attention;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Centred, then drawn in by 1 on each side so that the outline's stroke isn't cut off at
        // the widget's edge: a side of 16 gives a box of 14 by 14.
        const QRectF box =
            QRectF((width() - side_) / 2.0, (height() - side_) / 2.0, side_, side_).adjusted(1, 1, -1, -1);
        const QColor off = TextColours::secondary(*this);
        const bool on = isChecked();
        // In an option row the row's button shows the focus and its mark takes none, so this ring
        // appears only on the mark beside the user's own answer.
        if (hasFocus()) {
            painter.setPen(QPen(TextColours::withOpacity(attention_, 0.5), 2));
            painter.setBrush(Qt::NoBrush);
            if (multi_)
                painter.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 4, 4);
            else
                painter.drawEllipse(box.adjusted(-1, -1, 1, 1));
        }
        if (multi_) {
            if (!on) {
                painter.setPen(QPen(off, 1.2));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(box, 3, 3);
                return;
            }
            painter.setPen(Qt::NoPen);
            painter.setBrush(attention_);
            painter.drawRoundedRect(box, 3, 3);
            QPainterPath check;
            // The check's points are fractions of the box, so it scales with the font. In a box 14
            // wide it starts 3.36 from the left.
            check.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
            check.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.71);
            check.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.31);
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(check);
            return;
        }
        painter.setPen(QPen(on ? attention_ : off, on ? 1.5 : 1.2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box);
        if (!on) return;
        painter.setPen(Qt::NoPen);
        painter.setBrush(attention_);
        // This is a radius: a quarter of the width makes the dot half as wide as the ring, 3.5 for
        // a box of 14.
        const double dot = box.width() * 0.25;
        painter.drawEllipse(box.center(), dot, dot);
    }

private:
    bool multi_;
    int side_ = 16;
    QColor attention_;
};

// An option as one button over its whole row: its mark and texts only draw, so a click
// anywhere on the row is the row's.
class OptionButton : public QAbstractButton {
public:
    // Height for width has to be switched on in the policy, as the texts in the row wrap and a
    // narrower row grows taller.
    explicit OptionButton(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setFocusColour(const QColor& colour) { focus_ = colour; }
    QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->totalMinimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        // Only hover and focus are painted here; whether the option is chosen is shown by the mark
        // alone.
        if (!hasFocus() && !underMouse()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(TextColours::withOpacity(focus_, 0.06));
            painter.drawRoundedRect(shape, 5, 5);
        }
        if (hasFocus()) {
            painter.setPen(QPen(TextColours::withOpacity(focus_, 0.5), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(shape, 5, 5);
        }
    }
    // paintEvent() reads underMouse(), so entering and leaving must each ask for a repaint.
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    QColor focus_;
};

// An agent's text, wrapped at word boundaries where it can and anywhere where it must: a path
// or a run of characters without spaces wraps inside the column instead of widening the bar.
class AgentTextLabel : public WorkCardText::ClampedTextLabel {
public:
    // The largest int as line limit in effect lifts the limit: a question is to be read in full
    // before it is answered.
    explicit AgentTextLabel(QWidget* parent) : ClampedTextLabel(parent, false) {
        setLineLimit(std::numeric_limits<int>::max());
    }
    // Four average characters by one line, however long the text is. A minimum taken from the text
    // would let one long word push the window wider.
    QSize minimumSizeHint() const override {
        return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
    }
    // Prefers the width of the text on one line, up to 480, with the height that width needs. A
    // text 200 wide asks for 201, one 900 wide asks for 480 and wraps. std::clamp needs its lower
    // bound not to exceed the upper, which holds while an average character is at most 120 wide.
    QSize sizeHint() const override {
        const int natural = fontMetrics().horizontalAdvance(fullText()) + 1;
        const int width = std::clamp(natural, minimumSizeHint().width(), preferredWidth);
        return {width, heightForWidth(width)};
    }

private:
    static constexpr int preferredWidth = 480;
};

// HexArgb keeps the alpha in the colour's name. The default format would drop it, and the disabled
// button, the tint at 35 percent, would look like the enabled one.
void styleProminentTinted(QPushButton& button, const QColor& tint) {
    const QColor disabled = TextColours::withOpacity(tint, 0.35);
    button.setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                       " border-radius: 6px; padding: 4px 14px; }"
                       " QPushButton:disabled { color: rgba(255,255,255,0.75); background: %2; }"
                       " QPushButton:focus { border: 1px solid %3; }")
            .arg(tint.name(QColor::HexArgb), disabled.name(QColor::HexArgb),
                 tint.darker(140).name(QColor::HexArgb)));
}

} // namespace

// The pointers belong to the question block and are valid only until the next buildQuestion().
// `label` is the key under which the state knows the option.
struct AskUserQuestionBar::OptionRow {
    OptionButton* button;
    SelectionMark* mark;
    std::string label;
};

// The buttons and their connections are made once, ahead of the first question; buildQuestion()
// comes last because it styles, orders and refreshes these buttons.
AskUserQuestionBar::AskUserQuestionBar(ApprovalRequest request, std::vector<Question> questions,
                                       const AppPalette& palette,
                                       std::shared_ptr<ApprovalResponder> responder, QWidget* parent)
    : QWidget(parent), request_(std::move(request)), attention_(palette.attention), accent_(palette.accent),
      responder_(std::move(responder)), state_(std::move(questions)) {
    setObjectName(QStringLiteral("askUserQuestionBar"));
    setAccessibleName(QStringLiteral("Question"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(ApprovalAreaLook::padding, ApprovalAreaLook::padding,
                                ApprovalAreaLook::padding, ApprovalAreaLook::padding);
    layout_->setSpacing(spacing);

    auto* buttons = new QHBoxLayout;
    deny_ = new QPushButton(qs(QuestionBar::denyTitle), this);
    auto* deny = deny_;
    back_ = new QPushButton(qs(QuestionBar::backTitle), this);
    next_ = new QPushButton(qs(QuestionBar::nextTitle), this);
    submit_ = new QPushButton(qs(QuestionBar::submitTitle), this);
    buttons->addWidget(deny);
    buttons->addStretch(1);
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(submit_);
    layout_->addLayout(buttons);

    connect(deny, &QPushButton::clicked, this, [this] { respond(QuestionBar::denial()); });
    connect(back_, &QPushButton::clicked, this, [this] {
        // The question is made again only if the state really moved.
        if (state_.back()) buildQuestion();
    });
    connect(next_, &QPushButton::clicked, this, [this] { goForward(); });
    // Both buttons and the keys below share goForward(), which asks the state what forward means,
    // so they can't disagree.
    connect(submit_, &QPushButton::clicked, this, [this] { goForward(); });
    // The window's Return goes to the default action; a bar that is hidden takes none.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Qt::Key_Return is the main key and Qt::Key_Enter the one on the keypad. The window
        // context lets them work wherever the focus is in the window. If another active shortcut
        // there uses the same key, Qt reports it as ambiguous and `activated` isn't emitted.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { goForward(); });
    }
    buildQuestion();
}

// Defined here, where OptionRow is complete; the header only declares it, and destroying the
// vector needs the full type.
AskUserQuestionBar::~AskUserQuestionBar() = default;

// The ids must be compared before the move. With an equal id the new request is still stored, so a
// submission uses its latest input, but `questions` is ignored and the state stays.
void AskUserQuestionBar::setRequest(ApprovalRequest request, std::vector<Question> questions) {
    const bool same = request.id == request_.id;
    request_ = std::move(request);
    if (same) return;
    state_ = QuestionBar::State(std::move(questions));
    buildQuestion();
}

// Labels and buttons get their colours when they are built, so new colours need a rebuild; choices
// and typed text survive it in `state_`. The update() repaints the card, which the bar draws
// itself.
void AskUserQuestionBar::setColours(const AppPalette& palette) {
    if (palette.attention == attention_ && palette.accent == accent_) return;
    attention_ = palette.attention;
    accent_ = palette.accent;
    buildQuestion();
    update();
}

// Replaces the question's widgets with new ones for the state's current question. The order
// matters: note the focus, retire the old block, build and insert the new one, then set tab order
// and focus, and let refresh() fill in what is chosen.
void AskUserQuestionBar::buildQuestion() {
    bool focusWasInQuestion = false;
    if (questionBlock_) {
        // Asked before hide(), because hiding a widget takes the focus away from it. With no focus
        // widget the answer is false.
        focusWasInQuestion = questionBlock_->isAncestorOf(QApplication::focusWidget());
        // The old block may hold the widget whose key or click brought us here.
        questionBlock_->hide();
        questionBlock_->deleteLater();
    }
    questionBlock_ = nullptr;
    // These all point into the block just retired. They are cleared before the early return below,
    // as refresh() would otherwise use them.
    optionRows_.clear();
    otherMark_ = nullptr;
    otherField_ = nullptr;

    const QColor attention = TextColours::resolved(attention_);
    const QColor secondary = TextColours::secondary(*this);
    // The default action is drawn in the accent, as in every other window of the application;
    // the attention colour is the card's.
    styleProminentTinted(*next_, TextColours::resolved(accent_));
    styleProminentTinted(*submit_, TextColours::resolved(accent_));

    const Question* shown = state_.currentQuestion();
    // Without a current question no block is made and only the buttons are brought up to date.
    if (!shown) {
        refresh();
        return;
    }
    // The reference serves this build only. The handlers below ask the state again instead of
    // capturing it, since setRequest() replaces the whole state.
    const Question& question = *shown;
    questionBlock_ = new QWidget(this);
    questionBlock_->setObjectName(QStringLiteral("questionBlock"));
    auto* block = WorkCardText::stack(questionBlock_, blockSpacing);

    if (const auto counter = QuestionBar::counterText(state_.step(), state_.questions().size())) {
        auto* label = new QLabel(qs(*counter), questionBlock_);
        label->setObjectName(QStringLiteral("questionCounter"));
        label->setTextFormat(Qt::PlainText);
        label->setFont(TextStyles::font(TextStyle::caption));
        TextColours::setTextColour(*label, secondary);
        block->addWidget(label);
    }
    if (const auto header = QuestionBar::headerText(question)) {
        auto* label = new AgentTextLabel(questionBlock_);
        label->setObjectName(QStringLiteral("questionHeader"));
        label->setFullText(qs(*header));
        label->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Bold));
        TextColours::setTextColour(*label, secondary);
        block->addWidget(label);
    }
    auto* text = new AgentTextLabel(questionBlock_);
    text->setObjectName(QStringLiteral("questionText"));
    text->setFullText(qs(QuestionBar::shownText(question.question)));
    text->setFont(TextStyles::font(TextStyles::points(TextStyle::title3), QFont::Bold));
    TextColours::setTextColour(*text, TextColours::primary(*this));
    block->addWidget(text);

    const QFont body = TextStyles::font(TextStyle::body);
    const int lineHeight = QFontMetrics(body).height();
    for (const AskUserQuestion::Option& option : question.options) {
        auto* button = new OptionButton(questionBlock_);
        button->setFocusColour(attention);
        button->setAccessibleName(accessibleText(option.label));
        auto* row = new QHBoxLayout(button);
        // Room for the focus frame, so that it never touches the mark or the text.
        row->setContentsMargins(rowInset, rowInset, rowInset, rowInset);
        row->setSpacing(questionRowSpacing);
        auto* mark = new SelectionMark(question.multiSelect, lineHeight, button);
        // The mark is a checkable button too: taking the click itself, it would flip without the
        // state hearing of it.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        mark->setFocusPolicy(Qt::NoFocus);
        // Aligned to the top, the mark sits beside the label's first line even when the label
        // wraps or a description follows.
        row->addWidget(mark, 0, Qt::AlignTop);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(questionLabelSpacing);
        auto* label = new AgentTextLabel(button);
        label->setFullText(qs(QuestionBar::shownText(option.label)));
        label->setFont(body);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        TextColours::setTextColour(*label, TextColours::primary(*this));
        lines->addWidget(label);
        // A missing and an empty description are treated alike, so no blank line is left under the
        // label.
        if (option.description && !option.description->empty()) {
            auto* description = new AgentTextLabel(button);
            description->setFullText(qs(QuestionBar::shownText(*option.description)));
            description->setFont(TextStyles::font(TextStyle::subheadline));
            description->setAttribute(Qt::WA_TransparentForMouseEvents);
            TextColours::setTextColour(*description, secondary);
            lines->addWidget(description);
            button->setAccessibleDescription(accessibleText(*option.description));
        }
        row->addLayout(lines, 1);
        block->addWidget(button);
        // The agent's own label is kept, not the text on display, because the state looks options
        // up by it and the answer must name it.
        optionRows_.push_back({button, mark, option.label});
        // The block is made again whenever the question shown changes, so a row's question is
        // the one shown when it is clicked.
        connect(button, &QAbstractButton::clicked, this, [this, chosen = option.label] {
            // A choice can change other rows as well, as in a single-choice question, so the
            // refresh covers them all and not just the row clicked.
            if (const Question* current = state_.currentQuestion()) state_.toggle(*current, chosen);
            refresh();
        });
    }

    auto* otherRow = new QHBoxLayout;
    otherRow->setContentsMargins(rowInset, 0, 0, 0);
    otherRow->setSpacing(questionRowSpacing);
    // Unlike the marks in the rows, this one lies in no button, so it takes clicks and focus
    // itself.
    auto* otherMark = new SelectionMark(question.multiSelect, lineHeight, questionBlock_);
    otherMark->setObjectName(QStringLiteral("otherMark"));
    otherMark->setAccessibleName(qs(QuestionBar::otherPlaceholder));
    otherMark->setFocusPolicy(Qt::StrongFocus);
    otherMark_ = otherMark;
    otherField_ = new QLineEdit(questionBlock_);
    otherField_->setObjectName(QStringLiteral("otherField"));
    otherField_->setPlaceholderText(qs(QuestionBar::otherPlaceholder));
    otherField_->setAccessibleName(qs(QuestionBar::otherPlaceholder));
    otherField_->setClearButtonEnabled(false);
    otherField_->setText(qs(state_.otherText(question)));
    otherRow->addWidget(otherMark, 0, Qt::AlignVCenter);
    otherRow->addWidget(otherField_, 1, Qt::AlignVCenter);
    block->addLayout(otherRow);
    connect(otherMark, &QAbstractButton::clicked, this, [this] {
        if (const Question* current = state_.currentQuestion()) state_.toggleOther(*current);
        refresh();
    });
    // Only the user's edits count: the field shown again with its kept text changes nothing.
    connect(otherField_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        if (const Question* current = state_.currentQuestion())
            state_.editOther(*current, typed.toStdString());
        // refresh() doesn't write to the field, so the cursor stays put while the user types; it
        // updates the mark beside it and the forward button.
        refresh();
    });

    // Index 0 puts the block above the button row. The old block may still be in the layout until
    // the event loop deletes it, but hidden it takes no room.
    layout_->insertWidget(0, questionBlock_);
    // A layout shows a new child only on the next turn of the loop; the question is there now.
    questionBlock_->show();
    // Tab goes through the question from the top, then to the buttons.
    QWidget* previous = nullptr;
    // setTabOrder() links two widgets at a time, so each one is tied to the one before. Two
    // options give option, option, mark, field, then the four buttons: eight widgets, seven links.
    // This is repeated for each block because new widgets would otherwise come after the lasting
    // buttons.
    auto chain = [&previous](QWidget* next) {
        if (previous) QWidget::setTabOrder(previous, next);
        previous = next;
    };
    for (const OptionRow& row : optionRows_)
        chain(row.button);
    chain(otherMark);
    chain(otherField_);
    for (QWidget* button : {static_cast<QWidget*>(deny_), static_cast<QWidget*>(back_),
                            static_cast<QWidget*>(next_), static_cast<QWidget*>(submit_)})
        chain(button);
    // Keys that moved on from inside the question go on inside the next one.
    if (focusWasInQuestion) {
        // A question without options starts at the text field. When the focus was outside the old
        // block, this code leaves it alone.
        if (!optionRows_.empty())
            optionRows_.front().button->setFocus(Qt::TabFocusReason);
        else
            otherField_->setFocus(Qt::TabFocusReason);
    }
    refresh();
}

// The one place where the state is copied to the marks and buttons; each change to the state has
// to end here. It creates and deletes no widgets, so it can run inside a row's own click.
void AskUserQuestionBar::refresh() {
    const QColor attention = TextColours::resolved(attention_);
    if (const Question* shown = state_.currentQuestion()) {
        for (const OptionRow& row : optionRows_) {
            const bool on = state_.isSelected(*shown, row.label);
            row.button->setChecked(on);
            row.mark->display(on, attention);
        }
        // The header can only name the member as a QWidget, since the mark's class is local to
        // this file. The cast holds because buildQuestion() stores nothing but a SelectionMark or
        // null.
        if (auto* mark = static_cast<SelectionMark*>(otherMark_))
            mark->display(state_.isOtherActive(*shown), attention);
    }
    // Exactly one of the two forward buttons is visible, and the hidden one is disabled as well.
    // On a step where forward means submit and is allowed, "Next" is hidden and disabled while
    // "Submit" is shown and enabled.
    const bool forwardIsNext = state_.forwardButton() == QuestionBar::ForwardButton::next;
    back_->setVisible(state_.showsBack());
    next_->setVisible(forwardIsNext);
    submit_->setVisible(!forwardIsNext);
    next_->setEnabled(forwardIsNext && state_.forwardEnabled());
    submit_->setEnabled(!forwardIsNext && state_.forwardEnabled());
}

// The check is repeated here because the Return shortcuts don't pass through the buttons, so a
// disabled button wouldn't stop them.
void AskUserQuestionBar::goForward() {
    if (!state_.forwardEnabled()) return;
    if (state_.forwardButton() == QuestionBar::ForwardButton::next) {
        // Stepping on always returns, so one key press can't both move to a question and submit
        // it.
        if (state_.next()) buildQuestion();
        return;
    }
    // The request's input goes along because the answers are sent within it.
    respond(state_.submission(request_.input));
}

// Submission and denial both leave through here. Without a responder the decision is dropped.
void AskUserQuestionBar::respond(Decision decision) {
    if (responder_) responder_->respond(request_.id, decision);
}

void AskUserQuestionBar::paintEvent(QPaintEvent*) {
    ApprovalAreaLook::paint(*this, attention_);
}

void AskUserQuestionBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Other changes, such as the font or the enabled state, cause no rebuild.
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
    // The application is still handing the change to the children; they are made again with
    // the new colours once it is done.
    if (rebuildPending_) return;
    // One change of theme can bring both kinds of event in the same turn: the first queues a
    // rebuild, the second finds the flag set and returns. The queued call has the bar as its
    // context, so Qt drops it if the bar is destroyed first.
    rebuildPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the build, so that a change arriving during it can queue another.
            rebuildPending_ = false;
            buildQuestion();
        },
        Qt::QueuedConnection);
}

} // namespace morvane
