#pragma once

// The bounded wait of every connection to a guest port. It bounds the wait only: the operation
// is not cancelled when the limit passes. It runs on to its end on the caller's executor, and
// what it produces late (a connection, say) is released unseen.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace morvane {

namespace agent_timeout {

// Runs `work` detached on the caller's executor and waits for it for at most `seconds`
// (non-finite or negative: no time); rethrows what it threw, or throws MacVMAgentError::timeout.
boost::asio::awaitable<void> boundedWait(double seconds, boost::asio::awaitable<void> work);

template <class T>
boost::asio::awaitable<void> storeResult(std::shared_ptr<std::optional<T>> slot,
                                         boost::asio::awaitable<T> operation) {
    T value = co_await std::move(operation);
    slot->emplace(std::move(value));
}

} // namespace agent_timeout

// The operation's value when it ends within `seconds`; its own error when it fails first;
// MacVMAgentError::timeout when the limit passes first.
template <class T>
boost::asio::awaitable<T> withAgentTimeout(double seconds, boost::asio::awaitable<T> operation) {
    auto slot = std::make_shared<std::optional<T>>();
    auto waiting =
        agent_timeout::boundedWait(seconds, agent_timeout::storeResult(slot, std::move(operation)));
    co_await std::move(waiting);
    co_return std::move(**slot);
}

inline boost::asio::awaitable<void> withAgentTimeout(double seconds, boost::asio::awaitable<void> operation) {
    return agent_timeout::boundedWait(seconds, std::move(operation));
}

} // namespace morvane
