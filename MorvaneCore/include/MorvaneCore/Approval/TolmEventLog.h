#pragma once

// What the agent shell reported, rendered for display and kept per chat session in memory.
// Nothing here is stored or sent anywhere: after a restart every session starts empty and the
// sequence numbers start again at 1.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One shell event as the event viewer shows it: a one-line summary, an optional second line
// and, for data that passed through a redirection, substitution or pipe, what was captured.
struct TolmEvent {
    enum class Kind { exec, cd, export_, redirect, cmdsub, pipe, fallback, dropped };

    // The log-wide number; also the event's identity.
    std::uint64_t seq = 0;
    Date at;
    SessionID sessionID;
    TolmEnvironment environment;
    Kind kind = Kind::exec;
    std::string summary;
    std::optional<std::string> detail;
    std::optional<std::string> preview;
    std::optional<std::int64_t> bytes;
    bool truncated = false;

    std::uint64_t id() const { return seq; }

    // "Exec", "Cd", …: the raw value with its first letter in upper case.
    static std::string_view label(Kind kind);

    friend bool operator==(const TolmEvent&, const TolmEvent&) = default;
};

// `export` is a C++ keyword, so its case is spelled `export_`; the raw values are the shell's.
template <> struct EnumStrings<TolmEvent::Kind> {
    static constexpr std::array<std::string_view, 8> values{"exec",   "cd",   "export",   "redirect",
                                                            "cmdsub", "pipe", "fallback", "dropped"};
};

// The most recent events of every session, a running count per kind and the places the
// session's shells ran. Counts and places cover everything recorded since the session was last
// forgotten, including events that were trimmed or cleared from its list.
//
// Confined to the main thread with the rest of the store's state; producers elsewhere hop there
// before recording, so sequence numbers follow the order reports reach that thread.
class TolmEventLog {
public:
    using Call = MCPReportRecords::ShellReportCall;

    // A capacity below 1 keeps one event per session, the newest.
    explicit TolmEventLog(std::int64_t capacity);
    TolmEventLog(const TolmEventLog&) = delete;
    TolmEventLog& operator=(const TolmEventLog&) = delete;

    // Files the call under `sessionID` (the call's own session is not consulted), in
    // `environment` when one is given, else in the call's own, else in the agent's.
    TolmEvent record(const SessionID& sessionID, const Call& call,
                     const std::optional<TolmEnvironment>& environment, Date at);

    // The event one report kind renders to; no side effects.
    static TolmEvent project(std::uint64_t seq, Date at, SessionID sessionID, TolmEnvironment environment,
                             const Call::Kind& kind);

    // Oldest first; empty for a session never seen.
    const std::vector<TolmEvent>& events(const SessionID& sessionID) const;
    // Sorted by `TolmEnvironment::sortKey`.
    std::vector<TolmEnvironment> environments(const SessionID& sessionID) const;
    std::int64_t total(const SessionID& sessionID, TolmEvent::Kind kind) const;
    std::int64_t total(const SessionID& sessionID) const;

    // Empties the session's list; its counts and places stay.
    void clear(const SessionID& sessionID);
    // Removes everything the log holds for the session.
    void forget(const SessionID& sessionID);

    std::int64_t capacity() const { return capacity_; }
    std::uint64_t nextSeq() const { return nextSeq_; }

    // Told, on the log's thread and after the change, the session whose list, counts or places
    // a record, clear or forget changed, so that a view shows the log without polling it. An
    // observer may add or remove observers, itself included, while it is told.
    using Observer = std::function<void(const SessionID&)>;
    using ObserverID = std::uint64_t;
    ObserverID addObserver(Observer observer);
    // An id never given, or already removed, changes nothing.
    void removeObserver(ObserverID id);

    // "999ms", "1.5s"; "1023 B", "1.0 KB", "1.0 MB". Always a full stop as the decimal point.
    static std::string formatDuration(std::int64_t milliseconds);
    static std::string formatBytes(std::int64_t bytes);

private:
    void notify(const SessionID& sessionID);

    std::map<SessionID, std::vector<TolmEvent>> eventsBySession_;
    std::map<SessionID, std::map<TolmEvent::Kind, std::int64_t>> totalsBySession_;
    std::map<SessionID, std::vector<TolmEnvironment>> environmentsBySession_;
    std::int64_t capacity_;
    std::uint64_t nextSeq_ = 1;
    std::map<ObserverID, Observer> observers_;
    ObserverID nextObserver_ = 1;
};

} // namespace morvane
