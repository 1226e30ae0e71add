#pragma once

// One moment of the activity feed that every device of the mesh shows: recorded by the Mac where
// it happened and published there as a cast on the "activity" channel, whose payload is the
// event's CBOR form.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Coded as a map keyed by the field names. `id`, `kind`, `sessionID` and `at` are required; the
// three names read as empty text when missing or null, so that an event another writer left
// them out of still shows; an absent optional is left out of the map.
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

    // The type of the casts that carry feed events, and their channel.
    static constexpr std::string_view typeID = "morvane.feed.event.v1";
    static constexpr std::string_view channel = "activity";

    std::string id; // a UUID in its upper-case 36-character form, made when the event is recorded
    Kind kind;
    SessionID sessionID;
    std::string sessionTitle; // the chat's title when the event was recorded
    std::string projectName;  // empty when the chat has no known project
    std::string hostName;     // display name of the Mac that recorded the event
    std::optional<std::string> detail;
    std::optional<ApprovalID> approvalID;         // with needsApproval and responded
    std::optional<std::string> counterpartHostID; // the other Mac of a move
    std::optional<std::string> counterpartHostName;
    Date at;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "sessionTitle" || key == "projectName" || key == "hostName"
                   ? FieldRule::defaultWhenMissing
                   : FieldRule::standard;
    }
    void didDecode(); // raises for an "id" that is no UUID
};
BOOST_DESCRIBE_STRUCT(FeedEvent, (),
                      (id, kind, sessionID, sessionTitle, projectName, hostName, detail, approvalID,
                       counterpartHostID, counterpartHostName, at))

} // namespace morvane
