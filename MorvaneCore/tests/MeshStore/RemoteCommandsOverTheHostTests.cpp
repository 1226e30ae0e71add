// The remote commands end to end: the store's own sync host on its local-network listener and
// real client connections paired over loopback, one holding control scope and one approve scope,
// sending the commands as a phone or another computer would.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/LoopbackDevice.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {
namespace {

using testing::AppStoreLiveChatTest;
using testing::LoopbackPairingRig;

class RemoteCommandsOverTheHost : public LoopbackPairingRig<AppStoreLiveChatTest> {
protected:
    void SetUp() override {
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        AppStoreLiveChatTest::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    void TearDown() override {
        disconnectDevices();
        if (store) run(store->remoteAccess().stopSyncServer());
        AppStoreLiveChatTest::TearDown();
    }

    void makeRemoteStore() {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<testing::InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
    }

    std::shared_ptr<Keychain> keychain;
};

TEST_F(RemoteCommandsOverTheHost, ControlScopeStartsChatsRenamesAndCreatesProjectsApproveScopeDoesNot) {
    const Session chat = saveChat("chat", {"first"});
    makeRemoteStore();
    load();
    run(store->remoteAccess().startSyncServer());
    auto controlling = pairDevice("Laptop", DeviceScope::control);
    auto approving = pairDevice("Phone", DeviceScope::approve);
    ASSERT_TRUE(controlling && approving);

    // The approve-scope device reaches none of the commands that need control.
    StartChatRequest start;
    start.projectID = project.id;
    start.message = "Write the changelog";
    start.useWorktree = false;
    start.requestID = "dispatch-7";
    send(*approving, ClientMsg::startChat(start));
    send(*approving, ClientMsg::renameSession(chat.id, "Renamed by the phone"));
    ASSERT_TRUE(settle([&] { return approving->errors().size() == 2; }));
    for (const WireError& error : approving->errors()) {
        EXPECT_EQ(error.code, WireError::Code::unauthorized);
        EXPECT_EQ(error.message, "control scope required");
    }
    onMain([&] { EXPECT_EQ(store->controllers().size(), 1u); });

    // With control scope the acknowledged start answers with its chat, and a repeat the same one.
    send(*controlling, ClientMsg::startChat(start));
    ASSERT_TRUE(settle([&] { return controlling->last<HostMsg::ChatStarted>().has_value(); }))
        << (controlling->errors().empty() ? std::string("no error") : controlling->errors().back().message);
    const WireChatStarted started = controlling->last<HostMsg::ChatStarted>()->chatStarted;
    EXPECT_EQ(started.requestID, "dispatch-7");
    ASSERT_TRUE(started.sessionID) << started.error.value_or("");
    onMain([&] { EXPECT_TRUE(store->controllers().contains(*started.sessionID)); });

    send(*controlling, ClientMsg::renameSession(chat.id, "Renamed by the laptop"));
    ASSERT_TRUE(settle([&] {
        const auto& rows = store->summaries();
        return std::any_of(rows.begin(), rows.end(), [&](const SessionSummary& r) {
            return r.id == chat.id && r.title == "Renamed by the laptop";
        });
    }));
    // A chat this computer does not run is named in the refusal.
    send(*controlling, ClientMsg::renameSession(SessionID("elsewhere"), "x"));
    ASSERT_TRUE(settle([&] { return !controlling->errors().empty(); }));
    EXPECT_EQ(controlling->errors().back().code, WireError::Code::unknownSession);
    EXPECT_EQ(controlling->errors().back().sessionID, SessionID("elsewhere"));

    // A project request answers with its failure in the reply itself.
    send(*controlling,
         ClientMsg::createProject(WireCreateProjectRequest{"file://" + project.rootPath, std::nullopt,
                                                           std::nullopt, std::string("create-1")}));
    ASSERT_TRUE(settle([&] { return controlling->last<HostMsg::ProjectCreated>().has_value(); }));
    const WireProjectCreated created = controlling->last<HostMsg::ProjectCreated>()->projectCreated;
    EXPECT_EQ(created.requestID, std::optional<std::string>("create-1"));
    EXPECT_FALSE(created.projectID);
    EXPECT_EQ(created.error,
              std::optional<std::string>("createProject: only https and ssh git URLs can be cloned"));
}

} // namespace
} // namespace morvane
