/*
 * Turns a chat's summary and its surroundings into a sidebar row in two forms: child widgets built
 * by SessionRow, and parts placed by layoutSessionRow() and drawn by paintSessionRow(). Both take
 * their content from sessionRowContentOf() and draw their background with
 * paintSessionRowBackground(), so a change to one form's arrangement needs its twin in the other.
 * SidebarSessionRow stands between the store and a SessionRow: it gathers the input, hands it down
 * on each render and handles clicks and the context menu. Menu choices end in
 * performSessionRowAction(), which starts a store task or sets view state.
 */
#include "Widgets/SessionRow.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Side of the leading indicator and of the small marks in both text lines. The line heights below
// never go under it, so a mark fits its line even with a tiny font.
constexpr int markSide = 8;

// The palette is not among the facts, so two equal contents may still need different colours. That
// is why SessionRow::setInput() compares palettes separately.
SessionRowFacts factsOf(const SessionRowInput& in) {
    return {.summary = in.summary,
            .isSelected = in.isSelected,
            .isWaitingForLock = in.isWaitingForLock,
            .projectName = in.projectName,
            .isOrchestraActive = in.isOrchestraActive,
            .movedToName = in.movedToName,
            .arrivedFromName = in.arrivedFromName,
            .remoteHostName = in.remoteHostName};
}

// takeAt() only detaches an item; its widget would stay a visible child of the line, so the widget
// is deleted too. Deletion is immediate, not deferred, which means that pointers to old parts
// dangle from here on and that a later findChildren() meets only new parts.
void clearRowLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
}

// Plain text is forced because QLabel would otherwise guess the format, and a project name with
// tags in it would be rendered as markup.
QLabel* rowLabel(const std::string& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    label->setFont(font);
    TextColours::setTextColour(*label, colour);
    return label;
}

// The status dot, or the hourglass of a chat waiting for a file lock.
class LeadingIndicator : public QWidget {
public:
    explicit LeadingIndicator(QWidget* parent) : QWidget(parent) { setFixedSize(markSide, markSide); }
    // Only the hourglass gets an accessible name; going back to the dot must clear it, or a screen
    // reader would go on announcing the wait.
    void set(bool hourglass, const QColor& colour) {
        hourglass_ = hourglass;
        colour_ = colour;
        setAccessibleName(hourglass ? QStringLiteral("Waiting for file access") : QString());
        update();
    }
    bool hourglass() const { return hourglass_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (hourglass_) {
            p.drawPixmap(0, 0, rowSymbol("hourglass", markSide, colour_, devicePixelRatioF()));
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(0, 0, markSide, markSide));
    }

private:
    bool hourglass_ = false;
    QColor colour_;
};

// Its colour is fixed at construction. A change of colour comes about by SessionRow::render()
// replacing the whole dot.
class Dot : public QWidget {
public:
    Dot(int side, const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor colour_;
};

} // namespace

SessionRowContent sessionRowContentOf(const SessionRowInput& input) {
    return sessionRowContent(factsOf(input));
}

// Maps a step counter to a tint strength that swings between 0.10 and 0.30 along a cosine, slowest
// at both ends. Step 0 gives 0.10, half a swing gives 0.10 + 0.20 * 0.5 = 0.20, a full swing gives
// 0.30, and the second half of the period runs back down to 0.10.
double attentionPulseOpacity(int step) {
    // With reduced motion the tint stays still, at the same strength as the unseen-completion
    // tint.
    if (AnimationTimer::reducesMotion()) return 0.18;
    const int period = 2 * attentionPulseStepsPerSwing;
    // The remainder of a negative number is negative in C++, so the period is added and the
    // remainder taken again. With 10 steps per swing, step -1 becomes 19, which mirrors to swing
    // position 1.
    const int at = ((step % period) + period) % period;
    const int swing = at <= attentionPulseStepsPerSwing ? at : period - at;
    const double t = static_cast<double>(swing) / attentionPulseStepsPerSwing;
    const double eased = 0.5 - 0.5 * std::cos(M_PI * t);
    return 0.10 + 0.20 * eased;
}

