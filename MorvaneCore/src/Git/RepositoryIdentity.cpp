#include "MorvaneCore/Git/RepositoryIdentity.h"

#include "MorvaneCore/Git/RemoteURLCredentials.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

ProjectDescriptor RepositoryIdentity::describing(const Project& project) const {
    return ProjectDescriptor{project.id, project.name, rootCommitSHA, normalizedRemote,
                             project.defaultBranch.value};
}

std::string RepositoryIdentity::normalizedRemoteOf(std::string_view remote) {
    const std::string text = text::trimmed(remote);
    std::string out;
    const std::size_t scheme = text.find("://");
    const std::size_t colon = text.find(':');
    const std::size_t at = text.find('@');
    if (scheme != std::string::npos) {
        out = RemoteURLCredentials::withoutUserInfo(text).substr(scheme + 3);
    } else if (at != std::string::npos && colon != std::string::npos && at < colon) {
        // ssh logs in as everything before the host's "@", an "@" in the user name included.
        const std::size_t host = text.rfind('@', colon) + 1;
        out = text.substr(host, colon - host) + "/" + text.substr(colon + 1);
    } else {
        out = text;
    }
    if (out.ends_with(".git")) out.resize(out.size() - 4);
    while (out.ends_with('/'))
        out.pop_back();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace morvane
