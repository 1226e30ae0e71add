#pragma once

// What a project's page shows, for a project of this computer (from its stored chats) and for one
// of another computer (from the store's live rows): which chats count, which wait for the user and
// which are listed as recent work; the four statistics; each chat row's words; and the
// header's badge and host wording.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

class RelativeTimeFormatter;

namespace ProjectPageRules {

inline constexpr std::size_t recentLimit = 8;

inline constexpr std::string_view controlTooltip = "Morvane Control project";
inline constexpr std::string_view sandboxTooltip = "Sessions run in a sandbox container";
inline constexpr std::string_view controlActiveText = "Morvane Control active";
inline constexpr std::string_view attentionTitle = "Needs your attention";
inline constexpr std::string_view recentTitle = "Recent work";
inline constexpr std::string_view emptyTitle = "No chats yet";
inline constexpr std::string_view localEmptyDetail =
    "Start one with the New chat button above, or the + next to this project in the sidebar.";
inline constexpr std::string_view settingsTitle = "Settings";
inline constexpr std::string_view newChatTitle = "New chat";
inline constexpr std::string_view separator = "\u00b7";

// A chat waits for the user when it asks for an approval, or awaits input after a turn that
// neither completed nor went on in the background (or of which nothing is recorded).
bool needsAttention(SessionStatus status, std::optional<TurnDisposition> disposition);
// Every status but finished, interrupted and error.
bool isActive(SessionStatus status);

struct Counts {
    std::int64_t chats = 0;
    std::int64_t active = 0;
    std::int64_t needsYou = 0;
    std::int64_t changedFiles = 0;
    bool operator==(const Counts&) const = default;
};

// One statistics card: its number, label and symbol, and whether it takes the palette's
// attention colour (only "Needs you", and only above 0).
struct ProjectStat {
    std::int64_t value = 0;
    std::string label;
    std::string icon;
    bool attentionTint = false;
    bool operator==(const ProjectStat&) const = default;
};
// "Chats", "Active", "Needs you", "Changed files", in that order.
std::vector<ProjectStat> stats(const Counts& counts);

// A project of this computer: the chats that are not archived, in the order loaded (newest update
// first), those of them that need the user, and the first `recentLimit` of them.
struct LocalChats {
    std::vector<Session> active;
    std::vector<Session> needsAttention;
    std::vector<Session> recent;
    Counts counts;
};
LocalChats localChats(const std::vector<Session>& sessions);

// A project of another computer, from the store's rows of it (archived and spawned chats already
// left out, in the store's order).
struct RemoteChats {
    std::vector<SessionSummary> needsAttention;
    std::vector<SessionSummary> recent;
    Counts counts;
};
RemoteChats remoteChats(const std::vector<SessionSummary>& rows);

// The rows of a chat on a project page: its status light, title and meta line.
struct ChatRow {
    std::string id; // the list identity: the chat's id (local) or sidebar row id (remote)
    std::string title;
    SessionStatus status = SessionStatus::idle;
    std::optional<TurnDisposition> disposition;
    std::string statusWord;
    std::string age;
    std::optional<std::string> branch;
    // "+added −removed" (U+2212), only when at least one file changed.
    std::optional<std::string> diff;
    bool operator==(const ChatRow&) const = default;
};
ChatRow chatRow(const Session& session, const RelativeTimeFormatter& formatter, Date now);
ChatRow chatRow(const SessionSummary& row, const RelativeTimeFormatter& formatter, Date now);
// "+12 −3"; none for no diff or none changed.
std::optional<std::string> diffText(const std::optional<DiffStat>& diff);

enum class Badge { none, control, sandbox };
// The Control badge before the sandbox's: a controlled project shows only that one.
Badge localBadge(bool controlled, const std::optional<ProjectSandbox>& sandbox);

// The name of the Mac a project lives on: the label it is paired under, else the label its
// row carries; none when neither is known.
std::optional<std::string> hostName(const ProjectSummary& project, const std::vector<PairedDevice>& paired);
// `hostName`, or "another computer".
std::string hostLabel(const std::optional<std::string>& name);
// "On <host> — mirrored live over the mesh".
std::string globeTooltip(const std::optional<std::string>& name);
// "Lives on <host>".
std::string livesOnText(const std::optional<std::string>& name);
// "Start one with the New chat button above — it runs on <host, else its Mac>."
std::string remoteEmptyDetail(const std::optional<std::string>& name);

} // namespace ProjectPageRules
} // namespace morvane
