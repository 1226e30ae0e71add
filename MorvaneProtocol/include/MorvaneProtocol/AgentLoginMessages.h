#pragma once

// The messages of an agent sign-in that a paired device (the requester) asks this computer (the
// host) to run: the browser step happens on the requester, while the host keeps the
// authorization state, exchanges the code and stores the credential. Every message of one
// exchange repeats the `requestID` the requester chose for it. Also the host's sign-in status
// of each agent provider, which it sends to all its peers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// The vendor account a sign-in is for. Any text is a provider: a host receives, and refuses,
// providers it cannot sign in to.
class AgentLoginProvider : public Identifier<AgentLoginProvider> {
public:
    using Identifier::Identifier;
    static AgentLoginProvider claude() { return AgentLoginProvider("claude"); }
    static AgentLoginProvider codex() { return AgentLoginProvider("codex"); }

    // The provider whose account the backend's tool signs in to; none for the backends whose
    // sign-in is not brokered.
    static std::optional<AgentLoginProvider> forBackend(BackendID backend);
};

// How the authorization code comes back to the requester. Decoding takes any mode and does not
// check that the port and path agree with it.
struct AgentLoginCapture {
    // The vendor's redirect arrives at a listener on the requester's own loopback interface.
    static constexpr std::string_view loopbackMode = "loopback";
    // The user copies the code from the vendor's page and the requester sends it.
    static constexpr std::string_view pasteCodeMode = "pasteCode";

    std::string mode;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;

    static AgentLoginCapture loopback(std::uint16_t port, std::string path);
    static AgentLoginCapture pasteCode();
};
BOOST_DESCRIBE_STRUCT(AgentLoginCapture, (), (mode, port, path))

// Requester to host: starts a sign-in.
struct WireAgentLoginBegin {
    std::string requestID; // names the whole exchange
    AgentLoginProvider provider;
    // A loopback port the requester has already bound for the redirect; none when it holds none.
    std::optional<std::uint16_t> boundLoopbackPort;
};
BOOST_DESCRIBE_STRUCT(WireAgentLoginBegin, (), (requestID, provider, boundLoopbackPort))

// Host to requester: what to open, and how the code is to come back.
struct WireAgentLoginChallenge {
    std::string requestID;
    std::string authorizeURL; // absolute; the host's authorization state is in its query
    AgentLoginCapture capture;
    Date expiresAt; // when the host stops waiting for the code
};
BOOST_DESCRIBE_STRUCT(WireAgentLoginChallenge, (), (requestID, authorizeURL, capture, expiresAt))

// Requester to host: the captured code. The code is a credential until the host exchanges it,
// and is never logged.
struct WireAgentLoginCallback {
    std::string requestID;
    std::string code;
    std::optional<std::string> state;
};
BOOST_DESCRIBE_STRUCT(WireAgentLoginCallback, (), (requestID, code, state))

// Host to requester: the end of the exchange.
struct WireAgentLoginResult {
    std::string requestID;
    std::optional<std::string> error; // the failure, shown as it stands
    std::optional<std::string> accountLabel;

    // An empty error text is still a failure.
    bool succeeded() const { return !error.has_value(); }
};
BOOST_DESCRIBE_STRUCT(WireAgentLoginResult, (), (requestID, error, accountLabel))

// Host to every peer: the sign-in state of one agent provider on the host. Only the provider
// is required; every other field reads as empty, false or absent when its key is missing.
struct WireProviderAuthStatus {
    // "claude" or "codex" for the brokered providers, else the backend's own name ("grok", …).
    AgentLoginProvider provider;
    std::string name; // for display
    bool installed = false;
    bool authenticated = false;        // the host holds a usable login for it
    std::optional<std::string> method; // only when authenticated: "oauth" or "apiKey"
    std::optional<std::string> accountLabel;
    bool canBrokerLogin = false; // a brokered sign-in can start for it on the host

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "provider" ? FieldRule::standard : FieldRule::defaultWhenMissing;
    }
};
BOOST_DESCRIBE_STRUCT(WireProviderAuthStatus, (),
                      (provider, name, installed, authenticated, method, accountLabel, canBrokerLogin))

} // namespace morvane
