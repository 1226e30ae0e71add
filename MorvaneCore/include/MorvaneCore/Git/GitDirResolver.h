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
    // `protectedGitFolderMounts` of the folder `commonDirMount` gives; empty when it gives none.
    static std::vector<ContainerSpec::Mount> protectedCommonDirMounts(std::string_view worktree);
    // `gitFolder` writable at its own path, followed by read-only mounts at their own paths of
    // what the host's git later reads or runs from there and git in a container need not write:
    // the "hooks" folder, "config", "config.worktree", "info" (excludes, attributes, the sparse
    // checkout), "objects/info" (alternates) and "morvane-ship" (the ship's scratch worktrees).
    // Each but "config" is made first when missing, since a read-only mount needs something to
    // lie over and one the sandbox made itself would be its own; "objects" gets a writable mount
    // of its own, so that its read-only "info" cannot be renamed away with it. A "hooks" or "config"
    // the user linked elsewhere is theirs and kept (no sandbox could make either); the others are
    // never mounted through a link, and a link the user keeps there stays as it is (see
    // linkStoppingContainer).
    static std::vector<ContainerSpec::Mount> protectedGitFolderMounts(std::string_view gitFolder);

    // Why a container may not be given the git folder of `worktree`: one of the entries of the
    // common folder it would see read-only (or "objects") is a link of the user's, which the
    // container could replace, since it lies in the writable folder. The sentence names the link;
    // none when there is none. (A link at a chat's own "config.worktree" is its sandbox's, and
    // worktreeGitMounts replaces it.)
    static std::optional<std::string> linkStoppingContainer(std::string_view worktree);

    enum class Entry { folder, emptyFile };
    // Makes `relative` below `folder` as `kind` (a folder, or an empty 0644 file, which changes
    // nothing for git) when missing, following no link on the way: an entry of the other kind is
    // removed, and the replacement logged. A link there is left as it is. False, logged, when it
    // is a link, could not be made or a folder above it is no real folder: what is there then
    // must not be mounted.
    static bool makeMountTarget(std::string_view folder, std::string_view relative, Entry kind);
    // What git in `worktree` needs of its repository in a container and no more: the mounts of
    // `protectedGitFolderMounts` of its common folder (of its own ".git" for a main checkout), then
    // the repository's "worktrees" read-only with only the worktree's own private folder writable
    // and its "config.worktree" read-only over that, so that no container rewrites another
    // worktree's pointers nor sets what the host's git reads in a worktree. A private folder
    // whose "config.worktree" cannot be made stays read-only. With `shared` (a container that
    // outlives its first chat and serves chats made after it started, whose private folders
    // must be writable in it) each private folder the repository records then, but a ship's
    // scratch worktree's, gets its "config.worktree" read-only, and "worktrees" stays writable
    // unless git reads worktrees' own settings there (then it is read-only, every recorded
    // private folder writable). Empty when there is no git folder to give.
    // For a chat's own container (not `shared`) in a linked worktree, the mounts also keep
    // read-only what git in the user's checkout writes by name in the common folder and would
    // follow a link at (COMMIT_EDITMSG, TAG_EDITMSG, FETCH_HEAD and the reflogs in "logs"), the
    // reflog of the worktree's own branch (from its HEAD, when that names a plain branch) writable
    // over that. So git inside cannot make a reflog for another ref ("git stash" among them): the
    // container's environment turns core.logAllRefUpdates off.
    static std::vector<ContainerSpec::Mount> worktreeGitMounts(std::string_view worktree, bool shared);
    static void protectCommonWrites(std::vector<ContainerSpec::Mount>& mounts, const std::string& common,
                                    std::string_view worktree);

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