namespace {

// The tallest of the text, the favourite star and the arrival mark, so the line keeps its height
// whether or not the marks are present.
int titleLineHeight(const QFont& font) {
    return std::max({QFontMetrics(font).height(), TextStyles::pixels(TextStyle::caption2), markSide});
}

int statusLineHeight() {
    return std::max(QFontMetrics(TextStyles::font(TextStyle::caption2)).height(), markSide);
}

// Rounded up so that a text given its own advance has room for its last fraction of a pixel and is
// not elided.
double textAdvance(const QFont& font, const QString& text) {
    return std::ceil(QFontMetricsF(font).horizontalAdvance(text));
}

// Tinted symbols are drawn for every painted row; the few distinct ones are made once.
const QPixmap& cachedRowSymbol(const QString& symbol, int side, const QColor& colour, qreal ratio) {
    // Shared by all painted rows and unguarded, so it belongs to the GUI thread, as pixmaps do. A
    // returned reference lasts only until a later call empties the map; use it at once, as
    // paintSessionRow() does.
    static std::map<std::tuple<QString, int, QRgb, qreal>, QPixmap> cache;
    // The pixel ratio is part of the key, so a window moved to a denser screen gets sharp symbols
    // instead of the ones made for the old screen.
    const auto key = std::make_tuple(symbol, side, colour.rgba(), ratio);
    auto found = cache.find(key);
    if (found == cache.end()) {
        // The test runs before the insertion, so the map can reach 257 entries; the next new
        // symbol then empties it and starts afresh. Old colours from earlier palettes are thus
        // dropped in the end.
        if (cache.size() > 256) cache.clear();
        found = cache.emplace(key, rowSymbol(symbol.toStdString(), side, colour, ratio)).first;
    }
    return found->second;
}

} // namespace

