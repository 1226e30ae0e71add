#pragma once

// The view a git run in a chat's confined worktree takes place in: a mount namespace (made by
// bubblewrap, with a user namespace of its own where the engine is not root) that holds what the
// chat's sandbox can reach and no more. The worktree and the repository's common git folder are
// writable at their own paths, with what a container sees read-only there read-only here too
// (hooks, configuration, info, alternates, the other worktrees' records, the worktree's own
// settings); /usr and the few files of /etc that programs need are read-only; /tmp and /dev are
// private; there is no network, no /proc and nothing of the user's home. So a link, a ".." or a
// folder swapped for a link that the sandbox wrote resolves to what the sandbox could already touch,
// however it was swapped while git ran, and whatever git writes through it lands where the sandbox
// could already write.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"

namespace morvane::git_view {

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// One setting of a listing of `git config --list --show-scope -z`: where it comes from ("system",
// "global", "local", "worktree", "command"), its name (section and key in lower case, a subsection
// as written) and its value, none for a bare boolean.
struct ListedSetting {
    std::string scope;
    std::string key;
    std::optional<std::string> value;
};

// "<scope>\0<key>\n<value>\0", or "<scope>\0<key>\0" for a key without a value, in order.
std::vector<ListedSetting> parsedConfigListing(std::string_view listing);

struct ViewedCall {
    std::string program;
    std::vector<std::string> argv;
};

// The call that runs `program` with `argv` (argv[0] included) in the view of `tree`, in `folder`.
// `extra` is the run's own environment on top of the process's, `environment` the child's whole
// one: the index file a run names (GIT_INDEX_FILE), the signing key and password prompt of the
// engine's commit credentials and the user's global excludes and attributes are made reachable,
// each alone.
ViewedCall viewed(const GitRunner::Confinement& tree, const std::string& folder, const std::string& program,
                  const std::vector<std::string>& argv, const GitRunner::Environment& extra,
                  const std::vector<std::string>& environment, const ConfigEntries& hostSettings);

// The settings of the system's and the user's git configuration (includes followed), which the view
// cannot read from their files: the run gets them in the command scope before every other entry.
// Signing is left out, since no key store is in the view, as are the include directives themselves.
// `list` gives `git config --list --show-scope --includes -z` as run outside any repository; it is
// called again only when one of those files changed since, for the child's `environment` (its HOME
// and the variables that move those files). Throws what `list` throws.
ConfigEntries hostSettings(const std::vector<std::string>& environment,
                           const std::function<std::vector<ListedSetting>()>& list);

// `settings` without the keys the repository's own configuration sets for the worktree `tree`
// (its "config" and the worktree's "config.worktree"): outside the view git takes those over the
// user's, while in the command scope the user's would win. `list` gives the repository's own
// listing (scopes "local" and "worktree"); it is called again only when one of those files changed.
ConfigEntries withoutRepositoryKeys(ConfigEntries settings, const GitRunner::Confinement& tree,
                                    const std::function<std::vector<ListedSetting>()>& list);

// Whether a run's end is bubblewrap's own refusal to make the view, rather than git's status.
bool isViewFailure(int status, const std::string& standardError);

} // namespace morvane::git_view
