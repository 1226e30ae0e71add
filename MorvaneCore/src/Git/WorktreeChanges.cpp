#include "MorvaneCore/Git/WorktreeChanges.h"

#include <algorithm>
#include <charconv>

#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

using worktree_steps::exactOutput;
using worktree_steps::nulFields;
using worktree_steps::nulRecords;

// A decimal count; 0 for anything else, such as the "-" git prints for binary files.
std::int64_t countOf(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Reading a numstat field "added<TAB>removed<TAB>path": the two counts and the path, which is
// empty for a rename or copy (its old and new paths follow as fields of their own).
struct NumstatHead {
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::string path;
};

std::optional<NumstatHead> numstatHead(std::string_view field) {
    const auto firstTab = field.find('\t');
    if (firstTab == std::string_view::npos) return std::nullopt;
    const auto secondTab = field.find('\t', firstTab + 1);
    if (secondTab == std::string_view::npos) return std::nullopt;
    return NumstatHead{countOf(field.substr(0, firstTab)),
                       countOf(field.substr(firstTab + 1, secondTab - firstTab - 1)),
                       std::string(field.substr(secondTab + 1))};
}

std::string normalizedPath(std::string_view path) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!path.empty() && isBlank(path.front()))
        path.remove_prefix(1);
    while (!path.empty() && isBlank(path.back()))
        path.remove_suffix(1);
    while (path.starts_with("./"))
        path.remove_prefix(2);
    while (path.starts_with("/"))
        path.remove_prefix(1);
    while (path.ends_with("/"))
        path.remove_suffix(1);
    return std::string(path);
}

// Every status and diff here passes "--ignore-submodules=all" itself: the confinement's
// setting of the same can be turned back per submodule by a ".gitmodules" in the worktree, and
// git looks into a gitlink's folder with that folder's own configuration.

// The base commit, read only ever as a revision, then the end of the revisions. The callers
// ask for rename detection explicitly: numstat and name-status must pair the same old and new
// paths whatever the user's diff.renames says.
std::vector<std::string> againstBase(std::vector<std::string> arguments, const Worktree& worktree) {
    arguments.insert(arguments.end(), {"--end-of-options", worktree.baseSHA, "--"});
    return arguments;
}

// The lines each changed file adds and removes against the base, without external diffs and
// text conversion: a chat's own configuration can name either, and what is read back is git's
// own output.
WorktreeChanges::Numstat numstatAgainstBase(const GitRunner& git, const Worktree& worktree,
                                            std::stop_token cancel) {
    return WorktreeChanges::parseNumstat(
        exactOutput(git,
                    againstBase({"diff", "--numstat", "--find-renames", "--ignore-submodules=all", "-z",
                                 "--no-ext-diff", "--no-textconv"},
                                worktree),
                    worktree.path, std::move(cancel)));
}

} // namespace

WorktreeStatus WorktreeChanges::status(const Worktree& worktree, std::stop_token cancel) const {
    WorktreeStatus status;
    status.isDirty = porcelainShowsChanges(exactOutput(
        git_, {"status", "--porcelain=v2", "--untracked-files=all", "--ignore-submodules=all", "-z"},
        worktree.path, cancel));
    status.conflicts = conflictedPaths(worktree.path, cancel);
    status.diffStat = diffStat(worktree, cancel);
    const auto counts = aheadBehind(worktree, cancel);
    status.ahead = counts.ahead;
    status.behind = counts.behind;
    return status;
}

DiffStat WorktreeChanges::diffStat(const Worktree& worktree, std::stop_token cancel) const {
    const auto counts = numstatAgainstBase(git_, worktree, cancel);
    std::set<std::string> seen;
    DiffStat stat;
    for (const auto& [path, lines] : counts) {
        seen.insert(path);
        stat.added += lines.added;
        stat.removed += lines.removed;
    }
    for (const auto& path : untrackedPaths(worktree.path, cancel)) {
        seen.insert(path);
        stat.added += untrackedAddedLines(path, worktree.path, cancel);
    }
    stat.filesChanged = static_cast<std::int64_t>(seen.size());
    return stat;
}

WorktreeChanges::AheadBehind WorktreeChanges::aheadBehind(const Worktree& worktree,
                                                          std::stop_token cancel) const {
    const auto output = git_.checked(
        {"rev-list", "--left-right", "--count", "--end-of-options", worktree.baseSHA + "...HEAD"},
        worktree.path, {}, {0}, GitRunner::defaultTimeout, std::move(cancel));
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find_first_of(" \t", start);
        if (end == std::string::npos) end = output.size();
        const std::string_view word(output.data() + start, end - start);
        std::int64_t value = 0;
        const auto [last, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (!word.empty() && error == std::errc() && last == word.data() + word.size())
            numbers.push_back(value);
        start = end + 1;
    }
    if (numbers.size() != 2) return {};
    return {numbers[0], numbers[1]};
}

