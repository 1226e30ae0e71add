#include "MeshStoreSupport/StoreMachine.h"

#include <sys/wait.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <thread>

#include "MeshStoreSupport/RemoteReadsTestAccess.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane::testing {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> storeMachineStop(std::shared_ptr<AppStore> store) {
    co_await store->remoteAccess().stopSyncServer();
    std::vector<std::shared_ptr<SessionController>> chats;
    for (const auto& [id, chat] : store->controllers())
        chats.push_back(chat);
    for (const auto& chat : chats)
        co_await chat->shutdown();
}

asio::awaitable<void> storeMachineStart(std::shared_ptr<AppStore> store, bool daveva) {
    // As the application starts: the lock manager's hooks (its ledger among them) before the
    // projects load.
    if (daveva) co_await store->fileLocks().activateConflictArbitration();
    co_await store->loadProjects();
    co_await store->loadSessions(false);
    // As the application's last start-up step: the snapshot producer, then remote access.
    if (daveva)
        co_await store->resumeRemoteAccess();
    else
        co_await store->remoteAccess().startSyncServer();
}

// The store's own waits that would wake it after its machine has stopped it.
void storeMachineCancelTimers(AppStore& store) {
    if (const auto& presence = store.runners().presencePublishTask()) presence->cancel();
    if (const auto& sweep = store.runners().spanfieldRebalanceSweepTask()) sweep->cancel();
    if (const auto ticker = AppStoreRemoteReadsTestAccess::ticker(store)) ticker->cancel();
}

} // namespace

StoreMachine::StoreMachine(NetnsMachine& machine, std::filesystem::path folder, Options options)
    : machine_(machine), folder_(std::move(folder)), options_(std::move(options)) {
    std::filesystem::create_directories(folder_ / "sessions");
    keychain_ = std::make_shared<FileKeychain>(folder_ / "keychain");
    database_ = SQLiteMetadataStore::open(folder_ / "metadata.sqlite");
    if (options_.settingsOnDisk)
        settings_ = std::make_unique<JSONFileSettingsStore>(folder_ / "settings.json");
    else
        settings_ = std::make_unique<InMemorySettingsStore>();
    SyncTransportSetting::saveEnabled({SyncTransportHint::lan}, *settings_);
    settings_->set(LANListener::lanPortKey, static_cast<std::int64_t>(options_.lanPort));
}

StoreMachine::~StoreMachine() {
    try {
        stop();
    } catch (...) {
        logDroppedError(LogCategory::platform, "Could not stop a store machine");
    }
    try {
        // A crashed store's suspended work is destroyed only when the machine's loop shuts
        // down, and the last reference going there would tear down its strands inside that
        // shutdown. Crashed stores are therefore never freed, as a crashed process's memory
        // is never handed back to it.
        machine_.call([&] {
            static auto* graveyard = new std::vector<std::shared_ptr<AppStore>>();
            for (auto& store : crashed_)
                graveyard->push_back(std::move(store));
            crashed_.clear();
        });
    } catch (...) {
        logDroppedError(LogCategory::platform, "Could not put a crashed store's remains aside");
    }
    // The pools of crashed stores are kept busy by the stores that stay: stopped, not waited
    // for, and kept too, as every retired pool is, since destroying what is queued on them
    // would free frames of those stores.
    for (auto& pool : retiredPools_) {
        pool->stop();
        pool->join();
        static_cast<void>(pool.release());
    }
    retiredPools_.clear();
}

void StoreMachine::start() {
    if (store_) return;
    // Made on the machine's thread, so that the pool's threads share its namespaces.
    machine_.call([&] { blocking_ = std::make_unique<asio::thread_pool>(2); });
    AppStore::Arguments arguments;
    arguments.database = database_;
    arguments.transcriptsDir = folder_ / "sessions";
    arguments.now = [] { return Date::now(); };
    arguments.engineExecutor = machine_.executor();
    arguments.blockingExecutor = blocking_->get_executor();
    arguments.blockingWidth = 2;
    arguments.secrets = keychain_;
    arguments.backendFactory = options_.backends;
    arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    AppStore::LazyBuilders lazy;
    lazy.localDeviceFingerprint = [label = options_.label] { return label; };
    if (options_.davevaEscrow) {
        // As the application builds it: the content store in the machine's folder, its file
        // and git work on the machine's blocking pool.
        lazy.davevaService = [blocking = blocking_->get_executor(), root = folder_ / "daveva",
                              escrow = options_.davevaEscrow] {
            DavevaService::Configuration configuration;
            configuration.root = root;
            configuration.blocking = blocking;
            configuration.escrow = DavevaKeyEscrow::escrowInto(escrow);
            configuration.recover = DavevaKeyEscrow::recoverFrom(escrow);
            configuration.probe = davevaRepoProbe();
            configuration.now = [] { return Date::now(); };
            return std::make_shared<DavevaService>(std::move(configuration));
        };
    }
    store_ = machine_.call([&] {
        auto store = AppStore::create(makeIOContextMainExecutor(machine_.context()), *settings_,
                                      std::move(arguments), std::move(lazy));
        store->remoteAccess().stateForTesting().setSyncHostName(options_.label);
        if (options_.davevaTickInterval)
            AppStoreRemoteReadsTestAccess::setDavevaTickInterval(*store, *options_.davevaTickInterval);
        if (options_.prepare) options_.prepare(*store);
        return store;
    });
    run(storeMachineStart(store_, options_.davevaEscrow != nullptr));
}

