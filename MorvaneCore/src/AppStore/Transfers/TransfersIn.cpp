// The receiving end of chats moved here from another computer: the entry points the sync host
// hands the transfer's messages to, the importer and what it asks of the store (the local
// project, the arrived chat brought to life), and what a restart left behind: arrived chats the
// user opens or throws away, and moves away from here whose commit was never confirmed.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/ProjectMatching.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "TransferRollbacks.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Takes in chats on the store's main executor, sending file, git and database work to the blocking
// one. Offers, chunks, commits and cancels reach one shared importer, which comes back through
// closures to have a project resolved and a session activated here. Live tables can change across
// a suspension, so they are read again after it. Recovery, the pass that resends commits and moves
// under way keep clear of one another through shared flags and sets: `tombstonePassRunning_`,
// `movingTo_`, `arrivalsSettledWhileRecovering_`. Recovery must settle the rollback records before
// it clears any lock.
struct TransfersInBodies {
    // The store's state while it lives, and the transfers it owns, which live as long.
    struct Weak {
        // Weak, because the store holds the importer whose environment is built from these
        // closures: a strong pointer there would have the store keep itself alive. `self` may be
        // used only while a locked copy of `state` is held.
        std::weak_ptr<AppStoreState> state;
        Transfers* self;
    };

    // Shortens the ID to its first 8 characters for the diagnostics: "3f2a9c1e-77b0" gives "id
    // 3f2a9c1e". A shorter ID is taken whole.
    static std::string idDetail(std::string_view transferID) {
        return "id " + std::string(transferID.substr(0, 8));
    }

    // The environment's closures: each hops onto the store's main executor first, since the
    // importer calls them from its own.
    static asio::awaitable<std::optional<Project>> resolveHere(Weak weak, ProjectDescriptor descriptor) {
        // The locked pointer stays in the coroutine's frame across the await below, so `self`
        // lives until the answer is there. With the store gone, the importer gets no project.
        auto state = weak.state.lock();
        if (!state) co_return std::nullopt;
        co_return co_await weak.self->resolveTransferProject(std::move(descriptor));
    }
    static asio::awaitable<std::optional<Project>> resolve(Weak weak, asio::any_io_executor main,
                                                           ProjectDescriptor descriptor) {
        // The arguments are moved into the inner coroutine's frame, so nothing in it refers to the
        // closure that made the call. The store is locked only once that work runs on `main`.
        auto work = resolveHere(std::move(weak), std::move(descriptor));
        co_return co_await runOn(main, std::move(work));
    }
    static asio::awaitable<void> activateHere(Weak weak, Session session) {
        auto state = weak.state.lock();
        if (!state) co_return;
        co_await weak.self->activateTransferredSession(std::move(session));
    }
    static asio::awaitable<void> activate(Weak weak, asio::any_io_executor main, Session session) {
        auto work = activateHere(std::move(weak), std::move(session));
        co_await runOn(main, std::move(work));
    }
    static asio::awaitable<std::optional<fs::path>> mirrorHere(Weak weak, SessionID id,
                                                               std::uint64_t minSeq) {
        auto state = weak.state.lock();
        if (!state) co_return std::nullopt;
        std::shared_ptr<TranscriptMirrorStore> mirrors = state->mirrorStore();
        // A mirror that stops short of `minSeq` counts as none: with `minSeq` 40, a mirror held up
        // to 39 gives nothing and one held up to 40 gives its path.
        if (!mirrors || mirrors->heldSeq(id) < minSeq) co_return std::nullopt;
        co_return mirrors->url(id);
    }
    static asio::awaitable<std::optional<fs::path>> mirror(Weak weak, asio::any_io_executor main,
                                                           SessionID id, std::uint64_t minSeq) {
        auto work = mirrorHere(std::move(weak), std::move(id), minSeq);
        co_return co_await runOn(main, std::move(work));
    }

