#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../Git/GitTestSupport.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/AgentLoginCopyBack.h"
#include "MorvaneCore/Session/SandboxContainerSpec.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using SpecMount = ContainerSpec::Mount;

unsigned lstatModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

bool hasMount(const ContainerSpec& spec, const fs::path& path, bool readOnly = false) {
    const std::string at = fs::weakly_canonical(path).string();
    return std::any_of(spec.mounts().begin(), spec.mounts().end(), [&](const SpecMount& m) {
        return m.host == at && m.container == at && m.readOnly == readOnly;
    });
}

class SandboxContainerSpecTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(true));
        transcript = tmp / "support" / "sessions" / "chat-1" / "transcript.jsonl";
        fs::create_directories(transcript.parent_path());
        gittest::writeFile(transcript, "");
        fs::create_directories(home / ".claude" / "skills");
        gittest::writeFile(home / ".claude" / "settings.json", "{}");
        gittest::writeFile(home / ".claude" / ".credentials.json", "{\"user\":\"own\"}");
        gittest::writeFile(home / ".claude.json", R"({"projects":{"/x":{}},"theme":"dark"})");
    }

    Project controlProject() const {
        Project p;
        p.id = ProjectID("p1");
        p.rootPath = (fs::path(ProjectCloner::controlBase()) / "repo").string();
        return p;
    }
    Project ordinaryProject(bool enabled) const {
        Project p;
        p.id = ProjectID("p2");
        p.rootPath = (tmp / "ordinary").string();
        p.worktreeBase = (tmp / "ordinary" / ".worktrees").string();
        ProjectSandbox sandbox;
        sandbox.enabled = enabled;
        sandbox.idleTimeoutSeconds = 120;
        p.sandbox = sandbox;
        return p;
    }

    std::optional<ContainerSpec> build(std::optional<Project> project, bool control,
                                       BackendID backend = BackendID::claudeCode, std::string workdir = {}) {
        SandboxContainerSpec::Request request{.sessionID = SessionID("ABCDEF12-0000-4000-8000-000000000001"),
                                              .backend = backend,
                                              .model = std::string("opus"),
                                              .project = std::move(project),
                                              .controlProject = control,
                                              .workdir = std::move(workdir),
                                              .transcriptPath = transcript,
                                              .secrets = secrets};
        return SandboxContainerSpec::build(settings, request, [this](std::string_view name) {
            const auto it = environment.find(std::string(name));
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    }

    fs::path besideTranscript() const { return transcript.parent_path() / "claude-home"; }

    // A second chat of the same support folder, so that a fresh agent home is prepared.
    void useChat(const std::string& name) {
        transcript = tmp / "support" / "sessions" / name / "transcript.jsonl";
        fs::create_directories(transcript.parent_path());
        gittest::writeFile(transcript, "");
    }

    InMemorySettingsStore settings;
    fs::path transcript;
    std::map<std::string, std::string> environment;
    std::shared_ptr<Keychain> secrets;
};

TEST_F(SandboxContainerSpecTest, NoContainerWithoutAProjectThatAsksForOne) {
    struct Row {
        std::string name;
        bool serviceOn;
        std::optional<Project> project;
        bool control;
    };
    const Row rows[] = {
        {"service off", false, controlProject(), true},
        {"no project", true, std::nullopt, false},
        {"ordinary without sandbox settings", true, Project{}, false},
        {"ordinary with sandbox disabled", true, ordinaryProject(false), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(row.serviceOn));
        EXPECT_FALSE(build(row.project, row.control));
        EXPECT_FALSE(fs::exists(besideTranscript())) << "no agent home made";
    }
}

TEST_F(SandboxContainerSpecTest, AControlChatSharesTheControlContainerAndItsHomesFolderOnly) {
    environment = {{"XAI_API_KEY", " key-x \n"}, {"CURSOR_API_KEY", " \t\n"}, {"GITHUB_TOKEN", "gh"}};
    const auto spec = build(controlProject(), true);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->name(), "morvane-control-canary");
    EXPECT_EQ(spec->image(), ProjectSandbox::defaultImage);
    EXPECT_EQ(spec->idleTimeout(), 900);
    EXPECT_TRUE(spec->installGitInterceptor());
    EXPECT_EQ(spec->cpus(), 8);
    // The agent is the user inside, never root's id, which there is the container's own root.
    const std::int64_t agent = ::getuid() == 0 ? SandboxContainerSpec::agentIDForRoot : ::getuid();
    EXPECT_EQ(spec->runAsUID(), agent);
    EXPECT_NE(spec->runAsUID(), 0);
    EXPECT_EQ(spec->controlSocketHostPath(), ApprovalServerRegistry::controlSocketPath(spec->name()));
    EXPECT_FALSE(spec->proxySocketHostPath()) << "the token proxy is off by default";

    // The agent home sits in the shared 0700 homes folder; the link beside the transcript
    // leads there. The transcripts folder itself is not shared with the container.
    const fs::path homes = tmp / "support" / "agent-homes";
    const fs::path agentHome = homes / "chat-1";
    EXPECT_EQ(spec->claudeHomeWritable(), agentHome.string());
    EXPECT_TRUE(fs::is_symlink(besideTranscript()));
    EXPECT_EQ(fs::canonical(besideTranscript()), agentHome);
    EXPECT_EQ(lstatModeOf(homes), 0700u);
    EXPECT_EQ(lstatModeOf(agentHome), 0700u);
    EXPECT_TRUE(hasMount(*spec, ProjectCloner::controlBase()));
    EXPECT_TRUE(hasMount(*spec, homes));
    EXPECT_FALSE(hasMount(*spec, tmp / "support" / "sessions"));
    EXPECT_EQ(spec->mounts().size(), 2u) << "the worktree base below the control base is not mounted again";

    const ContainerSpec::Environment expected = {
        {"XAI_API_KEY", " key-x \n"},
        {"CLAUDE_CONFIG_DIR", agentHome.string()},
        {"HOME", agentHome.string()},
        {"PATH", std::string(SandboxContainerSpec::containerPath)},
    };
    EXPECT_EQ(spec->env(), expected) << "blank keys and GitHub variables stay out";

    // Seeded from the user's configuration without its login; the CLI's file 0600.
    EXPECT_TRUE(fs::exists(agentHome / "settings.json"));
    EXPECT_TRUE(fs::exists(agentHome / "skills")) << "skills are open to every model by default";
    EXPECT_FALSE(fs::exists(agentHome / ".credentials.json"));
    EXPECT_EQ(lstatModeOf(agentHome / ".claude.json"), 0600u);
    EXPECT_EQ(gittest::readFile(agentHome / ".claude.json").find("projects"), std::string::npos);

    settings.set(ContainerServiceSettings::claudeTokenProxyEnabledKey, SettingsStore::Value(true));
    settings.set(ContainerServiceSettings::splitControlContainersByBackendKey, SettingsStore::Value(true));
    const auto proxied = build(controlProject(), true);
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->name(), "morvane-control-claude-canary");
    EXPECT_EQ(proxied->proxySocketHostPath(), ApprovalServerRegistry::proxySocketPath(proxied->name()));
    EXPECT_FALSE(build(controlProject(), true, BackendID::codex)->proxySocketHostPath());
}

