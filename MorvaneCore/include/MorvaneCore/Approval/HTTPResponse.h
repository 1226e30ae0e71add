#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// One reply of an approval server.
struct HTTPResponse {
    int status = 200;
    std::string statusText = "OK";
    // No `Content-Type` header is written when absent. One of the fixed media types the server
    // answers with, a constant: a reply does not allocate for it.
    std::optional<std::string_view> contentType;
    std::string body;
    // Whether the connection ends after this reply; it then says "Connection: close".
    bool closesConnection = false;

    // The bytes on the wire: the status line, the content type when there is one, the length
    // and "Connection: keep-alive" (or "close"), then the body. Written with one send, so a reply never
    // interleaves with another.
    std::string wireBytes() const;
};

} // namespace morvane
