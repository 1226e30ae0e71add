#pragma once

// The structured answers asked of a language model: the impact triage of a to-do backlog and
// the check of the reason an agent gave for running a command on the host. Every field is
// free text or a number as the model wrote it; what the text means is the consumer's concern,
// so a level or verdict outside the words the model was told to use is kept, not refused.

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

struct TriageVerdict {
    std::int64_t number = 0;
    std::string level;
    std::string reason;
    friend bool operator==(const TriageVerdict&, const TriageVerdict&) = default;
};

struct TriageRanking {
    std::vector<TriageVerdict> items;
    friend bool operator==(const TriageRanking&, const TriageRanking&) = default;
};

struct ReasonCheckVerdict {
    std::string verdict;
    std::string rationale;
    friend bool operator==(const ReasonCheckVerdict&, const ReasonCheckVerdict&) = default;
};

} // namespace morvane
