#pragma once

// A git project as one device describes it, and the test by which two devices decide that their
// descriptions name the same project: when a session moves between Macs, when a runner's projects
// are matched for a dispatch, and when a peer's project is mapped to a local one.

#include <optional>
#include <string>
#include <string_view>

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
    // empty and equal, or both remotes are present and their comparable forms are not empty and
    // equal. Otherwise exact text comparison; the answer is the same with the operands swapped.
    bool matches(const ProjectDescriptor& other) const;

    // A normalised remote without any trailing white space, "/" or ".git", removed over and over
    // until none is left, so that the result is its own comparable form. Devices and Daveva
    // manifests of earlier releases took one ".git" off before the slashes and kept
    // "…/repo.git/" as "…/repo.git"; this form of that text is today's "…/repo", so a project
    // described the old way still meets its clone. Nothing else changes: case stays as written.
    static std::string comparableRemote(std::string_view normalizedRemote);
};
BOOST_DESCRIBE_STRUCT(ProjectDescriptor, (),
                      (projectID, name, rootCommitSHA, normalizedRemote, defaultBranch))

} // namespace morvane
