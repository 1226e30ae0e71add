/*
 * Puts a mark for its kind before a row's text; a value outside the named kinds falls through the
 * switch and gives the bare text.
 */
#include "Views/RootViewRows.h"

namespace morvane {

std::string transcriptRowText(const PlainTranscriptRow& row) {
    switch (row.kind) {
    case PlainTranscriptRow::Kind::user:
        return "You: " + row.text;
    case PlainTranscriptRow::Kind::assistant:
        return row.text;
    case PlainTranscriptRow::Kind::tool:
        return "\u25B8 " + row.text;
    case PlainTranscriptRow::Kind::event:
        return "\u00B7 " + row.text;
    }
    return row.text;
}

} // namespace morvane
