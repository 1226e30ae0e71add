#include "VMViews/MacVMOperatorAssist.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

MacVMOperatorStore::~MacVMOperatorStore() = default;

namespace {

constexpr auto closedReason = "The user closed the assist without completing it.";

class AppMacVMOperatorStore final : public MacVMOperatorStore {
public:
    AppMacVMOperatorStore(std::weak_ptr<AppStoreState> store, Guests& guests, RemoteCommands& remoteCommands,
                          std::function<std::string()> localResponderID)
        : store_(std::move(store)), guests_(guests), remoteCommands_(remoteCommands),
          localResponderID_(std::move(localResponderID)) {}

    // Through the store and its guest manager, which show only a guest that has a surface.
    asio::awaitable<void> presentMacVMOperatorViewer(std::string name, bool visible) override {
        std::shared_ptr<AppStoreState> store = store_.lock();
        if (!store) co_return;
        co_await guests_.presentMacVMOperatorViewer(std::move(name), visible);
    }
    asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision, std::string by) override {
        std::shared_ptr<AppStoreState> store = store_.lock();
        if (!store) co_return;
        co_await remoteCommands_.respondToApproval(std::move(approval), std::move(decision), std::move(by));
    }
    std::string localResponderID() const override {
        std::shared_ptr<AppStoreState> store = store_.lock();
        return store ? localResponderID_() : std::string();
    }
    asio::any_io_executor mainExecutor() const override {
        std::shared_ptr<AppStoreState> store = store_.lock();
        return store ? store->mainExecutor()->asioExecutor() : asio::any_io_executor();
    }

private:
    std::weak_ptr<AppStoreState> store_;
    Guests& guests_;
    RemoteCommands& remoteCommands_;
    std::function<std::string()> localResponderID_;
};

std::optional<std::string> stringMember(const JSONValue& input, std::string_view key) {
    const JSONObject* object = input.objectValue();
    const JSONValue* member = object ? object->find(key) : nullptr;
    const std::string* text = member ? member->stringValue() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

QLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

} // namespace

std::shared_ptr<MacVMOperatorStore> makeMacVMOperatorStore(std::weak_ptr<AppStoreState> store, Guests& guests,
                                                           RemoteCommands& remoteCommands,
                                                           std::function<std::string()> localResponderID) {
    return std::make_shared<AppMacVMOperatorStore>(std::move(store), guests, remoteCommands,
                                                   std::move(localResponderID));
}

