#include "ConnectionHandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <boost/json.hpp>

#include "AgentLog.h"
#include "GuestReadiness.h"
#include "OpsShellDrain.h"
#include "VMAgentCore/AXTree.h"
#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/ExecSession.h"

namespace morvane::vmagent {

void ConnectionHandler::run() {
    serve();
    ::close(fd_);
    agentLog("host disconnected (fd " + std::to_string(fd_) + ")");
}

void ConnectionHandler::serve() {
    std::vector<char> buffer(AgentWire::readChunkBytes);
    for (;;) {
        const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        lines_.append(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        while (auto line = lines_.nextLine()) {
            if (line->empty()) continue;
            const auto request = AgentWire::parseRequest(*line);
            // Everything after the exec line belongs to the session, never to a request.
            if (request && request->at("op").as_string() == AgentWire::Exec::op && !accessibilityOnly_)
                return runExec(*line);
            // The drain writes its own reply: delivered files are deleted only once it went out.
            if (request && request->at("op").as_string() == AgentWire::ShellEvents::op &&
                !accessibilityOnly_) {
                if (!serveShellEvents(*line, [this](std::string_view bytes) { return writeAll(bytes); }))
                    return;
                continue;
            }
            if (!writeAll(handle(request) + '\n')) return;
        }
        if (lines_.exceeds(AgentWire::maxRequestLineBytes)) return;
    }
}

std::string ConnectionHandler::handle(const std::optional<boost::json::object>& request) {
    try {
        return boost::json::serialize(dispatch(request));
    } catch (const std::exception&) {
        return std::string(AgentWire::serializationFailedLine);
    }
}

boost::json::object ConnectionHandler::dispatch(const std::optional<boost::json::object>& request) {
    if (!request) return {{"ok", false}, {"error", AgentWire::malformedRequestMessage}};
    const std::string_view op = request->at("op").as_string();
    if (op == "ping") return opPing();
    if (AX::isAccessibilityOp(op)) return dispatchAX(op, *request);
    if (accessibilityOnly_) return {{"ok", false}, {"error", AgentWire::unknownOpMessage(op)}};
    if (op == "click") return opClick(*request);
    if (op == "move") return opMove(*request);
    if (op == "drag") return opDrag(*request);
    if (op == "type") return opType(*request);
    if (op == "key") return opKey(*request);
    if (op == "scroll") return opScroll(*request);
    if (op == "cursor_position") return opCursorPosition();
    if (op == "screenshot") return opScreenshot(*request);
    if (op == "launch_app") return opLaunchApp(*request);
    // Screenshots, input, application launch and the shell-event drain are not
    // served by this agent yet; they get the unknown-operation reply.
    return {{"ok", false}, {"error", AgentWire::unknownOpMessage(op)}};
}

bool ConnectionHandler::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void ConnectionHandler::runExec(std::string_view requestLine) {
    boost::system::error_code error;
    boost::json::value request = boost::json::parse(requestLine, error);
    if (error || !request.is_object()) {
        writeAll(AgentWire::Exec::errorFrame(AgentWire::Exec::requestDidNotParseMessage));
        return;
    }
    ExecSession session(fd_, std::move(lines_), std::string(ExecSession::defaultTolmPath),
                        ExecSession::defaultPipeGraceMillis);
    session.run(request.as_object());
}

boost::json::object ConnectionHandler::opPing() {
    boost::json::array displays;
    for (const GuestDisplay& display : activeDisplays())
        displays.push_back(boost::json::object{{"id", display.id},
                                               {"width", display.width},
                                               {"height", display.height},
                                               {"main", display.main}});
    const GuestReadiness readiness = currentReadiness();
    return {{"ok", true},
            {"version", AgentWire::version},
            {"displays", std::move(displays)},
            {"readiness",
             {{"accessibility", readiness.accessibility},
              {"screenRecording", readiness.screenRecording},
              {"postEvent", readiness.postEvent}}}};
}

} // namespace morvane::vmagent
