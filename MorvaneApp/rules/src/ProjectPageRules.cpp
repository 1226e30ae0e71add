/*
 * Works out what a project page shows: the chat counts, the short lists, the single chat rows and
 * the wording about where a project lives. Local sessions and remote summaries take separate but
 * parallel paths, and both go through the same tests for attention and activity and the same cut
 * to the recent limit. The rows share the diff text and the one-line titles. Nothing is kept
 * between calls, and the current time comes in from the caller.
 */
#include "MorvaneAppRules/ProjectPageRules.h"

#include <algorithm>

#include "MorvaneAppRules/ChatStatusWords.h"
#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneAppRules/RelativeTimeText.h"

namespace morvane::ProjectPageRules {

// An approval counts whatever the disposition. For awaited input, an absent disposition compares
// unequal to both values, so a chat with none recorded also needs attention.
bool needsAttention(SessionStatus status, std::optional<TurnDisposition> disposition) {
    if (status == SessionStatus::awaitingApproval) return true;
    if (status != SessionStatus::awaitingInput) return false;
    return disposition != TurnDisposition::completed && disposition != TurnDisposition::waitingBackground;
}

// Defined by exclusion: a status added to the enum later counts as active until it is listed here.
// A chat waiting for approval is therefore both active and in need of attention.
bool isActive(SessionStatus status) {
    return status != SessionStatus::finished && status != SessionStatus::interrupted &&
           status != SessionStatus::error;
}

// The order here is the order of the returned list. Only the third entry can have its flag set,
// and only while its count is above zero.
std::vector<ProjectStat> stats(const Counts& counts) {
    return {
        {counts.chats, "Chats", "bubble.left.and.bubble.right", false},
        {counts.active, "Active", "bolt", false},
        {counts.needsYou, "Needs you", "hand.raised", counts.needsYou > 0},
        {counts.changedFiles, "Changed files", "doc.on.doc", false},
    };
}

namespace {

// Takes the front of the list without sorting, so the result is the most recent items only if the
// caller passes them newest first.
template <class T> std::vector<T> firstRecent(const std::vector<T>& items) {
    if (items.size() <= recentLimit) return items;
    return std::vector<T>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(recentLimit));
}

std::int64_t filesChanged(const std::optional<DiffStat>& diff) {
    return diff ? diff->filesChanged : 0;
}

} // namespace

LocalChats localChats(const std::vector<Session>& sessions) {
    LocalChats out;
    for (const Session& session : sessions) {
        // Skipped before anything is added, so an archived session enters neither a list nor a
        // count: three sessions with one archived give 2 chats.
        if (session.archived) continue;
        out.active.push_back(session);
        if (needsAttention(session.status, session.lastTurnDisposition))
            out.needsAttention.push_back(session);
        if (isActive(session.status)) ++out.counts.active;
        out.counts.changedFiles += filesChanged(session.diffStat);
    }
    // Has to follow the loop, once the list is complete. The counts below use the full lists, so
    // the recent limit does not lower them.
    out.recent = firstRecent(out.active);
    out.counts.chats = static_cast<std::int64_t>(out.active.size());
    out.counts.needsYou = static_cast<std::int64_t>(out.needsAttention.size());
    return out;
}

// Unlike the local path, this one has no archive test: each row passed in counts as a chat.
RemoteChats remoteChats(const std::vector<SessionSummary>& rows) {
    RemoteChats out;
    for (const SessionSummary& row : rows) {
        if (needsAttention(row.status, row.disposition)) out.needsAttention.push_back(row);
        if (isActive(row.status)) ++out.counts.active;
        out.counts.changedFiles += filesChanged(row.diffStat);
    }
    out.recent = firstRecent(rows);
    out.counts.chats = static_cast<std::int64_t>(rows.size());
    out.counts.needsYou = static_cast<std::int64_t>(out.needsAttention.size());
    return out;
}

// The file count decides whether there is text at all. With 2 files, 12 lines added and 3 removed
// it reads "+12 −3", using the minus sign U+2212 and not a hyphen.
std::optional<std::string> diffText(const std::optional<DiffStat>& diff) {
    if (!diff || diff->filesChanged < 1) return std::nullopt;
    return "+" + std::to_string(diff->added) + " \u2212" + std::to_string(diff->removed);
}

ChatRow chatRow(const Session& session, const RelativeTimeFormatter& formatter, Date now) {
    ChatRow row;
    row.id = session.id.rawValue();
    row.title = RecentWorkEntryContent::oneLine(session.title);
    row.status = session.status;
    row.disposition = session.lastTurnDisposition;
    row.statusWord = std::string(label(session.status, session.lastTurnDisposition));
    row.age = formatter.text(session.updatedAt, now);
    if (session.branch) row.branch = RecentWorkEntryContent::oneLine(*session.branch);
    row.diff = diffText(session.diffStat);
    return row;
}

// Fills the same row from a remote summary, but sets no branch.
ChatRow chatRow(const SessionSummary& summary, const RelativeTimeFormatter& formatter, Date now) {
    ChatRow row;
    row.id = summary.sidebarRowID();
    row.title = RecentWorkEntryContent::oneLine(summary.title);
    row.status = summary.status;
    row.disposition = summary.disposition;
    row.statusWord = std::string(summary.statusLabel());
    row.age = formatter.text(summary.updatedAt, now);
    row.diff = diffText(summary.diffStat);
    return row;
}

// The order matters: a controlled project gets the control badge even when its sandbox is enabled
// too.
Badge localBadge(bool controlled, const std::optional<ProjectSandbox>& sandbox) {
    if (controlled) return Badge::control;
    if (sandbox && sandbox->enabled) return Badge::sandbox;
    return Badge::none;
}

// The label of the paired device wins over the one stored with the project. An unknown device or
// an empty label falls through to the stored one, and an empty stored label gives nullopt, so a
// returned name is never empty.
std::optional<std::string> hostName(const ProjectSummary& project, const std::vector<PairedDevice>& paired) {
    if (project.hostID) {
        auto entry = std::find_if(paired.begin(), paired.end(), [&](const PairedDevice& device) {
            return device.deviceID == *project.hostID;
        });
        if (entry != paired.end() && !entry->label.empty()) return entry->label;
    }
    if (project.hostLabel && !project.hostLabel->empty()) return project.hostLabel;
    return std::nullopt;
}

std::string hostLabel(const std::optional<std::string>& name) {
    return name ? RecentWorkEntryContent::oneLine(*name) : std::string("another computer");
}

std::string globeTooltip(const std::optional<std::string>& name) {
    return "On " + hostLabel(name) + " \u2014 mirrored live over the mesh";
}

std::string livesOnText(const std::optional<std::string>& name) {
    return "Lives on " + hostLabel(name);
}

std::string remoteEmptyDetail(const std::optional<std::string>& name) {
    // Has its own fallback because the sentence needs "its computer" where hostLabel would say
    // "another computer".
    const std::string host = name ? RecentWorkEntryContent::oneLine(*name) : std::string("its computer");
    return "Start one with the New chat button above \u2014 it runs on " + host + ".";
}

} // namespace morvane::ProjectPageRules
