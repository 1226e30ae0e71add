#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Credentials/CodexAuthFile.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string authFileText(std::string lastRefresh, std::string refreshToken = "\"rt\"",
                         std::string access = "a") {
    std::string text = R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"i","access_token":")" + access +
                       R"(","refresh_token":)" + refreshToken + R"(,"account_id":"acc"})";
    if (!lastRefresh.empty()) text += R"(,"last_refresh":")" + lastRefresh + "\"";
    return text + "}";
}

mode_t authModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Restores the process-wide switch, whatever a test set it to.
class CodexAuthFileTest : public ::testing::Test {
protected:
    CodexAuthFileTest() : wasDisabled(CodexAuthFile::disabled()) { CodexAuthFile::setDisabled(false); }
    ~CodexAuthFileTest() override { CodexAuthFile::setDisabled(wasDisabled); }

    TempDir dir{"morvane-codex-auth"};
    fs::path host() const { return dir.path / "host" / ".codex" / "auth.json"; }
    fs::path sandbox() const { return dir.path / "sandbox" / ".codex" / "auth.json"; }
    void place(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        fs::create_directories(path.parent_path());
        dir.write(fs::relative(path, dir.path).string(), text, perms);
    }
    std::optional<std::string> contents(const fs::path& path) const {
        if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
        return dir.read(fs::relative(path, dir.path).string());
    }

    bool wasDisabled;
};

TEST_F(CodexAuthFileTest, CopiesOnlyALoginNewerThanTheDestination) {
    const std::string t1 = "2026-03-01T10:00:00Z";
    const std::string t2 = "2026-03-01T11:00:00.250Z";
    const std::string newer = authFileText(t2, "\"rt-new\"");
    struct Case {
        const char* name;
        std::optional<std::string> source;      // none: no source file
        std::optional<std::string> destination; // none: no destination file (its folder exists)
        bool disabled;
        bool copied;
    } cases[] = {
        {"no source", std::nullopt, authFileText(t1), false, false},
        {"source not JSON", "{not json", authFileText(t1), false, false},
        {"source without refresh token", authFileText(t2, "\"\""), authFileText(t1), false, false},
        {"source without last_refresh, destination older", authFileText(""), authFileText(t1), false, false},
        {"source without last_refresh, no destination", authFileText(""), std::nullopt, false, false},
        {"switched off", newer, authFileText(t1), true, false},
        {"no destination", newer, std::nullopt, false, true},
        {"destination older", newer, authFileText(t1), false, true},
        {"destination only whole seconds earlier", authFileText("2026-03-01T11:00:00.5Z"),
         authFileText("2026-03-01T11:00:00Z"), false, true},
        {"destination with the same time", newer, authFileText(t2, "\"rt-other\""), false, false},
        {"destination later", authFileText(t1), authFileText(t2), false, false},
        {"destination without last_refresh", newer, authFileText("", "\"rt-old\""), false, true},
        {"destination with an unreadable last_refresh", newer, authFileText("yesterday"), false, true},
        {"destination not a login", newer, "garbage", false, true},
        {"destination empty", newer, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path / "host");
        fs::remove_all(dir.path / "sandbox");
        fs::create_directories(host().parent_path());
        fs::create_directories(sandbox().parent_path());
        if (c.source) place(sandbox(), *c.source);
        if (c.destination) place(host(), *c.destination);
        CodexAuthFile::setDisabled(c.disabled);

        CodexAuthFile::copyIfNewer(sandbox(), host());

        EXPECT_EQ(contents(host()), c.copied ? c.source : c.destination);
        if (c.copied) {
            EXPECT_EQ(authModeOf(host()), 0600u);
        }
        // Nothing but the destination itself is left behind in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(host().parent_path()), fs::directory_iterator()),
                  contents(host()) ? 1 : 0);
    }
}