// Works from the outside in: the leading mark and the trailing cluster are measured first, and the
// title and status lines share what is left between them. Parts come out in the order leading
// mark, title line, status line, trailing cluster. Colours are kept as roles, not resolved, so a
// layout stays usable when the palette changes.
SessionRowLayout layoutSessionRow(const QRect& rect, const SessionRowContent& c, const QFont& font) {
    using Kind = SessionRowPart::Kind;
    SessionRowLayout out;
    const int inset = SessionRow::outerInset;
    // The outer inset applies above and below only: the background spans the full width, and
    // neighbouring rows are kept apart by twice the inset.
    out.background = QRectF(rect).adjusted(0, inset, 0, -inset);
    const QRectF inner =
        QRectF(rect).adjusted(SessionRow::horizontalPadding, SessionRow::verticalPadding + inset,
                              -SessionRow::horizontalPadding, -(SessionRow::verticalPadding + inset));
    const double middle = inner.center().y();
    auto square = [](double x, double centre, double side) {
        return QRectF(x, centre - side / 2, side, side);
    };
    auto mark = [](Kind kind, const RowMark& m, QRectF box) {
        return SessionRowPart{.kind = kind,
                              .rect = box,
                              .text = QString::fromStdString(m.symbol),
                              .colour = m.colour,
                              .tooltip = QString::fromStdString(m.tooltip),
                              .accessibleLabel = QString::fromStdString(m.accessibleLabel)};
    };

    if (c.hourglass)
        out.parts.push_back({.kind = Kind::hourglass,
                             .rect = square(inner.left(), middle, markSide),
                             .text = QStringLiteral("hourglass"),
                             .colour = RowColour::attention,
                             .accessibleLabel = QStringLiteral("Waiting for file access")});
    else
        out.parts.push_back({.kind = Kind::statusDot,
                             .rect = square(inner.left(), middle, markSide),
                             .colour = RowColour::statusDot});

    // The trailing cluster, packed against the right edge.
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    const QFont mono = TextStyles::monospaced(TextStyles::points(TextStyle::caption2));
    // These parts are created at the origin with only their sizes filled in, because where the
    // first one starts depends on the width of them all.
    std::vector<SessionRowPart> trailing;
    if (c.autoShipWarning) {
        const int side = TextStyles::pixels(TextStyle::caption2);
        trailing.push_back(mark(Kind::autoShipWarning, *c.autoShipWarning, QRectF(0, 0, side, side)));
    }
    if (c.pauseMark) {
        const int side = QFontMetrics(font).height();
        trailing.push_back(mark(Kind::pauseMark,
                                {.symbol = "pause.circle.fill", .colour = RowColour::attention},
                                QRectF(0, 0, side, side)));
    }
    // The text takes the width it needs and is never elided; the title and status lines yield to
    // it instead.
    if (c.diffText) {
        const QString text = QString::fromStdString(*c.diffText);
        trailing.push_back({.kind = Kind::diffText,
                            .rect = QRectF(0, 0, textAdvance(mono, text), QFontMetrics(mono).height()),
                            .text = text,
                            .font = mono});
    }
    if (c.unreadDot)
        trailing.push_back({.kind = Kind::unreadDot,
                            .rect = QRectF(0, 0, 7, 7),
                            .colour = *c.unreadDot,
                            .accessibleLabel = QStringLiteral("Unread \u2014 completed")});
    double trailingWidth = 0;
    for (const auto& part : trailing)
        trailingWidth += part.rect.width();
    // Gaps of 4 lie between parts only. The check matters because size() is unsigned: for an empty
    // cluster, size() - 1 would wrap to a huge number.
    if (!trailing.empty()) trailingWidth += 4.0 * static_cast<double>(trailing.size() - 1);
    // Example: a diff text 40 wide and the 7 wide dot take 40 + 7 + 4 = 51, so the text starts at
    // right - 51 and the dot at right - 7, ending flush with the edge.
    double x = inner.right() - trailingWidth;
    for (auto& part : trailing) {
        part.rect.moveTo(x, middle - part.rect.height() / 2);
        x += part.rect.width() + 4;
    }
    // The text column starts after the leading mark in both its forms, so titles line up between
    // rows with a dot and rows with an hourglass.
    const double textLeft = inner.left() + markSide + SessionRow::spacing;
    const double textRight =
        trailing.empty() ? inner.right() : inner.right() - trailingWidth - SessionRow::spacing;

    const int titleHeight = titleLineHeight(font);
    const int statusHeight = statusLineHeight();
    // Centres both lines and the gap of 1 between them as one block. With heights 16 and 12 the
    // block is 29 high: top is middle - 14.5, the title's centre middle - 6.5 and the status
    // line's centre middle + 8.5.
    const double top = middle - (titleHeight + 1 + statusHeight) / 2.0;
    const double titleMiddle = top + titleHeight / 2.0;
    const double statusMiddle = top + titleHeight + 1 + statusHeight / 2.0;

    // Title line: the title gives way first.
    x = textLeft;
    if (c.favoriteStar) {
        const int side = TextStyles::pixels(TextStyle::caption2);
        out.parts.push_back(mark(Kind::star, {.symbol = "star.fill", .colour = RowColour::yellow},
                                 square(x, titleMiddle, side)));
        x += side + 4;
    }
    {
        QFont titleFont = font;
        titleFont.setWeight(c.titleSemibold ? QFont::DemiBold : QFont::Normal);
        const QString title = QString::fromStdString(c.title);
        // Room for the arrival mark, 8 plus a gap of 4, is set aside before the title is measured,
        // so a long title is shortened rather than pushing the mark out. In a very narrow row the
        // difference goes below zero, hence the lower bound.
        const double room = std::max(0.0, textRight - x - (c.arrivedFrom ? markSide + 4 : 0));
        // Takes the smaller of the text's own advance and the room. A short title keeps its own
        // width, so the arrival mark follows right behind it and not at the far end.
        const double width = std::min(textAdvance(titleFont, title), room);
        const int height = QFontMetrics(titleFont).height();
        out.parts.push_back({.kind = Kind::title,
                             .rect = QRectF(x, titleMiddle - height / 2.0, width, height),
                             .text = width >= textAdvance(titleFont, title)
                                         ? title
                                         : QFontMetrics(titleFont).elidedText(
                                               title, Qt::ElideRight, static_cast<int>(std::floor(width))),
                             .colour = RowColour::primary,
                             .font = titleFont});
        x += width + 4;
    }
    if (c.arrivedFrom)
        out.parts.push_back(mark(Kind::arrivedFrom, *c.arrivedFrom, square(x, titleMiddle, markSide)));

    // Status line.
    x = textLeft;
    const int captionHeight = QFontMetrics(caption2).height();
    // Places one text at x, shortened to the room left, and moves x past it. The pieces are served
    // in order, so in a narrow row an early project name keeps its width and the later status
    // label is cut first.
    auto text = [&](Kind kind, const std::string& words, RowColour colour, const QString& tooltip = {}) {
        const QString shown = QString::fromStdString(words);
        const double width = std::min(textAdvance(caption2, shown), std::max(0.0, textRight - x));
        out.parts.push_back({.kind = kind,
                             .rect = QRectF(x, statusMiddle - captionHeight / 2.0, width, captionHeight),
                             .text = width >= textAdvance(caption2, shown)
                                         ? shown
                                         : QFontMetrics(caption2).elidedText(
                                               shown, Qt::ElideRight, static_cast<int>(std::floor(width))),
                             .colour = colour,
                             .tooltip = tooltip,
                             .font = caption2});
        x += width + 4;
    };
    // Marks keep their full size; each moves x on by 8 + 4 = 12, which leaves that much less for
    // the texts after it.
    auto statusMark = [&](Kind kind, const RowMark& m) {
        out.parts.push_back(mark(kind, m, square(x, statusMiddle, markSide)));
        x += markSide + 4;
    };
    // The remote host's mark sits between the project name and the separator, so it is shown only
    // together with a project name.
    if (c.projectName) {
        text(Kind::projectName, *c.projectName, RowColour::secondary);
        if (c.remoteHost) statusMark(Kind::remoteHost, *c.remoteHost);
        text(Kind::separator, "\u00b7", RowColour::tertiary);
    }
    // A chat that has moved says where it went in place of its status; the label, its tooltip and
    // the status marks are all left out.
    if (c.movedText) {
        statusMark(Kind::movedMark, {.symbol = "arrow.up.forward", .colour = RowColour::secondary});
        text(Kind::movedText, *c.movedText, RowColour::secondary);
    } else {
        text(Kind::statusLabel, c.statusLabel, RowColour::secondary,
             c.statusTooltip.empty() ? QString() : plainToolTip(c.statusTooltip));
        for (const RowMark& m : c.statusMarks)
            statusMark(Kind::statusMark, m);
    }
    // Appended last so that the parts run from left to right. They are moved from here, so nothing
    // below may read the trailing list again.
    for (auto& part : trailing)
        out.parts.push_back(std::move(part));
    // Texts are shaped once here, so that repainting a cached layout does no text layout. This has
    // to follow the eliding above, since it works on the final text of each part.
    for (auto& part : out.parts) {
        switch (part.kind) {
        case Kind::title:
        case Kind::projectName:
        case Kind::separator:
        case Kind::movedText:
        case Kind::statusLabel:
        case Kind::diffText:
            part.shaped.setText(part.text);
            part.shaped.setTextFormat(Qt::PlainText);
            // The static text is prepared for this font. paintSessionRow() must set the same font
            // before drawing, or Qt lays the text out again on each paint.
            part.shaped.prepare(QTransform(), part.font);
            break;
        default:
            break;
        }
    }
    return out;
}

