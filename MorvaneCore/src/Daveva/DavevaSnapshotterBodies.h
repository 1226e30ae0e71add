#pragma once

// What the snapshotter's operations share: the bodies that run on its strand, and the private
// scratch folder of one operation's temporary files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaSnapshotter.h"

namespace morvane {

// A folder of its own (0700, made by mkdtemp) under the system's temporary folder, removed
// with everything in it when the object goes: no other user can guess, replace or read what
// lies in it. Failures to remove are ignored.
class DavevaSnapshotScratch {
public:
    // Raises std::system_error when the folder cannot be made.
    DavevaSnapshotScratch();
    ~DavevaSnapshotScratch();
    DavevaSnapshotScratch(const DavevaSnapshotScratch&) = delete;
    DavevaSnapshotScratch& operator=(const DavevaSnapshotScratch&) = delete;

    // A new empty file (0600, made by mkstemp) whose name begins with `prefix`. Raises
    // std::system_error when it cannot be made.
    std::filesystem::path file(std::string_view prefix) const;
    // `file`, holding `bytes`; raises std::system_error when they cannot be written.
    std::filesystem::path file(std::string_view prefix, std::string_view bytes) const;

private:
    std::filesystem::path folder_;
};

struct DavevaSnapshotter::Bodies {
    // The project's sealing, from the key provider; DavevaStoreError::KeyMissing without a key.
    static DavevaCrypto crypto(const DavevaSnapshotter& self, const std::string& projectUUID);
    // The project's UUID in upper case; the text as given when it is none.
    static std::string projectUUID(const DavevaManifest::ProjectRef& project);

    // The runner of a worktree's runs: confined to it when the caller gave its confinement.
    static GitRunner gitIn(const DavevaSnapshotter& self, const std::optional<GitRunner::Confinement>& tree);
    // `git.checked` with the accepted status 0 and the 120-second time-out.
    static std::string checked(const GitRunner& git, const std::vector<std::string>& arguments,
                               const std::string& folder, const GitRunner::Environment& env = {});
    // Raises GitError::CommandFailed labelled "git check-ref-format <ref>" when git refuses the
    // name. `ref` always begins with "refs/", so it can never be read as an option (git 2.39's
    // check-ref-format knows no --end-of-options).
    static void checkRefFormat(const GitRunner& git, const std::string& ref, const std::string& folder);
    // The commit `ref` names; GitError::CommandFailed labelled "git rev-parse <ref>" otherwise.
    static std::string revParse(const GitRunner& git, const std::string& ref, const std::string& folder);
    // 40 or 64 lowercase hexadecimal digits: a full object name, never an option or a
    // revision expression.
    static bool isObjectID(std::string_view text);
    // Raises std::invalid_argument unless `sha` is absent or a full object name.
    static void requireObjectID(const std::optional<std::string>& sha, std::string_view what);
    static std::uint64_t nowMilliseconds();
    // The whole of a regular file; nothing when it is missing, something else, or unreadable.
    static std::optional<Bytes> readWholeFile(const std::filesystem::path& file);

    static boost::asio::awaitable<Outcome> snapshotWorktree(DavevaSnapshotter* self, SessionContext context);
    static boost::asio::awaitable<void> dropAnchorRefs(DavevaSnapshotter* self, std::string sessionID,
                                                       std::string repoPath);
    static boost::asio::awaitable<std::optional<std::string>>
    snapshotHistory(DavevaSnapshotter* self, DavevaManifest::ProjectRef project,
                    std::optional<std::string> sessionID, std::string repoPath, std::string ref,
                    std::optional<std::string> baseSHA, std::optional<std::string> originSafeSHA,
                    std::string ownerDeviceID, std::uint64_t ownerGeneration,
                    std::optional<GitRunner::Confinement> confinement);
    static boost::asio::awaitable<std::optional<std::string>>
    snapshotNativeTranscript(DavevaSnapshotter* self, SessionContext context, std::filesystem::path file,
                             std::string backendSessionID);
    static boost::asio::awaitable<std::optional<std::string>>
    snapshotChatTranscript(DavevaSnapshotter* self, SessionContext context, std::filesystem::path file);
    // One segment of a transcript stream of the context's project, keyed by `streamSession`;
    // `checked` compares the stored bytes with the file's first (snapshotChatTranscript).
    static boost::asio::awaitable<std::optional<std::string>>
    snapshotTranscriptSegment(DavevaSnapshotter* self, SessionContext context, std::filesystem::path file,
                              std::string streamSession, std::optional<std::string> backendSessionID,
                              bool checked);
    // The digest of the bytes the chain ending at `latest` holds, joined as a restore joins
    // them; nothing when a manifest or shard of it is not stored or does not open.
    static boost::asio::awaitable<std::optional<std::string>>
    storedTranscriptDigest(DavevaSnapshotter* self, std::string projectUUID, const DavevaCrypto& crypto,
                           Latest latest);

    static boost::asio::awaitable<std::optional<Latest>>
    latestManifest(DavevaSnapshotter* self, DavevaStreamKey key, std::uint64_t generation);
    static boost::asio::awaitable<Bytes> packObjects(DavevaSnapshotter* self, GitRunner git,
                                                     std::vector<std::string> revs, std::string path);
    static boost::asio::awaitable<std::string> persist(DavevaSnapshotter* self, DavevaManifest manifest,
                                                       DavevaCrypto crypto);
};

} // namespace morvane
