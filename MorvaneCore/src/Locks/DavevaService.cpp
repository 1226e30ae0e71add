/*
 * Takes periodic snapshots of chats (commit history, transcripts, worktree) and of their projects'
 * base branches into a local store, announces the resulting heads, and trims the store to a disk
 * budget. A tick takes each chat through enrollment, the project key and the due check before
 * producing its snapshots; base histories, garbage collection and the usage count follow.
 * Replication goes through a coordinator that can be replaced or dropped at run time, and lock
 * events are written as one more stream of the same store. Without a root folder or a blocking
 * context there is no store, and production and upkeep end early. Enrollment and identity are
 * cached per project, and the figures for the settings pane live in one shared State object.
 */
#include "MorvaneCore/Locks/DavevaService.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <variant>

#include "MorvaneCore/Daveva/DavevaFileWrite.h"
#include "MorvaneCore/Daveva/DavevaLockFence.h"
#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Maps any text to a fixed UUID: the first 16 bytes of its SHA-256 digest are printed as one, so
// the same ID gives the same UUID on every computer and in every run. Changing anything here would
// cut existing projects off from the folders stored under their old UUID.
std::string DavevaService::derivedUUID(std::string_view legacyID) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(legacyID.data()), legacyID.size(), digest.data());
    // Stamps the version nibble (4) and the variant bits (10) that a well-formed UUID carries. A
    // byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF; the other 122 bits stay as
    // hashed.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return text;
}

// An ID that already is a UUID is used in the form the parser returns; other text goes through the
// hash, so both kinds of project end up with a name that parses as a UUID.
std::string DavevaService::projectUUID(std::string_view projectID) {
    if (std::optional<std::string> uuid = parseUUIDString(projectID)) return *uuid;
    return derivedUUID(projectID);
}

// What the settings pane and the viewer read: counted by the service, read on the main thread.
class DavevaService::State final : public DavevaDataLayer {
public:
    bool running() const override { return producing_; }
    // The order of the checks decides what the user reads: a key problem hides everything else,
    // then a missing store, then production being off. The interval is worth showing only when
    // none of these holds and at least one stream is stored.
    std::string stateLine() const override {
        if (keyProblem_) return *keyProblem_;
        if (!hasStore_) return "Not running: this computer has no Daveva store.";
        if (!producing_) return "Not running: Copies start once remote access has started.";
        if (usage_.streams == 0) return "Running: no project has a Copy yet.";
        // The cast drops fractions, so 12.9 seconds reads as "12".
        const auto seconds = [](double value) { return std::to_string(static_cast<long long>(value)); };
        // Both bounds are equal when the configured base reaches the default maximum, since
        // withBase then raises the maximum to the base. A range such as "600 to 600" would say
        // nothing.
        if (cadence_.baseInterval == cadence_.maxInterval)
            return "Running: Copies are taken every " + seconds(cadence_.baseInterval) +
                   " seconds while a chat changes.";
        return "Running: Copies are taken every " + seconds(cadence_.baseInterval) + " to " +
               seconds(cadence_.maxInterval) + " seconds while a chat changes.";
    }
    Usage localUsage() const override { return usage_; }
    // No value covers both an unknown device and one that holds none of this computer's Copies:
    // refreshHolders leaves out peers whose count is zero.
    std::optional<std::size_t> copiesHeldBy(const std::string& deviceID) const override {
        const auto found = held_.find(deviceID);
        if (found == held_.end()) return std::nullopt;
        return found->second;
    }
    std::size_t chatsNotProtectedHere() const override { return overBudget_; }
    // Setting the fields below notifies nobody. Whoever changes them calls this once the values
    // belong together, so that observers do not read a half-updated state.
    void changed() const { notifyObservers(); }

    bool hasStore_ = false;
    bool producing_ = false;
    // The base cadence last published, not that of a single chat. captureInterval compares against
    // it to notify observers only when the setting has really changed.
    DavevaCadence cadence_;
    Usage usage_;
    std::map<std::string, std::size_t> held_;
    // The size of the set of chats given up for the disk budget, copied at the end of each garbage
    // collection run.
    std::size_t overBudget_ = 0;
    // Set by custodyKeyEnsured when a key file cannot be read. It stays set for the run, so the
    // notice is not wiped by a later successful key check.
    std::optional<std::string> keyProblem_;
    // When tick last started a usage count. Empty until then, which makes the first tick count at
    // once.
    std::optional<Date> lastCount_;
};

namespace {

// The chat's worktree's folders as the repository records them; none where the chat works in the
// project's own checkout. Throws when the repository records no such worktree: git must not run
// there unconfined, since the chat's sandbox writes the worktree (its ".git" included) and its
// private folder.
std::optional<GitRunner::Confinement> davevaServiceConfinement(const DavevaService::SessionInput& input) {
    // Both paths are standardised first, so two spellings of the same folder still count as the
    // project's own checkout, which runs without confinement.
    if (GitDirResolver::standardised(input.worktreePath) ==
        GitDirResolver::standardised(input.project.rootPath))
        return std::nullopt;
    std::optional<GitRunner::Confinement> confinement =
        GitDirResolver::worktreeConfinement(input.project.rootPath, input.worktreePath);
    // No value already means "no confinement needed" to the callers, so an unknown worktree has to
    // be an exception; returning the empty optional would let git run there unconfined.
    if (!confinement) throw GitError::notAGitRepo(input.worktreePath);
    return confinement;
}

// The path of a "file://" URL, its percent escapes decoded; nothing for any other text.
std::optional<fs::path> davevaServiceFilePath(const std::string& url) {
    static constexpr std::string_view scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string path;
    for (std::size_t i = scheme.size(); i < url.size(); ++i) {
        const char c = url[i];
        // Both digits must lie inside the text. With "%4" at the very end, i + 2 equals the size
        // and the percent sign is copied as it stands.
        if (c == '%' && i + 2 < url.size()) {
            const std::string hex = url.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            // The escape counts only if both characters were consumed as hex. For "%4z" parsing
            // stops after the "4", so the percent sign is kept as a plain character and the loop
            // goes on with "4".
            if (end == hex.c_str() + 2) {
                path.push_back(static_cast<char>(value));
                // Together with the loop's own increment this moves past the percent sign and its
                // two digits.
                i += 2;
                continue;
            }
        }
        path.push_back(c);
    }
    // Relative paths are refused: they would be resolved against this process's working directory,
    // which has nothing to do with the chat.
    if (path.empty() || path.front() != '/') return std::nullopt;
    return fs::path(path);
}

// A commit named by its full object ID, the only form a caller's base may reach git in.
bool davevaServiceIsObjectID(const std::string& text) {
    // Git object IDs have 40 hex digits under SHA-1 and 64 under SHA-256. Abbreviations, branch
    // names and upper-case digits are refused, although git itself would accept them.
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The bytes of the blob files under a project's folder; damaged entries are skipped.
std::uint64_t davevaServiceFolderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    // This error ends the walk, while the one inside the loop concerns a single entry and only
    // skips it. A folder that does not exist sets it at construction, so the result is 0; a walk
    // that breaks off returns the bytes counted so far.
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError)) continue;
        const auto size = it->file_size(sizeError);
        if (!sizeError) bytes += size;
    }
    return bytes;
}

// Chats are named by identifiers that never hold a line break; a line that is empty or holds
// control characters is no chat of ours and is skipped.
std::set<std::string> davevaReadGivenUp(const fs::path& file) {
    std::set<std::string> sessions;
    // A file that is missing or cannot be opened reads as no lines, which gives an empty set: no
    // chat has been given up yet.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
            // Where char is signed, bytes of 0x80 and above are negative and would pass for
            // control characters without the cast, so a name with UTF-8 text in it would be
            // skipped.
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (!line.empty() && plain) sessions.insert(line);
    }
    return sessions;
}

