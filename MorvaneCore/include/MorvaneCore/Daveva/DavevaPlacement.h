#pragma once

// Which members of the user's mesh should hold replicas of a project's Daveva data: every
// eligible member that is always on, and among the others a fixed number chosen by rendezvous
// hashing (highest score first). Every computer computes the same set from the same inputs,
// and adding or removing one member that is not always on changes at most one host of the
// result. Pure functions; callable from anywhere.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct DavevaPlacement {
    static constexpr int defaultReplicaCount = 2;

    struct Member {
        std::string hostID;
        bool canMirrorDaveva = false; // accepts Daveva replicas
        bool holdsProjectKey = false; // can verify and serve the project's blobs
        bool alwaysOn = false;
        friend bool operator==(const Member&, const Member&) = default;
    };

    // In input order, the members that accept replicas, hold the project's key and are not the
    // owner, which never holds a replica of its own data.
    static std::vector<Member> eligible(const std::vector<Member>& members, std::string_view ownerHostID);

    // SHA-256 over the project UUID's 16 bytes (in the order its text is written) and then the
    // host identifier's UTF-8 bytes. Raises std::invalid_argument when `projectUUID` is no UUID.
    static std::array<std::uint8_t, 32> score(std::string_view projectUUID, std::string_view hostID);

    // The hosts chosen: every eligible always-on member, and the first max(replicaCount, 0) of
    // the others by descending score (equal scores keep input order). So the set can hold more
    // than `replicaCount` hosts. Raises std::invalid_argument when `projectUUID` is no UUID.
    static std::set<std::string> replicaSet(std::string_view projectUUID, const std::vector<Member>& members,
                                            std::string_view ownerHostID,
                                            int replicaCount = defaultReplicaCount);
};

} // namespace morvane
