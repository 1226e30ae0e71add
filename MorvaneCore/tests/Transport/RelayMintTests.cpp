// Trading a membership token for a connection token, against the relay stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane {
namespace {

using testing::RelayStandIn;
using testing::RelayTestPool;

class RelayMintTest : public ::testing::Test {
protected:
    RelayTestPool pool;
    std::unique_ptr<RelayStandIn> standIn = RelayStandIn::start();
    std::shared_ptr<HTTPSClient> session = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});

    MintedConnectionToken mint(const std::string& membership, const std::string& base) {
        return pool.run(RelayAPI::mintConnectionToken(session, base, membership));
    }
    MintedConnectionToken mint(const std::string& membership) { return mint(membership, standIn->baseURL()); }

    // The error a mint ended with; fails the test when it succeeded or raised something else.
    std::optional<RelayAPI::Error> mintFailure(const std::string& membership) {
        try {
            mint(membership);
        } catch (const RelayAPI::Error& error) {
            return error;
        }
        // ADD_FAILURE does not leave the function, so callers still get an empty optional and must
        // check it before dereferencing.
        ADD_FAILURE() << "the mint succeeded";
        return std::nullopt;
    }
};

TEST_F(RelayMintTest, TradesAMembershipForAConnectionToken) {
    const std::string membership = standIn->membership("room", "phone", "client");
    const auto before = std::chrono::system_clock::now();
    // The extra slash on the base must not end up in the path: the request is looked up below
    // under exactly "/v1/relay/connect".
    const auto minted = mint(membership, standIn->baseURL() + "/");
    EXPECT_FALSE(minted.token.empty());
    // The stand-in's "exp" is its clock plus 60 seconds.
    EXPECT_GT(minted.expiresAt, before + std::chrono::seconds(55));
    EXPECT_LT(minted.expiresAt, before + std::chrono::seconds(65));

    const auto requests = standIn->requests("/v1/relay/connect");
    // Stops the test before requests[0] is indexed, and shows that one mint sends one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(*requests[0]["method"]->stringValue(), "POST");
    EXPECT_EQ(*requests[0]["authorization"]->stringValue(), "Bearer " + membership);
    EXPECT_TRUE(requests[0]["contentType"]->isNull());
    EXPECT_EQ(*requests[0]["body"]->stringValue(), "");
}

TEST_F(RelayMintTest, ReadsTheExpiryOrDefaultsToAMinute) {
    standIn->respond("/v1/relay/connect", 200, R"({"token":"t1","exp":1700000000.5,"other":true})");
    const auto withExpiry = mint("m");
    EXPECT_EQ(withExpiry.token, "t1");
    // The half second must survive: 1700000000.5 s is 1700000000500 ms, and .5 is exact in a
    // double, so plain equality works.
    EXPECT_EQ(withExpiry.expiresAt,
              std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)));

    for (const char* body : {R"({"token":"t2"})", R"({"token":"t2","exp":"soon"})"}) {
        SCOPED_TRACE(body);
        standIn->respond("/v1/relay/connect", 200, body);
        // The default counts from a moment inside the mint, so the clock is read on both sides.
        // With readings of 10.0 s and 10.2 s, the expiry must lie between those two plus the
        // lifetime.
        const auto before = std::chrono::system_clock::now();
        const auto minted = mint("m");
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(minted.token, "t2");
        EXPECT_GE(minted.expiresAt, before + RelayAPI::defaultTokenLifetime);
        EXPECT_LE(minted.expiresAt, after + RelayAPI::defaultTokenLifetime);
    }
}

TEST_F(RelayMintTest, RefusesRejectionsAndUnexpectedBodies) {
    struct Case {
        int status;
        const char* body;
        RelayAPI::Error expected;
    };
    // Only status 200 gets its body read, so 201 with a good token is still a rejection. A
    // badResponse needs a 200 whose body yields no string token: a number, an array, non-JSON text
    // or nothing.
    const Case cases[] = {
        {403, R"({"token":"t"})", RelayAPI::Error::membershipRejected(403)},
        // The body of a refusal is not read, even when it holds a token.
        {401, R"({"token":"t"})", RelayAPI::Error::membershipRejected(401)},
        {500, "", RelayAPI::Error::membershipRejected(500)},
        {201, R"({"token":"t"})", RelayAPI::Error::membershipRejected(201)},
        {200, R"({"token":12})", RelayAPI::Error::badResponse()},
        {200, R"(["token"])", RelayAPI::Error::badResponse()},
        {200, "token", RelayAPI::Error::badResponse()},
        {200, "", RelayAPI::Error::badResponse()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Primed anew for each case. The checks after the loop count on no canned answer being
        // left over.
        standIn->respond("/v1/relay/connect", c.status, c.body);
        const auto failure = mintFailure("m");
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, c.expected) << failure->what();
    }
    // The stand-in's own answers: an unknown membership, then a revoked one.
    EXPECT_EQ(mintFailure("m_unknown"), RelayAPI::Error::membershipRejected(401));
    // The membership is issued first so that the revocation hits a known token, which gives 403
    // where an unknown one gives 401.
    const std::string membership = standIn->membership("room", "phone", "client");
    standIn->command(JSONValue::object({{"cmd", "revokeMembership"}, {"token", membership}}));
    EXPECT_EQ(mintFailure(membership), RelayAPI::Error::membershipRejected(403));
}

TEST_F(RelayMintTest, AnAnswerThatIsNotHTTPIsABadResponse) {
    // These raw bytes replace the whole answer, status line included. The connection itself works,
    // which is why a RelayAPI::Error is expected here and not an HTTPClientError.
    standIn->command(
        JSONValue::object({{"cmd", "respond"}, {"path", "/v1/relay/connect"}, {"raw", "SSH-2.0-x\r\n"}}));
    EXPECT_EQ(mintFailure("m"), RelayAPI::Error::badResponse());
}

TEST_F(RelayMintTest, TransportFailuresPassUnchanged) {
    // A port nothing listens on: the first one the stand-in's port is not.
    const std::string base = "http://127.0.0.1:" + std::to_string(standIn->port() == 1 ? 2 : 1);
    // Checked without mintFailure, which expects a RelayAPI::Error, while a refused connection
    // must surface as the HTTP client's own exception type.
    EXPECT_THROW(mint("m", base), HTTPClientError);
}

} // namespace
} // namespace morvane
