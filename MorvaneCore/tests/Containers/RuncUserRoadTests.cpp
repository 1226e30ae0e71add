// Containers of a user who is not root. The real cases run this test program again as a
// throwaway user with subordinate ranges of its own, made (and removed) by the test as root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Containers/ContainerProcessSupport.h"
#include "Containers/ContainerStack.h"
#include "Containers/DefaultImageLayout.h"
#include "MorvaneCore/Containers/OCIBundle.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Containers/RuncUserNamespace.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "Process/ProcessTestSupport.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using RoadLines = std::vector<std::string>;
using IdRange = IdentityMap::Range;

TEST(RuncUserRanges, TheUsersLargestRangeByNameOrId) {
    struct Case {
        const char* text;
        std::optional<SubordinateRange> expected;
    };
    const Case cases[] = {
        {"alice:100000:65536\n", SubordinateRange{100000, 65536}},
        {"bob:100000:65536\nalice:200000:65536", SubordinateRange{200000, 65536}},
        // By numeric id too, and the largest of several.
        {"1001:300000:1000\nalice:400000:70000\n", SubordinateRange{400000, 70000}},
        // Another user's, a prefix of the name, malformed, empty or wrapping ranges: none.
        {"bob:100000:65536\n", std::nullopt},
        {"alic:100000:65536\nalice2:1:5\n", std::nullopt},
        {"alice:x:65536\nalice:100000\nalice:100000:0\nalice::5\n", std::nullopt},
        {"alice:4294967000:65536\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subordinateRange(c.text, "alice", 1001), c.expected) << c.text;
}

TEST(RuncUserRanges, ContainerIdsLandOnTheRangesAndTheMappedUserOnItsOwner) {
    const auto image = subordinateIdentityMap({200000, 100000}, {300000, 70000});
    EXPECT_EQ(image.uids, (std::vector<IdRange>{{0, 200000, 65536}}));
    EXPECT_EQ(image.gids, (std::vector<IdRange>{{0, 300000, 65536}}));
    // A small range caps both: the container has as many ids as the smaller one.
    EXPECT_EQ(subordinateIdentityMap({200000, 1000}, {300000, 65536}).gids,
              (std::vector<IdRange>{{0, 300000, 1000}}));

    const auto map =
        oci::containerIdentityMap(RuntimeMappedUser{501, 501, 1001, 1002}, 200000, 300000, 65536);
    EXPECT_EQ(map.uids, (std::vector<IdRange>{{0, 200000, 501}, {501, 1001, 1}, {502, 200502, 65034}}));
    EXPECT_EQ(map.gids, (std::vector<IdRange>{{0, 300000, 501}, {501, 1002, 1}, {502, 300502, 65034}}));
    EXPECT_EQ(oci::containerIdentityMap(std::nullopt, 200000, 300000, 65536).uids,
              (std::vector<IdRange>{{0, 200000, 65536}}));
}

TEST(RuncUserRanges, WithoutAControlGroupTheBundleAsksForNoLimits) {
    oci::BundleInputs inputs{.hostname = "c", .rootfs = "/r", .args = {"/bin/true"}, .memoryBytes = 1 << 20};
    EXPECT_NE(oci::bundleConfig(inputs).find("\"resources\""), std::string::npos);
    inputs.limits = false;
    const std::string text = oci::bundleConfig(inputs);
    EXPECT_EQ(text.find("\"resources\""), std::string::npos);
    // The confinement stays.
    EXPECT_NE(text.find("\"seccomp\""), std::string::npos);
    EXPECT_NE(text.find("\"noNewPrivileges\":true"), std::string::npos);
}

// The processes whose parent is `parent` and which have not ended, as "<pid> <name>".
RoadLines liveChildrenOf(pid_t parent) {
    RoadLines out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z")
            out.push_back(entry.path().filename().string() + " " + stat.substr(open + 1, close - open - 1));
    }
    return out;
}

// unshare forks the helper that writes the id maps before it makes the user namespace, and the
// helper waits for it. Here the holder's unshare is refused its namespace (none may be made in
// the user namespace the case runs in): the refused holder leaves no helper waiting. The case's
// process is the subreaper of what the holder leaves, so that it sees it.
TEST(RuncUserNamespaceHolder, AHolderRefusedItsNamespaceLeavesNoHelperWaiting) {
    if (UserNamespace::nsenterPath().empty()) GTEST_SKIP() << "util-linux is not installed";
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& text) {
            [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0)
            say("no user namespace");
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        std::ofstream limit("/proc/sys/user/max_user_namespaces");
        limit << "0";
        limit.close();
        if (!limit) say("the namespace limit cannot be set");
        try {
            UserNamespace::open({100000, 65536}, {100000, 65536});
            say("the holder started");
        } catch (const std::exception&) {
        }
        // A helper the holder's group kill reached ends as soon as the kill lands, which on a
        // loaded machine is a moment after the holder is gone; one nothing ended waits for ever.
        RoadLines left;
        for (const std::string& line : liveChildrenOf(::getpid())) {
            const int ended = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(line.c_str()), 0));
            pollfd gone{ended, POLLIN, 0};
            if (ended >= 0 && ::poll(&gone, 1, 60000) == 1) {
                ::close(ended);
                continue;
            }
            if (ended >= 0) ::close(ended);
            if (ended >= 0 || errno != ESRCH) left.push_back(line);
        }
        std::string text = "left:";
        for (const std::string& line : left)
            text += " " + line;
        for (const std::string& line : left)
            ::kill(std::atoi(line.c_str()), SIGKILL);
        say(text);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (said == "no user namespace") GTEST_SKIP() << "no user namespace can be made here";
    EXPECT_EQ(said, "left:");
}

