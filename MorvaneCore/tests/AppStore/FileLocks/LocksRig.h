#pragma once

// The locks built alone over a state of their own and remote access below them: real SQLite in a
// folder the rig owns, a hand-driven clock, and a blocking-work loop beside the main loop that
// both run until neither has anything ready. Chats are controllers the test puts in the state.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../../Session/ScriptedBackend.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "../MainAndBlockingLoops.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane::testing {

class LocksRig : public MainAndBlockingLoops {
public:
    // The state's Daveva service, made from the rig's blocking loop; none (a wiring fault on
    // first read) when absent.
    using DavevaBuilder =
        std::function<std::shared_ptr<DavevaService>(boost::asio::any_io_executor blocking)>;

    explicit LocksRig(DavevaBuilder davevaService = {})
        : MainAndBlockingLoops(domains.loop.context),
          clock(std::make_shared<ManualClock>(context().get_executor())),
          sqlite(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")) {
        std::filesystem::create_directories(transcriptsDir());
        AppStoreState::Arguments a;
        a.database = sqlite;
        a.transcriptsDir = transcriptsDir();
        a.now = [] { return Date::fromReferenceSeconds(800000000); };
        a.blockingExecutor = blocking.get_executor();
        a.monotonicClock = clock;
        AppStoreState::LazyBuilders lazy;
        if (davevaService)
            lazy.davevaService = [build = std::move(davevaService), on = blocking.get_executor()] {
                return build(on);
            };
        domains.loop.state = std::make_shared<DomainTestState>(makeIOContextMainExecutor(context()),
                                                               domains.loop.settings, a, lazy);
        domains.addRemoteAccess();
        domains.addFileLocks();
        domains.build();
    }

    boost::asio::io_context& context() { return domains.loop.context; }
    AppStoreState& state() { return domains.state(); }
    FileLocks& fileLocks() { return domains.get<FileLocks>(); }
    RemoteAccess& remoteAccess() { return domains.get<RemoteAccess>(); }
    std::filesystem::path transcriptsDir() const { return dir.path / "sessions"; }

    // The domains and then the state go, as when the store that held them is gone; the loops
    // stay for what still holds them weakly.
    void dropState() {
        domains.destroy();
        domains.loop.state.reset();
    }

    // What `read` answers on the main thread, where the state may be read.
    template <class F> auto read(F read) {
        std::optional<std::decay_t<decltype(read())>> value;
        onMain([&] { value.emplace(read()); });
        return std::move(*value);
    }
    void advance(std::uint64_t seconds) {
        clock->advance(seconds * 1'000'000'000);
        drain();
    }

    // A controller on the main loop for `arguments.session`, writing a fresh transcript, put in
    // the state's controllers.
    std::shared_ptr<SessionController> addController(SessionController::Arguments arguments) {
        SessionHeader header;
        header.sessionID = arguments.session.id;
        header.createdAt = arguments.session.createdAt;
        arguments.transcript = std::make_shared<TranscriptWriter>(
            transcriptLocation(transcriptsDir(), arguments.session.id), header);
        const SessionID id = arguments.session.id;
        auto executor = context().get_executor();
        auto controller =
            SessionController::create(executor, executor, domains.loop.settings, std::move(arguments));
        onMain([&] { state().modifyControllers([&](auto& all) { all[id] = controller; }); });
        return controller;
    }

    // A project as the store keeps it.
    static Project project(const std::string& id, const std::string& name, const std::string& root) {
        Project p;
        p.id = ProjectID(id);
        p.name = name;
        p.rootPath = root;
        p.defaultBranch = GitRef("main");
        p.createdAt = Date::fromReferenceSeconds(100);
        return p;
    }

    TempDir dir{"morvane-locks-rig"};
    DomainRig domains;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SQLiteMetadataStore> sqlite;
};

} // namespace morvane::testing
