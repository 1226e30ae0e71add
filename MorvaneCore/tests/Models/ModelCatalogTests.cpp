/*
 * Checks the model catalog's lookups against one hand-kept table of models and against small
 * tables of edge cases. The first test compares the flat model list and each per-model lookup with
 * that table, and the wire catalog test pairs its own entries with the same table by position, so
 * row order matters as much as content. The tests between them cover identifiers outside the
 * table, the clamping of efforts, the grouping by backend, and the defaults read from a settings
 * store. Cases that need stored settings build a new in-memory store each time, so the tests share
 * no state that changes and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Settings/SettingValues.h"

namespace morvane {
namespace {

using testing::SettingValue;
using NameList = std::vector<std::string_view>;

// The effort lists are compared as ordered vectors, so the order here is part of what is checked.
// The last entry matters most: it is what an effort outside the list is clamped to.
const NameList allFive{"low", "medium", "high", "xhigh", "max"};
const NameList firstFour{"low", "medium", "high", "xhigh"};
const NameList autoOnly{"auto"};

// Copies the span into a vector, because std::span has no operator== for EXPECT_EQ to use. Only
// the views are copied; the characters stay where the catalog keeps them.
NameList listedNames(std::span<const std::string_view> items) {
    return {items.begin(), items.end()};
}

// One model and the answers expected for it. The text fields are views and `efforts` is a
// reference, so a row owns nothing and must be built from literals and the lists above. An effort
// list written in place would be destroyed after the rows are copied into the vector, leaving the
// reference dangling.
struct Row {
    std::string_view model;
    std::string_view displayName;
    BackendID backend;
    const NameList& efforts;
    std::int64_t contextWindow;
    // Absent means that no badge is shown. It can't be worked out from the window: claude-opus-5
    // and claude-fable-5 both have 1'000'000, but only the first carries "1M".
    std::optional<std::string_view> badge;
    // The pairing is not symmetric, so both directions have to be written out: claude-opus-5 leads
    // to gpt-5.5, while gpt-5.5 leads back to claude-opus-4-8[1m].
    std::optional<std::string_view> alternative;
};

// Every offered model with what each lookup answers for it, in catalog order.
const std::vector<Row>& catalogRows() {
    // Built on the first call and kept until the program ends, so references to its rows stay
    // valid in the tests. A model added to the catalog needs a row at the same position here, and
    // the group sizes and per-backend lists further down change with it.
    static const std::vector<Row> rows{
        {"claude-opus-5", "Opus 5", BackendID::claudeCode, allFive, 1'000'000, "1M", "gpt-5.5"},
        {"claude-fable-5", "Fable 5", BackendID::claudeCode, allFive, 1'000'000, std::nullopt, "gpt-5.5"},
        {"claude-opus-4-8[1m]", "Opus 4.8", BackendID::claudeCode, allFive, 1'000'000, "1M", "gpt-5.5"},
        {"claude-opus-4-8", "Opus 4.8", BackendID::claudeCode, allFive, 256'000, "256K", "gpt-5.5"},
        {"claude-sonnet-5", "Sonnet 5", BackendID::claudeCode, allFive, 1'000'000, std::nullopt, "gpt-5.4"},
        {"claude-sonnet-4-6", "Sonnet 4.6", BackendID::claudeCode, allFive, 200'000, std::nullopt, "gpt-5.4"},
        {"claude-haiku-4-5", "Haiku 4.5", BackendID::claudeCode, allFive, 200'000, std::nullopt,
         "gpt-5.4-mini"},
        {"gpt-5.6-sol", "GPT-5.6 Sol", BackendID::codex, firstFour, 350'000, std::nullopt, std::nullopt},
        {"gpt-5.6-terra", "GPT-5.6 Terra", BackendID::codex, firstFour, 350'000, std::nullopt, std::nullopt},
        {"gpt-5.6-luna", "GPT-5.6 Luna", BackendID::codex, firstFour, 350'000, std::nullopt, std::nullopt},
        {"gpt-5.5", "GPT-5.5", BackendID::codex, firstFour, 350'000, std::nullopt, "claude-opus-4-8[1m]"},
        {"gpt-5.4", "GPT-5.4", BackendID::codex, firstFour, 350'000, std::nullopt, "claude-sonnet-5"},
        {"gpt-5.4-mini", "GPT-5.4 Mini", BackendID::codex, firstFour, 350'000, std::nullopt,
         "claude-haiku-4-5"},
        {"grok-build", "Grok Build", BackendID::grok, autoOnly, 256'000, std::nullopt, std::nullopt},
        {"opencode", "OpenCode", BackendID::opencode, autoOnly, 200'000, std::nullopt, std::nullopt},
        {"openclaw", "OpenClaw", BackendID::openclaw, autoOnly, 200'000, std::nullopt, std::nullopt},
        {"hermes", "Hermes", BackendID::hermes, autoOnly, 200'000, std::nullopt, std::nullopt},
        {"cursor-agent", "Cursor Agent", BackendID::cursorAgent, autoOnly, 200'000, std::nullopt,
         std::nullopt},
        {"acp-agent", "Custom ACP", BackendID::acp, autoOnly, 200'000, std::nullopt, std::nullopt},
    };
    return rows;
}

TEST(ModelCatalog, EveryOfferedModelAnswersItsRowInCatalogOrder) {
    NameList order;
    for (const auto& row : catalogRows())
        order.push_back(row.model);
    // The whole order is compared first because the loop below looks models up by name: it would
    // not notice one that the catalog offers and the table lacks, or two that are swapped.
    EXPECT_EQ(listedNames(ModelCatalog::models()), order);

    for (const auto& row : catalogRows()) {
        SCOPED_TRACE(row.model);
        EXPECT_EQ(ModelCatalog::displayName(row.model), row.displayName);
        EXPECT_EQ(backendForModel(row.model), row.backend);
        EXPECT_EQ(listedNames(ModelCatalog::efforts(row.model)), row.efforts);
        EXPECT_EQ(ModelCatalog::contextWindow(row.model), row.contextWindow);
        EXPECT_EQ(ModelCatalog::contextBadge(row.model), row.badge);
        EXPECT_EQ(ModelCatalog::crossProviderAlternative(row.model), row.alternative);
    }
}

// Identifiers outside the table: a name made from the identifier, the windows of the prefix
// rules, no badge and no alternative.
TEST(ModelCatalog, UnknownIdentifiersGetMadeUpNamesAndPrefixRules) {
    // A leading "claude-" is dropped, the first remaining dash becomes a space and later ones
    // become dots: "claude-sonnet-4-7" gives "sonnet", "4", "7" and so "Sonnet 4.7". Empty pieces
    // vanish, as in "my--model". A bracketed suffix moves to the end in upper case and
    // parentheses, and text after it is lost, as "-beta" is in the last bracket case.
    const std::pair<std::string_view, std::string_view> names[] = {
        {"claude-sonnet-4-7", "Sonnet 4.7"},
        {"claude-opus-4-1[1m]", "Opus 4.1 (1M)"},
        {"gpt-5.5-codex", "Gpt 5.5.codex"},
        {"o3", "O3"},
        {"my--model", "My model"},
        {"x[1m", "X[1m"},                   // no closing bracket: no suffix
        {"claude-", "claude-"},             // nothing after the prefix: unchanged
        {"claude-[1m]", "claude-[1m]"},     // only a suffix: unchanged
        {"Claude-Opus-5", "Claude Opus.5"}, // the table and the prefix are case-sensitive
        {"opus]1m[x", "Opus]1m[x"},         // a "]" before the "[" brackets nothing
        {"opus]x[1m]", "Opus]x[1m]"},       // ... even when another "]" closes the "[" later
        {"opus-4[1m]-beta", "Opus 4 (1M)"},
        {"-", "-"},
        {"", ""},
        {"\xC3\xA9lan-2", "\xC3\x89lan 2"}, // the first letter upper-cased as Unicode text
    };
    for (const auto& [model, expected] : names)
        EXPECT_EQ(ModelCatalog::displayName(model), expected) << model;

    // The longer prefix decides between relatives: "claude-opus-5-x" gets 1'000'000 and
    // "claude-opus-4-8-x" gets 256'000. Matching is case-sensitive, so "Grok-4" misses the rule
    // that "grok-4" meets and gets 200'000, the same as the wholly unknown "mystery". "gpt-4o"
    // gets that value too, unlike "gpt-5-pro".
    const std::pair<std::string_view, std::int64_t> windows[] = {
        {"claude-opus-4-1[1m]", 1'000'000},
        {"claude-fable-6", 1'000'000},
        {"claude-sonnet-5-1", 1'000'000},
        {"claude-opus-5-x", 1'000'000},
        {"claude-opus-4-8-x", 256'000},
        {"gpt-5-pro", 350'000},
        {"gpt-4o", 200'000},
        {"grok-4", 256'000},
        {"Grok-4", 200'000},
        {"o3", 200'000},
        {"mystery", 200'000},
    };
    for (const auto& [model, expected] : windows)
        EXPECT_EQ(ModelCatalog::contextWindow(model), expected) << model;

    // The badge and the alternative need the exact identifier.
    for (std::string_view model : {"claude-opus-4-1[1m]", "Claude-Opus-5", "claude-opus-5 ", "GPT-5.5"}) {
        // Neither case nor surrounding space is forgiven: "claude-opus-5 " with its trailing space
        // finds nothing, although "claude-opus-5" has both a badge and an alternative.
        EXPECT_EQ(ModelCatalog::contextBadge(model), std::nullopt) << model;
        EXPECT_EQ(ModelCatalog::crossProviderAlternative(model), std::nullopt) << model;
    }
}

TEST(ModelCatalog, EffortsFollowTheBackendOfTheIdentifier) {
    EXPECT_EQ(listedNames(ModelCatalog::efforts()), allFive);
    EXPECT_EQ(listedNames(ModelCatalog::autoEfforts()), autoOnly);
    // Here the family is found more loosely than for the context window: "GPT-9" matches in spite
    // of its case, and "my-codex-build" matches in the middle of the name. An identifier that no
    // family claims, the empty one included, gets all five efforts.
    const std::pair<std::string_view, const NameList&> cases[] = {
        {"o3-mini", firstFour}, {"my-codex-build", firstFour}, {"GPT-9", firstFour},
        {"grok-4", autoOnly},   {"cursor-fast", autoOnly},     {"mystery", allFive},
        {"", allFive},          {"Claude-Next", allFive},
    };
    for (const auto& [model, expected] : cases)
        EXPECT_EQ(listedNames(ModelCatalog::efforts(model)), expected) << model;
}

TEST(ModelCatalog, ClampedEffortKeepsOfferedEffortsAndTheOrchestraSentinel) {
    struct Case {
        std::string_view effort, model, expected;
    };
    // An effort the model doesn't offer becomes the last one in its list, not the nearest: "max"
    // on gpt-5.5 gives "xhigh", but "auto" on claude-opus-5 gives "max". The sentinel is
    // recognised whatever its case or surrounding space and returned unchanged, even for a model
    // that offers only "auto". "ULTRACODE" passes through in the same way, though no effort list
    // names it.
    const Case cases[] = {
        {"max", "gpt-5.5", "xhigh"},
        {"high", "grok-build", "auto"},
        {"auto", "claude-opus-5", "max"},
        {"HIGH", "claude-opus-5", "max"}, // no case folding
        {"medium", "gpt-5.5", "medium"},
        {"", "mystery", "max"},
        {"orchestra", "grok-build", "orchestra"},
        {" Orchestra\n", "gpt-5.5", " Orchestra\n"}, // any spelling of the sentinel stays as it is
        {"ULTRACODE", "claude-opus-5", "ULTRACODE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelCatalog::clampedEffort(c.effort, c.model), c.expected)
            << c.effort << " for " << c.model;
}

TEST(ModelCatalog, ModelsOfABackendAndGroupsByBackend) {
    const NameList gpt{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.4", "gpt-5.4-mini"};
    EXPECT_EQ(ModelCatalog::models(BackendID::codex), gpt);
    // No row names codexExec as its backend, yet asking for its models gives the codex list rather
    // than an empty one.
    EXPECT_EQ(ModelCatalog::models(BackendID::codexExec), gpt);
    EXPECT_EQ(ModelCatalog::models(BackendID::claudeCode),
              (NameList{"claude-opus-5", "claude-fable-5", "claude-opus-4-8[1m]", "claude-opus-4-8",
                        "claude-sonnet-5", "claude-sonnet-4-6", "claude-haiku-4-5"}));
    EXPECT_EQ(ModelCatalog::models(BackendID::acp), (NameList{"acp-agent"}));

    const auto groups = ModelCatalog::modelGroups();
    std::vector<std::size_t> sizes;
    NameList joined;
    for (const auto& group : groups) {
        sizes.push_back(group.size());
        joined.insert(joined.end(), group.begin(), group.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 6, 1, 1, 1, 1, 1, 1}));
    // Together with the sizes (7 + 6 + six single models = 19), this shows that the groups are
    // consecutive runs of the flat list, with no model left out or repeated.
    EXPECT_EQ(joined, listedNames(ModelCatalog::models()));
    EXPECT_EQ(groups[2], (NameList{"grok-build"}));
}

// A provider's fallback must be one of its own models with an effort that model offers, or a
// new chat would start on the wrong backend or with an effort the agent refuses.
TEST(ModelCatalog, ProviderDefaultsAreOfferedModelsOfTheirBackend) {
    std::vector<BackendID> order;
    for (const auto& row : ModelCatalog::providerDefaults()) {
        SCOPED_TRACE(row.model);
        order.push_back(row.backend);
        EXPECT_EQ(backendForModel(row.model), row.backend);
        // Clamping replaces an effort that the model lacks, so getting the same value back shows
        // that the model offers it.
        EXPECT_EQ(ModelCatalog::clampedEffort(row.effort, row.model), row.effort);
    }
    // Order counts here, because the first connected provider in this list supplies the default:
    // with opencode and grok both connected, the resolved model is "grok-build".
    EXPECT_EQ(order, (std::vector<BackendID>{BackendID::claudeCode, BackendID::codex, BackendID::grok,
                                             BackendID::opencode, BackendID::openclaw, BackendID::hermes,
                                             BackendID::cursorAgent, BackendID::acp}));
    EXPECT_EQ(ModelCatalog::autoReasoningBackends(),
              (std::set<BackendID>{BackendID::grok, BackendID::opencode, BackendID::openclaw,
                                   BackendID::hermes, BackendID::cursorAgent, BackendID::acp}));
    const auto choices = ModelCatalog::orchestraMaxWorkerChoices();
    EXPECT_EQ(std::vector<std::int64_t>(choices.begin(), choices.end()),
              (std::vector<std::int64_t>{0, 2, 3, 4, 6, 8, 12, 16}));
    EXPECT_EQ(ModelCatalog::orchestraEffort, "orchestra");
}

TEST(ModelCatalog, ResolvedDefaultPrefersTheStoredModelWhenItsBackendIsConnected) {
    // An empty optional means that the key is never written. That is a different input from a
    // stored value of the wrong kind, though both should end in the same result.
    struct Case {
        std::optional<SettingValue> model, effort;
        std::set<BackendID> connected;
        ModelCatalog::ModelChoice expected;
    };
    const auto text = [](const char* s) { return std::optional<SettingValue>(SettingValue(std::string(s))); };
    // A stored model without a stored effort gets "high", even for codex, whose own default effort
    // is "medium"; the provider's effort is used only together with the provider's model.
    const Case cases[] = {
        // Nothing stored.
        {std::nullopt, std::nullopt, {BackendID::claudeCode}, {"claude-opus-5", "high"}},
        {std::nullopt, std::nullopt, {BackendID::codex}, {"gpt-5.5", "medium"}},
        {std::nullopt, std::nullopt, {BackendID::opencode, BackendID::grok}, {"grok-build", "auto"}},
        {std::nullopt, std::nullopt, {}, {"claude-opus-5", "high"}},
        // A stored model whose backend is connected gets its effort clamped.
        {text("gpt-5.5"), text("max"), {BackendID::codex}, {"gpt-5.5", "xhigh"}},
        {text("gpt-5.5"), text("orchestra"), {BackendID::codex}, {"gpt-5.5", "orchestra"}},
        {text("gpt-5.5"), std::nullopt, {BackendID::codex, BackendID::claudeCode}, {"gpt-5.5", "high"}},
        // Nothing connected: the stored choice stands, unclamped.
        {text("gpt-5.5"), text("max"), {}, {"gpt-5.5", "max"}},
        // Its backend is not connected: the first connected provider's default, as it stands.
        {text("gpt-5.5"), text("max"), {BackendID::hermes, BackendID::acp}, {"hermes", "auto"}},
        // codexExec is never a model's backend and has no default row.
        {text("gpt-5.5"), text("low"), {BackendID::codexExec}, {"gpt-5.5", "low"}},
        // A model no backend claims never counts as connected.
        {text("mystery"), text("low"), {BackendID::claudeCode}, {"claude-opus-5", "high"}},
        // Values of another kind count as absent.
        {SettingValue(std::int64_t(5)),
         SettingValue(true),
         {BackendID::claudeCode},
         {"claude-opus-5", "high"}},
    };
    for (const auto& c : cases) {
        // A new store for each case, so that a model or effort written by one case can't stand in
        // for a value the next one leaves absent.
        InMemorySettingsStore settings;
        if (c.model) settings.set(ModelCatalog::defaultModelKey, *c.model);
        if (c.effort) settings.set(ModelCatalog::defaultEffortKey, *c.effort);
        const auto chosen = ModelCatalog::resolvedDefault(c.connected, settings);
        EXPECT_EQ(chosen.model, c.expected.model);
        EXPECT_EQ(chosen.effort, c.expected.effort);
        // Resolving reads the settings and leaves them as they were.
        EXPECT_EQ(settings.value(ModelCatalog::defaultModelKey), c.model);
    }
}

TEST(ModelCatalog, StoredDefaultWorkerLimitIsTakenAsItIs) {
    // With nothing usable stored the limit is 4. A floating-point value counts only when it is
    // whole, so 6.0 gives 6 and 6.5 gives 4. Text is not parsed and a boolean is not read as a
    // number: "8" and true both give 4.
    const std::pair<std::optional<SettingValue>, std::int64_t> cases[] = {
        {std::nullopt, 4},
        {SettingValue(std::int64_t(0)), 0},
        {SettingValue(std::int64_t(100)), 100}, // not clamped to the offered choices
        {SettingValue(std::int64_t(-3)), -3},
        {SettingValue(6.0), 6},
        {SettingValue(6.5), 4},
        {SettingValue(std::string("8")), 4},
        {SettingValue(true), 4},
        {SettingValue(JSONValue::array({})), 4},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore settings;
        if (stored) settings.set(ModelCatalog::defaultOrchestraMaxConcurrentWorkersKey, *stored);
        EXPECT_EQ(ModelCatalog::storedDefaultOrchestraMaxWorkers(settings), expected);
    }
    // The key is spelled out because settings already saved under it would no longer be found if
    // the constant changed.
    EXPECT_EQ(ModelCatalog::defaultOrchestraMaxConcurrentWorkersKey,
              "morvane.defaultOrchestraMaxConcurrentWorkers");
}

TEST(ModelCatalog, WireCatalogCarriesEveryModelAsTheCatalogDescribesIt) {
    const WireModelCatalog catalog = ModelCatalog::wireCatalog();
    ASSERT_EQ(catalog.groups.size(), 8u);
    // Only these two efforts have a display name of their own; any other is shown as its
    // identifier, as "xhigh" is at the end of this test.
    EXPECT_EQ(catalog.effortDisplayNames,
              (std::map<std::string, std::string>{{"auto", "Auto"}, {"orchestra", "Radodedov"}}));
    EXPECT_EQ(catalog.orchestraSentinel, "orchestra");
    EXPECT_EQ(catalog.orchestraRequiresControlNote, "Requires Morvane Control");
    // The same pair that resolving the default gives when nothing is stored and nothing is
    // connected.
    EXPECT_EQ(catalog.fallbackModel, "claude-opus-5");
    EXPECT_EQ(catalog.fallbackEffort, "high");

    const auto all = catalog.allModels();
    // Must stop the test on a mismatch, since the loop below uses one index for both lists and
    // would read past the end of the table if the wire catalog had more models.
    ASSERT_EQ(all.size(), catalogRows().size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = catalogRows()[i];
        const WireModelCatalog::Model& entry = all[i];
        SCOPED_TRACE(row.model);
        EXPECT_EQ(entry.sku, row.model);
        EXPECT_EQ(entry.displayName, row.displayName);
        EXPECT_EQ(entry.backend, row.backend);
        // The row's view is turned into an owned string first, so that both sides are optional
        // strings; an absent badge must stay absent rather than arrive as empty text.
        EXPECT_EQ(entry.contextBadge, row.badge ? std::optional<std::string>(*row.badge) : std::nullopt);
        EXPECT_EQ(entry.contextWindow, row.contextWindow);
        EXPECT_EQ(entry.efforts, std::vector<std::string>(row.efforts.begin(), row.efforts.end()));
        // The noun depends on the backend and not on how many efforts there are: grok-build, with
        // only "auto", still says "Reasoning".
        EXPECT_EQ(entry.effortNoun, row.backend == BackendID::claudeCode ? "Effort" : "Reasoning");
        // What a peer shows, the host would have shown.
        EXPECT_EQ(catalog.displayName(row.model), ModelCatalog::displayName(row.model));
    }
    // Each group holds one backend.
    for (const auto& group : catalog.groups)
        for (const auto& entry : group)
            EXPECT_EQ(entry.backend, group.front().backend) << entry.sku;
    // Two identifiers share a name; peers still tell them apart by the badge.
    EXPECT_EQ(catalog.contextBadge("claude-opus-4-8[1m]"), "1M");
    EXPECT_EQ(catalog.contextBadge("claude-opus-4-8"), "256K");
    EXPECT_EQ(catalog.effortDisplayName("auto"), "Auto");
    EXPECT_EQ(catalog.effortDisplayName("xhigh"), "xhigh");
}

} // namespace
} // namespace morvane