TEST_F(SandboxContainerSpecTest, AnEarlierPlainAgentHomeMovesIntoTheHomesFolderAndIsNotSeededAgain) {
    fs::create_directories(besideTranscript() / "projects");
    gittest::writeFile(besideTranscript() / "projects" / "kept.jsonl", "line\n");
    gittest::writeFile(home / ".claude" / "later.json", "{}");
    const auto spec = build(controlProject(), true);
    ASSERT_TRUE(spec);
    const fs::path agentHome = spec->claudeHomeWritable();
    EXPECT_TRUE(fs::is_symlink(besideTranscript()));
    EXPECT_EQ(gittest::readFile(agentHome / "projects" / "kept.jsonl"), "line\n");
    EXPECT_FALSE(fs::exists(agentHome / "later.json")) << "an existing home is not seeded again";
    EXPECT_EQ(lstatModeOf(agentHome / ".claude.json"), 0600u)
        << "the configuration file is ensured every run";

    // The next run finds its home through the link and keeps it.
    fs::remove(agentHome / ".claude.json");
    ASSERT_TRUE(build(controlProject(), true));
    EXPECT_TRUE(fs::exists(agentHome / ".claude.json"));
    EXPECT_EQ(gittest::readFile(agentHome / "projects" / "kept.jsonl"), "line\n");
}

