#pragma once

// Machines made of network namespaces, for tests that need real routing, NAT and daemons without
// leaving this computer. A namespace has no global name: it is held by a descriptor of
// /proc/thread-self/ns/net of the thread that made it, and dies with the rig. Each machine keeps
// that thread and runs an io_context on it, so every socket made by code posted to the machine
// lives in its namespace. Commands (ip, nft, turnserver, avahi-daemon) run inside a
// machine by fork, setns and exec. Everything the rig made (daemons, threads, namespaces) is
// torn down when the rig goes, daemons first.
//
// Needs CAP_NET_ADMIN: root, or the user namespace the test main enters when it is not root.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace morvane::testing {

class NetnsRig;

// The outcome of a command run to its end.
struct NetnsCommandResult {
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    std::string output; // standard output and standard error, interleaved
};

// How a daemon or command is started in a machine.
struct NetnsSpawnOptions {
    // Extra environment entries ("NAME=value"), added to the test's own environment.
    std::vector<std::string> environment;
    // Folders bound over others ({source, target}) in a mount namespace of the child's own, so
    // that two daemons can each have, say, their own /run.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
    // The signal that ends the process when the rig goes (SIGKILL follows after 2 s).
    int stopSignal = 15;
    // Standard input a pipe that the rig holds open until it stops the process, for programs
    // that end at the end of their input (vde_switch, wirefilter). Otherwise /dev/null.
    bool holdStandardInput = false;
};

// A daemon started in a machine; stopped and reaped by its destructor or by the rig.
class NetnsProcess {
public:
    ~NetnsProcess();
    NetnsProcess(const NetnsProcess&) = delete;
    NetnsProcess& operator=(const NetnsProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The file its standard output and error go to.
    const std::filesystem::path& logPath() const { return logPath_; }
    std::string log() const;
    bool isRunning();
    // Sends the stop signal, then SIGKILL after `grace`, and reaps it. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    friend class NetnsMachine;
    NetnsProcess(pid_t pid, std::filesystem::path logPath, int stopSignal, int inputFD)
        : pid_(pid), logPath_(std::move(logPath)), stopSignal_(stopSignal), inputFD_(inputFD) {}
    pid_t pid_;
    std::filesystem::path logPath_;
    int stopSignal_;
    int inputFD_; // the write end of its standard input, or -1
    bool reaped_ = false;
    std::optional<int> exitStatus_;
};

// One network namespace with a thread of its own that runs an io_context inside it.
class NetnsMachine {
public:
    ~NetnsMachine();
    NetnsMachine(const NetnsMachine&) = delete;
    NetnsMachine& operator=(const NetnsMachine&) = delete;

    const std::string& name() const { return name_; }
    // The descriptor that holds the namespace (for setns); owned by the machine.
    int namespaceFD() const { return nsFD_; }

    // The io_context run by the machine's thread: sockets made by work posted here live in the
    // machine's namespace. Keep in mind that an Asio object made elsewhere but used here keeps
    // the namespace it was made in.
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `fn` on the machine's thread and returns its result (or rethrows what it threw).
    // Called on that thread, it runs at once.
    template <class Fn> auto call(Fn&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (context_.get_executor().running_in_this_thread()) return fn();
        std::packaged_task<R()> task(std::forward<Fn>(fn));
        auto result = task.get_future();
        boost::asio::post(context_, [&task] { task(); });
        return result.get();
    }

    // Runs a command inside the machine to its end (at most `timeout`, then it is killed).
    NetnsCommandResult tryRun(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The same, throwing std::runtime_error with the command and its output on a non-zero exit.
    std::string run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // `sh -c script` inside the machine; throws like run().
    std::string shell(const std::string& script);

    // Starts a long-running process inside the machine; the rig stops it when it goes, if the
    // caller has not. The returned object is shared with the rig. The process is also killed
    // when the thread that started it ends (so a crashed test leaves no daemon behind): start
    // daemons from the test's own thread or a machine's.
    std::shared_ptr<NetnsProcess> spawn(const std::vector<std::string>& argv, NetnsSpawnOptions options = {});

private:
    friend class NetnsRig;
    NetnsMachine(NetnsRig& rig, std::string name);
    void threadMain(std::promise<int> ready);

    NetnsRig& rig_;
    std::string name_;
    int nsFD_ = -1;
    pid_t threadID_ = 0; // names the namespace to `ip ... netns`
    boost::asio::io_context context_;
    std::thread thread_;
};

class NetnsRig {
public:
    // Throws std::runtime_error when namespaces cannot be made here.
    NetnsRig();
    ~NetnsRig();
    NetnsRig(const NetnsRig&) = delete;
    NetnsRig& operator=(const NetnsRig&) = delete;

    // Whether this process may make namespaces, veth pairs and nftables rules; the reason when
    // not (for GTEST_SKIP).
    static std::optional<std::string> unavailableReason();

    // A new machine with only loopback up.
    NetnsMachine& addMachine(const std::string& name);
    NetnsMachine& machine(const std::string& name);

