/*
 * Lists this machine's usable addresses, opens the sockets for a direct attempt and converts
 * between candidates, selections and endpoints. Addresses come from the system's interface list
 * and are filtered by family and range. The same global IPv6 filter decides whether an IPv6 socket
 * is opened at all, while IPv4 is required.
 */
#include "MorvaneCore/Transport/DirectCandidates.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace morvane {

UDPEndpoint endpointOf(const DirectCandidate& candidate) {
    return candidate.isIPv6() ? UDPEndpoint::v6(candidate.ip, candidate.port)
                              : UDPEndpoint::v4(candidate.ip, candidate.port);
}

DirectSelect directSelect(const UDPEndpoint& endpoint) {
    return {endpoint.ip(), endpoint.port()};
}

UDPEndpoint endpointOf(const DirectSelect& selection) {
    return selection.isIPv6() ? UDPEndpoint::v6(selection.ip, selection.port)
                              : UDPEndpoint::v4(selection.ip, selection.port);
}

// Either socket may be missing, as v6 is on a machine without a global IPv6 address.
void DirectCandidateGatherer::Sockets::close() const {
    if (v4) v4->closeSocket();
    if (v6) v6->closeSocket();
}

// Takes the list as a parameter and does not free it; the caller keeps ownership. Each address
// appears once, in list order, even when several entries carry it.
std::vector<std::string> DirectCandidateGatherer::interfaceAddresses(const ifaddrs* list, int family) {
    std::vector<std::string> texts;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read. Interfaces that are down are skipped.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || !(entry->ifa_flags & IFF_UP))
            continue;
        char buffer[INET6_ADDRSTRLEN] = {};
        const void* address =
            family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (!::inet_ntop(family, address, buffer, family == AF_INET6 ? INET6_ADDRSTRLEN : INET_ADDRSTRLEN))
            continue;
        std::string text(buffer);
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
    return texts;
}

namespace {

std::vector<std::string> directCandidatesOfSystem(int family) {
    ifaddrs* list = nullptr;
    // A failed query looks the same to callers as a machine without addresses.
    if (::getifaddrs(&list) != 0) return {};
    auto texts = DirectCandidateGatherer::interfaceAddresses(list, family);
    ::freeifaddrs(list);
    return texts;
}

} // namespace

bool DirectCandidateGatherer::isGlobalIPv6(const std::string& address) {
    // The first non-empty group: "::1" gives "1", so loopback fails like every other block.
    std::size_t start = 0;
    while (start < address.size() && address[start] == ':')
        ++start;
    const std::size_t end = std::min(address.find(':', start), address.size());
    if (end == start || end - start > 4) return false;
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(address.data() + start, address.data() + end, value, 16);
    if (error != std::errc() || rest != address.data() + end) return false;
    // Keeps the top three bits, which accepts first groups from 2000 to 3fff. "2001:db8::1" gives
    // 0x2001 & 0xE000 = 0x2000 and passes; "fe80::1" gives 0xE000 and fails.
    return (value & 0xE000) == 0x2000;
}

std::vector<std::string> DirectCandidateGatherer::privateIPv4Addresses() {
    auto texts = directCandidatesOfSystem(AF_INET);
    // Only this one address is removed; other IPv4 addresses stay, whatever their range.
    std::erase(texts, "127.0.0.1");
    return texts;
}

std::vector<std::string> DirectCandidateGatherer::globalIPv6Addresses() {
    auto texts = directCandidatesOfSystem(AF_INET6);
    std::erase_if(texts, [](const std::string& text) { return !isGlobalIPv6(text); });
    return texts;
}

DirectCandidateGatherer::Sockets DirectCandidateGatherer::openSockets() {
    // Port 0 lets the system choose a free port. A failure here is not caught and reaches the
    // caller, unlike one on the IPv6 socket below.
    Sockets sockets{std::make_shared<UDPSocket>(0, false), nullptr};
    if (!globalIPv6Addresses().empty()) {
        try {
            sockets.v6 = std::make_shared<UDPSocket>(0, true);
        } catch (const UDPSocket::SocketError&) {
            // The attempt runs on IPv4 alone.
        }
    }
    return sockets;
}

std::shared_ptr<UDPSocket> DirectAttemptState::socketFor(const UDPEndpoint& endpoint) const {
    // The IPv6 socket is chosen only when the endpoint is IPv6 and that socket exists; otherwise
    // the IPv4 socket is returned.
    return endpoint.isIPv6() && sockets.v6 ? sockets.v6 : sockets.v4;
}

} // namespace morvane
