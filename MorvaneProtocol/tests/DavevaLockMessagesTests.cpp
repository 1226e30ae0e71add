// The replicated-history keys and heads and the file-lock messages between Macs: what goes on
// the wire and what a peer's message must hold to be read at all.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// In upper case, the form projects are read into, so values compare equal after a round trip.
const std::string project = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// snapshotSeq is the largest 64-bit unsigned value, 2^64 - 1. A coder that went through a signed
// integer would turn it negative, and one that went through a double would round it to 2^64, so a
// plain round trip exposes either.
DavevaHead sampleHead() {
    return DavevaHead{
        .key = {.projectUUID = project, .stream = DavevaStreamKind::history, .sessionID = "S-1"},
        .manifestID = std::string(64, 'a'),
        .ownerGeneration = 3,
        .snapshotSeq = 18446744073709551615ull,
        .keyMissing = false};
}

// Both optional lists are filled in; tests that need a shorter request reset them on their own
// copy.
DavevaLockRequest sampleLockRequest() {
    return DavevaLockRequest{.requestID = "R-1",
                             .projectUUID = project,
                             .domainRef = "main",
                             .sessionID = "S-1",
                             .paths = std::vector<std::string>{"src/a.c", "b.txt"},
                             .requiredHeads = std::vector<DavevaHead>{sampleHead()},
                             .formatVersion = 1};
}

TEST(DavevaHeadCoding, HeadsAndKeysRoundTripUnderTheirFieldNames) {
    const DavevaHead head = sampleHead();
    const CBORValue tree = toCBOR(head);
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string>{"key", "manifestID", "ownerGeneration", "snapshotSeq", "keyMissing"}));
    EXPECT_EQ(keysOf(toCBOR(head.key)), (std::set<std::string>{"projectUUID", "stream", "sessionID"}));
    EXPECT_EQ(throughBytes<DavevaHead>(tree), head);
    // The JSON path must keep all the digits of the largest sequence as well, not only the CBOR
    // one.
    EXPECT_EQ(fromJSONText<DavevaHead>(toJSONText(head)), head);

    // A project-wide stream has no session entry at all, not a null one.
    const DavevaStreamKey ledger{
        .projectUUID = project, .stream = DavevaStreamKind::lock, .sessionID = std::nullopt};
    EXPECT_EQ(keysOf(toCBOR(ledger)), (std::set<std::string>{"projectUUID", "stream"}));
    EXPECT_EQ(fromCBOR<DavevaStreamKey>(toCBOR(ledger)), ledger);
    // An absent session and an empty one name different streams.
    DavevaStreamKey empty = ledger;
    // Compared after a trip through CBOR, so the coder itself has to write the empty session and
    // not drop it as if it were absent.
    empty.sessionID = "";
    EXPECT_NE(fromCBOR<DavevaStreamKey>(toCBOR(empty)), ledger);
}

TEST(DavevaHeadCoding, KeyMissingAbsentOrNullReadsFalse) {
    for (std::optional<CBORValue> value : {std::optional<CBORValue>{}, std::optional<CBORValue>{CBORValue()}})
        EXPECT_EQ(throughBytes<DavevaHead>(with(toCBOR(sampleHead()), "keyMissing", value)), sampleHead());
}

TEST(DavevaHeadCoding, ALowerCaseProjectReadsInUpperCase) {
    DavevaStreamKey key = sampleHead().key;
    // Only the tree is put in lower case; key keeps the upper-case project, so equality holds only
    // if reading converts it.
    const CBORValue tree = with(toCBOR(key), "projectUUID", CBORValue(text::lowercased(project)));
    EXPECT_EQ(fromCBOR<DavevaStreamKey>(tree), key);
}

