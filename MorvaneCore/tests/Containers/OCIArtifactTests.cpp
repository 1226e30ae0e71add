#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Containers/OCIArtifact.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "TestRegistry.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;
using FetchError = OCIArtifact::FetchError;

// A registry holding the artifact trelbo/kernel:1 (one layer), private to user "trelbo" with
// password "secret"; the front is the default host.
class OCIArtifactTest : public ::testing::Test {
protected:
    RegistryHarness harness;
    TempDir work{"morvane-artifact"};
    TestImageLayout layout{work.path / "layout"};
    TestImageLayout::Image kernel = layout.addImage("kernel", {{"vmlinux", "kernel bytes"}});

    void SetUp() override {
        harness.registry.push(layout, "kernel", "trelbo/kernel:1");
        harness.registry.setCredentials("trelbo", "secret", false);
    }

    OCIArtifact::Context context(std::optional<std::string> environmentToken) {
        RegistryCredentialSources sources;
        sources.defaultHost = harness.registry.host();
        sources.environmentToken = std::move(environmentToken);
        return {harness.http, sources, harness.pool.get_executor()};
    }
    std::string ref(const std::string& rest) const { return harness.ref(rest); }
    template <class T> std::string failureText(boost::asio::awaitable<T> work) {
        return harness.failureText(std::move(work));
    }
};

TEST_F(OCIArtifactTest, ResolvesAndDownloadsTheLayerWithEitherTokenKey) {
    for (const std::string key : {"token", "access_token"}) {
        SCOPED_TRACE(key);
        harness.registry.setTokenKey(key);
        const auto before = harness.registry.requests().size();
        const auto resolved =
            harness.run(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:1"), {}));
        EXPECT_EQ(resolved.host, harness.registry.host());
        EXPECT_EQ(resolved.repo, "trelbo/kernel");
        EXPECT_EQ(resolved.tag, "1");
        EXPECT_EQ(resolved.digest, kernel.layerDigest);
        EXPECT_TRUE(resolved.bearer.starts_with("tok-"));

        const auto destination = work.path / ("vmlinux-" + key);
        std::ofstream(destination) << "old kernel";
        EXPECT_EQ(harness.run(OCIArtifact::fetchSingleBlob(context("secret"), ref("trelbo/kernel:1"),
                                                           destination.string(), {})),
                  kernel.layerDigest);
        EXPECT_EQ(contentOf(destination), contentOf(layout.blobFile(kernel.layerDigest)));

        // The account is the user name; the exchange names the registry's service and the
        // repository's pull scope.
        const auto seen = harness.requestsSince(before);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].target, "/v2/");
        EXPECT_EQ(seen[1].target,
                  "/token?service=" + harness.registry.host() + "&scope=repository:trelbo/kernel:pull");
        EXPECT_EQ(seen[1].header("Authorization"), "Basic dHJlbGJvOnNlY3JldA==");
    }
}

