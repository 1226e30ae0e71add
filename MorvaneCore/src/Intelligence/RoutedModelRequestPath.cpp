/*
 * Answers model requests by picking a model and its queue from the user's setting, then running
 * the request in that queue under a time limit. Each public request method calls route() first and
 * gives nullopt, with nothing queued, when there is no route. Otherwise it wraps its prompt in a
 * body that knows how to ask the model and decode the reply, and hands that to runQueued, which is
 * shared by plain and structured answers. The route is chosen afresh for each request, so a
 * changed setting takes effect from the next one.
 */
#include "MorvaneCore/Intelligence/RoutedModelRequestPath.h"

#include <exception>
#include <utility>

#include "MorvaneCore/Intelligence/GenerationSchema.h"
#include "MorvaneCore/Intelligence/IntelligenceChoice.h"
#include "MorvaneCore/Intelligence/ModelOutput.h"
#include "MorvaneCore/Intelligence/PowerSource.h"
#include "MorvaneCore/Intelligence/Timeout.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

using RoadPriority = AFMRequestQueue::Priority;

// Each body is a coroutine of its own taking its values by copy, so nothing it reads lives in
// a caller that may have given up at the time limit.
boost::asio::awaitable<std::optional<std::string>>
plainModelBody(std::shared_ptr<LanguageModel> model, std::string instructions, std::string prompt) {
    const std::string reply = co_await model->respond(std::move(instructions), std::move(prompt));
    // An answer with nothing left after unwrapping becomes nullopt, so callers see it as no answer
    // and use their own fallback instead of showing an empty line.
    std::string usable = ModelOutput::unwrap(reply);
    if (usable.empty()) co_return std::nullopt;
    co_return usable;
}

boost::asio::awaitable<std::optional<TriageRanking>>
triageModelBody(std::shared_ptr<LanguageModel> model, std::string instructions, std::string prompt) {
    // Passing a schema selects the form of respond that returns JSON. The schema and the decoder
    // on the return line describe the same shape and have to be changed together.
    const JSONValue reply = co_await model->respond(std::move(instructions), std::move(prompt),
                                                    GenerationSchema::triageRanking());
    co_return decodeTriageRanking(reply);
}

boost::asio::awaitable<std::optional<ReasonCheckVerdict>>
reasonModelBody(std::shared_ptr<LanguageModel> model, std::string instructions, std::string prompt) {
    const JSONValue reply = co_await model->respond(std::move(instructions), std::move(prompt),
                                                    GenerationSchema::reasonCheckVerdict());
    co_return decodeReasonCheckVerdict(reply);
}

// Treats an exception from the availability check as "not available", so a failing check ends in
// the fallback or in no route instead of breaking the request.
boost::asio::awaitable<bool> answersNow(std::shared_ptr<LanguageModel> model) {
    try {
        co_return co_await model->isAvailable();
    } catch (const std::exception&) {
        co_return false;
    }
}

} // namespace

RoutedModelRequestPath::RoutedModelRequestPath(boost::asio::any_io_executor executor,
                                               ModelRequestQueues queues,
                                               std::shared_ptr<const SettingsStore> settings,
                                               ModelRoutes routes, Options options)
    : executor_(std::move(executor)), queues_(std::move(queues)), settings_(std::move(settings)),
      routes_(std::move(routes)), options_(std::move(options)) {
    // Fills the gaps after the members are set, so a caller can supply its own power reading or
    // clock and the rest of the class can use both without testing them. The clock takes
    // `executor_`, because the parameter `executor` has been moved from by now.
    if (!options_.onACPower) options_.onACPower = [] { return PowerSource::current().onACPower; };
    if (!options_.clock) options_.clock = MonotonicClock::steady(executor_);
}

// Sets a flag that route() reads at its start: later requests find no route. A request that is
// already past that point is not called back.
void RoutedModelRequestPath::stop() {
    stopped_ = true;
}

