/*
 * Shows the join code that RemoteAccess publishes, as a QR image and as text to copy, and a
 * spinner while there is none. render() is the reader's callback: it compares pairingQR() with
 * shownCode_ and redraws only on a change. The copy button has its own state, showsCopied_, which
 * copyCode() sets and a single-shot timer clears; renderCopyButton() draws it and the colours that
 * depend on the palette. A JoinRequestPrompt asks about join requests over this sheet, is rendered
 * when the sheet is shown, and is dismissed in done() before the dialog closes.
 */
#include "Remote/PairingQRSheet.h"

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Remote/JoinRequestPrompt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace pairingRules = MeshPairingRules;

// The button reads as copied for 1.4 seconds after the last press.
constexpr int qrSheetCopyResetMs = 1400;

// The view's length is passed because its text need not be null-terminated.
QString qrSheetText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* qrSheetCaption(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(qrSheetText(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(TextStyles::font(TextStyle::caption));
    return label;
}

QFrame* qrSheetHairline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

// A spinner framed at the QR code's size.
QWidget* qrSheetSpinnerBox(BusySpinner*& spinner, QWidget* parent) {
    // The box belongs to the parent and the spinner to the box, so hiding the box hides both. The
    // spinner comes back through the reference for callers that need to find the box again by its
    // parentWidget().
    auto* box = new QWidget(parent);
    box->setFixedSize(pairingRules::qrSide, pairingRules::qrSide);
    auto* centre = new QVBoxLayout(box);
    centre->setContentsMargins(0, 0, 0, 0);
    spinner = new BusySpinner(24, {}, box);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    return box;
}

// The MIME type KDE's clipboard manager (and others that follow it) reads to keep an entry out
// of its history.
const QString qrSheetSecretHint = QStringLiteral("x-kde-passwordManagerHint");

} // namespace

// Draws the text as black modules on white, each a square of qrModulePixels, with no margin of its
// own. Returns a null image when the text can't be encoded, which render() answers by leaving the
// spinner up.
QImage PairingQRSheet::qrImage(const std::string& text) {
    // Version 0 lets libqrencode choose the smallest symbol that fits, at error correction level
    // M. The last argument keeps upper and lower case apart. The result is null on failure, for
    // example when the text is too long for a QR code.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    const int modules = code->width;
    const int scale = pairingRules::qrModulePixels;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is returned; a paint device must not
        // be handed on while it is being painted.
        QPainter painter(&image);
        // Modules lie row by row, one byte each, and only the lowest bit means black; the other
        // bits carry details of the symbol's structure. In a symbol 21 modules wide, x = 2 and y =
        // 1 is byte 1 * 21 + 2 = 23.
        for (int y = 0; y < modules; ++y)
            for (int x = 0; x < modules; ++x)
                if (code->data[y * modules + x] & 1)
                    painter.fillRect(x * scale, y * scale, scale, scale, Qt::black);
    }
    // The symbol was allocated by libqrencode and must go back through its own function.
    QRcode_free(code);
    return image;
}

void PairingQRSheet::putJoinCodeOnClipboard(const QString& code) {
    // The clipboard takes ownership in setMimeData(), so this is not deleted here.
    auto* data = new QMimeData;
    data->setText(code);
    data->setData(qrSheetSecretHint, QByteArrayLiteral("secret"));
    QApplication::clipboard()->setMimeData(data);
}

// Clears the clipboard only while it still holds exactly this code, so anything copied since then
// stays.
void PairingQRSheet::clearJoinCodeFromClipboard(const QString& code) {
    // An empty code would equal the text of a clipboard that holds no text, such as an image, and
    // would wipe it.
    if (code.isEmpty()) return;
    QClipboard* clipboard = QApplication::clipboard();
    if (clipboard->text() == code) clipboard->clear();
}

