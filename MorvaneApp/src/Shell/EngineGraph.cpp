#include "Shell/EngineGraph.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Cues/ChatCues.h"
#include "Foundation/StoredDefaults.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaRepoProbe.h"
#include "MorvaneCore/AppStore/GitHubGitCredentials.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Backends/Codex/CodexExecBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Credentials/HeartbeatReporter.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/MacVMAgentPassword.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/GuestBases/LinuxArtifactCache.h"
#include "MorvaneCore/GuestBases/LinuxBaseBuild.h"
#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMEngineBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMGuestArtifacts.h"
#include "MorvaneCore/GuestBases/MacVMHostBasePasses.h"
#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMHostManager.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Intelligence/AppleIntelligenceProvider.h"
#include "MorvaneCore/Intelligence/LocalModelServer.h"
#include "MorvaneCore/Intelligence/RoutedModelRequestPath.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/DeviceCapability.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/RunRecords.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ArchivedWorktreeCleanupPolicy.h"
#include "MorvaneCore/Settings/AutoArchivePolicy.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "Shell/AgentBackendFactory.h"
#include "Shell/ClaudeSignIn.h"
#include "Shell/CodexSignIn.h"
#include "Shell/ProviderAvailability.h"
#include "Shell/StartupEnvironment.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Every backend gets a process host of its own; a backend keeps a reference to it, so the
// hosts live as long as the graph.
class ProcessHosts {
public:
    ProcessHost& make(asio::any_io_executor executor, const SettingsStore& settings) {
        std::lock_guard lock(mutex_);
        return hosts_.emplace_back(std::move(executor), settings);
    }

private:
    std::mutex mutex_;
    std::deque<ProcessHost> hosts_;
};

constexpr auto approvalKeepAlive = std::chrono::seconds(20);

// The layout the default agent image was built into (`tools/dev image`), read before any
// registry: the default image is ours and no public registry serves it.
std::vector<std::string> defaultImageLayouts() {
    const char* layout = std::getenv("MORVANE_DEFAULT_IMAGE_LAYOUT");
    if (layout == nullptr || *layout == '\0') return {};
    return {layout};
}

// The Linux guests' base: `<storage root>/linux-base`. Until one is built there, a development
// run (MORVANE_LINUX_GUEST_MACHINE, the machine `tools/dev image` builds) links that machine
// under the names a base bundle has; a build replaces the links with a base of its own.
std::filesystem::path linuxGuestBase(const std::filesystem::path& storage) {
    const std::filesystem::path base = storage / "linux-base";
    const char* built = std::getenv("MORVANE_LINUX_GUEST_MACHINE");
    if (built == nullptr || *built == '\0') return base;
    // A base built here stays; links to a development machine are made afresh.
    std::error_code ec;
    if (MacVMBundle{base}.isComplete(GuestOS::linux) && !std::filesystem::is_symlink(base / "Disk.img", ec))
        return base;
    const std::filesystem::path machine(built);
    try {
        std::filesystem::create_directories(base);
        for (const auto& [name, file] :
             {std::pair{"vmlinux", "vmlinuz"}, std::pair{"initrd.img", "initrd.img"},
              std::pair{"Disk.img", "disk.qcow2"}, std::pair{"cmdline", "cmdline"}}) {
            std::filesystem::remove(base / name);
            std::filesystem::create_symlink(machine / file, base / name);
        }
        // That machine is a finished base (desktop, agent, account): recorded as one, so that the
        // start-up check of stale bases does not rebuild it.
        MacVMBaseStatus status;
        status.installed = true;
        status.provisioned = true;
        status.accountProvisioned = true;
        status.agentInstalled = true;
        status.os = GuestOS::linux;
        status.provisioningRecipe = MacVMBaseBuilder::linuxProvisioningRecipe;
        status.write(base);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::startup, "Could not link the Linux guest machine " + machine.string());
    }
    return base;
}

// The files shipped for guests ("macvm/", "LinuxAssets/"): MORVANE_RESOURCES_DIR, else the
// "share/morvane" folder beside the program's own; run from a source checkout, the passes find
// what is missing there in the checkout.
std::filesystem::path guestResourcesRoot() {
    if (const char* chosen = std::getenv("MORVANE_RESOURCES_DIR"); chosen != nullptr && *chosen != '\0')
        return chosen;
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return program.parent_path().parent_path() / "share" / "morvane";
}

