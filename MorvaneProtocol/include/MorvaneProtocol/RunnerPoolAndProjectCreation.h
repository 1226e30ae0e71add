#pragma once

// Two small exchanges between a host and a connected device: the credential of the user's pool
// of cloud runners, which the Mac that owns the pool hands to a device it trusts with control,
// and a request that the host create a project by cloning a git URL, with the host's answer
// matched by a request identifier. Plain values.

#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The pool's identifier and shared secret authenticate a device to the runner-pool control
// plane (a bearer of `poolID`, a full stop and `secret`). The secret is never logged.
struct WireRunnerPoolCredential {
    std::string poolID;
    std::string secret;
    std::optional<std::string> url; // the control plane the pool belongs to
    Date updatedAt;                 // when the owning Mac obtained it

    // Whether a received credential takes the place of the stored one: only a strictly later
    // one does; with none stored, any.
    static bool shouldReplace(const WireRunnerPoolCredential& received,
                              const std::optional<WireRunnerPoolCredential>& stored) {
        return !stored || stored->updatedAt < received.updatedAt;
    }
};
BOOST_DESCRIBE_STRUCT(WireRunnerPoolCredential, (), (poolID, secret, url, updatedAt))

// A request that the host clone `gitURL` into a new project. The host trims white space and line
// breaks from both ends of the URL; an absent branch or name is the clone operation's choice.
struct WireCreateProjectRequest {
    std::string gitURL;
    std::optional<std::string> branch;
    std::optional<std::string> name;
    std::optional<std::string> requestID; // copied into the answer
};
BOOST_DESCRIBE_STRUCT(WireCreateProjectRequest, (), (gitURL, branch, name, requestID))

// The host's answer: `projectID` and `name` on success, `error` alone on failure.
struct WireProjectCreated {
    std::optional<std::string> requestID;
    std::optional<ProjectID> projectID;
    std::optional<std::string> name;
    std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(WireProjectCreated, (), (requestID, projectID, name, error))

} // namespace morvane
