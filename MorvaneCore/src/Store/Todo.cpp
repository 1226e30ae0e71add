/*
 * Maps triage levels to a sortable rank and to two sets of display labels, and reads a level back
 * from a typed word.
 */
#include "MorvaneCore/Store/Todo.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

int severity(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return 3;
    case TriageLevel::high:
        return 2;
    case TriageLevel::medium:
        return 1;
    case TriageLevel::low:
        return 0;
    }
    // Reached only by a value outside the enumerators, which then ranks with low.
    return 0;
}

std::string_view plainLabel(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return "Critical";
    case TriageLevel::high:
        return "High";
    case TriageLevel::medium:
        return "Medium";
    case TriageLevel::low:
        return "Low";
    }
    return {};
}

std::string_view encouragingLabel(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return "Max Impact";
    case TriageLevel::high:
        return "High Impact";
    case TriageLevel::medium:
        return "Worthwhile";
    case TriageLevel::low:
        return "Someday";
    }
    return {};
}

// Compares whole words after lowercasing and trimming: " CRIT " gives critical, while "highest"
// gives none, so callers can tell an unknown word from low.
std::optional<TriageLevel> triageLevelFromToken(std::string_view token) {
    const std::string lower = text::lowercased(token);
    // A view into lower, which therefore has to stay alive through the comparisons.
    const std::string_view word = text::trimmedHorizontalSpace(lower);
    if (word == "critical" || word == "crit") return TriageLevel::critical;
    if (word == "high") return TriageLevel::high;
    if (word == "medium" || word == "med") return TriageLevel::medium;
    if (word == "low") return TriageLevel::low;
    return std::nullopt;
}

} // namespace morvane
