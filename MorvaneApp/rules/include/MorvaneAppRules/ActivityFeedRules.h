#pragma once

// What the fleet views of the main window say, decided without Qt: the activity feed behind the
// toolbar bell (each event's symbol, tint, headline and subtitle, the list's size and order) and
// the card shown while a chat waits for a cloud runner (its project line, whether it shows a
// spinner, the cold-start note, the message preview and Dismiss). The widgets in Fleet/ only draw
// these answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/FeedEvent.h"

namespace morvane::ActivityFeedRules {

// The colour an event's symbol is drawn in; secondary is the secondary foreground.
enum class Tint { green, orange, red, secondary };

std::string_view symbol(const FeedEvent::Kind& kind);
Tint tint(const FeedEvent::Kind& kind);
// What happened, in words; a kind this build does not know reads as its own text.
std::string headline(const FeedEvent& event);
// The headline, then the project and the computer, the empty ones left out, joined by " · ".
std::string subtitle(const FeedEvent& event);
// The chat's title, or "Untitled chat" when it has none.
std::string chatTitle(const FeedEvent& event);
// What tells a row from the others: the item's origin, "#" and its cast number.
std::string rowIdentity(const ActivityFeedItem& item);
// When the event happened, against `now`, written out ("2 minutes ago", "yesterday").
std::string whenText(Date at, Date now);

// The feed's rows, newest first: the store keeps them oldest first.
std::vector<const ActivityFeedItem*> newestFirst(const std::vector<ActivityFeedItem>& feed);

// The popover's sizes in points. The list grows by one row's usual height per event and stops
// growing at `listMaxHeight`, scrolling past it; however many events the store keeps, the
// popover never outgrows the screen under the toolbar.
inline constexpr int listWidth = 360;
inline constexpr int listMaxHeight = 480;
inline constexpr int rowHeightEstimate = 52;
// The insets above and below the rows, with room to spare.
inline constexpr int listHeightExtra = 16;
inline constexpr int listVerticalInset = 6;
inline constexpr int emptyWidth = 320;
inline constexpr int emptyInset = 24;
int listHeight(std::size_t itemCount);

inline constexpr std::string_view emptyTitle = "No fleet activity yet";
inline constexpr std::string_view emptyExplanation =
    "Finished chats, approvals, ships, and transfers from every computer and runner land here.";

} // namespace morvane::ActivityFeedRules

namespace morvane::SpanfieldProvisioningRules {

inline constexpr std::string_view coldStartNote =
    "This can take a few minutes on a cold start \u2014 your chat begins automatically the moment a runner "
    "is ready.";

// The line under the title: the project the chat was started in, or the service's own name for
// a project this computer does not know.
std::string projectLine(const std::optional<ProjectSummary>& project);

// What the waiting card shows for a pending chat and its status line.
struct Card {
    std::string title;
    std::string projectLine;
    std::string status;
    // A failed dispatch shows the warning symbol, its status in the attention colour and
    // Dismiss; one still under way shows the spinner and the cold-start note.
    bool failed = false;
    // The message as typed, while it holds anything but white space.
    std::optional<std::string> preview;
};
Card card(const PendingSpanfieldDispatch& pending, const std::optional<ProjectSummary>& project,
          std::string status);

} // namespace morvane::SpanfieldProvisioningRules
