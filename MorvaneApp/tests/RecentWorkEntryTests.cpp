// A project page's recent-work entry as the user sees and clicks it: every part opens the chat,
// a link in the digest never opens, and titles of any length stay on one line.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Dashboard/RecentWorkEntry.h"
#include "Markdown/InlineMarkdownLabel.h"
#include "MorvaneCore/Store/Session.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using Content = RecentWorkEntryContent::Content;

// The list card of the project page the entries stand in.
class ListCard final : public QWidget {
protected:
    // Colours are resolved on each paint, so a repaint after an appearance change picks up the new
    // ones. The half-pixel inset centres the 1-pixel outline on whole pixels: it covers 8 to 9
    // from the edge, and the layouts' margin of 9 puts the entries just inside it.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDarkAppearance();
        painter.fillRect(rect(), qColor(AppTheme::background().resolved(dark)));
        painter.setPen(QPen(qColor(AppTheme::hairline().resolved(dark)), 1));
        painter.setBrush(qColor(AppTheme::surface().resolved(dark)));
        painter.drawRoundedRect(QRectF(rect()).adjusted(8.5, 8.5, -8.5, -8.5), 12, 12);
    }
};

// Runs the raw title through oneLine and the summary through digestLines, so tests can pass text
// with line breaks, headings and bullets and the entry gets finished lines.
Content contentOf(std::string title, SessionStatus status, std::optional<std::string> summary,
                  std::string age = "2 hr. ago") {
    return {RecentWorkEntryContent::oneLine(title), status, std::move(age),
            RecentWorkEntryContent::digestLines(summary)};
}

// digestLines makes five lines of these seven: the two headings drop out, and the two bullets
// below the second heading become the next steps. The last bullet mixes closed emphasis with a
// pair of stars that never closes.
const std::string richSummary = "**Done:**\n"
                                "- Moved the parser to **one pass** over `tokens`\n"
                                "- See [the notes](https://example.test/notes) for the API\n"
                                "- <b>Raw</b> markup stays text\n"
                                "**Next steps:**\n"
                                "- Run the tests\n"
                                "- Ask for *review* of the **unclosed change\n";

class RecentWorkEntryTest : public ::testing::Test {
protected:
    // One fixed style keeps sizes and drawing from following the platform's own style.
    void SetUp() override { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    // Makes the layout on the first call only, so a test may add several entries, or set layout
    // itself beforehand as TheDotShowsTheBareStatus does. The entries belong to window, and all of
    // them count their clicks in opened.
    RecentWorkEntry* add(Content content) {
        if (!layout) {
            layout = new QVBoxLayout(&window);
            layout->setContentsMargins(9, 9, 9, 9);
            layout->setSpacing(0);
        }
        auto* entry = new RecentWorkEntry(
            std::move(content), [this] { ++opened; }, palette, &window);
        layout->addWidget(entry);
        return entry;
    }
    // Needs a layout, so at least one add comes first. The stretch takes the spare height, which
    // leaves the entries at their own height at the top of the window.
    void show(int width = 420) {
        layout->addStretch(1);
        window.resize(width, window.heightForWidth(width) > 0 ? window.heightForWidth(width)
                                                              : window.sizeHint().height());
        window.show();
        processEventsUntil([&] { return window.isVisible(); });
        QApplication::processEvents();
    }
    // Suite, test and state make up the picture's name, so two states of one test need different
    // names to keep both pictures.
    void save(const std::string& state) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        saveViewPNG(window, std::string(test->test_suite_name()) + "." + test->name() + "." + state);
    }
    // The colour a label draws its text in: that of its foreground role.
    static QColor drawnIn(const QWidget& label) { return label.palette().color(label.foregroundRole()); }
    // grab returns an image in device pixels, so the point is scaled: at a ratio of 2, point (4,
    // 10) is read at (8, 20).
    static QColor pixelAt(QWidget& widget, QPoint point) {
        return widget.grab().toImage().pixelColor(point * widget.devicePixelRatioF());
    }

