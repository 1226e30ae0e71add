/*
 * Checks the small pieces the views are built from: symbol pictures, text sizes, animation timers,
 * link opening and the card frame. Several of them rest on state shared by the whole process, such
 * as the application font, the shared timer and the shared opener, so a test that replaces one
 * puts it back or does so through a scoped object. Tests that draw or measure first make sure a Qt
 * application exists. Two of them also save pictures for a person to look at.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <chrono>
#include <string>
#include <vector>

#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/AppPalette.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"
#include "Widgets/WorkCardFrame.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

TEST(SymbolIcons, EverySymbolTheViewsNameHasAPictureInTheThemeOrOurs) {
    testing::ensureQtApplication();
    SymbolIcons::ensureThemeSearchPath();
    for (std::string_view symbol : SymbolIcons::knownSymbols()) {
        // A symbol has one source only: its own drawing or a theme name. One with a drawing must
        // have no theme name, and it skips the theme checks below.
        if (const QString own = SymbolIcons::drawing(symbol); !own.isEmpty()) {
            EXPECT_TRUE(SymbolIcons::themeName(symbol).empty()) << symbol << " is drawn and mapped";
            const QImage drawn = SymbolIcons::tinted(symbol, 16, Qt::black).toImage();
            int inked = 0;
            // Counts the pixels that are not fully transparent, whatever their colour, so a
            // drawing that renders as blank or as a few specks fails.
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    inked += qAlpha(drawn.pixel(x, y)) > 0;
            EXPECT_GT(inked, 12) << std::string(symbol) << ": " << own.toStdString() << " draws nothing";
            continue;
        }
        const std::string_view theme = SymbolIcons::themeName(symbol);
        // The lookups below need a name, so a symbol with neither source ends the test here, while
        // the other checks go on to the next symbol.
        ASSERT_FALSE(theme.empty()) << symbol;
        EXPECT_TRUE(QIcon::hasThemeIcon(QString::fromLatin1(theme.data(), qsizetype(theme.size()))))
            << std::string(symbol) << " maps to " << std::string(theme) << ", which the theme lacks";
        EXPECT_FALSE(SymbolIcons::icon(symbol).pixmap(16, 16).isNull()) << symbol;
    }
    EXPECT_TRUE(SymbolIcons::themeName("no.such.symbol").empty());
    EXPECT_FALSE(SymbolIcons::icon("no.such.symbol").isNull()) << "an unknown name still draws a mark";
}

// Every symbol beside its name, to be looked at: a picture that means something else is a fault
// no check of the theme can see.
TEST(SymbolIcons, TheSheetOfEverySymbol) {
    testing::ensureQtApplication();
    QWidget sheet;
    auto* grid = new QGridLayout(&sheet);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    const std::vector<std::string_view> symbols = SymbolIcons::knownSymbols();
    // Rounds up so that three columns hold every symbol, filled downwards. With 7 symbols there
    // are 3 rows: number 5 lands in row 2 of the second pair (grid column 2) and number 6 starts
    // the third (grid column 4). An empty list gives 0 rows, but then the loop that divides by it
    // never runs.
    const int rows = static_cast<int>((symbols.size() + 2) / 3);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const int row = static_cast<int>(i) % rows;
        const int column = static_cast<int>(i) / rows * 2;
        auto* picture = new QLabel(&sheet);
        picture->setPixmap(SymbolIcons::tinted(symbols[i], 16, Qt::black, 1.0));
        grid->addWidget(picture, row, column);
        grid->addWidget(
            new QLabel(QString::fromLatin1(symbols[i].data(), qsizetype(symbols[i].size())), &sheet), row,
            column + 1);
    }
    // Set before adjustSize, because the font size changes how much room the labels ask for.
    sheet.setStyleSheet(QStringLiteral("background: white; color: black; font-size: 10px;"));
    sheet.adjustSize();
    testing::saveViewPNG(sheet, "SymbolIcons/sheet");
}

TEST(TextStyles, SizesFollowTheUsersTextSize) {
    testing::ensureQtApplication();
    const QFont standard = QApplication::font();
    EXPECT_EQ(TextStyles::font(TextStyle::body).pixelSize(), 13);
    EXPECT_EQ(TextStyles::font(15).pixelSize(), 15);
    EXPECT_EQ(TextStyles::font(TextStyle::headline).weight(), QFont::DemiBold);
    QFont large = standard;
    large.setPointSize(12);
    QApplication::setFont(large);
    // The factor 1.2 is 12 points over a standard of 10, so 13 becomes 15.6 and then 16. An
    // explicit size grows too: the monospaced 10 becomes 12.
    EXPECT_EQ(TextStyles::font(TextStyle::body).pixelSize(), 16); // 13 × 1.2, rounded
    EXPECT_EQ(TextStyles::monospaced(10).pixelSize(), 12);
    // The font belongs to the whole application, so later tests would measure with the large one
    // if it stayed. The checks above are EXPECTs, which do not return early, so this line is
    // reached even when one fails.
    QApplication::setFont(standard);
}

// The returned handle keeps a timer alive, so each one is held in a variable even where it is not
// used again. Time moves only through advance, which makes the counts exact.
TEST(AnimationTimer, AManualClockFiresInTimeOrderAndADroppedHandleCancels) {
    ManualAnimationTimer clock;
    std::vector<std::string> fired;
    auto reset = clock.after(1400ms, [&] { fired.push_back("reset"); });
    auto fade = clock.after(120ms, [&] { fired.push_back("fade"); });
    int ticks = 0;
    auto spinner = clock.every(100ms, [&] { ++ticks; });
    auto dropped = clock.after(50ms, [&] { fired.push_back("dropped"); });
    dropped.reset();

    clock.advance(1000ms);
    EXPECT_EQ(fired, std::vector<std::string>{"fade"});
    EXPECT_EQ(ticks, 10);
    // The clock now stands at 1400 ms: a timer due exactly then fires, and the spinner has ticked
    // 14 times.
    clock.advance(400ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"fade", "reset"}));
    spinner.reset();
    clock.advance(1000ms);
    EXPECT_EQ(ticks, 14);
    // The handles of the two fired timers are still held here, so a one-shot stops being pending
    // once it has fired.
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(AnimationTimer, AnOverrideStandsInForTheSharedTimerWhileItLives) {
    ManualAnimationTimer clock;
    {
        // The override holds for this block only, and the clock is declared outside it so that it
        // outlives the override.
        AnimationTimer::Override scoped(clock);
        EXPECT_EQ(&AnimationTimer::shared(), &clock);
    }
    EXPECT_NE(&AnimationTimer::shared(), &clock);
}

TEST(UrlOpener, OnlyWebAndMailLinksLeaveTheApplication) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com", false},
        {"https://", false},
        {"JAVASCRIPT:alert(1)", false},
        {"x-custom-handler://open", false},
        {"data:text/html,<b>x</b>", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isOpenableLink(QUrl(QString::fromLatin1(c.url))), c.opens) << c.url;

    // While the recorder lives, the shared opener's links end up in its list, so no browser
    // starts.
    testing::RecordingUrlOpener recorder;
    EXPECT_TRUE(UrlOpener::shared().open(QUrl(QStringLiteral("https://example.com"))));
    ASSERT_EQ(recorder.opened.size(), 1u);
}

TEST(WorkCardFrame, DrawsItsTintAroundTheContent) {
    testing::ensureQtApplication();
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        WorkCardFrame frame;
        frame.setTint(AppPalette::make(ColorVisionMode::standard, false).attention);
        auto* label = new QLabel(QStringLiteral("A card's content sits 12 points in and 10 down."));
        label->setWordWrap(true);
        frame.contentLayout()->addWidget(label);
        frame.resize(360, frame.heightForWidth(360));
        // The label gets 360 less 12 on each side, 336 wide, and the frame adds 10 above and below
        // its wrapped height.
        EXPECT_GE(frame.height(), label->heightForWidth(360 - 24) + 20);
        testing::saveViewPNG(frame, dark ? "work-card-frame/dark" : "work-card-frame/light");
    }
}

TEST(WorkCardFrame, ACardOfSingleLinesKeepsItsHeightInsideAnotherLayout) {
    testing::ensureQtApplication();
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* frame = new WorkCardFrame;
    frame->contentLayout()->addWidget(new QLabel(QStringLiteral("git commit")));
    layout->addWidget(frame);
    host.resize(300, 200);
    host.show();
    // The layout gives the frame its size once the host is shown and its events have run; before
    // that the height says nothing about the layout.
    QApplication::processEvents();
    EXPECT_GE(frame->height(), frame->contentLayout()->totalSizeHint().height());
    // Margins of 10 above and below alone make 20, so a card that leaves no room for its line
    // fails here even if the layout's own hint were too small.
    EXPECT_GT(frame->height(), 20);
}

} // namespace
} // namespace morvane
