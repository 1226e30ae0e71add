#pragma once

// A store for the tests of what paired devices ask of this computer: one project over a real
// repository, the real worktree manager, real SQLite and scripted agents, with the broadcasts to
// the devices collected and the commands' refusals caught.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteCommands/RemoteCommandsChats.h"

namespace morvane::testing {

inline boost::asio::awaitable<void> remoteCommandsTake(HostBroadcastStream* from,
                                                       std::vector<HostBroadcast>* into) {
    while (std::optional<HostBroadcast> value = co_await from->next())
        into->push_back(std::move(*value));
}

class RemoteCommandsTest : public RemoteCommandsChats<ChatStoreTest> {
protected:
    void SetUp() override {
        ChatStoreTest::SetUp();
        chatProject = project();
        addProject(chatProject);
        openBroadcasts();
    }

    void openBroadcasts() {
        onMain([&] { stream = store().broadcasts(); });
    }
    // Everything broadcast since the last call; a fresh stream takes over.
    std::vector<HostBroadcast> broadcasts() {
        std::vector<HostBroadcast> values;
        onMain([&] { store().syncBroadcastContinuation()->finish(); });
        boost::asio::co_spawn(harness->context, remoteCommandsTake(stream.get(), &values),
                              boost::asio::detached);
        settle();
        openBroadcasts();
        return values;
    }
    std::unique_ptr<HostBroadcastStream> stream;
};

} // namespace morvane::testing
