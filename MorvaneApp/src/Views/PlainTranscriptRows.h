#pragma once

// The open chat's plain lines as rows of plain text: the conversation in the primary tone, tool
// lines and events in the secondary one.

#include <vector>

namespace morvane {

struct PlainTranscriptRow;
struct TranscriptListRow;

std::vector<TranscriptListRow> plainTextTranscriptRows(const std::vector<PlainTranscriptRow>& rows);

} // namespace morvane
