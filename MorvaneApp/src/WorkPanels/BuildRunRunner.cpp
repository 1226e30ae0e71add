#include "WorkPanels/BuildRunRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <utility>

namespace morvane {

namespace {

constexpr std::string_view loginShell = "/bin/zsh";

// The variable a run takes neither from its credentials nor from the application's own
// environment: gh's configuration folder would name one that is removed while the command may
// still run, or the user's own gh sign-in, which a project reaches only when its settings say so.
constexpr std::string_view droppedCredentialVariable = "GH_CONFIG_DIR";

std::string launchFailure(const std::string& executable, int error) {
    return "Failed to launch: " + executable + ": " + ::strerror(error);
}

} // namespace

BuildRunRunner::BuildRunRunner(QObject* parent) : QObject(parent) {}

BuildRunRunner::~BuildRunRunner() {
    *alive_ = false;
    // Nobody is left to watch the run: the group is asked to end, and the shell itself is
    // killed and reaped, so that no zombie outlives the console.
    if (group_ > 0 && isActive()) signalGroup(SIGTERM);
    if (group_ > 0 && !exited_) {
        ::kill(static_cast<pid_t>(group_), SIGKILL);
        ::waitpid(static_cast<pid_t>(group_), nullptr, 0);
    }
    for (int which : {0, 1}) {
        delete readers_[which];
        if (pipes_[which] >= 0) ::close(pipes_[which]);
    }
    delete exitWatch_;
    if (pidfd_ >= 0) ::close(pidfd_);
    release();
}

QString BuildRunRunner::shellPath() {
    // zsh is no default shell of Debian and its relatives.
    static const QString shell =
        QFileInfo(QString::fromUtf8(loginShell.data(), loginShell.size())).isExecutable()
            ? QString::fromUtf8(loginShell.data(), loginShell.size())
            : QStringLiteral("/bin/bash");
    return shell;
}

void BuildRunRunner::start(const std::string& command, const std::string& cwd,
                           const QProcessEnvironment& environment) {
    Launch launch;
    launch.environment = environment;
    start(command, cwd, std::move(launch));
}

void BuildRunRunner::start(const std::string& command, const std::string& cwd, Launch launch) {
    if (!std::holds_alternative<Idle>(phase_)) return;
    command_ = command;
    cwd_ = cwd;
    launch_ = std::move(launch);
    phase_ = Running{};
    Q_EMIT phaseChanged();

    // A missing folder would otherwise read as if the shell were missing.
    if (!QFileInfo(QString::fromStdString(cwd)).isDir()) {
        finish(Failed{"Failed to launch: The folder “" + cwd + "” doesn't exist."});
        return;
    }

    const bool agentShell = !launch_.argv.empty() && launch_.argv.front() != loginShell;
    if (!agentShell) {
        argv_ = {shellPath().toStdString(), "-lc", command};
        spawn(std::nullopt);
        return;
    }
    argv_ = launch_.argv;
    if (!launch_.hooks) {
        spawn(std::nullopt);
        return;
    }
    launch_.hooks->registerShell(launch_.origin, [this, alive = std::weak_ptr<bool>(alive_),
                                                  hooks = launch_.hooks](std::optional<ShellEventHook> hook) {
        const std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still) {
            // The console went while the listener answered: its token files nothing.
            if (hook) hooks->unregisterShell(hook->token);
            return;
        }
        spawn(std::move(hook));
    });
}

void BuildRunRunner::spawn(std::optional<ShellEventHook> hook) {
    if (!isActive()) return;
    QProcessEnvironment environment = launch_.environment;
    environment.remove(QString::fromUtf8(droppedCredentialVariable.data(), droppedCredentialVariable.size()));
    if (launch_.credentials) {
        Provision provision = launch_.credentials();
        cleanup_ = std::move(provision.cleanup);
        provision.env.erase(std::string(droppedCredentialVariable));
        for (const auto& [name, value] : provision.env)
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    if (hook) {
        hookToken_ = hook->token;
        environment.insert(QStringLiteral("MORVANE_SHELL_HOOK_URL"), QString::fromStdString(hook->url));
        environment.insert(QStringLiteral("MORVANE_HOOK_TOKEN"), QString::fromStdString(hook->token));
        environment.insert(QStringLiteral("MORVANE_SHELL_CAPTURE"),
                           QString::fromStdString(launch_.shellCapture));
    }

    // Everything the child needs is made before it exists.
    std::vector<std::string> envText;
    for (const QString& entry : environment.toStringList())
        envText.push_back(entry.toStdString());
    std::vector<char*> envp;
    for (std::string& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : argv_)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        finish(Failed{launchFailure(argv_.front(), error)});
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that an interrupt reaches make, npm and whatever they started; the
    // signals the application blocks or catches are the command's again.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, argv_.front().c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (error != 0) {
        ::close(out[0]);
        ::close(err[0]);
        finish(Failed{launchFailure(argv_.front(), error)});
        return;
    }
    group_ = pid;

    pipes_[0] = out[0];
    pipes_[1] = err[0];
    for (int which : {0, 1}) {
        ::fcntl(pipes_[which], F_SETFL, ::fcntl(pipes_[which], F_GETFL) | O_NONBLOCK);
        readers_[which] = new QSocketNotifier(pipes_[which], QSocketNotifier::Read, this);
        connect(readers_[which], &QSocketNotifier::activated, this, [this, which] { readPipe(which); });
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0) {
        exitWatch_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
        connect(exitWatch_, &QSocketNotifier::activated, this, &BuildRunRunner::reap);
    } else {
        // A kernel without process descriptors: the shell's end is looked for instead.
        exitPoll_ = new QTimer(this);
        exitPoll_->setInterval(20);
        connect(exitPoll_, &QTimer::timeout, this, &BuildRunRunner::reap);
        exitPoll_->start();
    }

    flushTimer_ = new QTimer(this);
    flushTimer_->setTimerType(Qt::PreciseTimer);
    flushTimer_->setInterval(flushInterval);
    connect(flushTimer_, &QTimer::timeout, this, &BuildRunRunner::flush);
    flushTimer_->start();
}

