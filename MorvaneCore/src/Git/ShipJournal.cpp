/*
 * Keeps a small JSON record on disk of the step a ship, or a chat's merge of its parent, has
 * reached, so that one cut off midway can be settled later. Recording writes a complete new file
 * and renames it over the old one, so a reader finds either the previous record or the next.
 * Settling lists the folder, decodes each record and has git undo the step, bring a checkout up to
 * a moved branch or put stashed work back. A record gets one attempt and is then removed whatever
 * came of it; for ships, what the user should hear is returned as failures.
 */
#include "MorvaneCore/Git/ShipJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Neither record suffix ends with the other, so the order of the tests in settle does not matter
// for them. A half-written file carries ".partial" behind either one, as in "x.journal.partial",
// and matches neither.
constexpr std::string_view suffix = ".journal";
constexpr std::string_view parentMergeSuffix = ".parent-merge";
constexpr std::size_t maxJournalBytes = 1 << 20; // a record is a few hundred bytes

// These names are what the files hold. Renaming one makes existing records undecodable, and settle
// removes those without undoing anything. A new step needs a row here, since stepName falls back
// to "stash" for a value it does not find.
const std::pair<ShipJournal::Step, std::string_view> stepNames[] = {
    {ShipJournal::Step::stash, "stash"},     {ShipJournal::Step::checkout, "checkout"},
    {ShipJournal::Step::merge, "merge"},     {ShipJournal::Step::squash, "squash"},
    {ShipJournal::Step::commit, "commit"},   {ShipJournal::Step::rebase, "rebase"},
    {ShipJournal::Step::forward, "forward"}, {ShipJournal::Step::pop, "pop"},
    {ShipJournal::Step::resync, "resync"},
};

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A write may take only part of the data, so the rest is offered again until none is left. An
// interrupted call wrote nothing and is simply repeated.
void writeAll(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("Could not write " + path.string());
        }
        data.remove_prefix(std::size_t(n));
    }
}

// A rename is an entry in the folder, so it outlasts a power cut only once the folder itself is
// flushed.
void syncFolder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throwErrno("Could not open " + folder.string());
    if (::fsync(dir.get()) != 0) throwErrno("Could not flush " + folder.string());
}

// An absent value is written as null, which decode reads the same way as a missing key.
JSONValue optionalText(const std::optional<std::string>& value) {
    return value ? JSONValue(*value) : JSONValue(nullptr);
}

std::string encode(const ProjectID& project, const ShipJournal::Entry& entry) {
    return JSONValue::object({
                                 {"project", project.rawValue()},
                                 {"folder", entry.folder},
                                 {"sessionWorktree", entry.sessionWorktree},
                                 {"target", entry.target},
                                 {"step", ShipJournal::stepName(entry.step)},
                                 {"stashCommit", optionalText(entry.stashCommit)},
                                 {"stashTopBefore", optionalText(entry.stashTopBefore)},
                                 {"headBefore", optionalText(entry.headBefore)},
                                 {"scratch", optionalText(entry.scratch)},
                                 {"advancedTo", optionalText(entry.advancedTo)},
                                 {"undoable", entry.undoable},
                             })
        .encodedData();
}

// The decoded entry together with its project, which is taken from the content because the file
// name holds only a form of the id fit for a path.
struct Record {
    ProjectID project;
    ShipJournal::Entry entry;
};

