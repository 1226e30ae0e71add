/*
 * Answers questions about models from constant tables: which exist, which efforts each offers, how
 * they are named and what to pick by default. The row order of the main table drives the lists and
 * groups, and a row's backend comes from backendForModel, with Claude Code as the fallback.
 * Identifiers outside the table still get an answer, through a generated name, prefix rules and
 * general fallbacks. wireCatalog runs the same functions over each group to build the form sent to
 * clients, so a changed row or rule shows up there as well.
 */
#include "MorvaneCore/Models/ModelCatalog.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "MorvaneProtocol/Text.h"

namespace morvane::ModelCatalog {

namespace {

struct Entry {
    std::string_view model;
    std::string_view displayName;
};

// Two identifiers share "Opus 4.8"; only their badges tell them apart. "[1m]" marks the
// one-million-token variant of a model.
constexpr std::array<Entry, 19> table{{
    {"claude-opus-5", "Opus 5"},
    {"claude-fable-5", "Fable 5"},
    {"claude-opus-4-8[1m]", "Opus 4.8"},
    {"claude-opus-4-8", "Opus 4.8"},
    {"claude-sonnet-5", "Sonnet 5"},
    {"claude-sonnet-4-6", "Sonnet 4.6"},
    {"claude-haiku-4-5", "Haiku 4.5"},
    {"gpt-5.6-sol", "GPT-5.6 Sol"},
    {"gpt-5.6-terra", "GPT-5.6 Terra"},
    {"gpt-5.6-luna", "GPT-5.6 Luna"},
    {"gpt-5.5", "GPT-5.5"},
    {"gpt-5.4", "GPT-5.4"},
    {"gpt-5.4-mini", "GPT-5.4 Mini"},
    {"grok-build", "Grok Build"},
    {"opencode", "OpenCode"},
    {"openclaw", "OpenClaw"},
    {"hermes", "Hermes"},
    {"cursor-agent", "Cursor Agent"},
    {"acp-agent", "Custom ACP"},
}};

// Built at compile time from the table, so that models() can return a span over static storage and
// the two lists cannot drift apart.
constexpr auto identifiers = [] {
    std::array<std::string_view, table.size()> out{};
    for (std::size_t i = 0; i < table.size(); ++i)
        out[i] = table[i].model;
    return out;
}();

// The order matters: Codex gets a prefix of this list, and clampedEffort falls back to the last
// effort offered.
constexpr std::array<std::string_view, 5> allEfforts{"low", "medium", "high", "xhigh", "max"};
// Codex stops at "xhigh".
constexpr std::size_t codexEffortCount = 4;
constexpr std::array<std::string_view, 1> autoOnly{"auto"};

// Also an order of preference: resolvedDefault takes the first row whose backend is connected.
constexpr std::array<ProviderDefault, 8> defaults{{
    {BackendID::claudeCode, "claude-opus-5", "high"},
    {BackendID::codex, "gpt-5.5", "medium"},
    {BackendID::grok, "grok-build", "auto"},
    {BackendID::opencode, "opencode", "auto"},
    {BackendID::openclaw, "openclaw", "auto"},
    {BackendID::hermes, "hermes", "auto"},
    {BackendID::cursorAgent, "cursor-agent", "auto"},
    {BackendID::acp, "acp-agent", "auto"},
}};

constexpr std::array<std::int64_t, 8> workerChoices{0, 2, 3, 4, 6, 8, 12, 16};

constexpr std::string_view fallbackModel = "claude-opus-5";
constexpr std::string_view fallbackEffort = "high";
constexpr std::int64_t fallbackOrchestraMaxWorkers = 4;
constexpr std::string_view orchestraLabel = "Radodedov";
constexpr std::string_view orchestraRequiresControlNote = "Requires Morvane Control";

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The backend of a catalog row; an identifier no backend claims runs on Claude Code.
BackendID rowBackend(std::string_view model) {
    return backendForModel(model).value_or(BackendID::claudeCode);
}

std::string_view effortNoun(BackendID backend) {
    return backend == BackendID::codex || autoReasoningBackends().contains(backend) ? "Reasoning" : "Effort";
}

// The result may be a view of the argument itself, so it must not outlive that text. wireCatalog
// relies on an unlabelled effort coming back unchanged.
std::string_view effortLabel(std::string_view effort) {
    if (OrchestrationMode::isOrchestra(std::string(effort))) return orchestraLabel;
    if (effort == "auto") return "Auto";
    return effort;
}

std::vector<std::string> copied(std::span<const std::string_view> items) {
    return {items.begin(), items.end()};
}

// The first character upper-cased, the rest as it is.
std::string capitalised(std::string_view piece) {
    const std::string first = text::prefixCharacters(piece, 1);
    return text::uppercased(first) + std::string(piece.substr(first.size()));
}

// Splits at dashes and drops empty pieces, so "a--b-" gives "a" and "b". The views point into the
// caller's text.
std::vector<std::string_view> pieces(std::string_view name) {
    std::vector<std::string_view> out;
    while (!name.empty()) {
        const auto dash = name.find('-');
        const std::string_view piece = name.substr(0, dash);
        if (!piece.empty()) out.push_back(piece);
        if (dash == std::string_view::npos) break;
        name.remove_prefix(dash + 1);
    }
    return out;
}

// A readable name for an identifier outside the table: "claude-" dropped, the dashed version
// dotted, a bracketed variant upper-cased in parentheses.
std::string prettify(std::string_view model) {
    // Valid text, so that the first character's bytes can be cut off as they are.
    const std::string identifier = text::repairedUTF8(model);
    // As an example, "claude-opus-4-9[1m]" loses its prefix, "[1m]" becomes the suffix " (1M)",
    // and "opus-4-9" splits into "opus", "4" and "9". The first piece is capitalised and the
    // others are joined by dots, which gives "Opus 4.9 (1M)".
    std::string_view rest = identifier;
    if (startsWith(rest, "claude-")) rest.remove_prefix(7);

    std::string suffix;
    std::string_view name = rest;
    const auto open = rest.find('[');
    const auto close = rest.find(']');
    // A "]" before the first "[" brackets nothing, so such a text gets no suffix.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        suffix = " (" + text::uppercased(rest.substr(open + 1, close - open - 1)) + ")";
        name = rest.substr(0, open);
    }

