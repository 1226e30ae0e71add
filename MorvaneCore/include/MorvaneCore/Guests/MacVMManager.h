#pragma once

// The guest virtual machines as the central store uses them: which guests the engine may evict
// first, the clean-up of guests whose chats are gone, and the re-provisioning of stale base
// images. No guest runtime exists on this platform yet; the application passes no manager and
// the store then leaves the guest features off.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The two guest bases a chat's guest starts from.
enum class MacVMBase { macOSGuest, linuxGuest };

// What a check of a base image's recipe came to; the store only logs it.
struct BaseRecipeCheck {
    enum class Outcome { reprovisionFailed, noBase, prebuilt, upToDate, grandfathered, busy, reprovisioned };
    Outcome outcome = Outcome::noBase;
    std::string message; // the failure's text, for reprovisionFailed
};

// Given the names of running guests the engine could free, the names to evict, first the one to
// evict first; guests missing from the answer are not offered.
using EvictionRanker =
    std::function<boost::asio::awaitable<std::vector<std::string>>(std::vector<std::string>)>;

class MacVMEngine {
public:
    virtual ~MacVMEngine();
    virtual boost::asio::awaitable<void> setEvictionRanker(EvictionRanker ranker) = 0;
    virtual boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) = 0;
};

class MacVMManager {
public:
    virtual ~MacVMManager();
    virtual std::shared_ptr<MacVMEngine> engine() = 0;
    // Tears down the guests (both names of each chat) of every chat not in `activeSessions`.
    virtual boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) = 0;
    // Removes a chat's guests (after their running work, with `waitForActive`): nothing when
    // all went, else the name of one that could not be removed.
    virtual boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                        bool waitForActive) = 0;
    // Suspends the chat's guest when it runs and nothing uses it.
    virtual boost::asio::awaitable<void> suspendIfIdle(SessionID session) = 0;
    virtual boost::asio::awaitable<void> stop(std::string name) = 0;
    // A chat whose run ended waiting on background work keeps both its guests: they are held
    // (their idle timers cancelled) until released, when each idle timer is armed again unless
    // a process still runs on that guest. Both do nothing until the guest runtime is built.
    virtual boost::asio::awaitable<void> holdForBackgroundWait(SessionID session);
    virtual boost::asio::awaitable<void> releaseBackgroundWait(SessionID session);

    // A chat's macOS guest: "morvane-mac-", the lower-cased first 8 characters of its id, "-canary".
    static std::string vmName(const SessionID& session);
    // Its Linux guest: "morvane-lin-", the same short form, "-canary".
    static std::string linuxVMName(const SessionID& session);
};

} // namespace morvane
