#pragma once

// A language model the engine can ask: on Linux a local inference server the user runs (any
// server with the OpenAI-compatible chat-completions API), or none. Each request is one
// exchange: the instructions as the system message and the prompt as the user's, no history.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

struct GenerationSchema;

class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    // Whether the model answers now; asked before every request is queued, so it is bounded
    // by a short deadline of its own.
    virtual boost::asio::awaitable<bool> isAvailable() = 0;
    // The reply's text. Throws on any failure (unreachable, refused, a time-out, a reply
    // without text).
    virtual boost::asio::awaitable<std::string> respond(std::string instructions, std::string prompt) = 0;
    // A reply in `schema`, checked against it before it is returned. Throws on any failure, a
    // reply that does not match the schema included.
    virtual boost::asio::awaitable<JSONValue> respond(std::string instructions, std::string prompt,
                                                      const GenerationSchema& schema) = 0;
};

// What answers when no model is there: never available, and every request fails.
std::shared_ptr<LanguageModel> unavailableLanguageModel();

} // namespace morvane
