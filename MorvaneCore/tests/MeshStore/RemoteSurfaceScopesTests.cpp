// Every call of the remote surface from an outside device at each scope, against a real store: the
// store's own sync host listens on loopback, three devices pair through its pairing window with the
// claims view, approve and control, and each sends the same table of messages. A refusal must
// carry the host's exact text and code and leave the store as it was; a served call must reach the
// store (its own answer, or a failure of the store call that is no scope refusal).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeshStoreSupport/RemoteSurfaceRig.h"
#include "MeshStoreSupport/ScopedDeviceRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {
namespace {

// One table of messages is sent by three paired devices, and after each exchange the host's
// answers are checked against the refusal, or the lack of one, that the row gives for that scope.
// Around a refused call the test takes two snapshots of the store, the host and the chat backends,
// and they must be equal. All devices share one store and run the table in order, so whatever a
// served row changes is still there for later rows and later devices. The fixture supplies the
// pairing, the snapshots and the pumping that lets the host work while a device waits.
constexpr const char* remoteScopesProject = "0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9";

// What a refused call must not have changed.
struct RemoteScopesState {
    std::vector<Project> projects;
    std::vector<SessionSummary> summaries;
    std::vector<Todo> todos;
    // The store's list of paired devices, compared by content; hostDevices below counts the sync
    // host's own list, so a change to either side shows.
    std::vector<PairedDevice> paired;
    std::optional<std::string> pairingQR;
    std::map<SessionID, app_store::RemoteLockSession> locks;
    // Optional, so that a setting that was never stored differs from one stored as false.
    std::optional<bool> cloudApprovals;
    std::size_t credentialManifests = 0;
    bool macPairPending = false;
    // This and the next two counts are sums over all chat backends, so a command that reached any
    // chat shows up.
    int interrupts = 0;
    std::size_t decisions = 0;
    std::size_t inputs = 0;
    std::size_t hostDevices = 0;

    // Compares every field, so a field added here is covered at once, but state() must also fill
    // it: left at its default, it would be equal in both snapshots and hide a change.
    bool operator==(const RemoteScopesState&) const = default;
};

template <class C> bool remoteScopesHas(const std::vector<HostMsg>& answers) {
    for (const HostMsg& answer : answers)
        if (answer.template payloadIf<C>()) return true;
    return false;
}

// Keeps every error in order of arrival, so that the caller can insist on exactly one for a
// refusal.
std::vector<WireError> remoteScopesErrors(const std::vector<HostMsg>& answers) {
    std::vector<WireError> errors;
    for (const HostMsg& answer : answers)
        if (const auto* error = answer.payloadIf<HostMsg::Error>()) errors.push_back(*error);
    return errors;
}

class RemoteSurfaceScopesTest : public RemoteSurfaceRig {
protected:
    void TearDown() override {
        // The scripted devices end before the host stops.
        scopedDevices.clear();
        RemoteSurfaceRig::TearDown();
    }

    // A device paired through a window the host's user opened at control scope: the device's
    // claim is what limits it.
    ScopedDevice& pair(DeviceScope claim) {
        const std::optional<PairingPayload> window = openPairingWindow(DeviceScope::control);
        // If no window opened, the secret is empty instead of being read from an empty optional,
        // and the welcome checks below judge the result.
        const std::vector<std::uint8_t> secret = window ? window->pairingSecret : std::vector<std::uint8_t>();
        // Devices are held by pointer because pair returns a reference into this list: a later
        // pairing may move the vector's storage, but the device itself stays where it is.
        scopedDevices.push_back(
            std::make_unique<ScopedDevice>(lanPort(), secret, std::string(rawValue(claim))));
        ScopedDevice& device = *scopedDevices.back();
        std::optional<HostMsg> welcome = device.awaitWelcome(pump());
        // These are EXPECT checks because ASSERT returns without a value, which a function
        // returning a reference cannot do. The test looks at HasFailure after pairing instead.
        EXPECT_TRUE(welcome) << device.transcript();
        if (welcome) {
            const auto* payloadOf = welcome->payloadIf<HostMsg::WelcomeCase>();
            EXPECT_TRUE(payloadOf);
            // A device that claims view in a window opened at control must be granted view, not
            // control.
            if (payloadOf) EXPECT_EQ(payloadOf->grantedScope, claim);
        }
        return device;
    }

