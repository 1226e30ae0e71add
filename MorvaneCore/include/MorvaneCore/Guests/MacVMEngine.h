#pragma once

// The guest engine as the store, the session-level guest owner and the agents' guest tools hold
// it: the eviction ranker, the re-provisioning of stale base images and the guests' commands.
// This base class answers as a build without a guest runtime sees it: no guest is live, paused or
// there, a command raises `MacVMError` `unavailable` and no shell events are spooled. The engine
// behind it is `MacVMHostEngine` (MacVMHostEngine.h).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The two guest bases a chat's guest starts from.
enum class MacVMBase { macOSGuest, linuxGuest };

// What a check of a base image's recipe came to; the store only logs it.
struct BaseRecipeCheck {
    enum class Outcome { reprovisionFailed, noBase, prebuilt, upToDate, grandfathered, busy, reprovisioned };
    Outcome outcome = Outcome::noBase;
    std::string message; // the failure's text, for reprovisionFailed
};

// Given the names of running guests the engine could free, the names to evict, first the one to
// evict first; guests missing from the answer are not offered.
using EvictionRanker =
    std::function<boost::asio::awaitable<std::vector<std::string>>(std::vector<std::string>)>;

// What a shell command in a guest came to.
struct MacVMRunResult {
    std::int32_t exitCode = 0;
    std::string stdout;
    std::string stderr;
};

class MacVMEngine {
public:
    virtual ~MacVMEngine();
    virtual boost::asio::awaitable<void> setEvictionRanker(EvictionRanker ranker) = 0;
    virtual boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) = 0;

    // Whether the guest is among the running ones.
    virtual boost::asio::awaitable<bool> isLive(std::string name);
    // Suspended to disk, or running and paused.
    virtual boost::asio::awaitable<bool> isPaused(std::string name);
    // Live, or a complete guest bundle of that name exists.
    virtual boost::asio::awaitable<bool> vmExists(std::string name);
    // A shell command in the guest; no time limit without one. With `tap` its output also goes
    // to the guest's background log. Raises `MacVMError` when the guest or its agent fails.
    virtual boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                                       std::optional<std::string> workdir,
                                                       std::map<std::string, std::string> env, bool tap,
                                                       std::optional<std::uint64_t> timeoutNanos);
    // The agent-shell events the guest spooled since the last drain, which the guest then
    // forgets: one "shell-batch" body per element.
    virtual boost::asio::awaitable<std::vector<JSONValue>> drainShellEvents(std::string name);
};

} // namespace morvane
