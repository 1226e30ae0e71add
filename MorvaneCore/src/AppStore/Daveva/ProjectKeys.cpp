// Project keys carried between the user's computers. A computer's keychain stays on the computer,
// so the keys another computer needs to open the Copies it replicates travel over the mesh, each
// sealed to the one computer that is to hold it and only to computers linked at control scope
// (the sync host and the peer client judge the scope; this side seals, opens and keeps). A
// computer linked below it gets a project's keys each sealed under another key of the project,
// so that one that opens the project's Copies still does after a removal gave it a new key.

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Cloud/CredentialProvider.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

struct DavevaHubProjectKeysBodies {
    // The ring's own key first, then those it also opens with.
    static std::vector<DavevaCrypto::ProjectKey> keysOf(const DavevaCrypto::KeyRing& ring) {
        std::vector<DavevaCrypto::ProjectKey> keys{ring.sealing};
        keys.insert(keys.end(), ring.alsoOpens.begin(), ring.alsoOpens.end());
        return keys;
    }

    // Blocking: every key this computer holds, sealed to `recipient`. A key that cannot be sealed
    // is left out; the others still go.
    static DavevaProjectKeys seal(DavevaKeyCustody& custody, const std::vector<std::uint8_t>& recipient) {
        DavevaProjectKeys sealed;
        for (const std::string& project : custody.projectUUIDs()) {
            const std::optional<DavevaCrypto::KeyRing> ring = custody.keyRing(project);
            if (!ring) continue;
            // This computer's own key first: a computer that holds none takes it as its own.
            for (const DavevaCrypto::ProjectKey& key : keysOf(*ring)) {
                try {
                    sealed.keys.push_back(DavevaSealedProjectKey::seal(key.bytes(), project, recipient));
                } catch (const std::exception&) {
                    logDroppedError(LogCategory::mesh, "Could not seal the Daveva key of project " + project);
                }
            }
        }
        return sealed;
    }

    // Blocking: each key of every project sealed under each other key of the project, then to
    // `recipient`. A project with a single key has nothing to carry.
    static DavevaProjectKeys rotations(DavevaKeyCustody& custody,
                                       const std::vector<std::uint8_t>& recipient) {
        DavevaProjectKeys sealed;
        for (const std::string& project : custody.projectUUIDs()) {
            const std::optional<DavevaCrypto::KeyRing> ring = custody.keyRing(project);
            if (!ring) continue;
            const std::vector<DavevaCrypto::ProjectKey> keys = keysOf(*ring);
            for (const DavevaCrypto::ProjectKey& key : keys)
                for (const DavevaCrypto::ProjectKey& under : keys) {
                    if (key == under) continue;
                    try {
                        const DavevaCrypto::Sealed wrapped = DavevaCrypto(under).seal(key.bytes());
                        sealed.rotations.push_back(
                            DavevaSealedKeyRotation::seal(wrapped.ciphertext, project, recipient));
                    } catch (const std::exception&) {
                        logDroppedError(LogCategory::mesh,
                                        "Could not seal a Daveva key rotation of project " + project);
                    }
                }
        }
        return sealed;
    }

    // Blocking: the rotations that open under a key this computer holds of their project, kept
    // beside it; a key so taken may open another, so the list is walked until nothing more opens.
    static std::vector<std::string> landRotations(DavevaKeyCustody& custody, const X25519PrivateKey& own,
                                                  const std::vector<DavevaSealedKeyRotation>& rotations) {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> wrapped;
        for (const DavevaSealedKeyRotation& rotation : rotations) {
            try {
                wrapped.emplace_back(rotation.projectUUID, rotation.open(own));
            } catch (const std::exception&) {
                logDroppedError(LogCategory::mesh,
                                "Could not open a Daveva key rotation of project " + rotation.projectUUID);
            }
        }
        std::vector<std::string> adopted;
        for (bool progress = true; progress;) {
            progress = false;
            for (auto it = wrapped.begin(); it != wrapped.end();) {
                const std::optional<DavevaCrypto::KeyRing> ring = custody.keyRing(it->first);
                std::optional<DavevaCrypto::ProjectKey> key;
                if (ring) {
                    try {
                        key.emplace(DavevaCrypto(*ring).open(it->second));
                    } catch (const std::exception&) {
                        // Sealed under a key not held here (yet).
                    }
                }
                if (!key) {
                    ++it;
                    continue;
                }
                try {
                    if (custody.adoptCarriedKey(*key, it->first) ==
                        DavevaKeyCustody::CarriedKey::keptBeside) {
                        adopted.push_back(it->first);
                        progress = true;
                    }
                } catch (const std::exception&) {
                    logDroppedError(LogCategory::mesh, "Could not keep a Daveva key of project " + it->first);
                }
                it = wrapped.erase(it);
            }
        }
        return adopted;
    }

    // Blocking: what names the keys this computer holds, each project's key and the others it
    // opens with, so that a key taken beside one already held is handed on as well.
    static std::set<std::string> heldKeys(DavevaKeyCustody& custody) {
        std::set<std::string> held;
        for (const std::string& project : custody.projectUUIDs()) {
            const std::optional<DavevaCrypto::KeyRing> ring = custody.keyRing(project);
            if (!ring) continue;
            held.insert(project + " " + DavevaCrypto::blobID(ring->sealing.bytes()));
            for (const DavevaCrypto::ProjectKey& other : ring->alsoOpens)
                held.insert(project + " " + DavevaCrypto::blobID(other.bytes()));
        }
        return held;
    }

