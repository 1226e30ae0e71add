// The mesh diagnostics report: everything the store knows about the mesh, as plain text a user
// saves and sends in for support. Its line layout is fixed, so that support reads every report
// the same way; each part that cannot be read says so in its own section and the report goes on.
// Nothing secret goes into it: messages of parked chats are counted, never shown, and the relay
// address loses any password or token it carries.

#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Runners/SpanfieldRebalancePolicy.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

// Stateless helpers behind the report. Each append function adds one section or two to the
// caller's lines, beginning with a "==" heading and ending with an empty entry, which becomes the
// blank line between sections once the report is joined. A new section has to keep that ending.
struct MeshDiagnosticsBodies {
    // What the viewer's rows take of a chat other devices issued here.
    struct IssuedChat {
        SessionID id;
        std::string title;
        ProjectID projectID;
        // Always filled, because chats without an origin device are skipped while reading.
        std::string originDeviceID;
        SessionStatus status = SessionStatus::idle;
    };

    // The chats other devices issued here, read on the engine: each snapshot is a hop onto its
    // chat's strand, and the main thread would otherwise wake for every chat. Only the few
    // fields the rows show come back, already in the rows' order (by title, ties as the chats
    // were listed): copying, sorting and freeing whole records of hundreds of chats would
    // otherwise fall to the main thread on every refresh of the viewer.
    static asio::awaitable<std::vector<IssuedChat>>
    issuedChats(std::vector<std::shared_ptr<SessionController>> controllers) {
        std::vector<IssuedChat> issued;
        for (const std::shared_ptr<SessionController>& controller : controllers) {
            auto read = controller->snapshot();
            SessionController::Snapshot snapshot = co_await std::move(read);
            Session& session = snapshot.session;
            // A chat without an origin device was not issued by another one, and archived chats
            // are left out of the rows.
            if (!session.spanfieldOriginDeviceID || session.archived) continue;
            issued.push_back({std::move(session.id), std::move(session.title), std::move(session.projectID),
                              std::move(*session.spanfieldOriginDeviceID), session.status});
        }
        // Titles compare byte by byte, so "Zebra" comes before "apple". The stable sort is what
        // keeps equal titles in the order the chats were listed.
        std::stable_sort(issued.begin(), issued.end(),
                         [](const IssuedChat& a, const IssuedChat& b) { return a.title < b.title; });
        co_return issued;
    }

    // The rebalancing's wait between two attempts on one chat, and the load advantage a host
    // must have to take a chat; the report shows them beside the chats they govern.
    static constexpr double rebalanceCooldownSeconds = spanfield_rebalance::cooldownSeconds;
    // Kept as text, so it prints exactly as written, while the cooldown above is taken from the
    // policy's constant.
    static constexpr std::string_view rebalanceMargin = "0.15";
    // Used when the store has no secrets, and as the runner pool's reason when no other problem
    // was recorded.
    static constexpr std::string_view noKeychain = "No keychain is available for this computer's identity.";

    static std::string boolText(bool value) { return value ? "true" : "false"; }
    // For display only: two identifiers that share their first twelve characters look the same, so
    // lookups use the full one.
    static std::string shortID(std::string_view id) { return text::prefixCharacters(id, 12); }
    // Whole seconds, halves away from zero.
    static std::string seconds(double value) { return std::to_string(std::llround(value)) + "s"; }
    // The common form for a part that could not be read, such as "(unavailable: timed out)".
    static std::string unavailable(std::string_view why) { return "(unavailable: " + std::string(why) + ")"; }

    // "yyyy-MM-dd HH:mm:ss", with ".SSS" when `milliseconds`, in the store's time zone.
    static std::string localTime(Date at, const date::time_zone* zone, bool milliseconds) {
        using namespace std::chrono;
        // The instant is a fractional count of seconds, and the precision it is floored to decides
        // what %S prints: milliseconds give "07.250", whole seconds give "07".
        const duration<double> since1970(at.secondsSince1970());
        if (milliseconds) {
            const date::sys_time<std::chrono::milliseconds> instant(
                floor<std::chrono::milliseconds>(since1970));
            return date::format("%Y-%m-%d %H:%M:%S", zone->to_local(instant));
        }
        // Floor rather than a cast, so that times before 1970 also go to the earlier second: -0.5
        // becomes -1, not 0.
        const date::sys_seconds instant(floor<std::chrono::seconds>(since1970));
        return date::format("%Y-%m-%d %H:%M:%S", zone->to_local(instant));
    }
    // The date, then how many whole seconds before `moment` it was.
    static std::string age(Date at, Date moment, const date::time_zone* zone) {
        // The cast cuts toward zero, so 59.9 seconds read "59s ago". A date later than the moment
        // gives a negative count, for example "-5s ago".
        const auto ago = static_cast<long long>(moment.secondsSince(at));
        return localTime(at, zone, false) + " (" + std::to_string(ago) + "s ago)";
    }

