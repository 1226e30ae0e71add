/*
 * Asks a model server for text or schema-shaped JSON over HTTP and tracks whether that server can
 * be used. A request goes from respond() through complete() to sendCompletion(), which resolves
 * the endpoint, picks a model, posts the body and takes the text out of the reply. The endpoint is
 * worked out anew on each use, so a changed setting counts from the next call. Two pieces of state
 * are shared: known_, a finding that expires and is guarded by knownMutex_, and the atomic
 * lastProbe_, which does not expire. A failed request clears the first and leaves the second
 * alone.
 */
#include "MorvaneCore/Intelligence/LocalModelServer.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "MorvaneCore/Intelligence/GenerationSchema.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// Paths such as "/models" are appended to the result, so a slash left here would be doubled. It
// also lets two URLs that differ only in trailing slashes compare equal.
std::string withoutTrailingSlashes(std::string url) {
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

// The scheme is lowered so that it can be compared directly; the host keeps its case, and
// isLoopbackModelHost() lowers it for its own test.
struct ParsedModelURL {
    std::string scheme; // lower case
    std::string host;   // without brackets
};

// Enough of a URL to tell where it goes; the HTTP client parses it fully when it sends.
std::optional<ParsedModelURL> parseModelURL(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    ParsedModelURL parsed;
    parsed.scheme = text::lowercased(url.substr(0, schemeEnd));
    std::string_view authority = url.substr(schemeEnd + 3);
    // The path, query and fragment are cut off before the search for "@", since an "@" in a path
    // would otherwise be taken for the end of a user part. For "me@[::1]:80/v1" the authority is
    // "me@[::1]:80" and the host ends up as "::1".
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // A user part ("user@host") names no host: the host follows its last "@".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    // An IPv6 literal holds colons itself, so it is read up to its bracket; in the other branch
    // the first colon starts the port.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parsed.host = std::string(authority.substr(1, close - 1));
    } else {
        parsed.host = std::string(authority.substr(0, authority.find(':')));
    }
    if (parsed.host.empty()) return std::nullopt;
    return parsed;
}

bool isLoopbackModelHost(const std::string& host) {
    if (text::lowercased(host) == "localhost") return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. A variable that is set but empty gives an empty string, not an empty optional.
std::optional<std::string> processEnvironment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// Follows choices[0].message.content and ends with null at the first step that is missing. The
// pointer leads into `reply`, which has to outlive it.
const std::string* completionContent(const JSONValue& reply) {
    const JSONValue* choices = reply["choices"];
    const JSONValue* first = choices ? (*choices)[0] : nullptr;
    const JSONValue* message = first ? (*first)["message"] : nullptr;
    const JSONValue* content = message ? (*message)["content"] : nullptr;
    return content ? content->stringValue() : nullptr;
}

// The chat-completion body, written by hand so that the schema keeps its property order.
std::string completionBody(const std::string& model, const std::string& instructions,
                           const std::string& prompt, const GenerationSchema* schema) {
    std::string body = "{\"model\":";
    jsontext::quote(body, model);
    body += ",\"messages\":[{\"role\":\"system\",\"content\":";
    jsontext::quote(body, instructions);
    body += "},{\"role\":\"user\",\"content\":";
    // With a schema, its text goes into the prompt as well as into response_format, so the model
    // still reads it if the server ignores that field.
    if (schema) {
        jsontext::quote(body, prompt + "\n\nAnswer with one JSON object that matches this schema:\n" +
                                  schema->jsonSchemaText());
    } else {
        jsontext::quote(body, prompt);
    }
    // Without streaming the reply is one JSON document, which is what sendCompletion() parses.
    body += "}],\"stream\":false";
    if (schema) {
        body += ",\"response_format\":{\"type\":\"json_schema\",\"json_schema\":{\"name\":";
        jsontext::quote(body, schema->name);
        body += ",\"strict\":true,\"schema\":";
        // The schema text is inserted unquoted as a JSON value, so it must be valid JSON by
        // itself; a quoted one would arrive as a string.
        body += schema->jsonSchemaText();
        body += "}}";
    }
    body += '}';
    return body;
}

} // namespace

LocalModelServer::LocalModelServer(std::shared_ptr<SettingsStore> settings, std::shared_ptr<HTTPSClient> http,
                                   Options options)
    : settings_(std::move(settings)), http_(std::move(http)), options_(std::move(options)) {
    // Both defaults are filled in here because endpoint(), known() and remember() call them
    // without a null check.
    if (!options_.environment) options_.environment = processEnvironment;
    if (!options_.clock) options_.clock = MonotonicClock::steady();
}

std::shared_ptr<LocalModelServer> LocalModelServer::create(std::shared_ptr<SettingsStore> settings,
                                                           std::shared_ptr<HTTPSClient> http,
                                                           Options options) {
    return std::shared_ptr<LocalModelServer>(
        new LocalModelServer(std::move(settings), std::move(http), std::move(options)));
}