// The guest agent the Linux base is built with: MORVANE_VM_AGENT, else the one shipped among
// the guest files, else this build's own.
std::filesystem::path guestAgentExecutable(const std::filesystem::path& resources) {
    if (const char* chosen = std::getenv("MORVANE_VM_AGENT"); chosen != nullptr && *chosen != '\0')
        return chosen;
    std::error_code ec;
    if (const std::filesystem::path shipped = resources / "LinuxAssets" / "MorvaneVMAgent";
        std::filesystem::is_regular_file(shipped, ec))
        return shipped;
    return MORVANE_VM_AGENT_EXECUTABLE;
}

} // namespace

struct EngineGraph::State {
    // The engine's threads hand their completions to the main thread's executor until they
    // have stopped: it goes last.
    std::shared_ptr<MainExecutor> mainExecutor;
    std::filesystem::path supportDirectory;
    // The engine's executors: the pool the services and chats run on, and the pool their file
    // and database work runs on.
    std::unique_ptr<asio::thread_pool> poolOwner = std::make_unique<asio::thread_pool>(2);
    asio::thread_pool& pool = *poolOwner;
    std::size_t blockingWidth = std::max(2u, std::thread::hardware_concurrency());
    std::unique_ptr<asio::thread_pool> blockingOwner = std::make_unique<asio::thread_pool>(blockingWidth);
    asio::thread_pool& blocking = *blockingOwner;
    std::unique_ptr<SettingsStore> ownSettings;
    // Every write of the defaults goes through this, so that what draws from a setting can
    // draw again at once.
    std::unique_ptr<ObservedSettingsStore> observedSettings;
    // The housekeeping intervals follow the settings while the application runs.
    ObservedSettingsStore::Subscription archiveIntervals;
    SettingsStore* settings = nullptr;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<MonotonicClock> clock;
    ProcessHosts processHosts;
    std::string secretsDescription;
    std::shared_ptr<Keychain> secrets;
    std::shared_ptr<ToolProbeRuns> toolProbeRuns = std::make_shared<ToolProbeRuns>();
    std::shared_ptr<LinuxContainerEngine> containerEngine;
    std::shared_ptr<LinuxContainerManager> containerManager;
    std::shared_ptr<MacVMHostEngine> macVMEngine;
    std::shared_ptr<MacVMHostManager> macVMManager;
    // The two process-wide model request queues, on the engine's threads.
    ModelRequestQueues modelQueues;
    // The local model server the choice "onDevice" names, and what the settings pane reads of it.
    std::shared_ptr<LocalModelServer> localModel;
    std::shared_ptr<LocalModelAvailability> modelAvailability;
    std::shared_ptr<RoutedModelRequestPath> modelPath;
    std::shared_ptr<AppStore> store;
    // A sign-in's address windows end with it; the reader reads the store and goes before it.
    std::unique_ptr<TrackedReader> signInAddressWindows;

    ~State() {
        signInAddressWindows.reset();
        // A store task still queued on the main thread may ask the provider after the settings
        // it reads are gone.
        if (modelPath) modelPath->stop();
        store.reset();
        pool.stop();
        blocking.stop();
        pool.join();
        blocking.join();
        // The threads are gone; their queues are left as they are. Destroying what still waits
        // there (a debounce's timer, an approval server's accept) would hand each waiting
        // coroutine back to the main thread, to be destroyed there later, after its timer's or
        // socket's service is gone.
        (void)poolOwner.release();
        (void)blockingOwner.release();
    }
};