// The record, or why it is not one.
std::optional<Record> decode(std::string_view text, std::string& problem) {
    JSONValue json;
    try {
        json = JSONValue::parse(text);
    } catch (const std::exception& error) {
        problem = error.what();
        return std::nullopt;
    }
    // A missing key and a value that is not text both give null, so one test covers both.
    const auto requiredText = [&](const char* key) -> const std::string* {
        const JSONValue* value = json[key];
        return value ? value->stringValue() : nullptr;
    };
    // Returns false only for a value that is present and of the wrong kind. Null and missing both
    // leave the field empty and are accepted.
    const auto optional = [&](const char* key, std::optional<std::string>& out) {
        const JSONValue* value = json[key];
        if (!value || value->isNull()) return true;
        if (!value->stringValue()) return false;
        out = *value->stringValue();
        return true;
    };
    const std::string* project = requiredText("project");
    const std::string* folder = requiredText("folder");
    const std::string* worktree = requiredText("sessionWorktree");
    const std::string* target = requiredText("target");
    const std::string* step = requiredText("step");
    const JSONValue* undoable = json["undoable"];
    // Built before the fields are checked, with an empty id if the project is missing; the check
    // below then rejects the record, so that id does not get out.
    Record record{ProjectID(project ? *project : std::string()), {}};
    std::optional<ShipJournal::Step> named = step ? ShipJournal::stepNamed(*step) : std::nullopt;
    // One bad field rejects the whole record, since settling from half of it could undo the wrong
    // thing. The folder has to be absolute because git runs there, and a relative path would
    // depend on the process's current directory.
    if (!project || !folder || !worktree || !target || !named || !undoable || !undoable->boolValue() ||
        !optional("stashCommit", record.entry.stashCommit) ||
        !optional("stashTopBefore", record.entry.stashTopBefore) ||
        !optional("headBefore", record.entry.headBefore) || !optional("scratch", record.entry.scratch) ||
        !optional("advancedTo", record.entry.advancedTo) || folder->empty() ||
        !fs::path(*folder).is_absolute()) {
        problem = "a field is missing or of the wrong kind";
        return std::nullopt;
    }
    record.entry.folder = *folder;
    record.entry.sessionWorktree = *worktree;
    record.entry.target = *target;
    record.entry.step = *named;
    record.entry.undoable = *undoable->boolValue();
    return record;
}

std::string encodeParentMerge(const SessionID& session, const ShipJournal::ParentMerge& merge) {
    return JSONValue::object({
                                 {"session", session.rawValue()},
                                 {"root", merge.root},
                                 {"worktree", merge.worktree},
                                 {"headBefore", merge.headBefore},
                                 {"parentCommit", merge.parentCommit},
                             })
        .encodedData();
}

// All four fields are required and must not be empty, unlike the optional ones of a ship. The
// session is written for whoever reads the file but is not needed to settle, so it is not read
// back.
std::optional<ShipJournal::ParentMerge> decodeParentMerge(std::string_view text, std::string& problem) {
    JSONValue json;
    try {
        json = JSONValue::parse(text);
    } catch (const std::exception& error) {
        problem = error.what();
        return std::nullopt;
    }
    ShipJournal::ParentMerge merge;
    const std::pair<const char*, std::string*> fields[] = {{"root", &merge.root},
                                                           {"worktree", &merge.worktree},
                                                           {"headBefore", &merge.headBefore},
                                                           {"parentCommit", &merge.parentCommit}};
    for (const auto& [key, out] : fields) {
        const JSONValue* value = json[key];
        const std::string* text = value ? value->stringValue() : nullptr;
        if (!text || text->empty()) {
            problem = "a field is missing or of the wrong kind";
            return std::nullopt;
        }
        *out = *text;
    }
    if (!fs::path(merge.root).is_absolute() || !fs::path(merge.worktree).is_absolute()) {
        problem = "a folder is not absolute";
        return std::nullopt;
    }
    return merge;
}

// Returns the complete content or nothing; the reason for a failure is not passed on. A symbolic
// link at the path is refused by the open itself.
std::optional<std::string> readJournalFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    // The checks are made on the open descriptor, so they concern the very file that is read. The
    // size is bounded before the buffer is allocated from it.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > off_t(maxJournalBytes))
        return std::nullopt;
    std::string data(std::size_t(info.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // An end of file before the expected size means the file shrank meanwhile; a partial
        // record is refused rather than decoded.
        if (n <= 0) return std::nullopt;
        done += std::size_t(n);
    }
    return data;
}

// Settling one record: undo with git the way the integrator does, nothing harder.
class Settler {
public:
    // Both arguments are kept as references and have to outlive the settler; settle uses it as a
    // temporary while both are still in scope.
    Settler(const GitRunner& git, const Record& record) : git_(git), record_(record) {}

