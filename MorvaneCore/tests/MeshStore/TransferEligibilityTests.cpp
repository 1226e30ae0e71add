// Which chats and repositories a move can carry, against real repositories: plain, shallow,
// partial, with submodules or large-file attributes, and folders git cannot read.

#include <gtest/gtest.h>

#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"
#include "MorvaneCore/Transfer/TransferGitProbe.h"
#include "Support/ScopedHome.h"

namespace morvane {
namespace {

using namespace transfer_rig;

TEST(TransferEligibilityRemote, NormalisesCloneForms) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"git@GitHub.com:Org/Repo.git", "github.com/org/repo"},
        {"https://github.com/Org/Repo.git", "github.com/org/repo"},
        {"https://user:token@github.com/org/repo.git", "github.com/org/repo"},
        {"ssh://git@host.example:2222/org/repo.git", "host.example:2222/org/repo"},
        {"  https://github.com/org/repo.git\n", "github.com/org/repo"},
        {"https://github.com/org/repo.git/", "github.com/org/repo"},
        {"https://github.com/org/repo///", "github.com/org/repo"},
        {"host.example:org/repo.git", "host.example:org/repo"},
        {"/Users/Me/Repo", "/users/me/repo"},
        {"file:///srv/Repo.git", "/srv/repo"},
        {"", ""},
    };
    for (const auto& [remote, normal] : cases)
        EXPECT_EQ(TransferGitProbe::normalizeRemote(remote), normal) << remote;
    // The scp form without a user keeps its colon, so it is not the web form of that repository.
    EXPECT_NE(TransferGitProbe::normalizeRemote("github.com:org/repo"),
              TransferGitProbe::normalizeRemote("https://github.com/org/repo"));
}

TEST(TransferEligibilityChat, FirstRuleThatFiresDecides) {
    testing::ScopedHome home;
    Session movable;
    movable.status = SessionStatus::awaitingInput;
    movable.worktreePath = "/w";
    movable.branch = "morvane/x";
    movable.baseSHA = "abc";
    Project plain;
    plain.rootPath = (home.path() / "elsewhere").string();
    Project trunk;
    trunk.rootPath = home.makeRepository(home.control() / "repo").string();
    trunk.skerrow = ProjectSkerrow{};
    trunk.skerrow->enabled = true;
    Project trunkOwnContainers = trunk;
    trunkOwnContainers.sandbox = ProjectSandbox{};
    trunkOwnContainers.sandbox->perSessionContainers = true;

    struct Case {
        const char* name;
        std::function<void(Session&)> change;
        const Project* project;
        bool parentOfLive;
        std::optional<TransferRejectReason> reason;
    };
    const std::vector<Case> cases{
        {"awaiting input", [](Session&) {}, &plain, false, std::nullopt},
        {"interrupted", [](Session& s) { s.status = SessionStatus::interrupted; }, &plain, false,
         std::nullopt},
        {"running", [](Session& s) { s.status = SessionStatus::running; }, &plain, false,
         TransferRejectReason::notQuiescent()},
        {"awaiting approval wins over all",
         [](Session& s) {
             s.status = SessionStatus::awaitingApproval;
             s.worktreePath.reset();
             s.parentSessionID = SessionID("p");
         },
         &trunk, true, TransferRejectReason::notQuiescent()},
        {"shared trunk", [](Session&) {}, &trunk, false, TransferRejectReason::skerrow()},
        {"trunk with per-session containers", [](Session&) {}, &trunkOwnContainers, false, std::nullopt},
        {"no base commit", [](Session& s) { s.baseSHA.reset(); }, &plain, false,
         TransferRejectReason::noWorktree()},
        {"sub-chat without worktree",
         [](Session& s) {
             s.branch.reset();
             s.parentSessionID = SessionID("p");
         },
         &plain, false, TransferRejectReason::noWorktree()},
        {"sub-chat", [](Session& s) { s.parentSessionID = SessionID("p"); }, &plain, false,
         TransferRejectReason::nestedOrParent()},
        {"parent of a live chat", [](Session&) {}, &plain, true, TransferRejectReason::nestedOrParent()},
    };
    for (const auto& c : cases) {
        Session session = movable;
        c.change(session);
        EXPECT_EQ(TransferClassifier::sessionReject(session, *c.project, c.parentOfLive), c.reason) << c.name;
    }
}

