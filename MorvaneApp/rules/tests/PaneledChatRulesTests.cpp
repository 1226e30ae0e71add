/*
 * Checks the rules behind a chat with side columns and a bottom row of panels: the size a region
 * is drawn at, how a drag changes it, and the words and marks in headers and menus. Geometry tests
 * fill a PanelLayout with layoutWithCounts, set stored sizes and read back a RegionGeometry, whose
 * handle value, sign and range the drag test feeds into ResizeDrag. The stored size passes through
 * unchanged while the drawn one is clamped, so the two are checked apart. The menu test drives a
 * PanelLayoutStore, where the order of add, save and apply decides what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneAppRules/PaneledChatRules.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"

namespace morvane {
namespace {

using namespace PaneledChat;

// Fills regions by count, with one panel kind per region. Sizes stay as PanelLayout::empty() sets
// them, so a test that depends on a size must assign it afterwards.
PanelLayout layoutWithCounts(std::size_t left, std::size_t right, std::size_t bottom) {
    PanelLayout layout = PanelLayout::empty();
    for (std::size_t i = 0; i < left; ++i)
        layout.left.push_back(PanelInstance::make(PanelKind::fileExplorer));
    for (std::size_t i = 0; i < right; ++i)
        layout.right.push_back(PanelInstance::make(PanelKind::editor));
    for (std::size_t i = 0; i < bottom; ++i)
        layout.bottom.push_back(PanelInstance::make(PanelKind::terminal));
    return layout;
}

TEST(PaneledChatRules, RegionsAreDrawnClampedToTheWorkspaceAndTheirHandlesStartFromTheStoredSize) {
    struct Case {
        const char* what;
        PanelSlot slot;
        double stored;
        double width, height;
        double drawn;
        ResizeRange range;
    };
    const double huge = std::numeric_limits<double>::max();
    // A column's range runs from 160 to half the workspace width, but its upper end does not fall
    // below 200: 1000 gives 500, while 360 would give 180 and is held at 200. The bottom row does
    // the same with 120, six tenths of the height and 160: 700 gives 420, while 240 would give
    // 144. The held ends also keep the range valid at 0 × 0.
    const std::vector<Case> cases = {
        {"1000 × 700: a column within range", PanelSlot::left, 280, 1000, 700, 280, {160, 500}},
        {"1000 × 700: the narrowest column", PanelSlot::left, 160, 1000, 700, 160, {160, 500}},
        {"1000 × 700: the widest column", PanelSlot::right, 500, 1000, 700, 500, {160, 500}},
        {"1000 × 700: the lowest bottom row", PanelSlot::bottom, 120, 1000, 700, 120, {120, 420}},
        {"1000 × 700: the highest bottom row", PanelSlot::bottom, 420, 1000, 700, 420, {120, 420}},
        {"360 wide: the widest column is 200, not 180", PanelSlot::left, 280, 360, 700, 200, {160, 200}},
        {"240 high: the highest row is 160, not 144", PanelSlot::bottom, 240, 1000, 240, 160, {120, 160}},
        {"a stored 90 draws at 160", PanelSlot::left, 90, 1000, 700, 160, {160, 500}},
        {"a stored 900 draws at 500", PanelSlot::right, 900, 1000, 700, 500, {160, 500}},
        {"a negative height draws at 120", PanelSlot::bottom, -40, 1000, 700, 120, {120, 420}},
        {"the largest double draws at the widest", PanelSlot::right, huge, 1000, 700, 500, {160, 500}},
        {"not measured yet: the floors", PanelSlot::left, 280, 0, 0, 200, {160, 200}},
    };
    for (const Case& c : cases) {
        // The region alone: beside another column a column also gives way to the chat (below).
        PanelLayout layout = layoutWithCounts(c.slot == PanelSlot::left, c.slot == PanelSlot::right,
                                              c.slot == PanelSlot::bottom);
        // The comparisons above become counts of 1 or 0, so exactly one region is filled and the
        // slot picks which of these three sizes is read.
        layout.leftWidth = layout.rightWidth = layout.bottomHeight = c.stored;
        const RegionGeometry geometry = regionGeometry(layout, c.slot, c.width, c.height);
        EXPECT_TRUE(geometry.filled) << c.what;
        EXPECT_DOUBLE_EQ(geometry.drawnSize, c.drawn) << c.what;
        EXPECT_EQ(geometry.handleRange, c.range) << c.what;
        EXPECT_DOUBLE_EQ(geometry.handleValue, c.stored) << c.what << ": the stored size, not the drawn one";
        // The left column grows as the pointer moves right. The right column grows to the left and
        // the bottom row upwards, so their pointer movement counts negatively.
        EXPECT_EQ(geometry.handle.sign, c.slot == PanelSlot::left ? 1 : -1) << c.what;
    }
    // Comparisons with NaN are false, so a plain std::clamp would hand NaN back as the size; the
    // lower end has to be chosen for it explicitly.
    EXPECT_DOUBLE_EQ(drawnSize(std::nan(""), {160, 500}), 160) << "no number draws at the floor";
}

// Two filled columns leave the chat at least its minimum, each giving way in proportion to its
// size, never below the give-way floor; the handles still start from the stored sizes.
TEST(PaneledChatRules, TwoColumnsGiveWayToTheChatDownToAFloor) {
    struct Case {
        const char* what;
        double width;
        double left, right;           // stored
        double chat;                  // what the chat's column needs
        double drawnLeft, drawnRight; // drawn
    };
    // The columns share what remains after the chat's width, at least 400, and two handles, 14
    // together: 1114 - 400 - 14 = 700 fits 300 + 400 exactly. At 800 there is 386 left, so 240 and
    // 360 get 386 × 240 / 600 = 154.4 and 231.6, cut to 154 and 231. Stored sizes are clamped
    // before sharing: 90 and 900 count as 160 and 400, giving 110 and 275. At 560 the shares would
    // be 73 each, so the floor takes over.
    const std::vector<Case> cases = {
        {"a wide workspace: both as stored", 1600, 300, 400, 400, 300, 400},
        {"exactly the chat's minimum and the handles left", 1114, 300, 400, 400, 300, 400},
        {"an 800 workspace: halves at their widest", 800, 400, 400, 400, 193, 193},
        {"an 800 workspace: the wider gives more, in whole points", 800, 240, 360, 400, 154, 231},
        {"the default window's 795 with a chat needing 489", 795, 300, 300, 489, 146, 146},
        {"a chat needing less than the minimum keeps the minimum", 800, 400, 400, 250, 193, 193},
        {"a narrow workspace: both at the floor", 560, 300, 300, 400, columnGiveWayFloor, columnGiveWayFloor},
        {"a stored size out of range counts as drawn", 800, 90, 900, 400, 110, 275},
        {"1024 × 700's 719 with a chat needing 489", 719, 300, 300, 489, 108, 108},
    };
    for (const Case& c : cases) {
        PanelLayout layout = layoutWithCounts(1, 1, 1);
        layout.leftWidth = c.left;
        layout.rightWidth = c.right;
        const RegionGeometry left = regionGeometry(layout, PanelSlot::left, c.width, 700, c.chat);
        const RegionGeometry right = regionGeometry(layout, PanelSlot::right, c.width, 700, c.chat);
        EXPECT_DOUBLE_EQ(left.drawnSize, c.drawnLeft) << c.what;
        EXPECT_DOUBLE_EQ(right.drawnSize, c.drawnRight) << c.what;
        EXPECT_DOUBLE_EQ(left.handleValue, c.left) << c.what;
        EXPECT_DOUBLE_EQ(right.handleValue, c.right) << c.what;
        // Giving way changes the drawn size alone, so a column drawn at 146 or 108 lies below its
        // own handle's range.
        EXPECT_EQ(left.handleRange.lower, 160) << c.what << ": a drag still stops at the column's own floor";
        // Once a column sits at the floor, the chat can no longer be promised its width, so the
        // check applies just when both are above it. With 193 on each side, 800 - 386 - 14 leaves
        // the chat its 400.
        if (left.drawnSize > columnGiveWayFloor && right.drawnSize > columnGiveWayFloor)
            EXPECT_GE(c.width - left.drawnSize - right.drawnSize - 2 * handleThickness,
                      std::max(c.chat, chatMinimumWidth))
                << c.what;
    }
    // The bottom row spans the workspace under the chat and is no column: it does not give way.
    PanelLayout layout = layoutWithCounts(1, 1, 1);
    layout.bottomHeight = 300;
    EXPECT_DOUBLE_EQ(regionGeometry(layout, PanelSlot::bottom, 800, 700).drawnSize, 300);
}

TEST(PaneledChatRules, AHandleDragBringsAnAbsurdStoredSizeIntoRange) {
    PanelLayout layout = layoutWithCounts(1, 1, 0);
    layout.leftWidth = 90;
    layout.rightWidth = 900;

    const RegionGeometry left = regionGeometry(layout, PanelSlot::left, 1000, 700);
    ResizeDrag leftDrag;
    EXPECT_DOUBLE_EQ(leftDrag.step(left.handleValue, 10, left.handle.sign, left.handleRange), 160)
        << "90 + 10, raised to 160";

    // The left column is filled too, yet this handle's range still ends at 500, half of 1000: a
    // neighbour affects drawn sizes, not how far a handle may go.
    const RegionGeometry right = regionGeometry(layout, PanelSlot::right, 1000, 700);
    ResizeDrag rightDrag;
    // The sign is -1 here: 900 - 1 = 899, lowered to 500. This first call also fixes the start of
    // the drag at 900.
    double stored = rightDrag.step(right.handleValue, 1, right.handle.sign, right.handleRange);
    EXPECT_DOUBLE_EQ(stored, 500) << "the first step stores the widest";
    // The drag keeps its start of 900: the column stays 500 wide until the pointer has gone 400
    // to the right.
    for (double moved : {100.0, 399.0, 400.0}) {
        // The pointer distance is the total since the drag began, and the 500 passed in is not
        // taken as a new start. Counting from it, a move of 100 would give 400, whereas 900 - 100
        // = 800 still clamps to 500.
        stored = rightDrag.step(stored, moved, right.handle.sign, right.handleRange);
        EXPECT_DOUBLE_EQ(stored, 500) << moved;
    }
    EXPECT_DOUBLE_EQ(rightDrag.step(stored, 450, right.handle.sign, right.handleRange), 450);
}

TEST(PaneledChatRules, EmptyRegionsAreRailsAndPanelsAreSeparatedByDividers) {
    // Dividers sit between neighbouring panels: three panels need two, one needs none. The empty
    // region must report 0 as well, which a bare count minus one would not give.
    const PanelLayout layout = layoutWithCounts(3, 0, 1);
    const RegionGeometry left = regionGeometry(layout, PanelSlot::left, 1000, 700);
    EXPECT_EQ(left.panelCount, 3u);
    EXPECT_EQ(left.dividerCount, 2u);
    const RegionGeometry right = regionGeometry(layout, PanelSlot::right, 1000, 700);
    EXPECT_FALSE(right.filled);
    EXPECT_EQ(right.dividerCount, 0u);
    EXPECT_DOUBLE_EQ(right.drawnSize, railThickness);
    EXPECT_EQ(regionGeometry(layout, PanelSlot::bottom, 1000, 700).dividerCount, 0u);
}

TEST(PaneledChatRules, HeadersNameTheWorktreeTheFileAndTheChatsCounts) {
    Session chat;
    chat.id = SessionID("chat-1");
    // Ends in a slash, so taking the text after the last slash would give an empty header instead
    // of fix-parser.
    chat.worktreePath = "/home/ana/.morvane/worktrees/fix-parser/";
    Session bare;
    bare.id = SessionID("chat-2");
    Session blank = bare;
    blank.worktreePath = "";

    struct Case {
        const char* what;
        PanelKind kind;
        const Session* session;
        std::optional<std::string> file;
        std::size_t subagents;
        std::int64_t emissions;
        std::string expected;
    };
    // The kind decides which inputs count. Files, terminal and VM monitor read the worktree path,
    // where no path, an empty one and a null chat give the same words. The editor looks at the
    // file alone, so it names README.md without a chat. The two counters look for a chat first: 3
    // subagents with no chat still read "No chat open".
    const std::vector<Case> cases = {
        {"files: the worktree's folder", PanelKind::fileExplorer, &chat, {}, 0, 0, "fix-parser"},
        {"terminal: the same", PanelKind::terminal, &chat, {}, 0, 0, "fix-parser"},
        {"VM monitor: the same", PanelKind::vmMonitor, &chat, {}, 0, 0, "fix-parser"},
        {"no worktree path", PanelKind::terminal, &bare, {}, 0, 0, "No worktree"},
        {"an empty worktree path", PanelKind::fileExplorer, &blank, {}, 0, 0, "No worktree"},
        {"no chat", PanelKind::fileExplorer, nullptr, {}, 0, 0, "No worktree"},
        {"editor: the file's name", PanelKind::editor, &chat, "/w/src/lexer.c", 0, 0, "lexer.c"},
        {"editor: no file", PanelKind::editor, &chat, {}, 0, 0, "No file open"},
        {"editor: a file with no chat", PanelKind::editor, nullptr, "/w/README.md", 0, 0, "README.md"},
        {"subagents: none", PanelKind::subagents, &chat, {}, 0, 0, "No subagents"},
        {"subagents: one", PanelKind::subagents, &chat, {}, 1, 0, "1 subagent"},
        {"subagents: twelve", PanelKind::subagents, &chat, {}, 12, 0, "12 subagents"},
        {"subagents: no chat", PanelKind::subagents, nullptr, {}, 3, 0, "No chat open"},
        {"emissions: none", PanelKind::tolmViewer, &chat, {}, 0, 0, "No emissions"},
        {"emissions: one", PanelKind::tolmViewer, &chat, {}, 0, 1, "1 emission"},
        {"emissions: many", PanelKind::tolmViewer, &chat, {}, 0, 1234, "1234 emissions"},
        {"emissions: no chat", PanelKind::tolmViewer, nullptr, {}, 0, 5, "No chat open"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(subtitle(c.kind, {c.session, c.file, c.subagents, c.emissions}), c.expected) << c.what;

    // Trailing slashes are dropped, so /a/b/// gives b, but the root path keeps its slash and an
    // empty path stays empty.
    for (const auto& [path, last] : std::vector<std::pair<std::string, std::string>>{
             {"/a/b", "b"}, {"/a/b///", "b"}, {"b", "b"}, {"/", "/"}, {"", ""}})
        EXPECT_EQ(lastPathComponent(path), last) << path;
}

TEST(PaneledChatRules, SubagentsAreTheChatsSpawnedByTheChatDirectlyOrFurtherDown) {
    const SessionID root("root");
    auto summary = [](const char* id, std::optional<SessionID> by, std::optional<SessionID> rootBy) {
        SessionSummary s;
        s.id = SessionID(id);
        s.spawnedBySessionID = std::move(by);
        s.rootSpawnedBySessionID = std::move(rootBy);
        return s;
    };
    // Each summary links to its direct spawner and to the chat at the top of its chain. child
    // names root in both links and must count once; grandchild reaches root through the second
    // link alone, and child through the first.
    const std::vector<SessionSummary> summaries = {
        summary("root", std::nullopt, std::nullopt),
        summary("child", root, root),
        summary("grandchild", SessionID("child"), root),
        summary("other", SessionID("elsewhere"), SessionID("elsewhere")),
    };
    EXPECT_EQ(subagentCount(summaries, root), 2u);
    EXPECT_EQ(subagentCount(summaries, SessionID("child")), 1u);
    EXPECT_EQ(subagentCount(summaries, SessionID("grandchild")), 0u);
}

TEST(PaneledChatRules, TheMatchingLayoutShowsOnlyTheCheckmarkAndTheDefaultTheHouse) {
    PanelLayout layout = PanelLayout::empty();
    layout.name = "Review";
    struct Case {
        const char* what;
        bool matches;
        bool isDefault;
        LayoutMenuLabel expected;
    };
    // The checkmark wins when a layout both matches and is the default. The "(default)" suffix
    // comes and goes with the house.
    const std::vector<Case> cases = {
        {"matching and default", true, true, {"Review", "checkmark"}},
        {"matching", true, false, {"Review", "checkmark"}},
        {"default, not matching", false, true, {"Review  (default)", "house"}},
        {"neither", false, false, {"Review", std::nullopt}},
    };
    for (const Case& c : cases) {
        // A case that is not the default still passes an ID, a random one, so the IDs really get
        // compared; the check after the loop covers having no default at all.
        const std::optional<PanelLayoutID> defaultID =
            c.isDefault ? std::optional(layout.id) : std::optional(PanelLayoutID::random());
        EXPECT_EQ(layoutMenuLabel(layout, c.matches, defaultID), c.expected) << c.what;
    }
    EXPECT_EQ(layoutMenuLabel(layout, false, std::nullopt), (LayoutMenuLabel{"Review", std::nullopt}));
}

TEST(PaneledChatRules, ThePanelsMenuOffersEveryKindForEveryRegionAndOnlyWhatApplies) {
    InMemorySettingsStore defaults;
    PanelLayoutStore panels(defaults);

    PanelsMenuModel model = panelsMenuModel(panels);
    ASSERT_EQ(model.addPanel.size(), 6u);
    EXPECT_EQ(model.addPanel[0].title, "Files");
    for (const PanelsMenuModel::KindMenu& kind : model.addPanel) {
        ASSERT_EQ(kind.slots.size(), 3u);
        EXPECT_EQ(kind.slots[0].label, "Left column");
        EXPECT_EQ(kind.slots[1].label, "Right column");
        EXPECT_EQ(kind.slots[2].label, "Bottom row");
        EXPECT_EQ(kind.slots[2].systemImage, "rectangle.bottomhalf.inset.filled");
    }
    EXPECT_TRUE(model.layouts.empty()) << "no saved layout: no Layouts section";
    EXPECT_FALSE(model.offersClear) << "the empty layout has nothing to clear";

    // The order matters: saveWorking stores the working layout as it is at that moment, so Review
    // holds the files panel and Debug holds files and terminal. The working layout then equals
    // Debug, which is why Debug is checked below although Review is the default.
    panels.add(PanelKind::fileExplorer, PanelSlot::left);
    panels.saveWorking("Review");
    panels.add(PanelKind::terminal, PanelSlot::bottom);
    panels.saveWorking("Debug");
    panels.setDefault(panels.saved()[0].id);

    model = panelsMenuModel(panels);
    EXPECT_TRUE(model.offersClear);
    ASSERT_EQ(model.layouts.size(), 2u);
    EXPECT_EQ(model.layouts[0].label, (LayoutMenuLabel{"Review  (default)", "house"}));
    EXPECT_FALSE(model.layouts[0].checked);
    EXPECT_EQ(model.layouts[1].label, (LayoutMenuLabel{"Debug", "checkmark"}));
    EXPECT_TRUE(model.layouts[1].checked);

    panels.apply(panels.saved()[0]);
    model = panelsMenuModel(panels);
    EXPECT_EQ(model.layouts[0].label, (LayoutMenuLabel{"Review", "checkmark"})) << "the default applied";
    EXPECT_TRUE(model.layouts[0].checked);
    EXPECT_FALSE(model.layouts[1].checked);
}

TEST(PaneledChatRules, TheOpenChatChangesToAndFromNoneButNotAtTheFirstLook) {
    // changed() both answers and remembers, so each call is compared with the one before and the
    // sequence cannot be reordered. No chat is a value like any other: b to none is a change, none
    // to none is not.
    OpenChatWatch watch;
    EXPECT_FALSE(watch.changed(SessionID("a"))) << "the first look";
    EXPECT_FALSE(watch.changed(SessionID("a")));
    EXPECT_TRUE(watch.changed(SessionID("b")));
    EXPECT_TRUE(watch.changed(std::nullopt));
    EXPECT_FALSE(watch.changed(std::nullopt));
    EXPECT_TRUE(watch.changed(SessionID("b")));

    // A first look that finds no chat still counts as a look. A watch that kept just an optional
    // ID could not tell "not looked yet" from "no chat open", and one of these two answers would
    // be wrong.
    OpenChatWatch fromNone;
    EXPECT_FALSE(fromNone.changed(std::nullopt));
    EXPECT_TRUE(fromNone.changed(SessionID("a")));
}

} // namespace
} // namespace morvane