    // The passes that resend unconfirmed commits, until none is asked for. A receiver still
    // linked whose answer was lost or came after the wait is asked again a couple of times: it
    // answers a commit it has already taken at once.
    static asio::awaitable<void> tombstonePasses(Weak weak) {
        // With a receiver that stays linked but never confirms, and no further calls, this makes
        // three passes: the first and two retries. The count runs over the whole task, so passes
        // asked for by later calls do not bring new retries.
        constexpr int retriesWhileLinked = 2;
        int retries = 0;
        for (;;) {
            const std::shared_ptr<AppStoreState> alive = weak.state.lock();
            if (!alive) co_return;
            // Lowered before the pass reads the locks: a call that comes during the pass raises it
            // again, and so gets a pass that began after it.
            weak.self->tombstonePassAgain_ = false;
            const bool leftLinked = co_await weak.self->finishTombstonesOnce();
            if (leftLinked && retries < retriesWhileLinked) {
                ++retries;
                continue;
            }
            // Told before the pass ends, with nothing awaited between: a call from here on
            // starts a pass of its own rather than waiting for this one.
            if (!weak.self->tombstonePassAgain_) {
                weak.self->tombstonePassRunning_ = false;
                co_return;
            }
        }
    }
    static asio::awaitable<void> finishTombstones(Weak weak) {
        const std::shared_ptr<AppStoreState> alive = weak.state.lock();
        if (!alive) co_return;
        co_await weak.self->finishTombstonedTransfers();
    }

    // The worktree as the session records it; none unless path, branch and base commit are all
    // there, since git work on a half-known worktree could not be undone from it.
    static std::optional<Worktree> worktreeOf(const Session& session) {
        if (!session.worktreePath || !session.branch || !session.baseSHA) return std::nullopt;
        return Worktree{session.id, *session.worktreePath, *session.branch, *session.baseSHA,
                        session.createdAt};
    }
};

using InBodies = TransfersInBodies;

// ---------------------------------------------------------------------------------------------
// The importer

std::shared_ptr<SessionTransferImporter> Transfers::transferImporter() {
    // Created on first use and then kept in the store, so that all messages of a transfer meet the
    // same importer. The timing is read at that moment: a later change of `transferTiming_` does
    // not reach an importer already made.
    if (!state_._transferImporter()) {
        const InBodies::Weak weak{state_.weakState(), this};
        asio::any_io_executor main = state_.mainExecutor()->asioExecutor();
        auto environment = std::make_shared<StandardTransferImportEnvironment>(
            state_.transcriptsDir(),
            [weak, main](ProjectDescriptor descriptor) {
                return InBodies::resolve(weak, main, std::move(descriptor));
            },
            [weak, main](Session session) { return InBodies::activate(weak, main, std::move(session)); },
            [weak, main](SessionID id, std::string, std::uint64_t minSeq) {
                return InBodies::mirror(weak, main, std::move(id), minSeq);
            },
            &state_.userDefaults());
        SessionTransferImporter::Config config;
        config.stagingIdleTimeout = transferTiming_.stagingIdleTimeout;
        state_.set_transferImporter(SessionTransferImporter::create(
            state_.engineExecutor(), state_.blockingExecutor(),
            SessionTransferImporter::Arguments{state_.database(), state_.worktrees(), std::move(environment),
                                               transferStagingRoot(state_.transcriptsDir()), state_.now(),
                                               std::move(config)}));
    }
    return state_._transferImporter();
}

// ---------------------------------------------------------------------------------------------
// Entry points of the sync host

asio::awaitable<std::vector<HostMsg>> Transfers::receiveTransferOffer(TransferOffer offer, std::string from) {
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                     "transfer in: offer from " + remoteAccess_.meshHostLabel(from),
                                     InBodies::idDetail(offer.transferID), state_.now()());
    // The importer binds the transfer to this sender: chunks, commits and cancels from any
    // other device are refused.
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    co_return co_await importer->receiveOffer(std::move(offer), std::move(from));
}

asio::awaitable<std::vector<HostMsg>> Transfers::receiveTransferChunk(TransferChunk chunk, std::string from) {
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    co_return co_await importer->receiveChunk(std::move(chunk), std::move(from));
}

