#pragma once

// One computer of the mesh as the application runs it, inside a namespace of the rig: a whole
// store over its own SQLite file, transcripts, keychain file and settings, with remote access on
// the local network. The store's main thread and engine are the machine's own thread (so every
// socket lives in its namespace), its blocking pool is made there too (so git and every other
// child starts in it). `stop` and `start` again are a restart of the application: a new store
// read back from the same files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "Support/NetnsRig.h"

namespace morvane {
class Keychain;
class SQLiteMetadataStore;
} // namespace morvane

namespace morvane::testing {

class StoreMachine {
public:
    struct Options {
        std::string label;
        std::uint16_t lanPort = 0;
        // Every chat's agent; none: chats of this machine cannot start.
        BackendFactory backends;
        // Run on the main thread once the store is made, before it loads or starts remote
        // access: a role of its own (a cloud runner's kind, say). None: a computer like any.
        std::function<void(AppStore&)> prepare;
        // Where Daveva escrows project keys; none: the store runs without a Daveva service. Each
        // computer its own, as each of a user's computers has its own keychain here.
        std::shared_ptr<Keychain> davevaEscrow;
        // The pause of the snapshot ticker; none: the store's own.
        std::optional<std::chrono::milliseconds> davevaTickInterval;
        // The settings in a file of the machine's folder rather than in memory, so that the store
        // can also run as a child process (see `launchProcess`).
        bool settingsOnDisk = false;
    };

    StoreMachine(NetnsMachine& machine, std::filesystem::path folder, Options options);
    ~StoreMachine();
    StoreMachine(const StoreMachine&) = delete;
    StoreMachine& operator=(const StoreMachine&) = delete;

    // Makes the store, loads what its files hold and starts remote access.
    void start();
    // Stops remote access, ends every chat and drops the store.
    void stop();
    // Ends the store as a crash of the application would: its links close and its agents end,
    // and whatever it was in the middle of never runs on (its files stay as that left them).
    // The store is kept, never resumed, for as long as this object lives; `start` afterwards
    // is the next launch. Only while nothing of the store waits on its blocking pool.
    void crash();

    // The store as a process of its own inside the machine's namespace, over the same files, the
    // way the application runs: `program` (the child store of StoreCrashChild) with the folder,
    // the label and `arguments`, started with `options` (a DNS-SD host's, say). Only while the
    // store is stopped, and with the settings on disk. The process ends by SIGKILL, when stopped
    // or when the rig goes.
    std::shared_ptr<NetnsProcess> launchProcess(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                NetnsSpawnOptions options = {});

    AppStore& store() { return *store_; }
    std::shared_ptr<AppStore> storePointer() { return store_; }
    NetnsMachine& machine() { return machine_; }
    const std::string& label() const { return options_.label; }
    const std::filesystem::path& folder() const { return folder_; }
    SettingsStore& settings() { return *settings_; }
    // The metadata store the store runs on; it outlives stops and crashes.
    std::shared_ptr<SQLiteMetadataStore> database() const { return database_; }

    // Runs a coroutine on the machine's thread and waits for it, at most `bound`.
    template <class T>
    T run(boost::asio::awaitable<T> work, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        auto future = boost::asio::co_spawn(machine_.context(), std::move(work), boost::asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error(options_.label + ": bounded wait exceeded");
        return future.get();
    }
    // Runs `step` on the store's main thread and gives its value.
    template <class Fn> auto onMain(Fn&& step) -> decltype(step()) {
        return machine_.call(std::forward<Fn>(step));
    }
    // Waits until `done` holds on the main thread; false after `bound`.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(30));

    // A git repository with one commit under this machine's folder, added as a project.
    Project addProject(const std::string& name);
    // A stored chat of `project` working in a new worktree of the project's repository at
    // `worktree` on a new branch `branch`; only while the store is stopped.
    Session saveWorktreeChat(const Project& project, const std::string& id,
                             const std::filesystem::path& worktree, const std::string& branch);
    // A stored chat of `project` whose transcript holds one user message and one reply per
    // text; only while the store is stopped, so that the next start loads it.
    Session saveChat(const Project& project, const std::string& id,
                     const std::vector<std::string>& userTexts);

    // Runs a shell script in this machine's folder; raises when it fails. Its standard output.
    std::string shell(const std::string& script) const;

private:
    NetnsMachine& machine_;
    std::filesystem::path folder_;
    Options options_;
    std::unique_ptr<SettingsStore> settings_;
    std::shared_ptr<Keychain> keychain_;
    std::shared_ptr<SQLiteMetadataStore> database_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::shared_ptr<AppStore> store_;
    // Stores that crashed, kept so that nothing they left suspended is freed; the pools of
    // every store that ended, kept for what may still be queued on them.
    std::vector<std::shared_ptr<AppStore>> crashed_;
    std::vector<std::unique_ptr<boost::asio::thread_pool>> retiredPools_;
};

} // namespace morvane::testing
