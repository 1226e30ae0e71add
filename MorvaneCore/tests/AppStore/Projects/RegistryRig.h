#pragma once

// The projects' registry built alone for the project operations: a metadata store the test
// chooses, a container manager that records what it is asked, a hand-driven clock, and a
// blocking-work loop of its own that the test runs beside the main loop (so a clone can be held in
// flight). The store's load of the projects, which the registry asks for after a change, is stood
// in for by a read of the stored projects into the state's lists, as that load makes them.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "../MainAndBlockingLoops.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "ProjectsRig.h"
#include "Support/ManualClock.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// Records every call that changes a container in `calls`.
class RegistryContainers final : public ContainerManagerStub {
public:
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override {
        calls.push_back("teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> teardownShared() override {
        calls.push_back("teardownShared");
        co_return;
    }
    boost::asio::awaitable<void> recreateShared() override {
        calls.push_back("recreateShared");
        co_return;
    }
    boost::asio::awaitable<void> restartShared() override {
        calls.push_back("restartShared");
        co_return;
    }
    std::vector<std::string> calls;
};

// The stored projects into the state's lists, as the store's load of them makes them: the active
// ones, the archived ones and every one by its identifier.
inline boost::asio::awaitable<void> readStoredProjects(AppStoreState& state) {
    std::vector<Project> active;
    std::vector<Project> archived;
    std::map<ProjectID, Project> byID;
    for (const Project& project : state.database()->loadProjects()) {
        (project.archivedAt ? archived : active).push_back(project);
        byID.insert_or_assign(project.id, project);
    }
    state.setProjects(std::move(active));
    state.setArchivedProjects(std::move(archived));
    state.setProjectsByID(std::move(byID));
    co_return;
}

class RegistryRig : public MainAndBlockingLoops {
public:
    // Over `store` when given, else a real SQLite file in the rig's folder.
    explicit RegistryRig(std::shared_ptr<SessionMetadataStore> store = nullptr)
        : MainAndBlockingLoops(domains.loop.context),
          clock(std::make_shared<ManualClock>(domains.loop.context.get_executor())),
          sqlite(store ? nullptr : SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          database(store ? std::move(store) : sqlite), containers(std::make_shared<RegistryContainers>()),
          guests(std::make_shared<MacVMManagerStub>()) {
        std::filesystem::create_directories(dir.path / "sessions");
        AppStoreState::Arguments a;
        a.database = database;
        a.transcriptsDir = dir.path / "sessions";
        a.containerManager = containers;
        a.macVMManager = guests;
        a.now = [] { return Date::fromReferenceSeconds(800000000); };
        a.blockingExecutor = blocking.get_executor();
        a.monotonicClock = clock;
        domains.loop.rebuild(std::move(a));
        registerProjectRegistryWithTheirDomains(domains, {},
                                                ProjectRegistry::Hooks{
                                                    .reloadProjects = [this] { return loadProjects(); },
                                                    .reloadSessions = {},
                                                });
        domains.build();
    }
    RegistryRig(const RegistryRig&) = delete;
    RegistryRig& operator=(const RegistryRig&) = delete;

    AppStoreState& state() { return domains.state(); }
    ProjectRegistry& registry() { return domains.get<ProjectRegistry>(); }

    boost::asio::awaitable<void> loadProjects() { return readStoredProjects(state()); }

    // What `f` reads of the state, or of the registry, on the main thread.
    template <class F> auto read(F f) {
        std::optional<std::decay_t<decltype(f(std::declval<AppStoreState&>()))>> value;
        onMain([&] { value.emplace(f(state())); });
        return std::move(*value);
    }
    template <class F> auto readRegistry(F f) {
        std::optional<std::decay_t<decltype(f(std::declval<ProjectRegistry&>()))>> value;
        onMain([&] { value.emplace(f(registry())); });
        return std::move(*value);
    }

    TempDir dir{"morvane-registry-rig"};
    DomainRig domains;
    InMemorySettingsStore& defaults = domains.loop.settings;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SQLiteMetadataStore> sqlite;
    std::shared_ptr<SessionMetadataStore> database;
    std::shared_ptr<RegistryContainers> containers;
    std::shared_ptr<MacVMManagerStub> guests;
};

} // namespace morvane::testing