void BuildRunRunner::readPipe(int which) {
    if (pipes_[which] < 0) return;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(pipes_[which], buffer, sizeof buffer);
        if (got > 0) {
            take(buffer, static_cast<std::size_t>(got), which == 1, false);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The end, or a stream that failed: its reading ends silently.
        closePipe(which);
        return;
    }
}

void BuildRunRunner::closePipe(int which) {
    if (pipes_[which] < 0) return;
    take(nullptr, 0, which == 1, true);
    delete readers_[which];
    readers_[which] = nullptr;
    ::close(pipes_[which]);
    pipes_[which] = -1;
    settleIfDone();
}

void BuildRunRunner::reap() {
    if (exited_ || group_ <= 0) return;
    int status = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(group_), &status, WNOHANG);
    if (got == 0) return;
    if (got < 0 && errno == EINTR) return;
    if (got < 0)
        exited_ = Finished{-1, false};
    else if (WIFSIGNALED(status))
        exited_ = Finished{WTERMSIG(status), true};
    else
        exited_ = Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, false};
    delete exitWatch_;
    exitWatch_ = nullptr;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    delete exitPoll_;
    exitPoll_ = nullptr;
    settleIfDone();
    if (!isActive()) return;
    // A background child still holds the output: it is read while the group lives. A writer
    // that left the group (a daemon of its own session) is not waited for once the group is gone.
    groupWatch_ = new QTimer(this);
    groupWatch_->setInterval(groupCheckInterval);
    connect(groupWatch_, &QTimer::timeout, this, [this] {
        if (!groupGone()) return;
        for (int which : {0, 1}) {
            readPipe(which);
            closePipe(which);
        }
    });
    groupWatch_->start();
}

bool BuildRunRunner::groupGone() const {
    return group_ > 0 && ::kill(-static_cast<pid_t>(group_), 0) != 0 && errno == ESRCH;
}

void BuildRunRunner::settleIfDone() {
    if (exited_ && pipes_[0] < 0 && pipes_[1] < 0) finish(*exited_);
}

void BuildRunRunner::signalGroup(int signal) {
    // The group keeps the leader's id while any member lives, also after the shell has ended.
    if (group_ > 0) ::kill(-static_cast<pid_t>(group_), signal);
}

void BuildRunRunner::stop() {
    if (group_ <= 0 || !isActive()) return;
    signalGroup(SIGINT);
    // A second press interrupts again; the escalation already under way keeps its pace.
    if (stopStep_ > 0) return;
    stopStep_ = 1;
    escalation_ = new QTimer(this);
    escalation_->setInterval(grace_);
    connect(escalation_, &QTimer::timeout, this, [this] {
        ++stopStep_;
        signalGroup(stopStep_ == 2 ? SIGTERM : SIGKILL);
        if (stopStep_ >= 3) escalation_->stop();
    });
    escalation_->start();
}

void BuildRunRunner::take(const char* data, std::size_t size, bool isError, bool atEnd) {
    std::string& partial = partial_[isError ? 1 : 0];
    if (size > 0) partial.append(data, size);
    std::size_t begin = 0;
    for (std::size_t end; (end = partial.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::size_t length = end - begin;
        if (length > 0 && partial[end - 1] == '\r') --length;
        // Invalid UTF-8 becomes replacement characters, never an error.
        pending_.push_back(
            {QString::fromUtf8(partial.data() + begin, static_cast<qsizetype>(length)).toStdString(),
             isError});
    }
    partial.erase(0, begin);
    if (atEnd && !partial.empty()) {
        if (partial.back() == '\r') partial.pop_back();
        pending_.push_back(
            {QString::fromUtf8(partial.data(), static_cast<qsizetype>(partial.size())).toStdString(),
             isError});
        partial.clear();
    }
}

void BuildRunRunner::flush() {
    if (pending_.empty()) return;
    for (Pending& line : pending_)
        lines_.push_back(ConsoleLine{nextID_++, std::move(line.text), line.isError});
    pending_.clear();
    while (lines_.size() > maxLines)
        lines_.pop_front();
    Q_EMIT linesChanged();
}

void BuildRunRunner::release() {
    if (cleanup_) std::exchange(cleanup_, nullptr)();
    if (hookToken_ && launch_.hooks) launch_.hooks->unregisterShell(*hookToken_);
    hookToken_.reset();
}

void BuildRunRunner::finish(Phase phase) {
    if (!isActive()) return;
    flush();
    if (flushTimer_) flushTimer_->stop();
    if (groupWatch_) groupWatch_->stop();
    phase_ = std::move(phase);
    release();
    // A stop in progress goes on: what the shell left in the group may still be there.
    Q_EMIT phaseChanged();
}

} // namespace morvane
