#include "MorvaneCore/Session/TranscriptFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {

constexpr CodingOptions transcriptCoding{DateCoding::iso8601};

[[noreturn]] void throwErrno(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

UniqueFd openForReading(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, path);
    return fd;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::string readAt(int fd, std::uint64_t offset, std::size_t size, const fs::path& path) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::uint64_t fileSize(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwErrno(errno, path);
    return static_cast<std::uint64_t>(info.st_size);
}

std::string readWholeFileOrThrow(const fs::path& path) {
    UniqueFd fd = openForReading(path);
    // The size is a hint: a writer may still be appending, so read on until the end.
    std::string data = readAt(fd.get(), 0, fileSize(fd.get(), path), path);
    for (;;) {
        std::string more = readAt(fd.get(), data.size(), 64 * 1024, path);
        if (more.empty()) break;
        data += more;
    }
    return data;
}

std::string readFirstLine(const fs::path& path) {
    UniqueFd fd = openForReading(path);
    std::string data;
    for (;;) {
        std::string chunk = readAt(fd.get(), data.size(), 64 * 1024, path);
        if (chunk.empty()) return data;
        const std::size_t newline = chunk.find('\n');
        if (newline != std::string::npos) {
            data.append(chunk, 0, newline);
            return data;
        }
        data += chunk;
    }
}

void writeAllOrThrow(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Missing folders are made 0700; folders that exist are left as their owner set them.
void createPrivateDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, *it);
}

fs::path folderOf(const fs::path& url) {
    return url.has_parent_path() ? url.parent_path() : fs::path(".");
}

// The temporary copies of a rewrite are "." + the file's name + "." + the six characters
// mkostemp puts in place of "XXXXXX".
std::string temporaryPrefix(const fs::path& url) {
    return "." + url.filename().string() + ".";
}
constexpr std::size_t temporarySuffixLength = 6;

bool isTemporaryCopyName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + temporarySuffixLength || !name.starts_with(prefix)) return false;
    const std::string_view suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A rewrite in progress holds an exclusive lock on its temporary copy; a killed one has lost
// it. So a copy whose lock can be taken belongs to no live rewrite and goes, and a copy being
// written by another thread or process at this moment stays. One listing of `dir` serves every
// transcript there whose temporary prefix is among `prefixes`.
void removeRewriteLeftoversIn(const fs::path& dir, const std::set<std::string>& prefixes) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return; // the open that follows reports a missing folder
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() > temporarySuffixLength) {
            const std::string prefix(name.substr(0, name.size() - temporarySuffixLength));
            if (prefixes.contains(prefix) && isTemporaryCopyName(name, prefix)) candidates.emplace_back(name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : candidates) {
        const fs::path path = dir / name;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlink(path.c_str());
    }
}

void removeRewriteLeftovers(const fs::path& url) {
    removeRewriteLeftoversIn(folderOf(url), {temporaryPrefix(url)});
}

// Writes `contents` to a new 0600 file beside `url` and renames it over `url`, so that `url`
// is at all times either the old file or the whole new one. Returns the new file open for
// appending. On failure the temporary file is removed and `url` is untouched.
UniqueFd replaceFile(const fs::path& url, std::string_view contents, bool synchronise) {
    const fs::path dir = folderOf(url);
    std::string templ = (dir / (temporaryPrefix(url) + std::string(temporarySuffixLength, 'X'))).string();
    UniqueFd fd(::mkostemp(templ.data(), O_APPEND | O_CLOEXEC)); // mkostemp makes it 0600
    if (fd.get() < 0) throwErrno(errno, url);
    try {
        // Marks the copy as in use until the rename (see removeRewriteLeftovers).
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throwErrno(errno, url);
        writeAllOrThrow(fd.get(), contents, url);
        if (synchronise && ::fsync(fd.get()) != 0) throwErrno(errno, url);
        if (::rename(templ.c_str(), url.c_str()) != 0) throwErrno(errno, url);
    } catch (...) {
        ::unlink(templ.c_str());
        throw;
    }
    ::flock(fd.get(), LOCK_UN); // the transcript itself carries no lock
    if (synchronise) {
        // The rename has happened; a folder that refuses fsync only weakens durability.
        UniqueFd dirFD(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFD.get() >= 0) ::fsync(dirFD.get());
    }
    return fd;
}

