// One real Linux guest, booted under the emulator from the image guest/linux-vm/build.sh makes,
// driven as the engine drives it: the agent through the user network's loopback forwards,
// commands through the exec channel (a fetch from the host's loopback among them, on the open
// user network and on the isolated one, and names looked up through the host's resolver, which
// the program serves itself), and the machine through pause, save, restore, stop and a kill. The
// cases run in order on the one guest of the program; a case that finds no guest left by the
// ones before it skips.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "LinuxGuestImageSupport.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/BuiltVMAgent.h"
#include "Support/GuestAccelerator.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morvane::JSONObject;
using morvane::JSONValue;
using morvane::MacVMAgentClient;
using morvane::MacVMAgentError;
using morvane::MacVMExecChannel;
using morvane::MacVMGuestChannel;
using morvane::QemuMachine;
using morvane::QemuMachineConfig;

// Every wait on the guest: the translator on a loaded two-core machine is slow to boot and to
// write a memory image.
constexpr auto guestImageBound = std::chrono::seconds(300);

class GuestImageLoop : public morvane::testing::ThreadLoop {
public:
    GuestImageLoop()
        : ThreadLoop(std::max(guestImageBound,
                              std::chrono::seconds(morvane::testing::linuxGuestReadySeconds + 60))) {}
};

template <class Condition> bool guestImageEventually(Condition condition) {
    return morvane::testing::eventually(condition, guestImageBound, std::chrono::milliseconds(100));
}

struct GuestImageOutcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::int32_t code = -2;
};

asio::awaitable<std::vector<std::string>> guestImageDrain(MacVMExecChannel::Lines& lines) {
    std::vector<std::string> all;
    for (;;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        if (!line) co_return all;
        all.push_back(std::move(*line));
    }
}

asio::awaitable<GuestImageOutcome> guestImageCollect(std::shared_ptr<MacVMExecChannel> channel) {
    using namespace asio::experimental::awaitable_operators;
    GuestImageOutcome outcome;
    auto both = guestImageDrain(channel->stdoutLines()) && guestImageDrain(channel->stderrLines());
    auto [out, err] = co_await std::move(both);
    outcome.out = std::move(out);
    outcome.err = std::move(err);
    auto waiting = channel->wait();
    outcome.code = co_await std::move(waiting);
    co_return outcome;
}

asio::awaitable<std::optional<std::string>> guestImageNextLine(MacVMExecChannel::Lines* lines) {
    auto next = lines->next();
    co_return co_await std::move(next);
}

asio::awaitable<void> guestImageRestore(QemuMachine& machine, fs::path state) {
    auto restoring = machine.restore(std::move(state));
    co_await std::move(restoring);
    auto resuming = machine.resume();
    if (!co_await std::move(resuming)) throw std::runtime_error("the restored guest did not resume");
}

// One guest with its disk overlay, run folder and agent client.
struct GuestImageGuest {
    std::unique_ptr<QemuMachine> machine;
    std::shared_ptr<MacVMGuestChannel> channel;
    std::shared_ptr<MacVMAgentClient> client;
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};

class LinuxGuestMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string looked;
        const auto image =
            morvane::testing::linuxGuestImageFolder(morvane::testing::builtVMAgentExecutable(), looked);
        if (!image) {
            failure() = "The Linux guest machine is not built (looked for " + looked +
                        "). Build it with `tools/dev image` (`tools/dev test` does so before the tests run).";
            return;
        }
        image_ = *image;
        scratch_ = std::make_unique<morvane::testing::TempDir>("guest-image");
        // The host's resolver is the program's own, on the host's loopback as a local caching
        // resolver is; before the loop's thread, which starts the guests, exists.
        try {
            morvane::testing::linuxGuestUseNameServer(scratch_->path / "resolv.conf", hostResolver);
            resolverBound_ = true;
            nameServer_ = std::make_unique<morvane::testing::LinuxGuestNameServer>(
                hostResolver, std::map<std::string, std::string>{
                                  {knownName, morvane::testing::linuxGuestNamespaceAddress()}});
        } catch (const std::exception& error) {
            failure() = std::string("the program's resolver could not be set up: ") + error.what();
            return;
        }
        loop_ = std::make_unique<GuestImageLoop>();
        if (!makeOverlay(scratch_->path / "disk.qcow2")) {
            failure() = "qemu-img could not make the disk overlay";
            return;
        }
        try {
            accel_ = loop_->run(morvane::testing::guestAccelerator(
                loop_->executor(), scratch_->path / "kvm-probe", image_ / "vmlinuz"));
            const auto started = std::chrono::steady_clock::now();
            guest() = boot("first", [](QemuMachine& machine) { return machine.start(); });
            const auto seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("the guest's agent answered %.1f s after the start under %s\n", seconds,
                        std::string(morvane::qemuAccelName(guest().machine->accelerator())).c_str());
        } catch (const std::exception& error) {
            failure() = std::string("the guest did not come up: ") + error.what() + "; the emulator: " +
                        morvane::testing::linuxGuestReadFile(scratch_->path / "first" / "qemu.log") +
                        "; the guest's console: " +
                        morvane::testing::linuxGuestReadFile(scratch_->path / "first" / "console.log");
        }
    }

    static void TearDownTestSuite() {
        for (GuestImageGuest* held : {&guest(), &isolated()})
            if (held->machine) loop_->run(held->machine->stop());
        guest() = {};
        isolated() = {};
        loop_.reset();
        nameServer_.reset();
        // Only the program's own mount namespace has it.
        if (resolverBound_) ::umount2("/etc/resolv.conf", MNT_DETACH);
        resolverBound_ = false;
        scratch_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(failure().empty()) << failure();
        if (!guest().machine) GTEST_SKIP() << "an earlier case left no guest";
    }

    static std::string& failure() {
        static std::string text;
        return text;
    }
    static GuestImageGuest& guest() {
        static GuestImageGuest held;
        return held;
    }
    // The guest with a share, on the isolated network.
    static GuestImageGuest& isolated() {
        static GuestImageGuest held;
        return held;
    }

    // The guest writes to an overlay of its own; the cached disk stays as built.
    static bool makeOverlay(const fs::path& overlay) {
        return morvane::testing::linuxGuestRunProgram({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2",
                                                       "-b", (image_ / "disk.qcow2").string(), "-F", "qcow2",
                                                       overlay.string()}) == 0;
    }

    static QemuMachineConfig config(const std::string& run, const fs::path& disk) {
        QemuMachineConfig config;
        config.runtimeDirectory = scratch_->path / run;
        config.cpus = 2;
        config.memoryMiB = 1024;
        config.diskImage = disk;
        config.diskFormat = "qcow2";
        config.kernel = image_ / "vmlinuz";
        config.initrd = image_ / "initrd.img";
        config.kernelAppend =
            morvane::testing::linuxGuestFirstLine(morvane::testing::linuxGuestReadFile(image_ / "cmdline"));
        config.userNetwork = true;
        // The first machine has the network a guest gets by default, out through the host; the
        // one its saved state is restored into has the isolated one the setting gives, kept to
        // the forwards, so that one guest shows both. The guest with a share boots isolated.
        config.isolatedNetwork = run == "restored" || run == "shared";
        config.forwards = {{0, 2035}, {0, 2036}};
        config.serialConsole = true;
        config.startTimeout = std::chrono::seconds(120);
        // What the application's selector takes on this machine: a host that offers hardware
        // virtualisation nested (as some CI machines do) can hang a guest kernel early in its boot.
        config.accel = accel_;
        return config;
    }

    // A machine in run folder `run`, brought up by `bringUp` (start, or restore and resume), and
    // a client of its agent; on the program's disk overlay unless given another, with `shares`.
    template <class BringUp>
    static GuestImageGuest boot(const std::string& run, BringUp bringUp, std::optional<fs::path> disk = {},
                                std::vector<QemuMachineConfig::Share> shares = {}) {
        GuestImageGuest made;
        QemuMachineConfig settings = config(run, disk ? *disk : scratch_->path / "disk.qcow2");
        settings.shares = std::move(shares);
        made.machine = std::make_unique<QemuMachine>(loop_->executor(), settings, "linux-guest-" + run);
        made.machine->setOnStop([stops = made.stops] { ++*stops; });
        made.channel = made.machine->guestChannel();
        loop_->run(bringUp(*made.machine));
        morvane::MacVMAgentHandshakeLimits limits;
        limits.readySeconds = morvane::testing::linuxGuestReadySeconds;
        limits.retryPauseSeconds = 1;
        try {
            made.client =
                loop_->run(MacVMAgentClient::awaitReady(made.channel, "linux-guest-" + run, limits));
        } catch (...) {
            loop_->run(made.machine->stop());
            throw;
        }
        return made;
    }

    static GuestImageOutcome exec(const std::string& command) { return exec(guest(), command); }
    static GuestImageOutcome exec(const GuestImageGuest& on, const std::string& command) {
        auto channel =
            loop_->run(MacVMExecChannel::open(on.channel, "linux-guest", command, loop_->executor()));
        return loop_->run(guestImageCollect(channel));
    }

    static JSONValue ping(double seconds) {
        return loop_->run(guest().client->request("ping", JSONObject{}, seconds));
    }

    // Where the program's resolver listens, and the one name it knows.
    static constexpr const char* hostResolver = "127.0.0.53";
    static constexpr const char* knownName = "files.morvane.test";

    static inline fs::path image_;
    static inline std::optional<morvane::QemuAccel> accel_;
    static inline std::unique_ptr<morvane::testing::TempDir> scratch_;
    static inline std::unique_ptr<GuestImageLoop> loop_;
    static inline std::unique_ptr<morvane::testing::LinuxGuestNameServer> nameServer_;
    static inline bool resolverBound_ = false;
};

