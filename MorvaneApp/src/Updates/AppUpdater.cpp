// Placeholder bodies until the updater lands.
#include "Updates/AppUpdater.h"

namespace morvane {
AppUpdater::AppUpdater(std::unique_ptr<UpdateDriver> driver, QObject* parent)
    : QObject(parent), driver_(std::move(driver)) {}
AppUpdater::~AppUpdater() = default;
} // namespace morvane
