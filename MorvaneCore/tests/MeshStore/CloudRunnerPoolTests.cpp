// The runner pool client against the recording stand-in, which checks the enrolment proof as
// the control plane does: the enrolment and its credential in the keychain, every call with its
// method, path, headers and body, the answers each call reads, the error for every failure, the
// single re-enrolment after a 401, a shared credential of another pool, the enrolment gate,
// pairing codes, the stored forms of the credential, and where the base URL comes from.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/CloudTestRig.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/EnrollmentProof.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/NoiseKeys.h"

namespace morvane::testing::cloud_runner_pool_tests {

using namespace std::chrono_literals;
using Kind = RunnerPoolClient::Error::Kind;

class CloudRunnerPoolTest : public ::testing::Test {
protected:
    CloudTestRig rig;
    // A new identity for each test. Its host ID doubles as the ID of the pool that this host owns,
    // which several checks below compare with.
    DeviceIdentity identity = DeviceIdentity::generate();
    // Fixed, so the updatedAt of a stored credential can be compared for equality.
    Date issueDate = Date::fromReferenceSeconds(800'000'000);

    std::shared_ptr<RunnerPoolClient> makeClient(std::optional<std::string> base = std::nullopt,
                                                 const SettingsStore* settings = nullptr) {
        RunnerPoolClient::Options options;
        options.clock = rig.clock();
        options.now = [date = issueDate] { return date; };
        return RunnerPoolClient::create(rig.pool.get_executor(), identity,
                                        base ? base : std::optional<std::string>(rig.standIn->baseURL()),
                                        rig.session, rig.keychain, settings, options);
    }

    // The error a call ended with; fails the case when it succeeded or threw something else.
    template <class T> RunnerPoolClient::Error failure(boost::asio::awaitable<T> work) {
        // Only the client's own error type is caught. Any other exception leaves this helper and
        // ends the test as an uncaught one.
        try {
            rig.run(std::move(work));
        } catch (const RunnerPoolClient::Error& error) {
            return error;
        }
        ADD_FAILURE() << "the call did not fail with a runner pool error";
        // The function has to return something after the recorded failure; this text matches no
        // expected message.
        return RunnerPoolClient::Error::requestFailed("no failure");
    }

    // Counts the challenge, the first of the two enrolment requests, so an attempt that breaks off
    // later is counted as well.
    std::size_t enrolments() { return rig.standIn->requests("/v1/runner/enroll/challenge").size(); }
    std::optional<RunnerPoolCredential> stored() { return RunnerPoolCredentialStore(rig.keychain).load(); }
    // Dereferences the stored credential, so it may be called only after an enrolment has
    // succeeded. It reads the keychain anew each time and so follows a re-enrolment.
    std::string ownBearer() { return "Bearer " + stored()->poolID + "." + stored()->secret; }
};

TEST_F(CloudRunnerPoolTest, EnrolsByProofAndStoresTheCredential) {
    auto client = makeClient();
    // Known before any enrolment: with no credential the client answers with its own host ID, and
    // the request count below shows that asking sent nothing.
    EXPECT_EQ(rig.run(client->poolID()), identity.hostID());
    EXPECT_EQ(rig.run(client->provision()), std::optional<std::string>("i-1"));

    const auto all = rig.standIn->requests();
    // Challenge, proof, then the provision call itself. The first two carry no authorization, as
    // there is no credential before they are done.
    ASSERT_EQ(all.size(), 3u);
    const std::string staticKey = RunnerEnrollment::staticKeyEncoding(identity.staticKey().publicKey());
    EXPECT_EQ(cloudStandInText(all[0], "path"), "/v1/runner/enroll/challenge");
    EXPECT_EQ(cloudStandInText(all[0], "contentType"), "application/json");
    EXPECT_EQ(all[0]["authorization"], nullptr);
    EXPECT_EQ(JSONValue::parse(cloudStandInText(all[0], "body")),
              JSONValue::object({{"staticKey", staticKey}}));
    EXPECT_EQ(cloudStandInText(all[1], "path"), "/v1/runner/enroll");
    EXPECT_EQ(all[1]["authorization"], nullptr);
    // The stand-in accepted the proof, so it was base64url without padding.
    const std::string proof = cloudStandInText(JSONValue::parse(cloudStandInText(all[1], "body")), "proof");
    EXPECT_EQ(proof.find_first_of("+/="), std::string::npos);

    const auto credential = stored();
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->poolID, identity.hostID());
    EXPECT_EQ(credential->url, std::optional<std::string>(rig.standIn->baseURL()));
    // The stamp comes from options.now and not from the rig's clock, hence the exact match.
    EXPECT_EQ(credential->updatedAt, issueDate);
    EXPECT_EQ(cloudStandInText(all[2], "path"), "/v1/pool/provision");
    EXPECT_EQ(cloudStandInText(all[2], "method"), "POST");
    EXPECT_EQ(cloudStandInText(all[2], "authorization"), ownBearer());
    // A POST without a body also goes without a content type.
    EXPECT_EQ(all[2]["contentType"], nullptr);
    EXPECT_EQ(cloudStandInText(all[2], "body"), "");
    EXPECT_EQ(rig.run(client->poolID()), identity.hostID());