TEST(DavevaHeadCoding, UnreadableKeysAndHeads) {
    // Both trees are readable as they are, and each case below changes a single entry, so a
    // failure points to that entry.
    const CBORValue key = toCBOR(sampleHead().key);
    const CBORValue head = toCBOR(sampleHead());
    // The stream locks is a valid name plus one letter, which catches a reader that matches only
    // the beginning.
    const std::vector<std::pair<std::string, CBORValue>> keys{
        {"no project", with(key, "projectUUID", std::nullopt)},
        {"no stream", with(key, "stream", std::nullopt)},
        {"stream in another case", with(key, "stream", CBORValue("History"))},
        {"stream with a trailing letter", with(key, "stream", CBORValue("locks"))},
        {"project that is no UUID", with(key, "projectUUID", CBORValue("not-a-uuid"))},
        {"session that is no string", with(key, "sessionID", CBORValue::integer(4))},
    };
    for (const auto& [what, tree] : keys)
        EXPECT_THROW(fromCBOR<DavevaStreamKey>(tree), CodingError) << what;
    // keyMissing is not in this list because a head without it is still readable.
    for (const std::string field : {"key", "manifestID", "ownerGeneration", "snapshotSeq"})
        EXPECT_THROW(fromCBOR<DavevaHead>(with(head, field, std::nullopt)), CodingError) << field;
    // A negative generation must be refused. Converted to unsigned, -1 would become
    // 18446744073709551615 and outrank every smaller generation in isNewer.
    EXPECT_THROW(fromCBOR<DavevaHead>(with(head, "ownerGeneration", CBORValue::integer(-1))), CodingError);
}

TEST(DavevaLockRequestCoding, ARequestWithoutListsHasExactlyFiveKeys) {
    DavevaLockRequest request = sampleLockRequest();
    // Without the two lists, five of the seven keys remain; an absent list has to be left out, not
    // written as null or as an empty array.
    request.paths.reset();
    request.requiredHeads.reset();
    const CBORValue tree = toCBOR(request);
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string>{"requestID", "projectUUID", "domainRef", "sessionID", "formatVersion"}));
    const DavevaLockRequest back = throughBytes<DavevaLockRequest>(tree);
    EXPECT_FALSE(back.paths);
    EXPECT_FALSE(back.requiredHeads);
    EXPECT_EQ(back, request);
}

TEST(DavevaLockRequestCoding, FullRequestRoundTripsAndNullListsReadAbsent) {
    const DavevaLockRequest request = sampleLockRequest();
    // Together with the five-key case above, this fixes the full set of names on the wire, so
    // renaming a field fails here even if both directions of the coder change together.
    EXPECT_EQ(keysOf(toCBOR(request)),
              (std::set<std::string>{"requestID", "projectUUID", "domainRef", "sessionID", "paths",
                                     "requiredHeads", "formatVersion"}));
    EXPECT_EQ(throughBytes<DavevaLockRequest>(toCBOR(request)), request);

    // The request starts with both lists filled, so absent results can come only from the nulls
    // put in their place.
    const CBORValue nulls = with(with(toCBOR(request), "requiredHeads", CBORValue()), "paths", CBORValue());
    const DavevaLockRequest back = fromCBOR<DavevaLockRequest>(nulls);
    EXPECT_FALSE(back.paths);
    EXPECT_FALSE(back.requiredHeads);
    // An empty list stays a list: on a release it means nothing, not everything.
    DavevaLockRequest none = request;
    none.paths = std::vector<std::string>{};
    // The comparison is with an optional that holds an empty vector; an absent list would not
    // equal it.
    EXPECT_EQ(fromCBOR<DavevaLockRequest>(toCBOR(none)).paths, std::vector<std::string>{});
}

TEST(DavevaLockRequestCoding, AnotherFormatVersionIsCarriedForTheArbiterToJudge) {
    // Decoding accepts version 2 and hands the number on, so code that receives a request must
    // look at formatVersion itself. Refusing here would leave it with no request to answer.
    const DavevaLockRequest back = fromCBOR<DavevaLockRequest>(
        with(toCBOR(sampleLockRequest()), "formatVersion", CBORValue::integer(2)));
    EXPECT_EQ(back.formatVersion, 2);
}