PairingQRSheet::PairingQRSheet(std::shared_ptr<AppStoreState> store,
                               std::shared_ptr<RemoteAccess> remoteAccess, AppPalette palette,
                               QWidget* parent)
    : QDialog(parent), store_(std::move(store)), remoteAccess_(std::move(remoteAccess)),
      palette_(std::move(palette)) {
    setObjectName(QStringLiteral("PairingQRSheet"));
    setWindowTitle(qrSheetText(pairingRules::pairingSheetTitle));
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The sheet's width less its two side margins of 24.
    const int inner = pairingRules::pairingSheetWidth - 48;
    // The same width whether the code is up or the spinner waits for it.
    column->addStrut(inner);

    auto* title = new QLabel(qrSheetText(pairingRules::pairingSheetTitle), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(TextStyles::font(TextStyle::headline));
    column->addWidget(title, 0, Qt::AlignHCenter);

    // The code area and the waiting box below share one place in the column; render() shows
    // exactly one of them.
    codeArea_ = new QWidget(this);
    codeArea_->setFixedWidth(inner);
    auto* area = new QVBoxLayout(codeArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(16);

    // White whatever the appearance: a scanner reads dark modules on a light ground.
    qrCard_ = new QFrame(codeArea_);
    qrCard_->setObjectName(QStringLiteral("pairingQRCard"));
    qrCard_->setStyleSheet(QStringLiteral("#pairingQRCard { background: white; border-radius: 12px; }"));
    auto* card = new QVBoxLayout(qrCard_);
    card->setContentsMargins(8, 8, 8, 8);
    qr_ = new QLabel(qrCard_);
    qr_->setObjectName(QStringLiteral("pairingQRImage"));
    qr_->setAccessibleName(QStringLiteral("Join code QR"));
    qr_->setFixedSize(pairingRules::qrSide, pairingRules::qrSide);
    card->addWidget(qr_);
    QWidget* qrStandIn = qrSheetSpinnerBox(qrSpinner_, qrCard_);
    qrStandIn->setObjectName(QStringLiteral("qrImageSpinner"));
    card->addWidget(qrStandIn);
    area->addWidget(qrCard_, 0, Qt::AlignHCenter);

    QLabel* scan = qrSheetCaption(pairingRules::scanHint, codeArea_);
    scan->setObjectName(QStringLiteral("scanHint"));
    area->addWidget(scan);

    auto* divider = new QHBoxLayout;
    divider->setSpacing(8);
    divider->addWidget(qrSheetHairline(codeArea_), 1, Qt::AlignVCenter);
    QLabel* orWord = qrSheetCaption("or", codeArea_);
    orWord->setObjectName(QStringLiteral("orWord"));
    divider->addWidget(orWord, 0, Qt::AlignVCenter);
    divider->addWidget(qrSheetHairline(codeArea_), 1, Qt::AlignVCenter);
    area->addLayout(divider);

    auto* codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(8);
    codeFrame_ = new QFrame(codeArea_);
    codeFrame_->setObjectName(QStringLiteral("joinCodeFrame"));
    auto* codeBox = new QHBoxLayout(codeFrame_);
    codeBox->setContentsMargins(10, 7, 10, 7);
    code_ = new ElidedLineLabel(Qt::ElideMiddle, codeFrame_);
    code_->setObjectName(QStringLiteral("joinCode"));
    code_->setAccessibleName(QStringLiteral("Join code"));
    code_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    codeBox->addWidget(code_);
    codeColumn->addWidget(codeFrame_);
    copy_ = new QPushButton(codeArea_);
    // Keeps Return on "Done" even while the copy button has the focus.
    copy_->setAutoDefault(false);
    connect(copy_, &QPushButton::clicked, this, &PairingQRSheet::copyCode);
    codeColumn->addWidget(copy_);
    QLabel* paste = qrSheetCaption(pairingRules::pasteHint, codeArea_);
    paste->setObjectName(QStringLiteral("pasteHint"));
    codeColumn->addWidget(paste);
    area->addLayout(codeColumn);
    column->addWidget(codeArea_, 0, Qt::AlignHCenter);

    // Only the box is shown and hidden, so the pointer to this spinner is not kept.
    BusySpinner* waitingSpinner = nullptr;
    waiting_ = qrSheetSpinnerBox(waitingSpinner, this);
    waiting_->setObjectName(QStringLiteral("pairingWaiting"));
    column->addWidget(waiting_, 0, Qt::AlignHCenter);

    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(done_, 0, Qt::AlignHCenter);

    copyReset_ = new QTimer(this);
    copyReset_->setSingleShot(true);
    copyReset_->setInterval(qrSheetCopyResetMs);
    connect(copyReset_, &QTimer::timeout, this, [this] {
        showsCopied_ = false;
        renderCopyButton();
    });

    // Created after the widgets, since render() uses them without null checks.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    knock_ = std::make_unique<JoinRequestPrompt>(store_, remoteAccess_, this,
                                                 JoinRequestPrompt::Placement::overWindow);
    // render() never touches the copy button, so its first look is set here.
    renderCopyButton();
}

PairingQRSheet::~PairingQRSheet() {
    // The reader goes first, so that its callback can't run on a sheet being taken down.
    reader_.reset();
    // While the sheet is still whole: the question is one of its children.
    knock_.reset();
}

QMessageBox* PairingQRSheet::joinRequestBox() const {
    return knock_->box();
}

void PairingQRSheet::render() {
    // No published code means the host has none to show yet, or no longer has one.
    const std::optional<std::string>& published = remoteAccess_->pairingQR();
    codeArea_->setVisible(published.has_value());
    waiting_->setVisible(!published.has_value());
    // An unchanged code keeps its image; encoding and scaling happen only when the text differs.
    // Visibility is set before this return, so it is right even when both are empty.
    if (published == shownCode_) return;
    shownCode_ = published;
    // The old code is wiped from the image, the text and the accessible description, not just
    // hidden with its area.
    if (!published) {
        qr_->clear();
        code_->setText({});
        code_->setAccessibleDescription({});
        return;
    }
    code_->setText(QString::fromStdString(*published));
    // Drawn cut in the middle; a screen reader reads the whole code, as a sighted user copies it.
    code_->setAccessibleDescription(QString::fromStdString(*published));
    const QImage image = qrImage(*published);
    // If encoding failed, the text and the copy button still work; only the image gives way to the
    // spinner.
    qr_->setVisible(!image.isNull());
    qrSpinner_->parentWidget()->setVisible(image.isNull());
    if (image.isNull()) return;
    // Stretched without smoothing, so each module stays a sharp square.
    const qreal ratio = devicePixelRatioF();
    // The image is scaled to device pixels and then marked with the ratio, so it fills qrSide in
    // logical units. At a ratio of 2 it has 2 * qrSide pixels a side and is still laid out at
    // qrSide.
    const int side = qRound(pairingRules::qrSide * ratio);
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    pixmap.setDevicePixelRatio(ratio);
    qr_->setPixmap(pixmap);
}

void PairingQRSheet::renderCopyButton() {
    // Setting style sheets and colours can raise palette changes; the flag keeps changeEvent()
    // from calling back in here until the work is finished.
    restyling_ = true;
    const QColor tint = TextColours::resolved(showsCopied_ ? palette_.success : palette_.accent);
    copy_->setText(qrSheetText(showsCopied_ ? pairingRules::copiedTitle : pairingRules::copyCodeTitle));
    copy_->setAccessibleName(copy_->text());
    const int side = TextStyles::pixels(TextStyle::body);
    copy_->setIcon(QIcon(SymbolIcons::tinted(showsCopied_ ? "checkmark" : "doc.on.doc", side, Qt::white,
                                             devicePixelRatioF())));
    copy_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                        "border-radius: 6px; padding: 6px 10px; font-weight: 600; }")
                             .arg(styleSheetColour(tint)));
    codeFrame_->setStyleSheet(
        QStringLiteral("#joinCodeFrame { background: %1; border-radius: 8px; }")
            .arg(styleSheetColour(TextColours::withOpacity(TextColours::primary(*this), 0.08))));
    // The captions are looked up by the object names given in the constructor. A name changed in
    // one place only would be skipped here without notice and keep its old colour.
    for (auto* caption :
         {findChild<QLabel*>(QStringLiteral("scanHint")), findChild<QLabel*>(QStringLiteral("pasteHint")),
          findChild<QLabel*>(QStringLiteral("orWord"))})
        if (caption) TextColours::setTextColour(*caption, TextColours::secondary(*this));
    restyling_ = false;
}

void PairingQRSheet::copyCode() {
    // The code is read from the source, not from the label, which may draw it shortened. It can be
    // gone by the time of the click, and then nothing is copied.
    const std::optional<std::string>& published = remoteAccess_->pairingQR();
    if (!published) return;
    copied_ = QString::fromStdString(*published);
    putJoinCodeOnClipboard(copied_);
    // Set before renderCopyButton(), which picks the title, icon and tint from it.
    showsCopied_ = true;
    // A later copy starts the countdown again.
    copyReset_->start();
    renderCopyButton();
}

void PairingQRSheet::done(int result) {
    // Stopped so that the button is not redrawn after the sheet has closed.
    copyReset_->stop();
    // The host's end of the window refuses a request still waiting.
    knock_->dismiss();
    QDialog::done(result);
}

// A request that waited before the sheet came up is asked over it.
void PairingQRSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    knock_->render();
}

void PairingQRSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Only colours depend on the palette; the QR image stays black on white and needs no redraw.
    if (event->type() == QEvent::PaletteChange && !restyling_) renderCopyButton();
}

} // namespace morvane