    // Running chats over the stated limit, eight when none is stated, never over less than one.
    static std::string load(const RunnerPresence& presence) {
        // Three running chats with a limit of 4 give 0.75, and two with no limit give 2 / 8 =
        // 0.25. A limit of 0 is raised to 1, so two chats there read 2.00 instead of dividing by
        // zero.
        const double capacity = presence.maxConcurrent
                                    ? static_cast<double>(std::max<std::int64_t>(*presence.maxConcurrent, 1))
                                    : 8.0;
        char out[32];
        std::snprintf(out, sizeof out, "%.2f", static_cast<double>(presence.activeSessionCount) / capacity);
        return out;
    }
    // Prints the limit as stated, not the one load() divides by: a missing limit shows the
    // infinity sign although eight is used there, and a limit of 0 shows as 0.
    static std::string limit(const RunnerPresence& presence) {
        return presence.maxConcurrent ? std::to_string(*presence.maxConcurrent) : std::string("\u221E");
    }
    // The wrapping text is part of the fixed layout, so it is spelled out here and only the raw
    // value varies.
    static std::string kindText(const PeerKind& kind) {
        return "PeerKind(rawValue: \"" + kind.rawValue() + "\")";
    }

    // This computer's name for its own identifier, which `meshHostLabel` knows only while remote
    // access runs; every other host as `meshHostLabel` names it.
    static std::string hostLabel(const MeshDiagnostics& diagnostics, const std::string& own,
                                 const std::string& hostID) {
        // The check for an empty own identifier matters when this computer's identifier is not
        // known: an empty host identifier would otherwise match it and be labelled as this
        // computer.
        if (!own.empty() && hostID == own) return diagnostics.services_.remoteAccess.syncHostName();
        return diagnostics.services_.remoteAccess.meshHostLabel(hostID);
    }

    // The identity as it is stored now, or why there is none.
    static std::optional<DeviceIdentity> storedIdentity(const AppStoreState& store, std::string& problem) {
        // `problem` is written only when nullopt is returned, so a caller can pass an empty string
        // and print it later as the reason. Nothing is thrown to the caller; a failed read is also
        // logged.
        if (!store.secrets()) {
            problem = std::string(noKeychain);
            return std::nullopt;
        }
        try {
            return HostIdentityStore(store.secrets()).loadOrCreate();
        } catch (...) {
            problem = describe(std::current_exception());
            logDroppedError(LogCategory::mesh,
                            "Could not read this computer's identity for the diagnostics report");
            return std::nullopt;
        }
    }

