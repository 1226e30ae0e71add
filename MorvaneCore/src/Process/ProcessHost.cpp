/*
 * Starts child processes for its host: launch() passes the spec, the plain executor and the
 * settings through onStrand with the host's one strand, and launchOnStrand makes the actual
 * ChildProcess::launch call.
 */
#include "MorvaneCore/Process/ProcessHost.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ChildProcess.h"

namespace morvane {

namespace asio = boost::asio;

namespace {
// The spec is taken by value and so lives in the coroutine frame; the settings are only referenced
// and must outlive the call.
asio::awaitable<std::shared_ptr<ProcessHandle>>
launchOnStrand(ProcessSpec spec, asio::any_io_executor executor, const SettingsStore& settings) {
    co_return ChildProcess::launch(spec, executor, settings);
}
} // namespace

ProcessHost::ProcessHost(asio::any_io_executor executor, const SettingsStore& settings)
    : executor_(executor), strand_(asio::make_strand(executor)), settings_(settings) {}

asio::awaitable<std::shared_ptr<ProcessHandle>> ProcessHost::launch(ProcessSpec spec) {
    co_return co_await onStrand(strand_, &launchOnStrand, std::move(spec), executor_, settings_);
}

} // namespace morvane