    // A client of the next run takes the stored credential.
    auto next = makeClient();
    // The wake goes straight out under the credential from the keychain, so the count stays at
    // one.
    rig.run(next->wake());
    EXPECT_EQ(enrolments(), 1u);
}

TEST_F(CloudRunnerPoolTest, EveryCallsRequestAndAnswer) {
    auto client = makeClient();
    // The first call enrols; the other calls in this test reuse its credential, as the count at
    // the end confirms.
    rig.run(client->wake());
    rig.run(client->stopAll());
    rig.run(client->pruneStopped());
    const RunnerPoolStatus status = rig.run(client->status());
    for (const char* path : {"/v1/pool/wake", "/v1/pool/stop", "/v1/pool/prune"}) {
        SCOPED_TRACE(path);
        const auto sent = rig.standIn->requests(path);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(cloudStandInText(sent[0], "method"), "POST");
        EXPECT_EQ(cloudStandInText(sent[0], "authorization"), ownBearer());
    }
    EXPECT_EQ(cloudStandInText(rig.standIn->requests("/v1/pool/status").at(0), "method"), "GET");
    // Filled in by position, so the order of the fields in RunnerPoolStatus and its parts matters
    // here.
    const RunnerPoolStatus expected{identity.hostID(),
                                    {4, 900, std::string("mesh")},
                                    7,
                                    {{"i-1", "ready", 2, 1, 7, 1766200000.5, false, std::string("room-1")}}};
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.instances.at(0).id(), "i-1");

    struct SettingsCase {
        std::optional<std::int64_t> maxRunners;
        std::optional<std::int64_t> idleTimeoutSeconds;
        std::optional<RunnerIntelligenceMode> mode;
        std::string body;
    };
    // Settings are sent as a patch: a value not given is left out of the body, so {2, none, none}
    // becomes {"maxRunners":2}. With nothing given the request still goes out, with an empty
    // object.
    const std::vector<SettingsCase> settings = {
        {std::nullopt, std::nullopt, std::nullopt, "{}"},
        {std::nullopt, std::nullopt, RunnerIntelligenceMode::heuristic,
         R"({"intelligenceMode":"heuristic"})"},
        {6, 600, RunnerIntelligenceMode::agent,
         R"({"maxRunners":6,"idleTimeoutSeconds":600,"intelligenceMode":"agent"})"},
        {2, std::nullopt, std::nullopt, R"({"maxRunners":2})"},
    };
    for (const auto& c : settings)
        rig.run(client->pushSettings(c.maxRunners, c.idleTimeoutSeconds, c.mode));
    const auto patches = rig.standIn->requests("/v1/pool/settings");
    ASSERT_EQ(patches.size(), settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        EXPECT_EQ(cloudStandInText(patches[i], "method"), "PATCH");
        EXPECT_EQ(cloudStandInText(patches[i], "contentType"), "application/json");
        EXPECT_EQ(cloudStandInText(patches[i], "body"), settings[i].body);
    }

    // The instance ID is percent-encoded in full (a "+" stays a "+"), the code trimmed.
    EXPECT_EQ(rig.run(client->pairingCode("i 1+x/y")), "CODE-i 1+x/y");
    const auto pairing = rig.standIn->requests("/v1/pool/pairing").at(0);
    EXPECT_EQ(cloudStandInText(pairing, "method"), "GET");
    EXPECT_EQ(cloudStandInText(pairing, "query"), "?instance=i%201%2Bx%2Fy");
    EXPECT_EQ(cloudStandInText(pairing, "authorization"), ownBearer());
    EXPECT_EQ(enrolments(), 1u);
}