// Writes one chat per line, the form davevaReadGivenUp expects. Returns false when the file could
// not be replaced or removed.
bool davevaWriteGivenUp(const fs::path& file, const std::set<std::string>& sessions) {
    // An empty set is stored as no file. Removing a file that is not there sets no error, so that
    // counts as success too.
    if (sessions.empty()) {
        std::error_code error;
        fs::remove(file, error);
        return !error;
    }
    std::string text;
    for (const std::string& session : sessions)
        text += session + "\n";
    // The file is replaced as a whole with the full set, never appended to, and only its owner may
    // read or write it.
    return davevaReplaceFile(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             0600);
}

} // namespace

// The store, the key custody and the snapshotter are made together or not at all, which is why
// other methods can test one of these pointers and rely on the rest.
DavevaService::DavevaService(Configuration configuration)
    : blocking_(std::move(configuration.blocking)), git_(std::move(configuration.git)),
      probe_(std::move(configuration.probe)), now_(std::move(configuration.now)),
      state_(std::make_shared<State>()) {
    // Tests the member, not the argument: configuration.blocking has been moved from by the time
    // the body runs.
    if (!configuration.root.empty() && blocking_) {
        root_ = configuration.root;
        // Must come before the two objects below: keyProvider() hands out an empty provider as
        // long as custody_ is null, and the store and the snapshotter would then be built without
        // keys.
        custody_ = std::make_shared<DavevaKeyCustody>(configuration.root, std::move(configuration.escrow),
                                                      std::move(configuration.recover));
        store_ = std::make_shared<DavevaShardStore>(blocking_, configuration.root, keyProvider());
        snapshotter_ = std::make_shared<DavevaSnapshotter>(blocking_, git_, store_, keyProvider());
        state_->hasStore_ = true;
    }
    // The service keeps writing through state_, while the outside sees the same object through the
    // DavevaDataLayer interface.
    dataLayer_ = state_;
}

DavevaService::DavevaService() : DavevaService(Configuration{}) {}

DavevaService::~DavevaService() = default;

// The provider is built from the shared custody pointer. Without custody it is empty, as on a
// service that has no store.
DavevaKeyProvider DavevaService::keyProvider() const {
    if (!custody_) return {};
    return DavevaKeyCustody::provider(custody_);
}

// The callback is asked on each call, so an ID that becomes known later is used from then on.
// Until then, and for an empty ID, "local" stands in, so snapshots and lock events are not written
// with an empty owner.
std::string DavevaService::ownerDeviceID() const {
    if (!ownerDeviceID_) return "local";
    std::string id = ownerDeviceID_();
    return id.empty() ? std::string("local") : id;
}

// Clamps the setting into its allowed range and keeps base <= interval <= maximum. The maximum is
// raised to the base where the base is longer than the default maximum, because std::clamp in
// rebased needs bounds in the right order.
DavevaCadence DavevaCadence::withBase(double seconds) {
    DavevaCadence cadence;
    cadence.baseInterval = std::clamp(seconds, static_cast<double>(DavevaSettings::minSnapshotSeconds),
                                      static_cast<double>(DavevaSettings::maxSnapshotSeconds));
    cadence.maxInterval = std::max(defaultMaxInterval, cadence.baseInterval);
    cadence.interval = cadence.baseInterval;
    return cadence;
}

// Carries a chat's current back-off over to a new base by keeping the ratio of interval to base.
// With base 10 and interval 40, a new base of 20 gives 40 * 20 / 10 = 80, which is then held
// between the new base and the new maximum.
DavevaCadence DavevaCadence::rebased(double seconds) const {
    DavevaCadence cadence = withBase(seconds);
    // As many doublings above the new base as above the old: a chat at its base (one that
    // changes) is looked at as often as the new interval says from its next tick on.
    cadence.interval =
        std::clamp(interval * cadence.baseInterval / baseInterval, cadence.baseInterval, cadence.maxInterval);
    return cadence;
}

// Asks the callback on each call and keeps no copy, so a changed setting is seen by the next
// caller. Take one copy where several decisions have to agree, as droppedSessions does.
DavevaSettings DavevaService::settings() const {
    return settings_ ? settings_() : DavevaSettings{};
}

// Reads the current setting and, as a side effect, publishes the cadence derived from it when that
// differs from the last one shown. The returned seconds are not clamped; withBase does that
// wherever they are used.
double DavevaService::captureInterval() {
    const auto seconds = static_cast<double>(settings().snapshotSeconds);
    const DavevaCadence cadence = DavevaCadence::withBase(seconds);
    if (!(cadence == state_->cadence_)) {
        state_->cadence_ = cadence;
        state_->changed();
    }
    return seconds;
}

// Finds or creates the chat's entry in cadences_ and brings it up to the current base. The caller
// gets a reference, so what it records there is kept.
DavevaCadence& DavevaService::cadenceOf(const std::string& sessionID, double baseInterval) {
    auto [found, made] = cadences_.try_emplace(sessionID, DavevaCadence::withBase(baseInterval));
    // The clamped bases are compared, not the raw setting. A setting below the minimum would
    // otherwise differ from the stored base on each call and rebase the chat again and again.
    if (!made && found->second.baseInterval != DavevaCadence::withBase(baseInterval).baseInterval)
        found->second = found->second.rebased(baseInterval);
    return found->second;
}

// The read-only counterpart of cadenceOf: an unknown chat gets a fresh cadence and an outdated one
// is rebased, but both are copies and cadences_ stays as it is. produce works on such a copy and
// stores it at its end.
DavevaCadence DavevaService::cadence(const std::string& sessionID) const {
    const DavevaCadence current = DavevaCadence::withBase(static_cast<double>(settings().snapshotSeconds));
    const auto found = cadences_.find(sessionID);
    if (found == cadences_.end()) return current;
    if (found->second.baseInterval == current.baseInterval) return found->second;
    return found->second.rebased(current.baseInterval);
}

void DavevaService::setProducing(bool producing) {
    // Setting the same value again must not wake the observers.
    if (state_->producing_ == producing) return;
    state_->producing_ = producing;
    state_->changed();
}

// --- Enrollment, identity, keys ------------------------------------------------------------------

asio::awaitable<DavevaService::Enrollment> DavevaService::enrollmentState(ProjectInput project) {
    // Keyed by project UUID, so the probe's cost falls on the first chat of a project and the
    // others reuse its answer.
    if (const auto cached = enrollment_.find(project.uuid); cached != enrollment_.end())
        co_return cached->second;
    // Starts out as failed, so that a service without a probe or a blocking context blocks the
    // project instead of treating an unexamined repository as fit for snapshots.
    RepoShape shape{.probeFailed = true};
    if (probe_.shape && blocking_) {
        try {
            // The closure owns its copies of the probe and the path, so it needs neither this
            // object nor this coroutine's frame while it runs on the blocking context.
            auto probing =
                callOn(blocking_, [probe = probe_.shape, root = project.rootPath] { return probe(root); });
            shape = co_await std::move(probing);
        } catch (const std::exception& error) {
            logError(LogCategory::store, std::string("Daveva: the repository probe of ") + project.rootPath +
                                             " failed: " + error.what());
            shape = RepoShape{.probeFailed = true};
        }
    }
    // The first matching case gives the reason: a shallow clone that also uses LFS is reported as
    // shallow. If none matches, the default-constructed Enrollment is the answer.
    Enrollment result;
    if (shape.probeFailed)
        result = Enrollment::blocked(std::string(probeFailedReason));
    else if (shape.isShallow)
        result = Enrollment::blocked(std::string(shallowReason));
    else if (shape.isPartialClone)
        result = Enrollment::blocked(std::string(partialCloneReason));
    else if (shape.usesLFS)
        result = Enrollment::blocked(std::string(lfsReason));
    // The decision holds for the run, a failed probe included: a repository's shape does not
    // change under a running chat often enough to probe it on every tick.
    enrollment_.emplace(project.uuid, result);
    // Two callers may both miss the cache while a probe is under way. emplace keeps the entry
    // stored first, and later calls get that one.
    co_return result;
}

