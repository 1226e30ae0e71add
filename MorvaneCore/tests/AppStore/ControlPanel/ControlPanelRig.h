#pragma once

// The control panel built alone over the open chat, shipping and the project registry, and the
// domains below them, on a loop the test runs as its main loop. The registry's reloads of the
// stored projects and chats are the store's start-up loads, which nothing here runs: they are
// counted.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"

namespace morvane::testing {

// The control panel over the open chat, shipping and the project registry, as the store
// registers it.
inline void addControlPanel(DomainRig& rig) {
    rig.add<ControlPanel, OpenChat, Shipping, ProjectRegistry>(
        "ControlPanel", [&rig](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<ControlPanel>(rig.state(), deps.get<OpenChat>(), deps.get<Shipping>(),
                                                  deps.get<ProjectRegistry>());
        });
}

class ControlPanelAlone {
public:
    explicit ControlPanelAlone(AppStoreState::Arguments arguments) : rig(std::move(arguments)) {
        addOpenChatWithItsDomains(rig);
        rig.addTodoList();
        addProjectRegistry(rig, {},
                           ProjectRegistry::Hooks{
                               .reloadProjects = [this]() -> boost::asio::awaitable<void> {
                                   ++projectReloads;
                                   co_return;
                               },
                               .reloadSessions = [this]() -> boost::asio::awaitable<void> {
                                   ++sessionReloads;
                                   co_return;
                               },
                           });
        addControlPanel(rig);
        rig.build();
    }

    ControlPanel& controlPanel() { return rig.get<ControlPanel>(); }
    Shipping& shipping() { return rig.get<Shipping>(); }
    ProjectRegistry& projectRegistry() { return rig.get<ProjectRegistry>(); }
    FileLocks& fileLocks() { return rig.get<FileLocks>(); }
    DomainTestState& state() { return rig.state(); }

    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(context, step);
        settle();
    }
    template <class F> auto onMainValue(F read) { return rig.loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { rig.loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return rig.loop.result(std::move(work)); }
    void settle() { rig.loop.settle(); }

    // A controller on this loop for `arguments.session`, writing a fresh transcript in
    // `transcriptsDir`; it is not installed in the state.
    std::shared_ptr<SessionController> makeController(const std::filesystem::path& transcriptsDir,
                                                      SessionController::Arguments arguments) {
        SessionHeader header;
        header.sessionID = arguments.session.id;
        header.createdAt = arguments.session.createdAt;
        arguments.transcript = std::make_shared<TranscriptWriter>(
            transcriptLocation(transcriptsDir, arguments.session.id), header);
        auto executor = context.get_executor();
        return SessionController::create(executor, executor, settings, std::move(arguments));
    }
    // Shuts down every controller the state holds and lets what that set off run.
    void shutdownControllers() {
        std::vector<std::shared_ptr<SessionController>> all;
        onMainSettled([&] {
            for (const auto& [id, controller] : state().controllers())
                all.push_back(controller);
        });
        for (auto& controller : all)
            run(controller->shutdown());
        settle();
    }

    DomainRig rig;
    boost::asio::io_context& context = rig.loop.context;
    InMemorySettingsStore& settings = rig.loop.settings;
    int projectReloads = 0;
    int sessionReloads = 0;
};

} // namespace morvane::testing