// --- As a throwaway user ---------------------------------------------------------------------

constexpr const char* caseVariable = "MORVANE_USER_ROAD_CASE";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// What the user's run of this program finds in its environment.
struct ChildSetting {
    fs::path state = variable("MORVANE_USER_ROAD_STATE");
    fs::path tree = variable("MORVANE_USER_ROAD_TREE");
    fs::path scratch = variable("MORVANE_USER_ROAD_SCRATCH");
    std::uint32_t subStart = static_cast<std::uint32_t>(std::atol(variable("MORVANE_USER_ROAD_SUB").c_str()));

    // A container of the tree that sleeps, its layers in the scratch folder and this user its
    // mapped user.
    RuntimeContainerConfig sleeper(const std::string& name) const {
        fs::create_directories(scratch / "upper");
        fs::create_directories(scratch / "work");
        return {.name = name,
                .imageTree = tree.string(),
                .upperDir = (scratch / "upper").string(),
                .workDir = (scratch / "work").string(),
                .initArgs = {"/bin/sleep", "100000"},
                .imageEnv = {"PATH=/bin"},
                .mappedUser = RuntimeMappedUser{501, 501, ::getuid(), ::getgid()}};
    }
};

// The user's side of a user without subordinate ranges: the probe names them.
TEST(RuncUserRoadChild, Probe) {
    if (variable(caseVariable) != "probe") GTEST_SKIP() << "runs only as the throwaway user";
    const ChildSetting setting;
    asio::io_context io;
    RuncContainerRuntime runtime({.stateDirectory = setting.state});
    const auto reason = runBounded(io, runtime.unsupportedReason());
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("no subordinate user ids in /etc/subuid"), std::string::npos) << *reason;
    EXPECT_NE(reason->find("no subordinate group ids in /etc/subgid"), std::string::npos) << *reason;
    // What this user has is not named.
    EXPECT_EQ(reason->find("runc"), std::string::npos) << *reason;
    EXPECT_EQ(reason->find("uidmap"), std::string::npos) << *reason;
    EXPECT_EQ(reason->find("overlay"), std::string::npos) << *reason;
    // Asked again, the same answer.
    EXPECT_EQ(runBounded(io, runtime.unsupportedReason()), reason);
    EXPECT_THROW(runBounded(io, runtime.start({.name = "n",
                                               .imageTree = setting.tree.string(),
                                               .upperDir = setting.tree.string(),
                                               .workDir = setting.tree.string(),
                                               .initArgs = {"/bin/true"}})),
                 std::runtime_error);
}

