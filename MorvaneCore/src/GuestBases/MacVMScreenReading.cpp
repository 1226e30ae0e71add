#include "MorvaneCore/GuestBases/MacVMScreenReading.h"

#include <cmath>
#include <memory>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// Loading the model takes a while: every caller shares the one recogniser. None when the model
// cannot be loaded; recognition then finds no text.
// It is never destroyed: the model's word lists live in the library's own static cache, which
// exit may tear down first, and ending the model after that frees into a cache that is gone.
MDMTextRecognizer* screenReadingRecognizer() {
    static MDMTextRecognizer* const recognizer = []() -> MDMTextRecognizer* {
        try {
            return makeTesseractTextRecognizer().release();
        } catch (const std::exception& error) {
            logError(LogCategory::platform,
                     std::string("screen text recognition is unavailable: ") + error.what());
            return nullptr;
        }
    }();
    return recognizer;
}

} // namespace

boost::asio::awaitable<std::vector<RecognizedLine>> recognizeTextLines(std::vector<std::uint8_t> jpeg) {
    MDMTextRecognizer* recognizer = screenReadingRecognizer();
    if (!recognizer) co_return std::vector<RecognizedLine>{};
    auto recognizing = recognizer->recognizeTextLines(std::move(jpeg));
    co_return co_await std::move(recognizing);
}

std::optional<MacVMImageSize> imageSizeOfJPEG(std::span<const std::uint8_t> jpeg) {
    const auto size = imageSize(jpeg);
    if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
    return MacVMImageSize{static_cast<double>(size->width), static_cast<double>(size->height)};
}

Point clickPoint(const NormalizedBox& box, const MacVMImageSize& size) {
    return clickPoint(box, static_cast<std::int64_t>(std::round(size.width)),
                      static_cast<std::int64_t>(std::round(size.height)));
}

} // namespace morvane
