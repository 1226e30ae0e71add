/*
 * Drives the attachment widgets the way a user would: chips, the bar that holds them, the attach
 * button and the send key's icon. A chip starts with its type's icon and gets its thumbnail later
 * from a thread pool, so tests that look at thumbnails call finishThumbnails() first. The bar
 * turns a list of attachments into chips and reports removals by signal, and the button reports
 * picked files by signal. The last test lays all of them out together and saves a picture of the
 * window.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <future>
#include <thread>
#include <utility>

#include "ChatInputFieldTestHost.h"
#include "Composer/ComposerAttachmentThumbnail.h"
#include "Composer/ComposerAttachmentViews.h"
#include "ComposerAttachmentTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::encoded;
using testing::fileURL;
using testing::settle;
using testing::solidImage;

// Lets the decodes in flight finish and hands their results to the chips.
void finishThumbnails() {
    // Waits up to ten seconds. ASSERT_TRUE returns from this helper only, so after a time-out the
    // calling test carries on with its own checks. The pool has to be idle before settle() runs,
    // or a result could arrive after the events were handled.
    ASSERT_TRUE(composerAttachmentThumbnailPool().waitForDone(10000));
    settle();
}

ComposerAttachment fileAttachment(const std::filesystem::path& path) {
    return ComposerAttachment::fromFileURLs({fileURL(path.string())}).at(0);
}

// dir has to stay the first member: members are initialised in the order they are declared, and
// the others write their files into it.
struct Pictures {
    testing::TempDir dir;
    std::filesystem::path photo =
        dir.write("photo.png", encoded(solidImage(120, 80, QColor(30, 120, 200)), "PNG").toStdString());
    std::filesystem::path damaged = dir.write("damaged.jpg", testing::brokenImageBytes().toStdString());
    std::filesystem::path notes = dir.write("notes.md", "# not a picture");
};

// The second constructor argument decides whether the chip can be removed. Without it there is no
// button at all, rather than a disabled one.
TEST(ComposerAttachmentChipTest, RemovableChipHasAButtonAndReadOnlyChipNone) {
    testing::ensureQtApplication();
    Pictures files;
    ComposerAttachmentChip removable(fileAttachment(files.notes), true);
    ComposerAttachmentChip readOnly(fileAttachment(files.notes), false);
    const auto buttons = removable.findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->toolTip(), QStringLiteral("Remove attachment"));
    int removals = 0;
    QObject::connect(&removable, &ComposerAttachmentChip::removeRequested, [&] { ++removals; });
    removable.show();
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(readOnly.findChildren<QToolButton*>().isEmpty());
    EXPECT_TRUE(removable.toolTip().contains(QStringLiteral("notes.md")));
}

// The path does not exist and need not: the label is made from the filename. Cutting the middle
// keeps both the start of the name and its extension readable within 130 pixels.
TEST(ComposerAttachmentChipTest, LongNamesAreShortenedInTheMiddle) {
    testing::ensureQtApplication();
    const std::string name = "quarterly-report-with-every-appendix-and-the-final-figures-2024.pdf";
    ComposerAttachmentChip chip({"id", name, std::filesystem::path("/nowhere") / name, "application/pdf"},
                                true);
    chip.show();
    const auto* label = chip.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // Plain text keeps a file name such as "<b>x</b>.pdf" from being rendered as markup.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("quarterly")));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral(".pdf"))) << "the extension stays visible";
    // U+2026 is the single-character ellipsis, not three full stops.
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
    EXPECT_LE(label->width(), 130);
}

TEST(ComposerAttachmentChipTest, ThumbnailIsDecodedOffTheGUIThread) {
    testing::ensureQtApplication();
    testing::TempDir dir;
    // The name ends in .png, so the pipe passes for an image file and its content is read.
    const std::filesystem::path slow = dir.path / "slow.png";
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    // The picture arrives only when this thread says so; opening the pipe waits for the other
    // end, so the bytes cannot be lost whichever side comes first. Should the decode run on this
    // thread, the chip's construction waits for bytes that never come and CTest's time-out ends
    // the test.
    const QByteArray png = encoded(solidImage(64, 64, Qt::darkGreen), "PNG");
    std::promise<void> go;
    std::thread writer([&png, &slow, arrived = go.get_future()]() mutable {
        arrived.wait();
        const int pipe = ::open(slow.c_str(), O_WRONLY);
        if (pipe < 0) return;
        [[maybe_unused]] const auto written = ::write(pipe, png.constData(), png.size());
        ::close(pipe);
    });
    bool released = false;
    const auto release = [&] {
        // Called once by the test and again by the guard below. The flag makes the second call do
        // nothing, since a second set_value() on the same promise throws.
        if (!std::exchange(released, true)) go.set_value();
    };
    // Runs on every way out, including an early return. Destroying a thread that is still joinable
    // ends the process, and joining before release() would wait forever, because the writer waits
    // for go. The chip is declared after the guard and so is destroyed before it runs.
    const auto joinWriter = qScopeGuard([&] {
        release();
        writer.join();
    });
    ComposerAttachmentChip chip(fileAttachment(slow), true);
    settle();
    // This cannot pass or fail by luck of timing: no byte has been written yet, so the decode
    // cannot have finished.
    EXPECT_FALSE(chip.hasThumbnail()) << "the type's icon shows meanwhile";

    // Must come before finishThumbnails(), which would otherwise wait for a decode that is itself
    // waiting for the pipe.
    release();
    finishThumbnails();
    EXPECT_TRUE(chip.hasThumbnail());
}

TEST(ComposerAttachmentChipTest, ContentThatIsNoPictureKeepsTheIcon) {
    testing::ensureQtApplication();
    Pictures files;
    struct Case {
        const char* what;
        ComposerAttachment attachment;
        bool thumbnail;
    } cases[] = {
        {"an image file", fileAttachment(files.photo), true},
        {"a damaged image", fileAttachment(files.damaged), false},
        {"a text file", fileAttachment(files.notes), false},
        {"pasted bytes", ComposerAttachment::fromImages({solidImage(9, 9, Qt::red)}).at(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComposerAttachmentChip chip(c.attachment, true);
        // Needed for the false cases as much as the true ones: without the wait, a chip would have
        // no thumbnail simply because its decode was still running.
        finishThumbnails();
        EXPECT_EQ(chip.hasThumbnail(), c.thumbnail);
    }
}

TEST(ComposerAttachmentChipTest, ChipGoneBeforeItsThumbnailIsLeftAlone) {
    testing::ensureQtApplication();
    Pictures files;
    auto chip = std::make_unique<ComposerAttachmentChip>(fileAttachment(files.photo), true);
    // The chip goes right after its construction, while its decode may still be queued or running.
    chip.reset();
    finishThumbnails(); // a late result for a deleted chip would crash here
}

TEST(ComposerAttachmentBarTest, RemovingAChipRemovesExactlyThatAttachment) {
    testing::ensureQtApplication();
    Pictures files;
    const QUrl photo = fileURL(files.photo.string());
    // The same file twice, so path, name and type are equal and only the ids differ. Removal by
    // path would take both; removal by id leaves twice[1].
    const auto twice = ComposerAttachment::fromFileURLs({photo, photo});
    ComposerAttachmentBar bar;
    std::vector<std::vector<ComposerAttachment>> changes;
    QObject::connect(&bar, &ComposerAttachmentBar::attachmentsChanged,
                     [&](const std::vector<ComposerAttachment>& list) { changes.push_back(list); });
    bar.setAttachments(twice);
    bar.show();
    finishThumbnails();
    ASSERT_EQ(bar.chips().size(), 2u);
    // Kept as a pointer so that later checks can tell the same widget from a new one showing the
    // same attachment.
    ComposerAttachmentChip* survivor = bar.chips()[1];

    QTest::mouseClick(bar.chips()[0]->findChild<QToolButton*>(), Qt::LeftButton);
    settle();
    // One change in all: the click reports the removal, and the earlier setAttachments() reported
    // nothing. A host can therefore hand a list back without setting off another signal.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::vector<ComposerAttachment>{twice[1]});
    EXPECT_EQ(bar.attachments(), std::vector<ComposerAttachment>{twice[1]});
    ASSERT_EQ(bar.chips().size(), 1u);
    EXPECT_EQ(bar.chips()[0], survivor) << "the remaining chip keeps its thumbnail";
    EXPECT_TRUE(survivor->hasThumbnail());

    // The host hands the list back, reordered with a new one: known chips stay, in list order.
    const auto added = fileAttachment(files.notes);
    // The new attachment goes in front, so the surviving chip moves from index 0 to index 1
    // without being rebuilt.
    bar.setAttachments({added, twice[1]});
    ASSERT_EQ(bar.chips().size(), 2u);
    EXPECT_EQ(bar.chips()[1], survivor);
    EXPECT_EQ(bar.chips()[0]->attachment(), added);
}

TEST(ComposerAttachmentBarTest, AStripAlreadyOnScreenGrowsToItsChips) {
    // The composer's strip is on screen, empty, when the first attachment arrives.
    testing::ensureQtApplication();
    Pictures files;
    // The window has no layout, so nothing but the bar itself can change the bar's height.
    QWidget window;
    auto* bar = new ComposerAttachmentBar(&window);
    window.resize(400, 100);
    window.show();
    settle();
    bar->setAttachments({fileAttachment(files.notes)});
    ASSERT_EQ(bar->chips().size(), 1u);
    // Read with no settle() in between: the bar must have grown by the time setAttachments()
    // returns.
    EXPECT_GE(bar->height(), bar->chips()[0]->sizeHint().height());
    // A fixed floor beside the relative check, which an empty size hint would satisfy with any
    // height.
    EXPECT_GE(bar->height(), 26);
}

// Returns the picker now on screen, or null. Hidden dialogs are passed over, because one from an
// earlier pick may still be a child of the window.
QFileDialog* openedPicker(QWidget& window) {
    settle();
    for (auto* dialog : window.findChildren<QFileDialog*>())
        if (dialog->isVisible()) return dialog;
    return nullptr;
}

// Three rounds on one button: disabled, cancelled, accepted. Only the last may emit picked, so
// picks stays empty until then and holds one entry with both files at the end.
TEST(ComposerAttachButtonTest, PicksFilesAndIgnoresACancel) {
    testing::ensureQtApplication();
    Pictures files;
    QWidget window;
    auto* button = new ComposerAttachButton(&window);
    window.show();
    std::vector<std::vector<ComposerAttachment>> picks;
    QObject::connect(button, &ComposerAttachButton::picked,
                     [&](const std::vector<ComposerAttachment>& a) { picks.push_back(a); });
    EXPECT_EQ(button->toolTip(), QStringLiteral("Attach files or images"));

    button->setEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(openedPicker(window), nullptr) << "a disabled button is inert";

    button->setEnabled(true);
    QTest::mouseClick(button, Qt::LeftButton);
    QFileDialog* picker = openedPicker(window);
    ASSERT_NE(picker, nullptr);
    // The click has already returned while the picker is open, so the button has to remember that
    // a pick is under way. isImporting() goes back to false once the picker is rejected.
    EXPECT_TRUE(button->isImporting());
    EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFiles);
    picker->reject();
    settle();
    EXPECT_FALSE(button->isImporting());
    EXPECT_TRUE(picks.empty()) << "a cancelled pick changes nothing";

    QTest::mouseClick(button, Qt::LeftButton);
    picker = openedPicker(window);
    ASSERT_NE(picker, nullptr);
    // The bare names typed below are looked up in this directory.
    picker->setDirectory(QString::fromStdString(files.dir.path.string()));
    // "fileNameEdit" is the object name inside Qt's own file dialog; a native platform dialog has
    // no such child, and the test would stop at the assertion.
    auto* typedNames = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(typedNames, nullptr);
    typedNames->setText(QStringLiteral("\"photo.png\" \"notes.md\"")); // as the user types two names
    // accept() is protected in QFileDialog but public in QDialog. The cast makes the call legal,
    // and being virtual it still runs the file dialog's version.
    static_cast<QDialog*>(picker)->accept(); // the file dialog checks the names, as for a click on Open
    settle();
    ASSERT_EQ(picks.size(), 1u);
    std::vector<std::string> names;
    for (const auto& a : picks[0])
        names.push_back(a.filename);
    // Sorted because the order in which the dialog returns its selection is not what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"notes.md", "photo.png"}));
}

// The columns a picture has ink in, against its top-left pixel as the ground.
std::pair<int, int> inkedColumns(const QImage& image) {
    // Both bounds are inclusive. The starting values mark an empty result: a blank picture 24
    // pixels wide returns {24, -1}, with first greater than last.
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0)) first = std::min(first, x), last = std::max(last, x);
    return {first, last};
}

TEST(SubmitKeyIconTest, NarrowSendButtonShowsTheWholePicture) {
    testing::ensureQtApplication();
    for (SubmitKeyMode mode : allSubmitKeyModes) {
        SCOPED_TRACE(std::string(rawValue(mode)));
        SubmitKeyIcon icon(mode);
        // Paints an even background, so the top-left pixel can serve as the ground that ink is
        // compared with.
        icon.setAutoFillBackground(true);
        icon.resize(24, 24); // a square send button narrower than "Ctrl ⏎"
        const auto [first, last] = inkedColumns(icon.grab().toImage());
        // Has to come first: a blank picture's 24 and -1 would pass both edge checks below.
        ASSERT_LE(first, last) << "something is drawn";
        EXPECT_GT(first, 0) << "not cut at the left";
        // At one device pixel per unit the columns run from 0 to 23, so ink must stay within 1 to
        // 22. Ink in an outermost column would mean the drawing reaches the edge and may be cut
        // there.
        EXPECT_LT(last, 23) << "not cut at the right";
    }
}

// Mainly makes a picture to look at; the one thing it asserts is the number of chips. The four
// attachments cover a decoded file, a text file, a damaged image and pasted bytes.
TEST(ComposerAttachmentViewsLook, ComposerWithChipsAndSendButtons) {
    testing::ensureQtApplication();
    Pictures files;
    QWidget window;
    window.resize(520, 140);
    auto* column = new QVBoxLayout(&window);
    auto* bar = new ComposerAttachmentBar(&window);
    bar->setAttachments({fileAttachment(files.photo), fileAttachment(files.notes),
                         fileAttachment(files.damaged),
                         ComposerAttachment::fromImages({solidImage(40, 40, QColor(220, 80, 40))}).at(0)});
    column->addWidget(bar);
    auto* field = new ChatInputField(&window);
    field->setPlaceholder(QStringLiteral("Message the agent…"));
    column->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new ComposerAttachButton(&window));
    auto* disabledAttach = new ComposerAttachButton(&window);
    disabledAttach->setEnabled(false);
    buttons->addWidget(disabledAttach);
    buttons->addStretch(1);
    for (SubmitKeyMode mode : allSubmitKeyModes) {
        auto* send = new QPushButton(&window);
        auto* inside = new QHBoxLayout(send);
        inside->setContentsMargins(8, 2, 8, 2);
        inside->addWidget(new SubmitKeyIcon(mode, send), 0, Qt::AlignCenter);
        // A push button computes its size hint from its own text and icon and ignores a layout
        // placed inside it. Without this minimum the icon could be squeezed.
        send->setMinimumSize(inside->sizeHint());
        buttons->addWidget(send);
    }
    column->addLayout(buttons);
    window.show();
    // Before the picture is saved, or the chips might still show icons where thumbnails belong.
    finishThumbnails();
    testing::saveViewPNG(window, "composer-attachments");
    EXPECT_EQ(bar->chips().size(), 4u);
}

} // namespace
} // namespace morvane
