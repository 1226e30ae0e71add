#pragma once

// Who answers for the approval bar. The bar only says which request and which decision; the
// detail view answers the open chat's requests through the store, a bar made for another chat
// (the scratch-chat window) answers in that chat.

#include <memory>
#include <optional>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class MainExecutor;
class OpenChat;

class ApprovalResponder {
public:
    virtual ~ApprovalResponder() = default;
    // Returns at once; the outcome shows only through the store (the request leaves its list,
    // or its error banner names the failure).
    virtual void respond(const ApprovalID& approval, const Decision& decision) = 0;
};

// Answers through `respondToApproval` in `session` when one is given, else through
// `respondToOpenApproval`, each in a task of its own on the store's main executor. The open chat
// is held weakly: an answer given after the store went is dropped.
std::shared_ptr<ApprovalResponder> makeStoreApprovalResponder(const std::shared_ptr<OpenChat>& openChat,
                                                              std::shared_ptr<MainExecutor> mainExecutor,
                                                              std::optional<SessionID> session);

// Hands a guest VM to the user for an agent's operator request: shows the VM and a help window,
// and answers the request itself when the user is done.
class MacVMOperatorAssistController {
public:
    virtual ~MacVMOperatorAssistController() = default;
    virtual void begin(const ApprovalRequest& request) = 0;
};

// A controller that hands nothing over, for windows without guests.
std::shared_ptr<MacVMOperatorAssistController> makeOffMacVMOperatorAssist();

// The application's one controller, which every approval bar uses; the one that does nothing
// until the application installs its own at start-up. Main thread.
std::shared_ptr<MacVMOperatorAssistController> sharedMacVMOperatorAssist();
void installSharedMacVMOperatorAssist(std::shared_ptr<MacVMOperatorAssistController> controller);

} // namespace morvane
