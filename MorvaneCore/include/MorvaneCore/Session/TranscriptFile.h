#pragma once

// A chat's durable history: one file of JSON lines, the first a `SessionHeader`, then one
// `AgentEvent` per line in the order written. `TranscriptWriter` numbers and appends events,
// `TranscriptReader` reads a whole file back, `TranscriptHeaderRewriter` replaces the header of
// a transcript that arrived from another machine.
//
// Transcripts can quote whatever an agent saw (keys, account data), so every file here is
// created 0600 and every folder 0700, and whole-file replacements go through a temporary file
// renamed over the old one: a reader or a crash sees the old file or the new one, never a mix.
// A replacement killed before its rename leaves that temporary file (".transcript.jsonl.XXXXXX"
// beside the transcript); opening the transcript for writing removes such leftovers, never a
// copy that a rewrite still in progress holds locked.
//
// A line that does not decode as an event (written by a newer version, or damaged) costs only
// itself: the reader skips it and names it, and every rewrite keeps its bytes where they were.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Line 1 of a transcript. Keys are the field names; the optionals are left out when absent.
struct SessionHeader {
    static constexpr std::int64_t currentVersion = 1; // what this system writes
    static constexpr std::int64_t maxSupported = 1;   // the highest accepted from elsewhere

    std::int64_t version = currentVersion;
    SessionID sessionID;
    BackendID backend = BackendID::claudeCode;
    std::optional<std::string> backendSessionID;
    std::string worktree;
    std::optional<std::string> model;
    std::optional<std::string> nativeTranscriptPath;
    Date createdAt;
    std::optional<std::uint64_t> revertEpoch; // absent until the chat is first reverted

    // The header line as the file holds it (no line feed): sorted keys, unescaped slashes,
    // ISO 8601 times with whole seconds.
    std::string encodedLine() const;
    // Raises JSONError or CodingError.
    static SessionHeader decodeLine(std::string_view line);

    // The standalone document other devices receive: the same keys and times, every "/"
    // escaped, no line feed.
    std::string encodedForWire() const;
    static SessionHeader decodeFromWire(std::string_view bytes);
};
BOOST_DESCRIBE_STRUCT(SessionHeader, (),
                      (version, sessionID, backend, backendSessionID, worktree, model, nativeTranscriptPath,
                       createdAt, revertEpoch))

// The name of every transcript file.
inline constexpr std::string_view transcriptFileName = "transcript.jsonl";

// <transcriptsDirectory>/<session id>/transcript.jsonl. Session identifiers can come from
// peers, so the id becomes a component only through safePathComponent and the result is
// checked to stay inside the folder; raises UnsafePathError otherwise.
std::filesystem::path transcriptLocation(const std::filesystem::path& transcriptsDirectory,
                                         const SessionID& sessionID);