    // Members are initialised in the order they are declared, so this has to stay above window: Qt
    // does not allow a QWidget to be built before the QApplication. The comma expression runs the
    // call and yields true.
    bool applicationReady = (ensureQtApplication(), true); // before any widget
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    ListCard window;
    QVBoxLayout* layout = nullptr;
    int opened = 0;
};

TEST_F(RecentWorkEntryTest, EveryPartOpensTheChatAndALinkInTheDigestNeverOpens) {
    RecordingUrlOpener opener;
    RecentWorkEntry* entry = add(contentOf("Parser rewrite", SessionStatus::running, richSummary));
    show();
    save("digest");

    ASSERT_EQ(entry->lineButtons().size(), 5u);
    EXPECT_EQ(entry->placeholder(), nullptr);
    std::vector<QPoint> clicks;
    // The header anywhere: its dot, title, the space between, the age and the chevron.
    QAbstractButton* header = entry->header();
    for (const int x : {2, 30, header->width() / 2, header->width() - 40, header->width() - 3})
        QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    EXPECT_EQ(opened, 5);
    // Each line anywhere, the link's own words included.
    for (QAbstractButton* line : entry->lineButtons())
        for (const int x : {3, 16, 40, 90, line->width() - 3})
            QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(x, 4));
    // Five clicks on the header and five on each of the five lines make 30. The space key brings
    // the count to 31, and the right click leaves it there.
    EXPECT_EQ(opened, 5 + 5 * 5);
    // The message after the check is evaluated only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(opener.opened.empty()) << opener.opened.front().toString().toStdString();
    // From the keyboard too.
    entry->lineButtons()[1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry->lineButtons()[1], Qt::Key_Space);
    EXPECT_EQ(opened, 31);
    // A right click opens nothing.
    QTest::mouseClick(header, Qt::RightButton, {}, QPoint(30, header->height() / 2));
    EXPECT_EQ(opened, 31);
}

