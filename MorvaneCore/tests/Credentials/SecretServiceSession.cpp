/*
 * Starts a private D-Bus session bus and, for an unlocked session, a gnome-keyring daemon as child
 * processes, then points the process's DBUS_SESSION_BUS_ADDRESS at that bus. Construction starts
 * the bus, reads its address from a pipe, drops GLib's shared connection, changes the variable,
 * and only then starts the daemon and waits for its name to appear. stop() works in an order that
 * matters: it asks the bus who owns the secrets name and drops the shared connection while the bus
 * can still answer, then ends the daemons and restores the variable. A pid of -1 means there is no
 * process to end.
 */
#include "SecretServiceSession.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"

namespace morvane::testing {

namespace {

// Bounds two waits separately, the bus printing its address and the keyring taking its name, so an
// unlocked session can spend this long on each.
constexpr std::chrono::seconds startupDeadline{10};

// A file that cannot be opened gives an empty string, because an iterator over a failed stream
// equals the end iterator at once.
std::string readSessionFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A descriptor numbered 10 or more, so that none collides with the 0–3 the child is given.
UniqueFd high(int fd) {
    // Takes over fd and closes the original. Were the address pipe's write end itself 3, dup2(3,
    // 3) would change nothing and leave close-on-exec set, so the daemon would lose it; a source
    // numbered 1 would be overwritten by the dup2 onto 1.
    UniqueFd result(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    ::close(fd);
    return result;
}

struct SessionPipe {
    UniqueFd read;
    UniqueFd write;
    SessionPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = high(fds[0]);
        write = high(fds[1]);
    }
};

// Starts a daemon in a process group of its own with only the given descriptors: 0, 1 and 2,
// and 3 when `fd3` is given. It gets SIGTERM should the test process die first, so a crashed
// test leaves no daemon behind.
pid_t spawnDaemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  int stdinFd, int stdoutFd, int stderrFd, int fd3 = -1) {
    // Strings and pointer arrays are built before the fork. GLib's worker thread may hold the
    // allocator's lock at that moment, so the child must not allocate and makes system calls only.
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment)
        entries.push_back(name + "=" + value);
    std::vector<char*> argvPointers;
    for (const auto& arg : argv)
        argvPointers.push_back(const_cast<char*>(arg.c_str()));
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (auto& entry : entries)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, its death signal would never come; a changed
        // parent pid reveals that. The kernel ties the signal to the thread that forked, so that
        // thread has to outlive the daemon.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(stdinFd, 0);
        ::dup2(stdoutFd, 1);
        ::dup2(stderrFd, 2);
        // dup2 clears close-on-exec on the copy. Everything above the last given descriptor is
        // then closed: from 4 when 3 is in use, from 3 otherwise. A failed exec is not reported
        // here; the caller notices it when its wait for the daemon fails.
        if (fd3 >= 0) ::dup2(fd3, 3);
        ::close_range(fd3 >= 0 ? 4 : 3, ~0U, 0);
        ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    return pid;
}

// Ends a child of ours: SIGTERM, then SIGKILL if it is still there after a few seconds.
void endChild(pid_t pid) {
    // The mark -1 must never reach kill, where it means every process we may signal; 0 would mean
    // our own group.
    if (pid <= 0) return;
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::kill(pid, SIGTERM);
    pollfd entry{pidfd.get(), POLLIN, 0};
    // A pidfd turns readable when its process exits, which gives waitpid the time limit it lacks.
    // Without a pidfd SIGKILL follows at once. The pid cannot be reused before waitpid reaps it,
    // so the second kill cannot hit a stranger.
    if (!pidfd || ::poll(&entry, 1, 3000) != 1) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Ends a process that is not our child (the daemon the bus started), and waits for it to go.
void endProcess(pid_t pid) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Opening fails when the process has already gone, and then no signal is sent to a number that
    // may be reused.
    if (!pidfd) return;
    ::kill(pid, SIGTERM);
    pollfd entry{pidfd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 3000) != 1) ::kill(pid, SIGKILL);
}

