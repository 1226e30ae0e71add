/*
 * Fills one environment for the item rows, registers the item and working-line kinds with the
 * list, and returns the environment together with the object it points to.
 */
#include "SessionDetailView/ChatTranscriptKinds.h"

#include "MorvaneAppRules/ToolGroupRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "SessionDetailView/WorkingLineRowKind.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "TranscriptList/TranscriptListView.h"

namespace morvane {

ChatTranscriptKinds registerChatTranscriptKinds(TranscriptListView& list, AppStoreState& store,
                                                const OpenChat& openChat, UserDefaults& defaults) {
    ChatTranscriptKinds kinds;
    kinds.summaryLines = std::make_unique<ToolCallDisplay::StoreSummaryLines>(openChat);
    // This is a bare pointer into `kinds.summaryLines`. Returning the struct moves the unique_ptr
    // but not the object behind it, so the pointer stays good for the caller.
    kinds.environment.summaryLines = kinds.summaryLines.get();
    kinds.environment.modelLines = std::make_shared<ToolGroup::StoreModelLines>(openChat);
    kinds.environment.defaults = &defaults;
    kinds.environment.executor = store.mainExecutor();
    list.registerKind(TranscriptItemRowKind::name,
                      std::make_unique<TranscriptItemRowKind>(kinds.environment));
    list.registerKind(WorkingLineRowKind::name, std::make_unique<WorkingLineRowKind>());
    return kinds;
}

} // namespace morvane
