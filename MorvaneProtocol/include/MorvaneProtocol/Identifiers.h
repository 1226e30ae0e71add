#pragma once

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

class SessionID : public Identifier<SessionID> {
public:
    using Identifier::Identifier;
    // The first eight characters (all of a shorter text): the brief name of a session in
    // container and guest names, file names and log lines.
    std::string shortForm() const;
};

class ApprovalID : public Identifier<ApprovalID> {
public:
    using Identifier::Identifier;
};

class ProjectID : public Identifier<ProjectID> {
public:
    using Identifier::Identifier;
};

class TodoID : public Identifier<TodoID> {
public:
    using Identifier::Identifier;
    // A to-do identifier serves as its own list identity.
    const std::string& id() const { return rawValue(); }
};

} // namespace morvane