// A sandbox can sign the tool in to any account: what it copies back must be the user's own
// sign-in, refreshed, and it never gives a user a login file they did not have.
TEST_F(CodexAuthFileTest, ACopyBackTakesOnlyANewerCopyOfTheHostsOwnSignIn) {
    const auto login = [](std::optional<std::string> account, std::string refreshToken,
                          std::string lastRefresh) {
        std::string tokens = R"({"id_token":"i","access_token":"a","refresh_token":")" + refreshToken + "\"";
        if (account) tokens += R"(,"account_id":")" + *account + "\"";
        return R"({"tokens":)" + tokens + R"(},"last_refresh":")" + lastRefresh + R"("})";
    };
    const std::string t1 = "2026-03-01T10:00:00Z";
    const std::string t2 = "2026-03-01T11:00:00Z";
    struct Case {
        const char* name;
        std::string sandbox;
        std::optional<std::string> host; // none: no host file (its folder exists)
        bool copied;
    } cases[] = {
        {"the same account, its refresh token rotated", login("acc", "rt-2", t2), login("acc", "rt-1", t1),
         true},
        {"no account on either side, the same refresh token", login(std::nullopt, "rt-1", t2),
         login(std::nullopt, "rt-1", t1), true},
        {"an account only in the sandbox, the same refresh token", login("acc", "rt-1", t2),
         login(std::nullopt, "rt-1", t1), true},
        {"another account", login("other", "rt-2", t2), login("acc", "rt-1", t1), false},
        {"another account beside the host's refresh token", login("other", "rt-1", t2),
         login("acc", "rt-1", t1), false},
        {"no account on either side, another refresh token", login(std::nullopt, "rt-2", t2),
         login(std::nullopt, "rt-1", t1), false},
        {"an account only on the host, another refresh token", login(std::nullopt, "rt-2", t2),
         login("acc", "rt-1", t1), false},
        {"empty accounts are no account", login("", "rt-2", t2), login("", "rt-1", t1), false},
        {"no login on the host", login("acc", "rt-2", t2), std::nullopt, false},
        {"a host file that is no login", login("acc", "rt-2", t2), std::string("garbage"), false},
        {"the same account, but older", login("acc", "rt-2", t1), login("acc", "rt-1", t2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path / "host");
        fs::remove_all(dir.path / "sandbox");
        fs::create_directories(host().parent_path());
        place(sandbox(), c.sandbox);
        if (c.host) place(host(), *c.host);

        CodexAuthFile::copyBackIfSameLogin(sandbox(), host());

        EXPECT_EQ(contents(host()), c.copied ? std::optional(c.sandbox) : c.host);
        EXPECT_EQ(CodexAuthFile::shouldCopyBack(c.sandbox, c.host ? std::optional<std::string_view>(*c.host)
                                                                  : std::nullopt),
                  c.copied);
    }
}

TEST_F(CodexAuthFileTest, AnIdenticalDestinationIsNotRewritten) {
    const std::string login = authFileText("2026-03-01T10:00:00Z");
    place(sandbox(), login);
    place(host(), login);
    const ino_t before = inodeOf(host());
    CodexAuthFile::copyIfNewer(sandbox(), host());
    EXPECT_EQ(inodeOf(host()), before);
    EXPECT_EQ(contents(host()), login);
}

TEST_F(CodexAuthFileTest, TheCopyIsPrivateWhateverTheOldFileAndTheUmaskAllowed) {
    place(host(), authFileText("2026-03-01T10:00:00Z"), fs::perms::all);
    ::chmod(host().c_str(), 0666);
    place(sandbox(), authFileText("2026-03-01T12:00:00Z"), fs::perms::owner_read | fs::perms::owner_write);
    const mode_t previous = ::umask(0);
    CodexAuthFile::copyIfNewer(sandbox(), host());
    ::umask(previous);
    EXPECT_EQ(contents(host()), authFileText("2026-03-01T12:00:00Z"));
    EXPECT_EQ(authModeOf(host()), 0600u);
}