std::unique_ptr<EngineGraph> EngineGraph::build(std::shared_ptr<MainExecutor> mainExecutor, Options options) {
    auto state = std::make_unique<State>();
    state->mainExecutor = mainExecutor;
    state->supportDirectory = options.supportDirectory;

    std::shared_ptr<SQLiteMetadataStore> database;
    try {
        try {
            ensurePrivateDirectory(state->supportDirectory);
        } catch (const std::exception&) {
            // A folder that cannot be made shows up as the store's own failure just below.
            logDroppedError(LogCategory::startup, "Could not make the support directory");
        }
        database = SQLiteMetadataStore::open(state->supportDirectory / "morvane.sqlite");
    } catch (const std::exception& e) {
        throw StoreOpenError(storeOpenFailureMessage(state->supportDirectory, e.what()));
    }
    // What the runs of an earlier start left (its engine died and took not all of them along)
    // ends before any run of this start begins; this start's runs are noted beside them.
    const std::filesystem::path runs = state->supportDirectory / "runs";
    try {
        ensurePrivateDirectory(runs);
        endRunsOfEarlierLives(runs);
        recordRunsIn(runs);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::startup, "Could not look after the runs of an earlier start");
    }

    if (options.settings) {
        state->settings = options.settings;
    } else {
        state->ownSettings = std::make_unique<JSONFileSettingsStore>();
        state->settings = state->ownSettings.get();
    }
    state->observedSettings = std::make_unique<ObservedSettingsStore>(*state->settings);
    state->settings = state->observedSettings.get();
    state->defaults = std::make_unique<UserDefaults>(*state->settings);
    const asio::any_io_executor engine = state->pool.get_executor();
    state->clock = MonotonicClock::steady(engine);
    state->modelQueues = ModelRequestQueues::create(engine);

    const std::function<Date()> now = [] { return Date::now(); };
    // The Claude sign-in, with a process host of its own for the browser fallback.
    ClaudeSignIn claude = makeClaudeSignIn(engine, state->processHosts.make(engine, *state->settings),
                                           *state->settings, state->supportDirectory);
    state->secretsDescription = claude.secretsDescription;
    const std::shared_ptr<Keychain> secrets = claude.keychain;
    state->secrets = secrets;
    // A chat's own commits follow the user's git configuration when no signing key is set up;
    // the store's commits (first commits, the trunk) are explicitly unsigned then.
    auto worktrees = std::make_shared<GitWorktreeManager>(
        GitRunner("git"), now,
        gitHubGitCredentials(*state->settings, secrets,
                             GitHubCredentialProvisioner::UnsignedFallback::ambient),
        shipJournalDirectory(state->supportDirectory));
    auto registry = std::make_shared<ApprovalServerRegistry>(engine);
    // Before anything reads the guest account's password: one left in the settings file by an
    // older version moves into the keychain.
    try {
        MacVMAgentPassword::moveFromSettings(*state->settings, *claude.keychain);
    } catch (...) {
        logDroppedError(LogCategory::keychain,
                        "Could not move the guest account password out of the settings file");
    }
    // One container engine and one manager for the life of the process. Nothing runs until a
    // chat asks for a container; on a machine that cannot run them the first start says why.
    {
        const std::filesystem::path storage = LinuxContainerEngine::defaultStorageRoot();
        auto images = std::make_shared<OCILayoutImageStore>(OCILayoutImageStore::Options{
            .root = (storage / "imagestore").string(),
            .sourceLayouts = defaultImageLayouts(),
            .http = HTTPSClient::create(engine),
            .blocking = state->blocking.get_executor(),
        });
        auto runtime = std::make_shared<RuncContainerRuntime>();
        state->containerEngine = LinuxContainerEngine::create(engine, LinuxContainerEngine::Configuration{},
                                                              runtime, images, *state->settings);
        state->containerManager =
            LinuxContainerManager::create(engine, state->containerEngine, *state->settings,
                                          [registry](std::string name) -> asio::awaitable<void> {
                                              co_await registry->teardown(std::move(name));
                                          });
    }
    // One guest engine and one manager for the life of the process. Guests are booted by the
    // emulator from the Linux base under the engine's storage root; nothing runs until a chat
    // asks for a guest, and without a base the first boot says so.
    {
        const std::filesystem::path storage = MacVMHostEngine::defaultStorageRoot();
        // A development run links its machine in as the base before anything boots from it.
        linuxGuestBase(storage);
        // Guests and the base build take the accelerator the settings choose, settled before each
        // machine is made.
        QemuAccelChoice::Options accelOptions;
        accelOptions.runtimeDirectory = storage / "run" / "kvm-probe";
        accelOptions.preference = [settings = state->settings] {
            return MacVMSettings::linuxAccelerator(*settings);
        };
        accelOptions.remembered = [settings = state->settings] {
            return MacVMSettings::linuxKVMProbe(*settings);
        };
        accelOptions.remember = [settings = state->settings](const QemuKVMProbeRecord& record) {
            MacVMSettings::setLinuxKVMProbe(*settings, record);
        };
        const std::shared_ptr<QemuAccelChoice> accelerators =
            QemuAccelChoice::make(engine, std::move(accelOptions));
        MacVMMachineFactory machines =
            qemuMachineFactory(storage / "run", std::nullopt, [settings = state->settings] {
                return MacVMSettings::linuxIsolatedNetwork(*settings);
            });
        // The builder of the base images owns the bases the engine boots from; its passes find
        // the engine once it is made.
        auto madeEngine = std::make_shared<std::weak_ptr<MacVMHostEngine>>();
        MacVMHostBasePassOptions passOptions;
        passOptions.engine = [madeEngine] { return madeEngine->lock(); };
        passOptions.linuxBuild.accelerators = accelerators;
        passOptions.linuxBuild.sources.agentExecutable = guestAgentExecutable(guestResourcesRoot());
        // Only what the settings name is downloaded (each pinned by its SHA-256); the rest comes
        // from Debian's signed archive.
        passOptions.linuxBuild.sources.downloads = std::make_shared<LinuxArtifactCache>(
            storage / "linux-artifacts",
            OCIArtifact::Context{HTTPSClient::create(engine), {}, state->blocking.get_executor()},
            LinuxArtifactCache::ProgressSink{});
        passOptions.devRepoRoot = MacVMGuestArtifacts::devRepoRoot();
        MacVMBaseBuilder::Options builderOptions;
        builderOptions.passes = makeHostBasePasses(std::move(passOptions));
        builderOptions.restoreImages = std::make_shared<MacVMHostRestoreImageSource>(
            HTTPSClient::create(engine), state->blocking.get_executor());
        builderOptions.fileExecutor = state->blocking.get_executor();
        std::shared_ptr<MacVMBaseBuilder> builder = MacVMBaseBuilder::make(engine, std::move(builderOptions));

        MacVMHostEngine::Options options;
        options.storageRoot = storage;
        options.machineFactory = machines;
        options.accelerators = accelerators;
        options.baseImages = builder;
        options.afterAgentReady = recreateHostPathsOfSpec;
        options.integerSetting = [settings = state->settings](std::string_view key) {
            return settings->integerValue(key);
        };
        state->macVMEngine = MacVMHostEngine::make(engine, std::move(options));
        *madeEngine = state->macVMEngine;
        MacVMEngineBaseWorkContext::Options contextOptions;
        contextOptions.engine = state->macVMEngine;
        contextOptions.executor = builder->strand();
        contextOptions.io = engine;
        contextOptions.storageRoot = storage;
        contextOptions.settings = state->settings;
        contextOptions.keychain = secrets;
        contextOptions.resourcesRoot = guestResourcesRoot();
        contextOptions.machineFactory = std::move(machines);
        std::shared_ptr<MacVMEngineBaseWorkContext> context =
            MacVMEngineBaseWorkContext::make(std::move(contextOptions));
        builder->attach(context, context);
        state->macVMManager = MacVMHostManager::make(engine, state->macVMEngine, state->clock);
        state->macVMManager->setBaseWork(builder);
    }
    auto conflicts = std::make_shared<ConflictCoordinator>(engine);

    State* raw = state.get();
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.worktrees = worktrees;
    arguments.transcriptsDir = state->supportDirectory / "sessions";
    arguments.claudeCredentialBroker = claude.broker;
    arguments.codexCredentialBroker = makeCodexCredentialBroker(
        engine, state->processHosts.make(engine, *state->settings), *state->settings);
    arguments.conflictCoordinator = conflicts;
    arguments.containerManager = state->containerManager;
    arguments.macVMManager = state->macVMManager;
    arguments.now = now;
    arguments.gitCredentials = gitHubGitCredentials(*state->settings, secrets,
                                                    GitHubCredentialProvisioner::UnsignedFallback::forceOff);
    arguments.secrets = secrets;
    ClaudeCodeBackend::OAuthTokenProvider tokenProvider = claudeTokenProvider(claude.broker);
    // Host runs of the agent and its host commands reach GitHub with the access of the moment.
    ClaudeHostCredentialProvider hostGitHub = [settings = state->settings, secrets] {
        GitHubCredentialProvisioner::Provision provision = GitHubCredentialProvisioner::provisionHost(
            GitHubCredentialConfig::current(*settings, GitHubCredentialStore(secrets)));
        return ClaudeHostCredentials{std::move(provision.env), std::move(provision.cleanup)};
    };
    arguments.backendFactory = agentBackendFactory(
        [raw, engine, conflicts, registry, tokenProvider,
         hostGitHub](const Session&) -> std::shared_ptr<AgentBackend> {
            ProcessHost& host = raw->processHosts.make(engine, *raw->settings);
            auto approvals = std::make_shared<ApprovalCoordinator>(engine, [] { return Date::now(); });
            auto server = MCPApprovalServer::create(engine, approvalKeepAlive);
            return ClaudeCodeBackend::create(engine, ClaudeCodeConfiguration::application(), host,
                                             std::move(server), std::move(approvals), raw->containerManager,
                                             raw->macVMManager, conflicts, registry, tokenProvider,
                                             *raw->settings, hostGitHub);
        },
        [raw, engine, conflicts, registry, hostGitHub](const Session&) -> std::shared_ptr<AgentBackend> {
            ProcessHost& host = raw->processHosts.make(engine, *raw->settings);
            auto approvals = std::make_shared<ApprovalCoordinator>(engine, [] { return Date::now(); });
            return CodexAppServerBackend::create(engine, CodexAppServerBackend::Configuration{}, host,
                                                 std::move(approvals), *raw->settings, conflicts,
                                                 raw->containerManager, registry, hostGitHub);
        },
        [raw, engine, conflicts, registry,
         hostGitHub](const Session&, const ACPAgent& agent) -> std::shared_ptr<AgentBackend> {
            ProcessHost& host = raw->processHosts.make(engine, *raw->settings);
            auto approvals = std::make_shared<ApprovalCoordinator>(engine, [] { return Date::now(); });
            return ACPBackend::create(engine, ACPBackend::Configuration(agent), host, std::move(approvals),
                                      conflicts, raw->containerManager, raw->macVMManager, registry,
                                      *raw->settings, hostGitHub);
        },
        [raw, engine, conflicts, registry, hostGitHub](const Session&) -> std::shared_ptr<AgentBackend> {
            ProcessHost& host = raw->processHosts.make(engine, *raw->settings);
            auto approvals = std::make_shared<ApprovalCoordinator>(engine, [] { return Date::now(); });
            return CodexExecBackend::create(engine, CodexExecBackend::Configuration{}, host,
                                            std::move(approvals), raw->containerManager, conflicts, registry,
                                            *raw->settings, hostGitHub);
        });
    arguments.engineExecutor = engine;
    arguments.blockingExecutor = state->blocking.get_executor();
    arguments.monotonicClock = state->clock;
    arguments.blockingWidth = state->blockingWidth;
    arguments.hostShellEvents = HostShellEventListener::create(engine);

    // The answers this computer signs carry its mesh identity's fingerprint, the identity made
    // on first use when remote access has not made it yet.
    AppStore::LazyBuilders lazy;
    lazy.localDeviceFingerprint = HostDescription::deviceFingerprintBuilder(secrets);
    // The snapshot content store sits beside the transcripts; its file work and git runs are
    // blocking. Its project keys are escrowed into the application's keychain.
    lazy.davevaService = [blocking = state->blocking.get_executor(),
                          root = state->supportDirectory / "daveva", secrets] {
        DavevaService::Configuration configuration;
        configuration.root = root;
        configuration.blocking = blocking;
        if (secrets) {
            configuration.escrow = DavevaKeyEscrow::escrowInto(secrets);
            configuration.recover = DavevaKeyEscrow::recoverFrom(secrets);
        }
        configuration.probe = davevaRepoProbe();
        configuration.now = [] { return Date::now(); };
        return std::make_shared<DavevaService>(std::move(configuration));
    };
    state->store =
        AppStore::create(std::move(mainExecutor), *state->settings, std::move(arguments), std::move(lazy));
    AppStore& store = *state->store;
    // Remote access listens on, and dials through, the process's one tailnet node.
    RemoteAccess::RemoteAccessServices remoteAccess;
    remoteAccess.tailnetNode = TailnetNode::shared(engine);
    store.remoteAccess().setRemoteAccessServices(std::move(remoteAccess));
    // The model work goes to the local server the settings name, and to the heuristics whenever
    // the choice is off or the server does not answer. The settings live as long as the graph,
    // past the store and its provider.
    {
        const std::shared_ptr<SettingsStore> settings(std::shared_ptr<void>(), state->settings);
        state->localModel = LocalModelServer::create(settings, LocalModelServer::makeHTTPClient(engine));
        state->modelAvailability = std::make_shared<LocalModelAvailability>(state->localModel);
        state->modelPath = std::make_shared<RoutedModelRequestPath>(
            engine, state->modelQueues, settings, ModelRoutes{.onDevice = state->localModel},
            RoutedModelRequestPath::Options{.clock = state->clock});
        store.setIntelligence(std::make_shared<AppleIntelligenceProvider>(state->modelPath));
        // The settings pane reads the last check without waiting: the first one is made now.
        asio::co_spawn(
            engine,
            [availability = state->modelAvailability]() -> asio::awaitable<void> {
                co_await availability->refresh();
            },
            asio::detached);
    }
    const std::string chip = DeviceCapability::chipName();
    store.setMeshIntelligenceProfile(IntelligenceWorkerProfile(IntelligenceDeviceClass::desktop(), chip));
    installChatCueHooks(store, *state->defaults);
    applyStoredDefaults(store, readStoredDefaults(*state->settings));
    // A changed housekeeping policy is installed on the main thread, where the sweeps read it at
    // their next pass.
    state->archiveIntervals = state->observedSettings->listen(
        [weak = std::weak_ptr<AppStore>(state->store), main = store.mainExecutor()->asioExecutor(),
         settings = state->settings](std::string_view key) {
            if (key != AutoArchivePolicy::settingsKey && key != ArchivedWorktreeCleanupPolicy::settingsKey)
                return;
            asio::post(main, [weak, settings] {
                // The settings go with the graph, after the store: a live store means live settings.
                const std::shared_ptr<AppStore> live = weak.lock();
                if (!live) return;
                live->setAutoArchiveIdleInterval(AutoArchivePolicy::stored(*settings).interval());
                live->setArchivedWorktreeCleanupInterval(
                    ArchivedWorktreeCleanupPolicy::stored(*settings).interval());
            });
        });
    store.setSyncModelCatalog(ModelCatalog::wireCatalog());
    state->signInAddressWindows =
        SignInAddressDialog::closeWithTheirSignIns(store.mainExecutor(), store.signIns());
    return std::unique_ptr<EngineGraph>(new EngineGraph(std::move(state)));
}

