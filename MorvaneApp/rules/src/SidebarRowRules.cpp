/*
 * Decides what the sidebar's chat rows and project headers show and which commands their menus
 * offer. Facts gathered by the caller go in and plain content values come out, with symbols,
 * colours, texts and enabled flags already chosen; no state is kept between calls. The small
 * device lookups supply names that the row facts can carry. Menu and quick-action entries share
 * the same builders, so a command reads the same in both places.
 */
#include "MorvaneAppRules/SidebarRowRules.h"

#include <string>

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneAppRules/RootViewState.h"

namespace morvane {

namespace {

// For marks that would otherwise be hard to see on the selection fill.
RowColour whiteWhenSelected(bool selected, RowColour otherwise) {
    return selected ? RowColour::white : otherwise;
}

RowMenuEntry action(std::string text, std::string symbol, RowAction what, bool destructive = false) {
    return {.kind = RowMenuEntry::Kind::action,
            .text = std::move(text),
            .symbol = std::move(symbol),
            .destructive = destructive,
            .action = std::move(what)};
}

// The command carries the value to set rather than a request to flip it, so running it twice has
// the same result. archiveEntry() works the same way.
RowMenuEntry favoriteEntry(const SessionSummary& s) {
    return s.favorite
               ? action("Unfavorite", "star.slash", {.command = RowCommand::setFavorite, .value = false})
               : action("Favorite", "star", {.command = RowCommand::setFavorite, .value = true});
}

RowMenuEntry archiveEntry(const SessionSummary& s) {
    return s.archived ? action("Unarchive", "tray.and.arrow.up",
                               {.command = RowCommand::setArchived, .value = false})
                      : action("Archive", "archivebox", {.command = RowCommand::setArchived, .value = true});
}

RowMenuEntry deleteEntry() {
    return action("Delete", "trash", {.command = RowCommand::deleteSession}, true);
}

} // namespace

std::optional<std::string> diffStatText(const std::optional<DiffStat>& diff) {
    if (!diff || diff->filesChanged < 1) return std::nullopt;
    return "+" + std::to_string(diff->added) + " \u2212" + std::to_string(diff->removed);
}

// A chat that moved away shows where it went in place of its status, status marks, autoship
// warning and unread dot. The title, star, hourglass, pause mark, diff text and tint are filled in
// for it as well.
SessionRowContent sessionRowContent(const SessionRowFacts& f) {
    const SessionSummary& s = f.summary;
    const bool selected = f.isSelected;
    SessionRowContent c;
    c.hourglass = f.isWaitingForLock;
    c.favoriteStar = s.favorite;
    c.title = RecentWorkEntryContent::oneLine(s.title);
    c.titleSemibold = s.unseenCompletion;
    if (f.arrivedFromName)
        c.arrivedFrom = RowMark{.symbol = "arrow.down.forward",
                                .colour = RowColour::secondary,
                                .tooltip = "Arrived from " + *f.arrivedFromName};
    if (f.projectName) {
        c.projectName = RecentWorkEntryContent::oneLine(*f.projectName);
        // The host mark belongs to the project name, so without a project name it is not shown.
        if (f.remoteHostName)
            c.remoteHost =
                RowMark{.symbol = "globe",
                        .colour = RowColour::secondary,
                        .tooltip = "On " + *f.remoteHostName + " \u2014 mirrored live over the mesh"};
    }
    const bool moved = f.movedToName.has_value();
    if (moved) {
        c.movedText = "Moved to " + *f.movedToName;
    } else {
        c.statusLabel = std::string(s.statusLabel());
        // A chat the store could not reopen says why in place of its bare status.
        if (s.openFailure) {
            c.statusLabel = RecentWorkEntryContent::oneLine(*s.openFailure);
            // The tooltip keeps the full failure text, while the label is reduced to one line to
            // fit the row.
            c.statusTooltip = *s.openFailure + ". It can still be archived or deleted.";
        }
        if (s.foldedHostLabel)
            c.statusMarks.push_back(
                {.symbol = "globe",
                 .colour = whiteWhenSelected(selected, RowColour::secondary),
                 .tooltip = "Runs on " + *s.foldedHostLabel + " \u2014 mirrored live over the mesh",
                 .accessibleLabel = "On " + *s.foldedHostLabel});
        if (s.auto_)
            c.statusMarks.push_back(
                {.symbol = "bolt.fill", .colour = whiteWhenSelected(selected, RowColour::accent)});
        // This mark keeps its own colour on a selected row, unlike the others that turn white.
        if (f.isOrchestraActive)
            c.statusMarks.push_back({.symbol = "music.note.list",
                                     .colour = RowColour::orchestra,
                                     .accessibleLabel = "Radodedov"});
        // Left out when a failure or conflict is flagged, so the row does not report success next
        // to the warning set below.
        if (s.lastEventWasAutoship && !s.autoShipFailed && !s.autoShipConflict)
            c.statusMarks.push_back({.symbol = "shippingbox.fill",
                                     .colour = whiteWhenSelected(selected, RowColour::accent),
                                     .accessibleLabel = "Autoship ran"});
    }
    if (!moved) {
        // A failure takes precedence over a conflict if both are flagged, because the failure text
        // says autoship is off and the conflict text says it is still armed.
        if (s.autoShipFailed)
            c.autoShipWarning = RowMark{.symbol = "exclamationmark.triangle.fill",
                                        .colour = RowColour::attention,
                                        .accessibleLabel = "Autoship failed \u2014 turned off"};
        else if (s.autoShipConflict)
            c.autoShipWarning =
                RowMark{.symbol = "exclamationmark.triangle.fill",
                        .colour = RowColour::attention,
                        .accessibleLabel = "Autoship conflict \u2014 needs attention, still armed"};
    }
    c.pauseMark = s.pendingApprovalCount >= 1;
    c.diffText = diffStatText(s.diffStat);
    if (!moved && s.unseenCompletion) c.unreadDot = whiteWhenSelected(selected, RowColour::accent);
    c.selectionFill = selected;
    // Needing attention outranks an unseen completion; a row with neither keeps the default tint.
    if (s.needsAttention())
        c.tint = RowTint::attentionPulse;
    else if (s.unseenCompletion)
        c.tint = RowTint::unseenCompletion;
    return c;
}

// The first paired device with this id gives the label; an unknown id gets a general phrase, so
// callers always have something to show.
std::string deviceLabel(const std::vector<PairedDevice>& paired, const std::string& deviceID) {
    for (const PairedDevice& d : paired)
        if (d.deviceID == deviceID) return d.label;
    return "another computer";
}

// The label of a paired device is preferred, as it matches the name used elsewhere. If the device
// is no longer paired, the name stored with the move is used.
std::optional<std::string> movedToName(const SessionSummary& s, const std::vector<PairedDevice>& paired) {
    if (!s.movedTo) return std::nullopt;
    for (const PairedDevice& d : paired)
        if (d.deviceID == s.movedTo->deviceID) return d.label;
    return s.movedTo->deviceName;
}

// Only a device id is available for an arrival, so an unpaired device ends up with deviceLabel()'s
// general phrase.
std::optional<std::string> arrivedFromName(const SessionSummary& s, const std::vector<PairedDevice>& paired) {
    if (!s.arrivedFromDeviceID) return std::nullopt;
    return deviceLabel(paired, *s.arrivedFromDeviceID);
}

std::optional<std::string> remoteHostName(const SessionSummary& s,
                                          const std::optional<std::string>& projectName,
                                          const std::vector<PairedDevice>& paired) {
    if (!s.hostID || !projectName) return std::nullopt;
    return deviceLabel(paired, *s.hostID);
}

// The host is compared along with the id, so a mirrored chat and a local one with the same id are
// not both selected. For a local chat both hosts are empty and match.
bool isSelectedRow(const SessionSummary& s, const std::optional<SessionID>& openSessionID,
                   const std::optional<std::string>& openHostID) {
    return openSessionID == s.id && openHostID == s.hostID;
}

std::vector<RowMenuEntry> sessionMenu(const SessionSummary& s,
                                      const std::vector<TransferDestination>& destinations, bool copiesHere) {
    std::vector<RowMenuEntry> menu;
    // Once a chat has moved, this entry is only a remnant, and deleting it is the one command
    // offered.
    if (s.movedTo) {
        menu.push_back(deleteEntry());
        return menu;
    }
    // Acknowledge and Mark Done are offered for local chats only. Each brings its own divider, so
    // the menu never starts with one.
    if (!s.hostID) {
        if (s.autoShipFailed || s.autoShipConflict) {
            menu.push_back(
                action("Acknowledge", "checkmark.shield", {.command = RowCommand::acknowledgeAutoShip}));
            menu.push_back(RowMenuEntry::divider());
        }
        if (s.status == SessionStatus::awaitingInput && s.disposition != TurnDisposition::completed) {
            menu.push_back(action("Mark Done", "checkmark.circle", {.command = RowCommand::markDone}));
            menu.push_back(RowMenuEntry::divider());
        }
    }
    menu.push_back(action("Rename\u2026", "pencil", {.command = RowCommand::renameSession}));
    menu.push_back(favoriteEntry(s));
    menu.push_back(archiveEntry(s));
    if (!destinations.empty()) {
        RowMenuEntry transfer{
            .kind = RowMenuEntry::Kind::submenu, .text = "Transfer\u2026", .symbol = "macbook"};
        for (const TransferDestination& d : destinations)
            transfer.children.push_back(
                action(d.label, "", {.command = RowCommand::transfer, .destination = d}));
        menu.push_back(std::move(transfer));
    }
    // Restoring applies to a chat on another host, and only when the caller says that copies are
    // kept here.
    if (s.hostID && copiesHere)
        menu.push_back(
            action("Restore Here", "arrow.counterclockwise", {.command = RowCommand::restoreHere}));
    menu.push_back(RowMenuEntry::divider());
    menu.push_back(deleteEntry());
    return menu;
}

// A narrow sidebar drops Delete, and a moved chat has neither favorite nor archive. A moved chat
// in a narrow sidebar therefore gets an empty list.
std::vector<RowMenuEntry> sessionQuickActions(const SessionSummary& s, double sidebarWidth) {
    std::vector<RowMenuEntry> actions;
    if (!s.movedTo) actions.push_back(favoriteEntry(s));
    if (sidebarWidth >= RootViewState::narrowSidebarThreshold) actions.push_back(deleteEntry());
    if (!s.movedTo) actions.push_back(archiveEntry(s));
    return actions;
}

// A move being canceled never counts as stalled. The limit itself is still allowed: with 60
// stallSeconds, 60 seconds without an update is not a stall, but 61 is.
bool moveIsStalled(const MoveProgress& move, Date now, double stallSeconds) {
    return !move.canceling &&
           now.secondsSinceReferenceDate() - move.updatedAt.secondsSinceReferenceDate() > stallSeconds;
}

ProjectHeaderContent projectHeaderContent(const ProjectHeaderFacts& f) {
    const ProjectSummary& p = f.summary;
    const bool moving = f.move.has_value();
    ProjectHeaderContent c;
    c.name = RecentWorkEntryContent::oneLine(p.name);
    c.nameSecondary = moving;
    // The control badge takes the place of the sandbox badge, so at most one of the two appears.
    // The badges after it are added independently.
    if (p.isMorvaneControlled)
        c.badges.push_back({.symbol = "atom",
                            .colour = RowColour::controlBadge,
                            .tooltip = p.name + " is a Morvane Control project"});
    else if (p.sandboxed)
        c.badges.push_back({.symbol = "shield.lefthalf.filled",
                            .colour = RowColour::accent,
                            .tooltip = p.name + " runs sessions in a sandbox container"});
    if (p.skerrowActive)
        c.badges.push_back({.symbol = "infinity",
                            .colour = RowColour::accent,
                            .tooltip = "skerrow is on for " + p.name + " \u2014 edits version " +
                                       "continuously in a shared workspace."});
    if (p.hostID)
        c.badges.push_back({.symbol = "globe",
                            .colour = RowColour::secondary,
                            .tooltip = p.name + " is on " + p.hostLabel.value_or("another computer") +
                                       " \u2014 mirrored live over the mesh"});
    if (moving) c.movingText = movingText;
    c.nameButtonEnabled = !moving;
    c.nameTooltip = moving ? p.name + " is moving\u2026" : "Open " + p.name + "'s overview";

    // Without a local project the menu stays empty, since these commands act on the local one.
    if (f.localProjectPresent) {
        c.menu.push_back(action("Rename\u2026", "", {.command = RowCommand::renameProject}));
        // A Control project's folder is the managed one; the store refuses to move it.
        if (!f.folderIsControlled)
            c.menu.push_back(action("Move\u2026", "", {.command = RowCommand::moveProject}));
        if (!f.folderIsControlled)
            c.menu.push_back(
                action("Convert to Morvane Control\u2026", "", {.command = RowCommand::convertProject}));
        c.menu.push_back(RowMenuEntry::divider());
        c.menu.push_back(action("Archive Project", "", {.command = RowCommand::archiveProject}));
        c.menu.push_back(action("Delete Project\u2026", "", {.command = RowCommand::deleteProject}, true));
    }

    if (p.skerrowActive && f.localProjectPresent) {
        // An old failure counts only while something is still pending; after integration it must
        // not colour the button any more.
        const std::optional<std::string> failure = f.pending ? f.failure : std::nullopt;
        TrunkButtonContent t;
        // Promotion in progress wins over a failure, a failure over pending work, and pending over
        // integrated. The spinner leaves symbol and colour at their defaults.
        if (f.promoting)
            t.label = TrunkButtonContent::Label::spinner;
        else if (failure) {
            t.label = TrunkButtonContent::Label::failure;
            t.symbol = "xmark.circle";
            t.colour = RowColour::red;
        } else if (f.pending) {
            t.label = TrunkButtonContent::Label::pending;
            t.symbol = "arrow.up.to.line";
            t.colour = RowColour::accent;
        } else {
            t.label = TrunkButtonContent::Label::integrated;
            t.symbol = "checkmark.circle";
            t.colour = RowColour::secondary;
        }
        // The tooltip does not look at `promoting`, so during a promotion it keeps describing the
        // pending state.
        if (f.pending && failure)
            t.tooltip = *failure + " (Couldn't integrate automatically.)";
        else if (f.pending && f.running)
            t.tooltip = "Finish or stop " + p.name + "'s running chats before integrating.";
        else if (f.pending)
            t.tooltip = "Integrate " + p.name + "'s skerrow trunk into " + f.defaultBranch + " \u2014 " +
                        "squash the trunk into your real branch as one commit.";
        else
            t.tooltip = p.name + "'s skerrow trunk is fully integrated into " + f.defaultBranch +
                        " \u2014 nothing to promote.";
        // Running chats block the button unless the last attempt failed. Pending with running
        // chats gives disabled; the same with a failure gives enabled. With nothing pending it is
        // disabled in every case.
        t.enabled = !(moving || f.promoting || (!failure && f.running) || !f.pending);
        c.trunk = std::move(t);
    }

    if (moving) {
        MoveBlockContent m;
        m.fraction = f.move->fraction;
        m.canceling = f.move->canceling;
        // The current time comes in with the facts, so the result depends on the input alone and
        // has to be computed again for a stall to appear.
        m.stalled = moveIsStalled(*f.move, f.now, RootViewState::moveStallSeconds);
        m.barColour = m.stalled ? RowColour::attention : RowColour::accent;
        m.phase = RecentWorkEntryContent::oneLine(f.move->phase);
        // Canceling can be asked for once; after that the button is disabled while the move winds
        // down.
        m.cancelEnabled = !m.canceling;
        c.move = std::move(m);
    }
    return c;
}

} // namespace morvane
