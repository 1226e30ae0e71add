#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Commands/HostCommandConflicts.h"
#include "MorvaneCore/Records/ConflictResolution.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// What arbitrating an edit decided, and what the agent must read before it retries.
struct ArbitrationOutcome {
    ConflictResolution resolution = ConflictResolution::noConflict;
    std::optional<std::string> refreshNotice;
    friend bool operator==(const ArbitrationOutcome&, const ArbitrationOutcome&) = default;
};

// The one object that knows what every session is doing: which files it holds, which host
// commands it runs, what its sandbox reported. The application store implements it; nothing
// else reaches it except through the coordinator, which holds it weakly. Operations may be
// awaited from any task; an implementation hops to its own thread itself.
class ConflictArbiter {
public:
    virtual ~ConflictArbiter() = default;

    // Whether a session may edit `files` (as its agent named them) now; may wait as long as
    // another session holds them. `task` is the agent's account of what it is doing and
    // `toolUseID` the call that will make the edit.
    virtual boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID sessionID, std::string task,
                                                                 std::vector<std::string> files,
                                                                 std::optional<std::string> toolUseID) = 0;
    // What an agent ran, as its sandbox's interceptors and agent shell reported it.
    virtual boost::asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                                      std::int64_t exitCode) = 0;
    virtual boost::asio::awaitable<void> observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                                     std::int64_t exitCode) = 0;
    virtual boost::asio::awaitable<void> observeCommand(SessionID sessionID,
                                                        MCPReportRecords::CommandReportCall call) = 0;
    virtual boost::asio::awaitable<void> observeShellEvent(SessionID sessionID,
                                                           MCPReportRecords::ShellReportCall call) = 0;

    // One host command of a session follows begin, run, end. `beginHostCommand` asks whether
    // `command` may run on the host now: `clear` lets it run (the arbiter may count it as the
    // session's running command until `endHostCommand`); a conflict names the similar commands
    // other sessions of the project run and registers nothing. With `override` the command is
    // registered and cleared whatever runs.
    virtual boost::asio::awaitable<HostCommandClearance>
    beginHostCommand(SessionID sessionID, std::string command, bool override) = 0;
    // The session's host command finished, whatever its outcome.
    virtual boost::asio::awaitable<void> endHostCommand(SessionID sessionID) = 0;
    // The session waits for the conflicting commands: it joins the end of the waiting queue
    // (once; a session already waiting keeps its place).
    virtual boost::asio::awaitable<void> enqueueHostCommandWait(SessionID sessionID, std::string command) = 0;
    // Whether a waiting session's turn has come, first come first served among similar
    // commands of its project: `clear` takes it out of the queue and registers the command as
    // running, as `beginHostCommand` does; a conflict means keep waiting.
    virtual boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID sessionID,
                                                                                std::string command) = 0;
    // The session stops waiting (it gave up, or its turn ended).
    virtual boost::asio::awaitable<void> dequeueHostCommandWait(SessionID sessionID) = 0;
};

// The backends' only way to the arbiter. It decides nothing and keeps nothing but the weak
// reference: while no arbiter is attached (before the store activates arbitration, or once it
// is gone) every report is dropped and every question is answered "go ahead". Created once at
// start-up and shared by every backend.
//
// The calling order for one host command: `beginHostCommand` without override; on `clear` run
// it, then `endHostCommand`. On a conflict the user chooses: run anyway (`beginHostCommand`
// with override, run, end), wait (`enqueueHostCommandWait`, then `claimQueuedHostCommand` about
// once a second until `clear`, run, end; `dequeueHostCommandWait` when the wait is abandoned),
// or refuse (nothing more).
//
// An actor: the reference is read and written only on its own strand. Each operation takes a
// strong reference for the length of the call, so an arbiter released meanwhile still sees the
// call through.
class ConflictCoordinator {
public:
    explicit ConflictCoordinator(boost::asio::any_io_executor executor);
    ConflictCoordinator(const ConflictCoordinator&) = delete;
    ConflictCoordinator& operator=(const ConflictCoordinator&) = delete;

    // Replaces any earlier arbiter for all later calls. Never keeps it alive.
    boost::asio::awaitable<void> setArbiter(std::weak_ptr<ConflictArbiter> arbiter);

    // Each passes its arguments on to the arbiter's operation of the same name, and does
    // nothing without one; `arbitrate` then answers `noConflict` with no notice, so edits are
    // never held up by an arbiter that is not there.
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID sessionID, std::string task,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID);
    boost::asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                              std::int64_t exitCode);
    boost::asio::awaitable<void> observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                             std::int64_t exitCode);
    boost::asio::awaitable<void> observeCommand(SessionID sessionID,
                                                MCPReportRecords::CommandReportCall call);
    boost::asio::awaitable<void> observeShellEvent(SessionID sessionID,
                                                   MCPReportRecords::ShellReportCall call);
    // Without an arbiter both questions answer `clear` and the other three do nothing: with
    // nobody keeping the register, every host command still goes to the user for approval.
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID sessionID, std::string command,
                                                                  bool override);
    boost::asio::awaitable<void> endHostCommand(SessionID sessionID);
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID sessionID, std::string command);
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID sessionID,
                                                                        std::string command);
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID sessionID);

private:
    boost::asio::awaitable<std::shared_ptr<ConflictArbiter>> currentArbiter();
    static boost::asio::awaitable<void> storeOnStrand(ConflictCoordinator* self,
                                                      std::weak_ptr<ConflictArbiter> arbiter);
    static boost::asio::awaitable<std::shared_ptr<ConflictArbiter>> lockOnStrand(ConflictCoordinator* self);

    // On the strand, which it checks: the one way to the reference.
    std::weak_ptr<ConflictArbiter>& arbiter();

    boost::asio::any_io_executor strand_;
    std::weak_ptr<ConflictArbiter> arbiter_;
};

} // namespace morvane