    // Undoes what the recorded step left behind, then puts the set-aside work back. The result is
    // a message for the user, or nothing when there is nothing to tell. The order matters: popBack
    // refuses a folder with changes, so the integration has to be out of it first.
    std::optional<std::string> run() {
        const auto& entry = record_.entry;
        // With a scratch worktree the integration ran outside the user's folder, so that path has
        // its own settling and pops no stash.
        if (entry.scratch) return settleDetached();
        std::optional<std::string> stash = entry.stashCommit;
        switch (entry.step) {
        case ShipJournal::Step::stash:
            // A ship cut off while stashing may have pushed an entry whose commit the record does
            // not hold, so it is looked up in the stash list instead.
            stash = stashPushedByCutOffStep();
            break;
        case ShipJournal::Step::checkout:
        // At these two steps no integration is under way in the folder, so only the stash remains
        // to be looked at.
        case ShipJournal::Step::pop:
            break;
        case ShipJournal::Step::merge:
        case ShipJournal::Step::squash:
        case ShipJournal::Step::commit:
        case ShipJournal::Step::forward:
            if (entry.undoable) undoIntegration(entry.folder);
            break;
        case ShipJournal::Step::rebase:
            abortStoppedRebase();
            break;
        case ShipJournal::Step::resync:
            // This merge runs in the chat's worktree, not in the user's folder. MERGE_HEAD exists
            // only while a merge is unfinished, so a completed one is left alone.
            if (entry.undoable && exists(entry.sessionWorktree) && chatHasGitFile("MERGE_HEAD"))
                undoInChat({"merge", "--abort"});
            break;
        }
        if (!stash) return std::nullopt;
        return popBack(*stash);
    }

private:
    // A rebase of the chat's branch stopped in its worktree is undone there.
    void abortStoppedRebase() const {
        // Git keeps a stopped rebase in one of two folders, depending on which of its backends
        // ran, so either one counts.
        const auto& entry = record_.entry;
        if (entry.undoable && exists(entry.sessionWorktree) &&
            (chatHasGitFile("rebase-merge") || chatHasGitFile("rebase-apply")))
            undoInChat({"rebase", "--abort"});
    }

    // An integration in a detached worktree touched no file of the user's before it moved the
    // target; once it has, the target's checkout is brought up to it as the integrator does.
    std::optional<std::string> settleDetached() const {
        const auto& entry = record_.entry;
        std::optional<std::string> failure;
        switch (entry.step) {
        case ShipJournal::Step::rebase:
            abortStoppedRebase();
            break;
        case ShipJournal::Step::forward:
        case ShipJournal::Step::resync:
            // Both steps can find the branch already moved and the checkout behind it. A resync
            // can also leave an unfinished merge in the chat's worktree, which is aborted as well.
            failure = catchUpCheckout();
            if (entry.step == ShipJournal::Step::resync && entry.undoable && exists(entry.sessionWorktree) &&
                chatHasGitFile("MERGE_HEAD"))
                undoInChat({"merge", "--abort"});
            break;
        default:
            break;
        }
        // Comes last and for every step, also after a failed catch-up: the scratch worktree is of
        // no use once the ship is not going on.
        worktree_steps::removeScratchWorktree(git_, entry.folder, *entry.scratch);
        return failure;
    }

    // When the target did move and `folder` still has it checked out (with no operation of
    // anyone's stopped there), the files the move left behind follow it where they hold no
    // local changes.
    std::optional<std::string> catchUpCheckout() const {
        const auto& entry = record_.entry;
        // The catch-up goes from the commit the checkout was at to the one the branch moved to, so
        // both have to be recorded.
        if (!entry.advancedTo || !entry.headBefore) return std::nullopt;
        const std::string ref = "refs/heads/" + entry.target;
        // The branch must stand exactly at the recorded commit. If it did not move, or has moved
        // further since, the record no longer describes the checkout and nothing is touched.
        if (output({"rev-parse", "--verify", "--quiet", ref}, entry.folder) != entry.advancedTo)
            return std::nullopt;
        // With a detached HEAD this git call fails and gives no value, which differs from the ref
        // just like another branch does.
        if (output({"symbolic-ref", "--quiet", "HEAD"}, entry.folder) != ref) return std::nullopt;
        for (const char* underway : {"MERGE_HEAD", "rebase-merge", "rebase-apply"})
            if (hasGitFile(entry.folder, underway)) return std::nullopt;
        try {
            const auto plan =
                worktree_steps::planCatchUp(git_, entry.folder, *entry.headBefore, *entry.advancedTo, {});
            std::optional<std::string> stash;
            // Staged content is put into the stash before the plan is applied, and the entry is
            // named in the message so that the user can find it.
            if (!plan.keptStaged.empty())
                stash = worktree_steps::keepInStash(
                    git_, entry.folder, "morvane-autoship: " + entry.target + " changes kept before a ship",
                    {});
            worktree_steps::applyCatchUp(git_, entry.folder, *entry.advancedTo, plan, {});
            // No files held back means the checkout is fully caught up and the user need not hear
            // of it.
            if (plan.kept.empty()) return std::nullopt;
            logNotice(LogCategory::git, "Brought " + entry.folder + " up to " + *entry.advancedTo +
                                            " after a ship cut off, but for the files with local changes");
            // The catch-up worked, but the files left behind are returned in the place of a
            // failure so that the user learns of them.
            return keptMessage(plan.kept, stash);
        } catch (...) {
            return "A ship to " + entry.target + " was cut off after it moved the branch; " + entry.folder +
                   " could not be brought up to " + *entry.advancedTo + " (" +
                   describe(std::current_exception()) + ").";
        }
    }

