// What the engine's services and records hold the moment they are made, before anything has
// happened to them: the counters that number from 1, the agent backends' capabilities, and
// the properties that start empty, absent, false or zero.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "AppStore/AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/Todo.h"
#include "Process/ProcessTestSupport.h"

namespace morvane {
namespace {

using testing::runBounded;

// These traits match the exact type only: a const or reference form of an optional falls back to
// false. Callers therefore pass a type already stripped of both, as heldOnCreation does with
// remove_cvref_t.
template <class T> struct IsStdOptional : std::false_type {};
template <class T> struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Decides at compile time whether a type has a state that counts as empty. Optionals and shared
// pointers need their own traits because neither has an empty() member. Strings and containers are
// recognised by having one, and numbers and bool qualify through is_arithmetic_v. Any other type,
// such as a plain enum, does not qualify, and startsEmpty cannot be called with it.
template <class T>
inline constexpr bool hasEmptyValue = IsStdOptional<T>::value || IsSharedPtr<T>::value || isIdentifier<T> ||
                                      requires(const T& value) { value.empty(); } || std::is_arithmetic_v<T>;

// Empty, absent, false or zero, as the value's type has it.
template <class T>
    requires hasEmptyValue<T>
bool startsEmpty(const T& value) {
    // The order of the branches decides what empty means. An optional is judged by whether it
    // holds anything, not by what it holds, so an optional containing 0 or an empty string counts
    // as held. An identifier is judged by its raw value. Only arithmetic types reach the last
    // branch, where T{} is 0 or false.
    if constexpr (IsStdOptional<T>::value || IsSharedPtr<T>::value)
        return !value;
    else if constexpr (isIdentifier<T>)
        return value.rawValue().empty();
    else if constexpr (requires { value.empty(); })
        return value.empty();
    else
        return value == T{};
}

// The properties of `names` that a new T does not hold empty, or that T has no member of.
template <class T> std::vector<std::string> heldOnCreation(const std::vector<std::string_view>& names) {
    // Value-initialisation shows what a record holds when its maker sets nothing, so T must be
    // constructible without arguments. Every name is checked against this one object.
    const T fresh{};
    std::vector<std::string> faults;
    for (std::string_view name : names) {
        bool found = false;
        // Calls the lambda once for each public data member that T has described to
        // Boost.Describe. Members that are private, inherited or left out of the description are
        // not visited, so naming one of them is reported as no member.
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
            [&](auto D) {
                // Compares the text, since one side is a string_view. The return ends only the
                // call for this member; mp_for_each has no early exit and goes on to the next one.
                if (D.name != name) return;
                found = true;
                using M = std::remove_cvref_t<decltype(fresh.*D.pointer)>;
                // The type depends on the lambda's parameter, so the branch not taken is never
                // instantiated. Without if constexpr, a member whose type has no empty value would
                // stop the build at startsEmpty's constraint; this way it becomes a readable fault
                // in the test's output.
                if constexpr (!hasEmptyValue<M>)
                    faults.push_back(std::string(name) + " is of a type without an empty value");
                else if (!startsEmpty(fresh.*D.pointer))
                    faults.push_back(std::string(name) + " starts with a value");
            });
        // Without this a misspelt or renamed property would match nothing and the check would pass
        // without having looked at anything.
        if (!found) faults.push_back(std::string(name) + " is no member");
    }
    return faults;
}

// Hides the record type behind a function, so that checks for unrelated types fit in one vector.
struct RecordRow {
    std::string_view record;
    std::function<std::vector<std::string>()> faults;
};

// Nothing is checked here; the record is created when faults is called. The names are captured by
// copy because the parameter is gone by then. The views inside them stay valid since the rows
// below pass string literals, which live as long as the program.
template <class T> RecordRow recordRow(std::string_view record, std::vector<std::string_view> names) {
    return RecordRow{record, [names] { return heldOnCreation<T>(names); }};
}

TEST(InitialState, RecordsStartWithTheirListedPropertiesEmpty) {
    // Each row lists only the properties expected to be empty, and other members of the record are
    // not looked at. For ProjectSandbox the one name "image" is searched among the described
    // members: an empty value adds no fault, a set one adds "image starts with a value". A new
    // property that must start empty has to be added to its row by hand.
    const std::vector<RecordRow> rows{
        recordRow<ProjectSandbox>("ProjectSandbox", {"image"}),
        recordRow<ProjectSkerrow>("ProjectSkerrow", {"prelandHook"}),
        recordRow<Project>("Project", {"autoShipBranch", "defaultBackend", "worktreeBase", "setupScript",
                                       "sandbox", "skerrow", "archivedAt"}),
        recordRow<ProjectSummary>("ProjectSummary", {"hostID", "hostLabel"}),
        recordRow<Session>("Session", {"backendSessionID",
                                       "worktreePath",
                                       "branch",
                                       "baseSHA",
                                       "parentRef",
                                       "rootRef",
                                       "parentSessionID",
                                       "spawnedBySessionID",
                                       "rootSpawnedBySessionID",
                                       "model",
                                       "effort",
                                       "nativeTranscriptPath",
                                       "diffStat",
                                       "ahead",
                                       "behind",
                                       "shipBranch",
                                       "movedToDeviceID",
                                       "arrivedFromDeviceID",
                                       "spanfieldOriginDeviceID",
                                       "summary",
                                       "keywords",
                                       "lastTurnDisposition",
                                       "queuedMessage",
                                       "archivedAt",
                                       "movedAt",
                                       "arrivedAt",
                                       "lastUserMessageAt"}),
        recordRow<SessionSummary>("SessionSummary",
                                  {"keywords", "disposition", "diffStat", "pendingQuestionCount", "effort",
                                   "movedTo", "arrivedFromDeviceID", "hostID", "spawnedBySessionID",
                                   "rootSpawnedBySessionID", "foldedHostLabel", "lastUserMessageAt"}),
        recordRow<SpanfieldSessionMirror>("SpanfieldSessionMirror", {"summary"}),
        recordRow<PendingSpanfieldDispatch>("PendingSpanfieldDispatch", {"failure"}),
        recordRow<Todo>("Todo", {"projectID", "dispatchedSessionID", "summary", "triageLevel", "triageRank",
                                 "triageReason"}),
        recordRow<SessionHeader>("SessionHeader", {"backendSessionID", "revertEpoch"}),
    };
    // Comparing with an empty list, rather than asking whether the list is empty, makes a failure
    // print every fault of the record. A bad record does not keep the later ones from being
    // checked.
    for (const RecordRow& row : rows)
        EXPECT_EQ(row.faults(), std::vector<std::string>{}) << row.record;
}

// One observed property of a new service: what it shows against what it should.
struct ServiceRow {
    std::string_view service;
    std::string_view property;
    // Owned strings, because many of these values come from std::to_string, whose temporary result
    // would leave a string_view dangling.
    std::string shows;
    std::string declared;
};

// Gives every yes-or-no observation the same wording, so it can sit in a row beside the numbers.
// For optional values the callers pass the negation, so an absent value reads as "empty".
std::string emptiness(bool empty) {
    return empty ? "empty" : "held";
}

TEST(InitialState, ServicesStartEmptyAndTheirLogsNumberFromOne) {
    // Declared first and so destroyed last, after the services below that were given its executor.
    boost::asio::io_context io;
    const SessionID chat("S-1");
    const Date at = Date::fromReferenceSeconds(1000);
    // Rows store what was seen at the moment they were added, and the comparison waits until the
    // end. What a service shows before use must therefore be read before the call that changes it.
    std::vector<ServiceRow> rows;

    MeshDiagnosticsLog mesh(500);
    rows.push_back({"MeshDiagnosticsLog", "nextSeq", std::to_string(mesh.nextSeq()), "1"});
    rows.push_back({"MeshDiagnosticsLog", "events", emptiness(mesh.events().empty()), "empty"});
    rows.push_back(
        {"MeshDiagnosticsLog", "totalsByCategory", emptiness(mesh.totalsByCategory().empty()), "empty"});
    // Recording comes after the three reads above, which describe the untouched log. The returned
    // event must carry 1, the same number nextSeq announced beforehand, so the first number is
    // neither skipped nor used twice.
    const MeshDiagnosticsEvent firstMesh =
        mesh.record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info, "Connected", std::nullopt, at);
    rows.push_back({"MeshDiagnosticsLog", "the first event's seq", std::to_string(firstMesh.seq), "1"});

