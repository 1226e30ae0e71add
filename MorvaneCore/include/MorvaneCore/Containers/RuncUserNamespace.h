#pragma once

// What runc needs to run containers for a user who is not root. A multithreaded engine cannot
// enter a user namespace of its own, so a holder process owns one (container root's host ids
// and the user's own uid mapped by newuidmap/newgidmap from /etc/subuid and /etc/subgid) along
// with a mount namespace where the containers' overlays are mounted; runc, mount and chown run
// inside both through nsenter, as the namespace's root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Containers/IdentityMap.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"

namespace morvane {

struct SubordinateRange {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    friend bool operator==(const SubordinateRange&, const SubordinateRange&) = default;
};

// The user's range in the text of /etc/subuid or /etc/subgid ("name-or-id:start:count" lines):
// the largest one listed for the user's name or numeric id; nothing when none is usable.
std::optional<SubordinateRange> subordinateRange(std::string_view fileText, std::string_view userName,
                                                 std::uint32_t id);

// The ranges of the user running this process, read from the system's files.
struct UserRanges {
    std::string userName;
    std::optional<SubordinateRange> uids;
    std::optional<SubordinateRange> gids;
};
UserRanges currentUserRanges();

// Container ids on the user's subordinate ranges: container id i is host id start + i, at most
// 65536 of them (fewer when either of the user's ranges is smaller).
IdentityMap subordinateIdentityMap(const SubordinateRange& uids, const SubordinateRange& gids);
std::uint32_t containerIDCount(const SubordinateRange& uids, const SubordinateRange& gids);

// Why this user cannot run containers, each missing piece named; empty when nothing is missing.
std::vector<std::string> userRoadShortcomings(const std::string& runc, const std::string& slirp4netns);

class UserNamespace {
public:
    // Starts the holder; throws `std::runtime_error` saying what failed.
    static std::unique_ptr<UserNamespace> open(SubordinateRange uids, SubordinateRange gids);
    // The holder goes; mounts and containers it made stay with whatever still uses them.
    ~UserNamespace();

    UserNamespace(const UserNamespace&) = delete;
    UserNamespace& operator=(const UserNamespace&) = delete;

    pid_t pid() const { return pid_; }
    // False once the holder has ended.
    bool alive();
    // `argv` prefixed so that it runs inside, as the namespace's root.
    std::vector<std::string> inside(std::vector<std::string> argv) const;
    CompletedRun run(std::vector<std::string> argv,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    // Gives `path` (never followed if a link) to host ids of the namespace; throws naming it.
    void chown(const std::filesystem::path& path, uid_t hostUID, gid_t hostGID) const;
    // The namespace's id of a host id it maps; nothing for one it does not.
    std::optional<std::uint32_t> insideUID(uid_t hostUID) const;
    std::optional<std::uint32_t> insideGID(gid_t hostGID) const;
    // Converts a map of container ids onto host ids into one onto the namespace's ids, as runc
    // inside it needs them.
    IdentityMap toInside(const IdentityMap& hostMap) const;
    // The mount table as the namespace sees it.
    std::string mountInfo() const;

    static std::string nsenterPath();

private:
    UserNamespace() = default;
    pid_t pid_ = -1;
    UniqueFd keepAlive_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    SubordinateRange uids_;
    SubordinateRange gids_;
    std::string nsenter_;
};

} // namespace morvane
