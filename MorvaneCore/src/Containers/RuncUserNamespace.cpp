/*
 * Lets an unprivileged user work with a whole range of ids by keeping a small holder process alive
 * in its own user and mount namespace. The ranges are parsed from /etc/subuid and /etc/subgid, and
 * open() hands them to unshare and waits until the holder reports in. After that, commands join
 * the holder's namespaces through nsenter, and host ids are translated to the ids seen there. The
 * destructor ends the holder. A separate check tries each prerequisite and returns readable
 * reasons, with an empty list when nothing is missing.
 */
#include "MorvaneCore/Containers/RuncUserNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "HelperSpawn.h"
#include "MorvaneCore/Process/ProcessScratchFolder.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t maxContainerIDs = 65536;
// Bounds the whole wait in open(), not each read from the holder.
constexpr auto holderReadyTimeout = std::chrono::seconds(10);
// Exit code of the overlay trial when the mount itself fails (unshare's own failures are 1).
constexpr int overlayRefused = 7;

// A file that cannot be opened gives an empty string, not an error. Callers rely on this: no
// /etc/subuid means no range, and an absent sysctl file does not compare equal to "0".
std::string wholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps the end of long output, at most 2000 bytes, since a tool's last lines usually tell why it
// failed. It also strips the newline from sysctl files, so that "0\n" compares equal to "0".
std::string trimmedTail(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return text;
}

