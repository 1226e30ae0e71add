#include "MorvaneCore/GuestBases/MacVMAppInstall.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/GuestBases/MacVMBaseLists.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Platform/ChildExitWait.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The host archiver: a child without a shell, its standard output the archive. Its standard
// error goes to the null device, where it can never block it. Released, a child still running
// is killed and reaped.
class AppArchiver {
public:
    AppArchiver(const std::string& program, const std::vector<std::string>& arguments) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        output_.reset(ends[0]);
        const UniqueFd writeEnd(ends[1]);
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        // The engine ignores SIGPIPE; the archiver gets the default back.
        sigset_t defaults, mask;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        ::sigemptyset(&mask);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setsigmask(&attributes, &mask);
        const int result =
            ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), ::environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (result != 0) {
            pid_ = -1;
            throw std::system_error(result, std::generic_category(), program);
        }
        exitWatch_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    ~AppArchiver() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    AppArchiver(const AppArchiver&) = delete;
    AppArchiver& operator=(const AppArchiver&) = delete;

    // The read end of the archive, handed over once.
    UniqueFd takeOutput() { return std::move(output_); }

    // Its termination status once it has ended: 0 for a clean exit. `kill` first when it may
    // be stuck writing an archive no one reads any more.
    asio::awaitable<int> finish(bool kill) {
        if (kill) ::kill(pid_, SIGKILL);
        if (exitWatch_) {
            asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, exitWatch_.release());
            auto waiting = awaitChildExit(watch);
            co_await std::move(waiting);
        }
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reaped <= 0) co_return -1;
        co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    UniqueFd output_;
    UniqueFd exitWatch_;
};

// The archive, block by block as the pipe delivers it, as the command's standard input; every
// frame waits for the guest to take it (the back-pressure reaches the archiver). True once the
// end of the archive was sent whole.
asio::awaitable<bool> appPumpBlocks(asio::posix::stream_descriptor& archive,
                                    std::shared_ptr<MacVMExecChannel> channel,
                                    MacVMExecChannel::Deadline deadline) {
    std::vector<char> block(MacVMExecChannel::stdinFrameBytes);
    for (;;) {
        auto reading = archive.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
        auto [error, count] = co_await std::move(reading);
        if (count > 0) {
            auto writing = channel->writeStdin(std::string(block.data(), count), deadline);
            if (!co_await std::move(writing)) co_return false;
            continue;
        }
        co_return error == asio::error::eof;
    }
}

asio::awaitable<bool> appPump(UniqueFd output, std::shared_ptr<MacVMExecChannel> channel, double seconds) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    asio::posix::stream_descriptor archive(executor, output.release());
    asio::steady_timer limit(executor, deadline);
    auto racing = appPumpBlocks(archive, channel, deadline) || limit.async_wait(asio::use_awaitable);
    const auto outcome = co_await std::move(racing);
    const bool whole = outcome.index() == 0 && std::get<0>(outcome);
    // Sent after every frame already handed over; the guest's unpacking sees its end either way.
    channel->closeStdin();
    co_return whole;
}

std::string appQuotedNames(const std::vector<std::string>& names) {
    std::string quoted;
    for (const std::string& name : names)
        quoted += (quoted.empty() ? "" : " ") + MacVMHostEngine::shellQuoted(name);
    return quoted;
}

void recordBaseList(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                    const std::vector<std::string>& list, std::vector<std::string> MacVMBaseStatus::*field) {
    if (list.empty()) return;
    try {
        MacVMBaseStatus status = MacVMBaseStatus::read(bundle.root);
        status.*field = orderedUnion(status.*field, list);
        context.writeStatus(bundle, status);
    } catch (const std::exception&) {
        // The installation still counts as done; the next record adds the paths again.
    }
}

} // namespace

MacVMAppCopyPlan appCopyPlan(const std::vector<std::string>& existingBundles) {
    MacVMAppCopyPlan plan;
    std::map<std::string, std::string> byLeaf;
    for (const std::string& path : existingBundles) {
        const std::string leaf = std::filesystem::path(path).filename().string();
        if (!byLeaf.contains(leaf)) plan.names.push_back(leaf);
        byLeaf[leaf] = path;
    }
    for (const std::string& name : plan.names)
        plan.sources.emplace_back(name, byLeaf[name]);
    return plan;
}

std::vector<std::string> appArchiverArguments(const MacVMAppCopyPlan& plan) {
    std::vector<std::string> arguments{"-c", "-z", "-f", "-"};
    for (const auto& [name, path] : plan.sources) {
        arguments.push_back("-C");
        arguments.push_back(std::filesystem::path(path).parent_path().string());
        arguments.push_back(name);
    }
    return arguments;
}