void paintSessionRowBackground(QPainter& p, const QRectF& box, const SessionRowContent& content,
                               const AppPalette& palette, double attentionOpacity) {
    QPainterPath shape;
    shape.addRoundedRect(box, SessionRow::cornerRadius, SessionRow::cornerRadius);
    // The selection goes down first and the translucent tint over it, so a selected chat that
    // wants attention still shows its pulse.
    if (content.selectionFill) p.fillPath(shape, TextColours::resolved(AppTheme::selection()));
    if (content.tint == RowTint::attentionPulse)
        p.fillPath(shape, TextColours::withOpacity(palette.attention, attentionOpacity));
    else if (content.tint == RowTint::unseenCompletion)
        p.fillPath(shape, TextColours::withOpacity(palette.success, 0.18));
}

void paintSessionRow(QPainter& p, const QRect& rect, const SessionRowInput& input,
                     const SessionRowContent& content, double attentionOpacity, const QFont& font,
                     const QWidget& styleSource) {
    // The layout is made at the origin because the overload below translates the painter to the
    // row's place; passing rect itself would shift the row twice.
    paintSessionRow(p, rect, input, content,
                    layoutSessionRow(QRect(QPoint(0, 0), rect.size()), content, font), attentionOpacity,
                    styleSource);
}

// Keeps one layout per chat, made for a row at the origin, so scrolling alone never invalidates
// it. It is reused only while size, font and content all match; the id by itself would not reveal
// a new title. The returned reference holds until a later call replaces that entry or empties the
// table.
const SessionRowLayout& SessionRowLayouts::at(const std::string& id, const QSize& size,
                                              const SessionRowContent& content, const QFont& font) {
    auto found = entries_.find(id);
    if (found != entries_.end() && found->second.size == size && found->second.font == font &&
        found->second.content == content)
        return found->second.layout;
    // Only the rows painted lately are wanted again; a list of thousands keeps no more than this.
    if (found == entries_.end() && entries_.size() >= 1024) {
        // Reached only when an unknown id arrives at a full table; refreshing a row that is
        // already stored never empties it. With 1024 entries held, the next new row leaves the
        // table with just its own.
        entries_.clear();
        // Taken again because the iterator dates from before clear().
        found = entries_.end();
    }
    Entry entry{content, size, font, layoutSessionRow(QRect(QPoint(0, 0), size), content, font)};
    if (found == entries_.end()) return entries_.emplace(id, std::move(entry)).first->second.layout;
    found->second = std::move(entry);
    return found->second.layout;
}

// Draws a finished layout at rect's corner. Colours are resolved here on each call from the
// palette, the summary and the style source, so a new palette needs a repaint but no new layout.
// The painter is handed back as it came.
void paintSessionRow(QPainter& p, const QRect& rect, const SessionRowInput& input,
                     const SessionRowContent& content, const SessionRowLayout& layout,
                     double attentionOpacity, const QWidget& styleSource) {
    using Kind = SessionRowPart::Kind;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.topLeft());
    paintSessionRowBackground(p, layout.background, content, input.palette, attentionOpacity);
    // Symbols are made at the target's own density; a painter without a device falls back to a
    // ratio of 1.
    const qreal ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    for (const SessionRowPart& part : layout.parts) {
        // The summary goes along with the role because some colours, such as the status dot's,
        // depend on the chat and not on the palette alone.
        const QColor colour = rowColour(part.colour, input.palette, styleSource, &input.summary);
        switch (part.kind) {
        case Kind::statusDot:
        case Kind::unreadDot:
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(part.rect);
            break;
        case Kind::title:
        case Kind::projectName:
        case Kind::separator:
        case Kind::movedText:
        case Kind::statusLabel:
        case Kind::diffText:
            // Must be the font the static text was prepared with; see the end of
            // layoutSessionRow().
            p.setFont(part.font);
            p.setPen(colour);
            // Centred in its line as the text's own box would be.
            p.drawStaticText(
                QPointF(part.rect.left(),
                        part.rect.top() + (part.rect.height() - part.shaped.size().height()) / 2),
                part.shaped);
            break;
        // The remaining kinds are symbols: their text holds the symbol's name, not words to show,
        // and their box is square, so its width gives the side.
        default:
            p.drawPixmap(part.rect.topLeft(),
                         cachedRowSymbol(part.text, static_cast<int>(part.rect.width()), colour, ratio));
            break;
        }
    }
    p.restore();
}

