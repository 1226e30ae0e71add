/*
 * Builds attachments from local files, clipboard or drag data and images, and finds pictures to
 * show for them. fromMimeData takes files first and otherwise sends the one decoded picture
 * through fromImages, which stores it as PNG. The two mimeData checks look at what is offered
 * without decoding an image. decodedThumbnail works with QImage and QImageReader alone, so a
 * worker thread can run it, while typeIcon and thumbnail need the GUI thread for their icons.
 */
#include "Composer/ComposerAttachment.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QMimeDatabase>
#include <QStyle>
#include <QUuid>
#include <array>

namespace morvane {
namespace {

// The encoded image types a pasteboard may carry, in the order they are tried. PDF is offered
// by some programs for vector pictures; it converts only where an image plugin reads it.
constexpr std::array<const char*, 4> imageFormats{"image/png", "image/tiff", "image/jpeg", "application/pdf"};

constexpr int thumbnailSide = 52; // 26 points at twice the density

std::string freshID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

QList<QUrl> fileURLsOf(const QMimeData& data) {
    QList<QUrl> files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) files.append(url);
    return files;
}

bool hasImageFormat(const QMimeData& data) {
    if (data.hasImage()) return true;
    for (const char* format : imageFormats)
        if (data.hasFormat(QLatin1String(format))) return true;
    return false;
}

// A clipboard or a drag holds one item whose formats are encodings of the same picture, so the
// first that decodes is the picture; taking each as its own image would attach it twice.
QImage pictureOf(const QMimeData& data) {
    if (data.hasImage()) {
        // The offered image may not convert to a QImage; the cast then gives a null one and the
        // encoded formats are tried instead.
        QImage image = qvariant_cast<QImage>(data.imageData());
        if (!image.isNull()) return image;
    }
    for (const char* format : imageFormats) {
        if (!data.hasFormat(QLatin1String(format))) continue;
        QImage image = QImage::fromData(data.data(QLatin1String(format)));
        if (!image.isNull()) return image;
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> pngBytes(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
    return std::vector<std::uint8_t>(png.begin(), png.end());
}

std::optional<std::string> mimeTypeForName(const QString& fileName) {
    // MatchExtension goes by the name and does not open the file. An unknown extension yields the
    // default type, which is returned as none: "a.png" gives image/png, "notes" gives nothing.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return std::nullopt;
    return type.name().toStdString();
}

// Scales until the shorter side fits, then cuts the middle out: for side 52, a 200x100 image
// becomes 104x52 and the copy starts at x = 26, y = 0.
QImage cropToFill(const QImage& image, int side) {
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side);
}

QImage decodeFilling(QImageReader& reader, int side) {
    // Applies the orientation stored in the file, so that photos taken sideways appear upright.
    reader.setAutoTransform(true);
    // Decoding at a reduced size keeps a large photo from filling memory for a 26-point chip.
    const QSize full = reader.size();
    // Some formats cannot tell their size before decoding; those are read in full. A 4000x3000
    // photo is decoded at 69x52 instead.
    if (full.isValid() && !full.isEmpty()) {
        const QSize reduced = full.scaled(side, side, Qt::KeepAspectRatioByExpanding);
        // Images smaller than the square are not enlarged here; cropToFill does that after
        // reading.
        if (reduced.width() < full.width()) reader.setScaledSize(reduced);
    }
    const QImage image = reader.read();
    return image.isNull() ? QImage() : cropToFill(image, side);
}

QIcon iconForMimeType(const std::optional<std::string>& mimeType) {
    QMimeDatabase database;
    const QMimeType type =
        database.mimeTypeForName(QString::fromStdString(mimeType.value_or("application/octet-stream")));
    // The exact type's theme icon comes first, then the one for its general kind, then the style's
    // plain file icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    return icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_FileIcon) : icon;
}

} // namespace

std::vector<ComposerAttachment> ComposerAttachment::fromFileURLs(const QList<QUrl>& urls) {
    std::vector<ComposerAttachment> attachments;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        // cleanPath drops a trailing slash, so the folder "/tmp/a/" is still named "a". The root
        // has no file name left and uses its path as the name.
        const QString path = QDir::cleanPath(url.toLocalFile());
        QString name = QFileInfo(path).fileName();
        if (name.isEmpty()) name = path;
        attachments.push_back({freshID(), name.toStdString(),
                               std::filesystem::path(QFile::encodeName(path).toStdString()),
                               mimeTypeForName(name)});
    }
    return attachments;
}

std::vector<ComposerAttachment> ComposerAttachment::fromMimeData(const QMimeData& data) {
    if (const QList<QUrl> files = fileURLsOf(data); !files.isEmpty()) return fromFileURLs(files);
    if (!hasImageFormat(data)) return {};
    // If no offered format decodes, pictureOf returns a null image, fromImages skips it and the
    // result is empty. Callers must therefore expect an empty list even after
    // mimeDataHasAttachments said yes.
    return fromImages({pictureOf(data)});
}

std::vector<ComposerAttachment> ComposerAttachment::fromImages(const std::vector<QImage>& images) {
    std::vector<ComposerAttachment> attachments;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto png = pngBytes(images[i]);
        if (!png) continue;
        // The number comes from the position in the input: if the first of two images is null, the
        // second is still pasted-image-2.png.
        std::string name = i == 0 ? "pasted-image.png" : "pasted-image-" + std::to_string(i + 1) + ".png";
        attachments.push_back({freshID(), std::move(name), std::move(*png), "image/png"});
    }
    return attachments;
}

bool ComposerAttachment::mimeDataHasAttachments(const QMimeData& data) {
    if (!fileURLsOf(data).isEmpty()) return true;
    // Programs often offer a rendered picture next to copied text, and such a copy should paste as
    // text.
    if (data.hasText() && !data.text().isEmpty()) return false;
    return hasImageFormat(data);
}

bool ComposerAttachment::mimeDataHasDraggableMedia(const QMimeData& data) {
    return !fileURLsOf(data).isEmpty() || hasImageFormat(data);
}

bool ComposerAttachment::mayHaveImage() const {
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) return true;
    // Decided by the recorded type without reading the file, so a picture saved without an
    // extension gets an icon instead of a thumbnail.
    return mimeType && mimeType->starts_with("image/");
}

QImage ComposerAttachment::decodedThumbnail(int side) const {
    if (!mayHaveImage()) return {};
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&payload)) {
        // fromRawData does not copy the bytes. This holds because payload outlives the reader,
        // which is finished before the method returns.
        QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()),
                                                  static_cast<qsizetype>(bytes->size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        return decodeFilling(reader, side);
    }
    QImageReader reader(QFile::decodeName(std::get<std::filesystem::path>(payload).c_str()));
    return decodeFilling(reader, side);
}

QIcon ComposerAttachment::typeIcon() const {
    if (const auto* path = std::get_if<std::filesystem::path>(&payload)) {
        QIcon icon = QFileIconProvider().icon(QFileInfo(QFile::decodeName(path->c_str())));
        if (!icon.isNull()) return icon;
    }
    return iconForMimeType(mimeType);
}

QImage ComposerAttachment::thumbnail() const {
    QImage image = decodedThumbnail(thumbnailSide);
    if (!image.isNull()) return image;
    image = typeIcon().pixmap(thumbnailSide, thumbnailSide).toImage();
    if (!image.isNull()) return image;
    // Without any icon, an empty picture keeps the promise of a non-null image.
    image = QImage(thumbnailSide, thumbnailSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace morvane