    static void appendMeshState(const AppStoreState& store, const RemoteAccess& remoteAccess,
                                std::vector<std::string>& lines) {
        // Reads only what remote access and the store already hold, so this section needs no
        // request and cannot suspend.
        lines.push_back("== Mesh state ==");
        lines.push_back("Spanfield running: " + boolText(remoteAccess.syncRunning()));
        std::vector<std::string> transports;
        for (SyncTransportHint transport : remoteAccess.syncActiveTransports())
            transports.emplace_back(label(transport));
        // Sorted by name, so the line does not depend on the order in which the transports are
        // handed over.
        std::sort(transports.begin(), transports.end());
        lines.push_back("Active transports: " +
                        (transports.empty() ? std::string("none") : text::joined(transports, ", ")));
        std::vector<std::pair<std::string, std::string>> health;
        for (const auto& [transport, status] : remoteAccess.syncTransportHealth())
            health.emplace_back(std::string(label(transport)), status);
        // Only the names are compared, so entries that share a label keep the order they came in.
        std::stable_sort(health.begin(), health.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, status] : health)
            lines.push_back("Health " + name + ": " + status);
        // Peers come in the store's own order. One that is connected but names no transport reads
        // "connected via ?".
        for (const PeerPresence& peer : store.meshPeers()) {
            const std::string link =
                peer.connected
                    ? "connected via " + (peer.transport ? std::string(label(*peer.transport)) : "?")
                    : std::string("disconnected");
            lines.push_back("Peer " + peer.label + " [" + shortID(peer.deviceID) + "] " + link);
        }
        lines.emplace_back();
    }

    static void appendEvents(const AppStoreState& store, std::vector<std::string>& lines) {
        lines.push_back("== Diagnostics events (this launch, newest last) ==");
        // The log may be missing. A missing log and an empty one both print "(none recorded)", and
        // the second check is needed because the first does not return.
        const std::shared_ptr<MeshDiagnosticsLog>& log = store.meshDiagnostics();
        if (!log || log->events().empty()) lines.push_back("(none recorded)");
        if (log)
            for (const MeshDiagnosticsEvent& event : log->events())
                lines.push_back("[" + localTime(event.at, store.calendar(), true) + "] [" +
                                std::string(rawValue(event.level)) + "] " +
                                std::string(rawValue(event.category)) + ": " + event.text());
        lines.emplace_back();
    }

    // Shows the end of the debug log files, at most reportTailBytes asked of each. The previous
    // generation is added only to the detailed report and only if the trail has text for it; it
    // comes first, so the two read from older to newer.
    static void appendDebugTrail(const AppStoreState& store, bool detailed, std::vector<std::string>& lines) {
        const std::shared_ptr<MeshDiagnosticsLog>& log = store.meshDiagnostics();
        const std::shared_ptr<MeshDebugLog> trail = log ? log->debugLog() : nullptr;
        if (detailed && trail)
            if (std::optional<std::string> previous = trail->previousText(MeshDebugLog::reportTailBytes)) {
                lines.push_back("== Debug trail, previous generation (" +
                                trail->previousLogFileURL().string() + ") ==");
                lines.push_back(std::move(*previous));
                lines.emplace_back();
            }
        // Without a trail object the path is put together from the support directory, so the
        // heading still says where the file would be.
        const std::filesystem::path current =
            trail ? trail->logFileURL() : applicationSupportDirectory() / MeshDebugLog::logFileName;
        lines.push_back("== Debug trail (" + current.string() + ") ==");
        std::optional<std::string> recent =
            trail ? trail->recentText(MeshDebugLog::reportTailBytes) : std::nullopt;
        // The text is optional even with a trail, so the hint on how to switch logging on covers
        // both a missing trail and a missing file.
        lines.push_back(
            recent ? std::move(*recent)
                   : std::string("(no debug trail on disk \u2014 enable \u201CMesh debug logging\u201D "
                                 "to start one)"));
        lines.emplace_back();
    }

    // The two cloud sections. Their caller holds the store, and with it `diagnostics`, until each
    // has ended.
    static asio::awaitable<void> appendRoomLog(MeshDiagnostics* diagnostics,
                                               std::optional<DeviceIdentity> identity, std::string problem,
                                               std::string relayBase, std::vector<std::string>* lines) {
        // The parameters taken by value live in this coroutine's own frame across the request.
        // `lines` points into the caller's frame, which stays alive because the caller is
        // suspended on this coroutine.
        lines->push_back("== Spanfield cloud: relay room log ==");
        const AppStoreState& store = diagnostics->state_;
        std::shared_ptr<RelayAccess> relay = diagnostics->services_.remoteAccess.relayAccess();
        // The relay access already in use is preferred. Only without one is another made from the
        // stored identity, and without an identity either, `problem` explains the gap.
        if (!relay && identity)
            relay = RelayAccess::create(store.engineExecutor(), *identity, std::move(relayBase),
                                        diagnostics->services_.remoteAccess.remoteAccessRelaySession(),
                                        store.secrets());
        if (!relay) {
            lines->push_back(unavailable(problem));
        } else {
            // The error is kept and turned into text after the try block, so success and failure
            // add their line in one place and the closing blank line follows either way.
            std::exception_ptr failure;
            std::string body;
            try {
                auto fetch = relay->fetchRoomLog();
                body = co_await std::move(fetch);
            } catch (...) {
                failure = std::current_exception();
            }
            lines->push_back(failure ? unavailable(describe(failure)) : MeshDiagnostics::formatRoomLog(body));
        }
        lines->emplace_back();
    }

    static asio::awaitable<void> appendRunnerPool(MeshDiagnostics* diagnostics, std::string problem,
                                                  std::vector<std::string>* lines) {
        // Has three endings: no client, a failed request, or the pool's status. Each adds at least
        // one line below the heading, so the section is never bare.
        lines->push_back("== Spanfield cloud: runner pool ==");
        std::shared_ptr<RunnerPoolClient> client = diagnostics->services_.runners.runnerPoolClient();
        std::exception_ptr failure;
        RunnerPoolStatus status;
        if (client) {
            try {
                auto read = client->status();
                status = co_await std::move(read);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Checked before `failure`, which is also unset when no request was made; in the other
        // order a missing client would pass for a successful read.
        if (!client) {
            // The reason found while reading the identity is used if there is one; an empty
            // `problem` falls back to the keychain text.
            lines->push_back(unavailable(problem.empty() ? noKeychain : problem));
        } else if (failure) {
            lines->push_back(unavailable(describe(failure)));
        } else {
            lines->push_back("Pool " + status.poolId + "  epoch " + std::to_string(status.epoch) +
                             "  maxRunners " + std::to_string(status.settings.maxRunners));
            // The pool line above is printed even for an empty pool, so its epoch and limit can
            // still be read.
            if (status.instances.empty()) lines->push_back("(no runners)");
            for (const RunnerPoolInstance& instance : status.instances)
                lines->push_back("Runner " + instance.instanceId + ": " + instance.state +
                                 (instance.stale ? " (stale)" : "") + "  sessions " +
                                 std::to_string(instance.sessions) + "  epoch " +
                                 std::to_string(instance.epoch));
        }
        lines->emplace_back();
    }

    // The parked dispatches as the metadata store holds them; none without that capability or
    // when they cannot be read.
    static asio::awaitable<std::vector<MeshDispatchRecord>>
    parkedDispatches(std::shared_ptr<SessionMetadataStore> database, asio::any_io_executor blocking) {
        // The cast gives null both for a store without this capability and for a missing database,
        // so one check covers the two.
        auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(std::move(database));
        if (!parked) co_return std::vector<MeshDispatchRecord>{};
        try {
            // The lambda holds its own reference, which keeps the store alive while the read runs
            // on the blocking executor.
            auto read = [parked] { return parked->queuedMeshDispatches(); };
            // Awaited inside the try block, because an error from the read surfaces at the await;
            // handing the awaitable back instead would let it escape the handler.
            co_return co_await callOn(blocking, std::move(read));
        } catch (...) {
            // The report shows an empty queue in this case as well, so this log entry is what
            // tells an unreadable queue from an empty one.
            logDroppedError(LogCategory::mesh,
                            "Could not read the parked mesh dispatches for the diagnostics report");
        }
        co_return std::vector<MeshDispatchRecord>{};
    }

    static void appendCandidates(const AppStoreState& store, const RemoteAccess& remoteAccess,
                                 const std::string& own, Date moment, std::vector<std::string>& lines) {
        const date::time_zone* zone = store.calendar();
        // Prints this computer's own card first, then one block of four lines for each other host,
        // in the order of their identifiers because the cards are kept in a map.
        lines.push_back("== Dispatch candidates (scorer inputs) ==");
        const std::map<std::string, RunnerPresence>& cards = store.runnerPresenceByHost();
        // The card this computer published and folded back in: what it offers the mesh now.
        if (const auto mine = cards.find(own); !own.empty() && mine != cards.end()) {
            const RunnerPresence& p = mine->second;
            lines.push_back("This host " + remoteAccess.syncHostName() + ": load " + load(p) + " (" +
                            std::to_string(p.activeSessionCount) + "/" + limit(p) + ")  accepts " +
                            boolText(p.acceptsMeshDispatch) + "  projects " +
                            std::to_string(p.projects.size()));
        }
        // Looks only at other hosts, so the "no presence cards" line can appear right below this
        // computer's own line. With an empty own identifier every card counts as another host's.
        const bool othersListed =
            std::any_of(cards.begin(), cards.end(), [&](const auto& entry) { return entry.first != own; });
        if (!othersListed)
            lines.push_back("(no presence cards \u2014 nothing on the mesh is dispatchable right now)");
        for (const auto& [hostID, p] : cards) {
            if (hostID == own) continue;
            // The card says what a host offers, the peer entry how it is linked now. The two are
            // matched by device identifier, and a host with a card but no peer entry prints false
            // for live, ack and transferable.
            const PeerPresence* peer = nullptr;
            for (const PeerPresence& candidate : store.meshPeers())
                if (candidate.deviceID == hostID) {
                    peer = &candidate;
                    break;
                }
            std::vector<std::string> backends;
            for (BackendID backend : p.backends)
                backends.emplace_back(rawValue(backend));
            // Sorted so that the same set of backends always prints the same way.
            std::sort(backends.begin(), backends.end());
            lines.push_back("Candidate " + p.hostName + " [" + shortID(hostID) + "] kind " +
                            kindText(p.kind));
            lines.push_back("  load " + load(p) + " (" + std::to_string(p.activeSessionCount) + "/" +
                            limit(p) + ")  accepts " + boolText(p.acceptsMeshDispatch) + "  agents " +
                            boolText(p.canRunAgents) + "  canClone " + boolText(p.canCreateProjects));
            lines.push_back("  live " + boolText(peer && peer->connected) + "  ack " +
                            boolText(peer && peer->canAcknowledgeDispatch) + "  transferable " +
                            boolText(peer && peer->canReceiveSessionTransfer) + "  projects " +
                            std::to_string(p.projects.size()) + "  backends " + text::joined(backends, ","));
            // Shows how old the card is, since the load and limits above are only as fresh as
            // this.
            lines.push_back("  presence updated " + age(p.updatedAt, moment, zone));
        }
        lines.emplace_back();
    }

    static void appendParked(const std::vector<MeshDispatchRecord>& records, Date moment,
                             const date::time_zone* zone, std::vector<std::string>& lines) {
        lines.push_back("== Parked dispatch queue (durable) ==");
        if (records.empty()) lines.push_back("(empty)");
        for (const MeshDispatchRecord& record : records) {
            // Identifiers are printed in full here, so an entry can be matched with other records.
            lines.push_back("Dispatch " + record.id + " project " + record.projectID.rawValue() + " queued " +
                            age(record.createdAt, moment, zone));
            // "default" means that the dispatch left the choice open. The auto setting therefore
            // has three readings: true, false and default, the last not being the same as false.
            lines.push_back("  model " + record.model.value_or("default") + "  effort " +
                            record.effort.value_or("default") + "  auto " +
                            (record.auto_ ? boolText(*record.auto_) : std::string("default")) + "  message " +
                            std::to_string(text::graphemeCount(record.message)) + " chars (withheld)");
        }
        lines.emplace_back();
    }

    static void appendPendingAndMirrors(const MeshDiagnostics& diagnostics, const std::string& own,
                                        Date moment, std::vector<std::string>& lines) {
        // Two sections from memory: dispatches of this launch that are still pending, then the
        // chats this computer follows on other hosts. Neither suspends, so both show the same
        // state of the store.
        const AppStoreState& store = diagnostics.state_;
        const date::time_zone* zone = store.calendar();
        lines.push_back("== Pending Spanfield dispatches (this launch) ==");
        if (store.pendingSpanfieldDispatches().empty()) lines.push_back("(none)");
        for (const PendingSpanfieldDispatch& pending : store.pendingSpanfieldDispatches()) {
            lines.push_back("Pending " + pending.id + " project " + pending.projectID.rawValue() +
                            " created " + age(pending.createdAt, moment, zone));
            // A failure is printed next to the waiting flag because an entry can stay in this list
            // after it has failed. The message is again given only by its length.
            lines.push_back("  waitingForRunner " + boolText(pending.waitingForRunner) + "  failure " +
                            pending.failure.value_or("none") + "  message " +
                            std::to_string(text::graphemeCount(pending.message)) + " chars (withheld)");
        }
        lines.emplace_back();

        lines.push_back("== Spanfield session mirrors ==");
        // Printed even when the list is empty, so a reader can tell "not loaded yet" from "loaded,
        // and there are none".
        lines.push_back("Loaded from defaults: " +
                        boolText(diagnostics.services_.runners.spanfieldMirrorsLoaded()));
        if (diagnostics.services_.runners.spanfieldMirrors().empty())
            lines.push_back("(none \u2014 nothing dispatched from this host)");
        // The label may be a plain name that two hosts share, so the short identifier is printed
        // beside it.
        for (const auto& [sessionID, mirror] : diagnostics.services_.runners.spanfieldMirrors()) {
            lines.push_back("Mirror " + sessionID.rawValue() + " \u2192 " +
                            hostLabel(diagnostics, own, mirror.hostID) + " [" + shortID(mirror.hostID) +
                            "]  origin project " + mirror.originProjectID.rawValue());
            // Says only whether a summary has arrived; its content is not printed.
            lines.push_back("  summary " + std::string(mirror.summary ? "cached" : "not yet seen") +
                            "  refreshed " + age(mirror.updatedAt, moment, zone));
        }
        lines.emplace_back();
    }

    static void appendTransfers(const MeshDiagnostics& diagnostics, const std::string& own,
                                const std::vector<SessionTransferLock>& transfers, Date moment,
                                std::vector<std::string>& lines) {
        const AppStoreState& store = diagnostics.state_;
        const date::time_zone* zone = store.calendar();
        lines.push_back("== Active session transfers ==");
        // The transfers were read by the caller, which hands over an empty list both when there
        // are none and when the read failed.
        if (transfers.empty()) lines.push_back("(none in flight)");
        for (const SessionTransferLock& lock : transfers) {
            lines.push_back("Transfer " + lock.transferID + " session " + lock.sessionID.rawValue() + " " +
                            std::string(rawValue(lock.direction)) + " " +
                            hostLabel(diagnostics, own, lock.peerDeviceID));
            // Both ages are measured against the same moment, so their difference is how long
            // after opening the last update came: opened 90s and updated 80s ago means 10 seconds.
            lines.push_back("  state " + std::string(rawValue(lock.state)) + "  opened " +
                            age(lock.createdAt, moment, zone) + "  updated " +
                            age(lock.updatedAt, moment, zone));
        }
        lines.emplace_back();
    }

    static void appendTotals(const AppStoreState& store, std::vector<std::string>& lines) {
        lines.push_back("== Event totals since launch ==");
        const std::shared_ptr<MeshDiagnosticsLog>& log = store.meshDiagnostics();
        // Retained is what the log still holds, against its capacity; the totals below come from
        // separate counters, so the two need not add up. Without a log everything reads 0.
        const std::size_t retained = log ? log->events().size() : 0;
        const std::int64_t capacity = log ? log->capacity() : 0;
        lines.push_back("Retained " + std::to_string(retained) + "/" + std::to_string(capacity) + " events");
        // Walks all categories rather than the recorded ones, so a category without events still
        // has its line with 0 and the section keeps its shape.
        for (MeshDiagnosticsCategory category : allCases<MeshDiagnosticsCategory>()) {
            std::int64_t count = 0;
            if (log)
                if (auto found = log->totalsByCategory().find(category);
                    found != log->totalsByCategory().end())
                    count = found->second;
            lines.push_back("  " + std::string(rawValue(category)) + ": " + std::to_string(count));
        }
        lines.emplace_back();
    }
};

MeshDiagnostics::MeshDiagnostics(AppStoreState& state, Services services)
    : state_(state), services_(services) {}

// Not a coroutine itself: it hands on the report's awaitable, and nothing is read until the caller
// awaits it.
asio::awaitable<std::string> MeshDiagnostics::exportMeshDiagnostics() {
    return meshDiagnosticsReport(false);
}

// The same report with the sections on managed chats, candidates, queues and transfers, and with
// the previous debug trail.
asio::awaitable<std::string> MeshDiagnostics::exportDetailedSpanfieldDiagnostics() {
    return meshDiagnosticsReport(true);
}

// Collects the report line by line in a fixed order: header, mesh state, the detail sections if
// asked for, events, debug trail, and last the two cloud sections that wait on the network. A
// failed cloud request becomes text in its section, so the parts gathered before it are kept.
asio::awaitable<std::string> MeshDiagnostics::meshDiagnosticsReport(bool detailed) {
    using Bodies = MeshDiagnosticsBodies;
    // Keeps the store alive until the report is finished. The cloud sections work through a plain
    // pointer to this object and rely on it.
    auto self = state_.sharedState();
    std::vector<std::string> lines;
    // The store may carry its own clock; the first call fetches that function and the second runs
    // it. Without one the system time is used.
    const Date exported = state_.now() ? state_.now()() : Date::now();
    lines.push_back(std::string("Morvane Spanfield ") + (detailed ? "detailed " : "") +
                    "mesh diagnostics \u2014 exported " + exported.iso8601());
    const std::string_view version = BuildStamp::appVersion();
    const std::string_view build = BuildStamp::buildNumber();
    lines.push_back("App: " + std::string(version.empty() ? "?" : version) + " (" +
                    std::string(build.empty() ? "?" : build) +
                    ")  Host: " + services_.remoteAccess.syncHostName());
    // Filled only if the identity cannot be read, then used three times: in the Room line and as
    // the reason in both cloud sections.
    std::string problem;
    std::optional<DeviceIdentity> identity = Bodies::storedIdentity(state_, problem);
    lines.push_back("Room: " + (identity ? identity->hostID() : Bodies::unavailable(problem)));
    // Resolved once, so the address shown and the one a new relay access would use are the same.
    // Only the printed copy is redacted; the request needs the full address.
    std::string relayBase =
        RelayAccess::resolveBaseURL(&ServiceEndpoints::processEnvironment, &state_.userDefaults());
    // A relay address set by hand may carry a password or a token; the report is sent around.
    lines.push_back("Relay: " + CommandLineRedaction::word(relayBase));
    const bool trailOn =
        ContainerServiceSettings::readBoolean(state_.userDefaults(), MeshDebugLog::enabledKey);
    lines.push_back(std::string("Mesh debug logging: ") + (trailOn ? "on" : "off"));
    lines.emplace_back();

    Bodies::appendMeshState(state_, services_.remoteAccess, lines);
    if (detailed) {
        auto sections = spanfieldDetailSections();
        std::vector<std::string> detail = co_await std::move(sections);
        // The detail sections arrive as a finished list that already ends with its blank line, so
        // they can be moved in as they are.
        lines.insert(lines.end(), std::make_move_iterator(detail.begin()),
                     std::make_move_iterator(detail.end()));
    }
    Bodies::appendEvents(state_, lines);
    Bodies::appendDebugTrail(state_, detailed, lines);

    // One after the other: the pool is asked only once the room log's request has ended.
    auto roomLog = Bodies::appendRoomLog(this, identity, problem, std::move(relayBase), &lines);
    co_await std::move(roomLog);
    auto pool = Bodies::appendRunnerPool(this, problem, &lines);
    co_await std::move(pool);
    // Each section ends with an empty entry, so the joined text ends with one line break.
    co_return text::joined(lines, "\n");
}

// Builds the extra sections of the detailed report. The store is read again after each await, so
// chats, candidates, queues and transfers may be a little apart in time; they are not one
// snapshot.
asio::awaitable<std::vector<std::string>> MeshDiagnostics::spanfieldDetailSections() {
    using Bodies = MeshDiagnosticsBodies;
    auto self = state_.sharedState();
    // One moment for the ages in all sections, so they can be compared with each other even if a
    // read in between takes long.
    const Date moment = state_.now() ? state_.now()() : Date::now();
    const date::time_zone* zone = state_.calendar();
    std::vector<std::string> lines;
    lines.push_back("== Spanfield sessions managed here ==");
    // "sweep armed" only says that a sweep task exists at this moment, not that a chat is about to
    // move.
    lines.push_back("Rebalance cooldown: " + Bodies::seconds(Bodies::rebalanceCooldownSeconds) +
                    "  margin: " + std::string(Bodies::rebalanceMargin) + "  sweep armed: " +
                    Bodies::boolText(services_.runners.spanfieldRebalanceSweepTask().has_value()));
    auto readRows = spanfieldSessionDiagnostics();
    const std::vector<SpanfieldSessionDiagnostic> rows = co_await std::move(readRows);
    // Read after the await, so it is the identifier valid when the rows are printed. It may be
    // empty, which hostLabel and the candidates section allow for.
    const std::string own = services_.runners.localMeshHostID();
    if (rows.empty()) lines.push_back("(none \u2014 no Spanfield-managed session runs on this host)");
    for (const SpanfieldSessionDiagnostic& row : rows) {
        lines.push_back("Session " + row.sessionID.rawValue() + " \u201C" + row.title + "\u201D [" +
                        row.projectName + "] status " + std::string(rawValue(row.status)));
        lines.push_back("  origin " + Bodies::hostLabel(*this, own, row.originDeviceID) + " [" +
                        Bodies::shortID(row.originDeviceID) + "] \u2014 excluded from its rebalances");
        // An attempt is remembered only for this launch, hence the wording when there is none. The
        // cooldown left was worked out when the row was built.
        lines.push_back("  rebalancing: " + Bodies::boolText(row.isRebalancing) + "  last attempt: " +
                        (row.lastRebalanceAttempt ? Bodies::age(*row.lastRebalanceAttempt, moment, zone)
                                                  : std::string("never this launch")) +
                        "  cooldown left: " + Bodies::seconds(row.cooldownRemaining));
    }
    lines.emplace_back();

    Bodies::appendCandidates(state_, services_.remoteAccess, own, moment, lines);
    // The dispatches and, further below, the transfers are read on the blocking executor, so the
    // main thread does not wait for the database.
    auto readParked = Bodies::parkedDispatches(state_.database(), state_.blockingExecutor());
    const std::vector<MeshDispatchRecord> parked = co_await std::move(readParked);
    Bodies::appendParked(parked, moment, zone, lines);
    Bodies::appendPendingAndMirrors(*this, own, moment, lines);
    auto readTransfers = activeTransferDiagnostics();
    const std::vector<SessionTransferLock> transfers = co_await std::move(readTransfers);
    Bodies::appendTransfers(*this, own, transfers, moment, lines);
    Bodies::appendTotals(state_, lines);
    // The local list is moved out, not copied.
    co_return lines;
}

// Works in three steps: copy the list of chats, read and sort them on the engine, then join each
// with the project, rebalancing and transfer state held here. The join does not suspend, so all
// rows see the same state.
asio::awaitable<std::vector<SpanfieldSessionDiagnostic>> MeshDiagnostics::spanfieldSessionDiagnostics() {
    using Bodies = MeshDiagnosticsBodies;
    auto self = state_.sharedState();
    // A copy: chats made or removed while the snapshots are read are not visited.
    std::vector<std::shared_ptr<SessionController>> live;
    live.reserve(state_.controllers().size());
    for (const auto& [id, controller] : state_.controllers())
        live.push_back(controller);
    // The list is moved into the coroutine, whose references keep each controller alive until it
    // has been read, even if the store drops the chat meanwhile.
    auto reading = runOn(state_.engineExecutor(), Bodies::issuedChats(std::move(live)));
    std::vector<Bodies::IssuedChat> issued = co_await std::move(reading);
    std::vector<SpanfieldSessionDiagnostic> rows;
    rows.reserve(issued.size());
    for (Bodies::IssuedChat& chat : issued) {
        SpanfieldSessionDiagnostic row;
        // A project the store does not know leaves the name untouched and the row is still listed.
        if (auto project = state_.projectsByID().find(chat.projectID); project != state_.projectsByID().end())
            row.projectName = project->second.name;
        // Either sign is enough: the rebalancing has picked the chat, or a transfer of it is under
        // way for whatever reason.
        row.isRebalancing = services_.runners.spanfieldRebalancingSessions().contains(chat.id) ||
                            state_.transferringSessions().contains(chat.id);
        // No entry means no attempt, and the optional stays unset, which the report prints as
        // "never this launch".
        if (auto attempt = services_.runners.spanfieldRebalanceLastAttempt().find(chat.id);
            attempt != services_.runners.spanfieldRebalanceLastAttempt().end()) {
            row.lastRebalanceAttempt = attempt->second;
            const Date current = state_.now() ? state_.now()() : Date::now();
            // An attempt 30 seconds ago leaves the full cooldown less 30. Once the cooldown has
            // passed the difference turns negative, and the maximum holds it at 0.
            row.cooldownRemaining =
                std::max(0.0, Bodies::rebalanceCooldownSeconds - current.secondsSince(attempt->second));
        }
        // The moves come last because the lookups above still need chat.id.
        row.sessionID = std::move(chat.id);
        row.title = std::move(chat.title);
        row.originDeviceID = std::move(chat.originDeviceID);
        row.status = chat.status;
        rows.push_back(std::move(row));
    }
    co_return rows;
}

// Reads the transfers from the database rather than from memory. A failure is logged and gives an
// empty list, so the report goes on.
asio::awaitable<std::vector<SessionTransferLock>> MeshDiagnostics::activeTransferDiagnostics() {
    auto self = state_.sharedState();
    std::shared_ptr<SessionMetadataStore> store = state_.database();
    // Without a database there is nothing to list, and the lambda below must not be built around a
    // null store.
    if (!store) co_return std::vector<SessionTransferLock>{};
    try {
        // Captures the shared pointer by value, so the store outlives the read on the other
        // executor.
        auto read = [store] { return store->allActiveTransfers(); };
        // The await has to stay inside the try block, since that is where an error thrown by the
        // read comes back.
        co_return co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not list the session transfers for the diagnostics report");
    }
    co_return std::vector<SessionTransferLock>{};
}

} // namespace morvane
