/*
 * Receives sessions from other devices. receiveOffer checks the offer, stores a lock and creates a
 * Staging entry; receiveChunk writes the items and calls stage once they are complete;
 * receiveCommit hands the prepared session to activate. The public methods hop onto one strand, so
 * staging_ needs no mutex, yet it can change during a co_await. The lock in the store and the JSON
 * files in the staging folder outlive a restart and feed the recovery methods. A staging that
 * fails or is cancelled goes through undoPlan, which removes what was made outside the folder.
 */
#include "MorvaneCore/Transfer/SessionTransferImporter.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/TransferHash.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* importerUnsafeText = "Rejected an unsafe identifier in the transfer.";
constexpr const char* importerNoStagingText = "No staged transfer.";
constexpr const char* importerForeignText = "This transfer belongs to another device.";
constexpr const char* importerTooLargeText = "The session is too large to stage here.";
constexpr const char* importerNoSpaceText = "Not enough free space to stage the session.";
// Written before staging makes anything outside its folder, so that whatever a crash leaves of
// it can be found and removed at the next start.
constexpr const char* importerPlanFileName = "staging-plan.json";

// Uses the names the sending side gives its own staged copies, so the two folders look alike.
// stage relies on the same constants to find the files again.
std::string importerFileName(TransferItemKind kind) {
    switch (kind) {
    case TransferItemKind::bundle:
        return SessionDavevaCopy::bundleFileName;
    case TransferItemKind::transcript:
        return SessionDavevaCopy::transcriptFileName;
    case TransferItemKind::nativeTranscript:
        return SessionDavevaCopy::nativeTranscriptFileName;
    }
    // Reached only by a value that is none of the enumerators above.
    return "item";
}

// Rethrows the exception to get at its text. The pointer must not be null, since rethrowing a null
// exception_ptr is undefined; the callers pass the current exception or one they have tested.
std::string importerDescribe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

HostMsg importerReject(const std::string& transferID, TransferRejectReason reason,
                       std::optional<std::string> message = std::nullopt) {
    return HostMsg::transferReject(TransferReject::make(transferID, std::move(reason), std::move(message)));
}

// Also used on folders that may not exist, which remove_all does not treat as an error.
void importerRemoveAll(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Writes a hidden file next to the target and renames it over the target, so a reader finds the
// old text or the new one but no half. staging-plan.json goes through .staging-plan.json.tmp. Both
// names share a folder because a rename does not work across file systems.
void importerWriteAtomically(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushed before the check, so that a full disk shows in the stream state here. The end of
        // the block then closes the file ahead of the rename.
        out.flush();
        if (!out)
            throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
    }
    fs::rename(temporary, file);
}

