#include "WorkPanels/BuildRunRunner.h"

#include <signal.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace morvane {

BuildRunRunner::BuildRunRunner(QObject* parent) : QObject(parent) {}

BuildRunRunner::~BuildRunRunner() {
    if (!process_) return;
    process_->disconnect(this);
    // Nobody is left to watch the run: the group is asked to end, and the shell itself is
    // killed and reaped by QProcess on the way out.
    if (isActive()) signalGroup(SIGTERM);
}

QString BuildRunRunner::shellPath() {
    // zsh is no default shell of Debian and its relatives.
    static const QString shell = QFileInfo(QStringLiteral("/bin/zsh")).isExecutable()
                                     ? QStringLiteral("/bin/zsh")
                                     : QStringLiteral("/bin/bash");
    return shell;
}

void BuildRunRunner::start(const std::string& command, const std::string& cwd,
                           const QProcessEnvironment& environment) {
    if (!std::holds_alternative<Idle>(phase_)) return;
    command_ = command;
    cwd_ = cwd;
    phase_ = Running{};
    Q_EMIT phaseChanged();

    // QProcess reports a missing folder only as a failure to start the shell, which reads as if
    // the shell were missing.
    if (!QFileInfo(QString::fromStdString(cwd)).isDir()) {
        finish(Failed{"Failed to launch: The folder “" + cwd + "” doesn't exist."});
        return;
    }

    process_ = new QProcess(this);
    process_->setWorkingDirectory(QString::fromStdString(cwd));
    process_->setProcessEnvironment(environment);
    process_->setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that an interrupt reaches make, npm and whatever they started.
    process_->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(process_, &QProcess::readyReadStandardOutput, this, [this] { read(false); });
    connect(process_, &QProcess::readyReadStandardError, this, [this] { read(true); });
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        read(false);
        read(true);
        take({}, false, true);
        take({}, true, true);
        finish(Finished{code, status == QProcess::CrashExit});
    });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        finish(Failed{"Failed to launch: " + process_->errorString().toStdString()});
    });

    flushTimer_ = new QTimer(this);
    flushTimer_->setTimerType(Qt::PreciseTimer);
    flushTimer_->setInterval(flushInterval);
    connect(flushTimer_, &QTimer::timeout, this, &BuildRunRunner::flush);
    flushTimer_->start();

    process_->start(shellPath(), {QStringLiteral("-lc"), QString::fromStdString(command)});
    if (process_->state() != QProcess::NotRunning) group_ = process_->processId();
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

void BuildRunRunner::read(bool isError) {
    if (!process_) return;
    const QByteArray bytes = isError ? process_->readAllStandardError() : process_->readAllStandardOutput();
    if (!bytes.isEmpty()) take(bytes, isError, false);
}

void BuildRunRunner::take(const QByteArray& bytes, bool isError, bool atEnd) {
    std::string& partial = isError ? partialErr_ : partialOut_;
    partial.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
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

void BuildRunRunner::finish(Phase phase) {
    if (!isActive()) return;
    flush();
    if (flushTimer_) flushTimer_->stop();
    phase_ = std::move(phase);
    // A stop in progress goes on: the shell may have ended before what it left in the group.
    Q_EMIT phaseChanged();
}

} // namespace morvane
