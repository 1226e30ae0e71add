#pragma once

// Hands a chat's guest to the user when its agent asks for help by hand (a CAPTCHA, a login):
// the guest's window comes onto the screen for the user to drive, and a small floating panel
// says what to do and takes the user's report, which answers the agent's request. At most one
// hand-over runs at a time. Main thread only.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Approval.h"
#include "SessionDetailView/ApprovalResponder.h"

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morvane {

class AppStoreState;
class Guests;
class RemoteCommands;
class MacVMSurfaceHost;

// What a hand-over asks of the store.
class MacVMOperatorStore {
public:
    virtual ~MacVMOperatorStore();
    // Shows (1280 × 800, centred, interactive) or parks the guest's window; nothing for a guest
    // without a display surface.
    virtual boost::asio::awaitable<void> presentMacVMOperatorViewer(std::string name, bool visible) = 0;
    // Raises when the request is no longer pending.
    virtual boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision,
                                                           std::string by) = 0;
    virtual std::string localResponderID() const = 0;
    virtual boost::asio::any_io_executor mainExecutor() const = 0;
};

// Over the application store, which shows a guest's window through the surface host it was
// handed at start-up: its guests, its answers to approvals and `localResponderID`, the label the
// store signs answers with. The domains are reached only while the state can be held.
std::shared_ptr<MacVMOperatorStore> makeMacVMOperatorStore(std::weak_ptr<AppStoreState> store, Guests& guests,
                                                           RemoteCommands& remoteCommands,
                                                           std::function<std::string()> localResponderID);

// The panel's content: what to do, why, a note back and the two reports.
class OperatorAssistWalkthrough : public QWidget {
    Q_OBJECT
public:
    OperatorAssistWalkthrough(std::string instructions, std::optional<std::string> reason,
                              std::function<void(QString)> onDone, std::function<void(QString)> onCantDo,
                              QWidget* parent = nullptr);
    QString note() const;
    QPlainTextEdit* noteField() const { return note_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* cantDoButton() const { return cantDo_; }
    QLabel* instructionsLabel() const { return instructions_; }
    QLabel* reasonLabel() const { return reason_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fitNote();

    std::function<void(QString)> onDone_;
    std::function<void(QString)> onCantDo_;
    QLabel* instructions_;
    QLabel* reason_ = nullptr;
    QPlainTextEdit* note_;
    QPushButton* cantDo_;
    QPushButton* done_;
};

class MacVMOperatorAssist final : public QObject, public MacVMOperatorAssistController {
    Q_OBJECT
public:
    static constexpr int panelWidth = 380;
    static constexpr int panelHeight = 260;
    static constexpr int screenMargin = 24;

    // `store` answers the requests that `begin(request)` hands over.
    explicit MacVMOperatorAssist(std::weak_ptr<MacVMOperatorStore> store = {});
    ~MacVMOperatorAssist() override;

    void begin(const ApprovalRequest& request) override;
    // Starts a hand-over, or does nothing while this request's panel is open.
    void begin(const ApprovalRequest& request, std::weak_ptr<MacVMOperatorStore> store);

    QWidget* popup() const { return popup_; }
    OperatorAssistWalkthrough* walkthrough() const { return walkthrough_; }
    const std::optional<ApprovalRequest>& request() const { return request_; }
    const std::optional<std::string>& vmName() const { return vmName_; }
    bool resolved() const { return resolved_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void resolve(bool completed, const QString& note);
    void finish();
    void teardownWindow();
    void windowWillClose();
    void present(const std::shared_ptr<MacVMOperatorStore>& store, std::string name, bool visible);
    void answer(const std::shared_ptr<MacVMOperatorStore>& store, Decision decision);

    std::weak_ptr<MacVMOperatorStore> defaultStore_;
    QPointer<QWidget> popup_;
    QPointer<OperatorAssistWalkthrough> walkthrough_;
    std::optional<ApprovalRequest> request_;
    std::weak_ptr<MacVMOperatorStore> store_;
    std::optional<std::string> vmName_;
    bool resolved_ = false;
};

} // namespace morvane