TEST_F(LinuxGuestMachine, AgentAnswersAndRunsCommandsInTheUserSession) {
    const JSONValue reply = ping(30);
    ASSERT_TRUE(reply["version"]);
    EXPECT_EQ(reply["version"]->intValue(), 2);

    struct Case {
        const char* command;
        std::int32_t code;
        std::string outPrefix;
        const char* err;
    };
    // The guest's user has the host user's id, so the shares' files are its own; root's is one the
    // guest keeps its own for (as it does an id its system accounts hold, which a desktop user's is
    // not).
    const std::string uid = std::to_string(::geteuid() == 0 ? 1000 : ::geteuid());
    const std::vector<Case> cases{
        {"uname -a", 0, "Linux morvane-guest ", ""},
        // Commands run as the guest's user, in the session the display and buses belong to.
        {"echo \"$(id -un) $DISPLAY $DBUS_SESSION_BUS_ADDRESS\"", 0, "morvane :0 unix:", ""},
        {"echo \"$(id -u) $XDG_RUNTIME_DIR $(stat -c %u \"$HOME\")\"", 0,
         uid + " /run/user/" + uid + " " + uid, ""},
        {"echo oops >&2; exit 3", 3, "", "oops"},
    };
    for (const Case& c : cases) {
        const GuestImageOutcome outcome = exec(c.command);
        EXPECT_EQ(outcome.code, c.code) << c.command;
        const std::string out = outcome.out.empty() ? "" : outcome.out.front();
        EXPECT_EQ(out.substr(0, c.outPrefix.size()), c.outPrefix) << c.command << ": " << out;
        EXPECT_EQ(outcome.err.empty() ? "" : outcome.err.front(), c.err) << c.command;
    }
}

