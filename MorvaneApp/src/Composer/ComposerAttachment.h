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

    static std::vector<ComposerAttachment> fromFileURLs(const QList<QUrl>& urls);
    // Files win over images; images are converted to PNG and named pasted-image.png,
    // pasted-image-2.png… by their position.
    static std::vector<ComposerAttachment> fromMimeData(const QMimeData& data);
    // Paste: files, else a non-empty text pastes as text, else images.
    static bool mimeDataHasAttachments(const QMimeData& data);
    // Drag: files or images; text plays no part.
    static bool mimeDataHasDraggableMedia(const QMimeData& data);
    // Never null: the image itself for images that load, else an icon for the type.
    QImage thumbnail() const;
};

} // namespace morvane
