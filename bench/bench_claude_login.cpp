// ClaudeLoginKeychain::read() with its cached login, beside an uncached libsecret lookup of the
// same item in gnome-keyring: every chat turn through the token proxy asks for the login, and a
// Secret Service round trip costs about a millisecond and a half, so the cache has to make that
// question all but free.
//
// The benchmark runs its own session bus and gnome-keyring-daemon in a private home, so the
// user's keyrings are never touched. Prints both figures and their ratio.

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

    PrivateSecretService() {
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
            ::setenv(name.c_str(), folder.c_str(), 1);
        }
        const std::string address = "unix:path=" + (home / "run" / "bus").string();
        bus = spawnWithStdin({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                             "");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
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
    PrivateSecretService service;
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
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ClaudeLoginRead_Cached(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto login = f.logins.read();
        benchmark::DoNotOptimize(login);
        if (!login) state.SkipWithError("no login");
    }
}
BENCHMARK(BM_ClaudeLoginRead_Cached);

void BM_ClaudeLoginRead_SecretServiceLookup(benchmark::State& state) {
    auto& f = fixture();
    const KeychainQuery query = ClaudeLoginKeychain::ownedIdentity();
    for (auto _ : state) {
        auto data = f.secretService->copy(query);
        benchmark::DoNotOptimize(data);
        if (!data) state.SkipWithError("no item");
    }
}
BENCHMARK(BM_ClaudeLoginRead_SecretServiceLookup)->Unit(benchmark::kMicrosecond);

// The console output, and each run's time per iteration kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nanos[run.run_name.function_name] = run.GetAdjustedRealTime() *
                                                    benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                                    benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    std::map<std::string, double> nanos;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto cached = reporter.nanos.find("BM_ClaudeLoginRead_Cached");
    const auto lookup = reporter.nanos.find("BM_ClaudeLoginRead_SecretServiceLookup");
    if (cached != reporter.nanos.end() && lookup != reporter.nanos.end() && cached->second > 0)
        std::cout << "ClaudeLoginKeychain::read() cached: " << cached->second
                  << " ns; libsecret lookup: " << lookup->second << " ns; the lookup costs "
                  << lookup->second / cached->second << "x the cached read\n";
    benchmark::Shutdown();
    return 0;
}
