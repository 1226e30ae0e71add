/*
 * Builds small test networks out of Linux network namespaces and runs commands and daemons inside
 * them. Each machine owns a thread that unshares into a fresh namespace and hands back a
 * descriptor of it; code that must see the namespace from within runs on that thread, while
 * external programs are forked and join through the descriptor. The rig holds the machines, the
 * spawned processes and a temporary folder, and takes them down as processes, machines, folder.
 * Wiring is mostly `ip` and `nft` commands, so a step that names an interface must follow the one
 * that makes it. The topology at the end combines these into two homes behind NAT routers on a
 * shared public segment, with an optional STUN server.
 */
#include "NetnsRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>

extern char** environ;

namespace morvane::testing {

namespace {

// The default argument is evaluated at the call, so call this before anything else can change
// errno. Pass `error` explicitly when the code comes from another thread, because errno is per
// thread.
std::runtime_error netnsFailure(const std::string& what, int error = errno) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

std::string netnsJoin(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

// A file that cannot be opened reads as empty text rather than throwing, so logs can be fetched
// while reporting another failure.
std::string netnsReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string netnsBringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        // The flags were read first so that setting IFF_UP keeps the others as they are.
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

// Folds a wait status into one number the way shells do: an exit with 3 gives 3, a death by
// SIGKILL (9) gives 128 + 9 = 137.
int netnsStatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` up to `timeout`; nothing when it is still running then.
std::optional<int> netnsWaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // The child is checked before the clock, so even a zero timeout collects one that has
        // already ended. Any failure other than EINTR, such as ECHILD for a pid already reaped,
        // comes back as -1 and not as a timeout.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return netnsStatusCode(status);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Everything the child needs, made before fork: after it only system calls run.
struct NetnsChildPlan {
    std::vector<std::string> argvStrings;
    // Points into argvStrings, as env does into envStrings. Moving the plan keeps these pointers
    // valid because the vectors hand over their buffers; a copy would still point into the plan it
    // was copied from.
    std::vector<char*> argv;
    std::vector<std::string> envStrings;
    std::vector<char*> env;
    std::vector<std::pair<std::string, std::string>> mounts;
    int nsFD = -1;
    int outputFD = -1;
    int inputFD = -1; // the read end of a held standard input, or -1 for /dev/null
};

NetnsChildPlan netnsPlan(const std::vector<std::string>& argv, const NetnsSpawnOptions& options, int nsFD,
                         int outputFD) {
    if (argv.empty()) throw std::invalid_argument("an empty command");
    NetnsChildPlan plan;
    plan.argvStrings = argv;
    // Pointers are taken once the strings are all in place. Growing the vector afterwards would
    // move the strings, and short ones keep their characters inside the string object itself.
    for (auto& arg : plan.argvStrings)
        plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    // The environment is copied here, in the parent, because building it after fork would allocate
    // memory, and another thread may have held the allocator's lock at the moment of the fork.
    for (char** entry = environ; entry && *entry; ++entry)
        plan.envStrings.emplace_back(*entry);
    for (const auto& entry : options.environment)
        plan.envStrings.push_back(entry);
    for (auto& entry : plan.envStrings)
        plan.env.push_back(entry.data());
    plan.env.push_back(nullptr);
    for (const auto& [source, target] : options.bindMounts)
        plan.mounts.emplace_back(source.string(), target.string());
    plan.nsFD = nsFD;
    plan.outputFD = outputFD;
    return plan;
}

[[noreturn]] void netnsChildFail(const char* what) {
    // Saved first, since the calls below may change errno. Descriptor 2 is already the log by the
    // time this runs, so the message ends up in the command's output, and _exit leaves the
    // parent's exit handlers and copied stdio buffers alone.
    const int error = errno;
    const char* text = std::strerror(error);
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
}

[[noreturn]] void netnsChild(const NetnsChildPlan& plan) {
    ::setpgid(0, 0);
    // Tied to the starting thread, so a test that dies leaves no daemon running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Blocked signals and ignored ones both survive exec. Without this reset a program started
    // from a thread that blocks SIGTERM would not react to a polite stop.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int input = plan.inputFD >= 0 ? plan.inputFD : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 gives the copy no close-on-exec flag, so descriptors 0, 1 and 2 stay open in the new
    // program although their sources were opened with O_CLOEXEC.
    if (input >= 0) ::dup2(input, 0);
    ::dup2(plan.outputFD, 1);
    ::dup2(plan.outputFD, 2);
    // Comes after the output is redirected, so that a failure is logged, and before close_range,
    // which closes nsFD along with everything else from 3 up.
    if (::setns(plan.nsFD, CLONE_NEWNET) != 0) netnsChildFail("setns");
    if (!plan.mounts.empty()) {
        // The order matters: first a mount namespace of its own, then private propagation, then
        // the binds. With shared propagation left on, the bind mounts below would also appear in
        // the mount namespace the child came from.
        if (::unshare(CLONE_NEWNS) != 0) netnsChildFail("unshare(CLONE_NEWNS)");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            netnsChildFail("mount private /");
        for (const auto& [source, target] : plan.mounts)
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                netnsChildFail("bind mount");
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execvpe(plan.argv[0], plan.argv.data(), plan.env.data());
    // Reached when exec fails, for example for a program that is not installed; the caller then
    // sees exit code 127 with the reason in the output.
    netnsChildFail(plan.argv[0]);
}

pid_t netnsFork(const NetnsChildPlan& plan) {
    const pid_t pid = ::fork();
    if (pid < 0) throw netnsFailure("fork");
    if (pid == 0) netnsChild(plan);
    // Also in the parent, so that a stop that comes before the child ran still finds the group.
    ::setpgid(pid, pid);
    return pid;
}

// A STUN Binding request answered by anything on `address`:`port`, seen from the calling
// thread's namespace.
// Asks until an answer comes, the server is gone (`alive` says no) or `within` has passed.
bool netnsSTUNAnswers(const std::string& address, unsigned short port, std::chrono::milliseconds within,
                      const std::function<bool()>& alive) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A bare 20-byte header: Binding request, attribute length 0 and the magic cookie. The 12
    // bytes from index 8 are the transaction ID, filled with random values below.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::random_device random;
    for (std::size_t i = 8; i < request.size(); ++i)
        request[i] = static_cast<std::uint8_t>(random());
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + within;
    while (!answered && std::chrono::steady_clock::now() < end && alive()) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Each round waits at most 100 ms before asking again, so a request lost while the server
        // starts costs little. The transaction ID stays the same, and a late answer to an earlier
        // round still counts.
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) == 1) {
            std::array<std::uint8_t, 2048> reply{};
            const auto got = ::recv(fd, reply.data(), reply.size(), 0);
            // Accepts a Binding success response (0x0101) that echoes the transaction ID. The
            // length test comes first, so the bytes compared were really received.
            answered = got >= 20 && reply[0] == 0x01 && reply[1] == 0x01 &&
                       std::equal(request.begin() + 8, request.end(), reply.begin() + 8);
        }
    }
    ::close(fd);
    return answered;
}

} // namespace

// ---------------------------------------------------------------------------------------------

NetnsProcess::~NetnsProcess() {
    // The process is stopped before its held input is closed; the other way round it would see end
    // of file and might quit on its own before the stop signal.
    stop();
    if (inputFD_ >= 0) ::close(inputFD_);
}

std::string NetnsProcess::log() const {
    return netnsReadFile(logPath_);
}

bool NetnsProcess::isRunning() {
    // Once reaped, the pid may be given to an unrelated process, so neither waitpid nor kill may
    // use it again. This flag guards both, because stop() asks here first.
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exitStatus_ = netnsStatusCode(status);
    }
    return !reaped_;
}

// Signals the whole process group, hence the negative pid, so helpers the program started there
// are reached too. May block for `grace` plus ten seconds; a second call returns at once.
void NetnsProcess::stop(std::chrono::milliseconds grace) {
    if (!isRunning()) return;
    ::kill(-pid_, stopSignal_);
    auto status = netnsWaitFor(pid_, grace);
    if (!status) {
        ::kill(-pid_, SIGKILL);
        status = netnsWaitFor(pid_, std::chrono::seconds(10));
    }
    reaped_ = true;
    // Stays empty if even SIGKILL did not end the process within the ten seconds.
    exitStatus_ = status;
}

// ---------------------------------------------------------------------------------------------

NetnsMachine::NetnsMachine(NetnsRig& rig, std::string name) : rig_(rig), name_(std::move(name)) {
    std::promise<int> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { threadMain(std::move(ready)); });
    const int result = started.get();
    if (result < 0) {
        // The destructor does not run when a constructor throws, and destroying a std::thread that
        // is still joinable ends the program.
        thread_.join();
        throw netnsFailure("making the namespace of " + name_, -result);
    }
    nsFD_ = result;
}

void NetnsMachine::threadMain(std::promise<int> ready) {
    // Only this thread moves: the rest of the process stays where it was.
    if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value(-errno);
        return;
    }
    // Must be thread-self: /proc/self would show the main thread's namespace, which was not
    // changed. The open descriptor is also what children pass to setns.
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ready.set_value(-errno);
        return;
    }
    if (const auto error = netnsBringLoopbackUp(); !error.empty()) {
        ::close(fd);
        ready.set_value(-EIO);
        return;
    }
    // Set before the promise is fulfilled, so it is ready when the constructor returns. link()
    // passes it to `ip` to name this namespace.
    threadID_ = static_cast<pid_t>(::syscall(SYS_gettid));
    // Keeps run() from returning while no work is queued; the loop below ends when the destructor
    // stops the context.
    auto work = boost::asio::make_work_guard(context_);
    ready.set_value(fd);
    // A handler that throws must not end the machine: later calls would wait for it forever.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "machine %s: a handler threw: %s\n", name_.c_str(), error.what());
        }
    }
}

NetnsMachine::~NetnsMachine() {
    // A handler already running finishes before the join returns; those still queued are dropped.
    context_.stop();
    if (thread_.joinable()) thread_.join();
    if (nsFD_ >= 0) ::close(nsFD_);
}

// Reports a failing command through exitCode and throws when it cannot be started. Output goes to
// a file and not a pipe, so a command that prints a lot cannot block while nobody reads.
NetnsCommandResult NetnsMachine::tryRun(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) {
    const auto path = rig_.nextLogPath("run");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw netnsFailure("open " + path.string());
    const auto plan = netnsPlan(argv, {}, nsFD_, out);
    pid_t pid = -1;
    try {
        pid = netnsFork(plan);
    } catch (...) {
        ::close(out);
        throw;
    }
    ::close(out);
    NetnsCommandResult result;
    auto status = netnsWaitFor(pid, timeout);
    if (!status) {
        ::kill(-pid, SIGKILL);
        status = netnsWaitFor(pid, std::chrono::seconds(10));
    }
    // A command killed for its timeout normally shows 137; -1 means that no exit code could be
    // obtained.
    result.exitCode = status.value_or(-1);
    result.output = netnsReadFile(path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return result;
}

std::string NetnsMachine::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    auto result = tryRun(argv, timeout);
    if (result.exitCode != 0)
        throw std::runtime_error("in " + name_ + ": `" + netnsJoin(argv) + "` exited with " +
                                 std::to_string(result.exitCode) + ": " + result.output);
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return.
    return std::move(result.output);
}

std::string NetnsMachine::shell(const std::string& script) {
    return run({"sh", "-c", script});
}

// The log is named after the program, so /usr/bin/foo may write to foo-3.log, and it stays until
// the rig's folder is removed. The child gets SIGKILL when the thread that called this ends, so
// call it from one that outlives the daemon.
std::shared_ptr<NetnsProcess> NetnsMachine::spawn(const std::vector<std::string>& argv,
                                                  NetnsSpawnOptions options) {
    const auto path =
        rig_.nextLogPath(std::filesystem::path(argv.empty() ? "process" : argv[0]).filename().string());
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw netnsFailure("open " + path.string());
    int input[2] = {-1, -1};
    if (options.holdStandardInput && ::pipe2(input, O_CLOEXEC) != 0) {
        ::close(out);
        throw netnsFailure("pipe");
    }
    auto plan = netnsPlan(argv, options, nsFD_, out);
    // This is -1 unless standard input is held, and the child then reads from /dev/null.
    plan.inputFD = input[0];
    pid_t pid = -1;
    try {
        pid = netnsFork(plan);
    } catch (...) {
        ::close(out);
        if (input[0] >= 0) ::close(input[0]), ::close(input[1]);
        throw;
    }
    ::close(out);
    // With the parent's read end closed, a write to the held input fails once the child is gone.
    // The write end passes to the NetnsProcess, which closes it.
    if (input[0] >= 0) ::close(input[0]);
    std::shared_ptr<NetnsProcess> process(new NetnsProcess(pid, path, options.stopSignal, input[1]));
    // The rig keeps its own reference, so a caller may drop the returned pointer without stopping
    // the daemon.
    rig_.adopt(process);
    return process;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> NetnsRig::unavailableReason() {
    std::string reason;
    // Tried on a thread of its own, because unshare moves the calling thread for good; the trial
    // namespace goes away with the thread.
    std::thread probe([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    });
    probe.join();
    if (!reason.empty()) return reason;
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    return std::nullopt;
}

NetnsRig::NetnsRig() {
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-netns-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw netnsFailure("mkdtemp");
    folder_ = pattern;
}

NetnsRig::~NetnsRig() {
    // Daemons first, while the namespaces they sit in still have their machines.
    std::vector<std::shared_ptr<NetnsProcess>> processes;
    {
        // The list is taken out under the lock and stopped outside it, since stopping can take
        // seconds per process.
        std::lock_guard lock(mutex_);
        processes.swap(processes_);
    }
    for (auto& process : processes)
        process->stop();
    processes.clear();
    machines_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void NetnsRig::adopt(std::shared_ptr<NetnsProcess> process) {
    std::lock_guard lock(mutex_);
    processes_.push_back(std::move(process));
}

// One counter serves all stems, as in run-1.log and then foo-2.log, so two commands never share a
// file, even when started from different threads.
std::filesystem::path NetnsRig::nextLogPath(const std::string& stem) {
    std::lock_guard lock(mutex_);
    return folder_ / (stem + "-" + std::to_string(++logCounter_) + ".log");
}

// The machine map is not covered by mutex_, so add machines and look them up from one thread. The
// returned reference stays valid as more are added, because the map holds pointers.
NetnsMachine& NetnsRig::addMachine(const std::string& name) {
    if (machines_.count(name)) throw std::invalid_argument("a second machine named " + name);
    std::unique_ptr<NetnsMachine> machine(new NetnsMachine(*this, name));
    auto& result = *machine;
    machines_.emplace(name, std::move(machine));
    return result;
}

NetnsMachine& NetnsRig::machine(const std::string& name) {
    const auto found = machines_.find(name);
    if (found == machines_.end()) throw std::invalid_argument("no machine named " + name);
    return *found->second;
}

void NetnsRig::link(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress,
                    NetnsMachine& b, const std::string& bInterface, const std::string& bAddress) {
    // The peer is made straight in b's namespace, named there, so names never clash across machines.
    a.run({"ip", "link", "add", "name", aInterface, "type", "veth", "peer", "name", bInterface, "netns",
           std::to_string(b.threadID_)});
    if (!aAddress.empty()) a.run({"ip", "addr", "add", aAddress, "dev", aInterface});
    if (!bAddress.empty()) b.run({"ip", "addr", "add", bAddress, "dev", bInterface});
    a.run({"ip", "link", "set", "dev", aInterface, "up"});
    b.run({"ip", "link", "set", "dev", bInterface, "up"});
}

std::optional<std::string> NetnsRig::delayedLinkUnavailableReason() {
    for (const char* tool : {"/usr/bin/vde_switch", "/usr/bin/wirefilter"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return std::string("/dev/net/tun: ") + std::strerror(errno);
    return std::nullopt;
}

// Frames pass from a's tap interface through its switch, the wirefilter, and b's switch to b's
// tap. The switches meet through socket paths in the rig's folder, which are reachable from any
// network namespace, so the filter can run in either machine.
void NetnsRig::delayedLink(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress,
                           NetnsMachine& b, const std::string& bInterface, const std::string& bAddress,
                           std::chrono::milliseconds delay) {
    std::string stem;
    {
        std::lock_guard lock(mutex_);
        stem = "vde" + std::to_string(++interfaceCounter_);
    }
    const auto switchA = folder_ / (stem + "-a");
    const auto switchB = folder_ / (stem + "-b");
    NetnsSpawnOptions held;
    // An open pipe with nothing in it keeps these programs from meeting the end of file that
    // /dev/null would give them at once.
    held.holdStandardInput = true;
    // Each switch makes its tap interface in the namespace it runs in.
    auto first = a.spawn({"vde_switch", "-s", switchA.string(), "-t", aInterface}, held);
    auto second = b.spawn({"vde_switch", "-s", switchB.string(), "-t", bInterface}, held);
    const auto ready = [](NetnsMachine& machine, const std::string& interface,
                          const std::filesystem::path& control, NetnsProcess& process) {
        // About five seconds of pauses, plus the time of the `ip` calls. Both the control socket
        // and the interface must exist, as the filter needs the first and the address commands the
        // second; a switch that has ended breaks off the wait early.
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists(control / "ctl") &&
                machine.tryRun({"ip", "link", "show", "dev", interface}).exitCode == 0)
                return;
            if (!process.isRunning()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("vde_switch did not come up in " + machine.name() + ": " + process.log());
    };
    ready(a, aInterface, switchA, *first);
    ready(b, bInterface, switchB, *second);
    auto filter = a.spawn(
        {"wirefilter", "-v", switchA.string() + ":" + switchB.string(), "-d", std::to_string(delay.count())},
        held);
    if (!aAddress.empty()) a.run({"ip", "addr", "add", aAddress, "dev", aInterface});
    if (!bAddress.empty()) b.run({"ip", "addr", "add", bAddress, "dev", bInterface});
    a.run({"ip", "link", "set", "dev", aInterface, "up"});
    b.run({"ip", "link", "set", "dev", bInterface, "up"});
    // The filter joins both switches at once; one that cannot has ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!filter->isRunning()) throw std::runtime_error("wirefilter did not start: " + filter->log());
}

// The address sits on the bridge itself, which makes the machine a host on the segment as well as
// its switch.
void NetnsRig::addBridge(NetnsMachine& machine, const std::string& bridge, const std::string& address) {
    machine.run({"ip", "link", "add", "name", bridge, "type", "bridge"});
    if (!address.empty()) machine.run({"ip", "addr", "add", address, "dev", bridge});
    machine.run({"ip", "link", "set", "dev", bridge, "up"});
}

void NetnsRig::linkToBridge(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress,
                            NetnsMachine& b, const std::string& bridge) {
    std::string port;
    {
        std::lock_guard lock(mutex_);
        // Generated because the caller has no use for the name; the counter keeps several ports on
        // one bridge apart.
        port = "port" + std::to_string(++interfaceCounter_);
    }
    link(a, aInterface, aAddress, b, port, {});
    b.run({"ip", "link", "set", "dev", port, "master", bridge});
}

void NetnsRig::setDefaultRoute(NetnsMachine& machine, const std::string& gateway) {
    // `replace` also works when a default route exists, where `add` would fail. The gateway must
    // already be reachable through an addressed interface that is up.
    machine.run({"ip", "route", "replace", "default", "via", gateway});
}

void NetnsRig::enableForwarding(NetnsMachine& machine) {
    // /proc/sys/net shows the namespace of the thread that opens it, so the machine's own
    // thread writes it.
    const int error = machine.call([] {
        const int fd = ::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const bool written = ::write(fd, "1\n", 2) == 2;
        // Read before close, which could overwrite errno.
        const int writeError = written ? 0 : errno;
        ::close(fd);
        return writeError;
    });
    if (error != 0) throw netnsFailure("enabling forwarding in " + machine.name(), error);
}

void NetnsRig::setLoss(NetnsMachine& machine, unsigned percent, std::optional<unsigned short> spared) {
    // tryRun, because on the first call there is no table to delete. Removing it first makes each
    // call replace the earlier loss, and 0 percent just clears it.
    machine.tryRun({"nft", "delete", "table", "inet", "rigloss"});
    if (percent == 0) return;
    std::string spare;
    if (spared) {
        const std::string port = std::to_string(*spared);
        // These rules stand ahead of the drop, and accept ends the chain for the packet. Both
        // directions are covered: the port as destination and as source.
        spare = "add rule inet rigloss entering udp dport " + port + " accept; " +
                "add rule inet rigloss entering udp sport " + port + " accept; ";
    }
    // Before connection tracking, so a dropped packet leaves no trace in it.
    machine.run({"nft", "add table inet rigloss; "
                        "add chain inet rigloss entering { type filter hook prerouting priority -300; }; " +
                            spare + "add rule inet rigloss entering numgen random mod 100 < " +
                            std::to_string(percent) + " drop"});
}

// ---------------------------------------------------------------------------------------------

namespace {

// Plain masquerading keeps the source port when it is free, so one local socket shows the same
// public port to different servers. With `random` each new destination gets a port picked anew,
// which is how a symmetric NAT behaves.
void netnsMasquerade(NetnsMachine& router, NetnsNAT nat) {
    router.run({"nft", std::string("add table ip nat; "
                                   "add chain ip nat out { type nat hook postrouting priority 100; }; "
                                   "add rule ip nat out oifname \"wan0\" masquerade") +
                           (nat == NetnsNAT::symmetric ? " random" : "")});
}

} // namespace

NetnsNATTopology::NetnsNATTopology(NetnsRig& rig, NetnsNAT natA, NetnsNAT natB, bool withSTUN)
    : homeA(rig.addMachine("homeA")), homeB(rig.addMachine("homeB")), routerA(rig.addMachine("routerA")),
      routerB(rig.addMachine("routerB")), publicNet(rig.addMachine("public")), rig_(rig) {
    rig.addBridge(publicNet, "br0", std::string(stunAddress1) + "/24");
    publicNet.run({"ip", "addr", "add", std::string(stunAddress2) + "/24", "dev", "br0"});
    // The name wan0 is fixed by the masquerade rule, which matches on it.
    rig.linkToBridge(routerA, "wan0", std::string(routerAPublicAddress) + "/24", publicNet, "br0");
    rig.linkToBridge(routerB, "wan0", std::string(routerBPublicAddress) + "/24", publicNet, "br0");
    rig.link(homeA, "eth0", std::string(homeAAddress) + "/24", routerA, "lan0", "10.1.0.1/24");
    rig.link(homeB, "eth0", std::string(homeBAddress) + "/24", routerB, "lan0", "10.2.0.1/24");
    rig.setDefaultRoute(homeA, "10.1.0.1");
    rig.setDefaultRoute(homeB, "10.2.0.1");
    rig.enableForwarding(routerA);
    rig.enableForwarding(routerB);
    netnsMasquerade(routerA, natA);
    netnsMasquerade(routerB, natB);
    if (withSTUN) startSTUN();
}

std::string NetnsNATTopology::stunServers() {
    const auto port = std::to_string(stunPort);
    return std::string(stunAddress1) + ":" + port + "," + stunAddress2 + ":" + port;
}

void NetnsNATTopology::startSTUN() {
    const auto folder = rig_.folder() / "coturn";
    std::filesystem::create_directories(folder);
    // Logging to stdout puts the server's messages into the process log quoted on failure, and the
    // pid file and database live in the rig's folder, so they vanish with it.
    stun_ = publicNet.spawn({"turnserver",   "-n",
                             "--stun-only",  "--no-cli",
                             "--no-tls",     "--no-dtls",
                             "-L",           stunAddress1,
                             "-L",           stunAddress2,
                             "-p",           std::to_string(stunPort),
                             "-m",           "1",
                             "--log-file",   "stdout",
                             "--simple-log", "--no-software-attribute",
                             "--pidfile",    (folder / "turnserver.pid").string(),
                             "--db",         (folder / "turndb.sqlite").string()});
    // A loaded machine may take long to start it: the wait ends with its first answers, or
    // when it has stopped; the bound is only for a server that hangs.
    const auto alive = [stun = stun_] { return stun->isRunning(); };
    // Runs on the public machine's thread so that the probe's socket belongs to that namespace.
    // Both addresses must answer, one after the other, so the bound is 240 seconds in all.
    // Capturing `alive` by reference works because the call waits for the result.
    const bool answers = publicNet.call([&alive] {
        return netnsSTUNAnswers(stunAddress1, stunPort, std::chrono::seconds(120), alive) &&
               netnsSTUNAnswers(stunAddress2, stunPort, std::chrono::seconds(120), alive);
    });
    if (!answers) throw std::runtime_error("coturn does not answer STUN: " + stun_->log());
}

} // namespace morvane::testing
