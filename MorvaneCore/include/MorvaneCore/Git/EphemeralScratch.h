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

// Makes the chat's folder (with the base and every missing folder above it) and, unless it is
// already the top of a work tree of its own, a repository on "main" with an empty first
// commit. A folder that merely lies inside another repository gets its own, so that the
// chat's git work never lands in a repository that is not the chat's. Throws
// std::filesystem::filesystem_error when the folder cannot be made (UnsafePathError for an
// identifier too long to be a folder name), GitError when the repository cannot be made
// (GitError::CommandFailed for a refused `git init` or commit, the runner's error when git
// cannot run), and GitRunCancelled. A folder left behind by a failure is the caller's.
std::string create(const std::filesystem::path& base, const SessionID& session, const GitRunner& git,
                   std::stop_token cancel = {});

// Deletes the chat's folder with everything in it. Never fails: a folder that is missing or
// cannot be deleted only costs disk space, and is logged.
void remove(const std::filesystem::path& base, const SessionID& session) noexcept;

} // namespace EphemeralScratch

} // namespace morvane
