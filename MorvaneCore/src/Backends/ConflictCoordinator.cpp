/*
 * Passes each session's reports and host command calls on to one arbiter, which is held only by a
 * weak pointer and so may be missing at any time. The weak pointer is the sole shared state, and
 * it is stored and locked on the strand. Each forwarding method first takes a strong reference
 * through currentArbiter, then awaits the arbiter's method of the same name outside the strand.
 * Without an arbiter the call still completes normally, with a default or clear result where one
 * is due.
 */
#include "MorvaneCore/Backends/ConflictCoordinator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

ConflictCoordinator::ConflictCoordinator(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))) {}

// The reference is valid to use only on the strand, which the check tests at each access. Keeping
// it past a suspension or handing it to another executor would bypass that check.
std::weak_ptr<ConflictArbiter>& ConflictCoordinator::arbiter() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return arbiter_;
}

// Takes a raw pointer, not a shared one, so the coordinator must outlive the hop to the strand.
asio::awaitable<void> ConflictCoordinator::storeOnStrand(ConflictCoordinator* self,
                                                         std::weak_ptr<ConflictArbiter> arbiter) {
    self->arbiter() = std::move(arbiter);
    co_return;
}

asio::awaitable<std::shared_ptr<ConflictArbiter>>
ConflictCoordinator::lockOnStrand(ConflictCoordinator* self) {
    // Locking one weak_ptr object while another thread assigns to it is a data race, hence the
    // strand. The result is null both when no arbiter was ever set and when the last one has been
    // destroyed.
    co_return self->arbiter().lock();
}

// Once this returns, later lookups see the new arbiter. A call that had already locked the former
// one finishes with it. An empty pointer detaches the arbiter.
asio::awaitable<void> ConflictCoordinator::setArbiter(std::weak_ptr<ConflictArbiter> arbiter) {
    co_await onStrand(strand_, &storeOnStrand, this, std::move(arbiter));
}

// The arbiter is awaited off the strand: a report that waits on the store must not hold up
// other sessions' calls, and the strong reference keeps the arbiter alive until it returns.
asio::awaitable<std::shared_ptr<ConflictArbiter>> ConflictCoordinator::currentArbiter() {
    co_return co_await onStrand(strand_, &lockOnStrand, this);
}

asio::awaitable<ArbitrationOutcome> ConflictCoordinator::arbitrate(SessionID sessionID, std::string task,
                                                                   std::vector<std::string> files,
                                                                   std::optional<std::string> toolUseID) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return ArbitrationOutcome{};
    // The strand is free again here, so calls from several sessions can be inside the arbiter at
    // once; nothing in this class puts them in order.
    ArbitrationOutcome outcome = co_await arbiter->arbitrate(std::move(sessionID), std::move(task),
                                                             std::move(files), std::move(toolUseID));
    co_return outcome;
}

asio::awaitable<void> ConflictCoordinator::observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                                        std::int64_t exitCode) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->observeGitOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> ConflictCoordinator::observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                                       std::int64_t exitCode) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->observeGhOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> ConflictCoordinator::observeCommand(SessionID sessionID,
                                                          MCPReportRecords::CommandReportCall call) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->observeCommand(std::move(sessionID), std::move(call));
}

asio::awaitable<void> ConflictCoordinator::observeShellEvent(SessionID sessionID,
                                                             MCPReportRecords::ShellReportCall call) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->observeShellEvent(std::move(sessionID), std::move(call));
}

asio::awaitable<HostCommandClearance>
ConflictCoordinator::beginHostCommand(SessionID sessionID, std::string command, bool override) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    // No arbiter means the command is cleared, whatever the value of override.
    if (!arbiter) co_return HostCommandClearance::clear();
    HostCommandClearance clearance =
        co_await arbiter->beginHostCommand(std::move(sessionID), std::move(command), override);
    co_return clearance;
}

// The arbiter is looked up afresh, not remembered from beginHostCommand: if begin reached A and
// setArbiter then installed B, this end goes to B.
asio::awaitable<void> ConflictCoordinator::endHostCommand(SessionID sessionID) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->endHostCommand(std::move(sessionID));
}

asio::awaitable<void> ConflictCoordinator::enqueueHostCommandWait(SessionID sessionID, std::string command) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    // Nothing is recorded for the wait in this case, and the caller is not told.
    if (!arbiter) co_return;
    co_await arbiter->enqueueHostCommandWait(std::move(sessionID), std::move(command));
}

asio::awaitable<HostCommandClearance> ConflictCoordinator::claimQueuedHostCommand(SessionID sessionID,
                                                                                  std::string command) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    // Same answer as in beginHostCommand, so a wait queued with an arbiter that has since gone
    // away ends in clearance.
    if (!arbiter) co_return HostCommandClearance::clear();
    HostCommandClearance clearance =
        co_await arbiter->claimQueuedHostCommand(std::move(sessionID), std::move(command));
    co_return clearance;
}

asio::awaitable<void> ConflictCoordinator::dequeueHostCommandWait(SessionID sessionID) {
    const std::shared_ptr<ConflictArbiter> arbiter = co_await currentArbiter();
    if (!arbiter) co_return;
    co_await arbiter->dequeueHostCommandWait(std::move(sessionID));
}

} // namespace morvane