// Searches fixed folders instead of PATH, as an ordinary user's PATH often lacks the sbin ones.
// The first executable match wins; an empty string means not found.
std::string findTool(const char* name) {
    for (const char* folder :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string candidate = std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The whole text must be one decimal number that fits 32 bits: "65536" passes, while "", "-1",
// "65536x" and "4294967296" give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The part of a range that is really mapped: a count of 100000 gives 65536, a count of 1000 stays
// 1000. The maps passed to unshare and the id translation both go through here and must keep
// agreeing on it.
std::uint32_t usable(const SubordinateRange& range) {
    return std::min(range.count, maxContainerIDs);
}

CompletedRun runTool(std::vector<std::string> argv, std::chrono::seconds timeout) {
    RunToCompletionSpec spec;
    // Copied before argv is moved away on the next statement; argv must not be empty.
    spec.path = argv.front();
    spec.argv = std::move(argv);
    spec.environment = {std::string(toolPATH)};
    spec.cwd = "/";
    spec.timeout = timeout;
    return runToCompletion(std::move(spec));
}

// Success needs all three: the tool started, it exited by itself, and its status was 0. The status
// alone does not tell, as it has meaning only for a run that exited.
bool ran(const CompletedRun& run) {
    return run.spawnError == 0 && run.end == CompletedRun::End::exited && run.termination.status == 0;
}

// Falls back to the decimal uid when the lookup fails or the user has no entry. The name points
// into the local buffer, so it is returned as a string copy.
std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// Mounts an overlay in a user namespace of its own, the way the holder will.
std::optional<std::string> overlayTrial(const std::string& unshare) {
    fs::path folder;
    try {
        folder = makeProcessScratchFolder("morvane-overlay");
    } catch (const std::system_error& e) {
        return "no folder for an overlay trial: " + e.code().message();
    }
    std::error_code ec;
    for (const char* part : {"lower", "upper", "work", "merged"})
        fs::create_directory(folder / part, ec);
    const std::string script = "mount -t overlay overlay -o lowerdir=" + (folder / "lower").string() +
                               ",upperdir=" + (folder / "upper").string() +
                               ",workdir=" + (folder / "work").string() + " " + (folder / "merged").string() +
                               " || exit " + std::to_string(overlayRefused);
    // The shell exits with overlayRefused only when mount fails, so that status separates a
    // refused overlay from a namespace that could not be made at all. The mount lives in the
    // trial's own mount namespace and does not appear in the folder removed below.
    const auto run = runTool({unshare, "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script},
                             std::chrono::seconds(20));
    fs::remove_all(folder, ec);
    if (ran(run)) return std::nullopt;
    if (run.spawnError == 0 && run.end == CompletedRun::End::exited &&
        run.termination.status == overlayRefused)
        return "overlay cannot be mounted inside a user namespace: " + trimmedTail(run.stderr);
    return "unprivileged user namespaces are not allowed: " + trimmedTail(run.stderr);
}

} // namespace

// Picks the largest valid range among the "owner:start:count" lines whose owner is the name or the
// decimal id. With name "ann" and id 1000, "ann:100000:65536" and "1000:300000:1000" both match,
// and the first is returned for its larger count. On equal counts the earlier line stays.
// Malformed lines are skipped, so one bad entry does not hide a good one.
std::optional<SubordinateRange> subordinateRange(std::string_view text, std::string_view name,
                                                 std::uint32_t id) {
    std::optional<SubordinateRange> best;
    const std::string idText = std::to_string(id);
    std::size_t at = 0;
    while (at <= text.size()) {
        // The last line may lack a newline: end is then the text's size, and at moves one past it,
        // which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view owner = line.substr(0, first);
        if (owner.empty() || (owner != name && owner != idText)) continue;
        const auto start = number(line.substr(first + 1, second - first - 1));
        const auto count = number(line.substr(second + 1));
        // A range that would wrap past the last id is no range.
        if (!start || !count || *count == 0 || *start == 0 ||
            static_cast<std::uint64_t>(*start) + *count > (std::uint64_t{1} << 32) - 1)
            continue;
        if (!best || *count > best->count) best = SubordinateRange{*start, *count};
    }
    return best;
}

UserRanges currentUserRanges() {
    UserRanges out;
    out.userName = userName(::getuid());
    out.uids = subordinateRange(wholeFile("/etc/subuid"), out.userName, ::getuid());
    out.gids = subordinateRange(wholeFile("/etc/subgid"), out.userName, ::getgid());
    return out;
}

// Both maps get the same length, that of the shorter usable range: 65536 uids and 1000 gids give
// 1000.
std::uint32_t containerIDCount(const SubordinateRange& uids, const SubordinateRange& gids) {
    return std::min(usable(uids), usable(gids));
}

// Container id 0 becomes the first subordinate id, not the user's own id. With ranges starting at
// 100000, container root is host id 100000, and toInside() later turns that into 1. The host ids
// here are those of the initial view, so the map must be converted before use within the
// namespace.
IdentityMap subordinateIdentityMap(const SubordinateRange& uids, const SubordinateRange& gids) {
    IdentityMap map;
    map.uids.push_back({0, uids.start, containerIDCount(uids, gids)});
    map.gids.push_back({0, gids.start, containerIDCount(uids, gids)});
    return map;
}

// Collects every independent shortcoming instead of stopping at the first, so that the user can
// mend them together. The namespace checks form a chain, because each one makes sense only when
// those before it passed.
std::vector<std::string> userRoadShortcomings(const std::string& runc, const std::string& slirp4netns) {
    std::vector<std::string> missing;
    if (runc.empty()) {
        missing.push_back("runc is not installed (Debian package runc)");
    } else if (const auto run = runTool({runc, "--version"}, std::chrono::seconds(20)); !ran(run)) {
        missing.push_back("runc does not run: " + trimmedTail(run.stderr));
    }
    const bool mapTools = !findTool("newuidmap").empty() && !findTool("newgidmap").empty();
    if (!mapTools) missing.push_back("newuidmap and newgidmap are not installed (Debian package uidmap)");
    const UserRanges ranges = currentUserRanges();
    if (!ranges.uids)
        missing.push_back("the user " + ranges.userName + " has no subordinate user ids in /etc/subuid");
    if (!ranges.gids)
        missing.push_back("the user " + ranges.userName + " has no subordinate group ids in /etc/subgid");
    const std::string unshare = findTool("unshare");
    // Not every kernel has this switch; where it is absent the text is empty and does not count as
    // disabled.
    const std::string clone = trimmedTail(wholeFile("/proc/sys/kernel/unprivileged_userns_clone"));
    const std::string most = trimmedTail(wholeFile("/proc/sys/user/max_user_namespaces"));
    if (clone == "0" || most == "0") {
        missing.push_back("unprivileged user namespaces are disabled");
    } else if (unshare.empty() || UserNamespace::nsenterPath().empty()) {
        missing.push_back("unshare and nsenter are not installed (Debian package util-linux)");
    } else if (auto overlay = overlayTrial(unshare)) {
        missing.push_back(std::move(*overlay));
    } else if (mapTools && ranges.uids && ranges.gids) {
        // A full rehearsal with the real ranges: the namespace is opened and, as the result is not
        // kept, ended again at once. Only this shows whether the id map tools accept the ranges.
        try {
            UserNamespace::open(*ranges.uids, *ranges.gids);
        } catch (const std::exception& e) {
            missing.push_back(e.what());
        }
    }
    if (slirp4netns.empty()) {
        missing.push_back("slirp4netns is not installed (Debian package slirp4netns)");
    } else if (UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)); !tun) {
        missing.push_back("slirp4netns cannot open /dev/net/tun as this user: " +
                          std::generic_category().message(errno));
    }
    return missing;
}

