/*
 * Tests the runc runtime on two levels. The first half feeds text and temporary folders to the
 * helpers that build identity maps, bundle files and control group paths. The second half starts
 * real containers through RuncContainerRuntime, on an image tree made once for the suite and with
 * a fresh state folder and writable layer for each test. Processes run through exec, and their
 * output and exit status come back through runBounded on one io_context. Leftovers are judged from
 * outside the runtime: runc's list, the mounts below the state folder, and files on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Containers/ContainerProcessSupport.h"
#include "MorvaneCore/Containers/CgroupFiles.h"
#include "MorvaneCore/Containers/OCIBundle.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "Process/ProcessTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using RuncLines = std::vector<std::string>;
using Range = IdentityMap::Range;

// --- The bundle's pieces ---------------------------------------------------------------------

TEST(RuncBundle, MappedUserIsCutOutOfTheBaseRange) {
    // The arguments read container uid 501, container gid 20, host uid 1000, host gid 1001. A
    // range is container start, host start, count: ids 0 to 500 keep the base offset of 100000,
    // 501 goes to host 1000, and 502 resumes at 100502. The last count is 65536 - 502 = 65034, so
    // the map still covers 65536 ids.
    const auto map = oci::containerIdentityMap(RuntimeMappedUser{501, 20, 1000, 1001});
    EXPECT_EQ(map.uids, (std::vector<Range>{{0, 100000, 501}, {501, 1000, 1}, {502, 100502, 65034}}));
    // The same cut for the group, at 20: 20 ids below it, and 65536 - 21 = 65515 above.
    EXPECT_EQ(map.gids, (std::vector<Range>{{0, 100000, 20}, {20, 1001, 1}, {21, 100021, 65515}}));
    EXPECT_EQ(map.hostUID(0), 100000u);
    EXPECT_EQ(map.hostUID(65535), 165535u);
    EXPECT_EQ(map.hostUID(65536), std::nullopt);
    // Edges: the first id, and no mapped user at all.
    EXPECT_EQ(oci::containerIdentityMap(RuntimeMappedUser{0, 0, 5, 5}).uids,
              (std::vector<Range>{{0, 5, 1}, {1, 100001, 65535}}));
    EXPECT_EQ(oci::containerIdentityMap(std::nullopt), oci::baseIdentityMap());
}

TEST(RuncBundle, ProcessGetsTheImagePATHOnlyWhenItBringsNone) {
    const std::vector<std::string> image{"LANG=C", "PATH=/image/bin"};
    // PATH is the one variable taken from the image: LANG is absent from both results, and the
    // image's PATH is left out as soon as the process has its own.
    EXPECT_EQ(oci::processEnvironment({"A=1"}, image), (RuncLines{"A=1", "PATH=/image/bin"}));
    EXPECT_EQ(oci::processEnvironment({"PATH=/mine"}, image), (RuncLines{"PATH=/mine"}));
    // Not "PATHX=": only PATH itself counts.
    EXPECT_EQ(oci::processEnvironment({"PATHX=1"}, {}).back().substr(0, 5), "PATH=");
}

TEST(RuncBundle, EnvironmentGoesOnlyIntoTheProcessFile) {
    RuntimeProcessConfig config{
        .argv = {"/bin/true"}, .env = {"TOKEN=secret"}, .workdir = "", .uid = 501, .gid = 20};
    const std::string text = oci::processConfig(config, {});
    EXPECT_NE(text.find("TOKEN=secret"), std::string::npos);
    EXPECT_NE(text.find("\"cwd\":\"/\""), std::string::npos);
    EXPECT_NE(text.find("\"uid\":501"), std::string::npos);
}

// --- Control groups --------------------------------------------------------------------------

TEST(RuncCgroups, FindsTheGroupsOfHybridAndUnifiedHosts) {
    // In a mountinfo line the fourth field is the mounted root and the fifth the mount point; the
    // file system type follows the dash. A hybrid host has v1 mounts for sets of controllers
    // beside a cgroup2 mount.
    const std::string hybridMounts =
        "30 25 0:26 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:28 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    // Each process line is joined to the mount that has its controller: memory at /a/c1 becomes
    // the memory mount plus /a/c1. The line starting with 0:: has no controller list and belongs
    // to the v2 mount.
    const auto hybrid = cgroup::groupsFrom("4:memory:/a/c1\n2:cpu,cpuacct:/c1\n0::/c1\n", hybridMounts);
    EXPECT_EQ(hybrid.memoryV1, fs::path("/sys/fs/cgroup/memory/a/c1"));
    EXPECT_EQ(hybrid.cpuacctV1, fs::path("/sys/fs/cgroup/cpu,cpuacct/c1"));
    EXPECT_EQ(hybrid.unified, fs::path("/sys/fs/cgroup/unified/c1"));

    const auto unified =
        cgroup::groupsFrom("0::/user.slice/c2\n", "40 1 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    EXPECT_FALSE(unified.memoryV1);
    EXPECT_EQ(unified.unified, fs::path("/sys/fs/cgroup/user.slice/c2"));
    // A mount whose root is a subfolder shows the groups below it.
    const auto nested = cgroup::groupsFrom(
        "4:memory:/outer/c3\n", "30 25 0:26 /outer /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    // The mount shows the hierarchy from /outer down, so that prefix is cut from /outer/c3 before
    // the rest is joined to the mount point. Without the cut, the path would name a folder the
    // mount does not show.
    EXPECT_EQ(nested.memoryV1, fs::path("/sys/fs/cgroup/memory/c3"));
}

// A unified hierarchy in a folder, as systemd lays out a user's groups, the user's manager
// (and what is below it) given to `owner`.
struct DelegationFixture {
    static constexpr uid_t owner = 4242;
    TempDir dir{"morvane-deleg"};
    fs::path mount = dir.path / "cg";
    std::string own = "/user.slice/user-4242.slice/user@4242.service/app.slice/run.scope";
    fs::path manager = mount / "user.slice/user-4242.slice/user@4242.service";

    DelegationFixture() {
        // The folders above manager stay with the user running the test, which is root where this
        // fixture is used, so manager is the topmost group that owner holds.
        fs::create_directories(mount / own.substr(1));
        for (const fs::path& group : {manager, manager / "app.slice", manager / "app.slice/run.scope"}) {
            for (const char* file : {"cgroup.procs", "cgroup.subtree_control", "cgroup.controllers"})
                std::ofstream(group / file) << "";
            chownAll(group, owner);
        }
        std::ofstream(manager / "cgroup.controllers") << "cpu memory pids\n";
    }
    // Changes one group's folder and the files directly in it, but not its subgroups, so a test
    // can hand levels over separately. The uid serves as the gid too.
    static void chownAll(const fs::path& group, uid_t uid) {
        EXPECT_EQ(::lchown(group.c_str(), uid, uid), 0);
        for (const auto& entry : fs::directory_iterator(group))
            if (entry.is_regular_file()) EXPECT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    }
    std::string mountinfo() const { return "40 1 0:30 / " + mount.string() + " rw - cgroup2 cgroup2 rw\n"; }
};

TEST(RuncCgroups, AUsersDelegatedSubtreeIsTheTopmostGroupItOwns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the fixture's groups to another user needs root";
    DelegationFixture f;
    const auto search = cgroup::findDelegation("0::" + f.own + "\n", f.mountinfo(), f.owner);
    ASSERT_TRUE(search.found) << search.why;
    EXPECT_EQ(search.found->folder, f.manager);
    EXPECT_EQ(search.found->controllers, (RuncLines{"cpu", "memory", "pids"}));

    struct Case {
        const char* name;
        std::function<void(DelegationFixture&)> change;
        std::string procCgroup; // empty: the fixture's own group
        std::string mountinfo;  // empty: the fixture's hierarchy
        std::string why;
    };
    const std::string hybrid = "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    const Case cases[] = {
        {"another user's groups",
         [](auto& fx) {
             DelegationFixture::chownAll(fx.manager / "app.slice/run.scope", 0);
             DelegationFixture::chownAll(fx.manager / "app.slice", 0);
             DelegationFixture::chownAll(fx.manager, 0);
         },
         "", "", "delegates no control group to it"},
        {"memory kept in v1", {}, "", "HYBRID", "cgroup v1"},
        {"no unified group", {}, "4:memory:/x\n", "", "no cgroup v2 group"},
        {"no memory controller",
         [](auto& fx) { std::ofstream(fx.manager / "cgroup.controllers") << "pids\n"; }, "", "",
         "has no memory controller (it has: pids)"},
        {"control files kept from the user",
         [](auto& fx) { EXPECT_EQ(::lchown((fx.manager / "cgroup.procs").c_str(), 0, 0), 0); }, "", "",
         "keeps cgroup.procs from the user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelegationFixture fx;
        if (c.change) c.change(fx);
        // HYBRID is a marker of this table: it puts a v1 memory mount ahead of the fixture's v2
        // mount, so memory is held by v1 and the user's v2 group cannot limit it.
        const std::string mounts = c.mountinfo == "HYBRID" ? hybrid + fx.mountinfo() : fx.mountinfo();
        const auto none = cgroup::findDelegation(c.procCgroup.empty() ? "0::" + fx.own + "\n" : c.procCgroup,
                                                 mounts, fx.owner);
        EXPECT_FALSE(none.found);
        EXPECT_NE(none.why.find(c.why), std::string::npos) << none.why;
    }
}

TEST(RuncCgroups, TheContainersGroupGoesUnderTheDelegationWithItsControllers) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the fixture's groups to another user needs root";
    DelegationFixture f;
    const auto search = cgroup::findDelegation("0::" + f.own + "\n", f.mountinfo(), f.owner);
    ASSERT_TRUE(search.found);
    // A group whose controller files cannot be written hands nothing down.
    try {
        // The fixture is an ordinary folder, so making a subfolder does not bring control files
        // into being as the kernel's cgroup file system does. The call makes morvane-containers
        // but finds no cgroup.subtree_control in it, and has to throw.
        cgroup::prepareDelegatedParent(*search.found, "morvane-containers");
        ADD_FAILURE() << "handed down without the group's files";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("morvane-containers"), std::string::npos) << e.what();
    }
    // Plays the kernel's part by adding the missing file; the folder is there from the failed
    // call.
    std::ofstream(f.manager / "morvane-containers/cgroup.subtree_control") << "";
    const auto parent = cgroup::prepareDelegatedParent(*search.found, "morvane-containers");
    EXPECT_EQ(parent.folder, f.manager / "morvane-containers");
    EXPECT_EQ(parent.hierarchyPath, "/user.slice/user-4242.slice/user@4242.service/morvane-containers");
    EXPECT_TRUE(parent.cpu);

    // runc is told the group, and left without the cpu limit where cpu is not delegated.
    oci::BundleInputs inputs{.hostname = "c", .rootfs = "/r", .args = {"/bin/true"}, .memoryBytes = 1 << 20};
    inputs.cgroupsPath = parent.hierarchyPath + "/c";
    // Drops the quota alone: the pids limit stays, as checked below. Turning limits off as a whole
    // also drops cgroupsPath.
    inputs.cpuLimit = false;
    const std::string text = oci::bundleConfig(inputs);
    EXPECT_NE(text.find("\"cgroupsPath\":\"" + parent.hierarchyPath + "/c\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"quota\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"pids\""), std::string::npos) << text;
    inputs.limits = false;
    EXPECT_EQ(oci::bundleConfig(inputs).find("cgroupsPath"), std::string::npos);
}

TEST(RuncCgroups, ReadsStatisticsFromVersionOneFiles) {
    TempDir dir("morvane-cg");
    fs::create_directories(dir.path / "mem/exec-1");
    fs::create_directories(dir.path / "cpu");
    const auto put = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
    // The kernel counts cpuacct.usage in nanoseconds, so 2500000 reads as 2500 microseconds.
    put(dir.path / "cpu/cpuacct.usage", "2500000\n");
    put(dir.path / "mem/memory.usage_in_bytes", "1000\n");
    put(dir.path / "mem/memory.limit_in_bytes", "67108864\n");
    put(dir.path / "mem/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
    // exec-1 is a subgroup with a kill of its own; the container's total is 2 + 1 = 3.
    put(dir.path / "mem/exec-1/memory.oom_control", "oom_kill_disable 0\noom_kill 1\n");
    cgroup::Groups groups{.memoryV1 = dir.path / "mem", .cpuacctV1 = dir.path / "cpu"};
    const auto stats = cgroup::read(groups);
    EXPECT_EQ(stats.cpuUsageMicros, 2500u);
    ASSERT_TRUE(stats.memory);
    EXPECT_EQ(stats.memory->usageBytes, 1000u);
    EXPECT_EQ(stats.memory->limitBytes, 67108864u);
    // The per-process groups' kills are the container's too.
    EXPECT_EQ(stats.oomKills, 3);
    // An unlimited group reads as the host's memory, never as 2^63.
    put(dir.path / "mem/memory.limit_in_bytes", "9223372036854771712\n");
    // The huge v1 limit is how the kernel says unlimited: 2^63 - 1 rounded down to a whole
    // 4096-byte page. Passed on as it is, it would make any share of usage to limit meaningless.
    EXPECT_LT(cgroup::read(groups).memory->limitBytes, 9223372036854771712ull);

    // The balloon's target is the v1 soft limit; with no memory group there is nothing to set.
    put(dir.path / "mem/memory.soft_limit_in_bytes", "");
    EXPECT_TRUE(cgroup::setMemoryTarget(groups, 4096));
    EXPECT_EQ(dir.read("mem/memory.soft_limit_in_bytes"), "4096");
    EXPECT_FALSE(cgroup::setMemoryTarget(cgroup::Groups{}, 4096));
}

// --- Real containers -------------------------------------------------------------------------

// A tiny image: a few host programs and their libraries, owned as the base map says.
class ImageTree {
public:
    ImageTree() : dir_("morvane-img") {
        // Programs are copied with links followed, and each library ldd names goes to the same
        // path under the tree, so the dynamic loader finds it inside the container; -n leaves a
        // library that an earlier program brought. The chown comes last so that it covers all the
        // files, and 100000 is the host id of container root in the base map. With set -e, a
        // failing step makes the constructor throw.
        const std::string script = R"SH(set -e
T="$1"
mkdir -p "$T"/bin "$T"/etc "$T"/root "$T"/proc "$T"/sys "$T"/dev "$T"/tmp
for b in bash sh sleep cat echo id ls touch stat head dd true perl; do
  p=$(type -P $b); cp -L "$p" "$T/bin/$b"
  for l in $(ldd "$p" 2>/dev/null | grep -o '/[^ ]*'); do mkdir -p "$T$(dirname $l)"; cp -Ln "$l" "$T$l"; done
done
# perl's base modules: a client of Unix sockets inside the container.
mkdir -p "$T/usr/lib/x86_64-linux-gnu" && cp -a /usr/lib/x86_64-linux-gnu/perl-base "$T/usr/lib/x86_64-linux-gnu/"
echo 'root:x:0:0::/root:/bin/sh' > "$T/etc/passwd"
chown -R 100000:100000 "$T"
)SH";
        const fs::path scriptFile = dir_.write("make.sh", script);
        const std::string command = "/bin/bash " + scriptFile.string() + " " + tree().string();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the image tree");
    }
    fs::path tree() const { return dir_.path / "tree"; }

private:
    TempDir dir_;
};

class RuncContainers : public ::testing::Test {
protected:
    // The tree is shared by the tests of the suite; this holds because containers write to their
    // own upper folder and not to the image.
    static void SetUpTestSuite() { image_ = new ImageTree(); }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }

    void SetUp() override {
        // The containers' root resolves its own root folder through the state folder.
        fs::permissions(state.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The overlay file system needs its upper and work folders on the same mount, so both sit
        // in scratch. They stay outside the state folder, which lets the writable layer outlive
        // the container.
        fs::create_directories(scratch.path / "upper");
        fs::create_directories(scratch.path / "work");
        runtime = std::make_unique<RuncContainerRuntime>(
            RuncContainerRuntime::Options{.stateDirectory = state.path});
    }
    // A test may have reset runtime to play a dead engine, so it can be null here. Stopping a
    // container that does not run is allowed, which covers tests that stopped it themselves or
    // never started one.
    void TearDown() override {
        if (runtime) runBounded(io, runtime->stop(name));
    }

    RuntimeContainerConfig config() const {
        return {.name = name,
                .imageTree = image_->tree().string(),
                .upperDir = (scratch.path / "upper").string(),
                .workDir = (scratch.path / "work").string(),
                .initArgs = {"/bin/sleep", "100000"},
                .imageEnv = {"PATH=/bin", "LANG=C"}};
    }
    void start(RuntimeContainerConfig c) { runBounded(io, runtime->start(std::move(c))); }
    std::shared_ptr<ProcessHandle> exec(RuntimeProcessConfig c) {
        return runBounded(io, runtime->exec(name, std::move(c)));
    }
    std::shared_ptr<ProcessHandle> sh(const std::string& script, std::uint32_t uid = 0) {
        return exec({.argv = {"/bin/sh", "-c", script}, .uid = uid, .gid = uid});
    }
    ProcessOutcome finish(const std::shared_ptr<ProcessHandle>& p) { return runBounded(io, outcomeOf(p)); }
    std::string startFailure(RuntimeContainerConfig c) {
        try {
            start(std::move(c));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "the start did not fail";
        return {};
    }
    RuncLines runcList() const { return morvane::testing::runcList(state.path / "runc"); }
    bool mountedUnderState() const { return mountedUnder(state.path); }

    static inline ImageTree* image_ = nullptr;
    // Destroyed last, as it is declared before the folders and the runtime. The runtime goes
    // first, while its folders are still there.
    asio::io_context io;
    TempDir state{"mvr"};
    TempDir scratch{"morvane-ctr"};
    std::string name = "t-" + std::to_string(::getpid()) + "-canary";
    std::unique_ptr<RuncContainerRuntime> runtime;
};

TEST_F(RuncContainers, TheMachineCanRunThem) {
    EXPECT_EQ(runBounded(io, runtime->unsupportedReason()), std::nullopt);
    EXPECT_EQ(runtime->gatewayAddress(), "10.0.2.2");
}

TEST_F(RuncContainers, ExecStreamsOutputAndExitCodesAndRestartKeepsTheWritableLayer) {
    start(config());
    const auto o = finish(sh("echo out; echo err >&2; echo kept > /data.txt; exit 3"));
    EXPECT_EQ(o.out, RuncLines{"out"});
    EXPECT_EQ(o.err, RuncLines{"err"});
    EXPECT_EQ(o.ended, ProcessTermination::exited(3));

    // The image's PATH reaches a process that brings none; the network is set up.
    const auto env = finish(exec({.argv = {"/bin/sh", "-c", "echo $PATH; cat /etc/resolv.conf; id -u"}}));
    EXPECT_EQ(env.out, (RuncLines{"/bin", "nameserver 10.0.2.3", "0"}));
    // slirp4netns routes the container's traffic through its gateway.
    const auto route =
        finish(exec({.argv = {"/bin/bash", "-c",
                              "while read i d g rest; do [ $i = tap0 ] && [ $d = 00000000 ] && "
                              "[ $g = 0202000A ] && echo via-gateway; done < /proc/net/route"}}));
    // The route table prints addresses as hex in little-endian order: 0202000A is the bytes 0A 00
    // 02 02, the gateway's address, and destination 00000000 marks the default route. The loop
    // prints via-gateway for such a line on tap0.
    EXPECT_EQ(route.out, RuncLines{"via-gateway"});
    const auto own = finish(exec({.argv = {"/bin/sh", "-c", "echo $TOKEN $PATH; pwd"},
                                  .env = {"TOKEN=abc", "PATH=/usr/bin:/bin"},
                                  .workdir = "/tmp"}));
    EXPECT_EQ(own.out, (RuncLines{"abc /usr/bin:/bin", "/tmp"}));

    runBounded(io, runtime->stop(name));
    // stop takes down the mounts and runc's record but leaves upper alone, since that folder is
    // the caller's. The next start with the same config finds data.txt there.
    EXPECT_TRUE(fs::exists(scratch.path / "upper/data.txt"));
    EXPECT_TRUE(runcList().empty());
    EXPECT_FALSE(mountedUnderState());
    // A stopped container takes no process.
    EXPECT_THROW(sh("true"), std::runtime_error);

    start(config());
    EXPECT_EQ(finish(sh("cat /data.txt")).out, RuncLines{"kept"});
}

TEST_F(RuncContainers, TheMappedUserWritesMountedFilesAsTheirHostOwner) {
    TempDir work("morvane-work");
    ASSERT_EQ(::chown(work.path.c_str(), 1234, 1235), 0);
    auto c = config();
    // One host folder is mounted twice, writable and read-only, so one run shows that the refusal
    // belongs to the mount and not to the folder's permissions.
    c.mounts = {{work.path.string(), "/work", false}, {work.path.string(), "/ro", true}};
    // Container user 501 becomes host user 1234, and group 501 becomes 1235. These are the owner
    // and group set on the folder above, so the user can write there without wider permissions.
    c.mappedUser = RuntimeMappedUser{501, 501, 1234, 1235};
    start(c);
    const auto o = finish(sh("id -u; id -g; echo x > /work/by-user; echo y > /ro/denied", 501));
    EXPECT_EQ(o.out, (RuncLines{"501", "501"}));
    EXPECT_FALSE(o.err.empty()); // the read-only mount refused the write
    struct stat info {};
    ASSERT_EQ(::stat((work.path / "by-user").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 1235u);
    EXPECT_FALSE(fs::exists(work.path / "denied"));
    // Container root is no host root.
    ASSERT_EQ(finish(sh("touch /work/by-root")).ended, ProcessTermination::exited(0));
    ASSERT_EQ(::stat((work.path / "by-root").c_str(), &info), 0);
    // Uid 0 in the container is outside the cut-out for 501 and keeps the base offset, 100000 + 0.
    EXPECT_EQ(info.st_uid, 100000u);
}

// What a container's root may do stays inside: no new privileges, the deny list loaded, /sys and
// /proc/sys read-only, the host's processes out of sight.
TEST_F(RuncContainers, TheContainersRootIsConfined) {
    start(config());
    // Each write attempt runs in a subshell, so its error text is dropped and its failure leads to
    // the echo. The last step counts the numeric folders in /proc: a private pid namespace shows a
    // handful, where a host would normally show far more than ten.
    const auto o = finish(
        exec({.argv = {"/bin/bash", "-c",
                       "while read k v; do case $k in NoNewPrivs:|Seccomp:) echo $k$v;; esac; "
                       "done < /proc/self/status; "
                       "(echo 1 > /sys/kernel/profiling) 2>/dev/null || echo sys-read-only; "
                       "(echo 1 > /proc/sys/kernel/sysrq) 2>/dev/null || echo proc-sys-read-only; "
                       "n=0; for p in /proc/[0-9]*; do n=$((n+1)); done; [ $n -lt 10 ] && echo few"}}));
    EXPECT_EQ(o.out, (RuncLines{"NoNewPrivs:1", "Seccomp:2", "sys-read-only", "proc-sys-read-only", "few"}));
}

TEST_F(RuncContainers, StdinAndSignalsReachTheProcessInside) {
    start(config());
    const auto cat = exec({.argv = {"/bin/cat"}});
    EXPECT_GT(cat->processID(), 0);
    EXPECT_LT(cat->processID(), 100); // the pid inside the container's own namespace
    runBounded(io, cat->writeLine("ping"));
    // cat ends at end of input, so without this the wait for its outcome would not finish.
    cat->closeStdin();
    const auto echoed = finish(cat);
    EXPECT_EQ(echoed.out, RuncLines{"ping"});
    EXPECT_EQ(echoed.ended, ProcessTermination::exited(0));

    // exec replaces the shell, so the signal reaches sleep itself and not a shell that waits for
    // it.
    const auto sleeper = sh("exec /bin/sleep 1000");
    sleeper->sendSignal(SIGTERM);
    // A death by signal comes back as 128 plus its number: SIGTERM is 15, so 143, and SIGKILL
    // below gives 137.
    EXPECT_EQ(runBounded(io, sleeper->wait()), 128 + SIGTERM);

    // A group signal also ends what the process started.
    const auto parent = sh("/bin/sleep 1000 & echo started; wait");
    // Waiting for this line makes sure that the sleeper was started before the signal is sent.
    EXPECT_EQ(runBounded(io, parent->stdoutLines().next()), std::optional<std::string>("started"));
    parent->signalGroup(SIGKILL);
    EXPECT_EQ(runBounded(io, parent->wait()), 128 + SIGKILL);
    // The sleeper it started went with it.
    const auto sleepers =
        finish(exec({.argv = {"/bin/bash", "-c",
                              "n=0; for p in /proc/[0-9]*/cmdline; do mapfile -d '' a < $p; "
                              "[ \"${a[1]}\" = 1000 ] && n=$((n+1)); done; echo $n"}}));
    // mapfile splits each command line at its zero bytes, so a[1] is the first argument. The match
    // is on exactly 1000; the container's init sleeps for 100000 and is not counted.
    EXPECT_EQ(sleepers.out, RuncLines{"0"});
}

