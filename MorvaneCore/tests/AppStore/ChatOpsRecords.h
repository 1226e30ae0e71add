#pragma once
// What the tests of the chat operations share whether they build the whole store or a domain
// alone: a chat's record and row, a project's record, and sandbox managers that record what
// they are asked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane::testing {

// A stored chat of `project`, waiting for input.
inline Session chatRecord(const std::string& id, const std::string& project = "project-1") {
    Session s;
    s.id = SessionID(id);
    s.projectID = ProjectID(project);
    s.title = "Chat " + id;
    s.status = SessionStatus::awaitingInput;
    s.createdAt = s.updatedAt = Date::fromReferenceSeconds(700000000);
    return s;
}

// The store's row of a local chat without pending approvals.
inline SessionSummary rowOf(const Session& session) {
    return SessionSummary(session, std::vector<ApprovalRequest>{});
}

inline Project projectRecord(const std::string& id, const std::filesystem::path& root) {
    Project p;
    p.id = ProjectID(id);
    p.name = "Project " + id;
    p.rootPath = root.string();
    p.defaultBranch = GitRef("main");
    return p;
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

} // namespace morvane::testing