// The result is the instance ID when it is text, unless the decision is "at_capacity". So "i-9" is
// withheld although it is present, the number 42 is no ID, and a missing decision does not stop
// "i-8".
TEST_F(CloudRunnerPoolTest, ProvisionReadsOnlyATextInstanceOutsideCapacity) {
    auto client = makeClient();
    const std::vector<std::pair<std::string, std::optional<std::string>>> answers = {
        {R"({"decision":"at_capacity","instanceId":"i-9"})", std::nullopt},
        {R"({"decision":"provisioned"})", std::nullopt},
        {R"({"instanceId":42})", std::nullopt},
        {R"({"instanceId":"i-7","decision":"reused"})", "i-7"},
        {R"({"instanceId":"i-8"})", "i-8"},
    };
    for (const auto& [body, expected] : answers) {
        SCOPED_TRACE(body);
        rig.standIn->respond("/v1/pool/provision", 200, body);
        EXPECT_EQ(rig.run(client->provision()), expected);
    }
}

TEST_F(CloudRunnerPoolTest, FailuresOfAuthenticatedCalls) {
    auto client = makeClient();
    // Enrols first, so that the failures below are those of the wake itself and have the kind
    // requestFailed, not enrollFailed.
    rig.run(client->wake());
    struct Case {
        int status; // 0: no HTTP answer
        std::string body;
        std::string message;
        int errorStatus;
    };
    // The error carries the HTTP status only when the status is the reason. A 200 or 204 whose
    // body is no JSON object is "malformed response" with status 0, even for a call that returns
    // nothing, and a 302 is reported and not followed.
    const std::vector<Case> cases = {
        {500, R"({"error":"boom"})", "status 500", 500},
        {403, "", "status 403", 403},
        {302, "", "status 302", 302},
        {204, "", "malformed response", 0},
        {200, "[1,2]", "malformed response", 0},
        {200, "not json", "malformed response", 0},
        {0, "", "control plane unreachable", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.status));
        if (c.status)
            rig.standIn->respond("/v1/pool/wake", c.status, c.body);
        else
            rig.standIn->respondWithoutHTTP("/v1/pool/wake");
        const auto error = failure(client->wake());
        EXPECT_EQ(error.kind(), Kind::requestFailed);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.status(), c.errorStatus);
        EXPECT_EQ(std::string(error.what()), "Runner pool request failed: " + c.message);
    }
    // A 201 is a success for an authenticated call.
    rig.standIn->respond("/v1/pool/wake", 201, "{}");
    // The body matters here too: it is an object, unlike the empty 204 above.
    EXPECT_NO_THROW(rig.run(client->wake()));
    // None of these failures led to a new enrolment; that is kept for a 401.
    EXPECT_EQ(enrolments(), 1u);

    // An unreachable control plane.
    auto nowhere = makeClient("http://127.0.0.1:9");
    // An adopted credential lets the call go directly to its own request. Without one it would
    // fail earlier, in the enrolment.
    rig.run(nowhere->adopt(RunnerPoolCredential{identity.hostID(), "s", std::nullopt, issueDate}));
    EXPECT_EQ(failure(nowhere->stopAll()).message(), "control plane unreachable");
}

