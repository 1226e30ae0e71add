/*
 * Hands URLs to the desktop and, when asked to report, watches the launched opener's exit to learn
 * whether the address was really taken. Callers reach the opener in force through one static
 * pointer, which an Override replaces for its lifetime. The link check stands apart from opening:
 * neither open call consults it.
 */
#include "Widgets/UrlOpener.h"

#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <memory>
#include <utility>

namespace morvane {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }

    // The desktop's opener started detached says only that it started; run as a child, its
    // exit says whether it found a program for the address ("no method available" is 3). A
    // browser it starts is its own child, so it outlives the opener and this application.
    void openOrReport(const QUrl& url, std::function<void()> failed) override {
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        QCoreApplication* app = QCoreApplication::instance();
        if (opener.isEmpty() || !app) {
            // Without xdg-open or an application object to own the process, only an immediate
            // refusal can be reported.
            UrlOpener::openOrReport(url, std::move(failed));
            return;
        }
        auto* process = new QProcess(app);
        process->setProgram(opener);
        process->setArguments({url.toString(QUrl::FullyEncoded)});
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        // Runs in the child before xdg-open starts, and has the kernel kill it when the thread
        // that started it ends. Processes it forks do not inherit this.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        auto report = std::make_shared<std::function<void()>>(std::move(failed));
        QObject::connect(process, &QProcess::finished, process,
                         [process, report](int code, QProcess::ExitStatus status) {
                             if (status != QProcess::NormalExit || code != 0) (*report)();
                             process->deleteLater();
                         });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, report](QProcess::ProcessError e) {
                             // Other errors, such as a crash, are followed by `finished`, which
                             // reports them; a failed start is not. So `failed` runs at most once.
                             if (e != QProcess::FailedToStart) return;
                             (*report)();
                             process->deleteLater();
                         });
        process->start();
    }
};

// Returns the pointer itself by reference, so that Override can exchange it.
UrlOpener*& currentOpener() {
    static DesktopUrlOpener desktop;
    static UrlOpener* opener = &desktop;
    return opener;
}

} // namespace

void UrlOpener::openOrReport(const QUrl& url, std::function<void()> failed) {
    if (!open(url)) failed();
}

UrlOpener& UrlOpener::shared() {
    return *currentOpener();
}

// The replaced opener is remembered, so nested overrides must end in reverse order. `opener` must
// outlive the override.
UrlOpener::Override::Override(UrlOpener& opener) : previous_(currentOpener()) {
    currentOpener() = &opener;
}

UrlOpener::Override::~Override() {
    currentOpener() = previous_;
}

bool isOpenableLink(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    // A mailto URL keeps its address in the path and has no host.
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace morvane
