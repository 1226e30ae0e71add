#pragma once
// The open chat built alone over the domains below it, for the tests of what it does to one chat:
// real SQLite in a folder the test owns, controllers over a scripted backend that save into it,
// sandbox managers that record what they are asked, and what the domains broadcast to the peers
// collected.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Session/ScriptedBackend.h"
#include "../ChatOpsRigBase.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "OpenChatRig.h"
#include "Support/TempDir.h"

namespace morvane::testing {

using OpenChatOpsRigOptions = ChatOpsRigOptions;

class OpenChatOpsRig : public ChatOpsRigBase<OpenChatOpsRig> {
public:
    explicit OpenChatOpsRig(OpenChatOpsRigOptions options = {})
        : ChatOpsRigBase("morvane-chatops", options.containers, options.guests),
          domains(arguments(std::move(options.worktrees))) {
        domains.state().events().broadcast.subscribe(
            [this](HostBroadcast value) { broadcasts.push_back(std::move(value)); });
        addOpenChatWithItsDomains(domains);
        domains.build();
    }
    ~OpenChatOpsRig() {
        std::vector<std::shared_ptr<SessionController>> all;
        onMain([&] {
            for (const auto& [id, controller] : state().controllers())
                all.push_back(controller);
        });
        for (auto& controller : all)
            run(controller->shutdown());
        settle();
    }

    OpenChat& openChat() { return domains.get<OpenChat>(); }
    DomainTestState& state() { return domains.state(); }

    void settle() { domains.loop.settle(); }
    // Runs `work` on the main loop to its end; raises what it raised.
    void run(boost::asio::awaitable<void> work) { domains.loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) {
        return domains.loop.result(std::move(work));
    }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains.loop.context, step);
        settle();
    }
    template <class F> auto onMainValue(F read) { return domains.loop.onMainValue(std::move(read)); }

    // A controller on the loop for `arguments.session`, writing a fresh transcript in
    // `transcriptsDir`; it is not installed in the state.
    std::shared_ptr<SessionController> makeController(const std::filesystem::path& folder,
                                                      SessionController::Arguments arguments) {
        SessionHeader header;
        header.sessionID = arguments.session.id;
        header.createdAt = arguments.session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(folder, arguments.session.id), header);
        auto executor = domains.loop.context.get_executor();
        return SessionController::create(executor, executor, domains.loop.settings, std::move(arguments));
    }
    std::vector<HostBroadcast> broadcasts;
    DomainRig domains;

private:
    friend ChatOpsRigBase;
    AppStoreState& heldState() { return state(); }
    std::shared_ptr<SessionController> controllerFor(SessionController::Arguments arguments) {
        return makeController(transcriptsDir(), std::move(arguments));
    }

    AppStoreState::Arguments arguments(std::shared_ptr<WorktreeManaging> worktrees) {
        std::filesystem::create_directories(transcriptsDir());
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = std::move(worktrees);
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        a.now = [this] { return clock(); };
        return a;
    }
};

} // namespace morvane::testing
