#include "SessionDetailView/SessionComposer.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerAttachmentViews.h"
#include "Composer/KnownProviders.h"
#include "Composer/SubmitKeyMode.h"
#include "Foundation/QtText.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "Indicators/OrchestraGlow.h"
#include "Indicators/QuotaIndicator.h"
#include "Indicators/StatusFeedIndicator.h"
#include "MorvaneAppRules/RunControlMenuRules.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "SessionDetailView/PillLook.h"
#include "SessionDetailView/QueuedMessagesBar.h"
#include "SessionDetailView/RemoteTypingNotice.h"
#include "SessionDetailView/RunControlMenus.h"
#include "SessionDetailView/SendStoreServices.h"
#include "SessionDetailView/ShipControl.h"
#include "Theme/FocusRing.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SlideFadeReveal.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TabOrder.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// A row that ends where the input field ends, leaving the trailing control's column free.
constexpr int insetWidth = SessionDetail::sendButtonWidth + 8;

constexpr std::string_view noBranchText = "\u2014";
constexpr std::string_view branchHelp = "Branch for this chat";
constexpr std::string_view worktreeHelpPrefix = "Worktree: ";
constexpr std::string_view skerrowTitle = "skerrow";
constexpr std::string_view skerrowHelp =
    "skerrow is on for this project \u2014 edits version continuously in a shared workspace.";

// A label of the status row: a small mark, then a text, spaced 4 apart.
QWidget* statusLabel(QWidget* parent, const QString& name, QLabel*& mark, QLabel*& text) {
    auto* label = new QWidget(parent);
    label->setObjectName(name);
    auto* layout = new QHBoxLayout(label);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    mark = new QLabel(label);
    text = new QLabel(label);
    text->setTextFormat(Qt::PlainText);
    text->setFont(TextStyles::font(TextStyle::callout));
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    return label;
}

void setTextColour(QLabel& label, const QColor& colour) {
    QPalette colours = label.palette();
    colours.setColor(QPalette::WindowText, colour);
    label.setPalette(colours);
}

// Tool tips guess at rich text; these are plain sentences.
QString plainTextToolTip(std::string_view text) {
    return QStringLiteral("<p>") + qs(text).toHtmlEscaped() + QStringLiteral("</p>");
}

void logFailed(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A composer's store operation raised", error);
}

// Each task reaches its domain only while the state, and so the store, can be held.
asio::awaitable<void> interrupting(std::weak_ptr<AppStoreState> weak, OpenChat& openChat) {
    if (const auto store = weak.lock()) co_await openChat.interruptOpenSession();
}

asio::awaitable<void> unarchiving(std::weak_ptr<AppStoreState> weak, Chats& chats) {
    if (const auto store = weak.lock()) co_await chats.setOpenSessionArchived(false);
}

// A refused send's second look at the agent tools: the probe's answer is kept for every
// composer, and the open chat is judged by it.
asio::awaitable<std::optional<std::string>> cannotRunAfterProbe(QPointer<SessionComposer> composer,
                                                                std::string reason) {
    std::shared_ptr<KnownProviders> providers = composer ? composer->knownProviders() : nullptr;
    if (!providers) co_return reason;
    co_await providers->probeAll();
    if (!composer) co_return reason;
    co_return composer->openChatCannotRun();
}

class StoreComposerTypingBroadcast final : public ComposerTypingBroadcast {
public:
    StoreComposerTypingBroadcast(std::weak_ptr<AppStoreState> store, ComposerTyping& typing)
        : store_(std::move(store)), typing_(typing) {}
    void composerDraftChanged(const SessionID& chat, const std::string& text) override {
        if (const auto store = store_.lock()) typing_.composerDraftChanged(chat, text);
    }
    void composerDraftEnded(const SessionID& chat) override {
        if (const auto store = store_.lock()) typing_.composerDraftEnded(chat);
    }

private:
    std::weak_ptr<AppStoreState> store_;
    ComposerTyping& typing_;
};

