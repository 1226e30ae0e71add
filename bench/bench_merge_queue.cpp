// Shipping 100 queued chats, one small commit each, through the store's merge queue: from the
// first `enqueue` to the last `merged`. It counts the git commands one ship runs
// (`git_commands_per_ship`) beside the commands its road calls for (`git_commands_prescribed`,
// the table below), and is set against two shell scripts. One does only the 100
// `merge --squash` and `commit` in a copy of the repository (`store_over_script`). The other
// runs the very git commands the store ran, in its order, folders and settings, after the
// folders they touch are put back as they were before the shipping (`store_over_same_commands`):
// what the store costs beyond its git work. All timings come from one run; after the run the
// commands of one ship are printed beside the table's.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "BenchRun.h"
#include "BenchStoreSupport.h"
#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int queuedChatCount = 100;

// The git commands one ship of this benchmark calls for, with the step of the road each belongs
// to. The road: a chat with automatic shipping whose work is committed on its branch, nothing
// left uncommitted, shipped by squash into main, which the project's root has checked out with
// nothing uncommitted; the store's note callbacks are given, the signed-commit one among them.
// Steps that do not run on this road (the commit of uncommitted work, the checkout of a target
// nobody has checked out, the stash and its pop, the listing of conflicted files) are not listed.
// The store makes the squash in a worktree of its own and moves main after it, which the last
// entries of each step are for.
struct PrescribedCommand {
    std::string_view command;
    std::string_view step;
};
constexpr PrescribedCommand prescribedShip[] = {
    {"git diff --name-only --find-renames main...HEAD --",
     "the queue's check that the branch holds work main lacks: files changed since it left main"},
    {"git diff --name-only --find-renames HEAD --", "the queue's check: files changed and not committed"},
    {"git ls-files --others --exclude-standard", "the queue's check: untracked files"},
    {"git diff --name-only --find-renames main --",
     "the queue's check: which of those still differ from main"},
    {"git config --get core.hooksPath",
     "the ship's hooks: where the user keeps them, read once a ship, so that what the ship commits runs "
     "the user's own hooks"},
    {"git ls-files --stage --others --exclude-standard -z",
     "finalize the worktree: the gitlinks staged there and the untracked folders that hold a repository, "
     "before anything is staged (git would look into a nested repository, running its configuration on "
     "the host, and \"add -A\" would record an untracked one)"},
    {"git add -A", "finalize the worktree: stage everything"},
    {"git diff --cached --quiet", "finalize the worktree: the staged-diff test (nothing staged, no commit)"},
    {"git worktree list --porcelain",
     "integrate onto main: the folder that has main checked out, and the commit main names"},
    {"git worktree add --force --detach <scratch> <commit>",
     "integrate onto main: a detached worktree of main's tip, where the squash is made so that none of it "
     "reaches the user's files and a conflict leaves nothing else to undo"},
    {"git merge --squash <branch>", "integrate onto main: the squash"},
    {"git diff --cached --quiet", "integrate onto main: the staged-diff test before its commit"},
    {"git var GIT_COMMITTER_IDENT",
     "integrate onto main: the committer, which git asks for only after the commit's hooks ran, so that "
     "a commit refused for want of one runs no hook"},
    {"git commit -m <message>", "integrate onto main: the squash commit"},
    {"git diff-tree -r -z --raw --format=%H %P HEAD",
     "integrate onto main: the commit main names now, with the files it changed"},
    {"git status --porcelain=v2 -- <files>",
     "integrate onto main: whether that folder has work on those files to set aside"},
    {"git update-ref refs/heads/main <commit> <old commit>",
     "integrate onto main: main moved, only while it still names the commit the ship began from"},
    {"git status --porcelain=v2 -- <files>",
     "integrate onto main: that folder again once main moved, so that an edit made meanwhile is kept "
     "rather than overwritten"},
    {"git checkout --no-overlay <commit> -- <files>",
     "integrate onto main: the folder's files without local changes brought up to main"},
    {"git cat-file commit <commit>", "integrate onto main: whether that commit is signed, for the note"},
    {"git worktree remove --force --force <scratch>", "integrate onto main: the squash's worktree removed"},
    {"git rev-parse HEAD", "resync the chat's branch: its head before"},
    {"git merge --no-edit main", "resync the chat's branch: main merged into it"},
    {"git rev-parse HEAD", "resync the chat's branch: its head after, whether it moved"},
};
constexpr std::size_t prescribedPerShip = std::size(prescribedShip);

