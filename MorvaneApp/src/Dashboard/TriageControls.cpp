#include "Dashboard/TriageControls.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace triageRules = TodoViewRules;

namespace {

constexpr int badgeDot = 7;
constexpr int badgeGap = 4;
constexpr int badgeInsetX = 7;
constexpr int badgeInsetY = 3;

// Used for measuring as well as painting, so the width reserved is the width the drawn label
// needs.
QFont badgeFont() {
    QFont font = TextStyles::font(TextStyle::caption2);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Width is both insets, the dot, the gap and the text: a label 40 pixels wide gives 7 * 2 + 7 + 4
// + 40 = 65. Height takes the larger of font and dot, so a very small font can't cut the dot off:
// a font 13 high gives 3 * 2 + 13 = 19.
QSize badgeSize(std::string_view label) {
    const QFontMetrics metrics(badgeFont());
    const int text = metrics.horizontalAdvance(qtText(label));
    return {badgeInsetX * 2 + badgeDot + badgeGap + text,
            badgeInsetY * 2 + std::max(metrics.height(), badgeDot)};
}

QColor tintColour(TriageLevel level, bool encouraging) {
    const triageRules::TintColour tint = triageRules::tint(level, encouraging);
    return QColor::fromRgbF(float(tint.red), float(tint.green), float(tint.blue));
}

} // namespace

bool encouragingTriageLabels(const UserDefaults& defaults) {
    return defaults.store()
        .boolValue(triageRules::encouragingLabelsKey)
        .value_or(triageRules::encouragingLabelsDefault);
}

// --- TriageButton ------------------------------------------------------------------------------

TriageButton::TriageButton(std::shared_ptr<AppStoreState> store, std::shared_ptr<TodoList> todos,
                           AppPalette palette, QWidget* parent)
    : QPushButton(parent), store_(std::move(store)), todos_(std::move(todos)), palette_(std::move(palette)) {
    setObjectName(QStringLiteral("triageButton"));
    setFlat(true);
    setFont(TextStyles::font(TextStyle::callout));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(5);
    spinner_ = new BusySpinner(TextStyles::pixels(TextStyle::caption), {}, this);
    icon_ = new QLabel(this);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(font());
    // The parts lie on top of the button. Letting the mouse through them makes a press on the icon
    // or title a press on the button.
    for (QWidget* part : std::initializer_list<QWidget*>{spinner_, icon_, title_}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(part, 0, Qt::AlignVCenter);
    }
    // Never disabled: the order can be switched while a pass runs, and switching starts none.
    connect(this, &QPushButton::clicked, this, [this] { todos_->toggleTriageSort(); });
    // Made last, because render uses the spinner, icon and title, which must exist before the
    // reader can call it.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

TriageButton::~TriageButton() {
    // Ends the reader first, while the labels and the list that render uses still exist.
    reader_.reset();
}

void TriageButton::setAppPalette(const AppPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    render();
}

QSize TriageButton::sizeHint() const {
    // The button's own text and icon are never set, so the stock hint would ignore the parts; the
    // layout knows their real size.
    return layout() ? layout()->sizeHint() : QPushButton::sizeHint();
}

// Takes both flags fresh from the list and sets every part from them, so it can be called again at
// any time.
void TriageButton::render() {
    const triageRules::TriageButtonLook look = triageRules::triageButtonLook(todos_->triageSortEnabled());
    // Depends on the running pass alone: the spinner can show in either order.
    spinner_->setVisible(todos_->triaging());
    symbol_ = qtText(look.symbol);
    // The surrounding colour unless impact order is on.
    const QColor colour =
        look.accentTint ? TextColours::resolved(palette_.accent) : palette().color(QPalette::ButtonText);
    setSymbol(*icon_, look.symbol, TextStyles::pixels(TextStyle::callout), colour);
    title_->setText(qtText(look.title));
    TextColours::setTextColour(*title_, colour);
    setToolTip(qtText(look.help));
    // The visible title belongs to a child label, so the button has to be given its name for
    // screen readers explicitly.
    setAccessibleName(title_->text());
    setAccessibleDescription(toolTip());
    updateGeometry();
}

// Render fixes the symbol and title to a resolved colour, so a new palette needs another render.
// The flag stops a palette change raised by that render from starting it again.
void TriageButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() != QEvent::PaletteChange || restyling_) return;
    restyling_ = true;
    render();
    restyling_ = false;
}

