/*
 * Implements the composer's store interface in memory, so a test can drive a composer without a
 * database, git or a network. A test fills the public fields, the composer reads them through the
 * overrides, and the asynchronous calls leave their names and arguments behind for the test to
 * compare. The start methods record first and wait second, which lets a test see a start while it
 * is still pending. Nothing is locked, so the test and the coroutines have to share the executor's
 * thread.
 */
#pragma once

// A store for the composer's tests: the projects, defaults and answers a test sets, and a record
// of every call the composer makes. A start can be held open until the test releases it.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Composer/ComposerStoreActions.h"
#include "Composer/NewChatComposerStart.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::testing {

inline Project localProject(const std::string& id, const std::string& name, const std::string& root,
                            const std::string& defaultBranch = "main") {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = root;
    p.defaultBranch = GitRef(defaultBranch);
    return p;
}

// Stands for a project on another computer. The host and the id together form its row id, so
// "studio-device" and "peer" give "studio-device-peer".
inline ProjectSummary peerSummary(const std::string& id, const std::string& name, const std::string& host,
                                  bool controlled = false) {
    return ProjectSummary(ProjectID(id), name, controlled, false, false, host, "Studio");
}

// Holds no project, since a scratch chat is started without one.
struct RecordedEphemeral {
    std::string message;
    std::optional<std::string> model, effort;
    bool autoApprove;
};
// Keeps the whole summary, because a project of another computer has no `Project` to look up by
// id.
struct RecordedRemote {
    ProjectSummary in;
    std::string message;
    std::optional<std::string> model, effort;
    bool autoApprove;
};
struct RecordedMesh {
    ProjectID project;
    std::string message;
    std::optional<std::string> model, effort;
    bool autoApprove;
};
// Keeps the options whole, so a test can check the base branch, the model or the reveal flag of
// the start.
struct RecordedStart {
    ProjectID project;
    std::string message;
    Chats::StartChatOptions options;
};

