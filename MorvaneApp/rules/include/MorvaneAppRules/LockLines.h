#pragma once

// The file-lock lines drawn under the tool call that caused them: the lock notes of a chat by
// the call they belong to, and the wording of one line.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEventPayloads.h"

namespace morvane {

// Tool-call identifier to its lock notes, in the order they came.
using LockLinesByToolCall = std::map<std::string, std::vector<NoteLock>, std::less<>>;

namespace LockLineStyle {

// "no files"; "a"; "a, b"; "a, b +3 more".
std::string pathList(const std::vector<std::string>& paths);
// "Waiting for lock · a, b".
std::string text(const NoteLock& lock);
// The symbol image of the lock's state.
std::string_view symbol(NoteLock::State state);

// The call's lock notes, none while the lock-lines setting is off.
const std::vector<NoteLock>& linesFor(const LockLinesByToolCall& locks, std::string_view toolCallID,
                                      bool showLockEvents);

} // namespace LockLineStyle
} // namespace morvane
