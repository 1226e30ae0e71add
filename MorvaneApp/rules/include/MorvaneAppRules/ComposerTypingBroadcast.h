#pragma once

// This device's typing state for a chat, streamed to the user's other devices so that their
// composers lock while this one writes. Without a mesh there is nobody to tell: the app passes
// the off form, tests a recording fake.

#include <string>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ComposerTypingBroadcast {
public:
    virtual ~ComposerTypingBroadcast() = default;
    // The draft as it is now, untrimmed; an empty text ends this device's typing state.
    virtual void composerDraftChanged(const SessionID& chat, const std::string& text) = 0;
    virtual void composerDraftEnded(const SessionID& chat) = 0;
};

class OffComposerTypingBroadcast final : public ComposerTypingBroadcast {
public:
    void composerDraftChanged(const SessionID&, const std::string&) override {}
    void composerDraftEnded(const SessionID&) override {}
};

} // namespace morvane