class RecordingComposerStore final : public ComposerStoreActions {
public:
    explicit RecordingComposerStore(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // A project of this computer, listed in the sidebar; `controlled` puts its root under Control.
    void addLocal(const Project& project, bool controlled = false) {
        // Adding the same id twice replaces the entry here but appends a second sidebar row.
        locals[project.id.rawValue()] = project;
        // Control is remembered by root path, not by id, so two projects that share a root are
        // both controlled.
        if (controlled) controlledRoots.insert(project.rootPath);
        projects.push_back(ProjectSummary(project, controlled));
    }

    boost::asio::any_io_executor mainExecutor() const override { return executor_; }
    std::vector<ProjectSummary> sidebarProjects() const override { return projects; }
    std::optional<Project> currentProject() const override { return current; }
    // Finds local projects alone: a summary pushed straight into `projects` is listed in the
    // sidebar but gives nullopt here.
    std::optional<Project> project(const ProjectID& id) const override {
        auto found = locals.find(id.rawValue());
        if (found == locals.end()) return std::nullopt;
        return found->second;
    }
    bool isControlled(const Project& project) const override {
        return controlledRoots.contains(project.rootPath);
    }
    bool meshDispatchPossible(const Project&) const override { return meshPossible; }
    ComposerDefaults defaults() const override { return storeDefaults; }
    void setLastError(std::string message) override { lastErrors.push_back(std::move(message)); }

    boost::asio::awaitable<std::vector<std::string>> branches(Project project) override {
        std::string id = project.id.rawValue();
        calls.push_back("branches " + id);
        // This `gate` is the project's own and hides the member of that name, so holding branch
        // lists and holding starts don't affect each other. A project without an entry is answered
        // at once.
        if (auto gate = branchGates.find(id); gate != branchGates.end()) {
            // The copy keeps the event alive while the coroutine is suspended, even if the test
            // changes the map meanwhile.
            std::shared_ptr<OneShotEvent> event = gate->second;
            co_await event->wait();
        }
        // Looked up after the wait, so a test may still set the list while the load is held. An
        // unknown id yields an empty list.
        co_return branchesByProject[id];
    }
    boost::asio::awaitable<ConvertedAttachments>
    convertAttachments(std::vector<ComposerAttachment> list) override {
        calls.push_back("convertAttachments");
        co_return readAttachments(list);
    }
    boost::asio::awaitable<std::optional<SessionID>> startEphemeralChat(std::string message,
                                                                        std::optional<std::string> model,
                                                                        std::optional<std::string> effort,
                                                                        bool autoApprove) override {
        calls.push_back("startEphemeralChat");
        // Recorded before the wait below; the other way round, a test that holds starts would wait
        // for a record that never comes.
        ephemeralStarts.push_back({message, model, effort, autoApprove});
        co_await held();
        // Read after the wait, so the answer can still be changed while the start is held.
        co_return ephemeralAnswer;
    }
    void openScratchWindow(const SessionID& id) override { openedWindows.push_back(id); }
    boost::asio::awaitable<void> startRemoteChat(ProjectSummary in, std::string message,
                                                 std::optional<std::string> model,
                                                 std::optional<std::string> effort,
                                                 bool autoApprove) override {
        calls.push_back("startRemoteChat");
        remoteStarts.push_back({std::move(in), message, model, effort, autoApprove});
        co_await held();
    }
    boost::asio::awaitable<void> dispatchChatToMesh(Project project, std::string message,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> effort,
                                                    bool autoApprove) override {
        calls.push_back("dispatchChatToMesh");
        meshStarts.push_back({project.id, message, model, effort, autoApprove});
        co_await held();
    }
    boost::asio::awaitable<std::optional<SessionID>> startChat(Project in, std::string message,
                                                               Chats::StartChatOptions options) override {
        calls.push_back("startChat");
        chatStarts.push_back({in.id, message, std::move(options)});
        co_await held();
        co_return chatAnswer;
    }

    // Holds every start from now on until `releaseStarts`.
    void holdStarts() { gate = std::make_shared<OneShotEvent>(); }
    void releaseStarts() {
        // The event is set but stays in place, so later starts wait on this same event until
        // `holdStarts` makes a new one. Without a gate this does nothing.
        if (gate) gate->set();
    }

    std::vector<ProjectSummary> projects;
    std::map<std::string, Project> locals;
    std::optional<Project> current;
    std::set<std::string> controlledRoots;
    bool meshPossible = false;
    ComposerDefaults storeDefaults;
    std::map<std::string, std::vector<std::string>> branchesByProject;
    // Keyed by project id; put the gate in before the composer asks for that project's branches.
    std::map<std::string, std::shared_ptr<OneShotEvent>> branchGates;
    // Both answers name a session by default, so a test has to clear them to have a start come
    // back without one.
    std::optional<SessionID> ephemeralAnswer = SessionID("scratch-1");
    std::optional<SessionID> chatAnswer = SessionID("chat-1");

    // Names in the order the calls came, across all kinds of start. `setLastError` and
    // `openScratchWindow` are not in it; they have their own lists below.
    std::vector<std::string> calls;
    std::vector<std::string> lastErrors;
    std::vector<SessionID> openedWindows;
    std::vector<RecordedEphemeral> ephemeralStarts;
    std::vector<RecordedRemote> remoteStarts;
    std::vector<RecordedMesh> meshStarts;
    std::vector<RecordedStart> chatStarts;

private:
    boost::asio::awaitable<void> held() {
        if (!gate) co_return;
        // A start holds on to the event it met. Calling `holdStarts` again replaces the member,
        // and `releaseStarts` then no longer reaches starts waiting on the earlier event.
        std::shared_ptr<OneShotEvent> event = gate;
        co_await event->wait();
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<OneShotEvent> gate;
};

} // namespace morvane::testing
