#include "MorvaneCore/Approval/HTTPResponse.h"

namespace morvane {

std::string HTTPResponse::wireBytes() const {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + statusText + "\r\n";
    if (contentType) bytes += "Content-Type: " + *contentType + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: ";
    bytes += closesConnection ? "close\r\n\r\n" : "keep-alive\r\n\r\n";
    bytes += body;
    return bytes;
}

} // namespace morvane