// Gives the model together with the queue that belongs to it, or nullopt when stopped, switched
// off, not configured or not answering. The pair must stay together, since each queue orders the
// work of its own model.
boost::asio::awaitable<std::optional<RoutedModelRequestPath::Route>> RoutedModelRequestPath::route() const {
    if (stopped_) co_return std::nullopt;
    bool local = true;
    switch (IntelligenceChoices::current(*settings_)) {
    case IntelligenceChoice::off:
        co_return std::nullopt;
    case IntelligenceChoice::onDevice:
        local = true;
        break;
    case IntelligenceChoice::privateCloudCompute:
        local = false;
        break;
    // The conditions run from cheap to costly: the remote model is asked whether it answers only
    // on battery and only when both it and its queue exist. This path returns at once, since the
    // availability test further down would just ask the same model again.
    case IntelligenceChoice::energyAware:
        // Battery use is what this choice weighs, not which model answers: on battery the remote
        // route is taken while it answers, and where it does not (this build has none) the local
        // model serves as it does on external power, rather than no model at all.
        if (!options_.onACPower() && routes_.privateCloudCompute && queues_.sharedCloud &&
            co_await answersNow(routes_.privateCloudCompute))
            co_return Route{routes_.privateCloudCompute, queues_.sharedCloud};
        local = true;
        break;
    }
    Route chosen{local ? routes_.onDevice : routes_.privateCloudCompute,
                 local ? queues_.shared : queues_.sharedCloud};
    // A route chosen by name has no fallback to the other: an unavailable model means no
    // answer, with nothing queued.
    if (!chosen.model || !chosen.queue) co_return std::nullopt;
    // Comes after the null test, as the model is called here. It also covers energyAware once that
    // has settled on the local model.
    if (!co_await answersNow(chosen.model)) co_return std::nullopt;
    co_return chosen;
}

// Runs one request in the queue of its route. T is the type of a usable answer, and an empty
// optional means there was none. `resultText` gives the queue a text form of the answer, and
// `body` does the asking; it is handed the model by this function, so it cannot use another than
// the route's.
template <class T>
boost::asio::awaitable<std::optional<T>> RoutedModelRequestPath::runQueued(
    Route route, RoadPriority priority, std::optional<std::string> coalesceKey, std::string label,
    std::string prompt, std::optional<AFMSessionRef> session,
    std::function<std::optional<std::string>(const std::optional<T>&)> resultText,
    std::function<boost::asio::awaitable<std::optional<T>>(std::shared_ptr<LanguageModel>)> body) const {
    // The limit starts here, inside the queue's slot, so time spent waiting does not count.
    std::function<boost::asio::awaitable<std::optional<T>>()> limited =
        [executor = executor_, clock = options_.clock, seconds = options_.limitSeconds, model = route.model,
         body = std::move(body)]() {
            // The lambda owns copies of the clock, limit, model and body, and refers to nothing in
            // this coroutine's frame, which may be gone while the model is still at work.
            // Capturing by reference here would break that.
            return withTimeout(executor, clock, seconds, [model, body]() { return body(model); });
        };
    if (coalesceKey) {
        // Two layers of optional: the outer one is empty when the queue returns no result for this
        // request, for example after a newer one with the same key took its place; the inner one
        // is empty when the request ran without a usable answer. Callers treat both alike, so they
        // are folded into one nullopt.
        std::optional<std::optional<T>> answer =
            co_await route.queue->template runCoalescing<std::optional<T>>(
                priority, std::move(*coalesceKey), std::move(label), std::move(prompt), std::move(session),
                std::move(resultText), std::move(limited));
        if (!answer) co_return std::nullopt;
        co_return std::move(*answer);
    }
    // Without a key there is nothing to be replaced by, so run yields just the one layer.
    co_return co_await route.queue->template run<std::optional<T>>(priority, std::move(label),
                                                                   std::move(prompt), std::move(session),
                                                                   std::move(resultText), std::move(limited));
}