TEST_F(RecentWorkEntryTest, DigestLinesShowTheirMarkdownAsTextWithTheNextStepsMarked) {
    RecentWorkEntry* entry = add(contentOf("Parser rewrite", SessionStatus::running, richSummary));
    show();
    const auto& labels = entry->lineLabels();
    ASSERT_EQ(labels.size(), 5u);
    struct Case {
        QString text;
        bool isNext;
        bool styled;
    };
    // styled says whether the label carries any character formats: bold words, code and link text
    // do, while raw HTML tags stay visible and add none. In the last line the stars around review
    // go and the word is formatted, but the open pair stays in the text.
    const std::vector<Case> cases{
        {QStringLiteral("Moved the parser to one pass over tokens"), false, true},
        {QStringLiteral("See the notes for the API"), false, true},
        {QStringLiteral("<b>Raw</b> markup stays text"), false, false},
        {QStringLiteral("Run the tests"), true, false},
        // Emphasis that never closes is drawn as written.
        {QStringLiteral("Ask for review of the **unclosed change"), true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(labels[i]->text(), cases[i].text) << i;
        EXPECT_EQ(entry->content().lines[i].isNext, cases[i].isNext) << i;
        EXPECT_EQ(!labels[i]->formats().isEmpty(), cases[i].styled) << i;
        EXPECT_EQ(labels[i]->linkAt(QPoint(10, 4)), QString()) << "no line holds a link to follow";
        EXPECT_EQ(entry->lineButtons()[i]->accessibleName(), cases[i].text) << i;
    }
    // Looks among direct children only, for the label that holds the line's bullet or arrow. A
    // bullet is text and an arrow a pixmap, so the checks below also confirm that the other one is
    // absent.
    const auto marker = [&](std::size_t i) {
        return entry->lineButtons()[i]->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    };
    EXPECT_EQ(marker(0)->text(), QStringLiteral("\u2022"));
    EXPECT_EQ(drawnIn(*marker(0)), TextColours::secondary(*entry));
    const auto headerLabels = entry->header()->findChildren<QLabel*>();
    const auto age = std::find_if(headerLabels.begin(), headerLabels.end(),
                                  [](QLabel* l) { return l->text() == QStringLiteral("2 hr. ago"); });
    ASSERT_NE(age, headerLabels.end());
    EXPECT_EQ(drawnIn(**age), TextColours::secondary(*entry)) << "the age is secondary text";
    EXPECT_TRUE(marker(0)->pixmap().isNull());
    EXPECT_TRUE(marker(3)->text().isEmpty());
    EXPECT_FALSE(marker(3)->pixmap().isNull()) << "a next step is marked by the arrow";
}

TEST_F(RecentWorkEntryTest, WithoutDigestLinesTheEntryOffersTheTranscript) {
    // Three ways to have nothing to show: no summary, an empty one, and one with headings but no
    // items under them. digestLines yields no lines for any of them, so all three entries show the
    // placeholder.
    for (const std::optional<std::string>& summary :
         std::vector<std::optional<std::string>>{std::nullopt, "", "**Done:**\n\n**Next steps:**\n  \n"})
        add(contentOf("Chat " + summary.value_or("none"), SessionStatus::finished, summary));
    show();
    save("placeholder");
    const auto entries = window.findChildren<RecentWorkEntry*>();
    ASSERT_EQ(entries.size(), 3);
    for (RecentWorkEntry* entry : entries) {
        EXPECT_TRUE(entry->lineButtons().empty());
        const auto* label = entry->placeholder()->findChild<QLabel*>();
        EXPECT_EQ(drawnIn(*label), TextColours::tertiary(*entry)) << "the placeholder is tertiary text";
        ASSERT_NE(entry->placeholder(), nullptr);
        EXPECT_EQ(entry->placeholder()->accessibleName(),
                  QStringLiteral("No summary yet \u2014 open to see the transcript."));
        EXPECT_GE(entry->placeholder()->width(), entry->width() - 2 * RecentWorkEntry::horizontalPadding);
        // One click 4 pixels from the right end of each placeholder, so three entries give a count
        // of 3.
        QTest::mouseClick(entry->placeholder(), Qt::LeftButton, {},
                          QPoint(entry->placeholder()->width() - 4, entry->placeholder()->height() / 2));
    }
    EXPECT_EQ(opened, 3) << "the placeholder's whole width opens the chat";
}

TEST_F(RecentWorkEntryTest, TheDotShowsTheBareStatus) {
    // Awaiting input after a completed turn: the accent colour, not the success colour a
    // completed chat's row shows.
    Session session;
    session.title = "Waiting on you";
    session.status = SessionStatus::awaitingInput;
    session.lastTurnDisposition = TurnDisposition::completed;
    session.updatedAt = Date::now().addingSeconds(-300);
    // Built from the Session itself, so the entry derives its status and age on its own: updated
    // 300 seconds before now, it reads 5 min. ago.
    auto* entry = new RecentWorkEntry(
        session, [this] { ++opened; }, palette, &window);
    layout = new QVBoxLayout(&window);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->addWidget(entry);
    add(contentOf("Failed chat", SessionStatus::error, std::nullopt));
    show();
    save("status");

    EXPECT_EQ(entry->content().age, "5 min. ago");
    const auto dotColour = [&](RecentWorkEntry* e) {
        QAbstractButton* header = e->header();
        // The dot sits at the header's left edge, centred in its height, so its middle is half of
        // dotSide in.
        const QPoint centre(RecentWorkEntry::dotSide / 2, header->height() / 2);
        return pixelAt(*header, centre);
    };
    const bool dark = isDarkAppearance();
    EXPECT_EQ(dotColour(entry).rgb(), qColor(palette.accent.resolved(dark)).rgb());
    EXPECT_EQ(dotColour(window.findChildren<RecentWorkEntry*>().back()).rgb(),
              qColor(palette.danger.resolved(dark)).rgb());
}

TEST_F(RecentWorkEntryTest, FollowsTheAppearanceWhenItChanges) {
    // Sets the starting appearance explicitly, so the test does not depend on the machine's.
    ScopedAppearance light(false);
    RecentWorkEntry* entry = add(contentOf("Parser rewrite", SessionStatus::running, richSummary));
    show();
    const auto headerLabels = entry->header()->findChildren<QLabel*>();
    const auto age = std::find_if(headerLabels.begin(), headerLabels.end(),
                                  [](QLabel* l) { return l->text() == QStringLiteral("2 hr. ago"); });
    ASSERT_NE(age, headerLabels.end());
    const auto dot = [&] {
        return pixelAt(*entry->header(), QPoint(RecentWorkEntry::dotSide / 2, entry->header()->height() / 2))
            .rgb();
    };
    EXPECT_EQ(dot(), qColor(palette.active.light).rgb());
    const QColor lightAge = drawnIn(**age);
    {
        // The dark appearance lasts for this block; leaving it brings the light one back, which
        // the checks after it rely on. Events are processed after each switch so that the entry
        // can update.
        ScopedAppearance dark(true);
        QApplication::processEvents();
        EXPECT_EQ(dot(), qColor(palette.active.dark).rgb());
        EXPECT_EQ(drawnIn(**age), TextColours::secondary(*entry));
        EXPECT_NE(drawnIn(**age), lightAge) << "no colour of the light appearance is left behind";
    }
    QApplication::processEvents();
    EXPECT_EQ(dot(), qColor(palette.active.light).rgb());
    EXPECT_EQ(drawnIn(**age), lightAge);
}

TEST_F(RecentWorkEntryTest, LongTitlesStayOnOneElidedLineInBothAppearances) {
    // Both long strings reach 2000 characters, but only this one has line breaks, of both kinds,
    // for oneLine to remove. The digest text has none, because a break would end its line and
    // leave nothing long enough to wrap.
    std::string runaway;
    while (runaway.size() < 2000)
        runaway += "<i>Refactor</i> **the** parser\nand [its](https://x.test) tests\r\n";
    std::string longLine;
    while (longLine.size() < 2000)
        longLine += "<i>Refactor</i> **the** parser and [its](https://x.test) tests ";
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        ListCard card;
        auto* column = new QVBoxLayout(&card);
        column->setContentsMargins(9, 9, 9, 9);
        column->setSpacing(0);
        std::vector<RecentWorkEntry*> entries;
        for (const Content& content :
             {contentOf(runaway, SessionStatus::awaitingApproval, richSummary, "3 wk. ago"),
              contentOf("Short", SessionStatus::idle, "- " + longLine, "in 5 min.")}) {
            entries.push_back(new RecentWorkEntry(
                content, [this] { ++opened; }, palette, &card));
            column->addWidget(entries.back());
        }
        column->addStretch(1);
        // A title label that asked for the width of its full text would push this far past 200 and
        // force the page wider.
        EXPECT_LE(card.minimumSizeHint().width(), 200) << "no title widens the page";
        card.resize(420, card.heightForWidth(420) > 0 ? card.heightForWidth(420) : card.sizeHint().height());
        card.show();
        processEventsUntil([&] { return card.isVisible(); });
        QApplication::processEvents();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        saveViewPNG(card,
                    std::string(test->test_suite_name()) + "." + test->name() + (dark ? ".dark" : ".light"));

        ElidedLineLabel* title = entries[0]->titleLabel();
        EXPECT_FALSE(title->text().contains(QLatin1Char('\n')));
        EXPECT_FALSE(title->text().contains(QLatin1Char('\r')));
        // shownText is the version cut to fit, ending in the ellipsis character U+2026, and its
        // tags and stars are drawn as written.
        EXPECT_TRUE(title->shownText().endsWith(QChar(0x2026)));
        EXPECT_TRUE(title->shownText().startsWith(QStringLiteral("<i>Refactor</i> **the** parser and")))
            << "the title's markup is its text";
        // The short title's header is the yardstick: an equal height means that the long title did
        // not wrap, and a digest line more than three headers high did.
        EXPECT_EQ(entries[0]->header()->height(), entries[1]->header()->height()) << "one line, however long";
        EXPECT_LE(entries[0]->width(), 420);
        // A digest line wraps instead: all of it is there.
        EXPECT_GT(entries[1]->lineButtons()[0]->height(), 3 * entries[1]->header()->height());
    }
}

} // namespace
} // namespace morvane