asio::awaitable<std::vector<HostMsg>> Transfers::receiveTransferCommit(std::string transferID,
                                                                       std::string from) {
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                     "transfer in: commit received", InBodies::idDetail(transferID),
                                     state_.now()());
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    std::vector<HostMsg> replies = co_await importer->receiveCommit(transferID, std::move(from));
    // A chat staged before a restart is offered to the user as arrived; once its sender's
    // commit has made it a chat here, there is nothing left to offer.
    const bool committed = std::any_of(replies.begin(), replies.end(), [](const HostMsg& reply) {
        return reply.is<HostMsg::TransferCommitted>();
    });
    // A recovery may be suspended with a list of arrivals read before this commit. Noting the ID
    // keeps it from offering the chat again after the prompt is removed below.
    if (committed) noteArrivalSettled(transferID);
    if (committed)
        table_.modifyPendingArrivedTransfers([&](auto& prompts) {
            std::erase_if(prompts,
                          [&](const ArrivedTransferPrompt& p) { return p.transferID == transferID; });
        });
    co_return replies;
}

asio::awaitable<void> Transfers::receiveTransferCancel(std::string transferID, std::string from) {
    // Held for the whole coroutine: the lookup and the table change after the awaits still need
    // the store.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::warning,
                                     "transfer in: cancelled by source", InBodies::idDetail(transferID),
                                     state_.now()());
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    co_await importer->receiveCancel(transferID, std::move(from));
    // A cancel that arrives after a restart finds the transfer offered to the user: the offer
    // goes once the importer has dropped the transfer's lock with what it staged.
    bool dropped = true;
    // Only a lock still found keeps the offer, as when the importer refused a cancel from a device
    // that is not the sender. With no database, or when the lookup throws, `dropped` stays true
    // and the offer goes.
    if (std::shared_ptr<SessionMetadataStore> database = state_.database()) {
        try {
            auto look = [database, transferID] { return !database->transfer(transferID).has_value(); };
            dropped = co_await callOn(state_.blockingExecutor(), std::move(look));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the cancelled transfer " + transferID);
        }
    }
    if (dropped) noteArrivalSettled(transferID);
    if (dropped)
        table_.modifyPendingArrivedTransfers([&](auto& prompts) {
            std::erase_if(prompts,
                          [&](const ArrivedTransferPrompt& p) { return p.transferID == transferID; });
        });
}

// ---------------------------------------------------------------------------------------------
// What the importer asks of the store

asio::awaitable<std::optional<Project>> Transfers::resolveTransferProject(ProjectDescriptor descriptor) {
    co_return co_await projectMatching(state_, std::move(descriptor));
}

