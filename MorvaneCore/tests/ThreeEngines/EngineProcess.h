#pragma once

// One computer's engine as a process of its own inside the computer's namespace, over the
// computer's own folders: its database, transcripts, settings file and keychain file under
// `folder`, its HOME (git identity, agents' transcripts, Control folder) under `home`. The
// test speaks to it over the control channel of the store child (see EngineControl.h): each
// request one step, run on the engine's main thread, its reply the step's value. The process
// is killed by SIGKILL when this object goes, and by the kernel when the test process dies.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"
#include "Support/NetnsRig.h"

namespace morvane::testing {

class EngineProcess {
public:
    // `arguments` follow the folder and the label at every launch (the Copies' escrow, say).
    EngineProcess(NetnsMachine& machine, std::string program, std::filesystem::path folder, std::string label,
                  std::vector<std::string> arguments, NetnsSpawnOptions spawn);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Launches the engine, with `extra` after the launch's own arguments, and waits until it
    // runs and speaks on its channel. Only while it is not running.
    void start(const std::vector<std::string>& extra = {});
    // Ends the engine as its user quits the application, and waits until the process is gone.
    void quit();
    // Ends the process by SIGKILL, as a crash or a power cut ends it.
    void kill();
    bool running() const;

    using Request = std::int64_t;
    // Sends a request and returns at once; `await` gives its value once it has come.
    Request send(const std::string& command, JSONValue args = JSONObject());
    // Whether the reply to `request` has come, reading what arrives for at most `wait` first.
    bool replied(Request request, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // The value of the reply to `request`; raises the step's error, or when `bound` passes or
    // the process ends first. The default bound is one only a hang reaches.
    JSONValue await(Request request, std::chrono::milliseconds bound = std::chrono::minutes(5));
    JSONValue call(const std::string& command, JSONValue args = JSONObject(),
                   std::chrono::milliseconds bound = std::chrono::minutes(5)) {
        return await(send(command, std::move(args)), bound);
    }
    // Polls `done` (which asks the engine) until it holds; false after `bound`.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(60));

    const std::string& label() const { return label_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path home() const { return folder_ / "home"; }
    NetnsMachine& machine() { return machine_; }
    // The running process, for its log; none while it is not running.
    std::shared_ptr<NetnsProcess> process() const { return process_; }
    // The host id it said when it came up last.
    const std::string& hostID() const { return hostID_; }

private:
    // Reads what has arrived, waiting at most `wait` for the first bytes.
    void pump(std::chrono::milliseconds wait);
    void closeChannel();
    [[noreturn]] void fail(const std::string& what) const;

    NetnsMachine& machine_;
    std::string program_;
    std::filesystem::path folder_;
    std::string label_;
    std::vector<std::string> arguments_;
    NetnsSpawnOptions spawn_;
    std::shared_ptr<NetnsProcess> process_;
    int listener_ = -1;
    int channel_ = -1;
    std::string buffer_;
    Request next_ = 1;
    std::map<Request, JSONValue> replies_;
    std::map<Request, std::string> commands_;
    std::string hostID_;
};

} // namespace morvane::testing