std::shared_ptr<HTTPSClient> LocalModelServer::makeHTTPClient(boost::asio::any_io_executor executor) {
    HTTPSClient::Options options;
    // endpoint() accepts plain http for a loopback host, so the client has to allow it too.
    options.allowLoopbackHTTP = true;
    return HTTPSClient::create(std::move(executor), options);
}

// The environment wins over the stored setting, and the default comes last. A blank environment
// value is passed over, but a blank stored URL is not replaced by the default: it fails to parse
// and throws. Callers must expect std::runtime_error for any URL that may not be used.
LocalModelEndpoint LocalModelServer::endpoint() const {
    std::string url;
    if (auto fromEnvironment = options_.environment(LocalModelSettings::urlEnvironmentVariable);
        fromEnvironment && !text::trimmed(*fromEnvironment).empty())
        url = text::trimmed(*fromEnvironment);
    else
        url = text::trimmed(settings_->stringValue(LocalModelSettings::urlKey)
                                .value_or(std::string(LocalModelSettings::defaultURL)));
    url = withoutTrailingSlashes(std::move(url));
    const std::optional<ParsedModelURL> parsed = parseModelURL(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        throw std::runtime_error("The local model URL is not an http or https URL.");
    if (!isLoopbackModelHost(parsed->host)) {
        // The confirmation covers one exact URL. Extra trailing slashes or surrounding blanks do
        // not matter, but another port, path or letter case needs a new confirmation.
        const std::string confirmed = withoutTrailingSlashes(
            text::trimmed(settings_->stringValue(LocalModelSettings::confirmedRemoteURLKey).value_or("")));
        if (confirmed.empty() || confirmed != url)
            throw std::runtime_error(
                "The model server is not on this computer and its URL was not confirmed.");
        // Confirming a remote URL does not lift the https rule; both conditions must hold.
        if (parsed->scheme != "https")
            throw std::runtime_error("A model server on another computer is spoken to over https only.");
    }
    // The model name may be blank when a blank one is stored; chooseModel() then takes the first
    // model the server lists.
    return {url, text::trimmed(settings_->stringValue(LocalModelSettings::modelKey)
                                   .value_or(std::string(LocalModelSettings::defaultModel)))};
}

// Uses the remembered finding while it is fresh and fits the current endpoint, and asks the server
// otherwise. The second await stands after the try block because co_await is not allowed inside a
// handler.
boost::asio::awaitable<bool> LocalModelServer::isAvailable() {
    try {
        if (const std::optional<KnownAvailability> found = known(endpoint())) co_return found->available;
    } catch (const std::exception&) {
        // A URL that may not be used is refused by the check itself.
    }
    co_return co_await checkAvailability();
}

// Asks the server each time, whatever is remembered, and records the outcome in both known_ and
// lastProbe_. Standard exceptions become false, so a caller sees a plain no for a bad URL, a
// timeout or an unreadable list.
boost::asio::awaitable<bool> LocalModelServer::checkAvailability() {
    bool available = false;
    try {
        const LocalModelEndpoint where = endpoint();
        HTTPClientRequest request;
        request.url = where.baseURL + "/models";
        request.headers = {{"Accept", "application/json"}};
        request.timeout = options_.availabilityDeadline;
        request.maxBodyBytes = options_.maxReplyBytes;
        const HTTPClientResponse response = co_await http_->send(std::move(request));
        std::string firstListed;
        if (response.status == 200) {
            const JSONValue list = JSONValue::parse(response.body);
            const JSONValue* data = list["data"];
            // Without a model name the first listed model is asked, so an empty list serves none.
            available = data && data->arrayValue() && (!where.model.empty() || !data->arrayValue()->empty());
            // The first id is kept so that chooseModel() can use it without fetching the list
            // again.
            const JSONValue* first = data ? (*data)[0] : nullptr;
            const JSONValue* id = first ? (*first)["id"] : nullptr;
            if (id && id->stringValue()) firstListed = *id->stringValue();
        }
        // The final 0 is only a filler: remember() sets the expiry. A status other than 200 is
        // remembered too, as unavailable.
        remember({where, available, std::move(firstListed), 0});
    } catch (const std::exception&) {
        available = false;
        // A server that cannot be reached or read is as absent as one that says no.
        try {
            // The endpoint is resolved again because `where` went out of scope with the try block.
            // If that throws as well, there is no endpoint to file the finding under, so the old
            // one is dropped.
            remember({endpoint(), false, {}, 0});
        } catch (const std::exception&) {
            forget();
        }
    }
    // One atomic holds three states: 0 for no check yet, 1 for unavailable, 2 for available.
    lastProbe_.store(available ? 2 : 1);
    co_return available;
}

// A finding counts only for the same base URL and model name, so changing either setting makes it
// void at once. It is returned as a copy, which stays valid after the lock is released.
std::optional<LocalModelServer::KnownAvailability>
LocalModelServer::known(const LocalModelEndpoint& where) const {
    const std::uint64_t now = options_.clock->nowNanos();
    const std::lock_guard lock(knownMutex_);
    if (!known_ || now >= known_->untilNanos || known_->endpoint.baseURL != where.baseURL ||
        known_->endpoint.model != where.model)
        return std::nullopt;
    return known_;
}

void LocalModelServer::remember(KnownAvailability found) {
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.availabilityLifetime);
    // A lifetime of zero or less turns remembering off, so isAvailable() asks the server on each
    // call.
    if (lifetime.count() <= 0) return forget();
    // A finding made at 10 s with a lifetime of 2 s holds until 12 s; at exactly 12 s known()
    // already treats it as expired.
    found.untilNanos = options_.clock->nowNanos() + static_cast<std::uint64_t>(lifetime.count());
    const std::lock_guard lock(knownMutex_);
    known_ = std::move(found);
}