asio::awaitable<void> Transfers::activateTransferredSession(Session session) {
    // A chat already alive here is left as it is, so activating twice does nothing more. A chat
    // whose project is not loaded is not brought to life either, as its controller needs the
    // project.
    if (state_.controllers().contains(session.id)) co_return;
    const auto projectIt = state_.projectsByID().find(session.projectID);
    if (projectIt == state_.projectsByID().end()) co_return;
    const Project project = projectIt->second;

    struct Opened {
        std::vector<AgentEvent> events;
        std::shared_ptr<TranscriptWriter> writer;
    };
    // Takes only the path, as it runs on the blocking executor, where the store's tables must not
    // be touched.
    auto open = [path = fs::path(session.transcriptPath)] {
        Opened opened;
        try {
            opened.events = TranscriptReader(path).read().events;
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read an arrived chat's transcript");
        }
        // The writer continues after the highest number seen, whatever the order of the events: 3,
        // 7, 5 gives 7, and an empty transcript gives 0.
        std::uint64_t lastSeq = 0;
        for (const AgentEvent& event : opened.events)
            lastSeq = std::max(lastSeq, event.seq);
        try {
            // When this throws, the writer stays null and the chat is still brought to life with
            // the events that were read.
            opened.writer = std::make_shared<TranscriptWriter>(TranscriptWriter::AppendingTo{path, lastSeq});
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not open an arrived chat's transcript for appending");
        }
        return opened;
    };
    Opened opened = co_await callOn(state_.blockingExecutor(), std::move(open));
    // The chat may have come alive while its transcript was read.
    if (state_.controllers().contains(session.id)) co_return;
    // From the second check of the controllers to the end nothing is awaited, so no other
    // activation can slip in between the check and the insertion. An await added in between would
    // need the check repeated.
    auto controller =
        hooks_.reconstructController(session, project, std::move(opened.events), std::move(opened.writer));
    if (!controller) co_return;

    const SessionID id = session.id;
    // The controller is in the table before it is observed and before the row is announced, so
    // whoever reacts to the announcement finds a live chat.
    state_.modifyControllers([&](auto& all) { all[id] = controller; });
    state_.modifyNamedSessions([&](auto& named) { named.insert(id); });
    hooks_.observe(controller, id);
    state_.events().rowChanged(SessionSummary(session, 0, std::nullopt, std::nullopt));
    state_.events().broadcast(
        HostBroadcast::sessionUpdated(wireSummary(state_, remoteAccess_.pairedDevices(), session, {})));
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                     "transfer in: \"" + session.title + "\" activated here", std::nullopt,
                                     state_.now()());
    std::optional<std::string> sourceName;
    if (auto source = arrivedSource(remoteAccess_.pairedDevices(), session)) sourceName = source->deviceName;
    state_.events().feedMoment(FeedMoment{.kind = FeedEvent::Kind::transferredIn(),
                                          .session = session,
                                          .counterpartHostID = session.arrivedFromDeviceID,
                                          .counterpartHostName = std::move(sourceName)});
}

// ---------------------------------------------------------------------------------------------
// Arrived chats and unconfirmed commits after a restart

asio::awaitable<void> Transfers::activateArrivedSession(std::string transferID) {
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    try {
        co_await importer->activateRecoveredTransfer(transferID);
    } catch (...) {
        state_.setLastError("Couldn't activate the arrived chat: " + describe(std::current_exception()));
    }
    // The offer goes whether or not the activation worked; a failure is shown through the last
    // error instead.
    table_.modifyPendingArrivedTransfers([&](auto& prompts) {
        std::erase_if(prompts, [&](const ArrivedTransferPrompt& p) { return p.transferID == transferID; });
    });
}

// Removes the arrived chat's worktree and transcript folder, then has the importer clear its
// staging. An ID the importer no longer lists skips the removal, but its staging and its offer are
// still cleared, so a second call does no harm to other chats.
asio::awaitable<void> Transfers::discardArrivedSession(std::string transferID) {
    std::shared_ptr<SessionTransferImporter> importer = transferImporter();
    const auto arrived = co_await importer->recoverableInboundTransfers();
    const auto entry = std::find_if(arrived.begin(), arrived.end(),
                                    [&](const auto& transfer) { return transfer.transferID == transferID; });
    if (entry != arrived.end()) {
        const Session session = entry->session;
        std::optional<Project> project;
        if (auto found = state_.projectsByID().find(session.projectID); found != state_.projectsByID().end())
            project = found->second;
        std::shared_ptr<WorktreeManaging> manager = state_.worktrees();
        auto discard = [manager, project, worktree = InBodies::worktreeOf(session),
                        folder = fs::path(session.transcriptPath).parent_path()] {
            // Without a worktree manager, a loaded project or a fully recorded worktree, git is
            // left alone and only the folder goes. A git failure is logged and does not keep the
            // folder from being removed.
            if (manager && project && worktree) {
                try {
                    manager->discardAfterTransfer(*worktree, *project);
                } catch (...) {
                    logDroppedError(LogCategory::git, "Could not remove an arrived chat's worktree");
                }
            }
            std::error_code ec;
            // A transcript path with no folder in it has an empty parent, and is skipped. The
            // error code form is used so that a folder already gone or not removable does not stop
            // the discard.
            if (!folder.empty()) fs::remove_all(folder, ec);
        };
        co_await callOn(state_.blockingExecutor(), std::move(discard));
    }
    // Comes last, after the session's paths have been used: the importer's entry is what names the
    // worktree and the folder.
    co_await importer->clearInboundStaging(transferID);
    table_.modifyPendingArrivedTransfers([&](auto& prompts) {
        std::erase_if(prompts, [&](const ArrivedTransferPrompt& p) { return p.transferID == transferID; });
    });
}

