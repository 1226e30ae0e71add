// The relay's control plane as this computer uses it, against the relay stand-in, which checks
// the proof of possession as the service does and answers with whatever a case scripts: the
// enrolment, the room credential in the keychain, memberships, the re-enrolment after a 401,
// the enrolment gate, the room log, and the refusals with their messages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/EnrollmentProof.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneProtocol/Base64.h"
#include "Support/TempDir.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane::testing::relay_access_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = RelayAccess::Error::Kind;

std::string textOf(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : std::string();
}

std::string standardBase64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size());
}

class RelayAccessTest : public ::testing::Test {
protected:
    asio::thread_pool pool{2};
    TempDir folder{"morvane-relay-access"};
    std::shared_ptr<Keychain> keychain = std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "secrets"));
    std::shared_ptr<HTTPSClient> session =
        HTTPSClient::create(pool.get_executor(), HTTPSClient::Options{.allowLoopbackHTTP = true});
    DeviceIdentity identity = DeviceIdentity::generate();
    std::unique_ptr<RelayStandIn> relay = RelayStandIn::start();
    // The enrolment gate's clock, moved by the cases that need it.
    std::shared_ptr<std::atomic<std::int64_t>> clockSeconds =
        std::make_shared<std::atomic<std::int64_t>>(1000);

    ~RelayAccessTest() override { pool.join(); }

    std::shared_ptr<RelayAccess> makeAccess(std::optional<std::string> base = std::nullopt) {
        return RelayAccess::create(
            pool.get_executor(), identity, base.value_or(relay->baseURL()), session, keychain,
            [clock = clockSeconds] { return BootClock::time_point(std::chrono::seconds(*clock)); });
    }

    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        if (future.wait_for(20s) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

    // The error a membership mint ended with; fails the case when it succeeded.
    RelayAccess::Error mintFailure(const std::shared_ptr<RelayAccess>& access,
                                   std::string deviceID = "phone") {
        try {
            run(access->mintMembership(std::move(deviceID), "client"));
        } catch (const RelayAccess::Error& error) {
            return error;
        }
        ADD_FAILURE() << "the mint succeeded";
        return RelayAccess::Error::enrollFailed("<none>");
    }

    std::optional<RelayRoomCredential> stored() const { return RelayRoomCredentialStore(keychain).load(); }
    std::vector<std::string> paths() {
        std::vector<std::string> paths;
        for (const auto& request : relay->requests())
            paths.push_back(textOf(request, "path"));
        return paths;
    }
    void storeBearer(std::string_view text) {
        keychain->set(RelayRoomCredentialStore::identity().withData(
                          std::vector<std::uint8_t>(text.begin(), text.end())),
                      "test");
    }
};

TEST_F(RelayAccessTest, EnrolsOnFirstNeedThenMintsWithTheStoredCredential) {
    CapturedLog log;
    const auto access = makeAccess();
    EXPECT_EQ(access->roomID(), identity.hostID());
    EXPECT_EQ(access->urlOverride(), relay->baseURL());

    const auto host = run(access->mintMembership(access->roomID(), "host"));
    EXPECT_EQ(host.roomID, identity.hostID());
    EXPECT_FALSE(host.token.empty());
    EXPECT_EQ(host.url, relay->baseURL());
    EXPECT_TRUE(host.exp.has_value());
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/relay/enroll/challenge", "/v1/relay/enroll",
                                                 "/v1/relay/token"}));

    // What went over the wire: the encoded static key, JSON bodies, the bearer of the
    // credential the relay issued, which the keychain now holds.
    const auto requests = relay->requests();
    const auto challenge = JSONValue::parse(textOf(requests[0], "body"));
    EXPECT_EQ(textOf(challenge, "staticKey"),
              RelayEnrollment::staticKeyEncoding(identity.staticKey().publicKey()));
    for (const auto& request : requests)
        EXPECT_EQ(textOf(request, "contentType"), "application/json");
    const auto credential = stored();
    ASSERT_TRUE(credential);
    EXPECT_NE(credential->secret.find('.'), std::string::npos) << "the stand-in's secrets hold a full stop";
    EXPECT_EQ(textOf(requests[2], "authorization"), "Bearer " + credential->bearerText());
    const auto token = JSONValue::parse(textOf(requests[2], "body"));
    EXPECT_EQ(textOf(token, "deviceId"), identity.hostID());
    EXPECT_EQ(textOf(token, "role"), "host");

    // A later mint, and a new instance over the same keychain, mint without enrolling.
    const auto phone = run(access->mintMembership("phone", "client"));
    EXPECT_NE(phone.token, host.token);
    const auto restarted = makeAccess();
    run(restarted->mintMembership("laptop", "client"));
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 1u);
    EXPECT_EQ(relay->requests("/v1/relay/token").size(), 3u);

    // The room log, with the bearer and without a body.
    const auto roomLog = run(restarted->fetchRoomLog());
    EXPECT_NE(roomLog.find("membership client laptop"), std::string::npos) << roomLog;
    const auto logRequest = relay->requests("/v1/relay/roomlog").at(0);
    EXPECT_EQ(textOf(logRequest, "authorization"), "Bearer " + credential->bearerText());
    EXPECT_EQ(textOf(logRequest, "body"), "");
    const JSONValue* contentType = logRequest["contentType"];
    EXPECT_TRUE(!contentType || contentType->isNull());

    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(credential->secret), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(host.token), std::string::npos) << record.message;
    }
}

