#pragma once

// A chat brought back onto this computer from the Copies it holds, for when the computer the
// chat ran on is gone: its worktree rebuilt where this computer puts chats' worktrees, its
// agent's own transcript put where the agent resumes from, its own transcript (its history and
// which agent it runs) brought back, and a chat record made, stored and listed, so that the chat
// reads as it did and the next turn the user sends resumes the agent. Only what replication already
// brought here is read. Main thread, as the store is.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class SessionController;
class TranscriptWriter;
struct HostBroadcast;

class ChatRestore {
public:
    // `state` and `remoteAccess` (whose paired devices name where a chat came from in its row)
    // outlive the restore: the store owns them all. A restored chat becomes a chat like any other
    // of this computer through the chats' own hooks.
    ChatRestore(AppStoreState& state, const Chats::Hooks& hooks, const RemoteAccess& remoteAccess);
    ChatRestore(const ChatRestore&) = delete;
    ChatRestore& operator=(const ChatRestore&) = delete;

    // A chat whose worktree Copies this computer holds, that is not a chat here, of a project
    // this computer has: by its identifier, or the same repository added here apart.
    struct Restorable {
        SessionID sessionID;
        ProjectID projectID;
        std::string projectName;
        // As the computer that runs (or ran) it lists it, else a stand-in naming the chat's branch.
        std::string title;
        // That computer, while the mesh lists the chat.
        std::optional<std::string> hostID;
        friend bool operator==(const Restorable&, const Restorable&) = default;
    };
    // In the order of the store's listing of heads. Never raises; none without a Daveva service.
    boost::asio::awaitable<std::vector<Restorable>> restorableChats();
    // Whether the chat was among the restorable ones when they were last asked for: what a menu,
    // which cannot wait for the content store, offers.
    bool offersRestoreOf(const SessionID& id) const { return offered_.contains(id); }

    // What a restore ended with: the chat made here, or the sentence that tells the user why
    // there is none.
    struct Outcome {
        std::optional<SessionID> chat;
        std::string refusal; // empty when `chat` is set
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };
    // Restores the chat from the newest worktree Copy this computer holds. Never raises. A
    // refusal leaves no chat record, no transcript and no worktree of its own behind; a branch
    // it made stays, at the chat's own commit, where a later restore takes it up again.
    boost::asio::awaitable<Outcome> restoreChat(SessionID sessionID);

    // The sentences a refusal says.
    static std::string alreadyHereSentence();
    static std::string noProjectSentence();
    static std::string branchCollisionSentence(const std::string& branch);
    static std::string worktreeExistsSentence(const std::string& path);
    static std::string agentTranscriptExistsSentence(const std::string& path);
    static std::string noCopySentence();
    static std::string incompleteSentence();
    static std::string keyMissingSentence();
    // Not a refusal: the note a chat restored from Copies that hold no transcript of it starts with.
    static std::string withoutHistorySentence();

private:
    struct Bodies;

    AppStoreState& state_;
    Chats::Hooks hooks_;
    const RemoteAccess& remoteAccess_;
    std::set<SessionID> offered_;
};

} // namespace morvane
