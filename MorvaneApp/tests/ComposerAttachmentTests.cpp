/*
 * Checks how attachments are made from file URLs, in-memory images and pasteboard data, and what
 * picture each one gets. A file attachment carries its path as payload, an image attachment
 * carries PNG bytes, and the tests read the payload with std::get, which throws when the other
 * kind is held. The pasteboard tests treat detection and conversion apart: the first two questions
 * look at what is offered, while fromMimeData() has to produce real attachments. Each test calls
 * ensureQtApplication() before it touches Qt.
 */
#include <gtest/gtest.h>

#include <QMimeData>
#include <QUuid>
#include <set>

#include "Composer/ComposerAttachment.h"
#include "ComposerAttachmentTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::encoded;
using testing::fileURL;
using testing::solidImage;

// Seven URLs go in and six attachments come out, in the same order, because the web address is
// dropped. Nothing needs to exist under /nowhere, so the type has to come from the name:
// "photo.PNG" gives image/png whatever its case. The folder loses its trailing slash in both
// filename and path.
TEST(ComposerAttachmentFiles, LocalFilesInOrderWithTypeByName) {
    testing::ensureQtApplication();
    const auto attachments = ComposerAttachment::fromFileURLs({
        fileURL("/nowhere/notes.md"),
        QUrl(QStringLiteral("https://example.com/photo.png")), // not a file: dropped
        fileURL("/nowhere/photo.PNG"),
        fileURL("/nowhere/jottings"),    // no extension: no type
        fileURL("/nowhere/archive.bin"), // generic data only: no type
        fileURL("/nowhere/folder/"),
        fileURL("/nowhere/naïve café.txt"),
    });
    struct Expected {
        std::string filename, path;
        std::optional<std::string> mimeType;
    } expected[] = {
        {"notes.md", "/nowhere/notes.md", "text/markdown"},
        {"photo.PNG", "/nowhere/photo.PNG", "image/png"},
        {"jottings", "/nowhere/jottings", std::nullopt},
        {"archive.bin", "/nowhere/archive.bin", std::nullopt},
        {"folder", "/nowhere/folder", std::nullopt},
        {"naïve café.txt", "/nowhere/naïve café.txt", "text/plain"},
    };
    // An assertion and not an expectation, since the loop below indexes expected with positions
    // from attachments.
    ASSERT_EQ(attachments.size(), std::size(expected));
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        SCOPED_TRACE(expected[i].filename);
        EXPECT_EQ(attachments[i].filename, expected[i].filename);
        EXPECT_EQ(std::get<std::filesystem::path>(attachments[i].payload), expected[i].path);
        EXPECT_EQ(attachments[i].mimeType, expected[i].mimeType);
    }
}

