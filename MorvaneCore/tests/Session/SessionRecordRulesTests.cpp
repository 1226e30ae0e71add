/*
 * Checks the rules a session record keeps: which branch it ships to, how agent events move its
 * status, and how it is written to and read from JSON. The first two parts run tables of inputs
 * through shipDestination and transition and compare each result with an expected value. The
 * coding part works from two sample records, one with just the basics and one with every field
 * set, and a list of required keys that tells the tests which keys may be absent. A field added to
 * the record therefore touches the samples, the list and the expected counts together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

// ---------------------------------------------------------------------------------------------
// Ship destination

struct ShipCase {
    const char* name;
    // In these three fields nullopt leaves the record's field unset, which is a different input
    // from an empty or blank string.
    std::optional<std::string> shipBranch;
    std::optional<std::string> autoShipBranch;
    std::optional<std::string> parentRef;
    std::string expected;
};

// The order under test is the session's own branch, the project's auto-ship branch, the session's
// parent ref, then the project's default branch. Only the own branch is trimmed, and it is skipped
// when nothing remains: "   " trims to empty, so the project's "ship" wins, while " ship " from
// the project comes back with its spaces.
TEST(SessionRecordRulesShipDestination, FirstMatchWins) {
    const std::vector<ShipCase> cases = {
        {"own branch trimmed of spaces and line feed", "  feature/x\n", "ship", "parent", "feature/x"},
        {"own branch trimmed of tabs and CRLF", "\tfeature/y\r\n", std::nullopt, std::nullopt, "feature/y"},
        {"blank own branch falls through to the project's", "   ", "ship", "parent", "ship"},
        {"line breaks only fall through too", "\n\r\n", std::nullopt, "parent", "parent"},
        {"empty own branch falls through", "", std::nullopt, std::nullopt, "main"},
        {"project auto-ship branch beats the parent ref", std::nullopt, "ship", "parent", "ship"},
        {"project auto-ship branch is not trimmed", std::nullopt, " ship ", "parent", " ship "},
        {"parent ref as stored", std::nullopt, std::nullopt, " parent\n", " parent\n"},
        {"nothing else: the default branch", std::nullopt, std::nullopt, std::nullopt, "main"},
        {"inner spaces of the own branch stay", " a b ", std::nullopt, std::nullopt, "a b"},
    };
    for (const ShipCase& c : cases) {
        // A new session and project for each row keep a branch set by one row from leaking into
        // the next.
        Session session;
        session.shipBranch = c.shipBranch;
        session.parentRef = c.parentRef;
        Project project;
        project.defaultBranch = GitRef("main");
        // Left unset when the row has none, so that the lookup can go on to the parent ref.
        if (c.autoShipBranch) project.autoShipBranch = GitRef(*c.autoShipBranch);
        EXPECT_EQ(session.shipDestination(project).value, c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Status transition

AgentEvent::Kind runFinishedWith(RunFinished::Outcome outcome) {
    RunFinished payload;
    payload.outcome = outcome;
    return kind::RunFinished{payload};
}

// The recoverable flag picks the outcome: true leaves a live status as it is, false moves it to
// error. The message is filler.
AgentEvent::Kind agentError(bool recoverable) {
    AgentError payload;
    payload.recoverable = recoverable;
    payload.message = "boom";
    return kind::Error{payload};
}

// The name does more than label a failure: expectedFromLive looks up the expected status by it, so
// the two spellings must agree.
struct NamedKind {
    const char* name;
    AgentEvent::Kind event;
};

// RunFinished has four rows and Error two, because their payload changes the resulting status.
// Both sweeping tests below loop over this list, so an event kind is covered by them once it has a
// row here.
std::vector<NamedKind> everyKind() {
    return {
        {"sessionStarted", kind::SessionStarted{}},
        {"userText", kind::UserText{}},
        {"assistantText", kind::AssistantText{}},
        {"thinking", kind::Thinking{}},
        {"toolCallStarted", kind::ToolCallStarted{}},
        {"toolCallInputDelta", kind::ToolCallInputDelta{}},
        {"toolCallCompleted", kind::ToolCallCompleted{}},
        {"toolResult", kind::ToolResult{}},
        {"fileChange", kind::FileChange{}},
        {"approvalRequested", kind::ApprovalRequested{}},
        {"approvalResolved", kind::ApprovalResolved{}},
        {"usage", kind::Usage{}},
        {"rateLimit", kind::RateLimit{}},
        {"codexUsage", kind::CodexUsage{}},
        {"turnCompleted", kind::TurnCompleted{}},
        {"runFinished completed", runFinishedWith(RunFinished::Outcome::completed)},
        {"runFinished interrupted", runFinishedWith(RunFinished::Outcome::interrupted)},
        {"runFinished errored", runFinishedWith(RunFinished::Outcome::errored)},
        {"runFinished maxTurns", runFinishedWith(RunFinished::Outcome::maxTurns)},
        {"error recoverable", agentError(true)},
        {"error unrecoverable", agentError(false)},
        {"note", kind::Note{}},
        {"raw", kind::Raw{}},
    };
}

// What each event gives from a status that is not final; nullopt: the status is unchanged.
std::optional<SessionStatus> expectedFromLive(const std::string& name) {
    using S = SessionStatus;
    if (name == "approvalRequested") return S::awaitingApproval;
    // Reports and notes say nothing about whether the agent is working, so they must not wake a
    // chat that waits for input or approval.
    if (name == "usage" || name == "rateLimit" || name == "codexUsage" || name == "note" ||
        name == "error recoverable")
        return std::nullopt;
    if (name == "turnCompleted") return S::awaitingInput;
    if (name == "runFinished completed" || name == "runFinished maxTurns") return S::finished;
    if (name == "runFinished interrupted") return S::interrupted;
    if (name == "runFinished errored" || name == "error unrecoverable") return S::error;
    // Whatever is not named above counts as activity, including an answered approval and a raw
    // event. A misspelled name would land here as well, and so expect running.
    return S::running;
}

TEST(SessionRecordRulesTransition, EveryKindFromEveryLiveStatus) {
    for (SessionStatus from : {SessionStatus::idle, SessionStatus::provisioning, SessionStatus::running,
                               SessionStatus::awaitingApproval, SessionStatus::awaitingInput}) {
        for (const NamedKind& k : everyKind()) {
            // An unchanged status is expected as the starting one: usage from awaitingApproval
            // stays awaitingApproval, while thinking from the same status gives running.
            const SessionStatus expected = expectedFromLive(k.name).value_or(from);
            EXPECT_EQ(transition(from, k.event), expected) << rawValue(from) << " on " << k.name;
        }
    }
}

// Here the payload makes no difference: even an unrecoverable error or an errored run leaves a
// finished session finished, so late events cannot rewrite how it ended.
TEST(SessionRecordRulesTransition, FinalStatusesNeverMove) {
    for (SessionStatus from : {SessionStatus::finished, SessionStatus::interrupted, SessionStatus::error})
        for (const NamedKind& k : everyKind())
            EXPECT_EQ(transition(from, k.event), from) << rawValue(from) << " on " << k.name;
}

TEST(SessionRecordRulesTransition, NamedCases) {
    struct Case {
        SessionStatus from;
        AgentEvent::Kind event;
        SessionStatus expected;
        // Describes the wrong behaviour the row would catch, and is printed when the row fails; it
        // is not the expected result.
        const char* fault;
    };
    using S = SessionStatus;
    const std::vector<Case> cases = {
        {S::finished, kind::TurnCompleted{}, S::finished, "a finished chat reopened by a late turn end"},
        {S::finished, kind::ApprovalRequested{}, S::finished, "a finished chat waiting on approval"},
        {S::finished, agentError(false), S::finished, "a finished chat turned into an error"},
        {S::awaitingApproval, agentError(true), S::awaitingApproval, "a recoverable error ends the wait"},
        {S::awaitingApproval, agentError(false), S::error, "an unrecoverable error ignored"},
        {S::running, runFinishedWith(RunFinished::Outcome::maxTurns), S::finished,
         "max turns read as an error"},
        {S::awaitingInput, kind::Note{}, S::awaitingInput, "a note restarts the chat"},
        {S::awaitingInput, kind::Usage{}, S::awaitingInput, "a usage report restarts the chat"},
        {S::awaitingInput, kind::ApprovalResolved{}, S::running, "an answered approval leaves the chat idle"},
        {S::awaitingInput, kind::Raw{}, S::running, "a raw event leaves the chat idle"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transition(c.from, c.event), c.expected) << c.fault;
}

// ---------------------------------------------------------------------------------------------
// Keyed coding

const std::vector<std::string> requiredKeys = {"id",
                                               "projectID",
                                               "backend",
                                               "title",
                                               "status",
                                               "lastSeq",
                                               "revertEpoch",
                                               "transcriptPath",
                                               "auto",
                                               "autoShip",
                                               "favorite",
                                               "archived",
                                               "unseenCompletion",
                                               "lastEventWasAutoship",
                                               "autoShipFailed",
                                               "autoShipConflict",
                                               "queuedMessages",
                                               "createdAt",
                                               "updatedAt"};

// Sets no optional field, so the encoded form holds just the required keys. The times are whole
// seconds, which leaves no fraction to lose in a text date form.
Session minimalSession() {
    Session s;
    s.id = SessionID("S-min");
    s.projectID = ProjectID("P-1");
    s.title = "Minimal";
    s.transcriptPath = "/data/sessions/S-min/transcript.jsonl";
    s.createdAt = Date::fromUnixSeconds(1714564800);
    s.updatedAt = Date::fromUnixSeconds(1714564860);
    return s;
}

// Every one of the 46 fields set, none at its default.
Session fullSession() {
    // Starting from the minimal record supplies the identifiers, title, path and the two dates;
    // the lines below add the rest.
    Session s = minimalSession();
    s.backend = BackendID::cursorAgent;
    s.backendSessionID = "native-1";
    s.status = SessionStatus::awaitingApproval;
    s.worktreePath = "/repo/.morvane/worktrees/x";
    s.branch = "morvane/x";
    s.baseSHA = "0123abcd";
    s.parentRef = "main";
    s.rootRef = "trunk";
    s.parentSessionID = SessionID("S-parent");
    s.spawnedBySessionID = SessionID("S-spawner");
    s.rootSpawnedBySessionID = SessionID("S-root");
    s.model = "opus";
    s.effort = "high";
    s.lastSeq = 42;
    s.revertEpoch = 3;
    s.nativeTranscriptPath = "/home/u/.claude/projects/x/native-1.jsonl";
    s.diffStat = DiffStat{4, 50, 7};
    s.ahead = 2;
    // Negative on purpose: this field must survive a round trip below zero, unlike lastSeq, for
    // which -1 is refused.
    s.behind = -1;
    // The underscore is needed because auto is a C++ keyword; the JSON key is plain "auto".
    s.auto_ = true;
    s.autoShip = true;
    s.shipBranch = "release";
    s.favorite = true;
    s.archived = true;
    s.archivedAt = Date::fromUnixSeconds(1714564900);
    s.movedToDeviceID = "device-to";
    s.movedAt = Date::fromUnixSeconds(1714564910);
    s.arrivedFromDeviceID = "device-from";
    s.arrivedAt = Date::fromUnixSeconds(1714564920);
    s.spanfieldOriginDeviceID = "device-origin";
    s.unseenCompletion = true;
    s.lastEventWasAutoship = true;
    s.autoShipFailed = true;
    s.autoShipConflict = true;
    s.summary = "Digest";
    s.keywords = "login page";
    s.lastTurnDisposition = TurnDisposition::waitingBackground;
    // Holds the texts of the two queued messages below, one per line. Both are set by hand here,
    // so change them together.
    s.queuedMessage = "one\ntwo";
    s.queuedMessages = {QueuedMessage{"6F9619FF-8B86-D011-B42D-00CF4FC964FF", "one", {}},
                        QueuedMessage{"7F9619FF-8B86-D011-B42D-00CF4FC964FF", "two", {}}};
    s.lastUserMessageAt = Date::fromUnixSeconds(1714564930);
    return s;
}

// Each record goes through both the JSON value and the one-line text. Reading takes the same
// options as writing, since the date form is chosen by the caller on each side.
TEST(SessionRecordRulesCoding, RoundTripsInEveryDateForm) {
    for (DateCoding dates : {DateCoding::secondsSinceReferenceDate, DateCoding::iso8601}) {
        const CodingOptions options{dates};
        for (const Session& s : {minimalSession(), fullSession()}) {
            EXPECT_EQ(fromJSON<Session>(toJSON(s, options), options), s) << s.id.rawValue();
            EXPECT_EQ(fromJSONText<Session>(toJSONLine(s, options), options), s) << s.id.rawValue();
        }
    }
}

TEST(SessionRecordRulesCoding, WritesRequiredKeysAlwaysAndOptionalsOnlyWhenPresent) {
    const JSONValue minimal = toJSON(minimalSession());
    // Equal size plus the presence of each listed key means that no unlisted key was written.
    ASSERT_EQ(minimal.objectValue()->size(), requiredKeys.size());
    for (const std::string& key : requiredKeys)
        EXPECT_NE(minimal[key], nullptr) << key;
    // An empty list is still written, as an empty array, whereas an unset optional such as summary
    // has no key at all.
    EXPECT_EQ(*minimal["queuedMessages"], JSONValue::array({}));
    EXPECT_EQ(minimal["summary"], nullptr);
    // The 19 required keys and the 27 optional ones.
    EXPECT_EQ(toJSON(fullSession()).objectValue()->size(), 46u);
}

TEST(SessionRecordRulesCoding, LineKeepsDeclarationOrder) {
    const std::string line = toJSONLine(fullSession());
    const std::vector<std::string> someInOrder = {
        "\"id\"",        "\"projectID\"", "\"backend\"", "\"title\"",         "\"status\"",
        "\"lastSeq\"",   "\"auto\"",      "\"summary\"", "\"queuedMessage\"", "\"queuedMessages\"",
        "\"createdAt\"", "\"updatedAt\""};
    std::size_t last = 0;
    for (const std::string& key : someInOrder) {
        // The quotes and colon match a key rather than a value, and keep "queuedMessage" from
        // matching inside "queuedMessages". The search finds the first occurrence, so the record's
        // own "id" must precede those of its queued messages.
        const std::size_t at = line.find(key + ":");
        ASSERT_NE(at, std::string::npos) << key;
        // Offsets are kept one higher so that zero can mean nothing found yet; each key must then
        // start strictly after the one before it.
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }
}

TEST(SessionRecordRulesCoding, OptionalKeysMayBeMissingOrNull) {
    const Session full = fullSession();
    const JSONValue json = toJSON(full);
    // The copy is edited while the loop walks the original, so the object being iterated never
    // changes.
    JSONValue nulled = json;
    std::size_t optionals = 0;
    for (const auto& [key, value] : *json.objectValue()) {
        (void)value;
        if (std::find(requiredKeys.begin(), requiredKeys.end(), key) != requiredKeys.end()) continue;
        nulled.mutableObject()->set(key, JSONValue());
        ++optionals;
    }
    // Guards the loop itself: if a key moved between required and optional, the count would differ
    // from 27 and show it.
    EXPECT_EQ(optionals, 27u);
    const Session decoded = fromJSON<Session>(nulled);
    EXPECT_FALSE(decoded.summary);
    EXPECT_FALSE(decoded.queuedMessage);
    EXPECT_FALSE(decoded.diffStat);
    EXPECT_EQ(decoded.queuedMessages, full.queuedMessages);

    // An unknown key is skipped, and the record still decodes equal to the full one.
    JSONValue extra = json;
    extra.mutableObject()->set("notAField", JSONValue("ignored"));
    EXPECT_EQ(fromJSON<Session>(extra), full);
}

// One bad value must throw rather than fall back to a default. That holds for optional keys too:
// lastTurnDisposition and diffStat may be null, but not an unknown word or a value of the wrong
// shape. Required keys such as title and queuedMessages refuse null.
TEST(SessionRecordRulesCoding, BadValuesFailTheWholeRecord) {
    const JSONValue json = toJSON(minimalSession());
    struct Bad {
        const char* key;
        JSONValue value;
    };
    const std::vector<Bad> cases = {
        {"status", JSONValue("paused")},
        {"status", JSONValue(3)},
        {"lastSeq", JSONValue(-1)},
        {"revertEpoch", JSONValue(0.5)},
        {"auto", JSONValue("yes")},
        {"queuedMessages", JSONValue()},
        {"lastTurnDisposition", JSONValue("done")},
        {"diffStat", JSONValue("1/2/3")},
        {"title", JSONValue()},
    };
    for (const Bad& c : cases) {
        // Each case starts from the valid record, so the one changed key is the sole reason for
        // the throw. For keys the minimal record lacks, such as diffStat, set adds them.
        JSONValue changed = json;
        changed.mutableObject()->set(c.key, c.value);
        EXPECT_THROW(fromJSON<Session>(changed), CodingError) << c.key << " = " << c.value.canonicalString();
    }
}

} // namespace
} // namespace morvane
