#pragma once

// Turns what a chat has not committed, the history of its branches and the agent's own
// transcript into Daveva snapshots: each is sealed under the project's key, split into shards
// in the project's content store, described by a manifest chained to the previous one of its
// stream, and made the stream's head.
//
// Worktree snapshots capture two commits made with git plumbing, without touching the chat's
// branch, index or files: the worktree as it is on disk (tracked changes plus untracked, not
// ignored files, through a temporary index) and the index as staged. Two anchor refs per
// session keep them reachable in the repository that made them:
//
//   refs/morvane/daveva/<session ID>/wt     the latest worktree snapshot commit
//   refs/morvane/daveva/<session ID>/idx    the latest index snapshot commit
//
// History snapshots pack the commits of a ref that were not packed before (relative to the
// previous snapshot of the same ref and to a commit the caller knows to be safe elsewhere).
// Native transcript snapshots store the bytes appended to a JSON-lines file since the last one,
// as a segment with its offset; the chat's own transcript is kept the same way in a stream of
// its own, its stored bytes checked against the file's before more are appended to them. Every
// `compactionPeriod`-th manifest of these streams is a compaction instead: the whole of the ref
// (less what is safe elsewhere) or of the file, naming no parent, so that it restores on its own
// and the chain before it can be collected.
//
// Names that reach git's command line from a caller or a manifest are checked first: refs with
// `git check-ref-format` (a history ref must lie under "refs/heads/"), commits as full
// hexadecimal object names, so that none can be taken for an option or a revision expression.
// Temporary files live in a private folder (0700) of their own under the system's temporary
// folder and are removed by the operation that made them.
//
// An actor: every operation runs on its strand, made from a blocking pool's executor, which
// git's blocking runs occupy while they last; store calls are awaited on the store's own
// strand. Fields are set once by the constructor, but for the digests of the chat transcripts
// this object stored, which only its strand touches. Operations on one object may interleave at
// store calls; they share no temporary file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;

class DavevaSnapshotter {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The session whose worktree stream a snapshot belongs to.
    struct SessionContext {
        std::string sessionID;              // names the stream and the anchor refs
        std::string worktreePath;           // absolute; the folder every git command runs in
        std::string branch;                 // short name; "refs/heads/" is put in front
        std::optional<std::string> baseSHA; // recorded in the manifest only
        DavevaManifest::ProjectRef project; // its uuid selects the key, the store folder and the stream
        std::string ownerDeviceID;
        // Only a head of this generation counts as the session's previous snapshot.
        std::uint64_t ownerGeneration = 0;
        // Recorded in a worktree snapshot as it is given (DavevaManifest::transcriptStreams).
        std::optional<std::vector<std::string>> transcriptStreams;
        // The worktree's folders as the repository records them, when it is a chat's own worktree:
        // every git run there is confined to them (GitRunner::confinedTo), since the chat's sandbox
        // writes the worktree and its private folder.
        std::optional<GitRunner::Confinement> confinement;
        friend bool operator==(const SessionContext&, const SessionContext&) = default;
    };

    // What one worktree snapshot did.
    class Outcome {
    public:
        // A new snapshot was stored; its manifest ID.
        struct Snapshotted {
            std::string manifestID;
            friend bool operator==(const Snapshotted&, const Snapshotted&) = default;
        };
        // Nothing uncommitted; nothing was written.
        struct Clean {
            friend bool operator==(const Clean&, const Clean&) = default;
        };
        // Worktree and index trees equal the latest snapshot's; no commit, ref, pack or manifest.
        struct Identical {
            friend bool operator==(const Identical&, const Identical&) = default;
        };
        // The branch tip moved while the snapshot was built; nothing was committed.
        struct AbortedTipMoved {
            friend bool operator==(const AbortedTipMoved&, const AbortedTipMoved&) = default;
        };
        using Case = std::variant<Snapshotted, Clean, Identical, AbortedTipMoved>;

        // `clean`; asynchronous results must have a default.
        Outcome() = default;
        static Outcome snapshotted(std::string manifestID) {
            return Outcome(Snapshotted{std::move(manifestID)});
        }
        static Outcome clean() { return Outcome(Clean{}); }
        static Outcome identical() { return Outcome(Identical{}); }
        static Outcome abortedTipMoved() { return Outcome(AbortedTipMoved{}); }

        const Case& which() const { return case_; }
        template <class T> bool is() const { return std::holds_alternative<T>(case_); }
        // The new manifest's ID when a snapshot was stored, else null.
        const std::string* manifestID() const {
            const Snapshotted* stored = std::get_if<Snapshotted>(&case_);
            return stored ? &stored->manifestID : nullptr;
        }
        // The case's name, for logs and test output.
        const char* name() const;

        friend bool operator==(const Outcome&, const Outcome&) = default;

    private:
        explicit Outcome(Case which) : case_(std::move(which)) {}
        Case case_{Clean{}};
    };

    // The head manifest of a stream, with the ID it is stored under.
    struct Latest {
        std::string id;
        DavevaManifest manifest;
    };

    // `executor` is a blocking pool's; the strand is made from it. `keyProvider` is only asked:
    // a project it has no key for cannot be snapshotted. Runs nothing.
    DavevaSnapshotter(boost::asio::any_io_executor executor, GitRunner git,
                      std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider);

