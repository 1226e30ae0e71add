#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QtSupport/AppProcess.h"
#include "Shell/StartupEnvironment.h"
#include "Support/TempDir.h"

namespace fs = std::filesystem;

namespace morvane {
namespace {
using testing::AppProcess;
using testing::TempDir;

unsigned permissionsOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Whether the process has its own SIGTERM handler yet (before it has, a signal ends it at once).
bool catchesTermination(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

std::map<std::string, std::string> bareEnvironment(const fs::path& home) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
}

// An X display number that no server has while this lives. A server's socket file in
// /tmp/.X11-unix is seen from every network namespace, so another program's server on the
// machine would answer on any fixed number. The number's lock file, which an X server takes
// before it opens its sockets and refuses to take while its process lives, is held for this
// one, and the socket was absent once it was held.
class DisplayWithNoServer {
public:
    DisplayWithNoServer() {
        for (int number = 87; number < 87 + 200 && display_.empty(); ++number) {
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            // The form X servers write and read: the holder's process id in ten columns.
            char holder[16];
            const int length = std::snprintf(holder, sizeof holder, "%10d\n", int(::getpid()));
            const bool written = ::write(fd, holder, std::size_t(length)) == length;
            ::close(fd);
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            struct stat found {};
            if (written && ::lstat(socket.c_str(), &found) != 0 && errno == ENOENT) {
                lock_ = lock;
                display_ = ":" + std::to_string(number);
            } else {
                ::unlink(lock.c_str());
            }
        }
    }
    ~DisplayWithNoServer() {
        if (!lock_.empty()) ::unlink(lock_.c_str());
    }
    DisplayWithNoServer(const DisplayWithNoServer&) = delete;
    DisplayWithNoServer& operator=(const DisplayWithNoServer&) = delete;

    // ":<n>", empty when every number tried was taken.
    const std::string& display() const { return display_; }

private:
    std::string lock_;
    std::string display_;
};

TEST(StartupEnvironment, BlankVendorKeysAreRemovedAndRealOnesKept) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"ANTHROPIC_API_KEY", "", false},
        {"XAI_API_KEY", "   ", false},
        {"OPENCODE_API_KEY", " \t\n", false},
        {"CURSOR_API_KEY", "cursor-real", true},
        {"HERMES_API_KEY", "\n", false},
        // Past the last of the five: not ours to touch.
        {"OTHER_API_KEY", "", true},
    };
    for (const Case& c : cases)
        ::setenv(c.name, c.value->c_str(), 1);
    removeBlankVendorKeyVariables();
    for (const Case& c : cases) {
        const char* now = std::getenv(c.name);
        EXPECT_EQ(now != nullptr, c.kept) << c.name;
        if (now && c.kept) {
            EXPECT_EQ(std::string(now), *c.value) << c.name;
        }
        ::unsetenv(c.name);
    }
}

