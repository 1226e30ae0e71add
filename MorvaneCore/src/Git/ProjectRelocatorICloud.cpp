// Folder preparation before a copy: placeholders downloaded, conflict versions resolved.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Git/ProjectRelocator.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/UbiquityService.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view placeholderSuffix = ".icloud";
// The sleep between two polls, half a second in nanoseconds. The limits below divide by
// pollSeconds, so the two have to agree or the seconds in the log lines would be off.
constexpr std::uint64_t pollNanos = 500'000'000;
// The waits count polls, so that half seconds add up exactly.
constexpr int ceilingPolls =
    static_cast<int>(ProjectRelocator::ceilingSeconds / ProjectRelocator::pollSeconds);
// How many polls in a row may pass without a new low in the pending count while at least one
// pending file reports no error.
constexpr int idleLimitPolls =
    static_cast<int>(ProjectRelocator::idleLimitSeconds / ProjectRelocator::pollSeconds);
// The limit that applies instead once every pending file reports an error.
constexpr int erroredIdleLimitPolls =
    static_cast<int>(ProjectRelocator::erroredIdleLimitSeconds / ProjectRelocator::pollSeconds);
constexpr std::size_t errorSampleCount = 5;
constexpr std::size_t holdoutCount = 12;
constexpr int beatEvery = 100;

std::string fileName(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Turns a poll count back into seconds for the log, with one decimal because a poll lasts half a
// second: 3 polls read as "1.5".
std::string seconds(int polls) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", polls * ProjectRelocator::pollSeconds);
    return text;
}

std::string stateLine(std::size_t remaining, std::size_t total, const ProjectRelocator::PendingStatus& status,
                      int idlePolls) {
    return "iCloud download: " + std::to_string(remaining) + "/" + std::to_string(total) + " still pending " +
           "(no-error " + std::to_string(status.notDownloaded) + ", errored " +
           std::to_string(status.errored) + ", idle " + std::to_string(status.other) + "); " + "idle " +
           seconds(idlePolls) + "s";
}

// One run of the preparation: the relocator's services, the caller's progress and the calling
// coroutine's cancellation.
class Preparation {
public:
    Preparation(ProjectRelocator relocator, std::string folder, asio::cancellation_state cancellation)
        : relocator_(std::move(relocator)), folder_(std::move(folder)),
          cancellation_(std::move(cancellation)) {}

    void write(const std::string& text) const {
        if (relocator_.log) relocator_.log->line(text);
    }
    // Any kind of cancellation counts. Nothing here raises on it, so each phase has to ask for
    // itself.
    bool cancelled() const { return cancellation_.cancelled() != asio::cancellation_type::none; }

    asio::awaitable<void> downloadPlaceholders(const ProjectRelocator::Progress& progress) const;
    void resolveConflicts(const std::function<void()>& beat) const;

private:
    void startDownloading(const std::vector<std::string>& pending) const;

    ProjectRelocator relocator_;
    std::string folder_;
    asio::cancellation_state cancellation_;
};

// A file that cannot be started is logged and the rest are still asked for. The wait calls this
// again after each poll that goes on, so a failed start gets another try.
void Preparation::startDownloading(const std::vector<std::string>& pending) const {
    for (const auto& file : pending) {
        try {
            relocator_.ubiquity->startDownloading(file);
        } catch (const std::exception& e) {
            write("iCloud download: startDownloading failed for " + fileName(file) + ": " + e.what());
        }
    }
}

