#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include "QtSupport/ShellTestRig.h"
#include "Views/SpanfieldMeshViewerWindowController.h"

namespace morvane {
namespace {

TEST(MeshViewer, OneWindowBroughtToTheFront) {
    testing::ShellTestRig rig;
    rig.build();
    auto& viewer = SpanfieldMeshViewerWindowController::shared();
    viewer.open(rig.sharedStore());
    QWidget* window = viewer.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle().toStdString(), "Spanfield Mesh Viewer");
    viewer.open(rig.sharedStore());
    EXPECT_EQ(viewer.window(), window);
    testing::saveViewPNG(*window, "mesh-viewer");
    delete window;
    EXPECT_EQ(viewer.window(), nullptr);
}

} // namespace
} // namespace morvane
