#pragma once

// What the guest tools' source files share: the twins' values, the guest request, the notes,
// the question put to the user, the hold on a guest and the bodies run on the backend's strand.
// Internal to the backend.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneProtocol/Approval.h"

namespace morvane::guesttools {

using Host = std::shared_ptr<ClaudeGuestToolHost>;
using Records = MCPToolRecords;

// What tells the macOS and Linux twins of a tool apart.
struct Twin {
    GuestOS os;
    std::string_view label; // "macOS", "Linux"
    std::string_view execToolName;
    std::string_view qualifiedExecToolName;
};
const Twin& twin(GuestOS os);

// The session's guest of that system: "morvane-mac-…-canary" or "morvane-lin-…-canary".
std::string guestName(GuestOS os, const SessionID& session);
// The request every guest tool boots or reuses the session's guest with.
MacVMSpec guestSpec(const ClaudeGuestToolHost& host, GuestOS os, const std::string& worktree);

std::string unavailableMessage(const Twin& t);
std::string noSessionMessage(const Twin& t);
// Replies of the user's cancel-run answer: the run is marked interrupted and the CLI gets SIGINT.
inline constexpr std::string_view cancelledRunMessage = "The user cancelled the run.";
void cancelRun(const ClaudeGuestToolHost& host);

void emitNote(const ClaudeGuestToolHost& host, NoteEvent note);
void note(const ClaudeGuestToolHost& host, std::string text, std::string icon);
// A note that narrates one lifecycle step of the tool.
void announceLifecycleTransition(const ClaudeGuestToolHost& host, std::string text, std::string icon);
// "<verb> the <label> VM. Open the VM Monitor to watch its screen.", with the monitor flag.
void monitorNote(const ClaudeGuestToolHost& host, std::string_view verb, const Twin& t);

// The liveness and pause readings of a guest before a tool touches it; a failing engine reads
// as a guest that is neither.
struct GuestReading {
    bool live = false;
    bool paused = false;
    bool exists = false;
};
boost::asio::awaitable<GuestReading> readGuest(const ClaudeGuestToolHost& host, std::string name);

// One hold on a guest taken by `ensureRunning`, given back when this goes: through
// `finishBookkeeping` for a command, `finished` for the screen tools. The release runs as a task
// of its own; nobody waits for it.
class GuestHold {
public:
    enum class Release { bookkeeping, finished };
    GuestHold(Host host, std::string name, Release release)
        : host_(std::move(host)), name_(std::move(name)), release_(release) {}
    ~GuestHold();
    GuestHold(const GuestHold&) = delete;
    GuestHold& operator=(const GuestHold&) = delete;

private:
    Host host_;
    std::string name_;
    Release release_;
};

// The opening of every guest tool: the guest booted, restored or reused and its name recorded,
// with the notes that tell the user so (`announceBoot`: a note before a boot too, for a command
// the agent waits on); or the denial to answer.
struct Denial {
    std::string message;
};
boost::asio::awaitable<std::variant<std::string, Denial>>
prepareGuest(Host host, GuestOS os, std::string worktree, bool announceBoot = false);

// Puts the request to the user: announced once the coordinator holds it, answered, resolved.
boost::asio::awaitable<ApprovalResolved> askUser(const ClaudeGuestToolHost& host, ApprovalRequest request);

// The bodies, on the backend's strand. Each answers a reply and never raises; the optional only
// carries it over the hop.
boost::asio::awaitable<std::optional<Records::MacVMExecReply>>
execOnStrand(Host host, GuestOS os, std::string worktree, Records::MacVMExecCall call);
boost::asio::awaitable<std::optional<Records::VMControlReply>> controlOnStrand(Host host, GuestOS os,
                                                                               Records::VMControlCall call);
boost::asio::awaitable<std::optional<Records::MacVMComputerReply>>
computerOnStrand(Host host, GuestOS os, std::string worktree, Records::MacVMComputerCall call);
boost::asio::awaitable<std::optional<Records::MacVMComputerBatchReply>>
computerBatchOnStrand(Host host, GuestOS os, std::string worktree, Records::MacVMComputerBatchCall call);
boost::asio::awaitable<std::optional<Records::MacVMExecReply>>
clearNotificationsOnStrand(Host host, std::string worktree, Records::MacVMClearNotificationsCall call);
boost::asio::awaitable<std::optional<Records::MacVMOperatorReply>>
operatorOnStrand(Host host, std::string worktree, Records::MacVMOperatorCall call);

} // namespace morvane::guesttools
