/*
 * Builds the usage pane as a scrolling column: a caption, then two usage cards when a store
 * exists. The cards read the context's state, and one closure keeps their palette in step with the
 * stored defaults, run once at build time and again on each change signal.
 */
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Dashboard/UsageCards.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "Settings/SettingsPaneFactories.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SettingsControls.h"

namespace morvane {

QWidget* makeUsageSettingsTab(SettingsContext& context, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("UsageSettingsTab"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it and the cards inside.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    layout->addWidget(makeCaption(
        QStringLiteral("The same account-wide subscription limits shown on the home dashboard.")));
    // Without a store the pane holds just the caption and the stretch.
    if (context.store) {
        auto* quota = new QuotaCard(context.state(), context.dashboards(), QStringLiteral("Claude"), column);
        if (context.knownProviders) quota->setKnownProviders(context.knownProviders);
        auto* codex = new CodexUsageCard(context.state(), QStringLiteral("Codex"), column);
        layout->addWidget(quota);
        layout->addWidget(codex);
        // Captures the defaults by reference but not the context, so the defaults must outlive the
        // column. The column is also the connection's context object: its destruction ends the
        // connection, so the card pointers are not used afterwards.
        auto recolour = [quota, codex, &defaults = context.defaults] {
            const AppPalette palette = storedPalette(defaults, false);
            quota->setAppPalette(palette);
            codex->setAppPalette(palette);
        };
        // The signal reports later changes only; this call gives the cards their first palette.
        recolour();
        // The colour-vision setting picks the meters' colours.
        QObject::connect(&context.defaults, &UserDefaults::changed, column, recolour);
    }
    // Takes up the spare height, keeping the content at the top.
    layout->addStretch(1);
    scroll->setWidget(column);
    return scroll;
}

} // namespace morvane
