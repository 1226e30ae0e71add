#pragma once

// The mesh's recent history for the current run: every part of the central store that deals
// with the mesh records what happened here as a short event, which the mesh viewer lists and the
// diagnostics report includes. Nothing of it is written to disk by the log itself; each event
// also goes to the diagnostic log (category mesh) and to the mesh debug trail the moment it is
// recorded.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

// In the order the viewer's filter lists them.
MORVANE_ENUM(MeshDiagnosticsCategory, peer, presence, cast, approval, dispatch, rebalance, transfer)
MORVANE_ENUM(MeshDiagnosticsLevel, info, warning, error)

// The filter's title of a category: "Peers", "Approvals", … (plural where the raw value is not).
std::string_view label(MeshDiagnosticsCategory category);

struct MeshDiagnosticsEvent {
    using Category = MeshDiagnosticsCategory;
    using Level = MeshDiagnosticsLevel;

    std::uint64_t seq = 0; // 1 for the first event of a run; also the event's identity
    Date at;
    Category category = Category::peer;
    Level level = Level::info;
    std::string message;               // one line, as the caller wrote it
    std::optional<std::string> detail; // an error text, a host name, …

    // The message, and after " — " the detail when there is one (even an empty one).
    std::string text() const;
};
BOOST_DESCRIBE_STRUCT(MeshDiagnosticsEvent, (), (seq, at, category, level, message, detail))

// One cloud chat this computer runs for another device, as the diagnostics list it.
struct SpanfieldSessionDiagnostic {
    SessionID sessionID; // also its identity in lists
    std::string title;
    std::string projectName; // empty when the project is unknown
    std::string originDeviceID;
    SessionStatus status = SessionStatus::idle;
    bool isRebalancing = false;
    std::optional<Date> lastRebalanceAttempt; // in this run; none when never tried
    double cooldownRemaining = 0;             // seconds, never below 0

    friend bool operator==(const SpanfieldSessionDiagnostic&, const SpanfieldSessionDiagnostic&) = default;
};
BOOST_DESCRIBE_STRUCT(SpanfieldSessionDiagnostic, (),
                      (sessionID, title, projectName, originDeviceID, status, isRebalancing,
                       lastRebalanceAttempt, cooldownRemaining))

// The most recent events, at most `capacity` of them, oldest first, with a count per category of
// every event recorded since the log was made. Confined to the main thread, like the store that
// owns it; it takes no lock.
class MeshDiagnosticsLog {
public:
    // A capacity below 2 keeps one event. With a debug trail every event is offered to it too.
    explicit MeshDiagnosticsLog(std::int64_t capacity, std::shared_ptr<MeshDebugLog> debugLog = nullptr);

    // Never fails. Writes the event to the diagnostic log too (info as info, warning and error
    // as error) and hands "[level] category: text" to the debug trail, which keeps it only
    // while its setting is on.
    MeshDiagnosticsEvent record(MeshDiagnosticsCategory category, MeshDiagnosticsLevel level,
                                std::string message, std::optional<std::string> detail, Date at);
    // Empties the list; the totals and the sequence go on from where they were.
    void clear();

    // What a change touched, as observers are told: one notice per property a step of `record`
    // or `clear` wrote, in the order written (the sequence, the list, the list again when the
    // oldest were dropped, the totals).
    enum class Property { events, totalsByCategory, nextSeq };
    // Told on the main thread right after the change, so that a view shows the log without
    // polling it. An observer may add or remove observers, itself included, while it is told;
    // one added meanwhile hears of the next change only.
    using Observer = std::function<void(Property)>;
    using ObserverID = std::uint64_t;
    ObserverID addObserver(Observer observer);
    // An id never given, or already removed, changes nothing.
    void removeObserver(ObserverID id);

    // The trail the events go to; null without one.
    const std::shared_ptr<MeshDebugLog>& debugLog() const { return debugLog_; }

    const std::deque<MeshDiagnosticsEvent>& events() const { return events_; }
    // A category with no event yet has no entry.
    const std::map<MeshDiagnosticsCategory, std::int64_t>& totalsByCategory() const { return totals_; }
    std::int64_t capacity() const { return capacity_; }
    // The seq the next recorded event gets.
    std::uint64_t nextSeq() const { return nextSeq_; }

private:
    void notify(Property property);

    std::deque<MeshDiagnosticsEvent> events_;
    std::map<MeshDiagnosticsCategory, std::int64_t> totals_;
    std::int64_t capacity_;
    std::uint64_t nextSeq_ = 1;
    std::shared_ptr<MeshDebugLog> debugLog_;
    std::map<ObserverID, Observer> observers_;
    ObserverID nextObserver_ = 1;
};

} // namespace morvane
