#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The working folders of ephemeral chats: each chat gets a folder of its own under a base
// folder, made a small git repository so that the git-based features work there as in a
// worktree.
//
// Threads: stateless; calls for different chats never share a folder. `create` blocks on its
// git runs, each bounded by 120 seconds; `cancel` ends a run early with GitRunCancelled.
namespace EphemeralScratch {

// The chat's folder: base / the session identifier as one safe path component, so that an
// identifier from elsewhere can never name a folder outside the base.
std::filesystem::path dir(const std::filesystem::path& base, const SessionID& session);

// Makes the chat's folder (with the base and every missing folder above it) and, unless it
// already lies inside a git work tree, a repository on "main" with an empty first commit.
// Answers the folder's path whether or not the repository could be made: a chat runs in a
// plain folder rather than not at all. Throws std::filesystem::filesystem_error only when the
// folder cannot be made, and GitRunCancelled.
std::string create(const std::filesystem::path& base, const SessionID& session, const GitRunner& git,
                   std::stop_token cancel = {});

} // namespace EphemeralScratch

} // namespace morvane