// The user's side: a container started, used and stopped.
TEST(RuncUserRoadChild, Lifecycle) {
    if (variable(caseVariable) != "lifecycle") GTEST_SKIP() << "runs only as the throwaway user";
    ASSERT_NE(::geteuid(), 0u);
    const ChildSetting setting;
    asio::io_context io;
    RuncContainerRuntime runtime({.stateDirectory = setting.state});
    EXPECT_EQ(runBounded(io, runtime.unsupportedReason()), std::nullopt);
    EXPECT_EQ(runtime.imageIdentityMap().uids, (std::vector<IdRange>{{0, setting.subStart, 65536}}));

    const fs::path work = setting.scratch / "work-mount";
    fs::create_directories(work);
    const std::string name = "u-" + std::to_string(::getpid());
    RuntimeContainerConfig config = setting.sleeper(name);
    config.memoryBytes = 256u << 20;
    config.mounts = {{work.string(), "/work", false}};
    // Another host user's ids are not the user's to give.
    auto other = config;
    other.mappedUser->hostUID = 0;
    try {
        runBounded(io, runtime.start(other));
        ADD_FAILURE() << "root's ids were mapped";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("outside the user's ranges"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));

    runBounded(io, runtime.start(config));

    const auto run = [&](const std::string& script, std::uint32_t uid) {
        auto p =
            runBounded(io, runtime.exec(name, {.argv = {"/bin/sh", "-c", script}, .uid = uid, .gid = uid}));
        auto outcome = runBounded(io, outcomeOf(p));
        return std::pair{std::move(outcome.out), outcome.ended};
    };
    const auto root = run("echo hello; id -u; echo kept > /root/layer-file; touch /work/by-root", 0);
    EXPECT_EQ(root.first, (RoadLines{"hello", "0"}));
    EXPECT_EQ(root.second, ProcessTermination::exited(0));
    const auto user = run("id -u; echo x > /work/by-user; exit 3", 501);
    EXPECT_EQ(user.first, (RoadLines{"501"}));
    EXPECT_EQ(user.second, ProcessTermination::exited(3));
    // Processes start through the exec agent, the container's first process, not runc exec;
    // its socket is nowhere in the container, where the agent's user is the user too.
    EXPECT_EQ(run("echo $PPID", 501).first, RoadLines{"1"});
    EXPECT_EQ(run("echo /run/morvane-exec/*", 0).first, RoadLines{"/run/morvane-exec/init.started"});
    EXPECT_EQ(run("echo /run/morvane-exec/*", 501).first, RoadLines{"/run/morvane-exec/*"}); // not listable
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name / ("exec-1.json")));

    // Through the mount the mapped user writes as the user; the container's root is no one here.
    struct stat info {};
    ASSERT_EQ(::stat((work / "by-user").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_gid, ::getgid());
    ASSERT_EQ(::stat((work / "by-root").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, setting.subStart);
    // Without a control group delegated to the user: no statistics, and no limit keeps a
    // process from running. With one, the container's group reports.
    const auto shortcoming = runBounded(io, runtime.limitsShortcoming());
    if (shortcoming)
        EXPECT_EQ(runBounded(io, runtime.statistics(name)), std::nullopt) << *shortcoming;
    else
        EXPECT_NE(runBounded(io, runtime.statistics(name)), std::nullopt);
    runBounded(io, runtime.setMemoryTarget(name, 64u << 20));
    auto limited = runBounded(io, runtime.exec(name, {.argv = {"/bin/true"}, .memoryLimitBytes = 64u << 20}));
    EXPECT_EQ(runBounded(io, limited->termination()), ProcessTermination::exited(0));

    // Input and signals reach the process inside.
    auto cat = runBounded(io, runtime.exec(name, {.argv = {"/bin/cat"}}));
    EXPECT_LT(cat->processID(), 100); // the pid in the container's own namespace
    runBounded(io, cat->writeLine("ping"));
    cat->closeStdin();
    EXPECT_EQ(runBounded(io, collect(cat->stdoutLines())), RoadLines{"ping"});
    auto sleeper = runBounded(io, runtime.exec(name, {.argv = {"/bin/sleep", "1000"}}));
    sleeper->sendSignal(SIGTERM);
    EXPECT_EQ(runBounded(io, sleeper->wait()), 128 + SIGTERM);

    runBounded(io, runtime.stop(name));
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));
    EXPECT_THROW(runBounded(io, runtime.exec(name, {.argv = {"/bin/true"}})), std::runtime_error);
    // The writable layer keeps what the container wrote, and a restart sees it.
    runBounded(io, runtime.start(config));
    EXPECT_EQ(run("cat /root/layer-file", 0).first, (RoadLines{"kept"}));
    runBounded(io, runtime.stop(name));
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));
}

