// The runner-pool credential a host hands on, and the request and answer of a remote project
// creation: which keys they need, and which credential a device keeps.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Only the time and the url vary between credentials built here, so the replacement tests below
// turn on updatedAt alone.
WireRunnerPoolCredential poolCredential(double updatedAt, std::optional<std::string> url = std::nullopt) {
    return WireRunnerPoolCredential{"pool-1", "s3cret", std::move(url),
                                    Date::fromReferenceSeconds(updatedAt)};
}

TEST(RunnerPoolCredential, OnlyAStrictlyLaterCredentialReplacesTheStoredOne) {
    // With nothing stored, the incoming credential is taken whatever its time.
    EXPECT_TRUE(WireRunnerPoolCredential::shouldReplace(poolCredential(100), std::nullopt));
    // Equal times keep the stored credential, so receiving the same one again changes nothing; 101
    // against 100 replaces it and 99 does not.
    EXPECT_FALSE(WireRunnerPoolCredential::shouldReplace(poolCredential(100), poolCredential(100)));
    EXPECT_TRUE(WireRunnerPoolCredential::shouldReplace(poolCredential(101), poolCredential(100)));
    EXPECT_FALSE(WireRunnerPoolCredential::shouldReplace(poolCredential(99), poolCredential(100)));
}

TEST(RunnerPoolCredential, UrlIsOptionalAndTheRestRequired) {
    const CBORValue full = toCBOR(poolCredential(5, "https://runners.example"));
    EXPECT_EQ(keysOf(full), (std::set<std::string>{"poolID", "secret", "url", "updatedAt"}));
    EXPECT_EQ(throughBytes<WireRunnerPoolCredential>(full), poolCredential(5, "https://runners.example"));
    // An absent url key and a default-built CBORValue in its place both read as no url, so a
    // sender may use either form.
    EXPECT_FALSE(throughBytes<WireRunnerPoolCredential>(with(full, "url", std::nullopt)).url);
    EXPECT_FALSE(throughBytes<WireRunnerPoolCredential>(with(full, "url", CBORValue())).url);
    for (const std::string key : {"poolID", "secret", "updatedAt"})
        EXPECT_THROW(fromCBOR<WireRunnerPoolCredential>(with(full, key, std::nullopt)), CodingError) << key;
}

TEST(RemoteProjectCreation, AbsentFieldsAreLeftOut) {
    // Every field of the answer is optional, so an empty one encodes as a map without keys and
    // must still read back as equal.
    EXPECT_TRUE(keysOf(toCBOR(WireProjectCreated{})).empty());
    EXPECT_EQ(throughBytes<WireProjectCreated>(toCBOR(WireProjectCreated{})), WireProjectCreated{});
    const WireProjectCreated made{"R-1", ProjectID("P-9"), "morvane", std::nullopt};
    EXPECT_EQ(throughBytes<WireProjectCreated>(toCBOR(made)), made);

    // The git URL is the one field a request needs. The three optional ones are left out of the
    // map when unset, not written as null.
    const WireCreateProjectRequest onlyURL{"git@example.com:me/repo.git", std::nullopt, std::nullopt,
                                           std::nullopt};
    EXPECT_EQ(keysOf(toCBOR(onlyURL)), (std::set<std::string>{"gitURL"}));
    const WireCreateProjectRequest full{"https://example.com/r.git", "main", "r",
                                        "B6C1E2A4-0000-4000-8000-000000000001"};
    EXPECT_EQ(throughBytes<WireCreateProjectRequest>(toCBOR(full)), full);
    EXPECT_THROW(fromCBOR<WireCreateProjectRequest>(with(toCBOR(full), "gitURL", std::nullopt)), CodingError);
    // A key that is present with the wrong type is refused just like an absent one; the integer is
    // not converted to text.
    EXPECT_THROW(fromCBOR<WireCreateProjectRequest>(with(toCBOR(full), "gitURL", CBORValue::integer(1))),
                 CodingError);
}

TEST_F(CBORPeer, ReadsPoolAndProjectMessagesCanonically) {
    CBORBytes stream;
    // The encoded items are joined with no separator, since each CBOR item marks its own end. The
    // braced list lives as long as the loop, so the references into it stay valid.
    for (const CBORBytes& one : {CBOREncoder().encode(poolCredential(760000000.5, "https://runners.example")),
                                 CBOREncoder().encode(WireCreateProjectRequest{"https://example.com/r.git",
                                                                               "main", std::nullopt, "R-1"}),
                                 CBOREncoder().encode(WireProjectCreated{"R-1", std::nullopt, std::nullopt,
                                                                         "createProject: clone failed"}),
                                 CBOREncoder().encode(WireProjectCreated{})})
        stream.insert(stream.end(), one.begin(), one.end());
    // One line is expected per item, in the order they were appended, with keys sorted by name.
    // The time 760000000.5 has an exact binary form, so it prints without rounding.
    EXPECT_EQ(runPython(canonicalCBORScript, stream),
              "{\"poolID\": \"pool-1\", \"secret\": \"s3cret\", \"updatedAt\": 760000000.5, \"url\": "
              "\"https://runners.example\"}\n"
              "{\"branch\": \"main\", \"gitURL\": \"https://example.com/r.git\", \"requestID\": \"R-1\"}\n"
              "{\"error\": \"createProject: clone failed\", \"requestID\": \"R-1\"}\n"
              "{}\n");
}

} // namespace
} // namespace morvane
