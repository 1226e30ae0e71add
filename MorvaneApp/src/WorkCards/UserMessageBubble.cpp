#include "WorkCards/UserMessageBubble.h"

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QImageReader>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/UserMessageContent.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {

namespace {

constexpr double bubbleCornerRadius = 10;
constexpr int fileIconSide = 30;
constexpr int cardPadding = 8;
constexpr int nameGap = 4;
constexpr int stackSpacing = 6;
constexpr int freeSpaceBeforeBubble = 40;
constexpr int bubbleHorizontalInset = 10;
constexpr int bubbleVerticalInset = 6;
// Above and below the "Show more" text, inside the control's fixed height.
constexpr int toggleVerticalInset = 2;
// Round the revert glyph, so that the style's frame never cuts into it.
constexpr int revertGlyphRoom = 6;
constexpr double bubbleOpacity = 0.22;
constexpr auto fadeDuration = std::chrono::milliseconds(120);
constexpr auto bubbleFrameInterval = std::chrono::milliseconds(15);

QFont nameFont() {
    return TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium);
}

QFont typeFont() {
    return TextStyles::font(TextStyle::caption2);
}

int nameLinesHeight() {
    return QFontMetrics(nameFont()).height() + QFontMetrics(typeFont()).height();
}

} // namespace

// ---------------------------------------------------------------------------------------------