Diff WorktreeChanges::diff(const Worktree& worktree, DiffOptions options, std::stop_token cancel) const {
    // Every diff here runs without external diffs and text conversion: a chat's own configuration
    // can name either, and what is read back is git's own output.
    const auto counts = numstatAgainstBase(git_, worktree, cancel);
    const auto entries = parseNameStatus(
        exactOutput(git_,
                    againstBase({"diff", "--name-status", "--find-renames", "--ignore-submodules=all", "-z",
                                 "--no-ext-diff", "--no-textconv"},
                                worktree),
                    worktree.path, cancel));
    // Names in the patch headers unescaped too, so that a reader can match them to the entries.
    Diff diff;
    diff.patch = exactOutput(git_,
                             againstBase({"-c", "core.quotePath=false", "diff", "--find-renames",
                                          "--ignore-submodules=all", "--no-ext-diff", "--no-textconv"},
                                         worktree),
                             worktree.path, cancel);

    for (const auto& entry : entries) {
        FileDiff file{entry.path, entry.oldPath, entry.status, 0, 0};
        if (auto found = counts.find(entry.path); found != counts.end()) {
            file.added = found->second.added;
            file.removed = found->second.removed;
        }
        diff.files.push_back(std::move(file));
    }

    if (options.includeUntracked) {
        for (const auto& path : untrackedPaths(worktree.path, cancel)) {
            const auto lines = untrackedAddedLines(path, worktree.path, cancel);
            // git reports the difference itself with status 1, so the status says nothing here.
            const auto result = git_.run({"-c", "core.quotePath=false", "diff", "--no-index", "--no-ext-diff",
                                          "--no-textconv", "--", "/dev/null", path},
                                         worktree.path, {}, GitRunner::defaultTimeout, cancel);
            if (!diff.patch.empty() && !diff.patch.ends_with('\n')) diff.patch += '\n';
            diff.patch += result.stdout;
            diff.files.push_back({path, std::nullopt, FileDiff::Status::untracked, lines, 0});
        }
    }

    for (const auto& file : diff.files) {
        diff.stat.added += file.added;
        diff.stat.removed += file.removed;
    }
    diff.stat.filesChanged = static_cast<std::int64_t>(diff.files.size());
    std::stable_sort(diff.files.begin(), diff.files.end(),
                     [](const FileDiff& a, const FileDiff& b) { return a.path < b.path; });
    return diff;
}

std::vector<std::string> WorktreeChanges::untrackedPaths(const std::string& folder,
                                                         std::stop_token cancel) const {
    return nulRecords(
        exactOutput(git_, {"ls-files", "--others", "--exclude-standard", "-z"}, folder, cancel));
}

std::int64_t WorktreeChanges::untrackedAddedLines(const std::string& path, const std::string& folder,
                                                  std::stop_token cancel) const {
    // Status 1 means "they differ", which they always do against /dev/null.
    const auto result = git_.run(
        {"diff", "--numstat", "-z", "--no-index", "--no-ext-diff", "--no-textconv", "--", "/dev/null", path},
        folder, {}, GitRunner::defaultTimeout, std::move(cancel));
    std::int64_t lines = 0;
    for (const auto& [name, counts] : parseNumstat(result.stdout))
        lines += counts.added;
    return lines;
}

std::vector<std::string> WorktreeChanges::conflictedPaths(const std::string& folder,
                                                          std::stop_token cancel) const {
    return nulRecords(exactOutput(git_,
                                  {"diff", "--name-only", "--diff-filter=U", "--ignore-submodules=all", "-z",
                                   "--no-ext-diff", "--no-textconv"},
                                  folder, cancel));
}

WorktreeChanges::Numstat WorktreeChanges::parseNumstat(std::string_view output) {
    const auto fields = nulFields(output);
    Numstat counts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto head = numstatHead(fields[i]);
        if (!head) continue;
        std::string path = std::move(head->path);
        if (path.empty()) {
            // A rename or copy: the old path, then the new one, which is the file's name now.
            if (i + 2 >= fields.size()) break;
            path = fields[i + 2];
            i += 2;
        }
        counts[std::move(path)] = {head->added, head->removed};
    }
    return counts;
}

std::vector<WorktreeChanges::NameStatusEntry> WorktreeChanges::parseNameStatus(std::string_view output) {
    const auto fields = nulFields(output);
    std::vector<NameStatusEntry> entries;
    std::size_t i = 0;
    while (i < fields.size()) {
        const auto& letters = fields[i++];
        if (letters.empty()) continue;
        // R and C carry a similarity score after the letter, and two paths: old, then new.
        const char letter = letters.front();
        const bool twoPaths = letter == 'R' || letter == 'C';
        const std::size_t needed = twoPaths ? 2 : 1;
        if (i + needed > fields.size()) break;
        NameStatusEntry entry;
        if (twoPaths) {
            entry.oldPath = fields[i];
            entry.path = fields[i + 1];
        } else {
            entry.path = fields[i];
        }
        i += needed;
        switch (letter) {
        case 'A':
            entry.status = FileDiff::Status::added;
            break;
        case 'M':
            entry.status = FileDiff::Status::modified;
            break;
        case 'D':
            entry.status = FileDiff::Status::deleted;
            break;
        case 'R':
            entry.status = FileDiff::Status::renamed;
            break;
        case 'C':
            entry.status = FileDiff::Status::copied;
            break;
        case 'T':
            entry.status = FileDiff::Status::typeChanged;
            break;
        default:
            continue; // unmerged, unknown: not an entry of ours
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool WorktreeChanges::porcelainShowsChanges(std::string_view output) {
    // Entries begin with their kind: "1" changed, "2" renamed or copied, "u" unmerged, "?"
    // untracked; "#" headers and "!" ignored files do not count. Only the original path of a
    // "2" entry stands in a field of its own, and it always follows an entry that counts.
    for (const auto& field : nulFields(output)) {
        if (field.empty()) continue;
        const char kind = field.front();
        if (kind == '1' || kind == '2' || kind == 'u' || kind == '?') return true;
    }
    return false;
}

std::set<std::string> WorktreeChanges::normalizedSet(const std::vector<std::string>& paths) {
    std::set<std::string> set;
    for (const auto& path : paths)
        if (auto normalized = normalizedPath(path); !normalized.empty()) set.insert(std::move(normalized));
    return set;
}

} // namespace morvane