// The commands of the last measured ship, as printed after the run.
std::vector<std::string>& oneShipCommands() {
    static std::vector<std::string> commands;
    return commands;
}

void makeRepo(const GitRunner& git, const fs::path& repo) {
    fs::create_directories(repo);
    git.checked({"init", "-q", "-b", "main"}, repo.string());
    git.checked({"config", "user.name", "Bench"}, repo.string());
    git.checked({"config", "user.email", "bench@example.invalid"}, repo.string());
    git.checked({"config", "commit.gpgsign", "false"}, repo.string());
    std::ofstream(repo / "README") << "bench\n";
    git.checked({"add", "README"}, repo.string());
    git.checked({"commit", "-q", "-m", "first"}, repo.string());
}

void commitFile(const GitRunner& git, const fs::path& dir, const std::string& name) {
    std::ofstream(dir / name) << "one small change in " << name << "\n";
    git.checked({"add", "--", name}, dir.string());
    git.checked({"commit", "-q", "-m", "work on " + name}, dir.string());
}

// Every git run of the process while the log lives, in the order the runs started.
class GitRunLog {
public:
    // Files that runs read their input from are copied into `inputs` as the runs end.
    explicit GitRunLog(fs::path inputs) : inputs_(std::move(inputs)) {
        fs::create_directories(inputs_);
        setGitRunObserver([this](std::uint64_t sequence, const GitRunRecord& run) { add(sequence, run); });
    }
    ~GitRunLog() { stop(); }
    GitRunLog(const GitRunLog&) = delete;
    GitRunLog& operator=(const GitRunLog&) = delete;

    void stop() { setGitRunObserver({}); }

    // The runs seen; a run missing between two seen ones ended after the watching stopped.
    std::vector<GitRunRecord> runs() const {
        const std::lock_guard lock(mutex_);
        std::vector<GitRunRecord> out;
        for (const auto& [sequence, run] : runs_) {
            if (!out.empty() && sequence != runs_.begin()->first + out.size())
                throw std::runtime_error("a git run of the shipping was not seen to its end");
            out.push_back(run);
        }
        return out;
    }

private:
    void add(std::uint64_t sequence, GitRunRecord run) {
        // The store may remove or rewrite the file before the replay reads it.
        if (run.stdinFile) {
            const fs::path copy = inputs_ / std::to_string(sequence);
            fs::copy_file(*run.stdinFile, copy, fs::copy_options::overwrite_existing);
            run.stdinFile = copy;
        }
        const std::lock_guard lock(mutex_);
        runs_.emplace(sequence, std::move(run));
    }

    fs::path inputs_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, GitRunRecord> runs_;
};

bool isShellName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// The runs as one shell script: each in its folder with its settings and redirections, its
// output dropped, the script ending at the first run whose status differs from the store's.
std::string replayScript(const std::vector<GitRunRecord>& runs) {
    std::ostringstream out;
    out << "fail() { echo \"git run $1 ended with status $2, in the store's shipping with $3\" >&2; exit 1; "
           "}\n";
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const GitRunRecord& run = runs[i];
        if (run.status < 0) throw std::runtime_error("a git run of the shipping did not end by itself");
        if (run.folder != folder) {
            out << "cd " << shellQuoted(run.folder) << " || exit 1\n";
            folder = run.folder;
        }
        for (const auto& [name, value] : run.environment) {
            if (!isShellName(name)) throw std::runtime_error("a git run set the variable " + name);
            out << name << '=' << shellQuoted(value) << ' ';
        }
        out << shellQuoted(run.executable);
        for (const auto& argument : run.arguments)
            out << ' ' << shellQuoted(argument);
        out << " <" << (run.stdinFile ? shellQuoted(run.stdinFile->string()) : "/dev/null");
        out << " >" << (run.stdoutFile ? shellQuoted(run.stdoutFile->string()) : "/dev/null")
            << " 2>/dev/null\n";
        out << "s=$?; [ $s -eq " << run.status << " ] || fail " << i << " $s " << run.status << '\n';
    }
    return out.str();
}

