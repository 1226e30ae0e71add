// ClaudeLoginKeychain::read() with its cached login, beside an uncached libsecret lookup of the
// same item in gnome-keyring: every chat turn through the token proxy asks for the login, and a
// Secret Service round trip costs about a millisecond and a half, so the cache has to make that
// question all but free.
//
// The benchmark runs its own session bus and gnome-keyring-daemon in a private home, so the
// user's keyrings are never touched. Prints both figures and their ratio after the run.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRun.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Credentials/SecretServiceKeychain.h"

extern char** environ;

using namespace morvane;
namespace fs = std::filesystem;

namespace {

pid_t spawnWithStdin(const std::vector<std::string>& argv, const std::string& input) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (rc != 0) {
        ::close(pipeFds[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    if (!input.empty() && ::write(pipeFds[1], input.data(), input.size()) < 0)
        std::cerr << "could not hand " << argv[0] << " its input\n";
    ::close(pipeFds[1]);
    return pid;
}

// A session bus and an unlocked keyring of our own, for as long as the program runs.
struct PrivateSecretService {
    fs::path home;
    pid_t bus = 0;
    pid_t keyring = 0;

    explicit PrivateSecretService(bench::ScopedEnvironment& environment) {
        char templ[] = "/tmp/morvane-bench-keyring-XXXXXX";
        home = ::mkdtemp(templ);
        // Before anything can start a daemon that would write the user's own keyrings.
        for (const auto& [name, folder] :
             std::map<std::string, fs::path>{{"HOME", home},
                                             {"XDG_DATA_HOME", home / "data"},
                                             {"XDG_CONFIG_HOME", home / "config"},
                                             {"XDG_CACHE_HOME", home / "cache"},
                                             {"XDG_RUNTIME_DIR", home / "run"}}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
            environment.set(name, folder.string());
        }
        const std::string address = "unix:path=" + (home / "run" / "bus").string();
        bus = spawnWithStdin({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                             "");
        environment.set("DBUS_SESSION_BUS_ADDRESS", address);
        for (int i = 0; i < 200 && !fs::exists(home / "run" / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        keyring = spawnWithStdin({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                 "bench");
        // libsecret keeps the first connection it makes for the whole process: nothing may ask
        // it anything before the daemon owns its name on our bus.
        for (int i = 0; i < 200 && !secretServiceIsOnTheBus(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!SecretServiceKeychain::probe())
            throw std::runtime_error("the private Secret Service did not come up");
    }
    static bool secretServiceIsOnTheBus() {
        FILE* reply =
            ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
                    "r");
        if (!reply) return false;
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, reply))
            text += buffer;
        ::pclose(reply);
        return text.find("boolean true") != std::string::npos;
    }
    ~PrivateSecretService() {
        for (pid_t pid : {keyring, bus}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

struct Fixture {
    // The private folders and bus while the daemons start and libsecret makes its one connection,
    // which it keeps; the run's other benchmarks get the program's own environment back.
    bench::ScopedEnvironment environment;
    PrivateSecretService service{environment};
    std::shared_ptr<SecretServiceKeychain> secretService = SecretServiceKeychain::create();
    std::shared_ptr<KeychainOwnedAccess> access = std::make_shared<KeychainOwnedAccess>(
        secretService, std::make_shared<FileKeychain>(service.home / "secrets"));
    ClaudeLoginKeychain logins{access, [] { return std::chrono::system_clock::now(); }, false};

    Fixture() {
        const double expiresAt =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            3600e3;
        const std::string login =
            R"({"claudeAiOauth":{"accessToken":"bench-access-token","refreshToken":"bench-)"
            R"(refresh-token","expiresAt":)" +
            std::to_string(static_cast<long long>(expiresAt)) +
            R"(,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})";
        if (!logins.write(login)) throw std::runtime_error("cannot store the login in the private keyring");
        environment.restore();
    }
};

// The fixture, or why it could not be made.
struct PreparedFixture {
    std::unique_ptr<Fixture> fixture;
    std::string error = "the private Secret Service was not made before the run";
};

PreparedFixture& preparedFixture() {
    static PreparedFixture prepared;
    return prepared;
}

void prepareFixture() {
    try {
        preparedFixture().fixture = std::make_unique<Fixture>();
    } catch (const std::exception& error) {
        preparedFixture().error = error.what();
    }
}

// Made before the run's first benchmark whenever the run holds one of these: libsecret keeps the
// first connection it makes for the whole process, and the benchmarks of the application, which
// may ask the keychain, share the process.
[[maybe_unused]] const bool fixturePrepared = bench::beforeTheRun(
    {"BM_ClaudeLoginRead_Cached", "BM_ClaudeLoginRead_SecretServiceLookup"}, prepareFixture);

Fixture* fixture(benchmark::State& state) {
    Fixture* f = preparedFixture().fixture.get();
    if (!f) state.SkipWithError(preparedFixture().error.c_str());
    return f;
}

void BM_ClaudeLoginRead_Cached(benchmark::State& state) {
    Fixture* f = fixture(state);
    if (!f) return;
    for (auto _ : state) {
        auto login = f->logins.read();
        benchmark::DoNotOptimize(login);
        if (!login) state.SkipWithError("no login");
    }
}
BENCHMARK(BM_ClaudeLoginRead_Cached);

void BM_ClaudeLoginRead_SecretServiceLookup(benchmark::State& state) {
    Fixture* f = fixture(state);
    if (!f) return;
    const KeychainQuery query = ClaudeLoginKeychain::ownedIdentity();
    for (auto _ : state) {
        auto data = f->secretService->copy(query);
        benchmark::DoNotOptimize(data);
        if (!data) state.SkipWithError("no item");
    }
}
BENCHMARK(BM_ClaudeLoginRead_SecretServiceLookup)->Unit(benchmark::kMicrosecond);

void printReadRatio(const bench::RunTimes& times, std::ostream& out) {
    const auto cached = times.find("BM_ClaudeLoginRead_Cached");
    const auto lookup = times.find("BM_ClaudeLoginRead_SecretServiceLookup");
    if (cached != times.end() && lookup != times.end() && cached->second > 0)
        out << "ClaudeLoginKeychain::read() cached: " << cached->second
            << " ns; libsecret lookup: " << lookup->second << " ns; the lookup costs "
            << lookup->second / cached->second << "x the cached read\n";
}

[[maybe_unused]] const bool readRatioPrinted = bench::afterTheRun(printReadRatio);

} // namespace
