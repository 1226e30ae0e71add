/*
 * Checks how stored theme settings become the look of the application and of its detail surfaces.
 * A test writes a setting through UserDefaults or straight into the in-memory store, a
 * ThemeController turns it into the palette, style and font of QApplication, and the test reads
 * these back or grabs pixels from widgets. As that state belongs to the whole process, the fixture
 * saves it before each test and restores it after. The checks follow a write directly, with no
 * event loop in between, so the controller has to react within the write itself. Some tests also
 * save pictures for a person to look at.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/DetailSurface.h"
#include "Theme/PortalColorScheme.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

using testing::ensureQtApplication;
using testing::saveViewPNG;

// The theme changes the whole application; each test leaves it as it found it.
class ThemeApplication : public ::testing::Test {
protected:
    // Keeps the style's name and not a pointer, because Qt may delete the old style object when
    // another style is set.
    void SetUp() override {
        ensureQtApplication();
        palette_ = QApplication::palette();
        font_ = QApplication::font();
        style_ = QApplication::style()->name();
    }
    // Runs after the test body, whose local controller is gone by then and cannot react to these
    // calls. The palette and font come after the style so that the style change cannot override
    // them.
    void TearDown() override {
        QApplication::setStyle(style_);
        QApplication::setPalette(palette_);
        QApplication::setFont(font_);
    }

    // The last argument is the place of the PortalColorScheme. With null there the desktop is not
    // asked, and the "system" appearance has only the application's palette to go by, whatever
    // machine runs the tests.
    std::unique_ptr<ThemeController> controller() {
        return std::make_unique<ThemeController>(defaults, *qApp, nullptr, nullptr);
    }

    // Declared before defaults, which is built on it, so that it is made first and destroyed last.
    // Both see the same values: a test can put a raw value in here and the controller finds it
    // through defaults.
    InMemorySettingsStore store;
    UserDefaults defaults{store};

private:
    QPalette palette_;
    QFont font_;
    QString style_;
};

// Gives the colour for the scheme named by the caller, while qColor(colour) alone uses the scheme
// applied now. Expected values made with this do not depend on the state under test.
QColor resolved(const ThemeColour& colour, bool dark) {
    return qColor(colour.resolved(dark));
}

// Nothing is stored here, so the results are the defaults: dark, Fusion and 10 points.
TEST_F(ThemeApplication, AFreshInstallationAppliesTheDarkFusionPaletteAtTheStandardSize) {
    auto theme = controller();
    theme->apply();
    EXPECT_TRUE(isDarkAppearance());
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(palette.color(QPalette::Window), resolved(AppTheme::background(), true));
    EXPECT_EQ(palette.color(QPalette::WindowText), resolved(AppTheme::primaryText(), true));
    EXPECT_EQ(palette.color(QPalette::Base), resolved(AppTheme::surface(), true));
    EXPECT_EQ(palette.color(QPalette::Highlight), resolved(AppTheme::selection(), true));
    EXPECT_EQ(QApplication::font().pointSize(), 10);
    // Colours resolve for the scheme applied now.
    EXPECT_EQ(qColor(AppTheme::background()), resolved(AppTheme::background(), true));
}

TEST_F(ThemeApplication, WritingAThemeKeyReappliesAndAnnouncesItOtherKeysDoNot) {
    auto theme = controller();
    theme->apply();
    int announcements = 0;
    // Connected after the first apply(), so the counts below cover the writes alone.
    QObject::connect(theme.get(), &ThemeController::themeChanged, [&] { ++announcements; });

    defaults.set(ThemeKeys::appearance, std::string("light"));
    EXPECT_FALSE(isDarkAppearance());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), resolved(AppTheme::background(), false));
    EXPECT_EQ(qColor(AppTheme::primaryText()), resolved(AppTheme::primaryText(), false));
    EXPECT_EQ(announcements, 1);

    defaults.set(ThemeKeys::textSize, std::string("xxLarge"));
    EXPECT_EQ(QApplication::font().pointSize(), 16);
    defaults.set(ThemeKeys::textSize, std::string("small"));
    EXPECT_EQ(QApplication::font().pointSize(), 9);
    // Views re-read the palette and the glass when these change.
    defaults.set(ThemeKeys::colorVision, std::string("tritanopia"));
    defaults.set(ThemeKeys::ultraGlass, true);
    // One announcement for each write so far: light, xxLarge, small, tritanopia and ultraGlass
    // make 5.
    EXPECT_EQ(announcements, 5);
    EXPECT_EQ(storedPalette(defaults, true), AppPalette::make(ColorVisionMode::tritanopia, false));

    defaults.set("morvane.composer.submitKey", std::string("return"));
    // This key is in ThemeKeys as well, yet writing it announces nothing. Membership of ThemeKeys
    // is thus not what decides whether the theme is reapplied.
    defaults.set(ThemeKeys::singularityPreparation, true);
    EXPECT_EQ(announcements, 5);
}

TEST_F(ThemeApplication, UnknownStoredValuesApplyAsDarkAndMediumAndStayStored) {
    // Written before the controller exists, as values left over in the settings would be. The
    // fallback happens on reading: each value acts as the default, and the last three checks show
    // that it is not written back.
    store.set(ThemeKeys::appearance, std::string("sepia"));
    store.set(ThemeKeys::textSize, std::string("enormous"));
    store.set(ThemeKeys::colorVision, std::string("x-ray"));
    auto theme = controller();
    theme->apply();
    EXPECT_TRUE(isDarkAppearance());
    EXPECT_EQ(QApplication::font().pointSize(), 10);
    EXPECT_EQ(storedPalette(defaults, false), AppPalette::make(ColorVisionMode::standard, false));
    EXPECT_EQ(store.stringValue(ThemeKeys::appearance), "sepia");
    EXPECT_EQ(store.stringValue(ThemeKeys::textSize), "enormous");
    EXPECT_EQ(store.stringValue(ThemeKeys::colorVision), "x-ray");
}

// Without a portal the system appearance takes the palette the desktop gave the application,
// not the one the theme put in its place.
TEST_F(ThemeApplication, SystemAppearanceWithoutAPortalFollowsTheDesktopPalette) {
    store.set(ThemeKeys::appearance, std::string("system"));
    for (bool desktopDark : {true, false}) {
        SCOPED_TRACE(desktopDark);
        // Has to come before the controller is made, so that this palette is the desktop's and not
        // one the theme set. The controller of the previous turn is already destroyed at this
        // point.
        QApplication::setPalette(themePalette(desktopDark));
        auto theme = controller();
        theme->apply();
        EXPECT_EQ(isDarkAppearance(), desktopDark);
        theme->apply();
        EXPECT_EQ(isDarkAppearance(), desktopDark);
        // Forces the opposite scheme, so the palette now in place contradicts the desktop's. With
        // a dark desktop the application turns light here, and the return to "system" must give
        // dark again; reading the current palette at that moment would give light.
        defaults.set(ThemeKeys::appearance, std::string(desktopDark ? "light" : "dark"));
        EXPECT_EQ(isDarkAppearance(), !desktopDark);
        defaults.set(ThemeKeys::appearance, std::string("system"));
        EXPECT_EQ(isDarkAppearance(), desktopDark);
    }
}

// A parent in a colour no surface uses, so that whatever shows through is seen.
struct SurfaceRig {
    // Puts the root surface on the left half of a red window and the inner one on the right half.
    // They are siblings, so what shows through the inner surface is the red window and never the
    // root. The window owns both and deletes them with itself.
    explicit SurfaceRig(UserDefaults& defaults) {
        window.resize(240, 160);
        window.setAutoFillBackground(true);
        QPalette red = window.palette();
        red.setColor(QPalette::Window, Qt::red);
        window.setPalette(red);
        root = new DetailSurface(DetailSurface::Layer::root, defaults, &window);
        root->setGeometry(0, 0, 120, 160);
        inner = new DetailSurface(DetailSurface::Layer::inner, defaults, &window);
        inner->setGeometry(120, 0, 120, 160);
        window.show();
    }
    // Samples the middle of the left half. Each call to grab() paints the window afresh, so a
    // changed setting shows without any event processing. The coordinates are image pixels and
    // match widget coordinates at a device pixel ratio of 1.
    QColor rootPixel() { return window.grab().toImage().pixelColor(60, 80); }
    QColor innerPixel() { return window.grab().toImage().pixelColor(180, 80); }

    QWidget window;
    DetailSurface* root = nullptr;
    DetailSurface* inner = nullptr;
};

// Computes the opaque colour that results when top is laid over bottom with the given alpha, from
// 0 to 1; the alpha of the two colours themselves is ignored. For example, a channel of 0 over a
// channel of 1 at alpha 0.5 gives 0.5 * 255 = 127.5, rounded to 128.
QColor over(const QColor& top, double alpha, const QColor& bottom) {
    const auto mix = [&](double t, double b) {
        return static_cast<int>(std::lround((t * alpha + b * (1 - alpha)) * 255));
    };
    return QColor(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()),
                  mix(top.blueF(), bottom.blueF()));
}

// Allows a difference of 1 in each channel, because the painter blends in whole numbers and may
// round differently from over(). Alpha is not compared.
void expectNear(const QColor& actual, const QColor& expected) {
    EXPECT_NEAR(actual.red(), expected.red(), 1)
        << actual.name().toStdString() << " " << expected.name().toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), 1);
    EXPECT_NEAR(actual.blue(), expected.blue(), 1);
}

TEST_F(ThemeApplication, UltraGlassClearsInnerSurfacesAndLaysTheBackgroundOverTheRootsGlass) {
    auto theme = controller();
    theme->apply();
    SurfaceRig rig(defaults);
    // The glass is the window colour; a blue one shows that the root lays its background over it.
    QPalette blue = rig.root->palette();
    // A child widget inherits its parent's palette, so without this the root's glass would be red,
    // the same as the window behind it, and the two could not be told apart.
    blue.setColor(QPalette::Window, QColor(0, 0, 255));
    rig.root->setPalette(blue);
    const QColor background = resolved(AppTheme::background(), true);

    // With the glass off both surfaces are fully covered by the background: neither the root's
    // blue nor the window's red shows.
    EXPECT_EQ(rig.rootPixel().rgb(), background.rgb());
    EXPECT_EQ(rig.innerPixel().rgb(), background.rgb());

    // One write changes every open surface, with no other call.
    defaults.set(ThemeKeys::ultraGlass, true);
    // The root keeps some cover, its background at glassBackgroundOpacity over the blue, while the
    // inner surface paints nothing and leaves the red window bare.
    expectNear(rig.rootPixel(), over(background, glassBackgroundOpacity, QColor(0, 0, 255)));
    EXPECT_EQ(rig.innerPixel().rgb(), QColor(Qt::red).rgb());

    defaults.set(ThemeKeys::ultraGlass, std::string("yes")); // not a Bool: off
    EXPECT_EQ(rig.rootPixel().rgb(), background.rgb());
    EXPECT_EQ(rig.innerPixel().rgb(), background.rgb());

    defaults.set(ThemeKeys::appearance, std::string("light"));
    EXPECT_EQ(rig.innerPixel().rgb(), resolved(AppTheme::background(), false).rgb());
}

// A panel with a label on a root surface, as the detail column draws them.
struct DetailColumn : QWidget {
    // Here the panel is a child of the root, unlike in SurfaceRig, so with the glass on it shows
    // the root's drawing. The margins are equal: 24 + 272 + 24 is the width of 320, and 24 + 152 +
    // 24 the height of 200. show() comes last because children added to a widget already shown
    // stay hidden until shown themselves.
    explicit DetailColumn(UserDefaults& defaults) {
        resize(320, 200);
        auto* root = new DetailSurface(DetailSurface::Layer::root, defaults, this);
        root->setGeometry(rect());
        auto* panel = new DetailSurface(DetailSurface::Layer::inner, defaults, root);
        panel->setGeometry(24, 24, 272, 152);
        auto* layout = new QVBoxLayout(panel);
        auto* label = new QLabel(QStringLiteral("Build console"), panel);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
        auto* hint = new QLabel(QStringLiteral("Panels sit on the detail column."), panel);
        hint->setTextFormat(Qt::PlainText);
        layout->addWidget(hint);
        layout->addStretch();
        show();
    }
};

// Saves four pictures, each appearance with the glass off and on, under names such as
// theme-detail-surface-dark-glass-on. Only the existence of the file is checked; what it looks
// like is left to the eye.
TEST_F(ThemeApplication, DetailSurfacePictures) {
    auto theme = controller();
    for (const char* appearance : {"dark", "light"}) {
        defaults.set(ThemeKeys::appearance, std::string(appearance));
        for (bool glass : {false, true}) {
            defaults.set(ThemeKeys::ultraGlass, glass);
            DetailColumn column(defaults);
            const auto file = saveViewPNG(column, std::string("theme-detail-surface-") + appearance +
                                                      (glass ? "-glass-on" : "-glass-off"));
            EXPECT_TRUE(std::filesystem::exists(file));
        }
    }
}

// Every status colour of every preset, as the light and the dark appearance draw them.
class PaletteSwatch : public QWidget {
public:
    // Two halves of 340 with a one-pixel gap make a width of 681. The height is a header of 60 and
    // ten rows of 28, which leaves one row spare below the nine roles.
    PaletteSwatch() { resize(2 * columnWidth() + 1, 60 + 10 * rowHeight); }

protected:
    // Draws the light half, then the dark one: a column for each preset and a row for each role.
    // Colours are resolved with the dark flag of the half, not with the theme applied, so the
    // widget looks the same under each appearance.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        for (bool dark : {false, true}) {
            // The dark half starts at 341, past the gap. The picture test uses the same offset.
            const int left = dark ? columnWidth() + 1 : 0;
            painter.fillRect(left, 0, columnWidth(), height(), resolved(AppTheme::background(), dark));
            painter.setPen(resolved(AppTheme::primaryText(), dark));
            painter.drawText(left + 8, 18, dark ? QStringLiteral("Dark") : QStringLiteral("Light"));
            for (std::size_t m = 0; m < presets.size(); ++m)
                painter.drawText(left + 110 + static_cast<int>(m) * 56, 42, presets[m].label);
            for (std::size_t r = 0; r < roles.size(); ++r) {
                const int y = 60 + static_cast<int>(r) * rowHeight;
                painter.setPen(resolved(AppTheme::primaryText(), dark));
                painter.drawText(left + 8, y + 15, roles[r].name);
                // Swatches are 44 wide at steps of 56 from 110, so the fourth ends at 110 + 3 * 56
                // + 44 = 322, inside the column of 340. A fifth would end at 378 and run out of
                // it.
                for (std::size_t m = 0; m < presets.size(); ++m) {
                    const AppPalette palette = AppPalette::make(presets[m].mode, presets[m].controlled);
                    painter.setPen(Qt::NoPen);
                    // The role is a pointer to a member of AppPalette, so this reads the field it
                    // names from the palette of the current preset.
                    painter.setBrush(resolved(palette.*roles[r].role, dark));
                    painter.drawRoundedRect(left + 110 + static_cast<int>(m) * 56, y, 44, 20, 4, 4);
                }
            }
        }
    }

private:
    struct Preset {
        QString label;
        ColorVisionMode mode;
        bool controlled;
    };
    struct Role {
        QString name;
        ThemeColour AppPalette::*role;
    };
    static int columnWidth() { return 340; }
    static constexpr int rowHeight = 28;
    // The order gives the columns from left to right; PaletteSwatchPicture expects the standard
    // preset in the first.
    const std::vector<Preset> presets{{"std", ColorVisionMode::standard, false},
                                      {"ctrl", ColorVisionMode::standard, true},
                                      {"deut", ColorVisionMode::deuteranopia, false},
                                      {"trit", ColorVisionMode::tritanopia, false}};
    // The order gives the rows from the top. PaletteSwatchPicture finds danger at index 6, so a
    // role added or moved above it shifts the pixel that test reads.
    const std::vector<Role> roles{{"accent", &AppPalette::accent},
                                  {"neutral", &AppPalette::neutral},
                                  {"active", &AppPalette::active},
                                  {"attention", &AppPalette::attention},
                                  {"success", &AppPalette::success},
                                  {"paused", &AppPalette::paused},
                                  {"danger", &AppPalette::danger},
                                  {"frozen", &AppPalette::frozen},
                                  {"activityBase", &AppPalette::activityBase}};
};

TEST_F(ThemeApplication, PaletteSwatchPicture) {
    PaletteSwatch swatch;
    swatch.show();
    const auto file = saveViewPNG(swatch, "theme-palette-swatch");
    // Read back from disk, so the pixel checks cover the saved file and not just the widget.
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    // The danger swatch of the standard preset, in each half.
    const int dangerY = 60 + 6 * 28 + 10;
    const ThemeColour& danger = AppPalette::make(ColorVisionMode::standard, false).danger;
    // Samples the middle of a swatch: 22 is half its width, and dangerY is 60 + 6 * 28 + 10 = 238,
    // ten below the top of a swatch 20 high. The dark half has the same point 341 further right.
    // Being at the centre also keeps clear of the smoothed, rounded corners.
    EXPECT_EQ(image.pixelColor(110 + 22, dangerY).rgb(), resolved(danger, false).rgb());
    EXPECT_EQ(image.pixelColor(341 + 110 + 22, dangerY).rgb(), resolved(danger, true).rgb());
}

} // namespace
} // namespace morvane
