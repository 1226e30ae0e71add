/*
 * Exercises the store that keeps the panel arrangement, with its working layout, its named saved
 * layouts and the default among them, and checks both the state in memory and the exact writes
 * beneath it. The fixture builds the store on first use over recording defaults: a test seeds the
 * inner settings, acts, then compares layouts, writes and notification counts. Start-up reads and
 * does not write; later edits change memory and store the value at once, except a resize, which
 * waits for persistWorking. The last test repeats the round trip over a real file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using Key = PanelLayoutStore;

// The user's defaults, with every write recorded ("set <key>", "remove <key>") and writes that
// fail on request, as a full disk would.
class RecordingDefaults final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view key, Value value) override {
        // Throws before the write is recorded or kept, so a failed call leaves both the log and
        // the inner value as they were.
        if (failing) throw std::runtime_error("No space left on device");
        writes.push_back("set " + std::string(key));
        inner.set(key, std::move(value));
    }
    void remove(std::string_view key) override {
        if (failing) throw std::runtime_error("No space left on device");
        writes.push_back("remove " + std::string(key));
        inner.remove(key);
    }

    // Tests seed and read the settings through this member directly, so their own access does not
    // show up among the writes.
    InMemorySettingsStore inner;
    std::vector<std::string> writes;
    bool failing = false;
};

// Counts the notifications of whatever `read` reads, staying armed after each.
class Watch {
public:
    // Changes made before construction are not counted, so where a Watch stands in a test decides
    // what it measures.
    explicit Watch(std::function<void()> read) : read_(std::move(read)) { arm(); }
    int count = 0;

private:
    void arm() {
        // The callback arms again so that the next change is counted too. It holds this, so a
        // Watch must stay at the address where it was built.
        token_ = withObservationTracking(read_, [this] {
            ++count;
            arm();
        });
    }
    std::function<void()> read_;
    ObservationToken token_;
};

std::vector<PanelKind> kindsOf(const std::vector<PanelInstance>& column) {
    std::vector<PanelKind> out;
    for (const PanelInstance& p : column)
        out.push_back(p.kind);
    return out;
}

std::vector<PanelInstanceID> idsOf(const std::vector<PanelInstance>& column) {
    std::vector<PanelInstanceID> out;
    for (const PanelInstance& p : column)
        out.push_back(p.id);
    return out;
}

// Gives a new layout id on each call and the fixed sizes left 200, right 300 and bottom 150, which
// later checks look for.
PanelLayout layoutWith(std::string name, std::vector<PanelInstance> left, std::vector<PanelInstance> right,
                       std::vector<PanelInstance> bottom) {
    return {PanelLayoutID::random(),
            std::move(name),
            std::move(left),
            std::move(right),
            std::move(bottom),
            200,
            300,
            150};
}

std::string storedSaved(const std::vector<PanelLayout>& layouts) {
    return *savedLayoutsJSON(layouts, {});
}

class PanelLayoutStoreTest : public ::testing::Test {
protected:
    // Built on the first call and not in the constructor, so that a test can put values into
    // defaults before the store reads them.
    PanelLayoutStore& store() {
        if (!store_) store_ = std::make_unique<PanelLayoutStore>(defaults);
        return *store_;
    }
    // What the operation under test wrote, starting now.
    void forgetWrites() { defaults.writes.clear(); }
    std::vector<std::string>& writes() { return defaults.writes; }
    // Parses what is really stored, apart from the store's memory; nothing comes back when the key
    // is missing or its text does not read.
    std::optional<PanelLayout> storedWorking() const {
        auto text = defaults.inner.stringValue(Key::workingKey);
        return text ? readPanelLayout(*text) : std::nullopt;
    }

    // Declared before store_, so it is destroyed after the store that writes through it.
    RecordingDefaults defaults;
    std::unique_ptr<PanelLayoutStore> store_;
};

// The log of an operation that stores the working layout once and touches no other key.
const std::vector<std::string> writesWorking = {"set morvane.panels.working"};

// --- Start-up ---

TEST_F(PanelLayoutStoreTest, AFirstStartShowsJustTheChatAndWritesNothing) {
    EXPECT_EQ(store().working(), PanelLayout::empty());
    EXPECT_TRUE(store().saved().empty());
    EXPECT_EQ(store().defaultLayoutID(), std::nullopt);
    EXPECT_FALSE(store().vmMonitorDismissed());
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);
    EXPECT_TRUE(writes().empty());
}

TEST_F(PanelLayoutStoreTest, WithoutAStoredWorkingLayoutTheDefaultOneIsShown) {
    const PanelLayout review = layoutWith("Review", {PanelInstance::make(PanelKind::fileExplorer)}, {},
                                          {PanelInstance::make(PanelKind::terminal)});
    // The default is second in the list, so taking the first saved layout by mistake would show.
    defaults.inner.set(Key::savedKey, storedSaved({layoutWith("Other", {}, {}, {}), review}));
    defaults.inner.set(Key::defaultIDKey, review.id.text());

    const PanelLayout& working = store().working();
    // The shown layout is a working copy with its own id and name, so it is not the saved Review
    // itself; the panels and sizes come over unchanged.
    EXPECT_NE(working.id, review.id);
    EXPECT_EQ(working.name, "Working");
    EXPECT_EQ(working.left, review.left) << "the saved panel ids";
    EXPECT_EQ(working.bottom, review.bottom);
    EXPECT_EQ(working.leftWidth, 200);
    EXPECT_EQ(working.rightWidth, 300);
    EXPECT_EQ(working.bottomHeight, 150);
    EXPECT_TRUE(writes().empty());
}

TEST_F(PanelLayoutStoreTest, UnreadableValuesFallBackAndStayStored) {
    struct Case {
        const char* what;
        SettingsStore::Value working;
    };
    // The three rows fail at different depths: text that is no complete JSON, a well-formed layout
    // with one panel kind that is not known, and a value that is no text. One bad panel costs the
    // whole working layout.
    const std::vector<Case> cases = {
        {"bad JSON", std::string("{\"id\":")},
        {"an unknown kind",
         std::string(R"({"id":"F3E2D1C0-B9A8-4766-8554-433221100FFE","name":"W","left":[{"id":")"
                     R"(6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4A","kind":"browser"}],"right":[],)"
                     R"("bottom":[],"leftWidth":1,"rightWidth":1,"bottomHeight":1})")},
        {"another type", std::int64_t(7)},
    };
    // A well-formed id that no saved layout has. It is kept as the default, whereas the text
    // review below is no id at all and gives none.
    const std::string orphanDefault = "0A4C1D2E-3B4A-4F5E-8D6C-7B8A9C0D1E2F";
    for (const Case& c : cases) {
        RecordingDefaults fresh;
        fresh.inner.set(Key::workingKey, c.working);
        fresh.inner.set(Key::defaultIDKey, orphanDefault);
        PanelLayoutStore panels(fresh);
        EXPECT_EQ(panels.working(), PanelLayout::empty()) << c.what;
        EXPECT_EQ(panels.defaultLayoutID(), PanelLayoutID::parse(orphanDefault))
            << "kept though it names nothing";
        EXPECT_EQ(fresh.inner.value(Key::workingKey), c.working) << "not removed";
    }
    RecordingDefaults badDefault;
    badDefault.inner.set(Key::defaultIDKey, std::string("review"));
    EXPECT_EQ(PanelLayoutStore(badDefault).defaultLayoutID(), std::nullopt);
}

// One unreadable saved layout costs only itself: it is written back, as stored, after the
// layouts that read.
TEST_F(PanelLayoutStoreTest, AnUnreadableSavedLayoutIsKeptAndWrittenBack) {
    const std::string bad =
        R"({"id":"F3E2D1C0-B9A8-4766-8554-433221100FFE","name":"Later","left":[],"right":[],)"
        R"("bottom":[{"id":"6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4A","kind":"browser"}],)"
        R"("leftWidth":1,"rightWidth":1,"bottomHeight":1})";
    const PanelLayout kept = layoutWith("Kept", {}, {PanelInstance::make(PanelKind::editor)}, {});
    // The unreadable entry comes first here but is expected last after the save: the stored list
    // becomes Kept, Review, then the bad text unchanged.
    defaults.inner.set(Key::savedKey, "[" + bad + "," + *jsonText(kept) + "]");

    ASSERT_EQ(store().saved().size(), 1u);
    EXPECT_EQ(store().saved()[0], kept);
    store().saveWorking("Review");
    ASSERT_EQ(store().saved().size(), 2u);
    EXPECT_EQ(defaults.inner.stringValue(Key::savedKey),
              "[" + *jsonText(kept) + "," + *jsonText(store().saved()[1]) + "," + bad + "]");
    EXPECT_EQ(writes(), (std::vector<std::string>{"set morvane.panels.saved"}));
    EXPECT_EQ(defaults.inner.value(Key::savedUnreadableKey), std::nullopt) << "an array needs no copy aside";
}

TEST_F(PanelLayoutStoreTest, ASavedValueThatIsNoArrayIsCopiedAsideBeforeTheFirstOverwrite) {
    // An object, a cut-off array, a number, and an array held as a JSON value instead of text. The
    // last is refused too, because the list is expected as text.
    const std::vector<SettingsStore::Value> values = {std::string("{\"name\":\"Review\"}"),
                                                      std::string("[1,"), std::int64_t(3),
                                                      JSONValue::array({JSONValue(1)})};
    for (const SettingsStore::Value& value : values) {
        RecordingDefaults fresh;
        fresh.inner.set(Key::savedKey, value);
        PanelLayoutStore panels(fresh);
        EXPECT_TRUE(panels.saved().empty());
        EXPECT_TRUE(fresh.writes.empty()) << "start-up writes nothing";
        panels.saveWorking("Review");
        // The copy goes first: in the other order, a stop between the two writes would lose the
        // old value.
        EXPECT_EQ(fresh.writes, (std::vector<std::string>{"set morvane.panels.saved.unreadable",
                                                          "set morvane.panels.saved"}));
        EXPECT_EQ(fresh.inner.value(Key::savedUnreadableKey), value);
        panels.saveWorking("Second");
        EXPECT_EQ(fresh.writes.back(), "set morvane.panels.saved");
        // Two writes from the first save and one from the second. By then the saved key holds a
        // list that reads, and a second copy would put it over the rescued value.
        EXPECT_EQ(fresh.writes.size(), 3u) << "copied once";
        EXPECT_EQ(fresh.inner.value(Key::savedUnreadableKey), value);
    }
}

// --- Panels ---

TEST_F(PanelLayoutStoreTest, AddAppendsANewPanelAndWritesOnce) {
    store().add(PanelKind::terminal, PanelSlot::bottom);
    store().add(PanelKind::terminal, PanelSlot::bottom);
    const auto& bottom = store().working().bottom;
    EXPECT_EQ(kindsOf(bottom), (std::vector{PanelKind::terminal, PanelKind::terminal})) << "kinds may repeat";
    EXPECT_NE(bottom[0].id, bottom[1].id);
    EXPECT_EQ(writes(), (std::vector<std::string>{writesWorking[0], writesWorking[0]}));
    EXPECT_EQ(storedWorking(), store().working());
}

// The index counts positions after the dragged panel has been taken out. Moving a from a, b, c to
// index 2 leaves b, c and inserts behind them, giving b, c, a; index 99 is cut to 2 with the same
// result, and no index means the end.
TEST_F(PanelLayoutStoreTest, DropPlacesAtTheClampedIndexAmongTheOthers) {
    const PanelInstance a = PanelInstance::make(PanelKind::fileExplorer),
                        b = PanelInstance::make(PanelKind::editor),
                        c = PanelInstance::make(PanelKind::terminal);
    struct Case {
        const char* what;
        PanelDrag drag;
        PanelSlot slot;
        std::optional<std::ptrdiff_t> index;
        std::vector<PanelInstanceID> right; // the right column afterwards
    };
    const std::vector<Case> cases = {
        {"first to index 2", PanelDrag::of(a), PanelSlot::right, 2, {b.id, c.id, a.id}},
        {"first to index 0", PanelDrag::of(a), PanelSlot::right, 0, {a.id, b.id, c.id}},
        {"last to index 0", PanelDrag::of(c), PanelSlot::right, 0, {c.id, a.id, b.id}},
        {"past the end", PanelDrag::of(a), PanelSlot::right, 99, {b.id, c.id, a.id}},
        {"no index", PanelDrag::of(b), PanelSlot::right, std::nullopt, {a.id, c.id, b.id}},
    };
    for (const Case& test : cases) {
        RecordingDefaults fresh;
        PanelLayoutStore panels(fresh);
        panels.apply(layoutWith("Three", {}, {a, b, c}, {}));
        fresh.writes.clear();
        panels.drop(test.drag, test.slot, test.index);
        EXPECT_EQ(idsOf(panels.working().right), test.right) << test.what;
        EXPECT_EQ(fresh.writes, writesWorking) << test.what << ": one write for the move";
    }
}

TEST_F(PanelLayoutStoreTest, DropOfANewPanelClampsItsIndex) {
    const PanelInstance a = PanelInstance::make(PanelKind::fileExplorer),
                        b = PanelInstance::make(PanelKind::editor);
    // The index is signed, so a position before the start can arrive: with two panels present, 5
    // becomes 2, -1 becomes 0 and 1 stays.
    for (auto [index, position] :
         std::vector<std::pair<std::ptrdiff_t, std::size_t>>{{5, 2}, {-1, 0}, {1, 1}}) {
        RecordingDefaults fresh;
        PanelLayoutStore panels(fresh);
        panels.apply(layoutWith("Two", {a, b}, {}, {}));
        // Without an id the drag stands for a new panel, and its kind decides what is made.
        panels.drop(PanelDrag{std::nullopt, PanelKind::subagents}, PanelSlot::left, index);
        const auto& left = panels.working().left;
        ASSERT_EQ(left.size(), 3u);
        EXPECT_EQ(left[position].kind, PanelKind::subagents) << index;
    }
}

TEST_F(PanelLayoutStoreTest, DropMovesAPanelBetweenRegionsKeepingItsIdKindAndTheWidths) {
    const PanelInstance explorer = PanelInstance::make(PanelKind::fileExplorer);
    store().apply(layoutWith("One", {explorer}, {}, {}));
    forgetWrites();
    // The drag's kind counts only for a new panel.
    store().drop(PanelDrag{explorer.id, PanelKind::terminal}, PanelSlot::bottom);
    EXPECT_TRUE(store().working().left.empty());
    EXPECT_EQ(store().working().leftWidth, 200) << "an emptied column keeps its width";
    EXPECT_EQ(store().working().bottom, (std::vector{explorer}));
    EXPECT_EQ(writes(), writesWorking);

    // An id that no region holds, as when a panel is closed during its drag. The drop then falls
    // back on the drag's kind and gives the new panel an id of its own.
    const PanelInstanceID unknown = PanelInstanceID::random();
    store().drop(PanelDrag{unknown, PanelKind::editor}, PanelSlot::left);
    ASSERT_EQ(store().working().left.size(), 1u);
    EXPECT_NE(store().working().left[0].id, unknown) << "a panel no region holds comes as a new one";
    EXPECT_EQ(store().working().left[0].kind, PanelKind::editor);
}

TEST_F(PanelLayoutStoreTest, DropOfAnIdHeldTwiceTakesTheLastAndLeavesOne) {
    const PanelInstanceID shared = PanelInstanceID::random();
    // One id in two regions with different kinds shows which copy survives: the one in the bottom
    // row, a terminal, wins over the left one, and both old places are emptied so that the id is
    // unique again.
    store().apply(layoutWith("Twice", {{shared, PanelKind::editor}}, {}, {{shared, PanelKind::terminal}}));
    store().drop(PanelDrag{shared, PanelKind::subagents}, PanelSlot::right);
    EXPECT_TRUE(store().working().left.empty());
    EXPECT_TRUE(store().working().bottom.empty());
    EXPECT_EQ(store().working().right, (std::vector<PanelInstance>{{shared, PanelKind::terminal}}));
}

TEST_F(PanelLayoutStoreTest, RemoveTakesThePanelFromEveryRegionAndWritesOnceEvenForNothing) {
    const PanelInstance editor = PanelInstance::make(PanelKind::editor);
    store().apply(layoutWith("One", {}, {editor}, {}));
    // Set up after apply, so the count of 2 belongs to the two removals, the second of which finds
    // no panel.
    Watch watch([&] { (void)store().working(); });
    forgetWrites();
    store().remove(editor.id);
    EXPECT_TRUE(store().working().right.empty());
    EXPECT_FALSE(store().vmMonitorDismissed()) << "only a VM Monitor sets it";
    store().remove(PanelInstanceID::random());
    EXPECT_EQ(writes(), (std::vector<std::string>{writesWorking[0], writesWorking[0]}));
    EXPECT_EQ(watch.count, 2) << "an edit in place notifies even when it changed nothing";
}

TEST_F(PanelLayoutStoreTest, ApplyAndClearReplaceTheWorkingLayout) {
    const PanelLayout review = layoutWith("Review", {PanelInstance::make(PanelKind::editor)}, {}, {});
    store().apply(review);
    const PanelLayoutID first = store().working().id;
    EXPECT_EQ(store().working().name, "Working");
    EXPECT_EQ(store().working().left, review.left);
    EXPECT_EQ(store().working().rightWidth, 300);
    store().apply(review);
    EXPECT_NE(store().working().id, first) << "each apply gives a new working id";
    EXPECT_TRUE(store().matchesWorking(review));

    store().clearPanels();
    EXPECT_EQ(store().working(), PanelLayout::empty());
    // The layout is empty already, so the second clear puts an equal value in place: that notifies
    // no one, while the write is made regardless.
    Watch watch([&] { (void)store().working(); });
    forgetWrites();
    store().clearPanels();
    EXPECT_EQ(watch.count, 0) << "an equal value notifies no one";
    EXPECT_EQ(writes(), writesWorking) << "but is written";
}

TEST_F(PanelLayoutStoreTest, AResizeChangesTheWidthInPlaceAndWritesWhenItEnds) {
    Watch watch([&] { (void)store().working(); });
    store().setWorkingSize(PanelSlot::left, 300);
    store().setWorkingSize(PanelSlot::right, 320);
    store().setWorkingSize(PanelSlot::bottom, 200);
    // Repeats the size just set. It still counts, so four calls give four notifications, in
    // contrast to replacing the layout by an equal one.
    store().setWorkingSize(PanelSlot::bottom, 200);
    EXPECT_EQ(watch.count, 4) << "every step notifies";
    EXPECT_TRUE(writes().empty());
    store().persistWorking();
    EXPECT_EQ(writes(), writesWorking);
    EXPECT_EQ(storedWorking()->leftWidth, 300);
    EXPECT_EQ(storedWorking()->rightWidth, 320);
    EXPECT_EQ(storedWorking()->bottomHeight, 200);
}

TEST_F(PanelLayoutStoreTest, MatchingComparesKindsInOrderOnly) {
    store().apply(layoutWith(
        "W", {}, {PanelInstance::make(PanelKind::editor), PanelInstance::make(PanelKind::terminal)},
        {PanelInstance::make(PanelKind::subagents)}));
    PanelLayout same = layoutWith(
        "Other name", {}, {PanelInstance::make(PanelKind::editor), PanelInstance::make(PanelKind::terminal)},
        {PanelInstance::make(PanelKind::subagents)});
    // Sizes, names and ids differ on purpose here; the match looks at the kinds in the three
    // regions and their order.
    same.leftWidth = 999;
    EXPECT_TRUE(store().matchesWorking(same));
    std::swap(same.right[0], same.right[1]);
    EXPECT_FALSE(store().matchesWorking(same));
    same = store().working();
    same.bottom.clear();
    EXPECT_FALSE(store().matchesWorking(same));
}

// --- Saved layouts ---

TEST_F(PanelLayoutStoreTest, SavingUnderAMatchingNameOverwritesThatLayout) {
    store().add(PanelKind::editor, PanelSlot::left);
    store().saveWorking("Review");
    // Copied before the overwrite, to show that the saved layout is replaced in place. Keeping the
    // id matters because the default names a layout by id.
    const PanelLayoutID reviewID = store().saved()[0].id;
    store().add(PanelKind::terminal, PanelSlot::bottom);
    store().setWorkingSize(PanelSlot::right, 410);
    const PanelLayout working = store().working();
    forgetWrites();

    // Trimmed to review and matched without regard to case, this finds Review. The layout takes
    // the new spelling as its name along with the current panels and sizes.
    store().saveWorking("  review ");
    ASSERT_EQ(store().saved().size(), 1u);
    const PanelLayout& saved = store().saved()[0];
    EXPECT_EQ(saved.id, reviewID);
    EXPECT_EQ(saved.name, "review");
    EXPECT_EQ(saved.bottom, working.bottom);
    EXPECT_EQ(saved.rightWidth, 410);
    EXPECT_EQ(store().working(), working) << "the working layout keeps its id and name";
    EXPECT_EQ(writes(), (std::vector<std::string>{"set morvane.panels.saved"}));

    store().saveWorking("Rëview");
    EXPECT_EQ(store().saved().size(), 2u) << "accents count";
}

TEST_F(PanelLayoutStoreTest, BlankNamesAndUnknownIdsDoNothing) {
    store().saveWorking("Review");
    const PanelLayoutID id = store().saved()[0].id;
    Watch watch([&] { (void)store().saved(); });
    forgetWrites();
    // The last is a no-break space, which a trim for ASCII blanks would let through as a name.
    for (const char* blank : {"", "   ", " \n\t ", "\u00A0"}) {
        store().saveWorking(blank);
        store().renameSaved(id, blank);
    }
    store().renameSaved(PanelLayoutID::random(), "Other");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(watch.count, 0);
    EXPECT_EQ(store().saved()[0].name, "Review");
}

TEST_F(PanelLayoutStoreTest, RenamingTrimsAndMayRepeatAName) {
    store().saveWorking("One");
    store().saveWorking("Two");
    forgetWrites();
    // Renaming does not look for a name in use, unlike saveWorking, so two layouts may end up as
    // One and are told apart by id.
    store().renameSaved(store().saved()[1].id, " One\n");
    EXPECT_EQ(store().saved()[1].name, "One");
    EXPECT_EQ(store().saved()[0].name, "One");
    EXPECT_EQ(writes(), (std::vector<std::string>{"set morvane.panels.saved"}));
}

TEST_F(PanelLayoutStoreTest, DeletingTheDefaultClearsItThenWritesTheList) {
    store().saveWorking("Review");
    store().saveWorking("Other");
    const PanelLayoutID review = store().saved()[0].id;
    store().apply(store().saved()[0]);
    store().setDefault(review);
    EXPECT_EQ(defaults.inner.stringValue(Key::defaultIDKey), review.text());
    const PanelLayout working = store().working();
    forgetWrites();

    store().deleteSaved(review);
    EXPECT_EQ(store().saved().size(), 1u);
    EXPECT_EQ(store().defaultLayoutID(), std::nullopt);
    EXPECT_EQ(defaults.inner.value(Key::defaultIDKey), std::nullopt);
    // The default goes first, so a stop between the writes leaves no stored default that names a
    // deleted layout.
    EXPECT_EQ(writes(),
              (std::vector<std::string>{"remove morvane.panels.defaultID", "set morvane.panels.saved"}));
    EXPECT_EQ(store().working(), working) << "even when made from the deleted layout";

    forgetWrites();
    store().deleteSaved(PanelLayoutID::random());
    EXPECT_EQ(writes(), (std::vector<std::string>{"set morvane.panels.saved"})) << "the unchanged list";
    store().setDefault(std::nullopt);
    EXPECT_EQ(writes().back(), "remove morvane.panels.defaultID");
}

// --- Revealing panels ---

TEST_F(PanelLayoutStoreTest, RevealEditorFindsOrPlacesAnEditor) {
    const PanelInstance explorer = PanelInstance::make(PanelKind::fileExplorer);
    const PanelInstance editor = PanelInstance::make(PanelKind::editor);
    const PanelInstance other = PanelInstance::make(PanelKind::terminal);
    struct Case {
        const char* what;
        PanelLayout layout;
        std::optional<PanelInstanceID> explorer;
        std::vector<PanelKind> left, right, bottom;
    };
    // The rule the rows trace: an editor in the bottom row is moved to the end of the right
    // column; with no editor, a new one goes to the left if the given explorer stands on the
    // right, and to the right column otherwise.
    const std::vector<Case> cases = {
        {"editor in the bottom row moves right",
         layoutWith("", {}, {other}, {editor}),
         std::nullopt,
         {},
         {PanelKind::terminal, PanelKind::editor},
         {}},
        {"explorer on the right: editor on the left",
         layoutWith("", {}, {explorer}, {}),
         explorer.id,
         {PanelKind::editor},
         {PanelKind::fileExplorer},
         {}},
        {"explorer on the left: editor on the right",
         layoutWith("", {explorer}, {}, {}),
         explorer.id,
         {PanelKind::fileExplorer},
         {PanelKind::editor},
         {}},
        {"explorer in the bottom row",
         layoutWith("", {}, {}, {explorer}),
         explorer.id,
         {},
         {PanelKind::editor},
         {PanelKind::fileExplorer}},
        {"explorer nowhere",
         layoutWith("", {}, {}, {}),
         PanelInstanceID::random(),
         {},
         {PanelKind::editor},
         {}},
        {"no explorer given", layoutWith("", {}, {}, {}), std::nullopt, {}, {PanelKind::editor}, {}},
    };
    for (const Case& c : cases) {
        RecordingDefaults fresh;
        PanelLayoutStore panels(fresh);
        panels.apply(c.layout);
        panels.revealEditor(c.explorer);
        EXPECT_EQ(kindsOf(panels.working().left), c.left) << c.what;
        EXPECT_EQ(kindsOf(panels.working().right), c.right) << c.what;
        EXPECT_EQ(kindsOf(panels.working().bottom), c.bottom) << c.what;
    }

    store().apply(layoutWith("", {}, {}, {editor}));
    store().revealEditor(std::nullopt);
    EXPECT_EQ(store().working().right, (std::vector{editor})) << "keeps its id";

    store().apply(layoutWith("", {editor}, {}, {}));
    Watch watch([&] { (void)store().working(); });
    forgetWrites();
    // The explorer's id is not in this layout, which does not matter: the editor in the left
    // column is enough, so nothing is placed, written or notified.
    store().revealEditor(explorer.id);
    EXPECT_TRUE(writes().empty()) << "an editor on the left already shows";
    EXPECT_EQ(watch.count, 0);
}

TEST_F(PanelLayoutStoreTest, TheVMMonitorComesAndGoesAsTheUserLeftIt) {
    Watch dismissed([&] { (void)store().vmMonitorDismissed(); });

    // A VM Monitor the user closes keeps the automatic one away until asked for.
    store().revealVMMonitor();
    ASSERT_EQ(kindsOf(store().working().right), (std::vector{PanelKind::vmMonitor}));
    // A monitor the user asked for is not recorded as the automatic one, which is what keeps
    // autoCloseVMMonitor from taking it away.
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);
    forgetWrites();
    store().revealVMMonitor();
    EXPECT_TRUE(writes().empty()) << "one shows already";
    // Removing a monitor sets the dismissed flag, which blocks the automatic reveal; asking for
    // the monitor outright clears the flag and shows a new panel.
    store().remove(store().working().right[0].id);
    EXPECT_TRUE(store().vmMonitorDismissed());
    store().autoRevealVMMonitor();
    EXPECT_FALSE(store().hasVMMonitor());
    store().revealVMMonitor();
    EXPECT_FALSE(store().vmMonitorDismissed());
    EXPECT_EQ(kindsOf(store().working().right), (std::vector{PanelKind::vmMonitor}));
    store().remove(store().working().right[0].id);
    store().setVMMonitorDismissed(false); // the open chat changed

    // The automatic one, moved by the user, is still the one taken away.
    store().autoRevealVMMonitor();
    ASSERT_EQ(store().working().right.size(), 1u);
    // Taken by value to follow the panel after the drop moves it; the recorded id, and not the
    // column, decides what the close removes.
    const PanelInstanceID automatic = store().working().right[0].id;
    EXPECT_EQ(store().autoVMMonitorID(), automatic);
    store().drop(PanelDrag{automatic, PanelKind::vmMonitor}, PanelSlot::left);
    store().autoCloseVMMonitor();
    EXPECT_FALSE(store().hasVMMonitor());
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);
    // The close that takes a panel away sets the flag as a removal by the user does; the next
    // close finds no automatic panel and clears it.
    EXPECT_TRUE(store().vmMonitorDismissed());
    store().autoCloseVMMonitor();
    EXPECT_FALSE(store().vmMonitorDismissed());

    // A closed automatic panel: the close only forgets it.
    store().autoRevealVMMonitor();
    store().remove(*store().autoVMMonitorID());
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);
    store().setVMMonitorDismissed(false);
    store().autoRevealVMMonitor();
    store().apply(PanelLayout::empty()); // the recorded panel is gone with the layout
    store().autoCloseVMMonitor();
    EXPECT_FALSE(store().vmMonitorDismissed());
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);

    const int before = dismissed.count;
    store().setVMMonitorDismissed(false);
    EXPECT_EQ(dismissed.count, before) << "false while false notifies no one";
}

TEST_F(PanelLayoutStoreTest, AutomaticRevealAddsNothingWhileAnyVMMonitorShows) {
    store().add(PanelKind::vmMonitor, PanelSlot::bottom);
    forgetWrites();
    store().autoRevealVMMonitor();
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(store().autoVMMonitorID(), std::nullopt);
    // No automatic panel was recorded, since the reveal had found a monitor in the bottom row.
    // Closing by kind instead of by id would take the user's panel.
    store().autoCloseVMMonitor();
    EXPECT_EQ(store().working().bottom.size(), 1u) << "only the automatic one is taken away";
}

// --- Failures ---

TEST_F(PanelLayoutStoreTest, AFailingWriteKeepsTheLayoutInMemoryAndLogsOneLine) {
    store().add(PanelKind::editor, PanelSlot::left);
    const std::string before = *defaults.inner.stringValue(Key::workingKey);
    defaults.failing = true;
    CapturedLog log;
    // The error stops at the store: the caller sees the panel added, and the log carries the
    // failed key.
    EXPECT_NO_THROW(store().add(PanelKind::terminal, PanelSlot::bottom));
    EXPECT_EQ(kindsOf(store().working().bottom), (std::vector{PanelKind::terminal}));
    EXPECT_EQ(*defaults.inner.stringValue(Key::workingKey), before);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, LogLevel::error);
    EXPECT_NE(log.records()[0].message.find("morvane.panels.working"), std::string::npos);

    EXPECT_NO_THROW(store().saveWorking("Review"));
    EXPECT_EQ(store().saved().size(), 1u);
    defaults.failing = false;
    // A save writes the whole list, not just the new layout, so the first one that succeeds also
    // stores Review, which the failed save had left in memory.
    store().saveWorking("Second");
    EXPECT_EQ(readSavedLayouts(*defaults.inner.stringValue(Key::savedKey))->layouts.size(), 2u)
        << "nothing lost";
}

TEST_F(PanelLayoutStoreTest, AValueWithoutAJSONFormLeavesItsKeyAsItWas) {
    store().add(PanelKind::editor, PanelSlot::left);
    const auto before = defaults.inner.value(Key::workingKey);
    CapturedLog log;
    // NaN has no JSON form, so the layout cannot be turned into text. The store then skips the
    // write and logs one record, and the last readable value stays under the key.
    store().setWorkingSize(PanelSlot::left, std::numeric_limits<double>::quiet_NaN());
    forgetWrites();
    store().persistWorking();
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(defaults.inner.value(Key::workingKey), before);
    EXPECT_EQ(log.records().size(), 1u);
}

// --- A restart ---

TEST(PanelLayoutStoreRestart, ANewStoreOverTheSameFileShowsWhatTheUserLeft) {
    testing::TempDir dir("morvane-panels");
    const auto file = dir.path / "settings.json";
    PanelLayout working;
    std::vector<PanelLayout> saved;
    PanelLayoutID review;
    {
        // The block ends the first settings and store before the file is opened again, so the
        // second pair gets its state from the file.
        JSONFileSettingsStore settings(file);
        PanelLayoutStore panels(settings);
        panels.add(PanelKind::fileExplorer, PanelSlot::left);
        panels.add(PanelKind::terminal, PanelSlot::bottom);
        panels.drop(PanelDrag::of(panels.working().left[0]), PanelSlot::right);
        panels.setWorkingSize(PanelSlot::right, 360);
        panels.persistWorking();
        // Review holds the explorer on the right and the terminal below; Wide, saved after the
        // next add, also has an editor on the left. That difference lets the checks below tell the
        // two apart.
        panels.saveWorking("Review");
        review = panels.saved()[0].id;
        panels.setDefault(review);
        panels.add(PanelKind::editor, PanelSlot::left);
        panels.saveWorking("Wide");
        working = panels.working();
        saved = panels.saved();
    }
    {
        JSONFileSettingsStore settings(file);
        PanelLayoutStore panels(settings);
        EXPECT_EQ(panels.working(), working);
        EXPECT_EQ(panels.working().rightWidth, 360);
        EXPECT_EQ(panels.saved(), saved);
        EXPECT_EQ(panels.defaultLayoutID(), review);
        // The working layout was last changed before Wide was saved, so it matches that one and
        // not the default, Review.
        EXPECT_TRUE(panels.matchesWorking(saved[1]));
        EXPECT_FALSE(panels.matchesWorking(saved[0]));
        // The stored working layout wins over the default.
        settings.remove(PanelLayoutStore::workingKey);
    }
    // Third start, now without a working layout. The result matches Review, the default, although
    // Wide was saved later.
    JSONFileSettingsStore settings(file);
    PanelLayoutStore panels(settings);
    EXPECT_EQ(panels.working().name, "Working");
    EXPECT_TRUE(panels.matchesWorking(saved[0])) << "without a working layout the default shows";
}

} // namespace
} // namespace morvane
