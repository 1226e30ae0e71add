#include "MorvaneCore/Session/TranscriptMirrorStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {

constexpr CodingOptions mirrorLineCoding{DateCoding::iso8601};

// Where a new copy is written before it is renamed over the mirror. Hidden, so the scan never
// takes it for a mirror; one at a time per session, as the store runs its calls one by one.
constexpr std::string_view incomingFileName = ".transcript.jsonl.incoming";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The identifier a folder name stands for, when the name is what safePathComponent makes of it;
// anything else in the tree was not written by this store and is left alone.
std::optional<std::string> identifierFromComponent(const std::string& name) {
    if (name == "%") return std::string();
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out.push_back(name[i]);
            continue;
        }
        if (i + 2 >= name.size()) return std::nullopt;
        const int high = hexDigit(name[i + 1]), low = hexDigit(name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    try {
        if (safePathComponent(out) != name) return std::nullopt;
    } catch (const UnsafePathError&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// The seq of the file's last non-empty line, 0 when the file holds no event line or that line
// is not a whole event (a copy torn by a crash is then fetched again in full).
std::uint64_t lastSeqIn(std::string_view data) {
    std::size_t end = data.find_last_not_of('\n');
    if (end == std::string_view::npos) return 0;
    const std::size_t lineFeed = data.rfind('\n', end);
    if (lineFeed == std::string_view::npos) return 0; // the header alone
    if (data.substr(0, lineFeed).find_first_not_of('\n') == std::string_view::npos) return 0;
    try {
        return AgentEvent::fromJSONLine(data.substr(lineFeed + 1, end - lineFeed), mirrorLineCoding).seq;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::uint64_t> headerEpochIn(std::string_view data) {
    try {
        return SessionHeader::decodeLine(data.substr(0, data.find('\n'))).revertEpoch;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t lastSeqOfFile(const fs::path& path) {
    const auto data = readWhole(path);
    return data ? lastSeqIn(*data) : 0;
}

std::vector<const AgentEvent*> inSeqOrder(const std::vector<AgentEvent>& events) {
    std::vector<const AgentEvent*> sorted;
    sorted.reserve(events.size());
    for (const AgentEvent& event : events)
        sorted.push_back(&event);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AgentEvent* a, const AgentEvent* b) { return a->seq < b->seq; });
    return sorted;
}

template <class Visit> void forEachVisibleEntry(const fs::path& dir, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') visit(it->path(), name);
        if (ec) return;
    }
}

} // namespace

MirrorError::MirrorError(Kind kind, SessionID sessionID)
    : std::runtime_error("The session " + sessionID.rawValue() + " has no mirror."), kind_(kind),
      sessionID_(std::move(sessionID)) {}

MirrorError MirrorError::notMirrored(SessionID sessionID) {
    return MirrorError(Kind::notMirrored, std::move(sessionID));
}

TranscriptMirrorStore::TranscriptMirrorStore(fs::path root) : root_(std::move(root)) {}

TranscriptMirrorStore::Index& TranscriptMirrorStore::ensureIndex() {
    if (index_) return *index_;
    Index index;
    forEachVisibleEntry(root_, [&](const fs::path& sourceDir, const std::string& sourceName) {
        const auto source = identifierFromComponent(sourceName);
        if (!source) return;
        forEachVisibleEntry(sourceDir, [&](const fs::path& sessionDir, const std::string& sessionName) {
            const auto session = identifierFromComponent(sessionName);
            if (!session) return;
            const fs::path file = sessionDir / transcriptFileName;
            std::error_code ec;
            if (!fs::exists(file, ec)) return;
            Entry entry{*source, file, 0, std::nullopt};
            // One read serves both: the last line's seq and the header's epoch.
            if (const auto data = readWhole(file)) {
                entry.heldSeq = lastSeqIn(*data);
                entry.revertEpoch = headerEpochIn(*data);
            }
            index.insert_or_assign(SessionID(*session), std::move(entry));
        });
    });
    index_ = std::move(index);
    return *index_;
}

const TranscriptMirrorStore::Entry* TranscriptMirrorStore::entry(const SessionID& sessionID) {
    const Index& index = ensureIndex();
    const auto it = index.find(sessionID);
    return it == index.end() ? nullptr : &it->second;
}

fs::path TranscriptMirrorStore::mirrorLocation(std::string_view sourceDeviceID,
                                               const SessionID& sessionID) const {
    fs::path location =
        pathUnder(pathUnder(root_, sourceDeviceID), sessionID.rawValue()) / transcriptFileName;
    requireInside(root_, location);
    return location;
}

void TranscriptMirrorStore::removeMirrorFolder(const fs::path& url) const {
    const fs::path folder = url.parent_path();
    if (!isStrictlyInside(root_, folder)) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

std::uint64_t TranscriptMirrorStore::heldSeq(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    const Entry* e = entry(sessionID);
    return e ? e->heldSeq : 0;
}

std::optional<std::uint64_t> TranscriptMirrorStore::heldEpoch(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    const Entry* e = entry(sessionID);
    return e ? e->revertEpoch : std::nullopt;
}

std::optional<fs::path> TranscriptMirrorStore::url(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    const Entry* e = entry(sessionID);
    if (!e) return std::nullopt;
    return e->url;
}

std::optional<std::string> TranscriptMirrorStore::sourceDeviceID(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    const Entry* e = entry(sessionID);
    if (!e) return std::nullopt;
    return e->sourceDeviceID;
}

bool TranscriptMirrorStore::has(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    return entry(sessionID) != nullptr;
}

std::uint64_t TranscriptMirrorStore::writeFull(const SessionID& sessionID, const std::string& sourceDeviceID,
                                               const SessionHeader& header,
                                               const std::vector<AgentEvent>& events) {
    std::lock_guard lock(mutex_);
    Index& index = ensureIndex();
    const fs::path location = mirrorLocation(sourceDeviceID, sessionID);
    const fs::path incoming = location.parent_path() / incomingFileName;

    // The whole copy is written and synchronised before it replaces anything, so a fetch that
    // fails half-way leaves the previous mirror readable instead of no mirror at all.
    std::uint64_t held = 0;
    try {
        TranscriptWriter writer(incoming, header);
        for (const AgentEvent* event : inSeqOrder(events)) {
            writer.appendVerbatim(*event);
            held = event->seq;
        }
        writer.sync();
        writer.close();
        if (::rename(incoming.c_str(), location.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), location.string());
    } catch (...) {
        std::error_code ec;
        fs::remove(incoming, ec);
        throw;
    }

    if (const auto old = index.find(sessionID); old != index.end() && old->second.url != location)
        removeMirrorFolder(old->second.url);
    index.insert_or_assign(sessionID, Entry{sourceDeviceID, location, held, header.revertEpoch});
    return held;
}

std::uint64_t TranscriptMirrorStore::append(const SessionID& sessionID,
                                            const std::vector<AgentEvent>& events) {
    std::lock_guard lock(mutex_);
    Index& index = ensureIndex();
    const auto it = index.find(sessionID);
    if (it == index.end()) throw MirrorError::notMirrored(sessionID);
    Entry& entry = it->second;
    requireInside(root_, entry.url);

    TranscriptWriter writer(TranscriptWriter::AppendingTo{entry.url, entry.heldSeq});
    std::uint64_t cursor = entry.heldSeq;
    try {
        for (const AgentEvent* event : inSeqOrder(events)) {
            if (event->seq <= cursor) continue; // already held
            writer.appendVerbatim(*event);
            cursor = event->seq;
        }
        writer.close();
    } catch (...) {
        // Part of the batch may be in the file. Take the held seq from the file itself, so the
        // next append neither writes those events a second time nor leaves a hole before them.
        const std::exception_ptr appendFailure = std::current_exception();
        try {
            entry.heldSeq = lastSeqOfFile(entry.url);
        } catch (...) {
            // The read-back's failure is the one that goes on; the append's is kept here.
            logDroppedError(LogCategory::transcript, "Could not append to the mirror " + entry.url.string(),
                            appendFailure);
            throw;
        }
        throw;
    }
    entry.heldSeq = cursor;
    return cursor;
}

std::uint64_t TranscriptMirrorStore::truncate(const SessionID& sessionID, std::uint64_t throughSeq,
                                              std::optional<std::uint64_t> revertEpoch) {
    std::lock_guard lock(mutex_);
    Index& index = ensureIndex();
    const auto it = index.find(sessionID);
    if (it == index.end()) return 0;
    Entry& entry = it->second;

    const bool cutsEvents = throughSeq < entry.heldSeq;
    const bool newEpoch = revertEpoch && (!entry.revertEpoch || *entry.revertEpoch != *revertEpoch);
    if (!cutsEvents && !newEpoch) return entry.heldSeq;
    requireInside(root_, entry.url);

    TranscriptReader::Contents contents = TranscriptReader(entry.url).read();
    SessionHeader header = std::move(contents.header);
    if (revertEpoch) header.revertEpoch = revertEpoch;
    std::vector<AgentEvent> kept = std::move(contents.events);
    std::erase_if(kept, [&](const AgentEvent& event) { return event.seq > throughSeq; });
    std::stable_sort(kept.begin(), kept.end(),
                     [](const AgentEvent& a, const AgentEvent& b) { return a.seq < b.seq; });

    // The writer's truncate builds the new file beside the old one and renames it into place:
    // a failure leaves the old mirror and its entry as they were.
    TranscriptWriter writer(TranscriptWriter::AppendingTo{entry.url, entry.heldSeq});
    writer.truncate(kept, header);
    entry.heldSeq = kept.empty() ? 0 : kept.back().seq;
    entry.revertEpoch = header.revertEpoch;
    writer.close();
    return entry.heldSeq;
}

void TranscriptMirrorStore::remove(const SessionID& sessionID) {
    std::lock_guard lock(mutex_);
    Index& index = ensureIndex();
    const auto it = index.find(sessionID);
    if (it == index.end()) return;
    const fs::path url = it->second.url;
    index.erase(it);
    removeMirrorFolder(url);
}

void TranscriptMirrorStore::removeSource(const std::string& sourceDeviceID) {
    std::lock_guard lock(mutex_);
    try {
        const fs::path folder = pathUnder(root_, sourceDeviceID);
        requireInside(root_, folder);
        std::error_code ec;
        fs::remove_all(folder, ec);
    } catch (const UnsafePathError&) {
        // An identifier that cannot name a folder under the root has nothing there to delete.
    }
    index_.reset(); // the next call scans the tree again
}

} // namespace morvane
