/*
 * Words a panel layout as a short summary and strips the blanks around a name.
 */
#include "MorvaneAppRules/ManageLayoutsRules.h"

#include <utility>
#include <vector>

namespace morvane {

std::string layoutSummary(const PanelLayout& layout) {
    const std::pair<PanelSlot, std::string_view> columns[] = {
        {PanelSlot::left, " left"}, {PanelSlot::right, " right"}, {PanelSlot::bottom, " bottom"}};
    std::string summary;
    for (const auto& [slot, word] : columns) {
        const auto count = layout.column(slot).size();
        // Empty columns are left out, separator included: counts of 2 left, 0 right and 1 bottom
        // read "2 left · 1 bottom".
        if (count == 0) continue;
        if (!summary.empty()) summary += " \u00B7 ";
        summary += std::to_string(count);
        summary += word;
    }
    return summary.empty() ? std::string("Just chat") : summary;
}

// The result is a view into text, and blank input gives an empty view.
std::string_view saveBarName(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace morvane
