#pragma once

// The road every model-backed task of the provider takes: choose the model from the user's
// choice and the power source, queue the request, run it under the time limit, and hand back
// the cleaned answer, or nothing whenever anything on the road yields none. Never an error.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneCore/Intelligence/AFMSessionRef.h"
#include "MorvaneCore/Intelligence/GenerationSchemas.h"

namespace morvane {

class ModelRequestPath {
public:
    virtual ~ModelRequestPath() = default;

    // A plain-text answer, unwrapped of fences and scaffolding; none when empty.
    virtual boost::asio::awaitable<std::optional<std::string>>
    generate(AFMRequestQueue::Priority priority, std::optional<std::string> coalesceKey, std::string label,
             std::string instructions, std::string prompt, std::optional<AFMSessionRef> session) const = 0;

    virtual boost::asio::awaitable<std::optional<TriageRanking>>
    rankTriage(AFMRequestQueue::Priority priority, std::optional<std::string> coalesceKey, std::string label,
               std::string instructions, std::string prompt, std::optional<AFMSessionRef> session) const = 0;

    // At priority interactive, labelled "Host reason check", never coalesced.
    virtual boost::asio::awaitable<std::optional<ReasonCheckVerdict>>
    checkReason(std::string instructions, std::string prompt, std::optional<AFMSessionRef> session) const = 0;
};

} // namespace morvane