    // Hands a device the rig's settle, so that the host keeps running while the device waits for
    // an answer. The function captures the fixture and must not outlive it.
    ScopedDevice::Pump pump() {
        return [this](const std::function<bool()>& done) { return settle(done); };
    }
    // Runs for the whole duration with no condition to end it early, because it gives time for
    // effects that may or may not come.
    void idle(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            // An I/O context that has run out of work stays stopped, and run_for would then return
            // at once without running handlers posted since. Restarting before each slice lets
            // them run.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    // Everything read from the store is taken in one onMain call, so those fields belong to the
    // same moment. The host and the backends are read afterwards, which is why callers let the
    // system idle first.
    RemoteScopesState state() {
        RemoteScopesState now;
        std::shared_ptr<SyncHost> host;
        onMain([&] {
            now.projects = store->projects();
            now.summaries = store->summaries();
            now.todos = store->todoList().todos();
            now.paired = store->remoteAccess().pairedDevices();
            now.pairingQR = store->remoteAccess().pairingQR();
            now.locks = store->remoteLockSessions();
            now.cloudApprovals = store->userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey);
            now.credentialManifests = store->signIns().deviceCredentialManifests().size();
            now.macPairPending = store->remoteAccess().pendingMacPairRequest().has_value();
            // The shared pointer is copied out so that the host can be asked for its devices after
            // the onMain call has ended.
            host = store->remoteAccess().syncHost();
        });
        // With no host running the count stays 0.
        if (host) now.hostDevices = run(host->pairedDevices()).size();
        // The lock covers both the map and the counters read from each backend, and it is taken
        // only after the host has answered, so it is not held during that wait.
        std::lock_guard guard(backendsMutex);
        for (const auto& [id, backend] : backends) {
            now.interrupts += backend->interrupts;
            now.decisions += backend->decidedBy.size();
            now.inputs += backend->scripted->sent.size();
        }
        return now;
    }

