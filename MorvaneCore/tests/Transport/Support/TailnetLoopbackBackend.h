#pragma once

// A tailnet backend for tests: nodes on 127.0.0.x (the first made gets 127.0.0.2, the next
// 127.0.0.3, ...), their connections plain loopback TCP, and a local API that answers from a
// script the test writes. It records what the node asked of it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/TailnetBackend.h"

namespace morvane {
class OneShotEvent;
}

namespace morvane::testing {

class TailnetLoopbackBackend final : public TailnetBackend,
                                     public std::enable_shared_from_this<TailnetLoopbackBackend> {
public:
    static constexpr const char* defaultControl = "https://control.loopback.invalid";

    // What the next nodes do; the test sets it before the start it is meant for.
    struct Script {
        // Answers of the local API's status, in order; the last one repeats. Nothing is a failed
        // request. An empty script answers "Running".
        std::deque<std::optional<BackendStatus>> statuses;
        std::optional<std::string> createError;
        std::optional<std::string> loginError;
        std::optional<std::string> upError;
        std::optional<std::string> addressesError;
        // Holds every close until it is set.
        std::shared_ptr<OneShotEvent> closeGate;
        // Holds every bring-up until it is set.
        std::shared_ptr<OneShotEvent> upGate;
        // The addresses of a node; by default 127.0.0.x after its handle.
        std::optional<TailnetAddresses> addresses;
        // Runs on the dial thread before it connects.
        std::function<void()> beforeDial;
        // The status poll of this number (counting from 1) waits for `pollGate` before it
        // answers.
        std::optional<int> heldPoll;
        std::shared_ptr<OneShotEvent> pollGate;
        // Closing a node hangs up the listening sockets made on it.
        bool hangUpListenersOnClose = false;
        // The node reports no handle once up.
        bool noHandle = false;
        bool remoteAddressFails = false;
        bool lastErrorFails = false;
        // Replaces the last error text of every node, byte for byte.
        std::optional<std::string> lastErrorBytes;
    };

    // What the backend saw.
    struct Record {
        std::vector<NodeConfig> created;
        std::vector<bool> sinkGiven;
        int upCalls = 0;
        int statusPolls = 0;
        int loginStarts = 0;
        std::vector<std::int32_t> closed;
        std::vector<std::string> dialled;
        std::vector<std::string> listened;
    };

    ~TailnetLoopbackBackend() override;

    std::string defaultControlURL() const override { return defaultControl; }
    std::shared_ptr<Node> createNode(NodeConfig config, std::shared_ptr<LogSink> sink) override;
    int dial(std::int32_t handle, std::string_view network, std::string_view address, int& fd) override;
    int listen(std::int32_t handle, std::string_view network, std::string_view address, int& fd) override;
    int accept(int listenFD, int& connectionFD) override;
    int remoteAddress(int listenFD, int connectionFD, std::span<char> buffer) override;
    int lastErrorMessage(std::int32_t handle, std::span<char> buffer) override;

    void script(const std::function<void(Script&)>& edit);
    Record record() const;
    // Waits at most `bound` for the record to satisfy `ready`; reports whether it did.
    bool waitUntil(const std::function<bool(const Record&)>& ready,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    class LoopbackNode;
    class LoopbackClient;
    friend class LoopbackNode;
    friend class LoopbackClient;

    struct NodeState {
        std::optional<TailnetAddresses> addresses;
        std::shared_ptr<LogSink> sink;
        bool closed = false;
        std::string lastError;
        // Own duplicates of the node's listening sockets, to hang them up on close.
        std::vector<int> listenerCopies;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    Record record_;
    std::int32_t nextHandle_ = 1;
    std::map<std::int32_t, NodeState> nodes_;

    void note(const std::function<void(Record&)>& change);
    void log(std::int32_t handle, const std::string& line);
    int fail(std::int32_t handle, std::string error);
    // Counts a poll as begun; the gate it must wait for, if any.
    std::shared_ptr<OneShotEvent> beginPoll();
    std::optional<BackendStatus> nextStatus();
};

} // namespace morvane::testing