TEST(StartupEnvironment, DisplayCandidatesFollowWhatQtWouldTry) {
    struct Case {
        DisplayEnvironment environment;
        std::vector<DisplayKind> expected;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {{}, {}, "nothing to draw on"},
        {{std::nullopt, "", std::nullopt}, {}, "an empty DISPLAY names no server"},
        {{std::nullopt, ":0", std::nullopt}, {DisplayKind::x11}, "X alone"},
        {{"offscreen", std::nullopt, std::nullopt}, {DisplayKind::headless}, "offscreen counts as a display"},
        {{"minimal:enable_fonts", std::nullopt}, {DisplayKind::headless}, "options after the name"},
        {{"xcb", std::nullopt, "wayland-0", "/run/user/1", true}, {}, "a named platform is the only one"},
        {{std::nullopt, std::nullopt, "wayland-0", "/run/user/1", false}, {}, "Wayland without its plugin"},
        {{std::nullopt, ":1", "wayland-0", "/run/user/1", true},
         {DisplayKind::wayland, DisplayKind::x11},
         "Wayland first, X as the fallback"},
        {{"wayland;xcb", ":1", "wayland-0", "/run/user/1", true},
         {DisplayKind::wayland, DisplayKind::x11},
         "a list of platforms"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displayCandidates(c.environment), c.expected) << c.fault;
}

TEST(StartupEnvironment, AnXServerThatIsNotThereIsNoDisplay) {
    const DisplayWithNoServer absent;
    ASSERT_FALSE(absent.display().empty()) << "every display number tried has a server or its lock";
    EXPECT_FALSE(graphicalDisplayAvailable({std::nullopt, absent.display(), std::nullopt}));
    EXPECT_FALSE(graphicalDisplayAvailable(
        {std::nullopt, std::nullopt, "/nonexistent/wayland-9", std::nullopt, true}));
    EXPECT_TRUE(graphicalDisplayAvailable({"offscreen", std::nullopt, std::nullopt}));
}

TEST(StartupEnvironment, StoreFailureNamesTheSupportDirectory) {
    EXPECT_EQ(
        storeOpenFailureMessage("/home/me/.local/share/Morvane", "unable to open database file"),
        "Could not open the Morvane store at /home/me/.local/share/Morvane: unable to open database file");
}

TEST(StartupProgram, WithoutADisplayItSaysSoAndOpensNothing) {
    const DisplayWithNoServer absent;
    ASSERT_FALSE(absent.display().empty()) << "every display number tried has a server or its lock";
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(), std::optional<std::string>(absent.display())}) {
        TempDir home;
        auto environment = bareEnvironment(home.path);
        if (display) environment["DISPLAY"] = *display;
        AppProcess app(environment, home.path / "output.txt");
        EXPECT_EQ(app.waitForExit(std::chrono::seconds(30)), 1) << app.output();
        EXPECT_EQ(
            app.output(),
            "morvane needs a graphical display: none was found (start it from a desktop session, or under "
            "Xvfb).\n");
        EXPECT_FALSE(fs::exists(home.path / ".local/share/Morvane")) << "the store was opened";
    }
}

TEST(StartupProgram, AnUnopenableStoreEndsItNamingTheSupportDirectory) {
    TempDir home;
    // The store's path is taken by a folder, so SQLite cannot open it.
    fs::create_directories(home.path / "data" / "Morvane" / "morvane.sqlite");
    auto environment = bareEnvironment(home.path);
    environment["XDG_DATA_HOME"] = (home.path / "data").string();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    AppProcess app(environment, home.path / "output.txt");
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 1) << app.output();
    const std::string prefix =
        "Could not open the Morvane store at " + (home.path / "data" / "Morvane").string() + ": ";
    const std::string output = app.output();
    const auto at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_NE(output.substr(at + prefix.size(), 1), "\n") << "the error's description is missing";
    EXPECT_EQ(output.find("morvane.sqlite:"), std::string::npos) << output;
}

TEST(StartupProgram, OpensAPrivateStoreUnderTheDataHomeAndEndsCleanlyOnTermination) {
    TempDir home;
    auto environment = bareEnvironment(home.path);
    environment["QT_QPA_PLATFORM"] = "offscreen";
    // XDG takes a relative data home as unset: the home's default.
    environment["XDG_DATA_HOME"] = "relative/path";
    const fs::path store = home.path / ".local/share/Morvane/morvane.sqlite";
    for (int run = 0; run < 2; ++run) { // the second start opens the migrated store again
        AppProcess app(environment, home.path / "output.txt");
        // The write-ahead log exists while the store is open; a log left by an earlier run proves nothing, so
        // the process must also have its handler by then.
        const fs::path log = store.string() + "-wal";
        ASSERT_TRUE(testing::holdsWithin(
            [&] { return (fs::exists(log) && catchesTermination(app.pid())) || !app.running(); },
            std::chrono::seconds(60)))
            << app.output();
        ASSERT_TRUE(app.running()) << app.output();
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(std::chrono::seconds(30)), 0)
            << "run " << run << ", ended by signal " << app.terminatingSignal() << "\n"
            << app.output();
    }
    EXPECT_EQ(permissionsOf(store.parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(store), 0600u);
}

} // namespace
} // namespace morvane