// Sends the commit of one tombstoned move again and says whether the receiver confirmed it. False
// covers no link, no channel and no confirmation alike; the lock is then tried again by a later
// pass.
asio::awaitable<bool> Transfers::completeTombstonedTransfer(SessionTransferLock lock) {
    if (!transferLinks_ && !state_.peerClient()) co_return false;
    if (!co_await canTransferTo(lock.peerDeviceID)) co_return false;
    std::shared_ptr<TransferChannel> channel = co_await openTransferChannelTo(lock.peerDeviceID);
    if (!channel) co_return false;

    std::shared_ptr<SessionMetadataStore> database = state_.database();
    std::optional<Session> session;
    if (database) {
        try {
            auto load = [database, id = lock.sessionID] { return database->loadSession(id); };
            session = co_await callOn(state_.blockingExecutor(), std::move(load));
        } catch (...) {
            // A chat that cannot be read is treated like one with no row: the commit is still sent
            // again, with neither session nor project.
            session.reset();
        }
    }
    std::optional<Project> project;
    if (session)
        if (auto found = state_.projectsByID().find(session->projectID); found != state_.projectsByID().end())
            project = found->second;

    const fs::path packageDir = transferStagingRoot(state_.transcriptsDir()) / lock.transferID;
    const bool confirmed = co_await SessionTransferCoordinator::recoverTombstoned(
        state_.engineExecutor(), state_.blockingExecutor(), lock, session, project, channel, database,
        state_.worktrees(), state_.now()(), transferTiming_.tombstoneConfirmTimeout, packageDir);
    // A move to that computer begun meanwhile has put its own channel in place of this one.
    if (!movingTo_.contains(lock.peerDeviceID)) co_await closeTransferChannelTo(lock.peerDeviceID);
    // A project is only found through a loaded session, so this one test covers both. Without
    // confirmation no landing is noted, since a later pass may still bring it.
    if (confirmed && project) co_await noteTransferLanding(lock.sessionID, lock.peerDeviceID, project->id);
    co_return confirmed;
}

asio::awaitable<void> Transfers::finishTombstonedTransfers() {
    // Two passes at once would each open a channel to the same receiver, and the second would
    // end the first's: a call while one runs has it go round once more, and waits for it.
    if (tombstonePassRunning_ && tombstonePass_ && !tombstonePass_->isFinished()) {
        tombstonePassAgain_ = true;
        // A copy, as the member may be given the handle of a newer pass while this call waits.
        const TaskHandle running = *tombstonePass_;
        co_await running.completion();
        co_return;
    }
    const InBodies::Weak weak{state_.weakState(), this};
    // The closure only calls a static coroutine, which gets `weak` by value. Were the closure
    // itself the coroutine, its capture would be lost as soon as the closure was destroyed.
    auto passes = [weak](TaskHandle) { return InBodies::tombstonePasses(weak); };
    // Between the check above and the stored handle nothing is awaited, so two callers cannot both
    // start a task. A pass that ends by an exception leaves this flag up; the test of `isFinished`
    // lets the next call start anew all the same.
    tombstonePassRunning_ = true;
    const TaskHandle pass = state_.startMainTask(std::move(passes));
    tombstonePass_ = pass;
    co_await pass.completion();
}