// Asks for every missing file, then rescans the folder once per poll until none is missing,
// progress stalls, the ceiling is reached or the caller cancels. All of these return normally with
// no result; the caller tells a cancellation apart by asking cancelled() again.
asio::awaitable<void> Preparation::downloadPlaceholders(const ProjectRelocator::Progress& progress) const {
    auto report = [&](double fraction) {
        if (progress) progress(std::max(fraction, 0.0));
    };
    if (cancelled()) {
        write("iCloud download: cancelled");
        co_return;
    }
    auto pending = ProjectRelocator::placeholderRealURLs(folder_);
    if (pending.empty()) {
        write("iCloud download: no undownloaded placeholders found");
        report(1.0);
        co_return;
    }
    // The first scan fixes the total that all later fractions are measured against. Placeholders
    // that turn up during the wait raise the remaining count but not this one.
    const std::size_t total = pending.size();
    auto status = relocator_.classifyPending(pending);
    double best = 0;
    report(best);
    std::size_t previous = total;
    int idlePolls = 0;
    write(stateLine(total, total, status, idlePolls));
    startDownloading(pending);

    for (int polls = 1;; ++polls) {
        co_await sleepFor(*relocator_.clock, pollNanos);
        // A cancelled sleep ends early; either way the wait ends here and says so.
        if (cancelled()) {
            write("iCloud download: cancelled");
            co_return;
        }
        // Polls are counted from 1 and each follows a full sleep, so this count stands for the
        // time slept. Time spent scanning and asking for downloads is not included.
        if (polls >= ceilingPolls) {
            write("iCloud download: hit " +
                  std::to_string(static_cast<int>(ProjectRelocator::ceilingSeconds)) + "s ceiling with " +
                  std::to_string(ProjectRelocator::placeholderRealURLs(folder_).size()) +
                  " still pending — proceeding");
            report(best);
            co_return;
        }
        pending = ProjectRelocator::placeholderRealURLs(folder_);
        const std::size_t remaining = pending.size();
        if (remaining == 0) {
            write("iCloud download: all " + std::to_string(total) + " placeholder(s) materialized");
            if (best < 1) report(1.0);
            co_return;
        }
        status = relocator_.classifyPending(pending);
        bool goOn = true;
        // Progress means fewer files pending than at any poll before, not just fewer than at the
        // last one. With counts 5, 3, 4, 3 the last two polls are both idle.
        if (remaining < previous) {
            // The remaining count is below previous, which starts at total and only falls, so the
            // unsigned subtraction cannot wrap. With 8 files at first and 6 left, the fraction is
            // 2/8 = 0.25.
            best = std::max(best, static_cast<double>(total - remaining) / static_cast<double>(total));
            report(best);
            idlePolls = 0;
            previous = remaining;
        } else {
            ++idlePolls;
            // Files that report an error are not coming; waiting only for them is kept short.
            if (static_cast<std::size_t>(status.errored) < remaining) {
                goOn = idlePolls < idleLimitPolls;
                // The fraction has not changed; repeating it tells the caller that the wait is
                // still alive.
                report(best);
            } else {
                // Both limits read the same idle counter. When the last file without an error
                // drops out after a long idle stretch, the shorter limit may already be passed and
                // the wait ends at this poll.
                goOn = idlePolls < erroredIdleLimitPolls;
            }
        }
        write(stateLine(remaining, total, status, idlePolls));
        if (!goOn) {
            std::vector<std::string> holdouts;
            for (std::size_t i = 0; i < std::min(remaining, holdoutCount); ++i)
                holdouts.push_back(fileName(pending[i]));
            std::string line = "iCloud download: ⚠︎ " + std::to_string(remaining) +
                               " placeholder(s) made no net progress — " +
                               "proceeding without them. errored=" + std::to_string(status.errored) +
                               " idle=" + std::to_string(status.other) + ". " +
                               "holdouts: " + joinedWith(holdouts, ", ");
            if (!status.errorSamples.empty()) line += " | errors: " + joinedWith(status.errorSamples, "; ");
            write(line);
            co_return;
        }
        // Asked again on every round for whatever is still missing, including files that appeared
        // since the last scan.
        startDownloading(pending);
    }
}

// Walks the folder and, for each item with unresolved conflict versions, marks them resolved and
// then removes the versions that are not current. A folder that cannot be opened is left without a
// log line, and trouble with one item does not stop the walk.
void Preparation::resolveConflicts(const std::function<void()>& beat) const {
    std::error_code error;
    fs::recursive_directory_iterator it(folder_, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    write("iCloud conflicts: scanning under " + folder_);
    int scanned = 0;
    int resolved = 0;
    // The increment reports through the error code instead of throwing, and it also runs after
    // each "continue" below. An error ends the loop, and the closing line then gives the counts
    // reached so far.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (cancelled()) {
            write("iCloud conflicts: cancelled after " + std::to_string(scanned) + " files");
            return;
        }
        // Folders are entries of the walk too, so they are part of this count.
        ++scanned;
        if (scanned % beatEvery == 0) {
            if (beat) beat();
            write("iCloud conflicts: scanned " + std::to_string(scanned) + " files, " +
                  std::to_string(resolved) + " resolved…");
        }
        const std::string item = it->path().string();
        try {
            const auto versions = relocator_.ubiquity->unresolvedConflictVersions(item);
            if (versions.empty()) continue;
            for (const auto& version : versions)
                relocator_.ubiquity->markResolved(item, version);
            // Counted once every version is marked, before the removal, so an item whose old
            // versions cannot be removed still counts as resolved.
            ++resolved;
        } catch (const std::exception&) {
            // The conflict stays for the user; the copy takes the current version either way.
            logDroppedError(LogCategory::git, "Could not resolve the conflict versions of " + item);
            continue;
        }
        try {
            relocator_.ubiquity->removeOtherVersions(item);
        } catch (const std::exception&) {
            // Resolved versions left behind only take room; the current file is the one kept.
            logDroppedError(LogCategory::git, "Could not remove the other versions of " + item);
        }
    }
    write("iCloud conflicts: done — " + std::to_string(scanned) + " files checked, " +
          std::to_string(resolved) + " resolved");
}

