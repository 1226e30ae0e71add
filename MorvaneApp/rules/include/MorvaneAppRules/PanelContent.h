#pragma once

// What a panel of the chat workspace shows, decided without Qt: the two header styles, the
// identity that decides when a panel's content is kept or built afresh, and the stand-in text
// each kind of content shows until its own view exists.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneAppRules/PanelLayout.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct Session;

enum class PanelHeaderStyle { compact, prominent };

// The content of a panel lives as long as this stays equal: the same panel showing the same
// chat. A change of the chat's record (title, status) keeps it; another chat, or none, does not.
struct PanelIdentity {
    PanelInstanceID instance;
    std::optional<SessionID> session;

    static PanelIdentity of(const PanelInstance& panel, const Session* session);
    bool operator==(const PanelIdentity&) const = default;
};

namespace PanelContent {

inline constexpr std::string_view noWorktreeText = "No worktree yet";
inline constexpr std::string_view terminalWaitsText =
    "The terminal opens once this chat has provisioned its worktree.";
inline constexpr std::string_view noFileText = "No file open";
inline constexpr std::string_view noChatText = "No chat selected";

// The chat's worktree, for the kinds that work in a directory: none when there is no chat or
// its worktree is not provisioned yet (an empty path counts as none).
std::optional<std::string> worktreeOf(const Session* session);

// The one line a kind's stand-in content shows for the chat: the explorer its root folder, the
// terminal its working directory, each with its placeholder when there is none; the chat kinds
// the chat's title (on one line) or that no chat is open; the editor that no file is open.
std::string placeholderText(PanelKind kind, const Session* session);

// The prominent header's second line: a single space when there is no subtitle, so that the
// header keeps one height with or without it; a subtitle's line breaks become spaces.
std::string subtitleLine(const std::optional<std::string>& subtitle);

} // namespace PanelContent
} // namespace morvane

template <> struct std::hash<morvane::PanelIdentity> {
    std::size_t operator()(const morvane::PanelIdentity& identity) const noexcept {
        const std::size_t instance = std::hash<morvane::PanelInstanceID>{}(identity.instance);
        const std::size_t session =
            identity.session ? std::hash<std::string>{}(identity.session->rawValue()) : 0;
        return instance ^ (session + 0x9E3779B97F4A7C15ull + (instance << 6) + (instance >> 2));
    }
};