    std::string keptMessage(const std::vector<std::string>& kept,
                            const std::optional<std::string>& stash) const {
        const auto& entry = record_.entry;
        std::string message = "A ship to " + entry.target + " that was cut off moved the branch, but left " +
                              text::joined(kept, ", ") + " in " + entry.folder +
                              " as they were, since they have local changes";
        if (stash) message += "; what was staged is kept in the stash as " + *stash;
        return message + ".";
    }

    static bool exists(const std::string& folder) {
        std::error_code ignored;
        return fs::is_directory(folder, ignored);
    }

    // No value means that git failed or could not be run; an empty text means it succeeded and
    // printed nothing. Two missing values compare equal, so callers check that one side is present
    // before comparing.
    std::optional<std::string> output(const std::vector<std::string>& arguments,
                                      const std::string& where) const {
        try {
            auto result = git_.run(arguments, where);
            if (!result.ok()) return std::nullopt;
            return text::trimmed(result.stdout);
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not run git " + arguments.front() + " in " + where);
            return std::nullopt;
        }
    }

    // Git is asked for the directory because in a linked worktree ".git" is a file, and names such
    // as MERGE_HEAD lie in that worktree's own git directory. When git gives no answer, the result
    // is false and nothing gets undone.
    bool hasGitFile(const std::string& folder, const char* name) const {
        const auto gitDir = output({"rev-parse", "--absolute-git-dir"}, folder);
        if (!gitDir) return false;
        std::error_code ignored;
        return fs::exists(fs::path(*gitDir) / name, ignored);
    }

    // The chat's worktree is the agent's to write, its ".git" included: git runs there only
    // with the folders the repository itself records for it, never by discovery.
    std::optional<GitRunner::Confinement> chatConfinement() const {
        return GitDirResolver::worktreeConfinement(record_.entry.folder, record_.entry.sessionWorktree);
    }

    // Looks in the git directory that the repository records for the chat. Without such a record
    // the answer is false.
    bool chatHasGitFile(const char* name) const {
        const auto confinement = chatConfinement();
        std::error_code ignored;
        return confinement && fs::exists(fs::path(confinement->gitDir) / name, ignored);
    }

    // The worktree has to be one the repository records; otherwise git is not run there at all and
    // the case is only logged.
    void undoInChat(const std::vector<std::string>& arguments) const {
        const auto confinement = chatConfinement();
        if (!confinement) {
            logError(LogCategory::git, "Could not settle a ship cut off in " + record_.entry.sessionWorktree +
                                           ": the repository does not record that worktree");
            return;
        }
        undo(arguments, record_.entry.sessionWorktree, git_.confinedTo(*confinement));
    }

    void undo(const std::vector<std::string>& arguments, const std::string& where) const {
        undo(arguments, where, git_);
    }

    // A failed undo is logged and not passed on, so run continues. If work was set aside, popBack
    // then finds the folder still changed and leaves the stash entry in place, with a message for
    // the user.
    void undo(const std::vector<std::string>& arguments, const std::string& where,
              const GitRunner& git) const {
        std::string command = "git";
        for (const auto& argument : arguments)
            command.append(" ").append(argument);
        try {
            auto result = git.run(arguments, where);
            if (result.ok()) {
                logNotice(LogCategory::git, "Settled a ship cut off in " + where + " with " + command);
                return;
            }
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not run " + command);
        }
        // Reached both when git refuses and after an exception, so an exception leaves two lines
        // in the log.
        logError(LogCategory::git, "Could not settle a ship cut off in " + where + " with " + command);
    }