TEST_F(SandboxContainerSpecTest, OwnContainersMountTheirWorktreeAndHomeButNoOtherChatsWork) {
    Project perSession = controlProject();
    ProjectSandbox sandbox;
    sandbox.perSessionContainers = true;
    sandbox.image = " registry.example/own:1 ";
    sandbox.idleTimeoutSeconds = 60;
    perSession.sandbox = sandbox;
    const auto own = build(perSession, true);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->name(), "morvane-abcdef12-canary");
    EXPECT_EQ(own->image(), " registry.example/own:1 ") << "used untrimmed";
    EXPECT_EQ(own->idleTimeout(), 60);
    EXPECT_TRUE(own->installGitInterceptor());
    EXPECT_EQ(own->cpus(), 4);
    EXPECT_FALSE(fs::is_symlink(besideTranscript()));
    EXPECT_EQ(own->claudeHomeWritable(), fs::weakly_canonical(besideTranscript()).string());
    EXPECT_EQ(lstatModeOf(besideTranscript()), 0700u);

    Project ordinary = ordinaryProject(true);
    ordinary.sandbox->image = " \t";
    const fs::path repo = makeRepo(ordinary.rootPath);
    const fs::path mine = fs::path(ordinary.resolvedWorktreeBase()) / "mine";
    const fs::path other = fs::path(ordinary.resolvedWorktreeBase()) / "other";
    git(repo, {"worktree", "add", "-q", "-b", "mine", mine.string()});
    git(repo, {"worktree", "add", "-q", "-b", "other", other.string()});
    fs::remove_all(besideTranscript());
    const auto spec = build(ordinary, false, BackendID::claudeCode, mine.string());
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->image(), ProjectSandbox::defaultImage) << "a blank image is the default";
    EXPECT_FALSE(spec->installGitInterceptor());
    const fs::path common = repo / ".git";
    const fs::path ownFolder = common / "worktrees" / "mine";
    std::vector<SpecMount> expected = {
        {mine.string(), mine.string(), false},
        {besideTranscript().string(), besideTranscript().string(), false},
    };
    for (const SpecMount& mount : gittest::protectedGitFolder(common.string()))
        expected.push_back(mount);
    // Every worktree's pointers but the chat's ownFolder stay as they are, and its ownFolder configuration,
    // which the host's git reads in its worktree, too.
    expected.insert(
        expected.end(),
        {
            {(common / "worktrees").string(), (common / "worktrees").string(), true},
            {ownFolder.string(), ownFolder.string(), false},
            {(ownFolder / "config.worktree").string(), (ownFolder / "config.worktree").string(), true},
        });
    // What git in the user's checkout writes there by name stays read-only, but the reflog of the
    // chat's own branch.
    for (const char* name : {"COMMIT_EDITMSG", "TAG_EDITMSG", "FETCH_HEAD", "logs"})
        expected.push_back({(common / name).string(), (common / name).string(), true});
    expected.push_back(
        {(common / "logs/refs/heads/mine").string(), (common / "logs/refs/heads/mine").string(), false});
    EXPECT_EQ(spec->mounts(), expected) << "neither the project's root nor the other worktrees";
    EXPECT_EQ(spec->env().at("GIT_CONFIG_KEY_" +
                             std::to_string(std::stoul(spec->env().at("GIT_CONFIG_COUNT")) - 1)),
              "core.logAllRefUpdates");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ownFolder / "config.worktree")));
    EXPECT_EQ(fs::file_size(ownFolder / "config.worktree"), 0u);
    EXPECT_FALSE(fs::exists(common / "worktrees" / "other" / "config.worktree")) << "no other chat's is made";

    // A link the agent left in its place earlier is replaced, and what it named left alone.
    gittest::writeFile(tmp / "users.gitconfig", "[user]\n\tname = Someone\n");
    fs::remove(ownFolder / "config.worktree");
    fs::create_symlink(tmp / "users.gitconfig", ownFolder / "config.worktree");
    ASSERT_TRUE(build(ordinary, false, BackendID::claudeCode, mine.string()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ownFolder / "config.worktree")));
    EXPECT_EQ(gittest::readFile(tmp / "users.gitconfig"), "[user]\n\tname = Someone\n");

    // A link the user keeps in the repository's git folder stays a link, and keeps every container
    // from the repository, since one could replace it: the sentence names it.
    gittest::writeFile(tmp / "users-info" / "exclude", "*.log\n");
    fs::remove_all(common / "info");
    fs::create_directory_symlink(tmp / "users-info", common / "info");
    try {
        build(ordinary, false, BackendID::claudeCode, mine.string());
        ADD_FAILURE() << "a container was described";
    } catch (const std::runtime_error& refusal) {
        const std::string said = refusal.what();
        EXPECT_EQ(said.rfind("The container cannot start: " + (common / "info").string() + " is a link to " +
                                 (tmp / "users-info").string(),
                             0),
                  0u)
            << said;
    }
    EXPECT_TRUE(fs::is_symlink(common / "info"));
    EXPECT_EQ(gittest::readFile(tmp / "users-info" / "exclude"), "*.log\n");
    fs::remove(common / "info");

    // A chat in the main checkout itself: its git folder is protected the same way, and the other
    // worktrees' pointers stay read-only over it.
    fs::remove_all(common / "hooks");
    const auto main = build(ordinary, false, BackendID::claudeCode, repo.string());
    ASSERT_TRUE(main);
    EXPECT_TRUE(hasMount(*main, repo));
    const std::vector<SpecMount> protectedFolder = gittest::protectedGitFolder(common.string());
    EXPECT_NE(std::search(main->mounts().begin(), main->mounts().end(), protectedFolder.begin(),
                          protectedFolder.end()),
              main->mounts().end());
    EXPECT_TRUE(fs::is_directory(common / "hooks")) << "made first when git had not";
    EXPECT_TRUE(hasMount(*main, common / "worktrees", true));
    EXPECT_FALSE(hasMount(*main, common / "worktrees" / "mine")) << "no chat's own there";
    EXPECT_FALSE(hasMount(*main, ordinary.resolvedWorktreeBase()));
}

