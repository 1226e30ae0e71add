#include "MorvaneCore/Process/RunRecords.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "Pidfd.h"
#include "ProcFiles.h"
#include "RunReaperProtocol.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

struct RecordFolder {
    std::mutex mutex;
    std::optional<fs::path> folder;
};

RecordFolder& recordFolder() {
    static RecordFolder instance;
    return instance;
}

constexpr std::string_view reaperName = "morvane-run-reaper";
constexpr std::string_view cgroupPrefix = "morvane-run-";

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "<engine pid>-<engine start>-<reaper pid>-<reaper start>"
std::string noteName(ProcessIdentity engine, ProcessIdentity reaper) {
    return std::to_string(engine.pid) + "-" + std::to_string(engine.startTime) + "-" +
           std::to_string(reaper.pid) + "-" + std::to_string(reaper.startTime);
}

bool parseNoteName(const std::string& name, ProcessIdentity& engine, ProcessIdentity& reaper) {
    std::vector<std::uint64_t> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dash = name.find('-', from);
        const auto part =
            number(std::string_view(name).substr(from, dash == std::string::npos ? dash : dash - from));
        if (!part) return false;
        parts.push_back(*part);
        if (dash == std::string::npos) break;
        from = dash + 1;
    }
    if (parts.size() != 4 || parts[0] == 0 || parts[2] == 0) return false;
    engine = {static_cast<pid_t>(parts[0]), parts[1]};
    reaper = {static_cast<pid_t>(parts[2]), parts[3]};
    return true;
}

ProcessIdentity thisEngine() {
    static const ProcessIdentity self = processIdentity(::getpid()).value_or(ProcessIdentity{::getpid(), 0});
    return self;
}

bool isOurReaper(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename() == reaperName;
}

// Asks the reaper `reaper`, when it is still that process, to end its run's whole tree; true
// when it was asked.
bool askReaperToEnd(ProcessIdentity reaper) {
    const int fd = detail::pidfdOpen(reaper.pid);
    if (fd < 0) return false;
    // Checked with the pidfd open: the pid cannot pass to another process before it is closed
    // without the signal then failing.
    bool asked = false;
    if (processIdentity(reaper.pid) == reaper && isOurReaper(reaper.pid)) {
        siginfo_t info{};
        info.si_signo = runreaper::requestSignal();
        info.si_code = SI_QUEUE;
        info.si_pid = ::getpid();
        info.si_uid = ::getuid();
        info.si_value.sival_int = runreaper::encodeRequest(SIGKILL, true);
        asked = detail::pidfdSendQueuedSignal(fd, runreaper::requestSignal(), info) == 0;
    }
    ::close(fd);
    return asked;
}

// Kills what is left in a run's cgroup and removes it; true once it is gone.
bool clearCgroup(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return true;
    // Only a run's own cgroup: a note is data, and must not make us kill anything else.
    if (!folder.filename().string().starts_with(cgroupPrefix) || !fs::exists(folder / "cgroup.kill", ec))
        return true;
    std::ofstream(folder / "cgroup.kill") << "1";
    for (int round = 0; round < 100; ++round) {
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return true;
        ::usleep(10'000);
    }
    return false;
}

} // namespace

void recordRunsIn(std::optional<fs::path> folder) {
    auto& r = recordFolder();
    std::lock_guard guard(r.mutex);
    r.folder = std::move(folder);
}

std::optional<ProcessIdentity> processIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = procfs::readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name may hold anything, ") " included; the fields after its last ")" do not.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 3 is the state, field 22 the start time.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
        if (index == 22) {
            const auto start = number(field);
            if (!start) return std::nullopt;
            return ProcessIdentity{pid, *start};
        }
    }
    return std::nullopt;
}

namespace run_records {

fs::path note(ProcessIdentity reaper, const std::string& cgroup) {
    std::optional<fs::path> folder;
    {
        auto& r = recordFolder();
        std::lock_guard guard(r.mutex);
        folder = r.folder;
    }
    std::error_code ec;
    // The folder is its holder's to make: one that has gone since (a test's) takes no notes.
    if (!folder || !fs::is_directory(*folder, ec)) return {};
    const fs::path path = *folder / noteName(thisEngine(), reaper);
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << cgroup << "\n";
        if (!out.flush()) {
            logError(LogCategory::process, "Could not note a run in " + folder->string());
            fs::remove(partial, ec);
            return {};
        }
    }
    fs::rename(partial, path, ec);
    if (ec) {
        logError(LogCategory::process, "Could not note a run in " + folder->string() + ": " + ec.message());
        fs::remove(partial, ec);
        return {};
    }
    return path;
}

void forget(const fs::path& note) {
    if (note.empty()) return;
    std::error_code ec;
    if (!fs::remove(note, ec) && ec)
        logError(LogCategory::process, "Could not remove the note of an ended run: " + ec.message());
}

} // namespace run_records

std::size_t endRunsOfEarlierLives(const fs::path& folder) {
    std::size_t running = 0;
    std::error_code ec;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        notes.push_back(it->path());
    for (const fs::path& path : notes) {
        std::string name = path.filename().string();
        const bool partial = name.ends_with(".partial");
        if (partial) name.resize(name.size() - std::string_view(".partial").size());
        ProcessIdentity engine, reaper;
        if (!parseNoteName(name, engine, reaper)) continue;
        if (processIdentity(engine.pid) == engine) continue;
        if (partial) {
            // A note whose writer died before it was whole names nothing for certain.
            fs::remove(path, ec);
            continue;
        }
        if (askReaperToEnd(reaper)) ++running;
        std::string cgroup;
        {
            std::ifstream in(path);
            std::getline(in, cgroup);
        }
        if (!cgroup.empty() && !clearCgroup(cgroup)) {
            // Kept for the next start: a process stuck in the kernel leaves it busy for now.
            logError(LogCategory::process, "A run's cgroup of an earlier start is still busy: " + cgroup);
            continue;
        }
        fs::remove(path, ec);
    }
    if (running > 0)
        logInfo(LogCategory::process,
                "Ended " + std::to_string(running) + " run(s) an earlier start left running");
    return running;
}

} // namespace morvane
