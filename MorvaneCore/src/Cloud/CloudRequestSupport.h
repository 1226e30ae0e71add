#pragma once

// What the clients of the cloud services share in building their requests: the endpoint under
// a base URL, query text, and JSON bodies written in the order their members were given.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::cloud_request {

// `base` with `path` appended to its own path, so that a path in the base stays in front (one
// slash between them); nothing when the base is no absolute URL.
inline std::optional<std::string> endpoint(std::string_view base, std::string_view path) {
    auto parsed = boost::urls::parse_absolute_uri(base);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    std::string prefix(url.encoded_path());
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    url.set_encoded_path(prefix + std::string(path));
    return std::string(url.buffer());
}

// Everything but the unreserved characters of RFC 3986 percent-encoded: a "+" that some
// servers read as a space arrives as itself.
inline std::string queryEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            result.push_back(static_cast<char>(c));
            continue;
        }
        result.push_back('%');
        result.push_back(hex[c >> 4]);
        result.push_back(hex[c & 0xF]);
    }
    return result;
}

using Members = std::vector<std::pair<std::string, JSONValue>>;

// A compact JSON object with the members in the order given (no sorting). Raises JSONError
// for a value that has no JSON text (a non-finite number).
inline std::string objectText(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (text.size() > 1) text.push_back(',');
        jsontext::quote(text, key);
        text.push_back(':');
        if (!value.appendCanonical(text)) throw JSONError("Unsupported JSON value");
    }
    text.push_back('}');
    return text;
}

// The body as a JSON object, or nothing when it is no JSON or not an object at its top.
inline std::optional<JSONObject> parsedObject(std::string_view body) {
    try {
        JSONValue value = JSONValue::parse(body);
        if (JSONObject* object = value.mutableObject()) return std::move(*object);
    } catch (const JSONError&) {
    }
    return std::nullopt;
}

} // namespace morvane::cloud_request
