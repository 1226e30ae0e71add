#pragma once

// Runs one build or run command once, in its folder, by the shell ("/bin/zsh -lc", or bash
// where zsh is missing) in a process group of its own, and turns its standard output and
// standard error into console lines. Output is gathered as it arrives and handed to `lines` at
// most once per 80 ms, so a command that prints thousands of lines a second costs one change per
// interval; `lines` keeps the newest 5,000. Nothing of a run reaches the store, a transcript or
// a log. Main thread only.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

class QProcess;
class QTimer;

namespace morvane {

class BuildRunRunner final : public QObject {
    Q_OBJECT
public:
    struct ConsoleLine {
        // 0 for the run's first line, then one more per line; never reused after trimming.
        std::int64_t id = 0;
        std::string text;
        bool isError = false;
        friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
    };

    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    // The exit code, or the signal's number when a signal ended the shell.
    struct Finished {
        int status = 0;
        bool bySignal = false;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    // The launch failed; the text is the user's.
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Phase = std::variant<Idle, Running, Finished, Failed>;

    static constexpr std::size_t maxLines = 5000;
    static constexpr std::chrono::milliseconds flushInterval{80};

    explicit BuildRunRunner(QObject* parent = nullptr);
    // A run still going is interrupted with its whole group and killed after the grace period.
    ~BuildRunRunner() override;

    // The first call launches; every later one does nothing. `environment` is what the command
    // sees (the application's own when not given).
    void start(const std::string& command, const std::string& cwd,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // SIGINT to the command's group; what is still there after `grace` gets SIGTERM, and after
    // as long again SIGKILL, so that a command ignoring the interrupt still ends with every
    // process it started. Nothing before the launch or after the end.
    void stop();
    void setStopGrace(std::chrono::milliseconds grace) { grace_ = grace; }

    const std::deque<ConsoleLine>& lines() const { return lines_; }
    const Phase& phase() const { return phase_; }
    bool isActive() const { return std::holds_alternative<Running>(phase_); }
    const std::string& command() const { return command_; }
    const std::string& cwd() const { return cwd_; }
    // The shell's process id, which is also its group's; 0 before the launch.
    qint64 processGroup() const { return group_; }

    // The shell the command line goes to: zsh when installed, else bash.
    static QString shellPath();

Q_SIGNALS:
    // A batch of lines was handed over.
    void linesChanged();
    void phaseChanged();

private:
    void read(bool isError);
    void take(const QByteArray& bytes, bool isError, bool atEnd);
    void flush();
    void finish(Phase phase);
    void signalGroup(int signal);

    struct Pending {
        std::string text;
        bool isError = false;
    };

    QProcess* process_ = nullptr;
    QTimer* flushTimer_ = nullptr;
    QTimer* escalation_ = nullptr;
    std::deque<ConsoleLine> lines_;
    std::vector<Pending> pending_;
    std::string partialOut_, partialErr_;
    Phase phase_ = Idle{};
    std::string command_, cwd_;
    std::int64_t nextID_ = 0;
    qint64 group_ = 0;
    int stopStep_ = 0;
    std::chrono::milliseconds grace_{3000};
};

} // namespace morvane
