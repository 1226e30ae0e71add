#pragma once

// A store over real files with live chats (AppStoreLiveChatTest), plus what the remote reads and
// the Daveva tests share: chats written with a given number of events.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "AppStoreLiveChatFixture.h"

namespace morvane::testing {

class RemoteReadsRig : public AppStoreLiveChatTest {
protected:
    // A stored chat whose transcript holds `count` replies numbered 1 to `count`.
    Session saveChatWithEvents(const std::string& id, int count,
                               std::optional<std::string> worktreePath = std::nullopt) {
        return saveChatWriting(
            id, std::move(worktreePath), [&](TranscriptWriter& writer, const SessionID& chat) {
                for (int n = 1; n <= count; ++n)
                    writer.append(event(chat, kind::AssistantText{{"reply-" + std::to_string(n), "Reply"}}));
            });
    }
};

} // namespace morvane::testing