std::vector<pid_t> childrenInOtherUserNamespaces() {
    std::vector<pid_t> out;
    const auto own = fs::read_symlink("/proc/self/ns/user");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        std::error_code ec;
        if (parent == ::getpid() && fs::read_symlink(entry.path() / "ns/user", ec) != own && !ec)
            out.push_back(std::stoi(pid));
    }
    return out;
}

// The user's side: the host's sockets reach the container, and a container the engine left
// running when it died is gone at the next start.
TEST(RuncUserRoadChild, RelayAndLeftovers) {
    if (variable(caseVariable) != "relay") GTEST_SKIP() << "runs only as the throwaway user";
    const ChildSetting setting;
    asio::io_context io;
    auto runtime = std::make_unique<RuncContainerRuntime>(
        RuncContainerRuntime::Options{.stateDirectory = setting.state});
    const std::string name = "r-" + std::to_string(::getpid());
    const std::string host = (setting.scratch / "host.sock").string();
    RuntimeContainerConfig config = setting.sleeper(name);
    config.relays = {{host, "/run/morvane/control.sock"}};
    runBounded(io, runtime->start(config));
    const std::string relayed = (setting.state / "containers" / name / "relay/control.sock").string();
    struct stat info {};
    ASSERT_EQ(::stat(relayed.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, setting.subStart); // the container's root
    EXPECT_EQ(info.st_gid, ::getgid());       // and the mapped user's group
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    const auto client = [&](std::uint32_t uid) {
        auto p = runBounded(
            io, runtime->exec(
                    name, {.argv = {"/bin/perl", "-MIO::Socket::UNIX", "-e",
                                    "$SIG{PIPE} = 'IGNORE'; my $s = IO::Socket::UNIX->new(Peer => "
                                    "'/run/morvane/control.sock') or die qq(connect: $!); print $s 'ping'; "
                                    "shutdown($s, 1); local $/; my $r = <$s>; print qq($r\n)"},
                           .uid = uid,
                           .gid = uid}));
        auto outcome = runBounded(io, outcomeOf(p));
        return std::pair{std::move(outcome.out), std::move(outcome.err)};
    };
    for (std::uint32_t uid : {501u, 0u}) {
        serveOnce(host);
        const auto o = client(uid);
        EXPECT_EQ(o.first, RoadLines{"pong:ping"})
            << "as " << uid << ": " << (o.second.empty() ? "" : o.second[0]);
    }

    runtime.reset(); // as if the engine was killed: no stop
    runtime = std::make_unique<RuncContainerRuntime>(
        RuncContainerRuntime::Options{.stateDirectory = setting.state});
    runBounded(io, runtime->removeLeftovers());
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));

    // The namespace's holder killed from outside: the stop still ends the container, and the
    // next start makes another holder.
    runBounded(io, runtime->start(config));
    const auto holders = childrenInOtherUserNamespaces();
    ASSERT_EQ(holders.size(), 1u);
    const int holder = static_cast<int>(::syscall(SYS_pidfd_open, holders.front(), 0u));
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::kill(holders.front(), SIGKILL), 0);
    pollfd ended{holder, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1);
    ::close(holder);
    runBounded(io, runtime->stop(name));
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));
    runBounded(io, runtime->start(config));
    runBounded(io, runtime->stop(name));
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));

    // Without a mapped user the container still starts from the user's private folder.
    config.mappedUser.reset();
    config.relays.clear();
    runBounded(io, runtime->start(config));
    auto id = runBounded(io, runtime->exec(name, {.argv = {"/bin/id", "-u"}}));
    EXPECT_EQ(runBounded(io, collect(id->stdoutLines())), RoadLines{"0"});
    runBounded(io, runtime->stop(name));
    EXPECT_FALSE(fs::exists(setting.state / "containers" / name));
}

