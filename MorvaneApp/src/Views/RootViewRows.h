#pragma once

// The open chat's plain lines as text. Free of Qt.

#include <string>
#include <vector>

#include "TranscriptRows/TranscriptRows.h"

namespace morvane {

// "You: …" for the user, the reply as it is, "▸ " before a tool line and "· " before an event.
std::string transcriptRowText(const PlainTranscriptRow& row);

} // namespace morvane
