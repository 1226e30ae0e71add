#pragma once

#include "MorvaneCore/Intelligence/PowerSource.h"

class QWidget;

namespace morvane {

struct SettingsContext;

// The pane over a given power supply; the factory reads the system's.
QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent, PowerSource::State power);

} // namespace morvane
