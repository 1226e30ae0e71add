#pragma once

// What the composer's typing alone writes, observed as the store's state is: per chat, the text
// waiting to be published, when it was last published and to which device, and the tasks that
// publish it, end it when the user stops typing and expire a peer's. Its readers ask
// `ComposerTyping`. What is shown of every chat's typing (`composerTypingBySession`) stays in
// the store's state, since the runners read it.

#include <map>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ComposerPublishingState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS ComposerPublishingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ComposerTyping/ComposerTypingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
