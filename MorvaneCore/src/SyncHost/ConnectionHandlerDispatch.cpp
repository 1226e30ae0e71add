// One client message after the welcome: the scope test of its case, the store call it stands for,
// and the reply. Nothing here closes the connection or raises to the message loop: a refusal or
// a failed store call becomes one error message and the next frame is served.

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// These texts go to the client inside the error reply, apart from the last one, which travels in a
// direct decline. The transfer and roster refusals come from the same test in requireSessionOwner
// and differ in wording alone.
constexpr const char* dispatchScopeTooLow = "scope too low";
constexpr const char* dispatchControlRequired = "control scope required";
constexpr const char* dispatchTransferPeerRequired = "session transfer requires a control-scope mac peer";
constexpr const char* dispatchRosterPeerRequired = "roster push requires a control-scope mac peer";
constexpr const char* dispatchNoSuchSession = "no such session";
constexpr const char* dispatchNoDiff = "no diff for session";
constexpr const char* dispatchDirectUnavailable = "direct upgrade unavailable on this connection";

// Copies the request's identifiers into the decision so that the requester can match it. One
// request may get two decisions, queued first and a final one later, both built here from the same
// request.
DavevaLockDecisionMsg dispatchLockDecision(const DavevaLockRequest& request,
                                           DavevaLockDecisionMsg::Outcome outcome) {
    return DavevaLockDecisionMsg{request.requestID, request.projectUUID, request.domainRef, request.sessionID,
                                 outcome};
}

// Only what this host asked for lands: a device cannot push a credential kind on it unasked.
SealedCredentialEnvelope dispatchAskedFor(SealedCredentialEnvelope envelope,
                                          const std::optional<WireCredentialNeed>& need) {
    // With no need the set stays empty and every record is dropped. For example, if two kinds are
    // needed and the envelope holds records of one of them and of a third kind, only the first
    // record is left. Needed kinds missing from the envelope are not reported here.
    std::set<CredentialKind> asked;
    if (need) asked.insert(need->kinds.begin(), need->kinds.end());
    std::erase_if(envelope.records,
                  [&asked](const SealedCredentialRecord& record) { return !asked.contains(record.kind); });
    return envelope;
}

} // namespace

// Refusals and failures leave through the same sendIfLive path as ordinary replies, so a caller
// treats both alike and does not test the connection itself.
asio::awaitable<void> ConnectionHandler::sendWireError(WireError error) {
    HostMsg reply = HostMsg::error(std::move(error));
    co_await sendIfLive(std::move(reply));
}

// True means the caller may go on. False means the refusal has already been sent, so the caller
// must stop without a second error and still report the message as handled. View scope is turned
// away here; approve and control pass. The session, when given, is named in the refusal.
asio::awaitable<bool> ConnectionHandler::requireApprove(std::optional<SessionID> session) {
    if (grantedScope_ != DeviceScope::view) co_return true;
    WireError refusal(WireError::Code::unauthorized, dispatchScopeTooLow, std::move(session));
    co_await sendWireError(std::move(refusal));
    co_return false;
}

// Stricter than requireApprove: an approve-scope device passes there and is refused here. The
// contract is the same, with false returned after the error has gone out.
asio::awaitable<bool> ConnectionHandler::requireControl(std::optional<SessionID> session) {
    if (grantedScope_ == DeviceScope::control) co_return true;
    WireError refusal(WireError::Code::unauthorized, dispatchControlRequired, std::move(session));
    co_await sendWireError(std::move(refusal));
    co_return false;
}

// Transfers use the session owner test with their own wording; the scope and the peer kind are
// both checked there.
asio::awaitable<bool> ConnectionHandler::requireTransferPeer() {
    co_return co_await requireSessionOwner(dispatchTransferPeerRequired);
}

// Both conditions must hold: a control-scope device whose kind cannot own sessions is refused, and
// so is a session-owning computer with a lower scope. The text is taken as a plain pointer and the
// coroutine starts lazily, so it must point to something that outlives the call, as the constants
// above do.
asio::awaitable<bool> ConnectionHandler::requireSessionOwner(const char* refusal) {
    if (grantedScope_ == DeviceScope::control && peerKind_.canOwnSessions()) co_return true;
    WireError refused(WireError::Code::unauthorized, refusal);
    co_await sendWireError(std::move(refused));
    co_return false;
}

// Lock requests only ever speak for the asking computer's own chats (the store checks that the
// chat is the sender's), and a lock gives nothing of this computer away: it only orders edits
// that computer makes anyway. A computer learned of through another's roster holds view scope
// here, yet its chats in a shared project have to queue with this computer's; refusing it would
// leave their edits uncoordinated, not prevented.
asio::awaitable<bool> ConnectionHandler::requireLockPeer() {
    // Either condition is enough here, where requireSessionOwner wants both. A view-scope computer
    // that can own sessions passes this test and fails that one.
    if (grantedScope_ == DeviceScope::control || peerKind_.canOwnSessions()) co_return true;
    WireError refusal(WireError::Code::unauthorized, dispatchControlRequired);
    co_await sendWireError(std::move(refusal));
    co_return false;
}

