/*
 * Reduces the machine's network interfaces to a short signature and calls back when that signature
 * changes. start() opens an rtnetlink socket and posts a first look to the strand; after that,
 * each wake-up of the socket leads to a new signature, which apply() compares with the last one
 * reported. Pending handlers hold the shared Core weakly, so a waiting read doesn't keep it alive.
 * stop() forgets the last signature and closes the socket on the strand, which ends the chain of
 * waits.
 */
#include "MorvaneCore/Transport/MeshPathMonitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// The wireless-extensions query for an interface's protocol name, which only Wi-Fi drivers
// answer (linux/wireless.h, whose headers clash with the C library's).
constexpr unsigned long meshPathWirelessNameRequest = 0x8B01;
#ifndef ARPHRD_RAWIP
#define ARPHRD_RAWIP 519
#endif

// The kinds in the fixed order of the signature.
enum class MeshPathKind { wifi, wiredEthernet, cellular, other, loopback };
// Indexed by MeshPathKind, so both lists must keep the same order and length; the length also
// sizes the flags in currentSignature().
constexpr std::array<std::string_view, 5> meshPathKindNames = {"wifi", "wiredEthernet", "cellular", "other",
                                                               "loopback"};

bool meshPathIsWireless(const char* name) {
    // The socket only serves as a handle for the ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The request's layout begins with the interface name and is no larger than ifreq.
    ifreq request{};
    // The request is zeroed and the last byte is left alone, so the name stays terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool wireless = ::ioctl(fd, meshPathWirelessNameRequest, &request) == 0;
    ::close(fd);
    return wireless;
}

MeshPathKind meshPathKindOf(const char* name, unsigned flags, int hardwareType) {
    if (flags & IFF_LOOPBACK) return MeshPathKind::loopback;
    // Tested before the Ethernet type, so that a "wwan" interface reporting ARPHRD_ETHER still
    // counts as cellular.
    if (std::string_view(name).starts_with("wwan") || hardwareType == ARPHRD_RAWIP)
        return MeshPathKind::cellular;
    if (hardwareType == ARPHRD_ETHER)
        return meshPathIsWireless(name) ? MeshPathKind::wifi : MeshPathKind::wiredEthernet;
    return MeshPathKind::other;
}

// An address the path can carry traffic from: not link-local.
bool meshPathIsRoutable(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        // In host order the upper 16 bits are the network: 0xA9FE0102 >> 16 gives 0xA9FE and is
        // refused.
        const auto host = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (host >> 16) != 0xA9FE; // 169.254.0.0/16
    }
    if (address->sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return !IN6_IS_ADDR_LINKLOCAL(&v6);
    }
    return false;
}

// An rtnetlink socket that wakes on link and address changes.
int meshPathOpenNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Route changes aren't subscribed to, and the signature doesn't depend on them.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Three fields parted by '|': whether a path exists, the kinds in use, and the metered flag. Wi-Fi
// with a routable address plus loopback gives "satisfied|wifi,loopback|false"; loopback alone
// gives "unsatisfied|loopback|false". If the interfaces can't be listed, the result is
// "unsatisfied||false".
std::string MeshPathMonitor::currentSignature() {
    ifaddrs* list = nullptr;
    bool satisfied = false;
    std::array<bool, meshPathKindNames.size()> used{};
    if (::getifaddrs(&list) == 0) {
        // An interface appears once per address, and its hardware type only in the AF_PACKET
        // entry, so the types are gathered before the entries are judged.
        std::map<std::string, int> hardwareTypes;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET)
                hardwareTypes[entry->ifa_name] =
                    reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
                continue;
            const bool loopback = entry->ifa_flags & IFF_LOOPBACK;
            // This also drops the AF_PACKET entries, since only IP families are routable; an
            // interface without an IP address therefore doesn't count. Loopback gets the same
            // check on the next line.
            if (!loopback && !meshPathIsRoutable(entry->ifa_addr)) continue;
            if (loopback && entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)
                continue;
            const auto type = hardwareTypes.find(entry->ifa_name);
            const auto kind = meshPathKindOf(entry->ifa_name, entry->ifa_flags,
                                             type == hardwareTypes.end() ? -1 : type->second);
            used[static_cast<std::size_t>(kind)] = true;
            if (!loopback) satisfied = true;
        }
        ::freeifaddrs(list);
    }
    std::string signature = satisfied ? "satisfied|" : "unsatisfied|";
    bool first = true;
    // Going by kind rather than by interface keeps the text the same when the system lists its
    // interfaces in another order or one kind occurs twice.
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) continue;
        if (!first) signature += ',';
        signature += meshPathKindNames[i];
        first = false;
    }
    // No interface here is known to be metered.
    signature += "|false";
    return signature;
}

