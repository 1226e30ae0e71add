/*
 * A button that moves from offering to skip a call to a disabled, skipped look. `state_` decides
 * the title, colours and enabled state, which `restyle` applies, so each change of state must be
 * followed by a call to it. `bind` resets the state along with the action.
 */
#include "TranscriptRows/SkipToolCallButton.h"

#include <QPainter>

#include "TranscriptRows/RowPieces.h"
#include "Widgets/StyleSheetColour.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

SkipToolCallButton::SkipToolCallButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(rowText(SkipToolCall::help));
    QFont f = TextStyles::font(TextStyle::caption);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setIconSize(QSize(10, 10));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, [this] { pressed(); });
    restyle();
}

void SkipToolCallButton::bind(const AppPalette& palette, std::function<void()> action) {
    palette_ = palette;
    action_ = std::move(action);
    state_ = {};
    restyle();
}

void SkipToolCallButton::pressed() {
    // A press the state refuses ends here, before the action.
    if (!state_.press()) return;
    // The button is disabled before the action runs, and an empty action still leaves it skipped.
    restyle();
    if (action_) action_();
}

void SkipToolCallButton::restyle() {
    const bool skipped = state_.skipped();
    const QColor label = skipped ? TextColours::tertiary(*this) : TextColours::resolved(palette_.attention);
    QColor fill = TextColours::withOpacity(palette_.attention, 0.14);
    if (skipped) {
        fill = TextColours::secondary(*this);
        // Multiplied, so a colour that is already translucent gets fainter still.
        fill.setAlphaF(fill.alphaF() * 0.14f);
    }
    setText(rowText(state_.title()));
    setEnabled(!skipped);
    // The icon is tinted like the label; the theme's symbolic icons are drawn as a mask.
    const QPixmap tinted =
        SymbolIcons::tinted("forward.end.alt.fill", iconSize().width(), label, devicePixelRatioF());
    QIcon icon;
    icon.addPixmap(tinted, QIcon::Normal);
    // Without a pixmap for the disabled mode, Qt would derive a greyed one and lose the tint.
    icon.addPixmap(tinted, QIcon::Disabled);
    setIcon(icon);
    setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px;"
                                 " padding: 1px 8px; } QPushButton:disabled { color: %1; }")
                      .arg(styleSheetColour(label), styleSheetColour(fill)));
}

} // namespace morvane