    // A veth pair from `a` to `b`, both ends up, each with an address ("10.1.0.1/24") unless
    // empty. Interface names are per machine, so they may repeat across machines.
    void link(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress, NetnsMachine& b,
              const std::string& bInterface, const std::string& bAddress);
    // A bridge in `machine`, up, with an optional address.
    void addBridge(NetnsMachine& machine, const std::string& bridge, const std::string& address = {});
    // A link from `a` to `b` through vde switches and a wirefilter that holds every frame for
    // `delay` in each direction (the kernel here has no netem). Tap interfaces named and
    // addressed like link()'s; the three processes belong to the rig. Needs vde_switch,
    // wirefilter and /dev/net/tun (delayedLinkUnavailableReason says which is missing).
    void delayedLink(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress,
                     NetnsMachine& b, const std::string& bInterface, const std::string& bAddress,
                     std::chrono::milliseconds delay);
    static std::optional<std::string> delayedLinkUnavailableReason();
    // A veth pair from `a` to the bridge `bridge` in `b` (the far end is enslaved to it).
    void linkToBridge(NetnsMachine& a, const std::string& aInterface, const std::string& aAddress,
                      NetnsMachine& b, const std::string& bridge);
    // Routes everything not local through `gateway`.
    void setDefaultRoute(NetnsMachine& machine, const std::string& gateway);
    void enableForwarding(NetnsMachine& machine);

    // Packet loss: every packet entering `machine` (received or forwarded) is dropped with the
    // probability percent/100; 0 removes the rule. Uses nftables' numgen random. A UDP port in
    // `spared` is left out both ways.
    void setLoss(NetnsMachine& machine, unsigned percent,
                 std::optional<unsigned short> spared = std::nullopt);

    // A folder of the rig's own for configuration and logs; removed with the rig.
    const std::filesystem::path& folder() const { return folder_; }

private:
    friend class NetnsMachine;
    friend class NetnsProcess;
    void adopt(std::shared_ptr<NetnsProcess> process);
    std::filesystem::path nextLogPath(const std::string& stem);

    std::mutex mutex_; // processes_ and the counters: machines spawn from their own threads
    std::filesystem::path folder_;
    std::map<std::string, std::unique_ptr<NetnsMachine>> machines_;
    std::vector<std::shared_ptr<NetnsProcess>> processes_;
    unsigned interfaceCounter_ = 0;
    unsigned logCounter_ = 0;
};

// The NAT behaviour of a rig router.
enum class NetnsNAT {
    cone,      // masquerade that keeps the source port: one mapping for every destination
    symmetric, // masquerade random: a fresh random port for every destination
};

// Two homes, each a machine behind a router of its own that masquerades onto a shared public
// network, where a STUN server (coturn) answers on two addresses:
//
//   homeA 10.1.0.2 -- 10.1.0.1 routerA 203.0.113.1 --+
//                                                    +-- public bridge: 203.0.113.10 and .11, STUN on 3478
//   homeB 10.2.0.2 -- 10.2.0.1 routerB 203.0.113.2 --+
//
// The public machine also takes a host of its own at 203.0.113.10/.11 for servers a test runs.
class NetnsNATTopology {
public:
    static constexpr const char* homeAAddress = "10.1.0.2";
    static constexpr const char* homeBAddress = "10.2.0.2";
    static constexpr const char* routerAPublicAddress = "203.0.113.1";
    static constexpr const char* routerBPublicAddress = "203.0.113.2";
    static constexpr const char* stunAddress1 = "203.0.113.10";
    static constexpr const char* stunAddress2 = "203.0.113.11";
    static constexpr unsigned short stunPort = 3478;

    // Builds the machines, links, routes and NAT; `withSTUN` starts coturn and waits until it
    // answers. Throws std::runtime_error with the failing command's output.
    NetnsNATTopology(NetnsRig& rig, NetnsNAT natA, NetnsNAT natB, bool withSTUN = true);

    NetnsMachine& homeA;
    NetnsMachine& homeB;
    NetnsMachine& routerA;
    NetnsMachine& routerB;
    NetnsMachine& publicNet;

    // "203.0.113.10:3478,203.0.113.11:3478": the servers' list as the STUN client reads it.
    static std::string stunServers();

    // Starts coturn in the public machine (done by the constructor when asked); waits for it.
    void startSTUN();
    std::shared_ptr<NetnsProcess> stunServer() const { return stun_; }

    // Loss on one router, both directions, on the paths between the homes. The STUN servers
    // stand for ones on a sound network far away, and what a home learns from them is what the
    // tests check, so their exchanges are spared: a query whose three tries were all dropped
    // left a home unclassified now and then.
    void setLoss(NetnsMachine& router, unsigned percent) { rig_.setLoss(router, percent, stunPort); }

private:
    NetnsRig& rig_;
    std::shared_ptr<NetnsProcess> stun_;
};

} // namespace morvane::testing
