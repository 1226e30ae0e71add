#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/BackendCapabilities.h"
#include "MorvaneCore/Backends/BackendError.h"

namespace morvane::testing {

// A backend whose runs the test feeds by hand: every start or resume opens a channel the test
// yields events into and finishes.
class ScriptedBackend final : public AgentBackend {
public:
    BackendID id() const override { return BackendID::claudeCode; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    // With services, the real rule of offered tools under them; without, none (the default).
    MCPToolSet offeredTools(const RunToolAccess& tools) const override {
        return services ? morvane::offeredTools(tools, *services) : MCPToolSet{};
    }

    std::unique_ptr<AgentEventStream> start(RunSpec spec) override {
        std::lock_guard guard(mutex);
        if (failStart) throw BackendError::spawnFailed("agent: No such file or directory");
        starts.push_back(std::move(spec));
        return open();
    }
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override {
        std::lock_guard guard(mutex);
        resumes.push_back(std::move(spec));
        return open();
    }
    boost::asio::awaitable<void> send(AgentInput input) override {
        if (failSend) throw BackendError::notRunning();
        sent.push_back(std::move(input));
        co_return;
    }
    boost::asio::awaitable<void> respond(ApprovalID id, Decision, std::string) override {
        responded.push_back(id);
        co_return;
    }
    boost::asio::awaitable<void> interrupt() override { co_return; }
    boost::asio::awaitable<void> skipToolCall(ToolCall call) override {
        skipped.push_back(std::move(call));
        co_return;
    }
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override {
        stalls.emplace_back(std::move(stallID), kill);
        co_return;
    }
    boost::asio::awaitable<void> shutdown() override {
        ++shutdowns;
        co_return;
    }

    std::shared_ptr<AgentEventChannel> run(std::size_t index) {
        std::lock_guard guard(mutex);
        return runs.at(index);
    }
    std::size_t runCount() {
        std::lock_guard guard(mutex);
        return runs.size();
    }

    std::mutex mutex;
    bool failStart = false;
    std::vector<RunSpec> starts;
    std::vector<ResumeSpec> resumes;
    std::vector<AgentInput> sent;
    std::vector<ApprovalID> responded;
    std::vector<ToolCall> skipped;
    std::vector<std::pair<std::string, bool>> stalls;
    std::vector<std::shared_ptr<AgentEventChannel>> runs;
    bool failSend = false;
    int shutdowns = 0;
    std::optional<ToolServices> services;

private:
    std::unique_ptr<AgentEventStream> open() {
        auto channel = std::make_shared<AgentEventChannel>();
        runs.push_back(channel);
        return AgentEventChannel::reader(channel);
    }
    BackendCapabilities capabilities_ =
        BackendCapabilities(true, {}, true, true, true, false, true, {}, false);
};

// A backend for controllers that only hold a chat's state: no turn ever starts.
class IdleBackend final : public AgentBackend {
public:
    BackendID id() const override { return BackendID::claudeCode; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<AgentEventStream> start(RunSpec) override { throw std::logic_error("no turn runs here"); }
    std::unique_ptr<AgentEventStream> resume(ResumeSpec) override {
        throw std::logic_error("no turn runs here");
    }
    boost::asio::awaitable<void> send(AgentInput) override { co_return; }
    boost::asio::awaitable<void> respond(ApprovalID, Decision, std::string) override { co_return; }
    boost::asio::awaitable<void> interrupt() override { co_return; }
    boost::asio::awaitable<void> shutdown() override { co_return; }

private:
    BackendCapabilities capabilities_ =
        BackendCapabilities(true, {}, true, true, true, false, true, {}, false);
};

} // namespace morvane::testing
