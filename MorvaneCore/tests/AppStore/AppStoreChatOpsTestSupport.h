#pragma once
// A store for the tests of the chat operations that change one chat: real SQLite in a folder the
// test owns, controllers over a scripted backend that save into it, sandbox managers and a peer
// client that record what they are asked, and a reader of the broadcasts to the peers.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../Session/ScriptedBackend.h"
#include "AppStoreOperationsTestAccess.h"
#include "AppStoreTestSupport.h"
#include "ChatOpsRigBase.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "RecordingPeerClient.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane::testing {

namespace fs = std::filesystem;

class ChatOpsRig : public ChatOpsRigBase<ChatOpsRig> {
public:
    explicit ChatOpsRig(ChatOpsRigOptions options = {})
        : ChatOpsRigBase("morvane-chatops", options.containers, options.guests),
          harness(arguments(std::move(options.worktrees))) {}

    ~ChatOpsRig() {
        if (channel) channel->finish();
        harness.shutdownControllers();
    }

    AppStore& store() { return *harness.store; }

    void settle() { harness.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { harness.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return harness.result(std::move(work)); }
    void onMain(const std::function<void()>& step) { harness.onMainSettled(step); }
    template <class F> auto onMainValue(F read) { return harness.onMainValue(std::move(read)); }

    // Opens the stream of broadcasts the way a sync host does and keeps what arrives.
    void listen() { harness.listen(stream, channel, broadcasts); }

    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    std::vector<HostBroadcast> broadcasts;

private:
    friend ChatOpsRigBase;
    AppStoreState& heldState() { return store(); }
    std::shared_ptr<SessionController> controllerFor(SessionController::Arguments arguments) {
        return harness.makeController(transcriptsDir(), std::move(arguments));
    }

    AppStore::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        return rigArguments(database, std::move(worktrees), transcriptsDir(), containers, guests,
                            [this] { return clock(); });
    }
};

} // namespace morvane::testing
