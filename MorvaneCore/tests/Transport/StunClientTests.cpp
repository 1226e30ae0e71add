// STUN messages, the server list, the query's retry rhythm against scripted servers on loopback,
// and the NAT class against a real STUN server (coturn) behind real NAT in the namespace rig.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/StunClient.h"
#include "MorvaneCore/Transport/StunMessage.h"
#include "Support/NetnsRig.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using StunTestBytes = std::vector<std::uint8_t>;
using StunTestTransactionID = StunMessage::TransactionID;

// ---------------------------------------------------------------------------------------------
// Building responses by hand.

void stunTestPut16(StunTestBytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

StunTestBytes stunTestAttribute(std::uint16_t type, StunTestBytes value, bool pad = true) {
    StunTestBytes out;
    stunTestPut16(out, type);
    stunTestPut16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (pad && out.size() % 4)
        out.push_back(0);
    return out;
}

StunTestBytes stunTestIPv4Value(std::array<std::uint8_t, 4> ip, std::uint16_t port, bool xored) {
    const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
    StunTestBytes value{0x00, 0x01};
    stunTestPut16(value, xored ? port ^ 0x2112 : port);
    for (std::size_t i = 0; i < 4; ++i)
        value.push_back(ip[i] ^ (xored ? cookie[i] : 0));
    return value;
}

StunTestBytes stunTestMapped(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    return stunTestAttribute(0x0001, stunTestIPv4Value(ip, port, false));
}

StunTestBytes stunTestXorMapped(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    return stunTestAttribute(0x0020, stunTestIPv4Value(ip, port, true));
}

StunTestBytes stunTestMessage(std::uint16_t type, const StunTestTransactionID& id,
                              const std::vector<StunTestBytes>& attributes,
                              std::optional<std::uint16_t> declaredLength = std::nullopt) {
    StunTestBytes body;
    for (const auto& attribute : attributes)
        body.insert(body.end(), attribute.begin(), attribute.end());
    StunTestBytes out;
    stunTestPut16(out, type);
    stunTestPut16(out, declaredLength.value_or(static_cast<std::uint16_t>(body.size())));
    out.insert(out.end(), {0x21, 0x12, 0xA4, 0x42});
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

StunTestTransactionID stunTestID(const StunTestBytes& request) {
    StunTestTransactionID id{};
    std::copy(request.begin() + 8, request.begin() + 20, id.begin());
    return id;
}

// ---------------------------------------------------------------------------------------------

TEST(StunMessage, BindingRequest) {
    const auto id = StunMessage::makeTransactionID();
    const auto request = StunMessage::bindingRequest(id);
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(StunTestBytes(request.begin(), request.begin() + 8),
              (StunTestBytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(id.begin(), id.end(), request.begin() + 8));
    EXPECT_NE(StunMessage::makeTransactionID(), id);
}

struct StunTestParseCase {
    const char* name;
    std::function<StunTestBytes(const StunTestTransactionID&)> datagram;
    std::optional<UDPEndpoint> expected;
};

TEST(StunMessage, ParseMappedAddress) {
    const std::array<std::uint8_t, 4> a{192, 0, 2, 1};
    const std::array<std::uint8_t, 4> b{198, 51, 100, 7};
    const auto endpointA = UDPEndpoint::v4("192.0.2.1", 50000);
    const auto endpointB = UDPEndpoint::v4("198.51.100.7", 40000);
    const std::vector<StunTestParseCase> cases{
        {"xor mapped address",
         [&](auto& id) { return stunTestMessage(0x0101, id, {stunTestXorMapped(a, 50000)}); }, endpointA},
        {"mapped address alone",
         [&](auto& id) { return stunTestMessage(0x0101, id, {stunTestMapped(b, 40000)}); }, endpointB},
        {"xor wins over an earlier mapped address",
         [&](auto& id) {
             return stunTestMessage(0x0101, id, {stunTestMapped(b, 40000), stunTestXorMapped(a, 50000)});
         },
         endpointA},
        {"the first mapped address that decodes wins",
         [&](auto& id) {
             return stunTestMessage(0x0101, id,
                                    {stunTestAttribute(0x0001, {0, 9, 0, 0, 1, 2, 3, 4}),
                                     stunTestMapped(b, 40000), stunTestMapped(a, 50000)});
         },
         endpointB},
        {"an undecodable xor address is skipped",
         [&](auto& id) {
             return stunTestMessage(0x0101, id,
                                    {stunTestAttribute(0x0020, {0, 1, 0}), stunTestXorMapped(a, 50000)});
         },
         endpointA},
        {"unknown attributes of odd length are skipped with their padding",
         [&](auto& id) {
             return stunTestMessage(
                 0x0101, id, {stunTestAttribute(0x8022, {'c', 'o', 't'}), stunTestXorMapped(a, 50000)});
         },
         endpointA},
        {"bytes past the declared length are ignored",
         [&](auto& id) {
             auto message = stunTestMessage(0x0101, id, {stunTestXorMapped(a, 50000)});
             const auto extra = stunTestXorMapped(b, 40000);
             message.insert(message.end(), extra.begin(), extra.end());
             return message;
         },
         endpointA},
        {"an attribute running past the message ends the walk; what came before counts",
         [&](auto& id) {
             auto message = stunTestMessage(0x0101, id, {stunTestMapped(b, 40000)});
             const auto broken = stunTestAttribute(0x0020, StunTestBytes(8, 0));
             message.insert(message.end(), broken.begin(), broken.begin() + 8); // value cut short
             message[3] = static_cast<std::uint8_t>(message.size() - 20);
             return message;
         },
         endpointB},
        {"error response",
         [&](auto& id) { return stunTestMessage(0x0111, id, {stunTestXorMapped(a, 50000)}); }, std::nullopt},
        {"another transaction",
         [&](auto& id) {
             auto other = id;
             other[11] ^= 1;
             return stunTestMessage(0x0101, other, {stunTestXorMapped(a, 50000)});
         },
         std::nullopt},
        {"wrong cookie",
         [&](auto& id) {
             auto message = stunTestMessage(0x0101, id, {stunTestXorMapped(a, 50000)});
             message[7] ^= 1;
             return message;
         },
         std::nullopt},
        {"declared length beyond the datagram",
         [&](auto& id) { return stunTestMessage(0x0101, id, {stunTestXorMapped(a, 50000)}, 40); },
         std::nullopt},
        {"shorter than a header",
         [&](auto& id) {
             auto message = stunTestMessage(0x0101, id, {});
             message.pop_back();
             return message;
         },
         std::nullopt},
        {"no address attribute", [&](auto& id) { return stunTestMessage(0x0101, id, {}); }, std::nullopt},
        {"unknown family",
         [&](auto& id) {
             return stunTestMessage(0x0101, id, {stunTestAttribute(0x0020, {0, 3, 0, 1, 1, 2, 3, 4})});
         },
         std::nullopt},
    };
    const auto id = StunMessage::makeTransactionID();
    for (const auto& c : cases)
        EXPECT_EQ(StunMessage::parseMappedAddress(c.datagram(id), id), c.expected) << c.name;
}

TEST(StunMessage, ParsesIPv6AddressesWithTheTransactionInTheMask) {
    const auto id = StunMessage::makeTransactionID();
    const std::array<std::uint8_t, 16> address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    StunTestBytes xored{0x00, 0x02};
    stunTestPut16(xored, 3478 ^ 0x2112);
    StunTestBytes plain{0x00, 0x02};
    stunTestPut16(plain, 3478);
    for (std::size_t i = 0; i < 16; ++i) {
        xored.push_back(address[i] ^ mask[i]);
        plain.push_back(address[i]);
    }
    EXPECT_EQ(
        StunMessage::parseMappedAddress(stunTestMessage(0x0101, id, {stunTestAttribute(0x0020, xored)}), id),
        UDPEndpoint::v6("2001:db8::5", 3478));
    EXPECT_EQ(
        StunMessage::parseMappedAddress(stunTestMessage(0x0101, id, {stunTestAttribute(0x0001, plain)}), id),
        UDPEndpoint::v6("2001:db8::5", 3478));
    // An IPv6 family with an IPv4-sized value does not decode.
    EXPECT_EQ(
        StunMessage::parseMappedAddress(
            stunTestMessage(0x0101, id,
                            {stunTestAttribute(0x0020, StunTestBytes(xored.begin(), xored.begin() + 8))}),
            id),
        std::nullopt);
}

// ---------------------------------------------------------------------------------------------

TEST(StunClient, ServerList) {
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> stored;
        std::vector<std::string> expected;
    };
    const auto defaults = StunClient::defaultServers();
    ASSERT_EQ(defaults.size(), 2u);
    const std::vector<Case> cases{
        {"environment, trimmed and split", " a:1 ,, b:2 ", "c:3", {"a:1", "b:2"}},
        {"environment with nothing in it still hides the stored list", " , ", "c:3", defaults},
        {"empty environment variable", "", "c:3", defaults},
        {"tabs are trimmed", "\ta:1\t,b:2", std::nullopt, {"a:1", "b:2"}},
        {"line breaks are not", "a:1\n", std::nullopt, {"a:1\n"}},
        {"stored list", std::nullopt, "c:3, d:4", {"c:3", "d:4"}},
        {"stored list with nothing in it", std::nullopt, " ,", defaults},
        {"neither", std::nullopt, std::nullopt, defaults},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment{{"PATH", "/usr/bin"}};
        if (c.environment) environment[std::string(StunClient::serversEnvKey)] = *c.environment;
        InMemorySettingsStore store;
        if (c.stored) store.set(StunClient::serversDefaultsKey, *c.stored);
        EXPECT_EQ(StunClient::servers(environment, store), c.expected) << c.name;
    }
}

TEST(StunClient, ConfiguredServersReadTheSettingsFileUnlessTheEnvironmentNamesThem) {
    testing::TempDir folder;
    std::filesystem::create_directories(folder.path / "Morvane");
    folder.write("Morvane/settings.json", R"({"morvane.sync.stunServers":"192.0.2.1:3478, 192.0.2.2:3478"})");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> savedXDG = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    const char* env = std::getenv(std::string(StunClient::serversEnvKey).c_str());
    const std::optional<std::string> savedList = env ? std::optional<std::string>(env) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", folder.path.c_str(), 1);
    ::unsetenv(std::string(StunClient::serversEnvKey).c_str());
    EXPECT_EQ(StunClient::configuredServers(),
              (std::vector<std::string>{"192.0.2.1:3478", "192.0.2.2:3478"}));
    ::setenv(std::string(StunClient::serversEnvKey).c_str(), "127.0.0.1:3478", 1);
    EXPECT_EQ(StunClient::configuredServers(), std::vector<std::string>{"127.0.0.1:3478"});
    savedXDG ? ::setenv("XDG_CONFIG_HOME", savedXDG->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    savedList ? ::setenv(std::string(StunClient::serversEnvKey).c_str(), savedList->c_str(), 1)
              : ::unsetenv(std::string(StunClient::serversEnvKey).c_str());
}

TEST(StunClient, ClassifiesByPortsOnly) {
    const auto at = [](const char* ip, std::uint16_t port) { return UDPEndpoint::v4(ip, port); };
    EXPECT_EQ(StunClient::classify({}), NATClass::unknown);
    EXPECT_EQ(StunClient::classify({at("192.0.2.1", 50000)}), NATClass::unknown);
    EXPECT_EQ(StunClient::classify({at("192.0.2.1", 50000), at("198.51.100.1", 50000)}), NATClass::cone);
    EXPECT_EQ(StunClient::classify({at("192.0.2.1", 50000), at("192.0.2.1", 50001)}), NATClass::symmetric);
    EXPECT_EQ(StunClient::classify({at("192.0.2.1", 1), at("192.0.2.1", 1), at("192.0.2.1", 2)}),
              NATClass::symmetric);
}

// A STUN server on loopback whose every answer a test writes: it records each request and its
// arrival, and replies with what `answer` makes of it (nothing for an empty result).
class StunTestServer {
public:
    using Answer = std::function<std::vector<StunTestBytes>(const StunTestBytes& request, std::size_t index)>;

    StunTestServer(asio::io_context& context, Answer answer)
        : socket_(std::make_shared<UDPSocket>(0, false, std::string("127.0.0.1"))),
          answer_(std::move(answer)) {
        asio::co_spawn(context, serve(socket_, this), asio::detached);
    }
    ~StunTestServer() { socket_->closeSocket(); }

    std::string text() const { return "127.0.0.1:" + std::to_string(socket_->localPort()); }
    UDPEndpoint endpoint() const { return UDPEndpoint::v4("127.0.0.1", socket_->localPort()); }
    const std::vector<std::chrono::steady_clock::time_point>& arrivals() const { return arrivals_; }

private:
    static asio::awaitable<void> serve(std::shared_ptr<UDPSocket> socket, StunTestServer* self) {
        for (;;) {
            std::optional<UDPSocket::Datagram> datagram;
            try {
                // Short looks, so that arrival times are exact to a few milliseconds.
                datagram = co_await socket->receive(BootClock::now() + 2ms);
            } catch (const UDPSocket::SocketError&) {
                co_return;
            }
            if (!datagram) continue;
            self->arrivals_.push_back(std::chrono::steady_clock::now());
            for (const auto& reply : self->answer_(datagram->bytes, self->arrivals_.size() - 1))
                socket->send(reply, datagram->sender);
        }
    }

    std::shared_ptr<UDPSocket> socket_;
    Answer answer_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

StunTestServer::Answer stunTestAnswerWithPort(std::uint16_t port) {
    return [port](const StunTestBytes& request, std::size_t) {
        return std::vector<StunTestBytes>{
            stunTestMessage(0x0101, stunTestID(request), {stunTestXorMapped({192, 0, 2, 9}, port)})};
    };
}

// The io_context runs until `done` holds or `limit` passes.
struct StunTestContext : asio::io_context {
    template <class Pred> void run_until(Pred done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            run_for(10ms);
    }
};

template <class T> T stunTestRun(StunTestContext& context, asio::awaitable<T> task) {
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
}

TEST(StunClient, DiscoveryClassifiesScriptedServers) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::uint16_t>> ports; // per server; none: silent
        NATClass expected;
        std::optional<std::uint16_t> reflexivePort;
    };
    const std::vector<Case> cases{
        {"same port", {50000, 50000}, NATClass::cone, 50000},
        {"different ports", {50000, 50001}, NATClass::symmetric, 50000},
        {"one of two answers", {std::nullopt, 50002}, NATClass::unknown, 50002},
        {"nobody answers", {std::nullopt, std::nullopt}, NATClass::unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        StunTestContext context;
        std::vector<std::unique_ptr<StunTestServer>> servers;
        std::vector<std::string> list;
        for (const auto& port : c.ports) {
            servers.push_back(std::make_unique<StunTestServer>(
                context, port ? stunTestAnswerWithPort(*port) : [](const StunTestBytes&, std::size_t) {
                    return std::vector<StunTestBytes>{};
                }));
            list.push_back(servers.back()->text());
        }
        auto socket = std::make_shared<UDPSocket>();
        const auto discovery = stunTestRun(context, StunClient::discover(socket, list, 50ms, 2));
        EXPECT_EQ(discovery.natClass, c.expected) << c.name;
        EXPECT_EQ(discovery.reflexive() ? std::optional(discovery.reflexive()->port()) : std::nullopt,
                  c.reflexivePort)
            << c.name;
        // A silent server is asked once per attempt, one that answers only once.
        for (std::size_t i = 0; i < servers.size(); ++i)
            EXPECT_EQ(servers[i]->arrivals().size(), c.ports[i] ? 1u : 2u) << c.name;
    }
}

TEST(StunClient, SkipsServersThatCannotBeAskedWithoutWaiting) {
    StunTestContext context;
    StunTestServer witness(context, stunTestAnswerWithPort(50000));
    const auto port = std::to_string(witness.endpoint().port());
    auto socket = std::make_shared<UDPSocket>();
    const auto start = std::chrono::steady_clock::now();
    // Only the last entry is asked: an empty list, a missing colon, a port out of range, an
    // empty port, a host that does not resolve.
    EXPECT_EQ(stunTestRun(context, StunClient::discover(socket, std::vector<std::string>{}, 1s, 3)).natClass,
              NATClass::unknown);
    const auto discovery = stunTestRun(
        context, StunClient::discover(socket,
                                      std::vector<std::string>{"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:",
                                                               "127.0.0.1:-1", "127.0.0.1: " + port,
                                                               "nosuch.invalid:" + port, "127.0.0.1:" + port},
                                      1s, 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(discovery.mappings, std::vector<UDPEndpoint>{UDPEndpoint::v4("192.0.2.9", 50000)});
    EXPECT_EQ(witness.arrivals().size(), 1u);
}

TEST(StunClient, QueryDoublesItsTimeoutAgainstASilentServer) {
    StunTestContext context;
    StunTestServer silent(context,
                          [](const StunTestBytes&, std::size_t) { return std::vector<StunTestBytes>{}; });
    auto socket = std::make_shared<UDPSocket>();
    constexpr auto t = 100ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stunTestRun(context, StunClient::query(socket, silent.endpoint(), t, 3)));
    const auto end = std::chrono::steady_clock::now();
    ASSERT_EQ(silent.arrivals().size(), 3u);
    // Requests at 0, t and 3t; given up at 7t.
    const auto at = [&](std::size_t i) { return silent.arrivals()[i] - start; };
    EXPECT_LT(at(0), t / 2);
    EXPECT_GE(at(1), t);
    EXPECT_LT(at(1), t + t / 2);
    EXPECT_GE(at(2), 3 * t);
    EXPECT_LT(at(2), 3 * t + t / 2);
    EXPECT_GE(end - start, 7 * t);
    EXPECT_LT(end - start, 7 * t + t);

    // Zero attempts still asks once.
    EXPECT_FALSE(stunTestRun(context, StunClient::query(socket, silent.endpoint(), 20ms, 0)));
    context.run_for(30ms);
    EXPECT_EQ(silent.arrivals().size(), 4u);
}

TEST(StunClient, QueryWaitsPastWrongAnswersAndTakesOneFromAnySender) {
    StunTestContext context;
    auto socket = std::make_shared<UDPSocket>();
    const auto client = UDPEndpoint::v4("127.0.0.1", socket->localPort());
    UDPSocket otherAddress;
    const auto mapped = UDPEndpoint::v4("192.0.2.1", 50000);
    // The first request gets an answer for another transaction and an error response, neither of
    // which may end the attempt; the second is answered from a socket other than the one asked.
    StunTestServer server(context, [&](const StunTestBytes& request, std::size_t index) {
        const auto id = stunTestID(request);
        if (index == 0) {
            auto other = id;
            other[0] ^= 0x80;
            return std::vector<StunTestBytes>{
                stunTestMessage(0x0101, other, {stunTestXorMapped({192, 0, 2, 1}, 1)}),
                stunTestMessage(0x0111, id, {})};
        }
        otherAddress.send(stunTestMessage(0x0101, id, {stunTestXorMapped({192, 0, 2, 1}, 50000)}), client);
        return std::vector<StunTestBytes>{};
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stunTestRun(context, StunClient::query(socket, server.endpoint(), 200ms, 3)), mapped);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(server.arrivals().size(), 2u);
}

// Discovers, then notes whether the calling coroutine's own waits still raise on cancellation:
// the discovery absorbs cancellation for itself only.
asio::awaitable<StunClient::Discovery> stunTestDiscoverAndLook(std::shared_ptr<UDPSocket> socket,
                                                               std::vector<std::string> servers,
                                                               std::optional<bool>& throwsOnCancellation) {
    auto result = co_await StunClient::discover(socket, std::move(servers), 2s, 3);
    throwsOnCancellation = co_await asio::this_coro::throw_if_cancelled();
    co_return result;
}

TEST(StunClient, CancelledDiscoveryStillSendsEveryRequestButWaitsForNone) {
    StunTestContext context;
    const auto silentAnswer = [](const StunTestBytes&, std::size_t) { return std::vector<StunTestBytes>{}; };
    StunTestServer one(context, silentAnswer);
    StunTestServer two(context, silentAnswer);
    auto socket = std::make_shared<UDPSocket>();
    asio::cancellation_signal cancel;
    std::optional<StunClient::Discovery> discovery;
    std::optional<bool> callerStillThrowsOnCancellation;
    std::exception_ptr raised;
    asio::co_spawn(
        context, stunTestDiscoverAndLook(socket, {one.text(), two.text()}, callerStillThrowsOnCancellation),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, StunClient::Discovery d) {
            raised = e;
            discovery = std::move(d);
        }));
    asio::steady_timer soon(context, 100ms);
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    context.run_until([&] { return discovery.has_value() || raised; }, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(raised);
    ASSERT_TRUE(discovery);
    EXPECT_EQ(discovery->natClass, NATClass::unknown);
    EXPECT_EQ(callerStillThrowsOnCancellation, true);
    // Let the last datagrams land, then count: every remaining attempt still sent its request.
    context.run_for(100ms);
    EXPECT_EQ(one.arrivals().size(), 3u);
    EXPECT_EQ(two.arrivals().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// A real STUN server behind real NAT.

class StunClientBehindNAT : public ::testing::TestWithParam<testing::NetnsNAT> {};

TEST_P(StunClientBehindNAT, ClassifiesTheRouter) {
    if (auto reason = testing::NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    // The configured list comes from the environment when no list is passed. Set before any
    // thread of the rig runs, since the resolver reads the environment too.
    struct Environment {
        Environment() {
            ::setenv(std::string(StunClient::serversEnvKey).c_str(),
                     testing::NetnsNATTopology::stunServers().c_str(), 1);
        }
        ~Environment() { ::unsetenv(std::string(StunClient::serversEnvKey).c_str()); }
    } environment;
    testing::NetnsRig rig;
    testing::NetnsNATTopology net(rig, GetParam(), GetParam());
    auto socket = net.homeA.call([] { return std::make_shared<UDPSocket>(); });
    auto discovery = asio::co_spawn(net.homeA.executor(),
                                    StunClient::discover(socket, std::nullopt, 500ms, 3), asio::use_future)
                         .get();

    ASSERT_EQ(discovery.mappings.size(), 2u);
    const bool cone = GetParam() == testing::NetnsNAT::cone;
    EXPECT_EQ(discovery.natClass, cone ? NATClass::cone : NATClass::symmetric);
    ASSERT_TRUE(discovery.reflexive());
    EXPECT_EQ(discovery.reflexive()->ip(), testing::NetnsNATTopology::routerAPublicAddress);
    // The cone router keeps the socket's own port.
    if (cone) {
        EXPECT_EQ(discovery.reflexive()->port(), socket->localPort());
    }
    net.homeA.call([&] { socket.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Routers, StunClientBehindNAT,
                         ::testing::Values(testing::NetnsNAT::cone, testing::NetnsNAT::symmetric),
                         [](const auto& info) {
                             return info.param == testing::NetnsNAT::cone ? "cone" : "symmetric";
                         });

} // namespace
} // namespace morvane