    TolmEventLog tolm(1000);
    // The same order as for the mesh log: the counter and the per-session values are read first,
    // then one event is recorded. The session has never been seen by this log, so its total must
    // read 0 and its lists must come back empty.
    rows.push_back({"TolmEventLog", "nextSeq", std::to_string(tolm.nextSeq()), "1"});
    rows.push_back({"TolmEventLog", "eventsBySession", emptiness(tolm.events(chat).empty()), "empty"});
    rows.push_back({"TolmEventLog", "totalsBySession", std::to_string(tolm.total(chat)), "0"});
    rows.push_back(
        {"TolmEventLog", "environmentsBySession", emptiness(tolm.environments(chat).empty()), "empty"});
    using Call = MCPReportRecords::ShellReportCall;
    const TolmEvent firstTolm =
        tolm.record(chat, Call{Call::Kind::exec({"ls"}, "/w", 0, std::nullopt), std::nullopt, std::nullopt},
                    std::nullopt, at);
    rows.push_back({"TolmEventLog", "the first event's seq", std::to_string(firstTolm.seq), "1"});

    ApprovalCoordinator approvals(io.get_executor());
    // The coordinator's state is read through runBounded, on the same io_context whose executor it
    // was created with. The pending requests are read before any request has been made.
    rows.push_back({"ApprovalCoordinator", "pendingRequests",
                    emptiness(runBounded(io, approvals.outstandingRequests()).empty()), "empty"});
    // No standing permission answers even the most harmless call.
    rows.push_back({"ApprovalCoordinator", "alwaysRules",
                    emptiness(!runBounded(
                        io, approvals.cachedDecision("Read", JSONValue::parse(R"({"path":"a.txt"})")))),
                    "empty"});

