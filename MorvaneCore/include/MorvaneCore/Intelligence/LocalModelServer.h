#pragma once

// The language model on a local inference server with the OpenAI-compatible API. Where it is
// and which model to ask are read from the settings (the environment variable overriding the
// URL) at every request, so a change applies to the next one. A server on this computer is
// spoken to over http or https; one elsewhere only over https and only at the URL the user
// confirmed, since chat text and commands go to it.
//
// Each request is one exchange without history: the instructions as the system message, the
// prompt as the user's, the server's own sampling defaults, no streaming. A structured request
// adds the schema as the response format (and, since a server may only constrain the output
// without showing the schema to the model, after the prompt), and its reply is checked against
// the schema before it is returned.
//
// Whether the server answers is asked of its models list before requests are queued; the answer
// (and, without a model name, the first model listed) is reused for the same endpoint until it
// expires or a request fails, so that a run of model tasks does not ask before each one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Intelligence/LanguageModel.h"
#include "MorvaneCore/Intelligence/LanguageModelAvailability.h"

namespace morvane {

class HTTPSClient;
class MonotonicClock;
class SettingsStore;

// Where requests go: the API base and the model asked for.
struct LocalModelEndpoint {
    std::string baseURL; // without a trailing "/"
    std::string model;   // as set; empty asks for the server's first model
};

class LocalModelServer final : public LanguageModel {
public:
    struct Options {
        // How long the models list may take to answer before the server counts as absent.
        std::chrono::milliseconds availabilityDeadline{2'000};
        // A request's own bound; the request road's shorter limit normally ends the wait first.
        std::chrono::milliseconds requestTimeout{90'000};
        // The most a reply (a models list or a completion) may hold: a reply is parsed whole.
        std::size_t maxReplyBytes = 16 << 20;
        // Reads an environment variable; the process environment when empty.
        std::function<std::optional<std::string>(std::string_view)> environment;
        // How long a check's answer stands for the same endpoint; zero asks the server every time.
        std::chrono::milliseconds availabilityLifetime{30'000};
        // What that lifetime is measured on; the steady clock when empty.
        std::shared_ptr<MonotonicClock> clock;
    };

    // `http` must allow loopback http (see `makeHTTPClient`).
    static std::shared_ptr<LocalModelServer> create(std::shared_ptr<SettingsStore> settings,
                                                    std::shared_ptr<HTTPSClient> http, Options options);
    static std::shared_ptr<LocalModelServer> create(std::shared_ptr<SettingsStore> settings,
                                                    std::shared_ptr<HTTPSClient> http) {
        return create(std::move(settings), std::move(http), Options{});
    }
    // A client that allows plain http to loopback hosts, as a local server mostly speaks.
    static std::shared_ptr<HTTPSClient> makeHTTPClient(boost::asio::any_io_executor executor);

    // The endpoint the settings name now; throws std::runtime_error for a URL that may not be
    // used (not http or https, off this computer and not confirmed, or not https).
    LocalModelEndpoint endpoint() const;

    // The last check's answer while it stands, else a new check.
    boost::asio::awaitable<bool> isAvailable() override;
    // Asks the server now, whatever an earlier check found.
    boost::asio::awaitable<bool> checkAvailability();
    boost::asio::awaitable<std::string> respond(std::string instructions, std::string prompt) override;
    boost::asio::awaitable<JSONValue> respond(std::string instructions, std::string prompt,
                                              const GenerationSchema& schema) override;

    // What the last availability check found; none before the first.
    std::optional<bool> lastProbe() const;

private:
    // What a check found at one endpoint, and until when it stands.
    struct KnownAvailability {
        LocalModelEndpoint endpoint;
        bool available = false;
        std::string firstListed; // the first model's name; empty when the list named none
        std::uint64_t untilNanos = 0;
    };

    LocalModelServer(std::shared_ptr<SettingsStore> settings, std::shared_ptr<HTTPSClient> http,
                     Options options);
    boost::asio::awaitable<std::string> chooseModel(const LocalModelEndpoint& endpoint);
    boost::asio::awaitable<std::string> complete(std::string instructions, std::string prompt,
                                                 const GenerationSchema* schema);
    boost::asio::awaitable<std::string> sendCompletion(std::string instructions, std::string prompt,
                                                       const GenerationSchema* schema);
    // The standing answer for `where`, if any.
    std::optional<KnownAvailability> known(const LocalModelEndpoint& where) const;
    void remember(KnownAvailability found);
    void forget();

    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<HTTPSClient> http_;
    Options options_;
    // 0 never checked, 1 absent, 2 answered.
    std::atomic<int> lastProbe_{0};
    mutable std::mutex knownMutex_;
    std::optional<KnownAvailability> known_;
};

// The availability the settings pane reads without waiting: the local server's last check,
// refreshed on request; no remote service on Linux.
class LocalModelAvailability final : public LanguageModelAvailability {
public:
    explicit LocalModelAvailability(std::shared_ptr<LocalModelServer> server) : server_(std::move(server)) {}
    bool onDeviceModelAvailable() const override;
    bool privateCloudComputeAvailable() const override { return false; }
    // Checks the server again, whatever an earlier check found; the answer is what
    // `onDeviceModelAvailable` reads from then on.
    boost::asio::awaitable<bool> refresh();

private:
    std::shared_ptr<LocalModelServer> server_;
};

} // namespace morvane
