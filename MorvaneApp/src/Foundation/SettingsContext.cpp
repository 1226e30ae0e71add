#include "Foundation/SettingsContext.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

std::shared_ptr<AppStoreState> SettingsContext::state() const {
    return store;
}

} // namespace morvane