// build() must come first: render() fills the lines and layouts it creates and does not check for
// them.
SessionRow::SessionRow(const SessionRowInput& input, QWidget* parent) : QWidget(parent), input_(input) {
    build();
    render();
}

SessionRow::~SessionRow() = default;

// Makes the frame that lasts as long as the row: the leading indicator, the two lines and the
// trailing box. What stands inside the lines is replaced by each render().
void SessionRow::build() {
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    // The same constants as in layoutSessionRow(), so that a row made of widgets and a painted one
    // line up in the same list.
    row->setContentsMargins(horizontalPadding, verticalPadding + outerInset, horizontalPadding,
                            verticalPadding + outerInset);
    row->setSpacing(spacing);
    leading_ = new LeadingIndicator(this);
    row->addWidget(leading_, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->setContentsMargins(0, 0, 0, 0);
    titleLine_ = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(titleLine_);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(4);
    // Packed to the left at their own widths; the title gives way only when the row is narrow.
    titleLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusLine_ = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusLine_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(4);
    text->addWidget(titleLine_);
    text->addWidget(statusLine_);
    // The text column alone has a stretch, so it takes the spare width and holds the trailing box
    // against the right edge.
    row->addLayout(text, 1);
    trailing_ = new QWidget(this);
    auto* trailingLayout = new QHBoxLayout(trailing_);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->setSpacing(4);
    row->addWidget(trailing_, 0, Qt::AlignVCenter);
}

// Rebuilds the parts only when something visible differs, which lets callers pass an input on each
// change of the store at little cost. Status and disposition are compared besides the content
// because the colours are worked out from the summary too.
void SessionRow::setInput(const SessionRowInput& input) {
    const SessionRowContent next = sessionRowContentOf(input);
    const bool samePalette = input.palette == input_.palette;
    const bool sameStatus = input.summary.status == input_.summary.status &&
                            input.summary.disposition == input_.summary.disposition;
    // Stored even when nothing is rebuilt, since painting and later renders read the input, not
    // only the content made from it. The comparisons above need the old value, so they come first.
    input_ = input;
    if (next == content_ && samePalette && sameStatus) return;
    render();
}

// Rebuilds the row from input_: each line is emptied and its parts are made anew, none is updated
// in place. A pointer to a part taken from outside does not survive this.
void SessionRow::render() {
    content_ = sessionRowContentOf(input_);
    const SessionRowContent& c = content_;
    const AppPalette& palette = input_.palette;
    auto colour = [&](RowColour role) { return rowColour(role, palette, *this, &input_.summary); };
    setAccessibleName(QString::fromStdString(c.title));

    // The cast holds because build() always makes leading_ a LeadingIndicator. It is updated in
    // place, unlike the parts of the lines.
    static_cast<LeadingIndicator*>(leading_)->set(c.hourglass, c.hourglass ? colour(RowColour::attention)
                                                                           : colour(RowColour::statusDot));

    auto* titleLayout = static_cast<QHBoxLayout*>(titleLine_->layout());
    // Set to null before the layout is cleared, because clearing deletes the label it points to.
    title_ = nullptr;
    clearRowLayout(titleLayout);
    if (c.favoriteStar) {
        const int side = TextStyles::pixels(TextStyle::caption2);
        titleLayout->addWidget(
            makeMarkLabel({.symbol = "star.fill"}, side, colour(RowColour::yellow), titleLine_));
    }
    title_ = new ElidedLineLabel(Qt::ElideRight, titleLine_);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    title_->setText(QString::fromStdString(c.title));
    // Starts from the widget's own font, which is why changeEvent() has to render again on a font
    // change.
    QFont titleFont = font();
    titleFont.setWeight(c.titleSemibold ? QFont::DemiBold : QFont::Normal);
    title_->setFont(titleFont);
    title_->setAccessibleName(QString::fromStdString(c.title));
    titleLayout->addWidget(title_);
    if (c.arrivedFrom)
        titleLayout->addWidget(
            makeMarkLabel(*c.arrivedFrom, markSide, colour(c.arrivedFrom->colour), titleLine_));

    auto* statusLayout = static_cast<QHBoxLayout*>(statusLine_->layout());
    clearRowLayout(statusLayout);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    if (c.projectName) {
        auto* project = rowLabel(*c.projectName, caption2, colour(RowColour::secondary), statusLine_);
        project->setObjectName(QStringLiteral("projectName"));
        statusLayout->addWidget(project);
        if (c.remoteHost)
            statusLayout->addWidget(
                makeMarkLabel(*c.remoteHost, markSide, colour(c.remoteHost->colour), statusLine_));
        statusLayout->addWidget(rowLabel("\u00b7", caption2, colour(RowColour::tertiary), statusLine_));
    }
    if (c.movedText) {
        statusLayout->addWidget(makeMarkLabel({.symbol = "arrow.up.forward"}, markSide,
                                              colour(RowColour::secondary), statusLine_));
        auto* moved = rowLabel(*c.movedText, caption2, colour(RowColour::secondary), statusLine_);
        moved->setObjectName(QStringLiteral("movedTo"));
        statusLayout->addWidget(moved);
    } else {
        auto* status = rowLabel(c.statusLabel, caption2, colour(RowColour::secondary), statusLine_);
        status->setObjectName(QStringLiteral("statusLabel"));
        if (!c.statusTooltip.empty()) status->setToolTip(plainToolTip(c.statusTooltip));
        statusLayout->addWidget(status);
        for (const RowMark& mark : c.statusMarks)
            statusLayout->addWidget(makeMarkLabel(mark, markSide, colour(mark.colour), statusLine_));
    }
    // Soaks up the spare width, so the pieces of the status line stay packed to the left.
    statusLayout->addStretch(1);

    auto* trailingLayout = static_cast<QHBoxLayout*>(trailing_->layout());
    clearRowLayout(trailingLayout);
    if (c.autoShipWarning)
        trailingLayout->addWidget(makeMarkLabel(*c.autoShipWarning, TextStyles::pixels(TextStyle::caption2),
                                                colour(c.autoShipWarning->colour), trailing_));
    if (c.pauseMark)
        trailingLayout->addWidget(makeMarkLabel({.symbol = "pause.circle.fill"},
                                                QFontMetrics(font()).height(), colour(RowColour::attention),
                                                trailing_));
    if (c.diffText) {
        auto* diff = rowLabel(*c.diffText, TextStyles::monospaced(TextStyles::points(TextStyle::caption2)),
                              colour(RowColour::secondary), trailing_);
        diff->setObjectName(QStringLiteral("diffStat"));
        trailingLayout->addWidget(diff);
    }
    if (c.unreadDot) {
        auto* dot = new Dot(7, colour(*c.unreadDot), trailing_);
        dot->setAccessibleName(QStringLiteral("Unread \u2014 completed"));
        dot->setObjectName(QStringLiteral("unreadDot"));
        trailingLayout->addWidget(dot);
    }
    // An empty box that stayed visible would still cost the row one spacing. Hidden, it leaves the
    // text the full width, as layoutSessionRow() does without trailing parts.
    trailing_->setVisible(trailingLayout->count() > 0);
    // Parts made while the row is on screen show at once, not a loop turn later.
    for (QWidget* line : {titleLine_, statusLine_, trailing_})
        for (QWidget* part : line->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            part->show();
    // Comes after content_ is renewed, because the tint decides whether the pulse runs.
    updatePulse();
    update();
}

// Brings the timer in line with the tint: pulse_ is held only while the row asks for attention and
// motion is allowed, so quiet rows cause no repaints. It may be called on any render, however
// often.
void SessionRow::updatePulse() {
    const bool pulsing = content_.tint == RowTint::attentionPulse && !AnimationTimer::reducesMotion();
    if (!pulsing) {
        pulse_.reset();
        pulseStepIndex_ = 0;
        return;
    }
    // A row that is already pulsing keeps its timer and its step, so a new title in mid-swing does
    // not make the tint jump back.
    if (pulse_) return;
    // A fresh pulse starts low and swings up.
    pulseStepIndex_ = 0;
    pulse_ = AnimationTimer::shared().every(attentionPulseStep, [this] {
        // Wraps after one swing up and one down, so the counter stays small however long the chat
        // waits. With 10 steps per swing it runs from 0 to 19 and back to 0.
        pulseStepIndex_ = (pulseStepIndex_ + 1) % (2 * attentionPulseStepsPerSwing);
        update();
    });
}

double SessionRow::attentionOpacity() const {
    if (content_.tint != RowTint::attentionPulse) return 0;
    return attentionPulseOpacity(pulseStepIndex_);
}

// Paints the background only; the child widgets draw themselves on top. The box is inset exactly
// as the background in layoutSessionRow().
void SessionRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintSessionRowBackground(p, QRectF(rect()).adjusted(0, outerInset, 0, -outerInset), content_,
                              input_.palette, attentionOpacity());
}

void SessionRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        // The flag keeps a palette or font change that arrives during this rebuild from starting a
        // second one inside it, which would delete parts the first is still placing.
        if (!rendering_) {
            rendering_ = true;
            render();
            rendering_ = false;
        }
    }
}

