#pragma once

// Hooks in front of a store's transfer channel that hold a message or a reply of a move at a
// chosen step, so that a test can cut the move short there, and the test access that puts them
// in place. Shared by the two-store suites and the store they run as a child process.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferImporter.h"

namespace morvane::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a move's messages can be held up on their way out, and what the receiver had staged
// when the commit left.
struct MoveLinkHooks {
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::vector<std::string> sent;

    // The message (step name and how many of that step came before) held back until
    // `released`, or for good with `freeze` (the sender never gets past it). With
    // `onceHandedOver` it goes to the link first and the sender's send of it never returns.
    std::optional<std::pair<std::string, int>> holdAt;
    bool freeze = false;
    bool onceHandedOver = false;
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};

    // When set: as the commit leaves, the bundle staged under this staging root is checked
    // with git in this repository.
    std::optional<fs::path> receiverStaging;
    std::string receiverRepo;
    std::optional<GitCommandResult> bundleVerified;
    std::string bundleHeads;

    // What becomes of a reply of the receiver held on its way to the sender.
    enum class ReplyHold {
        pause,   // kept until `released`
        park,    // kept for good: the sender's reader waits on it
        drop,    // lost; later replies pass
        silence, // lost, and every later reply with it
    };
    // The reply (kind and how many of that kind came before) held, and how; with a count of
    // more than one, the replies of that kind after it too.
    std::optional<std::pair<std::string, int>> replyAt;
    int replyHoldCount = 1;
    ReplyHold replyHold = ReplyHold::pause;
    std::atomic<bool> replyReached{false};
    std::atomic<bool> silenced{false};
    std::map<std::string, int> replyCounts;

    // When set: told of every message before it goes ("send <step>") and of every reply as it
    // arrives ("reply <kind>"), before any hold; set before the first move.
    std::function<void(const std::string&)> onPoint;

    void holdReply(std::string kind, int ordinal, ReplyHold how, int count = 1) {
        std::lock_guard guard(mutex);
        replyAt = std::pair{std::move(kind), ordinal};
        replyHoldCount = count;
        replyHold = how;
        replyReached = false;
        released = false;
    }
    int repliesSeen(const std::string& kind) {
        std::lock_guard guard(mutex);
        const auto found = replyCounts.find(kind);
        return found == replyCounts.end() ? 0 : found->second;
    }

    void hold(std::string step, int ordinal, bool forGood = false, bool handedOver = false) {
        std::lock_guard guard(mutex);
        holdAt = std::pair{std::move(step), ordinal};
        freeze = forGood;
        onceHandedOver = handedOver;
        reached = false;
        released = false;
    }
    std::vector<std::string> steps() {
        std::lock_guard guard(mutex);
        return sent;
    }

    static asio::awaitable<void> never() {
        // The handler is kept and never called: whatever waits here is left as it is.
        auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [](auto handler) { new auto(std::move(handler)); }, asio::use_awaitable);
        co_await std::move(waiting);
    }

    // Holds the message when it is the one held before the link has it; true when it is held
    // once the link has it instead.
    static asio::awaitable<bool> before(std::shared_ptr<MoveLinkHooks> self, asio::any_io_executor executor,
                                        ClientMsg message) {
        const std::string step = transfer_rig::stepName(message);
        if (self->onPoint) self->onPoint("send " + step);
        bool holding = false;
        bool forGood = false;
        bool handedOver = false;
        std::optional<fs::path> staging;
        std::string repo;
        {
            std::lock_guard guard(self->mutex);
            const int ordinal = self->counts[step]++;
            self->sent.push_back(step);
            holding = self->holdAt && self->holdAt->first == step && self->holdAt->second == ordinal;
            forGood = self->freeze;
            handedOver = self->onceHandedOver;
            staging = self->receiverStaging;
            repo = self->receiverRepo;
        }
        if (const auto* commit = message.payloadIf<ClientMsg::TransferCommit>(); commit && staging) {
            const fs::path bundle = *staging / commit->transferID / SessionDavevaCopy::bundleFileName;
            GitRunner git("git");
            GitCommandResult verified = git.run({"bundle", "verify", bundle.string()}, repo);
            GitCommandResult heads = git.run({"bundle", "list-heads", bundle.string()}, repo);
            std::lock_guard guard(self->mutex);
            self->bundleVerified = std::move(verified);
            self->bundleHeads = heads.stdout;
        }
        if (!holding) co_return false;
        if (handedOver) co_return true;
        auto waiting = stay(self, std::move(executor), forGood);
        co_await std::move(waiting);
        co_return false;
    }

    static asio::awaitable<void> stay(std::shared_ptr<MoveLinkHooks> self, asio::any_io_executor executor,
                                      bool forGood) {
        self->reached = true;
        if (forGood) {
            auto waiting = never();
            co_await std::move(waiting);
        }
        asio::steady_timer timer(executor);
        while (!self->released) {
            timer.expires_after(10ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
    }

    static const char* replyName(const TransferReply& reply) {
        return std::visit(
            [](const auto& value) -> const char* {
                using Kind = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Kind, TransferAccept>)
                    return "accept";
                else if constexpr (std::is_same_v<Kind, TransferReject>)
                    return "reject";
                else if constexpr (std::is_same_v<Kind, TransferReply::Ready>)
                    return "ready";
                else if constexpr (std::is_same_v<Kind, TransferReply::Committed>)
                    return "committed";
                else if constexpr (std::is_same_v<Kind, TransferChunkAck>)
                    return "ack";
                else
                    return "disconnected";
            },
            reply.value);
    }

    // Whether the sender gets `reply`; waits first while it is held.
    static asio::awaitable<bool> deliver(std::shared_ptr<MoveLinkHooks> self, asio::any_io_executor executor,
                                         const TransferReply& reply) {
        const std::string kind = replyName(reply);
        if (self->onPoint) self->onPoint("reply " + kind);
        bool holding = false;
        ReplyHold how = ReplyHold::pause;
        {
            std::lock_guard guard(self->mutex);
            const int ordinal = self->replyCounts[kind]++;
            holding = self->replyAt && self->replyAt->first == kind && ordinal >= self->replyAt->second &&
                      ordinal < self->replyAt->second + self->replyHoldCount;
            how = self->replyHold;
        }
        // The link's own end is still reported: it is how the sender learns the other side went.
        if (self->silenced && kind != std::string("disconnected")) co_return false;
        if (!holding) co_return true;
        self->replyReached = true;
        switch (how) {
        case ReplyHold::park: {
            auto waiting = never();
            co_await std::move(waiting);
            co_return false;
        }
        case ReplyHold::drop:
            co_return false;
        case ReplyHold::silence:
            self->silenced = true;
            co_return false;
        case ReplyHold::pause:
            break;
        }
        asio::steady_timer timer(executor);
        while (!self->released) {
            timer.expires_after(10ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
        co_return true;
    }
};

// The receiver's replies as the sender reads them, through the hooks.
class HookedReplyStream final : public TransferReplyStream {
public:
    HookedReplyStream(std::shared_ptr<TransferReplyStream> inner, std::shared_ptr<MoveLinkHooks> hooks,
                      asio::any_io_executor executor)
        : inner_(std::move(inner)), hooks_(std::move(hooks)), executor_(std::move(executor)) {}

    asio::awaitable<std::optional<TransferReply>> next() override {
        for (;;) {
            auto taking = inner_->next();
            std::optional<TransferReply> reply = co_await std::move(taking);
            if (!reply) co_return reply;
            auto deciding = MoveLinkHooks::deliver(hooks_, executor_, *reply);
            if (co_await std::move(deciding)) co_return reply;
        }
    }

private:
    std::shared_ptr<TransferReplyStream> inner_;
    std::shared_ptr<MoveLinkHooks> hooks_;
    asio::any_io_executor executor_;
};

// The peer client's transfer channel with the hooks in front of it.
class HookedMoveChannel final : public TransferChannel {
public:
    HookedMoveChannel(std::shared_ptr<TransferChannel> inner, std::shared_ptr<MoveLinkHooks> hooks,
                      asio::any_io_executor executor)
        : inner_(std::move(inner)), hooks_(std::move(hooks)), executor_(std::move(executor)),
          replies_(std::make_shared<HookedReplyStream>(inner_->replies(), hooks_, executor_)) {}

    asio::awaitable<void> send(ClientMsg message) override {
        auto waiting = MoveLinkHooks::before(hooks_, executor_, message);
        const bool holdOnceSent = co_await std::move(waiting);
        auto sending = inner_->send(std::move(message));
        co_await std::move(sending);
        if (!holdOnceSent) co_return;
        bool forGood = false;
        {
            std::lock_guard guard(hooks_->mutex);
            forGood = hooks_->freeze;
        }
        auto staying = MoveLinkHooks::stay(hooks_, executor_, forGood);
        co_await std::move(staying);
    }
    std::shared_ptr<TransferReplyStream> replies() override { return replies_; }

private:
    std::shared_ptr<TransferChannel> inner_;
    std::shared_ptr<MoveLinkHooks> hooks_;
    asio::any_io_executor executor_;
    std::shared_ptr<TransferReplyStream> replies_;
};

} // namespace morvane::testing

namespace morvane {

struct AppStoreTransfersTestAccess {
    using Weak = std::weak_ptr<AppStore>;

    // Waits short enough for a suite, long enough for git on a loaded machine.
    static void shortenWaits(AppStore& store) {
        Transfers::TransferTiming timing;
        timing.acceptTimeout = std::chrono::seconds(20);
        timing.chunkAckTimeout = std::chrono::seconds(20);
        timing.readyTimeout = std::chrono::seconds(30);
        timing.commitTimeout = std::chrono::seconds(20);
        timing.tombstoneConfirmTimeout = std::chrono::seconds(10);
        // A sender on a loaded machine can take seconds to write a bundle between two chunks:
        // a shorter idle wait drops a move that is still under way.
        timing.stagingIdleTimeout = std::chrono::seconds(6);
        store.transfers().transferTiming_ = timing;
    }

    // Every wait of the store's moves, in and out, as long as `wait`.
    static void setEveryWait(AppStore& store, std::chrono::milliseconds wait) {
        Transfers::TransferTiming& timing = store.transfers().transferTiming_;
        timing.acceptTimeout = timing.chunkAckTimeout = timing.readyTimeout = timing.commitTimeout = wait;
        timing.stagingIdleTimeout = wait;
    }
    static void setChunkAckWait(AppStore& store, std::chrono::milliseconds wait) {
        store.transfers().transferTiming_.chunkAckTimeout = wait;
    }
    // The wait for the answer to a move's commit, and to the commit sent again.
    static void setCommitWaits(AppStore& store, std::chrono::milliseconds wait) {
        store.transfers().transferTiming_.commitTimeout = wait;
        store.transfers().transferTiming_.tombstoneConfirmTimeout = wait;
    }

    // The store's moves go over the peer client's own channels, through the hooks.
    static void hook(AppStore& store, std::shared_ptr<testing::MoveLinkHooks> hooks) {
        Weak weak = store.weak_from_this();
        boost::asio::any_io_executor executor = store.engineExecutor();
        Transfers::TransferLinks links;
        links.canTransfer = [weak](std::string deviceID) { return canTransfer(weak, std::move(deviceID)); };
        links.open = [weak, hooks, executor](std::string deviceID) {
            return open(weak, hooks, executor, std::move(deviceID));
        };
        links.close = [weak](std::string deviceID) { return close(weak, std::move(deviceID)); };
        store.transfers().transferLinks_ = std::move(links);
    }

    // Each chunk the store's importer writes is written in two halves with `between` called
    // in the middle; before any move reaches the store.
    static void splitChunkWrites(AppStore& store,
                                 std::function<void(TransferItemKind, std::int64_t)> between) {
        store.transfers().transferImporter()->args_.config.betweenChunkHalves = std::move(between);
    }

    static std::shared_ptr<MeshPeerClient> peers(const Weak& weak) {
        auto store = weak.lock();
        return store ? std::dynamic_pointer_cast<MeshPeerClient>(store->peerClient()) : nullptr;
    }
    static boost::asio::awaitable<bool> canTransfer(Weak weak, std::string deviceID) {
        auto client = peers(weak);
        if (!client) co_return false;
        co_return co_await client->canTransfer(std::move(deviceID));
    }
    static boost::asio::awaitable<std::shared_ptr<TransferChannel>>
    open(Weak weak, std::shared_ptr<testing::MoveLinkHooks> hooks, boost::asio::any_io_executor executor,
         std::string deviceID) {
        auto client = peers(weak);
        if (!client) co_return nullptr;
        std::optional<PeerClientTransferChannel> opened = co_await client->openTransferChannel(deviceID);
        if (!opened) co_return nullptr;
        auto inner = std::make_shared<PeerClientTransferChannel>(std::move(*opened));
        co_return std::make_shared<testing::HookedMoveChannel>(std::move(inner), std::move(hooks),
                                                               std::move(executor));
    }
    static boost::asio::awaitable<void> close(Weak weak, std::string deviceID) {
        if (auto client = peers(weak)) co_await client->closeTransferChannel(std::move(deviceID));
    }
};

} // namespace morvane
