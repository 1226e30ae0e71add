#pragma once

// The agent tools' statuses as the last probe found them, whoever asked for it (the start-up,
// the Agents pane, a send refused for a missing tool), kept where the composers, their model
// menus and the default model read them. It is the shell's `ProviderAvailability`: each probe
// goes to the probe it wraps, and what that answers is kept before it is returned. Reading
// `statuses()` inside a tracked render follows it, so the render runs again when a probe brings
// new statuses. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneAppRules/RunControlMenuRules.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Credentials/ProviderAvailability.h"

namespace morvane {

class KnownProviders final : public ProviderAvailability {
public:
    // `probe` may be null: nothing is probed and nothing becomes known.
    explicit KnownProviders(std::shared_ptr<ProviderAvailability> probe);

    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override;

    // None until a probe has answered.
    const std::optional<std::vector<ProviderStatus>>& statuses() const;
    // Keeps `statuses` as a probe's answer would.
    void keep(std::vector<ProviderStatus> statuses);
    // Called with the statuses each time what is kept changes (the default model follows them).
    void setOnChange(std::function<void(const std::vector<ProviderStatus>&)> onChange) {
        onChange_ = std::move(onChange);
    }
    // The statuses as the run controls read them: a backend the probe did not report is absent.
    std::map<BackendID, RunControlMenuRules::BackendReadiness> readiness() const;

private:
    std::shared_ptr<ProviderAvailability> probe_;
    ObservationRegistrar registrar_{1};
    std::optional<std::vector<ProviderStatus>> statuses_;
    std::function<void(const std::vector<ProviderStatus>&)> onChange_;
};

} // namespace morvane