void StoreMachine::stop() {
    if (!store_) return;
    run(storeMachineStop(store_));
    const std::weak_ptr<AppStore> ending = store_;
    machine_.call([&] {
        storeMachineCancelTimers(*store_);
        store_.reset();
    });
    // Work still in flight on the loop may hold the store a while; it reads this machine's
    // settings, so it ends before they can go.
    waitFor([&] { return ending.expired(); });
    // As the application ends its pool: its threads finish what is queued and end, and the
    // pool itself is never freed. Handlers the store gave its links may still run on the
    // machine's loop after the store is gone, and what they queue here must find a pool.
    blocking_->join();
    retiredPools_.push_back(std::move(blocking_));
}

void StoreMachine::crash() {
    if (!store_) return;
    run(storeMachineStop(store_));
    machine_.call([&] {
        // A crashed application publishes nothing later; the store kept here must not either,
        // least of all after this machine's settings are gone.
        storeMachineCancelTimers(*store_);
        crashed_.push_back(std::move(store_));
    });
    retiredPools_.push_back(std::move(blocking_));
}

std::shared_ptr<NetnsProcess> StoreMachine::launchProcess(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          NetnsSpawnOptions options) {
    if (store_) throw std::logic_error("the store runs here already");
    if (!options_.settingsOnDisk) throw std::logic_error("a store process needs its settings on disk");
    std::vector<std::string> argv{program, folder_.string(), options_.label};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.stopSignal = SIGKILL;
    return machine_.spawn(argv, std::move(options));
}

bool StoreMachine::waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (machine_.call([&] { return done(); })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Project StoreMachine::addProject(const std::string& name) {
    const std::filesystem::path root = folder_ / "projects" / name;
    std::filesystem::create_directories(root);
    const std::string script =
        "cd '" + root.string() +
        "' && git init -q -b main && git -c user.name=t -c user.email=t@example.invalid "
        "commit -q --allow-empty -m start";
    const int status = std::system(script.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("could not make the repository " + root.string());
    std::optional<Project> added =
        run(store_->projectRegistry().addProject(name, root.string(), GitRef("main")));
    if (!added) throw std::runtime_error(options_.label + ": the project was not added");
    return *added;
}

std::string StoreMachine::shell(const std::string& script) const {
    const std::string command = "cd '" + folder_.string() + "' && ( " + script + " )";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run: " + script);
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(options_.label + ": failed: " + script);
    return out;
}

Session StoreMachine::saveWorktreeChat(const Project& project, const std::string& id,
                                       const std::filesystem::path& worktree, const std::string& branch) {
    if (store_) throw std::logic_error("chats are saved while the store is stopped");
    std::filesystem::create_directories(worktree.parent_path());
    shell("git -C '" + project.rootPath + "' worktree add -q -b '" + branch + "' '" + worktree.string() +
          "'");
    std::string base = shell("git -C '" + worktree.string() + "' rev-parse HEAD");
    while (!base.empty() && (base.back() == '\n' || base.back() == '\r'))
        base.pop_back();
    Session chat = saveChat(project, id, {"Start"});
    chat.worktreePath = worktree.string();
    chat.branch = branch;
    chat.baseSHA = base;
    database_->saveSession(chat);
    return chat;
}

Session StoreMachine::saveChat(const Project& project, const std::string& id,
                               const std::vector<std::string>& userTexts) {
    if (store_) throw std::logic_error("chats are saved while the store is stopped");
    Session chat;
    chat.id = SessionID(id);
    chat.projectID = project.id;
    chat.title = "Chat " + id;
    chat.status = SessionStatus::awaitingInput;
    chat.createdAt = chat.updatedAt = Date::now();
    chat.transcriptPath = transcriptLocation(folder_ / "sessions", chat.id).string();
    SessionHeader header;
    header.sessionID = chat.id;
    header.worktree = project.rootPath;
    header.createdAt = chat.createdAt;
    TranscriptWriter writer(chat.transcriptPath, header);
    auto event = [&](AgentEvent::Kind kind) {
        AgentEvent e;
        e.sessionID = chat.id;
        e.at = chat.createdAt;
        e.kind = std::move(kind);
        return e;
    };
    int n = 0;
    for (const std::string& text : userTexts) {
        ++n;
        writer.append(event(kind::UserText{{"user-" + std::to_string(n), text}}));
        writer.append(event(kind::AssistantText{{"reply-" + std::to_string(n), "Reply " + text}}));
    }
    writer.sync();
    chat.lastSeq = writer.lastSeq();
    database_->saveSession(chat);
    return chat;
}

} // namespace morvane::testing
