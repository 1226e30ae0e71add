/*
 * Builds the card of one host-exec call in its constructor and afterwards changes only how much of
 * it is shown. A rules model worked out from the input decides which pieces exist at all: skip
 * button, spinner, chevron, breakdown and output. A left click on the header reaches eventFilter,
 * which toggles the open state; setExpanded stores it, has apply ask the model again with that
 * state, and then tells listeners. Pieces the model ruled out stay null, so apply tests for them
 * before use.
 */
#include "HostCards/HostExecToolCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "HostCards/HostCardPieces.h"
#include "HostCards/HostCommandBreakdown.h"
#include "MorvaneAppRules/HostCommandBreakdownRules.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {

namespace {

// The line is a widget filled with its Window colour, which Qt paints only because
// autoFillBackground is on. It has no parent here; the layout it is added to hands it to the card
// part.
QWidget* divider(const QColor& accent) {
    auto* line = new QWidget;
    line->setObjectName("divider");
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, TextColours::withOpacity(accent, 0.14));
    line->setPalette(p);
    return line;
}

// The chevron, turned a quarter while the card is open.
class Chevron : public QWidget {
public:
    explicit Chevron(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName("chevron");
        setFixedSize(12, 14);
    }
    void setOpen(bool open) {
        open_ = open;
        update();
    }
    bool isOpen() const { return open_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The origin moves to just below the widget's centre before the rotation, so the stroke
        // turns around its own middle. Unrotated it points right; Qt's y axis runs downwards, so
        // 90 degrees turns it to point down.
        painter.translate(width() / 2.0, height() / 2.0 + 2);
        if (open_) painter.rotate(90);
        painter.setPen(QPen(TextColours::tertiary(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(-2, -4), QPointF(2, 0), QPointF(-2, 4)}));
    }

private:
    bool open_ = false;
};

