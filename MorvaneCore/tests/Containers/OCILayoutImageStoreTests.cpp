/*
 * Exercises OCILayoutImageStore from the outside: images built in a test layout on disk are pushed
 * to an in-process registry, pulled into the store's own folder, and checked by reading that
 * folder's index and blob files directly. The fixture owns the registry, the source layout and the
 * store's root, so stores made in one test share what an earlier one stored. Whether the network
 * was used is told by the registry's request count. Bad or slow answers come from an intercept
 * that either replies and returns true, or returns false to let the registry reply.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/OCIArtifact.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "TestRegistry.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

// Drops the seven characters of "sha256:", so that sha256:ab12 maps to blobs/sha256/ab12. The
// digest must carry that prefix: another algorithm's would give a wrong path, and a string shorter
// than seven characters makes substr throw.
fs::path blobIn(const fs::path& layout, const std::string& digest) {
    return layout / "blobs" / "sha256" / digest.substr(7);
}

// The references the layout's index lists.
std::vector<std::string> referencesIn(const fs::path& layout) {
    std::vector<std::string> names;
    const auto index = JSONValue::parse(contentOf(layout / "index.json"));
    for (const auto& entry : *index["manifests"]->arrayValue())
        names.push_back(*(*entry["annotations"])["org.opencontainers.image.ref.name"]->stringValue());
    return names;
}

// Walks all of blobs, temporary files included, so an exact count also shows that nothing
// half-written stayed there. Folders such as sha256 add zero. The blobs folder must exist, or the
// iterator throws.
std::size_t blobCount(const fs::path& layout) {
    std::size_t count = 0;
    for (const auto& file : fs::recursive_directory_iterator(layout / "blobs"))
        count += file.is_regular_file();
    return count;
}

// A registry with trelbo/agent:1 (one image) and trelbo/agent:multi (an index of an arm64 and
// an amd64 image), private to trelbo:secret.
class OCILayoutImageStoreTest : public ::testing::Test {
protected:
    // Members are built in this order and lean on those above them: layout lives in work's folder,
    // and multiIndex needs the digests of arm and amd. Destruction runs the other way, so the
    // folder outlives the layout.
    RegistryHarness harness;
    TempDir work{"morvane-imagestore"};
    TestImageLayout layout{work.path / "layout"};
    TestImageLayout::Image agent =
        layout.addImage("agent", {{"etc/os-release", "ID=test\n"}, {"bin/tool", "#!/bin/sh\n"}}, "amd64",
                        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    TestImageLayout::Image arm = layout.addImage("", {{"arch", "arm64"}}, "arm64");
    TestImageLayout::Image amd = layout.addImage("", {{"arch", "amd64"}}, "amd64");
    std::string multiIndex = layout.addIndex("multi", {{arm, "arm64"}, {amd, "amd64"}});
    RegistryAuth auth{"trelbo", "secret"};
    fs::path root = work.path / "imagestore";

    void SetUp() override {
        harness.registry.push(layout, "agent", "trelbo/agent:1");
        harness.registry.push(layout, "multi", "trelbo/agent:multi");
        harness.registry.setCredentials("trelbo", "secret", false);
    }

    // Each call gives a fresh store on the same root, so a second one sees only what the first
    // left on disk. The platform is pinned to linux/amd64 rather than taken from the machine,
    // which keeps the choice from the index the same on an arm64 host.
    std::unique_ptr<OCILayoutImageStore> makeStore(std::vector<std::string> sources = {}) {
        return std::make_unique<OCILayoutImageStore>(OCILayoutImageStore::Options{root.string(),
                                                                                  std::move(sources),
                                                                                  harness.http,
                                                                                  harness.pool.get_executor(),
                                                                                  {"linux", "amd64"}});
    }
    std::string ref(const std::string& rest) const { return harness.ref(rest); }
    template <class T> std::string failureText(boost::asio::awaitable<T> work) {
        return harness.failureText(std::move(work));
    }
};

TEST_F(OCILayoutImageStoreTest, PullsWithProgressThenServesTheLayoutWithoutTheNetwork) {
    auto store = makeStore();
    std::int64_t received = 0, total = 0;
    const auto pulled =
        harness.run(store->pull(ref("trelbo/agent:1"), auth, [&](std::int64_t r, std::int64_t t) {
            // The callback gets increments, not running totals: the sums over all calls are
            // compared with the image's size below.
            received += r;
            total += t;
        }));
    EXPECT_EQ(pulled.reference, ref("trelbo/agent:1"));
    EXPECT_EQ(pulled.digest, agent.manifestDigest);
    EXPECT_EQ(pulled.manifestDigest, agent.manifestDigest);
    EXPECT_EQ(pulled.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));
    const auto expectedBytes = fs::file_size(layout.blobFile(agent.configDigest)) +
                               fs::file_size(layout.blobFile(agent.layerDigest));
    EXPECT_EQ(total, std::int64_t(expectedBytes));
    EXPECT_EQ(received, total);

    EXPECT_TRUE(fs::exists(root / "oci-layout"));
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{ref("trelbo/agent:1")});
    for (const auto& digest : {agent.manifestDigest, agent.configDigest, agent.layerDigest})
        EXPECT_EQ(contentOf(blobIn(root, digest)), contentOf(layout.blobFile(digest)));

    // Served again, by this store or a new one on the same folder, without asking anyone.
    const auto before = harness.registry.requests().size();
    // No credentials are passed, so a request to the registry would be refused; the unchanged
    // request count shows that none was tried. The new store on the same root proves that the
    // answer comes from disk and not from memory.
    EXPECT_EQ(harness.run(store->pull(ref("trelbo/agent:1"), std::nullopt, {})), pulled);
    EXPECT_EQ(harness.run(makeStore()->pull(ref("trelbo/agent:1"), std::nullopt, {})), pulled);
    EXPECT_EQ(harness.registry.requests().size(), before);

    // A stored manifest that went bad is fetched again rather than used.
    std::ofstream(blobIn(root, agent.manifestDigest), std::ios::trunc) << "rotten";
    // The temporary stream is closed at the end of its statement, so the bad bytes are on disk
    // before this pull reads them. Credentials are needed again because the second fetch goes to
    // the registry.
    EXPECT_EQ(harness.run(store->pull(ref("trelbo/agent:1"), auth, {})), pulled);
    EXPECT_GT(harness.registry.requests().size(), before);
    EXPECT_EQ(contentOf(blobIn(root, agent.manifestDigest)), agent.manifestBytes);
}

TEST_F(OCILayoutImageStoreTest, MatchesAnIndexToTheHostPlatform) {
    const auto pulled = harness.run(makeStore()->pull(ref("trelbo/agent:multi"), auth, {}));
    // The digest names what the tag points to, here the index, while manifestDigest names the
    // image chosen from it. For a tag on a single image, as in the test above, the two are equal.
    EXPECT_EQ(pulled.digest, multiIndex);
    EXPECT_EQ(pulled.manifestDigest, amd.manifestDigest);
    EXPECT_TRUE(fs::exists(blobIn(root, amd.layerDigest)));
    EXPECT_FALSE(fs::exists(blobIn(root, arm.layerDigest)));

    auto armStore = std::make_unique<OCILayoutImageStore>(OCILayoutImageStore::Options{
        (work.path / "arm").string(), {}, harness.http, harness.pool.get_executor(), {"linux", "riscv64"}});
    EXPECT_EQ(failureText(armStore->pull(ref("trelbo/agent:multi"), auth, {})),
              ref("trelbo/agent:multi") + " has no image for linux/riscv64");
}

TEST_F(OCILayoutImageStoreTest, FollowsAnIndexNestedInAnIndex) {
    // The outer list has no platform of its own for its entry, as lists of attestations and
    // per-variant lists publish them.
    const auto nested =
        JSONValue::object({{"schemaVersion", 2},
                           {"mediaType", "application/vnd.oci.image.index.v1+json"},
                           {"manifests", JSONArray{JSONValue::object(
                                             {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                                              {"digest", multiIndex},
                                              {"size", 1}})}}})
            .canonicalString();
    harness.registry.setIntercept([&](TestHTTPExchange& e) {
        if (!e.request().target.ends_with("/manifests/nested")) return false;
        e.respond(200, {{"Content-Type", "application/vnd.oci.image.index.v1+json"}}, nested);
        return true;
    });
    const auto pulled = harness.run(makeStore()->pull(ref("trelbo/agent:nested"), auth, {}));
    EXPECT_EQ(pulled.manifestDigest, amd.manifestDigest);
    EXPECT_TRUE(fs::exists(blobIn(root, amd.layerDigest)));
}

TEST_F(OCILayoutImageStoreTest, RefusesContentThatDoesNotMatchItsDigest) {
    // Each row swaps one answer and expects the same error. They cover three ways a digest gets
    // known: announced in a response header, listed in an index, and listed in a manifest.
    struct Case {
        const char* what;
        std::string reference;
        std::function<bool(TestHTTPExchange&)> answer;
    } cases[] = {
        {"a tag's manifest against the digest the registry announced", "trelbo/agent:1",
         [](TestHTTPExchange& e) {
             if (!e.request().target.ends_with("/manifests/1")) return false;
             e.respond(200, {{"Docker-Content-Digest", "sha256:" + std::string(64, '0')}},
                       R"({"schemaVersion":2,"config":{},"layers":[]})");
             return true;
         }},
        {"an index entry's manifest", "trelbo/agent:multi",
         [&](TestHTTPExchange& e) {
             // The arm64 manifest is a valid one, but here it answers a request for the amd64
             // digest, so comparing the hash of the bytes is what catches it.
             if (!e.request().target.ends_with("/manifests/" + amd.manifestDigest)) return false;
             e.respond(200, {}, arm.manifestBytes);
             return true;
         }},
        {"a layer", "trelbo/agent:1",
         [&](TestHTTPExchange& e) {
             if (!e.request().target.ends_with("/blobs/" + agent.layerDigest)) return false;
             e.respond(200, {}, "tampered layer");
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness.registry.setIntercept(c.answer);
        auto store = makeStore();
        const auto text = failureText(store->pull(ref(c.reference), auth, {}));
        EXPECT_NE(text.find("does not match its digest"), std::string::npos) << text;
        EXPECT_TRUE(referencesIn(root).empty());
        // Looks in every file under blobs, whatever its name, so refused bytes left in a temporary
        // file would be found too.
        for (const auto& file : fs::recursive_directory_iterator(root / "blobs"))
            if (file.is_regular_file())
                EXPECT_EQ(contentOf(file.path()).find("tampered"), std::string::npos) << file.path();
    }
}

TEST_F(OCILayoutImageStoreTest, RefusesAManifestTooLargeToHold) {
    harness.registry.setIntercept([](TestHTTPExchange& e) {
        if (!e.request().target.ends_with("/manifests/1")) return false;
        e.startChunks(200);
        // Five pieces of 1 << 20 bytes make 5 MiB, one more than the limit of 4 MiB. Chunked
        // transfer announces no length up front, so the store has to count what arrives instead of
        // going by a header.
        const std::string piece(1 << 20, ' ');
        for (int i = 0; i < 5; ++i)
            e.writeChunk(piece);
        e.endChunks();
        return true;
    });
    EXPECT_EQ(failureText(makeStore()->pull(ref("trelbo/agent:1"), auth, {})),
              "the manifest trelbo/agent:1 is larger than 4 MiB");
}

TEST_F(OCILayoutImageStoreTest, DeletingAReferenceRemovesOnlyWhatNoOtherUses) {
    auto store = makeStore();
    harness.run(store->pull(ref("trelbo/agent:1"), auth, {}));
    // The same image under a second name, and another image.
    harness.registry.push(layout, "agent", "trelbo/agent:2");
    harness.run(store->pull(ref("trelbo/agent:2"), auth, {}));
    harness.run(store->pull(ref("trelbo/agent:multi"), auth, {}));
    // Tag 1 brings a manifest, a config and a layer. Tag 2 names the same three digests and adds
    // no file. Multi brings the index plus the amd64 manifest, config and layer, which makes 3 + 4
    // = 7.
    EXPECT_EQ(blobCount(root), 3u + 4u);

    harness.run(store->deleteReference(ref("trelbo/agent:1")));
    EXPECT_EQ(referencesIn(root),
              (std::vector<std::string>{ref("trelbo/agent:2"), ref("trelbo/agent:multi")}));
    EXPECT_TRUE(fs::exists(blobIn(root, agent.layerDigest)));

    harness.run(store->deleteReference(ref("trelbo/agent:2")));
    for (const auto& digest : {agent.manifestDigest, agent.configDigest, agent.layerDigest})
        EXPECT_FALSE(fs::exists(blobIn(root, digest)));
    EXPECT_EQ(blobCount(root), 4u);
    EXPECT_EQ(harness.run(store->pull(ref("trelbo/agent:multi"), std::nullopt, {})).manifestDigest,
              amd.manifestDigest);

    // Unknown or malformed references change nothing and never throw.
    harness.run(store->deleteReference(ref("trelbo/none:1")));
    harness.run(store->deleteReference("garbage"));
    EXPECT_EQ(blobCount(root), 4u);
}

TEST_F(OCILayoutImageStoreTest, CleaningUpDuringAPullKeepsWhatThePullHasWritten) {
    auto store = makeStore();
    harness.run(store->pull(ref("trelbo/agent:1"), auth, {}));
    // The pull of the index stops at the amd64 layer, its config already written.
    HandlerGate reached, release;
    // A failed ASSERT leaves the test at once, perhaps while the registry's handler waits on
    // release. The guard is declared after the gates, so it is destroyed before them and the
    // handler is not left waiting.
    OpenedOnExit opened(release);
    harness.registry.setIntercept([&](TestHTTPExchange& exchange) {
        if (exchange.request().target.ends_with("/blobs/" + amd.layerDigest)) {
            // The handler announces that the layer was asked for and then blocks, which holds the
            // pull at a known point. Once released it returns false, and the registry sends the
            // real layer.
            reached.open();
            release.wait();
        }
        return false;
    });
    // Runs on the pool and reports through a future, since this thread must delete a reference
    // while the pull is still under way.
    auto pulling = boost::asio::co_spawn(harness.pool, store->pull(ref("trelbo/agent:multi"), auth, {}),
                                         boost::asio::use_future);
    ASSERT_TRUE(reached.wait());
    // The config is on disk but belongs to a pull that has not finished, so a cleanup that went by
    // finished pulls alone would take it for garbage.
    ASSERT_TRUE(fs::exists(blobIn(root, amd.configDigest)));
    harness.run(store->deleteReference(ref("trelbo/agent:1")));
    EXPECT_FALSE(fs::exists(blobIn(root, agent.layerDigest)));
    release.open();
    ASSERT_EQ(pulling.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pulling.get().manifestDigest, amd.manifestDigest);
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{ref("trelbo/agent:multi")});
    EXPECT_EQ(blobCount(root), 4u);
}

TEST_F(OCILayoutImageStoreTest, OverlappingPullsOfOneReferenceBothSucceed) {
    auto store = makeStore();
    auto first = boost::asio::co_spawn(harness.pool, store->pull(ref("trelbo/agent:1"), auth, {}),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(harness.pool, store->pull(ref("trelbo/agent:1"), auth, {}),
                                        boost::asio::use_future);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{ref("trelbo/agent:1")});
    // One manifest, one config and one layer: neither a duplicate nor a leftover partial file.
    EXPECT_EQ(blobCount(root), 3u);
}

TEST_F(OCILayoutImageStoreTest, UnpackingAnImageWhoseLayerIsGoneFailsWithoutATree) {
    auto store = makeStore();
    const auto pulled = harness.run(store->pull(ref("trelbo/agent:1"), auth, {}));
    fs::remove(blobIn(root, agent.layerDigest));
    const auto target = work.path / "rootfs";
    EXPECT_EQ(failureText(store->unpack(pulled, target.string(), IdentityMap{})),
              "the layer " + agent.layerDigest + " of " + pulled.reference + " is missing");
    // A target left behind half-made could be taken for an unpacked tree by a later run, so the
    // failure must leave no folder at all.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(OCILayoutImageStoreTest, RemoteDigestFollowsTheTag) {
    auto store = makeStore();
    const auto pulled = harness.run(store->pull(ref("trelbo/agent:1"), auth, {}));
    EXPECT_EQ(harness.run(store->remoteDigest(ref("trelbo/agent:1"), auth)), pulled.digest);

    // Moves the tag to another image while the store still holds the old one, so an answer from
    // the local copy would give the old digest.
    const auto newer = layout.addImage("newer", {{"etc/os-release", "ID=test\nVERSION=2\n"}});
    harness.registry.push(layout, "newer", "trelbo/agent:1");
    EXPECT_EQ(harness.run(store->remoteDigest(ref("trelbo/agent:1"), auth)), newer.manifestDigest);
    // An index's digest is the index's own.
    EXPECT_EQ(harness.run(store->remoteDigest(ref("trelbo/agent:multi"), auth)), multiIndex);
    EXPECT_EQ(failureText(store->remoteDigest(ref("trelbo/agent:1"), std::nullopt)),
              harness.registry.host() +
                  "/trelbo/agent appears to be a private package and no registry token is "
                  "configured (make the package public, or add a GitHub token with `read:packages`)");
}

TEST_F(OCILayoutImageStoreTest, CopiesFromASourceLayoutAndChecksWhatItCopies) {
    // A local build's layout lists the image under its full reference.
    TestImageLayout built(work.path / "built");
    const auto name = ref("trelbo/local:1");
    const auto image = built.addImage(name, {{"etc/built", "yes"}}, "amd64", {"A=1"});
    const auto before = harness.registry.requests().size();
    // No image was pushed under this name and no credentials are given, so success means that the
    // source layout supplied it.
    const auto pulled = harness.run(makeStore({built.dir().string()})->pull(name, std::nullopt, {}));
    EXPECT_EQ(pulled.manifestDigest, image.manifestDigest);
    EXPECT_EQ(pulled.env, std::vector<std::string>{"A=1"});
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{name});
    EXPECT_EQ(harness.registry.requests().size(), before);

    // A corrupted source blob is not copied.
    const auto other = built.addImage(ref("trelbo/local:2"), {{"etc/built", "again"}});
    std::ofstream(built.blobFile(other.layerDigest), std::ios::trunc) << "tampered";
    const auto text =
        failureText(makeStore({built.dir().string()})->pull(ref("trelbo/local:2"), std::nullopt, {}));
    EXPECT_NE(text.find("does not match its digest"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(blobIn(root, other.layerDigest)));
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{name});
}

// A new build of the local image is written as a new layout under the same reference: it replaces
// the copy the store kept of the last build, whose blobs go, and it is what the reference names
// now, with no registry asked.
TEST_F(OCILayoutImageStoreTest, ANewBuildOfASourceLayoutReplacesTheCopyOfTheLastOne) {
    const auto name = ref("trelbo/local:1");
    TestImageLayout first(work.path / "first");
    const auto old = first.addImage(name, {{"etc/built", "first"}});
    TestImageLayout second(work.path / "second");
    const auto rebuilt = second.addImage(name, {{"etc/built", "second"}});
    const auto before = harness.registry.requests().size();

    const auto kept = harness.run(makeStore({first.dir().string()})->pull(name, std::nullopt, {}));
    EXPECT_EQ(kept.manifestDigest, old.manifestDigest);
    auto store = makeStore({second.dir().string()});
    // Asked before the new build is pulled: the root still holds the first build, yet the answer
    // is the digest in the source layout, which therefore comes before the stored copy.
    EXPECT_EQ(harness.run(store->remoteDigest(name, std::nullopt)), rebuilt.manifestDigest);
    const auto pulled = harness.run(store->pull(name, std::nullopt, {}));
    EXPECT_EQ(pulled.digest, rebuilt.manifestDigest);
    EXPECT_EQ(pulled.manifestDigest, rebuilt.manifestDigest);
    EXPECT_EQ(referencesIn(root), std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(blobIn(root, old.layerDigest))) << "the last build's layer is gone";
    EXPECT_TRUE(fs::exists(blobIn(root, rebuilt.layerDigest)));
    // Pulled again, the same build is served from the store's copy.
    EXPECT_EQ(harness.run(store->pull(name, std::nullopt, {})).manifestDigest, rebuilt.manifestDigest);
    EXPECT_EQ(harness.registry.requests().size(), before);
}

} // namespace
} // namespace morvane
