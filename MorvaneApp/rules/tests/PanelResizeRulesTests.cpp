/*
 * Pins the arithmetic of resizing panel regions and the look of their edge rails. A region's slot
 * gives an axis, a sign and a range; the new size is the start plus translation times sign, held
 * within that range. ResizeDrag adds the state between steps: it remembers the start from the
 * first step until end().
 */
#include <gtest/gtest.h>

#include <vector>

#include "MorvaneAppRules/PanelResizeRules.h"

namespace morvane {
namespace {

TEST(PanelResizeRules, TheSizeIsTheStartPlusTheSignedTranslationClampedToTheRange) {
    struct Case {
        const char* what;
        double start, translation, sign;
        ResizeRange range;
        double expected;
    };
    // With sign -1 a negative translation enlarges: 280 + (-40)(-1) = 320. Clamping follows the
    // sum, so 90 + 10 = 100 becomes 160. For crossed bounds the upper one has to be applied last:
    // 300 is raised to 400, then lowered to 200.
    const std::vector<Case> cases = {
        {"left column, 50 right", 280, 50, 1, {160, 500}, 330},
        {"left column, 300 right: the upper bound", 280, 300, 1, {160, 500}, 500},
        {"left column, 200 left: the lower bound", 280, -200, 1, {160, 500}, 160},
        {"right column, 40 left", 280, -40, -1, {160, 500}, 320},
        {"bottom row, 100 up", 240, -100, -1, {120, 420}, 340},
        {"a start under the range is raised", 90, 10, 1, {160, 500}, 160},
        {"a start over the range is lowered", 900, -10, 1, {160, 500}, 500},
        {"crossed bounds answer the upper one", 300, 0, 1, {400, 200}, 200},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(resizedSize(c.start, c.translation, c.sign, c.range), c.expected) << c.what;
}

TEST(PanelResizeRules, RangesFollowTheWorkspaceWithFloors) {
    // The upper bounds fit half the width with a floor of 200: 1000 gives 500, while 360 would
    // give 180 and gets 200. The floor keeps the range from crossing even at width 0.
    EXPECT_EQ(columnWidthRange(1000), (ResizeRange{160, 500}));
    EXPECT_EQ(columnWidthRange(360), (ResizeRange{160, 200}));
    EXPECT_EQ(columnWidthRange(0), (ResizeRange{160, 200}));
    EXPECT_EQ(bottomHeightRange(700), (ResizeRange{120, 420}));
    EXPECT_EQ(bottomHeightRange(240), (ResizeRange{120, 160}));
    // The same two extents go in both times: a column takes its range from the first, the bottom
    // row from the second.
    EXPECT_EQ(regionRange(PanelSlot::right, 1000, 700), (ResizeRange{160, 500}));
    EXPECT_EQ(regionRange(PanelSlot::bottom, 1000, 700), (ResizeRange{120, 420}));
}

TEST(PanelResizeRules, MovingAHandleTowardsTheChatEnlargesItsRegion) {
    EXPECT_EQ(regionHandle(PanelSlot::left).axis, ResizeAxis::horizontal);
    EXPECT_EQ(regionHandle(PanelSlot::left).sign, 1);
    EXPECT_EQ(regionHandle(PanelSlot::right).axis, ResizeAxis::horizontal);
    EXPECT_EQ(regionHandle(PanelSlot::right).sign, -1);
    EXPECT_EQ(regionHandle(PanelSlot::bottom).axis, ResizeAxis::vertical);
    EXPECT_EQ(regionHandle(PanelSlot::bottom).sign, -1);
}

TEST(PanelResizeRules, ADragKeepsItsStartWhileTheStoredValueFollowsIt) {
    ResizeDrag drag;
    const ResizeRange range{160, 500};
    double value = 280;
    // 60 right, then 20 back: each step stores its size, the start stays 280.
    for (double translation : {10.0, 30.0, 60.0, 50.0, 40.0})
        value = drag.step(value, translation, 1, range);
    // Translations count from the start of the drag, so the last one decides: 280 + 40 = 320.
    // Adding each to the stored value would end at 470.
    EXPECT_DOUBLE_EQ(value, 320);
    EXPECT_EQ(drag.base(), 280);
    drag.end();
    EXPECT_FALSE(drag.base());
    // The second drag starts from where the first left the size.
    EXPECT_DOUBLE_EQ(drag.step(value, 10, 1, range), 330);
    EXPECT_EQ(drag.base(), 320);

    // A drag pushed past a bound comes back from the bound as soon as the pointer returns.
    ResizeDrag past;
    // 480 + 100 is held at 500, yet the start stays 480, so translation 0 leads back there
    // although 500 is passed in.
    double size = 480;
    size = past.step(size, 100, 1, range);
    EXPECT_DOUBLE_EQ(size, 500);
    size = past.step(size, 0, 1, range);
    EXPECT_DOUBLE_EQ(size, 480);
}

TEST(PanelResizeRules, RailLookByState) {
    // Once the first flag is set, the second changes nothing.
    EXPECT_EQ(edgeRailLook(false, false), (EdgeRailLook{0, false, 0.35}));
    EXPECT_EQ(edgeRailLook(false, true), (EdgeRailLook{0, true, 1}));
    EXPECT_EQ(edgeRailLook(true, false), (EdgeRailLook{0.25, true, 1}));
    EXPECT_EQ(edgeRailLook(true, true), (EdgeRailLook{0.25, true, 1}));
    EXPECT_EQ(railChatEdge(PanelSlot::left), RailEdge::trailing);
    EXPECT_EQ(railChatEdge(PanelSlot::right), RailEdge::leading);
    EXPECT_EQ(railChatEdge(PanelSlot::bottom), RailEdge::top);
}

} // namespace
} // namespace morvane
