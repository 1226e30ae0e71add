#pragma once

// The datagram socket of the direct paths (STUN discovery, hole punching, reliable UDP) and the
// value that names a datagram's far end. The socket is non-blocking and nobody waits inside the
// system for a datagram: readers poll it with `tryReceive()`, or with `receive()`, which looks
// at least every 50 ms until its deadline.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// The far end of a datagram: an IPv4 or IPv6 address text and a port. Equality and hashing go
// by (family, address text, port): two texts of one IPv6 address are two endpoints, which is
// why every endpoint the system makes comes from the same address-to-text conversion.
class UDPEndpoint {
public:
    static UDPEndpoint v4(std::string ip, std::uint16_t port) { return {false, std::move(ip), port}; }
    static UDPEndpoint v6(std::string ip, std::uint16_t port) { return {true, std::move(ip), port}; }

    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    bool isIPv6() const { return isIPv6_; }

    // 192.0.2.1:3478 for v4, [2001:db8::1]:3478 for v6.
    std::string description() const;

    friend bool operator==(const UDPEndpoint&, const UDPEndpoint&) = default;

private:
    UDPEndpoint(bool isIPv6, std::string ip, std::uint16_t port)
        : isIPv6_(isIPv6), ip_(std::move(ip)), port_(port) {}

    bool isIPv6_;
    std::string ip_;
    std::uint16_t port_;
};

// Keyed coding: {"v4": {"ip": text, "port": uint}} or the same under "v6".
template <> struct CustomCoding<UDPEndpoint> {
    template <class V> static V encode(const Encoder<V>&, const UDPEndpoint& endpoint) {
        using F = CodingFormat<V>;
        V inner = F::object();
        F::set(inner, "ip", F::text(endpoint.ip()));
        F::set(inner, "port", F::uint64(endpoint.port()));
        V outer = F::object();
        F::set(outer, endpoint.isIPv6() ? "v6" : "v4", std::move(inner));
        return outer;
    }

    template <class V> static UDPEndpoint decode(const Decoder<V>&, const V& value) {
        using F = CodingFormat<V>;
        if (!F::isObject(value))
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Dictionary but found " +
                                                                   std::string(F::typeName(value)) +
                                                                   " instead.");
        std::size_t keys = 0;
        F::forEachMember(value, [&](const auto&, const auto&) { ++keys; });
        const V* v4 = F::member(value, "v4");
        const V* v6 = F::member(value, "v6");
        if (keys != 1 || (!v4 && !v6))
            throw CodingError(CodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
        const bool isIPv6 = v6 != nullptr;
        try {
            return decodeAddress<V>(*(isIPv6 ? v6 : v4), isIPv6);
        } catch (CodingError& e) {
            e.prependPath(isIPv6 ? "v6" : "v4");
            throw;
        }
    }

private:
    template <class V> static UDPEndpoint decodeAddress(const V& value, bool isIPv6) {
        using F = CodingFormat<V>;
        if (!F::isObject(value))
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Dictionary but found " +
                                                                   std::string(F::typeName(value)) +
                                                                   " instead.");
        const V* ip = F::member(value, "ip");
        if (!ip) throw CodingError(CodingError::Kind::keyNotFound, "No value associated with key \"ip\".");
        const std::string* text = F::readText(*ip);
        if (!text)
            throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode String but found " +
                                                                   std::string(F::typeName(*ip)) +
                                                                   " instead.");
        const V* port = F::member(value, "port");
        if (!port)
            throw CodingError(CodingError::Kind::keyNotFound, "No value associated with key \"port\".");
        const auto number = F::readUInt64(*port);
        if (!number || *number > 0xFFFF)
            throw CodingError(CodingError::Kind::dataCorrupted, "Parsed JSON number does not fit in UInt16.");
        const auto portValue = static_cast<std::uint16_t>(*number);
        return isIPv6 ? UDPEndpoint::v6(*text, portValue) : UDPEndpoint::v4(*text, portValue);
    }
};

