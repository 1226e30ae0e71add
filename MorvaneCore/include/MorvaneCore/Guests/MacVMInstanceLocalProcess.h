#pragma once

// A stand-in guest for fast tests: no machine, just a guest-agent program run as a local child
// that answers on Unix sockets in a private runtime folder. Never offered to users. Pausing
// stops the process; its state cannot be saved.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Guests/MacVMInstance.h"

namespace morvane {

struct MacVMLocalProcessConfig {
    // argv[0] is the program's path.
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> environment;
    // Private (0700) folder of the run, made when missing; the program's output goes to
    // "agent.log" in it.
    std::filesystem::path runtimeDirectory;
    // How long a stop waits after the polite signal before it kills.
    std::chrono::seconds stopGrace{10};
};

class MacVMLocalProcessInstance final : public MacVMInstance {
public:
    MacVMLocalProcessInstance(const boost::asio::any_io_executor& executor, MacVMLocalProcessConfig config,
                              std::string label);
    ~MacVMLocalProcessInstance() override;

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<bool> pause() override;
    boost::asio::awaitable<bool> resume() override;
    bool canSaveState() const override { return false; }
    boost::asio::awaitable<void> save(std::filesystem::path file) override;
    boost::asio::awaitable<void> restore(std::filesystem::path file) override;
    std::optional<pid_t> processID() const override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace morvane
