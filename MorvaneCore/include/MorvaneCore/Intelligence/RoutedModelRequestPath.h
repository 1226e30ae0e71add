#pragma once

// The request road on the models this build has: the local model server for the choice
// "onDevice" (and "energyAware" on external power), a remote route for "privateCloudCompute"
// (and "energyAware" on battery while that route answers) that Linux has no service for, and
// nothing for "off". The choice and the power source are read anew for every request, and the
// chosen model's availability is asked before anything is queued: a route chosen by name that
// does not answer gives none at once, never the other route; only "energyAware" on battery goes
// on to the local model when the remote one does not answer. Admitted requests run under a
// time limit that starts at admission.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Intelligence/LanguageModel.h"
#include "MorvaneCore/Intelligence/ModelRequestPath.h"

namespace morvane {

class MonotonicClock;
class SettingsStore;

struct ModelRoutes {
    std::shared_ptr<LanguageModel> onDevice = unavailableLanguageModel();
    std::shared_ptr<LanguageModel> privateCloudCompute = unavailableLanguageModel();
};

class RoutedModelRequestPath final : public ModelRequestPath {
public:
    struct Options {
        // Model time per admitted request; zero or less means none.
        double limitSeconds = 60;
        // Whether the computer runs on external power; `PowerSource::current()` when empty.
        std::function<bool()> onACPower;
        // What the limit is measured on; the steady clock when empty.
        std::shared_ptr<MonotonicClock> clock;
    };

    // `executor` runs the model calls and their limits.
    RoutedModelRequestPath(boost::asio::any_io_executor executor, ModelRequestQueues queues,
                           std::shared_ptr<const SettingsStore> settings, ModelRoutes routes,
                           Options options);
    RoutedModelRequestPath(boost::asio::any_io_executor executor, ModelRequestQueues queues,
                           std::shared_ptr<const SettingsStore> settings, ModelRoutes routes)
        : RoutedModelRequestPath(std::move(executor), std::move(queues), std::move(settings),
                                 std::move(routes), Options{}) {}

    // From now on every request answers none at once, without reading the settings: their
    // owner is going, while a task that still holds the provider may yet ask it.
    void stop();

    boost::asio::awaitable<std::optional<std::string>>
    generate(AFMRequestQueue::Priority priority, std::optional<std::string> coalesceKey, std::string label,
             std::string instructions, std::string prompt,
             std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::optional<TriageRanking>>
    rankTriage(AFMRequestQueue::Priority priority, std::optional<std::string> coalesceKey, std::string label,
               std::string instructions, std::string prompt,
               std::optional<AFMSessionRef> session) const override;
    boost::asio::awaitable<std::optional<ReasonCheckVerdict>>
    checkReason(std::string instructions, std::string prompt,
                std::optional<AFMSessionRef> session) const override;

    struct Route {
        std::shared_ptr<LanguageModel> model;
        std::shared_ptr<AFMRequestQueue> queue;
    };

private:
    // None when the choice is off or the chosen model does not answer now.
    boost::asio::awaitable<std::optional<Route>> route() const;
    template <class T>
    boost::asio::awaitable<std::optional<T>> runQueued(
        Route route, AFMRequestQueue::Priority priority, std::optional<std::string> coalesceKey,
        std::string label, std::string prompt, std::optional<AFMSessionRef> session,
        std::function<std::optional<std::string>(const std::optional<T>&)> resultText,
        std::function<boost::asio::awaitable<std::optional<T>>(std::shared_ptr<LanguageModel>)> body) const;

    boost::asio::any_io_executor executor_;
    ModelRequestQueues queues_;
    std::shared_ptr<const SettingsStore> settings_;
    ModelRoutes routes_;
    Options options_;
    std::atomic<bool> stopped_{false};
};

} // namespace morvane
