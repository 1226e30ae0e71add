#pragma once
// A supervisor chat of a Control project on the real Claude Code CLI against the loopback
// stand-in, as the engine's and the window's tests both follow it: it spawns two workers, one of
// them asks it a question and gets its reply, both finish, and the supervisor collects both ends
// before its run ends. The supervisor's model is played by the test from what each tool call
// returned; the workers' turns are scripted by their prompts' markers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane::testing {

inline constexpr std::string_view alphaMarker = "WORKER-ALPHA";
inline constexpr std::string_view betaMarker = "WORKER-BETA";

// The text of each tool result in the request's last user message, parsed as JSON.
inline std::vector<JSONValue> orchestraToolResults(const StandInRequest& request) {
    std::vector<JSONValue> results;
    const JSONValue* message = request.lastMessage("user");
    const JSONValue* content = message ? (*message)["content"] : nullptr;
    const JSONArray* blocks = content ? content->arrayValue() : nullptr;
    if (!blocks) return results;
    for (const JSONValue& block : *blocks) {
        const JSONValue* type = block["type"];
        if (!type || !type->stringValue() || *type->stringValue() != "tool_result") continue;
        std::string text;
        if (const JSONValue* inner = block["content"]) {
            if (const std::string* whole = inner->stringValue()) text = *whole;
            if (const JSONArray* parts = inner->arrayValue())
                for (const JSONValue& part : *parts)
                    if (const JSONValue* t = part["text"]; t && t->stringValue()) text += *t->stringValue();
        }
        try {
            results.push_back(JSONValue::parse(text));
        } catch (...) {
            results.push_back(JSONValue(text));
        }
    }
    return results;
}

// Whether the request is of a worker's conversation, which starts with its marked prompt.
inline bool isOrchestraWorkerRequest(const StandInRequest& request) {
    const JSONValue* messages = request.json ? (*request.json)["messages"] : nullptr;
    const JSONValue* first = messages ? (*messages)[0] : nullptr;
    if (!first) return false;
    const std::string text = first->canonicalString();
    return text.find(alphaMarker) != std::string::npos || text.find(betaMarker) != std::string::npos;
}

inline std::string orchestraStringAt(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : std::string();
}

class OrchestraCLIScenario : public AppStoreCLIStoreTest {
protected:
    OrchestraCLIScenario() : AppStoreCLIStoreTest("morvane-orchestra") {}

    struct Outcome {
        std::optional<SessionID> supervisor;
        std::set<std::string> spawned, ended; // worker ids as the tools answered them
        std::optional<std::string> questionFrom;
        bool finished = false; // the supervisor's last turn was given
        std::string seen;      // what the calls answered, for a failure's message
    };

    // Runs the whole scenario up to the supervisor's last turn.
    void runSupervisor(Outcome& out) {
        namespace asio = boost::asio;
        // A repository in the Control folder of the test's HOME makes a Control project, the only
        // kind whose orchestra chats get the worker tools.
        namespace fs = std::filesystem;
        const fs::path root = fs::path(ProjectCloner::controlBase()) / "release";
        fs::create_directories(root);
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, root.string());
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    root.string());
        saveProject("project-release", "Release", root);
        store = makeStore(realWorktrees());
        runBounded(io, store->loadProjects());
        // This machine runs no containers: the chats run on the host, in their worktrees.
        settings.set(ContainerServiceSettings::serviceEnabledKey, false);
        std::optional<Project> project;
        onMain([&] {
            for (const auto& p : store->projects())
                if (p.id == ProjectID("project-release")) project = p;
        });
        ASSERT_TRUE(project);

        standIn.scriptFor(
            std::string(alphaMarker),
            StandInTurn::toolUse("I need a decision.", {"toolu_ask", "mcp__morvane__morvane_ask_supervisor",
                                                        JSONValue::object({{"question", "Which tone?"}})}));
        standIn.scriptFor(std::string(alphaMarker),
                          StandInTurn::text("Alpha notes written in a formal tone."));
        standIn.scriptFor(std::string(betaMarker), StandInTurn::text("Beta changelog checked."));
        standIn.script(StandInTurn::toolUse(
            "Dispatching the first worker.",
            {"toolu_spawn_alpha", "mcp__morvane__morvane_subagent",
             JSONValue::object(
                 {{"task", "Alpha notes"}, {"prompt", std::string(alphaMarker) + ": write the notes."}})}));
        standIn.script(StandInTurn::toolUse(
            "Dispatching the second worker.",
            {"toolu_spawn_beta", "mcp__morvane__morvane_subagent",
             JSONValue::object(
                 {{"task", "Beta changelog"}, {"prompt", std::string(betaMarker) + ": check the log."}})}));

        runBounded(io, calling([&]() -> asio::awaitable<void> {
                       Chats::CreateSessionOptions options;
                       options.title = "Release supervisor";
                       options.prompt = "Prepare the release.";
                       options.effort = "orchestra";
                       out.supervisor = co_await store->chats().createSession(*project, options);
                   }),
                   std::chrono::seconds(60));
        ASSERT_TRUE(out.supervisor);

        // The supervisor's model from here on: each turn answers what the last tool call returned.
        bool replied = false;
        for (int step = 0; step < 12 && !out.finished; ++step) {
            const std::uint64_t hold = standIn.scriptHold();
            waitUntil([&] { return standIn.waitingAt(hold); });
            if (HasFatalFailure()) return;
            // Every call's answer so far: the sets keep what was seen once.
            out.seen.clear();
            for (const StandInRequest& request : standIn.messageRequests()) {
                if (isOrchestraWorkerRequest(request)) continue;
                for (const JSONValue& result : orchestraToolResults(request)) {
                    out.seen += result.canonicalString() + "\n";
                    if (const std::string id = orchestraStringAt(result, "worker_id");
                        !id.empty() && orchestraStringAt(result, "status") == "running")
                        out.spawned.insert(id);
                    const JSONValue* events = result["events"];
                    if (!events || !events->arrayValue()) continue;
                    for (const JSONValue& event : *events->arrayValue()) {
                        const std::string kind = orchestraStringAt(event, "kind");
                        if (kind == "question") out.questionFrom = orchestraStringAt(event, "worker_id");
                        if (kind == "completed" || kind == "failed")
                            out.ended.insert(orchestraStringAt(event, "worker_id"));
                    }
                }
            }
            StandInTurn next;
            if (out.questionFrom && !replied) {
                replied = true;
                next = StandInTurn::toolUse(
                    "Answering.",
                    {"toolu_reply", "mcp__morvane__morvane_reply_to_worker",
                     JSONValue::object({{"worker_id", *out.questionFrom}, {"reply", "Use a formal tone."}})});
            } else if (out.ended.size() < 2) {
                next = StandInTurn::toolUse("Waiting for the workers.",
                                            {"toolu_supervise_" + std::to_string(step),
                                             "mcp__morvane__morvane_supervise", JSONValue::object({})});
            } else {
                next = StandInTurn::text("Both workers reported: the release is ready.");
                out.finished = true;
            }
            standIn.release(hold, next);
        }
    }
};

} // namespace morvane::testing