TEST_F(RuncContainers, OverTheContainersMemoryLimitAProcessIsKilledAndCounted) {
    auto c = config();
    c.memoryBytes = 64ull << 20;
    start(c);
    // dd holds one whole block in memory and fills it from /dev/zero, so bs=200M asks for about
    // three times the 64 MiB limit.
    const auto o = finish(sh("/bin/dd if=/dev/zero of=/dev/null bs=200M count=1"));
    EXPECT_EQ(o.ended, ProcessTermination::exited(137));
    const auto stats = runBounded(io, runtime->statistics(name));
    ASSERT_TRUE(stats);
    EXPECT_GE(stats->oomKills.value_or(0), 1);
    ASSERT_TRUE(stats->memory);
    EXPECT_EQ(stats->memory->limitBytes, 64ull << 20);
    EXPECT_TRUE(stats->cpuUsageMicros);
    runBounded(io, runtime->setMemoryTarget(name, 32ull << 20));
}

TEST_F(RuncContainers, APerProcessLimitKillsOnlyThatProcess) {
    start(config());
    // read blocks until a line arrives, so this process is alive while the other is killed and can
    // answer afterwards.
    const auto bystander = sh("read line; echo still $line");
    // The 100 MiB block passes this process's own 32 MiB limit, while the fixture's config sets no
    // memory limit for the container.
    const auto hog = exec({.argv = {"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=100M", "count=1"},
                           .memoryLimitBytes = 32ull << 20});
    EXPECT_EQ(runBounded(io, hog->wait()), 137);
    runBounded(io, bystander->writeLine("here"));
    const auto o = finish(bystander);
    EXPECT_EQ(o.out, RuncLines{"still here"});
    EXPECT_EQ(o.ended, ProcessTermination::exited(0));
    EXPECT_GE(runBounded(io, runtime->statistics(name))->oomKills.value_or(0), 1);
}