// Copies of folders, taken at once and put back at the same paths.
class FolderSnapshot {
public:
    FolderSnapshot(std::vector<fs::path> folders, fs::path store)
        : folders_(std::move(folders)), store_(std::move(store)) {
        fs::create_directories(store_);
        std::string script = "set -e\n";
        for (std::size_t i = 0; i < folders_.size(); ++i)
            script +=
                "cp -a " + shellQuoted(folders_[i].string()) + " " + shellQuoted(copyOf(i).string()) + "\n";
        if (std::system(("/bin/sh -c " + shellQuoted(script)).c_str()) != 0)
            throw std::runtime_error("the folders could not be copied");
    }

    // Whether `path` lies in one of the folders.
    bool holds(const fs::path& path) const {
        const std::string inner = path.lexically_normal().string();
        for (const auto& folder : folders_) {
            const std::string outer = folder.lexically_normal().string();
            if (inner == outer || inner.starts_with(outer + "/")) return true;
        }
        return false;
    }

    void restore() {
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            fs::remove_all(folders_[i]);
            fs::rename(copyOf(i), folders_[i]);
        }
    }

private:
    fs::path copyOf(std::size_t index) const { return store_ / std::to_string(index); }

    std::vector<fs::path> folders_;
    fs::path store_;
};

// What the target holds: its number of commits and its tree.
struct TargetShape {
    std::string commits;
    std::string tree;
    bool operator==(const TargetShape&) const = default;
};

TargetShape shapeOf(const GitRunner& git, const fs::path& repo) {
    return {git.checked({"rev-list", "--count", "main"}, repo.string()),
            git.checked({"rev-parse", "main^{tree}"}, repo.string())};
}

// The runs split into ships: a ship's runs begin in its chat's worktree, and every run of it in
// a chat's worktree is in that one.
std::vector<std::vector<GitRunRecord>> shipsOf(const std::vector<GitRunRecord>& runs,
                                               const std::vector<fs::path>& chatWorktrees) {
    const auto chatOf = [&](const std::string& folder) -> std::optional<std::size_t> {
        const std::string inner = fs::path(folder).lexically_normal().string();
        for (std::size_t i = 0; i < chatWorktrees.size(); ++i) {
            const std::string outer = chatWorktrees[i].lexically_normal().string();
            if (inner == outer || inner.starts_with(outer + "/")) return i;
        }
        return std::nullopt;
    };
    std::vector<std::vector<GitRunRecord>> ships;
    std::optional<std::size_t> current;
    for (const auto& run : runs) {
        const std::optional<std::size_t> chat = chatOf(run.folder);
        if (chat && chat != current) {
            ships.emplace_back();
            current = chat;
        }
        if (ships.empty()) throw std::runtime_error("a git run came before any ship began");
        ships.back().push_back(run);
    }
    return ships;
}

// A run as a line: its arguments, with the benchmark's folders named by their last part.
std::string commandLine(const GitRunRecord& run, const fs::path& home) {
    std::string line = "git";
    for (std::string argument : run.arguments) {
        const std::string prefix = home.string() + "/";
        for (std::size_t at; (at = argument.find(prefix)) != std::string::npos;)
            argument.replace(at, prefix.size(), "~/");
        line += " " + argument;
    }
    return line;
}

void printShipCommands(const RunTimes&, std::ostream& out) {
    if (oneShipCommands().empty()) return;
    out << "BM_Ship100QueuedChats: the git commands of one ship (" << oneShipCommands().size() << "):\n";
    for (const auto& command : oneShipCommands())
        out << "  " << command << "\n";
    out << "the commands its road calls for (" << prescribedPerShip << "):\n";
    for (const auto& [command, step] : prescribedShip)
        out << "  " << command << "  (" << step << ")\n";
}
[[maybe_unused]] const bool shipCommandsPrinted = afterTheRun(printShipCommands);

// The CPU time the process itself has used, its threads' together, git's children not included.
double ownCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The queue's updates until every chat has a final status.
asio::awaitable<int> awaitFinals(MergeQueue::UpdateStream* stream, int expected) {
    int merged = 0, finals = 0;
    while (finals < expected) {
        std::optional<ShipUpdate> next = co_await stream->next();
        if (!next) break;
        if (!next->status.isFinal()) continue;
        ++finals;
        if (next->status.is<ShipStatus::Merged>()) ++merged;
    }
    co_return merged;
}

