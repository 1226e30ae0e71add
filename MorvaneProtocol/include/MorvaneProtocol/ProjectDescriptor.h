#pragma once

// A git project as one device describes it, and the test by which two devices decide that their
// descriptions name the same project: when a session moves between Macs, when a runner's projects
// are matched for a dispatch, and when a peer's project is mapped to a local one.

#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct ProjectDescriptor {
    ProjectID projectID; // on the describing device
    std::string name;
    std::optional<std::string> rootCommitSHA;    // as the describing device's git probe reports it
    std::optional<std::string> normalizedRemote; // already normalized by the describing device
    std::string defaultBranch;

    // The same project when the identifiers are equal, or both root commits are present, not
    // empty and equal, or both remotes are present, not empty and equal. Exact text comparison
    // throughout; the answer is the same with the operands swapped.
    bool matches(const ProjectDescriptor& other) const;
};
BOOST_DESCRIBE_STRUCT(ProjectDescriptor, (),
                      (projectID, name, rootCommitSHA, normalizedRemote, defaultBranch))

} // namespace morvane
