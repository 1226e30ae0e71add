// The store as the sync host reaches it: every operation of AppStoreSyncBridgeOperations.def is
// one hop, written once here, onto the store's main executor and into the store's operation the
// table names.

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/WireError.h"
#include "MorvaneProtocol/WireSessionDiff.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreSyncBridgeHop {
    enum class During { held, released };
    static constexpr During held = During::held;
    static constexpr During released = During::released;

    template <class T> struct IsAwaitable : std::false_type {};
    template <class T> struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

    // The empty answer of the operation's type; a command does nothing.
    struct Nothing {};

    // A handshake that names no kind is taken for a desktop computer's, whose wire name is "mac".
    struct DesktopPeer {
        static PeerKind answer() { return PeerKind::mac(); }
    };

    struct CanaryChannel {
        static std::optional<ReleaseChannel> answer() { return ReleaseChannel::canary; }
    };

    struct LockCancelled {
        static DavevaLockDecisionMsg::Outcome answer(DavevaLockRequest, std::string) {
            return DavevaLockDecisionMsg::Outcome::cancelled;
        }
    };

    // A stream that has already ended: the host's fan-out finishes at once.
    struct EndedFeed {
        static std::unique_ptr<HostBroadcastFeed> answer() {
            auto ended = std::make_shared<HostBroadcastContinuation>();
            ended->finish();
            return HostBroadcastContinuation::reader(std::move(ended));
        }
    };

    // The device waits for the acknowledgement of its request, so it hears that none will come.
    struct ChatNotStarted {
        static WireChatStarted answer(StartChatRequest, std::string requestID) {
            return WireChatStarted{std::move(requestID), std::nullopt,
                                   std::string("The chat couldn't be started on this host.")};
        }
    };

    struct CloneFailed {
        static WireProjectCreated answer(WireCreateProjectRequest) {
            throw WireError(WireError::Code::backpressure, "createProject: clone failed");
        }
    };

    // Without a store nobody can sign in: the device hears so instead of waiting.
    struct NoAgentLogin {
        static asio::awaitable<void> answer(WireAgentLoginBegin begin, std::string,
                                            SyncHostBridge::SendHostMsg send) {
            WireAgentLoginResult refusal{begin.requestID, "This host can't broker agent sign-in.",
                                         std::nullopt};
            HostMsg message = HostMsg::agentLoginResult(std::move(refusal));
            auto sending = send(std::move(message));
            co_await std::move(sending);
        }
    };

    // What an operation gave, awaited when it is an operation still to run, else taken as it is.
    template <class Result, class Given> static asio::awaitable<Result> settle(Given given) {
        if constexpr (IsAwaitable<Given>::value) {
            if constexpr (std::is_void_v<Result>) {
                co_await std::move(given);
            } else {
                Result result = co_await std::move(given);
                co_return result;
            }
        } else {
            static_assert(!std::is_void_v<Result>, "a command answers with an operation to await");
            co_return Result(std::move(given));
        }
    }

    // The store's operation while the store lives, else the answer of the operation's own.
    template <class Result, class Gone, class Reach, class... Args>
    static asio::awaitable<Result> answering(AppStore* store, Reach& reach, Args&&... args) {
        if constexpr (!std::is_same_v<Gone, Nothing>)
            if (!store) return settle<Result>(Gone::answer(std::forward<Args>(args)...));
        return settle<Result>(reach(*store, std::forward<Args>(args)...));
    }

    // Runs on the main executor. Its state comes by value: the host's call has returned by then.
    template <class Result, class Gone, During during, class Reach, class... Args>
    static asio::awaitable<Result> body(std::weak_ptr<AppStore> weak, Reach reach, Args... args) {
        std::shared_ptr<AppStore> store = weak.lock();
        if constexpr (std::is_same_v<Gone, Nothing>) {
            if (!store) {
                if constexpr (std::is_void_v<Result>)
                    co_return;
                else
                    co_return Result{};
            }
        }
        asio::awaitable<Result> pending = answering<Result, Gone>(store.get(), reach, std::move(args)...);
        if constexpr (during == During::released) store.reset();
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(pending);
        } else {
            Result result = co_await std::move(pending);
            co_return result;
        }
    }

    // Not itself a coroutine: the body's frame takes the arguments here, before the host's call
    // returns.
    template <class Result, class Gone, During during, class Reach, class... Args>
    static asio::awaitable<Result> start(const std::weak_ptr<AppStore>& store,
                                         const asio::any_io_executor& main, Reach reach,
                                         std::tuple<Args&...> arguments) {
        auto work = std::apply(
            [&](Args&... each) { return body<Result, Gone, during>(store, reach, std::move(each)...); },
            arguments);
        return runOn(main, std::move(work));
    }
};

AppStoreSyncBridge::AppStoreSyncBridge(std::weak_ptr<AppStore> store, asio::any_io_executor mainExecutor)
    : store_(std::move(store)), main_(std::move(mainExecutor)) {}

#define MORVANE_SYNC_BRIDGE_OPERATION(Result, name, parameters, arguments, call, gone, during)               \
    asio::awaitable<Result> AppStoreSyncBridge::name parameters {                                            \
        auto reach = [](AppStore& store, auto&&... given) {                                                  \
            return store.call(std::forward<decltype(given)>(given)...);                                      \
        };                                                                                                   \
        return AppStoreSyncBridgeHop::start<Result, AppStoreSyncBridgeHop::gone,                             \
                                            AppStoreSyncBridgeHop::during>(store_, main_, reach,             \
                                                                           std::forward_as_tuple arguments); \
    }
#include "MorvaneCore/AppStore/AppStoreSyncBridgeOperations.def"

} // namespace morvane