// Runs an operation that has no reply of its own and turns its failure into an error naming the
// session. Success sends nothing from here. The body is taken by value because an awaitable can be
// awaited once and has to be moved in.
asio::awaitable<void> ConnectionHandler::guardedCall(std::optional<SessionID> session,
                                                     asio::awaitable<void> body) {
    // The error is parked here because C++ does not allow co_await inside a catch handler; it is
    // sent after the try block has ended.
    std::optional<WireError> failure;
    try {
        co_await std::move(body);
    } catch (const boost::system::system_error& error) {
        // Cancellation means the connection is being taken down, so it is passed on instead of
        // being reported. This handler has to come before the one for std::exception, which is a
        // base of system_error and would otherwise take the cancellation as an ordinary failure.
        if (error.code() == asio::error::operation_aborted) throw;
        failure = wireErrorForFailure(error, session);
    } catch (const std::exception& error) {
        failure = wireErrorForFailure(error, session);
    } catch (...) {
        failure = WireError(WireError::Code::backpressure, "unknown error", session);
    }
    if (failure) co_await sendWireError(std::move(*failure));
}

// Takes the message by value, so it stays alive in this coroutine's frame while the groups below
// hold references and pointers into it across their suspensions.
asio::awaitable<void> ConnectionHandler::dispatch(ClientMsg message) {
    // A requirement that is not meant to throw may still do so; the client hears of it and the
    // connection goes on, as for a guarded call.
    std::optional<WireError> failure;
    try {
        // Each group returns true once it has dealt with the message, and a refusal counts as
        // dealt with. The first true ends the chain, so a new message case belongs in one group,
        // and that group must return true on every path after recognising it.
        if (co_await dispatchSessionCommand(message)) co_return;
        if (co_await dispatchChatsAndReads(message)) co_return;
        if (co_await dispatchMesh(message)) co_return;
        if (co_await dispatchTransfer(message)) co_return;
        if (co_await dispatchDaveva(message)) co_return;
        // The last group's result is not looked at: a message that none of the groups recognises
        // ends here without a reply.
        co_await dispatchHostRequests(message);
    } catch (const boost::system::system_error& error) {
        // A cancelled connection ends here; it has nobody left to tell.
        if (error.code() == asio::error::operation_aborted) throw;
        // No session is named at this level, since the failure may come from any group. A case
        // that wants its chat named in the error has to go through guardedCall with the session.
        failure = wireErrorForFailure(error, std::nullopt);
    } catch (const std::exception& error) {
        failure = wireErrorForFailure(error, std::nullopt);
    } catch (...) {
        failure = WireError(WireError::Code::backpressure, "unknown error");
    }
    if (failure) co_await sendWireError(std::move(*failure));
}

