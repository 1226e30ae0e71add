#include "Composer/NewChatComposer.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <optional>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerAttachmentViews.h"
#include "Composer/ComposerStoreActions.h"
#include "Composer/LocalMachine.h"
#include "Composer/NewChatComposerGlyphs.h"
#include "Composer/NewChatComposerModel.h"
#include "Composer/NewChatComposerStart.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "Indicators/OrchestraGlow.h"
#include "Indicators/StatusFeedIndicator.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/FocusRing.h"
#include "Theme/ThemeQt.h"
#include "Views/AddProjectSheet.h"
#include "Widgets/FlowRow.h"
#include "Widgets/SlideFadeReveal.h"
#include "Widgets/TabOrder.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr int sendButtonWidth = 28;

// Tool tips guess at rich text; a branch or project name in one must show as typed.
QString plainToolTip(const std::string& text) {
    return QStringLiteral("<p>") + qs(text).toHtmlEscaped() + QStringLiteral("</p>");
}

// A menu item's text takes "&" for a mnemonic; names show it as it is.
QString actionText(const std::string& text) {
    return qs(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QColor composerSecondaryColour(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

// A menu button that draws its own content: a leading glyph, the title, an optional trailing
// glyph and a chevron. The menu opens below it.
class NewChatComposerMenuButton final : public QToolButton {
public:
    NewChatComposerMenuButton(QMenu* menu, QWidget* parent) : QToolButton(parent), menu_(menu) {
        setAutoRaise(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 2, 6, 2);
        row->setSpacing(4);
        for (QLabel** label : {&leading_, &title_, &trailing_, &chevron_}) {
            *label = new QLabel(this);
            (*label)->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(*label);
        }
        title_->setTextFormat(Qt::PlainText);
        connect(this, &QToolButton::clicked, this,
                [this] { menu_->popup(mapToGlobal(rect().bottomLeft())); });
    }

    void setContent(const QIcon& leading, const QString& title, const QIcon& trailing) {
        // Every render of the composer hands the same content again; laying the button out anew
        // would invalidate the whole choice row and repaint it for nothing. The glyphs are
        // shared icons, so an unchanged one keeps its key.
        const QColor chevronColour = composerSecondaryColour(*this);
        if (shown_ && leading.cacheKey() == shownLeading_ && trailing.cacheKey() == shownTrailing_ &&
            chevronColour == shownChevron_ && title == title_->text())
            return;
        shown_ = true;
        shownLeading_ = leading.cacheKey();
        shownTrailing_ = trailing.cacheKey();
        shownChevron_ = chevronColour;
        leading_->setVisible(!leading.isNull());
        if (!leading.isNull()) leading_->setPixmap(leading.pixmap(14, 14));
        title_->setText(title);
        // The title is drawn by a child label; a screen reader names the button by it.
        setAccessibleName(title);
        trailing_->setVisible(!trailing.isNull());
        if (!trailing.isNull()) trailing_->setPixmap(trailing.pixmap(11, 11));
        chevron_->setPixmap(composerGlyph(ComposerGlyph::chevronDown, chevronColour).pixmap(10, 10));
        updateGeometry();
    }
    QString title() const { return title_->text(); }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QMenu* menu_;
    QLabel* leading_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* trailing_ = nullptr;
    QLabel* chevron_ = nullptr;
    bool shown_ = false;
    qint64 shownLeading_ = 0, shownTrailing_ = 0;
    QColor shownChevron_;
};

// The rounded field the input sits in, with the borders that mark a Control project, the
// orchestra effort and a drag over the field.
class NewChatComposerInputFrame final : public QFrame {
public:
    using QFrame::QFrame;
    void setMarks(const QColor& accent, bool accentBorder, bool orchestraBorder, bool dropTargeted) {
        if (accent == accent_ && accentBorder == accentBorder_ && orchestraBorder == orchestraBorder_ &&
            dropTargeted == dropTargeted_)
            return;
        accent_ = accent;
        accentBorder_ = accentBorder;
        orchestraBorder_ = orchestraBorder;
        dropTargeted_ = dropTargeted;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
        QColor fill = palette().color(QPalette::Mid);
        fill.setAlphaF(0.25);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(area, 8, 8);
        p.setBrush(Qt::NoBrush);
        auto border = [&](QColor colour, qreal width) {
            p.setPen(QPen(colour, width));
            p.drawRoundedRect(area, 8, 8);
        };
        if (accentBorder_) {
            QColor faded = accent_;
            faded.setAlphaF(0.55);
            border(faded, 1);
        }
        if (orchestraBorder_) border(accent_, 2);
        if (dropTargeted_) border(accent_, 2);
    }

private:
    QColor accent_;
    bool accentBorder_ = false;
    bool orchestraBorder_ = false;
    bool dropTargeted_ = false;
};

QIcon menuIcon(ComposerMenuIcon icon, const QColor& colour) {
    switch (icon) {
    case ComposerMenuIcon::none:
        return {};
    case ComposerMenuIcon::checkmark:
        return composerGlyph(ComposerGlyph::checkmark, colour);
    case ComposerMenuIcon::house:
        return composerGlyph(ComposerGlyph::house, colour);
    case ComposerMenuIcon::sparkles:
        return composerGlyph(ComposerGlyph::sparkles, colour);
    }
    return {};
}

// A button's icon set again only when it is another one: setting even the same icon lays the
// button out and repaints it, and the composer's render hands its icons on every change.
void setIconIfChanged(QAbstractButton& button, const QIcon& icon) {
    if (button.icon().cacheKey() != icon.cacheKey()) button.setIcon(icon);
}

QToolButton* optionButton(QWidget* parent, const char* name, const QString& text) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    return button;
}

} // namespace

struct NewChatComposer::State {
    // The state and domains of the application's store; none over another store implementation.
    std::shared_ptr<AppStoreState> storeState;
    ProjectRegistry* projects = nullptr;
    std::shared_ptr<ComposerStoreActions> actions;
    std::shared_ptr<MainExecutor> executor;
    UserDefaults& defaults;
    std::shared_ptr<NewChatComposerModel> model;
    std::unique_ptr<TrackedReader> reader;
    bool renderQueued = false;
    bool dropTargeted = false;
    std::string announcedDraft;
    NewChatComposerChoices choices;
    NewChatComposerPresentation shown;

    QToolButton* ephemeralToggle = nullptr;
    QMenu* projectMenu = nullptr;
    NewChatComposerMenuButton* projectButton = nullptr;
    QMenu* branchMenu = nullptr;
    NewChatComposerMenuButton* branchButton = nullptr;
    QCheckBox* worktreeToggle = nullptr;
    QMenu* destinationMenu = nullptr;
    NewChatComposerMenuButton* destinationButton = nullptr;
    ComposerAttachmentBar* attachmentBar = nullptr;
    NewChatComposerInputFrame* inputFrame = nullptr;
    OrchestraGlow* glow = nullptr;
    QLayout* statusPlace = nullptr; // the floating header, or the inline choice row
    ChatInputField* input = nullptr;
    QToolButton* sendButton = nullptr;
    SubmitKeyIcon* sendIcon = nullptr;
    // Why the chat cannot start, for as long as it cannot: the toast that a press raises goes,
    // and a disabled button or a key that does nothing says nothing by itself.
    QLabel* refusalLine = nullptr;
    QToolButton* autoToggle = nullptr;
    QToolButton* shipToggle = nullptr;
    SlideFadeReveal* shipReveal = nullptr;
    // The auto-approve choice of the last render: the ship toggle slides only when it changes.
    std::optional<bool> renderedAuto;
    ComposerAttachButton* attachButton = nullptr;
    QMenu* modelMenu = nullptr;
    NewChatComposerMenuButton* modelButton = nullptr;
    QMenu* effortMenu = nullptr;
    NewChatComposerMenuButton* effortButton = nullptr;

    State(UserDefaults& d) : defaults(d) {}
    SubmitKeyMode submitMode() const {
        return submitKeyModeFromStored(defaults.store().stringValue("morvane.composer.submitKey"));
    }
};

NewChatComposer::NewChatComposer(NewChatComposerParts parts, UserDefaults& defaults, bool floating,
                                 bool background, bool initialEphemeral, QWidget* parent)
    : NewChatComposer(std::move(parts.actions), std::move(parts.executor), defaults, floating, background,
                      initialEphemeral, parent) {
    state_->storeState = std::move(parts.state);
    state_->projects = &parts.projects;
    // Whatever the chat status setting says: starting a chat is where an incident matters most.
    state_->statusPlace->addWidget(new StatusFeedIndicator(state_->storeState, parts.dashboards,
                                                           storedPalette(defaults, false), false, this));
}

NewChatComposer::NewChatComposer(std::shared_ptr<ComposerStoreActions> actions,
                                 std::shared_ptr<MainExecutor> executor, UserDefaults& defaults,
                                 bool floating, bool background, bool initialEphemeral, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>(defaults)) {
    // Its pickers carry the names of projects and branches, as the sidebar's rows do: a screen
    // reader tells them apart by the region they sit in.
    setAccessibleName(QStringLiteral("New chat"));
    state_->actions = actions;
    state_->executor = std::move(executor);
    state_->model = NewChatComposerModel::create(std::move(actions), defaults.store(), floating, background,
                                                 initialEphemeral);
    state_->model->setHooks({
        .changed = [this] { scheduleRender(); },
        .dismiss = [this] { Q_EMIT dismissRequested(); },
        .writeSetting = [&defaults](std::string_view key,
                                    std::string value) { defaults.set(key, std::move(value)); },
    });
    build();
    connect(&defaults, &UserDefaults::changed, this, [this] { rerender(); });
    rerender();
}

NewChatComposer::~NewChatComposer() {
    // The model outlives nothing of the view: its tasks hold it weakly. The children go after the
    // state; none of their signals may reach it on the way.
    state_->model->setHooks({});
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

NewChatComposerModel& NewChatComposer::model() const {
    return *state_->model;
}

void NewChatComposer::setDraft(const std::string& text) {
    if (state_->model->state().draft == text) return;
    state_->model->state().draft = text;
    state_->announcedDraft = text;
    rerender();
}

void NewChatComposer::setKnownProviders(std::shared_ptr<KnownProviders> providers) {
    state_->model->setKnownProviders(std::move(providers));
    // A fresh reader, so that the render follows the new statuses from now on.
    rerender();
}

void NewChatComposer::announceDraft() {
    const std::string& draft = state_->model->state().draft;
    if (draft == state_->announcedDraft) return;
    state_->announcedDraft = draft;
    Q_EMIT draftChanged(qs(draft));
}

void NewChatComposer::build() {
    State& s = *state_;
    const bool floating = s.model->state().floating;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(floating ? 20 : 12, floating ? 20 : 12, floating ? 20 : 12, floating ? 20 : 12);
    outer->setSpacing(14);
    if (floating) {
        setFixedWidth(720);
        auto* header = new QHBoxLayout;
        auto* title = new QLabel(QStringLiteral("New chat"), this);
        title->setObjectName(QStringLiteral("composerHeader"));
        QFont headline = title->font();
        headline.setBold(true);
        headline.setPointSizeF(headline.pointSizeF() * 1.15);
        title->setFont(headline);
        header->addWidget(title);
        header->addStretch();
        outer->addLayout(header);
        s.statusPlace = header;
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        connect(escape, &QShortcut::activated, this, [this] { Q_EMIT dismissRequested(); });
    }
    auto* core = new QVBoxLayout;
    core->setSpacing(8);
    outer->addLayout(core);

    s.ephemeralToggle = optionButton(this, "ephemeralToggle", QStringLiteral("Ephemeral"));
    s.ephemeralToggle->setCheckable(true);
    connect(s.ephemeralToggle, &QToolButton::clicked, this, [this] {
        NewChatComposerState& st = state_->model->state();
        st.ephemeralMode = !st.ephemeralMode;
        rerender();
    });
    auto menuButton = [this](const char* name, QMenu*& menu, void (NewChatComposer::*populate)()) {
        menu = new QMenu(this);
        menu->setObjectName(QLatin1String(name) + QStringLiteral("Menu"));
        connect(menu, &QMenu::aboutToShow, this, populate);
        auto* button = new NewChatComposerMenuButton(menu, this);
        button->setObjectName(QLatin1String(name) + QStringLiteral("Button"));
        return button;
    };
    s.projectButton = menuButton("project", s.projectMenu, &NewChatComposer::populateProjectMenu);
    s.branchButton = menuButton("branch", s.branchMenu, &NewChatComposer::populateBranchMenu);
    s.destinationButton =
        menuButton("destination", s.destinationMenu, &NewChatComposer::populateDestinationMenu);
    s.modelButton = menuButton("model", s.modelMenu, &NewChatComposer::populateModelMenu);
    s.effortButton = menuButton("effort", s.effortMenu, &NewChatComposer::populateEffortMenu);
    s.modelButton->setAutoRaise(false);
    s.effortButton->setAutoRaise(false);

    s.worktreeToggle = new QCheckBox(QStringLiteral("Worktree"), this);
    s.worktreeToggle->setObjectName(QStringLiteral("worktreeToggle"));
    s.worktreeToggle->setIcon(composerGlyph(ComposerGlyph::branch, composerSecondaryColour(*this)));
    connect(s.worktreeToggle, &QCheckBox::clicked, this, [this](bool on) {
        state_->model->state().useWorktree = on;
        rerender();
    });

    // The rows of controls wrap where the composer is narrower than they are long (the home page
    // of the narrowest window), rather than squeeze their words away.
    auto* choiceRow = new FlowRow;
    choiceRow->setSpacing(8);
    choiceRow->setContentsMargins(0, 0, sendButtonWidth + (floating ? 8 : 20), 0);
    if (!floating) choiceRow->addWidget(s.ephemeralToggle);
    choiceRow->addWidget(s.projectButton);
    choiceRow->addWidget(s.branchButton);
    choiceRow->addWidget(s.worktreeToggle);
    if (!floating) choiceRow->addWidget(s.destinationButton);
    choiceRow->addStretch();
    if (floating) {
        choiceRow->addWidget(s.ephemeralToggle);
        choiceRow->addWidget(s.destinationButton);
    } else {
        s.statusPlace = choiceRow;
    }
    core->addLayout(choiceRow);

    s.attachmentBar = new ComposerAttachmentBar(this);
    s.attachmentBar->setObjectName(QStringLiteral("attachmentBar"));
    connect(s.attachmentBar, &ComposerAttachmentBar::attachmentsChanged, this,
            [this](const std::vector<ComposerAttachment>& list) {
                state_->model->state().attachments = list;
                rerender();
            });
    auto* attachmentRow = new QHBoxLayout;
    attachmentRow->setContentsMargins(0, 0, sendButtonWidth + 8, 0);
    attachmentRow->addWidget(s.attachmentBar);
    core->addLayout(attachmentRow);

    s.inputFrame = new NewChatComposerInputFrame(this);
    s.inputFrame->setObjectName(QStringLiteral("inputFrame"));
    // The rounded frame is what the user sees as the field: the focus ring goes around it.
    s.inputFrame->setProperty(FocusRing::frameProperty, true);
    auto* frameLayout = new QVBoxLayout(s.inputFrame);
    frameLayout->setContentsMargins(8, 8, 8, 8);
    s.input = new ChatInputField(s.inputFrame);
    s.input->setObjectName(QStringLiteral("composerInput"));
    s.input->editor()->setAccessibleName(QStringLiteral("New chat prompt"));
    s.input->setAutoFocus(false);
    s.input->setFixedHeight(ChatInputField::restingHeight());
    frameLayout->addWidget(s.input);
    s.glow = new OrchestraGlow(s.inputFrame, 8, 1.0);
    connect(s.input, &ChatInputField::textEdited, this, [this](const QString& text) {
        state_->model->state().draft = text.toStdString();
        refreshSendButton();
        announceDraft();
    });
    connect(s.input, &ChatInputField::wantedHeightChanged, this,
            [this](int height) { state_->input->setFixedHeight(height); });
    connect(s.input, &ChatInputField::sendRequested, this,
            [this](bool shiftHeld) { state_->model->start(shiftHeld); });
    connect(s.input, &ChatInputField::attachmentsReceived, this,
            [this](const std::vector<ComposerAttachment>& received) {
                if (!state_->shown.acceptsAttachments) return;
                auto& list = state_->model->state().attachments;
                list.insert(list.end(), received.begin(), received.end());
                rerender();
            });
    connect(s.input, &ChatInputField::dropTargetedChanged, this, [this](bool targeted) {
        state_->dropTargeted = targeted;
        rerender();
    });

    s.sendButton = new QToolButton(this);
    s.sendButton->setObjectName(QStringLiteral("sendButton"));
    s.sendButton->setAccessibleName(QStringLiteral("Start chat"));
    s.sendButton->setAutoRaise(true);
    s.sendButton->setFixedSize(sendButtonWidth, sendButtonWidth);
    auto* sendLayout = new QHBoxLayout(s.sendButton);
    sendLayout->setContentsMargins(2, 2, 2, 2);
    s.sendIcon = new SubmitKeyIcon(s.submitMode(), s.sendButton);
    s.sendIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The picture takes the whole square, so that it can stack its parts rather than shrink.
    s.sendIcon->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    sendLayout->addWidget(s.sendIcon);
    connect(s.sendButton, &QToolButton::clicked, this,
            [this] { state_->model->start(state_->model->state().background); });

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    inputRow->addWidget(s.inputFrame, 1, Qt::AlignBottom);
    inputRow->addWidget(s.sendButton, 0, Qt::AlignBottom);
    core->addLayout(inputRow);

    s.refusalLine = new QLabel(this);
    s.refusalLine->setObjectName(QStringLiteral("startRefusal"));
    s.refusalLine->setTextFormat(Qt::PlainText);
    s.refusalLine->setWordWrap(true);
    // The command in it is one to copy into a terminal.
    s.refusalLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // It is selected with the pointer only, so it takes no focus: a press on it leaves the
    // keyboard in the message field above (the composer hands it there).
    s.refusalLine->setFocusPolicy(Qt::NoFocus);
    QFont caption = s.refusalLine->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    s.refusalLine->setFont(caption);
    s.refusalLine->hide();
    auto* refusalRow = new QHBoxLayout;
    refusalRow->setContentsMargins(2, 0, sendButtonWidth + 8, 0);
    refusalRow->addWidget(s.refusalLine);
    core->addLayout(refusalRow);

    s.autoToggle = optionButton(this, "autoToggle", QStringLiteral("Auto"));
    connect(s.autoToggle, &QToolButton::clicked, this, [this] {
        state_->model->toggleAuto();
        rerender();
    });
    s.shipToggle = optionButton(this, "shipToggle", QStringLiteral("Ship"));
    connect(s.shipToggle, &QToolButton::clicked, this, [this] {
        state_->model->toggleShip();
        rerender();
    });
    s.attachButton = new ComposerAttachButton(this);
    s.attachButton->setObjectName(QStringLiteral("attachButton"));
    connect(s.attachButton, &ComposerAttachButton::picked, this,
            [this](const std::vector<ComposerAttachment>& picked) {
                if (!state_->shown.attachEnabled) return;
                auto& list = state_->model->state().attachments;
                list.insert(list.end(), picked.begin(), picked.end());
                rerender();
            });
    auto* optionsRow = new FlowRow;
    optionsRow->setSpacing(8);
    optionsRow->setContentsMargins(0, 0, sendButtonWidth + 8, 0);
    optionsRow->addWidget(s.autoToggle);
    s.shipReveal = new SlideFadeReveal(s.shipToggle, this);
    optionsRow->addWidget(s.shipReveal);
    optionsRow->addWidget(s.attachButton);
    optionsRow->addStretch();
    optionsRow->addWidget(s.modelButton);
    optionsRow->addWidget(s.effortButton);
    core->addLayout(optionsRow);

    // The controls were made in the order their parts need one another, not the order they are
    // seen in: Tab walks them row by row as the eye reads them.
    if (floating)
        chainTabOrder({s.projectButton, s.branchButton, s.worktreeToggle, s.ephemeralToggle,
                       s.destinationButton, s.attachmentBar, s.input, s.sendButton, s.autoToggle,
                       s.shipToggle, s.attachButton, s.modelButton, s.effortButton});
    else
        chainTabOrder({s.ephemeralToggle, s.projectButton, s.branchButton, s.worktreeToggle,
                       s.destinationButton, s.attachmentBar, s.input, s.sendButton, s.autoToggle,
                       s.shipToggle, s.attachButton, s.modelButton, s.effortButton});
    // A press on what takes no focus itself (the reason under the field, the gaps between the
    // rows) lands on the composer, which hands the keyboard to the message field (see
    // focusInEvent): otherwise the press gives it to the sheet or page behind, and what is typed
    // next goes nowhere. Not a focus proxy, which would make the whole composer report itself
    // focused to a screen reader.
    setFocusPolicy(Qt::ClickFocus);
}

void NewChatComposer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The glyphs and captions are coloured when the composer renders: another appearance renders
    // it again.
    if (event->type() == QEvent::PaletteChange) scheduleRender();
}

void NewChatComposer::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (QPlainTextEdit* editor = state_->input->editor()) editor->setFocus(event->reason());
}