// --- The sidebar's chat row ---

SidebarSessionRow::SidebarSessionRow(SessionRowParts store, RootViewState& state, SessionSummary summary,
                                     std::optional<std::string> projectName, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(state), summary_(std::move(summary)),
      projectName_(std::move(projectName)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row_ = new SessionRow(inputFor(store_, summary_, projectName_, colorVision_), this);
    layout->addWidget(row_);
    // Created last, because its callback runs render(), which needs row_ to exist.
    reader_ = std::make_unique<TrackedReader>(store_.state->mainExecutor(), [this] { render(); });
}

SidebarSessionRow::~SidebarSessionRow() {
    // Dropped ahead of the other members, whatever their order of declaration, because its
    // callback uses them.
    reader_.reset();
}

// Renders without comparing; SessionRow::setInput() already skips an input that changes nothing
// visible.
void SidebarSessionRow::setRow(SessionSummary summary, std::optional<std::string> projectName) {
    summary_ = std::move(summary);
    projectName_ = std::move(projectName);
    render();
}

void SidebarSessionRow::setColorVision(ColorVisionMode mode) {
    if (mode == colorVision_) return;
    colorVision_ = mode;
    render();
}

// Reads the store afresh each time and keeps no copy of what it found. The accessible name is
// taken after setInput(), so it matches the content just set.
void SidebarSessionRow::render() {
    row_->setInput(inputFor(store_, summary_, projectName_, colorVision_));
    setAccessibleName(QString::fromStdString(row_->content().title));
}

SessionRowInput SidebarSessionRow::inputFor(const SessionRowParts& store, const SessionSummary& summary,
                                            const std::optional<std::string>& projectName,
                                            ColorVisionMode mode) {
    const std::vector<PairedDevice>& paired = store.remoteAccess.pairedDevices();
    const std::optional<ProjectSummary> project = projectSummary(*store.state, summary.projectID);
    // A project that is not found counts as not controlled, so the row gets no active orchestra
    // and the ordinary palette.
    const bool controlled = project && project->isMorvaneControlled;
    return {.summary = summary,
            .isSelected = isSelectedRow(summary, store.state->openSessionID(), store.state->openHostID()),
            .isWaitingForLock = store.fileLocks.sessionsWaitingForAccess().contains(summary.id),
            .projectName = projectName,
            .isOrchestraActive = summary.isOrchestra() && controlled,
            .movedToName = movedToName(summary, paired),
            .arrivedFromName = arrivedFromName(summary, paired),
            .remoteHostName = remoteHostName(summary, projectName, paired),
            .palette = AppPalette::make(mode, controlled)};
}

// The entries reflect what the store knows at this moment. Whether a restore is offered may first
// have to be asked, so callers that show a menu go through whenRowMenuKnown().
std::vector<RowMenuEntry> sessionRowMenuEntries(const SessionRowParts& store, const SessionSummary& summary) {
    return sessionMenu(summary, store.transfers.transferDestinations(summary),
                       store.chatRestore.offersRestoreOf(summary.id));
}

namespace {

// Each task holds the state, and so the store with its domains, until it ends.
boost::asio::awaitable<void> askWhichChatsAreRestorable(std::shared_ptr<AppStoreState> /*held*/,
                                                        ChatRestore& restore) {
    co_await restore.restorableChats();
}

// The restored chat opens; a refusal is the banner the window shows.
boost::asio::awaitable<void> restoreChatFromRow(std::shared_ptr<AppStoreState> store, ChatRestore& restore,
                                                OpenChat& openChat, SessionID id) {
    const ChatRestore::Outcome outcome = co_await restore.restoreChat(id);
    // Without a chat the outcome is a refusal: its text is handed to the store, and whatever is
    // open stays open.
    if (!outcome.chat) {
        store->setLastError(outcome.refusal);
        co_return;
    }
    // The chat to open is looked up by the id in the outcome, not the one asked for. A row that
    // belongs to a host is passed over even if its id matches, so the restored copy here is what
    // opens.
    for (const SessionSummary& row : store->summaries())
        if (row.id == *outcome.chat && !row.hostID) {
            openChat.openSession(row);
            break;
        }
}

} // namespace

void whenRowMenuKnown(const SessionRowParts& store, const SessionSummary& summary, QObject* context,
                      std::function<void()> show) {
    // Local chats and chats that have moved need no question, so show runs before this function
    // returns. For the others it runs later, so callers must cope with both.
    if (!summary.hostID || summary.movedTo) {
        show();
        return;
    }
    // The context may be destroyed while the answer is awaited; the guarded pointer then turns
    // null and show is not called. A callback that uses an object should therefore pass that
    // object as the context.
    QPointer<QObject> alive(context);
    // The completion ignores its exception: if the question fails, the menu still appears, built
    // from what is known by then.
    boost::asio::co_spawn(store.state->mainExecutor()->asioExecutor(),
                          askWhichChatsAreRestorable(store.state, store.chatRestore),
                          [alive, show = std::move(show)](std::exception_ptr) {
                              if (alive) show();
                          });
}

// Carries out a menu choice for painted and widget rows alike. Changes to the chat start as store
// tasks, each with the message for its failure, and this function returns without waiting.
// Renaming and deleting only set view state here.
void performSessionRowAction(const SessionRowParts& store, RootViewState& state,
                             const SessionSummary& summary, const RowAction& action) {
    switch (action.command) {
    case RowCommand::acknowledgeAutoShip:
        startStoreTask(*store.state, store.chats.acknowledgeAutoShipAlarm(summary),
                       "Acknowledging an auto-ship alarm failed");
        break;
    case RowCommand::markDone:
        startStoreTask(*store.state, store.chats.markSessionDone(summary.id), "Marking a chat done failed");
        break;
    case RowCommand::renameSession:
        // The draft is filled before the rename is announced, so whatever reacts to the second
        // call finds the current title in place.
        state.setRenameSessionDraft(summary.title);
        state.setRenamingSession(summary);
        break;
    case RowCommand::setFavorite:
        // The action's value is the wanted state rather than a toggle, so choosing the same entry
        // twice has the same result as once. Archiving below works likewise.
        startStoreTask(*store.state, store.chats.setSessionFavorite(summary, action.value),
                       "Changing a chat's favourite failed");
        break;
    case RowCommand::setArchived:
        startStoreTask(*store.state, store.chats.setSessionArchived(summary, action.value),
                       "Archiving a chat failed");
        break;
    case RowCommand::transfer:
        // A transfer without a destination does nothing, which also keeps the dereference below
        // valid.
        if (action.destination)
            startStoreTask(*store.state, store.transfers.transferSession(summary, *action.destination),
                           "Moving a chat failed");
        break;
    case RowCommand::deleteSession:
        // The window asks before anything is removed.
        state.setDeletingSession(summary);
        break;
    case RowCommand::restoreHere:
        startStoreTask(*store.state,
                       restoreChatFromRow(store.state, store.chatRestore, store.openChat, summary.id),
                       "Restoring a chat failed");
        break;
    default:
        break;
    }
}

std::vector<RowMenuEntry> SidebarSessionRow::menuEntries() const {
    return sessionRowMenuEntries(store_, summary_);
}

std::vector<RowMenuEntry> SidebarSessionRow::quickActionEntries() const {
    return sessionQuickActions(summary_, state_.sidebarWidth());
}

// The parent owns the menu, and it may be another widget that outlives this row, so the callback
// holds the row weakly and a late choice is dropped. The chosen action applies to the summary the
// row holds then, not the one it had when the menu was made.
QMenu* SidebarSessionRow::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QPointer<SidebarSessionRow> self(this);
    fillRowMenu(*menu, menuEntries(), [self](const RowAction& action) {
        if (self) self->perform(action);
    });
    return menu;
}

void SidebarSessionRow::perform(const RowAction& action) {
    performSessionRowAction(store_, state_, summary_, action);
}

void SidebarSessionRow::mousePressEvent(QMouseEvent* event) {
    // Any other button pressed during a left press resets the flag, so the left release that
    // follows does not count as a click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void SidebarSessionRow::mouseReleaseEvent(QMouseEvent* event) {
    // The press must have begun on this row and the release must fall within it, so dragging off
    // the row before letting go cancels the click.
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    // Opening comes last, after the flag is reset and the event accepted, so no member of the row
    // is touched once the store has begun to react.
    if (click) store_.openChat.openSession(summary_);
}

void SidebarSessionRow::contextMenuEvent(QContextMenuEvent* event) {
    // Copied out because the menu may be shown only after an answer arrives, when the event no
    // longer exists.
    const QPoint at = event->globalPos();
    // The row passes itself as the context, so the captured pointer is not used if the row is
    // deleted while waiting.
    whenRowMenuKnown(store_, summary_, this, [this, at] {
        QMenu* menu = makeMenu(this);
        // Each request makes a new menu. Without this attribute the closed ones would pile up as
        // children of the row, since popup() returns at once and nothing else deletes them.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    });
    event->accept();
}

} // namespace morvane
