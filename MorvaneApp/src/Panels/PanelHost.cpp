#include "Panels/PanelHost.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

PanelHost::PanelHost(PanelInstance instance, const Session* session, QWidget* parent)
    : QWidget(parent), instance_(std::move(instance)) {
    if (session) session_ = *session;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    build();
}

PanelHost::~PanelHost() = default;

void PanelHost::setSession(const Session* session) {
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
    placeholder_ = nullptr;
    build();
}

void PanelHost::build() {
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
    placeholder_->setText(qs(PanelContent::placeholderText(instance_.kind, session)));
    placeholder_->setAccessibleName(placeholder_->text());
    restyling_ = true;
    TextColours::setTextColour(*placeholder_, TextColours::secondary(*this));
    restyling_ = false;
}

void PanelHost::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_ || !placeholder_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

} // namespace morvane