// The user's side: the default image unpacked by the runtime into files of the container's ids,
// and removed again; then a whole container of it through the engine, gone afterwards.
TEST(RuncUserRoadChild, ImageTreesAndEngine) {
    if (variable(caseVariable) != "image") GTEST_SKIP() << "runs only as the throwaway user";
    const ChildSetting setting;
    ContainerStack stack;
    ASSERT_FALSE(stack.layout.empty());
    stack.makeEngine();
    auto& runtime = *stack.runtime;
    const auto image =
        stack.await(stack.images->pull(std::string(ProjectSandbox::defaultImage), std::nullopt, {}));
    const auto layers = stack.await(stack.images->layers(image));
    ASSERT_FALSE(layers.empty());

    const fs::path tree = setting.scratch / "unpacked";
    stack.await(runtime.unpackLayers(layers, tree.string(), runtime.imageIdentityMap()));
    struct stat info {};
    ASSERT_EQ(::lstat((tree / "usr/bin/node").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, setting.subStart); // the container's root
    ASSERT_EQ(::lstat((tree / "etc/passwd").c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, setting.subStart);
    // A tree of the container's ids the user alone could not delete.
    EXPECT_TRUE(stack.await(runtime.removeTree(tree.string())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(stack.await(runtime.removeTree(tree.string()))); // already gone

    // A corrupt layer fails with the unpacker's reason and leaves nothing.
    const fs::path garbage = setting.scratch / "garbage";
    std::ofstream(garbage) << "not a tar archive at all";
    auto bad = layers;
    bad.push_back({garbage.string(), "application/vnd.oci.image.layer.v1.tar+gzip", "sha256:00"});
    try {
        stack.await(runtime.unpackLayers(bad, tree.string(), runtime.imageIdentityMap()));
        ADD_FAILURE() << "a corrupt layer was unpacked";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sha256:00"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    for (const auto& entry : fs::directory_iterator(setting.scratch))
        EXPECT_EQ(entry.path().filename().string().find(".unpacked"), std::string::npos) << entry.path();

    const std::string name = "img-" + std::to_string(::getpid());
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(name)));
    const auto node = stack.run(name, {"node", "-e", "console.log(1)"});
    EXPECT_EQ(node.out, (RoadLines{"1"})) << (node.err.empty() ? "" : node.err.front());
    EXPECT_EQ(node.ended, ProcessTermination::exited(0));
    EXPECT_TRUE(stack.await(stack.engine->remove(name)));
    // The engine's deletes are finished once it is gone.
    stack.manager.reset();
    stack.await(stack.engine->shutdown());
    stack.engine.reset();
    EXPECT_EQ(stack.runcList(), RoadLines{});
    EXPECT_FALSE(fs::exists(stack.storage.path / "containers/instances" / name));
    // Old trees go the same way; the engine's storage is then the user's own to delete.
    for (const auto& entry : fs::directory_iterator(stack.storage.path / "containers/rootfs"))
        if (fs::is_directory(fs::symlink_status(entry.path())))
            EXPECT_TRUE(stack.await(runtime.removeTree(entry.path().string()))) << entry.path();
}

// The live processes (pid and name) whose real uid is one of `uids`.
RoadLines processesOf(const std::vector<std::uint32_t>& uids) {
    RoadLines left;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line, state, command;
        std::vector<std::string> found;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key, value;
            fields >> key >> value;
            if (key == "Name:") command = value;
            if (key == "State:") state = value;
            if (key == "Uid:") found.push_back(value);
        }
        if (found.empty() || state == "Z") continue;
        for (const auto uid : uids)
            if (found.front() == std::to_string(uid))
                left.push_back(entry.path().filename().string() + " " + command);
    }
    return left;
}

// The root's side: a user of its own with ranges of its own, gone afterwards.
class ThrowawayUser {
public:
    explicit ThrowawayUser(bool withRanges) : dir_("morvane-user") {
        name = "mvu" + std::to_string(::getpid());
        // Ranges that no other run of this test takes at the same time.
        subStart = 2000000 + static_cast<std::uint32_t>(::getpid() % 20000) * 65536;
        home = dir_.path / "home";
        fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const std::string range = std::to_string(subStart) + "-" + std::to_string(subStart + 65535);
        check({"/usr/sbin/useradd", "-M", "-K", "SUB_UID_COUNT=0", "-K", "SUB_GID_COUNT=0", "-d",
               home.string(), "-s", "/bin/sh", name});
        made_ = true;
        if (withRanges) check({"/usr/sbin/usermod", "--add-subuids", range, "--add-subgids", range, name});
        const auto id = run({"/usr/bin/id", "-u", name});
        uid = static_cast<uid_t>(std::atol(id.stdout.c_str()));
        gid = static_cast<gid_t>(std::atol(run({"/usr/bin/id", "-g", name}).stdout.c_str()));
        fs::create_directories(home);
        give(home);
    }
    ~ThrowawayUser() {
        if (made_) run({"/usr/sbin/userdel", name});
    }

    void give(const fs::path& path) const {
        if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot give " + path.string());
    }
    static CompletedRun run(std::vector<std::string> argv) {
        RunToCompletionSpec spec{.path = argv.front(),
                                 .argv = std::move(argv),
                                 .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                 .cwd = "/",
                                 .timeout = std::chrono::seconds(120)};
        return runToCompletion(std::move(spec));
    }
    static void check(std::vector<std::string> argv) {
        const std::string what = argv.front();
        const auto done = run(std::move(argv));
        if (done.spawnError != 0 || done.termination != ProcessTermination::exited(0))
            throw std::runtime_error(what + " failed: " + done.stderr);
    }

    std::string name;
    std::uint32_t subStart = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path home;

private:
    TempDir dir_;
    bool made_ = false;
};

class RuncUserRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making a throwaway user needs root";
        user = std::make_unique<ThrowawayUser>(
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) !=
            "AUserWithoutRangesIsToldSo");
        fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // A tiny image owned as the user's image map says.
        const std::string script = R"SH(set -e