asio::awaitable<DavevaProjectRef> DavevaService::projectRef(ProjectInput project) {
    // Like enrollment, identity is worked out once per project and then served from memory.
    if (const auto cached = projectRefs_.find(project.uuid); cached != projectRefs_.end())
        co_return cached->second;
    DavevaProjectRef ref;
    ref.uuid = project.uuid;
    // Local until proven otherwise: only an identity that was read and has a remote clears this. A
    // local project has no origin for originSafeSHA to look up, so its packs leave nothing out on
    // the origin's account.
    ref.localOnly = true;
    if (probe_.identity && blocking_) {
        try {
            auto probing =
                callOn(blocking_, [probe = probe_.identity, root = project.rootPath] { return probe(root); });
            const RepoIdentity identity = co_await std::move(probing);
            ref.rootCommitSHA = identity.rootCommitSHA;
            ref.normalizedRemote = identity.normalizedRemote;
            ref.localOnly = !identity.normalizedRemote.has_value();
        } catch (const std::exception&) {
            // A project we could not identify is one no other computer is known to share.
            logDroppedError(LogCategory::store,
                            "Daveva: the identity of " + project.rootPath + " is unknown");
        }
    }
    // Stored after a failed probe as well, so a project that could not be identified stays local
    // for later calls instead of being probed again on each tick.
    projectRefs_.emplace(project.uuid, ref);
    co_return ref;
}

asio::awaitable<bool> DavevaService::custodyKeyEnsured(ProjectInput project) {
    // Makes sure the project has a key, creating one if needed, and tells whether it can be used.
    // Production and lock events stop on false, since what they store needs the key.
    if (!custody_) co_return false;
    // Brings both results back from the blocking context. The closure does not touch state_; that
    // is changed only after the await.
    struct Answer {
        bool ready = false;
        std::optional<std::string> problem;
    };
    auto keeping = callOn(blocking_, [custody = custody_, uuid = project.uuid] {
        Answer out;
        try {
            (void)custody->ensureKey(uuid);
        } catch (const DavevaKeyFileError& error) {
            // An unreadable key file goes back as text for the settings pane, while other failures
            // are merely logged.
            out.problem = error.what();
        } catch (const std::exception& error) {
            logError(LogCategory::store, std::string("Daveva: the key of project ") + uuid +
                                             " could not be kept: " + error.what());
        }
        // Asked even after a failure above, because what counts is whether a key is there now. An
        // answer can therefore carry a problem and still be ready.
        out.ready = custody->key(uuid).has_value();
        return out;
    });
    const Answer answer = co_await std::move(keeping);
    if (answer.problem) {
        // The unreadable key file was moved aside, not replaced: say so where the user looks.
        logError(LogCategory::store, "Daveva: " + *answer.problem);
        // The first part of the text is for the user, the second is the error's own wording.
        // stateLine shows this before any other status.
        state_->keyProblem_ = "A Daveva project key could not be read and was set aside: " + *answer.problem;
        state_->changed();
    }
    co_return answer.ready;
}

// --- Production ----------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> DavevaService::lastKnownOriginDefault(ProjectInput project) {
    // Gives the commit that the local remote-tracking ref of the default branch points to. Git
    // reads it from the repository without contacting the remote, so it is the origin as last
    // fetched. No value means nothing may be assumed to be on the remote.
    if (!blocking_) co_return std::nullopt;
    // Paranoid: nothing is left out of the packs for the remote to hold, so that the Copies
    // alone rebuild the project. A chain begun before keeps what its earlier packs left out.
    if (settings().paranoidMode) co_return std::nullopt;
    try {
        auto reading = callOn(blocking_, [git = git_, project] {
            // With --verify --quiet a missing ref is reported through the exit status alone, which
            // the status check below turns into no value.
            return git.run(
                {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + project.defaultBranch},
                project.rootPath, {}, GitRunner::defaultTimeout);
        });
        const GitCommandResult result = co_await std::move(reading);
        if (result.status != 0) co_return std::nullopt;
        // Git ends the ID with a line break. Blanks are cut from both ends, so "abc\n" becomes
        // "abc"; output made of blanks alone ends up empty, finds no first character and counts as
        // no value.
        std::string sha = result.stdout;
        while (!sha.empty() &&
               (sha.back() == '\n' || sha.back() == '\r' || sha.back() == ' ' || sha.back() == '\t'))
            sha.pop_back();
        const auto first = sha.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) co_return std::nullopt;
        co_return sha.substr(first);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<std::optional<std::string>> DavevaService::originSafeSHA(const SessionInput& input,
                                                                         const DavevaProjectRef& identity) {
    // Chooses the commit whose history the packs may leave out because the origin has it. No
    // remote or no known origin gives none; the chat's base is used if it is an ancestor of the
    // origin's default branch, and otherwise the origin's commit itself. Both parameters are
    // references, so the caller has to keep them alive until this has finished.
    if (identity.localOnly) co_return std::nullopt;
    auto originReading = lastKnownOriginDefault(input.project);
    const std::optional<std::string> origin = co_await std::move(originReading);
    if (!origin) co_return std::nullopt;
    if (!input.baseSHA) co_return origin;
    // Only a full object ID goes on git's command line: anything else is no base we can test.
    if (!davevaServiceIsObjectID(*input.baseSHA)) co_return origin;
    try {
        auto testing = callOn(blocking_, [git = git_, base = *input.baseSHA, origin, input] {
            // Looked up inside the closure, since resolving a worktree reads the disk. If it
            // throws, git does not run at all and the origin's commit is the answer.
            const std::optional<GitRunner::Confinement> confinement = davevaServiceConfinement(input);
            return (confinement ? git.confinedTo(*confinement) : git)
                .run({"merge-base", "--is-ancestor", base, *origin}, input.worktreePath, {},
                     GitRunner::defaultTimeout);
        });
        const GitCommandResult result = co_await std::move(testing);
        // Status 0 means the base is an ancestor of the origin's commit, and 1 that it is not.
        // Other values are git errors; they take the same fallback, as nothing was proven about
        // the base.
        co_return result.status == 0 ? input.baseSHA : origin;
    } catch (const std::exception&) {
        co_return origin;
    }
}

