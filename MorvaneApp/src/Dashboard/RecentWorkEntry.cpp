/*
 * Builds an entry as a column of borderless buttons, a header and then one per digest line or a
 * single placeholder, which all call the same open_ callback. build() runs once and sets up the
 * widgets, the layout and the plain texts. restyle() then fills in what depends on the appearance:
 * colours, tinted symbols and the styled digest text. It runs again on palette changes, and relies
 * on the lists of buttons, markers and labels matching content_.lines index by index.
 */
#include "Dashboard/RecentWorkEntry.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>
#include <utility>

#include "Foundation/QtText.h"
#include "Markdown/InlineMarkdownLabel.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/Store/Session.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A part of the entry that opens the chat: its whole rectangle takes the click, and what it
// shows never keeps a click for itself.
class EntryPart final : public QAbstractButton {
public:
    explicit EntryPart(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the part but a mouse click does not give it the focus, so clicking leaves no
        // focus rectangle behind.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Its texts are the page's, not a button's: the labels inside take their colour from it.
        setForegroundRole(QPalette::WindowText);
        setBackgroundRole(QPalette::Window);
    }

    // Lets presses on the child fall through to this button, and returns the child with its own
    // type so that creation can be wrapped in the call. It does not reparent: the child must
    // already have been made with this part as its parent.
    template <class W> W* adopt(W* child) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        return child;
    }

