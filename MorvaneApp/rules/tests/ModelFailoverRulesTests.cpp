/*
 * Drives the failover rules as plain functions, with hand-built status feeds as input. Feeds and
 * the default model go into offer, which yields a plan or nothing; the plan then goes with the
 * same feeds into offerBanner, which words the question. activeBanner words the state after the
 * switch from the two model names alone. Two small builders make incidents and feeds, so a table
 * row states just what matters to it.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/ModelFailoverRules.h"

namespace morvane {
namespace {

using ModelFailoverRules::FailoverPlan;

// The title is fixed, so the expected texts can quote it. The default component reads Claude API
// whichever provider's feed the incident goes into; an empty list stands for an incident that
// names no component.
StatusIncident failoverIncident(std::string id, std::vector<std::string> components = {"Claude API"},
                                bool resolved = false) {
    return StatusIncident{.id = id,
                          .title = "Elevated errors",
                          .url = std::nullopt,
                          .updatedAt = std::nullopt,
                          .state = std::nullopt,
                          .isResolved = resolved,
                          .components = std::move(components)};
}

StatusFeed failoverFeed(StatusProvider provider, std::vector<StatusIncident> incidents = {}) {
    return StatusFeed{.provider = provider, .incidents = std::move(incidents)};
}

TEST(ModelFailoverRules, OfferOnlyAwayFromAnIncidentAndNeverIntoOne) {
    struct Case {
        const char* fault;
        std::optional<ModelFailover> engaged;
        std::vector<StatusFeed> feeds;
        std::optional<std::string> defaultModel;
        std::optional<std::string> alternative; // none: no offer
    };
    const std::vector<StatusFeed> claudeDown = {
        failoverFeed(StatusProvider::claude, {failoverIncident("i1")}), failoverFeed(StatusProvider::openai)};
    // The rows cover both ways to get no offer: nothing to switch away from, or nowhere to go.
    // OpenAI down offers Claude although no Claude feed is given, so a missing feed does not block
    // the alternative; a feed with an unresolved incident does, as the third row shows.
    const Case cases[] = {
        {"an incident on the default's provider offers the alternative",
         {},
         claudeDown,
         "claude-opus-5",
         "gpt-5.5"},
        {"a missing default counts as claude-opus-5", {}, claudeDown, std::nullopt, "gpt-5.5"},
        {"no switch into another incident",
         {},
         {failoverFeed(StatusProvider::claude, {failoverIncident("i1")}),
          failoverFeed(StatusProvider::openai, {failoverIncident("o1")})},
         "claude-opus-5",
         std::nullopt},
        {"no offer while one is engaged", ModelFailover{"claude-opus-5", "gpt-5.5"}, claudeDown, "gpt-5.5",
         std::nullopt},
        {"no feeds, no offer", {}, {}, "claude-opus-5", std::nullopt},
        {"resolved incidents offer nothing",
         {},
         {failoverFeed(StatusProvider::claude, {failoverIncident("i1", {}, true)})},
         "claude-opus-5",
         std::nullopt},
        {"a model without an alternative",
         {},
         {failoverFeed(StatusProvider::openai, {failoverIncident("o1")})},
         "gpt-5.6-sol",
         std::nullopt},
        {"grok-build has no alternative",
         {},
         {failoverFeed(StatusProvider::xai, {failoverIncident("x1")})},
         "grok-build",
         std::nullopt},
        {"OpenAI down offers Claude",
         {},
         {failoverFeed(StatusProvider::openai, {failoverIncident("o1")})},
         "gpt-5.5",
         "claude-opus-4-8[1m]"},
        {"a model of no provider", {}, claudeDown, "no-such-model", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<FailoverPlan> plan =
            ModelFailoverRules::offer(c.engaged, c.feeds, c.defaultModel);
        // Stops the test when just one side has a value, so the expected alternative below is
        // dereferenced with both present or not at all.
        ASSERT_EQ(plan.has_value(), c.alternative.has_value()) << c.fault;
        if (plan) EXPECT_EQ(plan->alternative, *c.alternative) << c.fault;
    }
}

TEST(ModelFailoverRules, KeyNamesTheProviderAndItsSortedUnresolvedIncidents) {
    // The ids go in unsorted and with a resolved one among them: zeta, alpha, old gives
    // claude|alpha,zeta. Sorting keeps the key the same when a feed lists the same incidents in
    // another order.
    const std::vector<StatusFeed> feeds = {
        failoverFeed(StatusProvider::claude, {failoverIncident("zeta"), failoverIncident("alpha"),
                                              failoverIncident("old", {}, true)})};
    const std::optional<FailoverPlan> plan = ModelFailoverRules::offer({}, feeds, "claude-opus-5");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->key, "claude|alpha,zeta");
    EXPECT_EQ(plan->downProvider, StatusProvider::claude);
    EXPECT_EQ(plan->altProvider, StatusProvider::openai);
    EXPECT_EQ(plan->original, "claude-opus-5");
}

TEST(ModelFailoverRules, OfferBannerNamesTheIncidentAndTheSwitch) {
    const std::vector<StatusFeed> feeds = {failoverFeed(StatusProvider::claude, {failoverIncident("i1")}),
                                           failoverFeed(StatusProvider::openai)};
    const FailoverPlan plan = *ModelFailoverRules::offer({}, feeds, "claude-opus-5");
    const ModelFailoverRules::Banner banner = ModelFailoverRules::offerBanner(plan, feeds);
    EXPECT_EQ(banner.icon, "exclamationmark.triangle.fill");
    EXPECT_EQ(banner.message,
              "Claude is reporting an incident (Claude API: Elevated errors). Switch the default "
              "model to GPT-5.5 on OpenAI until it recovers?");
    EXPECT_EQ(banner.primaryTitle, "Switch to GPT-5.5");
    EXPECT_EQ(banner.secondaryTitle, std::optional<std::string>("Dismiss"));
}

TEST(ModelFailoverRules, SummaryFallsBackToTheProviderName) {
    // With an empty component list the provider's name takes the component's place. The leading
    // space belongs to the suffix, so without an incident the empty result leaves no stray blank
    // or brackets behind.
    EXPECT_EQ(
        ModelFailoverRules::summarySuffix({failoverFeed(StatusProvider::openai, {failoverIncident("o", {})})},
                                          StatusProvider::openai),
        " (OpenAI: Elevated errors)");
    EXPECT_EQ(ModelFailoverRules::summarySuffix({}, StatusProvider::openai), "");
    EXPECT_EQ(
        ModelFailoverRules::summarySuffix({failoverFeed(StatusProvider::openai)}, StatusProvider::openai),
        "");
}

TEST(ModelFailoverRules, ActiveBannerSaysWhatItWillSwitchBackTo) {
    // The first name is the model to return to and the second the one in use meanwhile, as in the
    // ModelFailover row above.
    const ModelFailoverRules::Banner banner = ModelFailoverRules::activeBanner({"claude-opus-5", "gpt-5.5"});
    EXPECT_EQ(banner.icon, "arrow.triangle.2.circlepath");
    EXPECT_EQ(banner.message,
              "Defaulting to GPT-5.5 while Claude recovers — new chats will switch back to Opus 5 "
              "automatically once the incident is resolved.");
    EXPECT_EQ(banner.primaryTitle, "Switch back now");
    EXPECT_FALSE(banner.secondaryTitle);
    // A model that belongs to no provider leaves no name to print, so a general word takes its
    // place.
    EXPECT_NE(ModelFailoverRules::activeBanner({"no-such-model", "gpt-5.5"})
                  .message.find("while the provider recovers"),
              std::string::npos);
}

} // namespace
} // namespace morvane