T="$1"
mkdir -p "$T"/bin "$T"/etc "$T"/root "$T"/proc "$T"/sys "$T"/dev "$T"/tmp
for b in sh sleep cat echo id touch true perl; do
  p=$(type -P $b); cp -L "$p" "$T/bin/$b"
  for l in $(ldd "$p" 2>/dev/null | grep -o '/[^ ]*'); do mkdir -p "$T$(dirname $l)"; cp -Ln "$l" "$T$l"; done
done
mkdir -p "$T/usr/lib/x86_64-linux-gnu" && cp -a /usr/lib/x86_64-linux-gnu/perl-base "$T/usr/lib/x86_64-linux-gnu/"
echo 'root:x:0:0::/root:/bin/sh' > "$T/etc/passwd"
chown -R "$2:$2" "$T"
)SH";
        const fs::path scriptFile = scratch.write("make.sh", script);
        ThrowawayUser::check(
            {"/bin/bash", scriptFile.string(), tree().string(), std::to_string(user->subStart)});
        for (const fs::path& p : {userScratch(), userScratch() / "run", userState(), userScratch() / "tmp"}) {
            fs::create_directories(p);
            user->give(p);
        }
        fs::permissions(userScratch() / "run", fs::perms::owner_all);
        // Debian gives everyone /dev/net/tun, which slirp4netns opens; where the machine keeps
        // it to root (as in some build containers), the user's run sees a node of its own there.
        if (::mknod(tun().c_str(), S_IFCHR | 0600, makedev(10, 200)) != 0)
            throw std::runtime_error("cannot make a tun node");
        user->give(tun());
    }

    fs::path tree() const { return scratch.path / "tree"; }
    // Private to the user, as its runtime folder is.
    fs::path userState() const { return userScratch() / "run/state"; }
    fs::path userScratch() const { return scratch.path / "scratch"; }
    fs::path tun() const { return scratch.path / "tun"; }

    // This program run again as the user, for one case of `RuncUserRoadChild`. The user must
    // reach this program and the helpers built beside it: where a folder above the tree is kept
    // to root (a clone under /root, or a home folder of mode 0700), that folder is, in the run's
    // own mount namespace, an empty one anyone may pass that holds the tree alone.
    CompletedRun runAsUser(const std::string& which, const std::string& test) const {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string script = R"SH(set -e
tun="$1"; aside="$2"; tree="$3"; shift 3
mount --bind "$tun" /dev/net/tun
closed=""; walk=""
for part in $(echo "${tree#/}" | tr / ' '); do
  walk="$walk/$part"
  [ "$walk" = "$tree" ] && break
  if [ -z "$closed" ] && [ $(( 0$(stat -c %a "$walk") & 1 )) -eq 0 ]; then closed="$walk"; fi
done
if [ -n "$closed" ]; then
  mkdir -p "$aside"
  mount --bind "$tree" "$aside"
  mount -t tmpfs -o mode=755 morvane-road "$closed"
  mkdir -p "$tree"
  mount --move "$aside" "$tree"
fi
exec "$@"
)SH";
        return ThrowawayUser::run({"/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "road",
                                   tun().string(),
                                   (scratch.path / "tree-aside").string(),
                                   sourceTree().string(),
                                   "/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(user->uid),
                                   "--regid=" + std::to_string(user->gid),
                                   "--init-groups",
                                   "--",
                                   "/usr/bin/env",
                                   "-i",
                                   "HOME=" + user->home.string(),
                                   "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                   "MORVANE_TEST_HELPER_IN_PARENT_NETWORK=1",
                                   std::string(caseVariable) + "=" + which,
                                   "MORVANE_USER_ROAD_STATE=" + userState().string(),
                                   "MORVANE_USER_ROAD_TREE=" + tree().string(),
                                   "MORVANE_USER_ROAD_SCRATCH=" + userScratch().string(),
                                   "MORVANE_USER_ROAD_SUB=" + std::to_string(user->subStart),
                                   "TMPDIR=" + (userScratch() / "tmp").string(),
                                   "MORVANE_DEFAULT_IMAGE_LAYOUT=" + (scratch.path / "image/layout").string(),
                                   self,
                                   "--gtest_filter=RuncUserRoadChild." + test});
    }

    // The case of `RuncUserRoadChild` run as the user, which must pass.
    void passAsUser(const std::string& which, const std::string& test) const {
        const auto child = runAsUser(which, test);
        ASSERT_EQ(child.termination, ProcessTermination::exited(0)) << child.stdout << child.stderr;
        EXPECT_NE(child.stdout.find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout;
    }

    // The containers runc knows in the user's state folder, as the user's runc lists them.
    std::string userRuncList() const {
        return ThrowawayUser::run(
                   {"/usr/sbin/runc", "--root", (userState() / "runc").string(), "list", "--quiet"})
            .stdout;
    }

    TempDir scratch{"morvane-uroad"};
    std::unique_ptr<ThrowawayUser> user;
};