protected:
    // QAbstractButton leaves painting to its subclass; the labels inside draw themselves as child
    // widgets.
    void paintEvent(QPaintEvent*) override {
        // Plain: nothing but the keyboard's focus.
        if (!hasFocus()) return;
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

// Plain text keeps characters that look like markup as they are written.
QLabel* entryLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QFont calloutSemibold() {
    QFont font = TextStyles::font(TextStyle::callout);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

// The age is worked out once, against the time of construction, and stays as it is for the life of
// the entry. A later age needs a new entry.
RecentWorkEntry::RecentWorkEntry(const Session& session, std::function<void()> open,
                                 const AppPalette& palette, QWidget* parent)
    : RecentWorkEntry(RecentWorkEntryContent::content(session, relativeTimeFormatter(), Date::now()),
                      std::move(open), palette, parent) {}

// build() must come first, since restyle() uses the dot, age and chevron without checking them for
// null.
RecentWorkEntry::RecentWorkEntry(RecentWorkEntryContent::Content content, std::function<void()> open,
                                 const AppPalette& palette, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), open_(std::move(open)), palette_(palette) {
    build();
    restyle();
}

RecentWorkEntry::~RecentWorkEntry() = default;

void RecentWorkEntry::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    column->setSpacing(spacing);
    // Each part gets the same click handler. The check matters because calling an empty
    // std::function throws.
    const auto opens = [this](QAbstractButton* part) {
        connect(part, &QAbstractButton::clicked, this, [this] {
            if (open_) open_();
        });
    };

    auto* header = new EntryPart(this);
    // The button has no text of its own, only labels inside it, so its name for assistive tools is
    // set explicitly.
    header->setAccessibleName(qs(content_.title));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(headerSpacing);
    dot_ = header->adopt(new StatusLight(RecentWorkEntry::dotSide, header));
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    title_ = header->adopt(new ElidedLineLabel(Qt::ElideRight, header));
    title_->setFont(calloutSemibold());
    title_->setText(qs(content_.title));
    // The stretch gives the title all the width that the dot, age and chevron leave, and it elides
    // on the right when that is too little.
    row->addWidget(title_, 1, Qt::AlignVCenter);
    age_ = header->adopt(entryLabel(header));
    age_->setFont(TextStyles::font(TextStyle::caption2));
    age_->setText(qs(content_.age));
    row->addWidget(age_, 0, Qt::AlignVCenter);
    chevron_ = header->adopt(entryLabel(header));
    const int chevronSide = TextStyles::pixels(TextStyle::caption2);
    chevron_->setFixedSize(chevronSide, chevronSide);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    opens(header);
    column->addWidget(header);
    // Set only once the dot, age and chevron exist, because changeEvent() takes a non-null header_
    // as the sign that restyling is possible.
    header_ = header;

    const QFont lineFont = TextStyles::font(TextStyle::caption);
    const int firstLine = QFontMetrics(lineFont).height();
    for (const RecentWorkEntryContent::DigestLine& line : content_.lines) {
        auto* part = new EntryPart(this);
        auto* lineRow = new QHBoxLayout(part);
        lineRow->setContentsMargins(0, 0, 0, 0);
        lineRow->setSpacing(lineSpacing);
        // The marker stands as high as the line's first row, so both share its baseline.
        QLabel* marker = part->adopt(entryLabel(part));
        marker->setFixedSize(markerWidth, firstLine);
        marker->setFont(lineFont);
        marker->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Only ordinary lines get a bullet here. A next-step line's marker stays empty until
        // restyle() gives it the arrow, whose pixmap depends on the colour and the pixel ratio.
        if (!line.isNext) marker->setText(QStringLiteral("\u2022"));
        lineRow->addWidget(marker, 0, Qt::AlignTop);
        auto* text = part->adopt(new InlineMarkdownLabel(part));
        text->setTextFont(lineFont);
        lineRow->addWidget(text, 1, Qt::AlignTop);
        opens(part);
        column->addWidget(part);
        // The three lists grow together, so index i means the same digest line in each of them and
        // in content_.lines.
        lineButtons_.push_back(part);
        markers_.push_back(marker);
        lineLabels_.push_back(text);
    }

    // With no digest lines a single button carries the note instead, so the entry still has a part
    // below the header that opens the chat.
    if (content_.lines.empty()) {
        auto* part = new EntryPart(this);
        auto* box = new QHBoxLayout(part);
        box->setContentsMargins(0, 0, 0, 0);
        placeholderLabel_ = part->adopt(entryLabel(part));
        placeholderLabel_->setFont(TextStyles::font(TextStyle::caption));
        placeholderLabel_->setWordWrap(true);
        placeholderLabel_->setText(qs(RecentWorkEntryContent::noSummaryText));
        box->addWidget(placeholderLabel_, 1);
        part->setAccessibleName(placeholderLabel_->text());
        opens(part);
        column->addWidget(part);
        placeholder_ = part;
    }
}

void RecentWorkEntry::restyle() {
    // Applying colours can bring palette changes of its own; while this is set, changeEvent()
    // ignores them instead of starting restyle() again from within.
    restyling_ = true;
    const bool dark = isDarkAppearance();
    const qreal ratio = devicePixelRatioF();
    // The cast holds because build() stores a StatusLight in dot_.
    static_cast<StatusLight*>(dot_)->setColour(
        qColor(palette_.status(content_.status, std::nullopt).resolved(dark)));
    TextColours::setTextColour(*age_, TextColours::secondary(*this));
    const int chevronSide = chevron_->width();
    chevron_->setPixmap(
        SymbolIcons::tinted("chevron.right", chevronSide, TextColours::tertiary(*this), ratio));

    const QColor attention = qColor(palette_.attention.resolved(dark));
    const int arrowSide = TextStyles::font(9, QFont::DemiBold).pixelSize();
    const QFont lineFont = TextStyles::font(TextStyle::caption);
    // Lines are matched by index: a next-step line gets the arrow in the attention colour and
    // secondary text, any other a secondary bullet and primary text.
    for (std::size_t i = 0; i < lineLabels_.size(); ++i) {
        const RecentWorkEntryContent::DigestLine& line = content_.lines[i];
        QLabel* marker = markers_[i];
        if (line.isNext)
            marker->setPixmap(SymbolIcons::tinted("arrow.turn.down.right", arrowSide, attention, ratio));
        else
            TextColours::setTextColour(*marker, TextColours::secondary(*this));
        // Drawn from the parsed runs without their links: a click here opens the chat.
        InlineMarkdownLabel* text = lineLabels_[i];
        // Parsed afresh on each restyle, since the appearance goes into the piece along with the
        // font.
        const MarkdownPiece piece = InlineMarkdownLabel::markdownPiece(line.text, lineFont, dark);
        text->setStyledText(piece.text, piece.formats);
        text->setColour(line.isNext ? TextColours::secondary(*this) : TextColours::primary(*this));
        // The name is the parsed text that is drawn, not the markdown source in line.text.
        lineButtons_[i]->setAccessibleName(piece.text);
    }
    // Null whenever there are digest lines.
    if (placeholderLabel_) TextColours::setTextColour(*placeholderLabel_, TextColours::tertiary(*this));
    restyling_ = false;
}

void RecentWorkEntry::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Events can arrive while build() is still running, before there is anything to restyle, or
    // from within restyle() itself.
    if (restyling_ || !header_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        restyle();
}

} // namespace morvane
