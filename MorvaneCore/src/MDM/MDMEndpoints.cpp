// The server's request handlers: the signature check and the check-in and command endpoints.

#include <array>
#include <optional>

#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDM/MDMProfileSigning.h"
#include "MorvaneCore/MDM/MDMServer.h"

namespace morvane {

namespace {

using MDMHTTPResponse = MorvaneMDMServer::HTTPResponse;

MDMHTTPResponse mdmEndpointResponse(int status, std::string statusText) {
    MDMHTTPResponse response;
    response.status = status;
    response.statusText = std::move(statusText);
    return response;
}

// Standard base64 with its padding, nothing else tolerated: a header that is not exactly that
// is no signature.
std::optional<std::vector<std::uint8_t>> mdmEndpointBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    static const auto table = [] {
        std::array<int, 256> values{};
        values.fill(-1);
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            values[static_cast<unsigned char>(alphabet[i])] = int(i);
        return values;
    }();
    // Written in place and cut to length at the end: a signature is a few kilobytes, and a
    // push_back for each byte cost as much as the rest of the decoding.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt; // data after padding
            values[k] = table[static_cast<unsigned char>(c)];
            if (values[k] < 0) return std::nullopt;
        }
        const std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        bytes[length++] = static_cast<std::uint8_t>(group >> 16);
        if (padding < 2) bytes[length++] = static_cast<std::uint8_t>(group >> 8);
        if (padding < 1) bytes[length++] = static_cast<std::uint8_t>(group);
    }
    bytes.resize(length);
    return bytes;
}

// The first 8 characters, not cut inside a UTF-8 sequence.
std::string mdmEndpointUDID8(const std::string& udid) {
    std::size_t end = 0;
    for (int characters = 0; end < udid.size() && characters < 8; ++characters) {
        ++end;
        while (end < udid.size() && (static_cast<unsigned char>(udid[end]) & 0xC0) == 0x80)
            ++end;
    }
    return udid.substr(0, end);
}

std::string mdmEndpointPath(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('?', start);
        const auto piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) return piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return path;
}

} // namespace

MorvaneMDMServer::HTTPResponse MorvaneMDMServer::route(const HTTPRequest& request, std::uint64_t id) {
    const std::string prefix = "id=" + std::to_string(id);
    const std::string path = mdmEndpointPath(request.path);
    progress(request.method + " " + path + " (" + std::to_string(request.body.size()) + " byte body)");

    // A strict server checks every request, an empty body included: what it answers must never
    // depend on a body an unsigned peer chose to leave out. Only the enrolled device's own
    // certificate signs requests.
    const bool strict = requireValidSignature();
    if (strict || !request.body.empty()) {
        const auto header = request.headers.find("mdm-signature");
        std::optional<std::vector<std::uint8_t>> signature;
        if (header != request.headers.end()) signature = mdmEndpointBase64(header->second);
        const bool verified = signature && signatureVerifier_.verify(request.body, *signature, Date::now());
        trace("sig",
              prefix + " Mdm-Signature present=" + (header != request.headers.end() ? "true" : "false") +
                  " verified=" + (verified ? "true" : "false") + " strict=" + (strict ? "true" : "false"));
        if (!verified && strict) {
            progress("REJECT " + request.method + " " + path + ": Mdm-Signature invalid");
            trace("sig", prefix + " REJECTED 403 \xE2\x80\x94 strict verification failed");
            return mdmEndpointResponse(403, "Forbidden");
        }
    }

    if (path == "/checkin") return handleCheckIn(request, id);
    if (path == "/server") return handleCommand(request, id);
    progress("404 " + request.method + " " + path);
    trace("http", prefix + " 404 unroutable path=" + path);
    return mdmEndpointResponse(404, "Not Found");
}

