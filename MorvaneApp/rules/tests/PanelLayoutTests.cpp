/*
 * Pins the panel layout model and its JSON: enum raw values, ids, equality, and the reading and
 * writing of layouts, saved lists, drags and drops. Readers get hand-written text and answer an
 * optional, or for drops a vector that is empty on refusal. Written text is compared with exact
 * strings, so key order and number format are part of the contract. One bad value refuses a whole
 * layout, while a saved list sets unreadable entries aside and writes them back. The tests share
 * just constant ids and a parsing helper, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"

namespace morvane {
namespace {

// Upper case matters here: these constants are compared with what text() and jsonText() give back,
// and both answer upper-case digits.
const std::string idA = "6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4A";
const std::string idB = "0A4C1D2E-3B4A-4F5E-8D6C-7B8A9C0D1E2F";
const std::string layoutID = "F3E2D1C0-B9A8-4766-8554-433221100FFE";

// The result of parse is dereferenced unchecked, so pass only well-formed UUID text.
PanelInstanceID panelID(const std::string& text) {
    return *PanelInstanceID::parse(text);
}

TEST(PanelKind, RawValuesTitlesAndImagesInListOrder) {
    struct Row {
        PanelKind kind;
        std::string_view raw, title, image;
    };
    const std::vector<Row> rows = {
        {PanelKind::fileExplorer, "fileExplorer", "Files", "folder"},
        {PanelKind::editor, "editor", "Editor", "square.and.pencil"},
        {PanelKind::terminal, "terminal", "Terminal", "terminal"},
        {PanelKind::vmMonitor, "vmMonitor", "VM Monitor", "display"},
        {PanelKind::subagents, "subagents", "Subagents", "person.2"},
        {PanelKind::tolmViewer, "tolmViewer", "Tolm Viewer", "waveform"},
    };
    // The rows must stand in the order of allCases, because they are matched by index. The size
    // check is an ASSERT since a shorter list would make all[i] read past its end.
    const auto all = allCases<PanelKind>();
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].kind) << i;
        EXPECT_EQ(rawValue(rows[i].kind), rows[i].raw);
        EXPECT_EQ(enumFromRaw<PanelKind>(rows[i].raw), rows[i].kind);
        EXPECT_EQ(title(rows[i].kind), rows[i].title);
        EXPECT_EQ(systemImage(rows[i].kind), rows[i].image);
    }
    EXPECT_EQ(enumFromRaw<PanelKind>("Editor"), std::nullopt) << "a title is no raw value";
    EXPECT_EQ(enumFromRaw<PanelKind>("EDITOR"), std::nullopt);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((allCases<PanelSlot>()), (std::array{PanelSlot::left, PanelSlot::right, PanelSlot::bottom}));
    EXPECT_EQ(enumFromRaw<PanelSlot>("Left"), std::nullopt);
}

TEST(PanelUUID, ReadsEitherCaseAndKeepsTheCanonicalForm) {
    EXPECT_EQ(PanelInstanceID::parse("6b1f0c1e-2d7a-4c2b-9a57-0f4c1d2e3b4a")->text(), idA);
    // In turn: empty, no hyphens, last group one digit short, a lone brace, a G that is no hex
    // digit, and a leading space, which is not trimmed.
    for (const char* bad :
         {"", "6B1F0C1E2D7A4C2B9A570F4C1D2E3B4A", "6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4", "{" /*x*/,
          "6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4G", " 6B1F0C1E-2D7A-4C2B-9A57-0F4C1D2E3B4A"})
        EXPECT_EQ(PanelInstanceID::parse(bad), std::nullopt) << bad;
    const PanelInstanceID fresh = PanelInstanceID::random();
    EXPECT_EQ(PanelInstanceID::parse(fresh.text()), fresh);
    EXPECT_NE(PanelInstanceID::random(), fresh);
}