TEST_F(SandboxContainerSpecTest,
       TheSharedContainerProtectsTheRepositoryAndKeepsItsRecordsWritableForLaterChats) {
    const fs::path repo = makeRepo(fs::path(ProjectCloner::controlBase()) / "repo");
    const fs::path worktree = tmp / "trees" / "wt1";
    const fs::path earlier = tmp / "trees" / "wt2";
    git(repo, {"worktree", "add", "-q", "-b", "wt1", worktree.string()});
    git(repo, {"worktree", "add", "-q", "-b", "wt2", earlier.string()});
    // A ship under way as the container starts: its scratch worktree is no chat's.
    const fs::path common = repo / ".git";
    git(repo, {"worktree", "add", "-q", "--detach", (common / "morvane-ship" / "main").string()});
    // Without a hooks folder there would be nothing to lay the read-only mount over, and a hook
    // planted inside would run at the host's next commit.
    fs::remove_all(common / "hooks");
    Project project = controlProject();
    project.worktreeBase = (tmp / "trees").string();
    const auto spec = build(project, true, BackendID::claudeCode, worktree.string());
    ASSERT_TRUE(spec);
    EXPECT_TRUE(fs::is_directory(common / "hooks"));
    EXPECT_EQ(spec->workdir(), worktree.string());
    EXPECT_TRUE(hasMount(*spec, project.resolvedWorktreeBase())) << "outside the control base";

    // The first chat decides the mounts of every chat that runs in the container until it stops,
    // those made after it started included, whose records must be writable there: the records
    // stay writable, and of each chat recorded then the configuration is read-only.
    std::vector<SpecMount> expected = gittest::protectedGitFolder(common.string());
    for (const char* name : {"wt1", "wt2"}) {
        const fs::path config = common / "worktrees" / name / "config.worktree";
        expected.push_back({config.string(), config.string(), true});
    }
    // The read-only mounts come after the writable ones of their parents, so they lie over them.
    const auto git = std::find(spec->mounts().begin(), spec->mounts().end(), expected.front());
    ASSERT_NE(git, spec->mounts().end());
    EXPECT_EQ(std::vector<SpecMount>(git, git + std::ptrdiff_t(expected.size())), expected);

    // The container sees the whole control base: another control project there is protected
    // the same way, after the first chat's.
    const fs::path other = makeRepo(fs::path(ProjectCloner::controlBase()) / "other");
    const auto again = build(project, true, BackendID::claudeCode, worktree.string());
    ASSERT_TRUE(again);
    const std::vector<SpecMount> others = gittest::protectedGitFolder((other / ".git").string());
    const auto otherGit = std::find(again->mounts().begin(), again->mounts().end(), others.front());
    ASSERT_NE(otherGit, again->mounts().end());
    EXPECT_EQ(std::vector<SpecMount>(otherGit, again->mounts().end()), others);
    EXPECT_LT(std::find(again->mounts().begin(), again->mounts().end(), expected.front()), otherGit);
}

