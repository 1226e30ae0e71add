#pragma once

// Delegated model jobs answered by an agent command-line tool run once per job in print mode:
// `<executable> -p <instructions>\n\n<prompt> --model <model> --output-format text`, the tool's
// printed text being the answer. The runs go through a request queue of the backend's own, one
// at a time, so that they show in the queue's list and history like any other model request.
//
// The prompt holds text from chats and commands, possibly of other devices, so the tool runs
// with none of its own tools and no tool servers, in an empty folder of its own, without the
// engine's credentials in its environment; a run that outlives its deadline is killed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Intelligence/DelegatedIntelligenceProvider.h"

namespace morvane {

class ProcessHost;
class SettingsStore;

// The tool and model a host that delegates to an agent tool runs.
namespace AgentCLIIntelligenceSettings {
inline constexpr std::string_view executableKey = "morvane.intelligence.agentCLI.executable";
inline constexpr std::string_view defaultExecutable = "claude";
inline constexpr std::string_view modelKey = "morvane.intelligence.agentCLI.model";
inline constexpr std::string_view defaultModel = "sonnet";
std::string executable(const SettingsStore& settings);
std::string model(const SettingsStore& settings);
} // namespace AgentCLIIntelligenceSettings

class AgentCLIIntelligenceBackend final : public IntelligenceGenerationBackend {
public:
    // `executable` is a path when it holds "/", else a command looked up on the search path.
    // `settings` must outlive the backend; its process host reads it at every launch.
    static std::shared_ptr<AgentCLIIntelligenceBackend> create(boost::asio::any_io_executor executor,
                                                               const SettingsStore& settings,
                                                               std::string executable, std::string model);
    ~AgentCLIIntelligenceBackend() override;

    // For a kind without a job: a result with the error "unsupported kind: <kind>", nothing run.
    // Else the tool's text as the one output, or none when it printed nothing, failed, or ran
    // past the request's deadline (60 s when it has none).
    boost::asio::awaitable<std::optional<WireIntelligenceResult>>
    run(WireIntelligenceRequest request) override;

    const std::string& executable() const { return executable_; }
    const std::string& model() const { return model_; }
    // One slot, local, not frozen at first.
    const std::shared_ptr<AFMRequestQueue>& queue() const { return queue_; }

    static constexpr double defaultDeadlineSeconds = 60;
    // The most a run may print; a longer answer is no answer.
    static constexpr std::size_t maxOutputBytes = 1u << 20;

private:
    AgentCLIIntelligenceBackend(boost::asio::any_io_executor executor, const SettingsStore& settings,
                                std::string executable, std::string model);

    boost::asio::any_io_executor executor_;
    std::unique_ptr<ProcessHost> host_;
    std::string executable_;
    std::string model_;
    std::shared_ptr<AFMRequestQueue> queue_;
};

} // namespace morvane