TEST(PanelLayout, EqualityCoversEveryField) {
    const PanelLayout base{*PanelLayoutID::parse(layoutID),
                           "Review",
                           {{panelID(idA), PanelKind::editor}},
                           {},
                           {},
                           280,
                           300,
                           240};
    PanelLayout otherID = base;
    otherID.id = PanelLayoutID::random();
    EXPECT_NE(otherID, base) << "layouts that differ only in id";
    // Half a unit is enough to make two layouts differ, so sizes are compared without rounding to
    // whole numbers.
    PanelLayout otherWidth = base;
    otherWidth.rightWidth = 300.5;
    EXPECT_NE(otherWidth, base);
    EXPECT_EQ(PanelLayout(base), base);

    // An instance is more than its id: the kind takes part in the comparison too.
    EXPECT_NE((PanelInstance{panelID(idA), PanelKind::editor}),
              (PanelInstance{panelID(idA), PanelKind::terminal}))
        << "same id, other kind";
}

TEST(PanelLayout, TheEmptyLayoutIsOneValueForTheRun) {
    // Bound by reference so that the next check can compare addresses. The id therefore stays the
    // same from call to call, rather than being drawn anew each time.
    const PanelLayout& first = PanelLayout::empty();
    EXPECT_EQ(&first, &PanelLayout::empty());
    EXPECT_EQ(first.id, PanelLayout::empty().id);
    EXPECT_FALSE(first.id.empty());
    EXPECT_EQ(first.name, "Just chat");
    EXPECT_TRUE(first.left.empty() && first.right.empty() && first.bottom.empty());
    EXPECT_EQ(first.leftWidth, 280);
    EXPECT_EQ(first.rightWidth, 280);
    EXPECT_EQ(first.bottomHeight, 240);
}

// Our own text reads back and writes again byte for byte: compact, keys in field order.
TEST(PanelLayoutJSON, RoundTripsExactly) {
    // Each raw string ends just after an opening quote and the next starts with the closing one,
    // so the id lands between them. 312.5 and 280 show both number forms: a whole value is written
    // without a decimal point.
    const std::string layout =
        R"({"id":")" + layoutID + R"(","name":"Review","left":[{"id":")" + idA +
        R"(","kind":"fileExplorer"}],"right":[],"bottom":[{"id":")" + idB +
        R"(","kind":"terminal"}],"leftWidth":312.5,"rightWidth":280,"bottomHeight":240})";
    auto read = readPanelLayout(layout);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Review");
    EXPECT_EQ(read->left, (std::vector<PanelInstance>{{panelID(idA), PanelKind::fileExplorer}}));
    EXPECT_EQ(read->leftWidth, 312.5);
    EXPECT_EQ(jsonText(*read), layout);

    const std::vector<std::string> texts = {
        R"({"id":")" + idA + R"(","kind":"tolmViewer"})",
    };
    for (const std::string& text : texts)
        EXPECT_EQ(jsonText(*readPanelInstance(text)), text);

    const std::vector<std::string> drags = {
        R"({"instanceID":")" + idA + R"(","kind":"vmMonitor"})",
        R"({"kind":"terminal"})", // a new panel: the key is left out
    };
    for (const std::string& text : drags)
        EXPECT_EQ(jsonText(*readPanelDrag(text)), text);
    // An absent id leaves the key out instead of writing null, although null is accepted when
    // reading.
    EXPECT_EQ(jsonText(PanelDrag{std::nullopt, PanelKind::terminal}), R"({"kind":"terminal"})");
}