void NewChatComposer::scheduleRender() {
    if (state_->renderQueued) return;
    state_->renderQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            state_->renderQueued = false;
            rerender();
        },
        Qt::QueuedConnection);
}

void NewChatComposer::rerender() {
    // A fresh tracking each time: what the render reads depends on the composer's own state.
    state_->reader.reset();
    state_->reader = std::make_unique<TrackedReader>(state_->executor, [this] { render(); });
}

void NewChatComposer::refreshSendButton() {
    State& s = *state_;
    const bool enabled = s.model->canStart();
    s.sendButton->setEnabled(enabled);
    s.sendIcon->setEnabled(enabled);
}

void NewChatComposer::render() {
    State& s = *state_;
    const NewChatComposerState& st = s.model->state();
    s.choices = s.model->choices();
    s.shown = present(st, s.choices);
    const NewChatComposerPresentation& p = s.shown;
    const QColor accent = qColor(storedPalette(s.defaults, p.paletteControlled).accent);
    const QColor secondary = composerSecondaryColour(*this);

    s.ephemeralToggle->setChecked(p.ephemeralOn);
    s.ephemeralToggle->setToolTip(plainToolTip(p.ephemeralHelp));
    QPalette tint = palette();
    if (p.ephemeralOn) {
        tint.setColor(QPalette::Button, accent);
        tint.setColor(QPalette::ButtonText, accent.lightnessF() > 0.6 ? Qt::black : Qt::white);
    }
    s.ephemeralToggle->setPalette(tint);
    setIconIfChanged(
        *s.ephemeralToggle,
        composerGlyph(ComposerGlyph::bolt, p.ephemeralOn ? tint.color(QPalette::ButtonText) : secondary));

    s.projectButton->setVisible(p.showsProjectMenu);
    s.projectButton->setContent(composerGlyph(ComposerGlyph::folder, palette().color(QPalette::WindowText)),
                                qs(p.projectTitle),
                                p.projectIsRemote ? composerGlyph(ComposerGlyph::globe, secondary) : QIcon());
    s.branchButton->setVisible(p.showsBranchControls);
    s.branchButton->setEnabled(p.branchMenuEnabled);
    s.branchButton->setContent(composerGlyph(ComposerGlyph::branch, palette().color(QPalette::WindowText)),
                               qs(p.branchTitle), QIcon());
    s.branchButton->setToolTip(plainToolTip(p.branchHelp));
    s.worktreeToggle->setVisible(p.showsBranchControls);
    s.worktreeToggle->setChecked(p.worktreeOn);
    s.worktreeToggle->setToolTip(plainToolTip(p.worktreeHelp));
    s.destinationButton->setVisible(p.showsDestinationMenu);
    s.destinationButton->setContent(
        composerGlyph(p.destinationIsMesh ? ComposerGlyph::mesh : machineGlyph(LocalMachine::symbolName()),
                      palette().color(QPalette::WindowText)),
        qs(p.destinationTitle), QIcon());
    s.destinationButton->setToolTip(plainToolTip(p.destinationHelp));

    s.attachmentBar->setVisible(!st.attachments.empty());
    if (s.attachmentBar->attachments() != st.attachments) s.attachmentBar->setAttachments(st.attachments);

    if (s.input->text().toStdString() != st.draft) s.input->setText(qs(st.draft));
    s.input->setPlaceholder(qs(p.placeholder));
    s.input->setSubmitMode(s.submitMode());
    s.input->setInputEnabled(p.inputEnabled);
    s.input->setAcceptsAttachments(p.acceptsAttachments);
    s.inputFrame->setMarks(accent, p.accentBorder, p.orchestraBorder, s.dropTargeted);
    s.glow->setActive(p.effortIsOrchestra);
    s.sendIcon->setMode(s.submitMode());
    s.sendButton->setToolTip(
        plainToolTip(p.startRefusal ? *p.startRefusal : std::string(submitKeyHelp(s.submitMode()))));
    s.sendButton->setAccessibleDescription(p.startRefusal ? qs(*p.startRefusal) : QString());
    s.refusalLine->setText(p.startRefusal ? qs(*p.startRefusal) : QString());
    TextColours::setTextColour(
        *s.refusalLine, TextColours::resolved(storedPalette(s.defaults, p.paletteControlled).attention));
    s.refusalLine->setVisible(p.startRefusal.has_value());
    refreshSendButton();

    setIconIfChanged(*s.autoToggle, composerGlyph(p.autoOn ? ComposerGlyph::bolt : ComposerGlyph::boltSlash,
                                                  p.autoOn ? accent : secondary));
    s.autoToggle->setEnabled(!p.autoLocked);
    s.autoToggle->setToolTip(plainToolTip(p.autoHelp));
    // It slides with a change of auto-approve once the first branch list is in, and never before.
    const bool autoChanged = s.renderedAuto && *s.renderedAuto != p.autoOn;
    s.renderedAuto = p.autoOn;
    s.shipReveal->setShown(p.showsShipToggle, autoChanged && st.layoutAnimationsEnabled);
    s.shipToggle->setEnabled(p.shipEnabled);
    setIconIfChanged(*s.shipToggle, composerGlyph(p.shipOn ? ComposerGlyph::boxFill : ComposerGlyph::box,
                                                  p.shipOn ? accent : secondary));
    s.shipToggle->setToolTip(plainToolTip(p.shipHoverText));
    s.shipToggle->setAccessibleDescription(qs(p.shipHelp));
    s.attachButton->setEnabled(p.attachEnabled);

    s.modelButton->setContent(QIcon(), qs(p.modelTitle), QIcon());
    s.modelButton->setEnabled(p.modelMenuEnabled);
    s.modelButton->setToolTip(plainToolTip(p.modelHelp));
    s.effortButton->setContent(p.effortIsOrchestra ? composerGlyph(ComposerGlyph::sparkles, accent) : QIcon(),
                               qs(p.effortTitle), QIcon());
    s.effortButton->setToolTip(plainToolTip(p.effortHelp));

    // The branch list follows the selected project; the load starts after this render, and so
    // does the news of a draft the model changed (a start clears it), outside the tracking.
    QMetaObject::invokeMethod(
        this,
        [this] {
            state_->model->reloadBranchesIfSelectionChanged();
            announceDraft();
        },
        Qt::QueuedConnection);
}

