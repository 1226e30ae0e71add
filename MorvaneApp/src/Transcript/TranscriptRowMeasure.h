#pragma once

// Heights of the common transcript rows worked out from their text, without a widget: the
// rows that are a symbol column beside clamped text (the status labels, a tool's result line,
// the thinking passage and its token count, a collapsed tool call, a closed tool group of
// ready lines, with or without its lock), a closed subagent or orchestration card, a message
// bubble without attachments and an answer measure from the same layout values and fonts their
// views are built with. Every other row is measured by binding a view.

#include <optional>

#include "Transcript/TranscriptRowView.h"

namespace morvane {

// `row`'s height at `width` in `state` as its `TranscriptRowView` would settle on it, padding
// included; none when only the view can tell. `environment`: the view's (none: an empty one).
std::optional<int> fastTranscriptRowHeight(const TranscriptItemRow& row, const TranscriptRowState& state,
                                           int width, const TranscriptRowEnvironment* environment = nullptr);

} // namespace morvane