// --- TriageBadge -------------------------------------------------------------------------------

TriageBadge::TriageBadge(TriageItem item, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), defaults_(defaults) {
    setObjectName(QStringLiteral("triageBadge"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setToolTip(QString::fromStdString(triageRules::badgeHelp(item_, encouraging())));
    setAccessibleName(label());
    // `defaults` is kept by reference and must outlive the badge. The wording affects the label's
    // width and the tint too, hence both a new layout request and a repaint.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key.toStdString() != triageRules::encouragingLabelsKey) return;
        setToolTip(QString::fromStdString(triageRules::badgeHelp(item_, encouraging())));
        setAccessibleName(label());
        updateGeometry();
        update();
    });
}

bool TriageBadge::encouraging() const {
    return encouragingTriageLabels(defaults_);
}

QString TriageBadge::label() const {
    return qtText(morvane::label(item_.level, encouraging()));
}

QColor TriageBadge::tint() const {
    return tintColour(item_.level, encouraging());
}

QSize TriageBadge::sizeHint() const {
    return badgeSize(morvane::label(item_.level, encouraging()));
}

void TriageBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = tint();
    const QSize size = sizeHint();
    // The capsule keeps its own height and is centred in whatever height the widget has: 19 in a
    // widget 23 high starts at 2.
    const QRectF capsule = QRectF(0, (height() - size.height()) / 2.0, size.width(), size.height());
    QPainterPath shape;
    const double radius = capsule.height() / 2.0;
    // The border is drawn inside the capsule.
    shape.addRoundedRect(capsule.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
    painter.fillPath(shape, TextColours::withOpacity(colour, 0.14));
    painter.setPen(QPen(TextColours::withOpacity(colour, 0.35), 0.5));
    painter.drawPath(shape);

    const double centre = capsule.center().y();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(badgeInsetX, centre - badgeDot / 2.0, badgeDot, badgeDot));
    painter.setFont(badgeFont());
    painter.setPen(TextColours::secondary(*this));
    // Text starts after the inset, dot and gap, at 7 + 7 + 4 = 18, matching the sum in
    // `badgeSize`.
    const QRectF text(badgeInsetX + badgeDot + badgeGap, capsule.top(), capsule.width(), capsule.height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, label());
}

void TriageBadge::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
        updateGeometry();
}

// --- TriageLabelCell ---------------------------------------------------------------------------

TriageLabelCell::TriageLabelCell(TriageItem item, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
    setObjectName(QStringLiteral("triageLabelCell"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badge_ = new TriageBadge(std::move(item), defaults, this);
    // The badge listens for the same key itself. Which of the two hears first doesn't matter,
    // since each size is worked out from the defaults and not from the other widget.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key.toStdString() == triageRules::encouragingLabelsKey) relayout();
    });
    relayout();
}

QSize TriageLabelCell::sizeHint() const {
    // As wide as the widest level's badge in the wording in force, whatever this one's level.
    const bool encouraging = encouragingTriageLabels(defaults_);
    // Starts as an invalid size, below any real one, so the first badge replaces it. Widths of 60,
    // 52, 66 and 40 end as 66.
    QSize widest;
    for (TriageLevel level :
         {TriageLevel::critical, TriageLevel::high, TriageLevel::medium, TriageLevel::low})
        widest = widest.expandedTo(badgeSize(label(level, encouraging)));
    return widest;
}

// The cell is fixed at the widest size, while the badge keeps its own width at the left edge: a
// badge of 52 in a cell of 66 leaves 14 empty on the right.
void TriageLabelCell::relayout() {
    const QSize size = sizeHint();
    setFixedSize(size);
    badge_->setGeometry(0, 0, badge_->sizeHint().width(), size.height());
}

} // namespace morvane
