/*
 * Shows one editor model's file as source, rendered markdown or a notice, and drives the header
 * buttons that act on the same model. The selection goes into the model through loadSelection, and
 * the render methods carry the model's state back out to the widgets. Typing takes the opposite
 * way: the code view's callback writes the whole text to the model, with line ends restored.
 * Header clicks change nothing but the model, and the buttons are redrawn from it in render. The
 * tracked readers hold functions that use the widgets, so they are made after the widgets and
 * dropped before them.
 */
#include "Editor/EditorPanel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "Editor/CodeEditorView.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/EditorModel.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// The editor shows line feeds only; a file written with CR LF gets them back on every edit, so
// saving keeps its line ends.
QString viewText(const std::string& text) {
    QString shown = qs(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

// The reverse of viewText. With `crlf` set, LF becomes CR LF throughout: a file holding "a CR LF
// b" is shown as "a LF b" and goes back to the model as "a CR LF b". The text must hold no CR LF
// of its own then, or those line ends would get a second CR.
std::string modelText(QString text, bool crlf) {
    if (crlf) text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text.toStdString();
}

// Palette colours are plain values, so the theme colour is resolved for the appearance at the time
// of the call. The auto-fill flag is what makes a plain widget paint its Window colour.
void fillWith(QWidget& widget, const ThemeColour& colour) {
    QPalette colours = widget.palette();
    colours.setColor(QPalette::Window, qColor(colour.resolved(isDarkAppearance())));
    widget.setPalette(colours);
    widget.setAutoFillBackground(true);
}

} // namespace

// Builds both pages of the stack once; the body holder in the editing page stays empty until
// renderStructure knows which file and mode to fill it for.
EditorPanel::EditorPanel(EditorModel& editor, FileSelectionStore& selection, std::string colorVisionRaw,
                         QWidget* parent)
    : QWidget(parent), editor_(editor), selection_(selection),
      colorVision_(colorVisionModeFromRaw(colorVisionRaw).value_or(ColorVisionMode::standard)) {
    setObjectName(QStringLiteral("editorPanel"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    notice_ = new QWidget(this);
    auto* noticeColumn = new QVBoxLayout(notice_);
    noticeColumn->setContentsMargins(24, 24, 24, 24);
    noticeColumn->setSpacing(8);
    noticeColumn->addStretch(1);
    placeholderSymbol_ = new QLabel(notice_);
    placeholderSymbol_->setAlignment(Qt::AlignCenter);
    noticeColumn->addWidget(placeholderSymbol_);
    placeholderText_ = new QLabel(notice_);
    placeholderText_->setTextFormat(Qt::PlainText);
    placeholderText_->setAlignment(Qt::AlignCenter);
    placeholderText_->setWordWrap(true);
    placeholderText_->setFont(TextStyles::font(TextStyle::callout));
    // The ignored width lets the panel be narrower than the sentence's own size hint; the label
    // then wraps in whatever width it gets.
    placeholderText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    noticeColumn->addWidget(placeholderText_);
    noticeColumn->addStretch(1);
    stack_->addWidget(notice_);

    editing_ = new QWidget(this);
    auto* editingColumn = new QVBoxLayout(editing_);
    editingColumn->setContentsMargins(0, 0, 0, 0);
    editingColumn->setSpacing(0);
    // Sits below the body in the editing page, so it is out of sight whenever the notice shows.
    // Plain text keeps characters such as < in a message from being read as markup.
    errorBar_ = new QLabel(editing_);
    errorBar_->setObjectName(QStringLiteral("saveErrorBar"));
    errorBar_->setTextFormat(Qt::PlainText);
    errorBar_->setWordWrap(true);
    errorBar_->setFont(TextStyles::font(TextStyle::caption));
    errorBar_->setContentsMargins(6, 6, 6, 6);
    errorBar_->setStyleSheet(
        QStringLiteral("QLabel { color: white; background-color: rgba(255, 59, 48, 217); }"));
    errorBar_->hide();
    bodyHolder_ = new QWidget(editing_);
    auto* holderColumn = new QVBoxLayout(bodyHolder_);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    holderColumn->setSpacing(0);
    editingColumn->addWidget(bodyHolder_, 1);
    editingColumn->addWidget(errorBar_);
    stack_->addWidget(editing_);

    const auto executor = makeQtMainExecutor(this);
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { loadSelection(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderStructure(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderText(); }));
    readers_.push_back(std::make_unique<TrackedReader>(executor, [this] { renderError(); }));
}

// The child widgets are deleted by the base class after this body, so clearing here ends the
// readers while what they draw into still exists.
EditorPanel::~EditorPanel() {
    readers_.clear();
}

bool EditorPanel::showsEditing() const {
    return stack_->currentWidget() == editing_;
}

// The mode is kept even with no code view open, since renderStructure passes it to the next one it
// builds.
void EditorPanel::setColorVisionRaw(const std::string& colorVisionRaw) {
    colorVision_ = colorVisionModeFromRaw(colorVisionRaw).value_or(ColorVisionMode::standard);
    if (code_) code_->setColorVision(colorVision_);
}

void EditorPanel::loadSelection() {
    editor_.load(selection_.selected(), selection_.root());
}

// The body of the last open file isn't deleted here, only hidden behind the notice, so
// renderStructure can show it again if the same file and mode return.
void EditorPanel::showPlaceholder(const char* symbol, const std::string& message) {
    placeholderSymbolName_ = symbol;
    placeholderSymbol_->setPixmap(SymbolIcons::tinted(symbol, TextStyles::pixels(TextStyle::largeTitle),
                                                      TextColours::tertiary(*this), devicePixelRatioF()));
    placeholderText_->setText(qs(message));
    placeholderText_->setAccessibleName(placeholderText_->text());
    TextColours::setTextColour(*placeholderText_, TextColours::secondary(*this));
    stack_->setCurrentWidget(notice_);
}

// Picks the page and, when the file or the kind of view has changed, rebuilds the body. A change
// of text alone keeps the widget, so typing doesn't cost the code view its caret or undo history.
void EditorPanel::renderStructure() {
    const EditorModel::Status& status = editor_.status();
    const std::optional<std::string>& url = editor_.url();
    const EditorModel::Mode mode = editor_.mode();
    const std::string& text = editor_.text();
    if (status.kind == EditorModel::Status::Kind::empty) {
        showPlaceholder("doc.text.magnifyingglass", "Select a file in the Files panel to open it here.");
        return;
    }
    if (status.kind == EditorModel::Status::Kind::readOnly) {
        showPlaceholder("doc.questionmark", status.sentence);
        return;
    }
    // No notice shows from here on, so its symbol's name is dropped with it.
    placeholderSymbolName_.reset();
    // Both must hold: with the mode at preview, a file that isn't markdown still opens as source.
    const bool preview = EditorModel::isMarkdownFile(url) && mode == EditorModel::Mode::preview;
    // Going from a.md as source to a.md as preview differs only in bodyPreview_ and still
    // rebuilds; an edit in a.md differs in neither and keeps the widget. The null check covers the
    // first file.
    if (!body_ || bodyFile_ != url || bodyPreview_ != preview) {
        // Deleting the body also deletes what is inside it, so each pointer into it is cleared
        // too; one left behind would be used by renderText or setColorVisionRaw. Qt takes a
        // deleted widget out of its layout by itself.
        delete body_;
        body_ = nullptr;
        code_ = nullptr;
        preview_ = nullptr;
        previewScroll_ = nullptr;
        bodyFile_ = url;
        bodyPreview_ = preview;
        // Decided when the body is built and kept for its lifetime, because the code view's own
        // text no longer shows which line ends the file had.
        crlf_ = editor_.original().find("\r\n") != std::string::npos;
        if (preview) {
            previewScroll_ = new QScrollArea(bodyHolder_);
            previewScroll_->setObjectName(QStringLiteral("markdownPreview"));
            // The page follows the viewport's width, so only vertical scrolling is offered.
            previewScroll_->setWidgetResizable(true);
            previewScroll_->setFrameShape(QFrame::NoFrame);
            previewScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            auto* page = new QWidget(previewScroll_);
            auto* pageColumn = new QVBoxLayout(page);
            pageColumn->setContentsMargins(12, 12, 12, 12);
            preview_ = new MarkdownText(page, 15);
            pageColumn->addWidget(preview_);
            // Takes up the spare height, keeping a short document at the top.
            pageColumn->addStretch(1);
            previewScroll_->setWidget(page);
            fillWith(*page, AppTheme::background());
            body_ = previewScroll_;
        } else {
            code_ = new CodeEditorView(
                LanguageSyntax::forFile(url), colorVision_, 12,
                [this](const QString& edited) { editor_.setText(modelText(edited, crlf_)); }, bodyHolder_);
            body_ = code_;
        }
        bodyHolder_->layout()->addWidget(body_);
    }
    // Runs for a new body and a kept one alike, so a body brought back from behind the notice
    // catches up with the model.
    if (code_) code_->setBoundText(viewText(text));
    if (preview_) preview_->setMarkdown(text);
    stack_->setCurrentWidget(editing_);
}

// At most one of the two pointers is set, and neither before the first file opens, when this does
// nothing.
void EditorPanel::renderText() {
    const std::string& text = editor_.text();
    // After the user types, the model's text comes back here and viewText turns it into what the
    // view already holds, so setBoundText leaves the caret alone. Without that conversion the
    // texts would differ on each keystroke in a CR LF file.
    if (code_) code_->setBoundText(viewText(text));
    // Skips a rendering when the preview already holds this text, as it does right after
    // renderStructure.
    if (preview_ && preview_->markdown() != text) preview_->setMarkdown(text);
}

// With no message the label is emptied and hidden, and its height goes back to the body.
void EditorPanel::renderError() {
    const std::optional<std::string>& message = editor_.errorMessage();
    errorBar_->setText(message ? qs(*message) : QString());
    errorBar_->setVisible(message.has_value());
}

// ---- Header

namespace {

// The buttons take no focus, so a click on save or revert leaves the keyboard in the text being
// edited. `help` serves as both tool tip and accessible name, since the button has no text.
QToolButton* iconButton(QWidget* parent, const char* help) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFixedSize(24, 24);
    button->setIconSize(QSize(13, 13));
    button->setToolTip(QString::fromUtf8(help));
    button->setAccessibleName(QString::fromUtf8(help));
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

// The icon is a finished pixmap, so the enabled state has to be set before this is called, and a
// later change of state or colour needs another call.
void paintButton(QToolButton& button, const char* symbol, const QColor& tint) {
    QColor colour = tint;
    if (!button.isEnabled()) colour = TextColours::withOpacity(colour, 0.4);
    button.setIcon(QIcon(SymbolIcons::tinted(symbol, 13, colour, button.devicePixelRatioF())));
}

// The unsaved-changes dot: a 6-point circle in the palette's attention colour.
class UnsavedDot : public QWidget {
public:
    explicit UnsavedDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(6, 6);
        setToolTip(QStringLiteral("Unsaved changes"));
        setAccessibleName(QStringLiteral("Unsaved changes"));
    }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a pen the fill alone makes the circle, which keeps it inside the 6 by 6 widget.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(rect());
    }

private:
    QColor colour_;
};

} // namespace

EditorHeaderControls::EditorHeaderControls(EditorModel& editor, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), editor_(editor), defaults_(defaults) {
    setObjectName(QStringLiteral("editorHeaderControls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    toggle_ = iconButton(this, "Preview rendered markdown");
    dot_ = new UnsavedDot(this);
    revert_ = iconButton(this, "Revert changes");
    save_ = iconButton(this, "Save");
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(revert_, 0, Qt::AlignVCenter);
    row->addWidget(save_, 0, Qt::AlignVCenter);
    connect(toggle_, &QToolButton::clicked, this, [this] {
        editor_.setMode(editor_.mode() == EditorModel::Mode::edit ? EditorModel::Mode::preview
                                                                  : EditorModel::Mode::edit);
    });
    connect(revert_, &QToolButton::clicked, this, [this] { editor_.setText(editor_.original()); });
    connect(save_, &QToolButton::clicked, this, [this] { editor_.save(); });
    readers_.push_back(std::make_unique<TrackedReader>(makeQtMainExecutor(this), [this] { render(); }));
}

EditorHeaderControls::~EditorHeaderControls() {
    readers_.clear();
}

// With a clean file open, revert and save are visible but disabled and the dot is hidden; an edit
// enables both, shows the dot and gives save the accent colour. With no file being edited, all the
// controls are hidden.
void EditorHeaderControls::render() {
    const bool editing = editor_.status().kind == EditorModel::Status::Kind::editing;
    const bool markdown = EditorModel::isMarkdownFile(editor_.url());
    const bool preview = editor_.mode() == EditorModel::Mode::preview;
    const bool dirty = editor_.isDirty();
    const AppPalette palette = storedPalette(defaults_, false);
    const bool dark = isDarkAppearance();
    // A palette event that arrives while the buttons are being changed is ignored by changeEvent,
    // or render could call itself. A return between here and the reset would leave the flag set
    // and stop later palette updates.
    restyling_ = true;
    toggle_->setVisible(editing && markdown);
    // The help names what a click would do, not the state now: in the preview it reads "Edit
    // source", beside a pencil.
    const char* toggleHelp = preview ? "Edit source" : "Preview rendered markdown";
    toggle_->setToolTip(QString::fromUtf8(toggleHelp));
    toggle_->setAccessibleName(QString::fromUtf8(toggleHelp));
    paintButton(*toggle_, preview ? "pencil" : "eye", TextColours::secondary(*this));
    dot_->setVisible(editing && dirty);
    // dot_ is declared as a plain QWidget because UnsavedDot is local to this source; the
    // constructor makes it as one, so the cast holds.
    static_cast<UnsavedDot*>(dot_)->setColour(qColor(palette.attention.resolved(dark)));
    revert_->setVisible(editing);
    revert_->setEnabled(dirty);
    paintButton(*revert_, "arrow.uturn.backward", TextColours::secondary(*this));
    save_->setVisible(editing);
    save_->setEnabled(dirty);
    paintButton(*save_, "internaldrive",
                dirty ? qColor(palette.accent.resolved(dark)) : TextColours::secondary(*this));
    restyling_ = false;
}

// The icons and the dot carry colours fixed when they were drawn, so a switch between light and
// dark has to draw them again.
void EditorHeaderControls::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_) return;
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange) render();
}

} // namespace morvane