// A filled circle with a square cut out: the desktop theme's stop icon is a cross, which reads
// as "close" beside the queued messages' cancel buttons.
QIcon stopCircle(int side, const QColor& colour, qreal ratio) {
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addEllipse(QRectF(1, 1, side - 2, side - 2));
    const qreal square = side * 0.34;
    const qreal corner = (side - square) / 2;
    QPainterPath hole;
    hole.addRoundedRect(QRectF(corner, corner, square, square), square * 0.18, square * 0.18);
    painter.fillPath(shape.subtracted(hole), colour);
    return QIcon(pixmap);
}

QWidget* insetRow(QWidget* parent, QWidget* content) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, insetWidth, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return row;
}

} // namespace

std::shared_ptr<ComposerTypingBroadcast> storeComposerTypingBroadcast(std::weak_ptr<AppStoreState> store,
                                                                      ComposerTyping& typing) {
    return std::make_shared<StoreComposerTypingBroadcast>(std::move(store), typing);
}

void ComposerFieldFrame::setMarks(const QColor& accent, bool dropTargeted) {
    if (accent == accent_ && dropTargeted == dropTargeted_) return;
    accent_ = accent;
    dropTargeted_ = dropTargeted;
    update();
}

void ComposerFieldFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
    painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    if (!dropTargeted_) return;
    // Inside the same rounded rectangle: the stroke's outer edge lies on the field's.
    const qreal half = dropBorderWidth / 2.0;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent_, dropBorderWidth));
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), cornerRadius - half,
                            cornerRadius - half);
}

