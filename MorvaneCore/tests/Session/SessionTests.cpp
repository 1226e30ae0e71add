/*
 * Checks the JSON form of a session: the key names, which keys may be missing, and which values
 * are refused. Both tests start from one filled-in sample, encode it and then decode it either
 * whole or with one key altered.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

Session sampleSession() {
    Session s;
    s.id = SessionID("S-1");
    s.projectID = ProjectID("P-1");
    s.backend = BackendID::codex;
    s.title = "Fix";
    s.status = SessionStatus::running;
    // The largest unsigned 64-bit value, which neither a signed integer nor a double can hold
    // exactly, so the round trip fails if the number passes through either.
    s.lastSeq = 18446744073709551615u;
    s.transcriptPath = "/t/S-1.jsonl";
    s.diffStat = DiffStat{1, 2, 3};
    s.auto_ = true;
    s.lastTurnDisposition = TurnDisposition::completed;
    s.queuedMessage = "next";
    s.queuedMessages = {QueuedMessage{"6F9619FF-8B86-D011-B42D-00CF4FC964FF", "next", {}}};
    // The fractions .25 and .5 are exact in binary, so comparing for equality after the round trip
    // does not suffer from rounding.
    s.createdAt = Date::fromUnixSeconds(1714564800.25);
    s.updatedAt = Date::fromUnixSeconds(1714564801.5);
    return s;
}

TEST(Session, CodingUsesFieldNamesAndRoundTrips) {
    const Session s = sampleSession();
    const JSONValue json = toJSON(s);
    EXPECT_EQ(*json["auto"], JSONValue(true));
    // The field carries an underscore because auto is a C++ keyword; that spelling must not reach
    // the JSON.
    EXPECT_EQ(json["auto_"], nullptr);
    EXPECT_EQ(*json["status"], JSONValue("running"));
    EXPECT_EQ(*json["lastTurnDisposition"], JSONValue("completed"));
    EXPECT_EQ(*json["diffStat"], JSONValue::object({{"filesChanged", 1}, {"added", 2}, {"removed", 3}}));
    EXPECT_EQ(json["summary"], nullptr); // absent optionals are left out, not null
    // The 19 required keys and the three optionals this session holds.
    EXPECT_EQ(json.objectValue()->size(), 22u);
    EXPECT_EQ(fromJSON<Session>(json), s);
}

TEST(Session, RequiredAndOptionalKeys) {
    const JSONValue json = toJSON(sampleSession());
    for (const char* key :
         {"id", "projectID", "backend", "title", "status", "lastSeq", "revertEpoch", "transcriptPath", "auto",
          "autoShip", "favorite", "archived", "unseenCompletion", "lastEventWasAutoship", "autoShipFailed",
          "autoShipConflict", "queuedMessages", "createdAt", "updatedAt"}) {
        // Works on a fresh copy each time, so exactly one key is missing per decode.
        JSONValue without = json;
        without.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<Session>(without), CodingError) << key;
    }
    JSONValue withoutQueuedText = json;
    withoutQueuedText.mutableObject()->erase("queuedMessage");
    EXPECT_FALSE(fromJSON<Session>(withoutQueuedText).queuedMessage);

    // A sequence number must be a whole number of zero or more; both values must be refused, not
    // wrapped or cut down to fit.
    for (JSONValue bad : {JSONValue(-1), JSONValue(1.5)}) {
        JSONValue changed = json;
        changed.mutableObject()->set("lastSeq", bad);
        EXPECT_THROW(fromJSON<Session>(changed), CodingError) << bad.canonicalString();
    }
}

} // namespace
} // namespace morvane
