/*
 * Client coroutines run on a two-thread pool while the test's own thread blocks on a future for
 * their result. The function from clock() and the test's advance() share one atomic counter, so a
 * step made on the test thread is seen by work on the pool. Anything started with spawn() may
 * still be running when the rig goes away, and the destructor waits for it.
 */
#pragma once

// What the cloud clients' tests share: worker threads, a file keychain in a temporary folder,
// the engine's HTTP client (plain http allowed to loopback), the recording stand-in, and a
// boot clock that moves only when the test says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/CloudServiceStandIn.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "Support/TempDir.h"

namespace morvane::testing {

struct CloudTestRig {
    boost::asio::thread_pool pool{2};
    TempDir folder{"morvane-cloud-client"};
    std::shared_ptr<Keychain> keychain = std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "secrets"));
    std::shared_ptr<HTTPSClient> session =
        HTTPSClient::create(pool.get_executor(), HTTPSClient::Options{.allowLoopbackHTTP = true});
    std::unique_ptr<CloudServiceStandIn> standIn = CloudServiceStandIn::start();
    // Starts at 1000 s, held as 1,000,000,000,000 ns. Shared ownership lets a function from
    // clock() outlive the rig.
    std::shared_ptr<std::atomic<std::int64_t>> clockNanos =
        std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1000} * 1'000'000'000);

    // Runs before the members are destroyed, so unfinished coroutines can still use them. join()
    // waits without cancelling: work that never ends blocks here.
    ~CloudTestRig() { pool.join(); }

    std::function<BootClock::time_point()> clock() const {
        return
            [nanos = clockNanos] { return BootClock::time_point(std::chrono::nanoseconds(nanos->load())); };
    }
    void advance(std::chrono::nanoseconds by) { *clockNanos += by.count(); }

    // Call it from a thread outside the pool, since it blocks. An exception thrown by the
    // coroutine comes out of get(); after 20 seconds the wait is given up, but the work itself
    // goes on.
    template <class T> T run(boost::asio::awaitable<T> work) {
        auto future = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

    // Starts the work without waiting; `wait` on the future later.
    template <class T> std::future<T> spawn(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
    }

    void storeSecret(std::string_view account, const std::vector<std::uint8_t>& bytes) {
        keychain->set(KeychainQuery{std::nullopt, std::string(account), bytes}, "test item");
    }
    std::optional<std::vector<std::uint8_t>> storedSecret(std::string_view account) {
        return keychain->copy(KeychainQuery{std::nullopt, std::string(account), std::nullopt});
    }
};

inline std::vector<std::uint8_t> cloudTestBytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace morvane::testing