TEST_F(CloudRunnerPoolTest, StatusDecoding) {
    auto client = makeClient();
    const std::string instance =
        R"({"instanceId":"i-1","state":"booting","sessions":0,"epoch":1,"lastSeenAt":17,"stale":true})";
    const std::string settings = R"({"maxRunners":2,"idleTimeoutSeconds":60})";
    // The answer lacks every optional field and has an unknown key, "extra". The first must read
    // as nothing and the second be ignored, so the control plane can add fields without breaking
    // the client.
    rig.standIn->respond("/v1/pool/status", 200,
                         R"({"poolId":"p","settings":)" + settings +
                             R"(,"epoch":3,"extra":[],"instances":[)" + instance + "]}");
    const RunnerPoolStatus status = rig.run(client->status());
    EXPECT_EQ(status.settings.intelligenceMode, std::nullopt);
    ASSERT_EQ(status.instances.size(), 1u);
    EXPECT_EQ(status.instances[0].activeSessions, std::nullopt);
    EXPECT_EQ(status.instances[0].roomId, std::nullopt);
    // Sent as the integer 17 and read as a floating-point number; the full status in the test
    // above has a fraction.
    EXPECT_EQ(status.instances[0].lastSeenAt, 17.0);
    EXPECT_TRUE(status.instances[0].stale);

    for (
        const std::string& broken : {
            // The first instance lacks "stale" and the second has a fractional session count. One
            // bad instance fails the whole status and is not skipped.
            std::string(R"({"instanceId":"i-1","state":"ready","sessions":0,"epoch":1,"lastSeenAt":1})"),
            std::string(
                R"({"instanceId":"i-1","state":"ready","sessions":1.5,"epoch":1,"lastSeenAt":1,"stale":false})"),
        }) {
        SCOPED_TRACE(broken);
        rig.standIn->respond("/v1/pool/status", 200,
                             R"({"poolId":"p","settings":)" + settings + R"(,"epoch":3,"instances":[)" +
                                 broken + "]}");
        const auto error = failure(client->status());
        EXPECT_EQ(error.kind(), Kind::requestFailed);
        // Only the prefix is pinned; the rest is detail about the particular fault.
        EXPECT_TRUE(error.message().starts_with("malformed status: ")) << error.message();
    }
}

