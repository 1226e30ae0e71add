#include "MorvaneProtocol/AgentEventPayloads.h"

#include <limits>

namespace morvane {

std::int64_t Usage::totalTokens() const {
    std::int64_t total = 0;
    for (const auto& count :
         {inputTokens, cachedInputTokens, cacheCreationInputTokens, outputTokens, reasoningTokens}) {
        if (!count) continue;
        // Counts come from vendors as they stand; a sum that leaves the range must not be
        // undefined, and a bound is a truer total than a wrapped one.
        if (__builtin_add_overflow(total, *count, &total))
            total = *count > 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
    }
    return total;
}

} // namespace morvane
