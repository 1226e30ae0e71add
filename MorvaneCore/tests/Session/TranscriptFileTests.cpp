/*
 * Pins down the transcript file, a header line followed by one JSON event per line, and what its
 * writer, reader and header rewriter do to it. Most tests build a file in a temporary folder, run
 * one of these over it, and compare raw bytes as well as what the reader returns. The writer hands
 * out event numbers, but on reopening it takes the last number from its caller, who reads the file
 * first. Failed writes, torn last lines and lines that do not decode are covered too: earlier
 * records must come through them unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"
#include "SessionFileTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

const Date may1 = Date::fromUnixSeconds(1714564800); // 2024-05-01T12:00:00Z

// Leaves the optional fields unset, so its encoded line holds just the five required keys. Tests
// that need an optional set it on their own copy.
SessionHeader sampleHeader() {
    SessionHeader h;
    h.sessionID = SessionID("S-1");
    h.backend = BackendID::codex;
    h.worktree = "/work/trees/S-1";
    h.createdAt = may1;
    return h;
}

// The number defaults to 0 because append replaces it. Tests that build lines by hand or call
// appendVerbatim pass a real one.
AgentEvent userTextEvent(std::string text, std::uint64_t seq = 0) {
    return AgentEvent{
        SessionID("S-1"), seq,          may1,
        BackendID::codex, std::nullopt, AgentEvent::Kind(kind::UserText{TextChunk{"m1", std::move(text)}})};
}

// Gives an empty string for another kind of event, so a wrong kind shows up as a text mismatch.
std::string textOf(const AgentEvent& e) {
    const TextChunk* chunk = e.kind.payloadIf<kind::UserText>();
    return chunk ? chunk->text : "";
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileHeader, LineFormSortsKeysKeepsSlashesAndOmitsAbsentOptionals) {
    const SessionHeader h = sampleHeader();
    EXPECT_EQ(h.encodedLine(),
              "{\"backend\":\"codex\",\"createdAt\":\"2024-05-01T12:00:00Z\",\"sessionID\":\"S-1\","
              "\"version\":1,\"worktree\":\"/work/trees/S-1\"}");
    const SessionHeader back = SessionHeader::decodeLine(h.encodedLine());
    EXPECT_EQ(back, h);
    EXPECT_FALSE(back.revertEpoch);

    SessionHeader full = h;
    full.backendSessionID = "b-1";
    full.model = "m";
    full.nativeTranscriptPath = "/n/t.jsonl";
    // The largest 64-bit unsigned value. A detour through a signed integer or a double would not
    // bring it back intact.
    full.revertEpoch = 18446744073709551615u;
    EXPECT_EQ(SessionHeader::decodeLine(full.encodedLine()), full);
    // Guards the comparisons above: equality that ignored the optional fields would let them pass
    // for nothing.
    EXPECT_NE(SessionHeader::decodeLine(full.encodedLine()), h);
}

TEST(TranscriptFileHeader, WireFormEscapesSlashesAndRoundTrips) {
    SessionHeader h = sampleHeader();
    h.revertEpoch = 3;
    const std::string wire = h.encodedForWire();
    // The escaped slashes are the difference from the line form. Both spell the same JSON string,
    // so decoding gives back the same path.
    EXPECT_NE(wire.find("\"\\/work\\/trees\\/S-1\""), std::string::npos) << wire;
    EXPECT_EQ(wire.find('\n'), std::string::npos);
    EXPECT_EQ(SessionHeader::decodeFromWire(wire), h);
}

TEST(TranscriptFileHeader, EveryRequiredKeyIsRequired) {
    const JSONValue full = JSONValue::parse(sampleHeader().encodedLine());
    for (const char* key : {"version", "sessionID", "backend", "worktree", "createdAt"}) {
        // A fresh copy per round, so that exactly one key is missing each time.
        JSONValue without = full;
        without.mutableObject()->erase(key);
        EXPECT_THROW(SessionHeader::decodeLine(without.encodedData()), CodingError) << key;
    }
    // An explicit null in an optional field counts as absent and is not a type error.
    JSONValue nullOptional = full;
    nullOptional.mutableObject()->set("model", JSONValue());
    EXPECT_FALSE(SessionHeader::decodeLine(nullOptional.encodedData()).model);
}

TEST(TranscriptFileHeader, DestinationHeaderTakesTheMachineLocalFields) {
    SessionHeader h = sampleHeader();
    h.backendSessionID = "old";
    h.model = "m";
    h.nativeTranscriptPath = "/old/native.jsonl";
    h.revertEpoch = 2;
    // The last two arguments are the native transcript path and the backend session ID. Passing
    // nullopt clears the field: "old" is gone afterwards, not carried over.
    const SessionHeader moved = TranscriptHeaderRewriter::destinationHeader(
        h, "/new/tree", std::string("/new/native.jsonl"), std::nullopt);
    EXPECT_EQ(moved.worktree, "/new/tree");
    EXPECT_EQ(moved.nativeTranscriptPath, "/new/native.jsonl");
    EXPECT_FALSE(moved.backendSessionID);
    EXPECT_EQ(moved.model, "m");
    EXPECT_EQ(moved.revertEpoch, 2u);
    EXPECT_EQ(moved.sessionID, h.sessionID);
    EXPECT_EQ(moved.createdAt, h.createdAt);
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileWriter, CreatingReplacesAnyFileAndMakesPrivateFolders) {
    TempDir tmp;
    // Neither folder exists yet, so the writer has to create both, and both must come out with
    // mode 0700.
    const fs::path url = tmp.path / "a" / "b" / "transcript.jsonl";
    {
        TranscriptWriter writer(url, sampleHeader());
        EXPECT_EQ(writer.lastSeq(), 0u);
    }
    EXPECT_EQ(readFile(url), sampleHeader().encodedLine() + "\n");
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(modeOf(tmp.path / "a"), 0700u);
    EXPECT_EQ(modeOf(tmp.path / "a" / "b"), 0700u);

    // An old, readable file there is replaced by a private one holding only the header.
    writeFile(url, "old line 1\nold line 2\n");
    ::chmod(url.c_str(), 0644);
    TranscriptWriter again(url, sampleHeader());
    // The second writer is still open here, so its header must reach the file during construction
    // and not at close.
    EXPECT_EQ(readFile(url), sampleHeader().encodedLine() + "\n");
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(namesIn(url.parent_path()), std::vector<std::string>{"transcript.jsonl"});
}

TEST(TranscriptFileWriter, AppendNumbersFromOneAndReadsBack) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    TranscriptWriter writer(url, sampleHeader());
    std::vector<AgentEvent> written;
    // The incoming numbers 99, 0 and 7 are ignored and become 1, 2 and 3. The returned event
    // carries the assigned number, which is why the returned values are the ones compared with the
    // reader's.
    for (std::uint64_t given : {99u, 0u, 7u})
        written.push_back(writer.append(userTextEvent("see a/b", given)));
    EXPECT_EQ(written[0].seq, 1u);
    EXPECT_EQ(written[1].seq, 2u);
    EXPECT_EQ(written[2].seq, 3u);
    EXPECT_EQ(writer.lastSeq(), 3u);

    // Read while the writer is open and without a sync: an append is visible to readers as soon as
    // it returns.
    const TranscriptReader::Contents contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, sampleHeader());
    EXPECT_EQ(contents.events, written);

    // Sorted keys at every level, slashes as they are, ISO times, one record per line.
    const std::string file = readFile(url);
    // With the first line feed at N and the second at M, this takes M - N characters from N + 1,
    // which is the event line including its own line feed.
    const std::string firstEvent =
        file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n'));
    EXPECT_EQ(firstEvent,
              "{\"at\":\"2024-05-01T12:00:00Z\",\"backend\":\"codex\",\"kind\":{\"isPartial\":false,"
              "\"messageID\":\"m1\",\"text\":\"see a/b\",\"type\":\"userText\"},\"seq\":1,"
              "\"sessionID\":\"S-1\"}\n");
}

TEST(TranscriptFileWriter, ReopeningContinuesFromTheGivenNumber) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    { TranscriptWriter(url, sampleHeader()).append(userTextEvent("one")); }
    // The file's last event is number 1, yet numbering goes on from 41. The writer does not work
    // the number out from the file, so a caller that passes a wrong one gets wrong numbers.
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 41});
    EXPECT_EQ(writer.lastSeq(), 41u);
    EXPECT_EQ(writer.append(userTextEvent("two")).seq, 42u);
    const auto events = TranscriptReader(url).read().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].seq, 42u);
}

TEST(TranscriptFileWriter, ReopeningAMissingFileFailsAndCreatesNothing) {
    TempDir tmp;
    const fs::path url = tmp.path / "gone" / "transcript.jsonl";
    EXPECT_THROW(TranscriptWriter(TranscriptWriter::AppendingTo{url, 0}), std::system_error);
    // Opening to append makes neither the file nor its folder, unlike opening with a header.
    EXPECT_FALSE(fs::exists(url.parent_path()));
}

TEST(TranscriptFileWriter, AppendVerbatimKeepsTheEventsNumber) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    { TranscriptWriter(url, sampleHeader()); }
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 12});
    writer.appendVerbatim(userTextEvent("mirrored", 7));
    // The counter follows the event even downwards, here from 12 to 7, so a later append would
    // continue at 8.
    EXPECT_EQ(writer.lastSeq(), 7u);
    EXPECT_EQ(TranscriptReader(url).read().events.at(0).seq, 7u);
}

TEST(TranscriptFileWriter, NumberingStopsAtTheLargestNumberInsteadOfWrapping) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    { TranscriptWriter(url, sampleHeader()); }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, max});
    // One more would wrap to 0. The refusal comes before any byte is written, so the file still
    // holds the header alone.
    EXPECT_THROW(writer.append(userTextEvent("x")), std::overflow_error);
    EXPECT_EQ(writer.lastSeq(), max);
    EXPECT_EQ(readFile(url), sampleHeader().encodedLine() + "\n");
}

TEST(TranscriptFileWriter, ClosedWriterRefusesWrites) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    TranscriptWriter writer(url, sampleHeader());
    writer.append(userTextEvent("one"));
    writer.sync();
    // From here on each call throws, a second close included, and the refused append and truncate
    // leave the one stored event as it was.
    writer.close();
    EXPECT_THROW(writer.append(userTextEvent("two")), std::system_error);
    EXPECT_THROW(writer.truncate({}, sampleHeader()), std::system_error);
    EXPECT_THROW(writer.sync(), std::system_error);
    EXPECT_THROW(writer.close(), std::system_error);
    EXPECT_EQ(TranscriptReader(url).read().events.size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileTruncate, WithoutHeaderOrEventsKeepsTheOldFirstLine) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    // The first line is valid JSON but no header. It survives because a truncate without a new
    // header copies that line as bytes and does not decode it.
    writeFile(url, "{\"not\":\"checked\"}\n" + userTextEvent("a", 1).jsonLine({DateCoding::iso8601}) + "\n");
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 1});
    writer.truncate({}, std::nullopt);
    EXPECT_EQ(readFile(url), "{\"not\":\"checked\"}\n");
    EXPECT_EQ(writer.lastSeq(), 0u);
}

TEST(TranscriptFileTruncate, NewHeaderAndEventsReplaceTheFileByRename) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    TranscriptWriter writer(url, sampleHeader());
    std::vector<AgentEvent> kept;
    for (const char* t : {"one", "two", "three"})
        kept.push_back(writer.append(userTextEvent(t)));
    // Dropping "three" leaves 1 and 2. The counter falls back to 2 with the truncate, so the next
    // event takes number 3 again.
    kept.pop_back();
    // Renaming a new file over the old one changes the inode behind the path, while writing in
    // place would keep it. Comparing st_ino tells the two apart.
    struct stat before {};
    ::stat(url.c_str(), &before);

    SessionHeader reverted = sampleHeader();
    reverted.revertEpoch = 1;
    writer.truncate(kept, reverted);

    struct stat after {};
    ::stat(url.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place rather than renamed over";
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"transcript.jsonl"});
    EXPECT_EQ(writer.lastSeq(), 2u);

    // The writer now appends to the new file.
    const AgentEvent next = writer.append(userTextEvent("four"));
    EXPECT_EQ(next.seq, 3u);
    const TranscriptReader::Contents contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, reverted);
    ASSERT_EQ(contents.events.size(), 3u);
    EXPECT_EQ(textOf(contents.events[0]), "one");
    EXPECT_EQ(textOf(contents.events[1]), "two");
    EXPECT_EQ(contents.events[2], next);
}

TEST(TranscriptFileTruncate, FailedRewriteLeavesFileAndCounterUnchanged) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    TranscriptWriter writer(url, sampleHeader());
    std::vector<AgentEvent> events;
    for (const char* t : {"one", "two", "three"})
        events.push_back(writer.append(userTextEvent(t)));
    const std::string original = readFile(url);

    // An event that cannot be encoded fails before anything is written.
    AgentEvent bad{SessionID("S-1"),
                   2,
                   may1,
                   BackendID::codex,
                   std::nullopt,
                   AgentEvent::Kind(kind::Usage{Usage{.costUSD = std::nan("")}})};
    // The good event comes first and the bad one second, so the rewrite must encode the whole list
    // before it touches the file. NaN has no JSON form, hence the error.
    EXPECT_THROW(writer.truncate({events[0], bad}, std::nullopt), JSONError);
    EXPECT_EQ(readFile(url), original);
    EXPECT_EQ(writer.lastSeq(), 3u);

    // A write that fails part-way through the new file leaves the old one in place.
    std::string big(4096, 'x');
    {
        // The 4096-character event does not fit in the old size plus 100 bytes, so the write runs
        // out part-way. The limit ends with the block, which lets the append below grow the file
        // again.
        FileSizeLimit limit(original.size() + 100);
        EXPECT_THROW(writer.truncate({events[0], userTextEvent(big, 1)}, std::nullopt), std::system_error);
    }
    EXPECT_EQ(readFile(url), original);
    EXPECT_EQ(writer.lastSeq(), 3u);
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"transcript.jsonl"})
        << "temporary file left behind";

    // After two failed rewrites the writer still appends to the old file and still counts from 3.
    EXPECT_EQ(writer.append(userTextEvent("four")).seq, 4u);
    EXPECT_EQ(TranscriptReader(url).read().events.size(), 4u);
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileTornLine, ReaderKeepsWholeLinesAndWriterStartsAFreshLine) {
    struct Case {
        const char* name;
        bool tailIsWholeRecord; // a record that only lacks its line feed, or a torn fragment
        // Also the number of the last event kept, since the events are numbered from 1 without
        // gaps.
        std::size_t eventsKept;
    };
    for (const Case& c : {Case{"torn fragment", false, 2}, Case{"whole record, no line feed", true, 3}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path url = tmp.path / "transcript.jsonl";
        {
            TranscriptWriter writer(url, sampleHeader());
            writer.append(userTextEvent("one"));
            writer.append(userTextEvent("two"));
        }
        const std::string third = userTextEvent("three", 3).jsonLine({DateCoding::iso8601});
        {
            std::ofstream out(url, std::ios::binary | std::ios::app);
            // Half a record ends inside its JSON object and cannot parse, while the whole one
            // lacks nothing but the line feed.
            out << (c.tailIsWholeRecord ? third : third.substr(0, third.size() / 2));
        }

        const auto before = TranscriptReader(url).read().events;
        ASSERT_EQ(before.size(), c.eventsKept);
        EXPECT_EQ(before.back().seq, c.eventsKept);

        // The store reopens with the number of the last event it read.
        TranscriptWriter writer(TranscriptWriter::AppendingTo{url, before.back().seq});
        const AgentEvent next = writer.append(userTextEvent("next"));
        // A whole third record keeps its number and the next gets 4. A torn one is as if never
        // written, so the next gets 3.
        EXPECT_EQ(next.seq, c.eventsKept + 1);
        writer.close();

        const auto after = TranscriptReader(url).read().events;
        ASSERT_EQ(after.size(), c.eventsKept + 1);
        EXPECT_EQ(after.back(), next);
        const std::string file = readFile(url);
        EXPECT_EQ(file.back(), '\n');
        // One line feed for the header, one per kept event and one for the new event. For the torn
        // case that is 4, which shows that the fragment was removed and not merely ended with a
        // line feed of its own.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(c.eventsKept + 2));
    }
}

TEST(TranscriptFileTornLine, HeaderWithoutLineFeedIsKeptAndFollowedByAFreshLine) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    writeFile(url, sampleHeader().encodedLine());
    // The writer has to end the header line before it writes, or the first event would be glued to
    // the header and neither would decode.
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 0});
    writer.append(userTextEvent("one"));
    const auto contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, sampleHeader());
    ASSERT_EQ(contents.events.size(), 1u);
    EXPECT_EQ(contents.events[0].seq, 1u);
}

TEST(TranscriptFileTornLine, FailedAppendTakesBackItsPartialRecord) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    TranscriptWriter writer(url, sampleHeader());
    writer.append(userTextEvent("one"));
    const std::string original = readFile(url);
    {
        // Room for part of the record only: the write stops short, then fails.
        FileSizeLimit limit(original.size() + 20);
        EXPECT_THROW(writer.append(userTextEvent(std::string(500, 'y'))), std::system_error);
    }
    EXPECT_EQ(readFile(url), original);
    EXPECT_EQ(writer.lastSeq(), 2u) << "a failed append never lowers the counter";
    // The failed append used up number 2, so the file goes from 1 to 3. Readers have to accept
    // such a gap.
    EXPECT_EQ(writer.append(userTextEvent("three")).seq, 3u);
    const auto events = TranscriptReader(url).read().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].seq, 3u);
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileReader, LineLayoutCases) {
    const std::string header = sampleHeader().encodedLine();
    const std::string e1 = userTextEvent("one", 1).jsonLine({DateCoding::iso8601});
    const std::string e2 = userTextEvent("two", 2).jsonLine({DateCoding::iso8601});
    JSONValue v2 = JSONValue::parse(header);
    v2.mutableObject()->set("version", JSONValue(std::int64_t(2)));
    // Well-formed JSON with the usual fields, whose kind is the one thing that cannot be decoded.
    const std::string unknownKind =
        "{\"at\":\"2024-05-01T12:00:00Z\",\"backend\":\"codex\",\"kind\":{\"type\":\"bogus\"},\"seq\":3,"
        "\"sessionID\":\"S-1\"}";
    struct Case {
        const char* name;
        std::string file;
        std::size_t events;
        std::vector<std::size_t> undecodableLines;
    };
    const Case cases[] = {
        {"blank lines, no final line feed", header + "\n\n" + e1 + "\n\n\n" + e2, 2, {}},
        {"blank first line", "\n" + header + "\n" + e1 + "\n", 1, {}},
        {"version 2 is not compared", v2.encodedData() + "\n" + e1 + "\n", 1, {}},
        {"unknown kind", header + "\n" + e1 + "\n" + unknownKind + "\n", 1, {3}},
        // JSON, so no torn record: a whole line this version cannot take.
        {"unknown kind on an unterminated last line", header + "\n" + e1 + "\n" + unknownKind, 1, {3}},
        {"broken whole line in the middle", header + "\n\n{\"at\":\n" + e1 + "\n", 1, {3}},
        {"torn last line is not counted", header + "\n" + e1 + "\n{\"at\":", 1, {}},
        {"header only", header + "\n", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path url = tmp.path / "transcript.jsonl";
        writeFile(url, c.file);
        const auto contents = TranscriptReader(url).read();
        EXPECT_EQ(contents.events.size(), c.events);
        EXPECT_EQ(contents.undecodableLines, c.undecodableLines);
        EXPECT_EQ(contents.undecodableCount(), c.undecodableLines.size());
    }
}

// Event lines that do not decode are left out and reported, but the header gets no such leniency,
// even with a good event after it.
TEST(TranscriptFileReader, AHeaderThatDoesNotDecodeStillFailsTheRead) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    writeFile(url,
              "{\"not\":\"a header\"}\n" + userTextEvent("one", 1).jsonLine({DateCoding::iso8601}) + "\n");
    EXPECT_THROW(TranscriptReader(url).read(), CodingError);
}

TEST(TranscriptFileReader, NoNonEmptyLineIsACorruptFile) {
    for (const std::string& file : {std::string(), std::string("\n\n\n")}) {
        TempDir tmp;
        const fs::path url = tmp.path / "transcript.jsonl";
        writeFile(url, file);
        // Caught by hand rather than with EXPECT_THROW because the error's path is checked as
        // well.
        try {
            TranscriptReader(url).read();
            ADD_FAILURE() << "read an empty transcript";
        } catch (const TranscriptCorruptError& e) {
            EXPECT_EQ(e.path(), url);
        }
    }
}

TEST(TranscriptFileReader, ReadHeaderTakesOnlyTheFirstLine) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    // The broken second line would show up if readHeader looked past the first line feed.
    writeFile(url, sampleHeader().encodedLine() + "\n{broken");
    EXPECT_EQ(TranscriptReader(url).readHeader(), sampleHeader());
    writeFile(url, sampleHeader().encodedLine());
    EXPECT_EQ(TranscriptReader(url).readHeader(), sampleHeader());
    // A blank first line makes readHeader fail, whereas read skips it, as the layout cases above
    // show.
    writeFile(url, "\n" + sampleHeader().encodedLine() + "\n");
    EXPECT_ANY_THROW(TranscriptReader(url).readHeader());
    EXPECT_THROW(TranscriptReader(tmp.path / "missing.jsonl").readHeader(), std::system_error);
    EXPECT_THROW(TranscriptReader(tmp.path / "missing.jsonl").read(), std::system_error);
}

// ---------------------------------------------------------------------------------------------
// Lines this version cannot decode

// A header, a good event, an event whose date this version refuses, a line of garbage and a
// second good event.
// The lines as the writer writes them, so that a rewrite of the same events gives the same bytes.
std::string lineOf(const AgentEvent& event) {
    return toJSONText(event, CodingOptions{DateCoding::iso8601});
}

// Expects a line carrying the date of may1. On a line without it, find returns npos and replace
// throws std::out_of_range, so a misuse cannot pass unnoticed.
std::string withDateText(std::string line, const std::string& date) {
    const std::string valid = "2024-05-01T12:00:00Z";
    line.replace(line.find(valid), valid.size(), date);
    return line;
}

struct FileWithUndecodableLines {
    std::string header = sampleHeader().encodedLine();
    std::string first = lineOf(userTextEvent("one", 1));
    std::string badDate = withDateText(lineOf(userTextEvent("lost?", 2)), "1 May 2024, noon");
    // The 0xff byte is not valid UTF-8, so this line survives a rewrite only if it is carried as
    // raw bytes.
    std::string garbage = "\x01garbage that is no JSON \xff";
    std::string second = lineOf(userTextEvent("two", 3));

    std::string text() const {
        return header + "\n" + first + "\n" + badDate + "\n" + garbage + "\n" + second + "\n";
    }
};

TEST(TranscriptFileUndecodable, ReaderKeepsTheOtherEventsAndNamesTheLines) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    const FileWithUndecodableLines f;
    writeFile(url, f.text());
    // The date really is refused on its own, so the case tests what it says.
    ASSERT_THROW(AgentEvent::fromJSONLine(f.badDate, {DateCoding::iso8601}), CodingError);

    const auto contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, sampleHeader());
    ASSERT_EQ(contents.events.size(), 2u);
    EXPECT_EQ(textOf(contents.events[0]), "one");
    EXPECT_EQ(textOf(contents.events[1]), "two");
    EXPECT_EQ(contents.undecodableCount(), 2u);
    EXPECT_EQ(contents.undecodableLines, (std::vector<std::size_t>{3, 4}));
}

TEST(TranscriptFileUndecodable, ReaderLogsTheFileAndLineNumbersButNoText) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    const FileWithUndecodableLines f;
    writeFile(url, f.text());
    {
        CapturedLog log;
        TranscriptReader(url).read();
        // Comparing the whole record list fixes level, category and text, and also that one read
        // gives a single notice, not one per line.
        const LogRecord expected{LogLevel::notice, LogCategory::transcript,
                                 url.string() + ": left out 2 line(s) that do not decode: 3, 4"};
        EXPECT_EQ(log.records(), std::vector<LogRecord>{expected});
    }
    // A file that decodes whole, or only lost a torn last record, is no news.
    for (const std::string& file :
         {f.header + "\n" + f.first + "\n", f.header + "\n" + f.first + "\n{\"at\":"}) {
        writeFile(url, file);
        CapturedLog log;
        TranscriptReader(url).read();
        EXPECT_TRUE(log.records().empty());
    }
}

TEST(TranscriptFileUndecodable, RewritesKeepTheLinesBytesInPlace) {
    const FileWithUndecodableLines f;
    // The two lines are neighbours in the file and stay together, in this order, in each expected
    // result.
    const std::string bad = f.badDate + "\n" + f.garbage + "\n";
    SessionHeader reverted = sampleHeader();
    reverted.revertEpoch = 1;
    const AgentEvent one = userTextEvent("one", 1);
    const AgentEvent two = userTextEvent("two", 3);
    struct Case {
        const char* name;
        std::vector<AgentEvent> events;
        std::optional<SessionHeader> header;
        std::string expected;
    };
    // The undecodable lines keep their place by the number of the event before them, here 1. Event
    // 3 is above that, so they go ahead of it; when no such event is kept, they end the file.
    const Case cases[] = {
        {"same events, header kept", {one, two}, std::nullopt, f.text()},
        {"new header",
         {one, two},
         reverted,
         reverted.encodedLine() + "\n" + f.first + "\n" + bad + f.second + "\n"},
        {"the event after them cut", {one}, std::nullopt, f.header + "\n" + f.first + "\n" + bad},
        // The event they followed is gone: they stay before the first one numbered above it.
        {"the event before them cut", {two}, std::nullopt, f.header + "\n" + bad + f.second + "\n"},
        {"every event cut", {}, std::nullopt, f.header + "\n" + bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path url = tmp.path / "transcript.jsonl";
        writeFile(url, f.text());
        // 3 is the number of the last event that decodes, the same value a caller would get from
        // the reader.
        TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 3});
        writer.truncate(c.events, c.header);
        EXPECT_EQ(readFile(url), c.expected);
        EXPECT_EQ(TranscriptReader(url).read().undecodableCount(), 2u);
    }
}

TEST(TranscriptFileUndecodable, MirrorTruncationGoesThroughTheReaderAndKeepsThem) {
    // The reader's events are what callers hand back to truncate: the lines it skipped must
    // come through that round trip too, and appends continue after them.
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    const FileWithUndecodableLines f;
    writeFile(url, f.text());
    const auto contents = TranscriptReader(url).read();
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, contents.events.back().seq});
    // Same events and same header, so the rewrite has to reproduce the file byte for byte. The
    // final comparison depends on that, with one new line behind the old text.
    writer.truncate(contents.events, contents.header);
    const AgentEvent next = writer.append(userTextEvent("three"));
    EXPECT_EQ(next.seq, 4u);
    EXPECT_EQ(readFile(url), f.text() + lineOf(next) + "\n");
}

TEST(TranscriptFileTruncate, WithoutHeaderKeepsTheHeaderBehindABlankFirstLine) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    const std::string e1 = lineOf(userTextEvent("one", 1));
    const std::string e2 = lineOf(userTextEvent("two", 2));
    writeFile(url, "\n\n" + sampleHeader().encodedLine() + "\n" + e1 + "\n" + e2 + "\n");
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 2});
    writer.truncate({userTextEvent("one", 1)}, std::nullopt);
    // The header to keep is the first line that is not blank. The blank lines ahead of it are
    // dropped, so the rewritten file starts with the header.
    EXPECT_EQ(readFile(url), sampleHeader().encodedLine() + "\n" + e1 + "\n");
    const auto contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, sampleHeader());
    EXPECT_EQ(contents.events.size(), 1u);
}

TEST(TranscriptFileTruncate, WithoutHeaderRefusesAFileWithNoHeaderToKeep) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    writeFile(url, "\n\n");
    TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 0});
    // With no new header given and none in the file, the result would have no valid first line.
    // The truncate throws instead and leaves the file as it is.
    EXPECT_THROW(writer.truncate({userTextEvent("one", 1)}, std::nullopt), TranscriptCorruptError);
    EXPECT_EQ(readFile(url), "\n\n");
}

// ---------------------------------------------------------------------------------------------
// Leftovers of a rewrite that was killed before its rename

TEST(TranscriptFileLeftovers, OpeningRemovesOnlyThisTranscriptsDeadTemporaryCopies) {
    // A way of reaching the clearing of leftovers. The same folder is set up for each, and the
    // outcome must be the same.
    struct Opening {
        const char* name;
        std::function<void(const fs::path&)> open;
    };
    const Opening openings[] = {
        {"reopened for appending",
         [](const fs::path& url) {
             TranscriptWriter writer(TranscriptWriter::AppendingTo{url, 0});
         }},
        {"created anew", [](const fs::path& url) { TranscriptWriter writer(url, sampleHeader()); }},
        {"header rewritten",
         [](const fs::path& url) { TranscriptHeaderRewriter::rewrite(url, sampleHeader()); }},
        {"cleared with other transcripts",
         [](const fs::path& url) {
             // Names the transcript twice and a second one that does not exist; neither may cause
             // an error or remove more.
             removeTranscriptRewriteLeftovers({url, url.parent_path() / "second.jsonl", url});
         }},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        TempDir tmp;
        const fs::path url = tmp.path / "transcript.jsonl";
        writeFile(url, sampleHeader().encodedLine() + "\n");
        // A leading dot, the transcript's name, a dot and six letters or digits, with nobody
        // holding a lock: all of this together marks a dead copy.
        for (const char* dead :
             {".transcript.jsonl.AbC123", ".transcript.jsonl.zzzzzz", ".transcript.jsonl.000000"})
            writeFile(tmp.path / dead, std::string(1000, 'x'));
        const std::vector<std::string> unrelated = {
            ".other.jsonl.AbC123",     // another file's copy
            ".transcript.jsonl.AbC12", // not the six characters mkostemp writes
            ".transcript.jsonl.AbC1234",
            ".transcript.jsonl.Ab-123",
            "transcript.jsonl.AbC123", // no leading dot
            "notes.txt",
        };
        for (const std::string& name : unrelated)
            writeFile(tmp.path / name, "keep");
        // Named like a copy but no file of ours: a folder and a link are never followed or removed.
        fs::create_directory(tmp.path / ".transcript.jsonl.Folder");
        // Folder, Linked and Busy00 are six characters long too, so their names match the pattern.
        // What spares them is the type of the entry or the lock. The target must also keep its
        // content, which is checked at the end.
        writeFile(tmp.path / "target", "keep");
        fs::create_symlink(tmp.path / "target", tmp.path / ".transcript.jsonl.Linked");
        // A rewrite running right now (another writer) holds its copy's lock: it stays.
        writeFile(tmp.path / ".transcript.jsonl.Busy00", "in progress");
        const int busy = ::open((tmp.path / ".transcript.jsonl.Busy00").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(busy, 0);
        // An flock lock belongs to the open file, not to the process, so the code under test meets
        // this lock as it would another process's. The descriptor must stay open until the opening
        // is over, since closing it gives up the lock.
        ASSERT_EQ(::flock(busy, LOCK_EX), 0);

        opening.open(url);
        ::close(busy);

        std::vector<std::string> expected = unrelated;
        for (const char* name : {"transcript.jsonl", "target", ".transcript.jsonl.Folder",
                                 ".transcript.jsonl.Linked", ".transcript.jsonl.Busy00"})
            expected.emplace_back(name);
        // The folder listing is compared in sorted order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(tmp.path), expected);
        EXPECT_EQ(readFile(tmp.path / "target"), "keep");
    }
}

TEST(TranscriptFileLeftovers, OneClearingServesEveryTranscriptItNamesAndAReopeningAfterItListsNothing) {
    TempDir tmp;
    // Two transcripts share a folder and the third has its own, so one call has to clear more than
    // one folder.
    const std::vector<fs::path> urls = {tmp.path / "a.jsonl", tmp.path / "b.jsonl",
                                        tmp.path / "chat" / "transcript.jsonl"};
    for (const fs::path& url : urls) {
        writeFile(url, sampleHeader().encodedLine() + "\n");
        writeFile(url.parent_path() / ("." + url.filename().string() + ".Dead00"), "x");
    }
    // Has the form of a leftover and lies in a cleared folder, but c.jsonl is not in the list, so
    // it stays.
    writeFile(tmp.path / ".c.jsonl.Dead00", "not named");

    removeTranscriptRewriteLeftovers(urls);

    EXPECT_EQ(namesIn(tmp.path), (std::vector<std::string>{".c.jsonl.Dead00", "a.jsonl", "b.jsonl", "chat"}));
    EXPECT_EQ(namesIn(tmp.path / "chat"), std::vector<std::string>{"transcript.jsonl"});
    // A reopening told the clearing is done leaves the folder alone.
    writeFile(tmp.path / ".a.jsonl.Later0", "x");
    // The third value says that leftovers are already cleared. Later0 would match as a dead copy,
    // so its survival shows that the search was skipped.
    TranscriptWriter writer(TranscriptWriter::AppendingTo{urls[0], 0, true});
    EXPECT_TRUE(fs::exists(tmp.path / ".a.jsonl.Later0"));
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileHeaderRewriter, ReplacesOnlyTheFirstLine) {
    TempDir tmp;
    const fs::path url = tmp.path / "transcript.jsonl";
    std::vector<AgentEvent> events;
    {
        TranscriptWriter writer(url, sampleHeader());
        events.push_back(writer.append(userTextEvent("one")));
        events.push_back(writer.append(userTextEvent("two")));
    }
    ::chmod(url.c_str(), 0644);
    // The third argument clears the native path and the fourth the backend session ID; both are
    // unset in the sample anyway, so the worktree is the only change.
    const SessionHeader moved =
        TranscriptHeaderRewriter::destinationHeader(sampleHeader(), "/elsewhere", std::nullopt, std::nullopt);
    TranscriptHeaderRewriter::rewrite(url, moved);
    const auto contents = TranscriptReader(url).read();
    EXPECT_EQ(contents.header, moved);
    EXPECT_EQ(contents.events, events);
    // The mode was loosened to 0644 before the rewrite. The new file is private again and does not
    // copy the old mode.
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"transcript.jsonl"});

    // Without a line feed the whole content counts as the first line and is replaced. It is not
    // JSON either, so the rewriter does not decode what it replaces.
    writeFile(url, "no line feed at all");
    TranscriptHeaderRewriter::rewrite(url, moved);
    EXPECT_EQ(readFile(url), moved.encodedLine() + "\n");

    EXPECT_THROW(TranscriptHeaderRewriter::rewrite(tmp.path / "missing.jsonl", moved), std::system_error);
    EXPECT_FALSE(fs::exists(tmp.path / "missing.jsonl"));
}

// ---------------------------------------------------------------------------------------------

TEST(TranscriptFileLocation, IdentifiersStayOneFolderUnderTheRoot) {
    TempDir tmp;
    const fs::path root = tmp.path / "sessions";
    fs::create_directory(root);
    // Apart from the first, these would climb out of the root, nest, name the root itself or look
    // like an escaped slash if used as a folder name unchanged.
    for (const char* id :
         {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", "..", ".", "../../etc", "a/b", "/abs", "", "%2F"}) {
        SCOPED_TRACE(id);
        const fs::path url = transcriptLocation(root, SessionID(id));
        EXPECT_EQ(url.filename(), "transcript.jsonl");
        EXPECT_EQ(url.parent_path().parent_path(), root);
        EXPECT_TRUE(isStrictlyInside(root, url));
        // Actually writes the file, so the listings below show where the file system puts it and
        // not just how the path is spelled.
        TranscriptWriter(url, sampleHeader()).append(userTextEvent("x"));
        EXPECT_TRUE(fs::exists(url));
    }
    // Nothing was written beside the root; each identifier got its own folder.
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"sessions"});
    // Eight identifiers give eight folders, so no two of them are mapped to the same name and no
    // transcript replaces another.
    EXPECT_EQ(namesIn(root).size(), 8u);
    // An ordinary identifier is used as the folder name without change.
    EXPECT_EQ(transcriptLocation(root, SessionID("plain")), root / "plain" / "transcript.jsonl");
}

} // namespace
} // namespace morvane
