// The normal form by which two computers decide they hold the same repository: the spellings of
// one repository that must meet, those of different repositories that must not, and the forms
// that descriptors and manifests already hold, which must not move.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/ProjectDescriptor.h"

namespace morvane {
namespace {

std::string identityForm(const std::string& remote) {
    return RepositoryIdentity::normalizedRemoteOf(remote);
}

TEST(RepositoryIdentityRemote, SpellingsOfOneRepositoryMeet) {
    const std::vector<std::vector<std::string>> sameRepository{
        {"git@github.com:owner/repo.git", "https://github.com/owner/repo.git",
         "https://github.com/owner/repo", "ssh://git@github.com/owner/repo.git",
         "git://github.com/owner/repo", "HTTPS://GitHub.com/Owner/Repo.git",
         "  https://github.com/owner/repo.git\n", "https://github.com/owner/repo///",
         // Slashes after ".git", and ".git" in capitals, are the same repository's.
         "https://github.com/Owner/Repo.git/", "https://github.com/owner/repo.git//",
         "git@github.com:owner/repo.GIT/", "https://github.com:/owner/repo"},
        // A credential in any spelling is not part of the repository.
        {"https://github.com/owner/repo", "https://x-access-token:ghs_abc@github.com/owner/repo.git",
         "https://ghp_tokenAsUser@github.com/owner/repo", "ssh://git:hunter2@github.com/owner/repo.git",
         "https://a@b:p@ss@github.com/owner/repo"},
        // One port, whichever way the authority is written.
        {"ssh://git@host.example:2222/team/tool.git", "ssh://host.example:2222/team/tool",
         "ssh://deploy:pw@host.example:2222/team/tool//"},
        // ssh logs in as everything before the host's "@".
        {"first.last@corp@git.example:team/tool", "https://git.example/team/tool"},
        {"/srv/git/tool.git", "file:///srv/git/tool.git", "/srv/git/Tool/"},
    };
    for (const auto& spellings : sameRepository)
        for (const std::string& spelling : spellings)
            EXPECT_EQ(identityForm(spelling), identityForm(spellings.front()))
                << spelling << " against " << spellings.front();
}

TEST(RepositoryIdentityRemote, DifferentRepositoriesStayApart) {
    const std::vector<std::pair<std::string, std::string>> different{
        {"https://github.com/owner/repo", "https://github.com/owner/other"},
        {"https://github.com/owner/repo", "https://gitlab.com/owner/repo"},
        {"ssh://git@host.example:2222/team/tool", "ssh://git@host.example:2223/team/tool"},
        // An "@" past the host is the path's: neither the repositories nor their hosts meet.
        {"https://host.example/a/tool@v2", "https://other.example/b/tool@v2"},
        {"https://host.example/a/tool@v2", "https://host.example/a/tool"},
        // A path is no URL: an "@" in it names no user to drop.
        {"/home/me/one@tool", "/home/you/two@tool"},
        {"host.example:team/one@tool", "other.example:team/two@tool"},
        // A ":" after a "/" is no scp form's, as git reads it: these are two folders, not host "x".
        {"/home/me@x:tool", "/srv/you@x:tool"},
        {"https://host.example/a@x:tool", "https://other.example/b@x:tool"},
        {"https://github.com/owner/repo", ""},
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(identityForm(a), identityForm(b)) << a << " against " << b;
}

TEST(RepositoryIdentityRemote, FormsAlreadyKeptByPeersAndManifestsDoNotMove) {
    // Each normal form as descriptors on the wire and stored manifests carry it, made by the
    // rules every computer has applied so far; a change here splits a project from its copies.
    const std::vector<std::pair<std::string, std::string>> kept{
        {"git@GitHub.com:Org/Repo.git", "github.com/org/repo"},
        {"https://github.com/owner/repo.git", "github.com/owner/repo"},
        {"https://user:token@github.com/org/repo.git", "github.com/org/repo"},
        {"ssh://git@host.example:2222/org/repo.git", "host.example:2222/org/repo"},
        {"git@example.com:team/project.git", "example.com/team/project"},
        {"https://git.example.com/team/parser.git", "git.example.com/team/parser"},
        // The slashes after ".git" go first, and then ".git"; the "github.com/org/repo.git" of
        // earlier releases still meets it in ProjectDescriptor::matches.
        {"https://github.com/org/repo.git/", "github.com/org/repo"},
        // Without a user the scp form keeps its colon.
        {"host.example:org/repo.git", "host.example:org/repo"},
        {"/Users/Me/Repo", "/users/me/repo"},
        {"file:///srv/Repo.git", "/srv/repo"},
        {"", ""},
    };
    for (const auto& [remote, stored] : kept)
        EXPECT_EQ(identityForm(remote), stored) << remote;
}

TEST(RepositoryIdentityRemote, NormalisingANormalFormChangesNothing) {
    // Every remote here, odd ones included, must give a text that is its own normal form: a
    // descriptor made from a normal form (a stored one, or one another computer sent) must name
    // the same repository as the clone it came from.
    const std::vector<std::string> remotes{"https://github.com/owner/repo.git/",
                                           "https://github.com/owner/repo.git.git",
                                           "/srv/git/tool/.git",
                                           "/srv/git/tool.git/.git/",
                                           "https://host/Repo.GIT",
                                           "https://host/repo.git /",
                                           "  /srv/repo.git\t",
                                           "git@github.com:owner/repo.git",
                                           "ssh://git@host.example:2222/team/tool.git/",
                                           "host.example:org/repo.git",
                                           "file:///srv/Repo.git",
                                           "https://host.example/a/tool@v2",
                                           "https://host.example/a@b:c",
                                           "git@host:team/x://y",
                                           "https://host?a@b:c",
                                           "https://host/x://y",
                                           "ssh://host://other/repo",
                                           "https:// host/repo",
                                           "first.last@corp@git.example:team/tool",
                                           "u@h:x/y://user:pw@host/z",
                                           "/home/me@x:tool",
                                           ".git",
                                           "/",
                                           "",
                                           "https://host/"};
    for (const std::string& remote : remotes) {
        const std::string once = identityForm(remote);
        EXPECT_EQ(identityForm(once), once) << remote;
        EXPECT_EQ(ProjectDescriptor::comparableRemote(once), once) << remote;
    }
}

TEST(RepositoryIdentityRemote, NoPasswordReachesTheIdentity) {
    for (const std::string remote :
         {"https://a@b:s3cret@host/repo", "https://user:s3cret@host:8443/repo", "ssh://git:s3cret@host/repo",
          // Texts that are no URL but hold one.
          "u@h:x/y://user:s3cret@host/z", "a/b://user:s3cret@host/x"})
        EXPECT_EQ(identityForm(remote).find("s3cret"), std::string::npos) << remote;
}

TEST(RepositoryIdentityRemote, DescribesAProjectWithItsIdentity) {
    Project project;
    project.id = ProjectID("p1");
    project.name = "Parser";
    project.defaultBranch = GitRef("trunk");
    const ProjectDescriptor known = RepositoryIdentity{"abc", "host/team/parser"}.describing(project);
    EXPECT_EQ(known.projectID, project.id);
    EXPECT_EQ(known.name, "Parser");
    EXPECT_EQ(known.rootCommitSHA, "abc");
    EXPECT_EQ(known.normalizedRemote, "host/team/parser");
    EXPECT_EQ(known.defaultBranch, "trunk");
    const ProjectDescriptor unknown = RepositoryIdentity{}.describing(project);
    EXPECT_EQ(unknown.rootCommitSHA, std::nullopt);
    EXPECT_EQ(unknown.normalizedRemote, std::nullopt);
}

} // namespace
} // namespace morvane
