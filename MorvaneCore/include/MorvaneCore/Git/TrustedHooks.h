#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

// Where the engine's own git runs in a repository take the user's hooks from when the user keeps
// them in the work tree (a relative core.hooksPath such as ".githooks" or ".husky/_"). git takes
// such a folder from whichever worktree it runs in: in a ship's scratch worktree, a new chat's
// worktree or a transferred chat's, that is the chat's branch, whose hooks the agent wrote. So
// the engine keeps its own copy of the folder (its whole top folder, so that hooks reaching
// their siblings still find them) in "morvane-hooks" of the common git folder, taken from the
// user's checkout, and hands git that copy. What a ship brings into the checkout's hooks folder
// came from a chat: the copy keeps the hooks as they stood before until the user changes the
// folder again (a copy of what the ship left, "morvane-hooks-shipped", tells the two apart).
// Both folders are read-only in every sandbox.
class TrustedHooks {
public:
    // Where the checkout at `root` keeps its hooks, as its core.hooksPath names them now (one git
    // run). A ship looks once and keeps the answer for the folder it hands git and for what it
    // notes after it moved the checkout: the setting lives in the repository's configuration,
    // which a ship does not write.
    static TrustedHooks of(const GitRunner& git, const std::string& root, const std::stop_token& cancel = {});

    // The hooks folder to hand git, its copy brought up to the checkout first; none when the
    // hooks do not live in the checkout's work tree (git's own folder, or a folder elsewhere of
    // the user's), or when the folder could not be copied (logged; git then finds the checkout's
    // own as before).
    std::optional<std::string> folder() const;

    // After a ship moved the checkout: whatever its hooks folder now holds that the copy does not
    // came from the chat, and is noted as such.
    void noteShipped() const;

    // The hooks' place when they live in the checkout's work tree.
    struct Place {
        std::filesystem::path common; // the repository's common git folder
        std::filesystem::path source; // the top folder of the hooks in the checkout
        std::string top;              // its name there
        std::string below; // the hooks folder below it ("" when the top folder is the hooks folder)
    };

private:
    explicit TrustedHooks(std::optional<Place> place) : place_(std::move(place)) {}

    std::optional<Place> place_;
};

} // namespace morvane
