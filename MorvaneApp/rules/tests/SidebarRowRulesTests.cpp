/*
 * Builds chat summaries and project facts by hand, passes them to the sidebar row functions, and
 * compares the content, menus and colours that come back with literal expectations. Small helpers
 * reduce lists of marks and menu entries to plain strings, so one assertion covers both the
 * members of a list and their order. The first part deals with chat rows: content, device names,
 * selection, menu and quick actions. The second deals with project headers: badges, menu, trunk
 * button and move progress. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MorvaneAppRules/SidebarRowRules.h"

namespace morvane {
namespace {

// Baseline chat: idle, in project p1, with no flag, host or move set here. Tests switch on just
// the facts they are about, so a changed default here shifts the starting point of nearly all chat
// tests. The selection test also relies on the default id "s1".
SessionSummary rowChat(std::string id = "s1") {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID("p1");
    s.title = "Fix the parser";
    s.status = SessionStatus::idle;
    return s;
}

// Keeps the order of the marks, so comparing the result with a list also checks left-to-right
// placement.
std::vector<std::string> symbols(const std::vector<RowMark>& marks) {
    std::vector<std::string> out;
    for (const RowMark& m : marks)
        out.push_back(m.symbol);
    return out;
}

// Writes a divider as a dash, so the expected lists below pin down where the dividers stand as
// well as the entries. Children of a submenu are not listed; only its own text appears.
std::vector<std::string> texts(const std::vector<RowMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const RowMenuEntry& e : entries)
        out.push_back(e.kind == RowMenuEntry::Kind::divider ? "—" : e.text);
    return out;
}

// Returns a pointer into the caller's vector, so the vector must outlive the pointer and stay
// unchanged meanwhile. The first entry with exactly this text wins, submenu children are not
// searched, and no match gives null.
const RowMenuEntry* find(const std::vector<RowMenuEntry>& entries, const std::string& text) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const RowMenuEntry& e) { return e.text == text; });
    return it == entries.end() ? nullptr : &*it;
}

TEST(SidebarRowRulesTests, ALockWaitShowsTheHourglassWhateverTheStatus) {
    // Running the same check over three statuses shows that the lock flag alone decides. The
    // second expectation in the loop leaves the flag out, which must mean "not waiting".
    for (SessionStatus status :
         {SessionStatus::running, SessionStatus::idle, SessionStatus::awaitingApproval}) {
        SessionSummary s = rowChat();
        s.status = status;
        EXPECT_TRUE(sessionRowContent({.summary = s, .isWaitingForLock = true}).hourglass);
        EXPECT_FALSE(sessionRowContent({.summary = s}).hourglass);
    }
}

TEST(SidebarRowRulesTests, AnUnseenFavouriteIsStarredBoldWithTheUnreadDotAndTheSteadyTint) {
    SessionSummary s = rowChat();
    s.favorite = true;
    s.unseenCompletion = true;
    s.status = SessionStatus::awaitingInput;
    s.disposition = TurnDisposition::completed; // finished: asks for no attention
    SessionRowContent c = sessionRowContent({.summary = s});
    EXPECT_TRUE(c.favoriteStar);
    EXPECT_TRUE(c.titleSemibold);
    EXPECT_EQ(c.unreadDot, RowColour::accent);
    // The completed turn matters here: the chat is awaiting input, yet it gets the steady tint of
    // an unseen completion, not the attention pulse.
    EXPECT_EQ(c.tint, RowTint::unseenCompletion);

    // Semibold title, dot and tint all hang on this one flag, so clearing it must remove the three
    // together while status and favourite stay as they were.
    s.unseenCompletion = false;
    c = sessionRowContent({.summary = s});
    EXPECT_FALSE(c.titleSemibold);
    EXPECT_FALSE(c.unreadDot);
    EXPECT_EQ(c.tint, RowTint::none);
}

TEST(SidebarRowRulesTests, AFailedAutoShipWinsOverAConflictAndHidesTheShippedBox) {
    // All three autoship facts are set at once and then cleared one by one, which walks down the
    // precedence: failure first, then conflict, then the shipped box.
    SessionSummary s = rowChat();
    s.autoShipFailed = true;
    s.autoShipConflict = true;
    s.lastEventWasAutoship = true;
    SessionRowContent c = sessionRowContent({.summary = s});
    // Asserted, not just expected, because the next line reads through the optional and must not
    // run when it is empty.
    ASSERT_TRUE(c.autoShipWarning);
    EXPECT_EQ(c.autoShipWarning->accessibleLabel, "Autoship failed \u2014 turned off");
    EXPECT_EQ(std::count(symbols(c.statusMarks).begin(), symbols(c.statusMarks).end(), "shippingbox.fill"),
              0);
    EXPECT_EQ(c.tint, RowTint::attentionPulse);

    // The conflict flag is still set from the start, so the label moves from "turned off" to
    // "still armed".
    s.autoShipFailed = false;
    c = sessionRowContent({.summary = s});
    EXPECT_EQ(c.autoShipWarning->accessibleLabel, "Autoship conflict \u2014 needs attention, still armed");

    s.autoShipConflict = false;
    c = sessionRowContent({.summary = s});
    EXPECT_FALSE(c.autoShipWarning);
    // With both alarms gone, the last-event flag set at the start shows as the box, and it is the
    // sole mark.
    EXPECT_EQ(symbols(c.statusMarks), std::vector<std::string>{"shippingbox.fill"});
}

TEST(SidebarRowRulesTests, PendingApprovalsAndDiffStatistics) {
    struct Case {
        std::int64_t approvals;
        std::optional<DiffStat> diff;
        bool pause;
        std::optional<std::string> diffText;
    };
    // The middle row has 5 added and 4 removed lines but 0 files changed, and yields no text: line
    // counts alone do not bring up the statistics. The last row has 3 files and gives "+10 −2",
    // written with the Unicode minus sign U+2212, not a hyphen.
    const Case cases[] = {
        {0, std::nullopt, false, std::nullopt},
        {1, DiffStat{.filesChanged = 0, .added = 5, .removed = 4}, true, std::nullopt},
        {7, DiffStat{.filesChanged = 3, .added = 10, .removed = 2}, true, "+10 \u22122"},
    };
    for (const Case& k : cases) {
        SessionSummary s = rowChat();
        s.pendingApprovalCount = k.approvals;
        s.diffStat = k.diff;
        const SessionRowContent c = sessionRowContent({.summary = s});
        // The approval counts 0, 1 and 7 differ between rows, so printing the count is enough to
        // identify a failing row.
        EXPECT_EQ(c.pauseMark, k.pause) << k.approvals;
        EXPECT_EQ(c.diffText, k.diffText) << k.approvals;
    }
}

TEST(SidebarRowRulesTests, SelectionWhitensTheBoltBoxGlobeAndDotButNotTheOrchestraMark) {
    SessionSummary s = rowChat();
    s.auto_ = true;
    s.lastEventWasAutoship = true;
    s.foldedHostLabel = "runner-1";
    s.unseenCompletion = true;
    s.pendingApprovalCount = 1;
    // Both passes use the same chat, so any difference in colour comes from the selection alone.
    for (bool selected : {false, true}) {
        const SessionRowContent c =
            sessionRowContent({.summary = s, .isSelected = selected, .isOrchestraActive = true});
        // Fixes the order globe, bolt, note, box. The indices 0 to 3 below depend on it, hence an
        // assertion that stops the test when the list differs.
        ASSERT_EQ(symbols(c.statusMarks),
                  (std::vector<std::string>{"globe", "bolt.fill", "music.note.list", "shippingbox.fill"}));
        EXPECT_EQ(c.statusMarks[0].colour, selected ? RowColour::white : RowColour::secondary);
        EXPECT_EQ(c.statusMarks[0].tooltip, "Runs on runner-1 \u2014 mirrored live over the mesh");
        EXPECT_EQ(c.statusMarks[0].accessibleLabel, "On runner-1");
        EXPECT_EQ(c.statusMarks[1].colour, selected ? RowColour::white : RowColour::accent);
        // The one mark with its own colour in both passes; the other three turn white when
        // selected.
        EXPECT_EQ(c.statusMarks[2].colour, RowColour::orchestra);
        EXPECT_EQ(c.statusMarks[3].colour, selected ? RowColour::white : RowColour::accent);
        // The dot is an optional colour, so this comparison also fails when there is no dot at
        // all.
        EXPECT_EQ(c.unreadDot, selected ? RowColour::white : RowColour::accent);
        EXPECT_EQ(c.selectionFill, selected);
        EXPECT_TRUE(c.pauseMark);
    }
}

TEST(SidebarRowRulesTests, AMovedChatShowsWhereItWentAndNoStatusWarningOrUnreadDot) {
    SessionSummary s = rowChat();
    // Autoship, its failure and the unseen completion are all switched on, so the empty results
    // below show that the move suppresses them, not that there was nothing to show.
    s.auto_ = true;
    s.autoShipFailed = true;
    s.unseenCompletion = true;
    s.pendingApprovalCount = 2;
    s.diffStat = DiffStat{.filesChanged = 1, .added = 1, .removed = 0};
    // The names arrive already resolved: the row shows "Moved to Studio" from movedToName alone,
    // although the summary's own movedTo is never set here. Designated initialisers must follow
    // the order in which the members are declared.
    const SessionRowContent c = sessionRowContent({.summary = s,
                                                   .projectName = std::string("Web"),
                                                   .movedToName = std::string("Studio"),
                                                   .remoteHostName = std::string("Office")});
    EXPECT_EQ(c.projectName, "Web");
    ASSERT_TRUE(c.remoteHost);
    EXPECT_EQ(c.remoteHost->tooltip, "On Office \u2014 mirrored live over the mesh");
    EXPECT_EQ(c.movedText, "Moved to Studio");
    EXPECT_TRUE(c.statusLabel.empty());
    EXPECT_TRUE(c.statusMarks.empty());
    EXPECT_FALSE(c.autoShipWarning);
    EXPECT_FALSE(c.unreadDot);
    // Pending approvals and the diff are kept for a moved chat, unlike status, warning and dot.
    EXPECT_TRUE(c.pauseMark);
    // A side with no lines is still written, as "−0", once at least one file has changed.
    EXPECT_EQ(c.diffText, "+1 \u22120");
}

TEST(SidebarRowRulesTests, AChatThatCouldNotBeReopenedSaysWhyInPlaceOfItsStatus) {
    SessionSummary failed = rowChat();
    failed.status = SessionStatus::error;
    // The reason replaces the status label word for word, and the tooltip repeats it with a
    // sentence on what can still be done. The error status by itself brings neither, as the second
    // chat shows.
    failed.openFailure = "Transcript outside the transcripts folder";
    const SessionRowContent c = sessionRowContent({.summary = failed});
    EXPECT_EQ(c.statusLabel, "Transcript outside the transcripts folder");
    EXPECT_EQ(c.statusTooltip,
              "Transcript outside the transcripts folder. It can still be archived or deleted.");

    // Any other chat in error shows its status alone.
    SessionSummary errored = rowChat();
    errored.status = SessionStatus::error;
    const SessionRowContent plain = sessionRowContent({.summary = errored});
    EXPECT_EQ(plain.statusLabel, "Error");
    EXPECT_TRUE(plain.statusTooltip.empty());
}

TEST(SidebarRowRulesTests, TitlesStayOnOneLine) {
    SessionSummary s = rowChat();
    // Three cases in one title: a lone newline becomes a space, a carriage return plus newline
    // becomes one space and not two, and markup characters pass through as ordinary text.
    s.title = "first\nsecond\r\nthird <b>x</b>";
    EXPECT_EQ(sessionRowContent({.summary = s}).title, "first second third <b>x</b>");
    // Long titles come back at full length; the row rules do not shorten them.
    s.title = std::string(2000, 'a');
    EXPECT_EQ(sessionRowContent({.summary = s}).title.size(), 2000u);
}

TEST(SidebarRowRulesTests, DeviceNamesComeFromThePairedDevicesElseAnotherMacOrTheStoredName) {
    // Just d1 is paired, so d1 stands for a known device below and d9 for an unknown one.
    const std::vector<PairedDevice> paired{{.deviceID = "d1", .label = "Studio"}};
    SessionSummary s = rowChat();
    // The label of the paired device beats the name stored with the move, so "old name" must not
    // appear. With d9 there is no label to find, and the stored "Laptop" is used.
    s.movedTo = MovedDestination{.deviceID = "d1", .deviceName = "old name"};
    EXPECT_EQ(movedToName(s, paired), "Studio");
    s.movedTo = MovedDestination{.deviceID = "d9", .deviceName = "Laptop"};
    EXPECT_EQ(movedToName(s, paired), "Laptop");
    // Here an ID is all there is to go on, so an unpaired device gets the general wording.
    s.arrivedFromDeviceID = "d9";
    EXPECT_EQ(arrivedFromName(s, paired), "another computer");
    s.hostID = "d1";
    // The host d1 is paired and would resolve to "Studio", but without the second argument there
    // must be no name. The next line changes nothing but that argument.
    EXPECT_EQ(remoteHostName(s, std::nullopt, paired), std::nullopt) << "the project list names no host";
    EXPECT_EQ(remoteHostName(s, std::string("Web"), paired), "Studio");
    // A chat that never moved or arrived has no name at all, which differs from the general
    // wording for an unknown device.
    EXPECT_EQ(movedToName(rowChat(), paired), std::nullopt);
    EXPECT_EQ(arrivedFromName(rowChat(), paired), std::nullopt);
}

TEST(SidebarRowRulesTests, ARowIsSelectedOnlyForItsOwnHost) {
    SessionSummary local = rowChat();
    // Both chats carry the id "s1", so the id cannot tell them apart and the host has to match
    // too. No host on both sides counts as a match, as the first check shows.
    SessionSummary remote = rowChat();
    remote.hostID = "d1";
    const std::optional<SessionID> open = SessionID("s1");
    EXPECT_TRUE(isSelectedRow(local, open, std::nullopt));
    EXPECT_FALSE(isSelectedRow(local, open, std::string("d1")));
    EXPECT_TRUE(isSelectedRow(remote, open, std::string("d1")));
    EXPECT_FALSE(isSelectedRow(remote, open, std::string("d2")));
    EXPECT_FALSE(isSelectedRow(remote, open, std::nullopt));
    EXPECT_FALSE(isSelectedRow(local, SessionID("s2"), std::nullopt));
}

TEST(SidebarRowRulesTests, TheChatMenuOffersWhatTheChatAllows) {
    const std::vector<TransferDestination> none;
    // Holds this computer as well as another one. The table keeps pointers to these two lists, so
    // they must live as long as it does.
    const std::vector<TransferDestination> two{{.deviceID = "d0", .label = "This Mac", .isThisMac = true},
                                               {.deviceID = "d2", .label = "Studio (2)"}};
    struct Case {
        const char* name;
        std::function<void(SessionSummary&)> setUp;
        const std::vector<TransferDestination>* destinations;
        std::vector<std::string> entries;
        // Defaults to false so that rows which have nothing to do with Copies can leave it out.
        bool copiesHere = false;
    };
    // The menu of an ordinary chat, reused by several rows to say that their facts add and remove
    // nothing.
    const std::vector<std::string> plain{"Rename\u2026", "Favorite", "Archive", "—", "Delete"};
    const Case cases[] = {
        {"idle local chat", [](SessionSummary&) {}, &none, plain},
        {"moved away",
         [](SessionSummary& s) {
             // Destinations are on offer in this row, yet the move leaves nothing but Delete.
             s.movedTo = MovedDestination{"d1", "Studio"};
         },
         &two,
         {"Delete"}},
        {"auto-ship alarm, waiting for input",
         [](SessionSummary& s) {
             // The alarm contributes Acknowledge and the waiting status contributes Mark Done.
             // Each brings its own divider, so the two form separate groups above the plain
             // entries.
             s.autoShipConflict = true;
             s.status = SessionStatus::awaitingInput;
         },
         &none,
         {"Acknowledge", "—", "Mark Done", "—", "Rename\u2026", "Favorite", "Archive", "—", "Delete"}},
        {"waiting, turn completed",
         [](SessionSummary& s) {
             s.status = SessionStatus::awaitingInput;
             // Differs from a plain waiting chat in this one field: a completed turn has nothing
             // left to mark as done.
             s.disposition = TurnDisposition::completed;
         },
         &none, plain},
        {"waiting in the background",
         [](SessionSummary& s) {
             s.status = SessionStatus::awaitingInput;
             // Waiting in the background is not completion, so Mark Done stays on offer.
             s.disposition = TurnDisposition::waitingBackground;
         },
         &none,
         {"Mark Done", "—", "Rename\u2026", "Favorite", "Archive", "—", "Delete"}},
        {"another computer's chat with destinations",
         [](SessionSummary& s) {
             s.hostID = "d1";
             // The alarm and the waiting status would give a local chat Acknowledge and Mark Done;
             // for a chat hosted elsewhere neither appears. Transfer comes in because there are
             // destinations.
             s.autoShipFailed = true;
             s.status = SessionStatus::awaitingInput;
         },
         &two,
         {"Rename\u2026", "Favorite", "Archive", "Transfer\u2026", "—", "Delete"}},
        {"could not be reopened",
         [](SessionSummary& s) {
             s.status = SessionStatus::error;
             // The row content tells the user that such a chat can still be archived or deleted,
             // and this row checks that the menu keeps both entries.
             s.openFailure = "Transcript missing or can\u2019t be reopened";
         },
         &none, plain},
        {"favourite, archived",
         [](SessionSummary& s) {
             s.favorite = true;
             s.archived = true;
         },
         &none,
         {"Rename\u2026", "Unfavorite", "Unarchive", "—", "Delete"}},
        {"another computer's chat whose Copies are here",
         [](SessionSummary& s) { s.hostID = "d1"; },
         &two,
         {"Rename\u2026", "Favorite", "Archive", "Transfer\u2026", "Restore Here", "—", "Delete"},
         true},
        // A chat of this computer is here already, whatever Copies of it this computer holds.
        {"this computer's chat whose Copies are here", [](SessionSummary&) {}, &none, plain, true},
        {"moved away, its Copies here",
         [](SessionSummary& s) {
             s.hostID = "d1";
             // An empty destination still counts as moved: what decides is that the value is
             // present, not what it contains. It also outranks the Copies held here, so there is
             // no Restore Here.
             s.movedTo = MovedDestination{};
         },
         &none,
         {"Delete"},
         true},
    };
    for (const Case& k : cases) {
        // A fresh chat for each row keeps the edits of one setUp from reaching the next.
        SessionSummary s = rowChat();
        k.setUp(s);
        EXPECT_EQ(texts(sessionMenu(s, *k.destinations, k.copiesHere)), k.entries) << k.name;
    }
}

TEST(SidebarRowRulesTests, MenuEntriesCarryTheirActionsSymbolsAndRoles) {
    SessionSummary s = rowChat();
    s.favorite = true;
    s.hostID = "d1";
    const std::vector<TransferDestination> dest{{.deviceID = "d2", .label = "Studio (2)"}};
    // Kept in a variable because find returns pointers into it. The third argument is left out, as
    // it is for a chat without Copies here.
    const auto menu = sessionMenu(s, dest);
    // The action carries the state to set, not a toggle: a favourite chat sends false, and a chat
    // that is not archived sends true for Archive.
    EXPECT_EQ(find(menu, "Unfavorite")->action,
              (RowAction{.command = RowCommand::setFavorite, .value = false}));
    EXPECT_EQ(find(menu, "Unfavorite")->symbol, "star.slash");
    EXPECT_EQ(find(menu, "Archive")->action, (RowAction{.command = RowCommand::setArchived, .value = true}));
    EXPECT_EQ(find(menu, "Archive")->symbol, "archivebox");
    EXPECT_TRUE(find(menu, "Delete")->destructive);
    EXPECT_EQ(find(menu, "Delete")->action.command, RowCommand::deleteSession);
    const RowMenuEntry* transfer = find(menu, "Transfer\u2026");
    // A null pointer must end the test here, since the lines below read through it.
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->kind, RowMenuEntry::Kind::submenu);
    ASSERT_EQ(transfer->children.size(), 1u);
    EXPECT_EQ(transfer->children[0].text, "Studio (2)");
    EXPECT_TRUE(transfer->children[0].symbol.empty());
    // The device ID travels with the child's action, so choosing an entry does not depend on its
    // label, which need not equal the device's plain name.
    EXPECT_EQ(transfer->children[0].action.destination->deviceID, "d2");
}

TEST(SidebarRowRulesTests, QuickActionsOfferDeleteOnlyInAWideSidebar) {
    SessionSummary s = rowChat();
    // The limit is inclusive: 359 is too narrow for Delete and 360 is wide enough. Delete then
    // goes between the other two and not at the end.
    EXPECT_EQ(texts(sessionQuickActions(s, 359)), (std::vector<std::string>{"Favorite", "Archive"}));
    EXPECT_EQ(texts(sessionQuickActions(s, 360)),
              (std::vector<std::string>{"Favorite", "Delete", "Archive"}));
    // A moved chat loses Favorite and Archive here too. With Delete ruled out by the width, a
    // narrow sidebar is left with no quick action at all.
    s.movedTo = MovedDestination{"d1", "Studio"};
    EXPECT_EQ(texts(sessionQuickActions(s, 400)), std::vector<std::string>{"Delete"});
    EXPECT_TRUE(sessionQuickActions(s, 300).empty());
}

// --- Project header ---

ProjectHeaderFacts localProject(std::string name = "Web") {
    // Baseline project: present on this computer, on branch main, with nothing pending or moving.
    // The clock is one of the facts, fixed at 10000 seconds, so ages can be written as plain
    // differences.
    ProjectHeaderFacts f;
    f.summary.id = ProjectID("p1");
    f.summary.name = std::move(name);
    f.localProjectPresent = true;
    f.defaultBranch = "main";
    f.now = Date::fromReferenceSeconds(10000);
    return f;
}

TEST(SidebarRowRulesTests, ProjectBadgesTellTheProjectsKind) {
    ProjectHeaderFacts f = localProject();
    f.summary.isMorvaneControlled = true;
    f.summary.sandboxed = true;
    ProjectHeaderContent c = projectHeaderContent(f);
    // The project is also sandboxed, but the control badge stands alone and no shield joins it.
    ASSERT_EQ(symbols(c.badges), std::vector<std::string>{"atom"});
    EXPECT_EQ(c.badges[0].colour, RowColour::controlBadge);
    EXPECT_EQ(c.badges[0].tooltip, "Web is a Morvane Control project");

    // The sandbox flag is still set from above, so dropping control lets the shield appear,
    // followed by the mark for skerrow.
    f.summary.isMorvaneControlled = false;
    f.summary.skerrowActive = true;
    c = projectHeaderContent(f);
    ASSERT_EQ(symbols(c.badges), (std::vector<std::string>{"shield.lefthalf.filled", "infinity"}));
    EXPECT_EQ(c.badges[0].tooltip, "Web runs sessions in a sandbox container");
    EXPECT_EQ(c.badges[1].tooltip,
              "skerrow is on for Web \u2014 edits version continuously in a shared workspace.");
    EXPECT_EQ(c.nameTooltip, "Open Web's overview");
}

TEST(SidebarRowRulesTests, AProjectOfAnotherMacHasTheGlobeAndNoMenuOrTrunkButton) {
    ProjectHeaderFacts f = localProject();
    f.localProjectPresent = false;
    f.summary.hostID = "d1";
    // Would bring a trunk button for a local project; here it must not.
    f.summary.skerrowActive = true;
    ProjectHeaderContent c = projectHeaderContent(f);
    // The globe comes after the badges for the project's kind, so it is looked up from the end.
    EXPECT_EQ(c.badges.back().symbol, "globe");
    EXPECT_EQ(c.badges.back().tooltip, "Web is on another computer \u2014 mirrored live over the mesh");
    EXPECT_TRUE(c.menu.empty());
    EXPECT_FALSE(c.trunk);
    EXPECT_TRUE(c.nameButtonEnabled);
    // Until a host label is known the tooltip says "another computer"; the label then takes its
    // place in the same sentence.
    f.summary.hostLabel = "Studio";
    EXPECT_EQ(projectHeaderContent(f).badges.back().tooltip,
              "Web is on Studio \u2014 mirrored live over the mesh");
}

TEST(SidebarRowRulesTests, TheProjectMenuOffersConversionOnlyOutsideTheControlFolder) {
    ProjectHeaderFacts f = localProject();
    f.summary.isMorvaneControlled = true; // the summary does not decide
    EXPECT_EQ(texts(projectHeaderContent(f).menu),
              (std::vector<std::string>{"Rename\u2026", "Move\u2026", "Convert to Morvane Control\u2026", "—",
                                        "Archive Project", "Delete Project\u2026"}));
    EXPECT_EQ(projectHeaderContent(f).menu[1].action.command, RowCommand::moveProject);
    // The two flags now contradict each other the opposite way round. A controlled folder loses
    // Move as well as Convert, so the menu shrinks from five entries to three besides the divider.
    f.folderIsControlled = true;
    f.summary.isMorvaneControlled = false;
    const auto menu = projectHeaderContent(f).menu;
    EXPECT_EQ(texts(menu),
              (std::vector<std::string>{"Rename\u2026", "—", "Archive Project", "Delete Project\u2026"}));
    EXPECT_TRUE(menu.back().destructive);
    // Unlike the chat menu, the project menu is text only.
    for (const RowMenuEntry& e : menu)
        EXPECT_TRUE(e.symbol.empty()) << e.text;
}

TEST(SidebarRowRulesTests, TheTrunkButtonFollowsPromotionFailurePendingAndRunningChats) {
    struct Case {
        bool promoting, pending, running;
        std::optional<std::string> failure;
        TrunkButtonContent::Label label;
        RowColour colour;
        std::string tooltip;
        bool enabled;
    };
    // Read as a precedence. Rows two and three differ only in the failure, which outranks the
    // running chats and keeps the button enabled. Rows three and four differ only in running,
    // which blocks the button. Row five adds promoting to row four: same tooltip, but a spinner
    // and disabled.
    const Case cases[] = {
        {false, false, false, std::nullopt, TrunkButtonContent::Label::integrated, RowColour::secondary,
         "Web's skerrow trunk is fully integrated into main \u2014 nothing to promote.", false},
        {false, true, true, std::string("merge broke"), TrunkButtonContent::Label::failure, RowColour::red,
         "merge broke (Couldn't integrate automatically.)", true},
        {false, true, true, std::nullopt, TrunkButtonContent::Label::pending, RowColour::accent,
         "Finish or stop Web's running chats before integrating.", false},
        {false, true, false, std::nullopt, TrunkButtonContent::Label::pending, RowColour::accent,
         "Integrate Web's skerrow trunk into main \u2014 squash the trunk into your real branch as one "
         "commit.",
         true},
        {true, true, false, std::nullopt, TrunkButtonContent::Label::spinner, RowColour::secondary,
         "Integrate Web's skerrow trunk into main \u2014 squash the trunk into your real branch as one "
         "commit.",
         false},
        // A failure counts only while something is pending.
        {false, false, false, std::string("old"), TrunkButtonContent::Label::integrated, RowColour::secondary,
         "Web's skerrow trunk is fully integrated into main \u2014 nothing to promote.", false},
    };
    for (const Case& k : cases) {
        ProjectHeaderFacts f = localProject();
        f.summary.skerrowActive = true;
        f.promoting = k.promoting;
        f.pending = k.pending;
        f.running = k.running;
        f.failure = k.failure;
        const ProjectHeaderContent c = projectHeaderContent(f);
        ASSERT_TRUE(c.trunk);
        EXPECT_EQ(c.trunk->label, k.label) << k.tooltip;
        // A spinner's colour is not checked, so the colour in that row is just a filler.
        if (k.label != TrunkButtonContent::Label::spinner) EXPECT_EQ(c.trunk->colour, k.colour) << k.tooltip;
        EXPECT_EQ(c.trunk->tooltip, k.tooltip);
        EXPECT_EQ(c.trunk->enabled, k.enabled) << k.tooltip;
    }
    // The button depends on skerrow being active, which the baseline project does not set.
    ProjectHeaderFacts off = localProject();
    EXPECT_FALSE(projectHeaderContent(off).trunk);
}

TEST(SidebarRowRulesTests, AMoveDimsTheNameDisablesTheButtonsAndStallsAfterItsTime) {
    ProjectHeaderFacts f = localProject();
    f.summary.skerrowActive = true;
    f.pending = true;
    // Last updated at 9954 against a clock of 10000, so the move is 46 seconds old, one second
    // past the stall time.
    f.move = MoveProgress{
        .fraction = 0.4, .phase = "Copying\nfiles", .updatedAt = Date::fromReferenceSeconds(10000 - 46)};
    ProjectHeaderContent c = projectHeaderContent(f);
    EXPECT_TRUE(c.nameSecondary);
    EXPECT_EQ(c.movingText, std::string(movingText));
    EXPECT_FALSE(c.nameButtonEnabled);
    EXPECT_EQ(c.nameTooltip, "Web is moving\u2026");
    // Pending with nothing running would enable the button, as the trunk table shows; the move
    // overrides that.
    EXPECT_FALSE(c.trunk->enabled);
    ASSERT_TRUE(c.move);
    EXPECT_TRUE(c.move->stalled);
    EXPECT_EQ(c.move->barColour, RowColour::attention);
    // The newline in the phase is flattened to a space, as in chat titles.
    EXPECT_EQ(c.move->phase, "Copying files");
    // A stalled move can still be cancelled.
    EXPECT_TRUE(c.move->cancelEnabled);

    // Exactly 45 seconds old: the limit itself does not count as stalled.
    f.move->updatedAt = Date::fromReferenceSeconds(10000 - 45);
    EXPECT_FALSE(projectHeaderContent(f).move->stalled) << "stalled only past the stall time";
    // 10000 seconds without an update would be far past the limit, so canceling is what holds the
    // stall back here. The bar returns to its normal colour, and cancel cannot be pressed twice.
    f.move->updatedAt = Date::fromReferenceSeconds(0);
    f.move->canceling = true;
    c = projectHeaderContent(f);
    EXPECT_FALSE(c.move->stalled) << "a canceling move never stalls";
    EXPECT_EQ(c.move->barColour, RowColour::accent);
    EXPECT_FALSE(c.move->cancelEnabled);

    // Removing the move gives the header back its normal state, with nothing of it left behind.
    f.move.reset();
    c = projectHeaderContent(f);
    EXPECT_FALSE(c.move);
    EXPECT_FALSE(c.movingText);
    EXPECT_TRUE(c.nameButtonEnabled);
}

} // namespace
} // namespace morvane
