#pragma once

// A scripted backend for a chat's controller that counts the interrupts it was asked for and
// keeps who decided each approval.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../Session/ScriptedBackend.h"

namespace morvane::testing {

// The scripted backend, with the interrupts it was asked for counted.
class InterruptCountingBackend final : public AgentBackend {
public:
    BackendID id() const override { return scripted->id(); }
    const BackendCapabilities& capabilities() const override { return scripted->capabilities(); }
    std::unique_ptr<AgentEventStream> start(RunSpec spec) override {
        return scripted->start(std::move(spec));
    }
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override {
        return scripted->resume(std::move(spec));
    }
    boost::asio::awaitable<void> send(AgentInput input) override { return scripted->send(std::move(input)); }
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string by) override {
        decidedBy.push_back(by);
        return scripted->respond(std::move(id), std::move(decision), std::move(by));
    }
    boost::asio::awaitable<void> interrupt() override {
        ++interrupts;
        return scripted->interrupt();
    }
    boost::asio::awaitable<void> skipToolCall(ToolCall call) override {
        return scripted->skipToolCall(std::move(call));
    }
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override {
        return scripted->resolveProcessStall(std::move(stallID), kill);
    }
    boost::asio::awaitable<void> shutdown() override { return scripted->shutdown(); }

    std::shared_ptr<ScriptedBackend> scripted = std::make_shared<ScriptedBackend>();
    int interrupts = 0;
    std::vector<std::string> decidedBy;
};

} // namespace morvane::testing
