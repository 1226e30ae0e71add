/*
 * Turns container info into display rows plus either a note or a usage line. Wording and tints
 * come from ControlPaneRules, so these rows agree with the text and tints used there.
 */
#include "MorvaneAppRules/ControlContainerRows.h"

#include <cmath>
#include <cstdio>

namespace morvane::ControlContainerRows {

namespace {

// Whole GB past ten, one decimal below, of 2^30 bytes.
std::string gigabytes(std::uint64_t bytes) {
    const double value = double(bytes) / double(1ull << 30);
    char text[32];
    // The format is chosen before rounding, so 9.96 prints as "10.0" while 10 prints as "10".
    std::snprintf(text, sizeof text, value >= 10 ? "%.0f" : "%.1f", value);
    return text;
}

} // namespace

std::string usageLine(const ContainerResourceSample& sample) {
    // NaN, infinite and negative readings become 0 here, because lround has no defined result for
    // a non-finite value.
    const double cpu = std::isfinite(sample.cpuPercent) && sample.cpuPercent > 0 ? sample.cpuPercent : 0;
    std::string line = "CPU " + std::to_string(static_cast<long long>(std::lround(cpu))) + "%";
    if (sample.memoryTotalBytes > 0)
        line += " \u00b7 Memory " + gigabytes(sample.memoryUsedBytes) + " of " +
                gigabytes(sample.memoryTotalBytes) + " GB";
    return line;
}

Content content(const ControlContainerInfo& info) {
    using ControlPaneRules::Tint;
    Content out;
    out.heading = "Container";
    for (const ControlContainerEntry& entry : info.entries)
        out.rows.push_back({entry.typeLabel, entry.name, ControlPaneRules::entryStatusText(entry, info),
                            entry.running, entry.running ? Tint::success : Tint::attention});
    // With no entries, one stand-alone row reports the container itself, so the list is never
    // empty.
    if (out.rows.empty())
        out.rows.push_back({"Control container", "", ControlPaneRules::containerStatusText(info),
                            info.serviceEnabled && info.running, ControlPaneRules::containerTint(info)});
    // The note and the usage line exclude each other: usage needs the service on, the container
    // running and a sample present.
    if (!info.serviceEnabled)
        out.note = std::string(ControlPaneRules::serviceOffNote);
    else if (info.running && info.usage)
        out.usage = usageLine(*info.usage);
    return out;
}

} // namespace morvane::ControlContainerRows
