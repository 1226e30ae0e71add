#pragma once

// How a delegated model job becomes the two texts a language model is given: the instructions,
// fixed on the device that runs the job, and the prompt, built from the job's inputs. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Intelligence/AFMRequestQueue.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane::IntelligenceDelegate {

struct Job {
    std::string instructions;
    std::string prompt;
};
BOOST_DESCRIBE_STRUCT(Job, (), (instructions, prompt))

// Argument-dependent lookup does not reach the generic record equality from this namespace.
inline bool operator==(const Job& a, const Job& b) {
    return a.instructions == b.instructions && a.prompt == b.prompt;
}

// The verb that marks a run of code searches, and selects their instructions.
inline constexpr std::string_view searchFamilyVerb = "Searched for";

// The job for one of the eleven kinds, from the request's inputs and context; none for any
// other kind. Missing inputs read as empty texts.
std::optional<Job> job(const WireIntelligenceRequest& request);

// The queue priority a delegated job runs at: absent and unknown priorities run at
// `background`; `turnClassification` never comes from the wire.
AFMRequestQueue::Priority queuePriority(const std::optional<IntelligencePriority>& wire);

} // namespace morvane::IntelligenceDelegate