    // What a merge or a squash had brought into the folder before it was cut off: MERGE_HEAD
    // is what "merge --abort" undoes; a squash leaves SQUASH_MSG, or, when it was cut off
    // before writing it, staged changes over an unmoved HEAD (the folder's own work was set
    // aside first, so whatever is staged there is the integration's).
    void undoIntegration(const std::string& folder) const {
        if (!exists(folder)) return;
        // Tested first because an unfinished merge has its own way back, which also restores the
        // state of the merge itself.
        if (hasGitFile(folder, "MERGE_HEAD")) {
            undo({"merge", "--abort"}, folder);
            return;
        }
        bool staged = hasGitFile(folder, "SQUASH_MSG");
        // HEAD still at its old commit shows that the integration was not committed. If HEAD has
        // moved, or no old commit was recorded, staged changes cannot be told from the user's and
        // are left alone.
        if (!staged && record_.entry.headBefore &&
            output({"rev-parse", "--verify", "--quiet", "HEAD"}, folder) == record_.entry.headBefore) {
            try {
                // With "--quiet" git exits with 1 when there are differences and 0 when there are
                // none; other codes are errors and do not count as staged. The last two options
                // keep git from starting diff or conversion programs named in the configuration.
                staged = git_.run({"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"}, folder)
                             .status == 1;
            } catch (...) {
                logDroppedError(LogCategory::git, "Could not read the index of " + folder);
            }
        }
        // This reset drops what is staged but keeps edits that were not staged; git refuses when a
        // file has both kinds of change.
        if (staged) undo({"reset", "--merge"}, folder);
    }

    // The entry a stash that was cut off may have pushed: a new top of the stash list that
    // carries the integrator's message for this target.
    std::optional<std::string> stashPushedByCutOffStep() const {
        const auto& entry = record_.entry;
        if (!exists(entry.folder)) return std::nullopt;
        const auto top = output({"rev-parse", "--verify", "--quiet", "refs/stash"}, entry.folder);
        // The same top as before the step means that nothing was pushed. When the list was empty
        // before, the record holds no top, and any entry found now counts as new.
        if (!top || top == entry.stashTopBefore) return std::nullopt;
        // The top may also be a stash the user made in the meantime, so the message decides. It is
        // searched for inside the subject because git puts the branch in front, as in "On main:
        // morvane-autoship: ...".
        const auto subject = output({"log", "-1", "--format=%s", *top}, entry.folder);
        const std::string ours = "morvane-autoship: set aside " + entry.target + " changes before merge";
        if (!subject || subject->find(ours) == std::string::npos) return std::nullopt;
        return top;
    }

