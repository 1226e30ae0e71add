#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Shell/StartupEnvironment.h"
#include "Support/TempDir.h"

namespace fs = std::filesystem;

namespace {
using morvane::testing::TempDir;

struct RunResult {
    int exitCode;
    std::string output;
};

// Runs the real program with a controlled environment, capturing stdout and stderr together.
RunResult runApp(const std::string& env) {
    std::string cmd = "env -i PATH=/usr/bin:/bin " + env + " " MORVANE_APP_PATH " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 512> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(Startup, BlankVendorKeysAreRemoved) {
    ::setenv("ANTHROPIC_API_KEY", " \t\n", 1);
    ::setenv("XAI_API_KEY", "xai-real", 1);
    morvane::removeBlankVendorKeyVariables();
    EXPECT_EQ(std::getenv("ANTHROPIC_API_KEY"), nullptr);
    ASSERT_NE(std::getenv("XAI_API_KEY"), nullptr);
    EXPECT_STREQ(std::getenv("XAI_API_KEY"), "xai-real");
    ::setenv("XAI_API_KEY", "", 1);
    morvane::removeBlankVendorKeyVariables();
    EXPECT_EQ(std::getenv("XAI_API_KEY"), nullptr);
}

TEST(Startup, OpensPrivateStoreUnderDataHome) {
    TempDir tmp;
    RunResult r = runApp("HOME=" + tmp.path.string() + " XDG_DATA_HOME=" + tmp.path.string() + "/data");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const fs::path dir = tmp.path / "data" / "Morvane";
    ASSERT_TRUE(fs::exists(dir / "morvane.sqlite")) << r.output;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "morvane.sqlite"), 0600u);

    // A second start opens the same, already migrated store.
    EXPECT_EQ(runApp("HOME=" + tmp.path.string() + " XDG_DATA_HOME=" + tmp.path.string() + "/data").exitCode,
              0);
}

TEST(Startup, FallsBackToHomeWhenDataHomeIsUnsetOrRelative) {
    TempDir tmp;
    RunResult r = runApp("HOME=" + tmp.path.string() + " XDG_DATA_HOME=relative/path");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(fs::exists(tmp.path / ".local/share/Morvane/morvane.sqlite"));
}

TEST(Startup, UnopenableStoreIsFatalWithItsPath) {
    TempDir tmp;
    // The store's path is taken by a folder, so SQLite cannot open it.
    fs::create_directories(tmp.path / "Morvane" / "morvane.sqlite");
    RunResult r = runApp("HOME=" + tmp.path.string() + " XDG_DATA_HOME=" + tmp.path.string());
    EXPECT_NE(r.exitCode, 0);
    const std::string prefix =
        "Could not open the Morvane store at " + (tmp.path / "Morvane" / "morvane.sqlite").string() + ": ";
    EXPECT_EQ(r.output.rfind(prefix, 0), 0u) << r.output;
    EXPECT_GT(r.output.size(), prefix.size() + 1);
}
