/*
 * Words and arranges the activity feed, and fills the card for a pending Spanfield dispatch. An
 * event's kind is compared as a raw string, once against a table for its symbol and tint and once
 * in headline for its wording, and both have a fallback for kinds they don't know. The functions
 * keep no state, but newestFirst returns pointers into the feed it is given.
 */
#include "MorvaneAppRules/ActivityFeedRules.h"

#include <algorithm>
#include <utility>

#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ActivityFeedRules {

namespace {

struct KindLook {
    std::string_view kind;
    std::string_view symbol;
    Tint tint;
};

// A kind needs an entry here and a branch in headline. With neither, it shows a circle, the
// secondary tint and its raw name.
constexpr KindLook looks[] = {
    {"finished", "checkmark.circle", Tint::green},
    {"needsInput", "bubble.left.and.exclamationmark.bubble.right", Tint::orange},
    {"needsApproval", "hand.raised", Tint::orange},
    {"responded", "hand.thumbsup", Tint::green},
    {"shipped", "arrow.triangle.merge", Tint::green},
    {"transferredOut", "arrow.up.right.square", Tint::secondary},
    {"transferredIn", "arrow.down.left.square", Tint::secondary},
    {"error", "exclamationmark.triangle", Tint::red},
    {"dispatched", "paperplane", Tint::secondary},
};

// Points into the constant table, so the result stays valid; null means the kind isn't listed,
// which symbol and tint each turn into a default.
const KindLook* lookOf(const FeedEvent::Kind& kind) {
    for (const KindLook& look : looks)
        if (look.kind == kind.rawValue()) return &look;
    return nullptr;
}

// "Prefix" with the detail after it, or the bare word when the event carries no detail; an
// empty detail still takes the prefixed form.
std::string withDetail(std::string_view prefix, std::string_view bare,
                       const std::optional<std::string>& detail) {
    if (!detail) return std::string(bare);
    return std::string(prefix) + *detail;
}

std::string counterpart(const FeedEvent& event) {
    return event.counterpartHostName ? *event.counterpartHostName : std::string("another computer");
}

} // namespace

std::string_view symbol(const FeedEvent::Kind& kind) {
    const KindLook* look = lookOf(kind);
    return look ? look->symbol : std::string_view("circle");
}

Tint tint(const FeedEvent::Kind& kind) {
    const KindLook* look = lookOf(kind);
    return look ? look->tint : Tint::secondary;
}

std::string headline(const FeedEvent& event) {
    const std::string& kind = event.kind.rawValue();
    if (kind == "finished") return "Finished";
    if (kind == "needsInput") return "Waiting for you";
    if (kind == "needsApproval") return withDetail("Needs approval: ", "Needs approval", event.detail);
    // The detail stands alone here, without a prefix, unlike the approval, shipping and error
    // events.
    if (kind == "responded") return event.detail ? *event.detail : std::string("Answered");
    if (kind == "shipped") return withDetail("Shipped \u00b7 ", "Shipped", event.detail);
    if (kind == "transferredOut") return "Moved to " + counterpart(event);
    if (kind == "transferredIn") return "Arrived from " + counterpart(event);
    if (kind == "error") return withDetail("Error: ", "Error", event.detail);
    if (kind == "dispatched") return "Dispatched here via Mesh";
    return kind;
}

// Empty parts are skipped so that no separator is left dangling: a finished event in project
// "Docs" without a host name gives "Finished · Docs".
std::string subtitle(const FeedEvent& event) {
    std::vector<std::string> parts{headline(event)};
    if (!event.projectName.empty()) parts.push_back(event.projectName);
    if (!event.hostName.empty()) parts.push_back(event.hostName);
    return text::joined(parts, " \u00b7 ");
}

std::string chatTitle(const FeedEvent& event) {
    return event.sessionTitle.empty() ? std::string("Untitled chat") : event.sessionTitle;
}

std::string rowIdentity(const ActivityFeedItem& item) {
    return item.id();
}

std::string whenText(Date at, Date now) {
    return namedRelativeTimeFormatter().text(at, now);
}

// Only reverses the feed and compares no dates, so the feed must arrive oldest first. The pointers
// refer to the caller's vector and dangle once it is destroyed or reallocates.
std::vector<const ActivityFeedItem*> newestFirst(const std::vector<ActivityFeedItem>& feed) {
    std::vector<const ActivityFeedItem*> rows;
    rows.reserve(feed.size());
    for (auto item = feed.rbegin(); item != feed.rend(); ++item)
        rows.push_back(&*item);
    return rows;
}

int listHeight(std::size_t itemCount) {
    const std::size_t grown = rowHeightEstimate * itemCount + listHeightExtra;
    // The cap is applied before narrowing to int, so a long feed yields listMaxHeight instead of a
    // value int can't hold.
    return int(std::min<std::size_t>(grown, listMaxHeight));
}

} // namespace morvane::ActivityFeedRules

namespace morvane::SpanfieldProvisioningRules {

// Without a project the name falls back to the same word, giving "Spanfield · Spanfield".
std::string projectLine(const std::optional<ProjectSummary>& project) {
    return "Spanfield \u00b7 " + (project ? project->name : std::string("Spanfield"));
}

Card card(const PendingSpanfieldDispatch& pending, const std::optional<ProjectSummary>& project,
          std::string status) {
    Card shown;
    shown.title = pending.titleLine();
    shown.projectLine = projectLine(project);
    shown.status = std::move(status);
    shown.failed = pending.failure.has_value();
    // Trimming serves only the blank test; the preview keeps the message with its original
    // whitespace, and a blank message leaves the preview unset.
    if (!text::trimmed(pending.message).empty()) shown.preview = pending.message;
    return shown;
}

} // namespace morvane::SpanfieldProvisioningRules
