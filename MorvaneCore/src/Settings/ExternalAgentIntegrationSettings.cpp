/*
 * Decides which external integrations may use a given model. Each integration has its own key
 * holding either a wildcard or a JSON array of model names, and a default selection applies when
 * nothing is stored. The check reads that text, parses it into a set and looks the model up.
 */
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"

#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ExternalAgentIntegrationSettings {

namespace {

// The selection as text. A settings file may hold the list as JSON rather than as its text;
// it reads as the text it stands for. A Boolean or a number selects nothing.
std::optional<std::string> storedSelection(const SettingsStore& settings, std::string_view key) {
    const std::optional<SettingsStore::Value> stored = settings.value(key);
    if (!stored) return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(&*stored)) return *text;
    if (const JSONValue* json = std::get_if<JSONValue>(&*stored)) {
        if (const std::string* text = json->stringValue()) return *text;
        return json->canonicalString();
    }
    // A present but unusable value still returns text rather than nothing, which keeps allows from
    // falling back to the default selection.
    return std::string();
}

} // namespace

std::string defaultsKey(ExternalAgentIntegration integration) {
    return "morvane.agents.external." + std::string(rawValue(integration)) + ".models";
}

// Only skills starts out open to every model; the other integrations must be given a selection.
std::string_view defaultModelSelection(ExternalAgentIntegration integration) {
    return integration == ExternalAgentIntegration::skills ? wildcard : std::string_view();
}

// The wildcard is tested before parsing because it is a bare marker, not a JSON array. Malformed
// JSON, or JSON that is not an array, selects no model.
std::set<std::string> models(std::string_view stored) {
    if (text::trimmed(stored) == wildcard) return {std::string(wildcard)};
    JSONValue parsed;
    try {
        parsed = JSONValue::parse(stored);
    } catch (const JSONError&) {
        return {}; // not a selection: no model
    }
    const JSONArray* array = parsed.arrayValue();
    if (!array) return {};
    std::set<std::string> names;
    for (const JSONValue& element : *array) {
        const std::string* name = element.stringValue();
        // One element of another type voids the whole list, including names already collected.
        if (!name) return {}; // an array of strings or nothing
        // Trimming serves only to skip blank names; the rest are stored as written, so surrounding
        // spaces count when matching.
        if (!text::trimmed(*name).empty()) names.insert(*name);
    }
    return names;
}

std::string encodedModels(const std::set<std::string>& names) {
    // The wildcard already covers the other names, so they are dropped from the encoded form.
    if (names.contains(std::string(wildcard))) return std::string(wildcard);
    JSONArray array;
    // The set iterates in sorted order, so equal sets give equal arrays.
    for (const std::string& name : names)
        array.push_back(JSONValue(name));
    return JSONValue(std::move(array)).canonicalString();
}

bool allows(ExternalAgentIntegration integration, const std::optional<std::string>& model,
            const SettingsStore& settings) {
    // Without a model name nothing is allowed, not even under the wildcard.
    if (!model || model->empty()) return false;
    const std::string selection = storedSelection(settings, defaultsKey(integration))
                                      .value_or(std::string(defaultModelSelection(integration)));
    const std::set<std::string> names = models(selection);
    return names.contains(std::string(wildcard)) || names.contains(*model);
}

std::set<ExternalAgentIntegration> enabledIntegrations(const std::optional<std::string>& model,
                                                       const SettingsStore& settings) {
    std::set<ExternalAgentIntegration> enabled;
    for (ExternalAgentIntegration integration : allCases<ExternalAgentIntegration>())
        if (allows(integration, model, settings)) enabled.insert(integration);
    return enabled;
}

} // namespace morvane::ExternalAgentIntegrationSettings
