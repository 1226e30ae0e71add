// How the store's domains are composed: the registry that builds them in the order their declared
// dependencies give and refuses a cycle or an undeclared reach, the store's own graph, and the
// events the domains raise for the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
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
    for (const DomainRegistry::Node& node : graph) {
        std::string line = node.name + " ←";
        for (const std::string& dependency : node.dependsOn)
            line += " " + dependency;
        std::cout << "  " << line << "\n";
    }
}

// The engine's sources: the first folder above this program that holds them, as a build inside
// the checkout has it.
std::filesystem::path compositionSourceRoot() {
    std::error_code error;
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) at = std::filesystem::current_path();
    for (; !at.empty() && at != at.parent_path(); at = at.parent_path())
        if (std::filesystem::exists(at / "MorvaneCore/src/AppStore/CMakeLists.txt"))
            return at / "MorvaneCore";
    return {};
}

// The store's domains an area declares it includes, by folder (`AppStore/State` left out: every
// domain reads the state).
std::set<std::string> compositionAreaDomains(const std::filesystem::path& cmakeLists) {
    std::ifstream in(cmakeLists);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch declared;
    const std::string content = text.str();
    std::set<std::string> folders;
    if (!std::regex_search(content, declared, std::regex(R"(morvane_add_area\(\S+\s+DEPENDS([^)]*)\))")))
        return folders;
    const std::string dependsOn = declared[1].str();
    const std::regex domainArea(R"(AppStore/(\w+))");
    for (auto it = std::sregex_iterator(dependsOn.begin(), dependsOn.end(), domainArea);
         it != std::sregex_iterator(); ++it)
        if ((*it)[1].str() != "State") folders.insert((*it)[1].str());
    return folders;
}

// A domain reaches another only through its header, and the area-graph check refuses an include
// its area does not declare; so the registry must declare what the area does. A domain that calls
// a sibling the registry does not give it (through a hook, a member of the store, anything) fails
// here once its area declares the include, and a dependency its area cannot include fails too.
TEST(AppStoreComposition, DeclaresWhatEachDomainsAreaIncludes) {
    const std::filesystem::path root = compositionSourceRoot();
    ASSERT_FALSE(root.empty()) << "the engine's sources are not above this program";
    // Each domain's folder, and what its area includes without calling it: the host description
    // probes other domains' operations at compile time, and the casts read the activity feed's cap.
    struct Placement {
        std::string folder;
        std::set<std::string> includedOnly;
    };
    const std::map<std::string, Placement> placed{
        {"ChatRestore", {"ChatRestore", {}}},
        {"Chats", {"Chats", {}}},
        {"ComposerTyping", {"ComposerTyping", {}}},
        {"ControlPanel", {"ControlPanel", {}}},
        {"Dashboards", {"Dashboards", {}}},
        {"DavevaHub", {"Daveva", {}}},
        {"FileLocks", {"Locks", {}}},
        {"Guests", {"Guests", {}}},
        {"HostDescription",
         {"HostDescription",
          {"ComposerTyping", "Daveva", "IntelligenceWorkers", "RemoteCommands", "RemoteReads", "SignIns"}}},
        {"IntelligenceWorkers", {"IntelligenceWorkers", {}}},
        {"MeshDiagnostics", {"MeshDiagnostics", {}}},
        {"MeshMessenger", {"MeshMessaging", {}}},
        {"OpenChat", {"OpenChat", {}}},
        {"Orchestrator", {"Orchestration", {}}},
        {"PeerCasts", {"PeerCasts", {"OpenChat"}}},
        {"ProjectRegistry", {"Projects", {}}},
        {"RemoteAccess", {"RemoteAccess", {}}},
        {"RemoteCommands", {"RemoteCommands", {}}},
        {"RemoteReads", {"RemoteReads", {}}},
        {"Runners", {"Runners", {}}},
        {"ScratchChats", {"ScratchChats", {}}},
        {"Shipping", {"Shipping", {}}},
        {"SignIns", {"SignIns", {}}},
        {"TodoList", {"Todos", {}}},
        {"Transfers", {"Transfers", {}}},
        {"TurnEnd", {"TurnEnd", {}}},
    };

    testing::AppStoreHarness harness;
    const std::vector<DomainRegistry::Node> graph = harness.store->domainRegistry().graph();
    EXPECT_EQ(graph.size(), placed.size());
    for (const DomainRegistry::Node& node : graph) {
        SCOPED_TRACE(node.name);
        const auto where = placed.find(node.name);
        ASSERT_NE(where, placed.end()) << "a domain this test does not place";
        std::set<std::string> registered;
        for (const std::string& dependency : node.dependsOn) {
            const auto there = placed.find(dependency);
            ASSERT_NE(there, placed.end()) << dependency;
            registered.insert(there->second.folder);
        }
        std::set<std::string> included =
            compositionAreaDomains(root / "src/AppStore" / where->second.folder / "CMakeLists.txt");
        for (const std::string& folder : registered)
            EXPECT_TRUE(included.contains(folder))
                << "registered with " << folder << ", which its area does not include";
        for (const std::string& folder : included)
            EXPECT_TRUE(registered.contains(folder) || where->second.includedOnly.contains(folder))
                << "its area includes " << folder << ", which its registration does not declare";
    }
}

// The builders the store registers hand each domain what it declared, through the registry; a
// builder that reaches another domain through the store's own members (a hook calling
// `shipping_->…`) gives it a call the graph does not show.
TEST(AppStoreComposition, BuildersReachNoDomainButThroughTheRegistry) {
    const std::filesystem::path root = compositionSourceRoot();
    ASSERT_FALSE(root.empty()) << "the engine's sources are not above this program";
    std::ifstream in(root / "src/AppStore/AppStore.cpp");
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();

    // Each registration: the domain's name, the store's member that holds it, and its builder's
    // text up to the next registration.
    struct Registration {
        std::string name;
        std::string slot;
        std::size_t begins = 0;
        std::string builder;
    };
    std::vector<Registration> registrations;
    const std::regex added(R"re(domains\.add<[^>]*>\(\s*"(\w+)",\s*(\w+_),)re");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), added); it != std::sregex_iterator();
         ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        if (!registrations.empty())
            registrations.back().builder =
                source.substr(registrations.back().begins, at - registrations.back().begins);
        registrations.push_back(
            {(*it)[1].str(), (*it)[2].str(), at + static_cast<std::size_t>(it->length()), {}});
    }
    const std::size_t built = source.find("domains.build()");
    ASSERT_FALSE(registrations.empty());
    ASSERT_NE(built, std::string::npos);
    registrations.back().builder =
        source.substr(registrations.back().begins, built - registrations.back().begins);

    testing::AppStoreHarness harness;
    EXPECT_EQ(registrations.size(), harness.store->domainRegistry().graph().size());
    for (const Registration& registration : registrations)
        for (const Registration& other : registrations) {
            const std::regex reached("\\b" + other.slot + "\\b");
            EXPECT_FALSE(std::regex_search(registration.builder, reached))
                << registration.name << "'s builder reaches " << other.name << " through the store's "
                << other.slot;
        }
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