void NewChatComposer::populateProjectMenu() {
    State& s = *state_;
    s.projectMenu->clear();
    const QColor secondary = composerSecondaryColour(*this);
    for (const ProjectSummary& summary : s.choices.projects) {
        QAction* action = s.projectMenu->addAction(
            summary.hostID ? composerGlyph(ComposerGlyph::globe, secondary) : QIcon(),
            actionText(summary.name));
        action->setData(qs(summary.rowID()));
        connect(action, &QAction::triggered, this,
                [this, summary] { state_->model->chooseProject(summary); });
    }
    if (!s.choices.projects.empty()) s.projectMenu->addSeparator();
    QAction* add =
        s.projectMenu->addAction(composerGlyph(ComposerGlyph::folderPlus, palette().color(QPalette::Text)),
                                 QStringLiteral("New Project\u2026"));
    connect(add, &QAction::triggered, this, [this] {
        if (!state_->storeState) return;
        auto* sheet = new AddProjectSheet(state_->storeState, *state_->projects, state_->defaults, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
}

namespace {

void addChoiceItems(QMenu& menu, const std::vector<ComposerMenuItem>& items, const QColor& colour,
                    const std::function<void(const std::string&)>& pick) {
    for (const ComposerMenuItem& item : items) {
        if (item.dividerBefore) menu.addSeparator();
        QAction* action = menu.addAction(menuIcon(item.icon, colour), actionText(item.label));
        action->setData(qs(item.value));
        action->setEnabled(item.enabled);
        if (!item.help.empty()) action->setToolTip(qs(item.help));
        QObject::connect(action, &QAction::triggered, &menu, [pick, value = item.value] { pick(value); });
    }
    menu.setToolTipsVisible(true);
}

} // namespace

void NewChatComposer::populateBranchMenu() {
    State& s = *state_;
    s.branchMenu->clear();
    addChoiceItems(*s.branchMenu, branchMenuItems(s.model->state(), s.choices),
                   palette().color(QPalette::Text), [this](const std::string& branch) {
                       state_->model->state().selectedBranch = branch;
                       rerender();
                   });
}

void NewChatComposer::populateDestinationMenu() {
    State& s = *state_;
    s.destinationMenu->clear();
    s.destinationMenu->addSection(QStringLiteral("Run on"));
    auto* group = new QActionGroup(s.destinationMenu);
    for (bool mesh : {false, true}) {
        QAction* action =
            s.destinationMenu->addAction(mesh ? QStringLiteral("Spanfield") : QStringLiteral("Here"));
        action->setCheckable(true);
        action->setChecked(s.model->state().runOnMesh == mesh);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, mesh] {
            state_->model->state().runOnMesh = mesh;
            rerender();
        });
    }
}

void NewChatComposer::populateModelMenu() {
    State& s = *state_;
    s.modelMenu->clear();
    addChoiceItems(*s.modelMenu, modelMenuItems(s.choices), palette().color(QPalette::Text),
                   [this](const std::string& model) {
                       state_->model->state().modelOverride = model;
                       rerender();
                   });
}

void NewChatComposer::populateEffortMenu() {
    State& s = *state_;
    s.effortMenu->clear();
    addChoiceItems(*s.effortMenu, effortMenuItems(s.choices), palette().color(QPalette::Text),
                   [this](const std::string& effort) {
                       state_->model->state().effortOverride = effort;
                       rerender();
                   });
}

} // namespace morvane
