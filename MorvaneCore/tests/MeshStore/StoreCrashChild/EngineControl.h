#pragma once

// The control channel of a store child that a test drives step by step: the child connects to
// the Unix socket the test listens on, says {"event":"up","host":...} once its store runs, and
// then answers one JSON request per line ({"id":n,"cmd":"...","args":{...}}) with one reply per
// line ({"id":n,"value":...} or {"id":n,"error":"..."}). Each request runs on the store's main
// thread as a step of its own, so a long one (a pairing that waits for the host's user, a move)
// does not hold up the others, and replies come in the order their steps end. A request longer
// than the frame limit, or text that is no request, ends the channel and the child with it, as
// does the test's end of the socket closing.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {
class AppStore;
} // namespace morvane

namespace morvane::testing {

class ScriptedBackend;

// Every chat's scripted agent in this child, so that the test can read what each was asked and
// play the turns it streams.
struct EngineAgents {
    std::mutex mutex;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> byChat;

    std::shared_ptr<AgentBackend> make(const SessionID& chat);
    std::shared_ptr<ScriptedBackend> of(const SessionID& chat);
};

// The longest request line the child reads; the test's requests are all far shorter.
inline constexpr std::size_t engineControlFrameLimit = 1 << 20;

// Connects to `socket` and serves the test's requests on `context` (the store's main thread)
// for as long as the process runs.
void serveEngineControl(boost::asio::io_context& context, std::shared_ptr<AppStore> store,
                        std::shared_ptr<EngineAgents> agents, const std::filesystem::path& socket);

} // namespace morvane::testing