    IncrementalTranscriptProjection projection;
    rows.push_back({"IncrementalTranscriptProjection", "sealedItems",
                    std::to_string(projection.sealedItemCount()), "0"});

    const CodexAppServerDecoder decoder;
    rows.push_back({"CodexAppServerDecoder", "startedToolCallIDs",
                    emptiness(decoder.startedToolCallIDs().empty()), "empty"});

    auto server = MCPApprovalServer::create(io.get_executor(), std::chrono::seconds(20));
    // The server has been created but not started, so its port must still read 0 and its socket
    // path must be absent.
    rows.push_back({"MCPApprovalServer", "port", std::to_string(runBounded(io, server->port())), "0"});
    rows.push_back({"MCPApprovalServer", "boundUnixSocketPath",
                    emptiness(!runBounded(io, server->boundUnixSocketPath())), "empty"});

    auto listener = HostShellEventListener::create(io.get_executor());
    rows.push_back(
        {"HostShellEventListener", "boundPort", emptiness(!runBounded(io, listener->boundPort())), "empty"});
    // Without a sink a shell gets no hook, and nothing is started for it.
    rows.push_back(
        {"HostShellEventListener", "sink", emptiness(!runBounded(io, listener->register_("host"))), "empty"});
    // The port is read a second time, after register_ was turned down. The first reading alone
    // would not show whether the refused call had bound one.
    rows.push_back({"HostShellEventListener", "boundPort after a refused registration",
                    emptiness(!runBounded(io, listener->boundPort())), "empty"});

    // These expectations are not fatal, so every differing row is reported and the stop below is
    // still reached.
    for (const ServiceRow& row : rows)
        EXPECT_EQ(row.shows, row.declared) << row.service << "." << row.property;
    // The stop needs io to run on, so it has to come before the end of the scope, where io is
    // destroyed.
    runBounded(io, server->stop());
}