std::string UserNamespace::nsenterPath() {
    return findTool("nsenter");
}

// Returns only once the holder has said it is ready, and throws otherwise. Since `ns` owns the
// holder from the moment pid_ is set, a throw after that point also ends it.
std::unique_ptr<UserNamespace> UserNamespace::open(SubordinateRange uids, SubordinateRange gids) {
    std::unique_ptr<UserNamespace> ns(new UserNamespace());
    ns->uid_ = ::getuid();
    ns->gid_ = ::getgid();
    ns->uids_ = uids;
    ns->gids_ = gids;
    ns->nsenter_ = nsenterPath();
    const std::string unshare = findTool("unshare");
    if (unshare.empty() || ns->nsenter_.empty())
        throw std::runtime_error("unshare and nsenter are not installed (Debian package util-linux)");

    int input[2];
    int output[2];
    // Close-on-exec matters for the input pipe: if another child inherited its write end, closing
    // keepAlive_ would no longer give the holder an end of input.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the user namespace: " + std::generic_category().message(errno));
    UniqueFd inputRead(input[0]);
    ns->keepAlive_.reset(input[1]);
    UniqueFd outputRead(output[0]);
    UniqueFd outputWrite(output[1]);

    // The holder lives while the engine holds its input open; it says "ready" once unshare has
    // written the maps and the namespace's root runs it.
    std::vector<std::string> argv{
        unshare,
        "--user",
        "--map-root-user",
        "--map-users=" + std::to_string(uids.start) + ",1," + std::to_string(usable(uids)),
        "--map-groups=" + std::to_string(gids.start) + ",1," + std::to_string(usable(gids)),
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "echo ready; while read -r _; do :; done"};
    const pid_t pid = spawnHelper(unshare, std::move(argv), outputWrite.get(), {}, inputRead.get());
    if (pid < 0) throw std::runtime_error("cannot start unshare: " + std::generic_category().message(errno));
    ns->pid_ = pid;
    // The engine's copies of the holder's ends must go. While this write end stayed open, the read
    // below could not report end of file when the holder dies early, and the loop would sit out
    // the full timeout.
    outputWrite.reset();
    inputRead.reset();

    // Collects the output over several reads, because the marker may arrive in pieces or after
    // messages from the tools. If it does not come, this text explains the failure.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + holderReadyTimeout;
    while (said.find("ready\n") == std::string::npos) {
        // Recomputed on each turn from one deadline, so that output arriving bit by bit does not
        // prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{outputRead.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[512];
        const ssize_t got = ::read(outputRead.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        // Past the cap, output is still read but dropped, so that a talkative tool does not block
        // on a full pipe.
        if (said.size() < 4000) said.append(buffer, static_cast<std::size_t>(got));
    }
    if (said.find("ready\n") == std::string::npos) {
        // Destroying `ns` ends and reaps the holder.
        throw std::runtime_error(
            "newuidmap/newgidmap could not give the user namespace the ranges of /etc/subuid "
            "and /etc/subgid: " +
            trimmedTail(said));
    }
    return ns;
}

UserNamespace::~UserNamespace() {
    // Ends the holder's read loop through end of input; the signal below covers one that has not
    // got that far.
    keepAlive_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // unshare forks the helper that writes the maps before it makes the namespace, and that helper
    // waits for it: an unshare that ended before it handed the namespace over (refused it, or
    // killed) leaves the helper waiting for ever. It is in the holder's process group, which goes
    // while the holder is not yet reaped, so that the group's id cannot have been taken again.
    siginfo_t ended{};
    // WNOWAIT leaves the ended holder as a zombie, which keeps its id reserved until the waitpid
    // further down reaps it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Not a pure query: it reaps a holder that has ended. pid_ is then set to -1, so that the
// destructor does not signal an id the system may have given to another process.
bool UserNamespace::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0) return true;
    if (ended == pid_) pid_ = -1;
    return false;
}