TEST(DavevaLockRequestCoding, UnreadableRequests) {
    const CBORValue tree = toCBOR(sampleLockRequest());
    // For required fields null is as bad as a missing key, unlike the two lists, where both read
    // as absent.
    for (const std::string field : {"requestID", "projectUUID", "domainRef", "sessionID", "formatVersion"}) {
        EXPECT_THROW(fromCBOR<DavevaLockRequest>(with(tree, field, std::nullopt)), CodingError) << field;
        EXPECT_THROW(fromCBOR<DavevaLockRequest>(with(tree, field, CBORValue())), CodingError) << field;
    }
    // Optional does not mean lenient: a list of the wrong type is an error, and one unreadable
    // head inside requiredHeads fails the whole request instead of being skipped.
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"format version as text", with(tree, "formatVersion", CBORValue("1"))},
        {"paths as one string", with(tree, "paths", CBORValue("a.txt"))},
        {"a head without its manifest",
         with(tree, "requiredHeads",
              CBORValue(CBORArray{with(toCBOR(sampleHead()), "manifestID", std::nullopt)}))},
        {"project that is no UUID", with(tree, "projectUUID", CBORValue("P-1"))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<DavevaLockRequest>(value), CodingError) << what;
}

TEST(DavevaLockDecisionCoding, OutcomesTravelAsTheirNames) {
    // Pairs each outcome with its literal spelling. The round trip alone would still pass if
    // writer and reader both changed a name, so the text itself is compared too.
    for (const auto& [outcome, name] : std::vector<std::pair<DavevaLockDecisionMsg::Outcome, std::string>>{
             {DavevaLockDecisionMsg::Outcome::granted, "granted"},
             {DavevaLockDecisionMsg::Outcome::queued, "queued"},
             {DavevaLockDecisionMsg::Outcome::cancelled, "cancelled"}}) {
        const DavevaLockDecisionMsg decision{.requestID = "R-1",
                                             .projectUUID = project,
                                             .domainRef = "main",
                                             .sessionID = "S-1",
                                             .outcome = outcome};
        const CBORValue tree = toCBOR(decision);
        EXPECT_EQ(keysOf(tree),
                  (std::set<std::string>{"requestID", "projectUUID", "domainRef", "sessionID", "outcome"}));
        EXPECT_EQ(throughBytes<DavevaLockDecisionMsg>(tree), decision);
        // The JSON tree is used to look at the spelling, since its value can be read directly as a
        // string.
        EXPECT_EQ(*toJSON(decision)["outcome"]->stringValue(), name);
    }
}

TEST(DavevaLockDecisionCoding, UnreadableDecisions) {
    const CBORValue tree = toCBOR(DavevaLockDecisionMsg{.requestID = "R-1",
                                                        .projectUUID = project,
                                                        .domainRef = "main",
                                                        .sessionID = "S-1",
                                                        .outcome = DavevaLockDecisionMsg::Outcome::granted});
    // A decision has no optional fields, so taking out any one of its five keys makes it
    // unreadable.
    for (const std::string field : {"requestID", "projectUUID", "domainRef", "sessionID", "outcome"})
        EXPECT_THROW(fromCBOR<DavevaLockDecisionMsg>(with(tree, field, std::nullopt)), CodingError) << field;
    // Outcomes match by exact spelling and case, and an unknown one is an error with no fallback
    // value, so a receiver never acts on a guessed decision.
    for (const std::string text : {"Granted", "denied", ""})
        EXPECT_THROW(fromCBOR<DavevaLockDecisionMsg>(with(tree, "outcome", CBORValue(text))), CodingError)
            << text;
}

