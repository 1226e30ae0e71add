#pragma once

// A part the store owns (one of its domain services, or its state), handed to a view as a pointer
// that shares the store's life: holding it keeps the store alive, as holding the store did, and a
// weak copy of it tells when the store is gone, while the view reaches nothing else of the store.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvane {

template <class Part, class Owner>
std::shared_ptr<Part> storeOwned(const std::shared_ptr<Owner>& owner, Part& part) {
    return std::shared_ptr<Part>(owner, &part);
}

// Runs `work` over the two parts while both are alive; nothing once the store (and so either part)
// is gone. Both are held for the whole of the work.
template <class First, class Second>
boost::asio::awaitable<void>
whileBothAlive(std::weak_ptr<First> weakFirst, std::weak_ptr<Second> weakSecond,
               std::function<boost::asio::awaitable<void>(First&, Second&)> work) {
    std::shared_ptr<First> first = weakFirst.lock();
    std::shared_ptr<Second> second = weakSecond.lock();
    if (!first || !second) co_return;
    co_await work(*first, *second);
}

} // namespace morvane