// A file the guest's user marks setuid or setgid in a share does not carry the bit onto the host
// when the host user is root, as the guest's user is not: the share server, root then, would make
// it a root-owned setuid program. Ordinary modes pass through. For another host user, what the
// guest's user makes is that user's own file, bits and all. The emulator refuses to save a guest
// with a share mounted, so this is a guest of its own beside the program's; it boots on the
// isolated network, which the next case looks at.
TEST_F(LinuxGuestMachine, TheGuestsUserMakesNoSetuidFileOfRootThroughAShare) {
    const fs::path folder = scratch_->path / "share";
    fs::create_directories(folder);
    ASSERT_TRUE(makeOverlay(scratch_->path / "shared.qcow2"));
    GuestImageGuest& shared = isolated();
    try {
        shared = boot("shared", [](QemuMachine& machine) { return machine.start(); },
                      scratch_->path / "shared.qcow2", {{folder, "morvane-work", false}});
    } catch (const std::exception& error) {
        FAIL() << "the guest with a share did not come up: " << error.what() << "; the guest's console: "
               << morvane::testing::linuxGuestReadFile(scratch_->path / "shared" / "console.log");
    }

    const bool rootHost = ::geteuid() == 0;
    struct Case {
        const char* file;
        std::string command;
        // The mode the host sees for a command that asks for no setuid or setgid bit.
        std::optional<mode_t> ordinary;
        // Whether the guest's user is told no when the host user is root.
        bool refused = false;
    };
    const std::vector<Case> cases{
        {"marked", "echo data >marked && chmod u+s,g+s marked", std::nullopt, true},
        {"installed", "install -m 4755 /bin/true installed", std::nullopt, true},
        {"folder", "mkdir folder && chmod g+s folder", std::nullopt, true},
        // A new file that asks for both bits as it is made: refused or made without them.
        {"created",
         "python3 -c 'import os; os.close(os.open(\"created\", os.O_CREAT | os.O_WRONLY, 0o6755))'",
         std::nullopt},
        {"executable", "install -m 0755 /bin/true executable", 0755},
        {"plain", "echo data >plain && chmod 0600 plain && chmod 0644 plain", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const GuestImageOutcome outcome = exec(shared, "cd /mnt/morvane/work && umask 022 && " + c.command);
        const std::string err = outcome.err.empty() ? "" : outcome.err.front();
        if (c.ordinary || !rootHost) {
            EXPECT_EQ(outcome.code, 0) << err;
        } else if (c.refused) {
            EXPECT_NE(outcome.code, 0);
        }
        struct stat info {};
        if (::lstat((folder / c.file).c_str(), &info) != 0) {
            EXPECT_FALSE(c.ordinary || !rootHost) << "no file on the host";
            continue;
        }
        // What the guest's user makes is the host user's, whoever that is.
        EXPECT_EQ(info.st_uid, ::geteuid());
        const mode_t mode = info.st_mode & 07777;
        if (c.ordinary) {
            EXPECT_EQ(mode, *c.ordinary) << std::oct << mode;
        } else if (rootHost) {
            EXPECT_EQ(mode & (S_ISUID | S_ISGID), 0u) << std::oct << mode;
        }
    }
}

// A guest booted on the isolated network has no name server and reaches nothing: a lookup fails
// at once without the host's resolver hearing of it, and a fetch from an address of the host's
// network is refused at once (the time-out is only for a network that would hang instead).
TEST_F(LinuxGuestMachine, TheIsolatedGuestHasNoNameServerAndReachesNothing) {
    if (!isolated().machine) GTEST_SKIP() << "the case before left no isolated guest";
    const std::vector<std::string> askedBefore = nameServer_->asked();
    const GuestImageOutcome resolver = exec(isolated(), "grep -c '^nameserver' /etc/resolv.conf");
    EXPECT_EQ(resolver.out, std::vector<std::string>{"0"});
    // getent's status for a name that was not found.
    EXPECT_EQ(exec(isolated(), std::string("getent hosts ") + knownName).code, 2);
    const GuestImageOutcome byName =
        exec(isolated(), std::string("curl -sS --fail --connect-timeout 120 http://") + knownName + "/");
    // curl's status for a name it could not resolve.
    EXPECT_EQ(byName.code, 6) << (byName.err.empty() ? "" : byName.err.front());
    EXPECT_EQ(nameServer_->asked(), askedBefore);

    const std::string outside = morvane::testing::linuxGuestNamespaceAddress();
    morvane::testing::LinuxGuestHTTPServer server("not for the guest\n", "text/plain", outside);
    const GuestImageOutcome byAddress =
        exec(isolated(), "curl -sS --fail --connect-timeout 120 http://" + outside + ":" +
                             std::to_string(server.port()) + "/");
    // curl's status for a connection that could not be made.
    EXPECT_EQ(byAddress.code, 7) << (byAddress.err.empty() ? "" : byAddress.err.front());
    EXPECT_TRUE(server.requests().empty());
    loop_->run(isolated().machine->stop());
    isolated() = {};
}

// The loopback ports of the forwards as another user of the host finds them: on the emulator's
// command line, which every user may read.
std::vector<std::uint16_t> guestImageForwardedPorts(pid_t emulator) {
    std::string line = morvane::testing::linuxGuestReadFile("/proc/" + std::to_string(emulator) + "/cmdline");
    std::vector<std::uint16_t> ports;
    // On the host's loopback, or (for a network that lets the guest out) on every address of the
    // emulator's own namespace, where slirp4netns carries the same port of the host's loopback.
    for (const std::string marker : {"hostfwd=tcp:127.0.0.1:", "hostfwd=tcp::"})
        for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1))
            ports.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size()))));
    return ports;
}