asio::awaitable<std::optional<DavevaHead>> DavevaService::currentHead(DavevaStreamKey key) {
    // Having no store, a failed read and a stream without a head all give no value, so callers
    // cannot tell them apart.
    if (!store_) co_return std::nullopt;
    try {
        auto read = store_->heads(key.projectUUID);
        const DavevaShardStore::HeadsTable heads = co_await std::move(read);
        const auto found = heads.find(key);
        if (found == heads.end()) co_return std::nullopt;
        co_return found->second;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<void> DavevaService::announceHead(DavevaStreamKind stream,
                                                  std::optional<std::string> sessionID,
                                                  std::string projectUUID) {
    // Reads the head back from the store instead of building it from the new manifest ID, so
    // listeners get what the store holds at that moment, which may already be newer.
    auto reading = currentHead(DavevaStreamKey{std::move(projectUUID), stream, std::move(sessionID)});
    const std::optional<DavevaHead> head = co_await std::move(reading);
    if (head && onHeadAdvanced_) onHeadAdvanced_(*head);
}

// Records the activity in the chat's cadence and forgets when it was last ticked. Without an entry
// in lastTicked_ the next tick finds the chat due, however long its interval had grown.
void DavevaService::noteActivity(const std::string& sessionID) {
    cadenceOf(sessionID, captureInterval()).recordActivity();
    lastTicked_.erase(sessionID);
}

// Snapshots the chat's branch and announces the new head. Failures are logged and end here, so
// that in produce a failed history does not keep the transcripts and the worktree from being
// saved.
asio::awaitable<void> DavevaService::snapshotSessionHistory(SessionInput input, DavevaProjectRef identity,
                                                            std::optional<std::string> originSafe) {
    try {
        // The confinement is worked out while the arguments are built, inside the try: if it
        // throws, it is handled like a failed snapshot.
        auto history = snapshotter_->snapshotHistory(
            identity, input.sessionID, input.worktreePath, "refs/heads/" + input.branch, input.baseSHA,
            originSafe, ownerDeviceID(), ownerGeneration, davevaServiceConfinement(input));
        const std::optional<std::string> manifest = co_await std::move(history);
        // No manifest means no new snapshot was made, so there is no advance to announce.
        if (manifest) {
            auto announcing = announceHead(DavevaStreamKind::history, input.sessionID, input.project.uuid);
            co_await std::move(announcing);
        }
    } catch (const std::exception& error) {
        logInfo(LogCategory::store,
                std::string("Daveva: history of ") + input.sessionID + " not snapshotted: " + error.what());
    }
}

// Saves one chat in a fixed order: history, transcripts, worktree. Callers must have checked
// snapshotter_, the enrollment and the key, as none of these is tested here. Each part handles its
// own errors, so one failing does not stop the next, and the worktree's outcome alone moves the
// chat's cadence.
asio::awaitable<void> DavevaService::produce(SessionInput input) {
    auto identifying = projectRef(input.project);
    const DavevaProjectRef identity = co_await std::move(identifying);
    DavevaSnapshotter::SessionContext context{
        .sessionID = input.sessionID,
        .worktreePath = input.worktreePath,
        .branch = input.branch,
        .baseSHA = input.baseSHA,
        .project = identity,
        .ownerDeviceID = ownerDeviceID(),
        .ownerGeneration = ownerGeneration,
        .transcriptStreams = std::nullopt,
        .confinement = std::nullopt,
    };
    // Settled before anything is read from the worktree. Without a recorded worktree the whole
    // chat is left out this time and its cadence stays as it was; the tick's time stamp is already
    // set, so it is tried again only after its interval.
    try {
        context.confinement = davevaServiceConfinement(input);
    } catch (const std::exception& error) {
        logInfo(LogCategory::store,
                std::string("Daveva: ") + input.sessionID + " not snapshotted: " + error.what());
        co_return;
    }
    auto safeOrigin = originSafeSHA(input, identity);
    const std::optional<std::string> originSafe = co_await std::move(safeOrigin);

    auto history = snapshotSessionHistory(input, identity, originSafe);
    co_await std::move(history);

    // The transcripts before the worktree, whose snapshot names the transcript streams held by
    // then: a restore waits for those rather than bring back a chat without its history.
    if (input.transcriptPath) {
        try {
            auto transcript = snapshotter_->snapshotChatTranscript(context, fs::path(*input.transcriptPath));
            if (co_await std::move(transcript)) {
                // The chat's own transcript and the agent's transcript share one stream kind. They
                // stay apart by session ID: this one uses the name made by
                // davevaChatTranscriptStream, the agent's uses the plain session ID.
                auto announcing =
                    announceHead(DavevaStreamKind::nativeTranscript,
                                 davevaChatTranscriptStream(input.sessionID), input.project.uuid);
                co_await std::move(announcing);
            }
        } catch (const std::exception& error) {
            logInfo(LogCategory::store, std::string("Daveva: transcript of ") + input.sessionID +
                                            " not snapshotted: " + error.what());
        }
    }
    // The agent's transcript needs both its URL and the backend's session ID, and the URL has to
    // be a file path. Otherwise this step is skipped without a log line.
    const std::optional<fs::path> nativeFile = input.nativeTranscriptURL && input.backendSessionID
                                                   ? davevaServiceFilePath(*input.nativeTranscriptURL)
                                                   : std::nullopt;
    if (nativeFile) {
        try {
            auto transcript =
                snapshotter_->snapshotNativeTranscript(context, *nativeFile, *input.backendSessionID);
            const std::optional<std::string> manifest = co_await std::move(transcript);
            if (manifest) {
                auto announcing =
                    announceHead(DavevaStreamKind::nativeTranscript, input.sessionID, input.project.uuid);
                co_await std::move(announcing);
            }
        } catch (const std::exception& error) {
            logInfo(LogCategory::store, std::string("Daveva: agent transcript of ") + input.sessionID +
                                            " not snapshotted: " + error.what());
        }
    }
    // Asks the store which transcript streams have a head, not what this pass has just saved. A
    // transcript that is unchanged, or that failed this time, still counts through its earlier
    // snapshot.
    std::vector<std::string> held;
    for (const std::string& session : {input.sessionID, davevaChatTranscriptStream(input.sessionID)}) {
        auto reading =
            currentHead(DavevaStreamKey{input.project.uuid, DavevaStreamKind::nativeTranscript, session});
        if (co_await std::move(reading)) held.push_back(session);
    }
    // Left unset when nothing is held, instead of being set to an empty list.
    if (!held.empty()) context.transcriptStreams = std::move(held);

    // Taken after the transcripts, so a capture interval changed meanwhile is already in it. It is
    // a copy; the last line of the method puts it back.
    DavevaCadence after = cadence(input.sessionID);
    try {
        auto worktree = snapshotter_->snapshotWorktree(context);
        const DavevaSnapshotter::Outcome outcome = co_await std::move(worktree);
        if (outcome.manifestID()) {
            auto announcing =
                announceHead(DavevaStreamKind::worktreeSnapshot, input.sessionID, input.project.uuid);
            co_await std::move(announcing);
            after.recordSnapshot();
        } else if (outcome.is<DavevaSnapshotter::Outcome::AbortedTipMoved>()) {
            // The branch moved while its worktree was being captured, so nothing was stored. This
            // counts as activity, not as a quiet chat.
            after.recordActivity();
        } else {
            after.recordNoOp();
        }
    } catch (const std::exception& error) {
        logInfo(LogCategory::store,
                std::string("Daveva: worktree of ") + input.sessionID + " not snapshotted: " + error.what());
        // A failure is recorded like a pass that found nothing new, so a worktree that keeps
        // failing is not treated as a busy one.
        after.recordNoOp();
    }
    cadences_[input.sessionID] = after;
}

// One round over the open chats. The caller supplies the time, and every due check in the round
// uses that same value, however long the snapshots take.
asio::awaitable<void> DavevaService::tick(std::vector<SessionInput> sessions, Date now) {
    if (!snapshotter_) co_return;
    std::map<std::string, ProjectInput> projects;
    // Read at every tick, so that a changed capture interval holds from the next one.
    const double base = captureInterval();
    // The coordinator's callback reads this flag and may do so on another strand, hence an atomic
    // shared with it. Copying the setting here lets a change hold without a new coordinator.
    relayAllowed_->store(settings().relayAllowed);
    // Filled from the full list before any chat is skipped. Chats that are not due or not enrolled
    // are open all the same, and droppedSessions must not give them up for the disk budget.
    liveSessions_.clear();
    for (const SessionInput& session : sessions)
        liveSessions_.insert(session.sessionID);
    for (SessionInput& session : sessions) {
        auto enrolling = enrollmentState(session.project);
        const Enrollment enrollment = co_await std::move(enrolling);
        // A blocked project or a missing key leaves out this chat and its project's base history,
        // while the remaining chats go on.
        if (!enrollment.enrolled()) continue;
        auto keying = custodyKeyEnsured(session.project);
        if (!co_await std::move(keying)) continue;
        // Noted before the due check, so a project's base history is looked at in each tick even
        // if none of its chats is due. The map keeps one entry per UUID, so several chats of a
        // project cause one look.
        projects[session.project.uuid] = session.project;
        const double interval = cadenceOf(session.sessionID, base).interval;
        // A chat without an entry is due at once. With an interval of 40 and a last tick at 100, a
        // tick at 130 skips the chat and one at 140 takes it.
        if (const auto last = lastTicked_.find(session.sessionID);
            last != lastTicked_.end() && now.secondsSince(last->second) < interval)
            continue;
        // Set before the work, so the interval runs from the start of a snapshot, and a chat that
        // fails waits like any other.
        lastTicked_[session.sessionID] = now;
        co_await produce(std::move(session));
    }
    for (auto& [uuid, project] : projects) {
        auto base = produceBaseHistoryNow(project, std::nullopt);
        (void)co_await std::move(base);
    }
    // Runs after production, so the collection sees the heads this tick has just added.
    co_await collectGarbageIfDue(now);
    // The content changes by seconds; a count a minute old is what a user can read anyway.
    if (!state_->lastCount_ || now.secondsSince(*state_->lastCount_) >= 60) {
        // Set before counting, so a count that fails is also not repeated within the minute.
        state_->lastCount_ = now;
        co_await refreshUsage();
    }
}

// Saves one chat right away, without a due check, and then its project's base history. Garbage
// collection and the usage count are left to tick.
asio::awaitable<void> DavevaService::tickSession(SessionInput input) {
    if (!snapshotter_) co_return;
    auto enrolling = enrollmentState(input.project);
    const Enrollment enrollment = co_await std::move(enrolling);
    if (!enrollment.enrolled()) co_return;
    auto keying = custodyKeyEnsured(input.project);
    if (!co_await std::move(keying)) co_return;
    // Must come before the time stamp below: noteActivity erases the chat's entry, and the other
    // order would leave the chat due again at the next tick.
    noteActivity(input.sessionID);
    lastTicked_[input.sessionID] = now_ ? now_() : Date::now();
    // Copied first, because the next line moves the whole input away.
    ProjectInput project = input.project;
    co_await produce(std::move(input));
    auto base = produceBaseHistoryNow(std::move(project), std::nullopt);
    (void)co_await std::move(base);
}

// Saves only the commit history, leaving transcripts, worktree and cadence alone. The result is
// the stream's head as stored afterwards: if nothing was new or the snapshot failed, that is the
// earlier head, so a value does not prove that this call saved something.
asio::awaitable<std::optional<DavevaHead>> DavevaService::produceSessionHistoryNow(SessionInput input) {
    if (!snapshotter_) co_return std::nullopt;
    auto enrolling = enrollmentState(input.project);
    const Enrollment enrollment = co_await std::move(enrolling);
    if (!enrollment.enrolled()) co_return std::nullopt;
    auto keying = custodyKeyEnsured(input.project);
    if (!co_await std::move(keying)) co_return std::nullopt;
    auto identifying = projectRef(input.project);
    const DavevaProjectRef identity = co_await std::move(identifying);
    auto safeOrigin = originSafeSHA(input, identity);
    const std::optional<std::string> originSafe = co_await std::move(safeOrigin);
    auto history = snapshotSessionHistory(input, identity, originSafe);
    co_await std::move(history);
    auto reading =
        currentHead(DavevaStreamKey{input.project.uuid, DavevaStreamKind::history, input.sessionID});
    co_return co_await std::move(reading);
}

// Saves a branch of the project's own checkout into the stream that has no session ID. Another
// branch than the default goes into that same stream. As with a chat's history, the returned head
// may be from an earlier call.
asio::awaitable<std::optional<DavevaHead>>
DavevaService::produceBaseHistoryNow(ProjectInput project, std::optional<std::string> branch) {
    if (!snapshotter_) co_return std::nullopt;
    auto enrolling = enrollmentState(project);
    const Enrollment enrollment = co_await std::move(enrolling);
    if (!enrollment.enrolled()) co_return std::nullopt;
    auto keying = custodyKeyEnsured(project);
    if (!co_await std::move(keying)) co_return std::nullopt;
    auto identifying = projectRef(project);
    const DavevaProjectRef identity = co_await std::move(identifying);
    std::optional<std::string> originSafe;
    // The origin lookup runs git, which is pointless for a project without a remote.
    if (!identity.localOnly) {
        auto reading = lastKnownOriginDefault(project);
        originSafe = co_await std::move(reading);
    }
    try {
        // No session and no base commit are given, and no confinement either: git runs in the
        // project's root folder, not in a chat's worktree.
        auto history = snapshotter_->snapshotHistory(
            identity, std::nullopt, project.rootPath, "refs/heads/" + branch.value_or(project.defaultBranch),
            std::nullopt, originSafe, ownerDeviceID(), ownerGeneration);
        const std::optional<std::string> manifest = co_await std::move(history);
        if (manifest) {
            auto announcing = announceHead(DavevaStreamKind::history, std::nullopt, project.uuid);
            co_await std::move(announcing);
        }
    } catch (const std::exception& error) {
        logInfo(LogCategory::store,
                std::string("Daveva: base history of ") + project.uuid + " not snapshotted: " + error.what());
    }
    auto headReading = currentHead(DavevaStreamKey{project.uuid, DavevaStreamKind::history, std::nullopt});
    co_return co_await std::move(headReading);
}

// --- Heads, replication --------------------------------------------------------------------------

asio::awaitable<std::vector<DavevaHead>>
DavevaService::headsSnapshot(std::optional<std::string> projectUUID) {
    std::vector<DavevaHead> out;
    if (!store_) co_return out;
    try {
        std::vector<std::string> projects;
        // A given project is read alone; without one, the folders the store knows are gone
        // through.
        if (projectUUID) {
            projects.push_back(*projectUUID);
        } else {
            auto known = store_->knownProjects();
            projects = co_await std::move(known);
        }
        for (const std::string& project : projects) {
            // A folder under the root that names no project holds no heads anyone can ask for.
            if (!parseUUIDString(project)) continue;
            auto read = store_->heads(project);
            const DavevaShardStore::HeadsTable heads = co_await std::move(read);
            for (const auto& [key, head] : heads)
                out.push_back(head);
        }
    } catch (const std::exception& error) {
        // Heads collected before the error are still returned, so a list can be incomplete and
        // only the log tells.
        logError(LogCategory::store, std::string("Daveva: the heads could not be read: ") + error.what());
    }
    co_return out;
}

// Creates the coordinator that exchanges heads and shards with peers. Calling it again replaces
// the earlier one; without a store it does nothing, and reconcile and its siblings then return at
// once.
void DavevaService::activateReplication(DavevaSyncCoordinator::PeerTransport transport,
                                        DavevaSyncCoordinator::Assignment assigned) {
    if (!store_) return;
    // A replaced coordinator's syncs run to their end on their own strand; they only add to
    // the store, which the new coordinator reads as it finds it.
    relayAllowed_->store(settings().relayAllowed);
    // The relay callback holds the shared flag, not this object, so a coordinator that outlives
    // its replacement, or the service, can still call it.
    coordinator_ = std::make_shared<DavevaSyncCoordinator>(
        blocking_, store_, keyProvider(), std::move(transport),
        DavevaSyncCoordinator::defaultMaxConcurrentChains, DavevaSyncCoordinator::defaultRelayPayloadLimit,
        [allowed = relayAllowed_] { return allowed->load(); }, std::move(assigned));
}

void DavevaService::deactivateReplication() {
    // Gives up this object's reference only. Calls under way hold their own and run to their end.
    coordinator_.reset();
}

asio::awaitable<void> DavevaService::reconcile(std::vector<std::string> peers,
                                               std::optional<std::string> projectUUID) {
    // Peers are remembered even without a coordinator, since holdersElsewhere and refreshHolders
    // later ask about each known one. This has to precede the call below, which moves the list
    // away.
    knownPeers_.insert(peers.begin(), peers.end());
    relayAllowed_->store(settings().relayAllowed);
    // A local reference keeps the coordinator alive across the await, during which coordinator_
    // may be replaced or reset.
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    auto work = coordinator->reconcile(std::move(projectUUID), std::move(peers));
    co_await std::move(work);
}

asio::awaitable<void> DavevaService::observePeerHead(DavevaHead head, std::string from,
                                                     std::vector<std::string> candidates) {
    // Only the peer that sent the head is remembered. The candidates are passed on to the
    // coordinator and do not enter knownPeers_.
    knownPeers_.insert(from);
    relayAllowed_->store(settings().relayAllowed);
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    auto work = coordinator->observeHeadAdvanced(std::move(head), std::move(from), std::move(candidates));
    co_await std::move(work);
}

// Tells the coordinator that a project's keys are here. Without a coordinator nothing is noted for
// later.
asio::awaitable<void> DavevaService::projectKeysArrived(std::string projectUUID) {
    relayAllowed_->store(settings().relayAllowed);
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return;
    auto work = coordinator->projectKeysArrived(std::move(projectUUID));
    co_await std::move(work);
}

// --- Locks ---------------------------------------------------------------------------------------

const std::shared_ptr<DavevaLockLedger>& DavevaService::lockLedger() {
    // Created on first use and then shared. Without a store it stays null, so callers test the
    // result, and they copy the pointer to keep the ledger through their awaits.
    if (!lockLedger_ && store_)
        lockLedger_ = std::make_shared<DavevaLockLedger>(blocking_, store_, keyProvider());
    return lockLedger_;
}

// Reads the project's lock state from its ledger. No value means there is no ledger or it could
// not be folded; heldElsewhere takes that as a reason to keep data.
asio::awaitable<std::optional<DavevaLockFold>> DavevaService::lockFold(std::string projectUUID) {
    std::shared_ptr<DavevaLockLedger> ledger = lockLedger();
    if (!ledger) co_return std::nullopt;
    try {
        auto fold = ledger->fold(std::move(projectUUID));
        co_return co_await std::move(fold);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Adds one event to the project's lock stream, under the same enrollment and key conditions as
// snapshots. The first event in a run makes sure the stream names an authority, and at set points
// the stream is compacted. Failures are logged and not passed to the caller.
asio::awaitable<void> DavevaService::appendLockEvent(DavevaLockLedgerRecord record, ProjectInput project,
                                                     std::optional<std::string> sessionDeviceID) {
    std::shared_ptr<DavevaLockLedger> ledger = lockLedger();
    if (!ledger) co_return;
    auto enrolling = enrollmentState(project);
    const Enrollment enrollment = co_await std::move(enrolling);
    if (!enrollment.enrolled()) co_return;
    auto keying = custodyKeyEnsured(project);
    if (!co_await std::move(keying)) co_return;
    auto identifying = projectRef(project);
    const DavevaProjectRef identity = co_await std::move(identifying);
    const std::string device = ownerDeviceID();

    // The insertion is the test: only the first event per project and run gets in. The mark is set
    // before the awaits that follow, so an event arriving meanwhile does not write a second
    // bootstrap.
    if (lockAuthorityBootstrapped_.insert(project.uuid).second) {
        auto headReading = currentHead(DavevaLockLedger::streamKey(project.uuid));
        const std::optional<DavevaHead> lockHead = co_await std::move(headReading);
        // A stream with a head has its history already, and announcing an authority again would be
        // a change of hands nobody asked for.
        if (!lockHead) {
            DavevaLockEvent bootstrap;
            bootstrap.kind = DavevaLockEvent::Kind::authorityChanged;
            bootstrap.deviceID = device;
            try {
                auto append = ledger->append(std::move(bootstrap), identity, device, ownerGeneration);
                (void)co_await std::move(append);
            } catch (const std::exception& error) {
                // The caller's event is still appended after a failed bootstrap.
                logError(LogCategory::locks, std::string("LOCKTRACE ledger bootstrap of ") + project.uuid +
                                                 " failed: " + error.what());
            }
        }
    }

    DavevaLockEvent event;
    event.kind = record.kind;
    event.domainRef = record.domain.ref;
    if (record.session) event.sessionID = record.session->rawValue();
    // The event names the computer the chat runs on, which may be another one, whereas the device
    // passed to append is the computer writing the record.
    event.deviceID = sessionDeviceID.value_or(device);
    event.paths = std::move(record.paths);
    if (!record.requiredHeads.empty()) event.requiredHeads = std::move(record.requiredHeads);
    DavevaHead head;
    try {
        auto append = ledger->append(std::move(event), identity, device, ownerGeneration);
        head = co_await std::move(append);
    } catch (const std::exception& error) {
        logError(LogCategory::locks,
                 std::string("LOCKTRACE ledger append of ") + project.uuid + " failed: " + error.what());
        // Nothing was stored, so there is no head to announce.
        co_return;
    }
    // Compaction follows the stream's own sequence number and needs no counter here. Were the
    // period 50, the events at 49 and 51 would be announced as they are, while the one at 100
    // would start a compaction.
    if (head.snapshotSeq % compactionPeriod != 0) {
        announceLockLedgerHead(head);
        co_return;
    }
    std::optional<DavevaHead> compacted;
    try {
        auto compact = ledger->compact(identity, device, ownerGeneration);
        compacted = co_await std::move(compact);
    } catch (const std::exception& error) {
        logError(LogCategory::locks,
                 std::string("LOCKTRACE ledger compaction of ") + project.uuid + " failed: " + error.what());
    }
    // One announcement is made either way. If the compaction fails or gives no head, the appended
    // event is in the store all the same and peers must hear of it.
    announceLockLedgerHead(compacted.value_or(head));
}

// Writes a hand-over that makes this computer the project's lock authority and returns the new
// head. No value means it did not happen: no ledger, a take already under way, a project not
// enrolled, no key, or a failed append.
asio::awaitable<std::optional<DavevaHead>> DavevaService::takeLockAuthority(ProjectInput project) {
    std::shared_ptr<DavevaLockLedger> ledger = lockLedger();
    if (!ledger) co_return std::nullopt;
    // Two chats that find the authority gone at once make one hand-over: a second would drop
    // the waiters the first one's computer queued since.
    if (!lockAuthorityTaking_.insert(project.uuid).second) co_return std::nullopt;
    const std::string uuid = project.uuid;
    std::optional<DavevaHead> made;
    auto enrolling = enrollmentState(project);
    const Enrollment enrollment = co_await std::move(enrolling);
    auto keying = custodyKeyEnsured(project);
    // An awaitable starts only when awaited, and the enrollment is tested first, so no key is made
    // for a project that is blocked.
    if (enrollment.enrolled() && co_await std::move(keying)) {
        auto identifying = projectRef(project);
        const DavevaProjectRef identity = co_await std::move(identifying);
        const std::string device = ownerDeviceID();
        auto headReading = currentHead(DavevaLockLedger::streamKey(uuid));
        const std::optional<DavevaHead> prior = co_await std::move(headReading);
        // Above the head's generation, never wrapping below it.
        const std::uint64_t generation =
            prior ? std::max(prior->ownerGeneration, prior->ownerGeneration + 1) : ownerGeneration;
        DavevaLockEvent taking;
        taking.kind = DavevaLockEvent::Kind::authorityChanged;
        taking.deviceID = device;
        try {
            auto append = ledger->append(std::move(taking), identity, device, generation);
            made = co_await std::move(append);
        } catch (const std::exception& error) {
            logError(LogCategory::locks,
                     std::string("LOCKTRACE lock authority take of ") + uuid + " failed: " + error.what());
        }
    }
    // Lifted after a failed take as well as after a successful one, since the entry would
    // otherwise turn down each later attempt in this run.
    lockAuthorityTaking_.erase(uuid);
    if (!made) co_return std::nullopt;
    // The stream has a head now; the run's first record needs no bootstrap of its own.
    lockAuthorityBootstrapped_.insert(uuid);
    announceLockLedgerHead(*made);
    co_return made;
}

asio::awaitable<std::map<std::string, DavevaHead>> DavevaService::peerHeads(DavevaStreamKey key,
                                                                            std::vector<std::string> peers) {
    std::map<std::string, DavevaHead> heads;
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return heads;
    // Peers are asked one after another. One that gives no head is missing from the result instead
    // of being listed with an empty value.
    for (std::string& peer : peers) {
        auto ask = coordinator->peerHead(key, peer);
        std::optional<DavevaHead> head = co_await std::move(ask);
        // The name may be moved only now, as the question above still needed it.
        if (head) heads.emplace(std::move(peer), std::move(*head));
    }
    co_return heads;
}

DavevaLockFence DavevaService::makeLockFence(RepoLookup repoPath) const {
    return DavevaLockFence(blocking_, git_, store_, keyProvider(), std::move(repoPath));
}

// --- Upkeep --------------------------------------------------------------------------------------

asio::awaitable<std::size_t> DavevaService::holdersElsewhere(std::vector<DavevaHead> heads) {
    // Counts the known peers that hold every one of the given heads; a peer missing a single one
    // does not count. Without a coordinator the answer is 0, which places a chat among the last to
    // be given up.
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (!coordinator) co_return 0;
    std::size_t holders = 0;
    for (const std::string& peer : knownPeers_) {
        bool holdsAll = true;
        for (const DavevaHead& head : heads) {
            // Asks about one peer at a time, because the answer for a group would not tell which
            // of them holds the head.
            auto ask = coordinator->durability(head, std::set<std::string>{peer});
            const DavevaSyncCoordinator::Durability durability = co_await std::move(ask);
            holdsAll = holdsAll && std::holds_alternative<DavevaSyncCoordinator::Protected>(durability);
        }
        if (holdsAll) ++holders;
    }
    co_return holders;
}

asio::awaitable<std::map<std::string, std::vector<DavevaHead>>>
DavevaService::heldElsewhere(std::vector<std::string> projects) {
    // Collects, per project, the heads that garbage collection has to respect: those the
    // coordinator reports as least held, and those that raised lock fences still require.
    std::map<std::string, std::vector<DavevaHead>> held;
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    for (const std::string& project : projects) {
        if (coordinator) {
            auto asking = coordinator->leastHeldHeads(project);
            std::vector<DavevaHead> heads = co_await std::move(asking);
            held[project].insert(held[project].end(), heads.begin(), heads.end());
        }
        // A fence still up needs the head it names, whoever is to reach it: a compaction past
        // that head leaves what lies before it in place. A ledger that does not fold hides its
        // fences: then nothing of the project goes from before a compaction.
        auto folding = lockFold(project);
        const std::optional<DavevaLockFold> fold = co_await std::move(folding);
        if (!fold) {
            // Generation 0 and sequence 0 are the lowest position a head can name, so the entire
            // stream counts as still needed. One such entry is made for each stream in the store.
            auto reading = store_->heads(project);
            for (const auto& [key, head] : co_await std::move(reading))
                held[project].push_back(DavevaHead{.key = key,
                                                   .manifestID = {},
                                                   .ownerGeneration = 0,
                                                   .snapshotSeq = 0,
                                                   .keyMissing = false});
            continue;
        }
        for (const auto& [ref, domain] : fold->domains)
            for (const auto& [path, fence] : domain.releasing)
                for (const DavevaHead& required : fence.requiredHeads)
                    if (const std::optional<std::string> uuid = parseUUIDString(required.key.projectUUID)) {
                        // A fence in one project's ledger can require a head of another project.
                        // The entry is filed under the UUID the head itself names, in its parsed
                        // form, so that it matches the folder name; a name that is no UUID is
                        // passed over.
                        DavevaHead head = required;
                        head.key.projectUUID = *uuid;
                        held[*uuid].push_back(std::move(head));
                    }
    }
    co_return held;
}

// Decides which chats' streams the next sweep may drop. Retired chats and those given up earlier
// are dropped in any case; more are chosen only while the store would still exceed its budget, and
// those are added to overBudget_. heldElsewhere_ must be filled beforehand.
asio::awaitable<DavevaService::DroppedByProject>
DavevaService::droppedSessions(std::vector<std::string> projects) {
    // Taken once, so that a setting changed during the awaits below cannot apply to half of the
    // decision.
    const DavevaSettings settings = this->settings();
    const std::set<std::string> retired = retiredSessions_ ? retiredSessions_() : std::set<std::string>{};
    // Must match the retention collectGarbageIfDue sweeps with, or the previews would predict
    // other byte counts than the sweep gives back.
    const auto retention = [this](const std::string& project, std::set<std::string> dropped) {
        return DavevaRetention(DavevaRetention::standardSnapshotManifestsPerChain, std::move(dropped), false,
                               DavevaRetention::standardSweepMinAge, heldElsewhere_[project]);
    };
    struct Candidate {
        std::string project;
        std::string session;
        std::size_t holders = 0;
        // Creation time of the chat's newest readable manifest. It stays 0 if none can be opened,
        // which sorts the chat as the oldest.
        std::uint64_t newestMs = 0;
    };
    DroppedByProject dropped;
    std::vector<Candidate> candidates;
    std::set<std::string> stored;
    for (const std::string& project : projects) {
        auto read = store_->heads(project);
        const DavevaShardStore::HeadsTable heads = co_await std::move(read);
        // Gathers a chat's streams under one name, so they are weighed and dropped together.
        // Streams without a session, such as the base history, are left out and thus never become
        // candidates.
        std::map<std::string, std::vector<DavevaHead>> bySession;
        for (const auto& [key, head] : heads)
            // A chat's own transcript stream is its chat's, kept or given up with it.
            if (key.sessionID) bySession[davevaStreamChat(*key.sessionID)].push_back(head);
        for (auto& [session, sessionHeads] : bySession) {
            stored.insert(session);
            // A chain given up before restores nothing any more: what it gains stays out too.
            if (retired.contains(session) || overBudget_.contains(session)) {
                dropped[project].insert(session);
                continue;
            }
            // Open chats are never given up, whatever the budget. The check above comes first, so
            // keeping everything does not bring back a chain already given up.
            if (settings.keepsAll || liveSessions_.contains(session)) continue;
            Candidate candidate{project, session};
            for (const DavevaHead& head : sessionHeads) {
                auto opening = store_->manifest(project, head.manifestID);
                if (const std::optional<DavevaManifest> manifest = co_await std::move(opening))
                    candidate.newestMs = std::max(candidate.newestMs, manifest->createdAtMs);
            }
            auto counting = holdersElsewhere(std::move(sessionHeads));
            candidate.holders = co_await std::move(counting);
            candidates.push_back(std::move(candidate));
        }
    }
    // A given-up chat with no stream left in any project needs no record any more. Without this
    // the set, and the file written from it, would only grow.
    std::erase_if(overBudget_, [&](const std::string& session) { return !stored.contains(session); });
    if (settings.keepsAll || candidates.empty()) co_return dropped;

    // Walks the folders on the blocking context. The closure takes copies of the root and the
    // project list, as it runs apart from this coroutine.
    auto counting = callOn(blocking_, [root = store_->root(), projects] {
        std::uint64_t bytes = 0;
        for (const std::string& project : projects)
            bytes += davevaServiceFolderBytes(root / project);
        return bytes;
    });
    std::uint64_t projected = co_await std::move(counting);
    const std::uint64_t budget = settings.diskBudgetBytes();
    if (projected <= budget) co_return dropped;
    // What the collection would give back with only the retired chains dropped.
    std::map<std::string, std::uint64_t> reclaimed;
    for (const std::string& project : projects) {
        auto preview = store_->previewGarbage(project, retention(project, dropped[project]));
        const DavevaGCReport report = co_await std::move(preview);
        reclaimed[project] = static_cast<std::uint64_t>(report.bytesReclaimed);
        // The numbers are unsigned, so the subtraction stops at 0 instead of wrapping to a huge
        // size that would look far over budget.
        projected -= std::min(projected, reclaimed[project]);
    }
    // Chats held by the most other computers go first, since losing the local copy costs least
    // there; among equals the oldest goes first. With holders 2, 0 and 2 and ages new, old and
    // old, the order is third, first, second.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.holders != b.holders) return a.holders > b.holders;
        return a.newestMs < b.newestMs;
    });
    for (const Candidate& candidate : candidates) {
        if (projected <= budget) break;
        // The preview covers the whole set dropped so far plus this chat, not the chat alone,
        // because files shared by two chats become free only once both are dropped.
        std::set<std::string> trial = dropped[candidate.project];
        trial.insert(candidate.session);
        auto preview = store_->previewGarbage(candidate.project, retention(candidate.project, trial));
        const auto reclaims = static_cast<std::uint64_t>((co_await std::move(preview)).bytesReclaimed);
        // A chain whose files are all too new to go, or shared with kept ones, gives nothing
        // back now: it is kept rather than given up for nothing.
        if (reclaims <= reclaimed[candidate.project]) continue;
        // Both values are totals for the project, so the difference is this chat's gain. With a
        // budget of 100, a projection of 130 and 10 already reclaimed, a preview of 50 gains 40
        // and leaves 90, which ends the search; a preview of 10 would have gained nothing.
        projected -= std::min(projected, reclaims - reclaimed[candidate.project]);
        reclaimed[candidate.project] = reclaims;
        dropped[candidate.project] = std::move(trial);
        // Remembered beyond this run, so the chat stays given up even if there is room again
        // later.
        overBudget_.insert(candidate.session);
    }
    co_return dropped;
}

asio::awaitable<void> DavevaService::collectGarbageIfDue(Date now) {
    if (!store_) co_return;
    // The first call has no earlier time and runs at once.
    if (lastGarbageCollection_ && now.secondsSince(*lastGarbageCollection_) < garbageCollectionInterval)
        co_return;
    // Set before the work, so a run that fails is tried again after the full interval, not at the
    // next tick.
    lastGarbageCollection_ = now;
    try {
        auto known = store_->knownProjects();
        std::vector<std::string> projects = co_await std::move(known);
        // Folders that are not named by a UUID are no projects and must not be swept.
        std::erase_if(projects, [](const std::string& project) { return !parseUUIDString(project); });
        // The record has to be in memory before chats are chosen, or those given up in an earlier
        // run would be weighed as ordinary ones. It is read once per run and merged into the set.
        if (!overBudgetRead_) {
            auto reading =
                callOn(blocking_, [file = root_ / givenUpFileName] { return davevaReadGivenUp(file); });
            std::set<std::string> earlier = co_await std::move(reading);
            overBudget_.insert(earlier.begin(), earlier.end());
            overBudgetRead_ = true;
        }
        // droppedSessions both adds to the set and removes from it, so a copy is needed to see
        // whether the file must be rewritten.
        const std::set<std::string> givenUpBefore = overBudget_;
        auto holding = heldElsewhere(projects);
        // Done for all projects before any is swept, because one project's lock fences can protect
        // heads of another.
        heldElsewhere_ = co_await std::move(holding);
        auto choosing = droppedSessions(projects);
        DroppedByProject dropped = co_await std::move(choosing);
        // Written before anything is deleted: if the process stops during the sweep, the next run
        // still knows which chains were given up. A failed write is logged and the sweep goes
        // ahead.
        if (overBudget_ != givenUpBefore) {
            auto writing = callOn(blocking_, [file = root_ / givenUpFileName, sessions = overBudget_] {
                return davevaWriteGivenUp(file, sessions);
            });
            if (!co_await std::move(writing))
                logError(LogCategory::store,
                         "Daveva: could not record the chats given up for the disk budget");
        }
        for (const std::string& project : projects) {
            // The same retention values as in the previews, now with the final set, which is moved
            // out as this is its last use.
            auto sweep = store_->collectGarbage(
                project, DavevaRetention(DavevaRetention::standardSnapshotManifestsPerChain,
                                         std::move(dropped[project]), false,
                                         DavevaRetention::standardSweepMinAge, heldElsewhere_[project]));
            const DavevaGCReport report = co_await std::move(sweep);
            if (report.manifestsRemoved || report.shardsRemoved)
                logInfo(LogCategory::store, std::string("Daveva: ") + project + ": " +
                                                std::to_string(report.manifestsRemoved) + " manifests and " +
                                                std::to_string(report.shardsRemoved) + " shards removed (" +
                                                std::to_string(report.bytesReclaimed) + " bytes)");
        }
    } catch (const std::exception& error) {
        // An error in one project ends the round for those after it; they get their turn when the
        // interval has passed.
        logError(LogCategory::store, std::string("Daveva: garbage collection failed: ") + error.what());
    }
    // Reached after a failure too, so the pane shows the set as it now stands.
    state_->overBudget_ = overBudget_.size();
    state_->changed();
}

asio::awaitable<void> DavevaService::refreshUsage() {
    if (!store_) co_return;
    // Filled apart from state_ and published as a whole at the end. If reading fails, the pane
    // keeps the last complete figures instead of a partial count.
    DavevaDataLayer::Usage usage;
    std::vector<DavevaHead> own;
    try {
        auto known = store_->knownProjects();
        const std::vector<std::string> projects = co_await std::move(known);
        for (const std::string& project : projects) {
            if (!parseUUIDString(project)) continue;
            auto read = store_->heads(project);
            const DavevaShardStore::HeadsTable heads = co_await std::move(read);
            // A project without heads has no Copies and is not counted, though its folder still
            // adds to the byte total below.
            if (heads.empty()) continue;
            ++usage.projects;
            usage.streams += heads.size();
            for (const auto& [key, head] : heads) {
                // The streams this computer produces: its chats' and the projects it snapshots.
                const bool mine = key.sessionID ? lastTicked_.contains(davevaStreamChat(*key.sessionID))
                                                : key.stream == DavevaStreamKind::history;
                if (mine) own.push_back(head);
            }
        }
        usage.ownStreams = own.size();
        auto counting = callOn(blocking_, [root = store_->root(), projects] {
            std::uint64_t bytes = 0;
            for (const std::string& project : projects)
                bytes += davevaServiceFolderBytes(root / project);
            return bytes;
        });
        usage.bytes = co_await std::move(counting);
    } catch (const std::exception& error) {
        logError(LogCategory::store,
                 std::string("Daveva: the stored Copies could not be counted: ") + error.what());
        co_return;
    }
    // Observers are notified only after the holders are refreshed as well, so they see both sets
    // of figures together.
    state_->usage_ = usage;
    co_await refreshHolders(std::move(own));
    state_->changed();
}

// Works out how many of this computer's streams each known peer holds. The map is built anew and
// replaces the old one, so a peer that lost its copies disappears, and without a coordinator the
// map becomes empty.
asio::awaitable<void> DavevaService::refreshHolders(std::vector<DavevaHead> own) {
    std::map<std::string, std::size_t> held;
    std::shared_ptr<DavevaSyncCoordinator> coordinator = coordinator_;
    if (coordinator) {
        for (const std::string& peer : knownPeers_) {
            std::size_t count = 0;
            for (const DavevaHead& head : own) {
                auto ask = coordinator->durability(head, std::set<std::string>{peer});
                const DavevaSyncCoordinator::Durability durability = co_await std::move(ask);
                if (std::holds_alternative<DavevaSyncCoordinator::Protected>(durability)) ++count;
            }
            // A peer that holds nothing gets no entry, which copiesHeldBy reports as no value.
            if (count > 0) held[peer] = count;
        }
    }
    state_->held_ = std::move(held);
}

} // namespace morvane