TEST(InitialState, AgentBackendsStartWithTheirDeclaredCapabilities) {
    // The order of these declarations matters: locals are destroyed in reverse, so the backends in
    // rows go first, then the approvals, the process host and the settings, and last the
    // io_context that all of them depend on directly or through each other.
    boost::asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    auto approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());

    const std::vector<SandboxMode> allModes{SandboxMode::readOnly, SandboxMode::workspaceWrite,
                                            SandboxMode::fullAccess};
    // The full set of scopes is expected of ClaudeCodeBackend only; CodexAppServerBackend is held
    // to the session scope alone.
    const std::set<AlwaysScope> allScopes{AlwaysScope::session, AlwaysScope::toolName,
                                          AlwaysScope::toolNameWithPattern};
    // Holds each backend through the common AgentBackend interface, so one loop can read the
    // capabilities of both.
    struct Row {
        std::string_view backend;
        std::shared_ptr<AgentBackend> instance;
        BackendCapabilities declared;
    };
    // Most arguments of BackendCapabilities are plain bools told apart by position, so two swapped
    // ones would still compile; the inline names are there to keep them in order. The two rows
    // differ in four places: the scopes, canModifyToolInput, emitsFileChangeEvents and the sandbox
    // modes, which are empty for ClaudeCodeBackend and all three for CodexAppServerBackend.
    const std::vector<Row> rows{
        {"ClaudeCodeBackend",
         ClaudeCodeBackend::create(io.get_executor(), ClaudeCodeConfiguration::application(), host, nullptr,
                                   approvals, nullptr, nullptr, nullptr, nullptr, {}, settings),
         BackendCapabilities(/*interactiveApprovals*/ true, allScopes, /*canModifyToolInput*/ true,
                             /*partialMessageStreaming*/ true, /*emitsThinking*/ true,
                             /*emitsFileChangeEvents*/ false, /*nativeResume*/ true, /*sandboxModes*/ {},
                             /*followUpWhileRunning*/ false)},
        {"CodexAppServerBackend",
         CodexAppServerBackend::create(io.get_executor(), CodexAppServerBackend::Configuration{}, host,
                                       approvals, settings),
         BackendCapabilities(/*interactiveApprovals*/ true, {AlwaysScope::session},
                             /*canModifyToolInput*/ false,
                             /*partialMessageStreaming*/ true, /*emitsThinking*/ true,
                             /*emitsFileChangeEvents*/ true, /*nativeResume*/ true, allModes,
                             /*followUpWhileRunning*/ false)},
    };
    for (const Row& row : rows) {
        // The trace lasts for one pass of the loop and adds the backend's name to each failure in
        // it, which the field comparisons alone would not show.
        SCOPED_TRACE(std::string(row.backend));
        const BackendCapabilities& held = row.instance->capabilities();
        // Fields are compared one by one so that a failure names the capability that differs. A
        // capability added to the type later is not covered until it gets a line here.
        EXPECT_EQ(held.interactiveApprovals, row.declared.interactiveApprovals);
        EXPECT_EQ(held.allowAlwaysScopes, row.declared.allowAlwaysScopes);
        EXPECT_EQ(held.canModifyToolInput, row.declared.canModifyToolInput);
        EXPECT_EQ(held.partialMessageStreaming, row.declared.partialMessageStreaming);
        EXPECT_EQ(held.emitsThinking, row.declared.emitsThinking);
        EXPECT_EQ(held.emitsFileChangeEvents, row.declared.emitsFileChangeEvents);
        EXPECT_EQ(held.nativeResume, row.declared.nativeResume);
        EXPECT_EQ(held.sandboxModes, row.declared.sandboxModes);
        EXPECT_EQ(held.followUpWhileRunning, row.declared.followUpWhileRunning);
    }
    // Of the backends, only Claude Code may change a call's input.
    for (const Row& row : rows)
        EXPECT_EQ(row.instance->capabilities().canModifyToolInput, row.backend == "ClaudeCodeBackend");
}