struct MeshPathMonitor::Core : std::enable_shared_from_this<MeshPathMonitor::Core> {
    Core(boost::asio::any_io_executor executor, std::function<void()> callback)
        : strand(boost::asio::make_strand(std::move(executor))), onChange(std::move(callback)) {}

    boost::asio::any_io_executor strand;
    std::function<void()> onChange;

    std::mutex lock; // guards started, lastSignature and watch
    bool started = false;
    // Empty until something was reported since the start, and then equal to no signature.
    std::optional<std::string> lastSignature;
    std::shared_ptr<boost::asio::posix::stream_descriptor> watch;

    void apply(const std::string& signature) {
        {
            std::lock_guard guard(lock);
            if (!started || lastSignature == signature) return;
            lastSignature = signature;
        }
        // Called with the lock released, because the callback may call start() or stop(), which
        // take the same mutex.
        onChange();
    }

    // Reads every report waiting, then looks at the path once: the reports only say that
    // something changed, and one change often comes as several.
    void watchNext(std::shared_ptr<boost::asio::posix::stream_descriptor> descriptor) {
        // Each wait fires once, so the handler has to arm the next. Closing the descriptor
        // completes the wait with an error, and the chain ends there.
        descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::bind_executor(strand, [weak = weak_from_this(),
                                                                   descriptor](boost::system::error_code ec) {
                                   const auto core = weak.lock();
                                   if (!core || ec) return;
                                   std::array<char, 16 * 1024> buffer{};
                                   for (;;) {
                                       // The contents are never parsed. MSG_DONTWAIT makes the
                                       // call fail once the queue is empty, which ends the loop.
                                       const auto n = ::recv(descriptor->native_handle(), buffer.data(),
                                                             buffer.size(), MSG_DONTWAIT);
                                       // ENOBUFS: reports were lost, which the look at the path below makes
                                       // up for.
                                       if (n < 0 && errno != EINTR && errno != ENOBUFS) break;
                                   }
                                   // Looking after the queue is drained matters: a change during
                                   // the look leaves a new report, and the next wait returns at
                                   // once.
                                   core->apply(currentSignature());
                                   core->watchNext(descriptor);
                               }));
    }
};

MeshPathMonitor::MeshPathMonitor(boost::asio::any_io_executor executor, std::function<void()> onChange)
    : core_(std::make_shared<Core>(std::move(executor), std::move(onChange))) {}

MeshPathMonitor::~MeshPathMonitor() {
    stop();
}

void MeshPathMonitor::start() {
    {
        std::lock_guard guard(core_->lock);
        if (core_->started) return;
        core_->started = true;
    }
    // The socket is opened before the first look, so a change in between is queued for the first
    // wait. Without a socket the first signature is still reported, but no wait follows.
    auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(core_->strand);
    if (const int fd = meshPathOpenNetlink(); fd >= 0)
        descriptor->assign(fd);
    else
        logError(LogCategory::mesh, std::string("path monitor: no rtnetlink socket (") +
                                        std::strerror(errno) + "); network changes go unnoticed");
    {
        std::lock_guard guard(core_->lock);
        core_->watch = descriptor;
    }
    // Posted, so the callback doesn't run inside start().
    boost::asio::post(core_->strand, [weak = std::weak_ptr<Core>(core_), descriptor] {
        const auto core = weak.lock();
        if (!core) return;
        // The first path after a start is always reported.
        core->apply(currentSignature());
        if (descriptor->is_open()) core->watchNext(descriptor);
    });
}

void MeshPathMonitor::stop() {
    std::shared_ptr<boost::asio::posix::stream_descriptor> descriptor;
    {
        std::lock_guard guard(core_->lock);
        core_->started = false;
        // Makes a later start() report its first signature even if nothing changed meanwhile.
        core_->lastSignature.reset();
        descriptor = std::move(core_->watch);
    }
    // The strand's handlers use the descriptor, so it is closed there too. The task owns it and
    // needs no Core, which may be gone by then. A repeated stop() finds it null and posts nothing.
    if (descriptor)
        boost::asio::post(core_->strand, [descriptor] {
            boost::system::error_code ignored;
            descriptor->close(ignored);
        });
}

} // namespace morvane