TEST_F(OCIArtifactTest, AsksForTheTokenWhereTheRegistrysChallengeSends) {
    // As on registries whose tokens come from an auth endpoint of their own, with its own query.
    harness.registry.setRealm("https://" + harness.registry.host() + "/auth/issue?client=x");
    const auto before = harness.registry.requests().size();
    EXPECT_EQ(harness.run(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:1"), {})).digest,
              kernel.layerDigest);
    const auto seen = harness.requestsSince(before);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("Host"), harness.registry.host());
    EXPECT_EQ(seen[1].target, "/auth/issue?client=x&service=" + harness.registry.host() +
                                  "&scope=repository:trelbo/kernel:pull");
    EXPECT_EQ(seen[1].header("Authorization"), "Basic dHJlbGJvOnNlY3JldA==");
    for (const auto& request : seen)
        EXPECT_EQ(request.target.find("/token"), std::string::npos) << request.target;

    // A challenge that would send the credentials in the clear is refused, not followed.
    harness.registry.setRealm("http://" + harness.registry.otherHost() + "/auth/issue");
    const auto plain = harness.registry.requests().size();
    EXPECT_NE(failureText(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:1"), {})), "");
    for (const auto& request : harness.requestsSince(plain))
        EXPECT_FALSE(request.target.starts_with("/auth/issue")) << request.target;
}

// The registry's password goes only to a realm on the registry's own host: a challenge naming
// any other host gets the token request without it, and a token it will not give without the
// password fails the pull with that said.
TEST_F(OCIArtifactTest, TheRegistrysCredentialsGoOnlyToARealmOnItsOwnHost) {
    std::string upperHost = harness.registry.host();
    for (auto& c : upperHost)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char* what;
        std::string realmHost;
        bool allowAnonymous;
        bool credentialsSent;
        bool pulls;
    } cases[] = {
        {"the registry's host", harness.registry.host(), false, true, true},
        {"the registry's host in capitals", upperHost, false, true, true},
        {"another host that gives anonymous tokens", harness.registry.otherHost(), true, false, true},
        {"another host that wants the password", harness.registry.otherHost(), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness.registry.setCredentials("trelbo", "secret", c.allowAnonymous);
        harness.registry.setRealm("https://" + c.realmHost + "/auth/issue");
        const auto before = harness.registry.requests().size();
        const auto failure = failureText(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:1"), {}));
        if (c.pulls) {
            EXPECT_EQ(failure, "(succeeded)");
        } else {
            EXPECT_EQ(failure, "could not authenticate to " + harness.registry.host() +
                                   "/trelbo/kernel: its registry sends the sign-in to " +
                                   harness.registry.otherHost() +
                                   ", which is not the registry's host, so the registry's credentials "
                                   "were not sent");
        }
        bool asked = false;
        for (const auto& request : harness.requestsSince(before)) {
            if (!request.target.starts_with("/auth/issue")) continue;
            asked = true;
            EXPECT_EQ(request.header("Authorization").empty(), !c.credentialsSent) << request.target;
        }
        EXPECT_TRUE(asked);
    }
}

TEST_F(OCIArtifactTest, TellsAPrivatePackageFromABadToken) {
    const auto repository = harness.registry.host() + "/trelbo/kernel";
    EXPECT_EQ(failureText(OCIArtifact::resolve(context({}), ref("trelbo/kernel:1"), {})),
              repository + " appears to be a private package and no registry token is configured "
                           "(make the package public, or add a GitHub token with `read:packages`)");
    // An empty variable is no token; an explicit token wins over the environment's.
    EXPECT_EQ(failureText(OCIArtifact::resolve(context(""), ref("trelbo/kernel:1"), {})),
              failureText(OCIArtifact::resolve(context({}), ref("trelbo/kernel:1"), {})));
    EXPECT_EQ(failureText(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:1"), "wrong")),
              "could not authenticate to " + repository + " — check the token's `read:packages` scope");
    EXPECT_EQ(harness.run(OCIArtifact::resolve(context("wrong"), ref("trelbo/kernel:1"), "secret")).digest,
              kernel.layerDigest);
}

TEST_F(OCIArtifactTest, ReportsAMissingManifestAndAManifestWithoutLayers) {
    harness.registry.setIntercept([](TestHTTPExchange& exchange) {
        if (!exchange.request().target.ends_with("/manifests/empty")) return false;
        exchange.respond(200, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}},
                         R"({"schemaVersion":2,"layers":[]})");
        return true;
    });
    EXPECT_EQ(failureText(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:nope"), {})),
              "manifest for trelbo/kernel:nope not found (HTTP 404)");
    EXPECT_EQ(failureText(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:empty"), {})),
              "trelbo/kernel:empty has no layer blob to download");
    EXPECT_EQ(failureText(OCIArtifact::resolve(context("secret"), "no-slash", {})),
              "Failed to pull the sandbox base image: malformed image reference: no-slash");
}

TEST_F(OCIArtifactTest, ABadBlobLeavesTheDestinationAsItWas) {
    struct Case {
        const char* what;
        std::function<void(TestHTTPExchange&)> answer;
        std::string expected; // the start of the failure's text
    } cases[] = {
        {"not HTTP",
         [](TestHTTPExchange& e) { e.writeRaw("garbage that is no response\r\n\r\n"), e.closeAfter(); },
         "blob download for trelbo/kernel:1 failed (HTTP -1)"},
        {"refused", [](TestHTTPExchange& e) { e.respond(403); },
         "blob download for trelbo/kernel:1 failed (HTTP 403)"},
        {"other bytes", [](TestHTTPExchange& e) { e.respond(200, {}, "tampered kernel"); },
         "the blob downloaded for trelbo/kernel:1 does not match its digest " + kernel.layerDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness.registry.setIntercept([&](TestHTTPExchange& exchange) {
            if (exchange.request().target.find("/blobs/") == std::string::npos) return false;
            c.answer(exchange);
            return true;
        });
        const fs::path dir = work.path / c.what;
        fs::create_directories(dir);
        std::ofstream(dir / "vmlinux") << "old kernel";
        const auto text = failureText(OCIArtifact::fetchSingleBlob(context("secret"), ref("trelbo/kernel:1"),
                                                                   (dir / "vmlinux").string(), {}));
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
        EXPECT_EQ(contentOf(dir / "vmlinux"), "old kernel");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << "a partial file stayed";
    }
}

TEST_F(OCIArtifactTest, FollowsABlobRedirectWithoutTheToken) {
    const auto storage = "https://" + harness.registry.otherHost() + "/storage/layer";
    const auto layer = contentOf(layout.blobFile(kernel.layerDigest));
    harness.registry.setIntercept([&](TestHTTPExchange& exchange) {
        const auto& target = exchange.request().target;
        if (target.ends_with("/blobs/" + kernel.layerDigest))
            exchange.respond(307, {{"Location", storage}});
        else if (target == "/storage/layer")
            exchange.respond(200, {}, layer);
        else
            return false;
        return true;
    });
    const auto destination = work.path / "vmlinux";
    EXPECT_EQ(harness.run(OCIArtifact::fetchSingleBlob(context("secret"), ref("trelbo/kernel:1"),
                                                       destination.string(), {})),
              kernel.layerDigest);
    EXPECT_EQ(contentOf(destination), layer);
    const auto seen = harness.registry.requests();
    ASSERT_EQ(seen.back().target, "/storage/layer");
    EXPECT_EQ(seen.back().header("Authorization"), "");
    EXPECT_EQ(seen.back().header("Host"), harness.registry.otherHost());
}

TEST_F(OCIArtifactTest, AnIndexGivesItsFirstEntryWhateverItsPlatform) {
    const auto arm = layout.addImage("", {{"vmlinux", "arm kernel"}}, "arm64");
    const auto amd = layout.addImage("", {{"vmlinux", "amd kernel"}}, "amd64");
    layout.addIndex("multi", {{arm, "arm64"}, {amd, "amd64"}});
    harness.registry.push(layout, "multi", "trelbo/kernel:multi");
    EXPECT_EQ(harness.run(OCIArtifact::resolve(context("secret"), ref("trelbo/kernel:multi"), {})).digest,
              arm.layerDigest);
}

TEST_F(OCIArtifactTest, TokensStayWithTheDefaultHost) {
    harness.registry.setCredentials("trelbo", "secret", true);
    const auto before = harness.registry.requests().size();
    const auto other = harness.registry.otherHost() + "/trelbo/kernel:1";
    EXPECT_EQ(harness.run(OCIArtifact::resolve(context("secret"), other, {})).digest, kernel.layerDigest);
    const auto seen = harness.requestsSince(before);
    ASSERT_FALSE(seen.empty());
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("Host"), harness.registry.otherHost());
        EXPECT_FALSE(request.header("Authorization").starts_with("Basic")) << request.target;
    }
}

} // namespace
} // namespace morvane