TEST(ComposerAttachmentFiles, EveryAttachmentHasItsOwnRandomID) {
    testing::ensureQtApplication();
    const QUrl same = fileURL("/nowhere/picked-twice.txt");
    const auto attachments = ComposerAttachment::fromFileURLs({same, same, same});
    std::set<std::string> ids;
    for (const auto& a : attachments) {
        // fromString() returns a null id for text that is no UUID, so this rejects malformed ids
        // as well as the all-zero one.
        EXPECT_FALSE(QUuid::fromString(QString::fromStdString(a.id)).isNull()) << a.id;
        ids.insert(a.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    // Path, name and type are equal here, so the comparison has to take the id into account.
    EXPECT_NE(attachments[0], attachments[1]) << "the same file twice is two attachments";
}

// A null QImage yields no attachment but still uses up its number: good, null, good gives
// "pasted-image.png" and "pasted-image-3.png". The first position has no number, so a lone good
// image in second place is "pasted-image-2.png".
TEST(ComposerAttachmentImages, NamedByPositionSkippingThoseThatDoNotConvert) {
    testing::ensureQtApplication();
    const QImage good = solidImage(4, 4, Qt::red);
    struct Case {
        std::vector<QImage> images;
        std::vector<std::string> names;
    } cases[] = {
        {{good}, {"pasted-image.png"}},
        {{good, good, good}, {"pasted-image.png", "pasted-image-2.png", "pasted-image-3.png"}},
        {{good, QImage(), good}, {"pasted-image.png", "pasted-image-3.png"}}, // the number is the position
        {{QImage(), good}, {"pasted-image-2.png"}},
        {{QImage()}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const auto& a : ComposerAttachment::fromImages(c.images)) {
            names.push_back(a.filename);
            EXPECT_EQ(a.mimeType, "image/png");
            // Decoding the payload proves the bytes really are PNG, which the name and type alone
            // would not.
            EXPECT_FALSE(testing::decodedPNG(std::get<std::vector<std::uint8_t>>(a.payload)).isNull());
        }
        EXPECT_EQ(names, c.names);
    }
}

// Paste and drag differ in one row: text with an image. There paste leaves the content to be taken
// as text, while a drag still takes the image. An empty text does not count as text, so that image
// is pasted as an attachment.
TEST(ComposerAttachmentPasteboard, WhatPasteAndDragTakeAsAttachments) {
    testing::ensureQtApplication();
    const QByteArray png = encoded(solidImage(4, 4, Qt::red), "PNG");
    struct Case {
        const char* what;
        std::function<void(QMimeData&)> build;
        bool pasteTakes, dragTakes;
    } cases[] = {
        {"files and text", [](QMimeData& d) { d.setUrls({fileURL("/a/b.txt")}), d.setText("b.txt"); }, true,
         true},
        {"text alone", [](QMimeData& d) { d.setText("hello"); }, false, false},
        {"text and an image", [&](QMimeData& d) { d.setText("hello"), d.setData("image/png", png); }, false,
         true},
        {"an image and an empty text", [&](QMimeData& d) { d.setText(""), d.setData("image/png", png); },
         true, true},
        {"image data", [](QMimeData& d) { d.setImageData(solidImage(2, 2, Qt::red)); }, true, true},
        {"TIFF bytes", [](QMimeData& d) { d.setData("image/tiff", QByteArray("II*")); }, true, true},
        {"PDF bytes", [](QMimeData& d) { d.setData("application/pdf", QByteArray("%PDF")); }, true, true},
        {"a web address", [](QMimeData& d) { d.setUrls({QUrl("https://example.com")}); }, false, false},
        {"nothing", [](QMimeData&) {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so formats set by one row cannot leak into the next.
        QMimeData data;
        c.build(data);
        EXPECT_EQ(ComposerAttachment::mimeDataHasAttachments(data), c.pasteTakes);
        EXPECT_EQ(ComposerAttachment::mimeDataHasDraggableMedia(data), c.dragTakes);
    }
}

TEST(ComposerAttachmentPasteboard, FilesWinOverImagesAndUndecodableImagesGiveNothing) {
    testing::ensureQtApplication();
    QMimeData both;
    both.setUrls({fileURL("/a/report.pdf")});
    // The same data offers a file and a picture; a single result named after the file shows that
    // the two are not added together.
    both.setImageData(solidImage(4, 4, Qt::red));
    const auto files = ComposerAttachment::fromMimeData(both);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename, "report.pdf");

    QMimeData broken;
    // Both formats are ones the detection test above accepts by name alone. Conversion has to
    // decode them, and when neither gives a picture the result is an empty list, not an attachment
    // with unusable bytes.
    broken.setData(QStringLiteral("image/png"), testing::brokenImageBytes());
    broken.setData(QStringLiteral("application/pdf"), QByteArray("%PDF-1.4 no renderer here"));
    EXPECT_TRUE(ComposerAttachment::fromMimeData(broken).empty());
}

// The type decides whether the content is read at all, and the content then decides whether there
// is a thumbnail. So real PNG bytes in "picture.txt" stay undecoded, and "gone.png", an image by
// name, fails for want of a file.
TEST(ComposerAttachmentThumbnails, DecodedWhenTheContentIsAnImageElseTheTypeIcon) {
    testing::ensureQtApplication();
    testing::TempDir dir;
    const QByteArray png = encoded(solidImage(200, 50, Qt::green), "PNG");
    const auto photo = dir.write("photo.png", png.toStdString());
    const auto damaged = dir.write("damaged.png", testing::brokenImageBytes().toStdString());
    const auto notes = dir.write("notes.txt", "not a picture");
    const auto pictureNamedAsText = dir.write("picture.txt", png.toStdString());
    const auto fileAt = [](const std::filesystem::path& p) {
        // at(0) throws if the URL gave no attachment, where [0] would read past the end.
        return ComposerAttachment::fromFileURLs({fileURL(p.string())}).at(0);
    };
    struct Case {
        const char* what;
        ComposerAttachment attachment;
        bool decodes;
    } cases[] = {
        {"an image file", fileAt(photo), true},
        {"a damaged image file", fileAt(damaged), false},
        {"a file that is no image by its type", fileAt(notes), false},
        {"picture bytes under a text name are not read", fileAt(pictureNamedAsText), false},
        {"a missing image file", fileAt(dir.path / "gone.png"), false},
        {"pasted PNG bytes", ComposerAttachment::fromImages({solidImage(10, 10, Qt::blue)}).at(0), true},
        {"bytes that are no image", {"id", "x.png", std::vector<std::uint8_t>{1, 2, 3}, "image/png"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The source is 200 by 50. Fitted whole into 52 by 52 it would be 52 by 13, with empty
        // bands above and below; an opaque pixel at (0, 0) shows that the picture covers the
        // square and is cropped instead.
        const QImage decoded = c.attachment.decodedThumbnail(52);
        EXPECT_EQ(!decoded.isNull(), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(decoded.size(), QSize(52, 52));
            EXPECT_EQ(qAlpha(decoded.pixel(0, 0)), 255) << "filled edge to edge, not letterboxed";
        }
        // Holds for the failed decodes too: thumbnail() falls back to an icon where
        // decodedThumbnail() returns a null image.
        EXPECT_FALSE(c.attachment.thumbnail().isNull()) << "never without a picture";
    }
}

} // namespace
} // namespace morvane
