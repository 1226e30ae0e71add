/*
 * Sends a panel drag through Qt's MIME data and back: panelDragMimeData writes it as JSON under
 * one format, and droppedPanels parses that format into a list. Hand-made payloads then show that
 * a wrong format, broken JSON, an unknown kind or too many bytes give an empty list.
 */
#include <gtest/gtest.h>

#include <QMimeData>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Panels/PanelDragMimeData.h"
#include "QtSupport/PanelDragFormat.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane {
namespace {

using testing::panelFormat;

TEST(PanelDragMimeData, ADraggedPanelArrivesAsItLeft) {
    testing::ensureQtApplication();
    const PanelInstance editor = PanelInstance::make(PanelKind::editor);
    auto placed = panelDragMimeData(PanelDrag::of(editor));
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->formats(), QStringList{panelFormat}) << "one representation, no text fallback";
    EXPECT_EQ(placed->data(panelFormat).toStdString(), *jsonText(PanelDrag::of(editor)));
    EXPECT_TRUE(carriesPanelDrag(placed.get()));
    EXPECT_EQ(droppedPanels(placed.get()), (std::vector{PanelDrag::of(editor)}));

    // With no id the key is left out, not written as null. Comparing the bytes pins the key's name
    // and the compact spacing.
    auto fresh = panelDragMimeData(PanelDrag{std::nullopt, PanelKind::terminal});
    EXPECT_EQ(fresh->data(panelFormat), QByteArrayLiteral(R"({"kind":"terminal"})"));
}

TEST(PanelDragMimeData, DropsOfAnythingElseBringNoPanel) {
    testing::ensureQtApplication();
    const std::string one = R"({"kind":"editor"})";
    struct Case {
        const char* what;
        std::function<void(QMimeData&)> fill;
        std::size_t panels;
    };
    const std::vector<Case> cases = {
        {"two items",
         [&](QMimeData& d) {
             // A list is read whole, so both items come back; taking just one of them is left to
             // the receiver.
             d.setData(panelFormat, QByteArray::fromStdString("[" + one + "," + one + "]"));
         },
         2},
        {"bad JSON", [](QMimeData& d) { d.setData(panelFormat, QByteArrayLiteral("{\"kind\":")); }, 0},
        {"an unknown kind",
         [](QMimeData& d) { d.setData(panelFormat, QByteArrayLiteral(R"({"kind":"browser"})")); }, 0},
        {"a foreign format",
         [&](QMimeData& d) { d.setData(QStringLiteral("application/json"), QByteArray::fromStdString(one)); },
         0},
        {"plain text", [&](QMimeData& d) { d.setText(QString::fromStdString(one)); }, 0},
        {"past 64 KiB",
         [&](QMimeData& d) {
             // The 17 bytes of JSON stay valid with spaces after them, so the size alone, 17 +
             // 65536 bytes, is what empties the result.
             QByteArray bytes = QByteArray::fromStdString(one);
             bytes.append(QByteArray(64 * 1024, ' '));
             d.setData(panelFormat, bytes);
         },
         0},
    };
    for (const Case& c : cases) {
        QMimeData data;
        c.fill(data);
        EXPECT_EQ(droppedPanels(&data).size(), c.panels) << c.what;
    }
    EXPECT_FALSE(carriesPanelDrag(nullptr));
    EXPECT_TRUE(droppedPanels(nullptr).empty());
}

} // namespace
} // namespace morvane
