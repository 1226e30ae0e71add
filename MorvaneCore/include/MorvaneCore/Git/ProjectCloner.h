#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane {

// Brings repositories into the system: clones, creates with a first commit, points a clone of
// a local folder at that folder's upstream, detects the default branch, names and places new
// clone folders; and owns the Control folder (`~/.morvane/control`), where the repositories
// the application manages itself live.
//
// Threads: a value without mutable state; any number of operations may run at once from any
// thread. Every operation blocks on its git runs (see GitRunner): the clone is bounded by 900
// seconds, every other git run by 120; `cancel` ends a run early with GitRunCancelled.
class ProjectCloner {
public:
    // What host git runs that reach GitHub need: extra environment, and the clean-up of the
    // files written for it, called once after the run whatever its outcome.
    struct HostCredentials {
        GitRunner::Environment env;
        std::function<void()> cleanup;
    };
    struct CommitIdentity {
        std::string name;
        std::optional<std::string> email;
    };
    // What a commit needs: the configured identity, git options placed before the subcommand
    // (identity and signing), extra environment and the clean-up of files written for signing.
    struct CommitCredentials {
        std::optional<CommitIdentity> identity;
        std::vector<std::string> flags;
        GitRunner::Environment env;
        std::function<void()> cleanup;
    };
    // Where the credentials come from; an empty function stands for "none configured". The
    // credential service provides the real ones.
    struct Credentials {
        std::function<HostCredentials()> host;
        std::function<CommitCredentials()> commit;
    };

    static constexpr double cloneTimeout = 900;
    // The author address of the first commit when git has no user.email configured.
    static constexpr std::string_view fallbackAuthorEmail = "morvane@localhost";
    static constexpr std::string_view fallbackAuthorName = "Morvane";

    explicit ProjectCloner(GitRunner git, Credentials credentials = {})
        : git(std::move(git)), credentials(std::move(credentials)) {}

    GitRunner git;
    Credentials credentials;

    // `<home>/.morvane/control`, home being $HOME or else the account's home folder.
    static std::string controlBase();
    // Whether the path, symbolic links resolved, is the control base or lies inside it. A
    // sibling whose name merely begins with the base's name is not inside.
    static bool isControlled(std::string_view path);
    // The folders directly in the control base that hold a ".git" (folder or file), in
    // listing order; empty when the base cannot be listed.
    static std::vector<std::string> controlledRemnants();

    // Makes the destination's parent folder (a std::filesystem::filesystem_error when that
    // fails) and clones the source (URL or local path) into the destination, with the whole
    // history. A non-zero status throws GitError::CommandFailed labelled with every argument;
    // a partly written destination is left for the caller to remove.
    void clone(const std::string& source, const std::string& destination, const std::optional<GitRef>& branch,
               std::stop_token cancel = {}) const;

    // The checked-out branch, or "main" for a detached or unborn HEAD and for any git failure.
    // Throws only GitRunCancelled.
    GitRef detectDefaultBranch(const std::string& repository, std::stop_token cancel = {}) const;

    // Makes the existing folder a repository on `branch` with one empty "Initial commit",
    // falling back to the author "Morvane" <fallbackAuthorEmail> where git has no identity.
    // Throws GitError::CommandFailed for a failed `git init` or commit, and runner errors.
    void initRepo(const std::string& folder, const GitRef& branch, std::stop_token cancel = {}) const;

    // For a clone of a local folder: its origin becomes the source's origin, or is removed
    // when the source has none. Failures are ignored; throws only GitRunCancelled.
    void adoptUpstreamRemote(const std::string& localSource, const std::string& clonePath,
                             std::stop_token cancel = {}) const;

    // Whether git would reach `url` over https, ssh or git, read as git reads a remote: a
    // "<helper>::<address>" goes to a remote helper (no); a "<scheme>://" URL by its scheme
    // ("https", "ssh", "git", "git+ssh" or "ssh+git", in any case); anything else with a ":"
    // after at least one character and before any "/" is the scp form of ssh
    // ("git@host:owner/repo"); the rest is a local path (no). Expects trimmed text. Pure.
    static bool clonesOverNetwork(std::string_view url);

    // The slug of the URL's last path part without ".git" ("repo" when nothing is left):
    // "https://host/team/My Repo.git/" gives "my-repo", "git@host:team/tool.git" gives "tool".
    static std::string repoFolderName(std::string_view gitURL);

    // parent/folder, or parent/folder-2, -3, … : the first at which nothing exists (a dangling
    // symbolic link counts as something). The folder name is made a safe path component.
    static std::string uniqueDestination(const std::string& parent, std::string_view folder);
};

} // namespace morvane