// A missing, unreadable or malformed file all give nullopt, and the callers cannot tell them
// apart. It reads both the plan and the staged session, which share one format.
std::optional<Session> importerReadSession(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return fromJSONText<Session>(text.str());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// What is known in memory about one inbound transfer, from its accepted offer until it is
// activated or dropped. It is held by shared_ptr because a suspended coroutine may go on using it
// after its entry has left staging_. A restart loses it, and with it the positions and digests of
// items that were only partly received.
struct SessionTransferImporter::Staging {
    TransferOffer offer;
    Project project;
    std::string sourceDeviceID;
    fs::path dir;
    // The bundle plus the kinds the offer announced. Staging starts once each of them is in
    // complete.
    std::set<TransferItemKind> expected;
    // Chunks taken so far, which is also the index expected next. A kind without an entry stands
    // at 0.
    std::map<TransferItemKind, std::int64_t> received;
    // Files stay open from the first chunk of an item to its last, so each write continues where
    // the one before it stopped.
    std::map<TransferItemKind, std::FILE*> handles;
    std::set<TransferItemKind> complete;
    // Set after stage has succeeded. From then on a commit is accepted and the idle deadline no
    // longer applies.
    bool staged = false;
    std::optional<Session> stagedSession;

    // Fixed by each item's first chunk.
    std::map<TransferItemKind, std::int64_t> chunkCounts;
    // The digest the sender promised for each item, compared with the computed one after the last
    // chunk.
    std::map<TransferItemKind, std::string> digests;
    // Each item's digest so far, over the chunks written from its first on.
    std::map<TransferItemKind, TransferHash::Running> hashing;
    // Sum of the chunk bytes written for this transfer over its items, held against
    // maxStagedBytes.
    std::uint64_t stagedBytes = 0;
    // What staging made outside the folder, for undoing a staging that does not go through.
    std::optional<Session> plan;
    // Bumped by every message from the source; the idle deadline fires only for the one it saw.
    std::uint64_t activity = 0;
    std::shared_ptr<boost::asio::steady_timer> idle;

    // Can be called again without harm because the map is emptied: failStaging closes the files
    // early and the destructor calls this once more.
    void closeHandles() {
        for (auto& [kind, handle] : handles)
            if (handle) std::fclose(handle);
        handles.clear();
    }
    // Cancelling ends a pending wait with an error code, which the timer's handler takes as a sign
    // to return.
    ~Staging() {
        closeHandles();
        if (idle) idle->cancel();
    }
};

struct SessionTransferImporter::Bodies {
    using Self = std::shared_ptr<SessionTransferImporter>;
    using StagingPtr = std::shared_ptr<Staging>;

    // The identifier must have passed isSafePathComponent before it gets here, because the
    // resulting folder is later removed with everything in it.
    static fs::path dirFor(const Self& self, const std::string& transferID) {
        return self->args_.stagingRoot / transferID;
    }

    // Runs on paths that are ending a transfer, so a store error is logged and the rest of the
    // clean-up and the answer still go ahead.
    static void clearLock(const Self& self, const std::string& transferID) {
        try {
            self->args_.store->clearTransfer(transferID);
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not clear the lock of transfer " + transferID);
        }
    }

    // A store that cannot be read looks the same as a missing lock. receiveCancel, for instance,
    // then does nothing.
    static std::optional<SessionTransferLock> lockFor(const Self& self, const std::string& transferID) {
        try {
            return self->args_.store->transfer(transferID);
        } catch (...) {
            return std::nullopt;
        }
    }

    // A configured function takes precedence over the file system's own answer. nullopt means
    // unknown, and both callers then skip their space check instead of refusing the transfer.
    static std::optional<std::uint64_t> freeSpace(const Self& self, const fs::path& path) {
        if (self->args_.config.freeSpace) return self->args_.config.freeSpace(path);
        std::error_code ec;
        const auto space = fs::space(path, ec);
        if (ec) return std::nullopt;
        return space.available;
    }

    // Removes what a staging made outside its folder: the worktree and its branch, the placed
    // transcript (and its folder when nothing else is left in it) and the native transcript.
    static asio::awaitable<void> undoPlan(Self self, Session plan, std::optional<Project> project) {
        // The project is missing when the plan was read from disk after a restart. The plan holds
        // only its identifier, so the lookup gets a descriptor with nothing else filled in.
        if (!project) {
            ProjectDescriptor byID;
            byID.projectID = plan.projectID;
            try {
                auto lookup = self->args_.environment->resolveProject(byID);
                project = co_await std::move(lookup);
            } catch (...) {
                logDroppedError(LogCategory::session,
                                "Could not find the project of a staged chat to undo its worktree");
            }
        }
        // Without a project the worktree cannot be addressed and stays, but the transcripts below
        // are still removed. The steps handle their errors one by one so that a failing one does
        // not stop the next.
        if (project && plan.worktreePath && plan.branch) {
            try {
                Worktree worktree{plan.id, *plan.worktreePath, *plan.branch, plan.baseSHA.value_or(""),
                                  plan.createdAt};
                self->args_.worktrees->discardAfterTransfer(worktree, *project);
            } catch (...) {
                logDroppedError(LogCategory::session, "Could not remove a staged chat's worktree");
            }
        }
        std::error_code ignored;
        if (!plan.transcriptPath.empty()) {
            const fs::path transcript(plan.transcriptPath);
            // Removing a file that was never placed is no error, so this also suits a staging that
            // stopped before its copy.
            fs::remove(transcript, ignored);
            fs::remove(transcript.parent_path(), ignored); // only when empty
        }
        if (plan.nativeTranscriptPath) fs::remove(*plan.nativeTranscriptPath, ignored);
    }

    // Ends a transfer that cannot go on: its files, lock and whatever staging made go.
    static asio::awaitable<HostMsg> failStaging(Self self, StagingPtr staging, TransferRejectReason reason,
                                                std::string message) {
        const std::string transferID = staging->offer.transferID;
        // Closing the files and leaving staging_ both happen before the first co_await. A chunk
        // that arrives while the undo is suspended finds no transfer and is rejected instead of
        // writing into a folder about to go.
        staging->closeHandles();
        self->staging_.erase(transferID);
        auto plan = staging->plan;
        if (plan) {
            auto pending41 = undoPlan(self, *plan, staging->project);
            co_await std::move(pending41);
        }
        // The folder goes after the undo because it holds the plan file, the only record a restart
        // would have of what lies outside. The lock goes last, so a crash in between leaves one
        // that discardStale can act on.
        importerRemoveAll(staging->dir);
        clearLock(self, transferID);
        co_return importerReject(transferID, std::move(reason), std::move(message));
    }

    // Builds the answer from the present state, so the same function serves a new offer and one
    // repeated for a transfer already under way.
    static TransferAccept accept(const Self& self, const Staging& staging) {
        TransferAccept out;
        out.transferID = staging.offer.transferID;
        out.resolvedProjectID = staging.project.id;
        try {
            out.haveSHAs =
                self->args_.worktrees->presentSHAs(staging.offer.availableBaseSHAs, staging.project);
        } catch (...) {
            // An empty list tells the sender that none of its commits are here, so the transfer
            // can go on without this saving.
            out.haveSHAs.clear();
        }
        // With all 5 chunks of the bundle and 3 of the transcript received, the answer has bundle
        // 5 and transcript 3 as resume positions and only the bundle in alreadyHaveItems.
        for (TransferItemKind kind : staging.expected) {
            const auto found = staging.received.find(kind);
            out.resumeFrom[kind] = found == staging.received.end() ? 0 : found->second;
        }
        std::vector<TransferItemKind> have(staging.complete.begin(), staging.complete.end());
        // Sorted by raw value, so the order in the answer does not hinge on how the enumerators
        // are declared.
        std::sort(have.begin(), have.end(),
                  [](TransferItemKind a, TransferItemKind b) { return rawValue(a) < rawValue(b); });
        out.alreadyHaveItems = std::move(have);
        return out;
    }

    // The pointer leads into the staging's own offer and is valid only as long as that lives. For
    // a bundle it is normally null, as prepare announces the items before the bundle exists.
    static const TransferItemDescriptor* known(const Staging& staging, TransferItemKind kind) {
        for (const auto& item : staging.offer.knownItems)
            if (item.kind == kind) return &item;
        return nullptr;
    }

    // Saves the sender from streaming the transcript when an identical copy is already on this
    // device. Any failure just leaves the transcript to be received as chunks.
    static asio::awaitable<void> adoptMirroredTranscript(Self self, StagingPtr staging) {
        const auto& record = staging->offer.record;
        const auto received = staging->received.find(TransferItemKind::transcript);
        // Applies only while no transcript chunk has been taken, because the adopted copy replaces
        // the file from its start.
        if (staging->complete.contains(TransferItemKind::transcript) ||
            (received != staging->received.end() && received->second != 0) || record.lastSeq == 0)
            co_return;
        // Without an announced digest there is nothing to compare the mirror with.
        const TransferItemDescriptor* descriptor = known(*staging, TransferItemKind::transcript);
        if (!descriptor) co_return;
        const auto wanted = *descriptor;
        std::optional<fs::path> mirror;
        try {
            auto lookup = self->args_.environment->mirroredTranscript(
                record.sessionID, staging->sourceDeviceID, record.lastSeq);
            mirror = co_await std::move(lookup);
        } catch (...) {
            // The transcript is received instead.
            logDroppedError(LogCategory::session, "Could not look up a mirrored transcript");
        }
        if (!mirror) co_return;
        // The staging may have ended while the mirror was looked up.
        if (self->staging_.find(staging->offer.transferID) == self->staging_.end()) co_return;
        const fs::path destination = staging->dir / SessionDavevaCopy::transcriptFileName;
        std::error_code ec;
        // copy_file fails on an existing target when no option is given, so a leftover must go
        // first.
        fs::remove(destination, ec);
        bool adopted = false;
        try {
            fs::copy_file(*mirror, destination);
            // A mirror is adopted only when it is byte for byte what the sender announced: a
            // copy that came from elsewhere or lags behind is received instead.
            adopted = TransferHash::sha256Hex(destination) == wanted.sha256;
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not adopt a mirrored transcript");
        }
        if (!adopted) {
            // Also clears away a partial or differing copy, so that the received chunks do not
            // share the folder with it.
            fs::remove(destination, ec);
            co_return;
        }
        // Stored as if all chunks had arrived: accept then lists the transcript as complete and
        // the sender skips it. Should its chunks come anyway, they lie below the expected index
        // and are merely acknowledged.
        staging->received[TransferItemKind::transcript] = wanted.chunkCount;
        staging->chunkCounts[TransferItemKind::transcript] = wanted.chunkCount;
        staging->digests[TransferItemKind::transcript] = wanted.sha256;
        staging->complete.insert(TransferItemKind::transcript);
    }

    // Starts the countdown again after an accepted or repeated offer and after a chunk from the
    // right source. Without such a message for stagingIdleTimeout the transfer is dropped.
    static void armIdleDeadline(const Self& self, const StagingPtr& staging) {
        // Setting a new expiry cancels the pending wait, but a handler already queued still runs
        // without an error. If it saw 4 and a chunk has since made the counter 5, the comparison
        // below stops it.
        const std::uint64_t seen = ++staging->activity;
        if (!staging->idle) staging->idle = std::make_shared<asio::steady_timer>(self->strand_);
        staging->idle->expires_after(self->args_.config.stagingIdleTimeout);
        // Weak pointers, because the Staging owns the timer and the timer would own the handler: a
        // strong one would keep both alive until the deadline.
        std::weak_ptr<SessionTransferImporter> weak = self;
        std::weak_ptr<Staging> weakStaging = staging;
        staging->idle->async_wait([weak, weakStaging, seen](const boost::system::error_code& ec) {
            if (ec) return;
            auto me = weak.lock();
            auto staging = weakStaging.lock();
            if (!me || !staging || staging->activity != seen || staging->staged) return;
            // The identifier may by now belong to a newer Staging, so the entry has to be the very
            // same object and not just one with the same key.
            auto found = me->staging_.find(staging->offer.transferID);
            if (found == me->staging_.end() || found->second != staging) return;
            // The handler is no coroutine, so the work is spawned on the strand. expire holds both
            // objects by shared_ptr until it is done, and an exception from it is dropped.
            asio::co_spawn(me->strand_, expire(me, staging), [](std::exception_ptr) {});
        });
    }

    static asio::awaitable<void> expire(Self self, StagingPtr staging) {
        // No request is waiting for an answer here, so the reject that failStaging builds is
        // discarded.
        auto pending42 = failStaging(self, staging, TransferRejectReason::internalError(), "timed out");
        (void)co_await std::move(pending42);
    }

    // Answers with one accept or one reject. The checks go from the offer's own fields over disk
    // space and project to the branch and the locks, and this transfer's lock and folder are made
    // only after they have passed.
    static asio::awaitable<std::vector<HostMsg>> receiveOffer(Self self, TransferOffer offer,
                                                              std::string from) {
        const std::string transferID = offer.transferID;
        const auto& record = offer.record;
        // Only a newer format is refused; an offer with an older version number goes on.
        if (offer.formatVersion > SessionTransferFormat::version)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::unsupportedFormat())};
        if (offer.transcriptHeaderVersion > SessionHeader::maxSupported)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::versionMismatch())};
        const std::string prefix = "morvane/";
        // The branch has to be the prefix plus a single component: morvane/fix-1 passes, while
        // main and morvane/a/b do not.
        const bool branchSafe = record.branch.starts_with(prefix) &&
                                isSafePathComponent(std::string_view(record.branch).substr(prefix.size()));
        // These strings later become names on disk: the transfer identifier names the staging
        // folder, the session identifier the transcript folder and the end of the branch the
        // worktree folder.
        if (!isSafePathComponent(transferID) || !isSafePathComponent(record.sessionID.rawValue()) ||
            !branchSafe || (record.backendSessionID && !isSafePathComponent(*record.backendSessionID)))
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::verificationFailed(), importerUnsafeText)};

        if (auto existing = self->staging_.find(transferID); existing != self->staging_.end()) {
            if (existing->second->sourceDeviceID != from)
                co_return std::vector<HostMsg>{importerReject(
                    transferID, TransferRejectReason::verificationFailed(), importerForeignText)};
            // An offer sent again for a transfer under way resumes it. The offer stored first
            // stays in force, and the answer carries the current resume positions.
            armIdleDeadline(self, existing->second);
            co_return std::vector<HostMsg>{HostMsg::transferAccept(accept(self, *existing->second))};
        }

        // What the offer announces must fit before anything is written.
        std::uint64_t announced = 0;
        // A negative size counts as 0, since the conversion to unsigned would turn it into a huge
        // number.
        for (const auto& item : offer.knownItems)
            announced += static_cast<std::uint64_t>(std::max<std::int64_t>(item.byteCount, 0));
        if (announced > self->args_.config.maxStagedBytes)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::internalError(), importerTooLargeText)};
        std::error_code ec;
        // The root has to exist before its free space can be measured. An error is not looked at
        // here, because creating the transfer's own folder below reports one.
        fs::create_directories(self->args_.stagingRoot, ec);
        // Leaves minFreeBytes over after the announced items: 300 bytes announced with a reserve
        // of 100 need 400 free. The bundle is not part of this sum and is covered by the checks on
        // each chunk.
        if (const auto space = freeSpace(self, self->args_.stagingRoot);
            space && *space < announced + self->args_.config.minFreeBytes)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::internalError(), importerNoSpaceText)};

        std::optional<Project> project;
        try {
            auto lookup = self->args_.environment->resolveProject(offer.project);
            project = co_await std::move(lookup);
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not look up the project of an offered chat");
            co_return std::vector<HostMsg>{importerReject(transferID, TransferRejectReason::internalError(),
                                                          "Looking up the project failed: " +
                                                              importerDescribe(std::current_exception()))};
        }
        if (!project)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::projectNotFound())};

        // A new offer of a chat from the device that owns it supersedes an earlier transfer of
        // that chat from it which never became a local chat: the source gave that one up (its
        // cancel may have been lost with the link), and what it staged would block this one.
        std::optional<SessionTransferLock> earlier;
        try {
            earlier = self->args_.store->activeTransfer(record.sessionID);
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not read an earlier transfer of an offered chat");
        }
        if (earlier && earlier->direction == TransferDirection::inbound && earlier->peerDeviceID == from &&
            earlier->transferID != transferID && isSafePathComponent(earlier->transferID) &&
            (earlier->state == SessionTransferState::staging ||
             earlier->state == SessionTransferState::ready)) {
            // Comes before the branch check, because the earlier staging may have created the very
            // branch this offer brings, and dropInbound removes it along with the worktree.
            auto pending43 = dropInbound(self, earlier->transferID);
            co_await std::move(pending43);
        }

        bool collision = false;
        try {
            collision = self->args_.worktrees->branchExists(record.branch, *project);
        } catch (...) {
            // Adding the worktree fails later, and says why, if the branch is there after all.
            logDroppedError(LogCategory::session, "Could not check an offered chat's branch");
        }
        if (collision)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::branchCollision())};

        // Read anew and not taken over from earlier, since the drop above clears that lock. A lock
        // still found here blocks the offer, whatever its direction or peer.
        std::optional<SessionTransferLock> active;
        try {
            active = self->args_.store->activeTransfer(record.sessionID);
        } catch (...) {
            // Beginning the transfer below reads the same table and refuses what it cannot take.
            logDroppedError(LogCategory::session, "Could not read the active transfer of an offered chat");
        }
        // The staging map may have gained this transfer while the project was looked up.
        if (active || self->staging_.contains(transferID))
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::alreadyTransferring())};
        // The lock is the first lasting trace of this transfer, so an exit that gives up after
        // this point has to clear it.
        try {
            const Date created = self->args_.now();
            const Date updated = self->args_.now();
            self->args_.store->beginTransfer(
                SessionTransferLock{transferID, record.sessionID, TransferDirection::inbound, from,
                                    SessionTransferState::staging, created, updated});
        } catch (...) {
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::alreadyTransferring())};
        }

        const fs::path dir = dirFor(self, transferID);
        // A folder left under the same identifier is emptied out, so no old chunk or session file
        // can be taken for a new one.
        importerRemoveAll(dir);
        fs::create_directories(dir, ec);
        // Looks at the folder itself as well as at the error code, since a file in its place would
        // not do.
        if (ec || !fs::is_directory(dir)) {
            clearLock(self, transferID);
            co_return std::vector<HostMsg>{importerReject(transferID, TransferRejectReason::internalError(),
                                                          "Couldn't create staging directory.")};
        }

        auto staging = std::make_shared<Staging>();
        staging->offer = std::move(offer);
        staging->project = std::move(*project);
        staging->sourceDeviceID = from;
        staging->dir = dir;
        // Added by hand because the sender builds the bundle only after the accept and does not
        // announce it. A set absorbs the duplicate if an offer names it after all.
        staging->expected.insert(TransferItemKind::bundle);
        for (const auto& item : staging->offer.knownItems)
            staging->expected.insert(item.kind);
        // Must be in the map before the await below: adoptMirroredTranscript gives up when it does
        // not find the transfer there after its lookup.
        self->staging_[transferID] = staging;
        armIdleDeadline(self, staging);

        // Awaited before the answer is built, so that an adopted transcript already counts as
        // complete in the accept.
        auto pending44 = adoptMirroredTranscript(self, staging);
        co_await std::move(pending44);
        co_return std::vector<HostMsg>{HostMsg::transferAccept(accept(self, *staging))};
    }

    // Turns the complete items into the worktree, the placed transcripts and the prepared
    // session. Raises on the first step that fails.
    static asio::awaitable<void> stage(Self self, StagingPtr staging) {
        // There is no co_await in this body, so no other message is handled between its steps. A
        // step that throws leaves the undoing to receiveChunk, which calls failStaging.
        const auto& record = staging->offer.record;
        const Project& project = staging->project;
        const std::string prefix = "morvane/";
        // morvane/fix-1 gives fix-1, which becomes the worktree's folder under the project's base.
        const std::string name =
            record.branch.starts_with(prefix) ? record.branch.substr(prefix.size()) : record.branch;
        const std::string worktreePath = (fs::path(project.resolvedWorktreeBase()) / name).string();
        const fs::path transcriptDir =
            self->args_.environment->transcriptsDir() / record.sessionID.rawValue();
        const fs::path transcript = transcriptDir / transcriptFileName;

        Session session;
        session.id = record.sessionID;
        session.projectID = project.id;
        session.backend = record.backend;
        session.title = record.title;
        session.status = record.lastSeq == 0 ? SessionStatus::idle : SessionStatus::awaitingInput;
        session.worktreePath = worktreePath;
        session.branch = record.branch;
        session.baseSHA = record.baseSHA;
        session.model = record.model;
        session.effort = record.effort;
        session.lastSeq = record.lastSeq;
        session.transcriptPath = transcript.string();
        session.arrivedFromDeviceID = staging->sourceDeviceID;
        session.spanfieldOriginDeviceID = record.spanfieldOriginDeviceID;
        session.createdAt = record.createdAt;

        // The plan first: from here on something may exist outside the folder.
        staging->plan = session;
        // The plan on disk is what dropInbound reads when the process ended halfway. It is written
        // before the worktree, or a crash in between would leave something that no file mentions.
        importerWriteAtomically(staging->dir / importerPlanFileName, toJSONText(session));

        self->args_.worktrees->createFromTransfer((staging->dir / SessionDavevaCopy::bundleFileName).string(),
                                                  record.branch, record.baseSHA, worktreePath, project);

        fs::create_directories(transcriptDir);
        std::error_code ec;
        // The later copy_file refuses an existing target, for example the transcript of a chat
        // that was on this device before.
        fs::remove(transcript, ec);
        fs::copy_file(staging->dir / SessionDavevaCopy::transcriptFileName, transcript);

        // Stays empty unless the native transcript is really in place. The identifier, the header
        // and the session below all depend on it.
        std::optional<std::string> nativePath;
        if (record.backendSessionID && staging->complete.contains(TransferItemKind::nativeTranscript)) {
            try {
                const auto destination = self->args_.environment->nativeTranscriptDestination(
                    session, project, worktreePath, *record.backendSessionID);
                if (destination) {
                    // Recorded before the copy, so an undo also finds a partial one.
                    staging->plan->nativeTranscriptPath = destination->string();
                    importerWriteAtomically(staging->dir / importerPlanFileName, toJSONText(*staging->plan));
                    fs::create_directories(destination->parent_path());
                    fs::remove(*destination, ec);
                    fs::copy_file(staging->dir / SessionDavevaCopy::nativeTranscriptFileName, *destination);
                    nativePath = destination->string();
                }
            } catch (...) {
                // The native transcript is optional: a failure here does not end the staging, and
                // the chat arrives without it. The path stays in the plan, so an undo still knows
                // where to look.
                nativePath.reset();
            }
        }
        // The same rule as on the sending side: no native transcript, no backend identifier.
        const std::optional<std::string> backendSessionID =
            nativePath ? record.backendSessionID : std::nullopt;

        // The copied header still describes the sending device. It is read completely first and
        // then replaced in the same file by one with the worktree and native paths of this device.
        const auto contents = TranscriptReader(transcript).read();
        TranscriptHeaderRewriter::rewrite(
            transcript, TranscriptHeaderRewriter::destinationHeader(contents.header, worktreePath, nativePath,
                                                                    backendSessionID));

        // These fields are known only now, so the plan written earlier lacks them. The session
        // stored below is the one that gets activated.
        session.backendSessionID = backendSessionID;
        session.nativeTranscriptPath = nativePath;
        session.revertEpoch = contents.header.revertEpoch.value_or(0);
        session.arrivedAt = self->args_.now();
        session.updatedAt = self->args_.now();
        staging->stagedSession = session;
        // Written as the last step, so this file's presence means that staging came to its end.
        // receiveCommit, recoverable and activateRecovered take the session from it after a
        // restart.
        importerWriteAtomically(staging->dir / stagedSessionFileName, toJSONText(session));
        co_return;
    }

    // Returns the acknowledgement for a chunk that was taken or is already here, and a reject
    // otherwise. The chunk that completes the session gets two messages: its acknowledgement, then
    // ready or a reject.
    static asio::awaitable<std::vector<HostMsg>> receiveChunk(Self self, TransferChunk chunk,
                                                              std::string from) {
        const std::string transferID = chunk.transferID;
        auto found = self->staging_.find(transferID);
        if (found == self->staging_.end())
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::internalError(), importerNoStagingText)};
        StagingPtr staging = found->second;
        if (staging->sourceDeviceID != from)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::verificationFailed(), importerForeignText)};
        // Placed after the source check, so another device cannot keep a transfer alive, but
        // before the other checks, so a chunk sent again also counts as activity.
        armIdleDeadline(self, staging);

        const TransferItemKind kind = chunk.kind;
        const HostMsg ack = HostMsg::transferChunkAck(TransferChunkAck{transferID, kind, chunk.chunkIndex});
        const auto verification = TransferRejectReason::verificationFailed;
        // A violation such as this one ends the whole transfer through failStaging; the sender has
        // to start over with a new offer.
        if (!staging->expected.contains(kind)) {
            auto pending45 = failStaging(self, staging, verification(), "Unexpected transfer item.");
            auto reject = co_await std::move(pending45);
            co_return std::vector<HostMsg>{std::move(reject)};
        }
        // Tested with contains first so that reading the position does not create an entry.
        const std::int64_t next = staging->received.contains(kind) ? staging->received[kind] : 0;
        // With 3 expected next, chunk 1 is acknowledged without being written, chunk 3 is taken
        // and chunk 5 is refused. The acknowledgement matters because the sender counts one for
        // each chunk it sent.
        if (chunk.chunkIndex < next) co_return std::vector<HostMsg>{ack};
        const auto fixedCount = staging->chunkCounts.find(kind);
        // Refused without ending the staging: what has been received stays, and a new offer under
        // the same identifier can continue from there.
        if (chunk.chunkIndex > next ||
            (fixedCount != staging->chunkCounts.end() && chunk.chunkIndex >= fixedCount->second))
            co_return std::vector<HostMsg>{importerReject(transferID, verification(), "Out-of-order chunk.")};

        const auto& config = self->args_.config;
        // Checked before the chunk touches a file, a digest or the byte count.
        if (static_cast<std::int64_t>(chunk.data.size()) > config.maxChunkBytes) {
            auto pending46 = failStaging(self, staging, verification(), "Chunk too large.");
            auto reject = co_await std::move(pending46);
            co_return std::vector<HostMsg>{std::move(reject)};
        }
        if (next == 0) {
            // The first chunk fixes the item's shape; an announced item must keep its announcement.
            const TransferItemDescriptor* announced = known(*staging, kind);
            // The chunks that could fill the byte limit, plus one for a partial last chunk. If the
            // limit were 10 bytes and chunkBytes 4, this would be 10 / 4 + 1 = 3.
            const std::int64_t mostChunks =
                static_cast<std::int64_t>(config.maxStagedBytes /
                                          std::uint64_t(TransferItemDescriptor::chunkBytes)) +
                1;
            // At least one chunk is required, even for an empty file. The bundle was not
            // announced, so its count and digest are taken from this first chunk.
            if (chunk.chunkCount < 1 || (announced && (announced->chunkCount != chunk.chunkCount ||
                                                       announced->sha256 != chunk.sha256))) {
                auto pending47 = failStaging(self, staging, verification(), "Chunk count changed.");
                auto reject = co_await std::move(pending47);
                co_return std::vector<HostMsg>{std::move(reject)};
            }
            if (chunk.chunkCount > mostChunks) {
                auto pending48 =
                    failStaging(self, staging, TransferRejectReason::internalError(), importerTooLargeText);
                auto reject = co_await std::move(pending48);
                co_return std::vector<HostMsg>{std::move(reject)};
            }
            // Later chunks must repeat these two values; the branch below ends the transfer when
            // one does not.
            staging->chunkCounts[kind] = chunk.chunkCount;
            staging->digests[kind] = chunk.sha256;
        } else if (staging->chunkCounts[kind] != chunk.chunkCount || staging->digests[kind] != chunk.sha256) {
            auto pending49 = failStaging(self, staging, verification(), "Chunk count changed.");
            auto reject = co_await std::move(pending49);
            co_return std::vector<HostMsg>{std::move(reject)};
        }
        // Covers the items together and includes the bundle, whose size no offer announced. With a
        // limit of 100 and 90 bytes staged, a chunk of 15 is refused.
        if (staging->stagedBytes + chunk.data.size() > config.maxStagedBytes) {
            auto pending50 =
                failStaging(self, staging, TransferRejectReason::internalError(), importerTooLargeText);
            auto reject = co_await std::move(pending50);
            co_return std::vector<HostMsg>{std::move(reject)};
        }
        // Measured again for each chunk, because other programs use the disk too while the
        // transfer runs.
        if (const auto space = freeSpace(self, staging->dir);
            space && *space < chunk.data.size() + config.minFreeBytes) {
            auto pending51 =
                failStaging(self, staging, TransferRejectReason::internalError(), importerNoSpaceText);
            auto reject = co_await std::move(pending51);
            co_return std::vector<HostMsg>{std::move(reject)};
        }

        bool written = false;
        {
            // Goes together with opening the file below: digest and file both start from nothing
            // at the item's first chunk, so they cover the same bytes.
            if (next == 0) staging->hashing.insert_or_assign(kind, TransferHash::Running());
            std::FILE*& handle = staging->handles[kind];
            // Opened once per item. The mode truncates whatever lay under that name, and later
            // chunks reuse the handle and so append in order.
            if (!handle) handle = std::fopen((staging->dir / importerFileName(kind)).c_str(), "wb");
            // An empty chunk counts as written without calling fwrite. Inside this lambda from is
            // a byte offset and hides the device identifier of the same name.
            const auto put = [&](std::size_t from, std::size_t count) {
                return count == 0 || std::fwrite(chunk.data.data() + from, 1, count, handle) == count;
            };
            // When a hook is configured the chunk is written in two parts, 5 bytes as 2 and 3. The
            // flush makes the first part visible in the file before the hook runs.
            if (handle && config.betweenChunkHalves) {
                const std::size_t half = chunk.data.size() / 2;
                written = put(0, half) && std::fflush(handle) == 0;
                if (written) {
                    config.betweenChunkHalves(kind, chunk.chunkIndex);
                    written = put(half, chunk.data.size() - half);
                }
            } else if (handle) {
                written = put(0, chunk.data.size());
            }
        }
        // Also reached when the file could not be opened, since written then keeps its initial
        // value.
        if (!written) {
            auto pending52 = failStaging(self, staging, TransferRejectReason::internalError(),
                                         "Couldn't write staged chunk.");
            auto reject = co_await std::move(pending52);
            co_return std::vector<HostMsg>{std::move(reject)};
        }
        if (const auto running = staging->hashing.find(kind); running != staging->hashing.end())
            running->second.update(chunk.data);
        // The digest, the byte count and the position move on only after the write succeeded, so
        // they do not get ahead of the file.
        staging->stagedBytes += chunk.data.size();
        staging->received[kind] = next + 1;

        if (staging->received[kind] == staging->chunkCounts[kind]) {
            // The file is closed before it is read back or copied by stage, so that no bytes are
            // left in the stream's buffer.
            if (auto handle = staging->handles.find(kind); handle != staging->handles.end()) {
                if (handle->second) std::fclose(handle->second);
                staging->handles.erase(handle);
            }
            std::string digest;
            try {
                // The chunks were hashed as they were written, from the item's first on; an item
                // without that digest is read back.
                const auto running = staging->hashing.find(kind);
                if (running != staging->hashing.end()) {
                    digest = running->second.hex();
                    staging->hashing.erase(running);
                } else {
                    digest = TransferHash::sha256Hex(staging->dir / importerFileName(kind));
                }
            } catch (...) {
                // An item that cannot be read back is no item that arrived whole.
                logDroppedError(LogCategory::session, "Could not hash a received transfer item");
            }
            // An empty digest stands for an item that could not be hashed and is handled like a
            // mismatch, which ends the transfer.
            if (digest.empty() || digest != staging->digests[kind]) {
                auto pending53 = failStaging(self, staging, verification(),
                                             std::string(rawValue(kind)) + " hash mismatch.");
                auto reject = co_await std::move(pending53);
                co_return std::vector<HostMsg>{std::move(reject)};
            }
            staging->complete.insert(kind);
        }

        const bool allComplete =
            std::all_of(staging->expected.begin(), staging->expected.end(),
                        [&](TransferItemKind k) { return staging->complete.contains(k); });
        // Most chunks end here. The second condition keeps a finished staging from being run
        // again.
        if (!allComplete || staging->staged) co_return std::vector<HostMsg>{ack};

        // The failure is recorded because failStaging has to be awaited and a catch handler cannot
        // contain a co_await.
        std::exception_ptr failure;
        try {
            auto pending54 = stage(self, staging);
            co_await std::move(pending54);
            staging->staged = true;
            if (staging->idle) staging->idle->cancel();
            // Inside the try on purpose of the order: without the ready state in the store, a
            // restart would treat the transfer as unfinished and drop it, so a failed write undoes
            // the staging as well.
            self->args_.store->updateTransferState(transferID, SessionTransferState::ready,
                                                   self->args_.now());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            staging->staged = false;
            auto pending55 = failStaging(self, staging, TransferRejectReason::internalError(),
                                         "Staging failed: " + importerDescribe(failure));
            auto reject = co_await std::move(pending55);
            // The chunk itself was taken, so it is still acknowledged. The sender counts that off
            // first and then meets the reject while it waits for ready.
            co_return std::vector<HostMsg>{ack, std::move(reject)};
        }
        // The order matters: the sender is still draining acknowledgements and would treat a ready
        // that came first as an unexpected reply.
        co_return std::vector<HostMsg>{ack, HostMsg::transferReady(transferID)};
    }

    // The activation shared by a commit and a recovered transfer: stores the row and marks the
    // lock activated, then lets the application adopt the chat and removes the folder.
    static asio::awaitable<void> activate(Self self, std::string transferID, Session session) {
        // If this throws, nothing has changed in memory or in the folder, and the commit can be
        // tried again. Errors of the later store and environment calls are logged and do not fail
        // the activation.
        self->args_.store->activateTransferredSession(session, transferID);
        // From here the chat is this computer's: nothing may undo the staging any more.
        self->staging_.erase(transferID);
        // A chat coming back to a computer it once left finds its row there as it left it:
        // archived and marked moved. Kept, it would hide the chat here after the next start
        // while the other computer lists it as moved here: the arrived row takes its place.
        try {
            const std::optional<Session> stored = self->args_.store->loadSession(session.id);
            if (stored && stored->movedToDeviceID) self->args_.store->saveSession(session);
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not replace the row a returning chat left here");
        }
        try {
            auto adopt = self->args_.environment->didActivateTransferredSession(session);
            co_await std::move(adopt);
        } catch (...) {
            logDroppedError(LogCategory::session, "The application could not adopt a transferred chat");
        }
        // Removed last. If the process ends before this, the repeated commit or sweepActivated
        // removes the folder.
        importerRemoveAll(dirFor(self, transferID));
    }

    static asio::awaitable<std::vector<HostMsg>> receiveCommit(Self self, std::string transferID,
                                                               std::string from) {
        // A commit may come more than once, as the sender repeats it until it is confirmed. An
        // activated lock is therefore answered with committed again and nothing is activated
        // twice.
        const auto lock = lockFor(self, transferID);
        if (lock && lock->state == SessionTransferState::activated) {
            if (lock->peerDeviceID != from)
                co_return std::vector<HostMsg>{importerReject(
                    transferID, TransferRejectReason::verificationFailed(), importerForeignText)};
            // A crash between the activation and the removal of the folder leaves it, and a
            // launch with no transfer under way never looks: the commit sent again is the one
            // word that comes, since the crash also kept the answer from the sender.
            if (isSafePathComponent(transferID)) importerRemoveAll(dirFor(self, transferID));
            co_return std::vector<HostMsg>{HostMsg::transferCommitted(transferID)};
        }
        auto found = self->staging_.find(transferID);
        if (found != self->staging_.end() && found->second->sourceDeviceID != from)
            co_return std::vector<HostMsg>{
                importerReject(transferID, TransferRejectReason::verificationFailed(), importerForeignText)};
        std::optional<Session> staged;
        // A commit that arrives before staging has finished finds no session here and is rejected
        // further down.
        if (found != self->staging_.end() && found->second->staged) staged = found->second->stagedSession;
        if (found == self->staging_.end() && lock && lock->direction == TransferDirection::inbound &&
            lock->state == SessionTransferState::ready && isSafePathComponent(transferID)) {
            // Staged completely before this computer restarted. The sender has already marked
            // the chat moved and repeats its commit: the chat is taken from disk, as the user's
            // opening of the arrived chat would, or it would be on neither computer meanwhile.
            if (lock->peerDeviceID != from)
                co_return std::vector<HostMsg>{importerReject(
                    transferID, TransferRejectReason::verificationFailed(), importerForeignText)};
            // An unreadable file gives nullopt and ends in the same reject as a transfer that was
            // never staged.
            staged = importerReadSession(dirFor(self, transferID) / stagedSessionFileName);
        }
        if (!staged)
            co_return std::vector<HostMsg>{importerReject(transferID, TransferRejectReason::internalError(),
                                                          "Nothing staged to activate.")};
        const Session session = *staged;
        std::exception_ptr failure;
        try {
            auto pending56 = activate(self, transferID, session);
            co_await std::move(pending56);
        } catch (...) {
            failure = std::current_exception();
        }
        // When the store refused the activation, the staging entry and the folder are still there,
        // so a later commit starts from the same state.
        if (failure)
            co_return std::vector<HostMsg>{importerReject(transferID, TransferRejectReason::internalError(),
                                                          "Activation failed: " + importerDescribe(failure))};
        co_return std::vector<HostMsg>{HostMsg::transferCommitted(transferID)};
    }

    // Removes an inbound transfer that will not be activated: its folder, its lock, and what
    // its staging made (found in memory or, after a restart, in its plan file).
    static asio::awaitable<void> dropInbound(Self self, std::string transferID) {
        // Does not ask who wants the removal or how far the transfer got; the callers check source
        // and state first. It gives no answer, unlike failStaging.
        std::optional<Session> plan;
        std::optional<Project> project;
        if (auto found = self->staging_.find(transferID); found != self->staging_.end()) {
            found->second->closeHandles();
            plan = found->second->plan;
            project = found->second->project;
            // Taken out of the map before the first co_await, so that no message can find the
            // transfer while it is being undone.
            self->staging_.erase(found);
        } else {
            // If there is no plan file either, staging had made nothing outside the folder yet,
            // and only the folder and the lock are left to remove.
            plan = importerReadSession(dirFor(self, transferID) / importerPlanFileName);
        }
        if (plan) {
            // The project is known only for a transfer found in memory. Otherwise undoPlan looks
            // it up by the identifier in the plan.
            auto pending57 = undoPlan(self, *plan, project);
            co_await std::move(pending57);
        }
        importerRemoveAll(dirFor(self, transferID));
        clearLock(self, transferID);
    }

    static asio::awaitable<void> receiveCancel(Self self, std::string transferID, std::string from) {
        // The identifier may end up in a path that is removed, so an unfit one is ignored. A
        // cancel gets no answer in any case.
        if (!isSafePathComponent(transferID)) co_return;
        if (auto found = self->staging_.find(transferID); found != self->staging_.end()) {
            if (found->second->sourceDeviceID != from) co_return;
        } else {
            // After a restart only the lock tells who sent the transfer, so it takes the place of
            // the source stored in memory.
            const auto lock = lockFor(self, transferID);
            // Only the source may cancel, and never a transfer that has become a local chat.
            if (!lock || lock->direction != TransferDirection::inbound || lock->peerDeviceID != from ||
                lock->state == SessionTransferState::activated)
                co_return;
        }
        auto pending58 = dropInbound(self, transferID);
        co_await std::move(pending58);
    }

    // The flag tells a store that could not be read from one without transfers, which both would
    // give an empty list.
    static std::vector<SessionTransferLock> activeLocks(const Self& self, bool& failed) {
        try {
            failed = false;
            return self->args_.store->allActiveTransfers();
        } catch (...) {
            failed = true;
            return {};
        }
    }

    // Folders of inbound transfers that reached activation but were not removed (a crash
    // between the two): nothing else would ever remove them.
    static void sweepActivated(const Self& self) {
        std::error_code ec;
        // The folders are collected first because removing entries during the iteration could
        // disturb it.
        std::vector<fs::path> folders;
        for (fs::directory_iterator it(self->args_.stagingRoot, ec), end; !ec && it != end; it.increment(ec))
            folders.push_back(it->path());
        for (const auto& folder : folders) {
            const std::string id = folder.filename().string();
            // Skips names that cannot be transfer folders, and transfers still held in memory.
            if (!isSafePathComponent(id) || self->staging_.contains(id)) continue;
            std::error_code statusError;
            // stage writes this file at its end, so a folder without it was not activated, and the
            // store need not be asked.
            if (!fs::exists(folder / stagedSessionFileName, statusError)) continue;
            const auto lock = lockFor(self, id);
            if (lock && lock->state == SessionTransferState::activated) importerRemoveAll(folder);
        }
    }

    // Drops inbound transfers that stopped halfway. Their positions and digests were only in
    // memory, so they cannot be resumed after a restart. Transfers in the ready state are left to
    // recoverable.
    static asio::awaitable<void> discardStale(Self self) {
        bool failed = false;
        const auto locks = activeLocks(self, failed);
        // When the locks could not be read nothing is dropped, but the sweep below still runs. The
        // test against staging_ spares a transfer that is being received right now, and it is
        // repeated for each lock because the map can change during the await.
        if (!failed)
            for (const auto& lock : locks)
                if (lock.direction == TransferDirection::inbound &&
                    lock.state == SessionTransferState::staging && isSafePathComponent(lock.transferID) &&
                    !self->staging_.contains(lock.transferID)) {
                    auto pending59 = dropInbound(self, lock.transferID);
                    co_await std::move(pending59);
                }
        sweepActivated(self);
    }

    // Lists the transfers that were staged completely but not yet committed, with the session that
    // activateRecovered would use.
    static asio::awaitable<std::vector<RecoverableInboundTransfer>> recoverable(Self self) {
        std::vector<RecoverableInboundTransfer> out;
        sweepActivated(self);
        bool failed = false;
        const auto locks = activeLocks(self, failed);
        if (failed) co_return out;
        for (const auto& lock : locks) {
            if (lock.direction != TransferDirection::inbound || lock.state != SessionTransferState::ready)
                continue;
            if (!isSafePathComponent(lock.transferID)) continue;
            // The session in memory is preferred; the file is read when the process has restarted
            // since the staging.
            if (auto found = self->staging_.find(lock.transferID);
                found != self->staging_.end() && found->second->stagedSession) {
                out.push_back({lock.transferID, *found->second->stagedSession, lock.peerDeviceID});
                continue;
            }
            if (auto session = importerReadSession(dirFor(self, lock.transferID) / stagedSessionFileName)) {
                out.push_back({lock.transferID, std::move(*session), lock.peerDeviceID});
                continue;
            }
            // A ready lock without a readable session cannot be activated, and as an active lock
            // it would block new offers of the same chat. The folder and the lock are cleared for
            // that reason.
            importerRemoveAll(dirFor(self, lock.transferID));
            clearLock(self, lock.transferID);
        }
        co_return out;
    }

    // Activates without a commit from the sender. nullopt means that no prepared session was
    // found; an activation the store refuses reaches the caller as an exception.
    static asio::awaitable<std::optional<Session>> activateRecovered(Self self, std::string transferID) {
        if (!isSafePathComponent(transferID)) co_return std::nullopt;
        std::optional<Session> session;
        if (auto found = self->staging_.find(transferID); found != self->staging_.end())
            session = found->second->stagedSession;
        // Falls back to the file also when an entry exists in memory whose staging has not
        // produced a session.
        if (!session) session = importerReadSession(dirFor(self, transferID) / stagedSessionFileName);
        if (!session) co_return std::nullopt;
        auto pending60 = activate(self, transferID, *session);
        co_await std::move(pending60);
        co_return session;
    }

    // Removes the folder, the lock and the entry in memory. Unlike dropInbound it does not call
    // undoPlan, so a worktree or transcript placed earlier stays where it is.
    static asio::awaitable<void> clearStaging(Self self, std::string transferID) {
        if (!isSafePathComponent(transferID)) co_return;
        if (auto found = self->staging_.find(transferID); found != self->staging_.end()) {
            found->second->closeHandles();
            self->staging_.erase(found);
        }
        importerRemoveAll(dirFor(self, transferID));
        clearLock(self, transferID);
    }
};

