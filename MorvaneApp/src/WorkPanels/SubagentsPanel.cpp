/*
 * Fills a panel with either a centred placeholder or a scrolled list of chat rows, as two pages of
 * one stacked layout. render() does all of the filling: it asks the project registry for the
 * chat's subagents, compares each with the store's open chat, and builds the list afresh. It is
 * handed to a TrackedReader as its callback, and a palette change also calls it. A click on a row
 * goes the other way, through a queued call to OpenChat.
 */
#include "WorkPanels/SubagentsPanel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SessionRow.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A chat row whose whole rectangle opens its chat.
class SubagentRowHit final : public QWidget {
public:
    SubagentRowHit(std::function<void()> open, QWidget* parent) : QWidget(parent), open_(std::move(open)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // A plain QWidget ignores a press, which would pass it on to the parent; accepting it keeps
    // the click with this row.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    // Opens on release, not on press, so dragging off the row before letting go cancels the click.
    // Other buttons do nothing.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            // The click may rebuild the list and with it this row: after the event, not in it.
            QMetaObject::invokeMethod(QCoreApplication::instance(), open_, Qt::QueuedConnection);
    }

private:
    std::function<void()> open_;
};

} // namespace

SubagentsPanel::SubagentsPanel(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects,
                               OpenChat& openChat, const Session* session, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), projects_(projects), openChat_(openChat) {
    if (session) chat_ = session->id;
    stack_ = new QStackedLayout(this);
    auto* placeholder = new QWidget(this);
    auto* centre = new QVBoxLayout(placeholder);
    centre->setSpacing(8);
    centre->addStretch(1);
    placeholderSymbol_ = new QLabel(placeholder);
    placeholderSymbol_->setAlignment(Qt::AlignCenter);
    centre->addWidget(placeholderSymbol_);
    placeholderText_ = new QLabel(placeholder);
    placeholderText_->setAlignment(Qt::AlignCenter);
    placeholderText_->setFont(TextStyles::font(TextStyle::callout));
    centre->addWidget(placeholderText_);
    centre->addStretch(1);
    stack_->addWidget(placeholder);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stack_->addWidget(scroll_);
    // Comes last because render() uses the labels, the stack and the scroll area made above.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// Drops the reader while the widgets still exist, since its callback holds this panel and draws
// into them.
SubagentsPanel::~SubagentsPanel() {
    reader_.reset();
}

// Only the id counts: another Session object with the same id changes nothing. A null session
// empties chat_, which render() shows as "No chat open".
void SubagentsPanel::setSession(const Session* session) {
    const std::optional<SessionID> next = session ? std::optional<SessionID>(session->id) : std::nullopt;
    if (next == chat_) return;
    chat_ = next;
    // A new reader takes the place of the old one, so the callback starts over for the new chat.
    // chat_ must be set before this, because render() reads it.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

bool SubagentsPanel::isOpen(const SessionSummary& row, const std::optional<SessionID>& openID,
                            const std::optional<std::string>& openHost) {
    return openID && *openID == row.id && openHost == row.hostID;
}

// After render() falls back to the placeholder, list_ still holds the previous rows, hidden in the
// scroll area. The page index is therefore checked too, so that those rows are not reported. The
// search is recursive, as each SessionRow sits inside a SubagentRowHit.
std::vector<SessionRow*> SubagentsPanel::rows() const {
    std::vector<SessionRow*> out;
    if (list_ && stack_->currentIndex() == 1)
        for (SessionRow* row : list_->findChildren<SessionRow*>())
            out.push_back(row);
    return out;
}

int SubagentsPanel::dividerCount() const {
    return list_ && stack_->currentIndex() == 1
               ? static_cast<int>(list_
                                      ->findChildren<QWidget*>(QStringLiteral("subagentDivider"),
                                                               Qt::FindDirectChildrenOnly)
                                      .size())
               : 0;
}

void SubagentsPanel::render() {
    // Colouring the placeholder can raise palette events; the flag makes changeEvent() ignore
    // them, so render() does not enter itself.
    rendering_ = true;
    placeholderSymbol_->setPixmap(SymbolIcons::tinted("person.2", TextStyles::pixels(TextStyle::largeTitle),
                                                      TextColours::tertiary(*this), devicePixelRatioF()));
    TextColours::setTextColour(*placeholderText_, TextColours::secondary(*this));
    rendering_ = false;
    const std::vector<SessionSummary> found =
        chat_ ? projects_.subagentSummaries(*chat_) : std::vector<SessionSummary>{};
    const std::optional<SessionID> openID = store_->openSessionID();
    const std::optional<std::string> openHost = store_->openHostID();
    if (!chat_ || found.empty()) {
        placeholderText_->setText(chat_ ? QStringLiteral("No subagents yet")
                                        : QStringLiteral("No chat open"));
        placeholderText_->setAccessibleName(placeholderText_->text());
        stack_->setCurrentIndex(0);
        return;
    }
    // Has no parent yet: setWidget() below takes ownership of it.
    list_ = new QWidget;
    auto* column = new QVBoxLayout(list_);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    for (const SessionSummary& summary : found) {
        SessionRowInput input;
        input.summary = summary;
        input.isSelected = isOpen(summary, openID, openHost);
        // The callback copies the summary and refers to OpenChat, not to the panel or the row,
        // because it runs from the event queue when both may be gone. OpenChat must still exist
        // then.
        auto* hit =
            new SubagentRowHit([&openChat = openChat_, summary] { openChat.openSession(summary); }, list_);
        auto* inner = new QVBoxLayout(hit);
        inner->setContentsMargins(0, 0, 0, 0);
        auto* row = new SessionRow(input, hit);
        // Lets the mouse through to the enclosing hit widget, which would otherwise miss clicks on
        // the row's content.
        row->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(row);
        column->addWidget(hit);
        // Dividers go between rows, not after the last: three chats with different ids get two.
        if (summary.id != found.back().id) {
            auto* divider = new HairlineDivider(Qt::Horizontal, list_);
            divider->setObjectName(QStringLiteral("subagentDivider"));
            column->addWidget(divider);
        }
    }
    column->addStretch(1);
    // Deletes the previous list with all its rows, which may include the row whose click led here.
    scroll_->setWidget(list_);
    stack_->setCurrentIndex(1);
}

// The placeholder's icon and colours are computed from the palette when render() runs, so a new
// palette needs a new rendering. Without a reader there is nothing to redraw.
void SubagentsPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (!rendering_ && reader_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        render();
}

} // namespace morvane
