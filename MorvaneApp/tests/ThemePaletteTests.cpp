/*
 * Checks the theme's colours, the reading of stored theme settings and the word added to prompts,
 * mostly as tables of cases run through one loop. Colours are turned into hue, saturation and
 * brightness by a converter local to the tests, which lets a dark variant be compared with its
 * light base by formula. Pointers to members of the palette let the same loop visit several of its
 * colours. The settings tests build their own in-memory stores, so none depends on what another
 * wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Theme/AppPalette.h"
#include "Theme/SingularityPreparation.h"
#include "Theme/ThemePreferences.h"

namespace morvane {
namespace {

// For channels between 0 and 1, saturation and brightness also lie between 0 and 1, and hue runs
// from 0 up to 360.
struct HSB {
    double hue = 0, saturation = 0, brightness = 0; // hue in degrees
};

// Written out on its own, so that a fault in the palette's conversion is not repeated here.
HSB hsbOf(const RGBA& c) {
    const double top = std::max({c.red, c.green, c.blue});
    const double bottom = std::min({c.red, c.green, c.blue});
    const double range = top - bottom;
    // A grey has no hue and keeps this 0, so a caller comparing hues has to leave greys out.
    double hue = 0;
    if (range > 0) {
        // Exact comparison is sound here because top is a copy of one of the channels. For {0.20,
        // 0.55, 0.95} blue is the top and the range is 0.75, so the hue is 60 * (-0.35 / 0.75 + 4)
        // = 212.
        if (top == c.red)
            hue = 60 * (c.green - c.blue) / range;
        else if (top == c.green)
            hue = 60 * ((c.blue - c.red) / range + 2);
        else
            hue = 60 * ((c.red - c.green) / range + 4);
        // Negative only when red is the top and blue exceeds green: {1, 0, 0.5} gives -30, which
        // becomes 330.
        if (hue < 0) hue += 360;
    }
    // Black has a top of 0 and gets saturation 0 instead of a division by zero.
    return {hue, top > 0 ? range / top : 0, top};
}

using Role = ThemeColour AppPalette::*;
// Pairs a member pointer with a name for the failure trace, so one loop can read the same colour
// out of any palette.
struct NamedRole {
    const char* name;
    Role role;
};
// Neutral is left out because it follows no softening rule and has its own test. A colour missing
// from this list is not checked by the softening loop.
const std::vector<NamedRole> softenedRoles{
    {"accent", &AppPalette::accent},       {"active", &AppPalette::active},
    {"attention", &AppPalette::attention}, {"success", &AppPalette::success},
    {"paused", &AppPalette::paused},       {"danger", &AppPalette::danger},
    {"frozen", &AppPalette::frozen},       {"activityBase", &AppPalette::activityBase},
};

// Pins the softening to literal results, where the next test checks it as a formula. Danger has
// saturation 0.58 / 0.92 = 0.6304, and 0.6304 * 0.68 = 0.4287. Active has 0.75 / 0.95 = 0.7895,
// which gives 0.5368. Both bases are brighter than 0.8, so both end at 0.8 * 0.82 = 0.656.
TEST(ThemePalette, DarkAppearanceSoftensStandardDangerAndActiveToTheseNumbers) {
    const AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    struct Case {
        const char* name;
        // A reference into the palette above, which therefore has to outlive the table.
        const ThemeColour& colour;
        RGBA light;
        HSB dark;
    };
    const Case cases[] = {
        {"danger", palette.danger, {0.92, 0.34, 0.34, 1}, {0, 0.4287, 0.656}},
        {"active", palette.active, {0.20, 0.55, 0.95, 1}, {212, 0.5368, 0.656}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.colour.light, c.light); // the light value is the base colour itself
        const HSB dark = hsbOf(c.colour.dark);
        EXPECT_NEAR(dark.hue, c.dark.hue, 0.5);
        // The expected figures are rounded to four decimals, so the tolerance can't be much
        // tighter than this.
        EXPECT_NEAR(dark.saturation, c.dark.saturation, 1e-4);
        EXPECT_NEAR(dark.brightness, c.dark.brightness, 1e-4);
        EXPECT_EQ(c.colour.dark.alpha, 1);
    }
}

// Over every preset and the Control accent: the hue stays, the saturation loses a third, and no
// dark colour is brighter than 0.656, including those whose base is brighter than 0.8.
TEST(ThemePalette, EverySoftenedColourKeepsItsHueAndIsCappedInTheDark) {
    for (ColorVisionMode mode : allCases<ColorVisionMode>())
        for (bool controlled : {false, true}) {
            const AppPalette palette = AppPalette::make(mode, controlled);
            for (const auto& [name, role] : softenedRoles) {
                SCOPED_TRACE(std::string(rawValue(mode)) + (controlled ? " controlled " : " ") + name);
                const HSB light = hsbOf((palette.*role).light);
                const HSB dark = hsbOf((palette.*role).dark);
                // For a grey the converter's hue of 0 means nothing, so only saturation and
                // brightness are compared.
                if (light.saturation > 0) {
                    EXPECT_NEAR(dark.hue, light.hue, 0.01);
                }
                EXPECT_NEAR(dark.saturation, light.saturation * 0.68, 1e-9);
                // The cap comes before the scaling: a base of 0.92 is cut to 0.8 and gives 0.656,
                // while a base of 0.5 is under the cap and gives 0.41.
                EXPECT_NEAR(dark.brightness, std::min(light.brightness, 0.8) * 0.82, 1e-9);
                EXPECT_LE(dark.brightness, 0.656 + 1e-9);
            }
        }
}

// Neutral's dark value is the lighter of its two, 0.596 against 0.557 in red, the reverse of what
// softening would produce. Both halves are compared exactly, with and without the Control accent.
TEST(ThemePalette, NeutralIsTheStandardGreyInEveryPresetAndNeverSoftened) {
    const ThemeColour grey{{0.557, 0.557, 0.576, 1}, {0.596, 0.596, 0.616, 1}};
    for (ColorVisionMode mode : allCases<ColorVisionMode>())
        for (bool controlled : {false, true})
            EXPECT_EQ(AppPalette::make(mode, controlled).neutral, grey) << rawValue(mode) << controlled;
}

TEST(ThemePalette, OnlyTheStandardPresetTakesTheControlAccent) {
    const AppPalette standard = AppPalette::make(ColorVisionMode::standard, false);
    const AppPalette control = AppPalette::make(ColorVisionMode::standard, true);
    EXPECT_NE(control.accent, standard.accent);
    EXPECT_EQ(control.accent.light, (RGBA{0.45, 0.32, 0.82, 1}));
    // With the standard accent put back, comparing the whole palettes shows that nothing else
    // changed, without naming the other colours.
    AppPalette rest = control;
    rest.accent = standard.accent;
    EXPECT_EQ(rest, standard); // the other eight colours stay

    // The flag differs as well as the mode, so this one comparison asks both that the two modes
    // share their colours and that the Control accent does not come between them.
    EXPECT_EQ(AppPalette::make(ColorVisionMode::deuteranopia, false),
              AppPalette::make(ColorVisionMode::protanopia, true));
    EXPECT_EQ(AppPalette::make(ColorVisionMode::tritanopia, true),
              AppPalette::make(ColorVisionMode::tritanopia, false));
    // The presets are told apart by their colours, not only by name.
    EXPECT_NE(AppPalette::make(ColorVisionMode::deuteranopia, false), standard);
    EXPECT_NE(AppPalette::make(ColorVisionMode::tritanopia, false),
              AppPalette::make(ColorVisionMode::deuteranopia, false));
    EXPECT_EQ(AppPalette::make(ColorVisionMode::tritanopia, false).accent.light, (RGBA{0.46, 0.33, 0.78, 1}));
}

// The answer is a field of the palette itself (compared by address, because success and
// activityBase share one colour in the standard preset).
TEST(ThemePalette, StatusColourDependsOnTheDispositionOnlyWhileAwaitingInput) {
    const AppPalette palette = AppPalette::make(ColorVisionMode::tritanopia, false);
    using S = SessionStatus;
    using D = TurnDisposition;
    const std::optional<D> none;
    struct Case {
        S status;
        std::optional<D> disposition;
        Role expected;
    };
    // Under awaitingInput the disposition decides: completed gives success, waitingBackground
    // gives active, and awaitingInput or none gives accent. The other rows pair a status with
    // dispositions that would choose another colour there, to show that they are ignored: idle
    // with completed stays neutral, and error with waitingBackground stays danger.
    const Case cases[] = {
        {S::awaitingInput, D::completed, &AppPalette::success},
        {S::awaitingInput, D::waitingBackground, &AppPalette::active},
        {S::awaitingInput, D::awaitingInput, &AppPalette::accent},
        {S::awaitingInput, none, &AppPalette::accent},
        {S::idle, none, &AppPalette::neutral},
        {S::idle, D::completed, &AppPalette::neutral},
        {S::provisioning, D::waitingBackground, &AppPalette::neutral},
        {S::running, none, &AppPalette::active},
        {S::running, D::completed, &AppPalette::active},
        {S::awaitingApproval, D::completed, &AppPalette::attention},
        {S::finished, D::waitingBackground, &AppPalette::success},
        {S::finished, none, &AppPalette::success},
        {S::interrupted, D::completed, &AppPalette::paused},
        {S::error, D::waitingBackground, &AppPalette::danger},
        {S::error, none, &AppPalette::danger},
    };
    for (const Case& c : cases)
        EXPECT_EQ(&palette.status(c.status, c.disposition), &(palette.*c.expected))
            << rawValue(c.status) << " " << (c.disposition ? rawValue(*c.disposition) : "none");
}

// Nothing is set in this store, so what is read here is the default that each reader falls back
// to.
TEST(ThemePreferences, FreshInstallationDrawsDarkAtTheStandardSizeWithTheStandardPaletteAndNoGlass) {
    const InMemorySettingsStore fresh;
    EXPECT_EQ(storedAppearance(fresh), AppAppearance::dark);
    EXPECT_EQ(storedTextSize(fresh), AppTextSize::medium);
    EXPECT_EQ(pointSize(storedTextSize(fresh)), 10);
    EXPECT_EQ(storedColorVisionMode(fresh), ColorVisionMode::standard);
    EXPECT_FALSE(storedUltraGlass(fresh));
}

// Every stored value that names no case reads as the default, and reading never rewrites it.
TEST(ThemePreferences, StoredValuesThatNameNoCaseReadAsTheDefault) {
    using Value = SettingsStore::Value;
    struct Case {
        std::string_view key;
        Value stored;
        // Kept as text so that three different enumerations fit in one table.
        std::string expected; // the raw value read
    };
    // Besides unknown names, the table holds values of the wrong type: a boolean, an integer and a
    // floating-point number. They read as the default too; the integer 3 is not taken as a
    // position in the list of sizes.
    const Case cases[] = {
        {ThemeKeys::appearance, std::string("light"), "light"},
        {ThemeKeys::appearance, std::string("system"), "system"},
        {ThemeKeys::appearance, std::string("sepia"), "dark"},
        {ThemeKeys::appearance, std::string("Light"), "dark"}, // raw values are case-sensitive
        {ThemeKeys::appearance, std::string(""), "dark"},
        {ThemeKeys::appearance, true, "dark"},
        {ThemeKeys::textSize, std::string("xxLarge"), "xxLarge"},
        {ThemeKeys::textSize, std::string("small"), "small"},
        {ThemeKeys::textSize, std::string("huge"), "medium"},
        {ThemeKeys::textSize, std::int64_t{3}, "medium"},
        {ThemeKeys::colorVision, std::string("protanopia"), "protanopia"},
        {ThemeKeys::colorVision, std::string("tritanopia"), "tritanopia"},
        {ThemeKeys::colorVision, std::string("achromatopsia"), "standard"},
        {ThemeKeys::colorVision, 1.5, "standard"},
    };
    for (const Case& c : cases) {
        // A new store for each row, so no earlier value can carry over.
        InMemorySettingsStore store;
        store.set(c.key, c.stored);
        // Stays empty if no branch below knows the key, so a row with a new key fails until a
        // branch for it is added.
        std::string read;
        if (c.key == ThemeKeys::appearance) read = rawValue(storedAppearance(store));
        if (c.key == ThemeKeys::textSize) read = rawValue(storedTextSize(store));
        if (c.key == ThemeKeys::colorVision) read = rawValue(storedColorVisionMode(store));
        EXPECT_EQ(read, c.expected) << c.key;
        // The stored value is still there in its own type after the read: "sepia" remains "sepia"
        // although it was read as dark.
        EXPECT_EQ(store.value(c.key), std::optional<Value>(c.stored)) << c.key;
    }
}

TEST(ThemePreferences, EnumerationsListTheirCasesInOrderUnderTheirNames) {
    // The lambda is called on the spot to gather the names in the order allCases gives them, so
    // reordering the cases fails here as surely as renaming one.
    EXPECT_EQ(std::vector<std::string_view>({"system", "light", "dark"}), [] {
        std::vector<std::string_view> names;
        for (AppAppearance a : allCases<AppAppearance>())
            names.push_back(rawValue(a));
        return names;
    }());
    std::vector<int> sizes;
    std::vector<std::string_view> names;
    // Names and sizes are collected in the same pass, so the two expected lists line up by
    // position: the fifth entries pair xxLarge with 16 points.
    for (AppTextSize size : allCases<AppTextSize>()) {
        names.push_back(rawValue(size));
        sizes.push_back(pointSize(size));
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"small", "medium", "large", "xLarge", "xxLarge"}));
    EXPECT_EQ(sizes, (std::vector<int>{9, 10, 12, 14, 16}));
    EXPECT_EQ(colorVisionModeFromRaw("deuteranopia"), ColorVisionMode::deuteranopia);
    // The parser reports an unknown name, here one with a capital letter, as no value; falling
    // back to standard happens when the stored setting is read.
    EXPECT_EQ(colorVisionModeFromRaw("Standard"), std::nullopt);
}

// An explicit light or dark wins over everything the desktop says. Under system the desktop's
// scheme decides, and its palette is asked only when that scheme is noPreference or absent.
TEST(ThemePreferences, SystemAppearanceFollowsTheDesktopElseItsPalette) {
    using A = AppAppearance;
    using D = DesktopColorScheme;
    const std::optional<D> noPortal;
    struct Case {
        A appearance;
        std::optional<D> desktop;
        bool desktopPaletteIsDark;
        bool dark;
    };
    // The first four rows set the desktop palette against the expected answer, so a version that
    // consulted the palette too early would fail on them.
    const Case cases[] = {
        {A::dark, D::light, false, true},         {A::light, D::dark, true, false},
        {A::system, D::dark, false, true},        {A::system, D::light, true, false},
        {A::system, D::noPreference, true, true}, {A::system, D::noPreference, false, false},
        {A::system, noPortal, true, true},        {A::system, noPortal, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drawsDark(c.appearance, c.desktop, c.desktopPaletteIsDark), c.dark)
            << rawValue(c.appearance) << " " << (c.desktop ? static_cast<int>(*c.desktop) : -1) << " "
            << c.desktopPaletteIsDark;

    EXPECT_EQ(desktopColorSchemeFromPortal(0), D::noPreference);
    EXPECT_EQ(desktopColorSchemeFromPortal(1), D::dark);
    EXPECT_EQ(desktopColorSchemeFromPortal(2), D::light);
    // A number with no scheme of its own counts as noPreference, which leaves the decision to the
    // desktop's palette.
    EXPECT_EQ(desktopColorSchemeFromPortal(3), D::noPreference);
}

// The ending is judged on a trimmed view of the text, ignoring case and at most one closing mark,
// while the addition goes after the text exactly as it was given.
TEST(SingularityPreparation, AppendsPleaseUnlessTheTextAlreadyEndsInIt) {
    InMemorySettingsStore on;
    on.set(ThemeKeys::singularityPreparation, true);
    // Taking one mark off "fix it please!!" leaves "please!", which does not end in the word, so
    // it is added again. An empty text has no such ending either and becomes " please", leading
    // space included.
    const std::pair<std::string, std::string> cases[] = {
        {"Fix the build", "Fix the build please"},
        {"Fix the build.", "Fix the build. please"},   // after the last character, whatever it is
        {"Fix the build\n", "Fix the build\n please"}, // the text's own spacing stays
        {"Fix the build PLEASE!", "Fix the build PLEASE!"},
        {"fix it please  ", "fix it please  "}, // the test trims, the result keeps the spaces
        {"fix it Please?", "fix it Please?"},
        {"fix it please.", "fix it please."},
        {"\tplease\n", "\tplease\n"},
        {"fix it please!!", "fix it please!! please"}, // one mark only
        {"fix it pleas", "fix it pleas please"},
        {"please fix it", "please fix it please"},
        {"", " please"},
        {"   ", "    please"},
        {"fix it please\u00a0", "fix it please\u00a0"}, // Unicode white space is trimmed too
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(SingularityPreparation::prepare(text, on), expected) << text;
}

// Three ways of not being on: no value, false, and the string "true", which is not a boolean and
// so does not switch it on.
TEST(SingularityPreparation, LeavesEveryTextAloneWhileOffOrUnreadable) {
    InMemorySettingsStore absent;
    InMemorySettingsStore off;
    off.set(ThemeKeys::singularityPreparation, false);
    InMemorySettingsStore text;
    text.set(ThemeKeys::singularityPreparation, std::string("true"));
    // The empty prompt is tried as well because it would become " please" if the setting were
    // taken as on.
    for (const SettingsStore* store :
         {static_cast<const SettingsStore*>(&absent), static_cast<const SettingsStore*>(&off),
          static_cast<const SettingsStore*>(&text)})
        for (const std::string& prompt : {std::string("Fix the build"), std::string("")})
            EXPECT_EQ(SingularityPreparation::prepare(prompt, *store), prompt);
    // Read on every call: turning it on applies to the next prompt.
    off.set(ThemeKeys::singularityPreparation, true);
    EXPECT_EQ(SingularityPreparation::prepare("Fix the build", off), "Fix the build please");
}

} // namespace
} // namespace morvane