// lastProbe_ is left as it is, so lastProbe() goes on reporting the last check even after a failed
// request.
void LocalModelServer::forget() {
    const std::lock_guard lock(knownMutex_);
    known_.reset();
}

std::optional<bool> LocalModelServer::lastProbe() const {
    const int probe = lastProbe_.load();
    if (probe == 0) return std::nullopt;
    return probe == 2;
}

// Tries the configured name, then the remembered first model, and only then the server's list. A
// name fetched from the list is not stored, so later calls fetch it again until a check remembers
// one. `where` is a reference and must stay alive across the await; sendCompletion() keeps it in
// its own frame.
boost::asio::awaitable<std::string> LocalModelServer::chooseModel(const LocalModelEndpoint& where) {
    if (!where.model.empty()) co_return where.model;
    if (const std::optional<KnownAvailability> found = known(where); found && !found->firstListed.empty())
        co_return found->firstListed;
    HTTPClientRequest request;
    request.url = where.baseURL + "/models";
    request.headers = {{"Accept", "application/json"}};
    request.timeout = options_.availabilityDeadline;
    request.maxBodyBytes = options_.maxReplyBytes;
    const HTTPClientResponse response = co_await http_->send(std::move(request));
    if (response.status != 200)
        throw std::runtime_error("The model server's list of models answered " +
                                 std::to_string(response.status) + ".");
    const JSONValue list = JSONValue::parse(response.body);
    const JSONValue* data = list["data"];
    const JSONValue* first = data ? (*data)[0] : nullptr;
    const JSONValue* id = first ? (*first)["id"] : nullptr;
    if (!id || !id->stringValue() || id->stringValue()->empty())
        throw std::runtime_error("The model server lists no model.");
    co_return *id->stringValue();
}

boost::asio::awaitable<std::string> LocalModelServer::complete(std::string instructions, std::string prompt,
                                                               const GenerationSchema* schema) {
    // A request that fails says more than the last check did: the next request asks again.
    try {
        co_return co_await sendCompletion(std::move(instructions), std::move(prompt), schema);
    } catch (...) {
        // The catch takes every exception and rethrows it unchanged, so the caller still learns
        // the cause.
        forget();
        throw;
    }
}

// The model is settled before the body is built, and fetching the list runs under
// availabilityDeadline, separately from requestTimeout. `schema` may be null but otherwise has to
// live until the await ends.
boost::asio::awaitable<std::string> LocalModelServer::sendCompletion(std::string instructions,
                                                                     std::string prompt,
                                                                     const GenerationSchema* schema) {
    const LocalModelEndpoint where = endpoint();
    const std::string model = co_await chooseModel(where);
    HTTPClientRequest request;
    request.method = "POST";
    request.url = where.baseURL + "/chat/completions";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = completionBody(model, instructions, prompt, schema);
    request.timeout = options_.requestTimeout;
    request.maxBodyBytes = options_.maxReplyBytes;
    const HTTPClientResponse response = co_await http_->send(std::move(request));
    if (response.status != 200)
        throw std::runtime_error("The model server answered " + std::to_string(response.status) + ".");
    const JSONValue reply = JSONValue::parse(response.body);
    const std::string* content = completionContent(reply);
    if (!content) throw std::runtime_error("The model server's reply holds no text.");
    // The text is copied into the result here, before `reply`, which owns it, is destroyed.
    co_return *content;
}

boost::asio::awaitable<std::string> LocalModelServer::respond(std::string instructions, std::string prompt) {
    co_return co_await complete(std::move(instructions), std::move(prompt), nullptr);
}

boost::asio::awaitable<JSONValue> LocalModelServer::respond(std::string instructions, std::string prompt,
                                                            const GenerationSchema& schema) {
    const std::string content = co_await complete(std::move(instructions), std::move(prompt), &schema);
    // Parsing and validation come after complete() has returned, so an answer of the wrong shape
    // throws but does not clear the remembered availability: the server did respond.
    JSONValue value = JSONValue::parse(content);
    schema.validate(value);
    co_return value;
}

// Reads the last check without any network traffic. No server, or no check so far, counts as
// unavailable, so refresh() has to run before this can turn true through this class.
bool LocalModelAvailability::onDeviceModelAvailable() const {
    return server_ && server_->lastProbe().value_or(false);
}

// Goes straight to checkAvailability(), past the remembered finding, and so updates what
// onDeviceModelAvailable() reads.
boost::asio::awaitable<bool> LocalModelAvailability::refresh() {
    if (!server_) co_return false;
    co_return co_await server_->checkAvailability();
}

} // namespace morvane