// The plain-text request, used for titles, summaries and keywords. nullopt stands for no route as
// well as for no usable answer, and callers fall back the same way for both.
boost::asio::awaitable<std::optional<std::string>>
RoutedModelRequestPath::generate(RoadPriority priority, std::optional<std::string> coalesceKey,
                                 std::string label, std::string instructions, std::string prompt,
                                 std::optional<AFMSessionRef> session) const {
    const std::optional<Route> chosen = co_await route();
    if (!chosen) co_return std::nullopt;
    // Gives the queue the text to record for this request. The trimming affects that record; the
    // caller receives the answer as the body returned it.
    std::function<std::optional<std::string>(const std::optional<std::string>&)> resultText =
        [](const std::optional<std::string>& answer) -> std::optional<std::string> {
        if (!answer) return std::nullopt;
        return text::trimmed(*answer);
    };
    // `instructions` and `prompt` are captured by copy, since `prompt` is needed twice: the model
    // reads this copy when its turn comes, while the original is moved into runQueued below for
    // the queue's own use. A reference would then point at a moved-from string.
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::shared_ptr<LanguageModel>)> body =
        [instructions, prompt](std::shared_ptr<LanguageModel> model) {
            return plainModelBody(std::move(model), instructions, prompt);
        };
    co_return co_await runQueued<std::string>(*chosen, priority, std::move(coalesceKey), std::move(label),
                                              std::move(prompt), std::move(session), std::move(resultText),
                                              std::move(body));
}

// The same steps as generate, with a body that asks for the triage schema and decodes the reply
// into a ranking.
boost::asio::awaitable<std::optional<TriageRanking>>
RoutedModelRequestPath::rankTriage(RoadPriority priority, std::optional<std::string> coalesceKey,
                                   std::string label, std::string instructions, std::string prompt,
                                   std::optional<AFMSessionRef> session) const {
    const std::optional<Route> chosen = co_await route();
    if (!chosen) co_return std::nullopt;
    std::function<boost::asio::awaitable<std::optional<TriageRanking>>(std::shared_ptr<LanguageModel>)> body =
        [instructions, prompt](std::shared_ptr<LanguageModel> model) {
            return triageModelBody(std::move(model), instructions, prompt);
        };
    // Structured answers record no result text.
    std::function<std::optional<std::string>(const std::optional<TriageRanking>&)> noResultText;
    co_return co_await runQueued<TriageRanking>(*chosen, priority, std::move(coalesceKey), std::move(label),
                                                std::move(prompt), std::move(session),
                                                std::move(noResultText), std::move(body));
}

// Takes no priority or key from the caller: each check goes in as `interactive`, and without a key
// two checks cannot replace one another, so each caller gets a verdict on its own reason or
// nullopt.
boost::asio::awaitable<std::optional<ReasonCheckVerdict>>
RoutedModelRequestPath::checkReason(std::string instructions, std::string prompt,
                                    std::optional<AFMSessionRef> session) const {
    const std::optional<Route> chosen = co_await route();
    if (!chosen) co_return std::nullopt;
    std::function<boost::asio::awaitable<std::optional<ReasonCheckVerdict>>(std::shared_ptr<LanguageModel>)>
        body = [instructions, prompt](std::shared_ptr<LanguageModel> model) {
            return reasonModelBody(std::move(model), instructions, prompt);
        };
    // Left empty on purpose: the verdict is structured, so there is no text for the queue to
    // record.
    std::function<std::optional<std::string>(const std::optional<ReasonCheckVerdict>&)> noResultText;
    std::string label = "Host reason check";
    co_return co_await runQueued<ReasonCheckVerdict>(*chosen, RoadPriority::interactive, std::nullopt,
                                                     std::move(label), std::move(prompt), std::move(session),
                                                     std::move(noResultText), std::move(body));
}

} // namespace morvane