// Sessions, subscriptions and liveness.
asio::awaitable<bool> ConnectionHandler::dispatchSessionCommand(const ClientMsg& message) {
    // A hello arriving at this point is consumed without a reply and without touching any state.
    if (message.is<ClientMsg::HelloCase>()) co_return true;
    if (const auto* subscribe = message.payloadIf<ClientMsg::SubscribeCase>()) {
        // The subscription is entered before the snapshot is awaited, so it is already in place
        // while this coroutine is suspended. Subscribing again to the same session replaces the
        // verbosity instead of adding a second entry.
        subscriptions_[subscribe->sessionID] = subscribe->verbosity;
        // An empty result is answered with an unknown session error. A thrown failure is not
        // caught here and reaches dispatch, whose error names no session.
        std::optional<SessionSnapshot> snapshot =
            co_await bridge_->snapshot(subscribe->sessionID, subscribe->sinceSeq);
        if (!snapshot) {
            WireError unknown(WireError::Code::unknownSession, dispatchNoSuchSession, subscribe->sessionID);
            co_await sendWireError(std::move(unknown));
            co_return true;
        }
        HostMsg reply = HostMsg::snapshot(std::move(*snapshot));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (const auto* unsubscribe = message.payloadIf<ClientMsg::Unsubscribe>()) {
        // Erasing a session that was not subscribed does nothing, so a repeated unsubscribe is
        // harmless and gets no reply.
        subscriptions_.erase(unsubscribe->sessionID);
        co_return true;
    }
    if (message.is<ClientMsg::Ping>()) {
        HostMsg reply = HostMsg::pong();
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (const auto* respond = message.payloadIf<ClientMsg::ApprovalRespond>()) {
        // The message is identified by its approval rather than by a chat, so neither the refusal
        // nor a failure names a session.
        if (!co_await requireApprove(std::nullopt)) co_return true;
        // The label is fetched after the scope test, so a refused device causes no lookup. It
        // tells the bridge who answered.
        std::string label = co_await responderLabel();
        auto call = bridge_->respondToApproval(respond->approvalID, respond->decision, std::move(label));
        co_await guardedCall(std::nullopt, std::move(call));
        co_return true;
    }
    if (const auto* input = message.payloadIf<ClientMsg::SendInput>()) {
        // Sending input needs approve scope, while the other commands on a chat further down need
        // control.
        if (!co_await requireApprove(input->sessionID)) co_return true;
        auto call = bridge_->sendInput(input->sessionID, input->input);
        co_await guardedCall(input->sessionID, std::move(call));
        co_return true;
    }

    // The commands on one chat: control scope, refusals and failures naming the chat.
    std::optional<SessionID> session;
    // Holds the chosen bridge operation without starting it. The chain below fills in session and
    // call together, so one scope test and one guarded call at the end serve all these cases. A
    // new command must set both, or its errors would name no chat.
    std::optional<asio::awaitable<void>> call;
    if (const auto* m = message.payloadIf<ClientMsg::Interrupt>()) {
        session = m->sessionID;
        call.emplace(bridge_->interrupt(m->sessionID));
    } else if (const auto* m = message.payloadIf<ClientMsg::RenameSession>()) {
        session = m->sessionID;
        call.emplace(bridge_->renameSession(m->sessionID, m->title));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetFavorite>()) {
        session = m->sessionID;
        call.emplace(bridge_->setFavorite(m->sessionID, m->flag));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetArchived>()) {
        session = m->sessionID;
        call.emplace(bridge_->setArchived(m->sessionID, m->flag));
    } else if (const auto* m = message.payloadIf<ClientMsg::DeleteSession>()) {
        session = m->sessionID;
        call.emplace(bridge_->deleteSessionRemote(m->sessionID));
    } else if (const auto* m = message.payloadIf<ClientMsg::Integrate>()) {
        session = m->sessionID;
        call.emplace(bridge_->integrate(m->sessionID, m->mode));
    } else if (const auto* m = message.payloadIf<ClientMsg::Discard>()) {
        session = m->sessionID;
        call.emplace(bridge_->discard(m->sessionID));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetSessionModel>()) {
        session = m->sessionID;
        call.emplace(bridge_->setSessionModel(m->sessionID, m->model));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetSessionEffort>()) {
        session = m->sessionID;
        call.emplace(bridge_->setSessionEffort(m->sessionID, m->effort));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetSessionAuto>()) {
        session = m->sessionID;
        call.emplace(bridge_->setSessionAuto(m->sessionID, m->flag));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetSessionAutoShip>()) {
        session = m->sessionID;
        call.emplace(bridge_->setSessionAutoShip(m->sessionID, m->flag));
    } else if (const auto* m = message.payloadIf<ClientMsg::SetSessionShipBranch>()) {
        session = m->sessionID;
        call.emplace(bridge_->setSessionShipBranch(m->sessionID, m->branch));
    } else if (const auto* m = message.payloadIf<ClientMsg::CancelQueuedMessage>()) {
        session = m->sessionID;
        call.emplace(bridge_->cancelQueuedMessage(m->sessionID, m->messageID));
    } else if (const auto* m = message.payloadIf<ClientMsg::ResolveProcessStall>()) {
        session = m->sessionID;
        call.emplace(bridge_->resolveProcessStall(m->sessionID, m->stallID, m->kill));
    }
    // This must come before the scope test. An empty call means the message belongs to a later
    // group, and testing first would refuse a view-scope device's plain reads, such as a session
    // list, with a control error.
    if (!call) co_return false;
    // The bridge's operation is lazy: nothing of it has run if the scope test refuses.
    if (!co_await requireControl(session)) co_return true;
    // The session was copied out of the message, so the same value names the chat in a refusal
    // above and in a failure here.
    co_await guardedCall(session, std::move(*call));
    co_return true;
}

// Chats, to-dos, projects and the plain reads.
asio::awaitable<bool> ConnectionHandler::dispatchChatsAndReads(const ClientMsg& message) {
    if (const auto* start = message.payloadIf<ClientMsg::StartChat>()) {
        // Tested once for both forms of the request, before the bridge is called in either.
        if (!co_await requireControl(std::nullopt)) co_return true;
        // A request ID selects the acknowledged form, where the client gets a chatStarted reply
        // carrying the outcome. Without an ID the chat is started through guardedCall and the
        // client hears from here only if that fails.
        if (const std::optional<std::string>& requestID = start->request.requestID) {
            WireChatStarted started = co_await bridge_->startChatAcknowledged(start->request, *requestID);
            HostMsg reply = HostMsg::chatStarted(std::move(started));
            co_await sendIfLive(std::move(reply));
            co_return true;
        }
        auto call = bridge_->startChat(start->request);
        co_await guardedCall(std::nullopt, std::move(call));
        co_return true;
    }

    // Same pattern as the chat commands: pick the operation first, then test the scope once.
    // To-dos belong to no session, so refusals and failures name none.
    std::optional<asio::awaitable<void>> todoCall;
    if (const auto* m = message.payloadIf<ClientMsg::CaptureTodo>())
        todoCall.emplace(bridge_->captureTodo(m->request));
    else if (const auto* m = message.payloadIf<ClientMsg::DispatchTodo>())
        todoCall.emplace(bridge_->dispatchTodo(m->todoID, m->projectID));
    else if (const auto* m = message.payloadIf<ClientMsg::SetTodoStatus>())
        todoCall.emplace(bridge_->remoteSetTodoStatus(m->todoID, m->todoStatus));
    else if (const auto* m = message.payloadIf<ClientMsg::DeleteTodo>())
        todoCall.emplace(bridge_->remoteDeleteTodo(m->todoID));
    // Empty when the message is no to-do command; the checks below then go on without a scope test
    // having been made.
    if (todoCall) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        co_await guardedCall(std::nullopt, std::move(*todoCall));
        co_return true;
    }

    if (const auto* create = message.payloadIf<ClientMsg::CreateProject>()) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        // The answer carries a failure itself, so the client's pending request always settles.
        std::optional<WireProjectCreated> created;
        // Keeps the exception's text for the reply. The reply is built after the try block, where
        // co_await is allowed again.
        std::optional<std::string> failure;
        try {
            created = co_await bridge_->createProject(create->request);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Reached with an empty result when createProject threw. The reply then carries the
        // client's request ID, two empty fields and the failure text, so success and failure
        // arrive as the same kind of message.
        if (!created)
            created = WireProjectCreated{create->request.requestID, std::nullopt, std::nullopt, failure};
        HostMsg reply = HostMsg::projectCreated(std::move(*created));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }

    // The reads from here to the end of the method make no scope test, so a view-scope device gets
    // them too. If the bridge throws, dispatch sends the error.
    if (message.is<ClientMsg::ListSessions>()) {
        std::vector<wire::SessionSummary> summaries = co_await bridge_->sessionSummaries();
        HostMsg reply = HostMsg::sessionList(std::move(summaries));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (message.is<ClientMsg::ListDashboard>()) {
        DashboardSnapshot dashboard = co_await bridge_->dashboardSnapshot();
        HostMsg reply = HostMsg::dashboard(std::move(dashboard));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (message.is<ClientMsg::ListPeers>()) {
        std::vector<PeerSummary> peers = co_await bridge_->peerSummaries();
        HostMsg reply = HostMsg::peerList(std::move(peers));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (const auto* fetch = message.payloadIf<ClientMsg::FetchDiff>()) {
        std::optional<WireSessionDiff> diff = co_await bridge_->sessionDiff(fetch->sessionID);
        // A session without a diff is reported with the unknown session code; the text is what
        // tells this case apart from a missing session in a subscribe.
        if (!diff) {
            WireError unknown(WireError::Code::unknownSession, dispatchNoDiff, fetch->sessionID);
            co_await sendWireError(std::move(unknown));
            co_return true;
        }
        HostMsg reply = HostMsg::sessionDiff(std::move(*diff));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    co_return false;
}

// Mesh, presence, credentials and settings.
asio::awaitable<bool> ConnectionHandler::dispatchMesh(const ClientMsg& message) {
    // No scope is asked for, because the update touches nothing but the record of the device on
    // this connection.
    if (const auto* update = message.payloadIf<ClientMsg::AddressUpdate>()) {
        co_await updateAddresses(update->addresses);
        co_return true;
    }
    if (const auto* roster = message.payloadIf<ClientMsg::MeshRoster>()) {
        // A roster names devices with their keys and tombstones others: only a computer the user
        // let control this one may change who belongs to the mesh.
        if (!co_await requireSessionOwner(dispatchRosterPeerRequired)) co_return true;
        // The sender's device ID goes along with the roster, so the bridge knows whose view of the
        // mesh it is merging.
        co_await bridge_->mergeMeshRoster(roster->roster, deviceID_);
        co_return true;
    }
    if (const auto* typing = message.payloadIf<ClientMsg::ComposerTyping>()) {
        if (!co_await requireApprove(typing->composerTyping.sessionID)) co_return true;
        co_await bridge_->receiveComposerTyping(typing->composerTyping, deviceID_);
        co_return true;
    }
    if (const auto* settings = message.payloadIf<ClientMsg::UpdateSettings>()) {
        // Approve scope is the floor for settings in general; the test below raises it for one of
        // them.
        if (!co_await requireApprove(std::nullopt)) co_return true;
        // Cloud approvals turn the relay listener on and restart remote access: a change of the
        // host's listeners is for a device the user let control this one.
        if (settings->settings.resolveApprovalsViaCloud) {
            // The whole update is dropped on refusal, not just the cloud flag. An approve-scope
            // device that sends the flag set together with other changes gets one error and none
            // of them is applied.
            if (!co_await requireControl(std::nullopt)) co_return true;
        }
        co_await bridge_->updateSyncedSettings(settings->settings);
        co_return true;
    }
    if (const auto* result = message.payloadIf<ClientMsg::IntelligenceResult>()) {
        co_await bridge_->receiveIntelligenceResult(result->intelligenceResult, deviceID_);
        co_return true;
    }
    if (const auto* manifest = message.payloadIf<ClientMsg::CredentialManifestCase>()) {
        // Another of the user's computers known here second-hand: nothing of its manifest lands,
        // but its sealing key is kept, so that the newer keys of projects it already opens reach
        // it after a removal.
        if (grantedScope_ < DeviceScope::approve && peerKind_.canOwnSessions() &&
            manifest->manifest.sealingPublicKey) {
            clientSealingKey_ = manifest->manifest.sealingPublicKey;
            sendDavevaProjectKeys();
        }
        if (!co_await requireApprove(std::nullopt)) co_return true;
        // The manifest's tombstones delete credentials mesh-wide: below control scope the rest of
        // the manifest is taken and they are not.
        CredentialManifest taken = manifest->manifest;
        // Works on a copy, since the message is const. At approve scope the copy loses its
        // tombstones while the other fields go to the bridge unchanged.
        if (grantedScope_ != DeviceScope::control) taken.tombstones.clear();
        // The sealing key has to be read before the manifest is moved into the bridge call below.
        // It is stored before sendDavevaProjectKeys runs, so that the new key is in place by then.
        // A manifest without a key leaves the earlier one as it was.
        if (taken.sealingPublicKey) {
            clientSealingKey_ = taken.sealingPublicKey;
            sendDavevaProjectKeys();
        }
        co_await bridge_->receiveCredentialManifest(std::move(taken), deviceID_);
        co_return true;
    }
    if (const auto* provision = message.payloadIf<ClientMsg::CredentialProvision>()) {
        // A provision overwrites this host's own sign-ins and keys.
        if (!co_await requireControl(std::nullopt)) co_return true;
        // The need is asked for afresh with each provision, so the filter follows what the host
        // lacks at that moment.
        std::optional<WireCredentialNeed> need = co_await bridge_->credentialNeed();
        SealedCredentialEnvelope asked = dispatchAskedFor(provision->credentials, need);
        // Nothing in the envelope was asked for, so the bridge is not called and the client gets
        // no reply.
        if (asked.records.empty()) co_return true;
        co_await bridge_->receiveCredentialProvision(std::move(asked), deviceID_);
        co_return true;
    }
    if (const auto* revoke = message.payloadIf<ClientMsg::CredentialRevoke>()) {
        // Control scope, matching the manifest case above, where tombstones are also taken from
        // control-scope devices alone.
        if (!co_await requireControl(std::nullopt)) co_return true;
        co_await bridge_->receiveCredentialRevocation(revoke->tombstones, deviceID_);
        co_return true;
    }
    if (const auto* cast = message.payloadIf<ClientMsg::CastSubscribeCase>()) {
        co_await serveCastSubscribe(cast->castSub);
        co_return true;
    }
    co_return false;
}

// Known addresses are merged with the new ones; a device without any takes them as they came. The
// last-seen time is refreshed in the same store update.
asio::awaitable<void> ConnectionHandler::updateAddresses(PeerAddresses addresses) {
    const bool stored = store_->update(deviceID_, [&](PairedDevice& device) {
        device.addresses = device.addresses ? device.addresses->merged(addresses) : addresses;
        device.lastSeenAt = Date::now();
        return true;
    });
    // The mesh is told of a change only after the store has reported the update as made.
    if (!stored) co_return;
    co_await bridge_->meshPeersChanged();
}

// Session transfer.
asio::awaitable<bool> ConnectionHandler::dispatchTransfer(ClientMsg& message) {
    // The kind is settled before the peer test, so a message meant for a later group is passed on
    // instead of being refused as a transfer. A new transfer case must be added to this list as
    // well as handled below.
    const bool isTransfer =
        message.is<ClientMsg::TransferOfferCase>() || message.is<ClientMsg::TransferChunkCase>() ||
        message.is<ClientMsg::TransferCommit>() || message.is<ClientMsg::TransferCancel>() ||
        message.is<ClientMsg::RequestSessionTransfer>();
    if (!isTransfer) co_return false;
    if (!co_await requireTransferPeer()) co_return true;

    // The spawned coroutine takes its arguments by value, so it does not depend on this message,
    // which is gone once dispatch returns. It gets a weak pointer, so a transfer that has not
    // begun does not keep the handler alive.
    if (const auto* request = message.payloadIf<ClientMsg::RequestSessionTransfer>()) {
        // The chat may take long to move; the connection keeps serving meanwhile.
        asio::co_spawn(strand_, runRequestedTransfer(weak_from_this(), request->sessionID, request->deviceID),
                       asio::detached);
        co_return true;
    }
    if (const auto* cancel = message.payloadIf<ClientMsg::TransferCancel>()) {
        co_await bridge_->receiveTransferCancel(cancel->transferID, deviceID_);
        co_return true;
    }
    // One of the three cases below fills this list. It may be empty, in which case nothing is
    // sent.
    std::vector<HostMsg> replies;
    if (const auto* offer = message.payloadIf<ClientMsg::TransferOfferCase>())
        replies = co_await bridge_->receiveTransferOffer(offer->offer, deviceID_);
    else if (auto* chunk = std::get_if<ClientMsg::TransferChunkCase>(&message.value))
        // A chunk's megabytes go on to the store as they are: nothing reads the message after it.
        replies = co_await bridge_->receiveTransferChunk(std::move(chunk->payload.chunk), deviceID_);
    else if (const auto* commit = message.payloadIf<ClientMsg::TransferCommit>())
        replies = co_await bridge_->receiveTransferCommit(commit->transferID, deviceID_);
    // Replies go out one after another in the order the bridge returned them. Returning true
    // afterwards also keeps dispatch from handing on a message whose chunk has been moved away.
    for (HostMsg& reply : replies)
        co_await sendIfLive(std::move(reply));
    co_return true;
}

asio::awaitable<void> ConnectionHandler::runRequestedTransfer(std::weak_ptr<ConnectionHandler> weak,
                                                              SessionID session, std::string destination) {
    // Locked when the coroutine starts running, not when it is spawned: if the handler has gone in
    // between, the transfer is not begun. From here on the shared pointer keeps the handler alive
    // until the transfer has ended.
    std::shared_ptr<ConnectionHandler> self = weak.lock();
    if (!self) co_return;
    auto call = self->bridge_->transferSession(session, std::move(destination));
    // Success sends nothing from here; a failure reaches the client as an error naming the chat. A
    // cancellation is rethrown by guardedCall and discarded by the detached spawn.
    co_await self->guardedCall(session, std::move(call));
}

// Transcript and Daveva.
asio::awaitable<bool> ConnectionHandler::dispatchDaveva(const ClientMsg& message) {
    if (const auto* fetch = message.payloadIf<ClientMsg::FetchTranscript>()) {
        co_await serveTranscriptFetch(fetch->fetch);
        co_return true;
    }
    if (const auto* heads = message.payloadIf<ClientMsg::FetchDavevaHeads>()) {
        const DavevaHeadsFetch& fetch = heads->davevaFetch;
        // Refuses formats newer than this host's own; an equal or older version is served. The
        // request ID in the refusal lets the client settle its pending fetch.
        if (fetch.formatVersion > DavevaFormat::version) {
            // Heads have no refusal of their own; the manifest refusal carries the request back.
            DavevaBlobUnavailable refusal{fetch.requestID, std::nullopt,
                                          DavevaBlobUnavailable::Reason::unsupportedFormat};
            HostMsg reply = HostMsg::davevaManifestUnavailable(std::move(refusal));
            co_await sendIfLive(std::move(reply));
            co_return true;
        }
        std::vector<DavevaHead> found = co_await bridge_->davevaHeads(fetch.projectUUID);
        HostMsg reply = HostMsg::davevaHeads(DavevaHeadsReply{fetch.requestID, std::move(found)});
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (const auto* fetch = message.payloadIf<ClientMsg::FetchDavevaManifests>()) {
        co_await serveDavevaManifestFetch(fetch->davevaFetch);
        co_return true;
    }
    if (const auto* fetch = message.payloadIf<ClientMsg::FetchDavevaShards>()) {
        co_await serveDavevaShardFetch(fetch->davevaFetch);
        co_return true;
    }
    if (const auto* ack = message.payloadIf<ClientMsg::DavevaShardAckCase>()) {
        co_await acknowledgeDavevaShards(ack->davevaAck);
        co_return true;
    }
    if (const auto* acquire = message.payloadIf<ClientMsg::DavevaLockAcquire>()) {
        // The lock messages take the wider peer test, not requireControl, so that computers known
        // here with view scope can queue and release as well.
        if (!co_await requireLockPeer()) co_return true;
        co_await acquireDavevaLock(acquire->davevaLock);
        co_return true;
    }
    if (const auto* release = message.payloadIf<ClientMsg::DavevaLockRelease>()) {
        if (!co_await requireLockPeer()) co_return true;
        co_await bridge_->davevaLockRelease(release->davevaLock, deviceID_);
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> ConnectionHandler::acknowledgeDavevaShards(DavevaShardAck ack) {
    auto queue = davevaShardQueues_.find(ack.requestID);
    // An acknowledgement for a request without a queue is ignored, without an error to the client.
    if (queue == davevaShardQueues_.end()) co_return;
    // Counted, not matched against what was sent: the window only needs to reopen.
    const int acknowledged = int(std::min<std::size_t>(ack.ids.size(), std::size_t(queue->second.unacked)));
    // The count is capped so that it cannot drop below zero. With 3 shards unacknowledged, an
    // acknowledgement of 5 IDs subtracts 3 and leaves 0, and one of 2 IDs leaves 1. It is lowered
    // before the pump runs, so the pump sees the reopened window.
    queue->second.unacked -= acknowledged;
    co_await pumpDavevaShards(ack.requestID);
}

// Answers in up to two steps. A free lock gives one final decision; a lock held elsewhere gives
// queued first and the final decision when the wait ends. The waiting itself happens in
// awaitDavevaLock.
asio::awaitable<void> ConnectionHandler::acquireDavevaLock(DavevaLockRequest request) {
    // A request in a newer format is answered as cancelled, and no acquisition is started for it.
    if (request.formatVersion > DavevaFormat::version) {
        HostMsg reply = HostMsg::davevaLockDecision(
            dispatchLockDecision(request, DavevaLockDecisionMsg::Outcome::cancelled));
        co_await sendIfLive(std::move(reply));
        co_return;
    }
    // The queued notice is sent and awaited before the acquisition is spawned, so it cannot arrive
    // after the final decision. It is a notice only: the acquisition below is started whether or
    // not the lock looked blocked.
    if (co_await bridge_->davevaLockWouldBlock(request, deviceID_)) {
        HostMsg reply = HostMsg::davevaLockDecision(
            dispatchLockDecision(request, DavevaLockDecisionMsg::Outcome::queued));
        co_await sendIfLive(std::move(reply));
    }
    // The acquisition may wait as long as another holder keeps the lock: it must not hold up
    // this connection's next messages.
    asio::co_spawn(strand_, awaitDavevaLock(weak_from_this(), bridge_, std::move(request), deviceID_),
                   asio::detached);
}

// Holds the bridge by shared pointer but the handler weakly: a long wait then does not keep a dead
// connection's handler in memory, and the bridge is still there to give the lock back.
asio::awaitable<void> ConnectionHandler::awaitDavevaLock(std::weak_ptr<ConnectionHandler> weak,
                                                         std::shared_ptr<SyncHostBridge> bridge,
                                                         DavevaLockRequest request, std::string deviceID) {
    // Starts as cancelled, so an acquisition that throws leaves a valid answer here without
    // further work.
    auto outcome = DavevaLockDecisionMsg::Outcome::cancelled;
    try {
        outcome = co_await bridge->davevaLockAcquire(request, deviceID);
    } catch (const std::exception&) {
        // Answered as cancelled below: the requester is waiting for a decision either way.
    }
    // Spawned on the handler's strand, so its fields may be read here once it is held.
    std::shared_ptr<ConnectionHandler> self = weak.lock();
    // Looked at after the wait, since the connection may have closed in the meantime. A handler
    // that still exists but is closed is treated like one that is gone, and the code goes on to
    // the release.
    if (self && !self->closed_) {
        HostMsg reply = HostMsg::davevaLockDecision(dispatchLockDecision(request, outcome));
        co_await self->sendIfLive(std::move(reply));
        co_return;
    }
    // The requester went away while it waited: nobody will release what it was granted.
    if (outcome == DavevaLockDecisionMsg::Outcome::granted)
        co_await bridge->davevaLockRelease(request, deviceID);
}

// Pushes, pairing, the direct path and the brokered agent sign-in.
asio::awaitable<bool> ConnectionHandler::dispatchHostRequests(const ClientMsg& message) {
    if (const auto* live = message.payloadIf<ClientMsg::RegisterLiveActivity>()) {
        // The host is held weakly. If it is already gone, the message is consumed without a reply,
        // and the same goes for the three cases that follow.
        if (std::shared_ptr<SyncHost> host = host_.lock())
            co_await host->registerLiveActivity(deviceID_, live->pushToken);
        co_return true;
    }
    if (message.is<ClientMsg::EndLiveActivity>()) {
        if (std::shared_ptr<SyncHost> host = host_.lock()) co_await host->endLiveActivity(deviceID_);
        co_return true;
    }
    if (const auto* token = message.payloadIf<ClientMsg::RegisterPushToStartToken>()) {
        if (std::shared_ptr<SyncHost> host = host_.lock())
            co_await host->registerPushToStartToken(deviceID_, token->pushToStartToken);
        co_return true;
    }
    if (const auto* foreground = message.payloadIf<ClientMsg::SetForeground>()) {
        // The flag is recorded under this connection's own device ID; the message cannot name
        // another device.
        if (std::shared_ptr<SyncHost> host = host_.lock())
            co_await host->setDeviceForeground(deviceID_, foreground->flag);
        co_return true;
    }

    if (message.is<ClientMsg::RequestPairingCode>()) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        // The code may be empty, and the reply is sent either way, so the client's request is
        // answered even when no code was made.
        std::optional<std::string> code = co_await bridge_->mintPairingCode();
        HostMsg reply = HostMsg::pairingCode(std::move(code));
        co_await sendIfLive(std::move(reply));
        co_return true;
    }
    if (message.is<ClientMsg::CancelPairingCode>()) {
        // Cancelling asks for the same scope as minting, so a device that could not request a code
        // cannot withdraw one either.
        if (!co_await requireControl(std::nullopt)) co_return true;
        co_await bridge_->cancelPairingCode();
        co_return true;
    }
    if (const auto* respond = message.payloadIf<ClientMsg::RespondMacPair>()) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        // The Mac whose request is answered, not this connection's device.
        co_await bridge_->respondToMacPairing(respond->deviceID, respond->approved);
        co_return true;
    }

    const auto* offer = message.payloadIf<ClientMsg::DirectOffer>();
    // A message holds one case at a time, so at most one of the two pointers is set. Both cases
    // share the checks below.
    const auto* select = message.payloadIf<ClientMsg::DirectSelectCase>();
    if (offer || select) {
        // Both are required: the client must have said it connects directly, and this connection
        // must run over a mux channel. Otherwise the client gets a decline rather than an error,
        // and stays on its present path.
        if (!clientDirectConnects_ || !muxChannel()) {
            HostMsg reply = HostMsg::directDecline(dispatchDirectUnavailable);
            co_await sendIfLive(std::move(reply));
            co_return true;
        }
        std::shared_ptr<SyncHost> host = host_.lock();
        if (!host) co_return true;
        // The host receives a strong pointer, so the handler stays alive while the offer or
        // selection is being worked on.
        std::shared_ptr<ConnectionHandler> self = shared_from_this();
        if (offer)
            co_await host->handleDirectOffer(offer->direct, std::move(self));
        else
            co_await host->handleDirectSelect(select->direct, std::move(self));
        co_return true;
    }

    if (const auto* begin = message.payloadIf<ClientMsg::AgentLoginBegin>()) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        // The sender may be used long after this message is done, so it captures a weak pointer. A
        // sign-in still in progress does not keep a closed connection's handler alive.
        std::weak_ptr<ConnectionHandler> weak = weak_from_this();
        // The lambda is a plain function that returns the awaitable, not a coroutine itself. The
        // weak pointer is copied into sendFromElsewhere's own frame, so a send under way does not
        // depend on the lambda object still existing.
        SyncHostBridge::SendHostMsg send = [weak](HostMsg reply) {
            return sendFromElsewhere(weak, std::move(reply));
        };
        co_await bridge_->beginAgentLogin(begin->agentLogin, deviceID_, std::move(send));
        co_return true;
    }
    if (const auto* callback = message.payloadIf<ClientMsg::AgentLoginCallback>()) {
        // The later steps of a sign-in are tested again, because each message arrives on its own
        // and passing the test at the beginning carries nothing over.
        if (!co_await requireControl(std::nullopt)) co_return true;
        co_await bridge_->deliverAgentLoginCallback(callback->agentLogin);
        co_return true;
    }
    if (const auto* cancel = message.payloadIf<ClientMsg::AgentLoginCancel>()) {
        if (!co_await requireControl(std::nullopt)) co_return true;
        co_await bridge_->cancelAgentLogin(cancel->requestID);
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> ConnectionHandler::sendFromElsewhere(std::weak_ptr<ConnectionHandler> weak,
                                                           HostMsg message) {
    // Taken when the send starts running. A handler that has gone makes the send end quietly,
    // without an exception for the caller. Otherwise the shared pointer in this frame keeps the
    // handler alive until the send has finished.
    std::shared_ptr<ConnectionHandler> self = weak.lock();
    if (!self) co_return;
    // The send hops onto the handler's strand itself.
    asio::awaitable<void> sending = self->sendIfLive(std::move(message));
    co_await std::move(sending);
}

} // namespace morvane
