/*
 * Converts activity and tool summary cache entries to database rows and back. Counts per day
 * travel as a JSON object whose names are whole Unix seconds. Writing refuses a counter that does
 * not fit its column, while reading is lenient and gives up damaged data instead of throwing.
 */
#include "MorvaneCore/Store/ActivityCache.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "MorvaneCore/Store/StoreError.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

std::int64_t counterColumn(std::uint64_t value, const char* name) {
    // Checked before the cast: a value above 9223372036854775807 would otherwise come out negative
    // and later read as 0 through counterField.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw StoreError(std::string("The session's ") + name + " is too large to store.");
    return static_cast<std::int64_t>(value);
}

std::uint64_t counterField(std::int64_t stored) {
    return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
}

} // namespace

std::string ActivityRow::encodeByDay(const std::map<Date, std::int64_t>& byDay) {
    JSONObject members;
    members.reserve(byDay.size());
    for (const auto& [day, count] : byDay) {
        double seconds = std::trunc(day.secondsSince1970());
        // The limit lies just under the largest 64-bit integer, so the cast below stays in range;
        // a day outside it is left out.
        if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) continue;
        std::string name = std::to_string(static_cast<std::int64_t>(seconds));
        // Two days in one whole second can't happen with day starts; keep the larger count.
        if (const JSONValue* existing = members.find(name); existing && existing->intValue() >= count)
            continue;
        members.set(std::move(name), JSONValue(count));
    }
    std::string out;
    // If the object cannot be written, "{}" is stored, which decodeByDay reads as no days.
    if (!JSONValue(std::move(members)).appendCanonical(out)) return "{}";
    return out;
}

std::map<Date, std::int64_t> ActivityRow::decodeByDay(std::string_view json) {
    std::map<Date, std::int64_t> out;
    JSONValue parsed;
    try {
        parsed = JSONValue::parse(json);
    } catch (const std::exception&) {
        // Text that does not parse gives an empty map, as does JSON that is not an object.
        return out;
    }
    const JSONObject* members = parsed.objectValue();
    if (!members) return out;
    for (const auto& [name, value] : *members) {
        auto count = value.intValue();
        // One bad count discards the days already decoded too, whereas a bad name below skips only
        // its own entry.
        if (!count) return {}; // not an object of integers at all
        double seconds = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), seconds);
        // The number must fill the whole name: "1700000000" is taken, "12x" is skipped.
        if (ec != std::errc() || end != name.data() + name.size() || !std::isfinite(seconds)) continue;
        // emplace keeps the first count if two names, such as "10" and "10.0", give the same date.
        out.emplace(Date::fromUnixSeconds(seconds), *count);
    }
    return out;
}

ActivityRow toRow(const std::string& sessionID, const ActivityCacheEntry& entry) {
    return ActivityRow{sessionID,
                       counterColumn(entry.lastSeq, "last sequence number"),
                       counterColumn(entry.revertEpoch, "revert epoch"),
                       entry.messageCount,
                       ActivityRow::encodeByDay(entry.activityByDay),
                       entry.tokenCount,
                       ActivityRow::encodeByDay(entry.tokensByDay)};
}

ActivityCacheEntry toActivityCacheEntry(const ActivityRow& row) {
    return ActivityCacheEntry{counterField(row.last_seq),
                              counterField(row.revert_epoch),
                              row.message_count,
                              ActivityRow::decodeByDay(row.activity_json),
                              row.token_count,
                              ActivityRow::decodeByDay(row.tokens_json)};
}

ToolSummaryRow toRow(const std::string& sessionID, const ToolSummaryCacheEntry& entry) {
    return ToolSummaryRow{sessionID, entry.toolCallID, std::string(rawValue(entry.kind)), entry.line,
                          entry.inputs};
}

std::optional<ToolSummaryCacheEntry> toToolSummaryCacheEntry(const ToolSummaryRow& row) {
    auto kind = enumFromRaw<ToolSummaryKind>(row.kind);
    // A kind this code does not know drops the entry instead of guessing one.
    if (!kind) return std::nullopt;
    return ToolSummaryCacheEntry{row.tool_call_id, *kind, row.line, row.inputs};
}

} // namespace morvane
