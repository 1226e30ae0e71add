#pragma once

// The main window's detail while a chat waits for a cloud runner: which message waits, for which
// project, and what provisioning the runner is doing, under a spinner; once the dispatch failed,
// the failure under a warning with Dismiss, which drops the waiting chat. It keeps no timer and
// polls nothing: it follows the record it is given, the runner's provisioning phase and the
// project list as the store changes them. Main thread only.

#include <QWidget>
#include <memory>
#include <optional>

#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"

class QLabel;
class QPushButton;

namespace morvane {

class AppStoreState;
class OpenChat;
class BusySpinner;
class ElidedLineLabel;
class TrackedReader;
class UserDefaults;

namespace WorkCardText {
class ClampedTextLabel;
}

class SpanfieldProvisioningView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardMaxWidth = 520;
    static constexpr int noteMaxWidth = 420;
    static constexpr int previewMaxWidth = 460;
    static constexpr int previewLineLimit = 4;

    SpanfieldProvisioningView(std::shared_ptr<AppStoreState> store, OpenChat& openChat,
                              UserDefaults& defaults, QWidget* parent = nullptr);
    ~SpanfieldProvisioningView() override;

    // The record to show; the same record again changes nothing.
    void setPending(const PendingSpanfieldDispatch& pending);
    const std::optional<PendingSpanfieldDispatch>& pending() const { return pending_; }

    ElidedLineLabel* titleLabel() const { return title_; }
    QLabel* projectLabel() const { return project_; }
    QLabel* statusLabel() const { return status_; }
    BusySpinner* spinner() const { return spinner_; }
    QLabel* warningSymbol() const { return warning_; }
    QLabel* coldStartNote() const { return note_; }
    QWidget* preview() const { return previewBox_; }
    WorkCardText::ClampedTextLabel* previewText() const { return previewText_; }
    QPushButton* dismissButton() const { return dismiss_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void dismiss();

    std::shared_ptr<AppStoreState> store_;
    OpenChat& openChat_;
    UserDefaults& defaults_;
    std::optional<PendingSpanfieldDispatch> pending_;
    QLabel* globe_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    QLabel* project_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* previewBox_ = nullptr;
    WorkCardText::ClampedTextLabel* previewText_ = nullptr;
    QPushButton* dismiss_ = nullptr;
    bool rendering_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
