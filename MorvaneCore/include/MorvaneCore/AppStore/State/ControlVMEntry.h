#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct ControlVMSuspended {
    bool toDisk = false; // the guest's memory was saved to disk rather than kept in memory
};
BOOST_DESCRIBE_STRUCT(ControlVMSuspended, (), (toDisk))
struct ControlVMNoPayload {};
BOOST_DESCRIBE_STRUCT(ControlVMNoPayload, (), ())

// A guest's state. Two suspended guests are in the same state only when both kept their memory
// in the same place.
struct ControlVMStatus
    : TaggedUnion<Case<"suspended", ControlVMSuspended>, Case<"booting", ControlVMNoPayload>,
                  Case<"running", ControlVMNoPayload>, Case<"resuming", ControlVMNoPayload>> {
    using Suspended = Case<"suspended", ControlVMSuspended>;
    using Booting = Case<"booting", ControlVMNoPayload>;
    using Running = Case<"running", ControlVMNoPayload>;
    using Resuming = Case<"resuming", ControlVMNoPayload>;

    using TaggedUnion::TaggedUnion;

    static ControlVMStatus suspended(bool toDisk) { return Suspended{{toDisk}}; }
    static ControlVMStatus booting() { return Booting{}; }
    static ControlVMStatus running() { return Running{}; }
    static ControlVMStatus resuming() { return Resuming{}; }
};

// One guest virtual machine, as the control panel lists it. Identified by `name`: two entries
// of one name are the same row, whatever else differs. Compared field by field.
struct ControlVMEntry {
    std::optional<SessionID> sessionID; // absent for a guest that serves no chat
    std::string name;
    std::string title;
    GuestOS os = GuestOS::macOS;
    ControlVMStatus status;
    std::optional<MacVMResourceSample> usage;
    std::optional<std::string> detail; // an extra line of detail
    bool stoppable = false;            // the interface may offer to stop the guest

    const std::string& id() const { return name; }
    std::string_view kindLabel() const { return os == GuestOS::linux ? "Linux" : "macOS"; }
};
BOOST_DESCRIBE_STRUCT(ControlVMEntry, (), (sessionID, name, title, os, status, usage, detail, stoppable))

} // namespace morvane
