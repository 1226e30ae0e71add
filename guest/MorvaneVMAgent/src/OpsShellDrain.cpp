#include "OpsShellDrain.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/ExecSession.h"
#include "VMAgentCore/ShellSpool.h"

namespace morvane::vmagent {

bool shellEventsTruthy(const boost::json::value* value) {
    if (!value) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_double()) return value->get_double() != 0;
    return false;
}

bool serveShellEvents(std::string_view requestLine, const std::function<bool(std::string_view)>& write) {
    namespace keys = AgentWire::ShellEvents;
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(requestLine, error);
    static const boost::json::object noFields;
    const boost::json::object& request = !error && parsed.is_object() ? parsed.get_object() : noFields;

    std::string dir = keys::defaultDir(ExecSession::agentHome());
    if (const auto* given = request.if_contains(keys::dirKey); given && given->is_string())
        dir = std::string(given->get_string());
    std::int64_t maxBytes = ShellSpool::defaultCap;
    if (const auto* given = request.if_contains(keys::maxBytesKey)) {
        if (given->is_int64()) maxBytes = given->get_int64();
        // Integral numbers written with a fraction or beyond 64 bits signed still count.
        else if (given->is_uint64())
            maxBytes = INT64_MAX;
        else if (given->is_double() && std::abs(given->get_double()) < 9.0e18 &&
                 std::floor(given->get_double()) == given->get_double())
            maxBytes = static_cast<std::int64_t>(given->get_double());
    }
    const bool truncate = shellEventsTruthy(request.if_contains(keys::truncateKey));

    ShellSpool::DrainResult drained = ShellSpool::drain(dir, maxBytes);
    const boost::json::object reply{{"ok", true},
                                    {keys::eventsKey, AgentWire::base64Encode(drained.data)},
                                    {keys::filesKey, drained.files},
                                    {keys::bytesKey, static_cast<std::int64_t>(drained.data.size())},
                                    {keys::truncatedKey, drained.truncated}};
    // The host may look again the moment the reply reaches it, on this connection or another:
    // the delivered files leave the spool before the reply goes out, set aside under a name no
    // drain takes, and come back only when the reply could not be written.
    std::vector<std::pair<std::string, std::string>> setAside;
    if (truncate)
        for (const std::string& path : drained.drainedPaths) {
            const auto slash = path.rfind('/');
            const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
            std::string held = path.substr(0, nameAt) + "." + path.substr(nameAt) + ".sent";
            if (::rename(path.c_str(), held.c_str()) == 0) setAside.emplace_back(path, std::move(held));
        }
    const bool written = write(boost::json::serialize(reply) + '\n');
    for (const auto& [path, held] : setAside)
        if (written)
            ::unlink(held.c_str());
        else
            ::rename(held.c_str(), path.c_str());
    return written;
}

} // namespace morvane::vmagent