AttachmentPreview::AttachmentPreview(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

AttachmentPreview::~AttachmentPreview() = default;

void AttachmentPreview::bind(const std::string& relativePath,
                             const std::optional<std::string>& worktreeRoot) {
    const auto resolved = AttachmentRules::resolvedFile(relativePath, worktreeRoot);
    const QString resolvedPath = resolved ? QString::fromStdString(*resolved) : QString();
    if (relativePath == relativePath_ && resolvedPath == resolvedPath_ && !displayName_.isEmpty()) return;
    relativePath_ = relativePath;
    resolvedPath_ = resolvedPath;
    didAttemptLoad_ = false;
    image_ = QPixmap();

    const std::string name = AttachmentRules::displayName(relativePath);
    displayName_ = QString::fromStdString(name);
    const std::string extension = AttachmentRules::extension(name);
    static const QMimeDatabase database;
    const QMimeType byName = extension.empty()
                                 ? QMimeType()
                                 : database.mimeTypeForFile(displayName_, QMimeDatabase::MatchExtension);
    const bool known = byName.isValid() && !byName.isDefault();
    isImage_ = known && byName.name().startsWith(QLatin1String("image/"));
    typeLabel_ = known && !byName.comment().isEmpty()
                     ? byName.comment()
                     : QString::fromStdString(AttachmentRules::fallbackTypeLabel(extension));

    const QFileIconProvider icons;
    if (!resolvedPath_.isEmpty())
        icon_ = icons.icon(QFileInfo(resolvedPath_));
    else if (known)
        icon_ = QIcon::fromTheme(byName.iconName(), QIcon::fromTheme(byName.genericIconName()));
    else
        icon_ = QIcon();
    if (icon_.isNull()) icon_ = icons.icon(QFileIconProvider::File);

    // Only a file that would run nothing opens: a desktop entry, a script or a program would
    // start at a click, with the agent as its author.
    url_ = QUrl();
    if (!resolvedPath_.isEmpty() && !AttachmentRules::isLaunchable(*resolved)) {
        const QMimeType content = database.mimeTypeForFile(resolvedPath_);
        std::vector<std::string> ancestors;
        for (const QString& ancestor : content.allAncestors())
            ancestors.push_back(ancestor.toStdString());
        if (!AttachmentRules::isLaunchableType(content.name().toStdString(), ancestors))
            url_ = QUrl::fromLocalFile(resolvedPath_);
    }
    setCursor(url_.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setToolTip(qs(AttachmentRules::helpText(name, !url_.isEmpty())));
    if (isVisible()) loadImageIfNeeded();
    updateGeometry();
    update();
}

void AttachmentPreview::loadImageIfNeeded() {
    if (didAttemptLoad_) return;
    didAttemptLoad_ = true;
    if (!isImage_ || resolvedPath_.isEmpty()) return;
    QImageReader reader(resolvedPath_);
    const QSize original = reader.size();
    // Formats that cannot scale as they read decode at full size first: an image whose full
    // size passes Qt's allocation limit is not read at all.
    const qint64 limitBytes = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    if (original.isValid() && limitBytes > 0 && qint64(original.width()) * original.height() * 4 > limitBytes)
        return;
    const auto shown = AttachmentRules::shownImageSize({double(original.isValid() ? original.width() : 0),
                                                        double(original.isValid() ? original.height() : 0)});
    const QSize target(std::max(1, int(std::lround(shown.width))),
                       std::max(1, int(std::lround(shown.height))));
    // Decoded at the size it is shown (for the screen's pixel ratio), never at full size when
    // the format can scale as it reads; past Qt's allocation limit the read fails.
    const qreal ratio = devicePixelRatioF();
    reader.setScaledSize(target * ratio);
    const QImage image = reader.read();
    if (image.isNull()) return; // the file card stays
    image_ = QPixmap::fromImage(image);
    image_.setDevicePixelRatio(ratio);
    shownSize_ = target;
    updateGeometry();
    update();
}

QSize AttachmentPreview::sizeHint() const {
    if (!image_.isNull()) return {shownSize_.width(), shownSize_.height() + nameGap + nameLinesHeight()};
    const int textWidth = std::min<int>(int(AttachmentRules::maxNameWidth),
                                        std::max(QFontMetrics(nameFont()).horizontalAdvance(displayName_),
                                                 QFontMetrics(typeFont()).horizontalAdvance(typeLabel_)) +
                                            1);
    return {cardPadding + fileIconSide + cardPadding + textWidth + cardPadding,
            cardPadding + std::max(fileIconSide, nameLinesHeight()) + cardPadding};
}

void AttachmentPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    loadImageIfNeeded();
}

void AttachmentPreview::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && url_.isLocalFile() &&
        rect().contains(event->position().toPoint())) {
        UrlOpener::shared().open(url_);
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void AttachmentPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool dark = isDarkAppearance();
    const QColor hairline = qColor(AppTheme::hairline().resolved(dark));
    const QColor primary = TextColours::primary();
    const QColor secondary = TextColours::secondary(*this);

    auto drawNames = [&](int x, int y, int width) {
        painter.setFont(nameFont());
        painter.setPen(primary);
        const QFontMetrics nameMetrics(nameFont());
        painter.drawText(QRect(x, y, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         nameMetrics.elidedText(displayName_, Qt::ElideMiddle, width));
        painter.setFont(typeFont());
        painter.setPen(secondary);
        const QFontMetrics typeMetrics(typeFont());
        painter.drawText(QRect(x, y + nameMetrics.height(), width, typeMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         typeMetrics.elidedText(typeLabel_, Qt::ElideRight, width));
    };

    if (!image_.isNull()) {
        const QRectF imageRect(0, 0, shownSize_.width(), shownSize_.height());
        QPainterPath clip;
        clip.addRoundedRect(imageRect.adjusted(0.5, 0.5, -0.5, -0.5), bubbleCornerRadius, bubbleCornerRadius);
        painter.save();
        painter.setClipPath(clip);
        painter.drawPixmap(imageRect.toRect(), image_);
        painter.restore();
        painter.setPen(QPen(hairline, 1));
        painter.drawPath(clip);
        const int width =
            int(AttachmentRules::nameWidth({double(shownSize_.width()), double(shownSize_.height())}));
        drawNames(0, shownSize_.height() + nameGap, width);
        return;
    }

    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), bubbleCornerRadius,
                        bubbleCornerRadius);
    painter.fillPath(card, qColor(AppTheme::surface().resolved(dark)));
    painter.setPen(QPen(hairline, 1));
    painter.drawPath(card);
    const int iconTop = (height() - fileIconSide) / 2;
    icon_.paint(&painter, QRect(cardPadding, iconTop, fileIconSide, fileIconSide));
    const int textX = cardPadding + fileIconSide + cardPadding;
    drawNames(textX, (height() - nameLinesHeight()) / 2, width() - textX - cardPadding);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The bubble's parts measured from its text and fonts alone: the widget lays out with these, and
// a list measures a message's row with them without building one.

// The message as the bubble lays it out: every line break the message may hold (a carriage
// return with or without its line feed, a vertical tab, a form feed, a next line, a line or a
// paragraph separator) as a line feed. The label's text breaks a line at some of these and the
// measured lines at others, so a message holding one would be measured with fewer lines than
// it draws.
QString bubbleLineBreaksAsLineFeeds(const std::string& text) {
    QString shown = QString::fromStdString(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QChar lineBreak :
         {QChar(u'\r'), QChar(u'\v'), QChar(u'\f'), QChar(0x0085), QChar(0x2028), QChar(0x2029)})
        shown.replace(lineBreak, QLatin1Char('\n'));
    return shown;
}

// The text's font: the bubble's label sets none, so it takes the application's font for labels.
QFont bubbleTextFont() {
    return QApplication::font("QLabel");
}

QFont toggleFont() {
    return TextStyles::font(TextStyles::points(TextStyle::caption), QFont::Medium);
}

int toggleHeight() {
    return QFontMetrics(toggleFont()).height() + 2 * toggleVerticalInset;
}

int revertSide() {
    return TextStyles::pixels(TextStyle::body) + revertGlyphRoom;
}

// The bubble's text laid out as the bubble shows it in a row of one width: its own width and
// its heights, collapsed and whole, insets included.
struct BubbleText {
    int width = 1;
    int fullHeight = 0;
    int collapsedHeight = 0;
};

// Each line of the text is shaped once, wrapped in all the room the bubble may take. Where no
// line wraps, the bubble narrows to its widest line, and the lines stay as they are (a line
// never wraps at a width it fits in); where one does, the bubble takes all the room.
BubbleText layOutBubbleText(const QString& text, const QFont& font, int width) {
    const int room = std::max(1, width - freeSpaceBeforeBubble);
    const int textRoom = std::max(1, room - 2 * bubbleHorizontalInset);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal widest = 0;
    bool wraps = false;
    BubbleText laid;
    int lines = 0;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), from);
        QTextLayout layout(text.sliced(from, (end < 0 ? text.size() : end) - from), font);
        layout.setTextOption(option);
        layout.beginLayout();
        int paragraphLines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(textRoom);
            // As the label's text stacks them: each line takes whole pixels.
            const int height = int(std::ceil(line.height()));
            laid.fullHeight += height;
            if (lines++ < UserMessageRules::collapsedLineLimit) laid.collapsedHeight += height;
            widest = std::max(widest, line.naturalTextWidth());
            ++paragraphLines;
        }
        layout.endLayout();
        wraps = wraps || paragraphLines > 1;
        if (end < 0) break;
        from = end + 1;
    }
    // A pixel to spare, so that the label never wraps a line the bubble was made to fit.
    laid.width =
        wraps ? room : std::max(1, std::min(int(std::ceil(widest)) + 2 * bubbleHorizontalInset + 1, room));
    laid.fullHeight += 2 * bubbleVerticalInset;
    laid.collapsedHeight += 2 * bubbleVerticalInset;
    return laid;
}