std::string appUnpackScript(const std::vector<std::string>& names, std::string_view destination) {
    const std::string quoted = appQuotedNames(names);
    return "set -e\n"
           "DEST=" +
           MacVMHostEngine::shellQuoted(destination) +
           "\n"
           "for n in " +
           quoted +
           "; do /bin/rm -rf \"$DEST/$n\"; done\n"
           "/usr/bin/tar -x -z -p -f - -C \"$DEST\"\n"
           "for n in " +
           quoted + "; do /usr/bin/xattr -dr com.apple.quarantine \"$DEST/$n\" 2>/dev/null || true; done";
}

asio::awaitable<std::vector<std::string>> installApps(std::shared_ptr<const MacVMGuestChannel> channel,
                                                      std::string label, std::vector<std::string> appPaths,
                                                      MacVMAppCopyOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const MacVMAppCopyPlan plan = appCopyPlan(existingAppBundles(appPaths));
    if (plan.names.empty()) co_return std::vector<std::string>{};

    std::optional<AppArchiver> archiver;
    try {
        archiver.emplace(options.archiver, appArchiverArguments(plan));
    } catch (const std::exception&) {
        throw MacVMError(MacVMError::Kind::appInstallFailed,
                         "could not read the app bundles on the host: " + describe(std::current_exception()));
    }
    const std::string script =
        MacVMHostEngine::remoteScript(std::nullopt, {}, appUnpackScript(plan.names, options.destination));
    std::shared_ptr<MacVMExecChannel> exec;
    try {
        auto opening =
            MacVMExecChannel::open(std::move(channel), label, script, co_await asio::this_coro::executor);
        exec = co_await std::move(opening);
    } catch (const MacVMError& error) {
        // The archiver is killed as it goes.
        throw MacVMError(MacVMError::Kind::appInstallFailed, error.what());
    }

    // Both guest streams are read while the archive streams, so that neither blocks the guest.
    auto pumping = appPump(archiver->takeOutput(), exec, options.streamSeconds);
    auto all = std::move(pumping) && drainLines(exec->stdoutLines(), baseGuestOutputCapBytes) &&
               drainLines(exec->stderrLines(), baseGuestOutputCapBytes);
    auto [pumped, stdoutText, stderrText] = co_await std::move(all);
    (void)stdoutText;
    auto exiting = exec->wait();
    const std::int32_t status = co_await std::move(exiting);
    auto archiving = archiver->finish(!pumped);
    const int archived = co_await std::move(archiving);
    if (pumped && status == 0 && archived == 0) co_return plan.names;
    throw MacVMError(MacVMError::Kind::appInstallFailed,
                     "into \"" + label + "\": " + guestFailureDetail(stderrText, status));
}

asio::awaitable<std::vector<std::string>> installApps(MacVMHostEngine& engine, std::string name,
                                                      std::vector<std::string> appPaths) {
    auto finding = engine.guestChannel(name);
    std::shared_ptr<const MacVMGuestChannel> channel = co_await std::move(finding);
    if (!channel) throw MacVMError(MacVMError::Kind::notRunning, name);
    auto installing = installApps(std::move(channel), std::move(name), std::move(appPaths));
    co_return co_await std::move(installing);
}

asio::awaitable<std::vector<std::string>> installAppsIntoBase(MacVMBaseWorkContext& context,
                                                              MacVMBaseInstallHooks hooks,
                                                              std::vector<std::string> appPaths,
                                                              MacVMAppCopyOptions options) {
    const std::vector<std::string> bundles = existingAppBundles(appPaths);
    MacVMBaseInstallRun run;
    run.variant = &MacVMBaseInstallVariant::apps();
    run.nothingToInstall = bundles.empty();
    run.step = [bundles, options](const MacVMMachine& machine) {
        return installApps(machine.channel, "base", bundles, options);
    };
    run.record = [&context, bundles](const MacVMBundle& bundle, const std::vector<std::string>&) {
        recordBaseInstalledApps(context, bundle, bundles);
    };
    auto running = runBaseInstall(context, std::move(hooks), std::move(run));
    co_return co_await std::move(running);
}

void recordBaseInstalledApps(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                             const std::vector<std::string>& appPaths) {
    recordBaseList(context, bundle, appPaths, &MacVMBaseStatus::installedAppPaths);
}

void recordBaseInstalledPackages(MacVMBaseWorkContext& context, const MacVMBundle& bundle,
                                 const std::vector<std::string>& packageIDs) {
    recordBaseList(context, bundle, packageIDs, &MacVMBaseStatus::installedPackageIDs);
}

} // namespace morvane
