/*
 * Exercises the chat input field as a user and a host would: which keys send or break the line,
 * how it looks when empty or disabled, how tall it asks to be, and when it takes focus. Most tests
 * build a FieldHost, act through key clicks or setters, and compare the recorded signals with the
 * draft. Height reports are queued, so settle() has to run between a change and any check of the
 * new height. The submit-key settings and the height threshold are also tested directly, without a
 * widget.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <optional>

#include "ChatInputFieldTestHost.h"
#include "Composer/ChatInputHeight.h"
#include "Composer/SubmitKeyMode.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using testing::FieldHost;
using testing::settle;

// The resting height is one line of text plus 4 pixels that do not grow with the text. Expected
// heights are therefore count * oneLine() + 4: with a resting height of 24, a line is 20 and three
// lines make 64.
int oneLine() {
    return ChatInputField::restingHeight() - 4;
}

// Numbers the lines from 1 and adds no trailing newline, so lines(3) is exactly three text blocks.
// A count of 0 gives an empty string.
QString lines(int count) {
    QStringList all;
    for (int i = 1; i <= count; ++i)
        all << QStringLiteral("line %1").arg(i);
    return all.join(QLatin1Char('\n'));
}

// Only the exact stored text "returnSends" selects that mode; an absent, empty, misspelt or
// wrongly typed value falls back to modifierSends.
TEST(SubmitKeyModeTest, StoredValueSelectsModeAndWording) {
    struct Case {
        // Optional, so that a missing setting and a stored empty string are separate cases, though
        // both give the default.
        std::optional<std::string> stored;
        SubmitKeyMode expected;
    } cases[] = {
        {"returnSends", SubmitKeyMode::returnSends},
        {"modifierSends", SubmitKeyMode::modifierSends},
        {std::nullopt, SubmitKeyMode::modifierSends},
        {"ReturnSends", SubmitKeyMode::modifierSends}, // the rule is exact, not case-blind
        {"returnSends ", SubmitKeyMode::modifierSends},
        {"", SubmitKeyMode::modifierSends},
    };
    for (const Case& c : cases)
        EXPECT_EQ(submitKeyModeFromStored(c.stored), c.expected) << c.stored.value_or("<absent>");

    InMemorySettingsStore settings;
    settings.set(submitKeySettingKey, std::int64_t{1}); // a number is no raw value
    EXPECT_EQ(storedSubmitKeyMode(settings), SubmitKeyMode::modifierSends);
    settings.set(submitKeySettingKey, std::string("returnSends"));
    EXPECT_EQ(storedSubmitKeyMode(settings), SubmitKeyMode::returnSends);

    // What rawValue writes must parse back to the same mode, or a saved choice would be lost on
    // the next read.
    for (SubmitKeyMode mode : allSubmitKeyModes)
        EXPECT_EQ(submitKeyModeFromStored(std::string(rawValue(mode))), mode);
    EXPECT_EQ(submitKeyHelp(SubmitKeyMode::returnSends),
              "Press Return to send. Shift+Return adds a new line.");
    EXPECT_EQ(submitKeyHelp(SubmitKeyMode::modifierSends),
              "Press Ctrl+Return to send. Return and Shift+Return add a new line.");
    EXPECT_EQ(submitKeyLabel(SubmitKeyMode::returnSends), "Return");
    EXPECT_EQ(submitKeyLabel(SubmitKeyMode::modifierSends), "Ctrl + Return");
}

// In returnSends mode every combination listed sends except Shift without Ctrl, which breaks the
// line. In modifierSends mode Ctrl alone decides, whatever else is held. The keypad flag changes
// nothing in either mode, and the flag passed with a send says only whether Shift was down, so
// Ctrl+Shift+Return reports true.
TEST(ChatInputFieldKeys, ReturnSendsOrBreaksTheLineByMode) {
    using M = Qt::KeyboardModifier;
    struct Case {
        SubmitKeyMode mode;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<bool> sendsWithShift; // none: a new line is inserted
        const char* what;
    } cases[] = {
        {SubmitKeyMode::returnSends, Qt::Key_Return, {}, false, "Return"},
        {SubmitKeyMode::returnSends, Qt::Key_Enter, M::KeypadModifier, false, "keypad Enter"},
        {SubmitKeyMode::returnSends, Qt::Key_Return, M::ShiftModifier, std::nullopt, "Shift+Return"},
        {SubmitKeyMode::returnSends, Qt::Key_Enter, M::ShiftModifier | M::KeypadModifier, std::nullopt,
         "Shift+keypad Enter"},
        {SubmitKeyMode::returnSends, Qt::Key_Return, M::ControlModifier | M::ShiftModifier, true,
         "Ctrl+Shift+Return"},
        {SubmitKeyMode::returnSends, Qt::Key_Return, M::ControlModifier, false, "Ctrl+Return"},
        {SubmitKeyMode::returnSends, Qt::Key_Return, M::AltModifier, false, "Alt+Return"},
        {SubmitKeyMode::returnSends, Qt::Key_Return, M::MetaModifier, false, "Meta+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, {}, std::nullopt, "Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::ShiftModifier, std::nullopt, "Shift+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::AltModifier, std::nullopt, "Alt+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::AltModifier | M::ShiftModifier, std::nullopt,
         "Alt+Shift+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Enter, M::KeypadModifier, std::nullopt, "keypad Enter"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::ControlModifier, false, "Ctrl+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Enter, M::ControlModifier | M::KeypadModifier, false,
         "Ctrl+keypad Enter"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::ControlModifier | M::ShiftModifier, true,
         "Ctrl+Shift+Return"},
        {SubmitKeyMode::modifierSends, Qt::Key_Return, M::ControlModifier | M::AltModifier, false,
         "Ctrl+Alt+Return"},
    };
    FieldHost host;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " " + c.what);
        // One host serves all the cases, so sends left from the previous case have to go first.
        host.record.sends.clear();
        // Replacing the text leaves the cursor at its end, which is why an inserted line break
        // gives "ab\n".
        host.field->setText(QStringLiteral("ab"));
        host.field->setSubmitMode(c.mode);
        QTest::keyClick(host.editor(), c.key, c.modifiers);
        // Tests whether a value is present, not what it is: an optional holding false still means
        // that the key sends, only without Shift.
        if (c.sendsWithShift) {
            EXPECT_EQ(host.record.sends, std::vector<bool>{*c.sendsWithShift});
            EXPECT_EQ(host.field->text(), QStringLiteral("ab")) << "a sending key inserts nothing";
        } else {
            EXPECT_TRUE(host.record.sends.empty());
            EXPECT_EQ(host.field->text(), QStringLiteral("ab\n"));
        }
    }
}

// A focused widget is offered a key as a shortcut override before window shortcuts match. The
// field has to claim Ctrl+Return there, or the action would fire and the message would not be
// sent.
TEST(ChatInputFieldKeys, WindowShortcutDoesNotTakeTheSubmitKey) {
    FieldHost host;
    auto* shortcut = new QAction(&host.window);
    shortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    host.window.addAction(shortcut);
    int triggered = 0;
    QObject::connect(shortcut, &QAction::triggered, [&] { ++triggered; });
    host.field->setSubmitMode(SubmitKeyMode::modifierSends);
    host.editor()->setFocus();
    QTest::keyClick(host.editor(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(host.record.sends, std::vector<bool>{false});
    EXPECT_EQ(triggered, 0);
}

// While an input method is composing, Return belongs to the composition. The text being composed
// is not yet part of the draft, so sending at that point would leave it out.
TEST(ChatInputFieldKeys, ReturnDuringCompositionNeitherSendsNorBreaksTheLine) {
    for (SubmitKeyMode mode : allSubmitKeyModes) {
        SCOPED_TRACE(std::string(rawValue(mode)));
        FieldHost host;
        host.field->setSubmitMode(mode);
        // Preedit text only, with nothing committed, which puts the editor into the composing
        // state.
        QInputMethodEvent composing(QStringLiteral("ni"), {});
        QApplication::sendEvent(host.editor(), &composing);
        ASSERT_TRUE(host.view()->hasPreedit());
        QTest::keyClick(host.editor(), Qt::Key_Return);
        // Ctrl+Return sends in both modes otherwise, so this click covers the composition guard
        // even where a plain Return would not send.
        QTest::keyClick(host.editor(), Qt::Key_Return, Qt::ControlModifier);
        EXPECT_TRUE(host.record.sends.empty());
        EXPECT_FALSE(host.field->text().contains(QLatin1Char('\n')));

        // A default event has an empty preedit, so delivering it ends the composition and inserts
        // the commit string in one step.
        QInputMethodEvent committed;
        committed.setCommitString(QStringLiteral("你"));
        QApplication::sendEvent(host.editor(), &committed);
        EXPECT_FALSE(host.view()->hasPreedit());
        EXPECT_EQ(host.field->text(), QStringLiteral("你"));
        QTest::keyClick(host.editor(), Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(host.record.sends, std::vector<bool>{false}) << "once committed, the key sends again";
    }
}

// textEdited is for the user's edits only. If setText emitted it as well, a host that writes
// drafts back into the field would hear its own change as typing.
TEST(ChatInputFieldKeys, TypingReportsTheDraftButReplacingItDoesNot) {
    FieldHost host;
    QTest::keyClicks(host.editor(), QStringLiteral("hi"));
    // Typing two characters may report more than once, so only the last report is compared and the
    // count is saved for the check after setText.
    ASSERT_FALSE(host.record.edits.empty());
    EXPECT_EQ(host.record.edits.back(), QStringLiteral("hi"));
    const auto edits = host.record.edits.size();
    host.field->setText(QStringLiteral("from the host"));
    EXPECT_EQ(host.record.edits.size(), edits);
    QTest::keyClick(host.editor(), Qt::Key_Exclam);
    EXPECT_EQ(host.record.edits.back(), QStringLiteral("from the host!"))
        << "the cursor ends after replaced text";
}

// A disabled field keeps its draft and ignores typing, both send keys and paste; enabling it again
// restores everything, including the submit mode set beforehand.
TEST(ChatInputFieldLook, DisabledFieldIsDimmedAndInert) {
    FieldHost host;
    host.field->setText(QStringLiteral("draft"));
    host.field->setSubmitMode(SubmitKeyMode::returnSends);
    host.field->setInputEnabled(false);

    // The dimming is a graphics effect on the editor, and the pointer is null when there is none,
    // so it is asserted before use.
    auto* dim = qobject_cast<QGraphicsOpacityEffect*>(host.editor()->graphicsEffect());
    ASSERT_NE(dim, nullptr);
    EXPECT_DOUBLE_EQ(dim->opacity(), 0.5);
    EXPECT_TRUE(host.editor()->isReadOnly());
    // Read-only alone would still let the user select and copy text, so the interaction flags are
    // checked separately.
    EXPECT_EQ(host.editor()->textInteractionFlags(), Qt::NoTextInteraction) << "not even selectable";
    QTest::keyClicks(host.editor(), QStringLiteral("xyz"));
    QTest::keyClick(host.editor(), Qt::Key_Return);
    QTest::keyClick(host.editor(), Qt::Key_Return, Qt::ControlModifier);
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    host.editor()->paste();
    EXPECT_EQ(host.field->text(), QStringLiteral("draft"));
    EXPECT_TRUE(host.record.sends.empty());
    testing::saveViewPNG(host.window, "chat-input-disabled");

    host.field->setInputEnabled(true);
    EXPECT_EQ(host.editor()->graphicsEffect(), nullptr) << "full opacity again";
    EXPECT_EQ(host.editor()->textInteractionFlags(), Qt::TextEditorInteraction);
    // Without Shift this key types a lower-case "s" after the draft, giving "drafts".
    QTest::keyClick(host.editor(), Qt::Key_S);
    QTest::keyClick(host.editor(), Qt::Key_Return);
    EXPECT_EQ(host.field->text(), QStringLiteral("drafts"));
    // Exactly one send in total, which also proves that none of the clicks made while disabled was
    // kept and delivered later.
    EXPECT_EQ(host.record.sends, std::vector<bool>{false});
}

// The pixels where two pictures of the same size differ.
QRect differingArea(const QImage& a, const QImage& b) {
    // Starts null, and uniting with a null rectangle gives the other one, so the first differing
    // pixel sets the area. The result is a bounding box: differences at (3, 4) and (7, 5) give x 3
    // to 7 and y 4 to 5, including pixels between them that match. Identical pictures leave it
    // empty.
    QRect area;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) area |= QRect(x, y, 1, 1);
    return area;
}

TEST(ChatInputFieldLook, PlaceholderShowsOnlyWhileTheDraftIsEmpty) {
    FieldHost host;
    host.field->setPlaceholder(QString());
    // The baseline is taken with no placeholder at all, so whatever differs in the next picture is
    // the placeholder's own ink.
    const QImage blank = host.field->grab().toImage();

    host.field->setPlaceholder(QStringLiteral("Message the agent…"));
    const QImage placeholder = host.field->grab().toImage();
    testing::saveViewPNG(host.window, "chat-input-placeholder");
    const QRect drawn = differingArea(blank, placeholder);
    ASSERT_FALSE(drawn.isEmpty());
    EXPECT_GE(drawn.top(), 2) << "below the top inset";
    EXPECT_LE(drawn.top(), 5);
    EXPECT_LE(drawn.left(), 2) << "at the leading edge";
    // The darkest stroke is the placeholder colour laid over the field's background.
    const QColor ink = host.editor()->palette().color(QPalette::PlaceholderText);
    const QColor ground = host.field->palette().color(QPalette::Window);
    // White is the lightest possible start, so any darker pixel replaces it.
    QColor darkest = Qt::white;
    for (int y = drawn.top(); y <= drawn.bottom(); ++y)
        for (int x = drawn.left(); x <= drawn.right(); ++x)
            if (qGray(placeholder.pixel(x, y)) < qGray(darkest.rgb())) darkest = placeholder.pixelColor(x, y);
    const double alpha = ink.alphaF();
    // Ordinary alpha blending per channel: ink 0 at alpha 0.5 over a ground of 240 gives 120.
    // Antialiased strokes may not reach full coverage, hence the margin of 24 in the comparisons.
    const auto blend = [&](int over, int under) { return over * alpha + under * (1 - alpha); };
    EXPECT_NEAR(darkest.red(), blend(ink.red(), ground.red()), 24);
    EXPECT_NEAR(darkest.green(), blend(ink.green(), ground.green()), 24);
    EXPECT_NEAR(darkest.blue(), blend(ink.blue(), ground.blue()), 24);

    host.field->setText(QStringLiteral("a"));
    const QImage typed = host.field->grab().toImage();
    testing::saveViewPNG(host.window, "chat-input-typed");
    // Removing the placeholder while text is present must not change a single pixel, which proves
    // that it was no longer being drawn.
    host.field->setPlaceholder(QString());
    EXPECT_EQ(typed, host.field->grab().toImage()) << "one character hides the placeholder";
}

// The cap is half the window's height, here 200 of 400. Below it the field grows by exactly one
// line at a time with nothing to scroll; above it the height stays put and the scroll bar gains a
// range.
TEST(ChatInputFieldHeight, GrowsLineByLineToHalfTheWindowThenScrolls) {
    FieldHost host({480, 400});
    EXPECT_EQ(host.field->wantedHeight(), ChatInputField::restingHeight());
    EXPECT_EQ(host.field->height(), ChatInputField::restingHeight());
    // In this mode a plain Return inserts a line break, which the loop below relies on to add
    // lines.
    host.field->setSubmitMode(SubmitKeyMode::modifierSends);
    QTest::keyClicks(host.editor(), QStringLiteral("line"));
    settle();
    EXPECT_EQ(host.field->wantedHeight(), ChatInputField::restingHeight()) << "one line of text";
    const QScrollBar* scroller = host.editor()->verticalScrollBar();
    EXPECT_EQ(scroller->maximum(), 0) << "one line fits without scrolling";
    for (int count = 2; count <= 24; ++count) {
        QTest::keyClick(host.editor(), Qt::Key_Return);
        QTest::keyClicks(host.editor(), QStringLiteral("line"));
        settle();
        const int wanted = count * oneLine() + 4;
        EXPECT_EQ(host.field->wantedHeight(), std::min(200, wanted)) << count << " lines";
        // A range above zero here would mean that the field asked for less height than its text
        // needs, leaving a line partly scrolled away.
        if (wanted <= 200) EXPECT_EQ(scroller->maximum(), 0) << count << " lines fit below the cap";
    }
    EXPECT_EQ(host.field->height(), 200);
    EXPECT_GT(host.editor()->verticalScrollBar()->maximum(), 0) << "the rest scrolls";
    testing::saveViewPNG(host.window, "chat-input-capped");

    host.field->setText(QString());
    settle();
    EXPECT_EQ(host.field->wantedHeight(), ChatInputField::restingHeight());
    // Shrinking has to be reported as well as growing, or the host would keep the tall layout
    // after the draft is cleared.
    EXPECT_EQ(host.record.heights.back(), ChatInputField::restingHeight());

    // A long paragraph counts by the lines it wraps to, not by its one block.
    host.field->setText(QString(QStringLiteral("word ")).repeated(120));
    settle();
    // How many lines the paragraph wraps to depends on the font, so the check is a range: more
    // than two lines, but no more than the cap.
    EXPECT_GT(host.field->wantedHeight(), 2 * oneLine() + 4);
    EXPECT_LE(host.field->wantedHeight(), 200);
}

// Forty lines always want more than is allowed, so the height reported in each block is the limit
// itself.
TEST(ChatInputFieldHeight, CapComesFromTheWindowOrTheWindowASheetIsAttachedTo) {
    // Two of the blocks create widgets without a FieldHost, and no widget may exist before the
    // application object.
    testing::ensureQtApplication();
    const int sixLines = 6 * oneLine() + 4;

    {
        SCOPED_TRACE("a window 300 tall");
        FieldHost host({480, 300});
        host.field->setText(lines(40));
        settle();
        EXPECT_EQ(host.field->wantedHeight(), 150);
    }
    {
        SCOPED_TRACE("a sheet 300 tall over a window 400 tall");
        // Declared before the sheet so that it is destroyed after it. The other way round, the
        // parent would delete a child that lives on the stack.
        QWidget main;
        main.resize(480, 400);
        main.show();
        QDialog sheet(&main);
        // Set before show(), because Qt does not apply a modality change to a window that is
        // already visible.
        sheet.setWindowModality(Qt::WindowModal);
        sheet.resize(480, 300);
        auto* layout = new QVBoxLayout(&sheet);
        auto* field = new ChatInputField(&sheet);
        layout->addWidget(field);
        layout->addStretch(1);
        testing::FieldRecord record;
        record.attach(field);
        sheet.show();
        field->setText(lines(40));
        settle();
        // Half of the main window's 400. Measuring the sheet itself would give 150.
        EXPECT_EQ(field->wantedHeight(), 200);
    }
    {
        SCOPED_TRACE("a window whose half is below one line");
        FieldHost host({480, 20});
        host.field->setText(lines(40));
        settle();
        // Half of so small a window cannot hold a line, so the resting height acts as the floor.
        EXPECT_EQ(host.field->wantedHeight(), ChatInputField::restingHeight());
    }
    {
        SCOPED_TRACE("no window");
        // With no parent there is no window to measure, and the limit becomes six lines.
        ChatInputField alone;
        testing::FieldRecord record;
        record.attach(&alone);
        alone.setText(lines(40));
        settle();
        EXPECT_EQ(alone.wantedHeight(), sixLines);
        // Once shown, the field is its own top-level window. Halving that would feed back on
        // itself, since the host sets the field's height from the height it asks for.
        alone.show();
        settle();
        EXPECT_EQ(alone.wantedHeight(), sixLines) << "a field that is its own window has no window to halve";
    }
}

TEST(ChatInputFieldHeight, ChangesOfHalfAPixelOrLessAreNotReported) {
    FieldHost host({480, 400});
    host.field->setText(lines(40));
    settle();
    ASSERT_EQ(host.field->wantedHeight(), 200);
    // Kept as a baseline, because building the host and setting the text may already have caused
    // any number of reports.
    const auto reports = host.record.heights.size();

    host.window.resize(480, 401); // the cap moves by half a pixel
    settle();
    EXPECT_EQ(host.field->wantedHeight(), 200);
    // Half of 401 is 200.5, only 0.5 away from the reported 200, so the host hears nothing.
    EXPECT_EQ(host.record.heights.size(), reports);

    host.window.resize(480, 404); // a window resize that leaves the field's width alone still counts
    settle();
    // Half of 404 is 202, which is 2 away from the last reported height and so goes out as a
    // single report.
    EXPECT_EQ(host.field->wantedHeight(), 202);
    EXPECT_EQ(host.record.heights.size(), reports + 1);

    // The rule itself, with fractional heights the layout does not produce on its own.
    struct Case {
        // The threshold is strict and the same in both directions: from 20, a change to 20.5 or
        // 19.5 is dropped, while 20.51 and 19.49 are reported.
        double current, wanted;
        bool reported;
    } cases[] = {{20, 20.5, false}, {20, 19.5, false}, {20, 20.51, true}, {20, 19.49, true}, {20, 20, false}};
    for (const Case& c : cases)
        EXPECT_EQ(chatInputHeightChangeMatters(c.current, c.wanted), c.reported)
            << c.current << " → " << c.wanted;
}

// A report from inside the edit would let the host resize the field while the text is still
// changing. The old height therefore stays in force until the event loop runs.
TEST(ChatInputFieldHeight, ReportWaitsForTheNextLoopTurn) {
    FieldHost host;
    host.field->setText(lines(3));
    EXPECT_EQ(host.field->wantedHeight(), ChatInputField::restingHeight()) << "not inside the edit";
    settle();
    EXPECT_EQ(host.field->wantedHeight(), 3 * oneLine() + 4);
}

TEST(ChatInputFieldFocus, AutoFocusIsGivenOnceWhenTheFieldReachesAWindow) {
    testing::ensureQtApplication();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* field = new ChatInputField(&window);
    layout->addWidget(other);
    layout->addWidget(field);
    field->setAutoFocus(true);
    settle();
    // Asks the window which child would hold focus, which works even if the window is never
    // activated.
    EXPECT_NE(window.focusWidget(), field->editor()) << "not before it is shown";
    window.show();
    settle();
    EXPECT_EQ(window.focusWidget(), field->editor());

    // Focus is moved away first; the resize and the new text then force further layout passes that
    // could take it back.
    other->setFocus();
    window.resize(window.width() + 40, window.height());
    field->setText(QStringLiteral("more"));
    settle();
    EXPECT_EQ(window.focusWidget(), other) << "later layout passes do not take focus again";
}

// Tab and Shift+Tab move focus and leave the draft alone, so the field is no trap for keyboard
// users; Ctrl+Tab is the way to enter a tab character.
TEST(ChatInputFieldFocus, TabWalksTheWindowAndCtrlTabTypesATab) {
    testing::ensureQtApplication();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Qt's default tab order follows creation order, so creating the three widgets in this
    // sequence puts the field in the middle.
    auto* before = new QLineEdit(&window);
    auto* field = new ChatInputField(&window);
    auto* after = new QLineEdit(&window);
    layout->addWidget(before);
    layout->addWidget(field);
    layout->addWidget(after);
    window.show();
    window.activateWindow();
    // The checks below use QApplication::focusWidget(), which is set only while one of the
    // application's windows is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setText(QStringLiteral("draft"));
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QWidget* focusAfter;
        QString textAfter;
    } cases[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, after, "draft"},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, before, "draft"},
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, field->editor(), "draft\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both text and focus are put back each time, since every case changes one or the other.
        field->setText(QStringLiteral("draft"));
        field->editor()->setFocus(Qt::OtherFocusReason);
        // The tab character goes in at the cursor, so it has to be at the end for "draft\t" to
        // come out.
        field->editor()->moveCursor(QTextCursor::End);
        QTest::keyClick(field->editor(), c.key, c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.focusAfter);
        EXPECT_EQ(field->text(), c.textAfter);
    }
    // A disabled field types nothing.
    field->setText(QStringLiteral("draft"));
    field->setInputEnabled(false);
    field->editor()->setFocus(Qt::OtherFocusReason);
    // The click is delivered to the editor directly, so this holds whether or not the disabled
    // editor accepted focus.
    QTest::keyClick(field->editor(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "draft");
}

} // namespace
} // namespace morvane