TEST_F(CloudRunnerPoolTest, A401ForTheOwnPoolReenrolsOnceThenFails) {
    CapturedLog log;
    auto client = makeClient();
    rig.run(client->wake());
    const std::string first = ownBearer();

    // Refused once: one new enrolment and the call succeeds with the new credential.
    rig.standIn->revokeAll();
    rig.run(client->wake());
    EXPECT_EQ(enrolments(), 2u);
    EXPECT_NE(ownBearer(), first);
    EXPECT_EQ(cloudStandInText(rig.standIn->requests("/v1/pool/wake").back(), "authorization"), ownBearer());

    // Refused twice: one re-enrolment, then the second refusal is the call's.
    rig.advance(60s);
    // The first 401 causes the re-enrolment and the second meets the retry, which must then give
    // up and not enrol in a loop.
    rig.standIn->respond("/v1/pool/wake", 401, "{}", 2);
    const auto error = failure(client->wake());
    EXPECT_EQ(error.message(), "status 401");
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(enrolments(), 3u);
    // One accepted at the start, then a refused one with its retry, then two refused: five in all.
    EXPECT_EQ(rig.standIn->requests("/v1/pool/wake").size(), 5u);

    // No pool secret ever reaches the log or an error's text.
    const std::string secret = stored()->secret;
    EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

TEST_F(CloudRunnerPoolTest, A401ForAnAdoptedCredentialOfAnotherPoolIsARotation) {
    auto client = makeClient();
    // The pool ID differs from this host's ID, which marks the credential as one shared by another
    // computer. Its secret has a full stop, so the bearer below must come out as
    // "other-pool.sec.ret".
    const RunnerPoolCredential shared{"other-pool", "sec.ret", std::string("https://pool.example.test"),
                                      issueDate};
    rig.run(client->adopt(shared));
    EXPECT_EQ(rig.run(client->poolID()), "other-pool");

    const auto error = failure(client->wake());
    EXPECT_EQ(error.kind(), Kind::requestFailed);
    EXPECT_EQ(
        std::string(error.what()),
        "Runner pool request failed: the shared pool credential was rotated \u2014 re-share it from the "
        "computer that owns the pool");
    EXPECT_EQ(cloudStandInText(rig.standIn->requests("/v1/pool/wake").at(0), "authorization"),
              "Bearer other-pool.sec.ret");
    EXPECT_EQ(enrolments(), 0u);
    EXPECT_EQ(rig.run(client->poolID()), "other-pool");
    // Adopting saves nothing.
    EXPECT_FALSE(stored());
}

TEST_F(CloudRunnerPoolTest, EnrolmentFailuresAndTheGate) {
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string body;
        std::string message;
    };
    // Well formed, but for a pool other than this host's. An enrolment must return the ID derived
    // from the key that was proved.
    const std::string foreignPool = R"({"poolId":"not-mine","poolSecret":"s"})";
    // Each row breaks one step: the challenge request, its answer, the proof or the final answer.
    // The message tells which, and in the rows for the proof the challenge is answered normally. A
    // 201 is refused in both enrolment requests, although authenticated calls accept it.
    const std::vector<Case> cases = {
        {"challenge refused", "/v1/runner/enroll/challenge", 500, "{}", "challenge request"},
        {"challenge 201", "/v1/runner/enroll/challenge", 201,
         R"({"challengeId":"c","ephemeralPublicKey":"AA"})", "challenge request"},
        {"challenge not an object", "/v1/runner/enroll/challenge", 200, "[]", "challenge request"},
        {"challenge without its ID", "/v1/runner/enroll/challenge", 200, R"({"ephemeralPublicKey":"AAAA"})",
         "malformed challenge"},
        {"challenge ID a number", "/v1/runner/enroll/challenge", 200,
         R"({"challengeId":7,"ephemeralPublicKey":"AAAA"})", "malformed challenge"},
        {"key not base64url", "/v1/runner/enroll/challenge", 200,
         R"({"challengeId":"c","ephemeralPublicKey":"!!"})", "malformed challenge"},
        {"proof refused", "/v1/runner/enroll", 403, "{}", "proof rejected"},
        {"proof answered 201", "/v1/runner/enroll", 201, "{}", "proof rejected"},
        {"another pool", "/v1/runner/enroll", 200, foreignPool, "malformed enrollment response"},
        {"no secret", "/v1/runner/enroll", 200, "{\"poolId\":\"" + identity.hostID() + "\"}",
         "malformed enrollment response"},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.standIn->respond(c.path, c.status, c.body);
        const auto before = rig.standIn->requests().size();
        // Each row starts with the gate open and no credential, so this call makes a real attempt
        // that meets the scripted answer.
        const auto error = failure(client->provision());
        EXPECT_EQ(error.kind(), Kind::enrollFailed);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(std::string(error.what()), "Runner enrollment failed: " + c.message);
        EXPECT_FALSE(stored());

        // Within 60 s of the attempt's start: refused at once, without a request.
        rig.advance(59s);
        const auto gated = failure(client->provision());
        EXPECT_EQ(gated.message(), "control plane unreachable (retrying shortly)");
        // Shows that the first attempt did reach the control plane, so the row's message is not
        // that of the gate.
        EXPECT_GT(rig.standIn->requests().size(), before);
        const auto after = rig.standIn->requests().size();
        // The gate holds for any call that needs a credential, not just for the kind that failed;
        // the count taken before it must not change.
        EXPECT_EQ(failure(client->wake()).kind(), Kind::enrollFailed);
        EXPECT_EQ(rig.standIn->requests().size(), after);
        // Completes the 60 s, so the next row can make its attempt.
        rig.advance(1s);
    }
    // Without a credential the provision request itself was not sent in any row.
    EXPECT_TRUE(rig.standIn->requests("/v1/pool/provision").empty());
    EXPECT_EQ(rig.run(client->provision()), std::optional<std::string>("i-1"));
}

TEST_F(CloudRunnerPoolTest, AnEphemeralKeyOfTheWrongLengthFailsInTheProof) {
    auto client = makeClient();
    // The key is valid base64url and so passes the check that "!!" fails above. Its length is
    // noticed only when the proof is computed, which is why a CryptoError comes out and not a
    // RunnerPoolClient::Error.
    rig.standIn->respond("/v1/runner/enroll/challenge", 200,
                         R"({"challengeId":"c","ephemeralPublicKey":"AAAAAAAAAAAAAAAAAAAAAA"})");
    EXPECT_THROW(rig.run(client->wake()), CryptoError);
    // The failure comes before the proof is sent, so there is only the challenge.
    EXPECT_TRUE(rig.standIn->requests("/v1/runner/enroll").empty());
}

