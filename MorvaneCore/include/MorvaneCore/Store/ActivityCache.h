#pragma once

// The two per-session caches kept beside the sessions so that the dashboard and the tool-call
// summaries need not be recomputed from every transcript at start-up.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// Activity counts of one session, in total and per calendar day (keyed by the day's start).
struct ActivityCacheEntry {
    std::uint64_t lastSeq = 0;     // last transcript event the counts cover
    std::uint64_t revertEpoch = 0; // tells counts taken before a revert from those after it
    std::int64_t messageCount = 0;
    std::map<Date, std::int64_t> activityByDay;
    std::int64_t tokenCount = 0;
    std::map<Date, std::int64_t> tokensByDay;

    friend bool operator==(const ActivityCacheEntry&, const ActivityCacheEntry&) = default;
};

MORVANE_ENUM(ToolSummaryKind, block, gist)

// One cached summary line of a tool call.
struct ToolSummaryCacheEntry {
    std::string toolCallID;
    ToolSummaryKind kind = ToolSummaryKind::block;
    std::string line;
    std::string inputs; // the producer's marker of what the line covered; empty for gist lines
};
BOOST_DESCRIBE_STRUCT(ToolSummaryCacheEntry, (), (toolCallID, kind, line, inputs))

// Row of table "session_activity"; field names are the column names.
struct ActivityRow {
    std::string session_id;
    std::int64_t last_seq = 0;
    std::int64_t revert_epoch = 0;
    std::int64_t message_count = 0;
    std::string activity_json;
    std::int64_t token_count = 0;
    std::string tokens_json;

    // Per-day counts as one JSON object whose member names are the day's whole seconds since
    // 1970 (fraction cut toward zero). Never fails; "{}" for an empty map.
    static std::string encodeByDay(const std::map<Date, std::int64_t>& byDay);
    // The reverse; anything that is not an object of integers reads as an empty map, and
    // members whose names are not numbers are dropped.
    static std::map<Date, std::int64_t> decodeByDay(std::string_view json);
};
BOOST_DESCRIBE_STRUCT(ActivityRow, (),
                      (session_id, last_seq, revert_epoch, message_count, activity_json, token_count,
                       tokens_json))

// Row of table "tool_summary"; primary key (session_id, tool_call_id, kind).
struct ToolSummaryRow {
    std::string session_id;
    std::string tool_call_id;
    std::string kind;
    std::string line;
    std::string inputs;
};
BOOST_DESCRIBE_STRUCT(ToolSummaryRow, (), (session_id, tool_call_id, kind, line, inputs))

// Raises StoreError for counters the signed columns cannot hold (2^63 and above).
ActivityRow toRow(const std::string& sessionID, const ActivityCacheEntry& entry);
ActivityCacheEntry toActivityCacheEntry(const ActivityRow& row);
ToolSummaryRow toRow(const std::string& sessionID, const ToolSummaryCacheEntry& entry);
// Absent for a row whose kind is neither "block" nor "gist".
std::optional<ToolSummaryCacheEntry> toToolSummaryCacheEntry(const ToolSummaryRow& row);

} // namespace morvane