    std::vector<std::unique_ptr<ScopedDevice>> scopedDevices;
};

TEST_F(RemoteSurfaceScopesTest, EachScopeIsServedOrRefusedAndARefusalChangesNothing) {
    // The chat and its events are saved before the host starts, and most rows on a chat name this
    // one.
    saveChatWithEvents("scoped-chat", 4);
    startHost();
    const SessionID chat("scoped-chat");
    const ProjectID projectID = project.id;
    // Cloud approvals on, so that an update turning them off has something to change.
    onMain([&] { store->userDefaults().set(SyncedSettings::resolveApprovalsViaCloudKey, true); });

    // The text tells which rule refused. A view device answering an approval gets "scope too low",
    // while an interrupt gets "control scope required" from both view and approve.
    const char* low = "scope too low";
    const char* control = "control scope required";
    // The roster row expects this text at control too: these devices hold the scope but are not
    // accepted as mac peers.
    const char* macPeer = "roster push requires a control-scope mac peer";
    using Answers = std::vector<HostMsg>;
    using Check = std::function<void(const Answers&)>;
    // A row pairs one message with its expected outcome at each scope. Exactly one of two things
    // is tested: the refusal text where there is one, or the absence of an unauthorized error plus
    // the optional check.
    struct Row {
        const char* name;
        // The same message is sent by every device, so its request ID repeats: "t-1" goes out
        // three times, once on each connection.
        ClientMsg message;
        // The refusal at view / approve / control; null: served.
        const char* view;
        const char* approve;
        const char* control;
        // What a served call answers or changes; run at every scope that serves it.
        Check served;
        // A served call after which the host may close the connection before it answers.
        bool mayEndConnection = false;
    };
    // Both lock rows name the same session, so the release that follows the acquire acts for the
    // session that asked for the lock.
    auto lockRequest = [&](const char* id, std::optional<std::vector<std::string>> paths) {
        return DavevaLockRequest{.requestID = id,
                                 .projectUUID = remoteScopesProject,
                                 .domainRef = "main",
                                 .sessionID = "remote-holder",
                                 .paths = std::move(paths)};
    };
    StartChatRequest plainStart{.projectID = projectID, .message = "Started remotely", .useWorktree = false};
    // The copy differs in its text and in having a request ID. Only the row with the ID expects a
    // chatStarted answer.
    StartChatRequest acknowledgedStart = plainStart;
    acknowledgedStart.message = "Started remotely, answered";
    acknowledgedStart.requestID = "start-1";
    WireAgentLoginBegin loginBegin;
    loginBegin.requestID = "login-1";
    loginBegin.provider = AgentLoginProvider::claude();
    WireCreateProjectRequest createRequest;
    createRequest.gitURL = "file:///nowhere/repo.git";
    createRequest.requestID = "create-1";
    CaptureTodoRequest todo;
    todo.text = "Captured remotely";
    todo.projectID = projectID;

    const std::vector<Row> rows = {
        // Reads serve every scope.
        {"subscribe", ClientMsg::subscribe(Subscribe{chat, std::nullopt, Verbosity::full}), nullptr, nullptr,
         nullptr, [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::Snapshot>(a)); }},
        {"fetchTranscript", ClientMsg::fetchTranscript(TranscriptFetch{.requestID = "t-1", .sessionID = chat}),
         nullptr, nullptr, nullptr,
         [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::TranscriptFetchCompleteCase>(a)); }},
        {"fetchDiff", ClientMsg::fetchDiff(chat), nullptr, nullptr, nullptr, {}},
        {"fetchDavevaHeads",
         ClientMsg::fetchDavevaHeads(DavevaHeadsFetch{.requestID = "h-1", .projectUUID = remoteScopesProject}),
         nullptr, nullptr, nullptr,
         [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::DavevaHeads>(a)); }},
        {"fetchDavevaManifests",
         ClientMsg::fetchDavevaManifests(DavevaBlobsFetch{
             .requestID = "m-1", .projectUUID = remoteScopesProject, .ids = {std::string(64, 'a')}}),
         nullptr, nullptr, nullptr,
         [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::DavevaManifestUnavailable>(a)); }},
        {"fetchDavevaShards",
         ClientMsg::fetchDavevaShards(DavevaBlobsFetch{
             .requestID = "s-1", .projectUUID = remoteScopesProject, .ids = {std::string(64, 'b')}}),
         nullptr, nullptr, nullptr, {}},
        // Answering and typing into a chat: approve scope.
        {"approvalRespond", ClientMsg::approvalRespond(ApprovalID("approval-1"), Decision::allow()), low, nullptr,
         nullptr, {}},
        {"sendInput", ClientMsg::sendInput(chat, AgentInput::ofText("typed remotely")), low, nullptr, nullptr, {}},
        {"credentialManifest", ClientMsg::credentialManifest(CredentialManifest{}), low, nullptr, nullptr, {}},
        // Turning cloud approvals off leaves the listeners as they are: approve scope.
        {"updateSettings (cloud approvals off)",
         ClientMsg::updateSettings(SyncedSettings{.resolveApprovalsViaCloud = false}), low, nullptr, nullptr,
         [this](const Answers&) {
             // The answer may arrive before the setting is stored, hence the wait. An unset value
             // counts as still on, so only a stored false passes. The approve device turns it from
             // true to false; when control sends the same row, it is false already.
             EXPECT_TRUE(settle([&] {
                 return !store->userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(true);
             }));
         }},
        // Commands on one chat: control scope.
        {"interrupt", ClientMsg::interrupt(chat), control, control, nullptr, {}},
        {"resolveProcessStall", ClientMsg::resolveProcessStall(chat, "stall-1", false), control, control, nullptr,
         {}},
        {"cancelQueuedMessage", ClientMsg::cancelQueuedMessage(chat, "5C1E2B7A-4D3F-4E21-9A0B-7F6E5D4C3B2A"), control, control, nullptr, {}},
        {"renameSession", ClientMsg::renameSession(chat, "Renamed remotely"), control, control, nullptr,
         [&](const Answers&) {
             // A chat missing from the summaries counts as not renamed yet, so the wait goes on
             // until the new title shows or settle gives up.
             EXPECT_TRUE(settle([&] {
                 for (const auto& row : store->summaries())
                     if (row.id == chat) return row.title == "Renamed remotely";
                 return false;
             }));
         }},
        {"setFavorite", ClientMsg::setFavorite(chat, true), control, control, nullptr, {}},
        {"setSessionModel", ClientMsg::setSessionModel(chat, std::string("opus")), control, control, nullptr, {}},
        {"setSessionEffort", ClientMsg::setSessionEffort(chat, std::string("high")), control, control, nullptr, {}},
        {"setSessionAuto", ClientMsg::setSessionAuto(chat, true), control, control, nullptr, {}},
        {"setSessionAutoShip", ClientMsg::setSessionAutoShip(chat, true), control, control, nullptr, {}},
        {"setSessionShipBranch", ClientMsg::setSessionShipBranch(chat, std::string("ship/remote")), control,
         control, nullptr, {}},
        // Chats, to-dos and projects: control scope.
        {"startChat", ClientMsg::startChat(plainStart), control, control, nullptr, {}},
        {"startChatAcknowledged", ClientMsg::startChat(acknowledgedStart), control, control, nullptr,
         [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::ChatStarted>(a)); }},
        {"captureTodo", ClientMsg::captureTodo(todo), control, control, nullptr, {}},
        {"dispatchTodo", ClientMsg::dispatchTodo(TodoID("todo-unknown"), projectID), control, control, nullptr, {}},
        {"setTodoStatus", ClientMsg::setTodoStatus(TodoID("todo-unknown"), TodoStatus::done), control, control,
         nullptr, {}},
        {"deleteTodo", ClientMsg::deleteTodo(TodoID("todo-unknown")), control, control, nullptr, {}},
        {"createProject", ClientMsg::createProject(createRequest), control, control, nullptr,
         [](const Answers& a) {
             // Served does not mean successful: the request passes the scope check and is then
             // turned down for its URL. The answer must therefore exist but carry no project ID,
             // and a missing answer is a failure of its own.
             for (const HostMsg& answer : a)
                 if (const auto* created = answer.payloadIf<HostMsg::ProjectCreated>()) {
                     EXPECT_FALSE(created->projectCreated.projectID) << "a file:// remote is refused";
                     return;
                 }
             ADD_FAILURE() << "no projectCreated answer";
         }},
        // Pairing and membership.
        {"requestPairingCode", ClientMsg::requestPairingCode(), control, control, nullptr,
         [](const Answers& a) { EXPECT_TRUE(remoteScopesHas<HostMsg::PairingCode>(a)); }},
        {"cancelPairingCode", ClientMsg::cancelPairingCode(), control, control, nullptr, {}},
        {"respondMacPair", ClientMsg::respondMacPair(std::string(64, 'c'), true), control, control, nullptr, {}},
        {"meshRoster", ClientMsg::meshRoster(MeshRosterPush{}), macPeer, macPeer, macPeer, {}},
        // Credentials.
        {"credentialRevoke", ClientMsg::credentialRevoke({}), control, control, nullptr, {}},
        {"credentialProvision", ClientMsg::credentialProvision(SealedCredentialEnvelope{}), control, control,
         nullptr, {}},
        // Daveva locks.
        {"davevaLockAcquire", ClientMsg::davevaLockAcquire(lockRequest("lock-1", std::vector<std::string>{"a.c"})),
         control, control, nullptr,
         [this](const Answers&) {
             // Waits for the session to be recorded, whether its lock was granted or queued.
             EXPECT_TRUE(settle([&] { return store->remoteLockSessions().contains(SessionID("remote-holder")); }));
         }},
        {"davevaLockRelease", ClientMsg::davevaLockRelease(lockRequest("lock-2", std::nullopt)), control, control,
         nullptr, {}},
        // The brokered agent sign-in.
        {"agentLoginBegin", ClientMsg::agentLoginBegin(loginBegin), control, control, nullptr, {}},
        {"agentLoginCallback", ClientMsg::agentLoginCallback(WireAgentLoginCallback{"login-1", "code", "state"}),
         control, control, nullptr, {}},
        {"agentLoginCancel", ClientMsg::agentLoginCancel("login-1"), control, control, nullptr, {}},
        // What ends the chat comes last.
        {"setArchived", ClientMsg::setArchived(chat, true), control, control, nullptr, {}},
        {"integrate", ClientMsg::integrate(chat, IntegrationMode::merge), control, control, nullptr, {}},
        {"discard", ClientMsg::discard(chat), control, control, nullptr, {}},
        {"deleteSession", ClientMsg::deleteSession(chat), control, control, nullptr, {}},
        // Turning them on adds the relay to the host's listeners: control scope. Last, since the
        // host may restart its listeners (and end this connection) once it is taken.
        {"updateSettings (cloud approvals on)",
         ClientMsg::updateSettings(SyncedSettings{.resolveApprovalsViaCloud = true}), low, control, nullptr,
         [this](const Answers&) {
             // Here an unset value counts as off, so only a stored true passes. The earlier row in
             // the same pass turned the setting off, so this one has a real change to make. The
             // check ignores its answers, which lets it run after the connection has closed.
             EXPECT_TRUE(settle([&] {
                 return store->userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
             }));
         },
         true},
    };

    // All three pair before any call: the control device's own calls open and close windows.
    ScopedDevice& viewDevice = pair(DeviceScope::view);
    ScopedDevice& approveDevice = pair(DeviceScope::approve);
    ScopedDevice& controlDevice = pair(DeviceScope::control);
    // Stops here if any pairing failed, since pair only records failures and every row needs a
    // welcomed device.
    ASSERT_FALSE(HasFailure());
    // The chat the lock requests name is the control device's own.
    onMain([&] {
        // Built after pairing because it needs the control device's identity; its host ID serves
        // as the device ID of the peer.
        PeerPresence owner{.deviceID = controlDevice.identity().hostID(), .connected = true};
        owner.sessions.push_back(wire::SessionSummary{.sessionID = SessionID("remote-holder")});
        store->setMeshPeers({owner});
    });

    // The order matters. View and approve are refused the rows that archive, discard or delete the
    // chat, so it is still intact when control starts. With control first, the later devices would
    // name a chat that is gone.
    const std::vector<std::pair<DeviceScope, ScopedDevice*>> scopes = {
        {DeviceScope::view, &viewDevice},
        {DeviceScope::approve, &approveDevice},
        {DeviceScope::control, &controlDevice}};
    for (const auto& [scope, device] : scopes) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(rawValue(scope)) + " " + row.name);
            // Picks the row's column for this scope; null means the call must be served.
            const char* refusal = scope == DeviceScope::view      ? row.view
                                  : scope == DeviceScope::approve ? row.approve
                                                                  : row.control;
            // Whatever an earlier served call set going settles before the store is looked at.
            idle(std::chrono::milliseconds(20));
            // Taken for served rows as well, but compared only after a refusal.
            const RemoteScopesState before = state();
            const std::optional<Answers> answers = device->exchange(row.message, pump());
            // A missing answer is accepted only from a served row that may end the connection. For
            // any other row, the assertion below stops the test.
            if (!answers && !refusal && row.mayEndConnection) {
                // Called without testing for an empty function, so a row that sets
                // mayEndConnection must supply a check; an empty one would throw.
                row.served({});
                continue;
            }
            ASSERT_TRUE(answers) << device->transcript();
            const std::vector<WireError> errors = remoteScopesErrors(*answers);
            if (refusal) {
                // Exactly one error is required, which also makes reading errors[0] below valid.
                ASSERT_EQ(errors.size(), 1u) << device->transcript();
                EXPECT_EQ(errors[0].code, WireError::Code::unauthorized);
                EXPECT_EQ(errors[0].message, refusal);
                // A change set off by the refused call could land after the answer, so it gets
                // time to show before the second snapshot.
                idle(std::chrono::milliseconds(20));
                EXPECT_TRUE(state() == before) << "a refused call changed the store";
                continue;
            }
            for (const WireError& error : errors)
                EXPECT_NE(error.code, WireError::Code::unauthorized) << error.message;
            // Rows with an empty check are done at this point; the loop above was their whole
            // test.
            if (row.served) row.served(*answers);
        }
    }
}

} // namespace
} // namespace morvane::testing
