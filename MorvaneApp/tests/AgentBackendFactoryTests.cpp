/*
 * Checks which maker the backend factory calls for a chat, and what it returns when no maker is
 * given for the chat's agent. The makers here note the session and return null, so a null result
 * means that a maker was reached, while a non-null one is the factory's own fallback backend.
 * firstReadFailure() starts such a fallback and hands back the error of its first read.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Store/Session.h"
#include "Shell/AgentBackendFactory.h"

namespace morvane {
namespace {

// Returns the exception that the first read of the event stream ends with, or null if the read
// succeeds. Only the read is guarded: an exception thrown by start() itself goes straight to the
// caller.
std::exception_ptr firstReadFailure(AgentBackend& backend) {
    boost::asio::io_context io;
    RunSpec spec{.sessionID = SessionID("other-chat"), .approvalPolicy = ApprovalPolicy::interactive()};
    std::unique_ptr<AgentEventStream> stream = backend.start(std::move(spec));
    // The stream is a parameter because parameters are copied into the coroutine's frame; a
    // capture would stay in the lambda object and tie the coroutine to its lifetime.
    auto reading = [](AgentEventStream* s) -> boost::asio::awaitable<std::optional<AgentEvent>> {
        co_return co_await s->next();
    };
    auto done = boost::asio::co_spawn(io, reading(stream.get()), boost::asio::use_future);
    // Runs the coroutine to its end, so it has to come before get(): nothing else drives this
    // context, and get() would wait for ever. use_future stores the coroutine's exception, and
    // get() throws it again.
    io.run();
    try {
        done.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(AgentBackendFactory, ClaudeCodeAndCodexChatsGetTheirOwnBackendsTheOthersFailToSpawn) {
    std::vector<SessionID> made;
    std::vector<SessionID> madeCodex;
    BackendFactory factory = agentBackendFactory(
        [&](const Session& s) -> std::shared_ptr<AgentBackend> {
            made.push_back(s.id);
            return nullptr;
        },
        [&](const Session& s) -> std::shared_ptr<AgentBackend> {
            madeCodex.push_back(s.id);
            return nullptr;
        });

    Session claude;
    claude.id = SessionID("claude-chat");
    claude.backend = BackendID::claudeCode;
    EXPECT_EQ(factory(claude), nullptr);
    EXPECT_EQ(made, std::vector<SessionID>{claude.id});

    Session codex;
    codex.id = SessionID("codex-chat");
    codex.backend = BackendID::codex;
    EXPECT_EQ(factory(codex), nullptr);
    EXPECT_EQ(madeCodex, std::vector<SessionID>{codex.id});

    // With two makers given, this agent has none. The factory still returns a backend, which
    // carries the chat's own id and fails when it is read.
    for (BackendID other : {BackendID::codexExec}) {
        Session chat;
        chat.id = SessionID("other-chat");
        chat.backend = other;
        std::shared_ptr<AgentBackend> backend = factory(chat);
        ASSERT_NE(backend, nullptr) << rawValue(other);
        EXPECT_EQ(backend->id(), other);
        std::exception_ptr failure = firstReadFailure(*backend);
        ASSERT_TRUE(failure) << rawValue(other);
        // Thrown again to look at its type and fields. An exception of another type is not caught
        // here and fails the test.
        try {
            std::rethrow_exception(failure);
        } catch (const BackendError& error) {
            EXPECT_EQ(error.errorCase(), BackendError::Case::spawnFailed);
            EXPECT_EQ(error.message(),
                      std::string(rawValue(other)) + ": this agent cannot run in this build yet");
        }
    }
    // The other agents never reached either maker.
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(madeCodex.size(), 1u);

    // With its maker, a Codex exec chat gets its own backend, never the app-server one.
    std::vector<SessionID> madeExec;
    // The third argument, the maker for ACP agents, is left empty to reach the fourth, the one for
    // Codex exec. The first two makers add to the same lists as before, so the counts below run
    // on: the second Codex chat brings madeCodex to 2 while made stays at 1.
    BackendFactory withExec = agentBackendFactory(
        [&](const Session& s) -> std::shared_ptr<AgentBackend> {
            made.push_back(s.id);
            return nullptr;
        },
        [&](const Session& s) -> std::shared_ptr<AgentBackend> {
            madeCodex.push_back(s.id);
            return nullptr;
        },
        {},
        [&](const Session& s) -> std::shared_ptr<AgentBackend> {
            madeExec.push_back(s.id);
            return nullptr;
        });
    Session exec;
    exec.id = SessionID("exec-chat");
    exec.backend = BackendID::codexExec;
    EXPECT_EQ(withExec(exec), nullptr);
    EXPECT_EQ(madeExec, std::vector<SessionID>{exec.id});
    EXPECT_EQ(withExec(codex), nullptr);
    EXPECT_EQ(madeExec.size(), 1u);
    EXPECT_EQ(madeCodex.size(), 2u);
    EXPECT_EQ(made.size(), 1u);
}

TEST(AgentBackendFactory, ACPAgentChatsGetAnACPBackendOfTheirCatalogueEntry) {
    std::vector<std::pair<SessionID, ACPAgent>> madeACP;
    auto none = [](const Session&) -> std::shared_ptr<AgentBackend> { return nullptr; };
    BackendFactory factory = agentBackendFactory(
        none, none, [&](const Session& s, const ACPAgent& agent) -> std::shared_ptr<AgentBackend> {
            madeACP.emplace_back(s.id, agent);
            return nullptr;
        });
    // These six ids share one maker. Checking the last entry after each call, and the total of 6
    // afterwards, shows that each chat reached it exactly once and with the agent that
    // forBackend() gives for its id.
    for (BackendID acp : {BackendID::grok, BackendID::opencode, BackendID::hermes, BackendID::cursorAgent,
                          BackendID::openclaw, BackendID::acp}) {
        Session chat;
        chat.id = SessionID(std::string("chat-") + std::string(rawValue(acp)));
        chat.backend = acp;
        EXPECT_EQ(factory(chat), nullptr);
        ASSERT_FALSE(madeACP.empty());
        EXPECT_EQ(madeACP.back().first, chat.id);
        EXPECT_EQ(madeACP.back().second.backend, acp) << rawValue(acp);
        EXPECT_EQ(madeACP.back().second, *ACPAgent::forBackend(acp)) << rawValue(acp);
    }
    EXPECT_EQ(madeACP.size(), 6u);

    // Claude Code and Codex chats never reach it; without a maker an ACP chat fails to spawn.
    Session claude;
    claude.backend = BackendID::claudeCode;
    factory(claude);
    EXPECT_EQ(madeACP.size(), 6u);
    Session grok;
    grok.backend = BackendID::grok;
    // The factory is a temporary that is gone after this statement, so the backend it returned has
    // to work without it.
    std::shared_ptr<AgentBackend> unavailable = agentBackendFactory(none, none)(grok);
    ASSERT_NE(unavailable, nullptr);
    EXPECT_TRUE(firstReadFailure(*unavailable));
}

} // namespace
} // namespace morvane
