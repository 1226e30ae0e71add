#include "MorvaneCore/Containers/RuncContainerRuntime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "BuiltHelperPaths.h"
#include "HelperSpawn.h"
#include "MorvaneCore/Containers/CgroupFiles.h"
#include "MorvaneCore/Containers/ExecAgentClient.h"
#include "MorvaneCore/Containers/ImageUnpackerArguments.h"
#include "MorvaneCore/Containers/OCIBundle.h"
#include "MorvaneCore/Containers/RuncUserNamespace.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "RuncExecProcess.h"
#include "SocketRelay.h"
#include "UnixSocketAddress.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view gateway = "10.0.2.2";
constexpr std::string_view resolver = "10.0.2.3";
constexpr std::string_view relayGuestFolder = "/run/morvane";
constexpr auto networkReadyTimeout = std::chrono::seconds(10);
// How long a main process that the network could not reach is given to end, which tells a
// process that could not run from a network that failed.
constexpr auto mainProcessEndGrace = std::chrono::seconds(2);
constexpr auto execStartTimeout = std::chrono::seconds(30);
// Names are folder names under the state folder and runc's ids; the sockets below them are
// reached through their folders, whatever the length.
constexpr std::size_t maxNameLength = 64;

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What runc (or slirp4netns) wrote, kept whole but for a runaway tail: its own words say what
// failed.
std::string runcMessage(const std::string& output) {
    std::string text = trimmed(output);
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    return text.empty() ? std::string("no error output") : text;
}

void writePrivateFile(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    ::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw std::runtime_error("cannot write " + path.string() + ": " + errnoText(errno));
    if (::fchmod(fd.get(), mode) != 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write " + path.string() + ": " + errnoText(errno));
}

void makeFolder(const fs::path& path, mode_t mode, uid_t owner, gid_t group) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path.string() + ": " + errnoText(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(path.string() + " is not a folder");
    if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot protect " + path.string() + ": " + errnoText(errno));
}

// A folder of ours on the way to a container's files: runc resolves the container's root and
// the sources of its mounts as the container's root (a host id of the base range), so that
// group may pass through; nobody else may, and nobody but us may list or change it.
void makeTraversableFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0710) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path.string() + ": " + errnoText(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(path.string() + " is not a folder of this user");
    if (::chown(path.c_str(), ::geteuid(), oci::hostIDBase) != 0 || ::chmod(path.c_str(), 0710) != 0)
        throw std::runtime_error("cannot protect " + path.string() + ": " + errnoText(errno));
}

// Whether `pid` still runs: an ended process waiting to be reaped counts as gone.
bool processLives(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ||
           (text[end + 2] != 'Z' && text[end + 2] != 'X');
}

// Whether `pid` ends within `limit`. A process on its way out has already given up its
// namespaces while it still reads as running, so one look right after a failure can miss it.
bool processEndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (processLives(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() > maxNameLength || name.front() == '.' || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

std::string findProgram(const std::string& chosen, const std::string& name) {
    if (!chosen.empty()) return chosen;
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream in(path);
        std::string part;
        while (std::getline(in, part, ':'))
            if (!part.empty() && part.front() == '/') folders.push_back(part);
    }
    for (const char* extra : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        folders.emplace_back(extra);
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> mountPointsUnder(const fs::path& folder, const std::string& mountInfo) {
    std::vector<std::string> out;
    std::istringstream in(mountInfo);
    std::string line;
    const std::string prefix = folder.string() + "/";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point.starts_with(prefix)) out.push_back(point);
    }
    // Deepest first.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

void unmount(const fs::path& point) {
    if (::umount2(point.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) {
        if (::umount2(point.c_str(), MNT_DETACH) != 0)
            logError(LogCategory::containers,
                     "Could not unmount " + point.string() + ": " + errnoText(errno));
    }
}

struct Slirp {
    pid_t pid = -1;
    UniqueFd exitWrite;
};

void stopSlirp(Slirp& slirp) {
    if (slirp.pid <= 0) return;
    // Its end of the exit pipe closing is slirp4netns's signal to quit.
    slirp.exitWrite.reset();
    ::kill(slirp.pid, SIGTERM);
    waitFor(slirp.pid);
    slirp.pid = -1;
}

// A container's name held by the engine that runs it. The state folder is one for the
// machine's user (root's is /run/morvane), and so are runc's ids: a second instance of the app,
// or several engines of one process, sweep it at their start and must leave alone what another
// runs. The kernel lets go of the lock when its holder ends, however it ends, so what a crashed
// engine left is anyone's to remove.
class NameHold {
public:
    NameHold() = default;
    // Not held when another holds it; an unlinked file is taken afresh, since a holder letting
    // go unlinks it while it still holds it.
    static NameHold take(const fs::path& file) {
        for (;;) {
            UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd) throw std::runtime_error("cannot hold " + file.string() + ": " + errnoText(errno));
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) return {};
                throw std::runtime_error("cannot hold " + file.string() + ": " + errnoText(errno));
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                NameHold hold;
                hold.file_ = file;
                hold.fd_ = std::move(fd);
                return hold;
            }
        }
    }
    bool held() const { return fd_.valid(); }
    // Once its container is gone: the file goes too. A holder that ends without it (a crash, or
    // the runtime let go with its containers running) leaves the file to the next sweep.
    void release() {
        if (!fd_) return;
        ::unlink(file_.c_str());
        fd_.reset();
    }

private:
    fs::path file_;
    UniqueFd fd_;
};

struct Live {
    std::string name;
    NameHold hold;
    fs::path folder;
    pid_t initPid = -1;
    Slirp slirp;
    std::vector<std::unique_ptr<SocketRelay>> relays;
    cgroup::Groups groups;
    std::vector<std::string> imageEnv;
    bool agent = false;
    // Where the host reaches the exec agent.
    fs::path agentSocket;
    std::uint64_t execs = 0;
};

// A missing agent (a build without it) leaves processes to runc exec rather than every start
// failing on a bind mount of nothing.
bool agentRuns(const std::string& binary) {
    return !binary.empty() && ::access(binary.c_str(), X_OK) == 0;
}

