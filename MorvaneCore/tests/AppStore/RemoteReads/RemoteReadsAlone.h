#pragma once

// The remote reads built alone over the open chat and the domains below it, with chats restored
// from a real SQLite file and real transcript files: chats written with a given number of events.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"

namespace morvane::testing {

class RemoteReadsAlone : public OpenChatOverStoredChats {
protected:
    // The reads over the open chat, as the store registers them.
    void makeReads() {
        makeRig({}, [](DomainRig& rig) {
            rig.add<RemoteReads, OpenChat>("RemoteReads", [&rig](const DomainRegistry::Dependencies& deps) {
                return std::make_unique<RemoteReads>(rig.state(), deps.get<OpenChat>());
            });
        });
    }
    RemoteReads& remoteReads() { return rig->get<RemoteReads>(); }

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
