#pragma once

// The path over which a chat moving to another computer exchanges its messages with the receiver:
// what the sender hands to the receiving Mac, and the receiver's replies to that one transfer.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/TransferMessages.h"

namespace morvane {

// One reply of the receiving Mac, or the loss of the path to it.
struct TransferReply {
    // The receiver has staged the transfer named here and waits for the commit.
    struct Ready {
        std::string transferID;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // The receiver has taken the chat over.
    struct Committed {
        std::string transferID;
        friend bool operator==(const Committed&, const Committed&) = default;
    };
    // The path went away; `reason` says why in words the user may read.
    struct Disconnected {
        std::string reason;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    using Value =
        std::variant<TransferAccept, TransferReject, Ready, Committed, TransferChunkAck, Disconnected>;
    Value value;

    static TransferReply accept(TransferAccept a) { return {Value(std::move(a))}; }
    static TransferReply reject(TransferReject r) { return {Value(std::move(r))}; }
    static TransferReply ready(std::string transferID) { return {Value(Ready{std::move(transferID)})}; }
    static TransferReply committed(std::string transferID) {
        return {Value(Committed{std::move(transferID)})};
    }
    static TransferReply chunkAck(TransferChunkAck a) { return {Value(std::move(a))}; }
    static TransferReply disconnected(std::string reason) { return {Value(Disconnected{std::move(reason)})}; }
};

using TransferReplyStream = EventStream<TransferReply>;

class TransferChannel {
public:
    virtual ~TransferChannel() = default;
    // Hands one message of the transfer to the receiver; nothing waits for its reply.
    virtual boost::asio::awaitable<void> send(ClientMsg message) = 0;
    // The receiver's replies, in arrival order. Every call gives the same stream, which one
    // reader reads; a `disconnected` reply does not end it by itself.
    virtual std::shared_ptr<TransferReplyStream> replies() = 0;
};

} // namespace morvane