    // One worktree-and-index snapshot of the session. Raises DavevaStoreError::KeyMissing before
    // any git command without the project's key; GitError::CommandFailed for a failing git step
    // (a branch that does not exist: "git rev-parse refs/heads/<branch>"; a session ID or
    // branch that makes no valid ref: "git check-ref-format <ref>"), what the runner raises,
    // std::invalid_argument for a head manifest that names a commit by anything but a full
    // object ID, and what sealing and the store raise (a refused head among them). A failure
    // after the anchor refs moved leaves them at commits no manifest names; the next snapshot
    // takes its parents from the stream's head, not from the refs.
    //
    // The session's index is read from a private copy, never locked or written: git's own
    // write-tree would rewrite it (its cached trees) and hold its lock while the agent works.
    boost::asio::awaitable<Outcome> snapshotWorktree(SessionContext context);

    // Deletes the session's two anchor refs in the repository; never fails (a session without
    // refs, a folder that is no repository and a session ID that makes no ref are all fine).
    boost::asio::awaitable<void> dropAnchorRefs(std::string sessionID, std::string repoPath);

    // Packs the commits of `ref` (a full ref under "refs/heads/") not packed before into the
    // history stream of the session (or of the project itself when `sessionID` is absent).
    // `originSafeSHA`, a full commit ID, is excluded from the pack and not recorded. Nothing
    // when the ref has not moved since the last snapshot of the same ref. Raises KeyMissing
    // first; std::invalid_argument for a ref outside "refs/heads/", an `originSafeSHA` that is
    // no full commit ID, or a manifest of the chain that names a tip by anything else;
    // GitError::CommandFailed for a ref git finds malformed ("git check-ref-format <ref>") or
    // cannot resolve ("git rev-parse <ref>"); what packing, sealing and the store raise.
    // `confinement` as SessionContext::confinement, for a `repoPath` that is a chat's worktree.
    boost::asio::awaitable<std::optional<std::string>>
    snapshotHistory(DavevaManifest::ProjectRef project, std::optional<std::string> sessionID,
                    std::string repoPath, std::string ref, std::optional<std::string> baseSHA,
                    std::optional<std::string> originSafeSHA, std::string ownerDeviceID,
                    std::uint64_t ownerGeneration, std::optional<GitRunner::Confinement> confinement = {});

    // Stores the bytes of the agent's transcript file that the chain has not covered yet as one
    // segment (the whole file, starting a new run at offset 0, when it became shorter). Uses the
    // context's sessionID, project, ownerDeviceID and ownerGeneration only. Nothing when the
    // file has no new bytes or cannot be read. Raises KeyMissing before reading the file;
    // std::invalid_argument when the latest manifest's shards give no covered length (a shard
    // shorter than the sealing overhead, or a sum beyond 64 bits); what sealing and the store
    // raise.
    boost::asio::awaitable<std::optional<std::string>> snapshotNativeTranscript(SessionContext context,
                                                                                std::filesystem::path file,
                                                                                std::string backendSessionID);

    // Stores the chat's own transcript file in the chat's transcript stream (session
    // `davevaChatTranscriptStream(context.sessionID)`) as the agent's is stored, without a
    // backendSessionID. Since a revert rewrites the file (fewer events, another header) and it
    // may have grown past the stored length again before the next snapshot, the stored bytes are
    // compared with the file's first: by the digest this object keeps of what it stored last,
    // else by the stored segments themselves; bytes that differ, or a chain that cannot be read
    // back, start a new run from offset 0. Raises as snapshotNativeTranscript.
    boost::asio::awaitable<std::optional<std::string>> snapshotChatTranscript(SessionContext context,
                                                                              std::filesystem::path file);

    // The committer of every snapshot commit: GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL,
    // GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL, made once per process.
    static const GitRunner::Environment& identityEnv();
    // A history or transcript manifest whose sequence number is a multiple of this is a
    // compaction.
    static constexpr std::uint64_t compactionPeriod = 64;
    // "refs/morvane/daveva/<sessionID>/<suffix>", suffix "wt" or "idx"; not checked.
    static std::string anchorRef(const std::string& sessionID, const std::string& suffix);

private:
    struct Bodies;

    // The stream's head manifest, when the head is of `generation` and its manifest is stored.
    boost::asio::awaitable<std::optional<Latest>> latestManifest(DavevaStreamKey key,
                                                                 std::uint64_t generation);
    // The thin pack (offset deltas) of the revision list, as pack-objects writes it.
    boost::asio::awaitable<Bytes> packObjects(std::vector<std::string> revs, std::string path);
    // Seals and stores the manifest, makes it its stream's head; its ID.
    boost::asio::awaitable<std::string> persist(DavevaManifest manifest, DavevaCrypto crypto);

    boost::asio::any_io_executor strand_;
    GitRunner git_;
    std::shared_ptr<DavevaShardStore> store_;
    DavevaKeyProvider keyProvider_;
    // Per chat transcript stream: the manifest this object made its head, and the digest
    // (DavevaCrypto::blobID) of the file's bytes that chain covers.
    struct StoredDigest {
        std::string manifestID;
        std::string digest;
    };
    std::unordered_map<DavevaStreamKey, StoredDigest> chatTranscriptDigests_;
};

} // namespace morvane