TEST(ClientMsgDavevaLock, AcquireAndReleaseShareThePayloadKeyAndDifferByCase) {
    // One request serves both messages, so when they compare unequal below, only the case can be
    // the reason.
    const DavevaLockRequest request = sampleLockRequest();
    const ClientMsg acquire = ClientMsg::davevaLockAcquire(request);
    const ClientMsg release = ClientMsg::davevaLockRelease(request);
    EXPECT_EQ(acquire.tag(), "davevaLockAcquire");
    EXPECT_EQ(release.tag(), "davevaLockRelease");
    EXPECT_NE(acquire, release);
    for (const ClientMsg& message : {acquire, release}) {
        const CBORValue tree = toCBOR(message);
        // The payload key and the payload are the same for both messages, so the remaining key has
        // to carry the difference between acquiring and releasing.
        EXPECT_EQ(keysOf(tree), (std::set<std::string>{"t", "davevaLock"}));
        const ClientMsg back = throughBytes<ClientMsg>(tree);
        EXPECT_EQ(back, message);
    }
    // Asking for the release type shows that the decoded message holds that case and not an
    // acquire with the same contents.
    EXPECT_EQ(fromCBOR<ClientMsg>(toCBOR(release)).payloadIf<ClientMsg::DavevaLockRelease>()->davevaLock,
              request);
    // A bad request makes the whole message unreadable.
    const CBORValue broken =
        with(toCBOR(acquire), "davevaLock", with(toCBOR(request), "sessionID", std::nullopt));
    EXPECT_THROW(fromCBOR<ClientMsg>(broken), CodingError);
}

TEST(WireCapabilitiesCoding, ServingDavevaIsAnnouncedAndAbsentMeansNo) {
    const WireCapabilities serving{.canServeDaveva = true};
    EXPECT_EQ(throughBytes<WireCapabilities>(toCBOR(serving)), serving);
    // A host that leaves the flag out (it sends only the two required fields) does not serve.
    const CBORValue older(CBORMap{{CBORValue("canModifyToolInput"), CBORValue(true)},
                                  {CBORValue("allowAlwaysScopes"), CBORValue(CBORArray{})}});
    EXPECT_FALSE(fromCBOR<WireCapabilities>(older).canServeDaveva);
    // Leniency covers absence only: a flag of the wrong type fails the message instead of reading
    // as false.
    EXPECT_THROW(fromCBOR<WireCapabilities>(with(toCBOR(serving), "canServeDaveva", CBORValue("yes"))),
                 CodingError);
}

TEST_F(CBORPeer, ReadsLockMessagesCanonically) {
    DavevaLockRequest acquire = sampleLockRequest();
    // The first request goes without heads and the second with them, so the peer's output shows
    // both the left-out key and the nested form.
    acquire.requiredHeads.reset();
    CBORBytes stream;
    // The encoded messages are appended in this order with no separator, and the expected text
    // below has one line for each of the three.
    for (const CBORBytes& one : {CBOREncoder().encode(acquire), CBOREncoder().encode(sampleLockRequest()),
                                 CBOREncoder().encode(DavevaLockDecisionMsg{.requestID = "R-1",
                                 .projectUUID = project,
                                 .domainRef = "main",
                                 .sessionID = "S-1",
                                 .outcome = DavevaLockDecisionMsg::Outcome::queued})})
        stream.insert(stream.end(), one.begin(), one.end());
    // The part both request lines share. It can be cut here because keys are printed
    // alphabetically: requiredHeads comes after requestID and before sessionID, so it fits between
    // this text and the ending.
    const std::string request =
        R"("domainRef": "main", "formatVersion": 1, "paths": ["src/a.c", "b.txt"], )"
        R"("projectUUID": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "requestID": "R-1", )";
    // The output must show 18446744073709551615 digit for digit, which proves that the peer, too,
    // receives the sequence as an unsigned 64-bit number.
    EXPECT_EQ(runPython(canonicalCBORScript, stream),
              "{" + request + "\"sessionID\": \"S-1\"}\n" + "{" + request +
                  R"("requiredHeads": [{"key": {"projectUUID": "6F9619FF-8B86-D011-B42D-00C04FC964FF", )"
                  R"("sessionID": "S-1", "stream": "history"}, "keyMissing": false, "manifestID": ")" +
                  std::string(64, 'a') +
                  R"(", "ownerGeneration": 3, "snapshotSeq": 18446744073709551615}], "sessionID": "S-1"})"
                  "\n"
                  R"({"domainRef": "main", "outcome": "queued", "projectUUID": )"
                  R"("6F9619FF-8B86-D011-B42D-00C04FC964FF", "requestID": "R-1", "sessionID": "S-1"})"
                  "\n");
}

} // namespace
} // namespace morvane