TEST_F(RelayAccessTest, DefaultBaseGivesMembershipsWithoutURL) {
    EXPECT_EQ(makeAccess(RelayAPI::defaultBaseURL())->urlOverride(), std::nullopt);
    EXPECT_EQ(makeAccess("http://127.0.0.1:9")->urlOverride(), "http://127.0.0.1:9");
}

TEST_F(RelayAccessTest, RefusedCredentialIsReplacedByOneReEnrolment) {
    const auto access = makeAccess();
    run(access->mintMembership("phone", "client"));
    const auto first = stored();
    ASSERT_TRUE(first);
    relay->command(JSONValue::object({{"cmd", "revokeHost"}, {"hostId", first->hostID}}));

    const auto membership = run(access->mintMembership("phone", "client"));
    EXPECT_FALSE(membership.token.empty());
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/v1/relay/enroll/challenge", "/v1/relay/enroll", "/v1/relay/token",
                                        "/v1/relay/token", "/v1/relay/enroll/challenge", "/v1/relay/enroll",
                                        "/v1/relay/token"}));
    const auto second = stored();
    ASSERT_TRUE(second);
    EXPECT_NE(second->hostID, first->hostID);
}

TEST_F(RelayAccessTest, SecondRefusalEndsWithoutAThirdAttempt) {
    const auto access = makeAccess();
    run(access->mintMembership("phone", "client"));
    relay->respond("/v1/relay/token", 401, "unknown host credential", 2);
    const auto error = mintFailure(access);
    EXPECT_EQ(error.kind(), Kind::mintFailed);
    EXPECT_EQ(error.message(), "status 401");
    EXPECT_STREQ(error.what(), "Relay token mint failed: status 401");
    EXPECT_EQ(relay->requests("/v1/relay/token").size(), 3u);
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 2u);
}

TEST_F(RelayAccessTest, OtherRefusalsAreNotRetried) {
    const auto access = makeAccess();
    run(access->mintMembership("phone", "client"));
    const auto before = stored();
    relay->respond("/v1/relay/token", 403, "revoked");
    const auto error = mintFailure(access);
    EXPECT_EQ(error.kind(), Kind::mintFailed);
    EXPECT_EQ(error.message(), "status 403");
    relay->respond("/v1/relay/token", 200, R"({"token":7})");
    EXPECT_EQ(mintFailure(access).message(), "malformed mint response");
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 1u);
    EXPECT_EQ(stored(), before);
}

