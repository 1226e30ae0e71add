#pragma once

// What a transcript fetch from one peer yields, as the peer client hands it on: the peer's
// answer message by message, or the loss of the link.

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/TranscriptChunk.h"
#include "MorvaneProtocol/TranscriptFetchComplete.h"
#include "MorvaneProtocol/TranscriptUnavailable.h"

namespace morvane {

// Only the types of the peer client that transcript mirroring speaks. The client itself (links,
// requests, presence) is not here yet; when it comes, these become its own nested types.
struct PeerClient {
    struct TranscriptFetchUpdate {
        struct Disconnected {};
        using Value =
            std::variant<TranscriptChunk, TranscriptFetchComplete, TranscriptUnavailable, Disconnected>;
        Value value;

        static TranscriptFetchUpdate chunk(TranscriptChunk c) { return {Value(std::move(c))}; }
        static TranscriptFetchUpdate complete(TranscriptFetchComplete c) { return {Value(std::move(c))}; }
        static TranscriptFetchUpdate unavailable(TranscriptUnavailable u) { return {Value(std::move(u))}; }
        static TranscriptFetchUpdate disconnected() { return {Value(Disconnected{})}; }
    };

    // The updates of one fetch, in the order the peer sent them. `next` gives nothing once the
    // stream has ended; after a completion, an unavailability or `disconnected` it ends. One
    // consumer reads it, and letting go of it abandons the fetch.
    class TranscriptFetchStream {
    public:
        virtual ~TranscriptFetchStream() = default;
        virtual boost::asio::awaitable<std::optional<TranscriptFetchUpdate>> next() = 0;
    };
};

} // namespace morvane
