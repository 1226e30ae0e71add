/*
 * Follows markdown from its source string to the model, the drawn view, the clipboard and the URL
 * opener, and then tests the copy button and its hover wrapper on their own. The view tests share
 * a fixture that puts one MarkdownText into a window. A source is cut into text, table and code
 * blocks that share one run of indices, and the tests address them by index. Timers run on a
 * manual clock that is put in place before the widgets are made, so a test can step through a
 * confirmation without waiting for it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Markdown/CopyButton.h"
#include "Markdown/MarkdownModel.h"
#include "Markdown/MarkdownText.h"
#include "QtSupport/BuildFolders.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Everything before the table forms one text block, followed by the table, the code and the
// closing text. It includes awkward cases on purpose: a script link, raw HTML, a nested item, a
// table row that is one cell short and a code line wider than the view.
const std::string sample =
    "# Release notes\n"
    "Some **bold**, *italic*, `code` and ~~gone~~ text with a "
    "[safe link](https://example.com/docs) and an [evil one](javascript:alert(1)).\n"
    "\n"
    "## Steps\n"
    "- first item\n"
    "  - nested shows flat\n"
    "2. numbered without its number\n"
    "### Small heading\n"
    "<b>raw html stays text</b>\n"
    "\n"
    "| Name | Size | Note |\n"
    "|:--|--:|---|\n"
    "| alpha | 12 | **fine** |\n"
    "| beta | 7 |\n"
    "\n"
    "```cpp\n"
    "int main() {\n"
    "    return 0; // a rather long line that goes past the width of the view to scroll\n"
    "}\n"
    "```\n"
    "After the fence.";

class MarkdownTextTest : public ::testing::Test {
protected:
    // The fixture's members are already built when this runs. The folder is made here because the
    // pictures are saved into it, and making it again for the next test does no harm.
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(testing::testOutputDirectory() / "MarkdownText");
    }

    // A shown host of the given width holding one view of `markdown`.
    std::unique_ptr<QWidget> host(MarkdownText*& view, const std::string& markdown, bool dark = false) {
        auto window = std::make_unique<QWidget>();
        // The view inherits this palette as a child of the window, so it is how a test picks light
        // or dark.
        window->setPalette(themePalette(dark));
        window->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(16, 16, 16, 16);
        // The window owns the view through its Qt parent, so the pointer handed back is good only
        // while the caller keeps the returned window.
        view = new MarkdownText(window.get(), 15);
        view->setMarkdown(markdown);
        layout->addWidget(view);
        layout->addStretch();
        window->resize(700, 100);
        // The height depends on how the text wraps, so it is asked for at the final width. The
        // side margins take 32 of the 700 pixels and leave 668 for the view.
        window->resize(700, layout->heightForWidth(700) + 16);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // Finds the block by its text, so callers need not know its index. It returns -1 when there is
    // none, which the caller must check before using it.
    int codeBlock(MarkdownText& view) {
        for (int b = 0; b < view.blockCount(); ++b)
            if (view.blockText(b).startsWith("int main")) return b;
        return -1;
    }

    // Declared before the override that refers to it, so on destruction the override goes first,
    // while the clock still exists.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // It is not passed to the view, so building it is what puts it in place. Its list then holds
    // the URLs that clicks have opened.
    testing::RecordingUrlOpener opener;
};

TEST_F(MarkdownTextTest, DrawsHeadingsItemsTablesAndFencesLightAndDark) {
    for (const bool dark : {false, true}) {
        MarkdownText* view = nullptr;
        auto window = host(view, sample, dark);
        ASSERT_EQ(view->blockCount(), 4); // text, table, code, text
        // Cells are joined by tabs and rows by line feeds. The delimiter row and the bold marks
        // are gone, and the short beta row gets no empty third cell.
        EXPECT_EQ(view->blockText(1), "Name\tSize\tNote\nalpha\t12\tfine\nbeta\t7");
        const QString text = view->blockText(0);
        EXPECT_TRUE(text.startsWith("Release notes\nSome bold, italic, code and gone text"))
            << text.toStdString();
        // Nested and numbered items come out as the same flat bullet: the indent and the "2." are
        // both dropped.
        EXPECT_TRUE(text.contains(
            "\u2022  first item\n\u2022  nested shows flat\n\u2022  numbered without its number"));
        EXPECT_TRUE(text.contains("<b>raw html stays text</b>"));
        EXPECT_TRUE(text.contains("\n\nSteps\n")); // the blank line stays, the hashes go
        testing::saveViewPNG(*window, dark ? "MarkdownText/dark" : "MarkdownText/light");
    }
}

TEST_F(MarkdownTextTest, TheCodeBlocksCopyButtonPutsExactlyTheCodeOnTheClipboard) {
    MarkdownText* view = nullptr;
    auto window = host(view, sample);
    const int code = codeBlock(*view);
    ASSERT_GE(code, 0);
    auto* affordance = view->copyAffordance();
    EXPECT_FALSE(affordance->hovering());
    // The clipboard starts with HTML, so the later hasHtml() check proves that the copy replaced
    // the old content and did not just add text. The clipboard takes ownership of the object, so
    // it is not deleted here.
    auto* mime = new QMimeData;
    mime->setHtml("<b>before</b>");
    mime->setText("before");
    QGuiApplication::clipboard()->setMimeData(mime);

    QTest::mouseMove(view, view->blockRect(code).center());
    ASSERT_TRUE(affordance->hovering());
    EXPECT_EQ(affordance->button()->toolTip(), "Copy code");
    // The fade has to finish first, or the picture would show a half-drawn button.
    EXPECT_TRUE(testing::processEventsUntil([&] { return affordance->opacity() == 1.0; }));
    testing::saveViewPNG(*window, "MarkdownText/code-hover");
    QTest::mouseClick(affordance->button(), Qt::LeftButton);
    // The fence lines, the language tag and the line feed before the closing fence are not part of
    // the copy.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "int main() {\n    return 0; // a rather long line that goes past the width of the view to "
              "scroll\n}");
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
    EXPECT_TRUE(affordance->button()->copied());
    testing::saveViewPNG(*window, "MarkdownText/code-copied");

    // Leaving the block fades the button and lets clicks through to the text below.
    QTest::mouseMove(view, view->blockRect(0).center());
    EXPECT_FALSE(affordance->hovering());
    EXPECT_TRUE(affordance->button()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(affordance->button()->copied()); // even during a confirmation
}

TEST_F(MarkdownTextTest, OnlyTheWebLinkReachesTheOpener) {
    MarkdownText* view = nullptr;
    auto window = host(view, "[safe](https://example.com/a) and [evil](javascript:alert(1)) "
                             "and [file](file:///etc/passwd) and <b>[x](https://example.com/b)</b>");
    std::map<std::string, int> found;
    // Clicks through the whole view on a grid, so a link that opens from an unexpected place would
    // show up too. The steps must stay small enough to land on the one-letter link "x".
    for (int y = 0; y < view->height(); y += 2)
        for (int x = 0; x < view->width(); x += 4) {
            const auto link = view->linkAt({x, y});
            if (!link.isEmpty()) ++found[link.toStdString()];
            QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(x, y));
        }
    // One link is hit by many grid points, so the repeats are folded into a set.
    std::set<std::string> reached;
    for (const auto& url : opener.opened)
        reached.insert(url.toString().toStdString());
    EXPECT_EQ(reached, (std::set<std::string>{"https://example.com/a", "https://example.com/b"}));
    // The script and file addresses are not reported as links at all, while their labels stay as
    // ordinary text. The tags around "x" do not stop it from being a link.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(view->blockText(0).contains("evil"));
}

TEST_F(MarkdownTextTest, SelectionCopiesTheShownTextAcrossBlocks) {
    MarkdownText* view = nullptr;
    auto window = host(view, "# Title\n- item **x**\n```\ncode\n```\ntail");
    view->selectAll();
    // The selection holds the text as shown: the bullet is in it, the markup and fences are not,
    // and blocks are joined by a single line feed.
    EXPECT_EQ(view->selectedText(), "Title\n\u2022  item x\ncode\ntail");
    view->copySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view->selectedText());

    // A drag from the title's start into the code block takes what lies between.
    const QRect title = view->blockRect(0);
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(0, title.top() + 4));
    // Built by hand so that it carries the left button as held down, which makes the move a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(view->width() - 1, view->blockRect(1).center().y()),
                     view->mapToGlobal(QPointF(view->width() - 1, view->blockRect(1).center().y())),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() - 1, view->blockRect(1).center().y()));
    // The drag ends at the right edge of the code block, so the whole code line is taken and
    // "tail" is left out.
    EXPECT_EQ(view->selectedText(), "Title\n\u2022  item x\ncode");
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Title\n\u2022  item x\ncode");
}

TEST_F(MarkdownTextTest, HeightFollowsTheWidthFromTheSameLayout) {
    MarkdownText view(nullptr, 15);
    // The run of 600 letters has no space to break at and is wider than either width, so wrapping
    // has to cope with an oversized word.
    view.setMarkdown(std::string(40, 'w') + " " + std::string(600, 'a') + " words words words");
    const int wide = view.heightForWidth(700);
    const int narrow = view.heightForWidth(200);
    EXPECT_GT(narrow, wide);
    // Asking for 700 again after 200 shows that the narrow layout does not linger in the answer.
    EXPECT_EQ(view.heightForWidth(700), wide);
    view.setMarkdown("   \n\n ");
    // Blank lines alone make no block, and so take up no height.
    EXPECT_EQ(view.blockCount(), 0);
    EXPECT_EQ(view.heightForWidth(700), 0);
}

TEST_F(MarkdownTextTest, BadInputDrawsWithoutThrowing) {
    std::string big;
    // Repeats one sample of each construct until the text reaches 1 MiB, which is 1,048,576 bytes.
    while (big.size() < (1u << 20))
        big +=
            "## Part\n- item with **bold** and a [link](https://example.com)\n| a | b |\n|---|---|\n| 1 | 2 "
            "| 3 |\n```\ncode line\n```\nplain text line that goes on for a while to wrap.\n";
    // The nul case passes an explicit length, because a string built from a plain literal would
    // end at the first zero byte.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"big", big},
        {"unclosed-fence", "text\n```python\nno end\n\n  more"},
        {"ragged-table", "|a|\n|-|-|-|\n|1|2|3|4|5|\n||\n|"},
        {"nul", std::string("a\0b **c\0d**\n```\n\0\n```", 22)},
        {"invalid-utf8", "caf\xc3 \xff\xfe **b\x80old**\n| \xe2\x82 | x |\n|--|--|"},
        {"only-fences", "```\n```\n```\n```"},
    };
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        MarkdownText* view = nullptr;
        // The check is only that nothing throws, as the output is not compared. For the big input
        // just the top 700 by 600 pixels are grabbed, not the full height. The window is destroyed
        // inside the block, so its teardown is covered too.
        EXPECT_NO_THROW({
            auto window = host(view, input);
            QTest::mouseMove(view, QPoint(10, 10));
            view->selectAll();
            (void)view->selectedText();
            if (name != "big")
                testing::saveViewPNG(*window, "MarkdownText/bad-" + name);
            else
                (void)window->grab(QRect(0, 0, 700, 600));
        });
    }
}

// Counts what reaches the real parser.
class CountingParser final : public markdown::InlineParser {
public:
    // The key is a copy, since the view passed in need not outlive the call. The answer is the
    // real parser's, so counting does not alter the model.
    std::optional<markdown::InlineText> parse(std::string_view fragment) override {
        ++calls[std::string(fragment)];
        return markdown::cmarkInlineParser().parse(fragment);
    }
    std::map<std::string, int> calls;
};

TEST(MarkdownModel, HeadingsItemsAndLinksBecomeFormatsAndTheParseIsSharedAcrossSizes) {
    testing::ensureQtApplication();
    CountingParser parser;
    markdown::MarkdownCaches caches(parser);
    const std::string source =
        "# Big\n## Mid\n### Small\n- [a](https://example.com) *b*\n| h |\n|---|\n| `c` |";
    const auto model = buildMarkdownModel(source, MarkdownStyle::make(false, 12), caches);
    // A different theme and size but the same caches: this second build must find each fragment
    // already parsed, so the counts below stay at one.
    const auto again = buildMarkdownModel(source, MarkdownStyle::make(true, 15), caches);
    for (const auto& [fragment, count] : parser.calls)
        EXPECT_EQ(count, 1) << fragment;
    // The six are three headings, the list item and two table cells. The delimiter row never
    // reaches the parser.
    EXPECT_EQ(parser.calls.size(), 6u);
    ASSERT_EQ(model.size(), 2u);
    ASSERT_EQ(again.size(), 2u);

    const auto& piece = model[0].pieces.at(0);
    // Lines within a text block are joined by U+2028 and not by a line feed. Counting these
    // separators, "Mid" starts at 4, "Small" at 8, the bullet at 14 and the item's "a" at 17,
    // which are the positions used below.
    EXPECT_EQ(piece.text, QString("Big\u2028Mid\u2028Small\u2028\u2022  a b"));
    // Gives the size from the first range that covers the position, with the end excluded. QFont
    // itself reports -1 when no pixel size is set, so -1 means no size of its own, with or without
    // a range.
    const auto sizeAt = [&](int position) {
        for (const auto& range : piece.formats)
            if (position >= range.start && position < range.start + range.length)
                return range.format.font().pixelSize();
        return -1;
    };
    EXPECT_EQ(sizeAt(0), 18);  // 12 x 1.5
    // The product is rounded to the nearest pixel: 15.36 becomes 15 here, and 13.56 becomes 14 on
    // the next line.
    EXPECT_EQ(sizeAt(4), 15);  // 12 x 1.28
    EXPECT_EQ(sizeAt(8), 14);  // 12 x 1.13
    EXPECT_EQ(sizeAt(17), -1); // the item keeps the body size
    ASSERT_EQ(piece.links.size(), 1u);
    // Link positions count in the shown text, after the markup has been removed, and not in the
    // source.
    EXPECT_EQ(piece.text.mid(piece.links[0].start, piece.links[0].length), "a");
    EXPECT_EQ(piece.links[0].url, QUrl("https://example.com"));
    EXPECT_EQ(model[1].copyText, "h\nc");
}

TEST(CopyButton, TheConfirmationLastsFromTheLatestClickAndEndsWhenHidden) {
    testing::ensureQtApplication();
    ManualAnimationTimer clock;
    AnimationTimer::Override timers(clock);
    QWidget window;
    window.setPalette(themePalette(false));
    // Declared after its parent window, so it is destroyed first and the window does not try to
    // delete a stack object.
    CopyButton button("exact text", "Copy response", 11, &window);
    window.resize(60, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(button.size(), QSize(22, 22));
    EXPECT_EQ(button.toolTip(), "Copy response");

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "exact text");
    EXPECT_EQ(button.toolTip(), "Copied");
    testing::saveViewPNG(window, "MarkdownText/copy-button-copied");
    clock.advance(1000ms);
    QTest::mouseClick(&button, Qt::LeftButton);
    clock.advance(1000ms); // 2.0 s after the first click, 1.0 s after the second
    EXPECT_TRUE(button.copied());
    EXPECT_EQ(button.toolTip(), "Copied");
    // Now 2.4 s after the first click and 1.4 s after the second. A reset left over from the first
    // click would already have cleared the state at the check above.
    clock.advance(400ms);
    EXPECT_FALSE(button.copied());
    EXPECT_EQ(button.toolTip(), "Copy response");
    EXPECT_EQ(clock.pending(), 0u);

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clock.pending(), 1u);
    // Hiding cancels the pending reset at once, so no timer is left to fire on a hidden button.
    button.hide();
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_FALSE(button.resetPending());

    CopyButton empty("", "Copy", 11, &window);
    // Seeded so that the check can tell whether perform() wrote over it.
    QGuiApplication::clipboard()->setText("old");
    empty.perform();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST(CopyAffordance, ShowsOverItsViewOnlyWhileThePointerIsThere) {
    testing::ensureQtApplication();
    ManualAnimationTimer clock;
    AnimationTimer::Override timers(clock);
    QWidget window;
    window.resize(300, 120);
    auto* target = new QWidget(&window);
    target->setGeometry(10, 10, 200, 80);
    int clicks = 0;
    struct Counter : QObject {
        int* clicks;
        // Counts the presses that reach the target. Returning false lets each event go on to the
        // widget as usual.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress) ++*clicks;
            return false;
        }
    } counter;
    counter.clicks = &clicks;
    target->installEventFilter(&counter);
    // Declared after the window, so it is gone before the window deletes the target.
    CopyAffordance affordance(target, "reply text", "Copy response");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* button = affordance.button();
    // Placed in the target's own coordinates, 6 pixels in from the top and right edges: 200 - 6 -
    // 22 puts the left side at 172.
    EXPECT_EQ(button->geometry(), QRect(200 - 6 - 22, 6, 22, 22));

    // Hidden: a click where the button sits reaches the view.
    QTest::mouseClick(target, Qt::LeftButton, {}, button->geometry().center());
    EXPECT_EQ(clicks, 1);
    // Enter and Leave are sent by hand, so the result does not depend on where the real pointer
    // is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(affordance.hovering());
    // While this attribute is set, the mouse passes through the button, so it has to be off before
    // a click can copy.
    EXPECT_FALSE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "reply text");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(target, &leave);
    EXPECT_FALSE(affordance.hovering());
    // Leaving the view does not cut the confirmation short. It still ends by the clock, 1.4 s
    // after the click.
    EXPECT_TRUE(button->copied());
    clock.advance(1400ms);
    EXPECT_FALSE(button->copied());
}

} // namespace
} // namespace morvane
