#include "ConnectionHandler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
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

namespace {

// The key as the file holds it now, without a line end; empty when it cannot be read. Read for
// each connection: a machine restored from a saved state answers with the key of its new boot.
std::string connectionKey(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string key;
    char buffer[AgentWire::Hello::maxLineBytes];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || key.size() + static_cast<std::size_t>(count) > AgentWire::Hello::maxLineBytes) {
            if (count != 0) key.clear();
            break;
        }
        key.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    return key;
}

// Compares in time that depends on the lengths only, so that the timing of refusals tells
// nothing about how much of a guess was right.
bool connectionKeysMatch(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

} // namespace

bool ConnectionHandler::admitted() {
    namespace hello = AgentWire::Hello;
    const timeval deadline{hello::deadlineSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    char buffer[hello::maxLineBytes];
    std::optional<std::string> line;
    while (!(line = lines_.nextLine())) {
        if (lines_.exceeds(hello::maxLineBytes)) {
            agentLog("refused connection: its opening is too long");
            return false;
        }
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            agentLog("refused connection: no key in time");
            return false;
        }
        if (count <= 0) return false;
        lines_.append(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    const timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    const std::string expected = connectionKey(keyFile_);
    if (expected.empty()) {
        agentLog("refused connection: the key file " + keyFile_ + " cannot be read");
        return false;
    }
    const auto request = line->size() <= hello::maxLineBytes ? AgentWire::parseRequest(*line) : std::nullopt;
    const boost::json::value* key = request ? request->if_contains(hello::keyKey) : nullptr;
    if (!request || request->at("op").as_string() != hello::op || !key || !key->is_string() ||
        !connectionKeysMatch(key->get_string(), expected)) {
        agentLog("refused connection: it did not open with the key");
        return false;
    }
    return true;
}

void ConnectionHandler::serve() {
    if (!keyFile_.empty() && !admitted()) return;
    std::vector<char> buffer(AgentWire::readChunkBytes);
    for (;;) {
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
        const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        lines_.append(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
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
    if (op == "browse") return opBrowse(*request);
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
