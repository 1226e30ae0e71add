#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <list>

#include "MorvaneCore/Transport/DirectCandidates.h"

using namespace morvane;

namespace {

// A hand-made interface list, as getifaddrs would give it.
class DirectFakeInterfaces {
public:
    DirectFakeInterfaces& add(const char* name, const char* address, bool up = true) {
        auto& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = up ? IFF_UP : 0;
        if (address) {
            auto& storage = addresses_.emplace_back();
            if (std::string(address).find(':') != std::string::npos) {
                auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
                six->sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, address, &six->sin6_addr);
            } else {
                auto* four = reinterpret_cast<sockaddr_in*>(&storage);
                four->sin_family = AF_INET;
                ::inet_pton(AF_INET, address, &four->sin_addr);
            }
            entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
        }
        return *this;
    }

    const ifaddrs* list() {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            it->ifa_next = std::next(it) == entries_.end() ? nullptr : &*std::next(it);
        return entries_.empty() ? nullptr : &entries_.front();
    }

private:
    std::list<ifaddrs> entries_;
    std::deque<sockaddr_storage> addresses_;
};

} // namespace

TEST(DirectCandidateGatherer, InterfaceWalkKeepsUpInterfacesOfTheFamilyOnceInFirstPlace) {
    DirectFakeInterfaces interfaces;
    interfaces.add("lo", "127.0.0.1")
        .add("lo", "::1")
        .add("eth0", "192.168.1.20")
        .add("eth0", "2001:db8::5")
        .add("tun0", nullptr) // a point-to-point link without an address
        .add("eth1", "10.0.0.9", false)
        .add("eth2", "192.168.1.20") // the same address again, on a second interface
        .add("eth2", "fe80::1")
        .add("wan", "198.51.100.7");
    const auto* list = interfaces.list();
    EXPECT_EQ(DirectCandidateGatherer::interfaceAddresses(list, AF_INET),
              (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "198.51.100.7"}));
    EXPECT_EQ(DirectCandidateGatherer::interfaceAddresses(list, AF_INET6),
              (std::vector<std::string>{"::1", "2001:db8::5", "fe80::1"}));
    EXPECT_TRUE(DirectCandidateGatherer::interfaceAddresses(nullptr, AF_INET).empty());
}

TEST(DirectCandidateGatherer, OnlyAddressesIn2000Slash3AreGlobalIPv6) {
    const std::pair<const char*, bool> cases[] = {
        {"2001:db8::5", true}, {"2a00:1450::1", true}, {"3fff::1", true}, {"fe80::1", false},
        {"fd00::1", false},    {"fc00::1", false},     {"::1", false},    {"::ffff:192.0.2.1", false},
        {"4000::1", false},    {"1fff::1", false},     {"::", false},     {"", false},
        {"12345::1", false},
    };
    for (const auto& [address, global] : cases)
        EXPECT_EQ(DirectCandidateGatherer::isGlobalIPv6(address), global) << address;
}

TEST(DirectCandidateGatherer, EndpointsAndSelectionsReadTheFamilyFromTheAddressText) {
    EXPECT_EQ(endpointOf(DirectCandidate{DirectCandidate::Kind::local, "10.0.0.2", 5000}),
              UDPEndpoint::v4("10.0.0.2", 5000));
    // The kind plays no part.
    EXPECT_EQ(endpointOf(DirectCandidate{DirectCandidate::Kind::reflexive, "fe80::1", 5000}),
              UDPEndpoint::v6("fe80::1", 5000));

    const auto six = directSelect(UDPEndpoint::v6("2001:db8::5", 6000));
    EXPECT_EQ(six.ip, "2001:db8::5");
    EXPECT_EQ(six.port, 6000);
    EXPECT_EQ(endpointOf(six), UDPEndpoint::v6("2001:db8::5", 6000));
    const auto four = directSelect(UDPEndpoint::v4("198.51.100.7", 6000));
    EXPECT_EQ(four.ip, "198.51.100.7");
    EXPECT_EQ(endpointOf(four), UDPEndpoint::v4("198.51.100.7", 6000));
}

TEST(DirectCandidateGatherer, AttemptStateOffersItsFieldsAndPicksTheSocketByFamily) {
    DirectAttemptState state{{std::make_shared<UDPSocket>(0, false), nullptr},
                             {{DirectCandidate::Kind::local, "10.0.0.2", 5000}},
                             NATClass::cone,
                             PunchWire::makeToken()};
    const auto offer = state.offer();
    EXPECT_EQ(offer.candidates, state.candidates);
    EXPECT_EQ(offer.natClass, NATClass::cone);
    EXPECT_EQ(offer.token, std::vector<std::uint8_t>(state.localToken.begin(), state.localToken.end()));
    // Without an IPv6 socket every endpoint goes to the IPv4 one.
    EXPECT_EQ(state.socketFor(UDPEndpoint::v6("2001:db8::5", 1)), state.sockets.v4);
    state.sockets.v6 = std::make_shared<UDPSocket>(0, true);
    EXPECT_EQ(state.socketFor(UDPEndpoint::v6("2001:db8::5", 1)), state.sockets.v6);
    EXPECT_EQ(state.socketFor(UDPEndpoint::v4("10.0.0.2", 1)), state.sockets.v4);

    state.sockets.close();
    state.sockets.close();
    EXPECT_TRUE(state.sockets.v4->isClosed());
    EXPECT_TRUE(state.sockets.v6->isClosed());
}