// What the message stacks under its previews: the bubble, "Show more" when its text is long and
// the clamp hides some of it, the revert button.
struct TextStack {
    const QString& text;
    QFont font;
    bool isLong = false;
    bool expanded = false;
    bool revert = false;
};

// `previews`: the previews' height, none without attachments.
int stackedHeight(std::optional<int> previews, const TextStack& stack, int width) {
    int height = 0;
    int parts = 0;
    auto add = [&](int partHeight) { height += partHeight + (parts++ > 0 ? stackSpacing : 0); };
    if (previews) add(*previews);
    if (!stack.text.isEmpty()) {
        const BubbleText laid = layOutBubbleText(stack.text, stack.font, width);
        add(stack.isLong && !stack.expanded ? laid.collapsedHeight : laid.fullHeight);
        if (stack.isLong && UserMessageRules::showsExpandToggle(laid.collapsedHeight, laid.fullHeight))
            add(toggleHeight());
    }
    if (stack.revert) add(revertSide());
    return height;
}

// The tinted bubble round the text.
class BubbleBox : public QWidget {
public:
    explicit BubbleBox(QWidget* parent) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(bubbleHorizontalInset, bubbleVerticalInset, bubbleHorizontalInset,
                                   bubbleVerticalInset);
        text = new WorkCardText::ClampedTextLabel(this, true);
        layout->addWidget(text);
    }
    // Laid out in a row of `width`.
    BubbleText laidOut(int width) const { return layOutBubbleText(text->fullText(), text->font(), width); }

    WorkCardText::ClampedTextLabel* text = nullptr;
    QColor fill;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), bubbleCornerRadius, bubbleCornerRadius);
        painter.fillPath(path, fill);
    }
};

