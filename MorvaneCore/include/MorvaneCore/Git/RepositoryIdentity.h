#pragma once

// How two computers recognise that two checkouts are the same repository: by the smallest root
// commit of HEAD's history, or by the normalised URL of "origin". Both texts travel in project
// descriptors and Daveva manifests and are kept in their records, and every computer compares
// them by ProjectDescriptor::matches, which reads a form written by an earlier release as today's.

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
    // - trimmed of white space and line breaks, and without any URL's user information (see
    //   RemoteURLCredentials: up to the authority's last "@", so no password reaches the identity);
    // - a URL (a "://" before any "/", "?" or "#") loses its scheme, and an empty port its colon;
    // - the scp form, an "@" before the first ":" and that ":" before any "/", "?" or "#"
    //   ("git@host:owner/repo"), becomes host, "/" and path; "host:path" without a user keeps
    //   its colon;
    // - any other text (a local path) is kept, an "@" in it included;
    // - then ASCII letters lower-cased, host and path alike (a port stays in front of the path),
    //   and every trailing "/" and ".git" removed until none is left
    //   (ProjectDescriptor::comparableRemote).
    // The result is its own normal form: normalising it again changes nothing. Pure.
    static std::string normalizedRemoteOf(std::string_view remote);

    friend bool operator==(const RepositoryIdentity&, const RepositoryIdentity&) = default;
};

} // namespace morvane
