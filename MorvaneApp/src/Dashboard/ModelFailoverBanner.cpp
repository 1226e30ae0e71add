/*
 * Shows a row of icon, message and two buttons for whichever failover state holds now: a switch
 * already engaged, an offer the user has not dismissed, or nothing. The constructor builds the
 * widgets without texts, and render() fills them from the dashboards and the default model. The
 * primary button acts on the dashboards, while the secondary only records a key here and renders
 * again. The members that render() sets steer the rest: engaged_ the primary click, offeredKey_
 * the dismissal, shows_ and tint_ the painting.
 */
#include "Dashboard/ModelFailoverBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/ModelFailoverRules.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int failoverIconSide = 16;

} // namespace

ModelFailoverBanner::ModelFailoverBanner(std::shared_ptr<AppStoreState> state, Dashboards& dashboards,
                                         const AppPalette& palette, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), dashboards_(dashboards), palette_(palette),
      tint_(palette.attention) {
    setObjectName(QStringLiteral("modelFailoverBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setFixedSize(failoverIconSide, failoverIconSide);
    row->addWidget(icon_, 0, Qt::AlignTop);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("failoverMessage"));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(TextStyles::font(TextStyle::callout));
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(message_, 1, Qt::AlignTop);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    buttons->setAlignment(Qt::AlignTop | Qt::AlignRight);
    primary_ = new QPushButton(this);
    primary_->setObjectName(QStringLiteral("failoverPrimary"));
    primary_->setDefault(true);
    buttons->addWidget(primary_, 0, Qt::AlignRight);
    secondary_ = new QPushButton(this);
    secondary_->setObjectName(QStringLiteral("failoverSecondary"));
    secondary_->setFlat(true);
    secondary_->setFont(TextStyles::font(TextStyle::caption));
    buttons->addWidget(secondary_, 0, Qt::AlignRight);
    row->addLayout(buttons);

    // One button serves both states, and engaged_, as the last render left it, decides between
    // switching back and switching over.
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (engaged_) {
            dashboards_.cancelModelFailover();
            return;
        }
        // The plan is worked out again at the click instead of being kept from render(), so the
        // models passed on fit the store at that moment. If no offer stands any more, the click
        // does nothing.
        const std::optional<ModelFailoverRules::FailoverPlan> plan = ModelFailoverRules::offer(
            dashboards_.modelFailover(), dashboards_.statusFeeds(), state_->defaultModel());
        if (plan) dashboards_.engageModelFailover(plan->original, plan->alternative);
    });
    // The dismissal is a member of this widget and not part of the store, so render() has to be
    // called by hand for the banner to go.
    connect(secondary_, &QPushButton::clicked, this, [this] {
        dismissedKey_ = offeredKey_;
        render();
    });
    // Comes last because render() uses the labels and buttons created above.
    reader_ = std::make_unique<TrackedReader>(state_->mainExecutor(), [this] { render(); });
}

ModelFailoverBanner::~ModelFailoverBanner() {
    // The reader's callback captures this, so it goes before anything that render() touches.
    reader_.reset();
}

// tint_ is a copy taken out of the palette, so storing a new palette is not enough: render() has
// to pick the tint again.
void ModelFailoverBanner::setPalette(const AppPalette& palette) {
    palette_ = palette;
    render();
}

// An engaged switch wins over an offer. An offer shows unless its key equals the dismissed one:
// after dismissing key "a", a plan with key "b" still appears. While nothing has been dismissed
// the empty optional differs from every key, so the first offer passes.
void ModelFailoverBanner::render() {
    const std::optional<ModelFailover>& engaged = dashboards_.modelFailover();
    const std::vector<StatusFeed>& feeds = dashboards_.statusFeeds();
    const std::optional<std::string>& defaultModel = state_->defaultModel();
    std::optional<ModelFailoverRules::Banner> banner;
    // Cleared on each pass, so that it names only an offer that this pass puts up.
    offeredKey_.reset();
    engaged_ = engaged.has_value();
    if (engaged) {
        banner = ModelFailoverRules::activeBanner(*engaged);
        tint_ = palette_.accent;
    } else if (const std::optional<ModelFailoverRules::FailoverPlan> plan =
                   ModelFailoverRules::offer(engaged, feeds, defaultModel);
               plan && dismissedKey_ != plan->key) {
        banner = ModelFailoverRules::offerBanner(*plan, feeds);
        offeredKey_ = plan->key;
        tint_ = palette_.attention;
    }
    shows_ = banner.has_value();
    setVisible(shows_);
    // Without a banner the hidden children keep their last texts, which the next banner
    // overwrites.
    if (!banner) return;
    // Pixmaps and style sheets hold a fixed colour, so the theme colour is resolved here on each
    // render.
    const QColor tint = TextColours::resolved(tint_);
    icon_->setPixmap(SymbolIcons::tinted(banner->icon, failoverIconSide, tint, devicePixelRatioF()));
    message_->setText(qs(banner->message));
    primary_->setText(qs(banner->primaryTitle));
    primary_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                           "border-radius: 6px; padding: 4px 10px; }")
                                .arg(styleSheetColour(tint)));
    secondary_->setVisible(banner->secondaryTitle.has_value());
    if (banner->secondaryTitle) {
        secondary_->setText(qs(*banner->secondaryTitle));
        secondary_->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; border: none; background: transparent; }")
                .arg(styleSheetColour(TextColours::secondary(*this))));
    }
    // The frame is painted from tint_, which can change with the state, so the banner itself needs
    // repainting as well as its children.
    update();
}

void ModelFailoverBanner::paintEvent(QPaintEvent*) {
    if (!shows_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one-pixel outline is centred on its path. Inset by half a pixel, the left edge runs at
    // 0.5 and the stroke covers 0 to 1, inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(TextColours::withOpacity(tint_, 0.35), 1));
    painter.setBrush(TextColours::withOpacity(tint_, 0.10));
    painter.drawRoundedRect(shape, 12, 12);
}

} // namespace morvane
