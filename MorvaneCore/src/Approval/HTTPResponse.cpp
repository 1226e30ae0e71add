#include "MorvaneCore/Approval/HTTPResponse.h"

namespace morvane {

std::string HTTPResponse::wireBytes() const {
    // Sized once: the head is a few short fields, and the body is copied after it.
    std::string bytes;
    bytes.reserve(96 + statusText.size() + (contentType ? contentType->size() : 0) + body.size());
    bytes += "HTTP/1.1 ";
    bytes += std::to_string(status);
    bytes += ' ';
    bytes += statusText;
    bytes += "\r\n";
    if (contentType) {
        bytes += "Content-Type: ";
        bytes += *contentType;
        bytes += "\r\n";
    }
    bytes += "Content-Length: ";
    bytes += std::to_string(body.size());
    bytes += "\r\nConnection: ";
    bytes += closesConnection ? "close\r\n\r\n" : "keep-alive\r\n\r\n";
    bytes += body;
    return bytes;
}

} // namespace morvane
