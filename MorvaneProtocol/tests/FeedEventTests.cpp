/*
 * Checks how FeedEvent is written to and read from CBOR, first on its own and then against
 * Python's cbor2. The local tests turn one fully populated event into a map, edit some entries,
 * serialise the map directly and decode the result; this gives inputs that encoding an event would
 * not, such as a missing date or a numeric title. The interop tests run scripts through the
 * CBORPeer fixture: one sends encoded events and compares the JSON lines that come back, the other
 * decodes hex that the script prints. The helpers build new values on each call, so an edit in one
 * case cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

// Upper case matters: the lower-case spelling of this UUID is fed to the decoder in two tests, and
// both expect this form back.
constexpr const char* eventID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Gives all eleven fields a value, so that a round trip or a key count notices a field that is
// dropped. A new field has to be set here too, and the count of 11 below raised. The quarter
// second is exact in binary, which lets dates be compared with plain equality.
FeedEvent fullEvent() {
    return FeedEvent{.id = eventID,
                     .kind = FeedEvent::Kind::transferredOut(),
                     .sessionID = SessionID("S-1"),
                     .sessionTitle = "Fix the caf\xC3\xA9 build",
                     .projectName = "Morvane",
                     .hostName = "Studio",
                     .detail = "moved",
                     .approvalID = ApprovalID("A-1"),
                     .counterpartHostID = "host-b",
                     .counterpartHostName = "Laptop",
                     .at = Date::fromReferenceSeconds(760000000.25)};
}

// Returned by value, so callers can edit their map freely.
CBORMap fullMap() {
    return *toCBOR(fullEvent()).mapValue();
}

void dropKey(CBORMap& map, const std::string& key) {
    // Dereferences the text of each key, so the map may hold text keys only. A key that is not
    // there leaves the map as it was.
    std::erase_if(map, [&](const auto& pair) { return *pair.first.textValue() == key; });
}

// Dropping first keeps the key unique, and appending moves it to the end. Replacing "kind" in the
// full map goes from 11 pairs to 10 and back to 11 with "kind" last, so these cases also decode a
// changed key order.
void putKey(CBORMap& map, const std::string& key, CBORValue value) {
    dropKey(map, key);
    map.emplace_back(CBORValue(key), std::move(value));
}

// Serialises the map as it stands, without going through FeedEvent, so that incomplete or mistyped
// events can reach the decoder.
CBORBytes bytesOf(const CBORMap& map) {
    CBORBytes out;
    CBORValue(map).write(out);
    return out;
}

std::set<std::string> writtenKeysOf(const CBORBytes& bytes) {
    std::set<std::string> keys;
    // Held in a named variable because the loop below walks a map that belongs to it; a temporary
    // here could be gone before the first iteration.
    const CBORValue parsed = CBORDecoder::parse(bytes);
    for (const auto& [key, value] : *parsed.mapValue())
        keys.insert(*key.textValue());
    return keys;
}

TEST(FeedEventCoding, WritesEveryFieldButAbsentOptionals) {
    const FeedEvent full = fullEvent();
    EXPECT_EQ(writtenKeysOf(CBOREncoder().encode(full)).size(), 11u);
    EXPECT_EQ(CBORDecoder().decode<FeedEvent>(CBOREncoder().encode(full)), full);

    FeedEvent bare = full;
    bare.sessionTitle = bare.projectName = bare.hostName = "";
    // With the approval below, this clears the four optional fields, so 11 keys less 4 leaves the
    // 7 expected.
    bare.detail = bare.counterpartHostID = bare.counterpartHostName = std::nullopt;
    bare.approvalID = std::nullopt;
    const CBORBytes written = CBOREncoder().encode(bare);
    // Empty names are still written; absent optionals are left out, not written as null.
    EXPECT_EQ(writtenKeysOf(written), (std::set<std::string>{"id", "kind", "sessionID", "sessionTitle",
                                                             "projectName", "hostName", "at"}));
    EXPECT_EQ(CBORDecoder().decode<FeedEvent>(written), bare);
}

TEST(FeedEventCoding, ReadingRules) {
    // `edit` changes the encoded map and `expect` makes the matching change to the full event; an
    // empty `expect` means the edit must not show in the decoded result.
    struct Row {
        std::string what;
        std::function<void(CBORMap&)> edit;
        std::function<void(FeedEvent&)> expect;
    };
    const std::vector<Row> rows{
        {"names missing",
         [](CBORMap& m) {
             for (const char* key : {"sessionTitle", "projectName", "hostName"})
                 dropKey(m, key);
         },
         [](FeedEvent& e) { e.sessionTitle = e.projectName = e.hostName = ""; }},
        {"names null",
         [](CBORMap& m) {
             for (const char* key : {"sessionTitle", "projectName", "hostName"})
                 putKey(m, key, CBORValue());
         },
         [](FeedEvent& e) { e.sessionTitle = e.projectName = e.hostName = ""; }},
        {"optionals missing or null",
         [](CBORMap& m) {
             // The four optionals cover three ways of being absent: two keys missing, one null and
             // one CBOR undefined. All must read as nullopt.
             dropKey(m, "detail");
             dropKey(m, "approvalID");
             putKey(m, "counterpartHostID", CBORValue());
             putKey(m, "counterpartHostName", CBORValue::undefined());
         },
         [](FeedEvent& e) {
             e.detail = e.counterpartHostID = e.counterpartHostName = std::nullopt;
             e.approvalID = std::nullopt;
         }},
        // A kind of a newer device is kept as it came.
        {"unknown kind", [](CBORMap& m) { putKey(m, "kind", "paused"); },
         [](FeedEvent& e) { e.kind = FeedEvent::Kind("paused"); }},
        {"unknown key", [](CBORMap& m) { putKey(m, "mood", CBORValue::integer(3)); }, [](FeedEvent&) {}},
        {"lower-case id", [](CBORMap& m) { putKey(m, "id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"); },
         [](FeedEvent&) {}},
    };
    for (const Row& row : rows) {
        CBORMap map = fullMap();
        row.edit(map);
        FeedEvent expected = fullEvent();
        row.expect(expected);
        EXPECT_EQ(CBORDecoder().decode<FeedEvent>(bytesOf(map)), expected) << row.what;
    }
}

TEST(FeedEventCoding, RequiredFieldsAndWrongValuesFail) {
    struct Row {
        std::string what;
        std::function<void(CBORMap&)> edit;
        CodingError::Kind kind;
        // Where the decoder must report the error; for these top-level fields that is just the
        // key.
        std::string path;
    };
    // A missing key and a null one are told apart: without "at" the error is keyNotFound, with a
    // null "at" it is valueNotFound.
    const std::vector<Row> rows{
        {"no at", [](CBORMap& m) { dropKey(m, "at"); }, CodingError::Kind::keyNotFound, "at"},
        {"null at", [](CBORMap& m) { putKey(m, "at", CBORValue()); }, CodingError::Kind::valueNotFound, "at"},
        {"no id", [](CBORMap& m) { dropKey(m, "id"); }, CodingError::Kind::keyNotFound, "id"},
        {"no kind", [](CBORMap& m) { dropKey(m, "kind"); }, CodingError::Kind::keyNotFound, "kind"},
        {"no session", [](CBORMap& m) { dropKey(m, "sessionID"); }, CodingError::Kind::keyNotFound,
         "sessionID"},
        {"id no UUID", [](CBORMap& m) { putKey(m, "id", "event-1"); }, CodingError::Kind::dataCorrupted,
         "id"},
        // Only a missing or null name reads as empty; a value of another kind is an error.
        {"title a number", [](CBORMap& m) { putKey(m, "sessionTitle", CBORValue::integer(5)); },
         CodingError::Kind::typeMismatch, "sessionTitle"},
    };
    for (const Row& row : rows) {
        CBORMap map = fullMap();
        row.edit(map);
        try {
            (void)CBORDecoder().decode<FeedEvent>(bytesOf(map));
            // Reached only if decoding did not throw. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << row.what << ": decoded";
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.what << ": " << e.what();
            EXPECT_EQ(e.codingPath(), row.path) << row.what;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Interop with Python's cbor2.

FeedEvent entry(FeedEvent::Kind kind, std::optional<std::string> detail, std::optional<ApprovalID> approval,
                double at) {
    // The counterpart fields stay empty because peerView does not list them; setting one here
    // would put a key in the peer's output that the expected view lacks.
    return FeedEvent{.id = makeUUIDString(),
                     .kind = std::move(kind),
                     .sessionID = SessionID("8F2C7A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F"),
                     .sessionTitle = "Tidy the caf\xC3\xA9 \xE2\x9C\x93 page",
                     .projectName = "Morvane",
                     .hostName = "Studio",
                     .detail = std::move(detail),
                     .approvalID = std::move(approval),
                     .counterpartHostID = std::nullopt,
                     .counterpartHostName = std::nullopt,
                     .at = Date::fromReferenceSeconds(at)};
}

// What the peer should see of an event: every written field, with its own value.
JSONValue peerView(const FeedEvent& e) {
    JSONObject view{{"id", e.id},
                    {"kind", e.kind.rawValue()},
                    {"sessionID", e.sessionID.rawValue()},
                    {"sessionTitle", e.sessionTitle},
                    {"projectName", e.projectName},
                    {"hostName", e.hostName},
                    {"at", e.at.secondsSinceReferenceDate()}};
    // Absent optionals are left out rather than set to null, as the encoder omits their keys.
    if (e.detail) view.set("detail", *e.detail);
    if (e.approvalID) view.set("approvalID", e.approvalID->rawValue());
    return JSONValue(std::move(view));
}

TEST_F(CBORPeer, ReadsFeedEntriesWeWrite) {
    const std::vector<FeedEvent> events{
        entry(FeedEvent::Kind::needsApproval(), "Run rm -rf build", ApprovalID("A-7"), 760000000.25),
        entry(FeedEvent::Kind::responded(), "Approved: Run rm -rf build", ApprovalID("A-7"), 760000001.5),
        entry(FeedEvent::Kind::error(), "Process exited with code 1", std::nullopt, 760000002),
        entry(FeedEvent::Kind::finished(), std::nullopt, std::nullopt, 760000003.125),
        entry(FeedEvent::Kind::needsInput(), std::nullopt, std::nullopt, 760000004),
    };
    // The events are joined with no separator or length, since a CBOR item marks its own end.
    CBORBytes stream;
    for (const FeedEvent& e : events) {
        const CBORBytes one = CBOREncoder().encode(e);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // The script decodes until its position reaches the end of the data. Its assertions require
    // "at" to be a float even for whole seconds such as 760000002, and the other values to be
    // strings, so an optional written as null would fail too.
    const std::string out = runPython(R"(
import sys, io, json, cbor2
data = open(sys.argv[1], 'rb').read()
fp = io.BytesIO(data)
decoder = cbor2.CBORDecoder(fp)
while fp.tell() < len(data):
    v = decoder.decode()
    assert isinstance(v, dict), v
    assert isinstance(v["at"], float), v["at"]
    assert all(isinstance(x, str) for k, x in v.items() if k != "at"), v
    print(json.dumps(v, sort_keys=True))
)",
                                      stream);
    std::vector<std::string> lines;
    // Takes only text that ends in a newline: "a\nb\n" gives "a" and "b". json.dumps escapes
    // newlines inside strings, so one line is one event.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // Must stop the test on a mismatch, because the loop below indexes `lines` by event.
    ASSERT_EQ(lines.size(), events.size()) << out;
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(JSONValue::parse(lines[i]), peerView(events[i]))
            << events[i].kind.rawValue() << ": " << lines[i];
}

// Canonical mode picks the shortest float that keeps the value, so 1.5 arrives as a half-precision
// number, and it sorts shorter keys first, putting "at" and "id" ahead of "kind".
TEST_F(CBORPeer, WeReadAFeedEventThePeerWrites) {
    // The peer leaves the names out, picks its own float width and map order, and uses a kind
    // and a key this side does not know.
    const std::string out = runPython(R"(
import cbor2
print(cbor2.dumps({"kind": "paused", "at": 1.5, "sessionID": "S-1", "extra": [1, 2],
                   "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "detail": None}, canonical=True).hex())
)");
    CBORBytes bytes;
    // Turns two hex digits at a time into a byte and stops at the newline from print: "f93e00\n"
    // becomes f9, 3e, 00. The bound on i + 1 keeps a lone last character from being read as a
    // pair.
    for (std::size_t i = 0; i + 1 < out.size() && out[i] != '\n'; i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    const FeedEvent event = CBORDecoder().decode<FeedEvent>(bytes);
    EXPECT_EQ(event.id, eventID);
    EXPECT_EQ(event.kind, FeedEvent::Kind("paused"));
    EXPECT_EQ(event.sessionTitle, "");
    EXPECT_EQ(event.hostName, "");
    // The peer sent this key with None, so a null from another encoder reads as absent.
    EXPECT_EQ(event.detail, std::nullopt);
    EXPECT_EQ(event.at.secondsSinceReferenceDate(), 1.5);
}

} // namespace
} // namespace morvane