// A listening socket at `path` that only this user may reach (its folder is private too); the
// exec agent of a user's container accepts on it, since one the container's root bound would
// be out of the user's reach.
UniqueFd listenPrivately(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("no socket for the exec agent: " + errnoText(errno));
    const UnixSocketAddress address(path.string());
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.path().c_str(), address.path().size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0)
        throw std::runtime_error("cannot listen at " + path.string() + ": " + errnoText(errno));
    return fd;
}

} // namespace

struct RuncContainerRuntime::State {
    asio::thread_pool pool{2};
    asio::any_io_executor strand = asio::make_strand(pool.get_executor());
    fs::path root;
    std::string runc;
    std::string slirp;
    // runc's own launches read no user settings.
    InMemorySettingsStore settings;
    std::optional<std::optional<std::string>> probed;
    std::map<std::string, std::unique_ptr<Live>> live;
    // For a user who is not root: where runc, mount and chown run (made at the first need), and
    // whether runc can reach a control group to put limits on.
    bool asUser = ::geteuid() != 0;
    std::unique_ptr<UserNamespace> userns;
    bool limits = true;
    // Where a user's containers get their groups when the user's systemd delegates controllers
    // to it, and why they run without limits when it does not.
    std::optional<cgroup::DelegatedParent> delegated;
    std::string limitsShortcoming;
    UserRanges ranges;

    fs::path containersFolder() const { return root / "containers"; }
    fs::path runcRoot() const { return root / "runc"; }
    fs::path holdsFolder() const { return root / "holds"; }
    NameHold holdName(const std::string& name) const {
        if (::mkdir(holdsFolder().c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + holdsFolder().string() + ": " + errnoText(errno));
        return NameHold::take(holdsFolder() / name);
    }

    CompletedRun runcCommand(std::vector<std::string> args) const {
        RunToCompletionSpec spec;
        spec.path = runc;
        spec.argv = {runc, "--root", runcRoot().string()};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        if (userns) {
            spec.argv = userns->inside(std::move(spec.argv));
            spec.path = spec.argv.front();
        }
        spec.environment = {std::string(toolPATH)};
        spec.cwd = "/";
        spec.timeout = std::chrono::seconds(60);
        return runToCompletion(std::move(spec));
    }

    void forceDelete(const std::string& name) const {
        if (userns) killAsOwner(name);
        runcCommand({"kill", name, "KILL"});
        runcCommand({"delete", "--force", name});
    }

    // What start made under the container's folder, but the writable layer (elsewhere).
    void removeFolder(const fs::path& folder) const {
        if (asUser) {
            removeFolderAsUser(folder);
            return;
        }
        for (const auto& point : mountPointsUnder(folder, slurp("/proc/self/mountinfo")))
            unmount(point);
        std::error_code ec;
        // Never a recursive delete through a mount that would not go: the overlay's files
        // are the container's.
        if (::rmdir((folder / "rootfs").c_str()) != 0 && errno != ENOENT) {
            logError(LogCategory::containers,
                     "Left " + folder.string() + " behind: its root is still mounted");
            return;
        }
        fs::remove_all(folder, ec);
        if (ec)
            logError(LogCategory::containers, "Could not remove " + folder.string() + ": " + ec.message());
    }

    // A container of an earlier run sits in a user namespace of that run's holder, over which
    // this holder's root has no power: the user, who owns both, kills its main process.
    void killAsOwner(const std::string& name) const {
        const auto pidOf = [&]() -> pid_t {
            const auto run = runcCommand({"state", name});
            boost::system::error_code ec;
            const auto state = boost::json::parse(run.stdout, ec);
            if (ec || !state.is_object()) return -1;
            const auto* status = state.as_object().if_contains("status");
            const auto* pid = state.as_object().if_contains("pid");
            if (!status || !status->is_string() || status->as_string() == "stopped" || !pid ||
                !pid->is_int64())
                return -1;
            return static_cast<pid_t>(pid->as_int64());
        };
        const pid_t pid = pidOf();
        if (pid <= 0) return;
        UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
        // Asked again once the process is held: a pid reused meanwhile is never signalled.
        if (!process || pidOf() != pid) return;
        if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0u) != 0) return;
        pollfd ended{process.get(), POLLIN, 0};
        ::poll(&ended, 1, 5000);
    }

    // The same inside the user namespace, whose root alone may remove what the container's ids own.
    void removeFolderAsUser(const fs::path& folder) const {
        if (!userns) return;
        for (const auto& point : mountPointsUnder(folder, userns->mountInfo())) {
            const auto done = userns->run({"/bin/umount", "--", point});
            if (done.spawnError != 0 || done.termination.status != 0) {
                const auto detached = userns->run({"/bin/umount", "--lazy", "--", point});
                if (detached.spawnError != 0 || detached.termination.status != 0)
                    logError(LogCategory::containers,
                             "Could not unmount " + point + ": " + runcMessage(done.stderr));
            }
        }
        if (::rmdir((folder / "rootfs").c_str()) != 0 && errno != ENOENT) {
            logError(LogCategory::containers,
                     "Left " + folder.string() + " behind: its root is still mounted");
            return;
        }
        const auto removed = userns->run({"/bin/rm", "-rf", "--one-file-system", "--", folder.string()});
        if (removed.spawnError != 0 || removed.termination.status != 0)
            logError(LogCategory::containers,
                     "Could not remove " + folder.string() + ": " + runcMessage(removed.stderr));
    }

    void teardown(Live& container) {
        container.relays.clear();
        forceDelete(container.name);
        stopSlirp(container.slirp);
        removeFolder(container.folder);
    }
};