SessionComposer::SessionComposer(SessionComposerParts store, UserDefaults& defaults,
                                 std::function<void()> scrollToBottom, Services services, QWidget* parent)
    : QWidget(parent), parts_(std::move(store)), store_(parts_.state), defaults_(defaults) {
    if (!services.followUp)
        services.followUp =
            storeFollowUpServices(store_, parts_.openChat, defaults_.store(), std::move(scrollToBottom),
                                  [composer = QPointer<SessionComposer>(this)](std::string reason) {
                                      return cannotRunAfterProbe(composer, std::move(reason));
                                  });
    typing_ =
        services.typing ? std::move(services.typing) : storeComposerTypingBroadcast(store_, parts_.typing);
    runControlActions_ = services.runControls ? std::move(services.runControls)
                                              : std::make_shared<StoreRunControlActions>(
                                                    storeOwned(store_, parts_.chats), store_->mainExecutor());
    providers_ = std::move(services.providers);
    composer_ = std::make_shared<FollowUpComposer<ComposerAttachment>>(store_->mainExecutor()->asioExecutor(),
                                                                       std::move(services.followUp), typing_);
    build();
    composer_->setOnChanged([this] { render(); });
    // Drawn again through a new reader, not by a bare call: what a render reads is followed only
    // inside a reader, and a setting can make it read store state it did not read before (the
    // status pill's feeds once it is shown for incidents only).
    connect(&defaults_, &UserDefaults::changed, this, [this] {
        reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    });
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

SessionComposer::~SessionComposer() {
    reader_.reset();
    composer_->setOnChanged({});
    if (inView_) composer_->leave();
    // The children go after the composer's state; none of their signals may reach it on the way.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void SessionComposer::build() {
    setAccessibleName(QStringLiteral("Composer"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, topPadding, 0, bottomPadding);
    stack->setSpacing(spacing);

    // The branch, usage and status indicators come here; the row keeps its place meanwhile so
    // that the field does not move when they arrive.
    statusRow_ = new QWidget(this);
    statusRow_->setObjectName(QStringLiteral("statusRow"));
    statusRow_->setMinimumHeight(QFontMetrics(TextStyles::font(TextStyle::callout)).height());
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, insetWidth, 0);
    statusLayout->setSpacing(8);
    branchLabel_ = statusLabel(statusRow_, QStringLiteral("branchLabel"), branchIcon_, branchText_);
    statusLayout->addWidget(branchLabel_);
    skerrowLabel_ = statusLabel(statusRow_, QStringLiteral("skerrowLabel"), skerrowMark_, skerrowText_);
    skerrowMark_->setTextFormat(Qt::PlainText);
    skerrowMark_->setFont(TextStyles::font(TextStyle::caption));
    skerrowMark_->setText(QStringLiteral("\u221E"));
    skerrowText_->setText(qs(skerrowTitle));
    skerrowLabel_->setToolTip(plainTextToolTip(skerrowHelp));
    skerrowLabel_->hide();
    statusLayout->addWidget(skerrowLabel_);
    statusLayout->addStretch(1);
    statusIndicator_ =
        new StatusFeedIndicator(store_, parts_.dashboards, storedPalette(defaults_, false), true, statusRow_);
    statusIndicator_->setObjectName(QStringLiteral("statusFeedIndicator"));
    statusLayout->addWidget(statusIndicator_);
    // The open chat's context figure is read inside the indicator's own tracking, so a new usage
    // report redraws the indicator alone.
    quota_ = new QuotaIndicator(
        store_, parts_.dashboards, storedPalette(defaults_, false),
        [store = store_, &openChat = parts_.openChat]() -> std::optional<ContextWindowUsage> {
            const std::optional<Session>& session = store->openSession();
            if (!session) return std::nullopt;
            return SessionDetail::contextUsage(
                openChat.openTranscript(), SessionDetail::effectiveModel(&*session, store->defaultModel()));
        },
        true, statusRow_);
    statusLayout->addWidget(quota_);
    stack->addWidget(statusRow_);

    queued_ = new QueuedMessagesBar([this](const QueuedMessage& message) { cancelQueued(message); }, this);
    stack->addWidget(insetRow(this, queued_));

    attachmentBar_ = new ComposerAttachmentBar(this);
    attachmentBar_->setObjectName(QStringLiteral("attachmentBar"));
    connect(attachmentBar_, &ComposerAttachmentBar::attachmentsChanged, this,
            [this](const std::vector<ComposerAttachment>& remaining) { attachmentsEdited(remaining); });
    stack->addWidget(insetRow(this, attachmentBar_));

    typingNotice_ = new RemoteTypingNoticeView(this);
    stack->addWidget(insetRow(this, typingNotice_));

    frame_ = new ComposerFieldFrame(this);
    glow_ = new OrchestraGlow(frame_, ComposerFieldFrame::cornerRadius, 0.6);
    frame_->setObjectName(QStringLiteral("composerField"));
    // The rounded frame is what the user sees as the field: the focus ring goes around it.
    frame_->setProperty(FocusRing::frameProperty, true);
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(8, 8, 8, 8);
    input_ = new ChatInputField(frame_);
    input_->setObjectName(QStringLiteral("composerInput"));
    input_->setAccessibleName(QStringLiteral("Message the agent"));
    input_->editor()->setAccessibleName(QStringLiteral("Message the agent"));
    input_->setAutoFocus(false);
    input_->setFixedHeight(ChatInputField::restingHeight());
    frameLayout->addWidget(input_);
    connect(input_, &ChatInputField::textEdited, this,
            [this](const QString& text) { composer_->setDraft(text.toStdString()); });
    connect(input_, &ChatInputField::wantedHeightChanged, this,
            [this](int height) { input_->setFixedHeight(height); });
    connect(input_, &ChatInputField::sendRequested, this, [this](bool) { send(); });
    connect(input_, &ChatInputField::attachmentsReceived, this,
            [this](const std::vector<ComposerAttachment>& received) { addAttachments(received); });
    connect(input_, &ChatInputField::dropTargetedChanged, this, [this](bool targeted) {
        dropTargeted_ = targeted;
        render();
    });

    sendButton_ = new QToolButton(this);
    sendButton_->setObjectName(QStringLiteral("sendButton"));
    sendButton_->setAccessibleName(QStringLiteral("Send"));
    sendButton_->setAutoRaise(true);
    sendButton_->setFixedSize(SessionDetail::sendButtonWidth, SessionDetail::sendButtonWidth);
    auto* sendLayout = new QHBoxLayout(sendButton_);
    sendLayout->setContentsMargins(2, 2, 2, 2);
    sendIcon_ = new SubmitKeyIcon(SubmitKeyMode::modifierSends, sendButton_);
    sendIcon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    sendIcon_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    sendLayout->addWidget(sendIcon_);
    connect(sendButton_, &QToolButton::clicked, this, [this] { send(); });

    interruptButton_ = new QToolButton(this);
    interruptButton_->setObjectName(QStringLiteral("interruptButton"));
    interruptButton_->setAccessibleName(QStringLiteral("Interrupt"));
    interruptButton_->setAutoRaise(true);
    interruptButton_->setFixedSize(SessionDetail::sendButtonWidth, SessionDetail::sendButtonWidth);
    interruptButton_->setIconSize(
        QSize(TextStyles::pixels(TextStyle::title2), TextStyles::pixels(TextStyle::title2)));
    interruptButton_->setToolTip(plainTextToolTip(ComposerText::interruptHelp));
    connect(interruptButton_, &QToolButton::clicked, this, [this] { interrupt(); });

    unarchiveButton_ = new QPushButton(qs(ComposerText::unarchiveTitle), this);
    unarchiveButton_->setObjectName(QStringLiteral("unarchiveButton"));
    unarchiveButton_->setAccessibleName(QStringLiteral("Unarchive"));
    QFont callout = TextStyles::font(TextStyle::callout);
    callout.setWeight(QFont::Medium);
    unarchiveButton_->setFont(callout);
    unarchiveButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    unarchiveButton_->setDefault(false);
    unarchiveButton_->setAutoDefault(false);
    connect(unarchiveButton_, &QPushButton::clicked, this, [this] { unarchive(); });

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    inputRow->addWidget(frame_, 1, Qt::AlignBottom);
    inputRow->addWidget(sendButton_, 0, Qt::AlignBottom);
    inputRow->addWidget(interruptButton_, 0, Qt::AlignBottom);
    inputRow->addWidget(unarchiveButton_, 0, Qt::AlignBottom);
    stack->addLayout(inputRow);

    settingsRow_ = new QWidget(this);
    settingsRow_->setObjectName(QStringLiteral("settingsRow"));
    settingsRow_->setFont(TextStyles::font(TextStyle::callout));
    auto* settings = new QHBoxLayout(settingsRow_);
    settings->setContentsMargins(0, 0, insetWidth, 0);
    settings->setSpacing(8);
    runControls_ = new RunControlMenus(runControlActions_, settingsRow_);
    attachButton_ = new ComposerAttachButton(settingsRow_);
    attachButton_->setObjectName(QStringLiteral("attachButton"));
    connect(attachButton_, &ComposerAttachButton::picked, this,
            [this](const std::vector<ComposerAttachment>& picked) { addAttachments(picked); });
    settings->addWidget(runControls_->autoToggle(), 0, Qt::AlignVCenter);
    shipControl_ = new ShipControl(store_, parts_.chats, parts_.openChat, settingsRow_);
    shipReveal_ = new SlideFadeReveal(shipControl_, settingsRow_);
    settings->addWidget(shipReveal_, 0, Qt::AlignVCenter);
    settings->addWidget(attachButton_, 0, Qt::AlignVCenter);
    settings->addStretch(1);
    settings->addWidget(runControls_->modelMenu(), 0, Qt::AlignVCenter);
    settings->addWidget(runControls_->effortMenu(), 0, Qt::AlignVCenter);
    stack->addWidget(settingsRow_);
    // The run controls make their menus before their toggle: Tab follows the row as it is seen.
    chainTabOrder({input_, sendButton_, interruptButton_, unarchiveButton_, runControls_->autoToggle(),
                   shipControl_, attachButton_, runControls_->modelMenu(), runControls_->effortMenu()});
}

void SessionComposer::setKnownProviders(std::shared_ptr<KnownProviders> providers) {
    providers_ = std::move(providers);
    // A fresh reader, so that the render follows the new statuses from now on.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

std::optional<std::string> SessionComposer::openChatCannotRun() const {
    const std::optional<Session>& open = store_->openSession();
    // This computer's sandbox and its tools speak only for its own chats: another computer's chat
    // runs on its own.
    if (!open || store_->openHostID()) return std::nullopt;
    const bool controlProject = SessionDetail::isControlProject(projectSummary(*store_, open->projectID));
    if (std::optional<std::string> sandbox = SessionRunPolicy::sandboxCannotRunReason(
            ContainerServiceSettings::serviceEnabled(store_->userDefaults()), controlProject,
            resolvedProject(*store_, open->projectID), open->backend))
        return sandbox;
    if (!providers_) return std::nullopt;
    const std::string model = SessionDetail::effectiveModel(&*open, store_->defaultModel());
    return RunControlMenuRules::cannotRunReason(providers_->readiness(), model);
}

void SessionComposer::setOrchestraTurnElapsed(bool elapsed) {
    if (elapsed == orchestraTurnElapsed_) return;
    orchestraTurnElapsed_ = elapsed;
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

const ComposerContent<ComposerAttachment>& SessionComposer::content() const {
    return composer_->content();
}

ComposerSituation SessionComposer::situation() const {
    return composer_->chat().situation;
}

void SessionComposer::send() {
    composer_->send();
}

void SessionComposer::setDraft(const std::string& draft) {
    composer_->setDraft(draft);
}

void SessionComposer::addAttachments(std::vector<ComposerAttachment> attachments) {
    composer_->addAttachments(std::move(attachments));
}

void SessionComposer::attachmentsEdited(const std::vector<ComposerAttachment>& remaining) {
    std::vector<std::string> removed;
    for (const ComposerAttachment& attachment : composer_->content().attachments)
        if (std::none_of(remaining.begin(), remaining.end(),
                         [&](const ComposerAttachment& kept) { return kept.id == attachment.id; }))
            removed.push_back(attachment.id);
    for (const std::string& id : removed)
        composer_->removeAttachment(id);
}

void SessionComposer::interrupt() {
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), interrupting(store_, parts_.openChat), logFailed);
}

void SessionComposer::unarchive() {
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), unarchiving(store_, parts_.chats), logFailed);
}

