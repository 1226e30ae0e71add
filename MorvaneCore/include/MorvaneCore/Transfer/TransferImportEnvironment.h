#pragma once

// Everything the receiving end of a move needs of the application, so the importer stays free of
// the store: finding the local project, where transcripts live, where the agent's own transcript
// goes, adopting a transcript the application already mirrors, and taking the arrived chat in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {

class SettingsStore;

// Called by the importer from its own executor; each member must be safe from any thread.
class TransferImportEnvironment {
public:
    virtual ~TransferImportEnvironment() = default;

    // The local project the sender's description names, or none.
    virtual boost::asio::awaitable<std::optional<Project>> resolveProject(ProjectDescriptor descriptor) = 0;
    // The folder under which chats' transcripts live (one folder per chat).
    virtual std::filesystem::path transcriptsDir() const = 0;
    // Where the agent's own transcript of the arrived chat must be placed, or none to skip it.
    // Blocking (resolves paths, reads settings).
    virtual std::optional<std::filesystem::path>
    nativeTranscriptDestination(const Session& session, const Project& project,
                                const std::string& worktreePath,
                                const std::string& backendSessionID) const = 0;
    // The chat was activated: the application adopts it as a local chat.
    virtual boost::asio::awaitable<void> didActivateTransferredSession(Session session) = 0;
    // A transcript of the chat this computer already holds with at least `minSeq` events, or
    // none. The importer adopts it only when its digest is the one the sender announced.
    virtual boost::asio::awaitable<std::optional<std::filesystem::path>>
    mirroredTranscript(SessionID sessionID, std::string fromDeviceID, std::uint64_t minSeq);
};

// The application's environment: the transcripts folder and the store's closures. Closures are
// plain functions returning an awaitable (a capturing lambda that is itself a coroutine must not
// be used: let it call a static coroutine with its captures as arguments); the store's hold it
// weakly, so the environment never keeps the store alive.
class StandardTransferImportEnvironment final : public TransferImportEnvironment {
public:
    using Resolve = std::function<boost::asio::awaitable<std::optional<Project>>(ProjectDescriptor)>;
    using Activate = std::function<boost::asio::awaitable<void>(Session)>;
    using Mirror = std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(
        SessionID, std::string, std::uint64_t)>;

    // `settings` answers whether the container service is on (ContainerServiceSettings); it must
    // outlive the environment. None reads the service as off. `homeDirectory` is the user's home
    // for the agent's ".claude" folder; none: $HOME.
    StandardTransferImportEnvironment(std::filesystem::path transcriptsDir, Resolve resolveProject,
                                      Activate didActivate, Mirror mirroredTranscript = {},
                                      const SettingsStore* settings = nullptr,
                                      std::optional<std::filesystem::path> homeDirectory = std::nullopt);

    boost::asio::awaitable<std::optional<Project>> resolveProject(ProjectDescriptor descriptor) override;
    std::filesystem::path transcriptsDir() const override { return transcriptsDir_; }
    // Never none: the agent home (the chat's container home "<transcripts>/<id>/claude-home",
    // links resolved, when the container service is on and the project runs sandboxed; else
    // "<home>/.claude"), then "projects", the agent's folder name of the resolved worktree path
    // and "<backendSessionID>.jsonl". The same place the chat's controller looks for it.
    std::optional<std::filesystem::path>
    nativeTranscriptDestination(const Session& session, const Project& project,
                                const std::string& worktreePath,
                                const std::string& backendSessionID) const override;
    boost::asio::awaitable<void> didActivateTransferredSession(Session session) override;
    boost::asio::awaitable<std::optional<std::filesystem::path>>
    mirroredTranscript(SessionID sessionID, std::string fromDeviceID, std::uint64_t minSeq) override;

private:
    std::filesystem::path transcriptsDir_;
    Resolve resolve_;
    Activate activate_;
    Mirror mirror_;
    const SettingsStore* settings_;
    std::optional<std::filesystem::path> homeDirectory_;
};

// The rule `nativeTranscriptDestination` applies, for callers that know the container setting.
std::filesystem::path nativeTranscriptLocation(const std::filesystem::path& transcriptsDir,
                                               const SessionID& sessionID, const Project& project,
                                               bool containerServiceOn, const std::string& worktreePath,
                                               const std::string& backendSessionID,
                                               const std::filesystem::path& homeDirectory);

// The staging root beside a transcripts folder: its parent, then "transfers".
std::filesystem::path transferStagingRoot(const std::filesystem::path& transcriptsDir);

} // namespace morvane
