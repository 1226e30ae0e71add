// The commands agents report having run, other than the git and gh runs the git observers
// take: recognised ones become the control panel's command list and a trace line, and in a chat
// that works directly on its project's trunk, the files a shell command changed outside the
// editing tools land on the trunk at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/CommandSummary.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view residueMessage = "skerrow: captured shell edit";
constexpr std::size_t residueNamedPaths = 3;

// What the command summary knows of the report's program. A program outside its table gets a
// generic classification that claims no writes; it counts as unknown here, so that it is neither
// listed nor taken for read-only.
std::optional<CommandSummary::ObservedCommand>
classifiedReport(const MCPReportRecords::CommandReportCall& call) {
    std::optional<CommandSummary::ObservedCommand> command;
    if (!call.argv.empty())
        command = CommandSummary::classify(std::span<const std::string>(call.argv));
    else if (call.commandLine && !call.commandLine->empty())
        command = CommandSummary::classify(*call.commandLine);
    if (command && !command->recognized) return std::nullopt;
    return command;
}

// "a, b, c" for up to three paths; "a, b, c +2 more" beyond.
std::string residuePathList(const std::vector<std::string>& paths) {
    if (paths.size() <= residueNamedPaths) return text::joined(paths, ", ");
    const std::vector<std::string> named(paths.begin(), paths.begin() + residueNamedPaths);
    return text::joined(named, ", ") + " +" + std::to_string(paths.size() - residueNamedPaths) + " more";
}

std::string commandTrace(const SessionID& id, const MCPReportRecords::CommandReportCall& call,
                         const CommandSummary::ObservedCommand& command) {
    return "CMDTRACE session=" + id.rawValue() + " src=" + std::string(rawValue(call.source)) +
           " cmd=" + command.command + " exit=" + std::to_string(call.exitCode) +
           " dur=" + std::to_string(call.durationMs.value_or(-1)) + "ms label=" + command.label;
}

} // namespace

asio::awaitable<void> Shipping::observeCommand(SessionID sessionID,
                                               MCPReportRecords::CommandReportCall call) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await runOn(main_, observeCommandOnMain(std::move(sessionID), std::move(call)));
}

asio::awaitable<void> Shipping::observeCommandOnMain(SessionID sessionID,
                                                     MCPReportRecords::CommandReportCall call) {
    const std::optional<CommandSummary::ObservedCommand> command = classifiedReport(call);
    auto found = state_.controllers().find(sessionID);
    if (found == state_.controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    const Session session = (co_await controller->snapshot()).session;
    auto project = state_.projectsByID().find(session.projectID);
    if (project == state_.projectsByID().end()) co_return;
    // Only chats of managed repositories are watched; nothing is recorded of the others.
    if (!ProjectCloner::isControlled(project->second.rootPath)) co_return;

    // A read-only command the summary recognises changed nothing, and what git and gh change
    // is the git observers' to track, so neither captures.
    const bool readOnly = command && !command->isMutating;
    if (session.worktreePath && *session.worktreePath == project->second.resolvedTrunkPath() && !readOnly &&
        !isVCSCommand(call))
        co_await captureCommandResidue(sessionID, controller, session, *session.worktreePath);

    if (!command) co_return;
    const auto source = call.source == MCPReportRecords::CommandReportCall::Source::shim
                            ? CommandInterceptorEvent::Source::shim
                            : CommandInterceptorEvent::Source::tracer;
    CommandInterceptorEvent event =
        CommandInterceptorEvent::observed(sessionID, session.title, *command, call.exitCode, call.durationMs,
                                          call.stdout, call.stderr, source, state_.now()());
    const auto limit = static_cast<std::size_t>(state_.maxCommandEvents());
    table_.modifyCommandInterceptorEvents([&](auto& events) {
        events.insert(events.begin(), std::move(event));
        if (events.size() > limit) events.resize(limit);
    });
    logNotice(LogCategory::commands, commandTrace(sessionID, call, *command));
}

asio::awaitable<void> Shipping::captureCommandResidue(SessionID sessionID,
                                                      std::shared_ptr<SessionController> controller,
                                                      Session session, std::string trunkPath) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Paths the chat holds locks on land with its edits, through the normal landing.
    std::set<std::string> locked;
    const DavevaLockManager::RawState raw = co_await state_.lockManager()->rawState();
    for (const auto& hold : raw.holds)
        if (hold.session == sessionID) locked.insert(hold.path);

    std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
    const std::vector<std::string> landed =
        co_await trunk->landResidue(trunkPath, sessionID, std::move(locked), std::string(residueMessage));
    if (landed.empty()) co_return;

    table_.modifySkerrowPendingByID([&](auto& pending) { pending[session.projectID] = true; });
    table_.modifySkerrowTurnLanded(
        [&](auto& byChat) { byChat[sessionID].insert(landed.begin(), landed.end()); });
    reconsiderSkerrowAutoIntegration(session.projectID);
    std::string note = "skerrow: captured untracked shell edit: " + residuePathList(landed);
    co_await controller->note(std::move(note), std::string("checkmark.circle"));
}

bool Shipping::isVCSCommand(const MCPReportRecords::CommandReportCall& call) {
    std::string_view program;
    if (!call.argv.empty()) {
        program = call.argv.front();
    } else if (call.commandLine) {
        const std::string_view line = *call.commandLine;
        const std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string_view::npos) {
            const std::size_t end = line.find_first_of(" \t", start);
            program =
                line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        }
    }
    const std::string_view name = text::lastPathComponent(program);
    return name == "git" || name == "gh";
}

std::string Shipping::outputPreview(std::string_view standardOutput, std::string_view standardError,
                                    std::size_t max) {
    return CommandInterceptorEvent::preview(standardOutput, standardError, max);
}

} // namespace morvane
