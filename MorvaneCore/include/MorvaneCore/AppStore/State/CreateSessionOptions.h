#pragma once

// What a new chat is made with: the chats domain makes it, and other domains (a dispatched
// to-do, an orchestration worker) say how.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane::app_store {

// What a new chat is made with; each absent choice takes the store's default.
struct CreateSessionOptions {
    std::string title{};
    std::string prompt{};
    std::optional<GitRef> base{};        // none: the project's default branch
    std::optional<std::string> model{};  // none: `defaultModel`
    std::optional<std::string> effort{}; // none: `defaultEffort`
    bool useWorktree = true;
    std::optional<bool> auto_{};    // none: `defaultAuto`
    std::optional<bool> autoShip{}; // none: `defaultAutoShip`
    std::vector<PendingAttachment> attachments{};
    bool ephemeral = false;
    std::optional<SessionID> spawnedBy{};
    bool startRun = true;
    std::optional<std::string> spanfieldOriginDeviceID{};
};

} // namespace morvane::app_store