std::string eventLine(const AgentEvent& event) {
    return toJSONText(event, transcriptCoding);
}

// A transcript's text taken apart by the reader's rules; the views point into that text.
struct DecodedTranscript {
    struct Undecodable {
        std::size_t lineNumber;   // from 1, blank lines counted
        std::string_view text;    // without its line feed
        std::size_t eventsBefore; // how many decoded events precede it in the file
    };
    std::string_view headerLine; // the first non-empty line, not yet decoded
    std::vector<AgentEvent> events;
    std::vector<Undecodable> undecodable;
};

DecodedTranscript decodeTranscript(std::string_view all, const fs::path& url) {
    DecodedTranscript out;
    // An event a line at most, the header aside: the list is made once, not grown line by line.
    out.events.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')));
    bool haveHeader = false;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        if (!terminated) end = all.size();
        ++lineNumber;
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (!haveHeader) {
            out.headerLine = line;
            haveHeader = true;
            continue;
        }
        try {
            out.events.push_back(AgentEvent::fromJSONLine(line, transcriptCoding));
        } catch (const JSONError&) {
            // A crash mid-append leaves a fragment that is no JSON; it is no record of anything.
            if (terminated) out.undecodable.push_back({lineNumber, line, out.events.size()});
        } catch (const CodingError&) {
            out.undecodable.push_back({lineNumber, line, out.events.size()});
        }
    }
    if (!haveHeader) throw TranscriptCorruptError(url);
    return out;
}

