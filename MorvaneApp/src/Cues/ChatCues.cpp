// Placeholder body until the cues land.
#include "Cues/ChatCues.h"

#include "MorvaneCore/AppStore/AppStore.h"
#include "Shell/UserDefaults.h"

namespace morvane {
void installChatCueHooks(AppStore&, UserDefaults&) {}
} // namespace morvane