// Runs the two phases in order: downloads first, then conflicts. The arguments are taken by value
// so that they live in the coroutine's frame across its suspensions; the lambdas below refer to
// that copy of progress.
asio::awaitable<void> prepare(ProjectRelocator relocator, std::string folder,
                              ProjectRelocator::Progress progress) {
    // The folder is copied rather than moved, since the next line still reads it.
    const Preparation preparation(std::move(relocator), folder, co_await asio::this_coro::cancellation_state);
    preparation.write("iCloud prep: starting at " + folder);
    // Downloads fill the first 85 percent of the caller's progress: a fraction of 0.5 is passed on
    // as 0.425, and a finished download as 0.85.
    co_await preparation.downloadPlaceholders([&progress](double fraction) {
        if (progress) progress(std::min(fraction * 0.85, 0.85));
    });
    if (preparation.cancelled()) {
        preparation.write("iCloud prep: cancelled after download phase");
        co_return;
    }
    // Each beat reports 1.0. It comes once per hundred entries, so in a smaller folder the
    // caller's last value is the one from the download phase.
    preparation.resolveConflicts([&progress] {
        if (progress) progress(1.0);
    });
    preparation.write("iCloud prep: finished");
}

} // namespace

asio::awaitable<void> ProjectRelocator::prepareICloud(std::string folder, Progress progress) const {
    // The preparation looks at the cancellation itself and never fails, so a cancelled caller
    // must not make its waits raise; the caller's own setting is put back afterwards.
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await prepare(*this, std::move(folder), std::move(progress));
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

// Returns the paths of the files that the placeholders stand for, not of the placeholders
// themselves, since those are the paths the download service is asked about.
std::vector<std::string> ProjectRelocator::placeholderRealURLs(const std::string& folder) {
    std::vector<std::string> real;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(placeholderSuffix)) continue;
        // ".Notes.txt.icloud" loses its suffix and then its leading dot, which leaves "Notes.txt".
        // A file named just ".icloud" leaves nothing and is skipped.
        std::string_view stands = std::string_view(name).substr(0, name.size() - placeholderSuffix.size());
        if (stands.starts_with('.')) stands.remove_prefix(1);
        if (stands.empty()) continue;
        const fs::path file = it->path().parent_path() / stands;
        std::error_code statusError;
        // A placeholder whose real file is already there is not pending. The link itself is looked
        // at, not its target, so a dangling link counts as present.
        if (fs::exists(fs::symlink_status(file, statusError))) continue;
        real.push_back(file.string());
    }
    return real;
}

// Each file lands in exactly one of the three counts, so they add up to the number of files. The
// wait relies on this: errored below the pending count means some file may still arrive.
ProjectRelocator::PendingStatus
ProjectRelocator::classifyPending(const std::vector<std::string>& files) const {
    PendingStatus status;
    for (const auto& file : files) {
        std::optional<UbiquityService::DownloadState> state;
        try {
            state = ubiquity->downloadState(file);
        } catch (const std::exception&) {
            // Counted below as a file whose state cannot be read.
        }
        if (!state) {
            ++status.other;
        } else if (state->error) {
            ++status.errored;
            // Only the quoted samples are capped; the count goes on.
            if (status.errorSamples.size() < errorSampleCount)
                status.errorSamples.push_back(fileName(file) + ": " + *state->error);
        } else if (state->status == UbiquityService::DownloadingStatus::notDownloaded) {
            ++status.notDownloaded;
        } else {
            ++status.other;
        }
    }
    return status;
}

} // namespace morvane