// Whether anything answers `request` on 127.0.0.1:`port` before the guest closes the connection.
// Runs in a forked child: system calls on what the parent prepared, nothing more.
bool guestImageAnswered(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return false;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    const bool answered =
        ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(guestImageBound).count())) > 0 &&
        ::recv(fd, &byte, 1, 0) > 0;
    ::close(fd);
    return answered;
}

// Every local user can reach the forwarded ports; one without the boot's key (it is neither on
// the command line nor left in the run folder) is served nothing on either.
TEST_F(LinuxGuestMachine, AnotherUserOfTheHostIsRefused) {
    const std::vector<std::uint16_t> ports = guestImageForwardedPorts(*guest().machine->processID());
    ASSERT_EQ(ports.size(), 2u);
    for (const fs::path run : {scratch_->path / "first", scratch_->path / "restored"})
        EXPECT_FALSE(fs::exists(run / "agent-key")) << run;
    const std::vector<std::string> requests{
        "{\"op\":\"ping\"}\n",
        "{\"op\":\"hello\",\"key\":\"" + std::string(64, '0') + "\"}\n{\"op\":\"ping\"}\n",
        "{\"op\":\"exec\",\"command\":\"id\"}\n",
    };
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(255);
        int answered = 0;
        for (std::size_t p = 0; p < ports.size(); ++p)
            for (std::size_t r = 0; r < requests.size(); ++r)
                if (guestImageAnswered(ports[p], requests[r])) answered |= 1 << (p * requests.size() + r);
        ::_exit(answered);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A bit for each port and request that was answered; 255 when the child could not drop root.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The host's own channel is served on.
    EXPECT_EQ(ping(30)["version"]->intValue(), 2);
}

TEST_F(LinuxGuestMachine, StreamsTenMegabytesOfOutputWhole) {
    // 163840 lines of 64 bytes: 10 MiB.
    const std::string line(63, 'm');
    const auto started = std::chrono::steady_clock::now();
    const GuestImageOutcome outcome = exec("yes " + line + " | head -n 163840");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(outcome.code, 0);
    ASSERT_EQ(outcome.out.size(), 163840u);
    std::size_t unlike = 0;
    for (const auto& got : outcome.out)
        unlike += got != line;
    EXPECT_EQ(unlike, 0u);
    std::printf("10 MiB of output in %.1f s\n", seconds);
}

TEST_F(LinuxGuestMachine, PauseHoldsTheGuestUntilResumed) {
    ASSERT_TRUE(loop_->run(guest().machine->pause()));
    EXPECT_EQ(loop_->run(guest().machine->runState()), "paused");
    // A paused guest answers nothing; the request's own deadline ends the wait.
    try {
        ping(3);
        ADD_FAILURE() << "a paused guest answered";
    } catch (const MacVMAgentError& error) {
        EXPECT_EQ(error.kind(), MacVMAgentError::Kind::timeout) << error.what();
    }
    EXPECT_FALSE(loop_->run(guest().machine->pause()));

    ASSERT_TRUE(loop_->run(guest().machine->resume()));
    EXPECT_EQ(loop_->run(guest().machine->runState()), "running");
    EXPECT_EQ(ping(60)["version"]->intValue(), 2);
    EXPECT_EQ(*guest().stops, 0);
}

