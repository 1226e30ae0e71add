#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ConflictCoordinator;
class MCPApprovalServer;

// Carries what a run's sandbox reports of git, gh, shell commands and agent-shell activity to
// the conflict coordinator, attributed to the backend's current session. The backend keeps
// nothing of a report, emits nothing and answers nothing: the server answers the endpoint.
//
// One per backend, shared by all its runs. Reports pass through one FIFO and are handed on one
// at a time, each only after the previous one has reached the coordinator, so the events of a
// shell batch (delivered as consecutive handler calls) reach the arbiter in batch order. Every
// failure is silent: a released backend, a missing session or coordinator, a coordinator without
// arbiter, or an arbiter that throws drop the report and the queue goes on.
//
// Create it once the backend is held by a shared_ptr (it needs the backend's weak reference).
// The server's report tables hold it until the run's token is withdrawn; it holds the backend
// only weakly, so `attribute` must not capture a strong reference to it.
class ClaudeCommandReports : public std::enable_shared_from_this<ClaudeCommandReports> {
public:
    // Where a report goes now.
    struct Target {
        SessionID sessionID;
        std::shared_ptr<ConflictCoordinator> coordinator;
    };
    // Reads the backend's session and conflict coordinator on the backend's own strand; nothing
    // when either is absent. Called only while the backend is held, so it may refer to the
    // backend without owning it.
    using Attribution = std::function<boost::asio::awaitable<std::optional<Target>>()>;

    // The report endpoints a run's handlers are registered for.
    struct Kinds {
        bool git = false;
        bool gh = false;
        bool command = false;
        bool shell = false;
        friend bool operator==(const Kinds&, const Kinds&) = default;
    };
    // A container run gets all four with the git interceptor installed, else the agent shell's
    // alone. A host run gets all four on a host of the system's own Linux distribution or with
    // the agent shell enabled on the host, else none (nothing there would report).
    static Kinds kindsFor(const std::optional<ContainerSpec>& container, bool hostIsTavix,
                          bool hostTolmEnabled);

    static std::shared_ptr<ClaudeCommandReports> create(boost::asio::any_io_executor executor,
                                                        std::weak_ptr<void> backend, Attribution attribute);

    // Installs the handlers of `kinds` under the run's token, git, gh, command and shell in that
    // order, each replacing what the token had there.
    boost::asio::awaitable<void> registerHandlers(MCPApprovalServer& server, std::string token, Kinds kinds);

private:
    using Report = std::variant<MCPReportRecords::GitReportCall, MCPReportRecords::GhReportCall,
                                MCPReportRecords::CommandReportCall, MCPReportRecords::ShellReportCall>;

    ClaudeCommandReports(boost::asio::any_io_executor executor, std::weak_ptr<void> backend,
                         Attribution attribute);

    // Called by the server's handlers; returns at once.
    void enqueue(Report report);
    static boost::asio::awaitable<void> drain(std::shared_ptr<ClaudeCommandReports> self);
    static boost::asio::awaitable<void> deliver(std::weak_ptr<void> backend, Attribution attribute,
                                                Report report);

    boost::asio::any_io_executor strand_;
    std::weak_ptr<void> backend_;
    Attribution attribute_;
    // Touched only on the strand.
    std::deque<Report> queue_;
    bool draining_ = false;
};

} // namespace morvane
