/*
 * Shows one content widget at a time, chosen by build() from the panel's kind and from what the
 * host has been given so far. Three paths lead to build(): the constructor, setSession when the
 * panel's identity changes, and setStore for the two kinds that read the store. When the identity
 * stays the same, refresh() updates the widget in place. A kind that gets no content of its own
 * ends with a text label, and placeholder_ is non-null only then.
 */
#include "Panels/PanelHost.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Editor/EditorPanels.h"
#include "Editor/PanelEnvironment.h"
#include "Foundation/QtText.h"
#include "Terminal/TerminalPanel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "WorkPanels/SubagentsPanel.h"
#include "WorkPanels/TolmViewerPanel.h"

namespace morvane {

PanelHost::PanelHost(PanelInstance instance, const Session* session, QWidget* parent,
                     TerminalCommandBus* terminalCommands, PanelEnvironment* environment)
    : QWidget(parent), instance_(std::move(instance)), terminalCommands_(terminalCommands),
      environment_(environment) {
    // The record is copied, so the caller's pointer is not kept. No store has been given yet, so a
    // subagents or tolmViewer panel skips the store branch in this first build().
    if (session) session_ = *session;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    build();
}

PanelHost::~PanelHost() = default;

void PanelHost::setSession(const Session* session) {
    // Taken before session_ is overwritten, since identity() is worked out from it.
    const PanelIdentity before = identity();
    if (session)
        session_ = *session;
    else
        session_.reset();
    if (identity() == before) {
        refresh();
        return;
    }
    // Another chat: nothing the content held for the previous one may carry over.
    delete content_;
    content_ = nullptr;
    // The label is a child of the deleted content, and refresh() and changeEvent() act on this
    // pointer whenever it is non-null.
    placeholder_ = nullptr;
    build();
}

void PanelHost::setStore(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects,
                         OpenChat& openChat) {
    store_ = std::move(store);
    projects_ = &projects;
    openChat_ = &openChat;
    // The other kinds are not built from the store, so a running terminal, for example, survives
    // this call.
    if (instance_.kind != PanelKind::subagents && instance_.kind != PanelKind::tolmViewer) return;
    delete content_;
    content_ = nullptr;
    placeholder_ = nullptr;
    build();
}

void PanelHost::build() {
    // setStore sets projects_ and openChat_ along with store_, so both can be dereferenced once
    // store_ is non-null.
    if (store_ && (instance_.kind == PanelKind::subagents || instance_.kind == PanelKind::tolmViewer)) {
        // Built anew, with all its view state, for each chat and panel instance.
        const Session* session = session_ ? &*session_ : nullptr;
        if (instance_.kind == PanelKind::subagents)
            content_ = new SubagentsPanel(store_, *projects_, *openChat_, session, this);
        else
            content_ = new TolmViewerPanel(store_, session, this);
        content_->setObjectName(QStringLiteral("panelContent"));
        layout()->addWidget(content_);
        return;
    }
    if (instance_.kind == PanelKind::terminal) {
        // A new terminal, and with it a new shell, for each chat and panel instance.
        content_ = new TerminalPanel(PanelContent::worktreeOf(session_ ? &*session_ : nullptr),
                                     terminalCommands_, this);
        content_->setObjectName(QStringLiteral("panelContent"));
        layout()->addWidget(content_);
        return;
    }
    if (instance_.kind == PanelKind::vmMonitor && environment_ && environment_->vmMonitor) {
        // Built anew for each chat, so that no screen of another chat's guest carries over.
        content_ = environment_->vmMonitor(session_ ? &*session_ : nullptr, this);
        content_->setObjectName(QStringLiteral("panelContent"));
        layout()->addWidget(content_);
        return;
    }
    if (QWidget* made =
            EditorPanels::makeContent(instance_, session_ ? &*session_ : nullptr, environment_, this)) {
        content_ = made;
        content_->setObjectName(QStringLiteral("panelContent"));
        layout()->addWidget(content_);
        return;
    }
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("panelContent"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(16, 16, 16, 16);
    placeholder_ = new QLabel(content_);
    placeholder_->setTextFormat(Qt::PlainText);
    placeholder_->setTextInteractionFlags(Qt::NoTextInteraction);
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setWordWrap(true);
    placeholder_->setFont(TextStyles::font(TextStyle::callout));
    // A long path or title must not widen the column it stands in.
    placeholder_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(placeholder_, 1);
    layout()->addWidget(content_);
    refresh();
}

void PanelHost::refresh() {
    const Session* session = session_ ? &*session_ : nullptr;
    if (auto* terminal = qobject_cast<TerminalPanel*>(content_)) {
        // The same chat's newer record may name another worktree; the terminal is told of it
        // rather than replaced.
        terminal->setWorkingDirectory(PanelContent::worktreeOf(session));
        return;
    }
    // The explorer and the editor follow the chat by being built anew; nothing to refresh.
    if (!placeholder_) return;
    placeholder_->setText(qs(PanelContent::placeholderText(instance_.kind, session)));
    placeholder_->setAccessibleName(placeholder_->text());
    // changeEvent() ignores events while this is set, so a palette change sent by the colouring
    // cannot start another refresh().
    restyling_ = true;
    TextColours::setTextColour(*placeholder_, TextColours::secondary(*this));
    restyling_ = false;
}

void PanelHost::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_ || !placeholder_) return;
    // The label's colour is worked out from this widget and set explicitly, so it has to be worked
    // out again when the palette changes.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

} // namespace morvane
