/*
 * Supplies a model object for when there is none: it reports itself unavailable and throws on
 * every request.
 */
#include "MorvaneCore/Intelligence/LanguageModel.h"

#include <stdexcept>

namespace morvane {

namespace {

class UnavailableLanguageModel final : public LanguageModel {
public:
    boost::asio::awaitable<bool> isAvailable() override { co_return false; }
    boost::asio::awaitable<std::string> respond(std::string, std::string) override {
        // The co_return after the throw is never reached, yet it makes this a coroutine: the
        // exception comes out when the awaitable is awaited, not at the call.
        throw std::runtime_error("No language model is available.");
        co_return std::string();
    }
    boost::asio::awaitable<JSONValue> respond(std::string, std::string, const GenerationSchema&) override {
        throw std::runtime_error("No language model is available.");
        co_return JSONValue();
    }
};

} // namespace

std::shared_ptr<LanguageModel> unavailableLanguageModel() {
    // One object can serve all callers because it holds no state.
    static const std::shared_ptr<LanguageModel> model = std::make_shared<UnavailableLanguageModel>();
    return model;
}

} // namespace morvane