// The user network lets the guest out, but not to the host's loopback: a fetch in the guest
// reaches a server on an address of the host's network (here the test's namespace), while one
// bound to the host's loopback hears nothing, asked through the gateway or any other address of
// the user network, which the emulator's network would all take to the host's loopback. The
// emulator's own namespace refuses the connection at once (the time-out is only for a network
// that would hang instead), and the host's forwards still reach the agent.
TEST_F(LinuxGuestMachine, AFetchInTheGuestReachesTheHostsNetworkButNeverItsLoopback) {
    const std::string token = "fetched " + std::to_string(std::random_device()());
    const std::string outside = morvane::testing::linuxGuestNamespaceAddress();
    morvane::testing::LinuxGuestHTTPServer server(token + "\n", "text/plain", outside);
    const std::string url = "http://" + outside + ":" + std::to_string(server.port()) + "/from-the-guest";
    const GuestImageOutcome outcome = exec("curl -sS --fail --connect-timeout 120 " + url);
    EXPECT_EQ(outcome.code, 0) << (outcome.err.empty() ? "" : outcome.err.front());
    EXPECT_EQ(outcome.out, std::vector<std::string>{token});
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /from-the-guest HTTP/1.1"});

    morvane::testing::LinuxGuestHTTPServer loopback("not for the guest\n");
    const std::string port = std::to_string(loopback.port());
    for (const char* address : {"10.0.2.2", "10.0.2.4", "10.0.2.200"}) {
        SCOPED_TRACE(address);
        const GuestImageOutcome refused = exec("curl -sS --fail --connect-timeout 120 http://" +
                                               std::string(address) + ":" + port + "/from-the-guest");
        // curl's status for a connection that could not be made.
        EXPECT_EQ(refused.code, 7) << (refused.err.empty() ? "" : refused.err.front());
        EXPECT_TRUE(refused.out.empty());
    }
    // The gateway of the emulator's namespace is the one address slirp4netns would take to the
    // host's loopback; refusing the host's loopback, it drops the connection instead.
    const GuestImageOutcome dropped =
        exec("curl -sS --fail --connect-timeout 20 http://192.0.2.2:" + port + "/from-the-guest");
    // curl's status for a connection that could not be made, or was not made in time.
    EXPECT_TRUE(dropped.code == 7 || dropped.code == 28) << dropped.code;
    EXPECT_TRUE(dropped.out.empty());
    EXPECT_TRUE(loopback.requests().empty());
    EXPECT_EQ(ping(30)["version"]->intValue(), 2);
}