TEST_F(SandboxContainerSpecTest, ACodexChatsHomeGetsItsConfigurationWithoutSessionsOrLogs) {
    for (const char* name : {"config.toml", "sessions/a.jsonl", "log/x", "logs/y", "skills/s"})
        gittest::writeFile(home / ".codex" / name, "x");
    const auto spec = build(controlProject(), true, BackendID::codex);
    ASSERT_TRUE(spec);
    const fs::path codex = fs::path(spec->claudeHomeWritable()) / ".codex";
    EXPECT_TRUE(fs::exists(codex / "config.toml"));
    EXPECT_TRUE(fs::exists(codex / "skills"));
    for (const char* left : {"sessions", "log", "logs"})
        EXPECT_FALSE(fs::exists(codex / left)) << left;
    EXPECT_EQ(lstatModeOf(codex), 0700u);
    EXPECT_FALSE(fs::exists(fs::path(spec->claudeHomeWritable()) / ".claude.json")) << "no Claude seeding";
}

// A Codex login as its CLI writes it, refreshed at the given time.
// The tool writes "account_id" whenever its ID token names one; a copy back needs it (or an
// unchanged refresh token) to tell the user's own sign-in from another.
std::string codexLogin(const std::string& refreshToken, const std::string& lastRefresh,
                       const std::string& account = "acct-user") {
    return R"({"tokens":{"account_id":")" + account + R"(","refresh_token":")" + refreshToken +
           R"("},"last_refresh":")" + lastRefresh + R"("})";
}