// Gives up on the call once: "Skip", then "Skipping…" and disabled until the row goes.
QToolButton* skipButton(const std::function<void()>& onSkip, const QColor& attention) {
    auto* button = new QToolButton;
    button->setObjectName("skipButton");
    button->setText("Skip");
    button->setIcon(SymbolIcons::icon("forward.end.alt.fill"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFont(TextStyles::font(TextStyles::points(TextStyle::caption), QFont::DemiBold));
    button->setToolTip(
        "Give up on this call — the agent stops waiting and moves on. Use if the process looks stuck.");
    QPalette p = button->palette();
    p.setColor(QPalette::ButtonText, attention);
    button->setPalette(p);
    // The button is the connection's context object as well as its sender, so the connection ends
    // with it. The callback is copied into the lambda and does not depend on the caller's
    // reference.
    QObject::connect(button, &QToolButton::clicked, button, [button, onSkip] {
        if (!button->isEnabled()) return;
        // The button changes before the callback runs: the callback may lead to the row being
        // removed, and nothing here touches the button after it.
        button->setEnabled(false);
        button->setText("Skipping…");
        if (onSkip) onSkip();
    });
    return button;
}

} // namespace

HostExecToolCard::HostExecToolCard(Input input, const AppPalette& palette, QWidget* truncatedNote,
                                   QWidget* parent)
    : QWidget(parent), input_(std::move(input)) {
    setObjectName("hostExecToolCard");
    // This model is for the closed card, as no open state is passed. It settles which widgets get
    // built and whether the card can open; apply works out a separate one for what is visible. An
    // empty onSkip converts to false and so means that the call cannot be skipped.
    model_ = HostCards::toolCardModel({.command = input_.command,
                                       .output = input_.output,
                                       .finished = input_.finished,
                                       .isError = input_.isError,
                                       .canSkip = bool(input_.onSkip)});
    accent_ = TextColours::resolved(palette.accent);
    const QColor danger = TextColours::resolved(palette.danger);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    // Header
    header_ = new QWidget;
    header_->setObjectName("header");
    header_->setCursor(model_.canExpand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The header is a plain QWidget with no click signal, so the card watches its events. Labels
    // that ignore the mouse let their clicks travel up to the header, while the enabled skip
    // button takes its own clicks and does not toggle the card.
    header_->installEventFilter(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    auto* icon = symbolLabel("desktopcomputer", accent_, 15, 13);
    icon->setContentsMargins(0, 1, 0, 0);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    auto* tag =
        plainLabel("HOST", TextStyles::font(TextStyles::points(TextStyle::caption2), QFont::Bold), accent_);
    tag->setObjectName("hostTag");
    first->addWidget(tag);
    const double size = TextStyles::points(TextStyle::subheadline);
    // The purpose is cut into runs so that its code parts can be monospaced while the words around
    // them keep the normal font, both at the same size and weight.
    std::vector<TextRun> purposeRuns;
    for (const auto& run : HostBreakdown::purposeRuns(model_.purpose))
        purposeRuns.push_back(
            {qs(run.text), textFormat(run.code ? TextStyles::monospaced(size, QFont::DemiBold)
                                               : TextStyles::font(size, QFont::DemiBold),
                                      TextColours::primary())});
    auto* purpose = new ElidedText(std::move(purposeRuns), 1, Qt::ElideRight);
    purpose->setObjectName("purpose");
    first->addWidget(purpose, 1);
    lines->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(5);
    const QFont mono = TextStyles::monospaced(TextStyles::points(TextStyle::footnote));
    second->addWidget(plainLabel("$", mono, TextColours::withOpacity(accent_, 0.7)), 0, Qt::AlignTop);
    // One line is just the starting value; apply sets the limit from the model at the end of the
    // constructor and on each change of the open state.
    commandLine_ = new ElidedText({{qs(input_.command), textFormat(mono, TextColours::secondary())}}, 1);
    commandLine_->setObjectName("commandLine");
    second->addWidget(commandLine_, 1);
    lines->addLayout(second);
    row->addLayout(lines, 1);
    if (model_.showsSkip)
        row->addWidget(skipButton(input_.onSkip, TextColours::resolved(palette.attention)), 0, Qt::AlignTop);
    if (model_.showsSpinner) row->addWidget(new BusySpinner(12), 0, Qt::AlignTop);
    if (model_.canExpand) {
        auto* chevron = new Chevron;
        chevron_ = chevron;
        row->addWidget(chevron, 0, Qt::AlignTop);
    }
    layout_->addWidget(header_);

    // What opening shows, built once.
    if (model_.hasBreakdown) {
        // Divider and content share one parent widget, so apply can show or hide them together.
        // Dereferencing the summary relies on hasBreakdown being true only when there is one.
        breakdownPart_ = new QWidget;
        breakdownPart_->setObjectName("breakdownPart");
        auto* part = new QVBoxLayout(breakdownPart_);
        part->setContentsMargins(0, 0, 0, 0);
        part->setSpacing(0);
        part->addWidget(divider(accent_));
        auto* inset = new QVBoxLayout;
        inset->setContentsMargins(10, 8, 10, 8);
        inset->addWidget(new HostCommandBreakdown(*model_.summary, palette.accent, false, input_.projectRoot,
                                                  input_.worktreeRoot, palette));
        part->addLayout(inset);
        layout_->addWidget(breakdownPart_);
    }
    if (model_.hasOutput) {
        outputPart_ = new QWidget;
        outputPart_->setObjectName("outputPart");
        auto* part = new QVBoxLayout(outputPart_);
        part->setContentsMargins(0, 0, 0, 0);
        part->setSpacing(0);
        part->addWidget(divider(accent_));
        auto* outputRow = new QHBoxLayout;
        outputRow->setContentsMargins(10, 6, 10, 6);
        outputRow->setSpacing(6);
        outputRow->addWidget(
            symbolLabel(model_.outputSymbol, input_.isError ? danger : TextColours::tertiary(), 15, 12), 0,
            Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(6);
        auto* output =
            new WrappingText(qs(*input_.output), mono, input_.isError ? danger : TextColours::secondary());
        output->setObjectName("output");
        column->addWidget(output);
        // The note joins the output column and from then on belongs to the card through its
        // layouts.
        if (truncatedNote) column->addWidget(truncatedNote);
        outputRow->addLayout(column, 1);
        part->addLayout(outputRow);
        layout_->addWidget(outputPart_);
    } else {
        // The card owns the note from the moment it is passed in, so without an output to put it
        // under it has to be deleted here. Deleting null does nothing.
        delete truncatedNote;
    }
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The card's height follows from its width, so the policy says so to the layouts around it;
    // heightForWidth supplies the number.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Runs last because it needs the finished widgets. The parts already have the card as parent
    // by now, so making one visible cannot open it as a window of its own.
    apply();
}

HostExecToolCard::~HostExecToolCard() = default;

void HostExecToolCard::setExpanded(bool expanded) {
    // Asking for the state already in force, or for any change on a card with nothing to open,
    // ends here without a signal. Calling setExpanded(true) twice therefore emits once.
    if (!model_.canExpand || expanded == expanded_) return;
    expanded_ = expanded;
    apply();
    // Emitted after apply, so a listener that reads the card finds the new state and the new
    // visible parts.
    Q_EMIT expandedChanged(expanded_);
}

// Brings the widgets in line with expanded_. It is used by the constructor too and does not emit,
// so building a card reports no change.
void HostExecToolCard::apply() {
    const HostCards::ToolCardModel shown = HostCards::toolCardModel({.command = input_.command,
                                                                     .output = input_.output,
                                                                     .finished = input_.finished,
                                                                     .isError = input_.isError,
                                                                     .canSkip = bool(input_.onSkip),
                                                                     .expanded = expanded_});
    commandLine_->setMaxLines(shown.commandLineLimit);
    // The member is a plain QWidget pointer because Chevron is local to this source file. The cast
    // holds as long as the constructor stores nothing but a Chevron in it.
    if (chevron_) static_cast<Chevron*>(chevron_)->setOpen(expanded_);
    if (breakdownPart_) breakdownPart_->setVisible(shown.showsBreakdown);
    if (outputPart_) outputPart_->setVisible(shown.showsOutput);
    // Showing or hiding a part changes the height wanted, so the surrounding layout is asked to
    // measure the card again.
    updateGeometry();
}

int HostExecToolCard::heightForWidth(int width) const {
    // Qt layouts leave hidden widgets out, so a closed card measures its header alone and an open
    // one adds the visible parts.
    return layout_->totalHeightForWidth(width);
}

bool HostExecToolCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Qt sends the release to the widget that was pressed, even when the pointer has left it.
        // The bounds test lets a user cancel by dragging off the header before letting go.
        if (mouse->button() == Qt::LeftButton && header_->rect().contains(mouse->position().toPoint()))
            toggle();
        // Releases of the other buttons are consumed as well, though they toggle nothing.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HostExecToolCard::paintEvent(QPaintEvent*) {
    paintTintedCard(*this, accent_, 0.06, 0.14);
}

} // namespace morvane