TEST_F(CloudRunnerPoolTest, OverlappingCallsWithoutACredential) {
    auto client = makeClient();
    // Holds the first enrolment open for 400 ms of real time; the sleep below places the second
    // call inside it.
    rig.standIn->delay("/v1/runner/enroll/challenge", 400ms);
    auto first = rig.spawn(client->provision());
    std::this_thread::sleep_for(100ms);
    // The second call does not wait for the enrolment in flight. It fails at once with the same
    // message as a call stopped by the gate.
    auto second = rig.spawn(client->status());
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    try {
        // get() rethrows what the call threw. Reaching the next line means that it succeeded,
        // which is the failure here.
        second.get();
        ADD_FAILURE() << "the second call did not fail";
    } catch (const RunnerPoolClient::Error& error) {
        EXPECT_EQ(error.message(), "control plane unreachable (retrying shortly)");
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::optional<std::string>("i-1"));
    EXPECT_EQ(enrolments(), 1u);
    // Once the enrolment succeeded the gate is open again (and unneeded).
    EXPECT_NO_THROW(rig.run(client->status()));
}

TEST_F(CloudRunnerPoolTest, PairingCodeRefusals) {
    auto client = makeClient();
    // Gets the credential beforehand, so the scripted pairing answers are met by the pairing
    // request alone.
    rig.run(client->wake());
    rig.standIn->respond("/v1/pool/pairing", 200, "\t ABC-123 \r\n");
    EXPECT_EQ(rig.run(client->pairingCode("i-1")), "ABC-123");

    // Pairing accepts 200 alone. A 201 is refused although other authenticated calls take it, and
    // the status is kept in the error so a caller can tell the cases apart. The body "CODE" is not
    // used in any of them.
    for (const int status : {404, 410, 401, 500, 201}) {
        SCOPED_TRACE(status);
        rig.standIn->respond("/v1/pool/pairing", status, "CODE");
        const auto error = failure(client->pairingCode("i-1"));
        EXPECT_EQ(error.kind(), Kind::pairingUnavailable);
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(std::string(error.what()),
                  "Runner pairing unavailable (status " + std::to_string(status) + ")");
    }
    // A 401 is not retried: no new enrolment.
    EXPECT_EQ(enrolments(), 1u);

    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The answer is no text, so
    // it is refused with the status 200 that it came with.
    rig.standIn->respondBytes("/v1/pool/pairing", 200, {'A', 0xC3, 0x28});
    EXPECT_EQ(failure(client->pairingCode("i-1")).status(), 200);
    // A GET that found its pooled connection gone goes out once more: both attempts fail here.
    rig.standIn->respondWithoutHTTP("/v1/pool/pairing", 2);
    EXPECT_EQ(failure(client->pairingCode("i-1")).message(), "control plane unreachable");

    // The credential is adopted so that the call gets past the enrolment and fails where the
    // pairing URL is built from the unusable base.
    auto unformed = makeClient("no base at all");
    rig.run(unformed->adopt(RunnerPoolCredential{identity.hostID(), "s", std::nullopt, issueDate}));
    EXPECT_EQ(failure(unformed->pairingCode("i-1")).message(), "bad pairing URL");
}