class TransferEligibilityRepo : public ::testing::Test {
protected:
    testing::TempDir temp{"morvane-shape"};
    fs::path origin = temp.path / "origin";
    TransferGitProbe probe;

    void SetUp() override {
        makeRepository(origin);
        writeFile(origin / "data.txt", "some data\n");
        git({"add", "data.txt"}, origin);
        git({"commit", "-q", "-m", "second"}, origin);
        git({"config", "uploadpack.allowfilter", "true"}, origin);
    }
    fs::path clone(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"clone", "-q"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back("file://" + origin.string());
        arguments.push_back((temp.path / name).string());
        git(arguments, temp.path);
        return temp.path / name;
    }
};

TEST_F(TransferEligibilityRepo, ShapesOfRealRepositories) {
    const fs::path plain = clone("plain");
    const fs::path shallow = clone("shallow", {"--depth", "1"});
    const fs::path partial = clone("partial", {"--filter=blob:none"});
    const fs::path promisorOff = clone("promisor-off");
    git({"config", "remote.origin.promisor", "false"}, promisorOff);
    const fs::path submodules = clone("submodules");
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + origin.string(), "lib"},
        submodules);
    const fs::path lfs = clone("lfs");
    writeFile(lfs / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    const fs::path shallowLFS = clone("shallow-lfs", {"--depth", "1"});
    writeFile(shallowLFS / ".gitattributes", "*.psd filter=lfs\n");
    const fs::path nested = clone("nested-attributes");
    writeFile(nested / "sub" / ".gitattributes", "*.bin filter=lfs\n");
    const fs::path notARepo = temp.path / "not-a-repo";
    fs::create_directories(notARepo);

    struct Case {
        const char* name;
        fs::path folder;
        RepoTransferShape shape;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {"plain", plain, {}, std::nullopt},
        {"shallow", shallow, {true, false, false, false, false}, "shallowRepo"},
        {"partial", partial, {false, true, false, false, false}, "partialClone"},
        {"promisor set false", promisorOff, {false, true, false, false, false}, "partialClone"},
        {"submodules", submodules, {false, false, true, false, false}, "submoduleRepo"},
        {"large files", lfs, {false, false, false, true, false}, "lfsRepo"},
        {"shallow and large files", shallowLFS, {true, false, false, true, false}, "shallowRepo"},
        {"attributes below the root", nested, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = probe.repoShape(c.folder.string());
        EXPECT_EQ(shape, c.shape);
        const auto reason = shape.rejectReason();
        EXPECT_EQ(reason ? std::optional<std::string>(reason->rawValue()) : std::nullopt, c.reason);
    }
    // A probe that cannot look refuses the move rather than letting it through.
    const auto unreadable = probe.repoShape(notARepo.string());
    EXPECT_TRUE(unreadable.probeFailed);
    EXPECT_EQ(unreadable.rejectReason(), repoProbeFailedReason());
    EXPECT_TRUE(unreadable.rejectMessage());
    TransferGitProbe noGit{GitRunner("/nonexistent/git")};
    EXPECT_TRUE(noGit.repoShape(plain.string()).rejectReason());
}

TEST_F(TransferEligibilityRepo, IdentityIsTheSmallestRootAndTheNormalisedRemote) {
    const fs::path repo = clone("identity");
    git({"remote", "set-url", "origin", "git@Example.com:Team/Project.git"}, repo);
    git({"checkout", "-q", "--orphan", "other"}, repo);
    git({"rm", "-q", "-rf", "."}, repo);
    writeFile(repo / "other.txt", "unrelated\n");
    git({"add", "other.txt"}, repo);
    git({"commit", "-q", "-m", "unrelated root"}, repo);
    git({"checkout", "-q", "main"}, repo);
    git({"merge", "-q", "--allow-unrelated-histories", "-m", "join", "other"}, repo);
    auto roots = git({"rev-list", "--max-parents=0", "HEAD"}, repo);
    std::vector<std::string> lines;
    std::istringstream split(roots);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    const auto identity = probe.repoIdentity(repo.string());
    EXPECT_EQ(identity.rootCommitSHA, std::min(lines[0], lines[1]));
    EXPECT_EQ(identity.normalizedRemote, "example.com/team/project");

    const fs::path empty = temp.path / "empty";
    fs::create_directories(empty);
    git({"init", "-q"}, empty);
    EXPECT_EQ(probe.repoIdentity(empty.string()), RepoIdentity{});
}

} // namespace
} // namespace morvane
