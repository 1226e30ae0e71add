#pragma once

// Reading a guest's screenshot as the base passes need it: its text lines (Tesseract through the
// MDM enrollment's recogniser), its pixel size from the JPEG header, and the pixel to click for a
// recognised box. None of them fails: no text is an empty list, an unreadable image no size.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

namespace morvane {

struct MacVMImageSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const MacVMImageSize&, const MacVMImageSize&) = default;
};

// One recogniser for the process, made on first use; recognition runs on its own thread.
boost::asio::awaitable<std::vector<RecognizedLine>> recognizeTextLines(std::vector<std::uint8_t> jpeg);
std::optional<MacVMImageSize> imageSizeOfJPEG(std::span<const std::uint8_t> jpeg);
// The size rounded to whole pixels (halves away from zero), then `clickPoint` of that size.
Point clickPoint(const NormalizedBox& box, const MacVMImageSize& size);

} // namespace morvane
