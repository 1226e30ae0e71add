#pragma once

// What the new-chat composer reads from the store and asks of it: the projects and the defaults
// its choices derive from, the branch list, the four ways a chat starts, the scratch window and
// the error banner. One adapter serves the application's store; tests pass a recording fake.
// Everything here runs on the main thread; the awaitables resume there.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Composer/ComposerAttachment.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStore;

// The store's defaults for a new chat, as they stand now.
struct ComposerDefaults {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> supervisorModel;
    bool autoApprove = false;
    bool autoShip = false;
};

// The attachments of a message as the store takes them, and a sentence for each file that could
// not be read.
struct ConvertedAttachments {
    std::vector<PendingAttachment> pending;
    std::vector<std::string> problems;
};

class ComposerStoreActions {
public:
    virtual ~ComposerStoreActions() = default;

    // Where the composer's tasks run: the store's main thread.
    virtual boost::asio::any_io_executor mainExecutor() const = 0;

    virtual std::vector<ProjectSummary> sidebarProjects() const = 0;
    virtual std::optional<Project> currentProject() const = 0;
    virtual std::optional<Project> project(const ProjectID& id) const = 0;
    // Whether the project's repository is one the application manages itself (Control).
    virtual bool isControlled(const Project& project) const = 0;
    virtual bool meshDispatchPossible(const Project& project) const = 0;
    // Whether sandboxed projects run their chats in containers (the container service is on).
    virtual bool containerServiceEnabled() const { return false; }
    virtual ComposerDefaults defaults() const = 0;
    virtual void setLastError(std::string message) = 0;

    virtual boost::asio::awaitable<std::vector<std::string>> branches(Project project) = 0;
    // Reads the files of the attachments away from the main thread; the result keeps the order
    // of those that could be read.
    virtual boost::asio::awaitable<ConvertedAttachments>
    convertAttachments(std::vector<ComposerAttachment> attachments) = 0;

    virtual boost::asio::awaitable<std::optional<SessionID>>
    startEphemeralChat(std::string message, std::optional<std::string> model,
                       std::optional<std::string> effort, bool autoApprove) = 0;
    virtual void openScratchWindow(const SessionID& id) = 0;
    virtual boost::asio::awaitable<void> startRemoteChat(ProjectSummary in, std::string message,
                                                         std::optional<std::string> model,
                                                         std::optional<std::string> effort,
                                                         bool autoApprove) = 0;
    virtual boost::asio::awaitable<void> dispatchChatToMesh(Project project, std::string message,
                                                            std::optional<std::string> model,
                                                            std::optional<std::string> effort,
                                                            bool autoApprove) = 0;
    virtual boost::asio::awaitable<std::optional<SessionID>> startChat(Project in, std::string message,
                                                                       Chats::StartChatOptions options) = 0;
};

// The composer's view of the application's store. Reads go through the store's observed
// properties, so a tracked render that reads them re-runs when they change. Attachment files are
// read on the store's blocking-work executor.
std::shared_ptr<ComposerStoreActions> makeComposerStoreActions(std::shared_ptr<AppStore> store);

} // namespace morvane