// Goes once over the tombstoned outbound moves, one after another, and returns whether a receiver
// that did not confirm is still linked. That result alone brings the retries: a missing database
// or a failed read returns false and ends the round.
asio::awaitable<bool> Transfers::finishTombstonesOnce() {
    std::shared_ptr<SessionMetadataStore> database = state_.database();
    if (!database) co_return false;
    std::vector<SessionTransferLock> locks;
    try {
        auto all = [database] { return database->allActiveTransfers(); };
        locks = co_await callOn(state_.blockingExecutor(), std::move(all));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read the moves whose commit was never confirmed");
        co_return false;
    }
    bool leftLinked = false;
    for (const SessionTransferLock& lock : locks) {
        if (lock.direction != TransferDirection::outbound || lock.state != SessionTransferState::tombstoned)
            continue;
        // Its own move is still tearing the chat down here; that move's end asks again.
        if (state_.transferringSessions().contains(lock.sessionID)) continue;
        // Opening a channel now would disturb the one the move to that computer is using. The flag
        // has `noteMoveEnded` start a pass once a move is over, even a move that ended without an
        // unconfirmed commit.
        if (movingTo_.contains(lock.peerDeviceID)) {
            tombstonesAwaitMoves_ = true;
            continue;
        }
        const bool finished = co_await completeTombstonedTransfer(lock);
        if (finished) continue;
        // Asked after the attempt, since the link may have gone during it. With two receivers
        // unconfirmed, one linked and one away, the result is true for the sake of the first.
        const bool linked = co_await canTransferTo(lock.peerDeviceID);
        leftLinked = leftLinked || linked;
    }
    co_return leftLinked;
}

// Remembers an arrival that was committed or cancelled while a recovery is gathering its offers.
// Outside a recovery nothing is kept, as the caller removes the prompt from the table itself and
// no older list is waiting to replace it.
void Transfers::noteArrivalSettled(const std::string& transferID) {
    if (table_.isRecoveringTransfers()) arrivalsSettledWhileRecovering_.insert(transferID);
}

void Transfers::noteMoveEnded(const std::string& destination, bool unconfirmed) {
    // Erases by iterator, which takes out a single entry; erasing by key would take out all equal
    // ones, and with them the mark of another move to the same computer.
    if (const auto entry = movingTo_.find(destination); entry != movingTo_.end()) movingTo_.erase(entry);
    if (!unconfirmed && !tombstonesAwaitMoves_) return;
    // Lowered before the pass starts: if a lock's receiver still has another move under way, the
    // pass raises it again for the end of that move.
    tombstonesAwaitMoves_ = false;
    const InBodies::Weak weak{state_.weakState(), this};
    // Started but not awaited, so the end of a move does not wait for a receiver's answer. If a
    // pass is already running, this one joins it through `finishTombstonedTransfers`.
    state_.startMainTask([weak](TaskHandle) { return InBodies::finishTombstones(weak); });
}

asio::awaitable<void> Transfers::noteTransferLanding(SessionID session, std::string deviceID,
                                                     ProjectID originProjectID) {
    // For other destinations there is nothing to note. For a cloud runner, its session list is
    // asked for first when there is a peer client; the dispatch is recorded either way.
    if (!runners_.isCloudRunnerHost(deviceID)) co_return;
    if (std::shared_ptr<PeerClient> peers = state_.peerClient()) {
        ClientMsg list = ClientMsg::listSessions();
        co_await peers->sendCommand(std::move(list), deviceID);
    }
    runners_.recordSpanfieldDispatch(std::move(session), std::move(deviceID), std::move(originProjectID));
}

