#include "MorvaneProtocol/ProjectDescriptor.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// An empty text is what a probe of an empty repository, or a failed one, leaves behind: it says
// nothing about the project, so it must not make two unrelated ones equal.
bool descriptorTextsMatch(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && !a->empty() && *a == *b;
}

std::optional<std::string> comparable(const std::optional<std::string>& remote) {
    if (!remote) return std::nullopt;
    return ProjectDescriptor::comparableRemote(*remote);
}

} // namespace

std::string ProjectDescriptor::comparableRemote(std::string_view normalizedRemote) {
    std::string out(normalizedRemote);
    for (std::string before; before != out;) {
        before = out;
        out = text::trimmed(out);
        while (out.ends_with('/'))
            out.pop_back();
        if (out.ends_with(".git")) out.resize(out.size() - 4);
    }
    return out;
}

bool ProjectDescriptor::matches(const ProjectDescriptor& other) const {
    if (projectID.rawValue() == other.projectID.rawValue()) return true;
    if (descriptorTextsMatch(rootCommitSHA, other.rootCommitSHA)) return true;
    return descriptorTextsMatch(comparable(normalizedRemote), comparable(other.normalizedRemote));
}

} // namespace morvane
