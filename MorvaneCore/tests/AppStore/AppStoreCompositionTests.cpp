// How the store's domains are composed: the registry that builds them in the order their declared
// dependencies give and refuses a cycle or an undeclared reach, the store's own graph, and the
// events the domains raise for the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/DomainRegistry.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/StoreEvents.h"

namespace morvane {
namespace {

// What the registry did to the test's domains, in the order it did it.
using CompositionLog = std::vector<std::string>;

template <int N> struct ComposedDomain {
    ComposedDomain(CompositionLog& log, std::string name) : log(log), name(std::move(name)) {
        log.push_back("build " + this->name);
    }
    ~ComposedDomain() { log.push_back("destroy " + name); }
    void shutdown() { log.push_back("shutdown " + name); }
    CompositionLog& log;
    std::string name;
};
using DomainA = ComposedDomain<0>;
using DomainB = ComposedDomain<1>;
using DomainC = ComposedDomain<2>;

// A domain without a shutdown is destroyed all the same.
struct PlainComposedDomain {
    explicit PlainComposedDomain(CompositionLog& log) : log(log) { log.push_back("build Plain"); }
    ~PlainComposedDomain() { log.push_back("destroy Plain"); }
    CompositionLog& log;
};

struct ComposedSlots {
    CompositionLog log;
    std::unique_ptr<DomainA> a;
    std::unique_ptr<DomainB> b;
    std::unique_ptr<DomainC> c;
    std::unique_ptr<PlainComposedDomain> plain;
};

template <class T> DomainRegistry::Builder<T> composedBuilder(ComposedSlots& slots, std::string name) {
    return
        [&slots, name](const DomainRegistry::Dependencies&) { return std::make_unique<T>(slots.log, name); };
}

TEST(DomainRegistry, BuildsEachDomainAfterWhatItDeclaresAndEndsThemInReverse) {
    ComposedSlots slots;
    {
        DomainRegistry registry;
        // Registered against their order: C needs B and A, B needs A.
        registry.add<DomainC, DomainB, DomainA>("C", slots.c, [&](const DomainRegistry::Dependencies& deps) {
            EXPECT_EQ(deps.get<DomainB>().name, "B");
            EXPECT_EQ(deps.get<DomainA>().name, "A");
            return std::make_unique<DomainC>(slots.log, "C");
        });
        registry.add<PlainComposedDomain>("Plain", slots.plain, [&](const DomainRegistry::Dependencies&) {
            return std::make_unique<PlainComposedDomain>(slots.log);
        });
        registry.add<DomainB, DomainA>("B", slots.b, composedBuilder<DomainB>(slots, "B"));
        registry.add<DomainA>("A", slots.a, composedBuilder<DomainA>(slots, "A"));

        EXPECT_EQ(registry.order(), (std::vector<std::string>{"Plain", "A", "B", "C"}));
        registry.build();
        EXPECT_TRUE(slots.a && slots.b && slots.c && slots.plain);
        EXPECT_THROW(registry.build(), std::logic_error) << "a second build would replace live domains";
        slots.log.push_back("-- end --");
        // The registry's destruction ends what is still built.
    }
    EXPECT_EQ(slots.log, (CompositionLog{"build Plain", "build A", "build B", "build C", "-- end --",
                                         "shutdown C", "shutdown B", "shutdown A", "destroy C", "destroy B",
                                         "destroy A", "destroy Plain"}));
    EXPECT_FALSE(slots.a || slots.b || slots.c || slots.plain);
}

TEST(DomainRegistry, RefusesACycleNamingItAndBuildsNothing) {
    ComposedSlots slots;
    DomainRegistry registry;
    registry.add<PlainComposedDomain>("Plain", slots.plain, [&](const DomainRegistry::Dependencies&) {
        return std::make_unique<PlainComposedDomain>(slots.log);
    });
    registry.add<DomainA, DomainC>("A", slots.a, composedBuilder<DomainA>(slots, "A"));
    registry.add<DomainB, DomainA>("B", slots.b, composedBuilder<DomainB>(slots, "B"));
    registry.add<DomainC, DomainB>("C", slots.c, composedBuilder<DomainC>(slots, "C"));
    try {
        registry.build();
        FAIL() << "a cycle was built";
    } catch (const std::logic_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("cycle"), std::string::npos) << message;
        // The domains of the cycle, each once and in the order one depends on the next.
        EXPECT_NE(message.find("A → C → B → A"), std::string::npos) << message;
        EXPECT_EQ(message.find("Plain"), std::string::npos) << message;
    }
    EXPECT_TRUE(slots.log.empty()) << "nothing is built before the order is known";
    EXPECT_THROW(registry.order(), std::logic_error);
}

TEST(DomainRegistry, RefusesAReachOrADependencyNobodyDeclaredAndEndsWhatItBuilt) {
    struct Case {
        const char* what;
        std::function<void(DomainRegistry&, ComposedSlots&)> registerDomains;
        const char* named; // what the error names
        CompositionLog log;
    };
    const std::vector<Case> cases{
        {"a builder reaching a domain it did not declare",
         [](DomainRegistry& registry, ComposedSlots& slots) {
             registry.add<DomainA>("A", slots.a, composedBuilder<DomainA>(slots, "A"));
             registry.add<DomainB>("B", slots.b, [&slots](const DomainRegistry::Dependencies& deps) {
                 deps.get<DomainA>();
                 return std::make_unique<DomainB>(slots.log, "B");
             });
         },
         "domain B reaches A, which it does not declare",
         {"build A", "shutdown A", "destroy A"}},
        {"a dependency on a domain never registered",
         [](DomainRegistry& registry, ComposedSlots& slots) {
             registry.add<DomainA>("A", slots.a, composedBuilder<DomainA>(slots, "A"));
             registry.add<DomainB, DomainC>("B", slots.b, composedBuilder<DomainB>(slots, "B"));
         },
         "domain B depends on",
         {}},
        {"a builder that throws",
         [](DomainRegistry& registry, ComposedSlots& slots) {
             registry.add<DomainA>("A", slots.a, composedBuilder<DomainA>(slots, "A"));
             registry.add<DomainB, DomainA>(
                 "B", slots.b, [](const DomainRegistry::Dependencies&) -> std::unique_ptr<DomainB> {
                     throw std::logic_error("B could not be built");
                 });
         },
         "B could not be built",
         {"build A", "shutdown A", "destroy A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComposedSlots slots;
        DomainRegistry registry;
        c.registerDomains(registry, slots);
        try {
            registry.build();
            ADD_FAILURE() << "built";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
        EXPECT_EQ(slots.log, c.log);
        EXPECT_FALSE(slots.a || slots.b);
    }

    ComposedSlots slots;
    DomainRegistry registry;
    registry.add<DomainA>("A", slots.a, composedBuilder<DomainA>(slots, "A"));
    EXPECT_THROW(registry.add<DomainA>("A again", slots.a, composedBuilder<DomainA>(slots, "A")),
                 std::logic_error);
    EXPECT_THROW(registry.add<DomainB>("A", slots.b, composedBuilder<DomainB>(slots, "A")), std::logic_error);
}

// The store's real graph: it builds, so no domain reaches one it did not declare and nothing
// depends on itself through others; every domain is built after what it depends on.
TEST(AppStoreComposition, BuildsTheDomainsInAnOrderTheirDeclarationsGive) {
    testing::AppStoreHarness harness;
    const DomainRegistry& registry = harness.store->domainRegistry();
    const std::vector<DomainRegistry::Node> graph = registry.graph();
    const std::vector<std::string> order = registry.order();
    EXPECT_EQ(graph.size(), 26u);
    ASSERT_EQ(order.size(), graph.size());

    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_TRUE(position.emplace(order[i], i).second) << order[i] << " is built twice";
    for (const DomainRegistry::Node& node : graph) {
        ASSERT_TRUE(position.contains(node.name)) << node.name;
        for (const std::string& dependency : node.dependsOn) {
            ASSERT_TRUE(position.contains(dependency)) << node.name << " depends on " << dependency;
            EXPECT_LT(position[dependency], position[node.name]) << node.name << " before " << dependency;
        }
    }
    std::string listing;
    for (const std::string& name : order)
        listing += (listing.empty() ? "" : ", ") + name;
    std::cout << "The store's domains, in the order they are built: " << listing << "\n";
}

TEST(StoreEvents, ReachEverySubscriberInOrderAndAnAwaitedOneReportsItsFailure) {
    boost::asio::io_context context;
    std::shared_ptr<MainExecutor> main = makeIOContextMainExecutor(context);
    StoreEvents events(main);
    std::vector<std::string> seen;

    const HostBroadcast sent = HostBroadcast::settings(SyncedSettings{true});
    events.broadcast.subscribe([&](HostBroadcast value) { seen.push_back(value == sent ? "first" : "?"); });
    events.broadcast.subscribe([&](HostBroadcast value) { seen.push_back(value == sent ? "second" : "?"); });
    events.castToPublish.subscribe([&](CastToPublish cast) -> boost::asio::awaitable<void> {
        seen.push_back("cast " + cast.channel + (cast.deleted ? " deleted" : ""));
        if (cast.channel == "refused") throw std::runtime_error("not published");
        co_return;
    });

    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            events.chatMade(SessionID("nobody listens")); // nothing happens
            events.broadcast(sent);
            CastToPublish typing{std::string("typing"), std::string("t"), std::string("k"), {1}, true};
            co_await events.castToPublish(std::move(typing));
            CastToPublish refused{std::string("refused"), std::string("t"), std::nullopt, {}, false};
            co_await events.castToPublish(std::move(refused));
            seen.push_back("went on after a failed cast");
        },
        [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    context.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure) << "the subscriber's failure reaches the emitter";
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "cast typing deleted", "cast refused"}));
}

} // namespace
} // namespace morvane