// Returns what was read up to a final newline, without it. A timeout, end of file or read error
// gives an empty string, which the caller takes as failure. Bytes after a newline are not split
// off, so the writer must send a single line.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The time left is worked out anew each round, so output arriving in pieces cannot stretch
        // the deadline. It is checked first because poll waits forever on a negative timeout.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return {};
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        line.append(buffer, static_cast<std::size_t>(n));
    }
    line.pop_back();
    return line;
}

// A connection apart from GLib's shared one, so closing it leaves libsecret's alone, and the end
// of the bus does not end the process through it.
struct Connection {
    GDBusConnection* connection = nullptr;
    explicit Connection(const std::string& address) {
        GError* error = nullptr;
        // With the message bus flag GLib sends the Hello call, without which the bus refuses other
        // calls.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        if (!connection) {
            // The text is copied before the error that owns it is freed. As the constructor
            // throws, the destructor does not run on the null connection.
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("Could not connect to the test bus: " + message);
        }
    }
    ~Connection() {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The reply, or nothing when the call failed.
    GVariant* call(const char* method, GVariant* parameters, const GVariantType* replyType) const {
        // The call consumes the floating parameters; the caller must unref the reply. A reply of
        // another type than replyType also counts as failure and gives null.
        return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, replyType,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    GVariant* callSecretService(const char* method, GVariant* parameters,
                                const GVariantType* replyType) const {
        // No flag forbids auto-start, so on an on-demand session this call can itself make the bus
        // start the daemon.
        return g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", method, parameters, replyType,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
};

// Any change of owner sets the flag; the parameters are not read. The subscription filters for the
// secrets name, whose first change on a fresh bus is gaining an owner.
void nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer owned) {
    *static_cast<bool*>(owned) = true;
}

gboolean deadlinePassed(gpointer passed) {
    *static_cast<bool*>(passed) = true;
    return G_SOURCE_REMOVE;
}

// Shared by the waiting thread and whichever thread drops the last reference; the mutex guards
// done.
struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

void connectionReleased(gpointer data, GObject*) {
    auto* released = static_cast<Released*>(data);
    const std::lock_guard lock(released->mutex);
    released->done = true;
    released->changed.notify_all();
}

// libsecret's one service of the process rides on GLib's shared session connection, which
// stays bound to the bus it was made on for as long as anything holds it, and ends the process
// when that bus goes away. So on the way in and out: drop the service, make sure the bus's end
// cannot end the test, and let the connection go, so that the next use connects to whatever
// DBUS_SESSION_BUS_ADDRESS names then. Its last references are let go by GLib's worker thread
// and by callbacks queued on the default main context, hence the wait.
void dropSharedConnections() {
    // Comes first because libsecret's service holds a reference to the shared connection.
    secret_service_disconnect();
    // Without an address, asking GLib for the session bus could make it look for or launch another
    // one.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    // Returns the existing shared connection with a new reference, or makes one for the address
    // set now. That is why the constructor calls this function before changing the variable and
    // stop() before restoring it.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!shared) return;
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    auto released = std::make_shared<Released>();
    // The notification may come after the deadline; it must find its flag still there.
    auto* keep = new std::shared_ptr<Released>(released);
    g_object_weak_ref(
        G_OBJECT(shared),
        [](gpointer data, GObject* object) {
            auto* owner = static_cast<std::shared_ptr<Released>*>(data);
            connectionReleased(owner->get(), object);
            // connectionReleased has let go of the mutex by now. This delete may destroy it, if
            // the waiter has already given up.
            delete owner;
        },
        keep);
    // The weak reference is set before this, since ours may be the last reference and the
    // notification then runs right here. The mutex must not be held yet, as the notification locks
    // it.
    g_object_unref(shared);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock lock(released->mutex);
    while (!released->done && std::chrono::steady_clock::now() < deadline) {
        // A callback run below may drop the last reference on this very thread, and
        // connectionReleased would then deadlock on a mutex we still held.
        lock.unlock();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        lock.lock();
        // Work queued on the main context does not wake this condition, so the wait is cut into 20
        // ms slices with the queue served in between.
        released->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return released->done; });
    }
    // Reported and not thrown, because stop() also runs from the destructor.
    if (!released->done)
        std::fprintf(stderr, "SecretServiceSession: GLib's shared session connection is still held; "
                             "a later session in this process would not be reached\n");
}

} // namespace

