/*
 * Makes the inputs of the composer's attachment tests: a one-colour picture, its encoded bytes,
 * bytes that fail to decode, and file URLs.
 */
#pragma once

// Pictures and pasteboards the composer tests share.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvane::testing {

inline QImage solidImage(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The buffer writes straight into bytes. A format Qt has no writer for yields an empty array.
inline QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Bytes that claim to be an image and are not.
inline QByteArray brokenImageBytes() {
    return QByteArrayLiteral("\x89PNG\r\n\x1a\n but the rest is not a picture");
}

// Reads the bytes as PNG and nothing else; a null image means they did not decode.
inline QImage decodedPNG(const std::vector<std::uint8_t>& bytes) {
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()),
                            "PNG");
}

inline QUrl fileURL(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path));
}

} // namespace morvane::testing
