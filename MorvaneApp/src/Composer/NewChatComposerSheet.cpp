#include "Composer/NewChatComposerSheet.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QShortcut>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerStoreActions.h"
#include "Composer/NewChatComposer.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/TabOrder.h"

namespace morvane {

namespace {

// The composer's card: a rounded panel over the dimmed window.
class NewChatComposerSheetCard final : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.setBrush(palette().color(QPalette::Window));
        p.drawRoundedRect(area, 16, 16);
    }
    // A press on the card is no press on the backdrop behind it.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

} // namespace

struct NewChatComposerSheet::State {
    std::shared_ptr<AppStoreState> store;
    NewChatComposerSheetCard* card = nullptr;
    NewChatComposer* composer = nullptr;
    std::unique_ptr<TrackedReader> presentation;
    bool closing = false;
};

NewChatComposerSheet::NewChatComposerSheet(std::shared_ptr<AppStoreState> store,
                                           std::shared_ptr<ComposerStoreActions> actions,
                                           UserDefaults& defaults, QWidget* window)
    : QWidget(window), state_(std::make_unique<State>()) {
    State& s = *state_;
    s.store = std::move(store);
    setObjectName(QStringLiteral("newChatComposerSheet"));
    setAttribute(Qt::WA_NoSystemBackground);

    s.card = new NewChatComposerSheetCard(this);
    s.card->setObjectName(QStringLiteral("composerCard"));
    auto* cardLayout = new QGridLayout(s.card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    // The flags are read once: the composer keeps the kind of start it was opened for.
    s.composer = new NewChatComposer(std::move(actions), s.store->mainExecutor(), defaults, true,
                                     s.store->newChatComposerStartsInBackground(),
                                     s.store->newChatComposerStartsEphemeral(), s.card);
    cardLayout->addWidget(s.composer);
    connect(s.composer, &NewChatComposer::dismissRequested, this, &NewChatComposerSheet::dismiss);
    // Ctrl+W closes it as it closes every other sheet.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(closeKey, &QShortcut::activated, this, &NewChatComposerSheet::dismiss);

    auto* layout = new QGridLayout(this);
    layout->addWidget(s.card, 0, 0, Qt::AlignCenter);

    if (window) {
        setGeometry(window->rect());
        window->installEventFilter(this);
    }
    s.presentation = std::make_unique<TrackedReader>(s.store->mainExecutor(), [this] {
        if (!state_->store->newChatComposerPresented()) dismiss();
    });
    raise();
    show();
    // A sheet's first text field takes the keyboard, as a dialog's would: the user opens it to
    // type. Escape still closes it from anywhere in the window.
    setFocusPolicy(Qt::StrongFocus);
    if (auto* field = s.composer->findChild<ChatInputField*>(); field && field->editor())
        field->editor()->setFocus(Qt::OtherFocusReason);
    else
        setFocus();
}

NewChatComposerSheet::~NewChatComposerSheet() = default;

NewChatComposer& NewChatComposerSheet::composer() const {
    return *state_->composer;
}

void NewChatComposerSheet::dismiss() {
    State& s = *state_;
    if (s.closing) return;
    s.closing = true;
    hide();
    // Clearing the flag re-runs the tracking read; it finds the sheet already closing.
    if (s.store->newChatComposerPresented()) s.store->setNewChatComposerPresented(false);
    deleteLater();
}

void NewChatComposerSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

void NewChatComposerSheet::mousePressEvent(QMouseEvent* event) {
    // Only the backdrop gets here: the card and its controls take their own presses.
    if (event->button() == Qt::LeftButton) dismiss();
}

void NewChatComposerSheet::keyPressEvent(QKeyEvent* event) {
    // Inside the composer its own Escape shortcut asks for the dismissal; this serves the rest.
    if (event->key() == Qt::Key_Escape)
        dismiss();
    else
        QWidget::keyPressEvent(event);
}

bool NewChatComposerSheet::focusNextPrevChild(bool next) {
    // The sheet dims the window behind it: Tab cycles through the sheet's own controls while it is
    // open, as it would in a dialog, and never reaches the window's.
    return focusNextPrevChildWithin(*this, next);
}

bool NewChatComposerSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

} // namespace morvane