TEST(InitialState, TheStoreStartsWithItsListedPropertiesEmpty) {
    testing::AppStoreHarness h;
    h.onMain([&] {
        // A const reference limits the rows to const accessors, so reading one property cannot go
        // through a call that changes the store.
        const AppStore& s = *h.store;
        // The properties have many different types, so each is reduced to a bool by startsEmpty as
        // the list is built. Unlike the record check above, which reports an unsuitable type while
        // running, a property without an empty value fails to compile here. Properties that belong
        // to a part of the store, such as openChat() or fileLocks(), are listed by their own name
        // only.
        const std::vector<std::pair<std::string_view, bool>> rows{
            {"bashBlockLines", startsEmpty(s.openChat().bashBlockLines())},
            {"todoSummarySignatures", startsEmpty(s.todoList().todoSummarySignatures())},
            {"persistedBashGists", startsEmpty(s.openChat().persistedBashGists())},
            {"persistedBlockInputs", startsEmpty(s.openChat().persistedBlockInputs())},
            {"activityByDay", startsEmpty(s.dashboards().activityByDay())},
            {"firstMessages", startsEmpty(s.chats().firstMessages())},
            {"bashBlockInputs", startsEmpty(s.openChat().bashBlockInputs())},
            {"skerrowAutoIntegrateTasks", startsEmpty(s.shipping().skerrowAutoIntegrateTasks())},
            {"materializedLockWork", startsEmpty(s.fileLocks().materializedLockWork())},
            {"meshTopicSubscriptions", startsEmpty(s.meshMessenger().meshTopicSubscriptions())},
            {"observers", startsEmpty(s.observers())},
            {"shippedAt", startsEmpty(s.shippedAt())},
            {"composerPendingText", startsEmpty(s.composerTyping().composerPendingText())},
            {"composerPublishTasks", startsEmpty(s.composerTyping().composerPublishTasks())},
            {"composerRemoteExpiryTasks", startsEmpty(s.composerTyping().composerRemoteExpiryTasks())},
            {"spanfieldRebalanceLastAttempt", startsEmpty(s.runners().spanfieldRebalanceLastAttempt())},
            {"contentionNoteSignatures", startsEmpty(s.fileLocks().contentionNoteSignatures())},
            {"orchestraWorkerRunTasks", startsEmpty(s.orchestrator().orchestraWorkerRunTasks())},
            {"cloudPeerDisconnectedSince", startsEmpty(s.cloudPeerDisconnectedSince())},
            {"triageTokens", startsEmpty(s.todoList().triageTokens())},
            {"todoSummaries", startsEmpty(s.todoList().todoSummaries())},
            {"lastIngestedSeq", startsEmpty(s.lastIngestedSeq())},
            {"editToolUseByPath", startsEmpty(s.fileLocks().editToolUseByPath())},
            {"openSession", startsEmpty(s.openSession())},
            {"pendingConflict", startsEmpty(s.pendingConflict())},
            {"lastOpenDisplayRefreshAt", startsEmpty(s.openChat().lastOpenDisplayRefreshAt())},
            {"latestRateLimit", startsEmpty(s.latestRateLimit())},
            {"subscriptionUsage", startsEmpty(s.dashboards().subscriptionUsage())},
            {"codexUsage", startsEmpty(s.codexUsage())},
            {"lastUsageFetchAt", startsEmpty(s.dashboards().lastUsageFetchAt())},
            {"usageBackoffUntil", startsEmpty(s.dashboards().usageBackoffUntil())},
            {"syncBroadcastContinuation", startsEmpty(s.syncBroadcastContinuation())},
            {"openPendingSpanfield", startsEmpty(s.openPendingSpanfield())},
            {"tailnetLoginURL", startsEmpty(s.remoteAccess().tailnetLoginURL())},
            {"syncPairedStore", startsEmpty(s.remoteAccess().syncPairedStore())},
            {"macPairContinuation", startsEmpty(s.remoteAccess().macPairContinuation())},
            {"runnerCredentialVault", startsEmpty(s.runnerCredentialVault())},
        };
        // All the values were taken before the first expectation runs, and each failure is
        // reported separately, so a single run shows every property that starts with a value.
        for (const auto& [property, empty] : rows)
            EXPECT_TRUE(empty) << "AppStore." << property;
    });
}

} // namespace
} // namespace morvane