TEST(PanelLayoutJSON, ReadsWhatItMayAndDropsUnknownKeys) {
    // Fractions or integers, lower-case ids, keys in any order, unknown keys, absurd sizes.
    const std::string text =
        R"({"bottomHeight":-5,"rightWidth":1e308,"leftWidth":90,"bottom":[],"right":[],)"
        R"("left":[{"kind":"editor","id":"6b1f0c1e-2d7a-4c2b-9a57-0f4c1d2e3b4a","pinned":1}],)"
        R"("name":"Odd","id":")" +
        layoutID + R"(","colour":"blue"})";
    auto read = readPanelLayout(text);
    ASSERT_TRUE(read);
    // The lower-case id was normalised on reading, so it is also written back in upper case below.
    EXPECT_EQ(read->left.front().id.text(), idA);
    EXPECT_EQ(read->leftWidth, 90);
    EXPECT_EQ(read->rightWidth, 1e308) << "kept as stored; only drawing clamps";
    EXPECT_EQ(read->bottomHeight, -5);
    // Writing restores the field order, drops "pinned" and "colour", and spells 1e308 as 1e+308.
    // Foreign text is thus not kept byte for byte, only its known values.
    EXPECT_EQ(
        *jsonText(*read),
        R"({"id":")" + layoutID + R"(","name":"Odd","left":[{"id":")" + idA +
            R"(","kind":"editor"}],"right":[],"bottom":[],"leftWidth":90,"rightWidth":1e+308,"bottomHeight":-5})");

    // For this optional key null means the same as leaving it out. A required field such as
    // bottomHeight refuses null.
    EXPECT_EQ(readPanelDrag(R"({"instanceID":null,"kind":"terminal"})"),
              (PanelDrag{std::nullopt, PanelKind::terminal}));
}

TEST(PanelLayoutJSON, OneBadValueMakesTheWholeObjectUnreadable) {
    const std::string good = R"({"id":")" + layoutID +
                             R"(","name":"R","left":[],"right":[],"bottom":[{"id":")" + idA +
                             R"(","kind":"terminal"}],"leftWidth":1,"rightWidth":2,"bottomHeight":3})";
    // The unchanged text has to read first, otherwise the cases below could fail for a reason
    // other than their own edit.
    ASSERT_TRUE(readPanelLayout(good));
    // Edits a copy of the good text at the first match. The searched part must occur in it: find
    // would otherwise give npos and replace would throw std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Removals take the leading comma along, so the JSON stays well formed and just the missing
    // key is tested. The id patterns stop before the closing quote, which remains in the text
    // after the replacement.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("kind":"terminal")", R"("kind":"shell")"},     // a kind that is none of the six
        {R"("kind":"terminal")", R"("kind":"Terminal")"},  // raw values are case-sensitive
        {R"(,"bottomHeight":3)", ""},                      // a missing size
        {R"("bottomHeight":3)", R"("bottomHeight":"3")"},  // a number as text
        {R"("bottomHeight":3)", R"("bottomHeight":null)"}, // null is no value
        {R"("name":"R")", R"("name":7)"},                  // wrong type
        {R"("left":[])", R"("left":{})"},                  // a list that is none
        {R"("id":")" + layoutID, R"("id":"not-a-uuid)"},   // a layout id that is no UUID
        {R"("id":")" + idA, R"("id":")" + idA + "0"},      // a panel id one digit long
        {R"(,"kind":"terminal")", ""},                     // a panel without a kind
    };
    for (const auto& [from, to] : cases)
        EXPECT_EQ(readPanelLayout(with(from, to)), std::nullopt) << to;
    for (const char* bad : {"", "[]", "{", "null", "{\"id\":1}"})
        EXPECT_EQ(readPanelLayout(bad), std::nullopt) << bad;
    EXPECT_EQ(readPanelDrag(R"({"instanceID":")" + idA + R"("})"), std::nullopt) << "kind is required";
    // An id that is present but malformed refuses the drag; it is not taken for a new panel
    // without an id.
    EXPECT_EQ(readPanelDrag(R"({"instanceID":"x","kind":"editor"})"), std::nullopt);
}

TEST(PanelLayoutJSON, AValueWithoutAJSONFormIsNotWritten) {
    // The layout is reset from the empty one before each case, so a single field is at fault every
    // time.
    PanelLayout layout = PanelLayout::empty();
    layout.leftWidth = std::numeric_limits<double>::infinity();
    EXPECT_EQ(jsonText(layout), std::nullopt);
    layout = PanelLayout::empty();
    layout.bottomHeight = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(jsonText(layout), std::nullopt);
    layout = PanelLayout::empty();
    // The byte 0xFF never occurs in UTF-8. The space after it also ends the hex escape, which
    // would otherwise swallow the b of "byte".
    layout.name = "bad \xFF byte";
    EXPECT_EQ(jsonText(layout), std::nullopt);
    EXPECT_EQ(jsonText(PanelInstance{}), std::nullopt) << "an id never set";
}

