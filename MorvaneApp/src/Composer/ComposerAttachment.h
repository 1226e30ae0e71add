#pragma once

// A file or image added to a message before it is sent.

#include <QList>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QIcon;
class QMimeData;
class QImage;

namespace morvane {

struct ComposerAttachment {
    std::string id; // a fresh random UUID per attachment
    std::string filename;
    // A file stays on disk until the message is sent; a pasted image is held as PNG bytes.
    std::variant<std::filesystem::path, std::vector<std::uint8_t>> payload;
    std::optional<std::string> mimeType; // for files from the name's extension; "image/png" for pasted images
    bool operator==(const ComposerAttachment&) const = default;

    // Local files only, in their order; other URLs are dropped.
    static std::vector<ComposerAttachment> fromFileURLs(const QList<QUrl>& urls);
    // Files win over images; images are converted to PNG and named pasted-image.png,
    // pasted-image-2.png… by their position.
    static std::vector<ComposerAttachment> fromMimeData(const QMimeData& data);
    // Pasted images in their source order as PNG attachments, each named by its position; one
    // that is null or fails to encode is skipped and its number is not reused.
    static std::vector<ComposerAttachment> fromImages(const std::vector<QImage>& images);
    // Paste: files, else a non-empty text pastes as text, else images.
    static bool mimeDataHasAttachments(const QMimeData& data);
    // Drag: files or images; text plays no part.
    static bool mimeDataHasDraggableMedia(const QMimeData& data);
    // Never null: the image itself for images that load, else an icon for the type.
    // GUI thread only (icons).
    QImage thumbnail() const;

    // Whether the content may be an image worth decoding for a thumbnail.
    bool mayHaveImage() const;
    // The content decoded and cropped to fill a square of `side` pixels; null when it is no
    // image or does not load. Reads the file, so it belongs off the GUI thread; safe on any.
    QImage decodedThumbnail(int side) const;
    // The desktop's icon for the file, or for the type of in-memory content. GUI thread only.
    QIcon typeIcon() const;
};

} // namespace morvane
