#pragma once

#include <string_view>

#include "MorvaneProtocol/SessionStatus.h"

// How a turn ended, judged from the agent's last reply without a model. Only the last 400
// user-perceived characters of the trimmed, lower-cased reply are read, so a long final message
// costs no more than a short one. Pure functions, callable from any thread.
namespace morvane::HeuristicTurnClassifier {

// `awaitingInput` when the reply asks the user something (a question mark or a question
// phrase near its end), else `completed`; a blank reply is `completed`. Never
// `waitingBackground`.
TurnDisposition classify(std::string_view reply);

// Whether the reply says the agent is waiting for something in the background (a build, a job
// it started) rather than for the user. A reply that asks the user something, or addresses the
// wait to the user, is not.
bool isWaitingPosture(std::string_view reply);

} // namespace morvane::HeuristicTurnClassifier
