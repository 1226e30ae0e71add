// What the sending side stages before it offers a chat, the digest both sides use, where an
// arriving chat's files go, and adopting a transcript this computer already mirrors.

#include <gtest/gtest.h>

#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transfer/TransferHash.h"
#include "Support/ScopedHome.h"

namespace morvane {
namespace {

using namespace transfer_rig;

// Gets the digest from the sha256sum command, so the hashes under test are checked against an
// independent tool. The path is put in single quotes, so it may hold spaces but not a single
// quote.
std::string sha256sum(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    // The deleter is pclose, so each return below closes the pipe; a null pipe is not passed to
    // it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    char buffer[65] = {};
    // The tool prints the 64 hex digits before the file name, so nothing past them is read. A
    // shorter read counts as failure and gives an empty string, which can't equal a real digest.
    if (!pipe || std::fread(buffer, 1, 64, pipe.get()) != 64) return "";
    return std::string(buffer, 64);
}

TEST(TransferStagingHash, AgreesWithSha256sum) {
    testing::TempDir temp;
    const auto empty = temp.write("empty", "");
    EXPECT_EQ(TransferHash::sha256Hex(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Exactly 1 MiB, one byte more, and an odd size near three million: a reader that works in
    // blocks could drop or repeat the tail at such sizes.
    for (std::size_t size : {std::size_t(1) << 20, (std::size_t(1) << 20) + 1, std::size_t(3'000'001)}) {
        std::string bytes(size, '\0');
        // The values run 0, 131, 11, 142 and so on, repeating after 251 bytes. As 251 is odd, the
        // pattern doesn't line up with power-of-two blocks, and a block read twice or out of order
        // changes the digest.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131) % 251);
        const auto file = temp.write("data-" + std::to_string(size), bytes);
        const auto digest = TransferHash::sha256Hex(file);
        EXPECT_EQ(digest, sha256sum(file)) << size;
        // Digests are compared as plain strings, so the hex letters have to be lower case.
        EXPECT_EQ(digest.find_first_of("ABCDEF"), std::string::npos);
    }
    EXPECT_THROW(TransferHash::sha256Hex(temp.path / "missing"), std::system_error);
}

TEST(TransferStagingItems, ChunkCountsFollowTheSize) {
    testing::TempDir temp;
    const std::int64_t chunk = TransferItemDescriptor::chunkBytes;
    // The count is the size divided by the chunk size, rounded up, but at least one: an empty file
    // still travels as one chunk, a full chunk stays at one, and a single byte more makes two.
    for (auto [size, chunks] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1}, {1, 1}, {chunk, 1}, {chunk + 1, 2}, {2 * chunk + 1, 3}}) {
        const auto file = temp.write("item", std::string(static_cast<std::size_t>(size), 'x'));
        const auto item = SessionDavevaCopy::makeItem(TransferItemKind::transcript, file);
        EXPECT_EQ(item.descriptor.byteCount, size);
        EXPECT_EQ(item.descriptor.chunkCount, chunks) << size;
        EXPECT_EQ(item.descriptor.sha256, sha256sum(file));
    }
}

TEST(TransferStagingPackage, WhatIsStagedAndOffered) {
    Pair pair;
    const fs::path native = pair.temp.path / "native-source.jsonl";
    writeFile(native, "{\"native\":true}\n");
    const std::string tip = git({"rev-parse", "HEAD"}, pair.worktree.path);
    ProjectDescriptor descriptor{pair.a.project.id, "Project", std::string("root"), std::nullopt, "main"};
    // Each call prepares the same package id under the same staging root, so the blocks below
    // share a staging folder and their order matters. The session is copied, leaving the pair's
    // own untouched.
    const auto prepareWith = [&](std::optional<fs::path> nativeURL, std::optional<std::string> backendID,
                                 Worktree worktree, std::string branchTip) {
        Session session = pair.session;
        session.backendSessionID = std::move(backendID);
        return SessionDavevaCopy::prepare(SessionDavevaCopy::Preparation{
            "pkg", session, pair.a.project, descriptor, std::move(worktree), fs::path(session.transcriptPath),
            std::move(nativeURL), std::move(branchTip), 1, pair.a.stagingRoot(), pair.a.worktrees});
    };
    using K = TransferItemKind;
    {
        SCOPED_TRACE("native transcript and backend id");
        auto copy = prepareWith(native, "backend-1", pair.worktree, tip);
        EXPECT_EQ(copy->streamOrder(), (std::vector<K>{K::transcript, K::nativeTranscript}));
        EXPECT_EQ(copy->offer().record.backendSessionID, "backend-1");
        ASSERT_EQ(copy->offer().knownItems.size(), 2u);
        EXPECT_EQ(copy->offer().knownItems[0].kind, K::transcript);
        // The base commit comes first, then the branch tip; the comparison is sensitive to that
        // order.
        EXPECT_EQ(copy->offer().availableBaseSHAs, (std::vector<std::string>{pair.worktree.baseSHA, tip}));
        EXPECT_EQ(copy->offer().project, descriptor);
        EXPECT_EQ(readFile(copy->item(K::transcript)->url), readFile(pair.session.transcriptPath));
    }
    {
        SCOPED_TRACE("prepared again: the native copy of the earlier package does not travel");
        // A backend id is given but its native file doesn't exist. The offer then has to drop the
        // id too, so the receiver isn't told of a native session whose transcript never comes.
        auto copy = prepareWith(pair.temp.path / "no-such-file", "backend-1", pair.worktree, tip);
        EXPECT_EQ(copy->streamOrder(), std::vector<K>{K::transcript});
        EXPECT_FALSE(copy->offer().record.backendSessionID);
        EXPECT_FALSE(fs::exists(copy->stagingDir() / "native.jsonl"));
    }
    {
        SCOPED_TRACE("no backend id");
        // The reverse of the block before: the native file exists, but without a backend id it is
        // left out of the stream.
        auto copy = prepareWith(native, std::nullopt, pair.worktree, tip);
        EXPECT_EQ(copy->streamOrder(), std::vector<K>{K::transcript});
    }
    {
        SCOPED_TRACE("empty base and tip");
        Worktree bare = pair.worktree;
        // Empty strings stand for unknown commits here and must be left out of the list, not
        // offered as blank entries.
        bare.baseSHA = "";
        auto copy = prepareWith(std::nullopt, std::nullopt, bare, "");
        EXPECT_TRUE(copy->offer().availableBaseSHAs.empty());
    }
    {
        SCOPED_TRACE("the bundle comes first and verifies");
        auto copy = prepareWith(std::nullopt, std::nullopt, pair.worktree, tip);
        // The argument lists commits the receiver already has. The bundle is built after the
        // transcript was staged, yet goes ahead of it in the stream. This descriptor is the
        // bundle's and hides the project descriptor of the outer scope.
        const auto descriptor = copy->buildBundle({pair.worktree.baseSHA});
        EXPECT_EQ(copy->streamOrder(), (std::vector<K>{K::bundle, K::transcript}));
        EXPECT_EQ(descriptor.sha256, sha256sum(copy->item(K::bundle)->url));
        const std::string bundle = copy->item(K::bundle)->url.string();
        // The receiver's clone has the base commit, which is all the bundle leaves out.
        EXPECT_NO_THROW(git({"bundle", "verify", "-q", bundle}, pair.b.repo));
        // Verifying shows only that the bundle can be applied; this shows that it carries the
        // branch tip.
        EXPECT_NE(git({"bundle", "list-heads", bundle}, pair.b.repo).find(tip), std::string::npos);
        copy->cleanup();
        EXPECT_FALSE(fs::exists(copy->stagingDir()));
    }
    // A package id that climbs out of its folder is refused with an exception, so no copy is
    // returned for it.
    EXPECT_THROW(SessionDavevaCopy::prepare(SessionDavevaCopy::Preparation{
                     "../escape", pair.session, pair.a.project, descriptor, pair.worktree,
                     fs::path(pair.session.transcriptPath), std::nullopt, tip, 1, pair.a.stagingRoot(),
                     pair.a.worktrees}),
                 UnsafePathError);
}

TEST(TransferStagingEnvironment, NativeTranscriptGoesWhereTheAgentLooks) {
    testing::ScopedHome home;
    InMemorySettingsStore settings;
    const fs::path transcripts = home.path() / "data" / "transcripts";
    Project outside;
    outside.rootPath = (home.path() / "src" / "repo").string();
    Project outsideSandboxed = outside;
    outsideSandboxed.sandbox = ProjectSandbox{};
    outsideSandboxed.sandbox->enabled = true;
    Project controlled;
    controlled.rootPath = home.makeRepository(home.control() / "repo").string();
    // The dot, the underscore and the space each turn into a dash in the folder name, which is why
    // the check below expects "a-b-c-d".
    const fs::path worktree = home.path() / "wt" / "a.b_c d";
    fs::create_directories(worktree);
    const fs::path link = home.path() / "link";
    fs::create_directory_symlink(worktree, link);
    const fs::path claudeHome = transcripts / "chat-1" / "claude-home";
    // The folder has to exist before the cases are built, since fs::canonical throws on a missing
    // path.
    fs::create_directories(claudeHome);
    // The name is derived from the resolved path, so the case that goes through the link must end
    // in this same folder.
    const std::string folder = SessionController::claudeProjectDirName(fs::canonical(worktree).string());
    EXPECT_TRUE(folder.ends_with("-wt-a-b-c-d")) << folder;

    // One environment serves all the cases while the setting changes between them, so it has to
    // read the setting at each call. It holds a pointer to the settings, which must outlive it.
    StandardTransferImportEnvironment environment(transcripts, {}, {}, {}, &settings, home.path());
    Session session;
    session.id = SessionID("chat-1");
    struct Case {
        const char* name;
        bool serviceOn;
        const Project* project;
        fs::path worktreePath;
        fs::path agentHome;
    };
    // The chat's own claude-home is used only when the service is on and the project is either
    // sandboxed or under the control folder. With the service off, even a controlled project uses
    // .claude in the home folder.
    const std::vector<Case> cases{
        {"service off, controlled", false, &controlled, worktree, home.path() / ".claude"},
        {"service on, outside, no sandbox", true, &outside, worktree, home.path() / ".claude"},
        {"service on, outside, sandbox", true, &outsideSandboxed, worktree, fs::canonical(claudeHome)},
        {"service on, controlled", true, &controlled, worktree, fs::canonical(claudeHome)},
        {"through a link", false, &outside, link, home.path() / ".claude"},
    };
    for (const auto& c : cases) {
        settings.set(ContainerServiceSettings::serviceEnabledKey, c.serviceOn);
        const auto destination =
            environment.nativeTranscriptDestination(session, *c.project, c.worktreePath.string(), "agent-7");
        ASSERT_TRUE(destination) << c.name;
        EXPECT_EQ(*destination, c.agentHome / "projects" / folder / "agent-7.jsonl") << c.name;
    }
    EXPECT_EQ(transferStagingRoot(transcripts), home.path() / "data" / "transfers");
    // A letter with a combining mark is two scalars, so two dashes.
    EXPECT_EQ(SessionController::claudeProjectDirName("e\xCC\x81"), "e-");
    // This accented letter is two bytes in UTF-8 but a single scalar, so it gives one dash, and
    // the plain x is kept.
    EXPECT_EQ(SessionController::claudeProjectDirName("\xC3\xA9x"), "-x");
}

// The receiving side already mirrors the chat's transcript.
struct MirrorCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool identical;
};

class TransferStagingMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(TransferStagingMirror, AMirrorIsAdoptedOnlyWhenItIsWhatTheSenderAnnounced) {
    Pair pair;
    const fs::path mirror = pair.temp.path / "mirror.jsonl";
    const std::string source = readFile(pair.session.transcriptPath);
    // The stale mirror is the source without its last ten bytes, so the transcript must be longer
    // than that for the cut to work.
    writeFile(mirror, GetParam().identical ? source : source.substr(0, source.size() - 10));
    struct Mirrors {
        // A coroutine with its arguments by value keeps the path in its own frame. Written as a
        // capturing lambda, it would depend on the lambda still being alive when it resumes.
        static boost::asio::awaitable<std::optional<fs::path>> held(fs::path file, std::uint64_t minSeq) {
            // Both mirrors answer for any sequence up to 3, the stale one too, so that answer
            // alone can't justify adopting the file; its content has to match as well.
            co_return minSeq <= 3 ? std::optional<fs::path>(file) : std::nullopt;
        }
    };
    auto environment = std::make_shared<StandardTransferImportEnvironment>(
        pair.b.transcripts, [&pair](ProjectDescriptor) { return Pair::resolved(pair.b.project); },
        StandardTransferImportEnvironment::Activate{},
        [mirror](SessionID, std::string, std::uint64_t minSeq) { return Mirrors::held(mirror, minSeq); });
    // Replaces the pair's importer with one that can find the mirror. Its environment refers to
    // the pair, which must outlive it.
    pair.importer =
        SessionTransferImporter::create(pair.pool.get_executor(), pair.pool.get_executor(),
                                        SessionTransferImporter::Arguments{pair.b.store,
                                                                           pair.b.worktrees,
                                                                           environment,
                                                                           pair.b.stagingRoot(),
                                                                           [] { return Date::now(); },
                                                                           {}});
    auto copy = pair.package("mirrored");
    const auto replies = syncRun(pair.pool, pair.importer->receiveOffer(copy->offer(), "device-a"));
    // Points into the replies, which therefore have to stay alive for the rest of the test.
    const auto* accept = replies.at(0).payloadIf<HostMsg::TransferAcceptCase>();
    ASSERT_TRUE(accept);
    const auto& transcript = copy->offer().knownItems.at(0);
    if (GetParam().identical) {
        EXPECT_EQ(accept->accept.alreadyHaveItems,
                  std::vector<TransferItemKind>{TransferItemKind::transcript});
        // Resuming at the chunk count means past the last chunk, so nothing of the transcript is
        // left to send.
        EXPECT_EQ(accept->accept.resumeFrom.at(TransferItemKind::transcript), transcript.chunkCount);
        // Staging starts with the bundle's last chunk.
        copy->buildBundle(accept->accept.haveSHAs);
        // The package is built against the commits named in the accept, and its whole content goes
        // in a single chunk.
        const auto bundle = *copy->item(TransferItemKind::bundle);
        const std::string bytes = readFile(bundle.url);
        const auto done = syncRun(
            pair.pool, pair.importer->receiveChunk(
                           TransferChunk{"mirrored", TransferItemKind::bundle, 0, 1, bundle.descriptor.sha256,
                                         std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
                           "device-a"));
        // With the transcript adopted, the bundle was all that was missing, so its chunk brings a
        // second reply saying the transfer is ready. The size is asserted first because the next
        // line indexes into the list.
        ASSERT_EQ(done.size(), 2u);
        EXPECT_TRUE(done[1].payloadIf<HostMsg::TransferReady>());
    } else {
        EXPECT_TRUE(accept->accept.alreadyHaveItems.empty());
        // A mirror that doesn't match is ignored, and the transcript is requested from its first
        // chunk.
        EXPECT_EQ(accept->accept.resumeFrom.at(TransferItemKind::transcript), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(TransferMirrors, TransferStagingMirror,
                         ::testing::Values(MirrorCase{"Identical", true}, MirrorCase{"Stale", false}),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace morvane
