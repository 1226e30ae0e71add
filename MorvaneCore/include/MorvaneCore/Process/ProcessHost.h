#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {

class SettingsStore;

// The actor through which supervised local children are launched (agent tools, agents' host
// commands and monitors, sign-in URL openers, agent-tool model jobs, tool probes, build-and-run
// commands). Launches are serialised on its strand. The first launch runs the user's login
// shell to learn its PATH (and its environment, once "morvane.host.loginEnvSnapshot" is on),
// which holds the strand's thread for at most a few seconds, once per engine process.
class ProcessHost {
public:
    // `settings` must outlive the host; it is read at every launch.
    ProcessHost(boost::asio::any_io_executor executor, const SettingsStore& settings);

    // A running `ChildProcess` for `spec`; throws `ProcessError::spawnFailed` when it cannot
    // be started.
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> launch(ProcessSpec spec);

private:
    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    const SettingsStore& settings_;
};

} // namespace morvane
