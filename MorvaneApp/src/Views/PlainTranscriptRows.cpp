/*
 * Maps transcript rows one to one, in order, to list rows: the id is passed on, transcriptRowText
 * supplies the words and the kind picks the tone.
 */
#include "Views/PlainTranscriptRows.h"

#include "TranscriptList/PlainTextRowKind.h"
#include "TranscriptRows/TranscriptRows.h"
#include "Views/RootViewRows.h"

namespace morvane {

std::vector<TranscriptListRow> plainTextTranscriptRows(const std::vector<PlainTranscriptRow>& rows) {
    std::vector<TranscriptListRow> out;
    out.reserve(rows.size());
    for (const PlainTranscriptRow& row : rows) {
        // A kind that is not named here gets the primary tone.
        const bool aside =
            row.kind == PlainTranscriptRow::Kind::tool || row.kind == PlainTranscriptRow::Kind::event;
        out.push_back(PlainTextRowKind::row(
            row.id, {QString::fromStdString(transcriptRowText(row)),
                     aside ? PlainTextRow::Tone::secondary : PlainTextRow::Tone::primary}));
    }
    return out;
}

} // namespace morvane
