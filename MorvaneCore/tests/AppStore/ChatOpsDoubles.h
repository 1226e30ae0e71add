#pragma once

// What the tests of the chat operations that change one chat build on, over the whole store or
// over the chats alone: rows and projects as the state keeps them, sandbox managers that record
// their teardowns in one shared list, and the chats a run of broadcasts updated.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChatRecord.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireSessionSummary.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane::testing {

namespace fs = std::filesystem;

// The row of a local chat without pending approvals.
inline SessionSummary rowOf(const Session& session) {
    return SessionSummary(session, std::vector<ApprovalRequest>{});
}

// Every call goes into the shared list as "<what> <session id>", so that a test sees the order
// of the store's steps across the managers.
class TeardownContainers final : public ContainerManagerStub {
public:
    explicit TeardownContainers(std::vector<std::string>& calls) : calls_(calls) {}
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override {
        calls_.push_back("container teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        if (onTeardown) onTeardown();
        co_return failure;
    }
    std::optional<std::string> failure;
    std::function<void()> onTeardown;

private:
    std::vector<std::string>& calls_;
};

class TeardownGuests final : public MacVMManagerStub {
public:
    explicit TeardownGuests(std::vector<std::string>& calls) : calls_(calls) {}
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override {
        calls_.push_back("guest teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        if (onTeardown) onTeardown();
        co_return failure;
    }
    boost::asio::awaitable<void> suspendIfIdle(SessionID session) override {
        calls_.push_back("guest suspend " + session.rawValue());
        co_return;
    }
    std::optional<std::string> failure;
    std::function<void()> onTeardown;

private:
    std::vector<std::string>& calls_;
};

// The chats a run of broadcasts updated, in order.
inline std::vector<wire::SessionSummary> updatedRows(const std::vector<HostBroadcast>& values) {
    std::vector<wire::SessionSummary> rows;
    for (const auto& value : values)
        if (const auto* updated = value.payloadIf<HostBroadcast::SessionUpdated>()) rows.push_back(*updated);
    return rows;
}

} // namespace morvane::testing