namespace {

using RuntimeState = RuncContainerRuntime::State;

std::optional<std::string> describeMissing(const std::vector<std::string>& missing) {
    if (missing.empty()) return std::nullopt;
    std::string text = "Linux containers cannot run here: ";
    for (std::size_t i = 0; i < missing.size(); ++i)
        text += (i ? "; " : "") + missing[i];
    return text + ".";
}

std::optional<std::string> probe(RuntimeState& state) {
    std::vector<std::string> missing;
    // A user's containers run without limits: no control group is asked of the user.
    if (state.asUser) return describeMissing(userRoadShortcomings(state.runc, state.slirp));
    if (state.runc.empty()) {
        missing.push_back("runc is not installed (Debian package runc)");
    } else {
        const auto run = state.runcCommand({"--version"});
        if (run.spawnError != 0 || run.termination.status != 0)
            missing.push_back("runc does not run: " + runcMessage(run.stderr));
    }
    const std::string userNamespaces = trimmed(slurp("/proc/sys/user/max_user_namespaces"));
    if (userNamespaces.empty() || userNamespaces == "0") missing.push_back("user namespaces are disabled");
    if (slurp("/proc/filesystems").find("\toverlay\n") == std::string::npos)
        missing.push_back("the kernel has no overlay file system");
    const auto groups = cgroup::groupsOf(::getpid());
    bool memoryWritable = false;
    if (groups.memoryV1 || (groups.unified && groups.unifiedMemory)) {
        const fs::path parent = groups.memoryV1 ? *groups.memoryV1 : *groups.unified;
        const fs::path trial = parent / ("morvane-probe-" + std::to_string(::getpid()));
        if (::mkdir(trial.c_str(), 0755) == 0) {
            memoryWritable = true;
            ::rmdir(trial.c_str());
        }
    }
    if (!memoryWritable) missing.push_back("no writable memory control group");
    if (state.slirp.empty()) missing.push_back("slirp4netns is not installed (Debian package slirp4netns)");
    if (missing.empty()) return std::nullopt;
    std::string text = "Linux containers cannot run here: ";
    for (std::size_t i = 0; i < missing.size(); ++i)
        text += (i ? "; " : "") + missing[i];
    return text + ".";
}

void startNetwork(RuntimeState& state, Live& container) {
    int exitPipe[2];
    int readyPipe[2];
    if (::pipe2(exitPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the network: " + errnoText(errno));
    UniqueFd exitRead(exitPipe[0]);
    container.slirp.exitWrite.reset(exitPipe[1]);
    if (::pipe2(readyPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the network: " + errnoText(errno));
    UniqueFd readyRead(readyPipe[0]);
    UniqueFd readyWrite(readyPipe[1]);
    const fs::path log = container.folder / "network.log";
    UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!logFd) throw std::runtime_error("cannot write " + log.string() + ": " + errnoText(errno));
    const pid_t pid = spawnHelper(state.slirp,
                                  {state.slirp, "--configure", "--mtu=65520", "--disable-host-loopback",
                                   "--exit-fd=3", "--ready-fd=4", std::to_string(container.initPid), "tap0"},
                                  logFd.get(), {exitRead.get(), readyWrite.get()});
    if (pid < 0) throw std::runtime_error("cannot start slirp4netns: " + errnoText(errno));
    container.slirp.pid = pid;
    readyWrite.reset();
    pollfd ready{readyRead.get(), POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(networkReadyTimeout).count()));
    char byte = 0;
    if (polled != 1 || ::read(readyRead.get(), &byte, 1) != 1) {
        stopSlirp(container.slirp);
        throw std::runtime_error("slirp4netns did not set up the network: " + runcMessage(slurp(log)));
    }
}

// runc reports success once the main process is started, so a main process that cannot run
// ends only now, taking its namespaces with it: what it wrote says why, not the network's
// failure that follows.
void startNetworkOrExplain(RuntimeState& state, Live& container, const fs::path& mainLog) {
    try {
        startNetwork(state, container);
    } catch (const std::exception&) {
        if (processEndsWithin(container.initPid, mainProcessEndGrace))
            throw std::runtime_error("runc could not start the container: " + runcMessage(slurp(mainLog)));
        throw;
    }
}

// Under the exec agent a container is started once the agent ran its init command, which it
// marks beside its socket; one whose command cannot run ends instead, and its log says why. An
// agent that never marks it is taken as running once the wait is over.
void awaitInitCommand(const Live& container, const fs::path& mainLog) {
    const fs::path marker = container.folder / "exec" / "init.started";
    const auto deadline = std::chrono::steady_clock::now() + networkReadyTimeout;
    while (!fs::exists(marker)) {
        if (!processLives(container.initPid))
            throw std::runtime_error("runc could not start the container: " + runcMessage(slurp(mainLog)));
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What both roads refuse before they make or mount anything.
void checkConfig(const RuntimeContainerConfig& config) {
    for (const auto& m : config.mounts) {
        if (m.containerPath.empty() || m.containerPath.front() != '/')
            throw std::runtime_error("the mount point \"" + m.containerPath + "\" is not an absolute path");
        if (::access(m.hostPath.c_str(), F_OK) != 0)
            throw std::runtime_error("the folder to mount at " + m.containerPath +
                                     " does not exist: " + m.hostPath);
    }
    for (const std::string* path : {&config.imageTree, &config.upperDir, &config.workDir}) {
        if (path->find_first_of(",:\\") != std::string::npos)
            throw std::runtime_error("the layer path " + *path + " cannot be given to overlay");
        struct stat info {};
        if (::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw std::runtime_error("the layer folder " + *path + " does not exist");
    }
}

fs::path writeResolvConf(const Live& container) {
    const fs::path resolvConf = container.folder / "resolv.conf";
    writePrivateFile(resolvConf, "nameserver " + std::string(resolver) + "\n", 0644);
    return resolvConf;
}

// The bundle as both roads give it, `identities` as runc sees them; the main process is the caller's.
oci::BundleInputs bundleInputs(const RuntimeContainerConfig& config, const fs::path& rootfs,
                               const fs::path& resolvConf, const fs::path& relay, IdentityMap identities) {
    oci::BundleInputs bundle;
    bundle.hostname = config.name;
    bundle.rootfs = rootfs.string();
    bundle.env = config.imageEnv;
    bundle.cpus = config.cpus;
    bundle.memoryBytes = config.memoryBytes;
    bundle.identities = std::move(identities);
    bundle.resolvConf = resolvConf.string();
    bundle.mounts = config.mounts;
    bundle.mounts.push_back({relay.string(), std::string(relayGuestFolder), true});
    return bundle;
}

// Starts the bundle's main process with `runc run`, inside `ns` where it is given, and keeps its
// pid in `container`; the log the process writes to.
fs::path runMainProcess(RuntimeState& state, Live& container, const fs::path& bundleFolder,
                        const std::string& name, const UserNamespace* ns, int passedFd = -1) {
    // The main process writes where runc does: runc's error is all this log holds when it
    // fails, and the process's own output once it runs.
    const fs::path log = container.folder / "init.log";
    UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (!logFd) throw std::runtime_error("cannot write " + log.string() + ": " + errnoText(errno));
    const fs::path pidFile = container.folder / "init.pid";
    std::vector<std::string> argv{state.runc,      "--root",   state.runcRoot().string(), "run",
                                  "--detach",      "--bundle", bundleFolder.string(),     "--pid-file",
                                  pidFile.string()};
    // Descriptor 3 of runc goes on to the main process.
    if (passedFd >= 0) argv.insert(argv.end(), {"--preserve-fds", "1"});
    argv.push_back(name);
    if (ns) argv = ns->inside(std::move(argv));
    std::vector<int> extra;
    if (passedFd >= 0) extra.push_back(passedFd);
    const pid_t runc = spawnHelper(argv.front(), argv, logFd.get(), extra);
    if (runc < 0) throw std::runtime_error("cannot start runc: " + errnoText(errno));
    const int status = waitFor(runc);
    if (status != 0)
        throw std::runtime_error("runc could not start the container: " + runcMessage(slurp(log)));
    container.initPid = std::atoi(trimmed(slurp(pidFile)).c_str());
    if (container.initPid <= 0) throw std::runtime_error("runc gave no pid for the container");
    return log;
}

// The relayed socket's name in the relay folder: a guest path directly in it, else refused.
std::string relaySocketName(const RuntimeSocketRelay& r) {
    const fs::path guest(r.guestPath);
    std::string base = guest.filename().string();
    if (guest.parent_path() != relayGuestFolder || base.empty() || base.front() == '.')
        throw std::runtime_error("the relayed socket " + r.guestPath + " is not directly in /run/morvane");
    return base;
}

void startContainer(RuntimeState& state, Live& container, const RuntimeContainerConfig& config) {
    const IdentityMap identities = oci::containerIdentityMap(config.mappedUser);
    const uid_t rootUID = *identities.hostUID(0);
    const gid_t rootGID = *identities.hostGID(0);
    const gid_t relayGroup = config.mappedUser ? config.mappedUser->hostGID : rootGID;

    checkConfig(config);

    makeTraversableFolder(container.folder);
    const fs::path rootfs = container.folder / "rootfs";
    makeFolder(rootfs, 0755, 0, 0);
    // The merged root takes the upper layer's owner and mode: the image's, as the container sees them.
    struct stat treeRoot {};
    if (::stat(config.imageTree.c_str(), &treeRoot) != 0)
        throw std::runtime_error("cannot read " + config.imageTree + ": " + errnoText(errno));
    if (::chown(config.upperDir.c_str(), treeRoot.st_uid, treeRoot.st_gid) != 0 ||
        ::chmod(config.upperDir.c_str(), treeRoot.st_mode & 07777) != 0)
        throw std::runtime_error("cannot prepare " + config.upperDir + ": " + errnoText(errno));
    const std::string options =
        "lowerdir=" + config.imageTree + ",upperdir=" + config.upperDir + ",workdir=" + config.workDir;
    if (::mount("overlay", rootfs.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error("cannot mount the container's layers: " + errnoText(errno));

    const fs::path relay = container.folder / "relay";
    makeFolder(relay, 0750, rootUID, relayGroup);
    const fs::path resolvConf = writeResolvConf(container);

    oci::BundleInputs bundle = bundleInputs(config, rootfs, resolvConf, relay, identities);
    const std::string agentBinary = ExecAgentClient::binaryPath();
    container.agent = agentRuns(agentBinary);
    if (container.agent) {
        const fs::path agentFolder = container.folder / "exec";
        makeFolder(agentFolder, 0700, rootUID, rootGID);
        container.agentSocket = agentFolder / "agent.sock";
        bundle.mounts.push_back({agentBinary, std::string(ExecAgentClient::guestBinaryPath), true});
        bundle.mounts.push_back({agentFolder.string(), std::string(ExecAgentClient::guestSocketDir), false});
        bundle.args = ExecAgentClient::initArgv(config.initArgs);
    } else {
        bundle.args = config.initArgs;
    }
    if (bundle.args.empty()) throw std::runtime_error("the container has no main process");
    const fs::path bundleFolder = container.folder / "bundle";
    makeFolder(bundleFolder, 0700, 0, 0);
    writePrivateFile(bundleFolder / "config.json", oci::bundleConfig(bundle));

    const fs::path log = runMainProcess(state, container, bundleFolder, config.name, nullptr);
    container.groups = cgroup::groupsOf(container.initPid);

    startNetworkOrExplain(state, container, log);
    if (container.agent) awaitInitCommand(container, log);

    for (const auto& r : config.relays) {
        const std::string base = relaySocketName(r);
        container.relays.push_back(std::make_unique<SocketRelay>(
            state.pool.get_executor(), (relay / base).string(), r.hostPath, rootUID, relayGroup, 0660));
    }
}

// --- The road of a user who is not root: what root does directly happens in the user namespace.

// runc fails a start whose limits name a controller it cannot reach, and it puts containers
// outside a user's groups by default: a user's containers get limits only in a group under the
// subtree the user's systemd delegates, and run unlimited without one.
void findUserLimits(RuntimeState& state) {
    if (state.delegated) return;
    state.limits = false;
    const cgroup::DelegationSearch search = cgroup::findDelegation(::getuid());
    std::string why = search.why;
    if (search.found) {
        try {
            state.delegated = cgroup::prepareDelegatedParent(*search.found, "morvane-containers");
            state.limits = true;
            state.limitsShortcoming.clear();
            return;
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    state.limitsShortcoming = "containers run without limits or statistics: " + why;
    logNotice(LogCategory::containers, "A user's " + state.limitsShortcoming);
}

void ensureUserNamespace(RuntimeState& state) {
    // A holder that died (killed from outside) is replaced; what its containers left is the
    // user's to kill (`killAsOwner`).
    if (state.userns && state.userns->alive()) return;
    if (state.userns)
        logError(LogCategory::containers, "The containers' user namespace ended; making another");
    state.userns.reset();
    state.ranges = currentUserRanges();
    if (!state.ranges.uids || !state.ranges.gids)
        throw std::runtime_error("the user " + state.ranges.userName +
                                 " has no subordinate ids in /etc/subuid and /etc/subgid");
    state.userns = UserNamespace::open(*state.ranges.uids, *state.ranges.gids);
    findUserLimits(state);
}

// As `makeTraversableFolder`, the group given inside the namespace.
void makeTraversableFolderAsUser(const UserNamespace& ns, const fs::path& path, gid_t group) {
    if (::mkdir(path.c_str(), 0710) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path.string() + ": " + errnoText(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(path.string() + " is not a folder of this user");
    if (::chmod(path.c_str(), 0710) != 0)
        throw std::runtime_error("cannot protect " + path.string() + ": " + errnoText(errno));
    if (info.st_gid != group) ns.chown(path, ::geteuid(), group);
}

void runInside(const UserNamespace& ns, std::vector<std::string> argv, const std::string& what) {
    const auto done = ns.run(std::move(argv));
    if (done.spawnError != 0 || done.end != CompletedRun::End::exited || done.termination.status != 0)
        throw std::runtime_error(what + ": " + runcMessage(done.stderr.empty() ? done.stdout : done.stderr));
}

void startContainerAsUser(RuntimeState& state, Live& container, const RuntimeContainerConfig& config) {
    const UserNamespace& ns = *state.userns;
    const std::uint32_t count = containerIDCount(*state.ranges.uids, *state.ranges.gids);
    // runc sets the container up as its root, who passes the user's private folders on the way
    // (the runtime folder's 0700 among them) only where the user is someone in the container
    // too: without a mapped user, the user is an id above the image's.
    const RuntimeMappedUser mappedUser =
        config.mappedUser.value_or(RuntimeMappedUser{count, count, ::getuid(), ::getgid()});
    const IdentityMap identities =
        oci::containerIdentityMap(mappedUser, state.ranges.uids->start, state.ranges.gids->start, count);
    const uid_t rootUID = *identities.hostUID(0);
    const gid_t rootGID = *identities.hostGID(0);
    const gid_t relayGroup = config.mappedUser ? config.mappedUser->hostGID : rootGID;
    const IdentityMap inside = ns.toInside(identities);

    checkConfig(config);

    makeTraversableFolderAsUser(ns, state.root, rootGID);
    makeTraversableFolderAsUser(ns, state.containersFolder(), rootGID);
    makeTraversableFolderAsUser(ns, container.folder, rootGID);
    const fs::path rootfs = container.folder / "rootfs";
    if (::mkdir(rootfs.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + rootfs.string() + ": " + errnoText(errno));
    struct stat treeRoot {};
    if (::stat(config.imageTree.c_str(), &treeRoot) != 0)
        throw std::runtime_error("cannot read " + config.imageTree + ": " + errnoText(errno));
    std::ostringstream mode;
    mode << std::oct << (treeRoot.st_mode & 07777);
    ns.chown(config.upperDir, treeRoot.st_uid, treeRoot.st_gid);
    runInside(ns, {"/bin/chmod", mode.str(), "--", config.upperDir}, "cannot prepare " + config.upperDir);
    runInside(ns,
              {"/bin/mount", "-t", "overlay", "-o",
               "nosuid,nodev,lowerdir=" + config.imageTree + ",upperdir=" + config.upperDir +
                   ",workdir=" + config.workDir,
               "overlay", rootfs.string()},
              "cannot mount the container's layers");

    const fs::path relay = container.folder / "relay";
    // The user's until the relays' sockets are in it; the container's ids get it after them.
    if (::mkdir(relay.c_str(), 0750) != 0 || ::chmod(relay.c_str(), 0750) != 0)
        throw std::runtime_error("cannot make " + relay.string() + ": " + errnoText(errno));
    const fs::path resolvConf = writeResolvConf(container);

    oci::BundleInputs bundle = bundleInputs(config, rootfs, resolvConf, relay, inside);
    bundle.limits = state.limits;
    if (state.limits && state.delegated) {
        bundle.cgroupsPath = state.delegated->hierarchyPath + "/" + config.name;
        bundle.cpuLimit = state.delegated->cpu;
    }
    // A socket the container's root binds would be out of the user's reach, and one the user
    // may reach inside the container the agent's own user could reach too: the user binds it in
    // a private folder no container sees and hands it to the agent. The folder the agent sees
    // holds only its start marker, which the container's root alone may write.
    UniqueFd agentListener;
    const std::string agentBinary = ExecAgentClient::binaryPath();
    container.agent = agentRuns(agentBinary);
    if (container.agent) {
        const fs::path socketFolder = container.folder / "agent";
        if (::mkdir(socketFolder.c_str(), 0700) != 0 || ::chmod(socketFolder.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make " + socketFolder.string() + ": " + errnoText(errno));
        container.agentSocket = socketFolder / "agent.sock";
        agentListener = listenPrivately(container.agentSocket);
        const fs::path markerFolder = container.folder / "exec";
        if (::mkdir(markerFolder.c_str(), 0711) != 0 || ::chmod(markerFolder.c_str(), 0711) != 0)
            throw std::runtime_error("cannot make " + markerFolder.string() + ": " + errnoText(errno));
        ns.chown(markerFolder, rootUID, rootGID);
        bundle.mounts.push_back({agentBinary, std::string(ExecAgentClient::guestBinaryPath), true});
        bundle.mounts.push_back({markerFolder.string(), std::string(ExecAgentClient::guestSocketDir), false});
        bundle.args = ExecAgentClient::initArgv(config.initArgs, 3);
    } else {
        bundle.args = config.initArgs;
    }
    if (config.initArgs.empty()) throw std::runtime_error("the container has no main process");
    const fs::path bundleFolder = container.folder / "bundle";
    if (::mkdir(bundleFolder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + bundleFolder.string() + ": " + errnoText(errno));
    writePrivateFile(bundleFolder / "config.json", oci::bundleConfig(bundle));

    const fs::path log = runMainProcess(state, container, bundleFolder, config.name, &ns,
                                        agentListener.valid() ? agentListener.get() : -1);
    // The agent holds it now.
    agentListener.reset();
    if (state.limits) container.groups = cgroup::groupsOf(container.initPid);

    startNetworkOrExplain(state, container, log);
    if (container.agent) awaitInitCommand(container, log);

    for (const auto& r : config.relays) {
        const std::string base = relaySocketName(r);
        container.relays.push_back(std::make_unique<SocketRelay>(
            state.pool.get_executor(), (relay / base).string(), r.hostPath, ::geteuid(), ::getegid(), 0660));
        ns.chown(relay / base, rootUID, relayGroup);
    }
    ns.chown(relay, rootUID, relayGroup);
}

asio::awaitable<void> startBody(RuntimeState* state, RuntimeContainerConfig config) {
    if (!validName(config.name)) throw std::runtime_error("\"" + config.name + "\" cannot name a container");
    if (state->live.contains(config.name))
        throw std::runtime_error("the container " + config.name + " already runs");
    if (state->asUser)
        ensureUserNamespace(*state);
    else
        makeTraversableFolder(state->containersFolder());
    NameHold hold = state->holdName(config.name);
    if (!hold.held())
        throw std::runtime_error("the container " + config.name +
                                 " already runs in another instance of Morvane");
    // A folder of the same name is what an earlier run left: nothing of it is alive any more.
    const fs::path folder = state->containersFolder() / config.name;
    if (fs::exists(fs::symlink_status(folder)) ||
        fs::exists(fs::symlink_status(state->runcRoot() / config.name))) {
        state->forceDelete(config.name);
        state->removeFolder(folder);
    }
    auto container = std::make_unique<Live>();
    container->name = config.name;
    container->folder = folder;
    container->imageEnv = config.imageEnv;
    try {
        if (state->asUser)
            startContainerAsUser(*state, *container, config);
        else
            startContainer(*state, *container, config);
    } catch (...) {
        state->teardown(*container);
        hold.release();
        throw;
    }
    container->hold = std::move(hold);
    logInfo(LogCategory::containers, "Started container " + config.name);
    state->live.emplace(config.name, std::move(container));
    co_return;
}

asio::awaitable<void> stopBody(RuntimeState* state, std::string name) {
    const auto found = state->live.find(name);
    if (found == state->live.end()) co_return;
    auto container = std::move(found->second);
    state->live.erase(found);
    if (state->asUser) {
        try {
            ensureUserNamespace(*state);
        } catch (const std::exception& e) {
            logError(LogCategory::containers, "Cannot stop " + name + ": " + e.what());
        }
    }
    state->teardown(*container);
    // A holder that ended during the teardown leaves it half done: once more with another.
    if (state->asUser && fs::exists(fs::symlink_status(container->folder)) && state->userns &&
        !state->userns->alive()) {
        try {
            ensureUserNamespace(*state);
            state->forceDelete(name);
            state->removeFolder(container->folder);
        } catch (const std::exception& e) {
            logError(LogCategory::containers, "Cannot stop " + name + ": " + e.what());
        }
    }
    container->hold.release();
    logInfo(LogCategory::containers, "Stopped container " + name);
}

struct ExecStart {
    std::shared_ptr<ProcessHandle> runc;
    fs::path processFile;
    fs::path pidFile;
    fs::path memoryGroup;
};

ExecStart launchRuncExec(RuntimeState& state, Live& container, const RuntimeProcessConfig& config,
                         asio::any_io_executor executor) {
    ExecStart out;
    const std::string id = "exec-" + std::to_string(++container.execs);
    out.processFile = container.folder / (id + ".json");
    out.pidFile = container.folder / (id + ".pid");
    // The environment (tokens among it) is in this file alone, never in runc's arguments.
    writePrivateFile(out.processFile, oci::processConfig(config, container.imageEnv));
    ProcessSpec spec;
    spec.executable = state.runc;
    spec.args = {"--root",     state.runcRoot().string(), "exec", "--process", out.processFile.string(),
                 "--pid-file", out.pidFile.string()};
    if (config.memoryLimitBytes && state.limits) {
        try {
            const auto child = cgroup::makeLimitedChild(container.groups, id, *config.memoryLimitBytes);
            out.memoryGroup = child.folder;
            spec.args.push_back("--cgroup");
            spec.args.push_back(child.runcPath);
        } catch (...) {
            ::unlink(out.processFile.c_str());
            throw;
        }
    }
    spec.args.push_back(container.name);
    if (state.userns) {
        std::vector<std::string> argv{state.runc};
        argv.insert(argv.end(), spec.args.begin(), spec.args.end());
        argv = state.userns->inside(std::move(argv));
        spec.executable = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
    }
    spec.cwd = "/";
    spec.stdinMode = StdinMode::pipe;
    try {
        out.runc = ChildProcess::launch(spec, executor, state.settings);
    } catch (...) {
        ::unlink(out.processFile.c_str());
        if (!out.memoryGroup.empty()) cgroup::removeChild(out.memoryGroup);
        throw;
    }
    return out;
}

asio::awaitable<std::string> drainLines(LineStream& lines) {
    std::string text;
    for (;;) {
        std::optional<std::string> line;
        try {
            line = co_await lines.next();
        } catch (...) {
            break;
        }
        if (!line) break;
        if (text.size() < 8000) text += *line + "\n";
    }
    co_return text;
}

asio::awaitable<std::shared_ptr<ProcessHandle>>
execBody(RuntimeState* state, std::string name, RuntimeProcessConfig config, asio::any_io_executor executor) {
    const auto found = state->live.find(name);
    if (found == state->live.end()) throw std::runtime_error("the container " + name + " is not running");
    Live& container = *found->second;
    if (config.argv.empty()) throw std::runtime_error("no command to run in the container");
    if (state->asUser) ensureUserNamespace(*state);

    if (container.agent) {
        cgroup::Groups groups = container.groups;
        ExecAgentClient::PlaceProcess place;
        // Without a control group of the user's, no limit keeps a process from running.
        if (config.memoryLimitBytes && state->limits) {
            const auto child = cgroup::makeLimitedChild(groups, "exec-" + std::to_string(++container.execs),
                                                        *config.memoryLimitBytes);
            place = [folder = child.folder](pid_t hostPid) {
                std::ofstream procs(folder / "cgroup.procs");
                procs << hostPid << std::flush;
                if (!procs) throw std::runtime_error("cannot place the process in its memory group");
            };
        }
        config.env = oci::processEnvironment(config.env, container.imageEnv);
        const std::string socket = container.agentSocket.string();
        auto handle = co_await ExecAgentClient::spawn(executor, socket, std::move(config), std::move(place));
        co_return handle;
    }

    ExecStart started = launchRuncExec(*state, container, config, executor);
    // runc writes the pid file once the process runs; until then it may still fail.
    const auto deadline = std::chrono::steady_clock::now() + execStartTimeout;
    pid_t hostPid = -1;
    bool runcEnded = false;
    for (;;) {
        const std::string text = trimmed(slurp(started.pidFile));
        if (!text.empty()) {
            hostPid = std::atoi(text.c_str());
            break;
        }
        if (runcEnded || std::chrono::steady_clock::now() > deadline) break;
        runcEnded = co_await started.runc->waitForExit(1'000'000);
    }
    ::unlink(started.processFile.c_str());
    ::unlink(started.pidFile.c_str());
    if (hostPid <= 0) {
        if (!runcEnded) started.runc->signalGroup(SIGKILL);
        auto errors = co_await drainLines(started.runc->stderrLines());
        if (!started.memoryGroup.empty()) cgroup::removeChild(started.memoryGroup);
        throw std::runtime_error("runc could not start the process: " + runcMessage(errors));
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, hostPid, 0u)));
    const std::int32_t inner = innermostPid(hostPid);
    co_return std::make_shared<RuncExecProcess>(started.runc, hostPid, std::move(pidfd), inner,
                                                std::move(started.memoryGroup));
}

asio::awaitable<std::optional<ContainerStatistics>> statisticsBody(RuntimeState* state, std::string name) {
    const auto found = state->live.find(name);
    if (found == state->live.end()) co_return std::nullopt;
    const ContainerStatistics stats = cgroup::read(found->second->groups);
    if (!stats.cpuUsageMicros && !stats.memory && !stats.oomKills) co_return std::nullopt;
    co_return stats;
}

asio::awaitable<void> memoryTargetBody(RuntimeState* state, std::string name, std::uint64_t bytes) {
    const auto found = state->live.find(name);
    if (found == state->live.end() || !state->limits) co_return;
    if (!cgroup::setMemoryTarget(found->second->groups, bytes))
        logError(LogCategory::containers, "Could not set the memory target of " + name);
}

asio::awaitable<void> leftoversBody(RuntimeState* state) {
    if (state->asUser) {
        try {
            ensureUserNamespace(*state);
        } catch (const std::exception& e) {
            logError(LogCategory::containers, std::string("Cannot remove earlier containers: ") + e.what());
            co_return;
        }
    }
    std::set<std::string> ours;
    for (const auto& [name, container] : state->live)
        ours.insert(name);
    // A name another engine holds is its running container. The ones taken are held until the
    // sweep ends: an engine starting one of them meanwhile is refused rather than swept.
    std::map<std::string, NameHold> taken;
    const auto leftover = [&](const std::string& name) {
        if (ours.contains(name) || name.find('/') != std::string::npos || name == "." || name == "..")
            return false;
        if (taken.contains(name)) return true;
        NameHold hold;
        try {
            hold = state->holdName(name);
        } catch (const std::exception& e) {
            logError(LogCategory::containers, "Left container " + name + " alone: " + e.what());
            return false;
        }
        if (!hold.held()) return false;
        taken.emplace(name, std::move(hold));
        return true;
    };
    if (fs::exists(state->runcRoot())) {
        const auto listed = state->runcCommand({"list", "--quiet"});
        std::istringstream in(listed.stdout);
        std::string id;
        while (std::getline(in, id)) {
            id = trimmed(id);
            if (id.empty() || !leftover(id)) continue;
            logNotice(LogCategory::containers, "Removing container " + id + " left by an earlier run");
            state->forceDelete(id);
        }
    }
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(state->containersFolder(), ec), end; !ec && it != end; it.increment(ec))
        folders.push_back(it->path());
    for (const fs::path& folder : folders)
        if (leftover(folder.filename().string())) state->removeFolder(folder);
    // Holds of engines that ended before their container was made.
    std::vector<std::string> holds;
    for (fs::directory_iterator it(state->holdsFolder(), ec), end; !ec && it != end; it.increment(ec))
        holds.push_back(it->path().filename().string());
    for (const std::string& name : holds)
        leftover(name);
    for (auto& [name, hold] : taken)
        hold.release();
    co_return;
}

// The unpacker's command line inside the namespace; nothing on the root road, which unpacks
// itself.
asio::awaitable<std::optional<std::vector<std::string>>>
unpackCommandBody(RuntimeState* state, std::vector<OCILayer> layers, std::string targetDir, IdentityMap ids) {
    if (!state->asUser) co_return std::nullopt;
    ensureUserNamespace(*state);
    const std::string helper = RuncContainerRuntime::imageUnpackerPath();
    if (helper.empty() || ::access(helper.c_str(), X_OK) != 0)
        throw std::runtime_error("the image unpacker morvane-image-unpacker is missing");
    image_unpacker::Arguments arguments{std::move(targetDir), state->userns->toInside(ids),
                                        std::move(layers)};
    std::vector<std::string> argv{helper};
    for (auto& a : image_unpacker::formatArguments(arguments))
        argv.push_back(std::move(a));
    co_return state->userns->inside(std::move(argv));
}

asio::awaitable<void> runUnpacker(std::vector<std::string> argv) {
    RunToCompletionSpec spec;
    spec.path = argv.front();
    spec.argv = std::move(argv);
    spec.environment = {std::string(toolPATH)};
    spec.cwd = "/";
    // A large image takes minutes on a slow disk; one that takes this long is stuck.
    spec.timeout = std::chrono::minutes(30);
    const auto done = runToCompletion(std::move(spec));
    if (done.spawnError != 0)
        throw std::runtime_error("cannot start the image unpacker: " + errnoText(done.spawnError));
    if (done.end != CompletedRun::End::exited || done.termination.status != 0)
        throw std::runtime_error(runcMessage(done.stderr.empty() ? done.stdout : done.stderr));
    co_return;
}

// Whether the user namespace removed the tree; nothing on the root road, or when no namespace
// can be had (the caller then removes what it can itself).
asio::awaitable<std::optional<bool>> removeTreeBody(RuntimeState* state, std::string path) {
    if (!state->asUser) co_return std::nullopt;
    try {
        ensureUserNamespace(*state);
    } catch (const std::exception& e) {
        logError(LogCategory::containers, "Cannot remove " + path + " as the containers' root: " + e.what());
        co_return std::nullopt;
    }
    const auto removed =
        state->userns->run({"/bin/rm", "-rf", "--one-file-system", "--", path}, std::chrono::minutes(10));
    if (removed.spawnError != 0 || removed.termination.status != 0)
        logError(LogCategory::containers, "Could not remove " + path + ": " + runcMessage(removed.stderr));
    struct stat info {};
    co_return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

asio::awaitable<std::optional<std::string>> limitsBody(RuntimeState* state) {
    if (!state->asUser) co_return std::nullopt;
    if (state->userns) {
        if (state->limits) co_return std::nullopt;
        co_return state->limitsShortcoming;
    }
    // Asked before the first container: what the start would find, nothing made meanwhile.
    const cgroup::DelegationSearch search = cgroup::findDelegation(::getuid());
    if (search.found) co_return std::nullopt;
    co_return "containers run without limits or statistics: " + search.why;
}

asio::awaitable<std::optional<std::string>> probeBody(RuntimeState* state) {
    if (!state->probed) state->probed = probe(*state);
    co_return *state->probed;
}

} // namespace

fs::path RuncContainerRuntime::defaultStateDirectory() {
    // Root's $XDG_RUNTIME_DIR is private to host root, which a container's root is not: runc
    // resolves the container's root folder as the container's root.
    if (::geteuid() == 0) return "/run/morvane";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return fs::path(xdg) / "morvane-containers";
    return runtimeDirectory() / "containers";
}

std::string RuncContainerRuntime::manualRemovalCommand(const std::vector<std::string>& names) {
    std::string command = "runc --root " + (defaultStateDirectory() / "runc").string() + " delete --force";
    for (const std::string& name : names)
        command += " " + name;
    return command;
}

RuncContainerRuntime::RuncContainerRuntime(Options options) : state_(std::make_shared<RuntimeState>()) {
    state_->root = options.stateDirectory.empty() ? defaultStateDirectory() : options.stateDirectory;
    state_->runc = findProgram(options.runcPath, "runc");
    state_->slirp = findProgram(options.slirp4netnsPath, "slirp4netns");
    fs::create_directories(state_->root.parent_path());
    if (!state_->asUser) {
        makeTraversableFolder(state_->root);
        return;
    }
    // Its group, the containers' root's, is given at the first start (inside the user namespace).
    if (::mkdir(state_->root.c_str(), 0710) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + state_->root.string() + ": " + errnoText(errno));
}

RuncContainerRuntime::~RuncContainerRuntime() {
    // The containers stay (as after a crash); what ties them to this process goes.
    auto done = asio::post(state_->strand, asio::use_future([state = state_.get()] {
                               for (auto& [name, container] : state->live) {
                                   container->relays.clear();
                                   stopSlirp(container->slirp);
                               }
                               state->live.clear();
                           }));
    done.wait();
    state_->pool.stop();
    state_->pool.join();
}

asio::awaitable<std::optional<std::string>> RuncContainerRuntime::unsupportedReason() {
    co_return co_await onStrand(state_->strand, &probeBody, state_.get());
}

asio::awaitable<std::optional<std::string>> RuncContainerRuntime::limitsShortcoming() {
    co_return co_await onStrand(state_->strand, &limitsBody, state_.get());
}

std::string RuncContainerRuntime::imageUnpackerPath() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "morvane-image-unpacker";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return containers::builtImageUnpackerPath();
}

asio::awaitable<void> RuncContainerRuntime::unpackLayers(std::vector<OCILayer> layers, std::string targetDir,
                                                         IdentityMap ids) {
    auto command =
        co_await onStrand(state_->strand, &unpackCommandBody, state_.get(), layers, targetDir, ids);
    if (!command) {
        co_await ContainerRuntime::unpackLayers(std::move(layers), std::move(targetDir), std::move(ids));
        co_return;
    }
    // Off the strand: the other containers' work goes on meanwhile.
    auto unpacking = runOn(state_->pool.get_executor(), runUnpacker(std::move(*command)));
    co_await std::move(unpacking);
}

asio::awaitable<bool> RuncContainerRuntime::removeTree(std::string path) {
    const auto removed = co_await onStrand(state_->strand, &removeTreeBody, state_.get(), path);
    if (removed) co_return *removed;
    const bool gone = co_await ContainerRuntime::removeTree(std::move(path));
    co_return gone;
}

IdentityMap RuncContainerRuntime::imageIdentityMap() const {
    if (!state_->asUser) return oci::baseIdentityMap();
    const UserRanges ranges = currentUserRanges();
    // Without ranges nothing runs (the probe says why); the base map is as good as any.
    if (!ranges.uids || !ranges.gids) return oci::baseIdentityMap();
    return subordinateIdentityMap(*ranges.uids, *ranges.gids);
}

std::string RuncContainerRuntime::gatewayAddress() const {
    return std::string(gateway);
}

asio::awaitable<void> RuncContainerRuntime::start(RuntimeContainerConfig config) {
    co_await onStrand(state_->strand, &startBody, state_.get(), std::move(config));
}

asio::awaitable<void> RuncContainerRuntime::stop(std::string name) {
    co_await onStrand(state_->strand, &stopBody, state_.get(), std::move(name));
}

asio::awaitable<std::shared_ptr<ProcessHandle>> RuncContainerRuntime::exec(std::string name,
                                                                           RuntimeProcessConfig config) {
    auto executor = co_await asio::this_coro::executor;
    auto handle = co_await onStrand(state_->strand, &execBody, state_.get(), std::move(name),
                                    std::move(config), executor);
    co_return handle;
}

asio::awaitable<std::optional<ContainerStatistics>> RuncContainerRuntime::statistics(std::string name) {
    auto stats = co_await onStrand(state_->strand, &statisticsBody, state_.get(), std::move(name));
    co_return stats;
}

asio::awaitable<void> RuncContainerRuntime::setMemoryTarget(std::string name, std::uint64_t bytes) {
    co_await onStrand(state_->strand, &memoryTargetBody, state_.get(), std::move(name), bytes);
}

asio::awaitable<void> RuncContainerRuntime::removeLeftovers() {
    co_await onStrand(state_->strand, &leftoversBody, state_.get());
}

} // namespace morvane
