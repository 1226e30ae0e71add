#pragma once

// How two computers recognise that two checkouts are the same repository: by the smallest root
// commit of HEAD's history, or by the normalised URL of "origin". Both texts travel in project
// descriptors and Daveva manifests and are kept in their records, and every computer compares
// them as exact text, so the normal form below is the one those records already hold.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct Project;
struct ProjectDescriptor;

// A repository's identity across computers; either half may be unknown.
struct RepositoryIdentity {
    std::optional<std::string> rootCommitSHA;
    std::optional<std::string> normalizedRemote;

    // The descriptor another computer matches `project` by, with this identity.
    ProjectDescriptor describing(const Project& project) const;

    // The comparable form of a remote, so that clones of one repository compare equal:
    // - trimmed of white space and line breaks;
    // - a URL ("://") loses its scheme and its user information (see RemoteURLCredentials:
    //   up to the authority's last "@", so no password reaches the identity);
    // - the scp form, an "@" before the first ":" ("git@host:owner/repo"), becomes host, "/"
    //   and path; "host:path" without a user keeps its colon;
    // - any other text (a local path) is kept, an "@" in it included;
    // - then one trailing ".git" and after it every trailing "/" removed, and ASCII letters
    //   lower-cased, host and path alike. A port stays in front of the path.
    // Pure.
    static std::string normalizedRemoteOf(std::string_view remote);

    friend bool operator==(const RepositoryIdentity&, const RepositoryIdentity&) = default;
};

} // namespace morvane
