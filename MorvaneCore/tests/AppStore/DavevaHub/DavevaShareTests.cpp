// Which chains of other computers this computer fetches, in a mesh of four computers where the
// owner's chains go to two of the other three: the one placement leaves out fetches nothing in
// optimized storage, the others do, and every one does when it keeps all Copies or is always on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/Daveva/DavevaShare.h"

namespace morvane {
namespace {

constexpr const char* shareProject = "6F1D2C3B-4A59-4E68-8B7A-9C0D1E2F3A4B";
// For the project, "desktop" and "laptop" score above "workstation", and "phone" between them.
constexpr const char* owner = "studio";

// The mesh as `self` knows it: the other three computers paired at control scope.
std::vector<PairedDevice> shareMeshSeenFrom(const std::string& self) {
    std::vector<PairedDevice> paired;
    for (const char* host : {"studio", "laptop", "desktop", "workstation"}) {
        if (host == self) continue;
        PairedDevice device{host, host};
        device.kind = PeerKind::mac();
        device.scope = DeviceScope::control;
        paired.push_back(device);
    }
    return paired;
}

PairedDevice* shareDevice(std::vector<PairedDevice>& paired, const std::string& host) {
    for (PairedDevice& device : paired)
        if (device.deviceID == host) return &device;
    return nullptr;
}

TEST(DavevaShare, OnlyTheComputersOfTheOwnersShareFetchUnlessTheyKeepAll) {
    struct Row {
        const char* name;
        std::string self;
        bool keepsAll = false;
        PeerKind selfKind = PeerKind::mac();
        std::function<void(std::vector<PairedDevice>&)> change;
        bool fetches;
    };
    const std::vector<Row> rows = {
        {"left out by the placement", "workstation", false, PeerKind::mac(), {}, false},
        {"chosen first", "desktop", false, PeerKind::mac(), {}, true},
        {"chosen second", "laptop", false, PeerKind::mac(), {}, true},
        {"left out but keeping all", "workstation", true, PeerKind::mac(), {}, true},
        {"left out but always on", "workstation", false, PeerKind::cloud(), {}, true},
        // An always-on member adds to the chosen, it takes no one's place.
        {"chosen beside an always-on member", "laptop", false, PeerKind::mac(),
         [](std::vector<PairedDevice>& paired) {
             shareDevice(paired, "workstation")->kind = PeerKind::cloud();
         },
         true},
        // A phone mirrors nothing, whatever it scores.
        {"chosen although a phone scores above it", "laptop", false, PeerKind::mac(),
         [](std::vector<PairedDevice>& paired) {
             PairedDevice phone{"phone", "phone"};
             phone.kind = PeerKind::iphone();
             phone.scope = DeviceScope::control;
             paired.push_back(phone);
         },
         true},
        // Learnt through a roster, a computer is still linked at control scope by the host it
        // paired with, and so holds the project's key.
        {"left out by a computer known only from a roster", "workstation", false, PeerKind::mac(),
         [](std::vector<PairedDevice>& paired) { shareDevice(paired, "desktop")->scope = DeviceScope::view; },
         false},
        {"left out of a mesh it knows only in part", "workstation", false, PeerKind::mac(),
         [](std::vector<PairedDevice>& paired) {
             std::erase_if(paired, [](const PairedDevice& d) { return d.deviceID == "studio"; });
         },
         false},
    };
    for (const Row& row : rows) {
        std::vector<PairedDevice> paired = shareMeshSeenFrom(row.self);
        if (row.change) row.change(paired);
        DavevaSettings settings;
        settings.keepsAll = row.keepsAll;
        const std::vector<DavevaPlacement::Member> members =
            DavevaShare::members(row.self, row.selfKind, paired);
        EXPECT_EQ(DavevaShare::fetches(settings, shareProject, owner, row.self, members), row.fetches)
            << row.name;
    }
}

TEST(DavevaShare, TheOwnerAlwaysFetchesItsOwnChains) {
    // Placement never names the owner, and its own chains come back to it after a restore.
    const std::vector<DavevaPlacement::Member> members =
        DavevaShare::members(owner, PeerKind::mac(), shareMeshSeenFrom(owner));
    EXPECT_FALSE(DavevaPlacement::replicaSet(shareProject, members, owner).contains(owner));
    EXPECT_TRUE(DavevaShare::fetches(DavevaSettings{}, shareProject, owner, owner, members));
}

TEST(DavevaShare, TheMembersAreThisComputerAndThePairedDevicesAsTheyMirror) {
    std::vector<PairedDevice> paired = shareMeshSeenFrom("laptop");
    shareDevice(paired, "workstation")->kind = PeerKind::cloud();
    PairedDevice phone{"phone", "phone"};
    phone.kind = PeerKind::iphone();
    paired.push_back(phone);
    // A roster may list this computer too: it counts once.
    PairedDevice again{"laptop", "laptop"};
    again.kind = PeerKind::mac();
    paired.push_back(again);

    using Member = DavevaPlacement::Member;
    EXPECT_EQ(DavevaShare::members("laptop", PeerKind::mac(), paired),
              (std::vector<Member>{{"laptop", true, true, false},
                                   {"studio", true, true, false},
                                   {"desktop", true, true, false},
                                   {"workstation", true, true, true},
                                   {"phone", false, false, false}}));
}

} // namespace
} // namespace morvane
