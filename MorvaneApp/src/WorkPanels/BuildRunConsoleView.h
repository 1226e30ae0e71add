#pragma once

// The console sheet of one build or run command: its symbol, label, manifest and folder, a
// badge for the run's phase, the output live (standard error in the danger colour, following the
// newest line), and "Stop" while it runs. The sheet shows a runner it is given, so that the bar
// that started the command can keep showing it as running; closing the sheet stops a run that
// is still going. Main thread only.

#include <QDialog>
#include <memory>

#include "MorvaneAppRules/BuildRunDetector.h"
#include "Theme/AppPalette.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;

namespace morvane {

class BuildRunRunner;
class ElidedLineLabel;

class BuildRunConsoleView final : public QDialog {
    Q_OBJECT
public:
    BuildRunConsoleView(BuildRunCommand command, std::shared_ptr<BuildRunRunner> runner, AppPalette palette,
                        QWidget* parent = nullptr);
    ~BuildRunConsoleView() override;

    BuildRunRunner& runner() const { return *runner_; }
    const BuildRunCommand& command() const { return command_; }
    QString badgeText() const;
    QPushButton* stopButton() const { return stop_; }
    QPushButton* closeButton() const { return close_; }
    QPlainTextEdit* console() const { return console_; }

protected:
    void done(int result) override;
    void changeEvent(QEvent* event) override;

private:
    void appendLines();
    void renderPhase();
    void restyle();

    BuildRunCommand command_;
    std::shared_ptr<BuildRunRunner> runner_;
    AppPalette palette_;
    std::int64_t shownThrough_ = -1;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    ElidedLineLabel* origin_ = nullptr;
    QWidget* badge_ = nullptr;
    QHBoxLayout* badgeRow_ = nullptr;
    QLabel* badgeText_ = nullptr;
    QPlainTextEdit* console_ = nullptr;
    ElidedLineLabel* commandLine_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* close_ = nullptr;
    bool restyling_ = false;
};

} // namespace morvane