    // Pops the set-aside work when it is still in the list, into a folder that holds nothing
    // else; a folder with changes of its own (a pop cut off after it applied) keeps the entry.
    std::optional<std::string> popBack(const std::string& stash) const {
        const auto& folder = record_.entry.folder;
        // Has no full stop yet, because each return below closes the sentence with its own reason.
        const std::string kept = "The changes set aside in " + folder + " before a ship to " +
                                 record_.entry.target +
                                 " could not be put back; they are kept in the stash as " + stash;
        if (!exists(folder)) return kept + " (the folder is gone).";
        const auto list = output({"stash", "list", "--format=%H"}, folder);
        if (!list) return kept + ".";
        // The entry is looked for by commit, since positions shift whenever something is stashed.
        // Git lists the newest first, so the line number from zero is the position to pop: a match
        // on the third line gives 2.
        std::size_t index = 0;
        bool found = false;
        std::istringstream lines(*list);
        for (std::string line; std::getline(lines, line); ++index) {
            if (line == stash) {
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt; // popped already
        // Untracked files are listed here too, so a folder with only a new file in it also counts
        // as changed.
        const auto status = output({"status", "--porcelain"}, folder);
        if (!status) return kept + ".";
        // Popping onto changes could mix them up; the entry stays for the user.
        if (!status->empty())
            return "The changes set aside in " + folder + " before a ship to " + record_.entry.target +
                   " were not put back, since the folder has changes again; they are kept in the stash as " +
                   stash + ".";
        try {
            auto pop = worktree_steps::popStash(git_, folder, index);
            if (pop.ok()) {
                logNotice(LogCategory::git, "Put back the changes set aside in " + folder + " from " + stash);
                return std::nullopt;
            }
            // Git prints some refusals, conflicts among them, on its standard output, so that is
            // quoted when the error output is empty.
            const std::string said = text::trimmed(pop.stderr.empty() ? pop.stdout : pop.stderr);
            return kept + (said.empty() ? "." : " (git: " + said + ").");
        } catch (...) {
            return kept + " (" + describe(std::current_exception()) + ").";
        }
    }

    const GitRunner& git_;
    const Record& record_;
};

// Aborts a chat's merge of its parent that was cut off in the middle: only while the worktree
// still stands where the record left it, since any other merge there is the agent's own. Git
// runs with the folders the repository records for the worktree, never by discovery.
void settleParentMerge(const GitRunner& git, const ShipJournal::ParentMerge& merge) {
    std::error_code ignored;
    // With the worktree gone there is no merge left to abort.
    if (!fs::is_directory(merge.worktree, ignored)) return;
    const auto confinement = GitDirResolver::worktreeConfinement(merge.root, merge.worktree);
    if (!confinement) {
        logError(LogCategory::git, "Could not settle a merge cut off in " + merge.worktree +
                                       ": the repository does not record that worktree");
        return;
    }
    const GitRunner inWorktree = git.confinedTo(*confinement);
    // A ref that does not exist gives no value. A git that cannot be run throws instead, and
    // settle catches that and logs it.
    const auto commitOf = [&](const char* ref) -> std::optional<std::string> {
        const GitCommandResult result =
            inWorktree.run({"rev-parse", "--verify", "--quiet", ref}, merge.worktree);
        if (!result.ok()) return std::nullopt;
        return text::trimmed(result.stdout);
    };
    // Both have to match the record. A merge that was finished has no MERGE_HEAD, and one started
    // later from another commit differs in at least one of the two, so neither is aborted.
    if (commitOf("MERGE_HEAD") != merge.parentCommit || commitOf("HEAD") != merge.headBefore) return;
    const GitCommandResult aborted = inWorktree.run({"merge", "--abort"}, merge.worktree);
    if (aborted.ok())
        logNotice(LogCategory::git, "Settled a merge of the parent cut off in " + merge.worktree);
    else
        logError(LogCategory::git, "Could not settle a merge of the parent cut off in " + merge.worktree +
                                       ": " + text::trimmed(aborted.stderr));
}

} // namespace

ShipJournal::ShipJournal(fs::path folder) : folder_(std::move(folder)) {}

std::string ShipJournal::stepName(Step step) {
    for (const auto& [value, name] : stepNames)
        if (value == step) return std::string(name);
    return "stash";
}

std::optional<ShipJournal::Step> ShipJournal::stepNamed(std::string_view name) {
    for (const auto& [value, text] : stepNames)
        if (text == name) return value;
    return std::nullopt;
}

// Each project has one file, so recording a new step replaces the record of the step before it.
fs::path ShipJournal::fileFor(const ProjectID& project) const {
    return folder_ / (safePathComponent(project.rawValue()) + std::string(suffix));
}

fs::path ShipJournal::parentMergeFileFor(const SessionID& session) const {
    return folder_ / (safePathComponent(session.rawValue()) + std::string(parentMergeSuffix));
}

// Throws when the record cannot be written or flushed, so the caller learns that the step is not
// covered by a journal.
void ShipJournal::record(const ProjectID& project, const Entry& entry) const {
    replaceFile(fileFor(project), encode(project, entry));
}

void ShipJournal::recordParentMerge(const SessionID& session, const ParentMerge& merge) const {
    replaceFile(parentMergeFileFor(session), encodeParentMerge(session, merge));
}

void ShipJournal::clearParentMerge(const SessionID& session) const {
    removeRecord(parentMergeFileFor(session), "the parent merge record of " + session.rawValue());
}

// The order is what makes the record reliable: write beside the target, flush, close, rename, then
// flush the folder. A failure before the rename leaves the previous record standing and at most a
// ".partial" file, which settle removes.
void ShipJournal::replaceFile(const fs::path& path, const std::string& data) const {
    ensureOwnedPrivateDirectory(folder_);
    // Lies in the same folder as the target, since a rename replaces a file in one step only
    // within one file system.
    const fs::path partial = path.string() + ".partial";
    {
        UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throwErrno("Could not create " + partial.string());
        // A file left by an older run may carry looser bits; the mode given to open only applies
        // to a new one.
        if (::fchmod(fd.get(), 0600) != 0) throwErrno("Could not restrict " + partial.string());
        writeAll(fd.get(), data, partial);
        // Without this flush the rename could reach the disk before the data, and a power cut
        // would leave an empty file in place of the old record.
        if (::fsync(fd.get()) != 0) throwErrno("Could not flush " + partial.string());
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) throwErrno("Could not replace " + path.string());
    syncFolder(folder_);
}

void ShipJournal::clear(const ProjectID& project) const {
    removeRecord(fileFor(project), "the ship journal of " + project.rawValue());
}

// Reports trouble to the log only, so a caller finishing a ship does not fail over it. A file that
// is already gone is not an error.
void ShipJournal::removeRecord(const fs::path& path, const std::string& what) const {
    try {
        std::error_code error;
        fs::remove(path, error);
        if (error) logError(LogCategory::git, "Could not remove " + what + ": " + error.message());
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not remove " + what);
    }
}

// No file, an unreadable file and one that does not decode all look the same to the caller; only
// settle tells why.
std::optional<ShipJournal::Entry> ShipJournal::read(const ProjectID& project) const {
    const auto data = readJournalFile(fileFor(project));
    if (!data) return std::nullopt;
    std::string problem;
    auto record = decode(*data, problem);
    if (!record) return std::nullopt;
    return record->entry;
}

// Settles every record in the folder and returns one failure for each ship the user should hear
// about. A missing folder means that nothing was ever recorded. One record's trouble does not keep
// the next from being settled.
std::vector<ShipJournal::Failure> ShipJournal::settle(const fs::path& folder, const GitRunner& git) {
    std::vector<Failure> failures;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return failures;
    // The names are collected before any work starts, because removing files from a folder while
    // iterating over it leaves open which entries are still visited. Sorting them then gives a
    // fixed order.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    if (error) {
        logError(LogCategory::git,
                 "Could not list the ship journals in " + folder.string() + ": " + error.message());
        return failures;
    }
    std::sort(files.begin(), files.end());
    const auto removeFile = [](const fs::path& path) {
        std::error_code ignored;
        fs::remove(path, ignored);
        if (ignored)
            logError(LogCategory::git,
                     "Could not remove the ship journal " + path.string() + ": " + ignored.message());
    };
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        if (name.ends_with(".partial")) {
            // A record cut off while it was written; the one it would have replaced stands.
            removeFile(path);
            continue;
        }
        if (name.ends_with(parentMergeSuffix)) {
            const auto data = readJournalFile(path);
            // Holds the reason for a file that could not be read; decoding overwrites it when the
            // content is at fault.
            std::string problem = "it cannot be read";
            const auto merge = data ? decodeParentMerge(*data, problem) : std::nullopt;
            if (!merge) {
                logError(LogCategory::git,
                         "Removed the parent merge record " + path.string() + ": " + problem);
            } else {
                try {
                    // What goes wrong with a parent merge is only logged; it does not join the
                    // returned failures, which name a project.
                    settleParentMerge(git, *merge);
                } catch (...) {
                    logError(LogCategory::git, "Could not settle the merge cut off in " + merge->worktree +
                                                   ": " + describe(std::current_exception()));
                }
            }
            removeFile(path);
            continue;
        }
        // Files with other names are not records and stay where they are.
        if (!name.ends_with(suffix)) continue;
        const auto data = readJournalFile(path);
        std::string problem = "it cannot be read";
        std::optional<Record> record = data ? decode(*data, problem) : std::nullopt;
        if (!record) {
            logError(LogCategory::git, "Removed the ship journal " + path.string() + ": " + problem);
            removeFile(path);
            continue;
        }
        // Without the folder there is nowhere to run git, so the record is dropped with a log line
        // and no failure is returned.
        if (!fs::is_directory(record->entry.folder, error)) {
            logError(LogCategory::git, "Removed the ship journal " + path.string() + ": it names " +
                                           record->entry.folder + ", which is gone");
            removeFile(path);
            continue;
        }
        logNotice(LogCategory::git, "Settling a ship to " + record->entry.target + " cut off at its " +
                                        stepName(record->entry.step) + " step in " + record->entry.folder);
        std::optional<std::string> failure;
        try {
            failure = Settler(git, *record).run();
        } catch (...) {
            // An exception becomes this ship's failure, so that the loop goes on and the file is
            // still removed below.
            failure = "Could not settle the ship cut off in " + record->entry.folder + ": " +
                      describe(std::current_exception());
        }
        if (failure) {
            logError(LogCategory::git, *failure);
            failures.push_back({record->project, *failure});
        }
        // Removed after a failed attempt too, so a later run does not undo something in a folder
        // that has changed since. As this comes last, a process that dies while settling finds the
        // record again at its next run.
        removeFile(path);
    }
    return failures;
}

} // namespace morvane