EngineGraph::EngineGraph(std::unique_ptr<State> state) : state_(std::move(state)) {}
EngineGraph::~EngineGraph() = default;

const std::shared_ptr<AppStore>& EngineGraph::store() const {
    return state_->store;
}
UserDefaults& EngineGraph::defaults() const {
    return *state_->defaults;
}
const std::shared_ptr<MonotonicClock>& EngineGraph::clock() const {
    return state_->clock;
}
std::filesystem::path EngineGraph::shipJournalDirectory(const std::filesystem::path& supportDirectory) {
    return supportDirectory / "ship-journals";
}

const std::filesystem::path& EngineGraph::supportDirectory() const {
    return state_->supportDirectory;
}
const std::string& EngineGraph::secretsDescription() const {
    return state_->secretsDescription;
}

const ModelRequestQueues& EngineGraph::modelRequestQueues() const {
    return state_->modelQueues;
}

std::shared_ptr<LanguageModelAvailability> EngineGraph::languageModels() const {
    return state_->modelAvailability;
}

std::shared_ptr<ProviderAvailability> EngineGraph::providerAvailability() const {
    State& state = *state_;
    const asio::any_io_executor engine = state.pool.get_executor();
    return std::make_shared<LocalProviderAvailability>(engine,
                                                       state.processHosts.make(engine, *state.settings),
                                                       *state.settings, state.secrets, state.toolProbeRuns);
}

asio::awaitable<void> EngineGraph::reportHeartbeatIfDue() {
    // Plain http only to loopback, where a stand-in named by the endpoint setting listens.
    auto session = HTTPSClient::create(state_->pool.get_executor(), {.allowLoopbackHTTP = true});
    co_await asio::co_spawn(
        state_->pool.get_executor(),
        HeartbeatReporter::reportIfDue(std::move(session), *state_->settings, state_->secrets),
        asio::use_awaitable);
}

asio::awaitable<void> EngineGraph::shutDownChats() {
    state_->toolProbeRuns->endAll();
    std::vector<std::shared_ptr<SessionController>> controllers;
    for (const auto& [id, controller] : state_->store->controllers())
        controllers.push_back(controller);
    for (const auto& controller : controllers)
        co_await controller->shutdown();
    // The containers this run started go with it; the next start removes whatever a crash left.
    co_await state_->containerEngine->shutdown();
}

} // namespace morvane
