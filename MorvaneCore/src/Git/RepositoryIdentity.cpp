#include "MorvaneCore/Git/RepositoryIdentity.h"

#include <algorithm>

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
    // The user information goes first, whatever the reading below: no password reaches the
    // identity, not even from a text that is no URL but holds one.
    const std::string text = RemoteURLCredentials::withoutUserInfo(text::trimmed(remote));
    std::string out;
    const std::size_t scheme = text.find("://");
    const std::size_t colon = text.find(':');
    const std::size_t at = text.find('@');
    // A "/", "?" or "#" ends an authority: one before a "://" or a ":" puts that in a path, the
    // way git reads them, and so a normal form is read as the plain text it is.
    const std::size_t pathStart = text.find_first_of("/?#");
    if (scheme != std::string::npos && pathStart > scheme) {
        out = text.substr(scheme + 3);
        // An empty port is the default one, and its colon would read as a scheme's.
        const std::size_t authorityEnd = std::min(out.find_first_of("/?#"), out.size());
        if (authorityEnd > 0 && out[authorityEnd - 1] == ':') out.erase(authorityEnd - 1, 1);
    } else if (at != std::string::npos && colon != std::string::npos && at < colon && pathStart > colon) {
        // ssh logs in as everything before the host's "@", an "@" in the user name included.
        const std::size_t host = text.rfind('@', colon) + 1;
        out = text.substr(host, colon - host) + "/" + text.substr(colon + 1);
    } else {
        out = text;
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ProjectDescriptor::comparableRemote(out);
}

} // namespace morvane
