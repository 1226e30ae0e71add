/*
 * Decides what a panel shows for the open chat: its identity, its placeholder text and its
 * subtitle line. A missing chat is a null session, which each function here accepts.
 */
#include "MorvaneAppRules/PanelContent.h"

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

PanelIdentity PanelIdentity::of(const PanelInstance& panel, const Session* session) {
    // The session is part of the identity, so the same panel compares as a different one once
    // another chat is open.
    if (!session) return {panel.id, std::nullopt};
    return {panel.id, session->id};
}

namespace PanelContent {

std::optional<std::string> worktreeOf(const Session* session) {
    // An empty path counts as no worktree, so the callers' fallback texts apply to it too.
    if (!session || !session->worktreePath || session->worktreePath->empty()) return std::nullopt;
    return session->worktreePath;
}

std::string placeholderText(PanelKind kind, const Session* session) {
    switch (kind) {
    case PanelKind::fileExplorer:
        return worktreeOf(session).value_or(std::string(noWorktreeText));
    case PanelKind::terminal:
        return worktreeOf(session).value_or(std::string(terminalWaitsText));
    case PanelKind::editor:
        return std::string(noFileText);
    case PanelKind::vmMonitor:
    case PanelKind::subagents:
    case PanelKind::tolmViewer:
        break;
    }
    if (!session) return std::string(noChatText);
    return RecentWorkEntryContent::oneLine(session->title);
}

std::string subtitleLine(const std::optional<std::string>& subtitle) {
    // A blank line stands in for a missing subtitle, so the result is not empty in that case.
    if (!subtitle || subtitle->empty()) return " ";
    return RecentWorkEntryContent::oneLine(*subtitle);
}

} // namespace PanelContent
} // namespace morvane
