/*
 * Turns each relay call into a stored PushRelayCall instead of sending anything. The overrides are
 * coroutines that all go through record(), which appends to one list under a mutex and wakes
 * waiters, so the host may run on another thread than the test. A test usually waits with
 * waitForCount(), then reads copies through calls() or names(), and may use clearCalls() to start
 * a new phase.
 */
#pragma once

// A push relay stand-in for the sync host: records every call with its arguments, in order, and
// lets the test wait for them from its own thread. It applies none of the relay client's own
// throttling, so the host's own rules are what a test sees.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/SyncHost/PushRelayClient.h"

namespace morvane::testing {

// One flat record serves all the calls. Fields a call doesn't pass keep their defaults, so an
// unset optional or empty string can also mean the call has no such argument.
struct PushRelayCall {
    std::string name; // the call's name as the client declares it
    std::string deviceID;
    std::string token; // empty where the call has none
    std::optional<std::string> topic;
    // Set by updateLiveActivity and startLiveActivity, and by endLiveActivity only when it was
    // given a final snapshot.
    std::optional<LiveActivitySnapshot> snapshot;
    std::optional<PushRelayClient::LiveActivityAlert> alert;
    std::string hostName;
    // Only wake fills this in; for other calls false says nothing.
    bool question = false;
};

class RecordingPushRelay final : public PushRelayClient {
public:
    // An asio awaitable starts suspended, so the call is recorded when the coroutine is awaited or
    // spawned, not when wake() is merely called. The same holds for the other overrides.
    boost::asio::awaitable<void> wake(std::string deviceID, bool question) override {
        record({.name = "wake", .deviceID = deviceID, .question = question});
        co_return;
    }
    boost::asio::awaitable<void> clear(std::string deviceID) override {
        record({.name = "clear", .deviceID = deviceID});
        co_return;
    }
    boost::asio::awaitable<void> registerToken(std::string deviceID, std::string token,
                                               std::optional<std::string> topic) override {
        record({.name = "registerToken", .deviceID = deviceID, .token = token, .topic = topic});
        co_return;
    }
    boost::asio::awaitable<void> reconnect(std::string deviceID) override {
        record({.name = "reconnect", .deviceID = deviceID});
        co_return;
    }
    boost::asio::awaitable<void> wakeForLiveActivityAdopt(std::string deviceID) override {
        record({.name = "wakeForLiveActivityAdopt", .deviceID = deviceID});
        co_return;
    }
    boost::asio::awaitable<void> updateLiveActivity(std::string deviceID, std::string token,
                                                    std::optional<std::string> topic,
                                                    LiveActivitySnapshot snapshot,
                                                    std::optional<LiveActivityAlert> alert) override {
        record({.name = "updateLiveActivity",
                .deviceID = deviceID,
                .token = token,
                .topic = topic,
                .snapshot = snapshot,
                .alert = alert});
        co_return;
    }
    boost::asio::awaitable<void> startLiveActivity(std::string deviceID, std::string token,
                                                   std::optional<std::string> topic, std::string hostName,
                                                   LiveActivitySnapshot snapshot) override {
        record({.name = "startLiveActivity",
                .deviceID = deviceID,
                .token = token,
                .topic = topic,
                .snapshot = snapshot,
                .hostName = hostName});
        co_return;
    }
    // A missing `done` is kept as an unset snapshot, so a test can tell an end without final
    // content from one with it.
    boost::asio::awaitable<void> endLiveActivity(std::string deviceID, std::string token,
                                                 std::optional<std::string> topic,
                                                 std::optional<LiveActivitySnapshot> done) override {
        record({.name = "endLiveActivity",
                .deviceID = deviceID,
                .token = token,
                .topic = topic,
                .snapshot = done});
        co_return;
    }

    // Returns a copy made under the lock, so the test can walk it while the host goes on
    // recording.
    std::vector<PushRelayCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches the whole name exactly and keeps call order; a name never recorded gives an empty
    // list.
    std::vector<PushRelayCall> calls(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<PushRelayCall> named;
        for (const auto& call : calls_)
            if (call.name == name) named.push_back(call);
        return named;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& call : calls_)
            out.push_back(call.name);
        return out;
    }
    // Blocks until `total` calls in all were made, or the time runs out (then false).
    bool waitForCount(std::size_t total, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        // The predicate is checked before sleeping and after each wake-up, so calls made earlier
        // count and spurious wake-ups do no harm. More than `total` also passes.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return calls_.size() >= total; });
    }
    // Restarts the count too: after two calls and a clear, waitForCount(1) needs a third call.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    void record(PushRelayCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    // Mutable, like the condition variable, because the const readers must lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PushRelayCall> calls_;
};

} // namespace morvane::testing