TEST(SavedLayoutsJSON, KeepsUnreadableEntriesVerbatimAfterTheReadableOnes) {
    const std::string review =
        R"({"id":")" + layoutID +
        R"(","name":"Review","left":[],"right":[],"bottom":[],"leftWidth":280,"rightWidth":280,"bottomHeight":240})";
    // The uneven spacing is deliberate: it shows that the entry is kept as its source text and not
    // written anew.
    const std::string badKind =
        R"({ "id" : ")" + layoutID + R"(", "name":"Later", "left":[{"id":")" + idA +
        R"(","kind":"browser"}],"right":[],"bottom":[],"leftWidth":1,"rightWidth":1,"bottomHeight":1 })";
    // The bad entry comes first to show the reordering, and the last one holds a bracket inside a
    // string, which must not end the array.
    const std::string text = "[ " + badKind + " ,\n" + review + ", 42, \"x]\" ]";
    auto reading = readSavedLayouts(text);
    ASSERT_TRUE(reading);
    ASSERT_EQ(reading->layouts.size(), 1u);
    EXPECT_EQ(reading->layouts[0].name, "Review");
    // White space around an entry is dropped, while the spaces inside it stay.
    EXPECT_EQ(reading->unreadableEntries, (std::vector<std::string>{badKind, "42", "\"x]\""}));
    EXPECT_EQ(savedLayoutsJSON(reading->layouts, reading->unreadableEntries),
              "[" + review + "," + badKind + ",42,\"x]\"]");

    EXPECT_EQ(savedLayoutsJSON({}, {}), "[]");
    EXPECT_EQ(readSavedLayouts("[]")->layouts.size(), 0u);
    // Text that is no complete array answers nullopt, which a caller can tell from the empty list
    // read from "[]".
    for (const char* notAnArray : {"", "{}", "\"[]\"", "[1,", "nonsense"})
        EXPECT_EQ(readSavedLayouts(notAnArray), std::nullopt) << notAnArray;
}

TEST(PanelDrop, ReadsOnlyOurDragsWithinTheLimit) {
    const std::string one = R"({"instanceID":")" + idA + R"(","kind":"editor"})";
    EXPECT_EQ(readPanelDrop(one), (std::vector<PanelDrag>{{panelID(idA), PanelKind::editor}}));
    EXPECT_EQ(
        readPanelDrop("[" + one + R"(,{"kind":"terminal"}])"),
        (std::vector<PanelDrag>{{panelID(idA), PanelKind::editor}, {std::nullopt, PanelKind::terminal}}));
    // One unknown kind empties the whole drop, even though the entry before it is good. Saved
    // lists differ: there the readable entries survive.
    for (const std::string& bad :
         std::vector<std::string>{"", "not json", "[]x", R"({"kind":"browser"})",
                                  "[" + one + R"(,{"kind":"browser"}])", "\"editor\"", "7"})
        EXPECT_TRUE(readPanelDrop(bad).empty()) << bad;

    // Padding with white space keeps the JSON valid, so only the size refuses it.
    std::string padded = one;
    // Fills up to exactly maxPanelDropBytes, which is still accepted; the one space added next
    // goes over. The subtraction is unsigned, so the limit must not be smaller than the drag
    // itself.
    padded.append(maxPanelDropBytes - one.size(), ' ');
    EXPECT_EQ(readPanelDrop(padded).size(), 1u);
    padded.push_back(' ');
    EXPECT_TRUE(readPanelDrop(padded).empty());
    EXPECT_EQ(panelDragType, "com.morvane.panel");
}

} // namespace
} // namespace morvane
