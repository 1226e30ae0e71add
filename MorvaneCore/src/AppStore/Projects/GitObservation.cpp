// The git and gh runs agents report from their sandboxes, and the agent shell's events. Only
// chats of managed repositories are watched: their git and gh activity feeds the control panel,
// a git run that can change a chat's commits or files reconciles the file locks at once, and an
// agent's merge is handed to the store's shipping, which may mark the chat shipped.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Commands/GhCommandSummary.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The git runs after which a chat may hold other commits or files than its locks say.
bool changesLockedWork(std::string_view kind) {
    static constexpr std::string_view kinds[] = {"merge",      "commit", "rebase", "reset",
                                                 "cherryPick", "revert", "restore"};
    for (const auto candidate : kinds)
        if (candidate == kind) return true;
    return false;
}

// Folders, targets and reasons come from the agent's shell as freely as its words: a line break
// in one must not start a log line of its own.
std::string logged(std::string_view text) {
    return CommandLineRedaction::escapedControls(text);
}

} // namespace

asio::awaitable<std::optional<ProjectRegistry::ManagedChat>>
ProjectRegistry::managedChat(const SessionID& sessionID) {
    auto found = state_.controllers().find(sessionID);
    // A chat of another machine has no controller here; its own machine observes it.
    if (found == state_.controllers().end()) co_return std::nullopt;
    std::shared_ptr<SessionController> controller = found->second;
    Session session = (co_await controller->snapshot()).session;
    auto project = state_.projectsByID().find(session.projectID);
    if (project == state_.projectsByID().end()) co_return std::nullopt;
    if (!ProjectCloner::isControlled(project->second.rootPath)) co_return std::nullopt;
    co_return ManagedChat{std::move(controller), std::move(session)};
}

void ProjectRegistry::appendInterceptorEvent(GitInterceptorEvent event) {
    const auto limit = static_cast<std::size_t>(state_.maxInterceptorEvents());
    table_.modifyGitInterceptorEvents([&](auto& events) {
        events.insert(events.begin(), std::move(event));
        if (events.size() > limit) events.resize(limit);
    });
}

// Each hop holds the store, and with it the registry, until the observation has ended.
asio::awaitable<void> ProjectRegistry::observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                                    std::int64_t exitCode) {
    auto self = state_.sharedState();
    co_await runOn(mainAsio_, observeGitOpOnMain(std::move(sessionID), std::move(argv), exitCode));
}

asio::awaitable<void> ProjectRegistry::observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                                   std::int64_t exitCode) {
    auto self = state_.sharedState();
    co_await runOn(mainAsio_, observeGhOpOnMain(std::move(sessionID), std::move(argv), exitCode));
}

asio::awaitable<void> ProjectRegistry::observeShellEvent(SessionID sessionID,
                                                         MCPReportRecords::ShellReportCall call) {
    auto self = state_.sharedState();
    co_await runOn(mainAsio_, observeShellEventOnMain(std::move(sessionID), std::move(call)));
}

asio::awaitable<void> ProjectRegistry::observeGitOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                          std::int64_t exitCode) {
    const std::optional<GitCommandSummary::ObservedGitOp> op =
        GitCommandSummary::classify(std::span<const std::string>(argv));
    if (!op) co_return;
    const std::optional<ManagedChat> chat = co_await managedChat(sessionID);
    if (!chat) co_return;
    if (op->isMutating)
        appendInterceptorEvent(
            GitInterceptorEvent::observed(sessionID, chat->session.title, *op, exitCode, state_.now()()));
    // A failed run changed nothing worth reconciling; it stays in the feed all the same.
    if (exitCode != 0 || !changesLockedWork(op->kind)) co_return;
    logNotice(LogCategory::locks,
              "LOCKTRACE observed-git session=" + sessionID.rawValue() + " op=" + op->kind);
    co_await fileLocks_.reconcileLocks();
    if (op->isMerge) co_await state_.events().agentMerged(sessionID);
}

asio::awaitable<void> ProjectRegistry::observeGhOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                         std::int64_t exitCode) {
    const std::optional<GhCommandSummary::ObservedGhOp> op =
        GhCommandSummary::classify(std::span<const std::string>(argv));
    if (!op) co_return;
    const std::optional<ManagedChat> chat = co_await managedChat(sessionID);
    if (!chat) co_return;
    // A pull request merged on the forge lands nothing in this checkout, so it is only listed.
    appendInterceptorEvent(
        GitInterceptorEvent::observed(sessionID, chat->session.title, *op, exitCode, state_.now()()));
}

asio::awaitable<void> ProjectRegistry::observeShellEventOnMain(SessionID sessionID,
                                                               MCPReportRecords::ShellReportCall call) {
    using Kind = MCPReportRecords::ShellReportCall::Kind;
    // Every event is kept, whether or not the chat is one of ours to watch.
    state_.tolmEvents()->record(sessionID, call, std::nullopt, state_.now()());
    const std::string head = "CMDTRACE session=" + sessionID.rawValue() + " src=tolm kind=";

    if (const auto* exec = call.kind.as<Kind::Exec>()) {
        if (exec->argv.empty()) co_return;
        const std::vector<std::string> rest(exec->argv.begin() + 1, exec->argv.end());
        if (exec->argv.front() == "git") {
            co_await observeGitOpOnMain(sessionID, rest, exec->exitCode);
        } else if (exec->argv.front() == "gh") {
            co_await observeGhOpOnMain(sessionID, rest, exec->exitCode);
        } else {
            MCPReportRecords::CommandReportCall report;
            report.argv = exec->argv;
            report.cwd = exec->cwd;
            report.exitCode = exec->exitCode;
            report.durationMs = exec->durationMs;
            report.source = MCPReportRecords::CommandReportCall::Source::tolm;
            report.sessionID = sessionID.rawValue();
            co_await shipping_.observeCommandOnMain(sessionID, std::move(report));
        }
    } else if (const auto* cd = call.kind.as<Kind::Cd>()) {
        logNotice(LogCategory::commands, head + "cd from=" + logged(cd->from) + " to=" + logged(cd->to));
    } else if (const auto* exported = call.kind.as<Kind::Export>()) {
        logNotice(LogCategory::commands,
                  head + logged(exported->op) + " names=" + logged(text::joined(exported->names, ",")));
    } else if (const auto* redirect = call.kind.as<Kind::Redirect>()) {
        logNotice(LogCategory::commands, head + "redirect op=" + logged(redirect->op) + " target=" +
                                             (redirect->target ? logged(*redirect->target) : "-") +
                                             " bytes=" + std::to_string(redirect->bytes));
    } else if (const auto* cmdsub = call.kind.as<Kind::Cmdsub>()) {
        logNotice(LogCategory::commands, head + "cmdsub bytes=" + std::to_string(cmdsub->bytes));
    } else if (const auto* pipe = call.kind.as<Kind::Pipe>()) {
        logNotice(LogCategory::commands, head + "pipe link=" + std::to_string(pipe->fromIndex) + "->" +
                                             std::to_string(pipe->toIndex) +
                                             " bytes=" + std::to_string(pipe->bytes));
    } else if (const auto* fallback = call.kind.as<Kind::Fallback>()) {
        logNotice(LogCategory::commands, head + "fallback reason=" + logged(fallback->reason));
    } else if (const auto* dropped = call.kind.as<Kind::Dropped>()) {
        logNotice(LogCategory::commands, head + "dropped count=" + std::to_string(dropped->count));
    }
}

} // namespace morvane
