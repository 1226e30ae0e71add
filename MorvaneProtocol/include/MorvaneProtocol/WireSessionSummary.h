#pragma once

// One chat as its owning Mac describes it to other devices, and the two device references of a
// chat moved between Macs. The wire row lives in namespace `wire` because the store keeps a row
// of its own under the same name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

// The Mac a chat was moved to.
struct MovedDestination {
    std::string deviceID;
    std::string deviceName; // as the sender knows it
};
BOOST_DESCRIBE_STRUCT(MovedDestination, (), (deviceID, deviceName))

// The Mac a chat was moved from.
struct ArrivedFrom {
    std::string deviceID;
    std::string deviceName;
};
BOOST_DESCRIBE_STRUCT(ArrivedFrom, (), (deviceID, deviceName))

namespace wire {

struct SessionSummary {
    SessionID sessionID;
    std::string projectID;   // the raw text of the chat's ProjectID
    std::string projectName; // "" when the host does not know the project
    BackendID backend = BackendID::claudeCode;
    SessionStatus status = SessionStatus::idle;
    std::optional<TurnDisposition> disposition;
    std::string title;
    std::string branch; // "" when the chat has none
    std::uint64_t lastSeq = 0;
    std::optional<std::uint64_t> revertEpoch;
    std::optional<DiffStat> diffStat;
    std::int64_t pendingApprovalCount = 0;
    std::optional<std::int64_t> pendingQuestionCount; // only when the first approval is a question
    std::optional<ApprovalID> firstApprovalID;
    std::optional<bool> firstApprovalIsHighRisk;
    bool favorite = false;
    bool archived = false;
    std::optional<std::string> queuedMessage;
    std::vector<QueuedMessage> queuedMessages;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool auto_ = false; // coded as "auto"
    bool autoShip = false;
    std::optional<std::string> shipBranch;
    std::optional<std::int64_t> contextInputTokens;
    Date updatedAt;
    std::optional<Date> lastUserMessageAt;
    std::optional<MovedDestination> movedTo;
    std::optional<ArrivedFrom> arrivedFrom;

    // The chat has finished its turn.
    bool isTurnDone() const {
        return status == SessionStatus::finished ||
               (status == SessionStatus::awaitingInput && disposition == TurnDisposition::completed);
    }
    // Nothing more happens in the chat without the user. The single `queuedMessage` plays no part.
    bool isQuiescent() const { return archived || (isTurnDone() && queuedMessages.empty()); }

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
    // Older senders leave the counters, flags and queue out; they are always written.
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "pendingApprovalCount" || key == "favorite" || key == "archived" ||
                       key == "queuedMessages" || key == "auto" || key == "autoShip"
                   ? FieldRule::defaultWhenMissing
                   : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(SessionSummary, (),
                      (sessionID, projectID, projectName, backend, status, disposition, title, branch,
                       lastSeq, revertEpoch, diffStat, pendingApprovalCount, pendingQuestionCount,
                       firstApprovalID, firstApprovalIsHighRisk, favorite, archived, queuedMessage,
                       queuedMessages, model, effort, auto_, autoShip, shipBranch, contextInputTokens,
                       updatedAt, lastUserMessageAt, movedTo, arrivedFrom))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const SessionSummary& a, const SessionSummary& b) {
    return valueEquals(a, b);
}

} // namespace wire
} // namespace morvane
