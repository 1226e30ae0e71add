#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

using GitReportCall = MCPReportRecords::GitReportCall;
using GhReportCall = MCPReportRecords::GhReportCall;
using CommandReportCall = MCPReportRecords::CommandReportCall;
using ShellReportCall = MCPReportRecords::ShellReportCall;

ClaudeCommandReports::Kinds ClaudeCommandReports::kindsFor(const std::optional<ContainerSpec>& container,
                                                           bool hostIsTavix, bool hostTolmEnabled) {
    constexpr Kinds all{true, true, true, true};
    if (container) return container->installGitInterceptor() ? all : Kinds{false, false, false, true};
    if (hostIsTavix || hostTolmEnabled) return all;
    return Kinds{};
}

std::shared_ptr<ClaudeCommandReports> ClaudeCommandReports::create(asio::any_io_executor executor,
                                                                   std::weak_ptr<void> backend,
                                                                   Attribution attribute) {
    return std::shared_ptr<ClaudeCommandReports>(
        new ClaudeCommandReports(std::move(executor), std::move(backend), std::move(attribute)));
}

ClaudeCommandReports::ClaudeCommandReports(asio::any_io_executor executor, std::weak_ptr<void> backend,
                                           Attribution attribute)
    : strand_(asio::make_strand(std::move(executor))), backend_(std::move(backend)),
      attribute_(std::move(attribute)) {}

asio::awaitable<void> ClaudeCommandReports::registerHandlers(MCPApprovalServer& server, std::string token,
                                                             Kinds kinds) {
    const std::shared_ptr<ClaudeCommandReports> self = shared_from_this();
    if (kinds.git) {
        GitReportHandler handler = [self](GitReportCall call) { self->enqueue(std::move(call)); };
        co_await server.registerGitReport(token, std::move(handler));
    }
    if (kinds.gh) {
        GhReportHandler handler = [self](GhReportCall call) { self->enqueue(std::move(call)); };
        co_await server.registerGhReport(token, std::move(handler));
    }
    if (kinds.command) {
        CommandReportHandler handler = [self](CommandReportCall call) { self->enqueue(std::move(call)); };
        co_await server.registerCommandReport(token, std::move(handler));
    }
    if (kinds.shell) {
        ShellReportHandler handler = [self](ShellReportCall call) { self->enqueue(std::move(call)); };
        co_await server.registerShellReport(token, std::move(handler));
    }
}

// Posting keeps the order of the calls: the server calls the handlers of one request one after
// the other, and a strand runs what is posted to it in the order it was posted.
void ClaudeCommandReports::enqueue(Report report) {
    asio::post(strand_, [self = shared_from_this(), report = std::move(report)]() mutable {
        self->queue_.push_back(std::move(report));
        if (self->draining_) return;
        self->draining_ = true;
        asio::co_spawn(self->strand_, drain(self), asio::detached);
    });
}

asio::awaitable<void> ClaudeCommandReports::drain(std::shared_ptr<ClaudeCommandReports> self) {
    for (;;) {
        // Back on the strand after every await, so the queue is only touched there.
        if (self->queue_.empty()) {
            self->draining_ = false;
            co_return;
        }
        Report report = std::move(self->queue_.front());
        self->queue_.pop_front();
        try {
            co_await deliver(self->backend_, self->attribute_, std::move(report));
        } catch (...) {
            // A report is never worth stopping the queue for: the ones behind it still count.
            logDroppedError(LogCategory::backend, "Could not deliver a command report");
        }
    }
}

asio::awaitable<void> ClaudeCommandReports::deliver(std::weak_ptr<void> backend, Attribution attribute,
                                                    Report report) {
    std::optional<Target> target;
    {
        const std::shared_ptr<void> alive = backend.lock();
        if (!alive || !attribute) co_return;
        target = co_await attribute();
    }
    if (!target || !target->coordinator) co_return;
    ConflictCoordinator& coordinator = *target->coordinator;

    // A report's own session is never trusted: the run's token already says whose sandbox it
    // came from. Of git and gh reports the arbiter needs only what ran and how it ended.
    if (auto* git = std::get_if<GitReportCall>(&report)) {
        co_await coordinator.observeGitOp(std::move(target->sessionID), std::move(git->argv), git->exitCode);
    } else if (auto* gh = std::get_if<GhReportCall>(&report)) {
        co_await coordinator.observeGhOp(std::move(target->sessionID), std::move(gh->argv), gh->exitCode);
    } else if (auto* command = std::get_if<CommandReportCall>(&report)) {
        co_await coordinator.observeCommand(std::move(target->sessionID), std::move(*command));
    } else if (auto* shell = std::get_if<ShellReportCall>(&report)) {
        co_await coordinator.observeShellEvent(std::move(target->sessionID), std::move(*shell));
    }
}

} // namespace morvane