// Puts the bubble at the trailing edge, at its natural width but leaving at least 40 points free
// before it.
class BubbleRow : public QWidget {
public:
    BubbleRow(QWidget* parent, UserMessageBubble& owner) : QWidget(parent), owner_(owner) {
        box = new BubbleBox(this);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool clamped() const { return owner_.isLong() && !owner_.isExpanded(); }
    int lineLimit() const { return clamped() ? UserMessageRules::collapsedLineLimit : 0; }
    int shownHeight(const BubbleText& laid) const {
        return clamped() ? laid.collapsedHeight : laid.fullHeight;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return shownHeight(box->laidOut(width)); }
    QSize sizeHint() const override {
        // As wide as its widest line, were there room for any.
        const BubbleText natural = box->laidOut(QWIDGETSIZE_MAX / 2);
        return {natural.width + freeSpaceBeforeBubble, heightForWidth(width())};
    }
    void place() {
        const BubbleText laid = box->laidOut(width());
        box->setGeometry(width() - laid.width, 0, laid.width, shownHeight(laid));
    }

    BubbleBox* box = nullptr;

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    UserMessageBubble& owner_;
};

QToolButton* plainButton(QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0px; background: transparent; }"));
    return button;
}

} // namespace

UserMessageBubble::UserMessageBubble(QWidget* parent)
    : QWidget(parent), accent_(AppPalette::make(ColorVisionMode::standard, false).accent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(stackSpacing);

    previewsBox_ = new QWidget(this);
    auto* previews = new QVBoxLayout(previewsBox_);
    previews->setContentsMargins(0, 0, 0, 0);
    previews->setSpacing(stackSpacing);
    layout->addWidget(previewsBox_);

    auto* row = new BubbleRow(this, *this);
    bubbleRow_ = row;
    bubble_ = row->box;
    text_ = row->box->text;
    layout->addWidget(bubbleRow_);

    toggle_ = plainButton(this);
    toggle_->setFont(toggleFont());
    toggle_->setFixedHeight(toggleHeight());
    connect(toggle_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
    layout->addWidget(toggle_, 0, Qt::AlignRight);

    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_Hover);
    applyColours();
}

UserMessageBubble::~UserMessageBubble() = default;

void UserMessageBubble::bind(const std::string& text, const std::vector<std::string>& attachmentPaths,
                             const std::optional<std::string>& worktreeRoot, std::function<void()> onRevert,
                             const AppPalette& palette) {
    if (text != textValue_ || attachmentPaths != attachmentPaths_) {
        expanded_ = false;
        fading_.reset();
        hovering_ = underMouse();
        revertOpacity_ = hovering_ ? 1 : 0;
    }
    textValue_ = text;
    attachmentPaths_ = attachmentPaths;
    accent_ = palette.accent;
    isLong_ = UserMessageRules::isLong(text);
    text_->setFullText(bubbleLineBreaksAsLineFeeds(text));
    bubbleRow_->setVisible(!text.empty());

    auto* previews = static_cast<QVBoxLayout*>(previewsBox_->layout());
    while (previews->count() > int(attachmentPaths.size()))
        delete previews->takeAt(previews->count() - 1)->widget();
    for (std::size_t i = std::size_t(previews->count()); i < attachmentPaths.size(); ++i) {
        auto* preview = new AttachmentPreview(previewsBox_);
        previews->addWidget(preview, 0, Qt::AlignRight);
        // Shown now: a layout would show it only once the event loop runs, and a bubble
        // measured before that would leave the preview out of its height.
        preview->show();
    }
    for (std::size_t i = 0; i < attachmentPaths.size(); ++i)
        static_cast<AttachmentPreview*>(previews->itemAt(int(i))->widget())
            ->bind(attachmentPaths[i], worktreeRoot);
    previewsBox_->setVisible(!attachmentPaths.empty());

    onRevert_ = std::move(onRevert);
    if (onRevert_ && revert_ == nullptr) {
        revert_ = plainButton(this);
        revert_->setToolTip(qs(UserMessageRules::revertHelp));
        revertEffect_ = new QGraphicsOpacityEffect(revert_);
        revert_->setGraphicsEffect(revertEffect_);
        connect(revert_, &QToolButton::clicked, this, [this] {
            if (onRevert_) onRevert_();
        });
        static_cast<QVBoxLayout*>(layout())->addWidget(revert_, 0, Qt::AlignRight);
    } else if (!onRevert_ && revert_ != nullptr) {
        delete revert_;
        revert_ = nullptr;
        revertEffect_ = nullptr;
    }
    if (revertEffect_) revertEffect_->setOpacity(revertOpacity_);
    applyColours();
    measure(width());
    updateGeometry();
}

