/*
 * Builds the git menu for a chat and the short notes shown after an integration or promotion. Menu
 * entries carry an action, and strategyTitle names a strategy both in the menu and in the
 * resulting note, so the two always agree. Outcomes are passed in as values; no git work happens
 * here.
 */
#include "MorvaneAppRules/DetailActionsRules.h"

namespace morvane::DetailActions {

namespace {

// Entries start enabled and without help; gitMenu adjusts the few that depend on state afterwards.
GitEntry entry(GitAction action, std::string title, std::string symbol = {}) {
    return GitEntry{action, std::move(title), std::move(symbol), true, {}};
}

} // namespace

std::vector<GitSection> gitMenu(const GitMenuInput& input) {
    std::vector<GitSection> sections;
    if (input.skerrowActive) {
        GitSection skerrow{"skerrow", {}};
        GitEntry chat = entry(GitAction::integrateChat, "Integrate this chat → " + input.promoteTarget);
        // The two entries have different blockers: the chat must be open and idle, while trunk
        // needs the project not running. A promotion in progress disables both.
        chat.enabled = input.chatOpen && !input.busy && !input.promoting;
        GitEntry trunk = entry(GitAction::integrateTrunk, "Integrate trunk → " + input.promoteTarget);
        trunk.enabled = !input.projectRunning && !input.promoting;
        if (!input.skerrowAvailable) {
            // Looping over pointers changes the entries themselves, not copies. It has to come
            // after the enabled rules, which it overrides, and before the entries are moved into
            // the section.
            for (GitEntry* unavailable : {&chat, &trunk}) {
                unavailable->enabled = false;
                unavailable->help = std::string(skerrowUnavailableHelp);
            }
        }
        skerrow.entries = {std::move(chat), std::move(trunk)};
        sections.push_back(std::move(skerrow));
    }
    sections.push_back(GitSection{"Merge into " + input.targetBranch,
                                  {entry(GitAction::squash, strategyTitle(IntegrationStrategy::squash)),
                                   entry(GitAction::merge, strategyTitle(IntegrationStrategy::merge)),
                                   entry(GitAction::rebase, strategyTitle(IntegrationStrategy::rebase))}});
    sections.push_back(
        GitSection{{},
                   {entry(GitAction::openInTerminal, "Open in Terminal", "terminal"),
                    entry(GitAction::revealInFileManager, "Reveal in File Manager", "folder")}});
    sections.push_back(GitSection{{},
                                  {entry(GitAction::copyBranch, "Copy Branch Name", "arrow.triangle.branch"),
                                   entry(GitAction::copyWorktree, "Copy Worktree Path", "doc.on.doc")}});
    GitEntry release = entry(GitAction::releaseLocks, "Release File Locks", "lock.open");
    release.help = std::string(releaseLocksHelp);
    sections.push_back(GitSection{{}, {std::move(release)}});
    return sections;
}

std::string targetBranch(const Session* session, const std::optional<Project>& project) {
    // The destination needs both a session and its project, so "main" stands in when either is
    // absent.
    if (!session || !project) return "main";
    return session->shipDestination(*project).value;
}

std::string strategyTitle(IntegrationStrategy strategy) {
    switch (strategy) {
    case IntegrationStrategy::squash:
        return "Squash & merge";
    case IntegrationStrategy::merge:
        return "Merge commit";
    case IntegrationStrategy::rebase:
        return "Rebase & fast-forward";
    }
    // Reached only for a value outside the listed strategies. Leaving out a default case lets the
    // compiler warn when a strategy is added.
    return {};
}

Note integrationNote(IntegrationStrategy strategy, const std::optional<IntegrationResult>& result,
                     const std::string& target) {
    const std::string title = strategyTitle(strategy);
    // An absent result means the integration produced no outcome at all, which is told apart from
    // conflicts below.
    if (!result) return Note{title + " → " + target + ": failed", std::string(failedIcon)};
    // A clean outcome names the branch it reports having merged into, not the target argument, and
    // cuts the commit to seven characters.
    if (const auto* clean = std::get_if<IntegrationResult::Clean>(&result->outcome))
        return Note{title + " → " + clean->mergedInto.value + " · " + clean->commit.substr(0, 7),
                    std::string(landedIcon)};
    // std::get throws when the variant holds something else, so a further outcome kind needs its
    // own branch above this.
    const auto& conflicted = std::get<IntegrationResult::Conflicted>(result->outcome);
    const std::size_t count = conflicted.paths.size();
    return Note{title + " → " + target + ": conflicts in " + std::to_string(count) + " file" +
                    (count == 1 ? "" : "s"),
                std::string(failedIcon)};
}

Note promotionNote(bool trunk, bool succeeded, const std::string& base,
                   const std::optional<std::string>& lastError) {
    if (succeeded)
        return Note{(trunk ? "Integrated trunk → " : "Integrated this chat → ") + base,
                    std::string(landedIcon)};
    // A non-empty error is shown word for word; a missing or empty one falls through to the
    // generic failure line, so the note is never blank.
    if (lastError && !lastError->empty()) return Note{*lastError, std::string(failedIcon)};
    return Note{(trunk ? "Integrate → " : "Integrate this chat → ") + base + ": failed",
                std::string(failedIcon)};
}

} // namespace morvane::DetailActions
