#pragma once

// Runs one build or run command once, in its folder, by the shell ("/bin/zsh -lc", or bash
// where zsh is missing, or the agent shell "tolm -c" when the launch names it) in a process
// group of its own, and turns its standard output and standard error into console lines.
// Output is gathered as it arrives and handed to `lines` at most once per 80 ms, so a command
// that prints thousands of lines a second costs one change per interval; `lines` keeps the
// newest 5,000. The run lasts until every writer of its output has closed it, so what a
// background child prints after the shell ended still arrives; once nothing of the command's
// group is left, what an escaped writer might still send is not waited for. Nothing of a run
// reaches the store, a transcript or a log. Main thread only.

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace morvane {

// Where the agent shell of one run posts what it executes: the loopback URL and the bearer
// token that files its reports under the run's origin.
struct ShellEventHook {
    std::string url;
    std::string token;
};

// The application's shell-event listener as a run needs it.
class ShellEventHooks {
public:
    virtual ~ShellEventHooks() = default;
    // `done` is called once, on the main thread, with the hook, or none when no hook could be
    // made (the shell then runs without one).
    virtual void registerShell(const std::string& origin,
                               std::function<void(std::optional<ShellEventHook>)> done) = 0;
    // Later reports under the token are refused.
    virtual void unregisterShell(const std::string& token) = 0;
};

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

    // Variables added for one run, and the removal of whatever was made for them, called once
    // the run has ended (or failed to launch).
    struct Provision {
        std::map<std::string, std::string> env;
        std::function<void()> cleanup;
    };

    // What a run gets besides its command line and folder.
    struct Launch {
        // What the command sees; the variables below are added to it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The shell's words, the command line last: the agent shell's when it is to report
        // what it runs. Empty, or the login shell "/bin/zsh" "-lc": `shellPath()` "-lc", with
        // no hook.
        std::vector<std::string> argv;
        // Asked for at launch, only when given: the user's GitHub credentials.
        std::function<Provision()> credentials;
        // Registers the agent shell's hook under `origin`; not asked under the login shell.
        std::shared_ptr<ShellEventHooks> hooks;
        std::string origin;
        // What the agent shell captures of its commands' data ("MORVANE_SHELL_CAPTURE").
        std::string shellCapture;
    };

    static constexpr std::size_t maxLines = 5000;
    static constexpr std::chrono::milliseconds flushInterval{80};
    // How often the command's group is looked for once the shell has ended while something
    // still holds its output open.
    static constexpr std::chrono::milliseconds groupCheckInterval{50};

    explicit BuildRunRunner(QObject* parent = nullptr);
    // A run still going is asked to end with its whole group; the shell is killed and reaped.
    ~BuildRunRunner() override;

    // The first call launches; every later one does nothing.
    void start(const std::string& command, const std::string& cwd, Launch launch);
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
    // The words the command was started with (empty before the launch).
    const std::vector<std::string>& launchedArgv() const { return argv_; }

    // The shell the command line goes to: zsh when installed, else bash.
    static QString shellPath();

Q_SIGNALS:
    // A batch of lines was handed over.
    void linesChanged();
    void phaseChanged();

private:
    void spawn(std::optional<ShellEventHook> hook);
    void readPipe(int which);
    void closePipe(int which);
    void take(const char* data, std::size_t size, bool isError, bool atEnd);
    void flush();
    void reap();
    void settleIfDone();
    void finish(Phase phase);
    void release();
    void signalGroup(int signal);
    bool groupGone() const;

    struct Pending {
        std::string text;
        bool isError = false;
    };

    Launch launch_;
    std::vector<std::string> argv_;
    std::function<void()> cleanup_;
    std::optional<std::string> hookToken_;
    // Standard output and standard error, read until every writer closed them.
    int pipes_[2] = {-1, -1};
    QSocketNotifier* readers_[2] = {nullptr, nullptr};
    std::string partial_[2];
    int pidfd_ = -1;
    QSocketNotifier* exitWatch_ = nullptr;
    QTimer* exitPoll_ = nullptr;
    QTimer* groupWatch_ = nullptr;
    std::optional<Finished> exited_;
    QTimer* flushTimer_ = nullptr;
    QTimer* escalation_ = nullptr;
    std::deque<ConsoleLine> lines_;
    std::vector<Pending> pending_;
    Phase phase_ = Idle{};
    std::string command_, cwd_;
    std::int64_t nextID_ = 0;
    qint64 group_ = 0;
    int stopStep_ = 0;
    std::chrono::milliseconds grace_{3000};
    // Cleared when the runner goes, so that a registration answered later launches nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace morvane
