#pragma once

// Daveva over real git: a content store in the fixture's temporary folder, one project with its
// key, and the stored manifests written the way the snapshotter writes them (a thin git pack of
// revisions, sharded and sealed, under a sealed manifest that becomes its stream's head), so
// that a test can also store what the snapshotter would refuse to make.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Git/GitTestSupport.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"

namespace morvane::davevatest {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr const char* project = "6C1B2D3E-4F50-4A61-8B72-9C83D4E5F607";

template <class T> T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

class DavevaGitTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // Temporary files of the code under test land here, where a test can look for them.
        scratch = tmp / "scratch";
        fs::create_directories(scratch);
        env.set("TMPDIR", scratch.string());
        store = std::make_shared<DavevaShardStore>(pool.get_executor(), tmp / "daveva", provider);
    }
    void TearDown() override {
        store.reset();
        GitTest::TearDown();
    }

    DavevaManifest::ProjectRef projectRef() const { return DavevaManifest::ProjectRef{.uuid = project}; }
    DavevaCrypto crypto() const { return DavevaCrypto(key); }

    // A thin pack (offset deltas) of the revision list, as the snapshotter packs it.
    std::vector<std::uint8_t> pack(const fs::path& repo, const std::vector<std::string>& revisions) const {
        const fs::path list = tmp / "revs", out = tmp / "pack";
        {
            std::ofstream file(list, std::ios::binary | std::ios::trunc);
            for (const std::string& revision : revisions)
                file << revision << '\n';
        }
        const GitCommandResult packed =
            GitRunner().runRedirected({"pack-objects", "--revs", "--thin", "--delta-base-offset", "--stdout"},
                                      repo.string(), {}, list, out);
        EXPECT_EQ(packed.status, 0) << packed.stderr;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // `manifest` with its payload sharded into the store, sealed and filed; made its stream's
    // head unless told otherwise. Its ID.
    std::string file(DavevaManifest manifest, const std::vector<std::uint8_t>& payload, bool advance = true) {
        const DavevaCrypto sealing = crypto();
        manifest.shards = run(DavevaPayload::shard(payload, project, sealing, *store));
        const DavevaCrypto::Sealed sealed = manifest.sealed(sealing);
        run(store->putManifest(project, sealed.ciphertext, sealed.id));
        if (advance) run(store->advanceHead(manifest.head(sealed.id)));
        return sealed.id;
    }

    // A history manifest of `ref` at `tip` in `repo`, packing what `excluded` cannot reach.
    DavevaManifest historyManifest(std::optional<std::string> sessionID, const std::string& ref,
                                   const std::string& tip, std::optional<std::string> parent,
                                   std::uint64_t sequence) const {
        DavevaManifest m;
        m.project = projectRef();
        m.stream = DavevaStreamKind::history;
        m.sessionID = std::move(sessionID);
        m.branch = ref;
        m.ownerDeviceID = "device-a";
        m.ownerGeneration = 1;
        m.snapshotSeq = sequence;
        m.parentManifest = std::move(parent);
        m.branchTipSHA = tip;
        m.payloadKind = DavevaPayloadKind::gitPack;
        m.createdAtMs = 1;
        return m;
    }
    std::string fileHistory(const fs::path& repo, std::optional<std::string> sessionID,
                            const std::string& ref, const std::string& tip,
                            const std::vector<std::string>& excluded, std::optional<std::string> parent,
                            std::uint64_t sequence) {
        std::vector<std::string> revisions{tip};
        for (const std::string& commit : excluded)
            revisions.push_back("^" + commit);
        return file(historyManifest(std::move(sessionID), ref, tip, std::move(parent), sequence),
                    pack(repo, revisions));
    }

    DavevaHead headOf(DavevaStreamKind stream, std::optional<std::string> sessionID) {
        const DavevaShardStore::HeadsTable heads = run(store->heads(project));
        const auto found =
            heads.find(DavevaStreamKey{.projectUUID = project, .stream = stream, .sessionID = sessionID});
        EXPECT_NE(found, heads.end());
        return found == heads.end() ? DavevaHead{} : found->second;
    }

    // The files below `folder` whose names start with `prefix`, at any depth.
    static std::vector<std::string> leftovers(const fs::path& folder, const std::string& prefix) {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
        return found;
    }

    fs::path scratch;
    asio::thread_pool pool{2};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x5a)};
    bool haveKey = true;
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (!haveKey || uuid != project) return std::nullopt;
        return key;
    };
    std::shared_ptr<DavevaShardStore> store;
};

} // namespace morvane::davevatest
