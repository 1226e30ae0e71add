#include "MorvaneCore/Credentials/ProviderAvailability.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Whether a tool is signed in, and whether only by the Claude CLI's own login.
struct ProbedSignIn {
    bool authenticated = false;
    bool onlyCLILogin = false;
};

struct ToolProbe {
    BackendID backend;
    std::string name;
    std::string executable;
    std::function<ProbedSignIn()> signIn;
};

// What the checks read of the machine: the environment and the home folder.
struct ProbeSurroundings {
    std::function<std::optional<std::string>(const std::string&)> environment;
    std::filesystem::path home;

    // Set, and not only white space and line breaks.
    bool envKeyPresent(const std::string& name) const {
        const std::optional<std::string> value = environment(name);
        return value && std::any_of(value->begin(), value->end(),
                                    [](char c) { return std::isspace(static_cast<unsigned char>(c)) == 0; });
    }
    // A file or a folder at the path under the home folder.
    bool credentialFileExists(const std::string& relative) const {
        std::error_code error;
        return std::filesystem::exists(home / relative, error);
    }
};

ProbeSurroundings surroundingsOf(const ProviderAvailability::Probing& probing) {
    ProbeSurroundings s;
    s.environment = probing.environment ? probing.environment : [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (probing.home) {
        s.home = *probing.home;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        s.home = home;
    }
    return s;
}

std::vector<ToolProbe> probeList(const ProviderAvailability::Probing& probing) {
    const ProbeSurroundings s = surroundingsOf(probing);
    std::vector<ToolProbe> probes;
    // Signed in with the CLI itself counts too: a chat given no token of the application's runs
    // on the CLI's own login. A key in the CLI's settings file does not. A sandbox gets the
    // application's login alone, neither the CLI's nor this process's key: the row says when
    // the application has none and the CLI's serves.
    probes.push_back(
        {BackendID::claudeCode, "Claude Code", "claude", [s, keychain = probing.keychain] {
             const bool stored = keychain && SubscriptionUsageFetcher::oauthToken(*keychain).has_value();
             const bool cli = !stored && ClaudeLoginKeychain::cliLogin(s.home).has_value();
             return ProbedSignIn{.authenticated = s.envKeyPresent("ANTHROPIC_API_KEY") || stored || cli,
                                 .onlyCLILogin = cli};
         }});
    probes.push_back({BackendID::codex, "Codex", "codex", [s] {
                          return ProbedSignIn{.authenticated = s.envKeyPresent("OPENAI_API_KEY") ||
                                                               s.credentialFileExists(".codex/auth.json"),
                                              .onlyCLILogin = false};
                      }});
    for (const ACPAgentCredentials& agent : probing.acpAgents)
        probes.push_back({agent.backend, agent.displayName, agent.executable, [s, agent] {
                              const auto signedIn = [&] {
                                  if (agent.authenticationIsManagedByAgent) return true;
                                  for (const std::string& name : agent.authEnvVars)
                                      if (s.envKeyPresent(name)) return true;
                                  return agent.credentialFile &&
                                         s.credentialFileExists(*agent.credentialFile);
                              };
                              return ProbedSignIn{.authenticated = signedIn(), .onlyCLILogin = false};
                          }});
    return probes;
}

asio::awaitable<void> drainLines(LineStream& stream) {
    try {
        while (co_await stream.next()) {
        }
    } catch (const std::exception&) {
        // The bytes are dropped anyway; a stream that ended in an error has ended.
    }
}

asio::awaitable<std::int32_t> exitOrBound(std::shared_ptr<ProcessHandle> child,
                                          std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(child->executor(), bound);
    auto ended = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 0) co_return std::get<0>(ended);
    // Started but never ended: the command exists. It goes, so that its pipes close.
    child->signalGroup(SIGKILL);
    co_return 0;
}