TEST_F(CodexAuthFileTest, AMissingDestinationFolderIsNotCreated) {
    place(host(), authFileText("2026-03-01T12:00:00Z"));
    CodexAuthFile::copyIfNewer(host(), sandbox());
    EXPECT_FALSE(fs::exists(sandbox().parent_path()));
}

// A sandbox's folders are changed by whatever runs there: the destination is never written
// through a link, while a source reached through one is read as any other (only a valid login
// ever moves, and only to the destination named).
TEST_F(CodexAuthFileTest, TheDestinationIsNeverWrittenThroughALink) {
    const std::string older = authFileText("2026-03-01T10:00:00Z");
    const std::string newer = authFileText("2026-03-01T12:00:00Z");
    place(host(), newer);
    dir.write("elsewhere.json", older);
    fs::create_directories(dir.path / "elsewhere-folder");

    // A file link is replaced by the copy; what it pointed at is left alone.
    fs::create_directories(sandbox().parent_path());
    fs::create_symlink(dir.path / "elsewhere.json", sandbox());
    CodexAuthFile::copyIfNewer(host(), sandbox());
    EXPECT_FALSE(fs::is_symlink(sandbox()));
    EXPECT_EQ(contents(sandbox()), newer);
    EXPECT_EQ(dir.read("elsewhere.json"), older);

    // A folder link is not followed at all.
    fs::remove_all(sandbox().parent_path());
    fs::create_directory_symlink(dir.path / "elsewhere-folder", sandbox().parent_path());
    CodexAuthFile::copyIfNewer(host(), sandbox());
    EXPECT_TRUE(fs::is_empty(dir.path / "elsewhere-folder"));

    // The host's own login file may be a link (to a dotfiles folder, say) and still seeds copies.
    fs::remove(sandbox().parent_path());
    fs::create_directories(sandbox().parent_path());
    const fs::path linkedHost = dir.path / "linked-auth.json";
    fs::create_symlink(host(), linkedHost);
    CodexAuthFile::copyIfNewer(linkedHost, sandbox());
    EXPECT_EQ(contents(sandbox()), newer);
}

TEST_F(CodexAuthFileTest, ASourceThatIsNoRegularFileIsNotRead) {
    fs::create_directories(sandbox().parent_path());
    fs::create_directories(host().parent_path());
    ASSERT_EQ(::mkfifo(sandbox().c_str(), 0600), 0); // would block a plain open for reading
    CodexAuthFile::copyIfNewer(sandbox(), host());
    EXPECT_FALSE(fs::exists(host()));
}

TEST_F(CodexAuthFileTest, AnOversizedSourceIsNotRead) {
    std::string huge =
        authFileText("2026-03-01T12:00:00Z", "\"rt\"", std::string(CodexAuthFile::maxFileBytes, 'x'));
    ASSERT_TRUE(CodexAuthFile::isValidLogin(huge));
    place(sandbox(), huge);
    fs::create_directories(host().parent_path());
    CodexAuthFile::copyIfNewer(sandbox(), host());
    EXPECT_FALSE(fs::exists(host()));
}

TEST_F(CodexAuthFileTest, ShouldReplaceFollowsTheLoginFormat) {
    const std::string older = authFileText("2026-03-01T10:00:00Z");
    const std::string newer = authFileText("2026-03-01T12:00:00Z");
    EXPECT_TRUE(CodexAuthFile::shouldReplace(newer, std::nullopt));
    EXPECT_TRUE(CodexAuthFile::shouldReplace(newer, std::string_view(older)));
    EXPECT_FALSE(CodexAuthFile::shouldReplace(older, std::string_view(newer)));
    EXPECT_FALSE(CodexAuthFile::shouldReplace(newer, std::string_view(newer)));
    EXPECT_FALSE(CodexAuthFile::shouldReplace(authFileText(""), std::nullopt));
    EXPECT_EQ(CodexAuthFile::lastRefresh(older), 1772359200.0);
}

} // namespace
} // namespace morvane
