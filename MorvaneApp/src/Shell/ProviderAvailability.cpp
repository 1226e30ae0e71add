/*
 * Gathers what a probe needs, then runs it on another executor. LocalProviderAvailability fills a
 * Probing with the keychain, the run registry and each agent's credentials, and awaits the shared
 * probe; NoProviderAvailability answers with an empty list.
 */
#include "Shell/ProviderAvailability.h"

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace {

// Copies just the fields that the probe takes from an agent's full description.
ACPAgentCredentials credentialsOf(const ACPAgent& agent) {
    return ACPAgentCredentials{.backend = agent.backend,
                               .displayName = agent.displayName,
                               .executable = agent.executable,
                               .authEnvVars = agent.authEnvVars,
                               .credentialFile = agent.credentialFile,
                               .authenticationIsManagedByAgent = agent.authenticationIsManagedByAgent};
}

} // namespace

boost::asio::awaitable<std::vector<ProviderStatus>> NoProviderAvailability::probeAll() {
    co_return std::vector<ProviderStatus>{};
}

boost::asio::awaitable<std::vector<ProviderStatus>> LocalProviderAvailability::probeAll() {
    ProviderAvailability::Probing probing;
    probing.keychain = keychain_;
    probing.runs = runs_;
    // Built anew on every probe, on the main thread where the settings are read: a changed
    // custom agent command line counts at once.
    for (const ACPAgent& agent : ACPAgent::all())
        probing.acpAgents.push_back(credentialsOf(agent));
    // The custom agent comes after the whole catalogue.
    probing.acpAgents.push_back(credentialsOf(ACPAgent::generic(settings_, ACPAgent::processEnvironment())));
    // The list is complete before the hop, so the agent settings are read here and not on
    // `executor_`.
    co_return co_await runOn(executor_, ProviderAvailability::probeAll(processHost_, std::move(probing)));
}

} // namespace morvane
