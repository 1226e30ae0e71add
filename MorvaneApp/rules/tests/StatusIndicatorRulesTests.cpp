/*
 * Feeds hand-made provider reports to the status indicator rules and checks the pill, the
 * popover's header and quiet line, an incident's meta line, and whether a chat shows the pill.
 * Unresolved incidents decide the tone and wording, while an empty list of feeds means that
 * nothing is known yet. The chat and provider checks go through an in-memory settings store, where
 * an absent value, a stored value and a value of the wrong type can each lead to a different
 * answer.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using PillTone = StatusIndicatorRules::Tone;

// An unresolved incident unless told otherwise, with the single component "API" and no state or
// time. The meta line test starts from that bare form and adds parts to it.
StatusIncident pillIncident(std::string id, bool resolved = false) {
    return StatusIncident{.id = id,
                          .title = "Title " + id,
                          .url = std::nullopt,
                          .updatedAt = std::nullopt,
                          .state = std::nullopt,
                          .isResolved = resolved,
                          .components = {"API"}};
}

// Without incidents this is a provider that was asked and reported nothing, which is not the same
// as having no feed for it.
StatusFeed pillFeed(StatusProvider provider, std::vector<StatusIncident> incidents = {}) {
    return StatusFeed{.provider = provider, .incidents = std::move(incidents)};
}

TEST(StatusIndicatorRules, PillSaysWhatTheFeedsHold) {
    struct Case {
        // Says what would be wrong if the row failed, and is printed with the failure.
        const char* fault;
        std::vector<StatusFeed> feeds;
        bool monochrome;
        StatusIndicatorRules::Pill pill;
    };
    // No feeds gives the neutral "Status", never "Operational". Counting runs over all feeds, so 2
    // + 0 + 1 becomes "3 incidents", and the provider without any is not named. Monochrome turns
    // success into secondary but leaves the attention tone alone.
    const Case cases[] = {
        {"nothing fetched yet must not claim all is well",
         {},
         false,
         {"dot.radiowaves.up.forward", "Status", PillTone::secondary}},
        {"one incident is singular and names its provider",
         {pillFeed(StatusProvider::claude, {pillIncident("a")}), pillFeed(StatusProvider::openai)},
         false,
         {"exclamationmark.triangle.fill", "1 incident (Claude)", PillTone::attention}},
        {"incidents are counted over every feed, providers in feed order",
         {pillFeed(StatusProvider::claude, {pillIncident("a"), pillIncident("b")}),
          pillFeed(StatusProvider::openai), pillFeed(StatusProvider::xai, {pillIncident("c")})},
         false,
         {"exclamationmark.triangle.fill", "3 incidents (Claude, xAI)", PillTone::attention}},
        {"resolved incidents do not count",
         {pillFeed(StatusProvider::claude, {pillIncident("a", true)}), pillFeed(StatusProvider::xai)},
         false,
         {"checkmark.circle.fill", "Operational", PillTone::success}},
        {"monochrome greys out only the operational state",
         {pillFeed(StatusProvider::openai)},
         true,
         {"checkmark.circle.fill", "Operational", PillTone::secondary}},
        {"an incident keeps the attention colour in monochrome",
         {pillFeed(StatusProvider::openai, {pillIncident("x")})},
         true,
         {"exclamationmark.triangle.fill", "1 incident (OpenAI)", PillTone::attention}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusIndicatorRules::pill(c.feeds, c.monochrome), c.pill) << c.fault;
}

TEST(StatusIndicatorRules, PopoverHeaderAndQuietLine) {
    // Before the first feed, header and quiet line both avoid a verdict, in step with the pill.
    EXPECT_EQ(StatusIndicatorRules::popoverHeader({}),
              (StatusIndicatorRules::PopoverHeader{"dot.radiowaves.up.forward", PillTone::secondary,
                                                   "Service status"}));
    EXPECT_EQ(StatusIndicatorRules::quietLine({}), "Checking service status…");

    // A resolved incident is included on purpose: it must neither spoil the quiet state nor drop
    // its provider from the quiet line.
    const std::vector<StatusFeed> quiet = {pillFeed(StatusProvider::claude, {pillIncident("a", true)}),
                                           pillFeed(StatusProvider::xai)};
    EXPECT_EQ(StatusIndicatorRules::popoverHeader(quiet).title, "All systems operational");
    EXPECT_EQ(StatusIndicatorRules::popoverHeader(quiet).tone, PillTone::success);
    EXPECT_EQ(StatusIndicatorRules::quietLine(quiet), "Claude · xAI");

    const std::vector<StatusFeed> busy = {pillFeed(StatusProvider::claude),
                                          pillFeed(StatusProvider::openai, {pillIncident("o")})};
    EXPECT_EQ(StatusIndicatorRules::popoverHeader(busy).title, "Active incidents");
    // The size is asserted first because front() on an empty vector is undefined. The provider
    // without incidents is filtered out.
    ASSERT_EQ(StatusIndicatorRules::activeFeeds(busy).size(), 1u);
    EXPECT_EQ(StatusIndicatorRules::activeFeeds(busy).front().provider, StatusProvider::openai);
}

TEST(StatusIndicatorRules, MetaLineJoinsOnlyThePartsPresent) {
    // Ignores its date and returns fixed text, so the expectations depend on neither clock nor
    // locale.
    const auto relative = [](Date) { return std::string("5 min. ago"); };
    StatusIncident full = pillIncident("a");
    full.components = {"API", "Claude Code"};
    full.state = "investigating";
    full.updatedAt = Date::fromReferenceSeconds(1000);
    // Components are joined by commas, and the parts by a middle dot, in the order components,
    // state, time.
    EXPECT_EQ(StatusIndicatorRules::metaLine(full, relative),
              "API, Claude Code · investigating · 5 min. ago");
    StatusIncident bare = pillIncident("b");
    EXPECT_EQ(StatusIndicatorRules::metaLine(bare, relative), "API");
    // The state is still absent, so time follows the components directly, with no empty part or
    // doubled separator between them.
    bare.updatedAt = Date::fromReferenceSeconds(1000);
    EXPECT_EQ(StatusIndicatorRules::metaLine(bare, relative), "API · 5 min. ago");
}

TEST(StatusIndicatorRules, ChatRowPlacesThePillByVisibilityOverrideAndProvider) {
    const std::vector<StatusFeed> feeds = {pillFeed(StatusProvider::claude),
                                           pillFeed(StatusProvider::openai, {pillIncident("o")})};
    // Returns a copy of the feed, or nothing for a provider that has none, as with xAI here.
    const auto feedFor = [&](StatusProvider p) -> std::optional<StatusFeed> {
        for (const StatusFeed& f : feeds)
            if (f.provider == p) return f;
        return std::nullopt;
    };
    struct Case {
        const char* fault;
        std::optional<std::string> visibility; // stored text; none = absent
        std::optional<bool> override;
        std::optional<std::string> model;
        bool shows;
    };
    // An absent visibility counts as "everywhere", and then neither override nor model matters.
    // Under "homeOnly" the pill needs a model whose provider has an active incident and an
    // override that is not false; an absent override counts as on. An unknown text is read as
    // "homeOnly", not as the default for an absent value.
    const Case cases[] = {
        {"everywhere shows in every chat", std::nullopt, false, "claude-opus-5", true},
        {"everywhere shows even without a provider", "everywhere", std::nullopt, "no-such-model", true},
        {"a Codex chat during an OpenAI incident", "homeOnly", std::nullopt, "gpt-5.5", true},
        {"the override off never shows", "homeOnly", false, "gpt-5.5", false},
        {"a quiet provider does not show", "homeOnly", true, "claude-opus-5", false},
        {"a backend without a status provider never shows", "homeOnly", true, "no-such-model", false},
        {"no model never shows", "homeOnly", true, std::nullopt, false},
        {"an unknown stored text reads as homeOnly", "sometimes", true, "claude-opus-5", false},
        {"an unknown stored text still honours the override", "sometimes", true, "gpt-5.5", true},
    };
    for (const Case& c : cases) {
        // A new store for each row, and values are written only when the row has them, so "absent"
        // is really absent and not left over from the row before.
        InMemorySettingsStore settings;
        if (c.visibility) settings.set(StatusIndicatorSettings::visibilityKey, *c.visibility);
        if (c.override) settings.set(StatusIndicatorSettings::chatIncidentOverrideKey, *c.override);
        EXPECT_EQ(StatusIndicatorRules::showsInChat(settings, c.model, feedFor), c.shows) << c.fault;
    }
}

TEST(StatusIndicatorSettings, StoredProvidersCountAllButAStoredFalse) {
    InMemorySettingsStore settings;
    // Nothing is stored yet, so all three providers are on by default.
    EXPECT_EQ(
        StatusIndicatorSettings::storedEnabledProviders(settings),
        (std::set<StatusProvider>{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai}));
    EXPECT_EQ(StatusIndicatorSettings::providerKey(StatusProvider::openai),
              "morvane.status.provider.openai.enabled");
    settings.set(StatusIndicatorSettings::providerKey(StatusProvider::openai), false);
    // The word "no" must not be read as false, so xAI stays in the set while openai, with a real
    // false, leaves it.
    settings.set(StatusIndicatorSettings::providerKey(StatusProvider::xai), std::string("no"));
    EXPECT_EQ(StatusIndicatorSettings::storedEnabledProviders(settings),
              (std::set<StatusProvider>{StatusProvider::claude, StatusProvider::xai}))
        << "only a stored false switches a provider off; a text is no Boolean";
}

} // namespace
} // namespace morvane