SecretServiceSession::SecretServiceSession(Kind kind) {
    const auto home = this->home();
    for (const char* folder : {"", ".local/share", ".config", ".cache", "run"})
        std::filesystem::create_directories(home / folder);
    // Sets the mode to 0700, as the XDG rules ask of a runtime directory; the bus's socket lies in
    // it.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // The daemons and secret-tool get this map in place of the process's environment, so a DISPLAY
    // set for the test run, for example, does not reach them.
    environment_ = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
    };
    // A constructor that throws gets no destructor call, so children already started must be ended
    // here.
    try {
        startBus(kind);
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = old;
        dropSharedConnections();
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
        // An on-demand session is ready without this: the bus starts its daemon at the first call
        // to the secrets name.
        if (kind == Kind::unlocked) startUnlockedDaemon();
    } catch (...) {
        stop();
        throw;
    }
}

SecretServiceSession::~SecretServiceSession() {
    stop();
}

void SecretServiceSession::stop() {
    if (!busAddress_.empty()) {
        // Only the bus knows the pid of a daemon it started itself. The question goes to the bus,
        // so it does not start one. After endBusAbruptly() it finds no bus and gives nothing.
        const std::optional<pid_t> owner = secretServiceOwner();
        dropSharedConnections();
        endChild(keyringProcess_);
        // When both are the same process, endChild has already reaped it and the number may belong
        // to another.
        if (owner && *owner != keyringProcess_) endProcess(*owner);
    }
    endChild(busProcess_);
    keyringProcess_ = busProcess_ = -1;
    // Three cases: an old address is put back, a variable that was unset is unset again, and if
    // the bus never gave an address the variable was not touched.
    if (previousAddress_)
        setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else if (!busAddress_.empty())
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    busAddress_.clear();
    previousAddress_.reset();
}

