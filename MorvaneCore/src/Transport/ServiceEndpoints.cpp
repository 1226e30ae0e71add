#include "MorvaneCore/Transport/ServiceEndpoints.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

std::string endpointLowerCased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view endpointTrimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// An override that is present and accepted, else the default.
std::string endpointChosen(const std::optional<std::string>& candidate, const std::string& fallback) {
    if (!candidate || candidate->empty()) return fallback;
    return ServiceEndpoints::acceptedBase(*candidate).value_or(fallback);
}

} // namespace

const ServiceEndpoints& ServiceEndpoints::defaults() {
    static const ServiceEndpoints endpoints{
        .relay = "https://relay.morvane.dev",
        // The control plane is served by the relay service itself.
        .relayControlPlane = "https://relay.morvane.dev",
        .pushRelay = "https://push.morvane.dev",
        .runnerPool = "https://pool.morvane.dev",
    };
    return endpoints;
}

std::optional<std::string> ServiceEndpoints::processEnvironment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

ServiceEndpoints ServiceEndpoints::resolve(const EnvironmentLookup& environment,
                                           const SettingsStore* settings) {
    const ServiceEndpoints& fallback = defaults();
    std::optional<std::string> relayCandidate = environment ? environment(relayURLSetting) : std::nullopt;
    if (!relayCandidate && settings) relayCandidate = settings->stringValue(relayURLSetting);
    std::optional<std::string> poolCandidate;
    if (settings)
        if (auto text = settings->stringValue(runnerPoolURLSetting))
            poolCandidate = std::string(endpointTrimmed(*text));
    return ServiceEndpoints{
        .relay = endpointChosen(relayCandidate, fallback.relay),
        .relayControlPlane = endpointChosen(relayCandidate, fallback.relayControlPlane),
        .pushRelay = endpointChosen(relayCandidate, fallback.pushRelay),
        .runnerPool = endpointChosen(poolCandidate, fallback.runnerPool),
    };
}

bool ServiceEndpoints::isLoopbackHost(std::string_view host) {
    if (endpointLowerCased(host) == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(host), error);
    return !error && address.is_loopback();
}

std::optional<std::string> ServiceEndpoints::acceptedBase(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    // Boost.URL 1.81 reads "http://127.0.0.1.evil.example" as the address 127.0.0.1 followed by
    // a path; a path after an authority begins with "/", so that is no URL of ours.
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with("/")) return std::nullopt;
    const std::string scheme = endpointLowerCased(url.scheme());
    if (scheme == "https" || scheme == "wss") return std::string(text);
    if ((scheme == "http" || scheme == "ws") && url.host_type() != boost::urls::host_type::ipvfuture) {
        const std::string host = url.host_type() == boost::urls::host_type::name
                                     ? std::string(url.encoded_host())
                                     : std::string(url.host_address());
        if (host.find('%') == std::string::npos && isLoopbackHost(host)) return std::string(text);
    }
    return std::nullopt;
}

} // namespace morvane
