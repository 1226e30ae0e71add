#pragma once

// The row kinds a chat's transcript list draws with, as the detail column and the scratch-chat
// window both show them: the chat's items (reading the store's summary lines of tool calls and
// the model's lines of tool groups) and the working line.

#include <memory>

#include "MorvaneAppRules/ToolCallDisplay.h"
#include "Transcript/TranscriptRowView.h"

namespace morvane {

class AppStoreState;
class OpenChat;
class TranscriptListView;
class UserDefaults;

struct ChatTranscriptKinds {
    // The rows read the store's summary lines through it: keep it as long as the list.
    std::unique_ptr<ToolCallDisplay::StoreSummaryLines> summaryLines;
    // What the item rows were given, for the cards and bars drawn beside the list.
    TranscriptRowEnvironment environment;
};

ChatTranscriptKinds registerChatTranscriptKinds(TranscriptListView& list, AppStoreState& store,
                                                const OpenChat& openChat, UserDefaults& defaults);

} // namespace morvane