// Sends the message, closes the sending half so the server sees its end, then reads until the
// other side closes. An empty result means that the connection was made but brought no answer,
// which differs from "connect failed".
std::string relayRoundTrip(const std::string& path, const std::string& message) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // The relay may already have closed a connection the host refused.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    ::close(fd);
    return reply;
}

TEST_F(RuncContainers, ARelayReachesAHostServerThatStartsAfterTheContainer) {
    const std::string host = (scratch.path / "host.sock").string();
    auto c = config();
    c.relays = {{host, "/run/morvane/control.sock"}};
    c.mappedUser = RuntimeMappedUser{501, 501, 1234, 1235};
    start(c);
    const std::string relayed = (state.path / "containers" / name / "relay/control.sock").string();
    struct stat info {};
    ASSERT_EQ(::stat(relayed.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 100000u); // the container's root, not the host's
    EXPECT_EQ(info.st_gid, 1235u);   // and the mapped user's group
    // Connecting to a Unix socket takes write permission, so 0660 admits the container's root as
    // owner and the mapped user through the group, and gives other users nothing.
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    const auto client = [&](std::uint32_t uid) {
        // The client ignores SIGPIPE because the relay may close before ping is written, and a
        // death by signal would hide the result. shutdown($s, 1) ends its sending side, an unset
        // $/ reads the whole reply, and an empty one is printed as closed.
        return finish(exec(
            {.argv =
                 {"/bin/perl", "-MIO::Socket::UNIX", "-e",
                  "$SIG{PIPE} = 'IGNORE'; my $s = IO::Socket::UNIX->new(Peer => '/run/morvane/control.sock') "
                  "or die qq(connect: $!); print $s 'ping'; shutdown($s, 1); "
                  "local $/; my $r = <$s>; print length($r // q()) ? qq($r\n) : qq(closed\n)"},
             .uid = uid,
             .gid = uid}));
    };
    // Nobody listens yet: the guest's connection just closes.
    EXPECT_EQ(client(501).out, RuncLines{"closed"});
    for (std::uint32_t uid : {501u, 0u}) {
        serveOnce(host);
        const auto o = client(uid);
        EXPECT_EQ(o.out, RuncLines{"pong:ping"}) << "as " << uid << ": " << (o.err.empty() ? "" : o.err[0]);
    }
    // The host's end is the relay's: a host client goes the same way.
    serveOnce(host);
    EXPECT_EQ(relayRoundTrip(relayed, "host"), "pong:host");
}

TEST_F(RuncContainers, SocketsWorkWhateverTheLengthsOfTheStateFolderAndTheName) {
    // Each socket's path is well past what a socket address holds (107 bytes): the relay's
    // under the container's folder, the exec agent's beside it, and the host's own.
    const fs::path longState = state.path / std::string(60, 's');
    fs::create_directory(longState);
    fs::permissions(longState, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path hostFolder = scratch.path / std::string(100, 'h');
    fs::create_directory(hostFolder);
    const std::string host = (hostFolder / "host.sock").string();
    runBounded(io, runtime->stop(name));
    runtime =
        std::make_unique<RuncContainerRuntime>(RuncContainerRuntime::Options{.stateDirectory = longState});
    // TearDown stops name on the current runtime, so both have to be replaced before the start for
    // the cleanup to find this container.
    name = "t-" + std::to_string(::getpid()) + "-morvane-scr-0123abcd-a-long-agent-label-canary";
    auto c = config();
    c.relays = {{host, "/run/morvane/control.sock"}};
    start(c);
    // sun_path holds 108 bytes with the closing zero, so a longer path does not fit in a socket
    // address. The check keeps the test from passing on paths that would have fitted.
    ASSERT_GT((longState / "containers" / name / "relay/control.sock").string().size(), 108u);

    EXPECT_EQ(finish(sh("echo inside")).out, RuncLines{"inside"});
    // The host's server listens on its long path through its folder, as the relay reaches it.
    const int folder = ::open(hostFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Going through the open folder's descriptor makes the address short:
    // /proc/self/fd/N/host.sock names the same socket as the long path. The descriptor has to stay
    // open while the address is in use, hence the late close.
    serveOnce("/proc/self/fd/" + std::to_string(folder) + "/host.sock");
    const auto o = finish(exec(
        {.argv = {"/bin/perl", "-MIO::Socket::UNIX", "-e",
                  "my $s = IO::Socket::UNIX->new(Peer => '/run/morvane/control.sock') or die qq(connect: "
                  "$!); print $s 'ping'; shutdown($s, 1); local $/; my $r = <$s>; print qq($r\n)"}}));
    ::close(folder);
    EXPECT_EQ(o.out, RuncLines{"pong:ping"}) << (o.err.empty() ? "" : o.err[0]);
}

TEST_F(RuncContainers, LeftoversOfAnEngineThatDiedAreRemovedAtTheNextStart) {
    start(config());
    ASSERT_EQ(finish(sh("echo keep > /kept")).ended, ProcessTermination::exited(0));
    runtime.reset(); // as if the engine was killed: no stop
    // Dropping the runtime object does not end the container, so runc still lists it and the next
    // engine has something to clean up.
    EXPECT_EQ(runcList(), RuncLines{name});

    runtime =
        std::make_unique<RuncContainerRuntime>(RuncContainerRuntime::Options{.stateDirectory = state.path});
    runBounded(io, runtime->removeLeftovers());
    EXPECT_TRUE(runcList().empty());
    EXPECT_FALSE(mountedUnderState());
    EXPECT_FALSE(fs::exists(state.path / "containers" / name));
    // The sweep removes the container, its mounts and its state folder, but the writable layer
    // lies outside and is kept for the next start.
    EXPECT_TRUE(fs::exists(scratch.path / "upper/kept"));
    start(config());
    EXPECT_EQ(finish(sh("cat /kept")).out, RuncLines{"keep"});
}

// Two engines on one machine share the state folder, as two instances of the app (or the
// engines of the mesh tests) do: one's start sweeps only what no running engine holds.
TEST_F(RuncContainers, AnotherEnginesStartLeavesTheContainersThisOneRunsAlone) {
    start(config());
    // A process that outlives the other's sweep, on the exec agent's connection.
    const auto cat = exec({.argv = {"/bin/cat"}});
    auto other =
        std::make_unique<RuncContainerRuntime>(RuncContainerRuntime::Options{.stateDirectory = state.path});
    // The sweep is run by an engine that did not start this container, so it has to find out by
    // itself that another one still holds it.
    runBounded(io, other->removeLeftovers());
    EXPECT_EQ(runcList(), RuncLines{name});
    EXPECT_TRUE(fs::exists(state.path / "containers" / name / "rootfs/bin"));
    runBounded(io, cat->writeLine("still here"));
    cat->closeStdin();
    const auto echoed = finish(cat);
    EXPECT_EQ(echoed.out, RuncLines{"still here"});
    EXPECT_EQ(echoed.ended, ProcessTermination::exited(0));

    // Nor may it take the name over, which would remove the container as an earlier run's.
    std::string refused;
    try {
        runBounded(io, other->start(config()));
    } catch (const std::runtime_error& e) {
        refused = e.what();
    }
    EXPECT_NE(refused.find("already runs in another instance of Morvane"), std::string::npos) << refused;
    EXPECT_EQ(finish(sh("echo alive")).out, RuncLines{"alive"});

    // Once this engine is gone without a stop, its container is the other's to remove.
    runtime.reset();
    // The same call on the same object now removes the container; what changed is that its holder
    // is gone.
    runBounded(io, other->removeLeftovers());
    EXPECT_TRUE(runcList().empty());
    EXPECT_FALSE(mountedUnderState());
    EXPECT_FALSE(fs::exists(state.path / "containers" / name));
    EXPECT_TRUE(fs::is_empty(state.path / "holds"));
}

TEST_F(RuncContainers, FailuresSayWhatFailedAndLeaveNothingBehind) {
    auto missingInit = config();
    missingInit.initArgs = {"/bin/not-there"};
    const std::string text = startFailure(missingInit);
    EXPECT_NE(text.find("runc could not start the container"), std::string::npos) << text;
    EXPECT_NE(text.find("not-there"), std::string::npos) << text; // runc's own words
    // A failed start has to undo its own steps, as no stop comes before these checks: nothing in
    // runc's list, no mount, no folder.
    EXPECT_TRUE(runcList().empty());
    EXPECT_FALSE(mountedUnderState());
    EXPECT_FALSE(fs::exists(state.path / "containers" / name));

    auto missingMount = config();
    missingMount.mounts = {{(scratch.path / "absent").string(), "/work", false}};
    EXPECT_NE(startFailure(missingMount).find("does not exist"), std::string::npos);
    auto badName = config();
    badName.name = "../escape";
    EXPECT_NE(startFailure(badName).find("cannot name a container"), std::string::npos);
    EXPECT_FALSE(mountedUnderState());

    // Reports about a container that does not run answer nothing.
    EXPECT_EQ(runBounded(io, runtime->statistics("not-running")), std::nullopt);
    runBounded(io, runtime->setMemoryTarget("not-running", 1 << 20));
    runBounded(io, runtime->stop("not-running"));

    // A process that cannot start says why; the container stays usable.
    start(config());
    try {
        exec({.argv = {"/bin/missing-tool"}});
        ADD_FAILURE() << "the exec did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing-tool"), std::string::npos) << e.what();
    }
    EXPECT_EQ(finish(sh("echo fine")).out, RuncLines{"fine"});
    // The process file holds the environment, which can carry secrets, so it must not outlast the
    // exec.
    EXPECT_FALSE(fs::exists(state.path / "containers" / name / "exec-1.json")); // no environment left on disk
}

} // namespace
} // namespace morvane
