/*
 * Stages the files of one outgoing session in a folder of their own and describes them in the
 * offer for the receiver. prepare copies the transcript, and the native transcript when there is
 * one, hashes the copies and builds the offer from those descriptors. The git bundle comes later,
 * through buildBundle, because it depends on the commits the receiver reports. item and
 * streamOrder then read the shared stagedItems_ map, and cleanup deletes the folder, after which
 * the paths in that map lead nowhere.
 */
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"

#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Transfer/TransferHash.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Removes the target before copying, so a link left under that name is replaced and not written
// through. The error of the removal is dropped, while a failed copy throws and ends the
// preparation.
void davevaCopyItemInto(const fs::path& from, const fs::path& to) {
    std::error_code ignored;
    fs::remove(to, ignored);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

} // namespace

SessionDavevaCopy::SessionDavevaCopy(std::string transferID, TransferOffer offer, fs::path stagingDir,
                                     std::map<TransferItemKind, StagedTransferItem> stagedItems,
                                     Worktree worktree, Project project,
                                     std::shared_ptr<WorktreeManaging> worktrees)
    : transferID_(std::move(transferID)), offer_(std::move(offer)), stagingDir_(std::move(stagingDir)),
      stagedItems_(std::move(stagedItems)), worktree_(std::move(worktree)), project_(std::move(project)),
      worktrees_(std::move(worktrees)) {}

// Describes a file that already lies in the staging folder. Without a digest from the caller the
// whole file is read to hash it, and a missing file throws before that.
StagedTransferItem SessionDavevaCopy::makeItem(TransferItemKind kind, const fs::path& url,
                                               std::optional<std::string> sha256) {
    const auto status = fs::status(url);
    if (!fs::exists(status))
        throw fs::filesystem_error("staged item missing", url,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    const auto size = fs::file_size(url, ec);
    const std::int64_t byteCount = ec ? 0 : static_cast<std::int64_t>(size);
    TransferItemDescriptor descriptor{kind, byteCount,
                                      sha256 ? std::move(*sha256) : TransferHash::sha256Hex(url),
                                      TransferItemDescriptor::chunkCountFor(byteCount)};
    return StagedTransferItem{kind, url, std::move(descriptor)};
}

std::shared_ptr<SessionDavevaCopy> SessionDavevaCopy::prepare(Preparation p) {
    // The identifier names the folder that cleanup later removes whole: it must be one child of
    // the staging root and nothing else.
    if (p.transferID.empty() || safePathComponent(p.transferID) != p.transferID || p.transferID == "." ||
        p.transferID == "..")
        throw UnsafePathError("unsafe transfer identifier");
    const fs::path dir = p.stagingRoot / p.transferID;
    // A folder that already exists is no error, so preparing again under the same identifier
    // reuses it and replaces its files.
    fs::create_directories(dir);

    std::map<TransferItemKind, StagedTransferItem> staged;
    std::vector<TransferItemDescriptor> known;

    const fs::path transcript = dir / transcriptFileName;
    // The copy is what gets hashed and streamed, so later changes to the source file cannot make
    // the chunks differ from the announced digest.
    davevaCopyItemInto(p.transcriptURL, transcript);
    auto transcriptItem = makeItem(TransferItemKind::transcript, transcript);
    known.push_back(transcriptItem.descriptor);
    staged.emplace(TransferItemKind::transcript, std::move(transcriptItem));

    bool nativeStaged = false;
    std::error_code ec;
    if (p.nativeTranscriptURL && fs::exists(*p.nativeTranscriptURL, ec) && p.session.backendSessionID) {
        const fs::path native = dir / nativeTranscriptFileName;
        davevaCopyItemInto(*p.nativeTranscriptURL, native);
        auto nativeItem = makeItem(TransferItemKind::nativeTranscript, native);
        known.push_back(nativeItem.descriptor);
        staged.emplace(TransferItemKind::nativeTranscript, std::move(nativeItem));
        nativeStaged = true;
    } else {
        // A native copy left by an earlier preparation under the same identifier must not travel.
        fs::remove(dir / nativeTranscriptFileName, ec);
    }

    SessionTransferRecord record;
    record.sessionID = p.session.id;
    record.backend = p.session.backend;
    // The backend identifier travels only together with its native transcript. When that file was
    // not staged, the record carries no identifier either.
    record.backendSessionID = nativeStaged ? p.session.backendSessionID : std::nullopt;
    record.title = p.session.title;
    record.branch = p.worktree.branch;
    record.baseSHA = p.worktree.baseSHA;
    record.model = p.session.model;
    record.effort = p.session.effort;
    record.lastSeq = p.session.lastSeq;
    record.createdAt = p.session.createdAt;
    record.spanfieldOriginDeviceID = p.session.spanfieldOriginDeviceID;

    TransferOffer offer;
    offer.transferID = p.transferID;
    offer.formatVersion = SessionTransferFormat::version;
    offer.record = std::move(record);
    offer.project = std::move(p.projectDescriptor);
    offer.transcriptHeaderVersion = p.transcriptHeaderVersion;
    // An empty SHA is left out: base a1 and tip b2 give [a1, b2], an empty tip gives [a1].
    if (!p.worktree.baseSHA.empty()) offer.availableBaseSHAs.push_back(p.worktree.baseSHA);
    if (!p.branchTipSHA.empty()) offer.availableBaseSHAs.push_back(p.branchTipSHA);
    // Holds no bundle entry, since the bundle does not exist yet. The receiver adds the bundle to
    // the items it expects by itself.
    offer.knownItems = std::move(known);

    return std::make_shared<SessionDavevaCopy>(p.transferID, std::move(offer), dir, std::move(staged),
                                               std::move(p.worktree), std::move(p.project),
                                               std::move(p.worktrees));
}

// Needs the receiver's list of commits and has to run before streamOrder, which lists the bundle
// only once it is in stagedItems_. A second call replaces the earlier entry.
TransferItemDescriptor SessionDavevaCopy::buildBundle(const std::vector<std::string>& haveSHAs) {
    const fs::path destination = stagingDir_ / bundleFileName;
    std::string digest =
        worktrees_->createTransferBundle(worktree_, project_, haveSHAs, destination.string());
    auto item = makeItem(TransferItemKind::bundle, destination, std::move(digest));
    TransferItemDescriptor descriptor = item.descriptor;
    stagedItems_.insert_or_assign(TransferItemKind::bundle, std::move(item));
    return descriptor;
}

// Returns a copy, so the caller's item stays valid when buildBundle replaces the entry.
std::optional<StagedTransferItem> SessionDavevaCopy::item(TransferItemKind kind) const {
    auto found = stagedItems_.find(kind);
    if (found == stagedItems_.end()) return std::nullopt;
    return found->second;
}

// The order is fixed and kinds that were not staged are skipped: after buildBundle, a session
// without a native transcript gives bundle, transcript.
std::vector<TransferItemKind> SessionDavevaCopy::streamOrder() const {
    std::vector<TransferItemKind> out;
    for (auto kind :
         {TransferItemKind::bundle, TransferItemKind::transcript, TransferItemKind::nativeTranscript})
        if (stagedItems_.contains(kind)) out.push_back(kind);
    return out;
}

void SessionDavevaCopy::cleanup() {
    // Errors are dropped, and a second call finds no folder and does nothing.
    std::error_code ignored;
    fs::remove_all(stagingDir_, ignored);
}

} // namespace morvane