asio::awaitable<bool> isInstalled(const std::string& executable, ProcessHost& processHost,
                                  std::chrono::milliseconds bound, std::shared_ptr<ToolProbeRuns> runs) {
    ProcessSpec spec;
    spec.executable = executable;
    spec.args = {"--version"};
    spec.cwd = std::filesystem::temp_directory_path().string();
    spec.stdinMode = StdinMode::closed;
    spec.endTreeWithProcess = false;
    std::shared_ptr<ProcessHandle> child;
    try {
        child = co_await processHost.launch(std::move(spec));
    } catch (const std::exception&) {
        co_return false;
    }
    // A probe dropped before its tool ended (the application quitting while the tool still
    // starts) takes the tool with it rather than leave it running.
    struct EndUnlessDone {
        std::shared_ptr<ProcessHandle> child;
        std::shared_ptr<ToolProbeRuns> runs;
        bool done = false;
        ~EndUnlessDone() {
            if (!done) child->signalGroup(SIGKILL);
            if (runs) runs->remove(child.get());
        }
    } guard{child, runs};
    if (runs) runs->add(child);
    const std::int32_t status = co_await exitOrBound(child, bound);
    guard.done = true;
    co_await drainLines(child->stdoutLines());
    co_await drainLines(child->stderrLines());
    co_return status != 126 && status != 127;
}

struct ProbeGathering {
    std::vector<std::optional<ProviderStatus>> results;
    std::atomic<std::size_t> remaining = 0;
    OneShotEvent done;
};

asio::awaitable<void> runProbe(ToolProbe probe, std::size_t position, ProcessHost& processHost,
                               std::chrono::milliseconds bound, std::shared_ptr<ToolProbeRuns> runs,
                               std::shared_ptr<ProbeGathering> gathering) {
    const bool installed = co_await isInstalled(probe.executable, processHost, bound, runs);
    const ProbedSignIn signIn = probe.signIn();
    gathering->results[position] = ProviderStatus{.backend = probe.backend,
                                                  .name = probe.name,
                                                  .executable = probe.executable,
                                                  .installed = installed,
                                                  .authenticated = signIn.authenticated,
                                                  .onlyCLILogin = signIn.onlyCLILogin};
    if (--gathering->remaining == 0) gathering->done.set();
}

} // namespace

void ToolProbeRuns::add(const std::shared_ptr<ProcessHandle>& run) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            runs_.push_back(run);
            return;
        }
    }
    run->signalGroup(SIGKILL);
}

void ToolProbeRuns::remove(const ProcessHandle* run) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [run](const std::weak_ptr<ProcessHandle>& kept) {
        const std::shared_ptr<ProcessHandle> live = kept.lock();
        return !live || live.get() == run;
    });
}

void ToolProbeRuns::endAll() {
    std::vector<std::shared_ptr<ProcessHandle>> live;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const std::weak_ptr<ProcessHandle>& kept : runs_)
            if (auto run = kept.lock()) live.push_back(std::move(run));
        runs_.clear();
    }
    for (const std::shared_ptr<ProcessHandle>& run : live)
        run->signalGroup(SIGKILL);
}

std::string ProviderStatus::id() const {
    return std::string(rawValue(backend));
}

std::string ProviderStatus::detail() const {
    if (!installed) return "Not installed";
    return authenticated ? "Installed and authenticated" : "Installed, but not signed in";
}

asio::awaitable<std::vector<ProviderStatus>> ProviderAvailability::probeAll(ProcessHost& processHost,
                                                                            Probing probing) {
    std::vector<ToolProbe> probes = probeList(probing);
    auto gathering = std::make_shared<ProbeGathering>();
    gathering->results.resize(probes.size());
    gathering->remaining = probes.size();
    // Each probe writes only its own slot; the last one to finish wakes the caller.
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t position = 0; position < probes.size(); ++position)
        asio::co_spawn(executor,
                       runProbe(std::move(probes[position]), position, processHost, probing.versionBound,
                                probing.runs, gathering),
                       [gathering](std::exception_ptr error) {
                           if (!error) return;
                           logDroppedError(LogCategory::process, "An agent tool's probe failed", error);
                           if (--gathering->remaining == 0) gathering->done.set();
                       });
    if (!probes.empty()) co_await gathering->done.waitUnlessCancelled();
    std::vector<ProviderStatus> statuses;
    for (std::optional<ProviderStatus>& status : gathering->results)
        if (status) statuses.push_back(std::move(*status));
    co_return statuses;
}

} // namespace morvane
