#pragma once

// One moment of the activity feed that every device of the mesh shows.

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

struct FeedEvent {
    // What happened. Any text is a kind, so that a kind a newer device introduces is carried
    // unchanged; the named ones are those this system records.
    class Kind : public Identifier<Kind> {
    public:
        using Identifier::Identifier;
        static Kind finished() { return Kind("finished"); }
        static Kind needsInput() { return Kind("needsInput"); }
        static Kind needsApproval() { return Kind("needsApproval"); }
        static Kind responded() { return Kind("responded"); }
        static Kind shipped() { return Kind("shipped"); }
        static Kind transferredOut() { return Kind("transferredOut"); }
        static Kind transferredIn() { return Kind("transferredIn"); }
        static Kind error() { return Kind("error"); }
        static Kind dispatched() { return Kind("dispatched"); }
    };
};

} // namespace morvane
