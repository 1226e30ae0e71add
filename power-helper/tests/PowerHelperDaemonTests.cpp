// The daemon as its own process, against python-dbusmock's logind on a private bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MorvanePowerProtocol/PowerHelperProtocol.h"
#include "Support/TempDir.h"

namespace {

using morvane::testing::TempDir;
namespace protocol = morvane::MorvanePowerHelperProtocol;
using namespace std::chrono_literals;

// The condition is tested before the clock, so one that holds already costs no sleep. The steady
// clock keeps the bound right when the system time is changed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A child process with a pipe from its standard output, ended and reaped with the object.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> environment = {}) {
        int out[2];
        // Without a pipe no child is started: pid_ and out_ stay -1, and stop() and the destructor
        // have nothing to do.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Added to the inherited environment. putenv() keeps the pointer itself; the strings
            // stay alive in the child until exec replaces it.
            for (const std::string& entry : environment)
                ::putenv(const_cast<char*>(entry.c_str()));
            // execvp() searches PATH for a bare name such as "dbus-daemon". If it fails the child
            // exits with 127, which stop() then returns.
            std::vector<char*> args;
            for (std::string& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, readLine() sees the end of the pipe when the child
        // dies instead of waiting out its bound.
        out_ = out[0];
    }
    ~Child() {
        stop(SIGTERM);
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line it writes, without its end.
    std::string readLine() {
        std::string line;
        char c;
        pollfd watched{out_, POLLIN, 0};
        // Reads single bytes so that nothing past the newline is consumed. The 10 seconds apply to
        // each byte; on a timeout or the end of the pipe the text so far is returned, which may be
        // empty.
        while (::poll(&watched, 1, 10000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    bool running() {
        if (pid_ <= 0) return false;
        return ::waitpid(pid_, &status_, WNOHANG) == 0;
    }
    // Sends `signal` and waits for the end; the exit status, or -1 when killed.
    int stop(int signal) {
        // A second stop, such as the destructor's after a test's own, returns the stored result.
        // pid_ is cleared once the child is reaped, because the system may give the number to
        // another process.
        if (pid_ <= 0) return status_;
        ::kill(pid_, signal);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        status_ = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
};

// One entry of logind's ListInhibitors answer, without the user id.
struct Inhibitor {
    std::string what, who, why, mode;
    unsigned pid = 0;
    bool operator==(const Inhibitor&) const = default;
};

// logind as python-dbusmock's template, alone on a bus of its own.
class LogindMock {
public:
    // The bus comes first because the mock needs its address. Each early return leaves ready_
    // false, which SetUp() reports as a failed start.
    LogindMock() {
        address_ = bus_.readLine();
        if (address_.empty()) return;
        mock_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session",
                                               "--template", "logind"},
                      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
        if (sd_bus_new(&bus) < 0) return;
        sd_bus_set_address(bus, address_.c_str());
        // Makes sd-bus greet the bus as a client when it starts, which a bus daemon expects before
        // other calls.
        sd_bus_set_bus_client(bus, 1);
        if (sd_bus_start(bus) < 0) return;
        // The mock takes a while to claim its name. The question goes to the bus daemon, which can
        // answer before the mock is there.
        ready_ = waitUntil([&] {
            int owned = 0;
            sd_bus_message* reply = nullptr;
            if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                   "org.freedesktop.login1") >= 0)
                sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
            return owned != 0;
        });
    }
    // Our connection closes first; the members then go in reverse order, so the mock ends before
    // the bus it is connected to.
    ~LogindMock() {
        if (bus) sd_bus_flush_close_unref(bus);
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    std::vector<Inhibitor> inhibitors() const {
        std::vector<Inhibitor> found;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0) {
            // A function that returns a value cannot use ASSERT_*, so the failure is recorded and
            // an empty list returned.
            ADD_FAILURE() << "ListInhibitors failed";
            return found;
        }
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
        // These point into the reply, so they are copied into strings before it is released. The
        // read returns 0 at the end of the array, which ends the loop.
        const char *what, *who, *why, *mode;
        unsigned uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            found.push_back({what, who, why, mode, pid});
        sd_bus_message_unref(reply);
        return found;
    }
    // logind notices a closed descriptor some time after the helper closed it, so a drop in the
    // count has to be waited for. After a granted request the lock is there already, as the helper
    // answers once Inhibit has returned.
    bool waitForInhibitorCount(std::size_t count) const {
        return waitUntil([&] { return inhibitors().size() == count; });
    }

private:
    Child bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::optional<Child> mock_;
    std::string address_;
    sd_bus* bus = nullptr;
    bool ready_ = false;
};

int connectTo(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, and AClientOfAnotherUserIsRefused tells a refusal by mode
        // from other failures by it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One connection to the daemon: one lease holder.
class Client {
public:
    explicit Client(const std::filesystem::path& socket) : fd_(connectTo(socket)) {}
    ~Client() { close(); }
    bool connected() const { return fd_ >= 0; }
    void close() {
        // fd_ is reset so that the destructor does not close the number again after a test closed
        // the client itself; it could belong to something else by then.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The daemon's answer, or nothing when it closed the connection or did not answer.
    std::optional<protocol::FullWakeReply> request(bool active) {
        const std::string line = protocol::encodeRequest({active});
        // Without MSG_NOSIGNAL, writing to a killed helper would end the test program with
        // SIGPIPE.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        std::string answer;
        char c;
        pollfd watched{fd_, POLLIN, 0};
        while (::poll(&watched, 1, 10000) == 1 && ::read(fd_, &c, 1) == 1) {
            if (c == '\n') return protocol::decodeReply(answer);
            answer += c;
        }
        return std::nullopt;
    }

private:
    int fd_;
};

// A reply without an error. A release is answered with it too, even for a lease that was not held.
const protocol::FullWakeReply granted{};

// Member order matters: the helper is destroyed first, while its bus still runs, and the folder
// with its socket and state file last.
struct PowerHelperDaemon : ::testing::Test {
    TempDir dir{"power-helper"};
    std::filesystem::path socket = dir.path / "helper.sock";
    LogindMock logind;
    std::optional<Child> helper;

    void SetUp() override {
        ASSERT_TRUE(logind.ready()) << "dbus-daemon or python3-dbusmock's logind did not start";
        start();
    }
    // Can be called again in a test: emplace() ends the earlier child before it starts the new
    // one. The private bus is passed as the system bus, so the helper talks to the mock and not to
    // the machine's logind.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {MORVANE_POWER_HELPER_EXECUTABLE, "--socket", socket.string(),
                                         "--state", (dir.path / "helper.state").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        helper.emplace(argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
        // The probe connects and closes without a request, so it takes no lease and leaves no
        // inhibitor.
        ASSERT_TRUE(waitUntil([&] {
            const int fd = connectTo(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << "the helper does not listen at "
            << socket;
    }
};

TEST_F(PowerHelperDaemon, ALeaseHoldsAnInhibitorUntilItsConnectionCloses) {
    EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Client client(socket);
    ASSERT_EQ(client.request(true), granted);
    const std::vector<Inhibitor> held = logind.inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "sleep:idle");
    EXPECT_EQ(held[0].who, "Morvane");
    EXPECT_EQ(held[0].why, "Agents are running");
    EXPECT_EQ(held[0].mode, "block");
    EXPECT_EQ(client.request(true), granted); // the same lease
    EXPECT_EQ(logind.inhibitors().size(), 1u);

    EXPECT_EQ(client.request(false), granted);
    EXPECT_TRUE(logind.waitForInhibitorCount(0));
    EXPECT_EQ(client.request(true), granted);
    EXPECT_TRUE(logind.waitForInhibitorCount(1));
    client.close(); // given back without a word
    EXPECT_TRUE(logind.waitForInhibitorCount(0));
    // The recovery file exists while a lease is held and goes once the setting has been put back.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "helper.state"));
}

TEST_F(PowerHelperDaemon, TwoClientsShareOneInhibitorUntilTheLastLetsGo) {
    Client first(socket), second(socket);
    ASSERT_EQ(first.request(true), granted);
    ASSERT_EQ(second.request(true), granted);
    // The second take finds a lease held already and adds its own number without calling logind.
    EXPECT_EQ(logind.inhibitors().size(), 1u);
    // A client that never took a lease gives nothing back.
    Client idle(socket);
    EXPECT_EQ(idle.request(false), granted);
    idle.close();
    first.close();
    // A request on a live connection is served after the close before it.
    EXPECT_EQ(second.request(true), granted);
    // The first lease is gone, but the second keeps the set from being empty, so the inhibitor was
    // not let go.
    EXPECT_EQ(logind.inhibitors().size(), 1u);
    second.close();
    EXPECT_TRUE(logind.waitForInhibitorCount(0));
}

TEST_F(PowerHelperDaemon, ABrokenRequestEndsOnlyItsOwnConnection) {
    Client holder(socket);
    ASSERT_EQ(holder.request(true), granted);
    // One complete line that is no request, and one that exceeds the limit without ever ending.
    for (const std::string& line :
         {std::string("nonsense\n"), std::string(protocol::maxLineBytes + 10, 'x')}) {
        Client broken(socket);
        ASSERT_EQ(broken.request(true), granted);
        // A raw connection, because Client sends well-formed requests only.
        const int fd = connectTo(socket);
        ASSERT_GE(fd, 0);
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char c;
        pollfd watched{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&watched, 1, 10000), 1);
        // Both 0 and -1 mean closed without an answer. The daemon reads at most maxLineBytes + 1
        // bytes at a time, so 9 of the long line's bytes may be left unread, and closing then
        // resets the connection.
        EXPECT_LE(::read(fd, &c, 1), 0) << "the daemon answered a broken line";
        ::close(fd);
    }
    EXPECT_TRUE(logind.waitForInhibitorCount(1));
    EXPECT_EQ(holder.request(true), granted);
}

TEST_F(PowerHelperDaemon, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Even with the folder and the socket opened to everyone the daemon checks who connects.
    std::filesystem::permissions(dir.path,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    // A forked child changes user, so the test itself stays root. Its exit status tells how far it
    // got: 10 could not switch, 20 refused by the mode, 21 another connect failure, 30 answered,
    // 31 connected but not answered.
    const auto asNobody = [&](bool loosened) {
        std::filesystem::permissions(socket, loosened ? std::filesystem::perms::all
                                                      : std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
        const pid_t pid = ::fork();
        // The child leaves through _exit() on every path. A normal exit could run clean-up copied
        // from the test, such as that which ends the helper and the bus.
        if (pid == 0) {
            // The group goes first: once the user is changed, the right to change the group is
            // gone.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
            Client client(socket);
            if (!client.connected()) ::_exit(errno == EACCES ? 20 : 21);
            ::_exit(client.request(true) ? 30 : 31);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asNobody(false), 20); // the socket's mode keeps it out
    // The connect succeeds, as the kernel queues it for the listener; accept() then finds a
    // foreign user id and closes it before reading.
    EXPECT_EQ(asNobody(true), 31);  // closed unanswered
    EXPECT_EQ(logind.inhibitors().size(), 0u);
    Client own(socket);
    EXPECT_EQ(own.request(true), granted);
}

TEST_F(PowerHelperDaemon, TheInhibitorDiesWithAKilledHelper) {
    Client client(socket);
    ASSERT_EQ(client.request(true), granted);
    ASSERT_EQ(logind.inhibitors().size(), 1u);
    // SIGKILL leaves the helper no chance to release anything. The kernel closes its descriptors,
    // and that alone ends the lock.
    helper->stop(SIGKILL);
    EXPECT_TRUE(logind.waitForInhibitorCount(0));
    EXPECT_EQ(client.request(true), std::nullopt);

    // The stale socket is taken over by the next start, which serves again.
    start();
    // The killed helper also left its recovery file. The new one puts that setting back before it
    // listens, which with logind changes nothing, as it holds no lock yet.
    Client again(socket);
    EXPECT_EQ(again.request(true), granted);
    EXPECT_TRUE(logind.waitForInhibitorCount(1));
}

TEST_F(PowerHelperDaemon, AStoppedHelperGivesEveryLeaseBackAndLeavesNoSocket) {
    Client client(socket);
    ASSERT_EQ(client.request(true), granted);
    // The status comes after the helper has removed its socket and state files, so those need no
    // waiting; logind's count does.
    EXPECT_EQ(helper->stop(SIGTERM), 0);
    EXPECT_TRUE(logind.waitForInhibitorCount(0));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "helper.state"));
}

TEST_F(PowerHelperDaemon, ASecondHelperLeavesTheRunningOneAlone) {
    // It has a state file of its own because a helper restores from that file before it tries the
    // socket, and would use up the running one's. It needs no bus, which is opened at the first
    // take.
    Child second({MORVANE_POWER_HELPER_EXECUTABLE, "--socket", socket.string(), "--state",
                  (dir.path / "second.state").string()});
    // Signal 0 is not delivered, so this just waits for the helper to end by itself: 1 is its
    // status when it cannot listen.
    EXPECT_EQ(second.stop(0), 1);
    Client client(socket);
    EXPECT_EQ(client.request(true), granted);
}

TEST(PowerHelperProgram, ARestartPutsBackWhatAKilledHelperChanged) {
    // With a tool that sets the machine's own sleep setting, the setting outlives the helper.
    TempDir dir{"power-helper-tool"};
    const auto tool = dir.write("pmset", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n",
                                std::filesystem::perms::owner_all);
    const std::filesystem::path socket = dir.path / "helper.sock";
    const std::vector<std::string> argv = {
        MORVANE_POWER_HELPER_EXECUTABLE,      "--socket",     socket.string(), "--state",
        (dir.path / "helper.state").string(), "--sleep-tool", tool.string()};
    const auto listening = [&] {
        return waitUntil([&] {
            const int fd = connectTo(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    };
    {
        Child helper(argv);
        ASSERT_TRUE(listening());
        Client client(socket);
        ASSERT_EQ(client.request(true), granted);
        // Killed while the lease is held, so sleep is still disabled as far as the tool is
        // concerned.
        EXPECT_EQ(helper.stop(SIGKILL), -1);
    }
    // The setting from before the take, written before the tool was told to disable sleep.
    EXPECT_EQ(dir.read("helper.state"), "0");
    Child helper(argv);
    ASSERT_TRUE(listening());
    // The first two calls are the killed helper's take, the last the new one's restore. It runs
    // before the socket is opened, so once the helper listens the log is complete; no second "-g"
    // appears because the saved value is used.
    EXPECT_EQ(dir.read("calls"), "-g\n-a disablesleep 1\n-a disablesleep 0\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "helper.state"));
}

} // namespace
