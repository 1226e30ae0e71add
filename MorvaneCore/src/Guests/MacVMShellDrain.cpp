/*
 * Asks a guest's agent client for its shell events and decodes the reply into batches. A missing
 * client or a request that throws a standard exception ends in a result without batches, not in an
 * exception for the caller.
 */
#include "MorvaneCore/Guests/MacVMShellDrain.h"

#include <exception>
#include <string>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"

namespace morvane {

namespace {

constexpr double shellDrainSeconds = 5;

} // namespace

boost::asio::awaitable<MacVMShellDrainResult>
drainMacVMShellEvents(std::shared_ptr<MacVMAgentClient> client) {
    MacVMShellDrainResult result;
    if (!client) co_return result;
    JSONValue reply;
    try {
        auto requesting = client->request("shell-events", {{"truncate", JSONValue(1)}}, shellDrainSeconds);
        reply = co_await std::move(requesting);
    } catch (const MacVMAgentError& error) {
        // An error of kind agentError does not condemn the client; a MacVMAgentError of another
        // kind does.
        result.discardClient = error.kind() != MacVMAgentError::Kind::agentError;
        co_return result;
    } catch (const std::exception&) {
        co_return result;
    }
    const JSONValue* events = reply["events"];
    const std::string* text = events ? events->stringValue() : nullptr;
    // A reply without a string under "events" leaves the batches untouched.
    if (text) result.batches = MacVMAgentWire::ShellEvents::decodeBatches(*text);
    co_return result;
}

} // namespace morvane