void SecretServiceSession::startBus(Kind kind) {
    // Stays empty for an unlocked session, so that bus has no service file from which to start a
    // second daemon.
    const auto services = root_.path / "services";
    std::filesystem::create_directories(services);
    // The on-demand daemon is the one a desktop's session bus would start: the same command line
    // as Debian's service file.
    if (kind == Kind::emptyOnDemand)
        std::ofstream(services / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\n"
               "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n";
    // Only our own service folder: the system's would let the bus start prompters and portals.
    std::ofstream(root_.path / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << (home() / "run" / "bus").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << services.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    const UniqueFd null(high(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    // Append mode matters: the bus and the keyring daemon open this file separately and would
    // otherwise overwrite each other's lines.
    const UniqueFd log(
        high(::open((root_.path / "daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    SessionPipe address;
    // With --nofork the pid we get stays the bus's own, so it can be signalled and reaped. The
    // address comes on descriptor 3, apart from the log.
    busProcess_ = spawnDaemon({"/usr/bin/dbus-daemon", "--config-file=" + (root_.path / "bus.conf").string(),
                               "--nofork", "--print-address=3"},
                              environment_, null.get(), null.get(), log.get(), address.write.get());
    // While we held a write end, a bus that died early would give no end of file, and the read
    // would last until the deadline.
    address.write.reset();
    busAddress_ = readLine(address.read.get(), std::chrono::steady_clock::now() + startupDeadline);
    if (busAddress_.empty())
        throw std::runtime_error("The test bus did not start: " +
                                 readSessionFile(root_.path / "daemons.log"));
    environment_["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
}

void SecretServiceSession::startUnlockedDaemon() {
    const UniqueFd null(high(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    const UniqueFd log(
        high(::open((root_.path / "daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    SessionPipe input;
    // With --unlock the daemon reads the login keyring's password from standard input up to
    // its end, and makes (or unlocks) that keyring as the default collection.
    keyringProcess_ =
        spawnDaemon({"/usr/bin/gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"},
                    environment_, input.read.get(), null.get(), log.get());
    input.read.reset();
    const std::string secret = password;
    // A password this short fits the pipe's buffer, so the write need not wait for the daemon to
    // read.
    if (::write(input.write.get(), secret.data(), secret.size()) != static_cast<ssize_t>(secret.size()))
        throw std::runtime_error("Could not hand the keyring its password");
    // This close is the end of input the daemon waits for; without it the wait below would run
    // into its deadline.
    input.write.reset();
    waitForSecretService();
}

void SecretServiceSession::waitForSecretService() {
    const Connection bus(busAddress_);
    // GDBus delivers signals to the context that is the thread's default when subscribing, so it
    // is pushed first. The loop below then runs none of the main context's callbacks.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool owned = false;
    bool timedOut = false;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE, nameOwnerChanged,
        &owned, nullptr);
    // Asked after subscribing, so there is no gap: a name taken earlier shows in this reply, one
    // taken later comes as a signal.
    GVariant* reply =
        bus.call("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"));
    if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = owned || has;
        g_variant_unref(reply);
    }
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(startupDeadline.count()));
    g_source_set_callback(timer, deadlinePassed, &timedOut, nullptr);
    g_source_attach(timer, context);
    // Each round blocks until something is ready; the timer on the same context makes sure the
    // loop ends.
    while (!owned && !timedOut)
        g_main_context_iteration(context, TRUE);
    // The timer and the subscription hold pointers to the local flags, so both are removed before
    // the function returns or throws.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus.connection, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!owned)
        throw std::runtime_error("gnome-keyring-daemon did not come up: " +
                                 readSessionFile(root_.path / "daemons.log"));
}

// Gives nothing when the bus is gone, the name has no owner or the call fails. It does not pass on
// the connection error, since the destructor relies on it.
std::optional<pid_t> SecretServiceSession::secretServiceOwner() const {
    try {
        const Connection bus(busAddress_);
        GVariant* reply = bus.call("GetConnectionUnixProcessID",
                                   g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"));
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Unlike stop(), this ends the bus before the keyring and leaves the address and the variable in
// place, so later calls meet a dead bus. The shared connection's exit-on-close setting is not
// changed; it must already be off if the process is to live on.
void SecretServiceSession::endBusAbruptly() {
    const std::optional<pid_t> owner = secretServiceOwner();
    const pid_t keyring = keyringProcess_;
    endChild(busProcess_);
    endChild(keyring);
    busProcess_ = keyringProcess_ = -1;
    if (owner && *owner != keyring) endProcess(*owner);
}

std::string SecretServiceSession::daemonLog() const {
    return readSessionFile(root_.path / "daemons.log");
}

void SecretServiceSession::lockDefaultCollection() const {
    const Connection bus(busAddress_);
    const char* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    // Only the arrival of a reply counts; its list of locked paths and its prompt path are not
    // read.
    GVariant* reply =
        bus.callSecretService("Lock", g_variant_new("(^ao)", collections), G_VARIANT_TYPE("(aoo)"));
    if (!reply) throw std::runtime_error("Could not lock the test keyring");
    g_variant_unref(reply);
}

SecretServiceSession::ToolRun SecretServiceSession::secretTool(const std::vector<std::string>& args,
                                                               const std::string& input) const {
    // A memory file takes input of any length without a writer having to keep pace, as a pipe
    // would need. The child shares its position, hence the seek back to the start. Empty input
    // passes the check as a write of 0 bytes.
    const UniqueFd in(::memfd_create("secret-tool-input", MFD_CLOEXEC));
    if (!in || ::write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("Could not prepare secret-tool's input");
    RunToCompletionSpec spec;
    spec.path = "/usr/bin/secret-tool";
    spec.argv = {"secret-tool"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : environment_)
        spec.environment.push_back(name + "=" + value);
    spec.cwd = home().string();
    spec.stdinFd = in.get();
    spec.timeout = std::chrono::seconds(30);
    CompletedRun run = runToCompletion(std::move(spec));
    if (run.spawnError != 0) throw std::runtime_error("Could not run secret-tool");
    // A failing tool does not throw: its status is returned for the test to judge. Any end other
    // than a normal exit gives -1, which no exit status can be.
    return {run.end == CompletedRun::End::exited ? run.termination.status : -1, std::move(run.stdout),
            std::move(run.stderr)};
}

} // namespace morvane::testing