asio::awaitable<void> Transfers::recoverInterruptedTransfers() {
    // The flag is tested and set before the first await, so recoveries never overlap: a second
    // call returns at once without waiting for the first.
    if (table_.isRecoveringTransfers()) co_return;
    table_.setIsRecoveringTransfers(true);
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await deliverOwedTransferCancels();
    std::shared_ptr<SessionMetadataStore> database = state_.database();
    std::vector<SessionTransferLock> locks;
    // Tells a failed read from a read that found no locks. A rollback record with no matching lock
    // counts as a move that never committed, so giving work back on the strength of an unread list
    // could undo a move that had been committed.
    bool read = false;
    if (database) {
        try {
            auto all = [database] { return database->allActiveTransfers(); };
            locks = co_await callOn(state_.blockingExecutor(), std::move(all));
            read = true;
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the interrupted transfers");
        }
    }
    // Before the locks are cleared: a record of a move cut short before its commit reads its
    // lock's state to tell whether the chat's work is to be given back.
    if (read) {
        try {
            co_await giveBackInterruptedSnapshots(state_, locks);
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not give back the work of interrupted moves");
        }
    }
    // With no locks there may still have been rollback records to settle, which is why this exit
    // comes after them.
    if (!read || locks.empty()) {
        table_.setIsRecoveringTransfers(false);
        co_return;
    }

    try {
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::transfer, MeshDiagnosticsLevel::info,
                                         "recovering " + std::to_string(locks.size()) +
                                             " interrupted transfer(s)",
                                         std::nullopt, state_.now()());
        bool staging = false;
        const fs::path stagingRoot = transferStagingRoot(state_.transcriptsDir());
        for (const auto& lock : locks) {
            if (lock.direction == TransferDirection::inbound) {
                // One inbound lock still staging is enough to have the importer discard stale
                // arrivals below. Inbound locks get no other treatment in this loop.
                staging = staging || lock.state == SessionTransferState::staging;
                continue;
            }
            // A change of the mesh runs this too: a move under way holds its own lock, and
            // only what a quit or a crash left behind is this recovery's.
            if (state_.transferringSessions().contains(lock.sessionID)) continue;
            switch (lock.state) {
            case SessionTransferState::offering:
            case SessionTransferState::streaming:
            case SessionTransferState::awaitingReady:
                // Never committed: the chat is still this computer's, and the lock only keeps it
                // from moving. Its package goes with it; nothing will send it any more. The
                // receiver may have staged it whole meanwhile, and is told to drop it.
                noteOwedTransferCancel(lock.transferID, lock.peerDeviceID);
                try {
                    auto clear = [database, stagingRoot, transferID = lock.transferID] {
                        // The ID becomes part of a path that is removed with all it holds: one
                        // such as ".." would lead out of the staging root. An ID that fails the
                        // test keeps its folder, but its lock is still cleared.
                        if (SessionTransferImporter::isSafePathComponent(transferID)) {
                            std::error_code ignored;
                            fs::remove_all(stagingRoot / transferID, ignored);
                        }
                        // After the folder, so that an end of the application between the two
                        // leaves the lock, and the next recovery repeats the removal.
                        database->clearTransfer(transferID);
                    };
                    co_await callOn(state_.blockingExecutor(), std::move(clear));
                } catch (...) {
                    // Caught for each lock, so that one that cannot be cleared does not hold up
                    // the others.
                    logDroppedError(LogCategory::store,
                                    "Could not clear the interrupted transfer " + lock.transferID);
                }
                break;
            default:
                break;
            }
        }
        // Tombstoned moves go with whatever pass of their own is under way, never beside it.
        co_await finishTombstonedTransfers();
        // The delivery at the start could not include the cancels noted in the loop above; this
        // one takes them along.
        co_await deliverOwedTransferCancels();
        std::shared_ptr<SessionTransferImporter> importer = transferImporter();
        if (staging) co_await importer->discardStaleInboundTransfers();
        // Emptied just before the arrivals are read, so the set holds only those settled from here
        // on. If the list has A and B, and B is committed during the await, only A is offered.
        arrivalsSettledWhileRecovering_.clear();
        const auto arrived = co_await importer->recoverableInboundTransfers();
        std::vector<ArrivedTransferPrompt> prompts;
        prompts.reserve(arrived.size());
        for (const auto& transfer : arrived)
            if (!arrivalsSettledWhileRecovering_.contains(transfer.transferID))
                prompts.push_back(ArrivedTransferPrompt{transfer.transferID, transfer.session.title,
                                                        transfer.sourceDeviceID});
        arrivalsSettledWhileRecovering_.clear();
        // Replaces the whole list, and nothing is awaited between the filtering and this line: an
        // arrival settled later finds its prompt in the table and removes it there.
        table_.setPendingArrivedTransfers(std::move(prompts));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not recover the interrupted transfers");
    }
    // Reached after a caught failure too, else no later recovery could start.
    table_.setIsRecoveringTransfers(false);
}

} // namespace morvane