    const auto parts = pieces(name);
    // Nothing is left to name when the text was just "claude-", dashes or a bracketed part, so the
    // identifier is shown whole.
    if (parts.empty()) return identifier;
    std::string out = capitalised(parts.front());
    std::string version;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) version += '.';
        version += parts[i];
    }
    if (!version.empty()) out += " " + version;
    return out + suffix;
}

std::optional<std::int64_t> wholeNumber(const SettingsStore::Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    // A number written as 4.0 is still 4; 4.5 is no count of workers.
    if (const auto* d = std::get_if<double>(&value)) {
        constexpr double limit = 9223372036854775808.0; // 2^63
        // The range is checked before the cast because converting an out-of-range double is
        // undefined. The upper bound is exclusive, as 2^63 itself does not fit, while -2^63 does.
        // NaN fails the first comparison and the infinities fail the range.
        if (std::trunc(*d) == *d && *d >= -limit && *d < limit) return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

} // namespace

std::span<const std::string_view> models() {
    return identifiers;
}

std::span<const std::string_view> efforts() {
    return allEfforts;
}

std::span<const std::string_view> autoEfforts() {
    return autoOnly;
}

const std::set<BackendID>& autoReasoningBackends() {
    static const std::set<BackendID> backends{BackendID::grok,   BackendID::opencode,    BackendID::openclaw,
                                              BackendID::hermes, BackendID::cursorAgent, BackendID::acp};
    return backends;
}

std::span<const ProviderDefault> providerDefaults() {
    return defaults;
}

std::span<const std::int64_t> orchestraMaxWorkerChoices() {
    return workerChoices;
}

// A model that no backend claims gets the full list, the same as a Claude Code one, because an
// empty optional compares unequal to codex.
std::span<const std::string_view> efforts(std::string_view model) {
    const auto backend = backendForModel(model);
    if (backend && autoReasoningBackends().contains(*backend)) return autoOnly;
    if (backend == BackendID::codex) return std::span(allEfforts).first(codexEffortCount);
    return allEfforts;
}

// An orchestra effort passes through for whichever model. Otherwise an effort the model does not
// offer becomes the last one it does: "max" on a Codex model becomes "xhigh", "high" on an
// automatic backend becomes "auto", and "auto" on a model with all five efforts becomes "max".
std::string clampedEffort(std::string_view effort, std::string_view model) {
    if (OrchestrationMode::isOrchestra(std::string(effort))) return std::string(effort);
    const auto offered = efforts(model);
    if (std::find(offered.begin(), offered.end(), effort) != offered.end()) return std::string(effort);
    return std::string(offered.empty() ? fallbackEffort : offered.back());
}

std::vector<std::string_view> models(BackendID backend) {
    // codexExec has no rows of its own; it shares those of codex.
    const BackendID wanted = backend == BackendID::codexExec ? BackendID::codex : backend;
    std::vector<std::string_view> out;
    for (const auto& entry : table)
        if (rowBackend(entry.model) == wanted) out.push_back(entry.model);
    return out;
}

std::vector<std::vector<std::string_view>> modelGroups() {
    std::vector<std::vector<std::string_view>> groups;
    std::optional<BackendID> previous;
    for (const auto& entry : table) {
        const BackendID backend = rowBackend(entry.model);
        // The empty `previous` differs from the first backend, so a group exists before back() is
        // used. Just neighbouring rows are compared, so the rows of one backend must stay together
        // in the table or it would get two groups.
        if (backend != previous) groups.emplace_back();
        groups.back().push_back(entry.model);
        previous = backend;
    }
    return groups;
}

std::string displayName(std::string_view model) {
    for (const auto& entry : table)
        if (entry.model == model) return std::string(entry.displayName);
    return prettify(model);
}

// The first match wins, so the "[1m]" test has to come before the prefixes: "claude-opus-4-8[1m]"
// gives 1,000,000, while "claude-opus-4-8" goes on to 256,000. Prefixes let longer identifiers of
// a family share its size.
std::int64_t contextWindow(std::string_view model) {
    if (model.find("[1m]") != std::string_view::npos) return 1'000'000;
    if (startsWith(model, "claude-fable") || startsWith(model, "claude-sonnet-5") ||
        startsWith(model, "claude-opus-5"))
        return 1'000'000;
    if (startsWith(model, "claude-opus-4-8")) return 256'000;
    if (startsWith(model, "gpt-5")) return 350'000;
    if (startsWith(model, "grok")) return 256'000;
    return 200'000;
}

// Compares whole identifiers, unlike contextWindow, so a model can have a window of a million
// tokens and no badge, as "claude-fable-5" does.
std::optional<std::string_view> contextBadge(std::string_view model) {
    if (model == "claude-opus-5" || model == "claude-opus-4-8[1m]") return "1M";
    if (model == "claude-opus-4-8") return "256K";
    return std::nullopt;
}

std::optional<std::string_view> crossProviderAlternative(std::string_view model) {
    // Not symmetric: each side goes to the other's closest match for its own tier.
    struct Pair {
        std::string_view from, to;
    };
    static constexpr std::array<Pair, 10> pairs{{
        {"claude-opus-5", "gpt-5.5"},
        {"claude-fable-5", "gpt-5.5"},
        {"claude-opus-4-8[1m]", "gpt-5.5"},
        {"claude-opus-4-8", "gpt-5.5"},
        {"claude-sonnet-5", "gpt-5.4"},
        {"claude-sonnet-4-6", "gpt-5.4"},
        {"claude-haiku-4-5", "gpt-5.4-mini"},
        {"gpt-5.5", "claude-opus-4-8[1m]"},
        {"gpt-5.4", "claude-sonnet-5"},
        {"gpt-5.4-mini", "claude-haiku-4-5"},
    }};
    // A model without a pair, such as "gpt-5.6-sol", has no alternative. The returned view points
    // at a literal and stays valid.
    for (const auto& pair : pairs)
        if (pair.from == model) return pair.to;
    return std::nullopt;
}

// A missing value and one that is not a whole number both give 4. A whole number comes back as
// stored, even when it is not among the offered choices: 5 stays 5.
std::int64_t storedDefaultOrchestraMaxWorkers(const SettingsStore& settings) {
    const auto stored = settings.value(defaultOrchestraMaxConcurrentWorkersKey);
    if (!stored) return fallbackOrchestraMaxWorkers;
    return wholeNumber(*stored).value_or(fallbackOrchestraMaxWorkers);
}

// Tries the stored choice first, then the first connected backend in the order of the defaults
// table, and with neither returns the stored choice as it is. If the stored model's backend is not
// connected and Codex is the first row that is, the result is "gpt-5.5" with "medium"; the stored
// effort is not carried over to another model.
ModelChoice resolvedDefault(const std::set<BackendID>& connected, const SettingsStore& settings) {
    const std::string model = settings.stringValue(defaultModelKey).value_or(std::string(fallbackModel));
    const std::string effort = settings.stringValue(defaultEffortKey).value_or(std::string(fallbackEffort));
    const auto backend = backendForModel(model);
    if (backend && connected.contains(*backend)) return {model, clampedEffort(effort, model)};
    for (const auto& row : defaults)
        if (connected.contains(row.backend)) return {std::string(row.model), std::string(row.effort)};
    return {model, effort};
}

WireModelCatalog wireCatalog() {
    WireModelCatalog catalog{
        .groups = {},
        .effortDisplayNames = {},
        .orchestraSentinel = std::string(orchestraEffort),
        .orchestraRequiresControlNote = std::string(orchestraRequiresControlNote),
        .fallbackModel = std::string(fallbackModel),
        .fallbackEffort = std::string(fallbackEffort),
    };
    for (const auto& group : modelGroups()) {
        auto& wireGroup = catalog.groups.emplace_back();
        for (std::string_view model : group) {
            const BackendID backend = rowBackend(model);
            const auto badge = contextBadge(model);
            wireGroup.push_back(WireModelCatalog::Model{
                .sku = std::string(model),
                .displayName = displayName(model),
                .backend = backend,
                .contextBadge = badge ? std::optional<std::string>(*badge) : std::nullopt,
                .contextWindow = contextWindow(model),
                .efforts = copied(efforts(model)),
                .effortNoun = std::string(effortNoun(backend)),
            });
            // Just labels that differ from the raw effort are sent: "auto" gets "Auto", while
            // "high" gets no entry. A reader of the map takes a missing effort as its own label.
            for (std::string_view effort : efforts(model))
                if (effortLabel(effort) != effort)
                    catalog.effortDisplayNames[std::string(effort)] = effortLabel(effort);
        }
    }
    // Set after the loops, so the sentinel has its label whether or not a model lists it.
    catalog.effortDisplayNames[std::string(orchestraEffort)] = orchestraLabel;
    return catalog;
}

} // namespace morvane::ModelCatalog
