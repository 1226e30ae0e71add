/*
 * Each probe answer passes through keep(), which stores it and announces a change. readiness()
 * derives its map from the stored list by way of statuses(), so a tracked caller of either one
 * follows the same registrar key.
 */
#include "Composer/KnownProviders.h"

namespace morvane {

namespace {

constexpr ObservationKey knownStatusesKey = 0;

} // namespace

KnownProviders::KnownProviders(std::shared_ptr<ProviderAvailability> probe) : probe_(std::move(probe)) {}

boost::asio::awaitable<std::vector<ProviderStatus>> KnownProviders::probeAll() {
    if (!probe_) co_return std::vector<ProviderStatus>{};
    std::vector<ProviderStatus> found = co_await probe_->probeAll();
    // Passed by copy, so the list is still whole for the caller.
    keep(found);
    co_return found;
}

const std::optional<std::vector<ProviderStatus>>& KnownProviders::statuses() const {
    registrar_.access(knownStatusesKey);
    return statuses_;
}

void KnownProviders::keep(std::vector<ProviderStatus> statuses) {
    // An equal answer wakes no reader. The first answer differs from none, so even an empty list
    // is announced.
    if (statuses_ == statuses) return;
    registrar_.willSet(knownStatusesKey);
    statuses_ = std::move(statuses);
    registrar_.didSet(knownStatusesKey);
    if (onChange_) onChange_(*statuses_);
}

std::map<BackendID, RunControlMenuRules::BackendReadiness> KnownProviders::readiness() const {
    using RunControlMenuRules::BackendReadiness;
    std::map<BackendID, BackendReadiness> readiness;
    const std::optional<std::vector<ProviderStatus>>& known = statuses();
    if (!known) return readiness;
    for (const ProviderStatus& status : *known) {
        // Codex-family statuses share one entry, so the last one listed decides it.
        const BackendID backend = isCodexFamily(status.backend) ? BackendID::codex : status.backend;
        readiness[backend] = !status.installed       ? BackendReadiness::notInstalled
                             : !status.authenticated ? BackendReadiness::notSignedIn
                                                     : BackendReadiness::ready;
    }
    return readiness;
}

} // namespace morvane