TEST_F(RelayAccessTest, EnrolmentFailuresNameTheirStep) {
    const std::string longBody(250, 'x');
    const auto accents = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "\u00e9";
        return text;
    };
    const std::string ownRoom = identity.hostID();
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"challenge refused, body cut", "/v1/relay/enroll/challenge", 500, longBody,
         "challenge request: HTTP 500 " + std::string(200, 'x')},
        {"cut by characters, not bytes", "/v1/relay/enroll/challenge", 503, accents(250),
         "challenge request: HTTP 503 " + accents(200)},
        {"challenge not JSON", "/v1/relay/enroll/challenge", 200, "not json",
         "challenge request: malformed response body"},
        {"challenge an array", "/v1/relay/enroll/challenge", 200, "[1,2]",
         "challenge request: malformed response body"},
        {"no challenge id", "/v1/relay/enroll/challenge", 200, R"({"ephemeralPublicKey":"AAAA"})",
         "malformed challenge"},
        {"numeric challenge id", "/v1/relay/enroll/challenge", 200,
         R"({"challengeId":7,"ephemeralPublicKey":"AAAA"})", "malformed challenge"},
        {"key length leaves 1", "/v1/relay/enroll/challenge", 200,
         R"({"challengeId":"c","ephemeralPublicKey":"AAAAA"})", "malformed challenge"},
        {"proof refused", "/v1/relay/enroll", 401, "proof does not verify",
         "proof rejected: HTTP 401 proof does not verify"},
        {"another room", "/v1/relay/enroll", 200, R"({"hostId":"h","hostSecret":"s","roomId":"elsewhere"})",
         "malformed enrollment response"},
        {"no secret", "/v1/relay/enroll", 200, R"({"hostId":"h","roomId":")" + ownRoom + R"("})",
         "malformed enrollment response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay->respond(c.path, c.status, c.body);
        const auto error = mintFailure(makeAccess());
        EXPECT_EQ(error.kind(), Kind::enrollFailed);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(std::string(error.what()), "Relay enrollment failed: " + c.message);
        EXPECT_EQ(stored(), std::nullopt) << "a failed enrolment stores nothing";
    }
    EXPECT_TRUE(relay->requests("/v1/relay/token").empty());
}

TEST_F(RelayAccessTest, UnusableChallengeKeyFailsWithTheProofsError) {
    relay->respond("/v1/relay/enroll/challenge", 200, R"({"challengeId":"c","ephemeralPublicKey":"AAAA"})");
    EXPECT_THROW(run(makeAccess()->mintMembership("phone", "client")), CryptoError);
}

TEST_F(RelayAccessTest, TransportFailureOfEnrolmentIsReported) {
    const auto access = makeAccess("http://127.0.0.1:1");
    const auto error = mintFailure(access);
    EXPECT_EQ(error.kind(), Kind::enrollFailed);
    EXPECT_EQ(error.message().rfind("challenge request: transport error: ", 0), 0u) << error.message();
}

// A failed enrolment closes the gate for 60 seconds: mints in between fail at once, without a
// request.
TEST_F(RelayAccessTest, EnrolmentGateHoldsSixtySecondsAfterAFailure) {
    const auto access = makeAccess();
    relay->respond("/v1/relay/enroll/challenge", 500, "down");
    EXPECT_EQ(mintFailure(access).message(), "challenge request: HTTP 500 down");
    for (const int later : {0, 59}) {
        *clockSeconds = 1000 + later;
        EXPECT_EQ(mintFailure(access).message(), "relay unreachable (retrying shortly)") << later;
    }
    EXPECT_EQ(relay->requests().size(), 1u);
    *clockSeconds = 1060;
    run(access->mintMembership("phone", "client"));
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 2u);

    // A refused credential whose re-enrolment fails leaves none behind, and that attempt
    // closes the gate for the next mint.
    relay->command(JSONValue::object({{"cmd", "revokeHost"}, {"hostId", stored()->hostID}}));
    relay->respond("/v1/relay/enroll/challenge", 500, "down again");
    EXPECT_EQ(mintFailure(access).message(), "challenge request: HTTP 500 down again");
    EXPECT_EQ(mintFailure(access).message(), "relay unreachable (retrying shortly)");
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 3u);
}

TEST_F(RelayAccessTest, ConcurrentFirstMintsEnrolOnce) {
    const auto access = makeAccess();
    auto one = asio::co_spawn(pool, access->mintMembership("phone", "client"), asio::use_future);
    auto two = asio::co_spawn(pool, access->mintMembership("laptop", "client"), asio::use_future);
    int succeeded = 0;
    std::vector<std::string> failures;
    for (auto* future : {&one, &two}) {
        ASSERT_EQ(future->wait_for(20s), std::future_status::ready);
        try {
            future->get();
            ++succeeded;
        } catch (const RelayAccess::Error& error) {
            failures.push_back(error.message());
        }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(failures, std::vector<std::string>{"relay unreachable (retrying shortly)"});
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 1u);
}

