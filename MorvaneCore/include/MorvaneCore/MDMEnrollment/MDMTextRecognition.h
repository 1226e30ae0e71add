#pragma once

// Reading the text on a guest's screen: the lines a recogniser finds in a JPEG capture, each with
// its box normalised to the image (0 to 1 on both axes, origin at the bottom-left corner, so a
// smaller y is lower on the screen), and the small geometry the approval needs to click on them.
//
// The recogniser is an interface so that the approval can run on scripted lines; the one the
// engine uses is Tesseract's (`makeTesseractTextRecognizer`), whose headers stay in its source.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMSurfaceInput.h"

namespace morvane {

struct NormalizedBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    friend bool operator==(const NormalizedBox&, const NormalizedBox&) = default;
};

struct RecognizedLine {
    std::string text;
    NormalizedBox box;
    friend bool operator==(const RecognizedLine&, const RecognizedLine&) = default;
};

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class MDMTextRecognizer {
public:
    virtual ~MDMTextRecognizer() = default;
    // The lines in reading order, each with the recogniser's best text; none for an image it
    // cannot decode or that shows no text. Never fails.
    virtual boost::asio::awaitable<std::vector<RecognizedLine>>
    recognizeTextLines(std::vector<std::uint8_t> jpeg) = 0;
};

// Tesseract with its English model, one text line per result. Recognition takes a second or so
// for a full guest screen and runs on the recogniser's own thread, one capture at a time; the
// caller resumes on its own executor.
// Throws std::runtime_error when the model cannot be loaded.
std::unique_ptr<MDMTextRecognizer> makeTesseractTextRecognizer();

// The pixel size of a JPEG from its header, or none when it cannot be read.
std::optional<PixelSize> imageSize(std::span<const std::uint8_t> jpeg);

// The pixel of a box's centre in an image of the given size: x = round(midX × width),
// y = round((1 − midY) × height), halves away from zero.
Point clickPoint(const NormalizedBox& box, std::int64_t width, std::int64_t height);

} // namespace morvane