OperatorAssistWalkthrough::OperatorAssistWalkthrough(std::string instructions,
                                                     std::optional<std::string> reason,
                                                     std::function<void(QString)> onDone,
                                                     std::function<void(QString)> onCantDo, QWidget* parent)
    : QWidget(parent), onDone_(std::move(onDone)), onCantDo_(std::move(onCantDo)) {
    setObjectName(QStringLiteral("operatorAssistWalkthrough"));
    setFixedWidth(MacVMOperatorAssist::panelWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* lead = new QHBoxLayout;
    lead->setSpacing(8);
    auto* hand = new QLabel(this);
    const QColor tint = palette().color(QPalette::Highlight);
    hand->setPixmap(SymbolIcons::tinted("hand.point.up.left.fill", 16, tint, devicePixelRatioF()));
    lead->addWidget(hand, 0, Qt::AlignTop);
    lead->addWidget(
        wrappingLabel(QStringLiteral("Operate the VM in the window behind this, then report back."),
                      TextStyles::font(TextStyle::callout), TextColours::primary(), this),
        1);
    column->addLayout(lead);

    auto* what = new QVBoxLayout;
    what->setSpacing(4);
    QFont captionFont = TextStyles::font(TextStyle::caption2);
    captionFont.setWeight(QFont::DemiBold);
    what->addWidget(wrappingLabel(QStringLiteral("What to do"), captionFont, TextColours::secondary(), this));
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(90);
    instructions_ = wrappingLabel(instructions.empty() ? QStringLiteral("(no instructions provided)")
                                                       : QString::fromStdString(instructions),
                                  TextStyles::font(TextStyle::callout), TextColours::primary(), scroll);
    instructions_->setObjectName(QStringLiteral("operatorAssistInstructions"));
    instructions_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    instructions_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    scroll->setWidget(instructions_);
    // As tall as the instructions, up to 90 points; longer ones scroll.
    const int textWidth = MacVMOperatorAssist::panelWidth - 2 * 16;
    scroll->setFixedHeight(std::min(90, instructions_->heightForWidth(textWidth)));
    what->addWidget(scroll);
    column->addLayout(what);

    if (reason && !reason->empty()) {
        reason_ = wrappingLabel(QStringLiteral("Agent's reason: ") + QString::fromStdString(*reason),
                                TextStyles::font(TextStyle::caption), TextColours::secondary(), this);
        reason_->setObjectName(QStringLiteral("operatorAssistReason"));
        column->addWidget(reason_);
    }

    note_ = new QPlainTextEdit(this);
    note_->setObjectName(QStringLiteral("operatorAssistNote"));
    note_->setPlaceholderText(QStringLiteral("Optional note back to the agent\u2026"));
    note_->setTabChangesFocus(true);
    note_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    note_->installEventFilter(this);
    connect(note_, &QPlainTextEdit::textChanged, this, &OperatorAssistWalkthrough::fitNote);
    column->addWidget(note_);
    fitNote();

    // Room the panel has beyond its content goes above the reports, not between the lines.
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cantDo_ = new QPushButton(QStringLiteral("Couldn't do it"), this);
    done_ = new QPushButton(QStringLiteral("I did it"), this);
    done_->setDefault(true);
    buttons->addWidget(cantDo_);
    buttons->addWidget(done_);
    column->addLayout(buttons);
    connect(cantDo_, &QPushButton::clicked, this, [this] {
        if (onCantDo_) onCantDo_(note());
    });
    connect(done_, &QPushButton::clicked, this, [this] {
        if (onDone_) onDone_(note());
    });
}

QString OperatorAssistWalkthrough::note() const {
    return note_->toPlainText();
}

void OperatorAssistWalkthrough::fitNote() {
    // One line to three, then it scrolls.
    const int lines = std::clamp(note_->document()->lineCount(), 1, 3);
    const QFontMetrics metrics(note_->font());
    note_->setFixedHeight(lines * metrics.lineSpacing() + 2 * int(note_->document()->documentMargin()) + 4);
}

bool OperatorAssistWalkthrough::eventFilter(QObject* watched, QEvent* event) {
    if (watched == note_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Return reports "I did it"; Shift-Return starts a new line of the note.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & Qt::ShiftModifier)) {
            done_->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OperatorAssistWalkthrough::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        done_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

MacVMOperatorAssist::MacVMOperatorAssist(std::weak_ptr<MacVMOperatorStore> store)
    : defaultStore_(std::move(store)) {}

MacVMOperatorAssist::~MacVMOperatorAssist() {
    teardownWindow();
}

void MacVMOperatorAssist::begin(const ApprovalRequest& request) {
    begin(request, defaultStore_);
}

void MacVMOperatorAssist::begin(const ApprovalRequest& request, std::weak_ptr<MacVMOperatorStore> store) {
    if (request_ && request_->id == request.id && popup_) return;
    // Another request's panel goes without an answer: that request stays pending in its chat.
    if (popup_) teardownWindow();
    request_ = request;
    store_ = std::move(store);
    resolved_ = false;
    vmName_ = stringMember(request.input, "vm_name");
    // The agent names the guest itself: only its own chat's guests may be put in the user's
    // hands, never another chat's.
    if (vmName_ && *vmName_ != MacVMManager::vmName(request.sessionID) &&
        *vmName_ != MacVMManager::linuxVMName(request.sessionID)) {
        logNotice(LogCategory::platform,
                  "An operator request named a guest of another chat; its window is not shown");
        vmName_.reset();
    }
    const std::string instructions = stringMember(request.input, "instructions").value_or("");
    const std::optional<std::string> reason = stringMember(request.input, "reason");

    // The guest's window comes up once the panel below is on screen.
    if (vmName_)
        if (std::shared_ptr<MacVMOperatorStore> held = store_.lock()) present(held, *vmName_, true);

    QPointer<MacVMOperatorAssist> self(this);
    auto* popup = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                           Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    popup->setObjectName(QStringLiteral("operatorAssistPanel"));
    popup->setWindowTitle(QStringLiteral("The agent needs your help"));
    popup->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    walkthrough_ = new OperatorAssistWalkthrough(
        instructions, reason,
        [self](QString note) {
            if (self) self->resolve(true, note);
        },
        [self](QString note) {
            if (self) self->resolve(false, note);
        },
        popup);
    layout->addWidget(walkthrough_);
    popup->resize(panelWidth, std::max(panelHeight, walkthrough_->sizeHint().height()));
    popup->installEventFilter(this);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        popup->move(area.x() + area.width() - panelWidth - screenMargin, area.y() + screenMargin);
    } else {
        popup->move(0, 0);
    }
    popup->show();
    popup->raise();
    popup->activateWindow();
    popup_ = popup;
}

void MacVMOperatorAssist::present(const std::shared_ptr<MacVMOperatorStore>& store, std::string name,
                                  bool visible) {
    asio::any_io_executor executor = store->mainExecutor();
    if (!executor) return;
    // The handlers keep the store alive until its call is done.
    asio::co_spawn(executor, store->presentMacVMOperatorViewer(std::move(name), visible),
                   [keep = store](std::exception_ptr error) {
                       if (error)
                           logDroppedError(LogCategory::platform, "Showing the guest's window failed", error);
                   });
}

void MacVMOperatorAssist::answer(const std::shared_ptr<MacVMOperatorStore>& store, Decision decision) {
    asio::any_io_executor executor = store->mainExecutor();
    if (!executor) return;
    // The request may have been answered elsewhere meanwhile; the panel is gone either way.
    asio::co_spawn(executor,
                   store->respondToApproval(request_->id, std::move(decision), store->localResponderID()),
                   [keep = store](std::exception_ptr) {});
}

void MacVMOperatorAssist::resolve(bool completed, const QString& note) {
    if (resolved_ || !request_) return;
    std::shared_ptr<MacVMOperatorStore> store = store_.lock();
    if (!store) return;
    resolved_ = true;
    const std::string trimmed = text::trimmed(note.toStdString());
    answer(store, Decision::allow(JSONValue::object({{"completed", completed}, {"note", trimmed}})));
    finish();
}

void MacVMOperatorAssist::finish() {
    if (vmName_)
        if (std::shared_ptr<MacVMOperatorStore> store = store_.lock()) present(store, *vmName_, false);
    teardownWindow();
    request_.reset();
    vmName_.reset();
    store_.reset();
}

void MacVMOperatorAssist::teardownWindow() {
    if (!popup_) return;
    // Put away without closing: no close notification follows.
    QWidget* popup = popup_;
    popup->removeEventFilter(this);
    popup->hide();
    popup->deleteLater();
    popup_ = nullptr;
    walkthrough_ = nullptr;
}

void MacVMOperatorAssist::windowWillClose() {
    if (resolved_ || !request_) return;
    std::shared_ptr<MacVMOperatorStore> store = store_.lock();
    if (!store) return;
    resolved_ = true;
    answer(store, Decision::deny(std::string(closedReason)));
    if (vmName_) present(store, *vmName_, false);
    if (popup_) {
        popup_->removeEventFilter(this);
        popup_->deleteLater();
    }
    popup_ = nullptr;
    walkthrough_ = nullptr;
    request_.reset();
    vmName_.reset();
    store_.reset();
}

bool MacVMOperatorAssist::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popup_.data() && event->type() == QEvent::Close) windowWillClose();
    return QObject::eventFilter(watched, event);
}

} // namespace morvane