TEST_F(SandboxContainerSpecTest, StoredVendorKeysReachOnlyTheContainersThatUseThem) {
    secrets = std::make_shared<FileKeychain>(tmp / "secrets");
    ASSERT_TRUE(ControlAPIKeyStore(secrets).save(" sk-ant-stored \n"));
    ASSERT_TRUE(CodexControlAPIKeyStore(secrets).save("sk-openai-stored"));
    gittest::writeFile(home / ".codex" / "auth.json", codexLogin("own", "2026-12-01T08:00:00Z"));

    struct Row {
        std::string name;
        std::optional<Project> project;
        bool control;
        BackendID backend;
        std::string claudeMode, codexMode;
        std::optional<std::string> anthropic, openai;
    };
    const Row rows[] = {
        {"shared, key mode",
         controlProject(),
         true,
         BackendID::claudeCode,
         "apiKey",
         "oauth",
         "sk-ant-stored",
         {}},
        {"shared, sign-in mode", controlProject(), true, BackendID::claudeCode, "oauth", "oauth", {}, {}},
        {"own container, key mode",
         ordinaryProject(true),
         false,
         BackendID::claudeCode,
         "apiKey",
         "oauth",
         {},
         {}},
        {"codex, key mode",
         controlProject(),
         true,
         BackendID::codex,
         "oauth",
         "apiKey",
         {},
         "sk-openai-stored"},
        {"codex, sign-in mode", controlProject(), true, BackendID::codex, "oauth", "oauth", {}, {}},
    };
    int chat = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useChat("keys-" + std::to_string(++chat));
        settings.set(ContainerServiceSettings::controlAuthModeKey, SettingsStore::Value(row.claudeMode));
        settings.set(ContainerServiceSettings::codexControlAuthModeKey, SettingsStore::Value(row.codexMode));
        const auto spec = build(row.project, row.control, row.backend);
        ASSERT_TRUE(spec);
        const auto value = [&](const char* name) -> std::optional<std::string> {
            const auto it = spec->env().find(name);
            return it == spec->env().end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(value("ANTHROPIC_API_KEY"), row.anthropic);
        EXPECT_EQ(value("OPENAI_API_KEY"), row.openai);
        EXPECT_EQ(value("CODEX_API_KEY"), row.openai);
        if (row.backend == BackendID::codex) {
            // With the key the user's own login stays on the host; without it the login is seeded.
            const fs::path auth = fs::path(spec->claudeHomeWritable()) / ".codex" / "auth.json";
            EXPECT_EQ(fs::exists(auth), !row.openai.has_value());
        }
    }
}

TEST_F(SandboxContainerSpecTest, GitHubAccessFollowsTheSandboxSwitchForEveryContainer) {
    secrets = std::make_shared<FileKeychain>(tmp / "secrets");
    GitHubCredentialStore(secrets).saveToken("ghp_stored");
    settings.set(GitHubCredentialSettings::authModeKey, SettingsStore::Value(std::string("token")));

    // Until the user answers, no container gets the token.
    const auto unasked = build(controlProject(), true);
    ASSERT_TRUE(unasked);
    EXPECT_FALSE(unasked->env().contains("GITHUB_TOKEN"));
    EXPECT_FALSE(unasked->env().contains("GIT_CONFIG_COUNT"));

    useChat("granted");
    settings.set(GitHubCredentialSettings::availableInSandboxKey, SettingsStore::Value(true));
    const auto spec = build(controlProject(), true);
    ASSERT_TRUE(spec);
    const fs::path agentHome = spec->claudeHomeWritable();
    EXPECT_EQ(spec->env().at("GITHUB_TOKEN"), "ghp_stored");
    EXPECT_EQ(spec->env().at("GH_TOKEN"), "ghp_stored");
    EXPECT_EQ(spec->env().at("GIT_CONFIG_KEY_0"), "credential.helper");
    EXPECT_EQ(spec->env().at("GIT_CONFIG_VALUE_0"),
              "store --file=" + (agentHome / ".morvane-git-credentials").string());
    EXPECT_EQ(lstatModeOf(agentHome / ".morvane-git-credentials"), 0600u);

    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "shared control container" : "own container");
        useChat(control ? "off-shared" : "off-own");
        settings.set(GitHubCredentialSettings::availableInSandboxKey, SettingsStore::Value(false));
        const auto off =
            build(control ? std::optional(controlProject()) : std::optional(ordinaryProject(true)), control);
        ASSERT_TRUE(off);
        EXPECT_FALSE(off->env().contains("GITHUB_TOKEN"));
        EXPECT_FALSE(off->env().contains("GIT_CONFIG_COUNT"));
        EXPECT_FALSE(fs::exists(fs::path(off->claudeHomeWritable()) / ".morvane-git-credentials"));
    }
}

