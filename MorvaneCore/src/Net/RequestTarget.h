#pragma once

// Where a request goes, taken apart once: the origin that keys the idle pool and the target
// that goes on the request line.

#include <cstdint>
#include <string>

#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane::net {

struct Origin {
    bool tls = true;
    std::string host; // as it is resolved: an IPv6 literal without its brackets
    std::uint16_t port = 443;
    bool hostIsAddress = false; // an IP literal: no SNI, and its address is checked, not a name

    // The value of the Host header: the port only when it is not the scheme's own.
    std::string hostHeader() const;
    // Keys the idle pool: one entry per scheme, host and port.
    std::string key() const;
    // 127.0.0.0/8, ::1 or "localhost".
    bool isLoopback() const;
};

struct RequestTarget {
    Origin origin;
    std::string target; // path and query, never the fragment; "/" for an empty path
};

// Throws `HTTPClientError(badURL)` for anything but an absolute https URL (or http when
// `allowLoopbackHTTP` is set and the host is a loopback one) with a usable host and port.
RequestTarget parseRequestTarget(const std::string& url, bool allowLoopbackHTTP);

} // namespace morvane::net
