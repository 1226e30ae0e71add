#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {

namespace {

// An empty text is what a probe of an empty repository, or a failed one, leaves behind: it says
// nothing about the project, so it must not make two unrelated ones equal.
bool descriptorTextsMatch(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && !a->empty() && *a == *b;
}

} // namespace

bool ProjectDescriptor::matches(const ProjectDescriptor& other) const {
    if (projectID.rawValue() == other.projectID.rawValue()) return true;
    if (descriptorTextsMatch(rootCommitSHA, other.rootCommitSHA)) return true;
    return descriptorTextsMatch(normalizedRemote, other.normalizedRemote);
}

} // namespace morvane
