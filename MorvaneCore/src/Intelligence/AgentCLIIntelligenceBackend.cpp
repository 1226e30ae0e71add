#include "MorvaneCore/Intelligence/AgentCLIIntelligenceBackend.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Intelligence/IntelligenceDelegate.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// A deadline from a peer may be anything; a timer needs a finite, positive span.
constexpr double longestAgentDeadlineSeconds = 3600;

double usableDeadline(std::optional<double> requested) {
    const double seconds = requested.value_or(AgentCLIIntelligenceBackend::defaultDeadlineSeconds);
    if (!std::isfinite(seconds) || seconds <= 0) return AgentCLIIntelligenceBackend::defaultDeadlineSeconds;
    return std::min(seconds, longestAgentDeadlineSeconds);
}

// A fresh empty folder for one run, so that the tool finds no project of anyone's around it.
std::optional<std::filesystem::path> makeRunFolder() {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string pattern = (temporary / "morvane-agent-job-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

struct RunFolder {
    std::filesystem::path path;
    ~RunFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Reads a stream to its end so that the tool never waits on a full pipe nobody reads.
asio::awaitable<void> drainAgentStream(std::shared_ptr<ProcessHandle> handle, bool standardError) {
    LineStream& lines = standardError ? handle->stderrLines() : handle->stdoutLines();
    try {
        while (co_await lines.next()) {
        }
    } catch (const std::exception&) {
        // A stream that failed has ended; what it held is not wanted.
    }
}

struct PrintedText {
    std::vector<std::string> lines;
    bool tooLong = false;
};

asio::awaitable<PrintedText> readPrinted(std::shared_ptr<ProcessHandle> handle) {
    PrintedText printed;
    std::size_t bytes = 0;
    try {
        while (std::optional<std::string> line = co_await handle->stdoutLines().next()) {
            bytes += line->size() + 1;
            if (bytes > AgentCLIIntelligenceBackend::maxOutputBytes) {
                printed.tooLong = true;
                continue; // read on, so that the tool can finish
            }
            printed.lines.push_back(text::repairedUTF8(*line));
        }
    } catch (const std::exception&) {
        // The output ended in an error: what came before it still counts, the exit decides.
    }
    co_return printed;
}

// The watchdog: SIGKILL once the deadline passes, unless the run ended first and cancelled it.
asio::awaitable<void> killAtDeadline(std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<ProcessHandle> child, std::shared_ptr<bool> fired) {
    boost::system::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    *fired = true;
    child->signalGroup(SIGKILL);
}

std::vector<std::string> agentArguments(const IntelligenceDelegate::Job& job, const std::string& model) {
    return {"-p", job.instructions + "\n\n" + job.prompt, "--model", model, "--output-format", "text",
            // The tool answers from the prompt alone: none of its built-in tools, no tool servers
            // from any configuration, nothing kept for a later resume.
            "--tools", "", "--strict-mcp-config", "--no-session-persistence"};
}

// Runs the tool once; its printed text, or none.
asio::awaitable<std::optional<std::string>> oneShot(ProcessHost& host, std::string executable,
                                                    std::string model, IntelligenceDelegate::Job job,
                                                    double deadline) {
    const std::optional<std::filesystem::path> folderPath = makeRunFolder();
    if (!folderPath) co_return std::nullopt;
    const RunFolder folder{*folderPath};

    ProcessSpec spec;
    spec.executable = std::move(executable);
    spec.args = agentArguments(job, model);
    spec.cwd = folder.path.string();
    spec.stdinMode = StdinMode::closed;
    spec.inheritedCredentials = InheritedCredentials::withheld;
    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await host.launch(std::move(spec));
    } catch (const std::exception&) {
        logDroppedError(LogCategory::backend, "Could not start the agent tool for a model job");
        co_return std::nullopt;
    }

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto watchdog = std::make_shared<asio::steady_timer>(executor);
    watchdog->expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(deadline)));
    auto killed = std::make_shared<bool>(false);
    asio::co_spawn(executor, killAtDeadline(watchdog, handle, killed), asio::detached);
    // Standard error is read beside standard output, so a tool that writes much of it never
    // waits on a full pipe.
    using namespace asio::experimental::awaitable_operators;
    const PrintedText printed = co_await (readPrinted(handle) && drainAgentStream(handle, true));
    ProcessTermination termination;
    try {
        termination = co_await handle->termination();
    } catch (const std::exception&) {
        termination = ProcessTermination::unknown();
    }
    watchdog->cancel();

    if (*killed || printed.tooLong || !termination.exitedNormally() || termination.status != 0)
        co_return std::nullopt;
    std::string output = text::trimmed(text::joined(printed.lines, "\n"));
    if (output.empty()) co_return std::nullopt;
    co_return output;
}

} // namespace

