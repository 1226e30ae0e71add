// The push relay client against the recording stand-in: where the configuration comes from,
// the host enrolment and its credential in the keychain, every push request with its headers
// and body, the per-device guards, the registration memory, the re-enrolment after a 401, the
// enrolment gate, and what is logged when the relay refuses.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/CloudTestRig.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing::cloud_push_relay_tests {

using namespace std::chrono_literals;
using Alert = PushRelayClient::LiveActivityAlert;

// ---------------------------------------------------------------------------------------------
// Configuration

struct ResolveCase {
    const char* name;
    std::map<std::string, std::string> environment;
    // Nothing leaves the key unwritten, which is a different set-up from a stored false.
    std::optional<bool> enabledDefault;
    std::map<std::string, std::string> defaults;
    bool on;
    std::string baseURL; // empty: the default base
    // Compared only for rows that are on; the rows that are off leave it empty.
    std::string apnsEnv;
};

// Each of the three values has its own rule. The relay is on when the variable is exactly "1" or
// the setting is true. For the base and the push environment a variable that is present wins over
// the setting, even when it is empty.
TEST(CloudPushRelayConfig, ResolvesFromTheEnvironmentThenTheSettings) {
    const std::string relayURL = "https://push.example.test/base";
    // Worked rows: with the variable "0" and the setting true the relay is on, as "0" does not
    // veto. With the variable "true" and the setting false it is off, as only "1" counts. An empty
    // base variable beside a valid setting gives the default base, so the source is picked before
    // its value is judged. A push environment such as "staging-7" goes through as written, while
    // an empty variable gives "production" even with "sandbox" in the settings.
    const std::vector<ResolveCase> cases = {
        {"nothing set: off", {}, std::nullopt, {}, false, "", ""},
        {"variable 1", {{"MORVANE_RELAY_ENABLED", "1"}}, std::nullopt, {}, true, "", "production"},
        {"variable 0 but the setting on", {{"MORVANE_RELAY_ENABLED", "0"}}, true, {}, true, "", "production"},
        {"variable true counts for nothing", {{"MORVANE_RELAY_ENABLED", "true"}}, false, {}, false, "", ""},
        {"setting on alone", {}, true, {}, true, "", "production"},
        {"setting off", {}, false, {{"MORVANE_RELAY_URL", relayURL}}, false, "", ""},
        {"base from the settings", {}, true, {{"MORVANE_RELAY_URL", relayURL}}, true, relayURL, "production"},
        {"an empty variable hides the settings' base",
         {{"MORVANE_RELAY_URL", ""}},
         true,
         {{"MORVANE_RELAY_URL", relayURL}},
         true,
         "",
         "production"},
        {"base from the environment first",
         {{"MORVANE_RELAY_URL", "https://other.example.test"}},
         true,
         {{"MORVANE_RELAY_URL", relayURL}},
         true,
         "https://other.example.test",
         "production"},
        {"a base that is no URL", {{"MORVANE_RELAY_URL", "not a url"}}, true, {}, true, "", "production"},
        {"plain http to another machine is refused",
         {{"MORVANE_RELAY_URL", "http://push.example.test"}},
         true,
         {},
         true,
         "",
         "production"},
        {"plain http to loopback",
         {{"MORVANE_RELAY_URL", "http://127.0.0.1:9"}},
         true,
         {},
         true,
         "http://127.0.0.1:9",
         "production"},
        {"push environment from the environment",
         {{"MORVANE_APNS_ENV", "sandbox"}},
         true,
         {},
         true,
         "",
         "sandbox"},
        {"push environment from the settings, unchecked",
         {},
         true,
         {{"MORVANE_APNS_ENV", "staging-7"}},
         true,
         "",
         "staging-7"},
        {"an empty push environment variable gives production",
         {{"MORVANE_APNS_ENV", ""}},
         true,
         {{"MORVANE_APNS_ENV", "sandbox"}},
         true,
         "",
         "production"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        // The key is written only when the row gives a value, so that "nothing set" really tests
        // an absent setting.
        if (c.enabledDefault) settings.set(PushRelayConfig::enabledDefaultsKey, *c.enabledDefault);
        for (const auto& [key, value] : c.defaults)
            settings.set(key, value);
        // A missing variable must come back as nothing and an empty one as an empty string. The
        // rows with empty variables depend on that difference.
        const auto environment = [&](std::string_view name) -> std::optional<std::string> {
            const auto found = c.environment.find(std::string(name));
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        const auto config = PushRelayConfig::resolve(environment, &settings);
        // ASSERT_EQ ends the whole test at the first row that differs, so the dereferences below
        // see a config exactly when the row expects one.
        ASSERT_EQ(config.has_value(), c.on);
        if (!config) continue;
        EXPECT_EQ(config->baseURL, c.baseURL.empty() ? PushRelayConfig::defaultBaseURL() : c.baseURL);
        EXPECT_EQ(config->apnsEnv, c.apnsEnv);
    }
    // The rows compare against defaultBaseURL() itself and would hold for whatever it returned;
    // this pins that the default is https.
    EXPECT_TRUE(PushRelayConfig::defaultBaseURL().starts_with("https://"));
}

// ---------------------------------------------------------------------------------------------
// The client

class CloudPushRelayTest : public ::testing::Test {
protected:
    CloudTestRig rig;

    // Clients made within one test share the rig's session, keychain and clock but not their
    // memory. A second client therefore acts as the next run of the program: it finds the stored
    // credential, but no guard, gate or remembered registration of the first.
    std::shared_ptr<HTTPPushRelayClient> makeClient(std::string apnsEnv = "sandbox",
                                                    std::optional<std::string> base = std::nullopt) {
        return HTTPPushRelayClient::create(
            rig.pool.get_executor(), PushRelayConfig{base.value_or(rig.standIn->baseURL()), apnsEnv},
            rig.session, rig.keychain, HTTPPushRelayClient::Options{.clock = rig.clock()});
    }

    std::vector<JSONValue> pushes() {
        std::vector<JSONValue> result;
        for (auto& request : rig.standIn->requests())
            if (cloudStandInText(request, "path") != "/v1/host/enroll") result.push_back(request);
        return result;
    }
    std::size_t enrolments() { return rig.standIn->requests("/v1/host/enroll").size(); }
    // Returns the raw bytes from the keychain, not parsed by RelayCredentialStore, so the tests
    // can compare them with the bearer exactly as sent. An empty string means that nothing is
    // stored.
    std::string storedCredential() {
        const auto bytes = rig.storedSecret(RelayCredentialStore::account);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // Keeps only the error level, in the order logged, so other records of the client do not upset
    // the exact comparisons.
    static std::vector<std::string> errors(const CapturedLog& log) {
        std::vector<std::string> result;
        for (const auto& record : log.records())
            if (record.level == LogLevel::error) result.push_back(record.message);
        return result;
    }
    // The first line has both optional approval fields and the second has neither, so one snapshot
    // covers the written and the left-out form. Any change here must be made in snapshotText too.
    static LiveActivitySnapshot snapshot() {
        LiveActivitySnapshot value;
        value.runningCount = 1;
        value.needsYouCount = 1;
        value.approvalCount = 1;
        value.filesChanged = 2;
        value.linesAdded = 10;
        value.linesRemoved = 3;
        value.lines.push_back({"s1", "Fix build", "app", "claude", "approval", "Run tests?", "ap-1", true});
        value.lines.push_back(
            {"s2", "Docs", "app", "codex", "running", "Editing", std::nullopt, std::nullopt});
        return value;
    }
    // Compared as text, so the order of the keys counts. The second line ends after "detail":
    // absent approval fields are left out and not written as null.
    static constexpr const char* snapshotText =
        R"({"runningCount":1,"needsYouCount":1,"approvalCount":1,"filesChanged":2,"linesAdded":10,)"
        R"("linesRemoved":3,"lines":[{"id":"s1","title":"Fix build","project":"app","backend":"claude",)"
        R"("kind":"approval","detail":"Run tests?","approvalID":"ap-1","approvalIsHighRisk":true},)"
        R"({"id":"s2","title":"Docs","project":"app","backend":"codex","kind":"running","detail":"Editing"}]})";
};

TEST_F(CloudPushRelayTest, FirstRequestEnrolsAndEveryPushCarriesTheStoredBearer) {
    auto client = makeClient();
    // The keychain is empty, so this one call has to enrol before it can push. That order is what
    // the two recorded requests below show.
    rig.run(client->registerToken("phone-1", "tok-1", std::string("com.example.app")));

    const auto all = rig.standIn->requests();
    ASSERT_EQ(all.size(), 2u);
    const JSONValue& enrol = all[0];
    EXPECT_EQ(cloudStandInText(enrol, "path"), "/v1/host/enroll");
    EXPECT_EQ(cloudStandInText(enrol, "method"), "POST");
    // The lookup gives a pointer, null when the request carried no such header. An enrolment has
    // no credential to send yet, and no body that would need a content type.
    EXPECT_EQ(enrol["authorization"], nullptr);
    EXPECT_EQ(enrol["contentType"], nullptr);
    EXPECT_EQ(cloudStandInText(enrol, "body"), "");

    // The stand-in's secret holds full stops: the bearer is "<hostID>.<secret>" as issued.
    const std::string bearer = storedCredential();
    EXPECT_TRUE(bearer.starts_with("host-1.s.")) << bearer;
    const JSONValue& push = all[1];
    EXPECT_EQ(cloudStandInText(push, "path"), "/v1/push/register");
    EXPECT_EQ(cloudStandInText(push, "method"), "POST");
    EXPECT_EQ(cloudStandInText(push, "authorization"), "Bearer " + bearer);
    EXPECT_EQ(cloudStandInText(push, "contentType"), "application/json");
    EXPECT_EQ(
        JSONValue::parse(cloudStandInText(push, "body")),
        JSONValue::object(
            {{"deviceId", "phone-1"}, {"token", "tok-1"}, {"env", "sandbox"}, {"topic", "com.example.app"}}));

    // A client of the next run reads the credential back and does not enrol again.
    auto next = makeClient();
    rig.run(next->clear("phone-1"));
    // Still one after two clients: the second took its credential from the keychain.
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_EQ(cloudStandInText(rig.standIn->requests("/v1/push/clear").at(0), "authorization"),
              "Bearer " + bearer);
}

// The base ends in a slash and the endpoint path starts with one; "/relay/" and "/v1/host/enroll"
// must join as "/relay/v1/host/enroll", with neither a doubled slash nor a lost prefix.
TEST_F(CloudPushRelayTest, ABaseWithAPathKeepsItInFront) {
    auto client = makeClient("production", rig.standIn->baseURL() + "/relay/");
    // The enrolment fails, yet the call returns normally. The push client reports its failures in
    // the log, not by an exception to the caller.
    rig.run(client->wake("phone-1", false));
    const auto all = rig.standIn->requests();
    ASSERT_EQ(all.size(), 1u); // the stand-in knows no such path: the enrolment fails
    EXPECT_EQ(cloudStandInText(all[0], "path"), "/relay/v1/host/enroll");
}

TEST_F(CloudPushRelayTest, StoredCredentialForms) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stored;
        std::optional<std::string> bearer; // nothing: the client enrols first
    };
    // The relay credential needs a full stop between host ID and secret, and valid UTF-8. The
    // bytes 0xFF and 0xFE occur in no UTF-8 text. A stored value that fails either test is treated
    // as if there were none.
    const std::vector<Case> cases = {
        {"several full stops", cloudTestBytes("h1.sec.ret"), "h1.sec.ret"},
        {"no full stop", cloudTestBytes("nodot"), std::nullopt},
        {"not UTF-8", {'h', '.', 0xFF, 0xFE}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row stores its own value, replacing what an enrolment in the row before left
        // behind.
        rig.storeSecret(RelayCredentialStore::account, c.stored);
        const auto before = rig.standIn->requests().size();
        // A new client for each row. The clock does not move in this test, so one client kept
        // throughout would hold off the enrolments of the later rows at its 60 s gate.
        auto client = makeClient();
        rig.run(client->clear("phone-1"));
        auto all = rig.standIn->requests();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
        // The stand-in never issued the stored one: a request that carries it is refused and
        // followed by an enrolment.
        ASSERT_FALSE(all.empty());
        if (c.bearer)
            EXPECT_EQ(cloudStandInText(all[0], "authorization"), "Bearer " + *c.bearer);
        else
            EXPECT_EQ(cloudStandInText(all[0], "path"), "/v1/host/enroll");
    }
}

// The registration requests add up as 1 for the first call, 0 for its repeat with an empty topic,
// 2 refused and 1 accepted for "t2", and 0 for the last repeat, which makes 4. The phone-2 calls
// then add a failure and a success, for 6.
TEST_F(CloudPushRelayTest, RegistrationIsRememberedOnlyWhenAccepted) {
    CapturedLog log;
    auto client = makeClient();
    rig.run(client->registerToken("phone-1", "tok", std::nullopt));
    // An empty topic makes the same key as none, and neither sends "topic".
    rig.run(client->registerToken("phone-1", "tok", std::string()));
    EXPECT_EQ(rig.standIn->requests("/v1/push/register").size(), 1u);
    EXPECT_EQ(rig.standIn->bodies("/v1/push/register").at(0)["topic"], nullptr);

    // Another topic is another registration; refusals (a 204 too) are forgotten and logged.
    for (const int status : {204, 500}) {
        rig.standIn->respond("/v1/push/register", status, "");
        rig.run(client->registerToken("phone-1", "tok", std::string("t2")));
    }
    rig.run(client->registerToken("phone-1", "tok", std::string("t2")));
    rig.run(client->registerToken("phone-1", "tok", std::string("t2")));
    EXPECT_EQ(rig.standIn->requests("/v1/push/register").size(), 4u);
    // Two entries, one for each refusal. The accepted calls and the skipped repeats log no error.
    EXPECT_EQ(errors(log), std::vector<std::string>(2, "relay token register failed for device phone-1"));

    // No HTTP answer at all is a refusal as well.
    rig.standIn->respondWithoutHTTP("/v1/push/register");
    rig.run(client->registerToken("phone-2", "tok", std::nullopt));
    EXPECT_EQ(errors(log).size(), 3u);
    rig.run(client->registerToken("phone-2", "tok", std::nullopt));
    // Six and not seven: the request that got no HTTP answer was not sent again on its own, and it
    // was the next call that tried afresh.
    EXPECT_EQ(rig.standIn->requests("/v1/push/register").size(), 6u);
}

TEST_F(CloudPushRelayTest, A401EnrolsOnceRetriesOnceAndForgetsTheRegistrations) {
    auto client = makeClient();
    rig.run(client->registerToken("phone-1", "tok", std::nullopt));
    const std::string first = storedCredential();

    // The relay forgot the host: the wake is refused, a new credential issued, the wake sent
    // again. (Not within 60 s of the first enrolment, which would hold the second one off.)
    rig.advance(60s);
    rig.standIn->revokeAll();
    // The argument true adds "kind":"question" to the body. The guard test below shows that false
    // sends the device ID alone.
    rig.run(client->wake("phone-1", true));
    const std::string second = storedCredential();
    EXPECT_NE(first, second);
    const auto wakes = rig.standIn->requests("/v1/push/notify");
    // Both wakes belong to one call. The retry is not held back by the device's 30 s guard, which
    // is passed once, at the start of the call.
    ASSERT_EQ(wakes.size(), 2u);
    EXPECT_EQ(cloudStandInText(wakes[0], "authorization"), "Bearer " + first);
    EXPECT_EQ(cloudStandInText(wakes[1], "authorization"), "Bearer " + second);
    EXPECT_EQ(JSONValue::parse(cloudStandInText(wakes[1], "body")),
              JSONValue::object({{"deviceId", "phone-1"}, {"kind", "question"}}));

    // The new host identity has none of the phone's tokens yet.
    rig.run(client->registerToken("phone-1", "tok", std::nullopt));
    EXPECT_EQ(rig.standIn->requests("/v1/push/register").size(), 2u);
}

TEST_F(CloudPushRelayTest, A401AfterReenrolmentFailsWithoutAThirdRequest) {
    CapturedLog log;
    auto client = makeClient();
    // Obtains a credential without registering anything, so the registration below starts unknown.
    rig.run(client->clear("phone-1"));
    // Opens the enrolment gate. Without this step the 401 would fail at once and the second
    // enrolment would not happen.
    rig.advance(60s);
    // Two refusals, one for the request under the old credential and one for its retry under the
    // new one.
    rig.standIn->respond("/v1/push/register", 401, "", 2);
    rig.run(client->registerToken("phone-1", "tok", std::nullopt));
    EXPECT_EQ(rig.standIn->requests("/v1/push/register").size(), 2u);
    EXPECT_EQ(enrolments(), 2u);
    // One entry for the whole call, not one for each 401.
    EXPECT_EQ(errors(log), std::vector<std::string>{"relay token register failed for device phone-1"});

    // The new credential stays the one in use.
    const std::string current = storedCredential();
    // A refusal just after an enrolment must not discard the new credential: this clear still uses
    // it and causes no third enrolment.
    rig.run(client->clear("phone-1"));
    EXPECT_EQ(enrolments(), 2u);
    EXPECT_EQ(cloudStandInText(rig.standIn->requests("/v1/push/clear").back(), "authorization"),
              "Bearer " + current);

    // No credential ever reaches the log.
    const auto secret = RelayCredentialStore(rig.keychain).load()->secret;
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

// A relay that refuses or answers badly must not be asked again on every push. The gate runs 60 s
// from the latest attempt, and a call that needs a credential meanwhile ends without a request.
TEST_F(CloudPushRelayTest, EnrolmentGateAndUnusableAnswers) {
    auto client = makeClient();
    // Refused, and answers that name no credential: each holds the next attempt off 60 s.
    const std::vector<std::pair<int, std::string>> answers = {
        {500, R"({"hostId":"h","hostSecret":"s"})"},
        {200, R"({"hostId":"h","hostSecret":"s","epoch":3})"},
        {200, R"({"hostId":"h"})"},
        {200, R"(["h","s"])"},
        {201, R"({"hostId":"h","hostSecret":"s"})"},
    };
    for (const auto& [status, body] : answers) {
        SCOPED_TRACE(body);
        const auto before = enrolments();
        rig.standIn->respond("/v1/host/enroll", status, body);
        rig.run(client->wake("phone-1", false));
        EXPECT_EQ(enrolments(), before + 1);
        // Within the gate: no enrolment and no push.
        rig.advance(59s);
        // A clear is used for the check because it has no 30 s guard of its own. If it sends
        // nothing, the enrolment gate is the reason.
        rig.run(client->clear("phone-1"));
        EXPECT_EQ(enrolments(), before + 1);
        // 59 s and 1 s make the full 60, so the gate is open again exactly when the next row
        // starts.
        rig.advance(1s);
    }
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(storedCredential(), "");

    // The scripted answers are used up and the gate is open, so this call enrols normally and its
    // push is the first to arrive.
    rig.run(client->clear("phone-1"));
    EXPECT_EQ(pushes().size(), 1u);

    // The gate counts from the latest attempt, a successful one too: a 401 within 60 s of it
    // fails without a second enrolment.
    rig.standIn->revokeAll();
    rig.advance(59s);
    rig.run(client->clear("phone-1"));
    EXPECT_EQ(pushes().size(), 2u);
    // Five failed attempts and the one success make six; the 401 at 59 s added none.
    EXPECT_EQ(enrolments(), answers.size() + 1);
}

// The time of the last wake that went out decides. Sent at 0 s, dropped at 29.9 s, sent at 30.0 s:
// exactly 30 s is enough, and the dropped call does not start the guard anew.
TEST_F(CloudPushRelayTest, DeviceGuardsAreThirtySecondsPerDeviceAndKind) {
    auto client = makeClient();
    // Totals since the start of the test, so each expectation below includes the earlier requests
    // on that path.
    const auto count = [&](const char* path) { return rig.standIn->requests(path).size(); };

    rig.run(client->wake("phone-1", false));
    rig.advance(29'900ms);
    rig.run(client->wake("phone-1", false));
    EXPECT_EQ(count("/v1/push/notify"), 1u);
    rig.advance(100ms);
    rig.run(client->wake("phone-1", false));
    EXPECT_EQ(count("/v1/push/notify"), 2u);

    // Other devices and the other two kinds have guards of their own.
    rig.run(client->wake("phone-2", false));
    rig.run(client->wakeForLiveActivityAdopt("phone-1"));
    rig.run(client->reconnect("phone-1"));
    // These two repeats come with no time passed and must be dropped, while the first call of each
    // kind went out despite the wake just sent to the same phone.
    rig.run(client->wakeForLiveActivityAdopt("phone-1"));
    rig.run(client->reconnect("phone-1"));
    EXPECT_EQ(count("/v1/push/notify"), 3u);
    EXPECT_EQ(count("/v1/push/liveActivityAdopt"), 1u);
    EXPECT_EQ(count("/v1/push/reconnect"), 1u);
    EXPECT_EQ(rig.standIn->bodies("/v1/push/reconnect").at(0), JSONValue::object({{"deviceId", "phone-1"}}));
    EXPECT_EQ(rig.standIn->bodies("/v1/push/notify").at(0), JSONValue::object({{"deviceId", "phone-1"}}));

    // A clear lets the next wake out at once, and leaves the other guards be.
    rig.run(client->clear("phone-1"));
    rig.run(client->clear("phone-1"));
    rig.run(client->wake("phone-1", false));
    rig.run(client->reconnect("phone-1"));
    EXPECT_EQ(count("/v1/push/clear"), 2u);
    EXPECT_EQ(count("/v1/push/notify"), 4u);
    EXPECT_EQ(count("/v1/push/reconnect"), 1u);

    // A wake that failed still counts.
    rig.advance(30s);
    rig.standIn->respond("/v1/push/notify", 503, "");
    rig.run(client->wake("phone-1", false));
    rig.run(client->wake("phone-1", false));
    EXPECT_EQ(count("/v1/push/notify"), 5u);
}

TEST_F(CloudPushRelayTest, OverlappingCallsShareOneGuardAndOneEnrolment) {
    auto client = makeClient();
    // A delay in real time, not on the rig's clock. The sleep below puts the other two calls about
    // 100 ms into the 400 ms that the enrolment takes.
    rig.standIn->delay("/v1/host/enroll", 400ms);
    // While the enrolment is in flight a call that needs a credential fails without a request,
    // and a second wake for the same device is dropped at its guard.
    auto first = rig.spawn(client->wake("phone-1", false));
    std::this_thread::sleep_for(100ms);
    auto second = rig.spawn(client->wake("phone-1", false));
    // A different phone and a different kind, so no guard can stop this call. It fails for want of
    // a credential and does not queue behind the enrolment in flight.
    auto third = rig.spawn(client->reconnect("phone-2"));
    // Loops over pointers because a future cannot be copied. The wait is bounded so that a stuck
    // call fails the test and does not block it.
    for (auto* future : {&first, &second, &third})
        ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_EQ(rig.standIn->requests("/v1/push/notify").size(), 1u);
    EXPECT_EQ(rig.standIn->requests("/v1/push/reconnect").size(), 0u);
}

TEST_F(CloudPushRelayTest, LiveActivityBodies) {
    CapturedLog log;
    auto client = makeClient("sandbox");
    rig.run(client->startLiveActivity(
        "phone-1", "start-tok", std::string("com.example.app.push-type.liveactivity"), "Studio", snapshot()));
    // An empty topic here and a missing one in the next call must both leave "topic" out of the
    // body, as the expected texts show.
    rig.run(client->updateLiveActivity("phone-1", "act-tok", std::string(), snapshot(), Alert::approval));
    rig.run(client->updateLiveActivity("phone-1", "act-tok", std::nullopt, snapshot(), std::nullopt));
    rig.run(client->endLiveActivity("phone-1", "act-tok", std::nullopt, std::nullopt));
    rig.run(client->endLiveActivity("phone-1", "act-tok", std::string("t"), snapshot()));

    const std::string state = snapshotText;
    // One text for each call above, in the same order. Optional parts are left out when absent:
    // the first end has no snapshot and so no "contentState", and the second update has no
    // "alert".
    const std::vector<std::string> expected = {
        R"({"deviceId":"phone-1","token":"start-tok","topic":"com.example.app.push-type.liveactivity",)"
        R"("env":"sandbox","event":"start","contentState":)" +
            state + R"(,"attributes":{"hostName":"Studio"},"attributesType":"MorvaneSessionAttributes"})",
        R"({"deviceId":"phone-1","token":"act-tok","env":"sandbox","event":"update","contentState":)" +
            state + R"(,"alert":"approval"})",
        R"({"deviceId":"phone-1","token":"act-tok","env":"sandbox","event":"update","contentState":)" +
            state + "}",
        R"({"deviceId":"phone-1","token":"act-tok","env":"sandbox","event":"end"})",
        R"({"deviceId":"phone-1","token":"act-tok","topic":"t","env":"sandbox","event":"end","contentState":)" +
            state + "}",
    };
    const auto sent = rig.standIn->requests("/v1/push/liveActivity");
    // Must stop the test on a mismatch, since the loop indexes both lists by the same counter.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Compared as text and not as parsed JSON, so the key order and the omitted keys are
        // pinned too.
        EXPECT_EQ(cloudStandInText(sent[i], "body"), expected[i]);
        EXPECT_EQ(cloudStandInText(sent[i], "contentType"), "application/json");
    }
    EXPECT_TRUE(errors(log).empty());

    // Refusals name the event, the device and the topic as passed ("-" for none).
    rig.standIn->respond("/v1/push/liveActivity", 410, "", 3);
    rig.run(client->updateLiveActivity("phone-1", "act-tok", std::nullopt, snapshot(), Alert::input));
    rig.run(client->startLiveActivity("phone-1", "tok", std::string("top"), "Studio", snapshot()));
    // The empty topic is logged as passed, which is why the third expected message ends in a space
    // and not in "-".
    rig.run(client->endLiveActivity("phone-1", "tok", std::string(), std::nullopt));
    EXPECT_EQ(errors(log), (std::vector<std::string>{
                               "relay live-activity update failed for device phone-1 topic -",
                               "relay live-activity start failed for device phone-1 topic top",
                               "relay live-activity end failed for device phone-1 topic ",
                           }));
    const auto refused = rig.standIn->bodies("/v1/push/liveActivity");
    // Five accepted bodies and three refused ones. Index 5 is therefore the first refused call,
    // the update with the input alert.
    ASSERT_EQ(refused.size(), 8u);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(refused[5]["alert"], nullptr);
    EXPECT_EQ(*refused[5]["alert"], JSONValue("input"));
}

} // namespace morvane::testing::cloud_push_relay_tests