    // Blocking: opens each key with this computer's sealing key and hands it to the custody.
    // Gives the projects of those this computer did not hold before, as its own key or beside it,
    // once for each key.
    static std::vector<std::string> land(DavevaKeyCustody& custody, Keychain& keychain,
                                         const DavevaProjectKeys& keys) {
        std::optional<X25519PrivateKey> own;
        try {
            own = X25519PrivateKey::fromRaw(DeviceSealingKeyStore::loadOrCreate(keychain));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "No sealing key to open the Daveva project keys with");
            return {};
        }
        std::vector<std::string> adopted = landRotations(custody, *own, keys.rotations);
        for (const DavevaSealedProjectKey& sealed : keys.keys) {
            try {
                const DavevaCrypto::ProjectKey key(sealed.open(*own));
                const DavevaKeyCustody::CarriedKey outcome = custody.adoptCarriedKey(key, sealed.projectUUID);
                if (outcome == DavevaKeyCustody::CarriedKey::adopted ||
                    outcome == DavevaKeyCustody::CarriedKey::keptBeside)
                    adopted.push_back(sealed.projectUUID);
            } catch (const std::exception&) {
                // Sealed to another computer, or damaged on the way: nothing of it is kept.
                logDroppedError(LogCategory::mesh,
                                "Could not open the Daveva key of project " + sealed.projectUUID);
            }
        }
        return adopted;
    }

    // Blocking: a new key for every project held; gives how many projects took one.
    static int rotate(DavevaKeyCustody& custody) {
        int rotated = 0;
        for (const std::string& project : custody.projectUUIDs()) {
            try {
                if (custody.rotateKey(project)) ++rotated;
            } catch (const std::exception&) {
                logDroppedError(LogCategory::store,
                                "Could not give project " + project + " a new Daveva key");
            }
        }
        return rotated;
    }
};

using ProjectKeysBodies = DavevaHubProjectKeysBodies;

asio::awaitable<DavevaProjectKeys> DavevaHub::sealedProjectKeys(std::vector<std::uint8_t> recipient) {
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaKeyCustody> custody = service ? service->custody() : nullptr;
    if (!custody) co_return DavevaProjectKeys{};
    auto seal = [custody, recipient = std::move(recipient)] {
        return ProjectKeysBodies::seal(*custody, recipient);
    };
    co_return co_await callOn(state_.blockingExecutor(), std::move(seal));
}

asio::awaitable<DavevaProjectKeys> DavevaHub::sealedKeyRotations(std::vector<std::uint8_t> recipient) {
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaKeyCustody> custody = service ? service->custody() : nullptr;
    if (!custody) co_return DavevaProjectKeys{};
    auto seal = [custody, recipient = std::move(recipient)] {
        return ProjectKeysBodies::rotations(*custody, recipient);
    };
    co_return co_await callOn(state_.blockingExecutor(), std::move(seal));
}

asio::awaitable<void> DavevaHub::landCarriedProjectKeys(DavevaProjectKeys keys, std::string from) {
    std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaKeyCustody> custody = service ? service->custody() : nullptr;
    std::shared_ptr<Keychain> keychain = state_.secrets();
    if (!custody || !keychain || (keys.keys.empty() && keys.rotations.empty())) co_return;
    auto land = [custody, keychain, keys = std::move(keys)] {
        return ProjectKeysBodies::land(*custody, *keychain, keys);
    };
    const std::vector<std::string> adopted = co_await callOn(state_.blockingExecutor(), std::move(land));
    if (adopted.empty()) co_return;
    logNotice(LogCategory::mesh, "Took the Daveva keys of " + std::to_string(adopted.size()) +
                                     " project(s) from " + from.substr(0, 8));
    // Chains of those projects that replication could not open before are pulled now, rather
    // than at the projects' next snapshot: first those that were announced and waited for the
    // key, from the peers that announced them, then whatever the direct peers hold.
    for (const std::string& project : std::set<std::string>(adopted.begin(), adopted.end()))
        co_await service->projectKeysArrived(project);
    co_await reconcileDavevaSync();
    // This computer's own devices at control scope may need them as well.
    co_await handOnProjectKeys();
}

asio::awaitable<void> DavevaHub::handOnProjectKeys() {
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaKeyCustody> custody = service ? service->custody() : nullptr;
    std::shared_ptr<SyncHost> host = remoteAccess_.syncHost();
    if (!custody || !host) co_return;
    auto list = [custody] { return ProjectKeysBodies::heldKeys(*custody); };
    std::set<std::string> held = co_await callOn(state_.blockingExecutor(), std::move(list));
    // A device linked meanwhile was offered every key when it linked; only a new key goes out again.
    if (held == keysHandedOn_) co_return;
    keysHandedOn_ = std::move(held);
    co_await host->pushDavevaProjectKeys();
}

asio::awaitable<void> DavevaHub::sealWithNewProjectKeys() {
    std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaService> service = state_.davevaServiceIfWired();
    std::shared_ptr<DavevaKeyCustody> custody = service ? service->custody() : nullptr;
    if (!custody) co_return;
    auto rotate = [custody] { return ProjectKeysBodies::rotate(*custody); };
    const int rotated = co_await callOn(state_.blockingExecutor(), std::move(rotate));
    if (rotated == 0) co_return;
    logNotice(LogCategory::mesh,
              "Sealing " + std::to_string(rotated) + " project(s) with new Daveva keys after a removal");
    co_await handOnProjectKeys();
}

} // namespace morvane
