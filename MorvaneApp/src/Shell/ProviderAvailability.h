#pragma once

// Which agent tools are installed and signed in, as the default model for new chats needs to
// know: `LocalProviderAvailability` probes this computer's tools; `NoProviderAvailability`
// finds nothing connected.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/ProviderAvailability.h"

namespace morvane {

class Keychain;
class ProcessHost;
class SettingsStore;

class NoProviderAvailability final : public ProviderAvailability {
public:
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override;
};

// The probe through `processHost`, which must outlive this object, run on `executor` (the
// engine's) so that the keychain read and the file checks stay off the main thread; the stored
// Claude login is read from `keychain`; the tools' runs are kept in `runs`, for the quit to end
// them. Claude Code, Codex and every agent of the ACP catalogue are probed, the custom agent
// with the command line `settings` (which must outlive this object) and the environment give it.
class LocalProviderAvailability final : public ProviderAvailability {
public:
    LocalProviderAvailability(boost::asio::any_io_executor executor, ProcessHost& processHost,
                              const SettingsStore& settings, std::shared_ptr<Keychain> keychain,
                              std::shared_ptr<ToolProbeRuns> runs)
        : executor_(std::move(executor)), processHost_(processHost), settings_(settings),
          keychain_(std::move(keychain)), runs_(std::move(runs)) {}
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override;

private:
    boost::asio::any_io_executor executor_;
    ProcessHost& processHost_;
    const SettingsStore& settings_;
    std::shared_ptr<Keychain> keychain_;
    std::shared_ptr<ToolProbeRuns> runs_;
};

} // namespace morvane
