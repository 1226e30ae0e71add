#include "MorvaneProtocol/WireSessionDiff.h"

#include <utility>

#include "MorvaneProtocol/Text.h"

namespace morvane {

WireSessionDiff WireSessionDiff::make(SessionID sessionID, DiffStat stat, std::vector<WireFileDiff> files,
                                      std::string_view fullPatch) {
    WireSessionDiff diff{std::move(sessionID), stat, std::move(files), {}, false};
    // Each character takes at least one byte, so a patch of no more bytes than the limit fits
    // without counting.
    if (fullPatch.size() <= maxPatchCharacters || text::graphemeCount(fullPatch) <= maxPatchCharacters) {
        diff.patch = std::string(fullPatch);
    } else {
        diff.patch = text::prefixCharacters(fullPatch, maxPatchCharacters);
        diff.truncated = true;
    }
    return diff;
}

} // namespace morvane
