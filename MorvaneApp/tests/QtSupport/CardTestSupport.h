#pragma once

// What the tests of rows and cards share: a Qt application with the icon theme found, timers
// on a clock nobody moves (so spinners stand still in pictures), a view laid out at a width and
// the height it reports for it, as the transcript list lays rows out, and its pictures in both
// appearances.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <string>

#include "QtSupport/QtTestSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"

namespace morvane::testing {

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
    }
    ManualAnimationTimer clock;
    AnimationTimer::Override useClock{clock};
};

// Shows the view at `width` and the height it reports, again until a wrapped text's layout has
// settled.
inline void layOutAtWidth(QWidget& view, int width) {
    view.resize(width, view.heightForWidth(width) > 0 ? view.heightForWidth(width) : 100);
    view.show();
    QApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
        view.resize(width, view.heightForWidth(width));
        QApplication::processEvents();
    }
}

// Saves `<name>-light` and `<name>-dark`: the view is made anew in each appearance, as a host
// builds it again after a theme change.
template <typename Make> void saveCardPictures(const std::string& name, Make make, int width) {
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        auto view = make();
        layOutAtWidth(*view, width);
        saveViewPNG(*view, name + (dark ? "-dark" : "-light"));
    }
}

} // namespace morvane::testing