// Where each undecodable line of `old` goes among `events`: the number of new events before
// it. After the event it followed when that is still there, else before the first event
// numbered above that one, so a line keeps its place in the numbering.
std::vector<std::size_t> placesAmong(const DecodedTranscript& old, const std::vector<AgentEvent>& events) {
    std::vector<std::size_t> places;
    places.reserve(old.undecodable.size());
    for (const auto& line : old.undecodable) {
        if (line.eventsBefore == 0) {
            places.push_back(0);
            continue;
        }
        const std::uint64_t after = old.events[line.eventsBefore - 1].seq;
        const auto same =
            std::find_if(events.rbegin(), events.rend(), [&](const AgentEvent& e) { return e.seq == after; });
        if (same != events.rend()) {
            places.push_back(static_cast<std::size_t>(events.rend() - same));
            continue;
        }
        const auto above =
            std::find_if(events.begin(), events.end(), [&](const AgentEvent& e) { return e.seq > after; });
        places.push_back(static_cast<std::size_t>(above - events.begin()));
    }
    return places;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SessionHeader

std::string SessionHeader::encodedLine() const {
    return toJSONText(*this, transcriptCoding);
}

SessionHeader SessionHeader::decodeLine(std::string_view line) {
    return fromJSONText<SessionHeader>(line, transcriptCoding);
}

std::string SessionHeader::encodedForWire() const {
    const std::string compact = toJSONLine(*this, transcriptCoding);
    std::string out;
    out.reserve(compact.size() + 16);
    // A solidus can only stand inside a string literal, where "\/" means the same.
    for (char c : compact) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

SessionHeader SessionHeader::decodeFromWire(std::string_view bytes) {
    return fromJSONText<SessionHeader>(bytes, transcriptCoding);
}

fs::path transcriptLocation(const fs::path& transcriptsDirectory, const SessionID& sessionID) {
    fs::path location = pathUnder(transcriptsDirectory, sessionID.rawValue()) / transcriptFileName;
    requireInside(transcriptsDirectory, location);
    return location;
}

TranscriptCorruptError::TranscriptCorruptError(fs::path path)
    : std::runtime_error("The file \"" + path.filename().string() +
                         "\" couldn't be opened because it isn't in the correct format."),
      path_(std::move(path)) {}

void removeTranscriptRewriteLeftovers(const std::vector<fs::path>& urls) {
    std::map<fs::path, std::set<std::string>> byFolder;
    for (const fs::path& url : urls)
        byFolder[folderOf(url)].insert(temporaryPrefix(url));
    for (const auto& [folder, prefixes] : byFolder)
        removeRewriteLeftoversIn(folder, prefixes);
}

// ---------------------------------------------------------------------------------------------
// TranscriptWriter

TranscriptWriter::TranscriptWriter(fs::path url, const SessionHeader& header) : url_(std::move(url)) {
    createPrivateDirectories(url_.parent_path());
    removeRewriteLeftovers(url_);
    const std::string contents = header.encodedLine() + "\n";
    fd_ = replaceFile(url_, contents, /*synchronise=*/false);
    goodEnd_ = contents.size();
}

TranscriptWriter::TranscriptWriter(AppendingTo existing) : url_(std::move(existing.url)) {
    // Read as well as written: the check of its end below reads through it rather than opening
    // the file a second time, which every chat's reopening at start-up would pay for.
    UniqueFd fd(::open(url_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, url_);
    if (!existing.leftoversRemoved) removeRewriteLeftovers(url_);
    lastSeq_ = existing.lastSeq;

    // A crash mid-append leaves part of a record after the last line feed. Appending after it
    // would glue the next record onto the fragment and make a line no reader can take, so the
    // first write cuts the fragment off; a whole record that only lacks its line feed is kept.
    const std::uint64_t size = fileSize(fd.get(), url_);
    goodEnd_ = size;
    if (size > 0) {
        const int reader = fd.get();
        constexpr std::size_t chunk = 64 * 1024;
        std::uint64_t end = size;
        std::optional<std::uint64_t> lastNewline;
        // Nearly every transcript ends with its line feed: one byte says so, where a whole chunk
        // would read most of a short transcript again at every start.
        if (readAt(reader, size - 1, 1, url_) == "\n") lastNewline = size - 1;
        while (end > 0 && !lastNewline) {
            const std::uint64_t start = end > chunk ? end - chunk : 0;
            const std::string bytes = readAt(reader, start, static_cast<std::size_t>(end - start), url_);
            if (const std::size_t at = bytes.rfind('\n'); at != std::string::npos) lastNewline = start + at;
            end = start;
        }
        if (lastNewline && *lastNewline + 1 == size) {
            // Ends with its line feed: nothing to mend.
        } else if (!lastNewline) {
            // Only a header without its line feed; never cut the header away.
            newlineBeforeWrite_ = true;
        } else {
            const std::string tail =
                readAt(reader, *lastNewline + 1, static_cast<std::size_t>(size - *lastNewline - 1), url_);
            bool whole = true;
            try {
                (void)JSONValue::parse(tail, JSONValue::maxRecordDepth);
            } catch (const JSONError&) {
                whole = false;
            }
            if (whole) {
                newlineBeforeWrite_ = true;
            } else {
                cutBeforeWrite_ = true;
                goodEnd_ = *lastNewline + 1;
            }
        }
    }
    fd_ = std::move(fd);
}

TranscriptWriter::~TranscriptWriter() = default;

void TranscriptWriter::requireOpen() const {
    if (!fd_) throwErrno(EBADF, url_);
}

void TranscriptWriter::writeRecord(std::string_view line) {
    requireOpen();
    if (cutBeforeWrite_) {
        if (::ftruncate(fd_.get(), static_cast<off_t>(goodEnd_)) != 0) throwErrno(errno, url_);
        cutBeforeWrite_ = false;
    }
    std::string record;
    record.reserve(line.size() + 2);
    if (newlineBeforeWrite_) record.push_back('\n');
    record.append(line);
    record.push_back('\n');
    try {
        writeAllOrThrow(fd_.get(), record, url_);
    } catch (...) {
        // Part of the record may have reached the file; take it back now, or before the next
        // write when even that fails, so no later record lands after a fragment.
        cutBeforeWrite_ = ::ftruncate(fd_.get(), static_cast<off_t>(goodEnd_)) != 0;
        throw;
    }
    goodEnd_ += record.size();
    newlineBeforeWrite_ = false;
}

AgentEvent TranscriptWriter::append(const AgentEvent& event) {
    std::lock_guard lock(mutex_);
    if (lastSeq_ == std::numeric_limits<std::uint64_t>::max())
        throw std::overflow_error("Every sequence number of " + url_.string() + " is used");
    ++lastSeq_;
    AgentEvent numbered = event.withSeq(lastSeq_);
    writeRecord(eventLine(numbered));
    return numbered;
}

void TranscriptWriter::appendVerbatim(const AgentEvent& event) {
    std::lock_guard lock(mutex_);
    writeRecord(eventLine(event));
    lastSeq_ = event.seq;
}

void TranscriptWriter::truncate(const std::vector<AgentEvent>& events,
                                const std::optional<SessionHeader>& header) {
    std::lock_guard lock(mutex_);
    requireOpen();
    const std::string old = readWholeFileOrThrow(url_);
    const DecodedTranscript decoded = decodeTranscript(old, url_);
    const std::vector<std::size_t> places = placesAmong(decoded, events);

    std::vector<std::vector<std::string_view>> keptAt(events.size() + 1);
    for (std::size_t i = 0; i < places.size(); ++i)
        keptAt[places[i]].push_back(decoded.undecodable[i].text);
    std::string contents = header ? header->encodedLine() : std::string(decoded.headerLine);
    contents.push_back('\n');
    auto keepLines = [&contents](const std::vector<std::string_view>& lines) {
        for (std::string_view line : lines) {
            contents.append(line);
            contents.push_back('\n');
        }
    };
    keepLines(keptAt[0]);
    for (std::size_t i = 0; i < events.size(); ++i) {
        contents += eventLine(events[i]);
        contents.push_back('\n');
        keepLines(keptAt[i + 1]);
    }
    fd_ = replaceFile(url_, contents, /*synchronise=*/true);
    goodEnd_ = contents.size();
    cutBeforeWrite_ = false;
    newlineBeforeWrite_ = false;
    lastSeq_ = events.empty() ? 0 : events.back().seq;
}

void TranscriptWriter::sync() {
    std::lock_guard lock(mutex_);
    requireOpen();
    if (::fsync(fd_.get()) != 0) throwErrno(errno, url_);
}

void TranscriptWriter::close() {
    std::lock_guard lock(mutex_);
    requireOpen();
    if (::close(fd_.release()) != 0) throwErrno(errno, url_);
}

std::uint64_t TranscriptWriter::lastSeq() const {
    std::lock_guard lock(mutex_);
    return lastSeq_;
}

// ---------------------------------------------------------------------------------------------
// TranscriptReader

TranscriptReader::Contents TranscriptReader::read() const {
    const std::string data = readWholeFileOrThrow(url_);
    DecodedTranscript decoded = decodeTranscript(data, url_);
    Contents contents{SessionHeader::decodeLine(decoded.headerLine), std::move(decoded.events), {}};
    contents.undecodableLines.reserve(decoded.undecodable.size());
    for (const auto& line : decoded.undecodable)
        contents.undecodableLines.push_back(line.lineNumber);
    if (!contents.undecodableLines.empty()) {
        // The numbers only: a line's text is the user's conversation.
        std::string message = url_.string() + ": left out " + std::to_string(contents.undecodableCount()) +
                              " line(s) that do not decode: ";
        for (std::size_t i = 0; i < contents.undecodableLines.size(); ++i)
            message.append(i ? ", " : "").append(std::to_string(contents.undecodableLines[i]));
        logNotice(LogCategory::transcript, message);
    }
    return contents;
}

SessionHeader TranscriptReader::readHeader() const {
    return SessionHeader::decodeLine(readFirstLine(url_));
}

// ---------------------------------------------------------------------------------------------
// TranscriptHeaderRewriter

namespace TranscriptHeaderRewriter {

void rewrite(const fs::path& url, const SessionHeader& header) {
    const std::string data = readWholeFileOrThrow(url);
    removeRewriteLeftovers(url);
    const std::size_t newline = data.find('\n');
    std::string contents = header.encodedLine();
    contents.push_back('\n');
    if (newline != std::string::npos) contents.append(data, newline + 1);
    replaceFile(url, contents, /*synchronise=*/true);
}

SessionHeader destinationHeader(const SessionHeader& header, std::string worktree,
                                std::optional<std::string> nativeTranscriptPath,
                                std::optional<std::string> backendSessionID) {
    SessionHeader moved = header;
    moved.worktree = std::move(worktree);
    moved.nativeTranscriptPath = std::move(nativeTranscriptPath);
    moved.backendSessionID = std::move(backendSessionID);
    return moved;
}

} // namespace TranscriptHeaderRewriter

} // namespace morvane
