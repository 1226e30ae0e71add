/*
 * Builds the conflict sheet's subtitle by putting the session title, unaltered, between curly
 * quotes.
 */
#include "MorvaneAppRules/ConflictSheetRules.h"

namespace morvane::ConflictSheetRules {

std::string subtitle(std::string_view sessionTitle) {
    return "\u201c" + std::string(sessionTitle) +
           "\u201d wants to start a task that overlaps work already in progress.";
}

} // namespace morvane::ConflictSheetRules
