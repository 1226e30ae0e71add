/*
 * Checks when a window may be see-through and what its glass, toolbar and detail surface then
 * paint. The first tests take the pieces one at a time; those on ThemedWindowTest build the whole
 * RootView with a stored project and chat and look at its pixels. Evidence comes from
 * QWidget::grab(): the alpha in the image tells how much of what lies behind would show, so no
 * compositor is needed. Translucency has to be configured before a window is shown, and the tests
 * that use it keep to that order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "Theme/DetailSurface.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Theme/WindowGlassBackground.h"
#include "Theme/WindowSurface.h"

namespace morvane {
namespace {

using testing::ensureQtApplication;
using testing::saveViewPNG;

// The decision is a plain function of the platform name and of whether a compositing manager runs,
// so each platform can be tried on any machine. The Wayland names qualify even without a manager,
// xcb only with one, and the other platforms in the table not even with one.
TEST(WindowSurface, OnlyACompositorMakesAWindowSeeThrough) {
    struct Case {
        const char* platform;
        bool manager;
        bool offered;
    };
    for (const Case& c : {Case{"wayland", false, true}, Case{"wayland-egl", false, true},
                          Case{"xcb", true, true}, Case{"xcb", false, false}, Case{"offscreen", true, false},
                          Case{"minimal", false, false}, Case{"vnc", true, false}})
        EXPECT_EQ(translucencyOffered(c.platform, c.manager), c.offered) << c.platform << " " << c.manager;
    ensureQtApplication();
    // The tests draw offscreen, where nothing blends windows.
    EXPECT_FALSE(compositorOffersTranslucency());
}

// The second argument says whether translucency is on offer, and the result says whether it was
// set. Passing true by hand lets the test go past the offscreen platform, which offers none.
TEST(WindowSurface, TranslucencyIsSetOnlyOnAWindowNotYetMade) {
    ensureQtApplication();
    QWidget plain;
    EXPECT_FALSE(configureWindowTranslucency(plain, false));
    EXPECT_FALSE(plain.testAttribute(Qt::WA_TranslucentBackground)) << "no compositor: a no-op";

    QWidget window;
    auto* child = new QWidget(&window);
    EXPECT_FALSE(configureWindowTranslucency(*child, true)) << "a child is no window";
    EXPECT_TRUE(configureWindowTranslucency(window, true));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    // Asked of the child, the answer is that of the window it sits in, so a widget deep in the
    // tree can find out how to paint itself.
    EXPECT_TRUE(isTranslucentWindow(*child));

    QWidget shown;
    shown.show();
    EXPECT_FALSE(configureWindowTranslucency(shown, true)) << "the native window has its visual already";
    EXPECT_FALSE(isTranslucentWindow(shown));
}

// A window with the sidebar's glass on the left and a root detail surface on the right.
struct GlassWindow : QWidget {
    struct Glass : QWidget {
        using QWidget::QWidget;
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            WindowGlassBackground::paint(painter, rect(), palette());
        }
    };
    // Translucency comes first, while the window has not been made natively. The two children take
    // one half each, the glass from 0 to 100 and the root surface from 100 to 200, and the window
    // owns them.
    GlassWindow(UserDefaults& defaults, bool translucent) {
        if (translucent) configureWindowTranslucency(*this, true);
        resize(200, 100);
        (new Glass(this))->setGeometry(0, 0, 100, 100);
        (new DetailSurface(DetailSurface::Layer::root, defaults, this))->setGeometry(100, 0, 100, 100);
    }
};

TEST(WindowSurface, TheGlassLetsThroughWhatLiesBehindOnlyInASeeThroughWindow) {
    ensureQtApplication();
    InMemorySettingsStore store;
    UserDefaults defaults{store};
    defaults.set(ThemeKeys::ultraGlass, true);
    for (bool translucent : {false, true}) {
        GlassWindow window(defaults, translucent);
        // The window is never shown; grab() renders it all the same. The samples below are the
        // middles of the two halves.
        const QImage image = window.grab().toImage();
        const int glass = image.pixelColor(50, 50).alpha();
        const int detail = image.pixelColor(150, 50).alpha();
        if (translucent) {
            // The glass is the only layer here, so its opacity is the alpha of the image. The root
            // surface adds its background on top, and two layers cover more than one but still not
            // everything: two of 0.5, for instance, would give 0.75.
            EXPECT_NEAR(glass, 255 * windowGlassOpacity, 2);
            EXPECT_LT(detail, 255) << "the root surface hides what lies behind";
            EXPECT_GT(detail, glass) << "the background over the glass is not laid on it";
        } else {
            // An ordinary window first fills itself with its opaque palette colour. The same glass
            // then lies on solid pixels, and the alpha stays at 255.
            EXPECT_EQ(glass, 255);
            EXPECT_EQ(detail, 255);
        }
    }
}

TEST(WindowSurface, TheToolbarDrawsTheGlassOrTheBackgroundAsTheSettingSays) {
    ensureQtApplication();
    testing::ScopedAppearance appearance(false);
    InMemorySettingsStore store;
    UserDefaults defaults{store};
    QWidget window;
    window.resize(300, 40);
    auto* bar = new QToolBar(&window);
    bar->setGeometry(0, 0, 300, 40);
    auto* surface = new WindowToolbarSurface(*bar, defaults);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The far end of the bar holds no button.
    const auto corner = [&] { return bar->grab().toImage().pixelColor(290, 20).rgb(); };
    // Nothing is stored yet, and a missing setting counts as off.
    EXPECT_FALSE(surface->fullGlass());
    EXPECT_EQ(corner(), qColor(AppTheme::background()).rgb());

    // The write alone has to switch the surface, both in what fullGlass() says and in what is
    // painted. In this opaque window the glass comes out as the plain window colour of the bar's
    // palette.
    defaults.set(ThemeKeys::ultraGlass, true);
    EXPECT_TRUE(surface->fullGlass());
    EXPECT_EQ(corner(), bar->palette().color(QPalette::Window).rgb());
    defaults.set(ThemeKeys::ultraGlass, false);
    EXPECT_EQ(corner(), qColor(AppTheme::background()).rgb());
}

// The main window's content, themed as the application themes it.
class ThemedWindowTest : public ::testing::Test {
protected:
    // The project and the chat are stored before the rig builds and loads, so that loading finds
    // them. The look of the application is saved before the controller is made, because the
    // controller may change it.
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")))
                   .id;
        rig.build();
        rig.load();
        palette_ = QApplication::palette();
        font_ = QApplication::font();
        style_ = QApplication::style()->name();
        theme = std::make_unique<ThemeController>(defaults, *qApp, nullptr, nullptr);
    }
    // The controller goes first, so that it does not react while the look is restored. The rig
    // goes last, as the controller works through defaults, which stand on the rig's settings.
    void TearDown() override {
        theme.reset();
        QApplication::setStyle(style_);
        QApplication::setPalette(palette_);
        QApplication::setFont(font_);
        rig.tearDown();
    }

    testing::ShellTestRig rig;
    // Built on the rig's settings, so the rig has to be declared above it and outlives it.
    UserDefaults defaults{rig.settings};
    std::unique_ptr<ThemeController> theme;
    SessionID chat;

private:
    QPalette palette_;
    QFont font_;
    QString style_;
};

TEST_F(ThemedWindowTest, PicturesOfTheWindowInEachAppearanceAndAtTheLargestTextSize) {
    struct Case {
        const char* name;
        const char* appearance;
        const char* textSize;
        bool glass;
    };
    for (const Case& c :
         {Case{"light", "light", "medium", false}, Case{"dark", "dark", "medium", false},
          Case{"dark-glass", "dark", "medium", true}, Case{"light-xxlarge", "light", "xxLarge", false}}) {
        // Each turn writes all three settings, so nothing carries over from the case before.
        defaults.set(ThemeKeys::appearance, std::string(c.appearance));
        defaults.set(ThemeKeys::textSize, std::string(c.textSize));
        defaults.set(ThemeKeys::ultraGlass, c.glass);
        RootView view(rig.sharedStore(), defaults, nullptr, nullptr);
        view.resize(1000, 620);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        rig.openStoredChat(chat);
        // The chat opens over several turns of the event loop. The further 100 milliseconds after
        // this give the view time to lay out and paint it before the grab.
        ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().openSession().has_value(); }));
        testing::processEventsFor(std::chrono::milliseconds(100));
        const QImage image = view.grab().toImage();
        // The point (996, 4) lies at the far right of the toolbar, which shows the window colour
        // with the glass on and the theme's background with it off.
        const QColor toolbarEnd = image.pixelColor(view.width() - 4, 4);
        if (c.glass)
            EXPECT_EQ(toolbarEnd.rgb(), view.palette().color(QPalette::Window).rgb()) << c.name;
        else
            EXPECT_EQ(toolbarEnd.rgb(), qColor(AppTheme::background()).rgb()) << c.name;
        saveViewPNG(view, std::string("theme-window-") + c.name);
        // Closes the chat again. Left open, it would satisfy the wait of the next turn at once,
        // before the new view had opened anything.
        rig.store().setOpenSessionID(std::nullopt);
    }
}

// A see-through window shows what lies behind it only through its glass: every part of it
// draws something, so no hole shows the desktop unveiled.
TEST_F(ThemedWindowTest, ASeeThroughWindowLeavesNoHole) {
    defaults.set(ThemeKeys::appearance, std::string("dark"));
    for (bool glass : {false, true}) {
        defaults.set(ThemeKeys::ultraGlass, glass);
        RootView view(rig.sharedStore(), defaults, nullptr, nullptr);
        // Set before show(), since a window that has its native window already is refused. The
        // true stands in for a compositor, which the offscreen platform lacks.
        ASSERT_TRUE(configureWindowTranslucency(view, true));
        view.resize(1000, 620);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        rig.openStoredChat(chat);
        ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().openSession().has_value(); }));
        QImage image;
        int holes = 0;
        QPoint first(-1, -1);
        // The column settles over a few loop turns after the chat opens.
        testing::processEventsUntil(
            [&] {
                // Grabs and counts afresh on each try until no pixel is fully transparent or two
                // seconds are over. The result of the wait is not used: image, holes and first
                // keep the state of the last try, and the checks below judge that.
                image = view.grab().toImage();
                holes = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (image.pixelColor(x, y).alpha() == 0 && holes++ == 0) first = QPoint(x, y);
                return holes == 0;
            },
            std::chrono::seconds(2));
        EXPECT_EQ(holes, 0) << "glass " << glass << ": first at " << first.x() << "," << first.y();
        // The sidebar is glass: what lies behind shows through it.
        EXPECT_LT(image.pixelColor(150, image.height() - 8).alpha(), 255);
        saveViewPNG(view, std::string("theme-window-see-through-") + (glass ? "glass-on" : "glass-off"));
        rig.store().setOpenSessionID(std::nullopt);
    }
}

} // namespace
} // namespace morvane