// The first executor is not used: the strand is built on the blocking one. The bodies can
// therefore call the store, git and the file system directly, without a hop for each call.
SessionTransferImporter::SessionTransferImporter(asio::any_io_executor,
                                                 asio::any_io_executor blockingExecutor, Arguments arguments)
    : strand_(asio::make_strand(blockingExecutor)), blocking_(std::move(blockingExecutor)),
      args_(std::move(arguments)) {
    // A caller may bring its own clock; without one the current time is used, so the bodies can
    // call now without a test.
    if (!args_.now) args_.now = [] { return Date::now(); };
}

SessionTransferImporter::~SessionTransferImporter() = default;

std::shared_ptr<SessionTransferImporter>
SessionTransferImporter::create(asio::any_io_executor executor, asio::any_io_executor blockingExecutor,
                                Arguments arguments) {
    // The public methods call shared_from_this, which throws unless a shared_ptr owns the
    // importer.
    return std::make_shared<SessionTransferImporter>(std::move(executor), std::move(blockingExecutor),
                                                     std::move(arguments));
}

bool SessionTransferImporter::isSafePathComponent(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    // A leading dot would make a hidden entry, and a leading dash could be read as an option on a
    // command line.
    if (text == "." || text == ".." || text.front() == '.' || text.front() == '-') return false;
    if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos || text.find("..") != std::string_view::npos)
        return false;
    // Compares with plain ASCII ranges and no locale, so bytes of accented letters, spaces and
    // control characters are refused.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

