/*
 * Runs one model job for a peer device on a provider here and packs the outcome into a result that
 * carries the request's id, with either one output text or an error string.
 */
#include "MorvaneCore/Intelligence/IntelligenceDelegateExecutor.h"

#include <exception>

#include "MorvaneCore/Intelligence/IntelligenceDelegate.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::IntelligenceDelegateExecutor {
namespace {

std::size_t jobBytes(const WireIntelligenceRequest& request) {
    std::size_t bytes = request.context ? request.context->size() : 0;
    for (const std::string& input : request.inputs)
        bytes += input.size();
    return bytes;
}

} // namespace

boost::asio::awaitable<WireIntelligenceResult> execute(WireIntelligenceRequest request,
                                                       const IntelligenceProviding& provider) {
    WireIntelligenceResult result{.id = request.id, .outputs = {}, .error = std::nullopt};
    // The size counts the context and the inputs together, in bytes. It is checked before the job
    // is built, so no prompt is prepared for an oversized request; a request of exactly
    // maxJobBytes still passes.
    if (jobBytes(request) > maxJobBytes) {
        result.error = "job too large";
        co_return result;
    }
    std::optional<IntelligenceDelegate::Job> job = IntelligenceDelegate::job(request);
    if (!job) {
        result.error = "unsupported kind: " + request.kind.rawValue();
        co_return result;
    }
    std::optional<std::string> text;
    try {
        text = co_await provider.generateText(std::move(job->instructions), std::move(job->prompt),
                                              IntelligenceDelegate::queuePriority(request.priority),
                                              std::nullopt);
    } catch (const std::exception&) {
        // The peer is owed an answer whatever the provider did.
        logDroppedError(LogCategory::mesh, "A model job another device sent failed here");
        text.reset();
    }
    // A missing reply, a failed one and one of blanks alone end in the same error. Trimming serves
    // the test only: the text goes out with its own whitespace.
    if (text && !text::trimmed(*text).empty()) {
        result.outputs.push_back(std::move(*text));
    } else {
        result.error = "no local model available";
    }
    co_return result;
}

} // namespace morvane::IntelligenceDelegateExecutor