void SessionComposer::cancelQueued(const QueuedMessage& message) {
    // The click returns first: the bar that holds the button may go with the message.
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), composer_->cancelQueued(message), logFailed);
}

void SessionComposer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) inView_ = true;
}

void SessionComposer::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window keeps the composer in view; a column put away does not.
    if (event->spontaneous() || !inView_) return;
    inView_ = false;
    composer_->leave();
}

void SessionComposer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The branch's colours are set on its labels, so they no longer follow the application's
    // palette by themselves; nothing else of the row waits for the store to change.
    if (branchText_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        recolourBranch();
    // The run controls' pills and symbols are coloured when they are rendered: another
    // appearance renders them again, through a new reader as the store's changes do.
    if (!reader_) return;
    TextColours::renderAgainAfterPaletteChange(*this, *event, redrawQueued_, [this] {
        if (reader_) reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    });
}

void SessionComposer::recolourBranch() {
    const QColor secondary = TextColours::secondary(*this);
    const int side = branchText_->fontMetrics().height() * 3 / 4;
    branchIcon_->setPixmap(
        SymbolIcons::tinted("arrow.triangle.branch", side, secondary, devicePixelRatioF()));
    setTextColour(*branchText_, secondary);
}

void SessionComposer::render() {
    const std::optional<SessionID> openID = store_->openSessionID();
    const std::optional<Session>& open = store_->openSession();
    const Session* session = open ? &*open : nullptr;
    const ComposerTypingState* typing =
        SessionDetail::remoteTyping(session, store_->composerTypingBySession());

    ComposerSituation situation;
    situation.hasOpenChat = session != nullptr;
    situation.archived = session && session->archived;
    situation.busy = SessionDetail::isBusy(session);
    situation.remoteTyping = remoteTypingNotice(typing);

    const bool controlProject =
        session && SessionDetail::isControlProject(projectSummary(*store_, session->projectID));
    const std::optional<Project> project =
        session ? resolvedProject(*store_, session->projectID) : std::nullopt;
    const bool skerrow =
        SessionDetail::skerrowActive(project, project && ProjectCloner::isControlled(project->rootPath));
    RunControlMenuRules::RunControlInputs controls;
    if (session) controls.chat = RunControlMenuRules::openChatFields(*session);
    controls.defaultModel = store_->defaultModel();
    controls.defaultEffort = store_->defaultEffort();
    controls.effectiveModel = SessionDetail::effectiveModel(session, controls.defaultModel);
    controls.effectiveEffort = SessionDetail::effectiveEffort(session, controls.defaultEffort,
                                                              controls.effectiveModel, controlProject);
    controls.isControlProject = controlProject;
    if (providers_) controls.readiness = providers_->readiness();
    controls.orchestraTurnElapsed = orchestraTurnElapsed_;
    situation.cannotRun = openChatCannotRun();
    FollowUpChat chat;
    chat.id = openID;
    chat.onAnotherMac = store_->openHostID().has_value();
    chat.worktreePath = session ? session->worktreePath : std::nullopt;
    chat.situation = situation;
    composer_->setChat(std::move(chat));
    // Keyed on the chat record, not the identifier alone: the record may arrive a turn later.
    const std::optional<SessionID> shownID = session ? std::optional<SessionID>(session->id) : std::nullopt;
    if (autoSettledFor_ != std::optional<std::optional<SessionID>>(shownID)) {
        autoSettledFor_ = shownID;
        // A Control project's chats run on their own: one of this computer opened with approvals on
        // is switched over, once per opening. Another Mac's chat keeps what its Mac set.
        if (session && controlProject && !session->auto_ && !store_->openHostID())
            runControlActions_->setOpenSessionAuto(true);
    }
    runControls_->render(controls, storedPalette(defaults_, controlProject));
    glow_->setActive(runControls_->showsOrchestraGlow());
    statusIndicator_->setAppPalette(storedPalette(defaults_, controlProject));
    statusIndicator_->setVisible(StatusIndicatorRules::showsInChat(
        defaults_.store(), controls.effectiveModel,
        [this](StatusProvider provider) { return parts_.dashboards.statusFeed(provider); }));
    quota_->setAppPalette(storedPalette(defaults_, controlProject));
    const QColor accent = runControls_->composerAccent();

    branchLabel_->setVisible(!skerrow);
    skerrowLabel_->setVisible(skerrow);
    if (skerrow) {
        setTextColour(*skerrowMark_, accent);
        setTextColour(*skerrowText_, accent);
    } else {
        recolourBranch();
        branchText_->setText(session && session->branch ? qs(*session->branch) : qs(noBranchText));
        branchLabel_->setToolTip(plainTextToolTip(
            session && session->worktreePath ? std::string(worktreeHelpPrefix) + *session->worktreePath
                                             : std::string(branchHelp)));
    }

    // Shipping is for chats that run on their own, and the Skerrow mode ships nothing.
    const bool showsShip = (controlProject || (session && session->auto_)) && !skerrow;
    // Between two chats the store names the next one before its record is in: the ship control
    // keeps the chat left until then, so that it goes from that chat's state to the next one's.
    if (session || !openID) {
        // The row's controls slide whenever a value the row is keyed on changes, whether the
        // chat changed it or another chat was opened with another value; any other change is
        // immediate. A chat opened where none was, or closed, brings or takes its controls at
        // once, as the column itself comes and goes.
        const std::pair<bool, std::optional<bool>> rowKeys{controlProject || (session && session->auto_),
                                                           session ? std::optional<bool>(session->autoShip)
                                                                   : std::nullopt};
        const bool slides =
            settingsRowKeys_ && settingsRowKeys_->second && rowKeys.second && *settingsRowKeys_ != rowKeys;
        settingsRowKeys_ = rowKeys;
        shipReveal_->setShown(showsShip, slides);
        shipControl_->render(accent, skerrow, slides);
    }

    const ComposerContent<ComposerAttachment>& content = composer_->content();
    queued_->setQueue(session ? session->queuedMessages : std::vector<QueuedMessage>{},
                      session ? session->worktreePath : std::nullopt);

    const bool showsAttachments = composerShowsAttachments(situation, content.attachments.size());
    if (attachmentBar_->attachments() != content.attachments)
        attachmentBar_->setAttachments(content.attachments);
    attachmentBar_->parentWidget()->setVisible(showsAttachments);

    typingNotice_->parentWidget()->setVisible(situation.remoteTyping.has_value());
    if (situation.remoteTyping) typingNotice_->setNotice(*situation.remoteTyping, accent);

    // The setting is read as it stands now, not as it was when the composer was made.
    const SubmitKeyMode mode = storedSubmitKeyMode(defaults_.store());
    const bool fieldEnabled = composerFieldEnabled(situation);
    if (input_->text().toStdString() != content.draft) input_->setText(QString::fromStdString(content.draft));
    input_->setPlaceholder(QString::fromStdString(composerPlaceholder(situation)));
    input_->setSubmitMode(mode);
    input_->setInputEnabled(fieldEnabled);
    input_->setAcceptsAttachments(fieldEnabled);
    frame_->setMarks(accent, dropTargeted_);

    const ComposerTrailingControl trailing =
        composerTrailingControl(situation, composer_->canSend(), submitKeyHelp(mode));
    using Kind = ComposerTrailingControl::Kind;
    sendButton_->setVisible(trailing.kind == Kind::send);
    interruptButton_->setVisible(trailing.kind == Kind::interrupt);
    unarchiveButton_->setVisible(trailing.kind == Kind::unarchive);
    if (trailing.kind == Kind::send) {
        sendIcon_->setMode(mode);
        sendButton_->setEnabled(trailing.enabled);
        sendIcon_->setEnabled(trailing.enabled);
        sendButton_->setToolTip(plainTextToolTip(trailing.help));
    } else if (trailing.kind == Kind::interrupt) {
        interruptButton_->setToolTip(plainTextToolTip(trailing.help));
        const int side = interruptButton_->iconSize().width();
        interruptButton_->setIcon(stopCircle(side, TextColours::primary(*this), devicePixelRatioF()));
    }

    if (trailing.kind == Kind::unarchive) {
        // Prominent: filled with the accent, as the one way forward from here.
        QPalette prominent = palette();
        prominent.setColor(QPalette::Button, accent);
        prominent.setColor(QPalette::ButtonText, accent.lightnessF() > 0.6 ? Qt::black : Qt::white);
        unarchiveButton_->setPalette(prominent);
        unarchiveButton_->setToolTip(plainTextToolTip(trailing.help));
    }

    settingsRow_->setEnabled(!situation.archived);
    attachButton_->setEnabled(situation.hasOpenChat);
}

} // namespace morvane