TEST_F(RuncUserRoad, AUsersRelaysWorkAndWhatADeadEngineLeftGoes) {
    ASSERT_NO_FATAL_FAILURE(passAsUser("relay", "RelayAndLeftovers"));
    EXPECT_EQ(userRuncList(), "");
}

TEST_F(RuncUserRoad, AUsersImageUnpacksAndItsContainerRunsNodeAndGoesLeavingNothing) {
    // The default image, where the user may read it.
    const fs::path layout = defaultImageLayout();
    ASSERT_FALSE(layout.empty());
    fs::create_directories(scratch.path / "image");
    ThrowawayUser::check({"/bin/cp", "-a", layout.string(), (scratch.path / "image/layout").string()});
    std::ofstream(scratch.path / "image/complete") << "";
    ThrowawayUser::check({"/bin/chown", "-R", user->name + ":", (scratch.path / "image").string()});

    ASSERT_NO_FATAL_FAILURE(passAsUser("image", "ImageTreesAndEngine"));
    EXPECT_EQ(userRuncList(), "");
    EXPECT_EQ(processesOf({user->uid, user->subStart}), RoadLines{});
    // Nothing of the container's ids is left in the user's temporary folder.
    for (const auto& entry : fs::recursive_directory_iterator(userScratch() / "tmp")) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) EXPECT_EQ(info.st_uid, user->uid) << entry.path();
    }
}

TEST_F(RuncUserRoad, AUserWithoutRangesIsToldSo) {
    ASSERT_NO_FATAL_FAILURE(passAsUser("probe", "Probe"));
}

TEST_F(RuncUserRoad, AUsersContainerStartsRunsWritesAndStopsLeavingNothing) {
    ASSERT_NO_FATAL_FAILURE(passAsUser("lifecycle", "Lifecycle"));
    // Nothing of the user's is left running: runc knows no container, and no process has the
    // user's ids (but for killed containers' mains, which the machine's init reaps).
    EXPECT_EQ(userRuncList(), "");
    EXPECT_EQ(processesOf({user->uid, user->subStart}), RoadLines{});
    EXPECT_TRUE(fs::is_empty(userState() / "containers"));
}

} // namespace
} // namespace morvane