// A guest let out asks slirp4netns's name server, which forwards each lookup to the resolver the
// host's /etc/resolv.conf names, here the program's own on the host's loopback (which the
// emulator's own name server could not reach from its namespace): the name resolves, a fetch by
// name reaches the server at the address it resolved to, and an unknown name is not found.
TEST_F(LinuxGuestMachine, TheGuestResolvesNamesThroughTheHostsResolver) {
    const GuestImageOutcome resolver = exec("grep '^nameserver' /etc/resolv.conf");
    EXPECT_EQ(resolver.out,
              std::vector<std::string>{"nameserver " + std::string(morvane::qemuGuestNameServer)});

    const std::string outside = morvane::testing::linuxGuestNamespaceAddress();
    struct Case {
        std::string name;
        std::int32_t code;
        std::string address;
    };
    // getent's status for a name that was not found.
    const std::vector<Case> cases{
        {knownName, 0, outside}, {"FILES.Morvane.Test", 0, outside}, {"nowhere.morvane.test", 2, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuestImageOutcome lookup = exec("getent ahostsv4 " + c.name);
        EXPECT_EQ(lookup.code, c.code) << (lookup.err.empty() ? "" : lookup.err.front());
        const std::string first = lookup.out.empty() ? "" : lookup.out.front();
        EXPECT_EQ(first.substr(0, first.find(' ')), c.address) << first;
    }

    const std::string token = "by name " + std::to_string(std::random_device()());
    morvane::testing::LinuxGuestHTTPServer server(token + "\n", "text/plain", outside);
    const GuestImageOutcome fetched =
        exec("curl -sS --fail --connect-timeout 120 http://" + std::string(knownName) + ":" +
             std::to_string(server.port()) + "/by-name");
    EXPECT_EQ(fetched.code, 0) << (fetched.err.empty() ? "" : fetched.err.front());
    EXPECT_EQ(fetched.out, std::vector<std::string>{token});
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /by-name HTTP/1.1"});

    const std::vector<std::string> asked = nameServer_->asked();
    for (const char* name : {knownName, "nowhere.morvane.test"})
        EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
}

TEST_F(LinuxGuestMachine, SavedStateComesBackInANewMachine) {
    // /tmp is memory in the guest: only a restored memory image brings the token back.
    const std::string token = std::to_string(std::random_device()());
    ASSERT_EQ(exec("echo " + token + " >/tmp/token").code, 0);
    const fs::path state = scratch_->path / "guest.state";

    ASSERT_TRUE(loop_->run(guest().machine->pause()));
    loop_->run(guest().machine->save(state));
    EXPECT_GT(fs::file_size(state), 1u << 20);
    EXPECT_FALSE(fs::exists(scratch_->path / "guest.state.partial"));

    const pid_t first = *guest().machine->processID();
    const auto stops = guest().stops;
    loop_->run(guest().machine->stop());
    EXPECT_TRUE(guestImageEventually([&] { return ::kill(first, 0) != 0; }));
    EXPECT_TRUE(guestImageEventually([&] { return *stops == 1; }));
    EXPECT_FALSE(guest().machine->processID());
    guest() = {};

    guest() = boot("restored", [&](QemuMachine& machine) { return guestImageRestore(machine, state); });
    const GuestImageOutcome outcome = exec("cat /tmp/token");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, std::vector<std::string>{token});
}

// The restored machine has the isolated network: the emulator refuses the connection the same
// fetch asks for, at once (the time-out is only for a network that would hang instead), and the
// server hears nothing.
TEST_F(LinuxGuestMachine, TheIsolatedNetworkKeepsTheGuestFromTheHostsLoopback) {
    morvane::testing::LinuxGuestHTTPServer server("not for the guest\n");
    const std::string port = std::to_string(server.port());
    const GuestImageOutcome outcome =
        exec("curl -sS --fail --connect-timeout 120 http://10.0.2.2:" + port + "/from-the-guest");
    // curl's status for a connection that could not be made.
    EXPECT_EQ(outcome.code, 7);
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_TRUE(outcome.err.front().starts_with("curl: (7) Failed to connect to 10.0.2.2 port " + port))
        << outcome.err.front();
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(server.requests().empty());
    // The host's own forwards still reach the agent.
    EXPECT_EQ(ping(30)["version"]->intValue(), 2);
}

TEST_F(LinuxGuestMachine, KilledEmulatorEndsTheRunningCommandAndTheClient) {
    auto channel = loop_->run(MacVMExecChannel::open(guest().channel, "linux-guest",
                                                     "echo started; exec sleep 600", loop_->executor()));
    ASSERT_EQ(loop_->run(guestImageNextLine(&channel->stdoutLines())), std::optional<std::string>("started"));

    const pid_t emulator = *guest().machine->processID();
    ASSERT_EQ(::kill(emulator, SIGKILL), 0);
    // The command's channel ends without an exit from the guest, and the client's next request
    // fails at once instead of waiting out its deadline.
    EXPECT_EQ(loop_->run(channel->wait()), -1);
    try {
        ping(120);
        ADD_FAILURE() << "a killed guest answered";
    } catch (const MacVMAgentError& error) {
        EXPECT_EQ(error.kind(), MacVMAgentError::Kind::ioFailed) << error.what();
    }
    EXPECT_TRUE(guestImageEventually([&] { return *guest().stops == 1; }));
    EXPECT_TRUE(guestImageEventually([&] { return !guest().machine->processID(); }));
    // A stop after the machine died by itself has nothing left to do.
    loop_->run(guest().machine->stop());
    guest() = {};
}

} // namespace