// Prefixes a command so that it runs in the holder's user and mount namespaces. It needs a living
// holder, as the target is pid_. The "--" keeps nsenter from taking the command's options as its
// own.
std::vector<std::string> UserNamespace::inside(std::vector<std::string> argv) const {
    std::vector<std::string> out{nsenter_, "--target", std::to_string(pid_), "--user", "--mount", "--"};
    out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return out;
}

// A failing command does not throw here; the caller has to look at the result.
CompletedRun UserNamespace::run(std::vector<std::string> argv, std::chrono::seconds timeout) const {
    return runTool(inside(std::move(argv)), timeout);
}

// Mirrors the maps given to unshare: the user's own id is 0 inside, and the subordinate range
// follows from 1. For uid 1000 with a range of 65536 ids from 100000, host 1000 gives 0, 100000
// gives 1, 165535 gives 65536, and 165536 gives nothing. The start is compared first so that the
// unsigned subtraction cannot wrap. A change here must be matched in open() and insideGID().
std::optional<std::uint32_t> UserNamespace::insideUID(uid_t hostUID) const {
    if (hostUID == uid_) return 0;
    if (hostUID >= uids_.start && hostUID - uids_.start < usable(uids_)) return hostUID - uids_.start + 1;
    return std::nullopt;
}

std::optional<std::uint32_t> UserNamespace::insideGID(gid_t hostGID) const {
    if (hostGID == gid_) return 0;
    if (hostGID >= gids_.start && hostGID - gids_.start < usable(gids_)) return hostGID - gids_.start + 1;
    return std::nullopt;
}

// Runs chown as the namespace's root, since the user may not hand files to subordinate ids from
// outside. Ids are translated first: host 100000:1000, with 1000 the user's own group and a uid
// range from 100000, becomes "1:0". A symbolic link is changed itself, not its target.
void UserNamespace::chown(const fs::path& path, uid_t hostUID, gid_t hostGID) const {
    const auto uid = insideUID(hostUID);
    const auto gid = insideGID(hostGID);
    if (!uid || !gid)
        throw std::runtime_error("cannot give " + path.string() + " to ids outside the user's ranges");
    const auto done = run({"/bin/chown", "--no-dereference",
                           std::to_string(*uid) + ":" + std::to_string(*gid), "--", path.string()});
    if (!ran(done))
        throw std::runtime_error("cannot protect " + path.string() + ": " + trimmedTail(done.stderr));
}

// Rewrites the host side of a map into ids as seen in the namespace; container ids and sizes stay.
// Container 0 at host 100000 with size 65536 becomes container 0 at 1, size 65536. It throws
// rather than shorten a range that does not fit.
IdentityMap UserNamespace::toInside(const IdentityMap& hostMap) const {
    IdentityMap out;
    const auto convert = [](const std::vector<IdentityMap::Range>& ranges, auto&& inside) {
        std::vector<IdentityMap::Range> converted;
        for (const auto& r : ranges) {
            // A range is contiguous inside as long as it stays within one of the two pieces.
            const auto first = inside(r.hostID);
            if (!first) throw std::runtime_error("the container's ids are outside the user's ranges");
            // Compares the last id with where it should land: for that example, 165535 must give 1
            // + 65535 = 65536. A range from the user's own id 1000 with size 2 fails, as 1001 has
            // no id inside.
            if (r.size > 1 &&
                (!inside(r.hostID + r.size - 1) || *inside(r.hostID + r.size - 1) != *first + r.size - 1))
                throw std::runtime_error("the container's ids are outside the user's ranges");
            converted.push_back({r.containerID, *first, r.size});
        }
        return converted;
    };
    out.uids = convert(hostMap.uids, [this](std::uint32_t id) { return insideUID(id); });
    out.gids = convert(hostMap.gids, [this](std::uint32_t id) { return insideGID(id); });
    return out;
}

// The mount table as the holder sees it, which differs from the engine's own because mounts made
// inside stay there. It is empty when the holder's entry cannot be read.
std::string UserNamespace::mountInfo() const {
    return wholeFile("/proc/" + std::to_string(pid_) + "/mountinfo");
}

} // namespace morvane
