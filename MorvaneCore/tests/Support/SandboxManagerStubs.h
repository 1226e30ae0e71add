/*
 * Each override finishes at once with an empty, null or up-to-date answer, so code that expects
 * live sandbox managers runs through without a container or virtual machine. The managers keep no
 * state, so their calls may come in any order and number. Both answer engine() with null and
 * neither hands out ContainerEngineStub: a fake that needs an engine overrides engine() to return
 * one.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane::testing {

// Sandbox managers that have nothing and do nothing, every removal succeeding: a fake derives
// from one and overrides the calls its test looks at.
class ContainerEngineStub : public ContainerEngine {
public:
    boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override {
        co_return ImageUpdateStatus::upToDate();
    }
    // The bare co_return is what makes such a body a coroutine; with empty braces it would return
    // no awaitable at all.
    boost::asio::awaitable<void> adjustBalloons(std::int64_t) override { co_return; }
};

class ContainerManagerStub : public ContainerManager {
public:
    std::shared_ptr<ContainerEngine> engine() override { return nullptr; }
    boost::asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    // An empty optional is the answer of a removal that succeeded, here for whatever session and
    // flag are given.
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> teardownShared() override { co_return; }
    boost::asio::awaitable<void> recreateShared() override { co_return; }
    boost::asio::awaitable<void> restartShared() override { co_return; }
    boost::asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() override {
        co_return std::vector<AgentCLIUpdateResult>{};
    }
};

class MacVMManagerStub : public MacVMManager {
public:
    std::shared_ptr<MacVMEngine> engine() override { return nullptr; }
    boost::asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> suspendIfIdle(SessionID) override { co_return; }
    boost::asio::awaitable<void> stop(std::string) override { co_return; }
};

} // namespace morvane::testing
