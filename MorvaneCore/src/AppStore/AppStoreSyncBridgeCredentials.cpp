// The sync host's requirements of credential mirroring, each run on the store's main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

// Passes the sync host's credential messages and queries to the store's sign-ins on the main
// executor. Each bridge method builds one of these coroutines with its own copy of the weak store
// reference, then awaits it through runOn. A gone store is not an error here: the receiving
// methods drop what they were given, and the two queries answer empty.
struct AppStoreSyncBridgeCredentialsBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<void> manifest(Weak weak, CredentialManifest manifest, std::string from) {
        // Declared in the condition, the strong reference lasts through the awaited statement and
        // is released right after it.
        if (auto store = weak.lock())
            co_await store->signIns().receiveCredentialManifest(std::move(manifest), std::move(from));
    }

    static asio::awaitable<void> provision(Weak weak, SealedCredentialEnvelope envelope, std::string from) {
        if (auto store = weak.lock())
            co_await store->signIns().receiveCredentialProvision(std::move(envelope), std::move(from));
    }

    static asio::awaitable<std::optional<WireCredentialNeed>> need(Weak weak) {
        auto store = weak.lock();
        // The caller cannot tell this nullopt from one the sign-ins might return.
        if (!store) co_return std::nullopt;
        co_return co_await store->signIns().credentialNeed();
    }

    static asio::awaitable<void> revocation(Weak weak, std::vector<CredentialTombstone> tombstones,
                                            std::string from) {
        if (auto store = weak.lock())
            co_await store->signIns().receiveCredentialRevocation(std::move(tombstones), std::move(from));
    }

    static asio::awaitable<std::vector<CredentialTombstone>> tombstones(Weak weak) {
        auto store = weak.lock();
        // An empty list lets the caller loop over the result without a special case, but it does
        // not prove that there are no tombstones.
        if (!store) co_return std::vector<CredentialTombstone>{};
        co_return co_await store->signIns().credentialTombstones();
    }
};

using CredentialsBodies = AppStoreSyncBridgeCredentialsBodies;

asio::awaitable<void> AppStoreSyncBridge::receiveCredentialManifest(CredentialManifest manifest,
                                                                    std::string from) {
    auto work = CredentialsBodies::manifest(store_, std::move(manifest), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                                     std::string from) {
    // The envelope is only moved along; it is neither opened nor examined on this side of the hop.
    auto work = CredentialsBodies::provision(store_, std::move(envelope), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<WireCredentialNeed>> AppStoreSyncBridge::credentialNeed() {
    auto work = CredentialsBodies::need(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void>
AppStoreSyncBridge::receiveCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                std::string from) {
    // The list is moved at each step, from the parameter into the coroutine frame and from there
    // into the sign-ins call, so its elements are not copied here.
    auto work = CredentialsBodies::revocation(store_, std::move(tombstones), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<CredentialTombstone>> AppStoreSyncBridge::credentialTombstones() {
    auto work = CredentialsBodies::tombstones(store_);
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