TEST_F(RelayAccessTest, TransportFailureOfAMintIsNoRefusal) {
    // A port whose digits hold "401": the error text does too, and still no re-enrolment.
    storeBearer("h_1.secret");
    const auto error = mintFailure(makeAccess("http://127.0.0.1:40119"));
    EXPECT_EQ(error.kind(), Kind::mintFailed);
    EXPECT_EQ(error.message().rfind("transport error: ", 0), 0u) << error.message();
}

TEST_F(RelayAccessTest, RoomLogFailures) {
    const auto access = makeAccess();
    run(access->mintMembership("phone", "client"));
    relay->respond("/v1/relay/roomlog", 500, "broken");
    try {
        run(access->fetchRoomLog());
        ADD_FAILURE() << "the room log came";
    } catch (const RelayAccess::Error& error) {
        EXPECT_EQ(error.kind(), Kind::mintFailed);
        EXPECT_EQ(error.message(), "roomlog status 500");
    }
    // A refused credential is not replaced here.
    relay->command(JSONValue::object({{"cmd", "revokeHost"}, {"hostId", stored()->hostID}}));
    try {
        run(access->fetchRoomLog());
        ADD_FAILURE() << "the room log came";
    } catch (const RelayAccess::Error& error) {
        EXPECT_EQ(error.message(), "roomlog status 401");
    }
    EXPECT_EQ(relay->requests("/v1/relay/enroll/challenge").size(), 1u);

    storeBearer("h_1.secret");
    EXPECT_THROW(run(makeAccess("http://127.0.0.1:1")->fetchRoomLog()), HTTPClientError);
}

TEST_F(RelayAccessTest, StoredCredentialSplitsAtTheFirstFullStop) {
    struct Case {
        std::string stored;
        std::optional<RelayRoomCredential> loaded;
    };
    const std::vector<Case> cases = {
        {"host.secret", RelayRoomCredential{"host", "secret"}},
        {"host.sec.ret.", RelayRoomCredential{"host", "sec.ret."}},
        {".secret", RelayRoomCredential{"", "secret"}},
        {"no-stop", std::nullopt},
        {"", std::nullopt},
        {"ho\xffst.secret", std::nullopt},
    };
    const RelayRoomCredentialStore store(keychain);
    for (const auto& c : cases) {
        storeBearer(c.stored);
        EXPECT_EQ(store.load(), c.loaded) << c.stored;
    }
    keychain->remove(RelayRoomCredentialStore::identity());
    EXPECT_EQ(store.load(), std::nullopt);
    store.save({"h", "s.t"});
    EXPECT_EQ(keychain->copy(RelayRoomCredentialStore::identity()),
              std::vector<std::uint8_t>({'h', '.', 's', '.', 't'}));
}

TEST(RelayAccessBaseURL, EnvironmentFirstThenSettings) {
    const std::string fallback = RelayAPI::defaultBaseURL();
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> setting;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, fallback},
        {"empty variable wins over the setting", "", "https://settings.example", fallback},
        {"variable", "https://env.example", "https://settings.example", "https://env.example"},
        {"setting", std::nullopt, "https://settings.example", "https://settings.example"},
        {"empty setting", std::nullopt, "", fallback},
        {"loopback http", "http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
        {"plain http elsewhere", "http://relay.example", std::nullopt, fallback},
        {"not a URL", "relay example", std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore settings;
        if (c.setting) settings.set("MORVANE_RELAY_URL", *c.setting);
        const auto environment = [&](std::string_view name) -> std::optional<std::string> {
            return name == "MORVANE_RELAY_URL" ? c.environment : std::nullopt;
        };
        EXPECT_EQ(RelayAccess::resolveBaseURL(environment, &settings), c.expected) << c.name;
    }
}

TEST(RelayAccessBase64URL, DecodesWithOrWithoutPaddingAndEitherAlphabet) {
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01};
    const std::string standard = standardBase64(bytes); // "+/+/AQ=="
    ASSERT_EQ(standard, "+/+/AQ==");
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> decoded;
    };
    const std::vector<Case> cases = {
        {"-_-_AQ", bytes},       {"-_-_AQ==", bytes},
        {standard, bytes},       {"", std::vector<std::uint8_t>{}},
        {"AAAAA", std::nullopt}, {"-_-_A*", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeBase64URLNoPad(c.text), c.decoded) << c.text;
    EXPECT_EQ(encodeBase64URLNoPad(bytes), "-_-_AQ");
}

} // namespace morvane::testing::relay_access_tests
