#pragma once

// The approval gate's vocabulary: a tool call waiting for the user (ApprovalRequest), the
// user's answer (Decision) and its record (ApprovalResolved). The same coded forms travel in
// agent events, device sync messages, transcripts and the metadata store.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The risk class of a tool call. No order between the cases; an unknown raw text fails to
// decode rather than falling back to `unknown`.
MORVANE_ENUM(Risk, readOnly, write, execute, network, destructive, unknown, hostExec)

// The approvals the interface and the phone summaries flag: network, destructive, hostExec.
constexpr bool isHigh(Risk r) {
    return r == Risk::network || r == Risk::destructive || r == Risk::hostExec;
}

// How far an allow-always decision reaches. A standing permission only ever covers later calls
// of the same session and the same tool; the scope says which of those inputs it lets through.
MORVANE_ENUM(AlwaysScope, session, toolName, toolNameWithPattern)

// Whether a standing permission of `scope`, recorded when a call whose input rendered to the
// canonical text `approvedInput` was allowed always, lets through a later call of the same tool
// whose input renders to `callInput`. Both texts are JSONValue::canonicalString() renderings;
// `approvedInput` is not read for `toolName`. Tool-name equality and the rule that destructive
// calls are never let through belong to the approval coordinator, which holds the permissions.
bool alwaysScopeCovers(AlwaysScope scope, std::string_view approvedInput, std::string_view callInput);

// ---------------------------------------------------------------------------------------------
// Decision: the user's answer, coded as one object whose "type" is the case name.

// Run the call; with the agent's input, or with `updatedInput` when the user edited it. A null
// edited input reads back as absent: the two are not told apart.
struct DecisionAllow {
    std::optional<JSONValue> updatedInput;
};
BOOST_DESCRIBE_STRUCT(DecisionAllow, (), (updatedInput))

// Run the call, and let later matching calls through without asking.
struct DecisionAllowAlways {
    AlwaysScope scope = AlwaysScope::session;
};
BOOST_DESCRIBE_STRUCT(DecisionAllowAlways, (), (scope))

// Refuse the call, optionally telling the agent why.
struct DecisionDeny {
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(DecisionDeny, (), (reason))

// Refuse the call and stop the agent's run.
struct DecisionCancelRun {};
BOOST_DESCRIBE_STRUCT(DecisionCancelRun, (), ())

struct Decision : TaggedUnion<Case<"allow", DecisionAllow>, Case<"allowAlways", DecisionAllowAlways>,
                              Case<"deny", DecisionDeny>, Case<"cancelRun", DecisionCancelRun>> {
    using Allow = Case<"allow", DecisionAllow>;
    using AllowAlways = Case<"allowAlways", DecisionAllowAlways>;
    using Deny = Case<"deny", DecisionDeny>;
    using CancelRun = Case<"cancelRun", DecisionCancelRun>;

    static constexpr std::string_view unknownTypeDescription = "Unknown decision type ";

    using TaggedUnion::TaggedUnion;

    static Decision allow(std::optional<JSONValue> updatedInput = std::nullopt) {
        return Allow{{std::move(updatedInput)}};
    }
    static Decision allowAlways(AlwaysScope scope) { return AllowAlways{{scope}}; }
    static Decision deny(std::optional<std::string> reason = std::nullopt) {
        return Deny{{std::move(reason)}};
    }
    static Decision cancelRun() { return CancelRun{}; }
};

// ---------------------------------------------------------------------------------------------
// Records. Plain described records without a "type" key of their own, so that an agent event
// merges their keys into its kind object.

// A tool call waiting for the user's decision; identified by `id`.
struct ApprovalRequest {
    ApprovalID id;
    SessionID sessionID;
    std::optional<std::string> toolCallID; // the agent's identifier of the call, when it gave one
    std::string toolName;
    JSONValue input;   // required; a null input is a value and is kept
    std::string title; // the one line shown on the approval card
    Risk risk = Risk::unknown;
    std::optional<Decision> suggested; // what the system proposes to the user
    Date createdAt;
};
BOOST_DESCRIBE_STRUCT(ApprovalRequest, (),
                      (id, sessionID, toolCallID, toolName, input, title, risk, suggested, createdAt))

// The record of an answered request. Every field is required but `automatic`, which is written
// only when true and reads false when missing, so records written without it still read.
struct ApprovalResolved {
    ApprovalID id; // the request that was answered
    Decision decision;
    std::string decidedBy; // a responder label, see ResponderLabel
    Date decidedAt;
    // The system answered, not a person: a standing permission, or the denial of a request whose
    // run ended or was cancelled. What a person answered is never marked, whatever their label
    // says (a Mac may well be named "system").
    bool automatic = false;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "automatic" ? FieldRule::flag : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(ApprovalResolved, (), (id, decision, decidedBy, decidedAt, automatic))

// ---------------------------------------------------------------------------------------------
// The text in ApprovalResolved::decidedBy: a display name, optionally followed by the separator
// and the first 8 characters of the answering device's fingerprint. A label without the
// separator names a responder that is not a device.
namespace ResponderLabel {

inline constexpr std::string_view separator = " \xC2\xB7 "; // space, U+00B7 middle dot, space

// The labels the approval coordinator gives its own answers: those of standing permissions, and
// the denials with which it cancels outstanding requests. They name the answer for people; what
// tells an automatic answer apart is ApprovalResolved::automatic, never the label.
inline constexpr std::string_view alwaysRule = "always-rule";
inline constexpr std::string_view system = "system";

// The name alone when the fingerprint is empty; otherwise the name, the separator and the
// fingerprint's first 8 user-perceived characters.
std::string compose(std::string_view name, std::string_view fingerprint);

struct Parts {
    std::string name;
    std::optional<std::string> fingerprint; // absent when there is no separator; may be empty

    friend bool operator==(const Parts&, const Parts&) = default;
};

// Splits at the first separator: the text before it is the name, everything after it the
// fingerprint (which may itself hold the separator). Never fails.
Parts split(std::string_view label);

} // namespace ResponderLabel

} // namespace morvane
