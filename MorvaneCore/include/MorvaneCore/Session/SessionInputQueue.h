#pragma once

// The user's input that waits for a chat's next turn, in arrival order, and what the chat's
// record shows of it. A plain value: the controller that owns it confines it to its strand.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace morvane {

class SessionInputQueue {
public:
    struct Entry {
        AgentInput input;
        QueuedMessage display;
        // Sent with the next turn but neither shown nor echoed again: input the transcript
        // already shows, or that was sent without an echo.
        bool silent = false;
    };

    // What the chat's record shows: the visible entries, and their texts one per line (an
    // entry of attachments only by its file names), absent when there is nothing to show.
    struct Mirror {
        std::vector<QueuedMessage> messages;
        std::optional<std::string> text;
    };

    // What a turn takes: every entry (silent ones too) and then the extra input, as one input;
    // and the texts of the visible ones (and of the extra input when it is echoed), one per line.
    struct Taken {
        AgentInput combined;
        std::string echo;
    };

    bool empty() const { return entries_.empty(); }
    void push(Entry entry) { entries_.push_back(std::move(entry)); }
    // Input a turn could not take goes back first.
    void pushFront(Entry entry) { entries_.push_front(std::move(entry)); }
    void clear() { entries_.clear(); }
    // The entry whose display has this identifier, taken out; nothing when none has.
    std::optional<QueuedMessage> remove(const std::string& id);
    // Empties the queue.
    Taken take(std::optional<AgentInput> extra, bool echoExtra);

    Mirror mirror() const;

private:
    std::deque<Entry> entries_;
};

} // namespace morvane
