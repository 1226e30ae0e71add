#pragma once

// The long-lived engine services and the central store, built once at start-up in the order
// each needs the ones before it, and kept until the process ends.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class AppStore;
class LanguageModelAvailability;
class MainExecutor;
struct ModelRequestQueues;
class MonotonicClock;
class ProviderAvailability;
class SettingsStore;
class UserDefaults;

// The metadata store could not be opened; `what()` is the whole sentence for the user.
class StoreOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EngineGraph {
public:
    struct Options {
        // Where the metadata store and the transcripts live.
        std::filesystem::path supportDirectory;
        // The user's defaults; the settings file of the user's configuration folder when absent.
        // Must outlive the graph.
        SettingsStore* settings = nullptr;
    };

    // On the main thread of `mainExecutor`, before any window exists. Raises StoreOpenError
    // when the metadata store cannot be opened; nothing else is built then.
    static std::unique_ptr<EngineGraph> build(std::shared_ptr<MainExecutor> mainExecutor, Options options);
    // Main thread. Drops the store there, then stops the engine's threads.
    ~EngineGraph();
    EngineGraph(const EngineGraph&) = delete;
    EngineGraph& operator=(const EngineGraph&) = delete;

    const std::shared_ptr<AppStore>& store() const;
    UserDefaults& defaults() const;
    // The monotonic clock the store's waits run on, shared with work that outlives a window.
    const std::shared_ptr<MonotonicClock>& clock() const;
    const std::filesystem::path& supportDirectory() const;
    // The folder of the worktree manager's integration journals, inside the data folder.
    static std::filesystem::path shipJournalDirectory(const std::filesystem::path& supportDirectory);
    // Where the application's secrets are kept, as the settings window says it.
    const std::string& secretsDescription() const;
    // The model request queues every model request goes through and the sidebar shows.
    const ModelRequestQueues& modelRequestQueues() const;
    // Whether the local model server answered its last check, as the settings window shows it.
    std::shared_ptr<LanguageModelAvailability> languageModels() const;
    // The probe of this computer's agent tools, on the engine's threads.
    std::shared_ptr<ProviderAvailability> providerAvailability() const;
    // The install heartbeat, sent when it is on and due; on the engine's threads.
    boost::asio::awaitable<void> reportHeartbeatIfDue();

    // Stops every chat's agent and every tool probe still running, so that nothing the
    // application started outlives it.
    boost::asio::awaitable<void> shutDownChats();

    struct State;

private:
    explicit EngineGraph(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace morvane