asio::awaitable<std::vector<HostMsg>> SessionTransferImporter::receiveOffer(TransferOffer offer,
                                                                            std::string from) {
    // The arguments are moved into the coroutine and the shared pointer keeps the importer alive
    // until it ends, so the caller need not hold on to either. The methods below work the same
    // way.
    return onStrand(strand_, &Bodies::receiveOffer, shared_from_this(), std::move(offer), std::move(from));
}

asio::awaitable<std::vector<HostMsg>> SessionTransferImporter::receiveChunk(TransferChunk chunk,
                                                                            std::string from) {
    return onStrand(strand_, &Bodies::receiveChunk, shared_from_this(), std::move(chunk), std::move(from));
}

asio::awaitable<std::vector<HostMsg>> SessionTransferImporter::receiveCommit(std::string transferID,
                                                                             std::string from) {
    return onStrand(strand_, &Bodies::receiveCommit, shared_from_this(), std::move(transferID),
                    std::move(from));
}

asio::awaitable<void> SessionTransferImporter::receiveCancel(std::string transferID, std::string from) {
    return onStrand(strand_, &Bodies::receiveCancel, shared_from_this(), std::move(transferID),
                    std::move(from));
}

asio::awaitable<void> SessionTransferImporter::discardStaleInboundTransfers() {
    // Can run while transfers are being received, because those present in staging_ are left
    // alone.
    return onStrand(strand_, &Bodies::discardStale, shared_from_this());
}

asio::awaitable<std::vector<SessionTransferImporter::RecoverableInboundTransfer>>
SessionTransferImporter::recoverableInboundTransfers() {
    // The transferID in each entry is the one that activateRecoveredTransfer and
    // clearInboundStaging take.
    return onStrand(strand_, &Bodies::recoverable, shared_from_this());
}

asio::awaitable<std::optional<Session>>
SessionTransferImporter::activateRecoveredTransfer(std::string transferID) {
    return onStrand(strand_, &Bodies::activateRecovered, shared_from_this(), std::move(transferID));
}

asio::awaitable<void> SessionTransferImporter::clearInboundStaging(std::string transferID) {
    // For an identifier that is unknown here there is no entry to close, and removing a missing
    // folder is no error.
    return onStrand(strand_, &Bodies::clearStaging, shared_from_this(), std::move(transferID));
}

} // namespace morvane
