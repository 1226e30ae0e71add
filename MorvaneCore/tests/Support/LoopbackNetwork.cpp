/*
 * Puts the process into a network namespace of its own and switches its loopback interface on. The
 * namespace is first requested directly; only a lack of permission leads through a new user
 * namespace, whose id maps are then written. Each step answers an error text, empty for success,
 * and the first failure ends the sequence.
 */
#include "LoopbackNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace morvane::testing {

namespace {

std::string failure(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since the map has to arrive whole in a single write.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// An unprivileged user may make a network namespace only inside a user namespace it owns; the
// identity maps keep files it creates owned by itself.
std::string enterOwnUserNamespace() {
    // Read before unshare, because inside the new user namespace the ids stay unmapped until the
    // maps are written. User 1000 gets the line "1000 1000 1".
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
    if (!writeProcFile("/proc/self/setgroups", "deny")) return failure("/proc/self/setgroups");
    if (!writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
        return failure("/proc/self/uid_map");
    if (!writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return failure("/proc/self/gid_map");
    return {};
}

std::string bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    // The current flags are fetched first so that IFF_UP is added to them rather than replacing
    // them.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = failure("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = failure("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return error;
}

} // namespace

std::string enterLoopbackOnlyNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) return failure("unshare(CLONE_NEWNET)");
        if (auto error = enterOwnUserNamespace(); !error.empty()) return error;
    }
    return bringLoopbackUp();
}

} // namespace morvane::testing
