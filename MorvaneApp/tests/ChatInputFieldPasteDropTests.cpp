/*
 * Sends clipboard pastes and synthetic drag events through a real chat input field and checks what
 * comes out: attachments handed to the host, drop-target changes and the draft text. Each test
 * fills a QMimeData, triggers the paste or drag on the editor, then reads the signals that
 * FieldHost collected in its record. Attachments have to be switched on before the data arrives;
 * one paste test leaves them off to pin that case too. In the record, the outer attachments list
 * counts hand-overs and the inner list holds the items of one hand-over.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <functional>
#include <memory>

#include "ChatInputFieldTestHost.h"
#include "ComposerAttachmentTestSupport.h"

namespace morvane {
namespace {

using testing::encoded;
using testing::FieldHost;
using testing::fileURL;
using testing::solidImage;

struct Expected {
    std::string filename;
    bool inMemory; // a pasted image rather than a file on disk
};

// Keeps the order of the attachments, so comparing two shapes also checks that files arrive in
// clipboard order. A payload that is not a byte vector counts as a file.
std::vector<Expected> shapeOf(const std::vector<ComposerAttachment>& attachments) {
    std::vector<Expected> shape;
    for (const auto& a : attachments)
        shape.push_back({a.filename, std::holds_alternative<std::vector<std::uint8_t>>(a.payload)});
    return shape;
}

// EXPECT_EQ on vectors of Expected needs this; argument-dependent lookup finds it beside the type.
bool operator==(const Expected& a, const Expected& b) {
    return a.filename == b.filename && a.inMemory == b.inMemory;
}

// GoogleTest picks this up by name, so a mismatch reads "q3.pdf (file)" rather than as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) {
    *out << e.filename << (e.inMemory ? " (bytes)" : " (file)");
}

using MimeBuilder = std::function<void(QMimeData&)>;

// Carries the same two paths as URLs and as plain text, so a field that took the text as well
// would leak paths into the draft.
void withFiles(QMimeData& data) {
    data.setUrls({fileURL("/tmp/reports/q3.pdf"), fileURL("/tmp/reports/chart.png")});
    data.setText(QStringLiteral("/tmp/reports/q3.pdf\n/tmp/reports/chart.png"));
}

void withImage(QMimeData& data) {
    data.setData(QStringLiteral("image/png"), encoded(solidImage(30, 20, Qt::red), "PNG"));
}

TEST(ChatInputFieldPaste, FilesAndImagesBecomeAttachmentsTextStaysText) {
    struct Case {
        const char* what;
        MimeBuilder build;
        std::vector<Expected> attachments;
        QString text; // what the draft reads afterwards
    } cases[] = {
        {"files copied in the file manager", withFiles, {{"q3.pdf", false}, {"chart.png", false}}, "draft"},
        {"text beside an image",
         [](QMimeData& d) { withImage(d), d.setText(QStringLiteral(" pasted")); },
         {},
         "draft pasted"},
        {"an image with an empty text",
         [](QMimeData& d) { withImage(d), d.setText(QString()); },
         {{"pasted-image.png", true}},
         "draft"},
        {"an image set as image data",
         [](QMimeData& d) { d.setImageData(solidImage(8, 8, Qt::blue)); },
         {{"pasted-image.png", true}},
         "draft"},
        {"one picture in two encodings is one attachment",
         [](QMimeData& d) {
             // These bytes alone give no attachment, as the next case shows. The single attachment
             // expected here therefore depends on going on to the JPEG after the PNG fails to
             // convert.
             d.setData(QStringLiteral("image/png"), testing::brokenImageBytes());
             d.setData(QStringLiteral("image/jpeg"), encoded(solidImage(8, 8, Qt::green), "JPEG"));
         },
         {{"pasted-image.png", true}},
         "draft"},
        {"an image that does not convert falls back to the plain paste",
         [](QMimeData& d) { d.setData(QStringLiteral("image/png"), testing::brokenImageBytes()); },
         {},
         "draft"},
        {"a web address is text",
         [](QMimeData& d) { d.setUrls({QUrl(QStringLiteral("https://example.com/a"))}); },
         {},
         "drafthttps://example.com/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host for each case starts with an empty record, so the counts below belong to
        // one paste.
        FieldHost host;
        host.field->setAcceptsAttachments(true);
        host.field->setText(QStringLiteral("draft"));
        // The clipboard takes ownership in setMimeData, so the test must not delete this object.
        auto* data = new QMimeData;
        c.build(*data);
        QGuiApplication::clipboard()->setMimeData(data);
        host.editor()->paste();
        // An empty expectation means the signal was never emitted; a hand-over with an empty list
        // would fail here as well.
        if (c.attachments.empty()) {
            EXPECT_TRUE(host.record.attachments.empty());
        } else {
            // Asserted, not just expected, because the next line indexes element 0.
            ASSERT_EQ(host.record.attachments.size(), 1u) << "one paste, one hand-over";
            EXPECT_EQ(shapeOf(host.record.attachments[0]), c.attachments);
        }
        EXPECT_EQ(host.field->text(), c.text);
    }
}

// JPEG goes in and PNG must come out, which shows that the image is re-encoded instead of having
// its clipboard bytes passed along.
TEST(ChatInputFieldPaste, PastedImageIsHeldAsPNG) {
    FieldHost host;
    host.field->setAcceptsAttachments(true);
    auto* data = new QMimeData;
    data->setData(QStringLiteral("image/jpeg"), encoded(solidImage(40, 30, Qt::yellow), "JPEG"));
    QGuiApplication::clipboard()->setMimeData(data);
    host.editor()->paste();
    ASSERT_EQ(host.record.attachments.size(), 1u);
    const ComposerAttachment& image = host.record.attachments[0].at(0);
    EXPECT_EQ(image.mimeType, "image/png");
    // std::get throws if the payload is a file and not bytes, which also fails the test.
    const QImage decoded = testing::decodedPNG(std::get<std::vector<std::uint8_t>>(image.payload));
    EXPECT_EQ(decoded.size(), QSize(40, 30));
}

TEST(ChatInputFieldPaste, WithoutAttachmentsAcceptedFilesAndImagesAreConsumed) {
    for (const MimeBuilder& build : {MimeBuilder(withFiles), MimeBuilder(withImage)}) {
        FieldHost host; // attachments are off until the host turns them on
        host.field->setText(QStringLiteral("draft"));
        auto* data = new QMimeData;
        build(*data);
        QGuiApplication::clipboard()->setMimeData(data);
        host.editor()->paste();
        EXPECT_TRUE(host.record.attachments.empty());
        // withFiles offers its paths as text too, so an unchanged draft shows that the paste was
        // swallowed and did not fall back to that text.
        EXPECT_EQ(host.field->text(), QStringLiteral("draft")) << "no path text either";
    }
}

// Drags a pasteboard over the field's text area the way the window system would.
struct Drag {
    // The tests pass the editor's viewport, since a scroll area receives its drag events there.
    // Not owned.
    QWidget* target;
    // The events hold only a raw pointer to this data, so it stays alive for the whole gesture.
    std::unique_ptr<QMimeData> data = std::make_unique<QMimeData>();
    QPoint at{10, 5};

    // True only if both the enter and the following move are accepted. A refused enter ends the
    // gesture without a move.
    bool enter() {
        QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        if (!event.isAccepted()) return false;
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        return move.isAccepted();
    }
    void leave() {
        QDragLeaveEvent event;
        QApplication::sendEvent(target, &event);
    }
    void drop() {
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
};

TEST(ChatInputFieldDrop, FilesLightTheTargetAndTextDropsAsText) {
    FieldHost host;
    host.field->setAcceptsAttachments(true);
    host.field->setText(QStringLiteral("draft"));

    Drag text{host.editor()->viewport()};
    text.data->setText(QStringLiteral("dropped "));
    EXPECT_TRUE(text.enter()) << "the editor takes text";
    text.leave();
    EXPECT_EQ(host.record.targeted, std::vector<bool>{false})
        << "text never lights the target; leaving still clears";
    // Cleared between gestures so that each expected list describes one drag.
    host.record.targeted.clear();
    text.enter();
    text.drop();
    EXPECT_EQ(host.record.targeted, std::vector<bool>{false});
    EXPECT_TRUE(host.record.attachments.empty());
    // Where the text lands depends on the drag point, so only its presence is checked.
    EXPECT_TRUE(host.field->text().contains(QStringLiteral("dropped"))) << host.field->text().toStdString();

    host.record.targeted.clear();
    Drag files{host.editor()->viewport()};
    withFiles(*files.data);
    EXPECT_TRUE(files.enter());
    files.leave();
    EXPECT_TRUE(files.enter());
    files.drop();
    // In order: enter lights, leave clears, the second enter lights again, and the drop clears.
    EXPECT_EQ(host.record.targeted, (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(host.record.attachments.size(), 1u);
    EXPECT_EQ(shapeOf(host.record.attachments[0]),
              (std::vector<Expected>{{"q3.pdf", false}, {"chart.png", false}}));
    EXPECT_FALSE(host.field->text().contains(QStringLiteral("/tmp/reports"))) << "no path text";
}

// Image data carries no file name, so the attachment gets the same fixed name as a pasted image.
TEST(ChatInputFieldDrop, ImageDataFromAnotherProgramBecomesAPastedImage) {
    FieldHost host;
    host.field->setAcceptsAttachments(true);
    Drag image{host.editor()->viewport()};
    image.data->setImageData(solidImage(12, 12, Qt::magenta));
    ASSERT_TRUE(image.enter());
    image.drop();
    ASSERT_EQ(host.record.attachments.size(), 1u);
    const auto& attachment = host.record.attachments[0].at(0);
    EXPECT_EQ(attachment.filename, "pasted-image.png");
    EXPECT_EQ(attachment.mimeType, "image/png");
    EXPECT_FALSE(testing::decodedPNG(std::get<std::vector<std::uint8_t>>(attachment.payload)).isNull());
}

TEST(ChatInputFieldDrop, DisabledFieldTakesNoDrop) {
    FieldHost host;
    host.field->setAcceptsAttachments(true);
    host.field->setInputEnabled(false);
    Drag files{host.editor()->viewport()};
    withFiles(*files.data);
    EXPECT_FALSE(files.enter());
    // Sent although the enter was refused, to show that a drop arriving anyway still hands nothing
    // over.
    files.drop();
    EXPECT_TRUE(host.record.attachments.empty());
    // Counts only the true reports; a false one merely clears the target and is allowed.
    EXPECT_EQ(std::count(host.record.targeted.begin(), host.record.targeted.end(), true), 0);
}

} // namespace
} // namespace morvane