MorvaneMDMServer::HTTPResponse MorvaneMDMServer::handleCheckIn(const HTTPRequest& request, std::uint64_t id) {
    const std::string prefix = "id=" + std::to_string(id);
    std::optional<MDMCheckInMessage> message;
    try {
        message = MDMCheckInMessage::parse(request.body);
    } catch (const std::exception& error) {
        progress(std::string("400 /checkin: ") + error.what() + "; body: " + bodyPreview(request.body, 400));
        return mdmEndpointResponse(400, "Bad Request");
    }
    struct Visitor {
        MorvaneMDMServer& server;
        const std::string& prefix;
        void operator()(const MDMCheckInMessage::Authenticate& m) const {
            server.progress("check-in Authenticate udid=" + mdmEndpointUDID8(m.udid));
            server.trace("checkin", prefix + " Authenticate udid=" + m.udid +
                                        " topic=" + m.topic.value_or("-") +
                                        " (expected topic=" + server.config_.topic + ")");
        }
        void operator()(const MDMCheckInMessage::TokenUpdate& m) const {
            const auto pending = std::to_string(server.queue_->pendingCount());
            server.progress("check-in TokenUpdate udid=" + mdmEndpointUDID8(m.udid) + " \xE2\x80\x94 " +
                            pending + " command(s) queued to drain");
            server.trace("checkin",
                         prefix + " TokenUpdate udid=" + m.udid + " pushMagic=" + m.pushMagic.value_or("-") +
                             " tokenBytes=" + std::to_string(m.tokenHex ? m.tokenHex->size() / 2 : 0) +
                             " \xE2\x80\x94 THIS IS THE PIVOT: the device should now poll /server; " +
                             pending + " command(s) pending");
        }
        void operator()(const MDMCheckInMessage::CheckOut& m) const {
            server.progress("check-in CheckOut udid=" + mdmEndpointUDID8(m.udid));
            server.trace("checkin",
                         prefix + " CheckOut udid=" + m.udid + " \xE2\x80\x94 device is unenrolling");
        }
        void operator()(const MDMCheckInMessage::Other& m) const {
            server.progress("check-in " + m.type + " udid=" + mdmEndpointUDID8(m.udid) +
                            " \xE2\x80\x94 acked (unmodeled type)");
            server.trace("checkin", prefix + " " + m.type + " udid=" + m.udid +
                                        " \xE2\x80\x94 unmodeled MessageType, acked with empty 200");
        }
    };
    std::visit(Visitor{*this, prefix}, message->kind);
    return mdmEndpointResponse(200, "OK");
}

MorvaneMDMServer::HTTPResponse MorvaneMDMServer::handleCommand(const HTTPRequest& request, std::uint64_t id) {
    const std::string prefix = "id=" + std::to_string(id);
    std::optional<MDMCommandStatusReport> report;
    try {
        report = MDMCommandStatusReport::parse(request.body);
    } catch (const std::exception& error) {
        progress(std::string("400 /server: ") + error.what() + "; body: " + bodyPreview(request.body, 400));
        trace("command", prefix + " 400 \xE2\x80\x94 unparseable status report: " + error.what());
        return mdmEndpointResponse(400, "Bad Request");
    }
    progress("command " + report->status + " uuid=" + report->commandUUID.value_or("-") +
             (report->errorSummary ? ": " + *report->errorSummary : std::string()));
    trace("command", prefix + " report status=" + report->status +
                         " uuid=" + report->commandUUID.value_or("-") + " udid=" + report->udid +
                         " error=" + report->errorSummary.value_or("-") +
                         " pendingBefore=" + std::to_string(queue_->pendingCount()));
    const auto command = queue_->next(*report);
    if (!command) {
        trace("queue", prefix +
                           " nothing left to deliver \xE2\x80\x94 empty 200 ends the poll loop (drained=" +
                           (queue_->isDrained() ? "true" : "false") + ")");
        return mdmEndpointResponse(200, "OK");
    }
    std::vector<std::uint8_t> plist;
    try {
        plist = command->plist();
    } catch (const std::exception&) {
        trace("command", prefix + " 500 \xE2\x80\x94 could not serialize " + command->requestType);
        return mdmEndpointResponse(500, "Internal Server Error");
    }
    progress("\xE2\x86\x92 deliver " + command->requestType + " uuid=" + command->uuid);
    trace("queue", prefix + " DELIVER " + command->requestType + " uuid=" + command->uuid +
                       " bytes=" + std::to_string(plist.size()) +
                       " pendingAfter=" + std::to_string(queue_->pendingCount()));
    auto response = mdmEndpointResponse(200, "OK");
    response.contentType = "application/xml";
    response.body = std::move(plist);
    return response;
}

} // namespace morvane