TEST(CloudRunnerPoolCredentialStore, StoredForms) {
    struct Case {
        const char* name;
        std::string data;
        std::optional<RunnerPoolCredential> expected;
    };
    // Half a second is included to show that the fraction survives reading, writing and the
    // keychain.
    const Date issued = Date::fromReferenceSeconds(788'918'400.5);
    // The first character decides the form. Text splits at its first full stop, so "pool.sec.ret"
    // is pool "pool" with secret "sec.ret"; it has no date and gets distantPast. What starts with
    // a brace must be a complete object: "{pool.secret" and the object with "p.q" hold full stops
    // but are not tried as bearer text.
    const std::vector<Case> cases = {
        {"older bearer text with two full stops", "pool.sec.ret",
         RunnerPoolCredential{"pool", "sec.ret", std::nullopt, RunnerPoolCredentialStore::distantPast}},
        {"no full stop", "poolsecret", std::nullopt},
        {"a brace that is no credential", "{pool.secret", std::nullopt},
        {"empty", "", std::nullopt},
        {"object without a url", R"({"poolID":"p","secret":"s","updatedAt":788918400.5})",
         RunnerPoolCredential{"p", "s", std::nullopt, issued}},
        {"object with a url", R"({"poolID":"p","secret":"s","url":"https://x.test","updatedAt":788918400.5})",
         RunnerPoolCredential{"p", "s", std::string("https://x.test"), issued}},
        {"object without a secret", R"({"poolID":"p.q","updatedAt":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = RunnerPoolCredentialStore::decode(cloudTestBytes(c.data));
        // Stops the test on a mismatch, so below the skip both sides hold a value.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (!decoded) continue;
        EXPECT_EQ(decoded->poolID, c.expected->poolID);
        EXPECT_EQ(decoded->secret, c.expected->secret);
        EXPECT_EQ(decoded->url, c.expected->url);
        EXPECT_EQ(decoded->updatedAt, c.expected->updatedAt);
    }
    EXPECT_LT(RunnerPoolCredentialStore::distantPast, Date::fromUnixSeconds(0));

    // A credential of the default control plane is written without the "url" key, and every
    // form reads back.
    EXPECT_EQ(RunnerPoolCredentialStore::encode(RunnerPoolCredential{"p", "s", std::nullopt, issued}),
              R"({"poolID":"p","secret":"s","updatedAt":788918400.5})");
    // Declared before the store, so it is destroyed after it and the folder lasts as long as the
    // store uses it.
    TempDir folder("morvane-runner-pool-store");
    const RunnerPoolCredentialStore store(std::make_shared<KeychainOwnedAccess>(
        nullptr, std::make_shared<FileKeychain>(folder.path / "secrets")));
    // Nothing has been saved in the new folder yet: an absent entry loads as no credential and not
    // as an error.
    EXPECT_FALSE(store.load());
    store.save(RunnerPoolCredential{"p", "s.t", std::string("https://x.test"), issued});
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    // The full stop in the secret comes back intact, as the saved form keeps pool ID and secret in
    // separate keys.
    EXPECT_EQ(loaded->secret, "s.t");
    EXPECT_EQ(loaded->url, std::optional<std::string>("https://x.test"));
    EXPECT_EQ(loaded->updatedAt, issued);
}

TEST(CloudRunnerPoolBaseURL, ResolvesTheSettingThenTheStoredCredentialThenTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::optional<std::string> credentialURL;
        std::string expected; // empty: the default
    };
    // Each candidate is judged by itself and the search moves on when it is unusable: the setting
    // "::not a url" gives way to the stored URL, and a stored URL of plain http to another machine
    // gives way to the default. Plain http is accepted for loopback, port included.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, ""},
        {"the setting, trimmed", "  https://control.example.test/pool \n", "https://stored.example.test",
         "https://control.example.test/pool"},
        {"white space only", "   ", "https://stored.example.test", "https://stored.example.test"},
        {"an unparsable setting", "::not a url", "https://stored.example.test",
         "https://stored.example.test"},
        {"a setting of plain http to another machine", "http://control.example.test", std::nullopt, ""},
        {"a stored url of plain http to another machine", std::nullopt, "http://stored.example.test", ""},
        {"a stored url on loopback", std::nullopt, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"a stored credential without a url", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("morvane-runner-pool-base");
        const RunnerPoolCredentialStore store(std::make_shared<KeychainOwnedAccess>(
            nullptr, std::make_shared<FileKeychain>(folder.path / "secrets")));
        // A credential is saved in every row, so "nothing" means that neither source names a URL.
        // Only its url takes part in the choice.
        store.save(RunnerPoolCredential{"p", "s", c.credentialURL, Date::fromReferenceSeconds(1)});
        InMemorySettingsStore settings;
        // An absent setting is left unwritten, which keeps it apart from the row whose setting is
        // white space only.
        if (c.setting) settings.set(RunnerSettings::controlURLKey, *c.setting);
        EXPECT_EQ(RunnerPoolClient::resolveBaseURL(&settings, store),
                  c.expected.empty() ? RunnerPoolClient::defaultBaseURL() : c.expected);
    }
    // The rows compare with defaultBaseURL() itself, so its scheme has to be checked separately.
    EXPECT_TRUE(RunnerPoolClient::defaultBaseURL().starts_with("https://"));
}

} // namespace morvane::testing::cloud_runner_pool_tests