std::vector<AttachmentPreview*> UserMessageBubble::previews() const {
    std::vector<AttachmentPreview*> result;
    for (int i = 0; i < previewsBox_->layout()->count(); ++i)
        result.push_back(static_cast<AttachmentPreview*>(previewsBox_->layout()->itemAt(i)->widget()));
    return result;
}

double UserMessageBubble::revertOpacity() const {
    return revert_ ? revertOpacity_ : 0;
}

void UserMessageBubble::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    measure(width());
    updateGeometry();
}

void UserMessageBubble::measure(int width) {
    auto* row = static_cast<BubbleRow*>(bubbleRow_);
    // The collapsed and the whole height matter only for a long message.
    if (isLong_ && !textValue_.empty()) {
        const BubbleText laid = row->box->laidOut(width);
        collapsedHeight_ = laid.collapsedHeight;
        fullHeight_ = laid.fullHeight;
    } else {
        collapsedHeight_ = fullHeight_ = 0;
    }
    text_->setLineLimit(row->lineLimit());
    toggle_->setText(qs(UserMessageRules::expandToggleTitle(expanded_)));
    toggle_->setVisible(UserMessageRules::showsExpandToggle(collapsedHeight_, fullHeight_));
    row->place();
}

int UserMessageBubble::heightForWidth(int width) const {
    std::optional<int> previews;
    if (!attachmentPaths_.empty()) previews = previewsBox_->layout()->totalSizeHint().height();
    const QString& text = text_->fullText();
    return stackedHeight(previews, TextStack{text, text_->font(), isLong_, expanded_, revert_ != nullptr},
                         width);
}

int UserMessageBubble::textOnlyHeight(const std::string& text, bool expanded, bool hasRevert, int width) {
    const QString shown = bubbleLineBreaksAsLineFeeds(text);
    return stackedHeight(
        std::nullopt, TextStack{shown, bubbleTextFont(), UserMessageRules::isLong(text), expanded, hasRevert},
        width);
}

void UserMessageBubble::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    measure(width());
}

void UserMessageBubble::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovering(true);
}

void UserMessageBubble::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovering(false);
}

void UserMessageBubble::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    if (!revertEffect_) return;
    const double target = hovering ? 1 : 0;
    if (AnimationTimer::reducesMotion()) {
        fading_.reset();
        revertOpacity_ = target;
        revertEffect_->setOpacity(target);
        return;
    }
    const double start = revertOpacity_;
    auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
    fading_ = AnimationTimer::shared().every(bubbleFrameInterval, [this, start, target, elapsed] {
        if (*elapsed >= fadeDuration) return;
        *elapsed += bubbleFrameInterval;
        const double t = std::min(1.0, double(elapsed->count()) / double(fadeDuration.count()));
        const double eased = t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
        revertOpacity_ = start + (target - start) * eased;
        if (revertEffect_) revertEffect_->setOpacity(revertOpacity_);
        // Dropped after this frame returns: a timer is not taken down from inside its own call.
        if (t >= 1)
            QMetaObject::invokeMethod(
                this, [this] { fading_.reset(); }, Qt::QueuedConnection);
    });
}

void UserMessageBubble::applyColours() {
    const QColor accent = TextColours::resolved(accent_);
    static_cast<BubbleRow*>(bubbleRow_)->box->fill = TextColours::withOpacity(accent, bubbleOpacity);
    TextColours::followTextColour(*text_, TextColours::Step::primary);
    QPalette togglePalette = toggle_->palette();
    togglePalette.setColor(QPalette::ButtonText, accent);
    togglePalette.setColor(QPalette::WindowText, accent);
    toggle_->setPalette(togglePalette);
    if (revert_) {
        const int side = TextStyles::pixels(TextStyle::body);
        const QPixmap source = SymbolIcons::tinted(UserMessageRules::revertSymbol, side,
                                                   TextColours::secondary(*this), devicePixelRatioF());
        revert_->setIcon(QIcon(source));
        revert_->setIconSize(QSize(side, side));
        revert_->setFixedSize(revertSide(), revertSide());
    }
    bubble_->update();
}

void UserMessageBubble::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
    if (event->type() == QEvent::FontChange) measure(width());
}

} // namespace morvane
