#pragma once

// Where a worktree's git data lives, read from its pointer files without running git: a linked
// worktree's ".git" names its private folder, which names the repository's common folder. A
// container that gets the worktree needs the common folder too.
//
// Every path answered is standardised: "~" expanded, empty and "." components dropped, ".."
// resolved, no trailing "/". Nothing here throws; a pointer that cannot be read or parsed
// gives nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

struct GitDirResolver {
    // The private git folder named by the first "gitdir:" line of a ".git" file; a relative
    // value is taken from `relativeTo` (the worktree folder).
    static std::optional<std::string> parseGitdirPointer(std::string_view text, std::string_view relativeTo);
    // The repository's common git folder: the worktree's own ".git" folder for a main
    // repository, else what the private folder's "commondir" names (the private folder itself
    // without one).
    static std::optional<std::string> commonDir(std::string_view worktree);
    // The common folder mounted at its own path, when it lies outside the worktree and the
    // repository itself records this worktree as the owner of the private folder its ".git"
    // names. Whoever can write the worktree can rewrite its ".git" to point anywhere; the
    // repository's own record is what tells a real linked worktree from such a pointer.
    static std::optional<ContainerSpec::Mount> commonDirMount(std::string_view worktree, bool readOnly);
    // The writable common-folder mount followed by read-only mounts of its "hooks" folder and
    // "config" file at their own paths, so that nothing written inside the container is later
    // run by the host's git. The hooks folder is made first when git has not made it. Empty when
    // there is no common-folder mount.
    static std::vector<ContainerSpec::Mount> protectedCommonDirMounts(std::string_view worktree);
    // Makes `gitFolder`'s "hooks" folder when it is missing: a read-only mount needs something to
    // lie over, and a hooks folder a sandbox could make itself holds a hook the host's next
    // commit runs. False when it could not be made.
    static bool makeHooksFolder(std::string_view gitFolder);

    // What the host's git runs in a chat worktree are confined to, found from the project's
    // checkout `root` (the user's, which no sandbox writes) and never from the worktree's own
    // ".git": the common folder of `root`, and the private folder in its "worktrees" whose
    // "gitdir" record names the worktree (the one named after the worktree's folder first, as
    // git names it) and whose "commondir" leads back to that common folder. Nothing when `root`
    // has no git folder or no such private folder names the worktree: git would write the
    // worktree's refs wherever a rewritten "commondir" says.
    static std::optional<GitRunner::Confinement> worktreeConfinement(std::string_view root,
                                                                     std::string_view worktree);
    // Whether the worktree's own ".git" is a file naming `gitDir` (a confinement's private
    // folder) as its private folder, the paths compared as written or with links resolved: what
    // git checks before it removes a worktree, and what a sandbox's rewrite of ".git" breaks.
    static bool pointerNames(std::string_view worktree, std::string_view gitDir);

    static std::string standardised(std::string_view path);
};

} // namespace morvane
