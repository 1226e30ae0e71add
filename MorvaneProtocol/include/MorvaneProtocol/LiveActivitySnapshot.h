#pragma once

// The compact status of a Mac that a paired phone shows on its lock screen: how many chats run,
// wait for the user or hold approvals, the size of their changes, and up to three lines for the
// most urgent chats. The host derives it from its wire session summaries and pushes it through
// the push relay as JSON; the push rule below decides when a change is worth a push and whether
// the phone is alerted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

struct LiveActivitySnapshot {
    struct Line {
        std::string id;    // the session's ID
        std::string title; // the project's name when the session's title is empty
        std::string project;
        std::string backend; // a short word: "claude", "codex", "cursor"…
        std::string kind;    // "idle", "provisioning", "running", "approval", "needsInput", "done", "error"
        std::string detail;
        // Only when the first pending approval can be answered from the phone.
        std::optional<std::string> approvalID;
        std::optional<bool> approvalIsHighRisk; // only with approvalID
    };

    std::int64_t runningCount = 0;  // provisioning or running
    std::int64_t needsYouCount = 0; // awaiting approval, or input while the turn is still open
    std::int64_t approvalCount = 0; // over the running and waiting sessions
    std::int64_t filesChanged = 0;
    std::int64_t linesAdded = 0;
    std::int64_t linesRemoved = 0;
    std::vector<Line> lines; // most urgent first, at most maxLines

    static constexpr std::size_t maxLines = 3;

    // The active state; nothing when no session runs or waits.
    static std::optional<LiveActivitySnapshot> build(const std::vector<wire::SessionSummary>& sessions);
    // The final state, listing the chats whose turn is done with every count 0; nothing when no
    // turn is done.
    static std::optional<LiveActivitySnapshot> done(const std::vector<wire::SessionSummary>& sessions);

    // The counts of running, waiting and approvals, then each shown line's id and kind: what makes
    // a change urgent. Titles, details, diff sizes and approval IDs alone leave it alone.
    std::vector<std::string> attentionSignature() const;

private:
    static Line line(const wire::SessionSummary& summary);
    static std::string kind(const wire::SessionSummary& summary);
    static std::string detail(const wire::SessionSummary& summary);
};
BOOST_DESCRIBE_STRUCT(LiveActivitySnapshot::Line, (),
                      (id, title, project, backend, kind, detail, approvalID, approvalIsHighRisk))
BOOST_DESCRIBE_STRUCT(LiveActivitySnapshot, (),
                      (runningCount, needsYouCount, approvalCount, filesChanged, linesAdded, linesRemoved,
                       lines))

// Whether the host pushes a fresh snapshot to one phone, and how the phone is told.
struct LiveActivityPush {
    enum class Alert { silent, approval, input };

    // A change of the same attention waits this long after the last push to the phone.
    static constexpr double minimumSecondsBetweenQuietPushes = 45;

    // Nothing when `next` need not be pushed; else the alert it carries. A changed attention
    // signature, or a first push, goes at once; an otherwise changed snapshot once the quiet
    // interval since the last push has passed; an equal one never. The phone is alerted only
    // while it is not connected to the host: for approvals when their count rose (or, on a first
    // push, is at least 1), else for input when the count of sessions waiting did.
    static std::optional<Alert> decide(const std::optional<LiveActivitySnapshot>& lastPushed,
                                       std::optional<Date> lastPushedAt, const LiveActivitySnapshot& next,
                                       Date now, bool phoneConnected);
};

} // namespace morvane
