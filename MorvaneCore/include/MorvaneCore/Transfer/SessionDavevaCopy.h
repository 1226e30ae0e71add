#pragma once

// The staged package of one outgoing move: everything that travels is copied into a private
// folder first, so each item's size, digest and chunk count are fixed while the chat goes on
// changing elsewhere. The git bundle joins it once the receiver has said which commits it has.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/TransferMessages.h"

namespace morvane {

class WorktreeManaging;

// One staged file and how it travels.
struct StagedTransferItem {
    TransferItemKind kind = TransferItemKind::transcript;
    std::filesystem::path url;
    TransferItemDescriptor descriptor;

    friend bool operator==(const StagedTransferItem&, const StagedTransferItem&) = default;
};

// Used by one move at a time: prepared by the store's move, then read only by that move's
// coordinator. Every member blocks on files or git: call them from a blocking-work executor.
class SessionDavevaCopy {
public:
    // File names inside the package folder.
    static constexpr const char* transcriptFileName = "transcript.jsonl";
    static constexpr const char* nativeTranscriptFileName = "native.jsonl";
    static constexpr const char* bundleFileName = "session.bundle";

    struct Preparation {
        std::string transferID; // also the package folder's name: a new UUID
        Session session;
        Project project;
        ProjectDescriptor projectDescriptor; // how the receiver recognises the project
        Worktree worktree;                   // the chat's worktree path, branch and base commit
        std::filesystem::path transcriptURL;
        std::optional<std::filesystem::path> nativeTranscriptURL; // as the controller located it
        std::string branchTipSHA;
        std::int64_t transcriptHeaderVersion = 1;
        std::filesystem::path stagingRoot; // transferStagingRoot of the transcripts folder
        std::shared_ptr<WorktreeManaging> worktrees;
    };

    // Makes "<stagingRoot>/<transferID>/" and copies the transcript into it, and the native
    // transcript when a URL is given, a file is there and the chat has a backend session id.
    // The offer lists what was staged (transcript first; never the bundle) and offers the base
    // commit and then the branch tip, each only when not empty. Raises the file system's error,
    // or UnsafePathError for a transfer id that is no single path component; files already
    // copied stay (cleanup removes them).
    static std::shared_ptr<SessionDavevaCopy> prepare(Preparation preparation);

    const std::string& transferID() const { return transferID_; }
    const TransferOffer& offer() const { return offer_; }
    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    const Worktree& worktree() const { return worktree_; }
    const Project& project() const { return project_; }

    // Writes "session.bundle" (the worktree's branch less what `haveSHAs` already covers on
    // the receiver) through the worktree manager, stages it and answers its descriptor.
    // Raises the manager's GitError.
    TransferItemDescriptor buildBundle(const std::vector<std::string>& haveSHAs);

    std::optional<StagedTransferItem> item(TransferItemKind kind) const;
    // The staged kinds in stream order: bundle, transcript, native transcript.
    std::vector<TransferItemKind> streamOrder() const;
    // Deletes the package folder; never fails.
    void cleanup();

    // The size, digest and chunk count of a staged file. Raises the file system's error. With
    // `sha256` the file's digest is that one, taken while it was written, and not read again.
    static StagedTransferItem makeItem(TransferItemKind kind, const std::filesystem::path& url,
                                       std::optional<std::string> sha256 = std::nullopt);

    SessionDavevaCopy(std::string transferID, TransferOffer offer, std::filesystem::path stagingDir,
                      std::map<TransferItemKind, StagedTransferItem> stagedItems, Worktree worktree,
                      Project project, std::shared_ptr<WorktreeManaging> worktrees);

private:
    std::string transferID_;
    TransferOffer offer_;
    std::filesystem::path stagingDir_;
    std::map<TransferItemKind, StagedTransferItem> stagedItems_;
    Worktree worktree_;
    Project project_;
    std::shared_ptr<WorktreeManaging> worktrees_;
};

} // namespace morvane