asio::awaitable<void> enqueueAll(std::shared_ptr<MergeQueue> queue, std::vector<ShipRequest> requests) {
    for (auto& request : requests) {
        const bool accepted = co_await queue->enqueue(request);
        if (!accepted) throw std::runtime_error("a request was refused");
    }
}

asio::awaitable<int> shipAll(std::shared_ptr<MergeQueue> queue, MergeQueue::UpdateStream* stream,
                             std::vector<ShipRequest> requests) {
    co_await enqueueAll(queue, std::move(requests));
    const int merged = co_await awaitFinals(stream, queuedChatCount);
    co_return merged;
}

void BM_Ship100QueuedChats(benchmark::State& state) {
    BenchFolder folder("morvane-bench-ship");
    // Chats ship only from Control projects, which live under the home's control folder.
    const ScopedEnvironment gitHome{{"HOME", folder.dir.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    std::ofstream(folder.dir / ".gitconfig") << "";
    // Commits made at one fixed time have the same ids in the store's shipping and in the replay
    // of its commands, whose arguments name the commits the shipping made.
    const ScopedEnvironment fixedDates{{"GIT_AUTHOR_DATE", "1700000000 +0000"},
                                       {"GIT_COMMITTER_DATE", "1700000000 +0000"}};
    const GitRunner git("git");

    const fs::path root = folder.dir / ".morvane" / "control" / "bench";
    makeRepo(git, root);
    const Project project = benchProject("Bench", root, Date::now());

    // The script's copy: the same 100 branches of one commit each.
    const fs::path plain = folder.dir / "plain";
    makeRepo(git, plain);
    for (int i = 0; i < queuedChatCount; ++i) {
        const std::string branch = "chat-" + std::to_string(i);
        git.checked({"checkout", "-q", "-b", branch, "main"}, plain.string());
        commitFile(git, plain, "file-" + std::to_string(i) + ".txt");
    }
    git.checked({"checkout", "-q", "main"}, plain.string());
    const fs::path script = folder.dir / "ship.sh";
    {
        std::ofstream out(script);
        out << "set -e\ncd '" << plain.string() << "'\n"
            << "i=0\nwhile [ $i -lt " << queuedChatCount << " ]; do\n"
            << "  git merge -q --squash chat-$i\n"
            << "  git commit -q -m \"Merge chat-$i into main\"\n"
            << "  i=$((i + 1))\ndone\n";
    }

    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    auto worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
    auto database = SQLiteMetadataStore::open(folder.dir / "metadata.sqlite");
    AppStore::Arguments arguments;
    arguments.database = database;
    arguments.worktrees = worktrees;
    arguments.transcriptsDir = folder.dir / "sessions";
    fs::create_directories(arguments.transcriptsDir);
    arguments.now = [] { return Date::now(); };
    arguments.engineExecutor = io.get_executor();
    arguments.blockingExecutor = blocking.get_executor();
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));

    std::vector<ShipRequest> requests;
    std::vector<std::shared_ptr<SessionController>> controllers;
    std::vector<fs::path> touched{root};
    std::vector<fs::path> chatWorktrees;
    for (int i = 0; i < queuedChatCount; ++i) {
        Session session;
        session.id = SessionID("chat-" + std::to_string(i));
        session.projectID = project.id;
        session.title = "Chat " + std::to_string(i);
        session.status = SessionStatus::awaitingInput;
        session.lastTurnDisposition = TurnDisposition::completed;
        session.autoShip = true;
        session.createdAt = session.updatedAt = Date::now();
        const Worktree worktree =
            worktrees->create(session.id, project, GitRef("main"), "chat-" + std::to_string(i));
        commitFile(git, worktree.path, "file-" + std::to_string(i) + ".txt");
        touched.emplace_back(worktree.path);
        chatWorktrees.emplace_back(worktree.path);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        database->saveSession(session);
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        SessionController::Arguments chat{
            .session = session,
            .backend = std::make_shared<morvane::testing::IdleBackend>(),
            .transcript = std::make_shared<TranscriptWriter>(
                transcriptLocation(folder.dir / "sessions", session.id), header),
            .worktreeManager = worktrees,
            .project = project,
            .worktree = worktree,
            .metadataStore = database,
            .now = [] { return Date::now(); }};
        controllers.push_back(
            SessionController::create(io.get_executor(), blocking.get_executor(), settings, std::move(chat)));
        requests.push_back({session.id, project.id, GitRef("main"), IntegrationStrategy::squash});
    }
    auto install = [&]() -> asio::awaitable<void> {
        store->modifyProjects([&](auto& all) { all.push_back(project); });
        store->modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        store->modifyControllers([&](auto& all) {
            for (std::size_t i = 0; i < controllers.size(); ++i)
                all[requests[i].sessionID] = controllers[i];
        });
        co_await store->fileLocks().activateConflictArbitration();
    };
    runOnLoop(io, install());
    auto readQueue = [&]() -> asio::awaitable<std::shared_ptr<MergeQueue>> { co_return store->mergeQueue(); };
    std::shared_ptr<MergeQueue> queue = runOnLoop(io, readQueue());
    std::unique_ptr<MergeQueue::UpdateStream> stream = runOnLoop(io, queue->updates());

    double shipping = 0, scripted = 0, replayed = 0, storeCPU = 0;
    std::size_t gitRuns = 0;
    int merged = 0;
    for (auto _ : state) {
        const auto scriptStart = std::chrono::steady_clock::now();
        const int status = std::system(("/bin/sh '" + script.string() + "'").c_str());
        scripted += secondsOf(std::chrono::steady_clock::now() - scriptStart);
        if (status != 0) throw std::runtime_error("the shell script failed");

        FolderSnapshot before(touched, folder.dir / "before");
        GitRunLog log(folder.dir / "inputs");
        const double cpuStart = ownCPUSeconds();
        const auto shipStart = std::chrono::steady_clock::now();
        merged = runOnLoop(io, shipAll(queue, stream.get(), requests));
        shipping += secondsOf(std::chrono::steady_clock::now() - shipStart);
        storeCPU += ownCPUSeconds() - cpuStart;
        log.stop();

        const std::vector<GitRunRecord> runs = log.runs();
        for (const auto& run : runs)
            if (!before.holds(run.folder) && run.folder != "/")
                throw std::runtime_error("the store ran git in " + run.folder +
                                         ", outside the copied folders");
        const TargetShape shipped = shapeOf(git, root);
        const fs::path replay = folder.dir / "replay.sh";
        std::ofstream(replay) << replayScript(runs);
        before.restore();
        const auto replayStart = std::chrono::steady_clock::now();
        const int replayStatus = std::system(("/bin/sh " + shellQuoted(replay.string())).c_str());
        replayed += secondsOf(std::chrono::steady_clock::now() - replayStart);
        if (replayStatus != 0) throw std::runtime_error("the replay of the store's git commands failed");
        if (shapeOf(git, root) != shipped)
            throw std::runtime_error("the replay left the target with other commits or another tree");
        gitRuns += runs.size();
        const auto ships = shipsOf(runs, chatWorktrees);
        if (ships.size() != static_cast<std::size_t>(queuedChatCount))
            throw std::runtime_error("the runs split into " + std::to_string(ships.size()) + " ships");
        oneShipCommands().clear();
        for (const auto& run : ships.back())
            oneShipCommands().push_back(commandLine(run, folder.dir));
    }
    if (merged != queuedChatCount) state.SkipWithError("not every chat merged");

    stream.reset();
    for (const auto& controller : controllers)
        runOnLoop(io, controller->shutdown());
    store.reset();
    blocking.join();

    state.counters["store_ship_ms"] = shipping * 1000;
    state.counters["script_ms"] = scripted * 1000;
    state.counters["store_over_script"] = shipping / scripted;
    // The store's own work around its git commands (starting them included), as a share of the
    // shipping's time.
    state.counters["store_cpu_over_ship"] = storeCPU / shipping;
    state.counters["git_commands_per_ship"] =
        static_cast<double>(gitRuns) / static_cast<double>(state.iterations() * queuedChatCount);
    state.counters["git_commands_prescribed"] = static_cast<double>(prescribedPerShip);
    state.counters["same_commands_ms"] = replayed * 1000;
    state.counters["store_over_same_commands"] = shipping / replayed;
}
BENCHMARK(BM_Ship100QueuedChats)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