namespace AgentCLIIntelligenceSettings {

std::string executable(const SettingsStore& settings) {
    std::optional<std::string> stored = settings.stringValue(executableKey);
    return stored && !text::trimmed(*stored).empty() ? *stored : std::string(defaultExecutable);
}

std::string model(const SettingsStore& settings) {
    std::optional<std::string> stored = settings.stringValue(modelKey);
    return stored && !text::trimmed(*stored).empty() ? *stored : std::string(defaultModel);
}

} // namespace AgentCLIIntelligenceSettings

std::shared_ptr<AgentCLIIntelligenceBackend>
AgentCLIIntelligenceBackend::create(asio::any_io_executor executor, const SettingsStore& settings,
                                    std::string executable, std::string model) {
    return std::shared_ptr<AgentCLIIntelligenceBackend>(new AgentCLIIntelligenceBackend(
        std::move(executor), settings, std::move(executable), std::move(model)));
}

AgentCLIIntelligenceBackend::AgentCLIIntelligenceBackend(asio::any_io_executor executor,
                                                         const SettingsStore& settings,
                                                         std::string executable, std::string model)
    : executor_(executor), host_(std::make_unique<ProcessHost>(executor, settings)),
      executable_(std::move(executable)), model_(std::move(model)),
      queue_(AFMRequestQueue::create(executor, 1, false)) {}

AgentCLIIntelligenceBackend::~AgentCLIIntelligenceBackend() = default;

asio::awaitable<std::optional<WireIntelligenceResult>>
AgentCLIIntelligenceBackend::run(WireIntelligenceRequest request) {
    std::optional<IntelligenceDelegate::Job> job = IntelligenceDelegate::job(request);
    if (!job) {
        co_return WireIntelligenceResult{
            .id = request.id, .outputs = {}, .error = "unsupported kind: " + request.kind.rawValue()};
    }
    const double deadline = usableDeadline(request.deadlineSeconds);
    // Without a ticket the request left the queue unadmitted; running it anyway would put a
    // second tool beside the one the queue let in.
    const std::optional<std::uint64_t> ticket =
        co_await queue_->acquire(IntelligenceDelegate::queuePriority(request.priority),
                                 "Agent " + request.kind.rawValue(), job->prompt, std::nullopt, std::nullopt);
    if (!ticket) co_return std::nullopt;
    std::optional<std::string> output;
    try {
        output = co_await asio::co_spawn(asio::make_strand(executor_),
                                         oneShot(*host_, executable_, model_, std::move(*job), deadline),
                                         asio::use_awaitable);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::backend, "A model job on the agent tool failed");
        output.reset();
    }
    // Bound to a name first: g++ 12 destroys an optional made by a conditional expression inside a
    // co_await's arguments twice.
    std::optional<std::string> resultText;
    if (output) resultText = text::trimmed(*output);
    co_await queue_->release(*ticket, std::move(resultText));
    if (!output) co_return std::nullopt;
    co_return WireIntelligenceResult{
        .id = request.id, .outputs = {std::move(*output)}, .error = std::nullopt};
}

} // namespace morvane
