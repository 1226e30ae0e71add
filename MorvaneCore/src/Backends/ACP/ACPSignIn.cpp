#include <cstdlib>

#include "ACPBackendInternal.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Process/CredentialVariables.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The variables an API-key method's provider ("_meta" "api-key" "provider") is known to read its
// key from, beside the catalogue entry's own.
const std::map<std::string, std::vector<std::string>>& providerKeyVariables() {
    static const std::map<std::string, std::vector<std::string>> table{
        {"google", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
    };
    return table;
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

} // namespace

std::optional<std::string> ACPBackend::headlessSignInMethod(
    const JSONValue* authMethods, const ACPAgent& agent,
    const std::function<std::optional<std::string>(const std::string&)>& variable) {
    const JSONArray* methods = authMethods ? authMethods->arrayValue() : nullptr;
    if (!methods) return std::nullopt;
    for (const JSONValue& method : *methods) {
        const JSONValue* id = method["id"];
        if (!id || !id->stringValue()) continue;
        // A terminal sign-in is for the user to run, never an "authenticate" (and a kind this
        // client does not know may be anything).
        if (const JSONValue* type = method["type"];
            type && type->stringValue() && *type->stringValue() != "agent")
            continue;
        const JSONValue* meta = method["_meta"];
        const JSONValue* apiKey = meta ? (*meta)["api-key"] : nullptr;
        if (!apiKey) continue;
        std::vector<std::string> names = agent.authEnvVars;
        if (const JSONValue* provider = (*apiKey)["provider"]; provider && provider->stringValue()) {
            const auto known = providerKeyVariables().find(*provider->stringValue());
            if (known != providerKeyVariables().end())
                names.insert(names.end(), known->second.begin(), known->second.end());
        }
        for (const std::string& name : names)
            if (std::optional<std::string> value = variable(name); value && !isBlank(*value))
                return *id->stringValue();
    }
    return std::nullopt;
}

std::string ACPBackend::signInAdvice(const std::string& agent, const std::string& refusal,
                                     const JSONValue* authMethods) {
    std::string offered;
    if (const JSONArray* methods = authMethods ? authMethods->arrayValue() : nullptr)
        for (const JSONValue& method : *methods) {
            const JSONValue* name = method["name"];
            const JSONValue* id = method["id"];
            std::string label = name && name->stringValue() ? *name->stringValue()
                                : id && id->stringValue()   ? *id->stringValue()
                                                            : std::string();
            if (label.empty()) continue;
            if (const JSONValue* description = method["description"];
                description && description->stringValue() && !description->stringValue()->empty())
                label += " (" + *description->stringValue() + ")";
            offered += (offered.empty() ? "" : "; ") + label;
        }
    std::string text = agent + " is not signed in";
    if (!isBlank(refusal)) text += ": " + refusal;
    if (text.back() != '.') text += ".";
    text += " Sign in to it once in a terminal with its own command, or give it its API key in the "
            "environment Morvane starts it with, then send the message again.";
    if (!offered.empty()) text += " It offers: " + offered + ".";
    return text;
}

asio::awaitable<std::string> ACPBackend::openSignedInSession(JSONRPCConnection& rpc, const RunSpec& run,
                                                             std::optional<std::string> resumeSessionID,
                                                             const JSONValue& initialized, RunState& state) {
    checkOnStrand();
    bool supportsLoad = false;
    if (const JSONValue* capabilities = initialized["agentCapabilities"])
        if (const JSONValue* load = (*capabilities)["loadSession"]) supportsLoad = load->boolValue() == true;

    // No sign-in up front: an agent that is set up already opens the session as it is, and a
    // method sent unasked may start a browser sign-in that reads the client's next lines (the
    // prompt among them) as its codes, or drop a sign-in the agent had stored.
    std::optional<std::string> refusal;
    try {
        co_return co_await openSession(rpc, run, resumeSessionID, supportsLoad, state.interceptorToken);
    } catch (const ACPSignInRequired& required) {
        refusal = required.refusal();
    }
    checkOnStrand();

    const std::string& agent = configuration_.agent.displayName;
    const JSONValue* methods = initialized["authMethods"];
    const std::map<std::string, std::string>& env = state.agentEnv;
    const bool inherits = state.agentInheritsEngineEnvironment;
    auto variable = [&env, inherits](const std::string& name) -> std::optional<std::string> {
        if (auto set = env.find(name); set != env.end()) return set->second;
        // The engine withholds its own credentials from the agent unless the launch set them.
        if (!inherits || CredentialVariables::isCredential(name)) return std::nullopt;
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
    };
    std::optional<std::string> method = headlessSignInMethod(methods, configuration_.agent, variable);
    if (!method) throw BackendError::protocolViolation(signInAdvice(agent, *refusal, methods));

    // The key stays in the agent's environment, where it reads it from; it is not sent.
    JSONValue params = JSONValue::object({{"methodId", *method}});
    JSONValue ignored = co_await acpHandshakeRequest(rpc, agent, std::string("authenticate"),
                                                     std::move(params), configuration_.handshakeTimeoutNanos);
    (void)ignored;
    checkOnStrand();
    try {
        co_return co_await openSession(rpc, run, resumeSessionID, supportsLoad, state.interceptorToken);
    } catch (const ACPSignInRequired& required) {
        refusal = required.refusal();
    }
    throw BackendError::protocolViolation(signInAdvice(agent, *refusal, methods));
}

} // namespace morvane