// A transcript with no non-empty line: there is not even a header to read.
class TranscriptCorruptError : public std::runtime_error {
public:
    explicit TranscriptCorruptError(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Removes what rewrites killed before their rename left beside any of `urls` (a copy a live
// rewrite still holds stays), listing each folder once however many of them it holds. Blocking.
void removeTranscriptRewriteLeftovers(const std::vector<std::filesystem::path>& urls);

// The one open writer of a transcript file. Blocking and thread-safe: calls run one at a time,
// so appends never interleave and `lastSeq()` always matches the last record written through
// it. Callers on a strand reach it through their blocking-work executor. Failures raise
// std::system_error (file operations) or the coder's errors.
class TranscriptWriter {
public:
    // Creates the missing folders (0700) and leaves a 0600 file at `url` that holds only the
    // header line, replacing any file there; lastSeq() is 0.
    TranscriptWriter(std::filesystem::path url, const SessionHeader& header);

    struct AppendingTo {
        std::filesystem::path url;
        std::uint64_t lastSeq = 0;
        // Set when removeTranscriptRewriteLeftovers already went through the file's folder.
        bool leftoversRemoved = false;
    };
    // Opens an existing file for appending; a missing file fails and nothing is created.
    // A last line torn by a crash mid-append is cut off before the next write (a whole record
    // that only lacks its line feed gets one), so later lines start on a fresh line.
    explicit TranscriptWriter(AppendingTo existing);

    ~TranscriptWriter(); // closes without synchronising
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;

    // Numbers the event lastSeq() + 1, writes it and returns the numbered copy. The number is
    // used up even when the write fails, so lastSeq() never goes down. Raises
    // std::overflow_error, writing nothing, once every number is used.
    AgentEvent append(const AgentEvent& event);
    // Writes the event with its own number (mirrors of other machines' transcripts); on
    // success lastSeq() becomes that number, even when lower.
    void appendVerbatim(const AgentEvent& event);
    // Replaces the file by the header line and `events` (their numbers kept), through a new
    // file renamed over the old one and synchronised. Without a header the file's current
    // header (its first non-empty line, as the reader takes it) is kept byte for byte. Lines
    // of the old file that do not decode as events are kept too, each after the event it
    // followed (or, when that event is gone, before the first event numbered above it), so
    // that a rewrite never loses what this version cannot read; a torn last line is not kept.
    // Raises TranscriptCorruptError when the file has no header to keep. On any failure the
    // file and lastSeq() stay as they were; on success lastSeq() is the last event's number,
    // or 0.
    void truncate(const std::vector<AgentEvent>& events, const std::optional<SessionHeader>& header);

    void sync();
    void close(); // later writes fail
    std::uint64_t lastSeq() const;
    const std::filesystem::path& url() const { return url_; }

private:
    void writeRecord(std::string_view line);
    void requireOpen() const;

    const std::filesystem::path url_;
    mutable std::mutex mutex_;
    UniqueFd fd_;
    std::uint64_t lastSeq_ = 0;
    std::uint64_t goodEnd_ = 0;       // where the last whole record ends
    bool cutBeforeWrite_ = false;     // bytes past goodEnd_ are a torn record
    bool newlineBeforeWrite_ = false; // the file's last record lacks its line feed
};

// Reads a whole transcript. Plain synchronous code for any thread.
class TranscriptReader {
public:
    struct Contents {
        SessionHeader header;
        std::vector<AgentEvent> events; // in file order
        // The numbers (from 1, blank lines counted) of the lines after the header that did not
        // decode as events, in file order.
        std::vector<std::size_t> undecodableLines;

        std::size_t undecodableCount() const { return undecodableLines.size(); }
    };

    explicit TranscriptReader(std::filesystem::path url) : url_(std::move(url)) {}

    // Blank lines are skipped. A last line without its line feed that is no JSON at all is
    // a record torn by a crash mid-append and is left out silently, so the history before it
    // survives; any other event line that does not decode is left out and listed in
    // `undecodableLines`. The header (the first non-empty line) must decode. Raises
    // std::system_error when the file can't be read, TranscriptCorruptError when it has no
    // non-empty line, and the coder's errors for a header it cannot take.
    Contents read() const;
    // The first line alone (a blank first line fails to decode).
    SessionHeader readHeader() const;

    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
};

namespace TranscriptHeaderRewriter {
// Replaces the first line of the existing file at `url` by `header`, atomically; the old file
// stays in place when anything fails.
void rewrite(const std::filesystem::path& url, const SessionHeader& header);
// The header a transcript gets on the machine it moves to: `worktree`, `nativeTranscriptPath`
// and `backendSessionID` from the arguments (absent arguments make absent fields), the rest
// kept.
SessionHeader destinationHeader(const SessionHeader& header, std::string worktree,
                                std::optional<std::string> nativeTranscriptPath,
                                std::optional<std::string> backendSessionID);
} // namespace TranscriptHeaderRewriter

} // namespace morvane
