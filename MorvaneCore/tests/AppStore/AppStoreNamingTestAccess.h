#pragma once

// The private steps of chat naming and chat opening, as the tests call them, and the language
// model that answers chat titles call by call (`NamingIntelligence.h`).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "NamingIntelligence.h"

namespace morvane {

struct AppStoreNamingTestAccess {
    static void maybeRenameSession(AppStore& store, const SessionID& id,
                                   std::shared_ptr<SessionController> controller) {
        store.chats().maybeRenameSession(id, std::move(controller));
    }
};

} // namespace morvane
