#pragma once

// Whether a chat is in a state that can move to another computer at all.

#include <optional>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/TransferMessages.h"

namespace morvane::TransferClassifier {

// None when the chat may move; otherwise the first of: still working (provisioning, running,
// awaiting an approval) `notQuiescent`; its project's changes go through the shared trunk
// `skerrow`; no worktree path, branch or base commit `noWorktree`; a sub-chat, or the parent of
// a live chat (`isParentOfLiveChild`, the caller's answer) `nestedOrParent`. Looks at the file
// system only to resolve whether the project lies in the control folder.
std::optional<TransferRejectReason> sessionReject(const Session& session, const Project& project,
                                                  bool isParentOfLiveChild);

} // namespace morvane::TransferClassifier