// One bound, non-blocking datagram socket, held by shared pointer. Any thread may call any
// operation at any time; the lock covers only the closed flag and the close, and the system
// calls made under it never wait. Sends and receives hold it shared, so that a channel's
// acknowledgement and its reader's answer leave side by side rather than one after the other;
// only the close holds it alone. The descriptor is closed exactly once, by `closeSocket()` or
// by destruction. Unlike a TCP listener the socket never sets SO_REUSEADDR: on Linux it would
// let another local socket bind the same UDP port and take its datagrams.
class UDPSocket {
public:
    // The error socket operations raise; it carries no message text of its own.
    struct SocketError : std::exception {
        enum class Kind { createFailed, bindFailed, sendFailed, badAddress, closed };

        Kind kind;
        int errorNumber = 0; // createFailed, bindFailed, sendFailed
        std::string address; // badAddress

        static SocketError createFailed(int error) { return {Kind::createFailed, error, {}}; }
        static SocketError bindFailed(int error) { return {Kind::bindFailed, error, {}}; }
        static SocketError sendFailed(int error) { return {Kind::sendFailed, error, {}}; }
        static SocketError badAddress(std::string text) { return {Kind::badAddress, 0, std::move(text)}; }
        static SocketError closed() { return {Kind::closed, 0, {}}; }

        SocketError(Kind k, int e, std::string a) : kind(k), errorNumber(e), address(std::move(a)) {}
        const char* what() const noexcept override;
        friend bool operator==(const SocketError& a, const SocketError& b) {
            return a.kind == b.kind && a.errorNumber == b.errorNumber && a.address == b.address;
        }
    };

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        UDPEndpoint sender;
    };

    // The largest datagram a receive returns; longer ones are cut to this by the system.
    static constexpr std::size_t receiveBufferSize = 2048;

    // Creates and binds the socket; raises createFailed or bindFailed. Port 0 asks for an
    // ephemeral port. `bindAddress` is IPv4 address text; one that does not parse binds the
    // any-address, and an IPv6 socket (IPv6 only, never IPv4-mapped) ignores it.
    explicit UDPSocket(std::uint16_t port = 0, bool ipv6 = false,
                       std::optional<std::string> bindAddress = std::nullopt);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    bool isIPv6() const { return isIPv6_; }
    std::uint16_t localPort() const { return localPort_; }

    // Sends one datagram; returns once the system took or refused it. A full send buffer drops
    // the datagram silently (the protocols above repeat what matters). Raises closed, badAddress
    // (family differs: the endpoint's description; unparsable: the address text) or sendFailed.
    void send(std::span<const std::uint8_t> payload, const UDPEndpoint& to);

    // One waiting datagram of at least one byte, or nothing (none waiting, an error, a sender of
    // another family, a closed socket). Never raises.
    std::optional<Datagram> tryReceive();

    // Polls until a datagram arrives (returned) or `deadline` passes (nothing), looking at least
    // every 50 ms. Raises closed on a closed socket and the operation_aborted system_error when
    // the calling coroutine is cancelled. Runs on the calling coroutine's executor.
    boost::asio::awaitable<std::optional<Datagram>> receive(BootClock::time_point deadline);

    // Closes the descriptor once; idempotent.
    void closeSocket();

    // A new descriptor of the same socket (close-on-exec) for a readiness wait, which the caller
    // owns and closes; -1 once the socket is closed or when none can be made. The socket stays
    // bound while the copy is open.
    int duplicateDescriptor() const;

    bool isClosed() const;

private:
    mutable std::shared_mutex lock_;
    int fd_ = -1;
    bool isClosed_ = false;
    bool isIPv6_;
    std::uint16_t localPort_ = 0;
};

} // namespace morvane

template <> struct std::hash<morvane::UDPEndpoint> {
    std::size_t operator()(const morvane::UDPEndpoint& endpoint) const noexcept {
        std::size_t h = std::hash<std::string>{}(endpoint.ip());
        h ^= (static_cast<std::size_t>(endpoint.port()) << 1) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return endpoint.isIPv6() ? ~h : h;
    }
};