TEST_F(SandboxContainerSpecTest, ACodexLoginRefreshedOnEitherSideReachesTheOther) {
    const fs::path hostAuth = home / ".codex" / "auth.json";
    gittest::writeFile(hostAuth, codexLogin("r1", "2026-12-01T08:00:00Z"));
    const auto first = build(controlProject(), true, BackendID::codex);
    ASSERT_TRUE(first);
    const fs::path agentAuth = fs::path(first->claudeHomeWritable()) / ".codex" / "auth.json";
    ASSERT_TRUE(fs::exists(agentAuth));

    // Signed in again on the host: the next run's home, seeded already, still gets the newer login.
    gittest::writeFile(hostAuth, codexLogin("r2", "2026-12-02T08:00:00Z"));
    ASSERT_TRUE(build(controlProject(), true, BackendID::codex));
    EXPECT_EQ(gittest::readFile(agentAuth), codexLogin("r2", "2026-12-02T08:00:00Z"));

    // Refreshed inside: it comes back after the run, owner-only; never with the key, and never
    // an older one.
    gittest::writeFile(agentAuth, codexLogin("r3", "2026-12-03T08:00:00.250Z"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::codex, first->claudeHomeWritable(), true);
    EXPECT_EQ(gittest::readFile(hostAuth), codexLogin("r2", "2026-12-02T08:00:00Z"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::claudeCode, first->claudeHomeWritable(), false);
    EXPECT_EQ(gittest::readFile(hostAuth), codexLogin("r2", "2026-12-02T08:00:00Z"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::codex, first->claudeHomeWritable(), false);
    EXPECT_EQ(gittest::readFile(hostAuth), codexLogin("r3", "2026-12-03T08:00:00.250Z"));
    EXPECT_EQ(lstatModeOf(hostAuth), 0600u);
    gittest::writeFile(agentAuth, codexLogin("r0", "2026-11-01T08:00:00Z"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::codexExec, first->claudeHomeWritable(), false);
    EXPECT_EQ(gittest::readFile(hostAuth), codexLogin("r3", "2026-12-03T08:00:00.250Z"));

    // Signed in to another account inside: that login stays in the sandbox, and a user who had
    // no login file is given none.
    gittest::writeFile(agentAuth, codexLogin("r9", "2026-12-04T08:00:00Z", "acct-other"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::codex, first->claudeHomeWritable(), false);
    EXPECT_EQ(gittest::readFile(hostAuth), codexLogin("r3", "2026-12-03T08:00:00.250Z"));
    fs::remove(hostAuth);
    gittest::writeFile(agentAuth, codexLogin("r4", "2026-12-04T08:00:00Z"));
    AgentLoginCopyBack::syncCodexLoginBack(BackendID::codex, first->claudeHomeWritable(), false);
    EXPECT_FALSE(fs::exists(hostAuth));
}

TEST(SandboxContainerSpec, BlankAPIKeys) {
    EXPECT_FALSE(SandboxContainerSpec::isBlankAPIKey(std::nullopt));
    EXPECT_TRUE(SandboxContainerSpec::isBlankAPIKey(std::string("")));
    EXPECT_TRUE(SandboxContainerSpec::isBlankAPIKey(std::string(" \t\r\n")));
    EXPECT_FALSE(SandboxContainerSpec::isBlankAPIKey(std::string(" k ")));
}

} // namespace
} // namespace morvane
