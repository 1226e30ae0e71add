// Placeholder bodies until the sheet lands.
#include "Views/AddProjectSheet.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {
AddProjectSheet::AddProjectSheet(std::shared_ptr<AppStore> store, QWidget* parent)
    : QDialog(parent), store_(std::move(store)) {}
AddProjectSheet::~AddProjectSheet() = default;
} // namespace morvane
