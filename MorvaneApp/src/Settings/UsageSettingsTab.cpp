#include <QLabel>

#include "Settings/SettingsContext.h"
#include "Settings/SettingsPaneFactories.h"

namespace morvane {

QWidget* makeUsageSettingsTab(SettingsContext&, QWidget* parent) {
    return new QLabel(QStringLiteral("This pane is being built."), parent);
}

} // namespace morvane
